// The platform's virus scan with a stand-in scanner: exit codes and their
// statuses, the time limit, batches, and which files reach the scanner.

#include "platform/scan.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/system.hpp"
#include "support/files.hpp"
#include "support/matchers.hpp"
#include "support/stand_in_scanner.hpp"
#include "support/temp_dir.hpp"
#include "support/virus_scan_fixture.hpp"

namespace kelvo::platform {
namespace {

namespace stdfs = std::filesystem;
using kelvo::testing::FailsSaying;
using kelvo::testing::FailsWith;
using kelvo::testing::HoldsValue;
using kelvo::testing::put;
using kelvo::testing::StandInScanner;
using kelvo::testing::VirusScanTest;
using ::testing::Contains;
using ::testing::Not;

// ---- exit codes and their statuses ----------------------------------------------------------

struct OutcomeCase {
  const char* body;
  const char* status;
  const char* message;
};

// VirusScanTest already brings the gtest base class, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second Test base and make its members
// ambiguous.
class ScannerOutcomes : public VirusScanTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(ScannerOutcomes, MapToStatusesNamingTheScanner) {
  const auto& c = GetParam();
  StandInScanner scanner(tools(), c.body);
  // The count 7 is only carried through to scannedFiles: the fixture's folder holds three files,
  // so a scan that counted them itself would not report 7.
  const auto result = run_timed_defender_scan(scanner.descriptor(), mods(), 7, std::chrono::seconds(60));
  EXPECT_EQ(result.status, c.status);
  EXPECT_EQ(result.message, c.message);
  EXPECT_EQ(result.scannedFiles, 7u);
  EXPECT_EQ(scanner.runs(), 1);
}

// Exit 0 is clean, 1 is a detection, and the other endings listed here are failures, including the
// last row, where the shell kills itself and leaves no exit code at all. For exit 2 the printed
// text picks the message: known wording about the database or the daemon adds advice, while
// "something else" gives the bare sentence. A detection's own output is not repeated in the
// message, as the second row shows.
INSTANTIATE_TEST_SUITE_P(
    ClamAvCodes, ScannerOutcomes,
    ::testing::Values(
        OutcomeCase{"exit 0", "clean", "StandIn found no threats."},
        OutcomeCase{"echo \"$2: Eicar-Signature FOUND\"; exit 1", "attention",
                    "StandIn reported a detection. Review the flagged mod files before launching this instance."},
        OutcomeCase{"echo 'LibClamAV Error: cli_loaddbdir: No supported database files found in /var/lib/clamav' >&2; "
                    "echo \"ERROR: Can't open file or directory\" >&2; exit 2",
                    "failed",
                    "StandIn could not complete the mod scan: it has no virus signature database; download it with "
                    "\"sudo freshclam\" (the clamav-freshclam package keeps it current), then try again."},
        OutcomeCase{"echo 'ERROR: Could not connect to clamd on LocalSocket /run/clamav/clamd.ctl: "
                    "No such file or directory' >&2; exit 2",
                    "failed",
                    "StandIn could not complete the mod scan: its daemon (clamd) is not answering; start it with "
                    "\"sudo systemctl start clamav-daemon\", then try again."},
        OutcomeCase{"echo 'ERROR: something else' >&2; exit 2", "failed", "StandIn could not complete the mod scan."},
        OutcomeCase{"exit 3", "failed", "StandIn could not complete the mod scan."},
        OutcomeCase{"kill -9 $$", "failed", "StandIn could not complete the mod scan."}));

TEST_F(VirusScanTest, AHangingScannerIsKilledAtItsLimit) {
  // The child keeps the output pipes open too; the whole tree must go.
  StandInScanner scanner(tools(), "sleep 300 & wait");
  // The limit is 300 milliseconds and the sleep 300 seconds, so a scan that waited for the script
  // to end would hold the test up for five minutes.
  const auto result = run_timed_defender_scan(scanner.descriptor(), mods(), 2, std::chrono::milliseconds(300));
  EXPECT_EQ(result.status, "failed");
  EXPECT_EQ(result.message, "StandIn could not complete the mod scan in time.");
  EXPECT_EQ(result.scannedFiles, 2u);
}

TEST_F(VirusScanTest, AScannerThatCannotStartIsUnavailable) {
  StandInScanner scanner(tools(), "exit 0");
  const auto descriptor = scanner.descriptor();
  stdfs::remove(scanner.program());  // vanished after it was found
  const auto result = run_timed_defender_scan(descriptor, mods(), 2, std::chrono::seconds(60));
  EXPECT_EQ(result.status, "unavailable");
  EXPECT_EQ(result.message, "StandIn could not be started on this PC.");
}

TEST_F(VirusScanTest, OnlyRegularFilesReachTheScanner) {
  ASSERT_EQ(::mkfifo((mods() / "pipe.jar").c_str(), 0600), 0);
  stdfs::create_symlink("/dev/null", mods() / "null.jar");
  auto outside = put(dir_.path() / "elsewhere" / "linked.jar", "PK linked");
  stdfs::create_symlink(outside, mods() / "linked.jar");
  put(mods() / "sub" / "deep.jar", "PK deep");
  // The same file under a second name, by link and by hard link.
  stdfs::create_symlink(mods() / "a.jar", mods() / "again.jar");
  // A hard link is a regular file, so a check that drops symbolic links does not catch it; the
  // scan has to notice that both names are the same file. The name that stays is a.jar, not
  // sub/hard.jar.
  stdfs::create_hard_link(mods() / "a.jar", mods() / "sub" / "hard.jar");
  StandInScanner scanner(tools(), "exit 0");
  const auto result = run_timed_defender_scan(scanner.descriptor(), mods(), 2, std::chrono::seconds(60));
  EXPECT_EQ(result.status, "clean");  // reading a FIFO would have hung the stand-in
  const auto args = scanner.args();
  EXPECT_EQ(args.front(), "--no-summary");
  EXPECT_THAT(args, Contains((mods() / "a.jar").string()));
  // Disabled mods and plain text files are scanned too: the filter looks at the kind of entry, not
  // at its extension.
  EXPECT_THAT(args, Contains((mods() / "b.jar.disabled").string()));
  EXPECT_THAT(args, Contains((mods() / "notes.txt").string()));
  EXPECT_THAT(args, Contains((mods() / "sub" / "deep.jar").string()));
  // A link is skipped like a FIFO: what it points to may be anything outside.
  EXPECT_THAT(args, Not(Contains(stdfs::canonical(outside).string())));
  EXPECT_THAT(args, Not(Contains((mods() / "linked.jar").string())));
  EXPECT_THAT(args, Not(Contains((mods() / "again.jar").string())));
  EXPECT_THAT(args, Not(Contains((mods() / "sub" / "hard.jar").string())));
  EXPECT_EQ(std::count(args.begin(), args.end(), (mods() / "a.jar").string()), 1);
  EXPECT_THAT(args, Not(Contains((mods() / "pipe.jar").string())));
  EXPECT_THAT(args, Not(Contains((mods() / "null.jar").string())));
  EXPECT_THAT(args, Not(Contains("/dev/null")));
}

TEST_F(VirusScanTest, ManyFilesAreScannedInBatchesAndADetectionWins) {
  // With the fixture's three files and zz-infected.jar this makes 450 + 3 + 1 = 454 files, more
  // than the scan passes to one run.
  for (int i = 0; i < 450; ++i) put(mods() / fmt::format("m{:03}.jar", i), "PK");
  put(mods() / "zz-infected.jar", "PK");
  // Only the run that is given zz-infected.jar exits with 1; the others exit with 0. The combined
  // status must therefore keep the detection, whatever the other runs return.
  StandInScanner scanner(tools(), "for a in \"$@\"; do case \"$a\" in *zz-infected*) exit 1;; esac; done; exit 0");
  const auto result = run_timed_defender_scan(scanner.descriptor(), mods(), 452, std::chrono::seconds(60));
  EXPECT_EQ(result.status, "attention");
  // Three runs share the 454 files. args() gathers the arguments of all runs, which gives 454
  // paths and three times --no-summary, 457 in total.
  EXPECT_EQ(scanner.runs(), 3);
  EXPECT_EQ(scanner.args().size(), 454u + 3u);  // every file once, plus the option per run
}

// ---- one file -----------------------------------------------------------------------------------

TEST_F(VirusScanTest, AFilePassesOnlyWhenTheScannerRanAndFoundItClean) {
  const auto file = mods() / "a.jar";
  StandInScanner clean(tools() / "clean", "exit 0");
  EXPECT_THAT(scan_file_with_scanner(clean.descriptor(), file, std::chrono::seconds(60)), HoldsValue());
  EXPECT_THAT(clean.args(), ::testing::ElementsAre("--no-summary", file.string()));

  // Two blank lines come first and the third has spaces around it. The message shows that blank
  // lines are passed over and the line is trimmed: $2 is the path, so it reads "path: Eicar
  // FOUND".
  StandInScanner threat(tools() / "threat", "echo; echo '   '; echo \"   $2: Eicar FOUND  \"; exit 1");
  EXPECT_THAT(scan_file_with_scanner(threat.descriptor(), file, std::chrono::seconds(60)),
              FailsSaying("Security scan blocked this file: " + file.string() + ": Eicar FOUND"));

  // Only blanks on both streams leave nothing to quote, so the general sentence is used. Exit 2
  // without a known cause still blocks the file.
  StandInScanner quiet(tools() / "quiet", "echo '  '; echo ' ' >&2; exit 2");
  EXPECT_THAT(scan_file_with_scanner(quiet.descriptor(), file, std::chrono::seconds(60)),
              FailsSaying("Security scan blocked this file: StandIn reported a threat or scan error."));

  StandInScanner stuck(tools() / "stuck", "sleep 300");
  EXPECT_THAT(scan_file_with_scanner(stuck.descriptor(), file, std::chrono::milliseconds(300)),
              FailsSaying("Security scan blocked this file: StandIn did not finish scanning it in time."));

  // No scanner at all is a refusal too, not a pass. There is no descriptor to take a name from, so
  // the message uses the host's own scanner name, which is ClamAV on Linux.
  EXPECT_THAT(scan_file_with_scanner(std::nullopt, file, std::chrono::seconds(60)),
              FailsSaying(fmt::format("{} is unavailable. Kelvo blocked this mod operation because the file "
                                      "could not be checked: install ClamAV with \"sudo apt install clamav "
                                      "clamav-freshclam\" (or check the program KELVO_SCANNER_COMMAND names), "
                                      "then try again.",
                                      platform::host().scanner_name)));
}

// A scanner that could not work says why, and what to do, the same way for a
// file as for a folder: never as a threat.
TEST_F(VirusScanTest, AFileScanThatCouldNotWorkNamesTheCause) {
  const auto file = mods() / "a.jar";
  StandInScanner no_database(tools() / "nodb",
                             "echo 'LibClamAV Error: cli_loaddbdir: No supported database files found in /x' >&2; exit 2");
  EXPECT_THAT(scan_file_with_scanner(no_database.descriptor(), file, std::chrono::seconds(60)),
              FailsSaying("StandIn could not scan the file: " + scanner_fault_advice(ScannerFault::no_database)));
  // This one prints to standard output instead of standard error, and names a network address
  // where the status table has a socket path; the cause must be found all the same.
  StandInScanner no_daemon(tools() / "nodaemon", "echo 'ERROR: Could not connect to clamd on 127.0.0.1: refused'; exit 2");
  EXPECT_THAT(scan_file_with_scanner(no_daemon.descriptor(), file, std::chrono::seconds(60)),
              FailsSaying("StandIn could not scan the file: " + scanner_fault_advice(ScannerFault::daemon_silent)));
}

// Debian's own clamscan with an empty database folder: the words matched are
// the ones the real program prints.
TEST_F(VirusScanTest, TheRealClamscanWithoutADatabaseSaysSo) {
  const auto clamscan = find_on_path("clamscan");
  if (!clamscan) GTEST_SKIP() << "clamscan is not installed";
  stdfs::create_directories(dir_.path() / "empty-db");
  const ScannerDescriptor real{"ClamAV", *clamscan, {"--no-summary", "--database=" + (dir_.path() / "empty-db").string()}, {0}, {1}};
  const auto folder = run_timed_defender_scan(real, mods(), 2, std::chrono::seconds(120));
  EXPECT_EQ(folder.status, "failed");
  EXPECT_EQ(folder.message, "ClamAV could not complete the mod scan: " + scanner_fault_advice(ScannerFault::no_database));
  EXPECT_THAT(scan_file_with_scanner(real, mods() / "a.jar", std::chrono::seconds(120)),
              FailsSaying("ClamAV could not scan the file: " + scanner_fault_advice(ScannerFault::no_database)));
}

TEST_F(VirusScanTest, AFileThatIsNotRegularIsNeverHandedOver) {
  ASSERT_EQ(::mkfifo((mods() / "pipe.jar").c_str(), 0600), 0);
  StandInScanner scanner(tools(), "exit 0");
  EXPECT_THAT(scan_file_with_scanner(scanner.descriptor(), mods() / "pipe.jar", std::chrono::seconds(60)),
              FailsSaying("StandIn could not scan the file: it is not a regular file."));
  // The refusal comes before the launch: the scanner was not started for the FIFO.
  EXPECT_EQ(scanner.runs(), 0);
  EXPECT_THAT(scan_file_with_scanner(scanner.descriptor(), mods() / "gone.jar", std::chrono::seconds(60)),
              FailsWith("StandIn could not scan the file: "));
}

TEST_F(VirusScanTest, TheEnvironmentConfiguresTheFileScan) {
  kelvo::testing::ScopedEnv env;
  // Exits with 1 and prints nothing, so the message below falls back to the general sentence and
  // shows the configured name.
  StandInScanner scanner(tools(), "exit 1");
  env.set("KELVO_SCANNER_COMMAND", scanner.program().string());
  // The double space must not yield an empty argument between the two.
  env.set("KELVO_SCANNER_ARGS", "--one  --two");
  env.set("KELVO_SCANNER_NAME", "Configured");
  env.set("KELVO_SCANNER_TIMEOUT_SECONDS", "30");
  const auto settings = scan_settings_from_environment();
  ASSERT_TRUE(settings.configured.has_value());
  EXPECT_EQ(settings.configured->args_before_path, (std::vector<std::string>{"--one", "--two"}));
  EXPECT_EQ(settings.folder_time_limit, std::chrono::seconds(30));
  EXPECT_THAT(scan_file_with_defender(mods() / "a.jar"),
              FailsSaying("Security scan blocked this file: Configured reported a threat or scan error."));

  // A configured scanner that cannot be found is reported, never replaced.
  env.set("KELVO_SCANNER_COMMAND", (tools() / "missing-scanner").string());
  // The same process asks again after the variable changed, so the settings have to be read anew
  // for the call. Only part of the message is compared, as it opens with a scanner name.
  EXPECT_THAT(scan_file_with_defender(mods() / "a.jar"), FailsWith("is unavailable. Kelvo blocked"));
}

}  // namespace
}  // namespace kelvo::platform
