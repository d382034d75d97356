/*
 * Checks the exclusion between activities on an instance folder, which may overlap and are
 * counted, and repairs, which tolerate neither an activity nor a second repair. Both calls return
 * a result holding a guard, and the folder stays taken until that guard is destroyed. The tests
 * therefore end an activity or repair by overwriting, resetting, moving or unwinding the guard,
 * then ask the state what is left. The fixture gives each of its tests a fresh state; the last
 * test uses the process-wide one.
 */
#include "diagnostics/repair_guard.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "support/matchers.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::diagnostics {
namespace {

namespace stdfs = std::filesystem;
using kelvo::testing::FailsSaying;
using kelvo::testing::HoldsValue;

// The refusal text tells the cases apart: kWait for an activity that meets a repair, kClose for a
// repair that meets an activity, kAnother for a repair that meets a repair.
constexpr const char* kWait = "Wait for the mod repair to finish before starting Minecraft.";
constexpr const char* kClose = "Close Minecraft and stop its host server before repairing mods.";
constexpr const char* kAnother = "Another repair is already running for this modpack.";

class RepairGuardTest : public ::testing::Test {
 protected:
  RepairGuardTest() {
    // The folders must exist, since a missing one is refused before anything is registered.
    stdfs::create_directories(dir_ / "a");
    stdfs::create_directories(dir_ / "b");
  }
  stdfs::path a() const { return dir_.path() / "a"; }
  stdfs::path b() const { return dir_.path() / "b"; }

  kelvo::testing::TempDir dir_;
  RepairState state_;
};

TEST_F(RepairGuardTest, TwoLaunchesHoldOffARepairUntilBothEnd) {
  auto first = state_.ensure_no_repair_running(a());
  auto second = state_.ensure_no_repair_running(a());
  ASSERT_THAT(first, HoldsValue());
  ASSERT_THAT(second, HoldsValue());
  EXPECT_EQ(state_.activity_count(a()), 2u);

  EXPECT_THAT(state_.begin_instance_repair(a()), FailsSaying(kClose));
  // Assigning a failure destroys the guard inside the result, which gives back one count: 2
  // becomes 1, and the repair is still refused.
  first = fail("ended");  // the first game ends
  EXPECT_EQ(state_.activity_count(a()), 1u);
  EXPECT_THAT(state_.begin_instance_repair(a()), FailsSaying(kClose));
  second = fail("ended");
  EXPECT_EQ(state_.activity_count(a()), 0u);
  // Succeeds only if the two refused attempts above left no repair registered.
  EXPECT_THAT(state_.begin_instance_repair(a()), HoldsValue());
}

TEST_F(RepairGuardTest, ARepairRefusesEveryActivityOnItsFolderOnly) {
  auto repair = state_.begin_instance_repair(stdfs::canonical(a()));
  ASSERT_THAT(repair, HoldsValue());
  // The launch, hosting, export and deployment all get the launch sentence.
  EXPECT_THAT(state_.ensure_no_repair_running(a()), FailsSaying(kWait));
  // A refused activity must not be counted, or the folder would look busy after the repair ends.
  EXPECT_EQ(state_.activity_count(a()), 0u);
  EXPECT_THAT(state_.ensure_no_repair_running(b()), HoldsValue());
}

TEST_F(RepairGuardTest, EquivalentSpellingsReachOneEntry) {
  auto repair = state_.begin_instance_repair(stdfs::canonical(a()));
  ASSERT_THAT(repair, HoldsValue());
  // A link cannot be matched by tidying the path text; the key has to come from resolving it on
  // disk.
  stdfs::create_symlink(a(), dir_.path() / "link-to-a");
  for (const stdfs::path& spelling :
       {a() / "", dir_.path() / "b" / ".." / "a", dir_.path() / "link-to-a", dir_.path() / "." / "a" / ""}) {
    EXPECT_THAT(state_.ensure_no_repair_running(spelling), FailsSaying(kWait)) << spelling;
  }
  // A trailing separator on the repair side is the same key too.
  EXPECT_THAT(state_.begin_instance_repair(stdfs::canonical(a()) / ""), FailsSaying(kAnother));
}

TEST_F(RepairGuardTest, AMissingFolderRegistersNothing) {
  EXPECT_THAT(state_.ensure_no_repair_running(dir_.path() / "missing"),
              FailsSaying("The instance folder is unavailable."));
  EXPECT_EQ(state_.activity_count(dir_.path() / "missing"), 0u);
}

TEST_F(RepairGuardTest, ASecondRepairWaitsForTheFirstGuard) {
  const auto folder = stdfs::canonical(a());
  std::optional<RepairGuard> first;
  {
    auto r = state_.begin_instance_repair(folder);
    ASSERT_THAT(r, HoldsValue());
    // The guard moves out to the optional, so the emptied one in r dies at the end of this block
    // without ending the repair.
    first.emplace(std::move(*r));
  }
  EXPECT_THAT(state_.begin_instance_repair(folder), FailsSaying(kAnother));
  EXPECT_TRUE(state_.repair_running(folder));
  first.reset();
  EXPECT_FALSE(state_.repair_running(folder));
  EXPECT_THAT(state_.begin_instance_repair(folder), HoldsValue());
}

Status repair_that_fails_halfway(RepairState& state, const stdfs::path& folder) {
  // The guard is not used by name; it matters for its destructor, which runs as the failure below
  // leaves the function.
  KELVO_ASSIGN_OR_RETURN(auto guard, state.begin_instance_repair(folder));
  return fail("No mods were changed.");
}

TEST_F(RepairGuardTest, AFailedOrUnwoundRepairLeavesTheFolderIdle) {
  const auto folder = stdfs::canonical(a());
  EXPECT_THAT(repair_that_fails_halfway(state_, folder), FailsSaying("No mods were changed."));
  EXPECT_FALSE(state_.repair_running(folder));

  try {
    auto guard = state_.begin_instance_repair(folder);
    ASSERT_THAT(guard, HoldsValue());
    // Unwinding destroys the guard before the handler is entered, so the folder is already idle
    // after the catch.
    throw std::runtime_error("task failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(state_.repair_running(folder));
  EXPECT_THAT(state_.ensure_no_repair_running(folder), HoldsValue());
}

TEST_F(RepairGuardTest, GuardsMoveBetweenThreadsAndReleaseOnce) {
  auto lease = state_.ensure_no_repair_running(a());
  ASSERT_THAT(lease, HoldsValue());
  InstanceActivityGuard moved = std::move(*lease);
  lease = fail("moved out");  // destroying the moved-from guard releases nothing
  EXPECT_EQ(state_.activity_count(a()), 1u);
  // The closure owns the guard, so the release happens when the thread's closure is destroyed, not
  // when this scope ends.
  std::thread watcher([g = std::move(moved)]() mutable { (void)g; });
  watcher.join();
  EXPECT_EQ(state_.activity_count(a()), 0u);
}

TEST_F(RepairGuardTest, ABrokenStateRefusesEverythingAndReleasesChangeNothing) {
  auto lease = state_.ensure_no_repair_running(a());
  ASSERT_THAT(lease, HoldsValue());
  state_.break_for_testing();
  // Folder b was never used, so the refusal comes from the state as a whole and not from one
  // entry.
  EXPECT_THAT(state_.ensure_no_repair_running(b()), FailsSaying("Repair state is unavailable."));
  EXPECT_THAT(state_.begin_instance_repair(stdfs::canonical(b())), FailsSaying("Repair state is unavailable."));
  lease = fail("released");
  // The count can still be read, and stays at 1 although the guard is gone.
  EXPECT_EQ(state_.activity_count(a()), 1u);
}

TEST(RepairStateGlobal, TheProcessWideEntriesShareOneState) {
  kelvo::testing::TempDir dir;
  const auto folder = stdfs::canonical(dir.path());
  // The free functions must share their entries with RepairState::global(). The temporary folder
  // keeps this key apart from other tests, and the local guard clears the entry at the end.
  auto repair = begin_instance_repair(folder);
  ASSERT_THAT(repair, HoldsValue());
  EXPECT_THAT(ensure_no_repair_running(folder), FailsSaying(kWait));
  EXPECT_TRUE(RepairState::global().repair_running(folder));
}

}  // namespace
}  // namespace kelvo::diagnostics
