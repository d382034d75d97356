// Applying a prepared update and undoing it: the profile after each step,
// the backup folder's contents, and every failure of the apply with the
// state it leaves.
#include "modpack_updates/update_apply.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>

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
using ::testing::IsEmpty;

// Runs modpack updates against a profile on disk: a test lays down these files, prepares a plan
// from next_pack, applies it and compares the resulting tree. A successful apply copies into the
// backup's incoming and original folders, flushes, writes an incomplete record, swaps files with
// the old ones going to retired, flushes again and marks the record complete. Tests inject faults
// and edits by putting a ScriptedFileSystem in seams().files, and setting that to null takes it
// out again. The last test checks the real file system's own rules.
const Files kLive = {
    {"mods/a.jar", mod("a", "1")},
    {"mods/gone.jar", mod("g", "1")},
    {"mods/extra.jar", mod("c", "1")},
    {"config/keep.toml", "mine"},
    {"saves/world/level.dat", "world"},
    {".kelvo-content.json", content_document({content_item("mods", "a.jar", "a"), content_item("mods", "extra.jar", "c"),
                                              content_item("mods", "gone.jar", "g")})},
};

// The entries meet kLive in different ways: a.jar gets new bytes under its old name, mod g moves
// to a new file name, fresh.jar and new.toml are additions, and keep.toml collides with the
// player's own copy. The pack has no extra.jar, so that one is up for removal.
PackContents next_pack() {
  return {.files = {
              {"mods/a.jar", mod("a", "2")},
              {"mods/gone-renamed.jar", mod("g", "2")},
              {"mods/fresh.jar", mod("f", "1")},
              {"config/keep.toml", "pack default"},
              {"config/fresh/new.toml", "new"},
              {".kelvo-content.json", content_document({content_item("mods", "a.jar", "a", "2"),
                                                         content_item("mods", "gone-renamed.jar", "g", "2"),
                                                         content_item("mods", "fresh.jar", "f")})},
          }};
}

// Adds the steps these tests share: preparing a plan from next_pack, and finding and reading the
// backup that an apply leaves.
class UpdateApply : public UpdateTest {
 protected:
  // Returns the id of a new plan. The counter gives each archive its own name, cog-1.zip and then
  // cog-2.zip. A failed prepare is noted without stopping the test and gives an empty id.
  std::string prepared(std::string_view id = "cog") {
    auto plan = prepare(id, pack(next_pack(), fmt::format("{}-{}.zip", id, ++packs_)));
    EXPECT_THAT(plan, HoldsValue());
    return plan.has_value() ? plan->at("id").get<std::string>() : std::string();
  }
  // A failed apply returns no backup id, so it is taken from the folder name on disk. This expects
  // exactly one backup and gives an empty string when there is none.
  std::string only_backup(std::string_view id = "cog") {
    const auto names = names_in(backups(id));
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? std::string() : names.front();
  }
  // Reads the file again at each call, so a test can watch complete and undone change between
  // steps.
  json::Json record(std::string_view backup_id, std::string_view id = "cog") {
    return json::parse(slurp(backups(id) / std::string(backup_id) / "record.json"))->root().to_json();
  }

 private:
  int packs_ = 0;
};

TEST_F(UpdateApply, InstallsThePackKeepsThePlayersFilesAndUndoesToTheSameBytes) {
  const auto profile = make_profile("cog", kLive);
  const auto before = read_tree(profile);
  const auto plan_id = prepared();
  auto applied = apply("cog", plan_id);
  ASSERT_THAT(applied, HoldsValue());
  const std::string backup_id = applied->at("backupId").get<std::string>();
  EXPECT_EQ(applied->at("packVersion"), "2.0");
  // a, fresh, gone-renamed, new.toml, extra and gone removed, both metadata files.
  EXPECT_EQ(applied->at("changedFiles"), 8u);
  EXPECT_THAT(events().progress("apply-1"), ElementsAre(10, 100));
  EXPECT_EQ(events().progress_details("apply-1").back(), "Modpack updated \u00b7 personal data preserved");
  // Success uses the plan up. A failed apply keeps this folder so that the same plan can be tried
  // again.
  EXPECT_FALSE(stdfs::exists(staging_of(plan_id)));

  auto after = read_tree(profile);
  EXPECT_EQ(after.at("mods/a.jar"), mod("a", "2"));
  EXPECT_EQ(after.at("mods/gone-renamed.jar"), mod("g", "2"));
  EXPECT_EQ(after.at("mods/fresh.jar"), mod("f", "1"));
  EXPECT_FALSE(after.contains("mods/gone.jar"));
  EXPECT_FALSE(after.contains("mods/extra.jar"));
  // The pack ships this file with other text, but a config file the player already has wins over
  // the pack's default.
  EXPECT_EQ(after.at("config/keep.toml"), "mine");
  EXPECT_EQ(after.at("config/fresh/new.toml"), "new");
  EXPECT_EQ(after.at("saves/world/level.dat"), "world");
  const auto record_json = json::parse(after.at("kelvo-instance.json"))->root().to_json();
  EXPECT_EQ(record_json.at("version"), "2.0");
  EXPECT_EQ(record_json.at("loaderVersion"), "0.15.11");
  EXPECT_EQ(record_json.at("name"), "Cog");
  const auto content = json::parse(after.at(".kelvo-content.json"))->root().to_json();
  std::vector<std::string> items;
  for (const auto& item : content.at("items"))
    items.push_back(item.at("fileName").get<std::string>() + " " + item.at("version").get<std::string>());
  // The expected order is by file name, not that of next_pack, which lists gone-renamed.jar before
  // fresh.jar. The entries for extra.jar and gone.jar must be gone along with their files.
  EXPECT_THAT(items, ElementsAre("a.jar 2", "fresh.jar 1.0", "gone-renamed.jar 2"));

  // The backup: verified copies of the old files, the old files themselves,
  // and nothing left in `incoming` but folders.
  const auto backup = backups("cog") / backup_id;
  // Five of the eight changes have an old file to save: three mods and the two metadata files. The
  // other three are additions, and the untouched config and world files are not copied.
  EXPECT_EQ(read_tree(backup / "original", ""),
            (Files{{".kelvo-content.json", kLive.at(".kelvo-content.json")},
                   {"kelvo-instance.json", before.at("kelvo-instance.json")},
                   {"mods/a.jar", mod("a", "1")},
                   {"mods/extra.jar", mod("c", "1")},
                   {"mods/gone.jar", mod("g", "1")}}));
  EXPECT_EQ(read_tree(backup / "retired", ""), read_tree(backup / "original", ""));
  EXPECT_THAT(read_tree(backup / "incoming", ""), IsEmpty());
  EXPECT_EQ(record(backup_id).at("complete"), true);
  EXPECT_EQ(record(backup_id).at("undone"), false);

  ASSERT_THAT(undo("cog", backup_id), HoldsValue());
  // Comparing whole trees shows that the added files are gone as well as that the old ones are
  // back.
  EXPECT_EQ(read_tree(profile), before);
  EXPECT_EQ(record(backup_id).at("undone"), true);
  // What the undo took out of the profile waits in the backup.
  EXPECT_EQ(read_tree(backup / "restored-new", "").at("mods/fresh.jar"), mod("f", "1"));
  EXPECT_THAT(undo("cog", backup_id), FailsSaying("This update has already been restored."));
}

TEST_F(UpdateApply, KeepsExtraModsWithTheirMetadataWhenAsked) {
  const auto profile = make_profile("cog", kLive);
  auto applied = apply("cog", prepared(), true);
  ASSERT_THAT(applied, HoldsValue());
  // One fewer than the eight of a plain apply, because extra.jar is no longer removed. The content
  // list still counts as changed.
  EXPECT_EQ(applied->at("changedFiles"), 7u);
  const auto after = read_tree(profile);
  EXPECT_EQ(after.at("mods/extra.jar"), mod("c", "1"));
  // The pack's own list has no such entry, so it must be carried over from the profile's list.
  // Without it the kept mod would lose its metadata.
  EXPECT_NE(after.at(".kelvo-content.json").find("\"extra.jar\""), std::string::npos);
}

TEST_F(UpdateApply, RefusesAPlanWhoseProfileOrPackChangedOrThatExpired) {
  const auto profile = make_profile("cog", kLive);
  const auto plan_id = prepared();
  // The update would leave this file alone, yet editing it still voids the plan: the check covers
  // more of the profile than the files to be replaced.
  put(profile / "config/keep.toml", "edited after the preview");
  EXPECT_THAT(apply("cog", plan_id),
              FailsSaying("Modpack or update files changed after the preview. Prepare a new update first."));
  EXPECT_FALSE(stdfs::exists(backups("cog"))) << "no backup folder for a refused plan";
  // With the profile back to its previewed state, only the altered staged file can cause the next
  // refusal.
  put(profile / "config/keep.toml", "mine");
  put(staging_of(plan_id) / "mods/a.jar", "swapped after the preview");
  EXPECT_THAT(apply("cog", plan_id),
              FailsSaying("Modpack or update files changed after the preview. Prepare a new update first."));

  auto loaded = load_update_plan(profile, plan_id);
  ASSERT_THAT(loaded, HoldsValue());
  const auto created = loaded->plan.created;
  // A plan lives for 1800 seconds with the last one included: an age of 1800 still loads and 1801
  // does not.
  EXPECT_THAT(load_update_plan_for_apply(profile, plan_id, created + 1800), HoldsValue());
  EXPECT_THAT(load_update_plan_for_apply(profile, plan_id, created + 1801),
              FailsSaying("This update preview expired. Choose the update archive again."));
  // A clock that reads earlier than the plan's creation does not expire it, and with no time given
  // the age is not checked.
  EXPECT_THAT(load_update_plan_for_apply(profile, plan_id, created - 5), HoldsValue());
  EXPECT_THAT(load_update_plan_for_apply(profile, plan_id, std::nullopt), HoldsValue());

  // This profile starts from the same files, so the refusal must come from whose plan it is and
  // not from a difference in content.
  make_profile("other", kLive);
  EXPECT_THAT(apply("other", plan_id), FailsSaying("This update belongs to a different modpack."));
}

using Op = ScriptedFileSystem::Op;

// One fault and what the player is told about it. The operation and path part pick the file system
// call to hit.
struct FailureRow {
  std::string name;
  Op op;
  std::string path_part;
  std::string sentence;
  // True when the fault comes after live files began to move. The message then also says that the
  // originals were restored.
  bool rolled_back;
  // The copy reports success but leaves wrong bytes, so the later verification has to catch it.
  // When false, the operation itself fails.
  bool corrupt = false;
};

// GoogleTest finds this by its name and argument type, and prints the row's name where it would
// otherwise dump the struct's bytes.
void PrintTo(const FailureRow& row, std::ostream* os) { *os << row.name; }

class UpdateApplyFailures : public UpdateApply, public ::testing::WithParamInterface<FailureRow> {};

// Each failure of the apply gives its sentence and leaves the profile as it
// was: before the swap because nothing live moved, during it because the
// rollback put the old files back.
TEST_P(UpdateApplyFailures, SaysWhatFailedAndLeavesTheOldProfile) {
  const auto& row = GetParam();
  const auto profile = make_profile("cog", kLive);
  const auto before = read_tree(profile);
  const auto plan_id = prepared();
  auto files = std::make_shared<ScriptedFileSystem>();
  files->add({.op = row.op, .path_part = row.path_part, .corrupt = row.corrupt});
  // Set after the plan was prepared, so the fault can only strike during the apply.
  seams().files = files;
  // For RetireRename this gives "Close Minecraft before updating this modpack. Original profile
  // files were restored.", while for IncomingCopy the sentence stays as it is in the row.
  const std::string expected = row.rolled_back ? row.sentence + " Original profile files were restored." : row.sentence;
  EXPECT_THAT(apply("cog", plan_id), FailsSaying(expected));
  EXPECT_EQ(read_tree(profile), before);
  EXPECT_TRUE(stdfs::exists(staging_of(plan_id) / ".kelvo-update-plan.json")) << "the plan stays to be retried";
  // The profile is as it was, so nothing is left to undo and the copies go:
  // each retry on a nearly full disk starts from the same free space.
  EXPECT_THAT(names_in(backups("cog")), IsEmpty());
  // The same plan applies once the fault is gone.
  seams().files = nullptr;
  // This also shows that the failed try left the staged files and the profile matching the
  // preview, since a change in either would be refused.
  EXPECT_THAT(apply("cog", plan_id), HoldsValue());
}

// The rows follow the order of the apply. The first nine faults come before any live file moves,
// so they expect no rollback; the last five come during the swap and do. A new row needs a unique
// name of letters and digits, because the name becomes part of the test's name.
INSTANTIATE_TEST_SUITE_P(
    EveryStep, UpdateApplyFailures,
    ::testing::Values(
        FailureRow{"BackupFolder", Op::create_folder, "-", "The update backup cannot be created.", false},
        FailureRow{"IncomingFolder", Op::create_folder, "/incoming", "The update files cannot be staged.", false},
        FailureRow{"IncomingParent", Op::create_folders, "/incoming/config", "The update staging folder cannot be created.",
                   false},
        FailureRow{"IncomingCopy", Op::copy, "/incoming/mods/a.jar",
                   "The new modpack files cannot be staged. No live files were changed.", false},
        FailureRow{"IncomingVerification", Op::copy, "/incoming/mods/fresh.jar", "A staged update file failed verification.",
                   false, true},
        FailureRow{"OriginalParent", Op::create_folders, "/original/mods", "The backup folder cannot be created.", false},
        FailureRow{"OriginalCopy", Op::copy, "/original/mods/gone.jar",
                   "The update backup cannot be completed. No live files were changed.", false},
        FailureRow{"OriginalVerification", Op::copy, "/original/mods/a.jar", "The original backup failed verification.",
                   false, true},
        FailureRow{"BackupFlush", Op::flush, ".kelvo-update-backups/",
                   "The update backup cannot be completed. No live files were changed.", false},
        FailureRow{"RetiredParent", Op::create_folders, "/retired/mods", "The old files cannot be retired.", true},
        FailureRow{"RetireRename", Op::move, "/retired/mods/gone.jar", "Close Minecraft before updating this modpack.",
                   true},
        FailureRow{"LiveParent", Op::create_folders, "cog/config/fresh", "The update folder cannot be created.", true},
        FailureRow{"InstallRename", Op::move, "cog/mods/fresh.jar", "The updated file cannot be installed.", true},
        FailureRow{"SwapFlush", Op::flush, "/cog$", "The installed update could not be verified.", true}),
    [](const ::testing::TestParamInfo<FailureRow>& info) { return info.param.name; });

TEST_F(UpdateApply, TellsWhenTheProfileChangedDuringTheBackupOrTheSwap) {
  const auto profile = make_profile("cog", kLive);
  const auto before = read_tree(profile);
  auto files = std::make_shared<ScriptedFileSystem>();
  // The seam shares this object, so assigning a fresh ScriptedFileSystem through the pointer
  // further down clears the old rules without setting the seam again.
  seams().files = files;

  // An edit while the old files are copied: nothing live has moved yet.
  files->add({.op = Op::copy, .path_part = "/original/mods/a.jar", .before = [&] { put(profile / "config/keep.toml", "edit"); }});
  const auto first = prepared();
  EXPECT_THAT(apply("cog", first), FailsSaying("Modpack files changed during backup. No live files were changed."));
  // The failed apply leaves the player's edit in place, so the test takes it back by hand. That
  // also makes the plan match the profile again for the next try.
  put(profile / "config/keep.toml", "mine");
  EXPECT_EQ(read_tree(profile), before);

  // A file of the update that vanishes during the swap comes back from the
  // verified copy.
  *files = ScriptedFileSystem();
  // The file goes while a.jar is being retired, after the backup was checked. When the turn of
  // gone.jar comes there is nothing to retire, so the rollback has no moved file to bring back.
  files->add({.op = Op::move, .path_part = "/retired/mods/a.jar", .before = [&] { stdfs::remove(profile / "mods/gone.jar"); }});
  EXPECT_THAT(apply("cog", first), FailsSaying("A profile file changed while updating. Review the update again. Original "
                                               "profile files were restored."));
  EXPECT_EQ(read_tree(profile), before);

  // An added file that disappears before the result is checked.
  *files = ScriptedFileSystem();
  // By this flush the new files are in place, so only the check that follows it can notice the
  // loss. The sentence is the same one a failed flush gives.
  files->add({.op = Op::flush, .path_part = "/cog$", .before = [&] { stdfs::remove(profile / "mods/fresh.jar"); }});
  EXPECT_THAT(apply("cog", first),
              FailsSaying("The installed update could not be verified. Original profile files were restored."));
  EXPECT_EQ(read_tree(profile), before);
}

TEST_F(UpdateApply, LeavesAnIncompleteRecordThatTheUndoRollsBackWhenTheRollbackFailsToo) {
  const auto profile = make_profile("cog", kLive);
  const auto before = read_tree(profile);
  auto files = std::make_shared<ScriptedFileSystem>();
  // This fault starts the rollback. By then a.jar already has its new content, so there is
  // something to put back.
  files->add({.op = Op::move, .path_part = "/retired/mods/gone.jar"});
  // The rollback cannot put the old a.jar back: neither in one swap of
  // names (the swap of the update itself goes through) nor by a rename.
  files->add({.op = Op::exchange, .path_part = "cog/mods/a.jar", .skip = 1});
  files->add({.op = Op::move, .path_part = "cog/mods/a.jar$"});
  seams().files = files;
  auto applied = apply("cog", prepared());
  // Unlike after a rollback that worked, the backup must stay here, as it holds the only way back
  // to the old files.
  const auto backup_id = only_backup();
  EXPECT_THAT(applied, FailsSaying("Close Minecraft before updating this modpack. The original update files cannot be "
                                   "restored. Original files remain in .kelvo-update-backups/" +
                                   backup_id + "."));
  // Neither complete nor undone is the mark of a swap cut short. The undo has to accept such a
  // record, or the profile would stay half updated.
  EXPECT_EQ(record(backup_id).at("complete"), false);
  EXPECT_EQ(record(backup_id).at("undone"), false);
  EXPECT_NE(read_tree(profile), before);

  seams().files = nullptr;
  ASSERT_THAT(undo("cog", backup_id), HoldsValue());
  EXPECT_EQ(read_tree(profile), before);
}

// The instance record and the content list are replaced, not removed and
// written again: at no step of the apply or of its undo is either missing.
TEST_F(UpdateApply, TheInstanceRecordIsNeverMissingDuringTheSwapOrTheUndo) {
  const auto profile = make_profile("cog", kLive);
  const auto before = read_tree(profile);
  auto files = std::make_shared<ScriptedFileSystem>();
  std::vector<std::string> missing;
  // Called ahead of each file operation. Removing a file in one step and writing it in a later one
  // would leave a gap that the call in between records. The seam is set before the prepare, and
  // stays set through the undo.
  files->observe = [&](const std::string& step) {
    for (const char* name : {"kelvo-instance.json", ".kelvo-content.json"})
      if (!stdfs::exists(profile / name)) missing.push_back(std::string(name) + " before " + step);
  };
  seams().files = files;
  auto applied = apply("cog", prepared());
  ASSERT_THAT(applied, HoldsValue());
  ASSERT_THAT(undo("cog", applied->at("backupId").get<std::string>()), HoldsValue());
  EXPECT_THAT(missing, IsEmpty());
  EXPECT_EQ(read_tree(profile), before);
}

TEST_F(UpdateApply, FlushesTheCopiesBeforeTheRecordAndTheSwapBeforeCompletingIt) {
  make_profile("cog", kLive);
  auto files = std::make_shared<ScriptedFileSystem>();
  std::vector<std::string> record_states;
  const auto note_record = [&] {
    const auto names = names_in(backups("cog"));
    // With no backup yet the path is empty, which does not exist, so the state reads as none.
    const auto file = names.empty() ? stdfs::path() : backups("cog") / names.front() / "record.json";
    record_states.push_back(stdfs::exists(file) ? slurp(file).find("\"complete\": false") != std::string::npos
                                                      ? "incomplete"
                                                      : "complete"
                                                : "none");
  };
  // A rule with a callback runs it and lets the operation go on, so these two only watch and the
  // apply still succeeds.
  files->add({.op = Op::flush, .path_part = ".kelvo-update-backups/", .before = note_record});
  files->add({.op = Op::flush, .path_part = "/cog$", .before = note_record});
  seams().files = files;
  ASSERT_THAT(apply("cog", prepared()), HoldsValue());
  // At the first flush no record exists yet, so a record on disk means that the copies it relies
  // on were flushed. At the second it is still incomplete, so a crash during the swap cannot leave
  // a record that claims success.
  EXPECT_THAT(record_states, ElementsAre("none", "incomplete"));
  std::size_t flushes = 0;
  // The comparison adds one for each logged flush and zero for other operations. A flush per file
  // would raise the count above two.
  for (const auto& line : files->log()) flushes += line.starts_with("flush ");
  EXPECT_EQ(flushes, 2u) << "one flush for all the copies and one for the swap";
}

TEST(UpdateFileSystem, NeverRenamesOverAFileAndCopiesOnlyRegularFiles) {
  ::kelvo::testing::TempDir dir;
  auto& files = real_update_file_system();
  const auto a = dir.write("a", "a");
  const auto b = dir.write("b", "b");
  // A plain POSIX rename would silently replace b, so the move has to refuse an existing target
  // itself.
  EXPECT_FALSE(files.move(a, b).has_value());
  EXPECT_EQ(slurp(b), "b");
  EXPECT_FALSE(files.copy_file(a, b).has_value());
  EXPECT_EQ(slurp(b), "b");
  // Opening a pipe for reading normally blocks until a writer appears, so the copy must turn it
  // down without waiting, and without leaving an empty target behind.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  EXPECT_FALSE(files.copy_file(dir / "fifo", dir / "c").has_value());
  EXPECT_FALSE(stdfs::exists(dir / "c"));
  // An ordinary file to a free name does copy, so the refusals above come from their conditions
  // and not from a copy that fails at everything.
  EXPECT_THAT(files.copy_file(a, dir / "d"), HoldsValue());
  EXPECT_EQ(slurp(dir / "d"), "a");
}

}  // namespace
}  // namespace kelvo::modpack_updates
