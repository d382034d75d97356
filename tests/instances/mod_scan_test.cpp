/*
 * Checks mod scanning from counting jar files to reading a scanner's exit code. The tests place
 * small shell scripts in a temporary folder, and the lookup tests narrow PATH to it so that a
 * scanner installed on the machine cannot interfere. The lookup prefers a configured command, then
 * clamdscan if its daemon answers a ping, then clamscan. The resulting descriptor builds the
 * command for one file, and the exit status of that command is turned into a verdict.
 */
#include "instances/mod_scan.hpp"

#include <sys/stat.h>

#include <chrono>

#include "platform/process.hpp"
#include "platform/scan.hpp"
#include "support/app_world.hpp"
#include "support/files.hpp"
#include "support/matchers.hpp"

namespace kelvo::instances {
namespace {

namespace stdfs = std::filesystem;
using kelvo::testing::FailsSaying;
using kelvo::testing::HoldsValue;
using kelvo::testing::put;
using kelvo::testing::slurp;

class ModScanTest : public kelvo::testing::AppWorldTest {
 protected:
  // A stand-in scanner: answers a daemon ping, prints its arguments and exits
  // with the code found in the scanned file's first line.
  stdfs::path script(const stdfs::path& path) {
    // The ping branch gets by on shell built-ins, so it works even when PATH holds only the test's
    // own folder. The last line needs head, so a test that really scans must leave PATH alone. The
    // empty loop walks the arguments and leaves the final one, the scanned file, in "last".
    put(path,
        "#!/bin/sh\n"
        "if [ \"$1\" = --ping ]; then echo PONG; exit 0; fi\n"
        "for a in \"$@\"; do echo \"arg:$a\"; done\n"
        "for last; do :; done\n"
        "exit $(head -n1 \"$last\")\n");
    // Without the execute bit the lookup would pass over the script.
    stdfs::permissions(path, stdfs::perms::owner_all | stdfs::perms::group_read |
                                 stdfs::perms::group_exec);
    return path;
  }
  void only_path(const stdfs::path& bin) { env_.set("PATH", bin.string()); }

  kelvo::testing::ScopedEnv env_;
};

// The three counted files are a.jar, b.JAR and c.jar.disabled: the extension is compared without
// case and one ".disabled" is allowed. The zip, the doubly disabled name, the folder e.jar and the
// link f.jar are left out.
TEST_F(ModScanTest, CountsJarFilesOnlyDisabledOnesIncluded) {
  auto mods = instance("pack") / "mods";
  put(mods / "a.jar");
  put(mods / "b.JAR");
  put(mods / "c.jar.disabled");
  put(mods / "d.zip");
  put(mods / "e.jar.disabled.disabled");
  stdfs::create_directories(mods / "e.jar");
  stdfs::create_symlink(mods / "a.jar", mods / "f.jar");
  auto count = count_instance_mod_files(mods);
  ASSERT_THAT(count, HoldsValue());
  EXPECT_EQ(*count, 3u);

  // An empty folder is a valid count of zero, while a missing folder is a failure, so the two
  // cannot be confused.
  stdfs::create_directories(instance("empty") / "mods");
  EXPECT_EQ(*count_instance_mod_files(instance("empty") / "mods"), 0u);
  EXPECT_THAT(count_instance_mod_files(instance("none") / "mods"),
              FailsSaying("The instance mods folder could not be read."));
}

TEST_F(ModScanTest, ResultsWithoutAScanNameTheirCause) {
  EXPECT_EQ(to_json(no_mod_files_result()).dump(),
            R"({"status":"no-files","scannedFiles":0,"durationMs":0,"message":"No installed mod files need scanning.",)"
            R"("scannerName":"ClamAV"})");
  // The file count is carried into the result although no scan took place.
  auto unavailable = scanner_unavailable_result(4);
  EXPECT_EQ(unavailable.status, "unavailable");
  EXPECT_EQ(unavailable.scannedFiles, 4u);
  EXPECT_EQ(unavailable.message, "ClamAV could not be found on this PC: " + platform::scanner_missing_advice());
}

TEST_F(ModScanTest, ClamdscanIsPreferredThenClamscanThenNothing) {
  auto bin = root() / "bin";
  only_path(bin);
  stdfs::create_directories(bin);
  EXPECT_FALSE(find_mod_scanner(std::nullopt).has_value()) << "missing is reported, never passed";

  script(bin / "clamscan");
  auto plain = find_mod_scanner(std::nullopt);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->program, bin / "clamscan");
  EXPECT_EQ(plain->name, "ClamAV");

  // Both programs are now present, and this one answers PONG to the ping, so it takes precedence
  // over clamscan.
  script(bin / "clamdscan");
  auto daemon = find_mod_scanner(std::nullopt);
  ASSERT_TRUE(daemon.has_value());
  EXPECT_EQ(daemon->program, bin / "clamdscan");
  EXPECT_EQ(daemon->args_before_path, (std::vector<std::string>{"--fdpass", "--no-summary"}));

  // A file that is not executable is not a scanner.
  stdfs::remove(bin / "clamdscan");
  stdfs::remove(bin / "clamscan");
  put(bin / "clamscan", "#!/bin/sh\n");
  stdfs::permissions(bin / "clamscan", stdfs::perms::owner_read | stdfs::perms::owner_write);
  EXPECT_FALSE(find_mod_scanner(std::nullopt).has_value());
}

TEST_F(ModScanTest, ClamdscanIsUsedOnlyWhenItsDaemonAnswersAPing) {
  auto bin = root() / "bin";
  only_path(bin);
  script(bin / "clamscan");
  // Records how it was asked, then answers as clamdscan does without clamd.
  auto silent = [&](std::string_view behaviour) {
    put(bin / "clamdscan", "#!/bin/sh\necho \"$@\" >> \"" + (root() / "asked").string() + "\"\n" +
                               std::string(behaviour));
    stdfs::permissions(bin / "clamdscan", stdfs::perms::owner_all);
  };

  silent("echo 'ERROR: Could not connect to clamd on LocalSocket /run/clamav/clamd.ctl' >&2\nexit 2\n");
  auto plain = find_mod_scanner(std::nullopt);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->program, bin / "clamscan");
  // The fallback has its own arguments: "--fdpass" belongs to clamdscan alone.
  EXPECT_EQ(plain->args_before_path, std::vector<std::string>{"--no-summary"});
  EXPECT_EQ(slurp(root() / "asked"), "--ping 1\n");

  // A daemon that never answers costs the ping's time limit, not the scan.
  silent("exec /bin/sleep 30\n");
  auto waited = find_mod_scanner(std::nullopt);
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(waited->program, bin / "clamscan");

  // Without clamscan an unanswered clamdscan is no scanner at all.
  stdfs::remove(bin / "clamscan");
  silent("exit 2\n");
  EXPECT_FALSE(find_mod_scanner(std::nullopt).has_value());

  silent("echo PONG\nexit 0\n");
  auto daemon = find_mod_scanner(std::nullopt);
  ASSERT_TRUE(daemon.has_value());
  EXPECT_EQ(daemon->program, bin / "clamdscan");
}

TEST_F(ModScanTest, ConfiguredCommandWinsAndAWrongOneIsReportedMissing) {
  auto bin = root() / "bin";
  only_path(bin);
  // A working clamscan stays on PATH throughout, so the misses below show that a wrong configured
  // command is not quietly replaced by it.
  script(bin / "clamscan");
  auto custom = script(root() / "tools" / "my-scanner");

  platform::ScannerOverride configured{.program = custom, .args_before_path = {"--quick"}};
  auto found = find_mod_scanner(configured);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->program, custom);
  // The name of a configured scanner comes from its file name, not from the built-in "ClamAV".
  EXPECT_EQ(found->name, "my-scanner");
  EXPECT_EQ(found->args_before_path, std::vector<std::string>{"--quick"});

  configured.program = "clamscan";  // a bare name goes to PATH
  ASSERT_TRUE(find_mod_scanner(configured).has_value());
  // The four misses are an absolute path to nothing, a relative path with a folder in it, a bare
  // name that is not on PATH, and an empty path.
  for (stdfs::path wrong : {root() / "tools" / "absent", stdfs::path("tools/my-scanner"),
                            stdfs::path("absent"), stdfs::path()}) {
    configured.program = wrong;
    EXPECT_FALSE(find_mod_scanner(configured).has_value()) << wrong;
  }
}

TEST_F(ModScanTest, DescriptorRunsTheScannerAndReadsItsExitCode) {
  auto scanner = platform::find_scanner(platform::ScannerOverride{
      .program = script(root() / "tools" / "scan"),
      .args_before_path = {"--no-summary"},
      .threat_exit_codes = {1, 3}});
  ASSERT_TRUE(scanner.has_value());

  struct Case {
    const char* code;
    platform::ScanVerdict verdict;
  };
  for (const auto& c : {Case{"0", platform::ScanVerdict::clean}, Case{"1", platform::ScanVerdict::threat},
                        Case{"3", platform::ScanVerdict::threat}, Case{"2", platform::ScanVerdict::error}}) {
    // The file's content is the exit code the script will return. Its name starts with a dash, but
    // the scanner receives the full path, so the argument cannot be taken for an option.
    auto target = put(instance("pack") / "mods" / "-looks-like-an-option.jar", c.code);
    auto run = platform::run_captured(scanner->command_for(target), std::chrono::seconds(60));
    ASSERT_THAT(run, HoldsValue());
    EXPECT_EQ(scanner->verdict(run->status), c.verdict) << c.code;
    // The configured arguments come first and the file last, which the script also relies on to
    // find its exit code.
    EXPECT_EQ(run->out, "arg:--no-summary\narg:" + target.string() + "\n");
  }
  // A process ended by a signal has no exit code, and that must count as an error rather than as a
  // finished scan.
  platform::ExitStatus killed{.code = std::nullopt, .signal = 9};
  EXPECT_EQ(scanner->verdict(killed), platform::ScanVerdict::error);
}

}  // namespace
}  // namespace kelvo::instances
