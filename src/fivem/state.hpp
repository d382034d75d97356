#pragma once
// What every part of the FiveM feature stands on: the FiveM folder in the
// launcher data folder, the server settings kept in its `settings.json`, the
// shared `FiveMState` (the running server, its console, the address it was
// started on, the port of the last start) and the resource name rules.
//
// Each part of the state has a mutex of its own; where several are held,
// `child` is always taken first. A mutex whose holder failed mid-change is
// poisoned and every command that finds it so answers kPoisonedLock.
//
// The settings file is replaced as a whole through the one atomic writer
// (a unique temporary beside it, renamed over it) with mode 0600, since it
// holds the server's registration key. Every read-change-write of the file
// runs under `settings`, so a resource switch and an unlock-all change made
// at the same moment never drop each other's change.

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/guarded_mutex.hpp"
#include "core/json.hpp"
#include "platform/process.hpp"

namespace kelvo::fivem {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";
inline constexpr std::string_view kFreeplayResource = "kelvo_freeplay";
inline constexpr std::string_view kScreenshotResource = "kelvo_screenshot";
inline constexpr std::size_t kConsoleCapacity = 500;
inline constexpr std::string_view kHostStatusEvent = "fivem-host-status";
inline constexpr std::string_view kInstallProgressEvent = "fivem-install-progress";

struct FiveMSettings {
  std::string name = "Kelvo Friends";
  std::uint16_t port = 30120;
  std::uint16_t maxPlayers = 8;
  std::string licenseKey;
  std::vector<std::string> enabledResources;
  bool unlockAll = false;
};

// The six keys in table order; `unlockAll` may be missing (false). The
// array form of five or six values in field order is accepted too.
Result<FiveMSettings> read_fivem_settings(const json::Value& value);
json::Json to_json(const FiveMSettings& settings);
// The file's text: two-space indentation, no line feed at the end.
std::string settings_file_text(const FiveMSettings& settings);

// The first failing check's sentence, in the order name, port and slots,
// key, resources.
Status validate_fivem_settings(const FiveMSettings& settings);

bool is_valid_resource_name(std::string_view name);
bool is_user_resource_name(std::string_view name);

// The timings and probes a test may point elsewhere; the defaults are the
// product's.
struct FiveMTuning {
  // The address a UDP socket is connected to (nothing is sent) to learn the
  // route's local address: a public DNS resolver.
  std::string lan_probe_target = "1.1.1.1";
  // The Tailscale program: looked up on PATH by this name.
  std::string tailscale_program = "tailscale";
};

// One line of FXServer's console or of the launcher's notes.
class FiveMConsole {
 public:
  // Appends one line, dropping the oldest beyond 500; a poisoned lock drops
  // the line.
  void push(std::string line);
  // A copy, oldest first; nothing when the lock is poisoned.
  std::optional<std::vector<std::string>> lines();
  GuardedMutex& mutex_for_testing() { return mutex_; }

 private:
  GuardedMutex mutex_;
  std::deque<std::string> lines_;
};

// The running FXServer: the process (its group is ended on stop) and its
// standard input.
struct FiveMChild {
  std::shared_ptr<platform::Process> process;
  int stdin_fd = -1;  // owned; -1 when the process has no input
  ~FiveMChild();
  FiveMChild() = default;
  FiveMChild(const FiveMChild&) = delete;
  FiveMChild& operator=(const FiveMChild&) = delete;
  FiveMChild(FiveMChild&& other) noexcept;
  FiveMChild& operator=(FiveMChild&& other) noexcept;
  // Writes all of `bytes`; the system's sentence on failure.
  Status write_input(std::string_view bytes);
  void close_input();
};

struct FiveMEndpoint {
  std::string address;
  bool via_tailscale = false;
};

struct FiveMState {
  GuardedMutex child_mutex;
  std::optional<FiveMChild> child;

  FiveMConsole console;

  GuardedMutex endpoint_mutex;
  std::optional<FiveMEndpoint> endpoint;

  GuardedMutex port_mutex;
  std::uint16_t port = 0;

  // Held for each read-change-write of settings.json (after `child`).
  GuardedMutex settings_mutex;

  // Set for the length of one start, so two starts at once cannot both pass
  // the running check and leave one server without a record.
  std::atomic<bool> starting{false};

  FiveMTuning tuning;
};

// The state the start-up registered; a handle without one (a test's) gets
// one on first use.
std::shared_ptr<FiveMState> fivem_state(AppHandle& app);

// `fivem` in the launcher data folder; created by nobody here.
Result<std::filesystem::path> resolve_fivem_folder(AppHandle& app);

// The stored settings, or the defaults when there is no file. Not validated.
Result<FiveMSettings> load_fivem_settings(AppHandle& app);
// Validates, then writes atomically with mode 0600. The caller holds
// `settings_mutex` when it read the settings it changes.
Status store_fivem_settings(AppHandle& app, const FiveMSettings& settings);

// Runs `change` on the loaded settings and stores them, all under
// `settings_mutex`; the stored settings.
Result<FiveMSettings> update_fivem_settings(AppHandle& app, FiveMState& state,
                                           const std::function<Status(FiveMSettings&)>& change);

void push_fivem_console_line(FiveMState& state, std::string line);

// save_fivem_settings: validates and stores; the stored settings.
Result<FiveMSettings> save_fivem_settings(AppHandle& app, FiveMState& state, const FiveMSettings& settings);
// set_fivem_unlock_all: tells a running server at once, then stores.
Result<FiveMSettings> set_fivem_unlock_all(AppHandle& app, FiveMState& state, bool enabled);

}  // namespace kelvo::fivem
