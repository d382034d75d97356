// The safe step of a mod repair: names, the scope fingerprint, the undo
// record, the commit with a failure injected at each of its steps, the
// rollback, and the undo (also of a repair the process did not live to
// finish).

#include "repairs/repair_backup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <stdexcept>

#include "core/fs.hpp"
#include "support/files.hpp"
#include "support/matchers.hpp"
#include "support/mod_jars.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::repairs {
namespace {

namespace stdfs = std::filesystem;
using kelvo::testing::FailsSaying;
using kelvo::testing::FailsWith;
using kelvo::testing::HoldsValue;
using kelvo::testing::fabric_mod;
using kelvo::testing::names_in;
using kelvo::testing::put;
using kelvo::testing::put_jar;
using kelvo::testing::slurp;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;

// The suffix check ignores case and takes .jar or .jar.disabled, with nothing after it. Names that
// are hidden, empty or contain a slash, a backslash or a colon are refused, since a repair joins
// the name to a folder path. The two long names sit on either side of the length limit: 251 + 4 =
// 255 bytes passes and 252 + 4 = 256 does not.
TEST(RepairFileName, AcceptsOnlyPlainJarNames) {
  const std::string long_name = std::string(252, 'a') + ".jar";  // 256 bytes
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"Mod.JAR", true},         {"x.jar.DISABLED", true}, {"a.jar.disabled", true},
      {std::string(251, 'a') + ".jar", true},
      {".hidden.jar", false},    {"dir/a.jar", false},     {"c:a.jar", false},
      {"a\\b.jar", false},       {"notes.txt", false},     {"a.jar.old", false},
      {"", false},               {long_name, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_repair_file_name(c.name).has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_THAT(check_repair_file_name(c.name), FailsSaying("Invalid repair filename.")) << c.name;
    }
  }
}

TEST(RepairRecord, RoundTripsAndReadsBothForms) {
  // The positional values are oldFiles, addedFiles, metadataExisted, after, undone and pending;
  // addedDigests stays empty here and is then missing from the text.
  RepairBackupRecord r{{"a.jar", "b.jar"}, {"c.jar"}, true, {{".kelvo-content.json", "00"}, {"c.jar", "ff"}}, false, true};
  const std::string text = write_repair_backup_record(r);
  EXPECT_EQ(text,
            R"({"oldFiles":["a.jar","b.jar"],"addedFiles":["c.jar"],"metadataExisted":true,)"
            R"("after":{".kelvo-content.json":"00","c.jar":"ff"},"undone":false,"pending":true})");
  auto back = read_repair_backup_record(text);
  ASSERT_THAT(back, HoldsValue());
  EXPECT_EQ(*back, r);

  // The array form gives the same fields by position. This one stops after undone, and pending
  // then reads as false.
  auto as_array = read_repair_backup_record(R"([["a.jar"],[],false,{"a.jar":"aa"},true])");
  ASSERT_THAT(as_array, HoldsValue());
  EXPECT_EQ(*as_array, (RepairBackupRecord{{"a.jar"}, {}, false, {{"a.jar", "aa"}}, true, false}));
  // The object form is read by name, so order does not matter, an unknown member is ignored and an
  // absent pending means false.
  auto reordered = read_repair_backup_record(
      R"({"undone":false,"after":{},"extra":1,"metadataExisted":false,"addedFiles":[],"oldFiles":[]})");
  ASSERT_THAT(reordered, HoldsValue());
  EXPECT_FALSE(reordered->pending);

  // In turn: undone is missing, oldFiles appears twice, a file name is a number, a digest is a
  // number, the seventh array element is a number, and the text is not JSON. All six get the same
  // message, and the caller gets an error instead of a partly filled record.
  for (const char* bad : {R"({"oldFiles":[],"addedFiles":[],"metadataExisted":false,"after":{}})",
                          R"({"oldFiles":[],"oldFiles":[],"addedFiles":[],"metadataExisted":false,"after":{},"undone":false})",
                          R"({"oldFiles":[1],"addedFiles":[],"metadataExisted":false,"after":{},"undone":false})",
                          R"({"oldFiles":[],"addedFiles":[],"metadataExisted":false,"after":{"a":1},"undone":false})",
                          R"([[],[],false,{},false,false,1])", "not json"}) {
    EXPECT_THAT(read_repair_backup_record(bad), FailsSaying("Invalid repair backup.")) << bad;
  }
}

// What a repair may change, as relative path → bytes.
using Files = std::map<std::string, std::string>;

// Each test starts with an instance holding alpha and beta at 1.0.0 and a staging folder holding
// both at 2.0.0 under other file names. notes.txt and config/x.toml are there to show what a
// repair leaves alone. Tests compare live() before and after, so "restored" means the same names
// and the same bytes.
class RepairBackup : public ::testing::Test {
 protected:
  void SetUp() override {
    instance = tmp.path() / "instances" / "pack";
    staging = tmp.path() / "instances" / "repair-download-0";
    put_jar(instance / "mods" / "a.jar", {{"fabric.mod.json", fabric_mod("alpha", "1.0.0")}});
    put_jar(instance / "mods" / "b.jar", {{"fabric.mod.json", fabric_mod("beta", "1.0.0")}});
    put(instance / "mods" / "notes.txt", "kept out of the scope");
    put(instance / ".kelvo-content.json", R"({"version":1,"items":[]})");
    put(instance / "config" / "x.toml", "a=1");
    put_jar(staging / "mods" / "a2.jar", {{"fabric.mod.json", fabric_mod("alpha", "2.0.0")}});
    put_jar(staging / "mods" / "b2.jar", {{"fabric.mod.json", fabric_mod("beta", "2.0.0")}});
    // canonical() fails on a path that does not exist, so this comes after the files are written.
    // It removes links from the path itself, in case the temporary folder is reached through one.
    instance = stdfs::canonical(instance);
  }

  // Reads every name in mods, not only jars, plus the content metadata. A missing metadata file
  // leaves its key out, which differs from an empty file. The keys are relative to the instance,
  // so a test can write an entry back with put(instance / key, bytes).
  Files live() const {
    Files out;
    for (const auto& name : names_in(instance / "mods")) out["mods/" + name] = slurp(instance / "mods" / name);
    if (stdfs::exists(instance / ".kelvo-content.json"))
      out[".kelvo-content.json"] = slurp(instance / ".kelvo-content.json");
    return out;
  }

  // Measures the scope right before applying, so the fingerprint matches the files on disk. The
  // test of a stale fingerprint calls apply_mod_repair directly instead.
  Result<AppliedRepair> apply(const RepairFileOps& ops = real_repair_file_ops()) {
    auto prepared = measure_repair_scope(instance);
    if (!prepared.has_value()) return fail(prepared.error());
    return apply_mod_repair(instance, staging, {"a.jar", "b.jar"}, {"a2.jar", "b2.jar"}, entries(), *prepared, ops);
  }

  static std::vector<instances::InstalledContentMetadata> entries() {
    return {{"mods", "a2.jar", "Alpha", "2.0.0", "Modrinth", "alpha", "r-a2"},
            {"mods", "b2.jar", "Beta", "2.0.0", "Modrinth", "beta", "r-b2"}};
  }

  stdfs::path backup(const std::string& id) const { return instance / ".kelvo-repair-backups" / id; }

  kelvo::testing::TempDir tmp;
  stdfs::path instance;
  stdfs::path staging;
};

TEST_F(RepairBackup, TheScopeCoversRepairFilesAndTheContentMetadata) {
  auto snapshot = measure_repair_scope(instance);
  ASSERT_THAT(snapshot, HoldsValue());
  std::vector<std::string> keys;
  for (const auto& [k, v] : *snapshot) {
    keys.push_back(k);
    EXPECT_EQ(v.size(), 64u);
  }
  // Jars are keyed by bare name, without mods/, and notes.txt is absent. The order is byte order,
  // so the leading dot puts the metadata file first.
  EXPECT_THAT(keys, ElementsAre(".kelvo-content.json", "a.jar", "b.jar"));
}

TEST_F(RepairBackup, TheScopeRefusesLinksFifosAndCrowdedFolders) {
  {
    // The link points to a jar in the same folder and is still refused: being a link is enough.
    stdfs::create_symlink(instance / "mods" / "a.jar", instance / "mods" / "link.jar");
    EXPECT_THAT(measure_repair_scope(instance), FailsSaying("Linked files cannot be repaired automatically."));
    stdfs::remove(instance / "mods" / "link.jar");
  }
  {
    // Opened without blocking and refused: nothing may hang a repair.
    ASSERT_EQ(::mkfifo((instance / "mods" / "pipe.jar").c_str(), 0600), 0);
    EXPECT_THAT(measure_repair_scope(instance), FailsSaying("A repair file is unavailable."));
    stdfs::remove(instance / "mods" / "pipe.jar");
  }
  {
    const auto elsewhere = tmp.path() / "elsewhere";
    stdfs::create_directories(elsewhere);
    stdfs::rename(instance / "mods", elsewhere / "mods");
    stdfs::create_directory_symlink(elsewhere / "mods", instance / "mods");
    EXPECT_THAT(measure_repair_scope(instance), FailsSaying("Linked mod folders cannot be repaired automatically."));
    // remove() on a link deletes the link and not its target, so the real folder is still in
    // elsewhere to be moved back.
    stdfs::remove(instance / "mods");
    stdfs::rename(elsewhere / "mods", instance / "mods");
  }
  // 2,000 entries of any kind pass, 2,001 do not.
  for (int i = 0; i < 1997; ++i) put(instance / "mods" / ("f" + std::to_string(i) + ".txt"), "");
  // 1,997 new files plus a.jar, b.jar and notes.txt make exactly 2,000. The folder added next is
  // entry 2,001, which shows that folders count too.
  EXPECT_THAT(measure_repair_scope(instance), HoldsValue());
  stdfs::create_directory(instance / "mods" / "folder");
  EXPECT_THAT(measure_repair_scope(instance), FailsSaying("This mod folder is too large for an automatic repair."));
}

TEST_F(RepairBackup, AppliedRepairMovesFilesKeepsCopiesAndWritesTheCompleteRecord) {
  const Files before = live();
  auto applied = apply();
  ASSERT_THAT(applied, HoldsValue());
  EXPECT_THAT(applied->changedFiles, ElementsAre("a.jar", "a2.jar", "b.jar", "b2.jar"));
  EXPECT_THAT(names_in(instance / "mods"), ElementsAre("a2.jar", "b2.jar", "notes.txt"));
  const auto dir = backup(applied->backupId);
  // files holds copies of the originals; retired holds the originals themselves, moved out of
  // mods.
  EXPECT_THAT(names_in(dir), ElementsAre("files", "metadata.json", "repair.json", "retired"));
  EXPECT_EQ(slurp(dir / "files" / "a.jar"), before.at("mods/a.jar"));
  EXPECT_EQ(slurp(dir / "retired" / "b.jar"), before.at("mods/b.jar"));
  EXPECT_EQ(slurp(dir / "metadata.json"), before.at(".kelvo-content.json"));
  EXPECT_THAT(names_in(staging / "mods"), IsEmpty());

  auto record = read_repair_backup_record(slurp(dir / "repair.json"));
  ASSERT_THAT(record, HoldsValue());
  EXPECT_THAT(record->oldFiles, ElementsAre("a.jar", "b.jar"));
  EXPECT_THAT(record->addedFiles, ElementsAre("a2.jar", "b2.jar"));
  EXPECT_TRUE(record->metadataExisted);
  EXPECT_FALSE(record->undone);
  EXPECT_FALSE(record->pending);
  // The stored fingerprint is of the finished state, metadata included. The undo compares against
  // it to see whether something changed later.
  EXPECT_EQ(record->after, *measure_repair_scope(instance));
  auto metadata = instances::load_content_metadata(instance);
  ASSERT_EQ(metadata.items.size(), 2u);
  EXPECT_EQ(metadata.items[1].releaseId, "r-b2");

  // The undo puts back the identical files and refuses a second time.
  auto undone = undo_mod_repair(instance, applied->backupId, "1.20.1", "fabric");
  ASSERT_THAT(undone, HoldsValue());
  EXPECT_EQ(live(), before);
  EXPECT_TRUE(read_repair_backup_record(slurp(dir / "repair.json"))->undone);
  EXPECT_THAT(undo_mod_repair(instance, applied->backupId, "1.20.1", "fabric"),
              FailsSaying("This repair has already been undone."));
}

// Fails the `nth` (from 1) call of one kind of commit step.
class FailingOps : public RepairFileOps {
 public:
  enum class Kind { retire_move, install_move, metadata, record };
  FailingOps(Kind kind, int nth) : kind_(kind), nth_(nth) {}

  Status move_file(const stdfs::path& from, const stdfs::path& to) const override {
    // The target folder tells the two kinds of move apart: a move into retired takes an original
    // away, and a move to another folder counts as an install.
    const bool retire = to.parent_path().filename() == "retired";
    if (hit(retire ? Kind::retire_move : Kind::install_move)) return fail("injected");
    return RepairFileOps::move_file(from, to);
  }
  Status record_content(const stdfs::path& instance,
                        const std::vector<instances::InstalledContentMetadata>& entries) const override {
    // The expected sentence for this step is this text itself, while the move and record steps
    // replace "injected" with their own sentence.
    if (hit(Kind::metadata)) return fail("The installed content metadata could not be saved.");
    return RepairFileOps::record_content(instance, entries);
  }
  Status write_record(const stdfs::path& file, std::string_view bytes) const override {
    if (hit(Kind::record)) return fail("injected");
    return RepairFileOps::write_record(file, bytes);
  }

 private:
  // The count goes up only for calls of the chosen kind, since && stops at the first false. With
  // nth 2 the first such call passes, the second fails, and later ones pass again because the test
  // is for equality; a rollback move made through the same object is thus not failed as well.
  // seen_ is mutable as the overrides are const.
  bool hit(Kind kind) const { return kind == kind_ && ++seen_ == nth_; }
  Kind kind_;
  int nth_;
  mutable int seen_ = 0;
};

TEST_F(RepairBackup, AFailureAtEachCommitStepRollsBackToTheIdenticalFiles) {
  using K = FailingOps::Kind;
  // The later a step fails, the more there is to roll back: at the second retire move one original
  // is already out of mods, at the second install move both are out and one candidate is in, and
  // at the final record the metadata has been written as well.
  struct Case {
    K kind;
    int nth;
    std::string sentence;
  } cases[] = {
      {K::retire_move, 1, "Close Minecraft and the host server before repairing mods."},
      {K::retire_move, 2, "Close Minecraft and the host server before repairing mods."},
      {K::install_move, 1, "The candidate mod could not be installed."},
      {K::install_move, 2, "The candidate mod could not be installed."},
      {K::metadata, 1, "The installed content metadata could not be saved."},
      // The first record write is the pending one, before the commit.
      {K::record, 2, "The repair record could not be saved."},
  };
  const Files before = live();
  const Files staged = {{"a2.jar", slurp(staging / "mods" / "a2.jar")}, {"b2.jar", slurp(staging / "mods" / "b2.jar")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence + " #" + std::to_string(c.nth));
    FailingOps ops(c.kind, c.nth);
    auto applied = apply(ops);
    EXPECT_THAT(applied, FailsSaying(c.sentence + " The original mod files were restored."));
    EXPECT_EQ(live(), before);
    // A rolled-back repair leaves its copies but no record to undo.
    for (const auto& id : names_in(instance / ".kelvo-repair-backups")) {
      EXPECT_FALSE(stdfs::exists(backup(id) / "repair.json")) << id;
    }
    // Put back the candidates an install move took, for the next case.
    for (const auto& [name, bytes] : staged) {
      if (!stdfs::exists(staging / "mods" / name)) put(staging / "mods" / name, bytes);
    }
  }
}

TEST_F(RepairBackup, ChecksBeforeTheBackupChangeNothing) {
  const Files before = live();
  auto prepared = measure_repair_scope(instance);
  ASSERT_THAT(prepared, HoldsValue());
  put(instance / "mods" / "b.jar", "changed meanwhile");
  // The scope was measured before b.jar changed, so the fingerprint is stale. b.jar is not among
  // the files to replace here; a change elsewhere in the scope is enough to refuse.
  EXPECT_THAT(apply_mod_repair(instance, staging, {"a.jar"}, {"a2.jar"}, {}, *prepared),
              FailsSaying("The modpack changed while preparing the solution. Refresh and try again."));

  prepared = measure_repair_scope(instance);
  put_jar(instance / "mods" / "b2.jar", {{"x", "y"}});
  // Measured after b2.jar was added, so the fingerprint matches and the call gets as far as the
  // name collision.
  prepared = measure_repair_scope(instance);
  EXPECT_THAT(apply_mod_repair(instance, staging, {"a.jar"}, {"a2.jar", "b2.jar"}, {}, *prepared),
              FailsSaying("b2.jar already exists and will not be overwritten."));
  EXPECT_THAT(apply_mod_repair(instance, staging, {"a.jar"}, {"c.jar"}, {}, *prepared),
              FailsSaying("A prepared candidate file is missing. No mods were changed."));
  EXPECT_THAT(apply_mod_repair(instance, staging, {"../a.jar"}, {"a2.jar"}, {}, *prepared),
              FailsSaying("Invalid repair filename."));
  EXPECT_FALSE(stdfs::exists(instance / ".kelvo-repair-backups"));
  // Only a.jar is compared, because the test itself changed b.jar and added b2.jar.
  EXPECT_EQ(slurp(instance / "mods" / "a.jar"), before.at("mods/a.jar"));
}

TEST_F(RepairBackup, AReplacedFileOfTheSameNameIsListedOnceAndUndone) {
  // The candidate has the name of the file it replaces. That is not a collision, because the old
  // a.jar leaves mods first.
  put_jar(staging / "mods" / "a.jar", {{"fabric.mod.json", fabric_mod("alpha", "3.0.0")}});
  const Files before = live();
  auto prepared = measure_repair_scope(instance);
  auto applied = apply_mod_repair(instance, staging, {"a.jar"}, {"a.jar"}, {}, *prepared);
  ASSERT_THAT(applied, HoldsValue());
  EXPECT_THAT(applied->changedFiles, ElementsAre("a.jar"));
  EXPECT_NE(slurp(instance / "mods" / "a.jar"), before.at("mods/a.jar"));
  ASSERT_THAT(undo_mod_repair(instance, applied->backupId, "1.20.1", "fabric"), HoldsValue());
  EXPECT_EQ(live(), before);
}

TEST_F(RepairBackup, WithoutEarlierMetadataTheUndoRemovesTheNewFile) {
  stdfs::remove(instance / ".kelvo-content.json");
  const Files before = live();
  auto applied = apply();
  ASSERT_THAT(applied, HoldsValue());
  EXPECT_TRUE(stdfs::exists(instance / ".kelvo-content.json"));
  // With nothing to copy, the backup has no metadata.json, and the undo deletes the file rather
  // than restoring it.
  EXPECT_FALSE(stdfs::exists(backup(applied->backupId) / "metadata.json"));
  ASSERT_THAT(undo_mod_repair(instance, applied->backupId, "1.20.1", "fabric"), HoldsValue());
  EXPECT_EQ(live(), before);
}

TEST_F(RepairBackup, ALaterChangeBlocksTheUndoAndOtherFilesDoNot) {
  auto applied = apply();
  ASSERT_THAT(applied, HoldsValue());
  // Neither this file nor readme.txt is in the scope, so the undo at the end must still work with
  // both changes in place.
  put(instance / "config" / "x.toml", "a=2");
  put(instance / "mods" / "readme.txt", "not a jar");
  const std::string blocked =
      "The modpack changed after this repair. Undo is blocked to preserve your later changes. The original files "
      "remain in the repair backup folder.";
  for (auto change : std::vector<std::function<void()>>{
           [&] { put(instance / "mods" / "new.jar", "added later"); },
           [&] { stdfs::rename(instance / "mods" / "a2.jar", instance / "mods" / "a2.jar.disabled"); },
           [&] { put(instance / ".kelvo-content.json", "{}"); },
       }) {
    const Files before_undo = live();
    change();
    const Files changed = live();
    EXPECT_THAT(undo_mod_repair(instance, applied->backupId, "1.20.1", "fabric"), FailsSaying(blocked));
    EXPECT_EQ(live(), changed);
    // Put the repaired state back for the next change.
    for (const auto& name : names_in(instance / "mods")) stdfs::remove(instance / "mods" / name);
    // mods was emptied first, as writing files back does not remove new.jar or a2.jar.disabled,
    // which would block the next undo.
    for (const auto& [path, bytes] : before_undo) put(instance / path, bytes);
  }
  // The files have been deleted and rewritten with the same bytes, so the undo goes by content and
  // not by file times.
  EXPECT_THAT(undo_mod_repair(instance, applied->backupId, "1.20.1", "fabric"), HoldsValue());
}

// Ends the commit as a killed process would: no rollback, no final record.
class CrashingOps : public RepairFileOps {
 public:
  Status move_file(const stdfs::path& from, const stdfs::path& to) const override {
    // Counts moves into mods only, as moves into retired fail the first comparison. The first one
    // sees 0 and goes through, the second sees 1 and throws. An exception is used because a failed
    // Status would start the rollback.
    if (to.parent_path().filename() == "mods" && moved_++ == 1) throw std::runtime_error("killed");
    return RepairFileOps::move_file(from, to);
  }

 private:
  mutable int moved_ = 0;
};

TEST_F(RepairBackup, ARepairCutShortCanBeUndoneFromItsPendingRecord) {
  const Files before = live();
  EXPECT_THROW((void)apply(CrashingOps()), std::runtime_error);
  const auto ids = names_in(instance / ".kelvo-repair-backups");
  ASSERT_EQ(ids.size(), 1u);
  auto record = read_repair_backup_record(slurp(backup(ids[0]) / "repair.json"));
  ASSERT_THAT(record, HoldsValue());
  EXPECT_TRUE(record->pending);
  EXPECT_THAT(names_in(instance / "mods"), ElementsAre("a2.jar", "notes.txt"));

  ASSERT_THAT(undo_mod_repair(instance, ids[0], "1.20.1", "fabric"), HoldsValue());
  EXPECT_EQ(live(), before);
  record = read_repair_backup_record(slurp(backup(ids[0]) / "repair.json"));
  EXPECT_TRUE(record->undone);
  EXPECT_FALSE(record->pending);
}

// After a repair was cut short the player may drop files into mods before
// undoing it. The pending record has no `after` to compare, so the undo
// takes away only files that still hold the bytes the repair installed.
TEST_F(RepairBackup, UndoOfACutShortRepairKeepsFilesThePlayerPutInMods) {
  EXPECT_THROW((void)apply(CrashingOps()), std::runtime_error);
  const auto ids = names_in(instance / ".kelvo-repair-backups");
  ASSERT_EQ(ids.size(), 1u);
  auto pending = read_repair_backup_record(slurp(backup(ids[0]) / "repair.json"));
  ASSERT_THAT(pending, HoldsValue());
  EXPECT_EQ(pending->addedDigests.size(), 2u) << "both candidates' digests are recorded before the first move";
  // b2.jar never arrived; the player puts their own copy there.
  put(instance / "mods" / "b2.jar", "the player's own b2");

  ASSERT_THAT(undo_mod_repair(instance, ids[0], "1.20.1", "fabric"), HoldsValue());
  // a2.jar is gone because its bytes match the recorded digest. b2.jar is also an added name, but
  // its bytes differ, so it stays. The originals come back beside it.
  EXPECT_THAT(names_in(instance / "mods"), ElementsAre("a.jar", "b.jar", "b2.jar", "notes.txt"));
  EXPECT_EQ(slurp(instance / "mods" / "b2.jar"), "the player's own b2");
}

TEST(RepairRecord, CarriesTheAddedDigestsWhenItHasThem) {
  RepairBackupRecord r{{}, {"c.jar"}, false, {}, false, true, {{"c.jar", "ab"}}};
  const std::string text = write_repair_backup_record(r);
  EXPECT_THAT(text, EndsWith(R"("pending":true,"addedDigests":{"c.jar":"ab"}})"));
  auto back = read_repair_backup_record(text);
  ASSERT_THAT(back, HoldsValue());
  EXPECT_EQ(*back, r);
  // Leaving addedDigests out is allowed, but null is not the same as absent, and each digest has
  // to be a string.
  for (const char* bad : {R"({"oldFiles":[],"addedFiles":[],"metadataExisted":false,"after":{},"undone":false,"addedDigests":{"a":1}})",
                          R"({"oldFiles":[],"addedFiles":[],"metadataExisted":false,"after":{},"undone":false,"addedDigests":null})"}) {
    EXPECT_THAT(read_repair_backup_record(bad), FailsSaying("Invalid repair backup.")) << bad;
  }
}

TEST_F(RepairBackup, UndoRefusesBadBackupsWithoutChangingAnything) {
  auto applied = apply();
  ASSERT_THAT(applied, HoldsValue());
  const Files repaired = live();
  EXPECT_THAT(undo_mod_repair(instance, "not-a-uuid", "1.20.1", "fabric"), FailsSaying("Invalid repair backup."));
  EXPECT_THAT(undo_mod_repair(instance, "00000000-0000-4000-8000-000000000000", "1.20.1", "fabric"),
              FailsSaying("The repair backup is not a local folder."));

  const auto record_file = backup(applied->backupId) / "repair.json";
  auto record = *read_repair_backup_record(slurp(record_file));
  const std::string good = slurp(record_file);
  // The record is a file on disk that can change after the repair, so the undo checks its names
  // again; ../x.jar would lead out of mods.
  record.oldFiles.push_back("../x.jar");
  put(record_file, write_repair_backup_record(record));
  EXPECT_THAT(undo_mod_repair(instance, applied->backupId, "1.20.1", "fabric"), FailsSaying("Invalid repair filename."));
  put(record_file, std::string(kMaxRepairRecordBytes + 1, ' '));
  EXPECT_THAT(undo_mod_repair(instance, applied->backupId, "1.20.1", "fabric"), FailsSaying("Invalid repair backup."));
  stdfs::remove(record_file);
  EXPECT_THAT(undo_mod_repair(instance, applied->backupId, "1.20.1", "fabric"),
              FailsSaying("The repair backup is unavailable."));
  put(record_file, good);
  // retired/a.jar still holds the same bytes, but the undo wants the copy in files and refuses
  // before it moves anything.
  stdfs::remove(backup(applied->backupId) / "files" / "a.jar");
  EXPECT_THAT(undo_mod_repair(instance, applied->backupId, "1.20.1", "fabric"),
              FailsSaying("A backup file is missing. No files were changed."));
  EXPECT_EQ(live(), repaired);
}

}  // namespace
}  // namespace kelvo::repairs
