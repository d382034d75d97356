/*
 * Checks how a crash card is derived from the files a launch leaves behind, and how that card is
 * saved and loaded again. Tests plant logs, crash reports and mod jars in a temporary instance
 * folder, stamp the logs relative to a shared launch time, run the analysis and compare the title,
 * confidence, evidence, mods and log list. Modification times decide which files count, so a log
 * has to be stamped after it is written and before the analysis runs. The last tests turn to the
 * JSON card in the instance folder: its exact bytes, the inputs that make loading fail, and links
 * or pipes standing in its place.
 */
#include "diagnostics/crash_help.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/matchers.hpp"
#include "support/mod_jars.hpp"
#include "support/realdata.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::diagnostics {
namespace {

namespace stdfs = std::filesystem;
using kelvo::testing::FailsSaying;
using kelvo::testing::HoldsValue;
using kelvo::testing::fabric_mod;
using kelvo::testing::put;
using kelvo::testing::put_jar;
using kelvo::testing::slurp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Splits the nanoseconds since the epoch into whole seconds and a remainder, so 1,500,000,000
// becomes 1 s and 500,000,000 ns. The time must not lie before the epoch, because a negative
// remainder is no valid tv_nsec. The function returns void because ASSERT_EQ needs that.
void set_mtime(const stdfs::path& p, LaunchClock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  times[0].tv_nsec = times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
  // AT_SYMLINK_NOFOLLOW stamps a link itself and leaves its target's time alone.
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Builds the path from the source tree, so the tests do not depend on the working directory.
std::string fixture(const std::string& name) {
  return slurp(stdfs::path(KELVO_SOURCE_DIR) / "tests" / "fixtures" / "diagnostics" / name);
}
std::string realdata(const std::string& relative) { return slurp(kelvo::testing::realdata_path() / relative); }

class CrashHelpTest : public ::testing::Test {
 protected:
  // The members are already initialised when this body runs, so instance() can use dir_ here.
  CrashHelpTest() { stdfs::create_directories(instance()); }
  stdfs::path instance() const { return dir_.path() / "pack"; }

  // A file written after the launch began (or before, with `fresh` false).
  stdfs::path log(const std::string& relative, std::string_view text, bool fresh = true,
                  std::chrono::seconds offset = std::chrono::seconds(5)) {
    // The stamp has to follow the write, since writing sets the modification time to now. With
    // `fresh` false the offset is ignored and the file dates from an hour before the launch.
    auto p = put(instance() / relative, text);
    set_mtime(p, fresh ? start_ + offset : start_ - std::chrono::hours(1));
    return p;
  }
  CrashHelp analyse(std::optional<std::int32_t> exit_code = 1) {
    // Game version and loader are fixed here, so mod jars in these tests are judged against
    // Minecraft 1.20.1 on Fabric.
    return analyse_minecraft_crash(instance(), start_, "1.20.1", "fabric", exit_code);
  }

  kelvo::testing::TempDir dir_;
  // Lying ten minutes back, the launch leaves room for stamps a few seconds after it that are
  // still in the past. A file that is written and never stamped also counts as newer than the
  // launch.
  LaunchClock::time_point start_ = LaunchClock::now() - std::chrono::minutes(10);
};

// ---- causes of the common kinds ---------------------------------------------------------

struct CauseCase {
  const char* fixture;
  const char* title;
  const char* confidence;
  // The exact number of evidence lines the fixture must yield, not an upper bound.
  std::size_t evidence_lines;
};

// Joins the instance folder and log helpers of the base with GetParam(), so one test body serves
// each CauseCase.
class CrashCauseFixtures : public CrashHelpTest, public ::testing::WithParamInterface<CauseCase> {};

TEST_P(CrashCauseFixtures, NameTheCauseWithRedactedEvidence) {
  const auto& c = GetParam();
  log("logs/latest.log", fixture(c.fixture));
  const CrashHelp card = analyse(1);
  EXPECT_EQ(card.title, c.title);
  EXPECT_EQ(card.confidence, c.confidence);
  // Steps are counted but not compared, so their wording can change without touching this test.
  EXPECT_GE(card.steps.size(), 2u);
  EXPECT_LE(card.steps.size(), 3u);
  EXPECT_EQ(card.evidence.size(), c.evidence_lines);
  for (const auto& line : card.evidence) EXPECT_LE(line.size(), 220u);
  EXPECT_THAT(card.logFiles, ElementsAre("logs/latest.log"));
  EXPECT_EQ(card.exitCode, 1);
}

INSTANTIATE_TEST_SUITE_P(
    CommonKinds, CrashCauseFixtures,
    ::testing::Values(CauseCase{"missing-dependency.log", "Mods could not load together", "detected", 3},
                      CauseCase{"wrong-java.log", "A mod needs a different Java version", "detected", 1},
                      CauseCase{"mixin-failure.log", "A mod failed while loading game code", "likely", 2},
                      CauseCase{"out-of-memory.log", "Minecraft ran out of memory", "detected", 2}));

// Runs whole published logs through the analysis. The vanilla client log is the counterexample: it
// has to end in the fallback title.
TEST_F(CrashHelpTest, PublishedLogsOfTheCommonKindsFindTheirCause) {
  KELVO_REQUIRE_REALDATA();
  const std::pair<const char*, const char*> cases[] = {
      {"logs/fabric/fabric-missing-dependencies-1.log", "Mods could not load together"},
      {"logs/forge/forge-1.18.2-early-crash.log", "Mods could not load together"},
      {"logs/fabric/fabric-mixin-error.log", "A mod failed while loading game code"},
      {"logs/server/paper-unsupported-class-version.log", "A mod needs a different Java version"},
      {"logs/server/paper-outofmemory-metaspace.log", "Minecraft ran out of memory"},
      {"logs/vanilla/vanilla-client-1.19.2.log", "Minecraft stopped unexpectedly"},
  };
  for (const auto& [file, title] : cases) {
    // Each pass overwrites the same latest.log, so a title cannot come from the log of the pass
    // before.
    log("logs/latest.log", realdata(file));
    const CrashHelp card = analyse();
    EXPECT_EQ(card.title, title) << file;
    for (const auto& line : card.evidence) {
      // The limit counts characters, and one UTF-8 character takes up to four bytes, so 220
      // characters may fill 880 bytes.
      EXPECT_LE(line.size(), 220u * 4) << file;
      // Web addresses count as private data and must be gone from the evidence.
      EXPECT_EQ(line.find("http"), std::string::npos) << file;
    }
  }
}

// A loader's own statement about a missing dependency wins wherever it stands in the log. In the
// first short text OutOfMemoryError comes a line earlier and still loses to MissingModsException.
TEST_F(CrashHelpTest, LoadersNamingAMissingDependencyGiveThatCauseBeforeAnyOtherSign) {
  const auto real = kelvo::testing::realdata_folder();
  if (!real) GTEST_SKIP() << kelvo::testing::realdata_missing();
  for (const char* file : {"logs/forge/forge-1.12.2-missing-mods-exception.log",
                           "logs/forge/crash-2019-04-14_17.21.06-server.txt", "logs/forge/forge-mod-dependency.log",
                           "logs/neoforge/neoforge-1.21.1-mod-loading-crash-report.log"}) {
    log("logs/latest.log", slurp(*real / file));
    const CrashHelp card = analyse();
    EXPECT_EQ(card.title, "Mods could not load together") << file;
    EXPECT_EQ(card.confidence, "detected") << file;
  }

  // The loader's words outweigh signs of rows above and below them.
  const std::pair<const char*, const char*> cases[] = {
      {"java.lang.OutOfMemoryError: Metaspace\nnet.minecraftforge.fml.common.MissingModsException: Mod a requires [b]\n",
       "Mods could not load together"},
      {"mixin TRANSFORMATIONSERVICE\n\tFailure message: Mod a requires b 1.0 or above\n\t\tCurrently, b is not installed\n",
       "Mods could not load together"},
      {"java.lang.NoSuchMethodError: x\n - Mod 'A' (a) requires any version of mod b, which is missing!\n",
       "Mods could not load together"},
      {"Missing or unsupported mandatory dependencies:\n\tMod ID: 'b', Requested by: 'a'\n",
       "Mods could not load together"},
      // A mod's own remark is no loader verdict.
      {"[main/INFO]: REI is not installed, skipping its plugin\njava.lang.NoSuchMethodError: x\n",
       "A mod failed while loading game code"},
      {"Currently, the weather is not installed\n", "Minecraft stopped unexpectedly"},
  };
  // The last two texts say "is not installed" outside a loader's phrasing. In one of them the
  // NoSuchMethodError then decides, and in the other nothing matches and the fallback title stays.
  for (const auto& [text, title] : cases) {
    log("logs/latest.log", text);
    EXPECT_EQ(analyse().title, title) << text;
  }
}

TEST_F(CrashHelpTest, TheCauseTableOrderDecidesAndSignsIgnoreCase) {
  // NoClassDefFoundError comes first in the log, yet the memory cause wins, so the order of the
  // table counts and not the order of the lines. The capitals show that case is ignored.
  log("logs/latest.log", "java.lang.NoClassDefFoundError: x\njava.lang.OUTOFMEMORYERROR: Java heap space\n");
  EXPECT_EQ(analyse().title, "Minecraft ran out of memory");
  log("logs/latest.log", "net.fabricmc.loader.ModResolutionException: boom\n");
  EXPECT_EQ(analyse().title, "Mods could not load together");
  // The sign is one unbroken word, so the same words with spaces between them match nothing.
  log("logs/latest.log", "a mod resolution exception happened\n");
  EXPECT_EQ(analyse().title, "Minecraft stopped unexpectedly");
}

// All three files hold text that could serve as a sign or as evidence, but they are stamped an
// hour before the launch. The card must therefore look as if the folder were empty, and an absent
// exit code must stay absent.
TEST_F(CrashHelpTest, OnlyFilesWrittenSinceTheLaunchAreRead) {
  log("logs/latest.log", fixture("out-of-memory.log"), false);
  log("logs/latest-kelvo-launch.log", "Exception in thread main\n", false);
  log("crash-reports/crash-2024-01-01_00.00.00-client.txt", "java.lang.OutOfMemoryError\n", false);
  const CrashHelp card = analyse(std::nullopt);
  EXPECT_EQ(card.title, "Minecraft stopped unexpectedly");
  EXPECT_EQ(card.confidence, "unknown");
  EXPECT_THAT(card.evidence, IsEmpty());
  EXPECT_THAT(card.logFiles, IsEmpty());
  EXPECT_THAT(card.mods, IsEmpty());
  EXPECT_FALSE(card.exitCode.has_value());
}

TEST_F(CrashHelpTest, ReadsTheTwoNewestCrashReportsOfEachFolderInOrder) {
  log("logs/latest-kelvo-launch.log", "launching\n");
  log("logs/latest.log", "game log\n");
  // Stamps of 1, 2 and 3 seconds rank the reports. The newest two are kept, newest first, and the
  // oldest is dropped.
  log("crash-reports/crash-old-client.txt", "old\n", true, std::chrono::seconds(1));
  log("crash-reports/crash-mid-client.txt", "mid\n", true, std::chrono::seconds(2));
  log("crash-reports/crash-new-client.txt", "new\n", true, std::chrono::seconds(3));
  // Stamped at the default 5 seconds, this would be the newest file in the folder, so its name
  // alone keeps it out.
  log("crash-reports/notes.txt", "not a report\n");
  // Listed last because the order of the folders comes before time: crash-reports is finished
  // before the instance folder itself is searched.
  log("hs_err_pid4242.txt", "jvm crash\n", true, std::chrono::seconds(1));
  log("hs_err_pid4242.log", "wrong ending\n");
  log("Crash-capital.txt", "wrong case\n");
  const CrashHelp card = analyse();
  EXPECT_THAT(card.logFiles,
              ElementsAre("logs/latest-kelvo-launch.log", "logs/latest.log", "crash-reports/crash-new-client.txt",
                          "crash-reports/crash-mid-client.txt", "hs_err_pid4242.txt"));
}

TEST_F(CrashHelpTest, AHugeLogContributesItsTailDecodedLossily) {
  // The head (never read) holds a sign; "é" straddles the cut, so the tail
  // starts with its second byte.
  const std::size_t total = 1'000'000;
  // The filler ends one byte before the tail begins. The first byte of "é" takes that place and
  // its second byte opens the tail, where it decodes to U+FFFD. kCrashLogTailBytes must stay well
  // below `total`, or the unsigned subtraction would wrap.
  std::string text = "java.lang.OutOfMemoryError\n";
  text += std::string(total - kCrashLogTailBytes - 1 - text.size(), 'a');
  text += "\xc3\xa9 fatal error\n";
  text += std::string(total - text.size(), 'b');
  ASSERT_EQ(text.size(), total);
  log("logs/latest.log", text);
  const CrashHelp card = analyse();
  EXPECT_EQ(card.title, "Minecraft stopped unexpectedly");
  EXPECT_THAT(card.evidence, ElementsAre("\xef\xbf\xbd fatal error"));
}

TEST_F(CrashHelpTest, EvidenceIsRedactedAndLimited) {
  // The first line is replaced as a whole, the second loses just its private parts, and the third
  // is cut to 220 characters: "error " takes 6, which leaves 214 for the z's.
  std::string text = "Authorization: Bearer secret fatal\n"
                     "ERROR loading C:\\Users\\alex\\a.jar from https://x.example by alex@example.com in /home/alex\n" +
                     std::string("error ") + std::string(500, 'z') + "\n";
  // With these ten lines there are thirteen candidates for five places, so numbers 0 and 1 are the
  // last to fit.
  for (int i = 0; i < 10; ++i) text += fmt::format("error number {}\n", i);
  log("logs/latest.log", text);
  const CrashHelp card = analyse();
  // This has to be an ASSERT, because the lines below index into the evidence.
  ASSERT_EQ(card.evidence.size(), 5u);
  EXPECT_EQ(card.evidence[0], "[Sensitive log line redacted]");
  EXPECT_EQ(card.evidence[1], "ERROR loading [private data] from [private data] by [private data] in [private data]");
  EXPECT_EQ(card.evidence[2], "error " + std::string(214, 'z'));
  EXPECT_EQ(card.evidence[4], "error number 1");
}

TEST_F(CrashHelpTest, NamesModsTheLogPointsAtByFileName) {
  std::string text = "java.lang.NoSuchMethodError: boom\n";
  // Counting down puts the ids into the log in reverse, so the ascending list on the card cannot
  // simply be log order.
  for (int i = 9; i >= 0; --i) {
    const std::string id = fmt::format("mod{}", i);
    put_jar(instance() / "mods" / fmt::format("{}.jar", id), {{"fabric.mod.json", fabric_mod(id, "1")}});
    text += fmt::format("at something from mod {} \n", id);
  }
  put_jar(instance() / "mods" / "quoted.jar", {{"fabric.mod.json", fabric_mod("quoted", "1")}});
  put_jar(instance() / "mods" / "eol.jar", {{"fabric.mod.json", fabric_mod("eol", "1")}});
  put_jar(instance() / "mods" / "silent.jar", {{"fabric.mod.json", fabric_mod("silent", "1")}});
  // An id may stand in quotes or end at the line break, not just before a space.
  text += "mixin from mod 'quoted'\nmixin from mod eol\n";
  log("logs/latest.log", text);
  const CrashHelp card = analyse();
  EXPECT_EQ(card.title, "A mod failed while loading game code");
  // The names are sorted and capped at eight: eol.jar and then mod0.jar to mod6.jar. The other
  // jars the log names fall behind the cap.
  EXPECT_THAT(card.mods, ElementsAre("eol.jar", "mod0.jar", "mod1.jar", "mod2.jar", "mod3.jar", "mod4.jar",
                                     "mod5.jar", "mod6.jar"));
}

TEST_F(CrashHelpTest, ALoadingFailureNamesModsWithRealIssuesOnly) {
  put_jar(instance() / "mods" / "needy.jar",
          {{"fabric.mod.json", fabric_mod("needy", "1", R"("depends":{"absent":"*"})")}});
  // The instance runs 1.20.1, yet a dependency written as ">= 1.20.3" does not put this jar on the
  // card. needy.jar is listed because nothing provides "absent".
  put_jar(instance() / "mods" / "unclear.jar",
          {{"fabric.mod.json", fabric_mod("unclear", "1", R"("depends":{"minecraft":">= 1.20.3"})")}});
  put_jar(instance() / "mods" / "fine.jar", {{"fabric.mod.json", fabric_mod("fine", "1")}});
  log("logs/latest.log", fixture("missing-dependency.log"));
  const CrashHelp card = analyse();
  EXPECT_EQ(card.title, "Mods could not load together");
  EXPECT_THAT(card.mods, ElementsAre("needy.jar"));
}

TEST_F(CrashHelpTest, LinkedFifoAndOutsideCandidatesAreSkipped) {
  // The target is fresh and holds a memory sign, so neither its age nor its content would keep it
  // off the card. Being reached through a link must.
  auto outside = put(dir_.path() / "outside.log", "java.lang.OutOfMemoryError\n");
  set_mtime(outside, start_ + std::chrono::seconds(5));
  stdfs::create_directories(instance() / "logs");
  stdfs::create_symlink(outside, instance() / "logs" / "latest.log");
  ASSERT_EQ(::mkfifo((instance() / "logs" / "latest-kelvo-launch.log").c_str(), 0600), 0);
  stdfs::create_directories(dir_.path() / "reports");
  // The path climbs out of the instance, so the report really lies outside and is reached through
  // the linked crash-reports folder.
  log("../reports/crash-x.txt", "java.lang.OutOfMemoryError\n");
  stdfs::create_symlink(dir_.path() / "reports", instance() / "crash-reports");
  const CrashHelp card = analyse();  // a FIFO opened for reading would block here
  EXPECT_THAT(card.logFiles, IsEmpty());
  EXPECT_EQ(card.title, "Minecraft stopped unexpectedly");
}

// ---- the saved card --------------------------------------------------------------------------

TEST_F(CrashHelpTest, SaveWritesACompactCardThatReadsBack) {
  log("logs/latest.log", fixture("out-of-memory.log"));
  // The launch time comes last here, while analyse_minecraft_crash takes it second. The negative
  // exit code must survive the round trip.
  const CrashHelp card = save_crash_help(instance(), "1.20.1", "fabric", -1, start_);
  const std::string bytes = slurp(instance() / ".kelvo-crash-help.json");
  EXPECT_EQ(bytes, json::to_compact(serialize_crash_help(card)));
  EXPECT_TRUE(bytes.starts_with(R"({"title":"Minecraft ran out of memory","explanation":)"));
  // Pins the end of the card as well, with exitCode directly before logFiles.
  EXPECT_NE(bytes.find(R"("exitCode":-1,"logFiles":["logs/latest.log"]})"), std::string::npos);
  EXPECT_EQ(bytes.find('\n'), std::string::npos);

  auto loaded = load_saved_crash_help(instance());
  ASSERT_THAT(loaded, HoldsValue());
  ASSERT_TRUE(loaded->has_value());
  // The first star unwraps the result and the second the optional inside it.
  EXPECT_EQ(**loaded, card);
  EXPECT_EQ(serialize_crash_help(std::optional<CrashHelp>()), json::Json(nullptr));
}

// Saving must replace the directory entry itself. Writing through the link would overwrite a file
// outside the instance.
TEST_F(CrashHelpTest, SavingReplacesALinkInsteadOfWritingThroughIt) {
  auto target = put(dir_.path() / "victim.txt", "keep me");
  stdfs::create_symlink(target, instance() / ".kelvo-crash-help.json");
  (void)save_crash_help(instance(), "1.20.1", "fabric", 1, start_);
  EXPECT_EQ(slurp(target), "keep me");
  EXPECT_FALSE(stdfs::is_symlink(instance() / ".kelvo-crash-help.json"));
}

TEST_F(CrashHelpTest, LoadingAnswersNullOrOneSentence) {
  // A missing card is a successful answer without a value, not an error.
  auto loaded = load_saved_crash_help(instance());
  ASSERT_THAT(loaded, HoldsValue());
  EXPECT_FALSE(loaded->has_value());

  const std::string base = R"({"title":"t","explanation":"e","confidence":"unknown","steps":[],"mods":[],"evidence":[])";
  // Unknown members and trailing white space are accepted, and a missing exitCode becomes an empty
  // optional.
  put(instance() / ".kelvo-crash-help.json", base + R"(,"logFiles":[],"extra":1} )");
  auto no_exit = load_saved_crash_help(instance());
  ASSERT_THAT(no_exit, HoldsValue());
  ASSERT_TRUE(no_exit->has_value());
  EXPECT_FALSE((*no_exit)->exitCode.has_value());

  const std::string invalid = "The saved crash summary is invalid.";
  // Each of these four breaks one rule: logFiles is missing, title appears twice, the exit code
  // 4294967296 (2^32) does not fit 32 bits, and text follows the object.
  put(instance() / ".kelvo-crash-help.json", base + "}");
  EXPECT_THAT(load_saved_crash_help(instance()), FailsSaying(invalid));
  put(instance() / ".kelvo-crash-help.json", base + R"(,"logFiles":[],"title":"again"})");
  EXPECT_THAT(load_saved_crash_help(instance()), FailsSaying(invalid));
  put(instance() / ".kelvo-crash-help.json", base + R"(,"logFiles":[],"exitCode":4294967296})");
  EXPECT_THAT(load_saved_crash_help(instance()), FailsSaying(invalid));
  put(instance() / ".kelvo-crash-help.json", base + R"(,"logFiles":[]} trailing)");
  EXPECT_THAT(load_saved_crash_help(instance()), FailsSaying(invalid));

  // Unknown members are accepted, so size alone can be the reason for refusing this one. Either
  // message will do, as the test does not fix where the size is noticed.
  put(instance() / ".kelvo-crash-help.json", base + R"(,"logFiles":[],"pad":")" + std::string(70'000, 'p') + "\"}");
  auto big = load_saved_crash_help(instance());
  ASSERT_FALSE(big.has_value());
  EXPECT_TRUE(big.error().message == invalid || big.error().message == "Crash help could not be read.");

  // The byte 0xff never occurs in UTF-8. That counts as a failure to read, not as an invalid card.
  put(instance() / ".kelvo-crash-help.json", base + ",\"logFiles\":[\"\xff\"]}");
  EXPECT_THAT(load_saved_crash_help(instance()), FailsSaying("Crash help could not be read."));
}

TEST_F(CrashHelpTest, ALinkedCardIsRefusedAndAFifoIsNotOpened) {
  auto elsewhere = put(dir_.path() / "card.json", "{}");
  stdfs::create_symlink(elsewhere, instance() / ".kelvo-crash-help.json");
  EXPECT_THAT(load_saved_crash_help(instance()), FailsSaying("Crash help is not a local report."));
  // Removes the link and not its target. The name must be free, since mkfifo fails on an existing
  // path.
  stdfs::remove(instance() / ".kelvo-crash-help.json");
  ASSERT_EQ(::mkfifo((instance() / ".kelvo-crash-help.json").c_str(), 0600), 0);
  // Opening a FIFO for reading would wait for a writer, so it has to be recognised by its type and
  // answered like a missing card.
  auto fifo = load_saved_crash_help(instance());
  ASSERT_THAT(fifo, HoldsValue());
  EXPECT_FALSE(fifo->has_value());
}

}  // namespace
}  // namespace kelvo::diagnostics
