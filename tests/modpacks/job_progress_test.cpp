// What a pack job reports, and the content folders a new pack instance gets.
#include "modpacks/job_progress.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/events.hpp"
#include "modpacks/install/content_folders.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::modpacks {
namespace {

namespace stdfs = std::filesystem;
using ::kelvo::testing::FailsSaying;
using ::kelvo::testing::HoldsValue;

TEST(PackJobProgress, PerFilePercentsFollowTheirFormulas) {
  // The files share the range from 15 to 93, with the fraction dropped: 1 of 4 gives 15 + 78 / 4 =
  // 34.5, shown as 34, and 3 of 4 gives 73.5, shown as 73.
  EXPECT_EQ(pack_file_percent(1, 4), 34);
  EXPECT_EQ(pack_file_percent(2, 4), 54);
  EXPECT_EQ(pack_file_percent(3, 4), 73);
  EXPECT_EQ(pack_file_percent(4, 4), 93);
  EXPECT_EQ(pack_file_percent(1, 1), 93);
  // A total of zero must not divide by zero; it counts like a total of one.
  EXPECT_EQ(pack_file_percent(1, 0), 93);
  // The third argument replaces the upper end of the range, here 92.
  EXPECT_EQ(pack_file_percent(0, 10, 92), 15);
  EXPECT_EQ(pack_file_percent(10, 10, 92), 92);
  EXPECT_EQ(installing_file_detail(3, 12), "Installing file 3 of 12");
  EXPECT_EQ(pinned_file_percent(0, 100), 15);
  EXPECT_EQ(pinned_file_percent(99, 100), 92);
  EXPECT_EQ(pinned_file_percent(0, 0), 15);
  // The pinned functions take an index counted from zero, so 2 is shown as file 3, while
  // installing_file_detail shows its number as given.
  EXPECT_EQ(pinned_file_detail(2, 40), "Downloading pinned file 3 of 40");
  EXPECT_EQ(pinning_batch_percent(0, 120), 15);
  // For 120 files the steps are 22.5 wide: 37.5 is cut to 37, then comes 60. A batch number beyond
  // the expected count stops at 100.
  EXPECT_EQ(pinning_batch_percent(1, 120), 37);
  EXPECT_EQ(pinning_batch_percent(2, 120), 60);
  EXPECT_EQ(pinning_batch_percent(3, 1), 100);
}

TEST(PackJobProgress, ReportsGoOutAsDownloadProgressWithNullSpeedAndRemaining) {
  events::EventRecorder sink;
  report_pack_progress(sink, "job-1", kWaitingForFilesPercent, kWaitingForFilesDetail);
  // Nothing is corrected on the way out: an empty id and a percentage above 100 are sent as given.
  report_pack_progress(sink, "", 250, "odd");
  const auto events = sink.entries();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "download-progress");
  // Comparing the compact text also fixes the key order, and shows that speed and remaining are
  // sent as null and not left out. The bytes C2 B7 are a middle dot in UTF-8, sent unescaped.
  EXPECT_EQ(json::to_compact(events[0].payload),
            "{\"id\":\"job-1\",\"progress\":94,\"detail\":\"Waiting for files \xc2\xb7 select the missing CurseForge "
            "downloads in Kelvo\",\"speed\":null,\"remaining\":null}");
  EXPECT_EQ(json::to_compact(events[1].payload), "{\"id\":\"\",\"progress\":250,\"detail\":\"odd\",\"speed\":null,\"remaining\":null}");
}

TEST(PackContentFolders, AreMadeInOrderKeepingWhatExists) {
  ::kelvo::testing::TempDir dir;
  dir.write("pack/mods/keep.jar", "mine");
  ASSERT_THAT(create_modpack_content_folders(dir / "pack"), HoldsValue());
  for (auto name : kPackContentFolders) EXPECT_TRUE(stdfs::is_directory(dir / "pack" / name)) << name;
  EXPECT_EQ(dir.read("pack/mods/keep.jar"), "mine");

  dir.write("blocked/resourcepacks", "a file where a folder goes");
  // The folders are made one after another and the first failure ends the work. mods comes before
  // the blocked resourcepacks and stays behind; shaderpacks comes after it and is never made.
  EXPECT_THAT(create_modpack_content_folders(dir / "blocked"), FailsSaying("The modpack folders could not be created."));
  EXPECT_TRUE(stdfs::is_directory(dir / "blocked/mods"));
  EXPECT_FALSE(stdfs::exists(dir / "blocked/shaderpacks"));
  stdfs::create_directories(dir / "held");
  // The link leads to a real folder, yet it is refused: a content folder has to be a directory
  // itself, or the pack's files would land somewhere else.
  stdfs::create_directory_symlink(dir.path(), dir / "held/saves");
  EXPECT_THAT(create_modpack_content_folders(dir / "held"), FailsSaying("The modpack folders could not be created."));
}

}  // namespace
}  // namespace kelvo::modpacks
