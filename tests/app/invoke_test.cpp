// The terminal door, run as the real binary.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>
#include <string>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::app {
namespace {

// The exit code and standard output of one finished run. A status of -1 means there was no normal
// exit, so it can't be mistaken for the codes 0, 1 and 2 the tests expect.
struct Run {
  int status;
  std::string out;
};

// Runs the binary through the shell that popen starts and blocks until it ends. The arguments are
// pasted in unescaped, so JSON must arrive already wrapped in single quotes or the shell would
// strip its double quotes. Standard error is dropped, which leaves only what the program prints as
// its answer.
Run run_binary(const std::string& args) {
  std::string cmd = std::string(KELVO_BINARY_PATH) + " " + args + " 2>/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  // The read loop has reached end of file by now, so the child is no longer blocked on a full
  // pipe. pclose then waits for it and returns a wait status, which still has to be decoded to get
  // the exit code.
  int st = ::pclose(f);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : -1, out};
}

// Drops every trailing newline first, then takes what follows the last one left: "a\nb\n\n" gives
// "b". Text without a newline comes back whole, and empty output stays empty.
std::string last_line(const std::string& out) {
  auto trimmed = out;
  while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
  auto pos = trimmed.rfind('\n');
  return pos == std::string::npos ? trimmed : trimmed.substr(pos + 1);
}

class InvokeTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture object for each test, so no test sees files another one left
  // in its home.
  testing::TempHome home;
};

TEST_F(InvokeTest, MemoryInfoAnswersInstalledMemoryInMemberOrder) {
  auto r = run_binary("invoke get_system_memory_info '{}'");
  ASSERT_EQ(r.status, 0) << r.out;
  auto line = last_line(r.out);
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test. It looks at the raw text because member order is no longer certain once the line is
  // parsed.
  EXPECT_EQ(line.rfind(R"({"result":{"totalMemoryBytes":)", 0), 0u) << line;
  auto doc = json::parse(line);
  ASSERT_TRUE(doc.has_value());
  auto result = doc->json()["result"];
  EXPECT_GT(result["totalMemoryBytes"].get<std::uint64_t>(), 0u);
  EXPECT_GE(result["totalMemoryGb"].get<std::uint64_t>(), 1u);
}

TEST_F(InvokeTest, ExitStatusTellsSuccessCommandErrorAndUsage) {
  EXPECT_EQ(run_binary("invoke no_such_command '{}'").status, 1);
  EXPECT_EQ(run_binary("invoke").status, 2);
  EXPECT_EQ(run_binary("invoke get_system_memory_info 'not json'").status, 2);
  // An array is well-formed JSON, yet it counts as a usage error just like text that doesn't
  // parse: arguments must be an object.
  EXPECT_EQ(run_binary("invoke get_system_memory_info '[1]'").status, 2);
}

TEST_F(InvokeTest, UnknownCommandPrintsItsErrorAsJson) {
  auto r = run_binary("invoke no_such_command '{}'");
  EXPECT_EQ(last_line(r.out), R"({"error":"Unhandled command: no_such_command"})");
}

TEST_F(InvokeTest, OpeningThePageGoesThroughTheDesktopHandler) {
  auto log = home.root() / "opened.log";
  // Without the test seam a headless machine may or may not have a handler;
  // with it, the address is recorded instead of opened.
  std::string cmd = "KELVO_TEST_OPEN_LOG=" + log.string() + " " + std::string(KELVO_BINARY_PATH) +
                    " invoke open_launcher_downloads '{}' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  auto opened = home.dir().read("opened.log");
  EXPECT_NE(opened.find("https://"), std::string::npos) << opened;
}

// The window and any number of `invoke` processes change one instance's
// content metadata; a load-change-save of one must never undo another's.
TEST_F(InvokeTest, ParallelRemovalsInSeparateProcessesLoseNoMetadataUpdate) {
  constexpr int kRemovals = 40;
  const auto instance = home.launcher_data() / "instances" / "pack";
  json::Json items = json::Json::array();
  for (int i = 0; i < kRemovals; ++i) {
    const std::string name = "m" + std::to_string(i) + ".jar";
    // Each removal needs both halves in place, the file in the mods folder and its entry in the
    // metadata, since both are checked at the end.
    home.dir().write(instance / "mods" / name, "PK");
    items.push_back({{"section", "mods"}, {"fileName", name}, {"name", name}, {"version", "1"},
                     {"source", "Modrinth"}, {"projectId", "p"}, {"releaseId", "r"},
                     {"iconUrl", nullptr}, {"hidden", false}});
  }
  home.dir().write(instance / ".kelvo-content.json", json::Json{{"version", 1}, {"items", items}}.dump());

  // popen returns without waiting, so the first loop starts all the removals and only the second
  // one waits for them. Closing each pipe inside the first loop would run them one after another
  // and test no overlap.
  std::vector<FILE*> runs;
  for (int i = 0; i < kRemovals; ++i) {
    // The pieces join into one single-quoted shell word, for i = 7:
    // '{"instanceId":"pack","section":"mods","fileName":"m7.jar"}'.
    const std::string args = R"('{"instanceId":"pack","section":"mods","fileName":"m)" + std::to_string(i) +
                             R"(.jar"}')";
    const std::string cmd = std::string(KELVO_BINARY_PATH) + " invoke remove_instance_content " + args +
                            " >/dev/null 2>&1";
    FILE* f = ::popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    runs.push_back(f);
  }
  int failed = 0;
  for (FILE* f : runs) {
    const int st = ::pclose(f);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) ++failed;
  }
  EXPECT_EQ(failed, 0);
  EXPECT_TRUE(std::filesystem::is_empty(instance / "mods"));
  auto doc = json::parse(home.dir().read(instance / ".kelvo-content.json"));
  ASSERT_TRUE(doc.has_value());
  // If two processes both loaded 40 items and each saved its own 39, the later save would bring
  // back the entry the earlier one removed, and the list would not end empty.
  EXPECT_EQ(doc->json()["items"].size(), 0u) << doc->json().dump();
  // The lock file stays out of the instance, so an export never carries it.
  EXPECT_TRUE(std::filesystem::exists(home.launcher_data() / "locks" / "instances" / "pack.lock"));
}

TEST_F(InvokeTest, AWiderDataFolderIsNarrowedAtStart) {
  std::filesystem::create_directories(home.launcher_data());
  ::chmod(home.launcher_data().c_str(), 0755);
  ASSERT_EQ(run_binary("invoke get_system_memory_info '{}'").status, 0);
  struct stat st {};
  ASSERT_EQ(::stat(home.launcher_data().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving just the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(InvokeTest, PlantedInstanceAndModsLinksAreRefusedThroughTheTerminalDoor) {
  const auto outside = home.root() / "elsewhere";
  home.dir().write(outside / "victim.jar", "keep");
  const auto instances = home.launcher_data() / "instances";
  // Two separate routes out: "evil" is itself a link, while "real" is a genuine folder whose mods
  // entry is the link. Following the second would make mods/victim.jar the outside file.
  std::filesystem::create_directories(instances / "real");
  std::filesystem::create_directory_symlink(outside, instances / "evil");
  std::filesystem::create_directory_symlink(outside, instances / "real" / "mods");
  auto evil = run_binary(
      R"(invoke remove_instance_content '{"instanceId":"evil","section":"mods","fileName":"victim.jar"}')");
  EXPECT_EQ(evil.status, 1);
  EXPECT_EQ(last_line(evil.out), R"({"error":"The instance points outside the launcher data folder."})");
  auto real = run_binary(
      R"(invoke remove_instance_content '{"instanceId":"real","section":"mods","fileName":"victim.jar"}')");
  EXPECT_EQ(real.status, 1);
  EXPECT_EQ(last_line(real.out), R"({"error":"The mod folder points outside this instance."})");
  EXPECT_EQ(home.dir().read(outside / "victim.jar"), "keep");
}

TEST_F(InvokeTest, OneCommandFromTheTerminalSweepsNothing) {
  const auto left = kelvo::fs::unique_sibling(home.launcher_data() / "minecraft" / "versions" / "x.jar", "part");
  // The file is written before its times are set back, because writing would make it new again. At
  // 48 hours it is past the 24-hour age the sweep tests use, so its survival isn't down to being
  // too young.
  home.dir().write(left, "left by a killed job");
  const auto when = std::chrono::system_clock::now() - std::chrono::hours(48);
  const struct timespec t {std::chrono::system_clock::to_time_t(when), 0};
  const struct timespec times[2] = {t, t};
  ASSERT_EQ(::utimensat(AT_FDCWD, left.c_str(), times, 0), 0);
  ASSERT_EQ(run_binary("invoke get_system_memory_info '{}'").status, 0);
  EXPECT_TRUE(std::filesystem::exists(left)) << "the sweep belongs to the window and the headless door";
}

// Libraries the program opens on first use stay unloaded by a command that
// needs none of them: linking one again directly would map and bind it at
// every start. The dynamic loader itself names each object it loads.
TEST_F(InvokeTest, ATrivialCommandLoadsNoLibraryThatIsOpenedOnFirstUse) {
  platform::ProcessOptions options;
  options.program = KELVO_BINARY_PATH;
  options.args = {"invoke", "get_system_memory_info", "{}"};
  // The loader writes this trace to standard error, which run_binary throws away, so this test
  // starts the process itself and captures that stream.
  options.env_set["LD_DEBUG"] = "files";
  options.stderr_mode = platform::Output::pipe;
  auto run = platform::run_captured(options, std::chrono::seconds(60), 16u << 20);
  ASSERT_TRUE(run.has_value()) << run.error().message;
  ASSERT_EQ(run->status.reported_code(), 0) << run->err;
  // The checks below pass when a name is absent, so an empty trace would satisfy them all. Finding
  // libc first proves that the trace was really captured.
  ASSERT_NE(run->err.find("file=libc.so.6"), std::string::npos) << "the loader reported nothing:\n" << run->err;
  // These are prefixes, so "libssl" also matches a versioned name such as libssl.so.3. "libz.so"
  // is spelled further so that it doesn't match libzstd.
  for (const char* library : {"libcrypto", "libssl", "libzip", "libz.so", "libglib", "libgio", "libgobject",
                              "libsecret", "libbrotli", "libtomlplusplus", "libboost_url", "libcurl", "libssh",
                              "libarchive", "libicu", "libgtk", "libwebkit2gtk"})
    EXPECT_EQ(run->err.find(std::string("file=") + library), std::string::npos) << library << " was loaded";
}

}  // namespace
}  // namespace kelvo::app
