// The paths an update may touch, the staging folder, and the fingerprint of
// a profile with its refusals of links, odd files and oversized trees.
#include "modpack_updates/update_paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/hash.hpp"
#include "support/files.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::modpack_updates {
namespace {

namespace stdfs = std::filesystem;
using ::kelvo::testing::FailsSaying;
using ::kelvo::testing::HoldsValue;
using ::kelvo::testing::put;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A profile at instances/cog inside a temporary folder. The level above it matters, because
// staging folders are placed beside the profile and not in it.
class UpdatePaths : public ::testing::Test {
 protected:
  UpdatePaths() {
    // The temporary folder may itself be reached through a link. Resolving it first keeps links
    // out of the base path and lets the tests compare returned paths for equality.
    profile_ = stdfs::canonical(dir_.path()) / "instances" / "cog";
    stdfs::create_directories(profile_);
  }
  // The tracked paths in the order of the snapshot. A failed snapshot is reported here and then
  // counts as empty.
  std::vector<std::string> keys() {
    auto snapshot = snapshot_profile_files(profile_);
    EXPECT_THAT(snapshot, HoldsValue());
    std::vector<std::string> out;
    if (snapshot.has_value())
      for (const auto& [key, hash] : *snapshot) out.push_back(key);
    return out;
  }
  ::kelvo::testing::TempDir dir_;
  stdfs::path profile_;
};

TEST(UpdatePathRules, AcceptOnlyPlainPathsInsideTheTrackedAreas) {
  // Below `mods` the file has to be a jar directly in the folder, with its extension in any letter
  // case and perhaps the disabled suffix. The other areas take any file name and also subfolders.
  for (const char* path : {"mods/a.jar", "mods/A.JAR", "mods/a.jar.disabled", "mods/.jar", "config/a/b.toml",
                           "defaultconfigs/x", "resourcepacks/p.zip", "shaderpacks/s.zip", "datapacks/d.zip"})
    EXPECT_TRUE(check_update_relative_path(path)) << path;
  // Refused are jars in a subfolder of mods, other file types there, empty names, an area in other
  // letter case, empty and dot segments, backslashes, colons and control characters. The bytes c2
  // 85 are the UTF-8 form of U+0085, a control character beyond ASCII. The metadata files fail
  // this check too; the write check below lets them through.
  for (const char* path : {"mods/sub/a.jar", "mods/readme.txt", "mods/", "Config/a.toml", "config/", "config//a",
                           "config/./a", "config/../a", "config/a\\b", "config/a:b", "saves/w/level.dat",
                           "config/a\x01", "config/a\xc2\x85", ".kelvo-content.json", "kelvo-instance.json", ""})
    EXPECT_FALSE(check_update_relative_path(path)) << path;
  // The limit is 1000 characters: "config/" has 7, so 993 more just fit and 994 do not.
  EXPECT_TRUE(check_update_relative_path("config/" + std::string(993, 'a')));
  EXPECT_FALSE(check_update_relative_path("config/" + std::string(994, 'a')));
  EXPECT_TRUE(check_update_write_path(".kelvo-content.json"));
  EXPECT_TRUE(check_update_write_path("kelvo-instance.json"));
  EXPECT_FALSE(check_update_write_path("options.txt"));
  EXPECT_FALSE(is_managed_mod_jar("mods/"));
  EXPECT_TRUE(is_managed_mod_jar("mods/.jar"));

  // One suffix at most is removed, whatever its letter case, and the rest keeps its spelling. A
  // name that is nothing but the suffix becomes empty.
  EXPECT_EQ(strip_disabled_suffix("x.Jar.DISABLED"), "x.Jar");
  EXPECT_EQ(strip_disabled_suffix(".disabled"), "");
  EXPECT_EQ(strip_disabled_suffix("a.jar.disabled.disabled"), "a.jar.disabled");
  EXPECT_EQ(strip_disabled_suffix("a.jar"), "a.jar");
}

TEST_F(UpdatePaths, NamesTheStagingFolderByAnyUuidFormAsGiven) {
  const std::string upper = "1B4E28BA-2FA1-41D2-883F-0016D3CCA427";
  // The same UUID in four spellings. The folder name takes the text as given without normalising
  // it, so a caller has to keep using the spelling the folder was made with.
  for (const std::string id : {upper, std::string("1b4e28ba2fa141d2883f0016d3cca427"),
                               "{" + upper + "}", "urn:uuid:" + upper}) {
    auto staging = update_staging_dir(profile_, id);
    ASSERT_THAT(staging, HoldsValue()) << id;
    EXPECT_EQ(*staging, profile_.parent_path() / ("update-download-" + id));
  }
  // The third id lacks one digit, and the last carries a step to the parent folder that must not
  // end up in a path.
  for (const char* id : {"", "not-a-uuid", "1b4e28ba-2fa1-41d2-883f-0016d3cca42", "../1b4e28ba-2fa1-41d2-883f-0016d3cc"})
    EXPECT_THAT(update_staging_dir(profile_, id), FailsSaying("Invalid update preview ID.")) << id;
  // The file system root has no folder beside it that could hold the staging.
  EXPECT_THAT(update_staging_dir("/", upper), FailsSaying("Invalid profile root."));

  // A staging folder that is a link is neither resolved nor removed.
  const auto elsewhere = dir_.path() / "elsewhere";
  // This file would disappear if the removal followed the link.
  put(elsewhere / "keep", "x");
  stdfs::create_directory_symlink(elsewhere, profile_.parent_path() / ("update-download-" + upper));
  EXPECT_THAT(resolve_update_staging_dir(profile_, upper),
              FailsSaying("The update staging folder is unavailable or linked."));
  EXPECT_THAT(remove_update_staging(profile_, upper), FailsSaying("The update staging folder is unavailable or linked."));
  EXPECT_TRUE(stdfs::exists(elsewhere / "keep"));
  // No folder exists for this id: removing what is not there succeeds, so a cleanup may run twice.
  EXPECT_THAT(remove_update_staging(profile_, "2b4e28ba-2fa1-41d2-883f-0016d3cca427"), HoldsValue());
}

TEST_F(UpdatePaths, FingerprintsOnlyTheTrackedFilesAndBothMetadataFiles) {
  // A profile without any of the tracked folders gives an empty snapshot and no error.
  EXPECT_THAT(keys(), IsEmpty());
  put(profile_ / "mods/a.jar", "a");
  put(profile_ / "mods/readme.txt", "not a mod");
  put(profile_ / "mods/sub/b.jar", "below mods");
  put(profile_ / "config/x/y.toml", "y");
  put(profile_ / "saves/w/level.dat", "w");
  put(profile_ / "options.txt", "o");
  put(profile_ / "kelvo-instance.json", "{}");
  // A folder that bears the name of a metadata file is passed over; it is neither hashed nor
  // refused.
  stdfs::create_directory(profile_ / ".kelvo-content.json");
  put(profile_ / "resourcepacks/p.zip", "");
  EXPECT_THAT(keys(), ElementsAre("config/x/y.toml", "kelvo-instance.json", "mods/a.jar", "resourcepacks/p.zip"));
  // An empty file is tracked like any other, with the hash of no bytes.
  EXPECT_EQ(snapshot_profile_files(profile_)->at("resourcepacks/p.zip"), hash::sha256_hex(""));

  stdfs::remove(profile_ / ".kelvo-content.json");
  // The target is a regular file in the same profile, so the refusal is about the link itself and
  // not about where it leads.
  stdfs::create_symlink(profile_ / "kelvo-instance.json", profile_ / ".kelvo-content.json");
  EXPECT_THAT(snapshot_profile_files(profile_), FailsSaying("Linked update paths are not supported."));
  stdfs::remove(profile_ / ".kelvo-content.json");

  // Exactly 16 MiB of metadata is fingerprinted; a byte more is refused.
  stdfs::resize_file(profile_ / "kelvo-instance.json", 16'777'216);
  EXPECT_THAT(snapshot_profile_files(profile_), HoldsValue());
  stdfs::resize_file(profile_ / "kelvo-instance.json", 16'777'217);
  EXPECT_THAT(snapshot_profile_files(profile_), FailsSaying("Profile metadata exceeds the update safety limit."));
}

TEST_F(UpdatePaths, RefusesLinksDeepTreesAndEntriesThatAreNotFiles) {
  // "outside" means outside the tracked areas; the folder is still in the profile. Both the
  // snapshot and the path lookup refuse the link, each with its own sentence.
  put(profile_ / "outside/a.toml", "a");
  stdfs::create_directory_symlink(profile_ / "outside", profile_ / "config");
  EXPECT_THAT(snapshot_profile_files(profile_), FailsSaying("Linked modpack folders cannot be updated."));
  EXPECT_THAT(resolve_profile_update_path(profile_, "config/a.toml"), FailsSaying("Linked update paths are not supported."));
  stdfs::remove(profile_ / "config");

  put(profile_ / "mods/a.jar", "a");
  stdfs::create_symlink(profile_ / "mods/a.jar", profile_ / "mods/b.jar");
  EXPECT_THAT(snapshot_profile_files(profile_), FailsSaying("Linked modpack content cannot be updated."));
  stdfs::remove(profile_ / "mods/b.jar");

  // A FIFO planted among the tracked files is refused without being opened
  // for a blocking read.
  stdfs::create_directories(profile_ / "config");
  ASSERT_EQ(::mkfifo((profile_ / "config/pipe.toml").c_str(), 0644), 0);
  EXPECT_THAT(snapshot_profile_files(profile_), FailsSaying("A modpack entry cannot be read."));
  EXPECT_THAT(hash_update_file(profile_ / "config/pipe.toml"), FailsSaying("A modpack entry cannot be read."));
  // Has to go before the depth check, which would otherwise fail on the pipe.
  stdfs::remove(profile_ / "config/pipe.toml");

  // Folders below `config` are counted, not the file: 16 nested ones pass and the 17th is refused.
  // Both files are small, so depth alone decides.
  stdfs::path deep = profile_ / "config";
  for (int level = 0; level < 16; ++level) deep /= "d";
  put(deep / "ok.toml", "16 levels below config");
  EXPECT_THAT(snapshot_profile_files(profile_), HoldsValue());
  put(deep / "d" / "too-deep.toml", "17 levels");
  EXPECT_THAT(snapshot_profile_files(profile_), FailsSaying("The modpack exceeds the update file limit."));
}

TEST_F(UpdatePaths, ResolvesPathsOfFilesToComeButNoLinkOnTheWay) {
  stdfs::create_directories(profile_ / "mods");
  // The folder exists but the jar does not. An added file needs its target path before it is
  // there, so a missing last part is no error.
  auto future = resolve_profile_update_path(profile_, "mods/new.jar");
  ASSERT_THAT(future, HoldsValue());
  EXPECT_EQ(*future, profile_ / "mods/new.jar");
  EXPECT_THAT(resolve_profile_update_path(profile_, "kelvo-instance.json"), HoldsValue());
  EXPECT_THAT(resolve_profile_update_path(profile_, "saves/w/level.dat"), FailsSaying("Unsafe modpack update path."));
  // Even a link that points back into the profile is refused.
  stdfs::create_directory_symlink(profile_ / "mods", profile_ / "datapacks");
  EXPECT_THAT(resolve_profile_update_path(profile_, "datapacks/x.zip"),
              FailsSaying("Linked update paths are not supported."));

  // The first call creates the folder. It is removed again below because the link needs its name,
  // and that works because it is still empty.
  auto root = ensure_update_backup_root(profile_);
  ASSERT_THAT(root, HoldsValue());
  EXPECT_EQ(*root, profile_ / ".kelvo-update-backups");
  stdfs::remove(profile_ / ".kelvo-update-backups");
  stdfs::create_directories(dir_.path() / "other");
  stdfs::create_directory_symlink(dir_.path() / "other", profile_ / ".kelvo-update-backups");
  EXPECT_THAT(ensure_update_backup_root(profile_), FailsSaying("The update folder points outside this profile."));
}

TEST_F(UpdatePaths, SweepsOnlyPreviewFoldersNoApplyCanUseAnyMore) {
  using namespace std::chrono_literals;
  const auto instances = profile_.parent_path();
  auto folder = [&](const std::string& name, std::chrono::hours old) {
    put(instances / name / "mods" / "big.jar", "staged");
    // Set after the file is written, since creating `mods` renews the time of the folder. Only the
    // outer folder is aged; what lies in it stays new.
    stdfs::last_write_time(instances / name, stdfs::file_time_type::clock::now() - old);
    return instances / name;
  };
  // Only this one meets both conditions, a UUID after the prefix and an age above 24 hours.
  // `fresh` is too young, the name of `named` holds no UUID, and the profile, though aged just as
  // much, lacks the prefix.
  const auto stale = folder("update-download-1b4e28ba-2fa1-41d2-883f-0016d3cca427", 30h);
  const auto fresh = folder("update-download-2b4e28ba-2fa1-41d2-883f-0016d3cca427", 1h);
  const auto named = folder("update-download-mine", 30h);
  stdfs::last_write_time(profile_, stdfs::file_time_type::clock::now() - 30h);
  // Returns the number of folders removed. `stale` goes although its jar was written a moment ago,
  // so the age of the folder counts and not that of its files.
  EXPECT_EQ(sweep_stale_update_staging(instances, 24h), 1u);
  EXPECT_FALSE(stdfs::exists(stale));
  for (const auto& kept : {fresh, named, profile_}) EXPECT_TRUE(stdfs::exists(kept)) << kept;
}

}  // namespace
}  // namespace kelvo::modpack_updates
