// Updates and their undo on a disk with no space left: a small tmpfs holds
// the instance (and with it its backups), and a filler file takes every free
// byte at the moment that matters. Renames need no space, so putting the old
// files back must never depend on copying them; and whatever stopped for
// want of space finishes once space is freed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "modpack_updates/update_fixture.hpp"
#include "support/invoke_run.hpp"

namespace kelvo::modpack_updates {
namespace {

using namespace update_testing;
using ::kelvo::testing::FailsSaying;
using ::kelvo::testing::HoldsValue;
using ::kelvo::testing::names_in;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A tmpfs of a few MiB mounted on a folder for the test's lifetime.
class SmallDisk {
 public:
  explicit SmallDisk(const stdfs::path& at) : at_(at) {
    stdfs::create_directories(at_);
    if (::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=8m,mode=0755") == 0) {
      mounted_ = true;
    } else {
      why_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

  // Takes every free byte with a file outside the tracked folders.
  void fill() {
    std::FILE* f = std::fopen((at_ / "filler.bin").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::setvbuf(f, nullptr, _IONBF, 0);
    const std::string block(4096, 'x');
    // At most the disk's size in blocks: a bounded loop ends at ENOSPC.
    for (int i = 0; i < 8 * 256 + 16; ++i)
      if (std::fwrite(block.data(), 1, block.size(), f) != block.size()) break;
    for (int i = 0; i < 4096; ++i)
      if (std::fwrite("x", 1, 1, f) != 1) break;
    std::fclose(f);
  }
  void free_space() { stdfs::remove(at_ / "filler.bin"); }

 private:
  stdfs::path at_;
  bool mounted_ = false;
  std::string why_;
};

const Files kLive = {
    {"mods/a.jar", mod("a", "1")},
    {"mods/gone.jar", mod("g", "1")},
    {"config/keep.toml", "mine"},
    {".kelvo-content.json", content_document({content_item("mods", "a.jar", "a"), content_item("mods", "gone.jar", "g")})},
};
const PackContents kNext = {.files = {
                                {"mods/a.jar", mod("a", "2")},
                                {"mods/fresh.jar", mod("f", "1")},
                                {"config/added.toml", "added by the update"},
                                {".kelvo-content.json", content_document({content_item("mods", "a.jar", "a", "2"),
                                                                          content_item("mods", "fresh.jar", "f")})},
                            }};

class UpdateOnAFullDisk : public UpdateTest {
 protected:
  void SetUp() override {
    disk_ = std::make_unique<SmallDisk>(instance("cog"));
    if (!disk_->mounted()) GTEST_SKIP() << "a tmpfs cannot be mounted here (" << disk_->why() << ")";
    profile_ = make_profile("cog", kLive);
    before_ = read_tree(profile_);
  }
  void TearDown() override { disk_.reset(); }

  // The profile's files without the filler.
  Files tree() {
    auto files = read_tree(profile_);
    files.erase("filler.bin");
    return files;
  }
  std::string prepared() {
    auto plan = prepare("cog", pack(kNext));
    EXPECT_THAT(plan, HoldsValue());
    return plan.has_value() ? plan->at("id").get<std::string>() : std::string();
  }
  json::Json record(std::string_view backup_id) {
    return json::parse(::kelvo::testing::slurp(backups("cog") / std::string(backup_id) / "record.json"))
        ->root()
        .to_json();
  }

  std::unique_ptr<SmallDisk> disk_;
  stdfs::path profile_;
  Files before_;
};

// The undo of a completed update, run from the terminal: on the full disk it
// puts every old file back by renames (the update's own files go aside) and
// stops only where the record itself needs space; run again once space is
// free, it finishes, whatever the strict check would say of the files it
// already restored.
TEST_F(UpdateOnAFullDisk, AnUndoPutsTheOldFilesBackAndFinishesOnceSpaceIsFree) {
  if (!stdfs::exists(KELVO_BINARY_PATH)) GTEST_SKIP() << "the launcher binary is not built";
  auto applied = apply("cog", prepared());
  ASSERT_THAT(applied, HoldsValue());
  const auto backup_id = applied->at("backupId").get<std::string>();
  const auto updated = tree();
  ASSERT_NE(updated, before_);

  disk_->fill();
  const nlohmann::ordered_json args = {{"instanceId", "cog"}, {"backupId", backup_id}};
  auto full = ::kelvo::testing::invoke_launcher("undo_modpack_update", args);
  ASSERT_NE(full.answer(), nullptr) << full.err;
  if (full.answer()->contains("error")) {
    EXPECT_THAT((*full.answer())["error"].get<std::string>(), StartsWith("An update record cannot be saved."));
  }
  EXPECT_EQ(tree(), before_) << "every old file is back and the added config is gone, without a byte of space";

  disk_->free_space();
  auto freed = ::kelvo::testing::invoke_launcher("undo_modpack_update", args);
  ASSERT_NE(freed.answer(), nullptr) << freed.err;
  EXPECT_EQ(*freed.answer(), (nlohmann::ordered_json{{"result", backup_id}})) << freed.err;
  EXPECT_EQ(tree(), before_);
  EXPECT_EQ(record(backup_id).at("undone"), true);
  EXPECT_THAT(undo("cog", backup_id), FailsSaying("This update has already been restored."));
  // What the update brought lies in restored-new, nothing was deleted.
  EXPECT_EQ(::kelvo::testing::slurp(backups("cog") / backup_id / "restored-new/config/added.toml"),
            "added by the update");
}

// The disk fills while the update is being swapped in: completing its record
// fails, and so does saving the rollback's. The instance record and every
// other file are still the old ones, and the undo finishes the job later.
TEST_F(UpdateOnAFullDisk, AnApplyThatRunsOutOfSpaceDuringTheSwapKeepsTheInstanceRecord) {
  const auto instance_record = ::kelvo::testing::slurp(profile_ / "kelvo-instance.json");
  auto files = std::make_shared<ScriptedFileSystem>();
  files->add({.op = ScriptedFileSystem::Op::flush, .path_part = "/cog$", .before = [&] { disk_->fill(); }});
  seams().files = files;
  auto applied = apply("cog", prepared());
  seams().files = nullptr;
  const auto ids = names_in(backups("cog"));
  ASSERT_EQ(ids.size(), 1u) << "the rollback could not be recorded, so its backup stays";
  ASSERT_FALSE(applied.has_value());
  EXPECT_THAT(applied.error().message, HasSubstr("Original files remain in .kelvo-update-backups/" + ids.front()));
  ASSERT_TRUE(stdfs::exists(profile_ / "kelvo-instance.json"));
  EXPECT_EQ(::kelvo::testing::slurp(profile_ / "kelvo-instance.json"), instance_record);
  EXPECT_EQ(tree(), before_);

  disk_->free_space();
  ASSERT_THAT(undo("cog", ids.front()), HoldsValue());
  EXPECT_EQ(tree(), before_);
  EXPECT_EQ(record(ids.front()).at("undone"), true);
}

// A failed apply whose profile is unchanged leaves no copies behind: retried
// on a disk too small for the backup, each attempt finds the same space.
TEST_F(UpdateOnAFullDisk, FailedAppliesDoNotEatTheSpaceTheyNeed) {
  const auto plan_id = prepared();
  disk_->fill();
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto failed = apply("cog", plan_id);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message, "The new modpack files cannot be staged. No live files were changed.");
    EXPECT_EQ(tree(), before_);
    EXPECT_THAT(names_in(backups("cog")), ::testing::IsEmpty()) << "attempt " << attempt;
  }
  disk_->free_space();
  EXPECT_THAT(apply("cog", plan_id), HoldsValue());
}

}  // namespace
}  // namespace kelvo::modpack_updates
