// The instance mod scan: which files count, the answers that start nothing,
// and the mods folder kept inside its instance.

#include "diagnostics/virus_scan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/scan.hpp"
#include "platform/system.hpp"
#include "support/files.hpp"
#include "support/matchers.hpp"
#include "support/stand_in_scanner.hpp"
#include "support/temp_dir.hpp"
#include "support/virus_scan_fixture.hpp"

namespace kelvo::diagnostics {
namespace {

namespace stdfs = std::filesystem;
using kelvo::testing::FailsSaying;
using kelvo::testing::HoldsValue;
using kelvo::testing::put;
using kelvo::testing::StandInScanner;
using kelvo::testing::VirusScanTest;
using platform::ScanSettings;
using ::testing::Contains;

// ---- the instance mod scan ------------------------------------------------------------------------

TEST_F(VirusScanTest, CountsModFilesDisabledOnesIncludedAndScansTheWholeFolder) {
  StandInScanner scanner(tools(), "exit 0");
  auto result = scan_instance_mod_folder(instance(), scanner.settings());
  ASSERT_THAT(result, HoldsValue());
  EXPECT_EQ(result->status, "clean");
  // The two are a.jar and b.jar.disabled, which the next test removes to bring the count to 0.
  // notes.txt is not counted, yet the following check expects its path among the scanner's
  // arguments.
  EXPECT_EQ(result->scannedFiles, 2u);
  EXPECT_THAT(scanner.args(), Contains((mods() / "notes.txt").string()));
}

TEST_F(VirusScanTest, NoModFilesAndNoScannerAreAnswersThatStartNothing) {
  StandInScanner scanner(tools(), "exit 0");
  // With these two gone no file counts as a mod, although the mods folder itself still exists.
  stdfs::remove(mods() / "a.jar");
  stdfs::remove(mods() / "b.jar.disabled");
  auto none = scan_instance_mod_folder(instance(), scanner.settings());
  ASSERT_THAT(none, HoldsValue());
  EXPECT_EQ(none->status, "no-files");
  EXPECT_EQ(none->message, "No installed mod files need scanning.");
  EXPECT_EQ(none->scannedFiles, 0u);
  EXPECT_EQ(none->durationMs, 0u);
  EXPECT_EQ(scanner.runs(), 0);

  // One counted file has to be back, or the answer would be "no-files" again and the missing
  // scanner would not be reached. It also explains the 1 in scannedFiles although no scan takes
  // place.
  put(mods() / "a.jar", "PK");
  ScanSettings missing;
  missing.configured = platform::ScannerOverride{tools() / "no-such-scanner", {}, std::string("Ghost"), {0}, {1}};
  auto unavailable = scan_instance_mod_folder(instance(), missing);
  ASSERT_THAT(unavailable, HoldsValue());
  EXPECT_EQ(unavailable->status, "unavailable");
  EXPECT_EQ(unavailable->scannedFiles, 1u);
  EXPECT_EQ(unavailable->durationMs, 0u);
  // The expected text takes the scanner's name from the platform's host description and not from
  // the override, which calls itself "Ghost".
  EXPECT_EQ(unavailable->message, fmt::format("{} could not be found on this PC: {}", platform::host().scanner_name,
                                              platform::scanner_missing_advice()));
}

TEST_F(VirusScanTest, AnInstanceWithoutModsFolderGetsNoFilesAndNothingIsCreated) {
  stdfs::remove_all(mods());
  StandInScanner scanner(tools(), "exit 0");
  const auto with_tools = kelvo::testing::tree(dir_.path());
  auto result = scan_instance_mod_folder(instance(), scanner.settings());
  ASSERT_THAT(result, HoldsValue());
  EXPECT_EQ(result->status, "no-files");
  EXPECT_FALSE(stdfs::exists(mods()));
  EXPECT_EQ(kelvo::testing::tree(dir_.path()), with_tools);
}

TEST_F(VirusScanTest, AModsFolderLinkedOutsideIsRefused) {
  // The real folder has to go first, because a symlink cannot be created at a path that already
  // exists.
  stdfs::remove_all(mods());
  // The link's target holds a jar, so the call cannot get by with a "no-files" answer.
  put(dir_.path() / "elsewhere" / "x.jar", "PK");
  stdfs::create_symlink(dir_.path() / "elsewhere", mods());
  StandInScanner scanner(tools(), "exit 0");
  EXPECT_THAT(scan_instance_mod_folder(instance(), scanner.settings()),
              FailsSaying("The mod folder points outside this instance."));
  EXPECT_EQ(scanner.runs(), 0);
}

TEST(ModScanResultJson, KeepsTheKeyOrder) {
  // Comparing the compact text, not the parsed values, is what pins the key order. The fifth field
  // is left out of the initializer, so "ClamAV" in scannerName is its default.
  EXPECT_EQ(json::to_compact(serialize_mod_scan_result({"clean", 3, 1250, "ClamAV found no threats."})),
            R"({"status":"clean","scannedFiles":3,"durationMs":1250,"message":"ClamAV found no threats.",)"
            R"("scannerName":"ClamAV"})");
  // The scanner that ran names itself; the window's texts take it from here.
  EXPECT_EQ(serialize_mod_scan_result({"clean", 1, 5, "StandIn found no threats.", "StandIn"})["scannerName"],
            "StandIn");
}

}  // namespace
}  // namespace kelvo::diagnostics
