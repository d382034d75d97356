// A killed apply loses nothing: the launcher applies an update through the
// terminal door and is killed with SIGKILL at each step. Before the backup
// record exists the profile is untouched; from then on the undo with the
// new backup's id restores the old files byte for byte.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "modpack_updates/update_fixture.hpp"
#include "platform/process.hpp"

namespace kelvo::modpack_updates {
namespace {

using namespace update_testing;
using ::kelvo::testing::FailsSaying;
using ::kelvo::testing::HoldsValue;
using ::kelvo::testing::names_in;

// One step of the apply at which the child is stopped and killed. `moment` also becomes the name
// of the test case, so it has to stay unique even once its hyphens are dropped.
struct KillPoint {
  std::string moment;
  bool recorded;  // the backup record exists when the process dies
};

void PrintTo(const KillPoint& point, std::ostream* os) { *os << point.moment; }

class UpdateKilled : public UpdateTest, public ::testing::WithParamInterface<KillPoint> {};

TEST_P(UpdateKilled, AtAnyStepLosesNothing) {
  if (!stdfs::exists(KELVO_BINARY_PATH)) GTEST_SKIP() << "the launcher binary is not built";
  const auto& point = GetParam();
  const auto profile = make_profile("cog", {{"mods/a.jar", mod("a", "1")},
                                            {"mods/gone.jar", mod("g", "1")},
                                            {"config/keep.toml", "mine"},
                                            {"saves/w/level.dat", "world"}});
  // Read before the preview runs, so the comparisons at the end would also show a change made by
  // `prepare`.
  const auto before = read_tree(profile);
  auto plan = prepare("cog", pack({.files = {{"mods/a.jar", mod("a", "2")},
                                             {"mods/fresh.jar", mod("f", "1")},
                                             {"config/fresh.toml", "new"}}}));
  ASSERT_THAT(plan, HoldsValue());

  // The marker is the signal between the two processes: the child gets its path in the
  // environment, and the test takes its appearance to mean that the apply has reached the wanted
  // step.
  const auto marker = root() / "paused";
  platform::ProcessOptions options;
  options.program = KELVO_BINARY_PATH;
  options.args = {"invoke", "apply_modpack_update",
                  json::to_compact(json::Json{{"instanceId", "cog"},
                                              {"planId", plan->at("id")},
                                              {"keepExtraMods", false},
                                              {"downloadId", "apply"}})};
  options.env_set = {{"KELVO_TEST_UPDATE_PAUSE", point.moment}, {"KELVO_TEST_UPDATE_PAUSE_FILE", marker.string()}};
  options.stdout_mode = platform::Output::discard;
  options.stderr_mode = platform::Output::discard;
  auto child = platform::Process::start(options);
  ASSERT_THAT(child, HoldsValue());
  // Bounds the wait, so a step that is never reached ends in a failed assertion instead of a test
  // that hangs.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!stdfs::exists(marker) && std::chrono::steady_clock::now() < deadline) {
    // The wait is also the pause between two looks at the marker. A value means the child is
    // already gone, and then there is nothing left to kill.
    if (auto ended = (*child)->wait_for(std::chrono::milliseconds(20))) FAIL() << "the apply ended first: " << ended->reported_code();
  }
  // The loop also ends when the deadline passes, so the marker has to be checked once more.
  ASSERT_TRUE(stdfs::exists(marker)) << "the apply never reached " << point.moment;
  (*child)->kill_tree();
  // The signal proves that the child died from the kill and did not finish by itself. Waiting here
  // also means it can no longer write while the trees are compared below.
  EXPECT_EQ((*child)->wait().signal, SIGKILL);

  // The backup folder is there at each of the steps, even before its record is written, so the id
  // can be taken from its name.
  const auto backup_ids = names_in(backups("cog"));
  ASSERT_THAT(backup_ids, ::testing::SizeIs(1));
  const auto& backup_id = backup_ids.front();
  if (!point.recorded) {
    EXPECT_EQ(read_tree(profile), before);
    EXPECT_THAT(undo("cog", backup_id), FailsSaying("The backup record is unavailable."));
    return;
  }
  // Undo has to cope with a profile that is unswapped, half swapped or fully swapped. Equality
  // with `before` means that a.jar and gone.jar are back and that fresh.jar and fresh.toml are
  // gone.
  ASSERT_THAT(undo("cog", backup_id), HoldsValue());
  EXPECT_EQ(read_tree(profile), before);
}

INSTANTIATE_TEST_SUITE_P(EveryStep, UpdateKilled,
                         ::testing::Values(KillPoint{"staged", false}, KillPoint{"backed-up", false},
                                           KillPoint{"recorded", true}, KillPoint{"swapping", true},
                                           KillPoint{"swapped", true}, KillPoint{"completed", true}),
                         [](const ::testing::TestParamInfo<KillPoint>& info) {
                           // GoogleTest allows no hyphen in a parameter name, so "backed-up" turns
                           // into "backedup".
                           std::string name = info.param.moment;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace kelvo::modpack_updates
