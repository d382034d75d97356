// The presence state: following "launch-status", the modpack name from the
// instance record, and the two commands with their failure sentences.

#include "discord_presence/state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "discord_presence/activity.hpp"
#include "support/app_world.hpp"
#include "support/files.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::discord_presence {
namespace {

using testing::FailsSaying;
using testing::HoldsValue;

// Exercises the presence state without a running service: the tests send the events and read the
// outcome themselves. Launch-status payloads go through track_launch_status, which updates the map
// of running games and advances the handle's change signal. The signal's version then tells
// whether an event or a setting counted as news, which is what a waiting reader would wake for.
// The command tests reach a handle through the app instead, and poisoning the lock by hand fixes
// what each access answers in that case.
std::string event(std::string_view id, std::string_view status) {
  json::Json j = {{"instanceId", id}, {"status", status}, {"detail", "x"}, {"exitCode", nullptr}};
  return j.dump();
}

class TrackLaunchStatus : public ::testing::Test {
 protected:
  TrackLaunchStatus() {
    // The lambda reads the member at each call, so a test moves time on by changing clock.
    handle.set_wall_clock_for_testing([this] { return clock; });
  }

  void track(const std::string& payload) {
    // The function hands over the same folder that record() writes to, so a record must be written
    // before the event that should find it.
    track_launch_status(handle, payload, [this]() -> Result<std::filesystem::path> { return data.path(); });
  }
  void record(std::string_view id, std::string_view text) {
    testing::put(data / "instances" / std::string(id) / "kelvo-instance.json", text);
  }
  PresenceState snapshot() {
    PresenceState copy;
    // Copies under the lock and lets the test compare afterwards without holding it. with_state
    // answers false on a poisoned lock, which fails the test here.
    EXPECT_TRUE(handle.with_state([&](PresenceState& s) { copy = s; }));
    return copy;
  }
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    // The loop binds to a member of the temporary copy, which keeps the whole copy alive until the
    // loop ends.
    for (const auto& [id, game] : snapshot().runningGames) out.push_back(id);
    return out;
  }

  testing::TempDir data;
  PresenceHandle handle{1'700'000'000};
  // 500 s later than the number the handle is built with, so a startedAt taken from the wrong one
  // would be noticed.
  std::uint64_t clock = 1'700'000'500;
};

TEST_F(TrackLaunchStatus, ARunningGameIsAddedWithItsNameAndStartAndLeavesOnExitOrFailure) {
  record("survival", R"({"name": "  Skyblock Adventures  ", "gameVersion": "1.20.1"})");
  track(event("survival", "preparing"));
  EXPECT_TRUE(ids().empty());
  track(event("survival", "running"));
  auto game = snapshot().runningGames.at("survival");
  EXPECT_EQ(game.displayName, "Minecraft");
  EXPECT_EQ(game.modpackName, "Skyblock Adventures");
  EXPECT_EQ(game.startedAt, 1'700'000'500u);
  EXPECT_EQ(game.sequence, 1u);

  // A second "running" keeps the first start.
  clock += 100;
  track(event("survival", "running"));
  EXPECT_EQ(snapshot().runningGames.at("survival").startedAt, 1'700'000'500u);
  EXPECT_EQ(snapshot().sequence, 1u);

  track(event("btd6", "running"));
  EXPECT_EQ(snapshot().runningGames.at("btd6").modpackName, std::nullopt);
  track(event("btd6", "exited"));
  track(event("survival", "failed"));
  EXPECT_TRUE(ids().empty());
}

TEST_F(TrackLaunchStatus, ReadsTheEventAsAnObjectOrAPairAndIgnoresAnythingElseWithoutASignal) {
  const auto version = [&] { return handle.signal().version(); };
  // The short form is an array of exactly two strings, the id and then the status.
  track(R"(["pair-game", "running"])");
  EXPECT_EQ(ids(), std::vector<std::string>{"pair-game"});
  EXPECT_EQ(version(), 1u);
  // Missing fields, pairs of the wrong length and an id that is not a string are refused. So is
  // the last row, where a repeated key makes it unclear which id is meant.
  for (const char* bad : {"not json", R"({"instanceId": "x"})", R"({"status": "running"})",
                          R"(["x"])", R"(["x", "running", "extra"])", R"({"instanceId": 5, "status": "running"})",
                          R"("running")", R"({"instanceId":"x","instanceId":"y","status":"running"})"}) {
    track(bad);
    EXPECT_EQ(version(), 1u) << bad;
  }
  EXPECT_EQ(ids(), std::vector<std::string>{"pair-game"});
}

TEST_F(TrackLaunchStatus, IdsThatAreNotTrackedStillAdvanceTheSignal) {
  // An id may have 160 characters, so 161 is one too many; spaces, full stops and an empty id are
  // refused as well. These events are well formed, so they still advance the signal, unlike
  // malformed payloads.
  for (const std::string& id : {std::string(161, 'a'), std::string("two words"), std::string("dotted.id"),
                                std::string("")}) {
    const auto before = handle.signal().version();
    track(event(id, "running"));
    EXPECT_EQ(handle.signal().version(), before + 1) << id;
  }
  EXPECT_TRUE(ids().empty());
  track(event(std::string(160, 'a'), "running"));
  EXPECT_EQ(ids().size(), 1u);
}

TEST_F(TrackLaunchStatus, SixteenGamesAreKeptAndTheOldestGoes) {
  // The clock stands still, so the 17 games share one startedAt and the start time cannot tell
  // which is oldest. The newcomer is let in and game-1 makes room for it.
  for (int i = 1; i <= 17; ++i) track(event("game-" + std::to_string(i), "running"));
  auto s = snapshot();
  EXPECT_EQ(s.runningGames.size(), 16u);
  EXPECT_FALSE(s.runningGames.contains("game-1"));
  EXPECT_TRUE(s.runningGames.contains("game-2"));
  EXPECT_TRUE(s.runningGames.contains("game-17"));
}

TEST_F(TrackLaunchStatus, TheModpackNameComesOnlyFromASmallValidRecord) {
  struct Case {
    std::string id;
    std::optional<std::string> record;  // nothing: no file
    std::optional<std::string> name;
  };
  // The padding alone is one byte over the 65536 limit, so the record is too big although its name
  // is valid and comes first.
  const std::string big = R"({"name": "Big Pack", "pad": ")" + std::string(65537, 'x') + "\"}";
  const std::string exactly_limit = [] {
    std::string head = R"({"name": "Edge Pack", "pad": ")";
    // The head is 30 bytes and the ending 2, so 65504 bytes of padding make exactly 65536, the
    // largest record that is read.
    return head + std::string(65536 - head.size() - 2, 'x') + "\"}";
  }();
  ASSERT_EQ(exactly_limit.size(), 65536u);
  // The first row has no record and still gets a name, which comes from the id itself; "missing"
  // has no record either and gets none.
  const std::vector<Case> cases = {
      {"kelvo-1-20-1", std::nullopt, "Kelvo 1.20.1"},
      {"plain", R"({"name": "Plain Pack"})", "Plain Pack"},
      {"edge", exactly_limit, "Edge Pack"},
      {"too-big", big, std::nullopt},
      {"missing", std::nullopt, std::nullopt},
      {"not-json", "{", std::nullopt},
      {"not-object", R"(["Pack"])", std::nullopt},
      {"no-name", R"({"gameVersion": "1.20.1"})", std::nullopt},
      {"number-name", R"({"name": 7})", std::nullopt},
      {"host-name", R"({"name": "play.example.net"})", std::nullopt},
      {"share-code", R"({"name": "AB12CD34 Pack"})", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.record) record(c.id, *c.record);
    track(event(c.id, "running"));
    // at() throws for an absent id, so this also shows that a refused name does not keep the game
    // from being tracked.
    EXPECT_EQ(snapshot().runningGames.at(c.id).modpackName, c.name) << c.id;
  }
  // The other games get no name, even from a record.
  record("btd6", R"({"name": "Not Minecraft"})");
  track(event("btd6", "running"));
  EXPECT_EQ(snapshot().runningGames.at("btd6").modpackName, std::nullopt);
}

TEST_F(TrackLaunchStatus, APoisonedLockLeavesTheMapAloneButStillSignals) {
  track(event("survival", "running"));
  handle.poison_for_testing();
  const auto before = handle.signal().version();
  // The exit cannot be entered in the map, but the signal still moves, so a waiter wakes and can
  // find out that the lock is poisoned.
  track(event("survival", "exited"));
  EXPECT_EQ(handle.signal().version(), before + 1);
  EXPECT_FALSE(handle.with_state([](PresenceState&) {}));
  EXPECT_THAT(handle.status(), FailsSaying("Discord presence status is unavailable."));
  EXPECT_THAT(handle.configure({true, true}), FailsSaying("Discord presence settings are unavailable."));
  handle.set_presence_status("connected", "ignored");  // does nothing, and does not throw
}

TEST(ChangeSignal, AWaiterWakesForAnAdvanceMadeAfterItLastLooked) {
  ChangeSignal signal;
  const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(30);
  // Nothing advances, so the wait ends at its deadline and returns the version unchanged.
  EXPECT_EQ(signal.wait_beyond(0, soon), 0u);
  signal.advance();
  // Already beyond: no waiting at all.
  EXPECT_EQ(signal.wait_beyond(0, std::chrono::steady_clock::now() + std::chrono::hours(1)), 1u);
  std::thread later([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    signal.advance();
  });
  // Gives 2 whether the thread advances before or during this wait, because the version is
  // compared with the 1 already seen and no wake-up can be lost.
  EXPECT_EQ(signal.wait_beyond(1, std::chrono::steady_clock::now() + std::chrono::seconds(20)), 2u);
  // The thread uses signal by reference, so it must end before signal goes out of scope.
  later.join();
}

// ---- The commands ----------------------------------------------------------------

class PresenceCommands : public testing::AppWorldTest {
 protected:
  // Registered with the app so that the commands find it. No service runs here, so the status
  // changes when a test sets it.
  std::shared_ptr<PresenceHandle> handle = world().manage(std::make_shared<PresenceHandle>());
};

TEST_F(PresenceCommands, ConfigureStoresBothOptionsAndSignalsOnlyAChange) {
  commands().expect_kind(CommandKind::sync);
  EXPECT_EQ(*invoke("get_discord_presence_status"),
            (json::Json{{"state", "disabled"}, {"message", "Discord activity is off."}}));
  EXPECT_EQ(*invoke("configure_discord_presence", {{"enabled", true}, {"shareModpackName", false}}), nullptr);
  EXPECT_EQ(handle->signal().version(), 1u);
  // The same options again: the command succeeds, but the version stays at 1 and a waiting service
  // would not be woken for nothing.
  EXPECT_THAT(invoke("configure_discord_presence", {{"enabled", true}, {"shareModpackName", false}}), HoldsValue());
  EXPECT_EQ(handle->signal().version(), 1u);
  EXPECT_THAT(invoke("configure_discord_presence", {{"enabled", true}, {"shareModpackName", true}}), HoldsValue());
  EXPECT_EQ(handle->signal().version(), 2u);
  handle->with_state([](PresenceState& s) { EXPECT_EQ(s.settings, (PresenceSettings{true, true})); });

  handle->set_presence_status("connected", "Discord is showing your Kelvo activity.");
  EXPECT_EQ((*invoke("get_discord_presence_status"))["state"], "connected");
}

TEST_F(PresenceCommands, ArgumentsAreRequiredBooleans) {
  EXPECT_THAT(invoke("configure_discord_presence", {{"enabled", true}}), testing::FailsWith("shareModpackName"));
  EXPECT_THAT(invoke("configure_discord_presence", {{"enabled", "yes"}, {"shareModpackName", false}}),
              testing::FailsWith("enabled"));
  // Both calls were refused before anything was stored; "yes" is not converted to true.
  EXPECT_EQ(handle->signal().version(), 0u);
}

TEST_F(PresenceCommands, APoisonedLockAnswersTheCommandsSentences) {
  handle->poison_for_testing();
  EXPECT_THAT(invoke("configure_discord_presence", {{"enabled", true}, {"shareModpackName", false}}),
              FailsSaying("Discord presence settings are unavailable."));
  EXPECT_THAT(invoke("get_discord_presence_status"), FailsSaying("Discord presence status is unavailable."));
}

}  // namespace
}  // namespace kelvo::discord_presence
