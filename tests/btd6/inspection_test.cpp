// The static inspection of mod files and the retired performance builds.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "btd6/inspection.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::btd6 {
namespace {

namespace stdfs = std::filesystem;
using ::kelvo::testing::put;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Writes small files with chosen contents and compares the signals the inspection returns, then
// checks the refusal of listed digests. Signals come back in the order of the rules, not of the
// text: VirtualAlloc stands before CMD.EXE, yet its signal comes second. Two markers of one kind
// give one signal, and markers match in any case and inside longer words, as in mycmd.exe.
TEST(ModInspection, ReportsEachKindOnceInRuleOrder) {
  kelvo::testing::TempDir dir;
  struct Case {
    std::string content;
    std::vector<std::string> signals;
  } cases[] = {
      {"MZ uses PowerShell and System.Management.Automation", {"PowerShell execution reference"}},
      {"MZ VirtualAlloc then CMD.EXE", {"External process execution reference", "Process injection reference"}},
      {"MZ mycmd.exe", {"External process execution reference"}},
      {"MZ WebClient.DownloadString powershell",
       {"PowerShell execution reference", "Network download reference"}},
      {"MZ nothing to see", {}},
      {"", {}},
      // Only as UTF-16: not found.
      {std::string("M\0Z\0c\0m\0d\0.\0e\0x\0e\0", 18), {}},
      // Ill-formed UTF-8 around a marker keeps it.
      {"\xff\xfeHTTPCLIENT\xc3", {"Network download reference"}},
  };
  for (const auto& c : cases) {
    auto path = put(dir / "mod.dll", c.content);
    EXPECT_EQ(inspect_mod_file(path), c.signals) << c.content;
  }
}

TEST(ModInspection, FindsAMarkerSplitAcrossTwoReadsOfALargeFile) {
  kelvo::testing::TempDir dir;
  // A piece is 1 MiB: the word straddles the first boundary.
  std::string content((1u << 20) - 5, 'a');
  // 1048576 - 5 = 1048571 letters come first, so "Write" ends the first piece and "ProcessMemory"
  // opens the second. Searching each piece alone would miss the marker.
  content += "WriteProcessMemory";
  content += std::string(1000, 'b');
  EXPECT_THAT(inspect_mod_file(put(dir / "big.dll", content)), ElementsAre("Process injection reference"));
}

TEST(ModInspection, AFileThatCannotBeReadIsItsOwnSignal) {
  kelvo::testing::TempDir dir;
  // An unreadable path must not return an empty list, which would look like a file without
  // findings. A folder is treated the same way.
  EXPECT_THAT(inspect_mod_file(dir / "missing.dll"), ElementsAre("File contents could not be inspected"));
  EXPECT_THAT(inspect_mod_file(dir.path()), ElementsAre("File contents could not be inspected"));
}

TEST(RetiredBuilds, RefusesTheListedDigestsInAnyCaseAndOnlyExactly64Bytes) {
  const std::string retired(kRetiredPerformanceDigests[1]);
  std::string upper = retired;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(check_retired_performance_build(retired).has_value());
  // The length pins the whole sentence without repeating it here.
  EXPECT_EQ(check_retired_performance_build(upper).error().message.size(), 169u);
  // The input is not trimmed: with 65 bytes it matches no listed digest and passes.
  EXPECT_TRUE(check_retired_performance_build(retired + " ").has_value());
  EXPECT_TRUE(check_retired_performance_build(retired + "\n").has_value());
  EXPECT_TRUE(check_retired_performance_build(std::string(64, 'a')).has_value());
}

}  // namespace
}  // namespace kelvo::btd6
