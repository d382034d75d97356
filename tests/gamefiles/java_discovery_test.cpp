// Java discovery with stand-in Java executables: shell scripts that print a
// version banner on standard error, one that hangs and one that reads its
// standard input.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>

#include "gamefiles/java_discovery.hpp"
#include "platform/system.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::gamefiles {
namespace {

namespace stdfs = std::filesystem;
using ::kelvo::testing::FailsWith;
using ::kelvo::testing::HoldsValue;
using ::kelvo::testing::ScopedEnv;
using ::kelvo::testing::TempDir;
using ::testing::ElementsAre;

// Enough for a script that answers at once. Tests with a candidate that hangs pass a smaller
// limit, since they wait it out in full.
constexpr std::chrono::milliseconds kShortProbe{3000};

// Writes a shell script at the given place below the temporary folder and returns its path. The
// body decides how this Java behaves: what it prints, whether it hangs and how it exits.
stdfs::path fake_java(const TempDir& dir, const std::string& rel, const std::string& body) {
  const auto p = dir.write(rel, "#!/bin/sh\n" + body + "\n");
  // The script is started by its path, so it needs execute permission. The add option keeps the
  // permission bits the file already has.
  stdfs::permissions(p, stdfs::perms::owner_all, stdfs::perm_options::add);
  return p;
}

// Shell lines that print a two-line banner to standard error. The version sits in double quotes
// inside a single-quoted echo, so the shell passes the quotes on: 17.0.10 gives openjdk version
// "17.0.10" 2024-01-16.
std::string banner(const std::string& version) {
  return "echo 'openjdk version \"" + version + "\" 2024-01-16' >&2\n"
         "echo 'OpenJDK Runtime Environment Temurin' >&2";
}

TEST(ParseJavaVersionOutput, Table) {
  // The first quoted text decides. A leading plus sign is dropped and the digits up to the first
  // dot are the major version, except that a leading 1 hands over to the second part: 1.8.0_392
  // gives 8, and a lone 1 gives nothing. The deciding part must be all digits, so 17-ea fails, and
  // it must fit 32 bits, so 4294967296, one above the largest value, fails as well.
  const std::pair<const char*, std::optional<std::uint32_t>> cases[] = {
      {"java version \"1.8.0_392\"", 8u},
      {"openjdk version \"17.0.10\" 2024-01-16", 17u},
      {"openjdk version \"21\" 2023-09-19", 21u},
      {"openjdk version \"+25.0.1\"", 25u},
      {"openjdk version \"17-ea\" 2021-03-16", std::nullopt},
      {"java version \"1\"", std::nullopt},
      {"java version \"1.x\"", std::nullopt},
      {"java version \"\"", std::nullopt},
      {"java version \"+\"", std::nullopt},
      {"java version \"4294967296\"", std::nullopt},
      {"no quotes here", std::nullopt},
      {"openjdk version \"11.0.2", 11u},  // no closing quote: to the end
      // A quoted text on an earlier line decides, even when it is not the version.
      {"Picked up \"JAVA_TOOL_OPTIONS\"\nopenjdk version \"17.0.1\"", std::nullopt},
      {"Picked up \"9 options\"\nopenjdk version \"17.0.1\"", std::nullopt},
      {"note \"21.0.2\"\nopenjdk version \"17.0.1\"", 21u},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_java_version_output(text), expected);
  }
}

TEST(ProbeJava, ReadsTheBannerFromStandardError) {
  TempDir dir;
  EXPECT_EQ(probe_java_major_version(fake_java(dir, "a/bin/java", banner("17.0.10")), kShortProbe),
            17u);
  EXPECT_EQ(probe_java_major_version(fake_java(dir, "b/bin/java", banner("1.8.0_392")), kShortProbe),
            8u);
  // Output on standard output only is read after standard error.
  EXPECT_EQ(probe_java_major_version(
                fake_java(dir, "c/bin/java", "echo 'openjdk version \"21.0.1\"'"), kShortProbe),
            21u);
  // Nothing is printed here, and that is what makes the probe fail; the exit code plays no part,
  // as the last case shows.
  EXPECT_EQ(probe_java_major_version(fake_java(dir, "d/bin/java", "exit 3"), kShortProbe),
            std::nullopt);
  EXPECT_EQ(probe_java_major_version(dir / "missing/bin/java", kShortProbe), std::nullopt);
  // The exit code is not looked at.
  EXPECT_EQ(probe_java_major_version(fake_java(dir, "e/bin/java", banner("17.0.1") + "\nexit 1"),
                                     kShortProbe),
            17u);
}

TEST(ProbeJava, OneThatHangsIsStoppedAtTheTimeLimit) {
  TempDir dir;
  // The banner comes out before the hang, so this also shows that output already received does not
  // count once the limit is reached. With exec the sleep replaces the shell, so the process that
  // was started is itself the one that sleeps.
  const auto hang = fake_java(dir, "hang/bin/java", banner("17.0.1") + "\nexec sleep 600");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe_java_major_version(hang, std::chrono::milliseconds(300)), std::nullopt);
  // Killed well before the sleep would end (generous bound: this is not a speed test).
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST(ProbeJava, StandardInputIsClosed) {
  TempDir dir;
  // Waits for its input to end before answering; an open input would hang it.
  const auto reader = fake_java(dir, "reader/bin/java", "cat >/dev/null\n" + banner("17.0.2"));
  // The limit is long so that a slow machine does not fail the test. With its input at an end, cat
  // returns at once and the banner follows.
  EXPECT_EQ(probe_java_major_version(reader, std::chrono::seconds(20)), 17u);
}

TEST(ProbeJava, WindowsJavawIsProbedThroughItsConsoleSibling) {
  TempDir dir;
  // The GUI launcher prints nothing; its console sibling answers.
  const auto javaw = fake_java(dir, "jdk/bin/javaw.exe", "exit 0");
  fake_java(dir, "jdk/bin/java.exe", banner("17.0.3"));
  // The same path is probed under two platforms. With the Windows descriptor java.exe beside it is
  // asked and answers 17; with the Linux one javaw.exe itself runs, prints nothing and gives no
  // version.
  EXPECT_EQ(probe_java_major_version(javaw, kShortProbe, platform::windows_descriptor()), 17u);
  EXPECT_EQ(probe_java_major_version(javaw, kShortProbe, platform::linux_descriptor()),
            std::nullopt);
}

// Builds a search context from a plain map, so a plan depends on the variables a test lists and
// not on those of the machine. Home and launcher data stay unset unless given.
JavaSearchContext context_of(std::map<std::string, std::string> env,
                             std::optional<stdfs::path> home = std::nullopt,
                             std::optional<stdfs::path> data = std::nullopt) {
  JavaSearchContext c;
  // The lambda takes the map over by move, since it outlives this call inside the context. A name
  // that is not in the map gives nullopt, which differs from a variable set to an empty text.
  c.getenv = [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  c.home = std::move(home);
  c.launcher_data = std::move(data);
  return c;
}

TEST(JavaSearchPlan, LinuxSources) {
  const auto plan = java_search_plan(
      platform::linux_descriptor(),
      context_of({{"KELVO_JAVA_PATH", "/opt/custom/java"}, {"JAVA_HOME", "/opt/jdk17"}},
                 stdfs::path("/home/u"), stdfs::path("/home/u/.local/share/dev.kelvo.launcher")));
  EXPECT_EQ(plan.executable_name, "java");
  EXPECT_EQ(plan.path_separator, ":");
  EXPECT_TRUE(plan.search_path);
  // KELVO_JAVA_PATH names the executable and is taken as it stands, while JAVA_HOME names an
  // installation folder and gets bin/java appended.
  EXPECT_THAT(plan.direct, ElementsAre(stdfs::path("/opt/custom/java"),
                                       stdfs::path("/opt/jdk17/bin/java")));
  std::vector<std::string> walks;
  for (const auto& w : plan.walks) walks.push_back(w.folder.string());
  // Of these four folders the first is fixed, the next two lie below the home folder and the last
  // lies below the launcher data.
  EXPECT_THAT(walks, ElementsAre("/usr/lib/jvm", "/home/u/.jdks", "/home/u/.sdkman/candidates/java",
                                 "/home/u/.local/share/dev.kelvo.launcher/minecraft/runtime"));
}

TEST(JavaSearchPlan, WindowsSourcesAndDepths) {
  const auto plan = java_search_plan(
      platform::windows_descriptor(),
      context_of({{"JAVA_HOME", "C:\\jdk"},
                  {"APPDATA", "C:\\Users\\u\\AppData\\Roaming"},
                  {"ProgramFiles", "C:\\Program Files"},
                  {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
                  {"LOCALAPPDATA", "C:\\Users\\u\\AppData\\Local"}}));
  EXPECT_EQ(plan.executable_name, "javaw.exe");
  EXPECT_EQ(plan.path_separator, ";");
  // The expected path is joined with the slash operator, as a POSIX host treats the backslashes as
  // ordinary characters and puts its own separator after C:\jdk.
  EXPECT_THAT(plan.direct, ElementsAre(stdfs::path("C:\\jdk") / "bin/javaw.exe"));
  std::vector<std::pair<stdfs::path, int>> walks;
  // Folder and depth are compared together, because the depth limit differs between roots: 8 for
  // the two Minecraft folders under APPDATA and Program Files (x86), 7 under Program Files and 6
  // under LOCALAPPDATA.
  for (const auto& w : plan.walks) walks.emplace_back(w.folder, w.depth);
  const stdfs::path pf = "C:\\Program Files";
  EXPECT_THAT(walks,
              ElementsAre(std::pair{stdfs::path("C:\\Users\\u\\AppData\\Roaming") / ".minecraft" / "runtime", 8},
                          std::pair{pf / "Eclipse Adoptium", 7}, std::pair{pf / "Java", 7},
                          std::pair{pf / "Minecraft Launcher", 7},
                          std::pair{stdfs::path("C:\\Program Files (x86)") / "Minecraft Launcher", 8},
                          std::pair{stdfs::path("C:\\Users\\u\\AppData\\Local") / "Programs" / "Eclipse Adoptium", 6}));
  // Unset variables contribute nothing.
  EXPECT_TRUE(java_search_plan(platform::windows_descriptor(), context_of({})).walks.empty());
}

// Runs the real planner and search against a temporary folder that stands for the home folder, the
// launcher data and the PATH entries.
class FindJava : public ::testing::Test {
 protected:
  TempDir dir;
  ScopedEnv env;
  // PATH is set in the process environment and not in the map given to context_of: the search
  // finds path-b/java although no test lists PATH among its variables.
  void SetUp() override { env.set("PATH", (dir / "path-a").string() + ":" + (dir / "path-b").string()); }

  JavaSearchPlan plan_with(std::map<std::string, std::string> vars) {
    auto plan = java_search_plan(platform::linux_descriptor(),
                                 context_of(std::move(vars), dir / "home", dir / "data"));
    // Keep the machine's own Java installations out of the test.
    std::erase_if(plan.walks, [&](const auto& w) { return w.folder == "/usr/lib/jvm"; });
    return plan;
  }
  // Names no cache file, so these tests start the candidates afresh; JavaProbeCache passes options
  // of its own.
  JavaDiscoveryOptions options{kShortProbe};
};

TEST_F(FindJava, EverySourceIsSearched) {
  // One place to put a Java, relative to the temporary folder, and the variables needed for the
  // search to look there. The first four places need none.
  struct Source {
    const char* rel;
    std::map<std::string, std::string> vars;
  };
  for (const auto& [rel, vars] : std::vector<Source>{
           {"home/.jdks/temurin-17/bin/java", {}},
           {"home/.sdkman/candidates/java/17.0.9-tem/bin/java", {}},
           {"data/minecraft/runtime/java-runtime-gamma/bin/java", {}},
           {"path-b/java", {}},
           {"explicit/java", {{"KELVO_JAVA_PATH", (dir / "explicit/java").string()}}},
           {"jh/bin/java", {{"JAVA_HOME", (dir / "jh").string()}}},
       }) {
    SCOPED_TRACE(rel);
    // Clears what earlier rounds left behind. Each round uses version 17.0.9, so a leftover Java
    // would match just as well and could be returned instead of the new one.
    stdfs::remove_all(dir / "home");
    stdfs::remove_all(dir / "data");
    stdfs::remove_all(dir / "path-b");
    stdfs::remove_all(dir / "explicit");
    stdfs::remove_all(dir / "jh");
    const auto java = fake_java(dir, rel, banner("17.0.9"));
    auto found = find_java_executable(17, plan_with(vars), options);
    ASSERT_THAT(found, HoldsValue());
    EXPECT_EQ(*found, java);
  }
}

TEST_F(FindJava, MatchIsExactAndTheFirstInPathOrderWins) {
  // A Java 21 is the sole candidate at first, and a request for 17 must still fail: a newer
  // version is no substitute.
  const auto newer = fake_java(dir, "home/.jdks/a-21/bin/java", banner("21.0.1"));
  EXPECT_THAT(find_java_executable(17, plan_with({}), options),
              FailsWith("Minecraft requires Java 17. Install Eclipse Temurin 17 or the official "
                        "Minecraft Launcher runtime."));
  // KELVO_JAVA_PATH is one candidate among others, not a preference.
  const auto explicit_java = fake_java(dir, "zz-explicit/java", banner("17.0.1"));
  // Both candidates are Java 17, so path order decides. This one lies below home, which sorts
  // before zz-explicit, and wins even though the variable names the other.
  const auto earlier = fake_java(dir, "home/.jdks/b-17/bin/java", banner("17.0.2"));
  auto found =
      find_java_executable(17, plan_with({{"KELVO_JAVA_PATH", explicit_java.string()}}), options);
  ASSERT_THAT(found, HoldsValue());
  EXPECT_EQ(*found, earlier);
  EXPECT_EQ(*find_java_executable(21, plan_with({}), options), newer);
}

TEST_F(FindJava, HangingOrSilentCandidatesAreSkipped) {
  // The prefixes a, b and c fix the order of the candidates, so the search must get past the
  // hanging one and the silent one before it reaches the one that answers.
  fake_java(dir, "home/.jdks/a-hangs/bin/java", "exec sleep 600");
  fake_java(dir, "home/.jdks/b-silent/bin/java", "exit 0");
  fake_java(dir, "home/.jdks/c-reads-stdin/bin/java", "cat >/dev/null\n" + banner("17.0.4"));
  JavaDiscoveryOptions quick{std::chrono::milliseconds(500)};
  auto found = find_java_executable(17, plan_with({}), quick);
  ASSERT_THAT(found, HoldsValue());
  EXPECT_EQ(*found, dir / "home/.jdks/c-reads-stdin/bin/java");
}

TEST_F(FindJava, ExplicitPathToAFolderOrNothingIsSkipped) {
  stdfs::create_directories(dir / "a-folder");
  // No other Java exists in the temporary folder, so a path that is not a file must lead to the
  // ordinary not-found result.
  EXPECT_FALSE(
      find_java_executable(17, plan_with({{"KELVO_JAVA_PATH", (dir / "a-folder").string()}}), options)
          .has_value());
  EXPECT_FALSE(
      find_java_executable(17, plan_with({{"KELVO_JAVA_PATH", (dir / "nope").string()}}), options)
          .has_value());
}

TEST_F(FindJava, SameJavaFromTwoSourcesIsOneCandidate) {
  const auto java = fake_java(dir, "jh/bin/java", banner("17.0.9"));
  // Four spellings lead to one file: PATH lists its folder twice, once with a trailing slash,
  // JAVA_HOME ends in a slash and KELVO_JAVA_PATH has a doubled one. The empty entry between the
  // two colons must add no candidate.
  env.set("PATH", (dir / "jh/bin").string() + "::" + (dir / "jh/bin/").string());
  auto plan = plan_with({{"JAVA_HOME", (dir / "jh").string() + "/"},
                         {"KELVO_JAVA_PATH", (dir / "jh//bin/java").string()}});
  EXPECT_THAT(gather_java_candidates(plan), ElementsAre(java));
}

TEST_F(FindJava, WalkDepthAndExactNameAreKept) {
  // This file lies six levels below .jdks (a, b, c, d, bin, java), while the Javas found in the
  // other tests lie three levels below it.
  fake_java(dir, "home/.jdks/a/b/c/d/bin/java", banner("17.0.1"));  // too deep
  fake_java(dir, "home/.jdks/x/bin/JAVA", banner("17.0.1"));        // wrong case
  EXPECT_TRUE(gather_java_candidates(plan_with({})).empty());
}

// A stand-in Java that counts its starts in `<dir>/starts`.
stdfs::path counting_java(const TempDir& dir, const std::string& rel, const std::string& version) {
  // The line is appended before the banner is printed, so each start leaves one line. The counter
  // path is absolute and the same for all such scripts under one temporary folder, so a
  // replacement Java adds to the same count.
  return fake_java(dir, rel, "echo started >> '" + (dir / "starts").string() + "'\n" + banner(version));
}

void set_mtime_ns(const stdfs::path& path, std::int64_t ns) {
  // The first entry leaves the access time alone. The second splits the nanoseconds into whole
  // seconds and a rest: 2'500'000'000 becomes 2 seconds and 500'000'000 nanoseconds.
  const struct timespec times[2] = {{0, UTIME_OMIT}, {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// The reverse of set_mtime_ns: seconds and nanoseconds joined into one number, widened to 64 bits
// before the multiplication.
std::int64_t mtime_ns(const stdfs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

class JavaProbeCache : public FindJava {
 protected:
  std::size_t starts() const {
    std::size_t n = 0;
    for (char c : dir.read("starts")) n += c == '\n';
    return n;
  }
  stdfs::path cache() const { return dir / "data" / kJavaProbeCacheFile; }
  // The cache as written well after the Java it remembers, so its record
  // is not racy (see gamefiles/file_stamps.hpp).
  void age_cache(const stdfs::path& java) const {
    struct stat st {};
    ASSERT_EQ(::stat(java.c_str(), &st), 0);
    // Takes the later of modification time and change time. A rename or a restored modification
    // time can leave the first one old while the second is recent, and the cache has to be newer
    // than both.
    const std::int64_t newest = std::max(std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                                         std::int64_t(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec);
    // Two seconds later than the newest stamp of the Java, set directly so that the test need not
    // wait.
    set_mtime_ns(cache(), newest + 2'000'000'000);
  }
  Result<stdfs::path> find(std::uint32_t major) {
    return find_java_executable(major, plan_with({}), JavaDiscoveryOptions{kShortProbe, cache()});
  }
  // Hides the base version, so it has to call it to get PATH set. The data folder is created up
  // front because the cache file goes there.
  void SetUp() override {
    FindJava::SetUp();
    stdfs::create_directories(dir / "data");
  }
};

TEST_F(JavaProbeCache, AnUnchangedJavaIsNotStartedAgain) {
  const auto java = counting_java(dir, "home/.jdks/temurin-17/bin/java", "17.0.9");
  ASSERT_THAT(find(17), HoldsValue());
  ASSERT_EQ(starts(), 1u);
  age_cache(java);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(*find(17), java);
  // The remembered version is 17, so a request for 21 can be refused without starting the Java
  // again, and the count stays at 1.
  EXPECT_THAT(find(21), FailsWith("Minecraft requires Java 21."));
  EXPECT_EQ(starts(), 1u);
}

TEST_F(JavaProbeCache, AChangedJavaIsProbedAgain) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> replace;  // with a Java 21 of the same size
  };
  // Both replacements use 21.0.9, which is as long as 17.0.9, so the file size stays the same and
  // cannot reveal the change.
  const Case cases[] = {
      {"a new file moved over it",
       [this](const stdfs::path& java) {
         const auto next = counting_java(dir, "next/java", "21.0.9");
         // The path stays the same but now leads to a different file.
         stdfs::rename(next, java);
       }},
      {"rewritten in place, modification time put back",
       [this](const stdfs::path& java) {
         const auto before = mtime_ns(java);
         const auto next = counting_java(dir, "next/java", "21.0.9");
         // Needed for the overwrite below: r+b does not shorten the file, so a shorter script
         // would leave the end of the old one behind.
         ASSERT_EQ(stdfs::file_size(next), stdfs::file_size(java));
         std::FILE* f = std::fopen(java.c_str(), "r+b");
         ASSERT_NE(f, nullptr);
         const std::string bytes = dir.read("next/java");
         std::fwrite(bytes.data(), 1, bytes.size(), f);
         std::fclose(f);
         // With the path, size and modification time all as before, the change time is what still
         // differs: writing the file and setting its times both move it, and it cannot be put back
         // this way.
         set_mtime_ns(java, before);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts the round with a count of zero and, with the next line, without a record. Neither
    // file exists in the first round, which remove accepts without an error.
    stdfs::remove(dir / "starts");
    stdfs::remove(cache());
    const auto java = counting_java(dir, "home/.jdks/temurin/bin/java", "17.0.9");
    ASSERT_THAT(find(17), HoldsValue());
    age_cache(java);
    c.replace(java);
    // The replaced Java must be probed again, found to be 21 and so refused for 17. That is the
    // second start; a stale record would have returned the path.
    EXPECT_FALSE(find(17).has_value());
    EXPECT_EQ(starts(), 2u);
    // What that probe found is remembered for the new file.
    age_cache(java);
    // Answered from the new record, so the count stays at 2.
    EXPECT_EQ(*find(21), java);
    EXPECT_EQ(starts(), 2u);
  }
}

TEST_F(JavaProbeCache, ADamagedCacheIsIgnoredAndRewritten) {
  const auto java = counting_java(dir, "home/.jdks/temurin-17/bin/java", "17.0.9");
  // An empty file, JSON that breaks off, and two well-formed documents of the wrong shape: a
  // number where a path belongs and an array at the top.
  for (const std::string damaged : {"", "{", R"({"probes": [{"path": 3}]})", "[1, 2]"}) {
    SCOPED_TRACE(damaged);
    stdfs::remove(dir / "starts");
    dir.write("data/" + std::string(kJavaProbeCacheFile), damaged);
    // Gives the damaged file a good age too, so its content is the reason it is ignored and not
    // its time stamp.
    age_cache(java);
    EXPECT_EQ(*find(17), java);
    EXPECT_EQ(starts(), 1u);
    age_cache(java);
    // Still one start after this second search, which shows that the first one replaced the
    // damaged file with a usable record.
    EXPECT_EQ(*find(17), java);
    EXPECT_EQ(starts(), 1u);
  }
}

TEST_F(JavaProbeCache, AFailedProbeIsNotRemembered) {
  // Prints a banner only once a file named ready exists. The script itself does not change between
  // the two searches, so a remembered failure would still apply and make the second one fail.
  const auto java = fake_java(dir, "home/.jdks/flaky/bin/java",
                              "if [ -e '" + (dir / "ready").string() + "' ]; then\n" + banner("17.0.1") +
                                  "\nfi");
  EXPECT_FALSE(find(17).has_value());
  dir.write("ready", "");
  EXPECT_EQ(*find(17), java);
}

}  // namespace
}  // namespace kelvo::gamefiles
