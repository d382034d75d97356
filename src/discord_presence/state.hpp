#pragma once
// The shared presence state: what the window pushed, which games run, and
// the status the loop reports, behind one lock, with the change signal the
// loop waits on. The launch listener and the two commands write it and
// advance the signal; the loop reads it to build the activity and writes
// the status back. Nothing of it is saved.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/guarded_mutex.hpp"
#include "core/json.hpp"
#include "platform/local_ipc.hpp"

namespace kelvo::discord_presence {

// What the window shows of the service: a snake_case state and a sentence.
//   {"state": "connected", "message": "Discord is showing your Kelvo activity."}
struct PresenceStatus {
  std::string state;
  std::string message;
  bool operator==(const PresenceStatus&) const = default;
};
json::Json to_json(const PresenceStatus& status);

inline constexpr std::string_view kStateDisabled = "disabled";
inline constexpr std::string_view kStateWaiting = "waiting_for_discord";
inline constexpr std::string_view kStateConnected = "connected";
inline constexpr std::string_view kStateReconnecting = "reconnecting";
// A build without a Discord application id never connects.
inline constexpr std::string_view kStateNotConfigured = "not_configured";

inline constexpr std::string_view kMessageDisabled = "Discord activity is off.";
inline constexpr std::string_view kMessageConnected = "Discord is showing your Kelvo activity.";
inline constexpr std::string_view kMessageReconnecting = "Discord disconnected. Kelvo will reconnect automatically.";
inline constexpr std::string_view kMessageNotConfigured = "Discord presence is not set up in this build.";

inline constexpr std::string_view kSettingsUnavailable = "Discord presence settings are unavailable.";
inline constexpr std::string_view kStatusUnavailable = "Discord presence status is unavailable.";

// The options the window pushes; until it does, presence is off.
struct PresenceSettings {
  bool enabled = false;
  bool shareModpackName = false;
  bool operator==(const PresenceSettings&) const = default;
};

// One game known to run, under the instance or game id its events carry.
struct RunningGame {
  std::optional<std::string> modpackName;  // Minecraft only, already checked
  std::string displayName;
  std::uint64_t startedAt = 0;  // seconds since 1970 (0 before it)
  std::uint64_t sequence = 0;   // the highest is the game shown
};

inline constexpr std::size_t kMaxRunningGames = 16;

struct PresenceState {
  PresenceStatus status{std::string(kStateDisabled), std::string(kMessageDisabled)};
  std::map<std::string, RunningGame, std::less<>> runningGames;
  std::uint64_t launcherStartedAt = 0;
  std::uint64_t sequence = 0;  // games started so far
  PresenceSettings settings;
};

// A version counter that anyone may advance and the loop waits on. A waiter
// wakes for every advance made after it last looked; the doorbell is rung on
// every advance too, for waits on the Discord connection.
class ChangeSignal {
 public:
  std::uint64_t version() const;
  void advance();
  // Waits until the version is beyond `seen` or `deadline` has passed;
  // answers the version then.
  std::uint64_t wait_beyond(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const;
  const platform::local_ipc::Doorbell& doorbell() const { return doorbell_; }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::uint64_t version_ = 0;
  platform::local_ipc::Doorbell doorbell_;
};

// Whole seconds since 1970-01-01 UTC on the system clock; 0 before it.
std::uint64_t unix_seconds_now();

// The presence handle registered as shared state: the state, its lock and
// the change signal.
class PresenceHandle {
 public:
  explicit PresenceHandle(std::uint64_t launcher_started_at = unix_seconds_now());

  // Runs `fn` on the state under the lock; false (and `fn` not run) when the
  // lock is poisoned. An exception leaving `fn` poisons it.
  template <class F>
  bool with_state(F&& fn) {
    auto guard = mutex_.lock();
    if (!guard.has_value()) return false;
    fn(state_);
    return true;
  }

  ChangeSignal& signal() { return signal_; }

  // Stores the options; advances the signal only when one changed.
  // Poisoned: "Discord presence settings are unavailable.", nothing changed.
  Status configure(PresenceSettings settings);
  // A copy of the status. Poisoned: "Discord presence status is unavailable.".
  Result<PresenceStatus> status();
  // Replaces the status; nothing when poisoned.
  void set_presence_status(std::string_view state, std::string_view message);

  // The clock `track_launch_status` reads start times from.
  void set_wall_clock_for_testing(std::function<std::uint64_t()> clock) { wall_clock_ = std::move(clock); }
  std::uint64_t wall_clock_now() const { return wall_clock_(); }
  void poison_for_testing() { mutex_.poison_for_testing(); }

 private:
  GuardedMutex mutex_;
  PresenceState state_;
  ChangeSignal signal_;
  std::function<std::uint64_t()> wall_clock_ = unix_seconds_now;
};

// A "launch-status" payload as presence reads it: an object with
// "instanceId" and "status" text members (others ignored), or an array of
// exactly these two texts in this order.
//   {"instanceId": "survival", "status": "running", "detail": "…", "exitCode": null}
struct LaunchEvent {
  std::string instanceId;
  std::string status;
};
std::optional<LaunchEvent> read_launch_event(std::string_view payload);

// 1 to 160 bytes of ASCII letters, digits, '_' and '-'.
bool is_trackable_id(std::string_view id);

// The checked modpack name of instance `id` for the activity: "Kelvo 1.20.1"
// for the managed client profile, else the "name" of its instance record
// (read only when it is at most 65,536 bytes) through
// `sanitize_presence_name`. Any failure on the way is no name.
std::optional<std::string> read_modpack_name(const std::filesystem::path& data_folder, std::string_view id);

// Follows one "launch-status" event: "running" adds the game (keeping an
// entry already there; the oldest of 16 goes), "exited" and "failed" remove
// it, anything else changes nothing. An unreadable payload is ignored
// without a signal; every other event advances the signal, even when the
// lock is poisoned or the id is not trackable. `data_folder` is asked only
// for a Minecraft game's start.
void track_launch_status(PresenceHandle& handle, std::string_view payload,
                         const std::function<Result<std::filesystem::path>()>& data_folder);

}  // namespace kelvo::discord_presence
