#pragma once
// The presence service: its start-up (the shared handle, the launch
// listener, the loop) and the one long-lived loop that keeps Discord's
// picture of the launcher current. The loop runs on a thread of its own
// (AppHandle::spawn_thread), so it never holds a worker of the pool, and
// races its waits on the Discord connection against the change signal
// through the signal's doorbell. Discord being absent is an ordinary state;
// nothing here can stop the launcher.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "discord_presence/activity.hpp"
#include "discord_presence/loop_step.hpp"
#include "discord_presence/state.hpp"

namespace kelvo::discord_presence {

// The environment variable and the launcher settings member that hold the
// launcher's Discord application id; no build carries one.
inline constexpr const char* kApplicationIdVariable = "KELVO_DISCORD_APPLICATION_ID";
inline constexpr std::string_view kApplicationIdSetting = "discordApplicationId";

// A Discord application id: 17 to 20 decimal digits without a leading zero.
bool is_application_id(std::string_view id);

// The configured application id (the environment first, then the settings
// file in `data_folder`); nothing when neither holds a valid one.
std::optional<std::string> configured_application_id(const std::filesystem::path& data_folder);

struct PresenceOptions {
  std::optional<std::string> application_id;  // none: the loop never connects
  PresenceTimings timings;
  ActivitySite site = launcher_activity_site();
  // The endpoints of Discord's pipe `index`, in the order to try.
  std::function<std::vector<std::string>(unsigned index)> endpoints;
};

// The options of this installation: the configured application id, the
// platform's endpoints and the default durations (in test builds divided by
// $KELVO_TEST_PRESENCE_TIME_DIVISOR when set).
PresenceOptions configured_presence_options(const std::filesystem::path& data_folder);

// The running service, registered as shared state beside the handle so that
// the stop hook finds it.
class PresenceService {
 public:
  PresenceService(std::shared_ptr<PresenceHandle> handle, PresenceOptions options);
  // Runs the loop until `stop`; the caller gives it a thread.
  void run();
  // Ends the loop at its next waiting point (a wait on Discord is abandoned);
  // the connection is then released without a goodbye.
  void stop();
  bool stopping() const { return stopping_.load(); }

  std::uint64_t launch_listener = 0;  // the event bus id, for stop

 private:
  std::shared_ptr<PresenceHandle> handle_;
  PresenceOptions options_;
  std::atomic<bool> stopping_{false};
};

// Start-up: creates the handle (the launcher's start time read now) and
// registers it, registers the listener of "launch-status", and starts the
// loop. Cannot fail: without a thread the service stays "disabled".
void start_discord_presence(AppHandle& app, PresenceOptions options);
// Shut-down: removes the listener and ends the loop.
void stop_discord_presence(AppHandle& app);

}  // namespace kelvo::discord_presence
