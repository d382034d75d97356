/*
 * Keeps the state shared by the window's settings, the launch listener and the loop. Writers
 * change it through with_state and advance the signal after the lock is released; the loop wakes,
 * notes the version and reads the state. Launch events are parsed, checked and, for a starting
 * Minecraft game, given a modpack name from the instance record before the lock is taken, so file
 * access never blocks other users of the state. A poisoned lock turns into an error or a skipped
 * write instead of an exception.
 */
#include "discord_presence/state.hpp"

#include <array>

#include "core/fs.hpp"
#include "discord_presence/activity.hpp"
#include "discord_presence/names.hpp"
#include "instances/instance_dirs.hpp"
#include "instances/instance_record.hpp"

namespace kelvo::discord_presence {

namespace {

constexpr std::size_t kMaxTrackedIdBytes = 160;
constexpr std::uint64_t kMaxInstanceRecordBytes = 65536;
constexpr std::string_view kManagedProfileName = "Kelvo 1.20.1";

}  // namespace

json::Json to_json(const PresenceStatus& status) {
  json::Json j = json::Json::object();
  j["state"] = status.state;
  j["message"] = status.message;
  return j;
}

// ---- ChangeSignal ------------------------------------------------------------

std::uint64_t ChangeSignal::version() const {
  std::lock_guard lock(mutex_);
  return version_;
}

void ChangeSignal::advance() {
  {
    // The version changes under the mutex, so a waiter cannot check the old value and then fall
    // asleep past the notification. The lock is released before notifying, so that a woken waiter
    // can take it straight away.
    std::lock_guard lock(mutex_);
    ++version_;
  }
  changed_.notify_all();
  doorbell_.ring();
}

std::uint64_t ChangeSignal::wait_beyond(std::uint64_t seen, std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  // Returns at once if the version is already beyond `seen`, and the predicate absorbs spurious
  // wake-ups. After a timeout the answer may equal `seen`, which is how the caller tells a timeout
  // from a change.
  changed_.wait_until(lock, deadline, [&] { return version_ > seen; });
  return version_;
}

std::uint64_t unix_seconds_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A time before 1970 is negative and would turn into a huge number in the unsigned cast.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// ---- PresenceHandle ----------------------------------------------------------

PresenceHandle::PresenceHandle(std::uint64_t launcher_started_at) { state_.launcherStartedAt = launcher_started_at; }

Status PresenceHandle::configure(PresenceSettings settings) {
  bool changed = false;
  const bool usable = with_state([&](PresenceState& state) {
    changed = state.settings != settings;
    state.settings = settings;
  });
  if (!usable) return fail(std::string(kSettingsUnavailable));
  // Pushing the same options again wakes nobody, and so does not interrupt an update under way.
  if (changed) signal_.advance();
  return ok();
}

Result<PresenceStatus> PresenceHandle::status() {
  PresenceStatus copy;
  if (!with_state([&](PresenceState& state) { copy = state.status; })) return fail(std::string(kStatusUnavailable));
  return copy;
}

void PresenceHandle::set_presence_status(std::string_view state_word, std::string_view message) {
  // The signal is deliberately not advanced: the loop itself calls this between its steps, and an
  // advance would interrupt its own next wait on Discord.
  with_state([&](PresenceState& state) {
    state.status.state = std::string(state_word);
    state.status.message = std::string(message);
  });
}

// ---- Following the launches --------------------------------------------------

std::optional<LaunchEvent> read_launch_event(std::string_view payload) {
  auto doc = json::parse(payload);
  if (!doc.has_value()) return std::nullopt;
  static constexpr std::array<std::string_view, 2> kFields{"instanceId", "status"};
  // Other members (detail, exit code, crash help) are not read.
  auto record = doc->root().as_record_or_array(kFields);
  if (!record.has_value()) return std::nullopt;
  auto id = record->req_string("instanceId");
  auto status = record->req_string("status");
  if (!id.has_value() || !status.has_value()) return std::nullopt;
  return LaunchEvent{std::move(*id), std::move(*status)};
}

bool is_trackable_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxTrackedIdBytes) return false;
  for (char c : id)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  return true;
}

std::optional<std::string> read_modpack_name(const std::filesystem::path& data_folder, std::string_view id) {
  // Answered before the folder is looked at, so the managed profile has a name even when no data
  // folder could be resolved.
  if (id == instances::kManagedProfileId) return std::string(kManagedProfileName);
  // The permitted characters include neither a separator nor a dot, so the id can only be a single
  // folder name below the instances folder.
  if (data_folder.empty() || !is_trackable_id(id)) return std::nullopt;
  const auto record = data_folder / std::string(instances::kInstancesFolder) / std::string(id) /
                      std::string(instances::kInstanceRecordFile);
  // The size is checked before a byte is read; links are not followed.
  auto bytes = fs::read_capped(record, kMaxInstanceRecordBytes);
  if (!bytes.has_value()) return std::nullopt;
  auto doc = json::parse(*bytes);
  if (!doc.has_value()) return std::nullopt;
  auto members = doc->root().as_map();
  if (!members.has_value()) return std::nullopt;
  std::optional<std::string> name;
  for (const auto& [key, value] : *members) {
    if (key != "name") continue;
    auto text = value.as_string();
    // There is no early exit: if several members are called "name", the last one decides, and a
    // last one that is not text discards an earlier text.
    name = text.has_value() ? std::optional<std::string>(std::move(*text)) : std::nullopt;
  }
  if (!name.has_value()) return std::nullopt;
  return sanitize_presence_name(*name);
}

void track_launch_status(PresenceHandle& handle, std::string_view payload,
                         const std::function<Result<std::filesystem::path>()>& data_folder) {
  auto event = read_launch_event(payload);
  if (!event.has_value()) return;
  const bool trackable = is_trackable_id(event->instanceId);
  const std::string display = game_display_name(event->instanceId);

  // The record is read before the lock is taken.
  std::optional<std::string> modpack_name;
  // A repeated "running" also reads the record, since whether the game is already known is only
  // checked under the lock; the name read is then dropped.
  if (trackable && event->status == "running" && display == kMinecraft) {
    std::filesystem::path folder;
    if (data_folder) {
      if (auto resolved = data_folder(); resolved.has_value()) folder = *resolved;
    }
    if (event->instanceId == instances::kManagedProfileId || !folder.empty())
      modpack_name = read_modpack_name(folder, event->instanceId);
  }
  const std::uint64_t now = handle.wall_clock_now();

  try {
    handle.with_state([&](PresenceState& state) {
      // An id that cannot be tracked changes nothing here, but the signal below still advances.
      if (!trackable) return;
      if (event->status == "exited" || event->status == "failed") {
        state.runningGames.erase(event->instanceId);
        return;
      }
      if (event->status != "running") return;
      // A second "running" keeps the game's first start, name and place.
      if (state.runningGames.contains(event->instanceId)) return;
      // Raised before the entry is made, so the newest game holds the highest number. Start times
      // could not give this order, as two games may start within the same second.
      ++state.sequence;
      // With the games numbered 1 to 16 still running, the 17th start removes number 1 and the
      // count returns to 16. The map is ordered by id, so finding the oldest takes a full scan.
      if (state.runningGames.size() >= kMaxRunningGames) {
        auto oldest = state.runningGames.begin();
        for (auto it = state.runningGames.begin(); it != state.runningGames.end(); ++it)
          if (it->second.sequence < oldest->second.sequence) oldest = it;
        state.runningGames.erase(oldest);
      }
      state.runningGames.emplace(event->instanceId,
                                 RunningGame{std::move(modpack_name), display, now, state.sequence});
    });
  } catch (...) {
    // The guard poisoned the lock; the state is not trusted from here on,
    // and the loop still learns that something happened.
  }
  // Comes after the state is stored and the lock released, so a loop woken by it finds the new
  // state and is not held up by this thread.
  handle.signal().advance();
}

}  // namespace kelvo::discord_presence
