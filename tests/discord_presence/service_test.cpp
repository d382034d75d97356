// The running presence service against the fake Discord on a Unix socket in
// a temporary XDG_RUNTIME_DIR, with its durations divided by 20: it
// connects, follows the launches, notices Discord going and coming back,
// reports its status and clears the activity when turned off. One test
// launches the real stand-in game and follows its real "launch-status".

#include "discord_presence/service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../launch/launch_test_kit.hpp"
#include "discord_presence/commands.hpp"
#include "launch/launch_instance.hpp"
#include "platform/local_ipc.hpp"
#include "support/app_world.hpp"
#include "support/fake_discord.hpp"
#include "support/files.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::discord_presence {
namespace {

using namespace std::chrono_literals;
using testing::DiscordHandshake;
using testing::DiscordReply;
using testing::FakeDiscord;

// Runs the whole presence service with a fake Discord at the other end of the socket and judges it
// from both ends: by what the fake received and by the status the service reports. A fixture test
// typically creates the fake, starts the service, turns presence on with push() and then sends
// launch events through the app. The service works in the background, so results are polled for,
// and a fixed sleep stands where a test must show that nothing happens. The last two tests do
// without the fixture and use the start and stop hooks and a real launch.
constexpr std::string_view kAppId = "1234567890123456789";

// The runtime folder Discord's socket is looked for in, for this test only.
class RuntimeFolder {
 public:
  RuntimeFolder() { env_.set("XDG_RUNTIME_DIR", dir_.path().string()); }
  std::filesystem::path socket(unsigned index = 0) const {
    return dir_.path() / ("discord-ipc-" + std::to_string(index));
  }
  // The platform's endpoints, less those outside this folder (a real /tmp
  // may hold anything).
  std::function<std::vector<std::string>(unsigned)> endpoints() const {
    // The closing slash keeps out a sibling folder with a longer name: "/tmp/a/" does not match
    // "/tmp/ab/discord-ipc-0".
    const std::string prefix = dir_.path().string() + "/";
    // The prefix is captured by value, so the returned function holds no reference to this object.
    return [prefix](unsigned index) {
      std::vector<std::string> out;
      for (auto& e : platform::local_ipc::discord_ipc_endpoints(index))
        if (e.starts_with(prefix)) out.push_back(e);
      return out;
    };
  }

 private:
  // Declared before env_ and so destroyed after it: the folder still exists while the environment
  // object is being taken down.
  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

PresenceOptions test_options(const RuntimeFolder& runtime, bool configured = true) {
  PresenceOptions o;
  if (configured) o.application_id = std::string(kAppId);
  // This assignment replaces the whole set of durations, so the two limits below must be set after
  // it or they would be lost.
  o.timings = PresenceTimings{}.scaled_down(20);
  // Room for a busy machine; the tests of a lost answer wait this long.
  o.timings.update_limit = 1s;
  o.timings.handshake_limit = 1s;
  o.site = {"https://kelvo.example/kelvo-icon.png", "https://kelvo.example/download"};
  o.endpoints = runtime.endpoints();
  return o;
}

std::string launch_event(std::string_view id, std::string_view status) {
  // Detail and exit code are the same for each status, even "exited", so the status word is all
  // that tells these events apart.
  return json::Json{{"instanceId", id}, {"status", status}, {"detail", ""}, {"exitCode", nullptr}}.dump();
}

// A started service on a world of its own, stopped before the world goes.
class RunningPresence : public ::testing::Test {
 protected:
  void start(bool configured = true) {
    start_discord_presence(world.app(), test_options(runtime, configured));
    // The handle is null until start() has run, and state() dereferences it, so a test must call
    // start() before it asks for a state.
    handle = world.app().state<PresenceHandle>();
  }
  // Runs after the test body, when a FakeDiscord local to that body is already destroyed. The
  // service therefore has to stop cleanly with its Discord gone.
  void TearDown() override {
    stop_discord_presence(world.app());
    world.shutdown();
  }
  void push(bool enabled, bool share = false) {
    // A failed ASSERT leaves just this helper; the test body goes on after push() returns.
    ASSERT_THAT(commands.invoke("configure_discord_presence", {{"enabled", enabled}, {"shareModpackName", share}}),
                testing::HoldsValue());
  }
  void emit(std::string_view id, std::string_view status) {
    (void)world.app().events().emit("launch-status", json::Json::parse(launch_event(id, status)));
  }
  // A poisoned lock yields a state that no test waits for, so it shows up as a timeout or a
  // mismatch instead of an exception.
  std::string state() { return handle->status().value_or(PresenceStatus{"(poisoned)", ""}).state; }
  // Looks every 10 ms, so a state held for less than that can be missed. Waiting for a passing
  // state such as "reconnecting" relies on it lasting longer.
  bool wait_for_state(std::string_view wanted, std::chrono::milliseconds timeout = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (state() == wanted) return true;
      std::this_thread::sleep_for(10ms);
    }
    // One last look, for a change that came during the final sleep.
    return state() == wanted;
  }
  // Tells what the fake received, not what the service reports, which is why tests wait for
  // "connected" separately. An empty line means that the second line of the activity is not
  // compared.
  bool shows(FakeDiscord& discord, std::string_view details, std::string_view line = {}) {
    return discord.wait_until([&] {
      return discord.last_details() == details && (line.empty() || discord.last_state() == line);
    });
  }

  // The order of these members matters: commands is built from world.app(), and runtime, declared
  // first, is destroyed last, after the world that uses its folder.
  RuntimeFolder runtime;
  testing::AppWorld world;
  testing::CommandHarness commands{world.app()};
  std::shared_ptr<PresenceHandle> handle;
};

TEST_F(RunningPresence, StartsDisabledThenConnectsAndShowsTheLauncherOnceTurnedOn) {
  FakeDiscord discord(runtime.socket());
  start();
  EXPECT_EQ(state(), "disabled");
  // With durations divided by 20, these 300 ms cover what would be 6 s of the real ones.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(discord.connections_accepted(), 0);  // nothing to show yet
  push(true);
  ASSERT_TRUE(shows(discord, "In the launcher", "Ready to play"));
  EXPECT_TRUE(wait_for_state("connected"));
  EXPECT_EQ((*commands.invoke("get_discord_presence_status"))["message"], "Discord is showing your Kelvo activity.");
  const auto handshake = discord.handshakes().at(0);
  EXPECT_EQ(handshake, (json::Json{{"client_id", "1234567890123456789"}, {"v", 1}}));
  // Frame 0 is the handshake, so frame 1 is the first activity update.
  const auto update = json::Json::parse(discord.frames().at(1).payload);
  EXPECT_EQ(update["args"]["pid"], ::getpid());
  EXPECT_EQ(update["args"]["activity"]["assets"]["large_image"], "https://kelvo.example/kelvo-icon.png");
}

TEST_F(RunningPresence, WithoutDiscordItWaitsAndFindsDiscordOnceItStarts) {
  start();
  push(true);
  // The fake is created after this wait, so the service has already found no Discord and must
  // discover the socket by trying again, with no event or setting to prompt it.
  ASSERT_TRUE(wait_for_state("waiting_for_discord"));
  EXPECT_EQ(handle->status()->message, "Open the Discord desktop app to show your activity.");
  // Discord in its Flatpak folder this time.
  FakeDiscord discord(runtime.socket().parent_path() / "app/com.discordapp.Discord/discord-ipc-0");
  ASSERT_TRUE(shows(discord, "In the launcher"));
  EXPECT_TRUE(wait_for_state("connected"));
}

TEST_F(RunningPresence, ShowsTheGameStartedLastWithItsModpackNameAndTheLauncherAfter) {
  FakeDiscord discord(runtime.socket());
  // Written before "running" is sent, because the name is read from the record when the game is
  // tracked. The spaces inside the quotes check that the name is trimmed.
  testing::put(world.instance("survival") / "kelvo-instance.json", R"({"name": " Skyblock Adventures "})");
  start();
  push(true);
  ASSERT_TRUE(shows(discord, "In the launcher"));
  emit("survival", "running");
  ASSERT_TRUE(shows(discord, "Minecraft", "Playing with Kelvo"));
  // No new launch event follows, so turning on sharing must by itself update the activity of the
  // game already running.
  push(true, true);
  ASSERT_TRUE(shows(discord, "Minecraft", "Skyblock Adventures"));
  emit("btd6", "running");
  ASSERT_TRUE(shows(discord, "Bloons TD 6", "Playing with Kelvo"));
  // The game started last has ended, so the display falls back to "survival", which is still
  // running, and not to the launcher.
  emit("btd6", "exited");
  ASSERT_TRUE(shows(discord, "Minecraft", "Skyblock Adventures"));
  emit("survival", "exited");
  ASSERT_TRUE(shows(discord, "In the launcher", "Ready to play"));
  // Each change of activity went over the first connection; changing what is shown must not
  // reconnect.
  EXPECT_EQ(discord.connections_accepted(), 1);
}

TEST_F(RunningPresence, ALostAcknowledgementReconnectsAndAFrameOverTheLimitToo) {
  FakeDiscord discord(runtime.socket());
  // The first update gets no answer, so the service waits out the 1 s update_limit and then gives
  // up the connection.
  discord.script_replies({DiscordReply::silent});
  start();
  push(true);
  ASSERT_TRUE(wait_for_state("reconnecting"));
  EXPECT_EQ(handle->status()->message, "Discord disconnected. Kelvo will reconnect automatically.");
  // A stall of a busy machine beyond the update limit is one more lost
  // answer and one more honest reconnect, so the counts are lower bounds.
  ASSERT_TRUE(discord.wait_until([&] { return discord.connections_accepted() >= 2; }));
  ASSERT_TRUE(shows(discord, "In the launcher"));
  EXPECT_TRUE(wait_for_state("connected"));

  const auto before = discord.connections_accepted();
  // Scripted after "connected" was seen, so that it meets the update caused by the next event and
  // not an earlier one.
  discord.script_replies({DiscordReply::oversized_frame});
  emit("survival", "running");
  ASSERT_TRUE(wait_for_state("reconnecting"));
  ASSERT_TRUE(discord.wait_until([&] { return discord.connections_accepted() > before; }));
  ASSERT_TRUE(shows(discord, "Minecraft"));
}

TEST_F(RunningPresence, PingsDuringAnUpdateAreAnsweredAndAWrongHandshakeIsRetried) {
  FakeDiscord discord(runtime.socket());
  discord.script_handshakes({DiscordHandshake::wrong_event});
  discord.script_replies({DiscordReply::ping_then_acknowledge});
  start();
  push(true);
  // A failed handshake leads back to "waiting_for_discord" and not to "reconnecting", which is
  // reported after an established connection is lost.
  ASSERT_TRUE(wait_for_state("waiting_for_discord"));
  ASSERT_TRUE(shows(discord, "In the launcher"));
  // One connection for the wrong handshake and one for the good one. The ping during the update
  // must not cost a third.
  EXPECT_EQ(discord.connections_accepted(), 2);
  ASSERT_TRUE(discord.wait_until([&] { return discord.pongs().size() == 1; }));
  // Compares contents as well as number: a pong has to carry back what its ping held.
  EXPECT_EQ(discord.pongs(), discord.pings());
  EXPECT_TRUE(wait_for_state("connected"));
}

TEST_F(RunningPresence, SurvivesARestartOfDiscordWhileTheLauncherRuns) {
  FakeDiscord discord(runtime.socket());
  start();
  push(true);
  ASSERT_TRUE(shows(discord, "In the launcher"));
  discord.stop();
  // Noticed at the next refresh at the latest.
  ASSERT_TRUE(wait_for_state("reconnecting"));
  // The lost connection is reported first; the retry then finds no socket, and the state moves on
  // to waiting.
  ASSERT_TRUE(wait_for_state("waiting_for_discord"));
  discord.start();
  emit("survival", "running");
  ASSERT_TRUE(shows(discord, "Minecraft"));
  EXPECT_TRUE(wait_for_state("connected"));
  // One connection before the restart and one after it; attempts made while the fake was stopped
  // are not accepted and so not counted.
  EXPECT_EQ(discord.connections_accepted(), 2);
}

TEST_F(RunningPresence, TurningItOffClearsTheActivityClosesThePipeAndSendsNothingMore) {
  FakeDiscord discord(runtime.socket());
  start();
  push(true);
  ASSERT_TRUE(shows(discord, "In the launcher"));
  push(false);
  // Turning off sends one more update whose activity is null, so Discord drops the display before
  // the pipe closes.
  ASSERT_TRUE(discord.wait_until([&] { return !discord.activities().empty() && discord.activities().back().is_null(); }));
  ASSERT_TRUE(discord.wait_until([&] { return discord.connections_open() == 0; }));
  EXPECT_TRUE(wait_for_state("disabled"));
  // Counted after the connection has closed, so the clearing update is already included and a
  // later frame would stand out.
  const auto seen = discord.frames().size();
  emit("survival", "running");
  // At a twentieth of the real durations, 1 s covers 20 s, time enough for a periodic update to
  // show itself.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(discord.frames().size(), seen);
  EXPECT_EQ(discord.connections_accepted(), 1);
}

TEST_F(RunningPresence, ABuildWithoutAnApplicationIdNeverConnects) {
  FakeDiscord discord(runtime.socket());
  start(/*configured=*/false);
  push(true);
  ASSERT_TRUE(wait_for_state("not_configured"));
  EXPECT_EQ(handle->status()->message, "Discord presence is not set up in this build.");
  emit("survival", "running");
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(discord.connections_accepted(), 0);
  // Off takes precedence over a missing application id: the state becomes "disabled" and no longer
  // "not_configured".
  push(false);
  EXPECT_TRUE(wait_for_state("disabled"));
}

TEST(PresenceSettings, TheApplicationIdComesFromTheEnvironmentOrTheSettingsFile) {
  testing::TempDir data;
  testing::ScopedEnv env;
  // The machine running the test may have this variable set, which would hide the settings file.
  env.unset("KELVO_DISCORD_APPLICATION_ID");
  EXPECT_EQ(configured_application_id(data.path()), std::nullopt);
  data.write("kelvo-settings.json", R"({"discordApplicationId": "1234567890123456789"})");
  EXPECT_EQ(configured_application_id(data.path()), "1234567890123456789");
  env.set("KELVO_DISCORD_APPLICATION_ID", "98765432109876543");
  EXPECT_EQ(configured_application_id(data.path()), "98765432109876543");
  // The file still holds a valid id here, yet the answer is nothing: a malformed variable does not
  // fall back to the file.
  env.set("KELVO_DISCORD_APPLICATION_ID", "not-an-id");
  EXPECT_EQ(configured_application_id(data.path()), std::nullopt);
  env.unset("KELVO_DISCORD_APPLICATION_ID");
  // The same digits as a JSON number are refused; the id has to be a string.
  data.write("kelvo-settings.json", R"({"discordApplicationId": 1234567890123456789})");
  EXPECT_EQ(configured_application_id(data.path()), std::nullopt);

  // The shortest and longest ids accepted, 17 and 20 digits. The refused list has 16 and 21
  // digits, a leading zero, a letter and a leading space.
  for (const char* id : {"12345678901234567", "12345678901234567890"}) EXPECT_TRUE(is_application_id(id)) << id;
  for (const char* id : {"", "1234567890123456", "123456789012345678901", "0123456789012345678",
                         "12345678901234567a", " 1234567890123456789"})
    EXPECT_FALSE(is_application_id(id)) << id;
}

TEST(PresenceStartHook, StartsTheServiceThatTheStopHookEnds) {
  RuntimeFolder runtime;
  testing::AppWorld world;
  testing::ScopedEnv env;
  // Set before start(), since the hook takes no options and finds the id in the environment.
  env.set("KELVO_DISCORD_APPLICATION_ID", std::string(kAppId));
  ASSERT_TRUE(start(world.app()).has_value());
  auto handle = world.app().state<PresenceHandle>();
  ASSERT_NE(handle, nullptr);
  // The real endpoints and durations: the socket in the runtime folder is found.
  FakeDiscord discord(runtime.socket());
  ASSERT_TRUE(handle->configure({true, false}).has_value());
  EXPECT_TRUE(discord.wait_until([&] { return discord.last_details() == "In the launcher"; }));
  // The hook uses the real durations, so this shows that stopping interrupts a wait instead of
  // sitting through it. The 5 s cover both the stop and the world's shutdown.
  const auto began = std::chrono::steady_clock::now();
  stop(world.app());
  world.shutdown();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

// ---- A real game ------------------------------------------------------------------

TEST(PresenceWithALaunch, ShowsMinecraftWhileTheStandInGameRunsAndTheLauncherAfterItsEnd) {
  testing::StandInJava::get();
  RuntimeFolder runtime;
  FakeDiscord discord(runtime.socket());
  launch::testkit::LaunchWorld world;
  world.publish_game();
  world.sign_in();
  start_discord_presence(world.app(), test_options(runtime));
  auto handle = world.app().state<PresenceHandle>();
  ASSERT_TRUE(handle->configure({true, true}).has_value());
  ASSERT_TRUE(discord.wait_until([&] { return discord.last_details() == "In the launcher"; }));

  testing::put(world.instance("adventure") / "kelvo-instance.json",
               R"({"name": "Adventure Pack", "gameVersion": "1.20.1", "loader": "vanilla"})");
  // The game stays alive until a file named release-game appears in its instance folder, so the
  // test decides how long there is an activity to observe.
  world.script("adventure", "wait-for=release-game\n");
  auto launched = launch::launch_instance(world.app(), *world.auth_state,
                                          launch::LaunchRequest{"adventure", "1.20.1", "vanilla", 2, std::nullopt});
  ASSERT_THAT(launched, testing::HoldsValue());
  // A generous limit, because a real launch has to get as far as "running" first.
  EXPECT_TRUE(discord.wait_until([&] {
    return discord.last_details() == "Minecraft" && discord.last_state() == "Adventure Pack";
  }, 60s));

  testing::put(world.instance("adventure") / "release-game", "");
  ASSERT_FALSE(world.wait_for_end("adventure").is_null());
  EXPECT_TRUE(discord.wait_until([&] { return discord.last_details() == "In the launcher"; }, 60s));
  // There is no fixture here to do this, and the service must end before the world is destroyed at
  // the end of the scope.
  stop_discord_presence(world.app());
}

}  // namespace
}  // namespace kelvo::discord_presence
