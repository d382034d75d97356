// The undo of an applied update and the cancel of a prepared one: what each
// refuses to protect later changes, and that no live file is ever lost.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "modpack_updates/update_apply.hpp"
#include "modpack_updates/update_fixture.hpp"
#include "modpack_updates/update_paths.hpp"

namespace kelvo::modpack_updates {
namespace {

using namespace update_testing;
using ::kelvo::testing::FailsSaying;
using ::kelvo::testing::HoldsValue;
using ::kelvo::testing::names_in;
using ::kelvo::testing::put;
using ::kelvo::testing::slurp;
using ::testing::ElementsAre;
using ::testing::SizeIs;

const Files kLive = {{"mods/a.jar", mod("a", "1")}, {"mods/b.jar", mod("b", "1")}, {"config/c.toml", "mine"}};
const PackContents kNext = {.files = {{"mods/a.jar", mod("a", "2")}, {"mods/n.jar", mod("n", "1")}}};

class UpdateUndo : public UpdateTest {
 protected:
  // The instance updated to kNext; answers the backup id.
  std::string updated() {
    profile_ = make_profile("cog", kLive);
    before_ = read_tree(profile_);
    auto plan = prepare("cog", pack(kNext));
    EXPECT_THAT(plan, HoldsValue());
    auto applied = apply("cog", plan->at("id").get<std::string>());
    EXPECT_THAT(applied, HoldsValue());
    after_ = read_tree(profile_);
    return applied->at("backupId").get<std::string>();
  }
  stdfs::path backup(std::string_view id) const { return backups("cog") / std::string(id); }

  stdfs::path profile_;
  Files before_;
  Files after_;
};

TEST_F(UpdateUndo, IsBlockedForGoodOnceThePlayerChangedTheUpdatedProfile) {
  const auto id = updated();
  put(profile_ / "config/c.toml", "changed later");
  const std::string blocked =
      "This modpack changed after the update. Restore is blocked to preserve later settings and mod changes. The "
      "original files remain in the backup folder.";
  EXPECT_EQ(blocked.size(), 149u);
  EXPECT_THAT(undo("cog", id), FailsSaying(blocked));
  auto now = read_tree(profile_);
  EXPECT_EQ(now.at("config/c.toml"), "changed later");
  now["config/c.toml"] = "mine";
  EXPECT_EQ(now, after_) << "nothing was restored";
}

TEST_F(UpdateUndo, ChecksEveryBackupCopyBeforeTouchingAnything) {
  const auto id = updated();
  put(backup(id) / "original/mods/a.jar", "edited copy");
  EXPECT_THAT(undo("cog", id), FailsSaying("An original update backup file is missing or changed. No restore was started."));
  stdfs::remove(backup(id) / "original/mods/a.jar");
  EXPECT_THAT(undo("cog", id), FailsSaying("An original update backup file is missing or changed. No restore was started."));
  EXPECT_EQ(read_tree(profile_), after_);
}

TEST_F(UpdateUndo, FindsTheBackupOnlyByItsExactIdAndRecord) {
  const auto id = updated();
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_THAT(undo("cog", upper), FailsSaying("The update backup is unavailable or linked."));
  EXPECT_THAT(undo("cog", "not-a-backup"), FailsSaying("Invalid update backup ID."));
  const auto record = slurp(backup(id) / "record.json");
  put(backup(id) / "record.json", "{}");
  EXPECT_THAT(undo("cog", id), FailsSaying("Invalid update backup record."));
  std::string other = record;
  other.replace(other.find(id), id.size(), "00000000-0000-4000-8000-000000000000");
  put(backup(id) / "record.json", other);
  EXPECT_THAT(undo("cog", id), FailsSaying("The backup identity does not match."));
  stdfs::remove(backup(id) / "record.json");
  EXPECT_THAT(undo("cog", id), FailsSaying("The backup record is unavailable."));
  put(backup(id) / "record.json", record);
  EXPECT_THAT(undo("cog", id), HoldsValue());
  EXPECT_EQ(read_tree(profile_), before_);
}

TEST_F(UpdateUndo, NeverOverwritesWhatAnEarlierRestoreMovedAside) {
  const auto id = updated();
  put(backup(id) / "restored-new/mods/n.jar", "left by an earlier rollback");
  ASSERT_THAT(undo("cog", id), HoldsValue());
  EXPECT_EQ(slurp(backup(id) / "restored-new/mods/n.jar"), "left by an earlier rollback");
  std::vector<std::string> retired;
  for (const auto& name : names_in(backup(id) / "restored-new/mods"))
    if (name.ends_with(".retired")) retired.push_back(name);
  ASSERT_THAT(retired, SizeIs(1));
  EXPECT_TRUE(retired.front().starts_with("n.")) << retired.front();
  EXPECT_EQ(retired.front().size(), std::string("n.").size() + 36 + std::string(".retired").size());
  EXPECT_EQ(slurp(backup(id) / "restored-new/mods" / retired.front()), after_.at("mods/n.jar"));
}

TEST_F(UpdateUndo, RollsBackAnIncompleteUpdateFromWhateverStateEachFileReached) {
  const auto id = updated();
  // As if the swap stopped midway: a.jar already new, b.jar not yet removed
  // (still old), n.jar not yet installed.
  auto record = read_update_backup(slurp(backup(id) / "record.json"));
  ASSERT_THAT(record, HoldsValue());
  ASSERT_THAT(undo("cog", id), HoldsValue());
  put(profile_ / "mods/a.jar", mod("a", "2"));
  record->complete = false;
  record->undone = false;
  ASSERT_THAT(save_update_backup(backup(id) / "record.json", *record), HoldsValue());
  ASSERT_THAT(undo("cog", id), HoldsValue());
  EXPECT_EQ(read_tree(profile_), before_);

  // In rollback mode a file the update never touched must be as before.
  record->undone = false;
  ASSERT_THAT(save_update_backup(backup(id) / "record.json", *record), HoldsValue());
  put(profile_ / "config/c.toml", "edited");
  EXPECT_THAT(undo("cog", id), FailsSaying("Other profile files changed. Restore is blocked to preserve those changes."));
  put(profile_ / "config/c.toml", "mine");
  put(profile_ / "mods/a.jar", "neither old nor new");
  EXPECT_THAT(undo("cog", id), FailsSaying("A profile file changed during the update. Restore is blocked to preserve it."));
}

using Op = ScriptedFileSystem::Op;

// The swap moved every old file into `retired`, so the undo of a completed
// update puts them back by renames: not one copy (a full disk refuses
// copies) is needed.
TEST_F(UpdateUndo, PutsTheOldFilesBackWithoutCopyingAny) {
  const auto id = updated();
  auto files = std::make_shared<ScriptedFileSystem>();
  files->add({.op = Op::copy, .path_part = ""});
  seams().files = files;
  ASSERT_THAT(undo("cog", id), HoldsValue());
  EXPECT_EQ(read_tree(profile_), before_);
  for (const auto& line : files->log()) EXPECT_FALSE(line.starts_with("copy ")) << line;
}

// An undo stopped part-way (here a file that cannot be moved aside) has put
// some old files back, so the profile is neither as the update left it nor
// as it was. Run again, it finishes instead of answering that the modpack
// changed after the update.
TEST_F(UpdateUndo, AnUndoStoppedPartWayCanBeRunAgainToTheEnd) {
  const auto id = updated();
  auto files = std::make_shared<ScriptedFileSystem>();
  files->add({.op = Op::move, .path_part = "/restored-new/mods/n.jar"});
  seams().files = files;
  EXPECT_THAT(undo("cog", id), FailsSaying("Close Minecraft before restoring this update."));
  const auto halfway = read_tree(profile_);
  EXPECT_NE(halfway, after_);
  EXPECT_NE(halfway, before_);

  seams().files = nullptr;
  ASSERT_THAT(undo("cog", id), HoldsValue());
  EXPECT_EQ(read_tree(profile_), before_);
  EXPECT_THAT(undo("cog", id), FailsSaying("This update has already been restored."));
}

// The resumed undo is still careful: a file the update never touched that
// changed since, or a changed path holding neither version, blocks it.
TEST_F(UpdateUndo, AResumedUndoStillProtectsLaterChanges) {
  const auto id = updated();
  auto files = std::make_shared<ScriptedFileSystem>();
  files->add({.op = Op::move, .path_part = "/restored-new/mods/n.jar"});
  seams().files = files;
  ASSERT_FALSE(undo("cog", id).has_value());
  seams().files = nullptr;
  put(profile_ / "config/c.toml", "edited after the stop");
  EXPECT_THAT(undo("cog", id), FailsSaying("Other profile files changed. Restore is blocked to preserve those changes."));
  put(profile_ / "config/c.toml", "mine");
  put(profile_ / "mods/n.jar", "the player's own n");
  EXPECT_THAT(undo("cog", id), FailsSaying("A profile file changed during the update. Restore is blocked to preserve it."));
  EXPECT_EQ(slurp(profile_ / "mods/n.jar"), "the player's own n");
}

// Before the first file moves the undo marks itself started; when even that
// is refused, nothing was changed.
TEST_F(UpdateUndo, AnUndoThatCannotMarkItsStartChangesNothing) {
  const auto id = updated();
  auto files = std::make_shared<ScriptedFileSystem>();
  files->add({.op = Op::create_file, .path_part = ""});
  seams().files = files;
  EXPECT_THAT(undo("cog", id), FailsSaying("The undo cannot be started. No files were changed."));
  EXPECT_EQ(read_tree(profile_), after_);
  seams().files = nullptr;
  ASSERT_THAT(undo("cog", id), HoldsValue());
  EXPECT_EQ(read_tree(profile_), before_);
}

TEST_F(UpdateUndo, NeverHangsOnAFifoInTheProfile) {
  const auto id = updated();
  ASSERT_EQ(::mkfifo((profile_ / "config/pipe.toml").c_str(), 0644), 0);
  EXPECT_THAT(undo("cog", id), FailsSaying("A modpack entry cannot be read."));
}

TEST_F(UpdateUndo, CancelRemovesOnlyTheStagingFolderOfThatInstancesPlan) {
  make_profile("cog", kLive);
  make_profile("other", kLive);
  auto plan = prepare("cog", pack(kNext));
  ASSERT_THAT(plan, HoldsValue());
  const auto plan_id = plan->at("id").get<std::string>();
  EXPECT_THAT(cancel("other", plan_id), FailsSaying("This update belongs to a different modpack."));
  EXPECT_THAT(cancel("cog", "nope"), FailsSaying("Invalid update preview ID."));
  ASSERT_THAT(cancel("cog", plan_id), HoldsValue());
  EXPECT_FALSE(stdfs::exists(staging_of(plan_id)));
  EXPECT_THAT(cancel("cog", plan_id), HoldsValue()) << "nothing left to cancel";
  EXPECT_THAT(apply("cog", plan_id), FailsSaying("The update staging folder is unavailable or linked."));
}

TEST_F(UpdateUndo, RunsEveryUpdateCommandOnTheWorkerPool) {
  for (const auto* name : {"prepare_modpack_update", "apply_modpack_update", "undo_modpack_update", "cancel_modpack_update"}) {
    const auto* entry = commands().entry(name);
    ASSERT_NE(entry, nullptr) << name;
    EXPECT_EQ(entry->kind, CommandKind::async) << name;
  }
}

}  // namespace
}  // namespace kelvo::modpack_updates
