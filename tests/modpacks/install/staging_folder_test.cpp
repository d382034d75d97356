// A pack job's staging folder: hidden beside the instance it becomes, held
// while the job lives, removed when the job fails, renamed only onto a name
// nothing holds.
#include "modpacks/install/staging_folder.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <regex>

#include "support/matchers.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::modpacks {
namespace {

namespace stdfs = std::filesystem;
using ::kelvo::testing::FailsSaying;
using ::kelvo::testing::HoldsValue;

TEST(StagingFolder, IsHiddenBesideItsInstanceAndGoesWhenTheJobFails) {
  ::kelvo::testing::TempDir dir;
  // Kept outside the block so that the path can still be checked once the staging folder object is
  // gone.
  stdfs::path path;
  {
    auto staging = StagingFolder::create(dir.path(), "cog_2-x", StagingKind::importing);
    ASSERT_THAT(staging, HoldsValue());
    path = staging->path();
    EXPECT_EQ(path.parent_path(), dir.path());
    // The name is a dot, the instance's name, the kind and a random version 4 UUID in lower case.
    // The fixed 4 and the 8, 9, a or b are that format's version and variant digits.
    EXPECT_TRUE(std::regex_match(path.filename().string(),
                                 std::regex(R"(\.cog_2-x-importing-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})")))
        << path;
    EXPECT_TRUE(is_staging_folder_name(path.filename().string()));
    dir.write(path / "mods/a.jar", "a");
    // The link points back at the parent folder. A removal that followed it would delete the whole
    // library, so it must remove just the link.
    stdfs::create_directory_symlink(dir.path(), path / "link");
    // A live job's folder is never swept.
    EXPECT_EQ(sweep_stale_staging_folders(dir.path(), std::chrono::seconds(0)), 0u);
  }
  EXPECT_FALSE(stdfs::exists(path));
  EXPECT_TRUE(stdfs::exists(dir.path())) << "the removal followed the link";
}

TEST(StagingFolder, BecomesTheInstanceOnlyWhereNothingIsYet) {
  ::kelvo::testing::TempDir dir;
  auto made_first = StagingFolder::create(dir.path(), "cog", StagingKind::installing);
  auto made_second = StagingFolder::create(dir.path(), "cog", StagingKind::installing);
  ASSERT_THAT(made_first, HoldsValue());
  ASSERT_THAT(made_second, HoldsValue());
  // Held in optionals so that reset() can end each one at a chosen moment, which a plain local
  // variable would not allow.
  std::optional<StagingFolder> first(std::move(*made_first)), second(std::move(*made_second));
  // Two jobs for the same instance and kind must not share a folder.
  EXPECT_NE(first->path(), second->path());
  dir.write(first->path() / "kelvo-instance.json", "{}");
  dir.write(second->path() / "other.txt", "late");
  ASSERT_THAT(first->commit(dir / "cog", "The completed modpack could not be added to the library."), HoldsValue());
  // The target name is taken by now, so the second commit fails and leaves the first one's files
  // as they are.
  EXPECT_THAT(second->commit(dir / "cog", "The completed modpack could not be added to the library."),
              FailsSaying("The completed modpack could not be added to the library."));
  // Copied before the reset, after which second no longer holds an object to ask.
  const auto late = second->path();
  second.reset();
  EXPECT_FALSE(stdfs::exists(late));
  EXPECT_TRUE(stdfs::exists(dir / "cog/kelvo-instance.json"));
  EXPECT_FALSE(stdfs::exists(dir / "cog/other.txt"));
  // After a commit the object must no longer remove anything, as its folder has become the
  // instance.
  first.reset();
  EXPECT_TRUE(stdfs::exists(dir / "cog/kelvo-instance.json")) << "a committed folder was removed";
}

TEST(StagingFolder, NamesOfOtherFoldersAreNotStagingFolders) {
  // Each name breaks the pattern in its own way: no kind and id, no id, no leading dot, an empty
  // instance name, an unknown kind, and an id in capitals.
  for (const char* name : {"cog", ".cog", ".cog-installing-", "cog-installing-0f8fad5b-d9cb-469f-a165-70867728950e",
                           ".-installing-0f8fad5b-d9cb-469f-a165-70867728950e",
                           ".cog-updating-0f8fad5b-d9cb-469f-a165-70867728950e",
                           ".cog-installing-0F8FAD5B-D9CB-469F-A165-70867728950E"})
    EXPECT_FALSE(is_staging_folder_name(name)) << name;
  EXPECT_TRUE(is_staging_folder_name(".cog-exporting-0f8fad5b-d9cb-469f-a165-70867728950e"));
}

}  // namespace
}  // namespace kelvo::modpacks
