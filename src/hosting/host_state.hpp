#pragma once
// Everything that exists while a world is hosted: the one `HostState` with
// its session, the in-memory console the window reads, the output readers
// that fill it and the host log, the "host-status" event, the task that
// watches the server process, and the stop with its forced follow-up.
//
// At most one server runs in the whole launcher. `preparing` is set for the
// length of one start; the session is present from the moment the server
// answered on its port until the watcher has seen the process end. Locks are
// taken in the order state, command channel, console, and never held while
// waiting for a process.
//
// On Linux the server is a child in a session (and process group) of its
// own, started by the one process runner. Ending its tree is SIGKILL to that
// group, sent through the process object the watcher shares, so a pid that
// was already reaped (and might be reused) is never signalled.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/command.hpp"
#include "core/guarded_mutex.hpp"
#include "core/error.hpp"
#include "core/events.hpp"
#include "core/json.hpp"
#include "diagnostics/repair_guard.hpp"
#include "platform/process.hpp"

namespace kelvo::hosting {

inline constexpr std::string_view kHostStatusEvent = "host-status";
inline constexpr std::size_t kConsoleCapacity = 600;

inline constexpr std::string_view kStateUnavailable = "The Kelvo Host state is unavailable.";
inline constexpr std::string_view kStoppedNormally = "The hosted server stopped normally";
inline constexpr std::string_view kStoppedWithError = "The hosted server stopped with an error. Check its log.";
inline constexpr std::string_view kMonitoringLost = "The hosted server process could no longer be monitored.";

// The timings a test may shorten; the defaults are the product's.
struct HostTuning {
  // How long a server has after "stop" before its tree is ended.
  std::chrono::milliseconds stop_grace{12000};
  // Readiness: at most this many rounds of a 100 ms connection attempt and a
  // 100 ms pause.
  std::uint32_t readiness_rounds = 1200;
  std::chrono::milliseconds readiness_pause{100};
  // The address a connected UDP socket is aimed at to learn this computer's
  // address on the local network (nothing is sent). A documentation address
  // (TEST-NET-1): the route lookup takes the default route like any outside
  // address would.
  std::string lan_probe_target = "192.0.2.1";
};

// {"id": 3, "stream": "server", "text": "Done (2.1s)!"}
struct HostConsoleLine {
  std::uint64_t id = 0;
  std::string stream;  // "kelvo", "server", "error", "command"
  std::string text;
};
json::Json to_json(const HostConsoleLine& line);

// The console of one server: at most 600 lines, oldest first. Ids start at 1
// and stop growing at the largest 64-bit value.
class HostConsole {
 public:
  // Appends one line; dropped when the console's lock is poisoned.
  void push(std::string_view stream, std::string text);
  // Every held line with an id above `after`, and the last id; nothing when
  // the console's lock is poisoned.
  std::optional<std::pair<std::vector<HostConsoleLine>, std::uint64_t>> after(std::uint64_t after);

  GuardedMutex& mutex_for_testing() { return mutex_; }

 private:
  GuardedMutex mutex_;
  std::deque<HostConsoleLine> lines_;
  std::uint64_t last_id_ = 0;
};

// The server's standard input. The descriptor is the channel's own.
class CommandChannel {
 public:
  explicit CommandChannel(int fd) : fd_(fd) {}
  ~CommandChannel();
  CommandChannel(const CommandChannel&) = delete;
  CommandChannel& operator=(const CommandChannel&) = delete;
  GuardedMutex& mutex() { return mutex_; }
  // Writes `bytes` whole; the caller holds `mutex()`.
  Status write_locked(std::string_view bytes);

 private:
  GuardedMutex mutex_;
  int fd_ = -1;
};

// The running server as the commands see it.
struct HostSession {
  std::string instanceId;
  std::string worldName;
  std::string lanAddress;
  std::shared_ptr<CommandChannel> commandChannel;
  std::shared_ptr<HostConsole> console;
  std::uint32_t pid = 0;
  std::uint16_t port = 0;
  // The process the watcher owns, for ending its tree.
  std::weak_ptr<platform::Process> process;
};

// {"instanceId","worldName","pid","port","lanAddress","running": true}
json::Json hosted_world_status(const HostSession& session);

// The shared state, registered once at start-up. `mutex` is the state lock
// and guards `session`; `preparing` changes only atomically, outside it.
struct HostState {
  HostState() = default;
  explicit HostState(HostTuning t) : tuning(std::move(t)) {}

  std::atomic<bool> preparing{false};
  GuardedMutex mutex;
  std::optional<HostSession> session;
  HostTuning tuning;
};

// Sends "host-status"; a failed send is ignored.
//   {"instanceId":"survival","status":"running","detail":"Hosting World on this PC",
//    "exitCode":null,"port":25565,"lanAddress":"192.168.1.20:25565"}
void emit_host_status(events::EventSink& events, std::string_view instance_id,
                      std::string_view status, std::string_view detail,
                      std::optional<std::int32_t> exit_code, std::optional<std::uint16_t> port,
                      std::optional<std::string> lan_address);

// Reads one output pipe of the server until its end, a read error or a line
// that is not UTF-8: each line goes into the host log (one write of
// "[<stream>] <line>\n" on a descriptor opened for appending, so the two
// readers never interleave inside a line) and into the console. Closes `fd`.
void read_host_server_output(int fd, std::string stream, std::shared_ptr<HostConsole> console,
                             std::filesystem::path log_path);

// Starts `read_host_server_output` on a thread of the application, then
// runs `on_end`; false when no thread could be started (the launcher is
// closing). `fd` is closed in that case too.
bool spawn_host_output_reader(AppHandle& app, int fd, std::string stream,
                              std::shared_ptr<HostConsole> console, std::filesystem::path log_path,
                              std::function<void()> on_end = {});

// Watches a started server on a thread of its own: waits for the end, lets
// go of the activity guard, removes the session when it is still this
// server's, and sends "stopped". False when no thread could be started (the
// caller then ends the server).
bool watch_hosted_server(AppHandle& app, std::shared_ptr<HostState> state,
                         std::shared_ptr<platform::Process> process,
                         diagnostics::InstanceActivityGuard guard, std::string instance_id,
                         std::uint32_t pid, std::uint16_t port);

// The four commands of a running session.
Result<json::Json> get_host_console(HostState& state, std::string_view instance_id,
                                    std::optional<std::uint64_t> after_id);
Status stop_hosted_world(AppHandle& app, const std::shared_ptr<HostState>& state,
                         std::string_view instance_id);
Result<json::Json> get_hosted_world_status(HostState& state);
Status send_host_console_command(HostState& state, std::string_view instance_id,
                                 std::string_view command);

// Ends the server of a closing launcher: asks it to stop, gives it the stop
// grace, then ends its tree. Returns once the server process has ended (or
// nothing ran).
void stop_hosted_server_for_shutdown(HostState& state);

}  // namespace kelvo::hosting
