// Backups of the Sprocket data folder: ids and the times their names carry,
// whole copies made through a partial folder, the size kept beside a backup,
// the listing's order, a restore that first saves what it replaces, and
// links that are never followed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sprocket/backups.hpp"
#include "sprocket_world.hpp"
#include "support/files.hpp"

namespace kelvo::sprocket {
namespace {

using ::kelvo::testing::names_in;
using ::kelvo::testing::put;
using ::kelvo::testing::slurp;
using ::kelvo::testing::tree;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

TEST(SprocketBackupNames, TheTimeIsReadFromABackupOrARestoresSafetyCopyName) {
  const std::vector<std::pair<std::string, std::uint64_t>> cases = {
      {"backup-100", 100},
      {"backup-+5", 5},
      {"backup-007", 7},
      {"backup-18446744073709551615", 18446744073709551615ull},
      {"backup-18446744073709551616", 0},
      {"backup-5a", 0},
      {"backup-", 0},
      {"backup-+", 0},
      {"backup-++5", 0},
      {"backup--5", 0},
      {"backup-200-before-restore", 200},
      {"backup-+7-before-restore", 7},
      {"backup--before-restore", 0},
      {"backup-200-before-restore-x", 0},
      {"backup-200-after-restore", 0},
      {"Backup-100", 0},
      {"notes", 0},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(backup_created_at(name), expected) << name;
}

class SprocketBackups : public testing::SprocketTest {
 protected:
  void SetUp() override {
    install_game();
    put(data_dir() / "Factions" / "Germany" / "Blueprints" / "Vehicles" / "Tiger.blueprint", "tiger v1");
    put(data_dir() / "settings.json", "{}");
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    const auto listed = *invoke("list_sprocket_backups");
    for (const auto& b : listed) out.push_back(b["id"]);
    return out;
  }
};

TEST_F(SprocketBackups, WithoutDataThereIsNothingToBackUp) {
  stdfs::remove_all(data_dir());
  EXPECT_EQ(invoke("create_sprocket_backup").error().message, "No Sprocket data exists to back up yet.");
  EXPECT_THAT(*invoke("list_sprocket_backups"), IsEmpty());
}

TEST_F(SprocketBackups, ABackupIsAWholeCopyWithItsSizeBesideIt) {
  auto made = invoke("create_sprocket_backup");
  ASSERT_TRUE(made.has_value()) << made.error().message;
  const std::string id = (*made)["id"];
  EXPECT_THAT(id, StartsWith("backup-"));
  EXPECT_EQ((*made)["createdAt"], backup_created_at(id));
  EXPECT_EQ((*made)["sizeBytes"], 10u);
  EXPECT_EQ((*made)["path"], (backups() / id).string());
  EXPECT_THAT(tree(backups() / id),
              ElementsAre("Factions", "Factions/Germany", "Factions/Germany/Blueprints",
                          "Factions/Germany/Blueprints/Vehicles", "Factions/Germany/Blueprints/Vehicles/Tiger.blueprint",
                          "settings.json"));
  EXPECT_EQ(slurp(backups() / (id + ".kelvo-size")), "10");
  EXPECT_THAT(names_in(backups()), ElementsAre(id, id + ".kelvo-size"));

  // A second backup within the same second waits for the next one.
  auto second = invoke("create_sprocket_backup");
  ASSERT_TRUE(second.has_value());
  EXPECT_GT((*second)["createdAt"].get<std::uint64_t>(), (*made)["createdAt"].get<std::uint64_t>());
  EXPECT_THAT(ids(), ElementsAre((*second)["id"], id));
}

TEST_F(SprocketBackups, TheListIsNewestFirstAndSkipsFilesAndPartialCopies) {
  for (const char* name : {"backup-100", "backup-300", "backup-200-before-restore", "notes", ".partial-abc"})
    put(backups() / name / "f", "12345");
  put(backups() / "backup-400", "a file");
  // A restore's safety copy sorts by its own time; a name without one goes last.
  EXPECT_THAT(ids(), ElementsAre("backup-300", "backup-200-before-restore", "backup-100", "notes"));
  auto listed = *invoke("list_sprocket_backups");
  EXPECT_EQ(listed[0], json::Json({{"id", "backup-300"}, {"createdAt", 300}, {"sizeBytes", 5},
                                   {"path", (backups() / "backup-300").string()}}));
  EXPECT_EQ(listed[1]["createdAt"], 200);
  EXPECT_EQ(listed[3]["createdAt"], 0);
}

TEST_F(SprocketBackups, ARestoreSavesTheCurrentDataFirstAndMergesTheBackupOverIt) {
  const std::string id = (*invoke("create_sprocket_backup"))["id"];
  const auto tiger = data_dir() / "Factions" / "Germany" / "Blueprints" / "Vehicles" / "Tiger.blueprint";
  put(tiger, "tiger v2");
  put(data_dir() / "only-now.txt", "kept");
  ASSERT_TRUE(invoke("restore_sprocket_backup", {{"backupId", id}}).has_value());
  EXPECT_EQ(slurp(tiger), "tiger v1");
  EXPECT_EQ(slurp(data_dir() / "only-now.txt"), "kept");
  auto listed = ids();
  ASSERT_EQ(listed.size(), 2u);
  const std::string safety = listed[1] == id ? listed[0] : listed[1];
  EXPECT_THAT(safety, ::testing::EndsWith("-before-restore"));
  // The safety copy carries the time it was made, not 1970.
  EXPECT_GE(backup_created_at(safety), backup_created_at(id));
  EXPECT_GT(backup_created_at(safety), 0u);
  EXPECT_EQ(slurp(backups() / safety / "Factions" / "Germany" / "Blueprints" / "Vehicles" / "Tiger.blueprint"),
            "tiger v2");

  // Without a data folder the restore creates it and saves nothing first.
  stdfs::remove_all(data_dir());
  ASSERT_TRUE(invoke("restore_sprocket_backup", {{"backupId", id}}).has_value());
  EXPECT_EQ(slurp(tiger), "tiger v1");
  EXPECT_EQ(ids().size(), 2u);
}

TEST_F(SprocketBackups, ARestoreTakesItsSourceOnlyFromAFolderOfTheBackups) {
  put(backups() / "a-file", "x");
  stdfs::create_directories(root() / "elsewhere");
  stdfs::create_directory_symlink(root() / "elsewhere", backups() / "linked");
  stdfs::create_directories(backups() / ".partial-123");
  for (const char* id : {"a-file", "missing", "linked", ".partial-123"})
    EXPECT_EQ(invoke("restore_sprocket_backup", {{"backupId", id}}).error().message,
              "The selected recovery point no longer exists.")
        << id;
  for (const std::string& id : std::vector<std::string>{"", ".", "..", "../x", "a\\b", std::string("a\0b", 3)})
    EXPECT_EQ(invoke("restore_sprocket_backup", {{"backupId", id}}).error().message, "The file name is not valid.");
  EXPECT_THAT(ids(), IsEmpty());
}

TEST_F(SprocketBackups, LinksInTheDataAreNeitherFollowedNorWrittenThrough) {
  // A link that leads back up would make the copy endless; a link to a file
  // outside is not the player's data.
  stdfs::create_directory_symlink(data_dir(), data_dir() / "Factions" / "loop");
  put(root() / "outside.txt", "outside");
  stdfs::create_symlink(root() / "outside.txt", data_dir() / "outside-link.txt");
  auto made = invoke("create_sprocket_backup");
  ASSERT_TRUE(made.has_value()) << made.error().message;
  const std::string id = (*made)["id"];
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(backups() / id / "Factions" / "loop")));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(backups() / id / "outside-link.txt")));

  // A link in the data folder where the backup has a folder is replaced, and
  // what it pointed at stays as it was.
  put(root() / "target" / "Germany" / "Blueprints" / "Vehicles" / "Tiger.blueprint", "not the player's");
  stdfs::remove_all(data_dir() / "Factions");
  stdfs::create_directory_symlink(root() / "target", data_dir() / "Factions");
  ASSERT_TRUE(invoke("restore_sprocket_backup", {{"backupId", id}}).has_value());
  EXPECT_FALSE(stdfs::is_symlink(data_dir() / "Factions"));
  EXPECT_EQ(slurp(data_dir() / "Factions" / "Germany" / "Blueprints" / "Vehicles" / "Tiger.blueprint"), "tiger v1");
  EXPECT_EQ(slurp(root() / "target" / "Germany" / "Blueprints" / "Vehicles" / "Tiger.blueprint"), "not the player's");
}

}  // namespace
}  // namespace kelvo::sprocket
