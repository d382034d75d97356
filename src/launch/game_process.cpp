#include "launch/game_process.hpp"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <memory>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "core/progress.hpp"
#include "diagnostics/crash_help.hpp"
#include "diagnostics/redaction.hpp"
#include "instances/file_names.hpp"
#include "platform/process.hpp"

namespace kelvo::launch {

namespace stdfs = std::filesystem;

namespace {

// A line longer than this is written in pieces, each checked on its own.
constexpr std::size_t kMaxLogLine = 64 * 1024;
// After the game has ended, output still buffered (or written by a child it
// left behind) is copied for at most this long.
constexpr auto kDrainAfterExit = std::chrono::seconds(2);

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a full disk must not stop the game or its monitor
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Copies the game's output into the log line by line.
class LogPump {
 public:
  LogPump(int log_fd, std::vector<std::string> secrets)
      : log_fd_(log_fd), secrets_(std::move(secrets)) {}

  void feed(std::string_view chunk) {
    pending_.append(chunk);
    std::size_t start = 0;
    while (true) {
      const auto nl = pending_.find('\n', start);
      if (nl == std::string::npos) break;
      emit(std::string_view(pending_).substr(start, nl - start), true);
      start = nl + 1;
    }
    pending_.erase(0, start);
    while (pending_.size() >= kMaxLogLine) {
      emit(std::string_view(pending_).substr(0, kMaxLogLine), true);
      pending_.erase(0, kMaxLogLine);
    }
  }

  void finish() {
    if (!pending_.empty()) emit(pending_, false);
    pending_.clear();
  }

 private:
  void emit(std::string_view line, bool newline) {
    std::string out = launch_log_line(line, secrets_);
    if (newline) out.push_back('\n');
    write_all(log_fd_, out);
  }

  int log_fd_;
  std::vector<std::string> secrets_;
  std::string pending_;
};

// Everything the monitor holds for one running game.
struct Watch {
  explicit Watch(AppHandle& handle) : app(handle) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  AppHandle& app;
  std::unique_ptr<platform::Process> process;
  int log_fd = -1;
  std::optional<diagnostics::InstanceActivityGuard> lease;
  std::optional<instances::SharedSettingsSession> session;
  std::string instance_id;
  std::string game_version;
  std::string loader;
  stdfs::path instance_dir;
  diagnostics::LaunchClock::time_point launch_start;
  std::vector<std::string> secrets;
  // Set once "running" has been sent, so the end never overtakes it.
  std::mutex announced_mutex;
  std::condition_variable announced_cv;
  bool announced = false;

  void announce() {
    std::lock_guard lock(announced_mutex);
    announced = true;
    announced_cv.notify_all();
  }
  void wait_announced() {
    std::unique_lock lock(announced_mutex);
    announced_cv.wait(lock, [&] { return announced; });
  }

  ~Watch() {
    if (log_fd >= 0) ::close(log_fd);
  }
};

// Copies output until the pipe ends, or until shortly after the game ended
// when a child it left behind keeps the pipe open. Answers the exit status.
platform::ExitStatus pump_until_exit(Watch& watch) {
  LogPump pump(watch.log_fd, watch.secrets);
  const int fd = watch.process->stdout_fd();
  std::optional<std::chrono::steady_clock::time_point> drain_until;
  char chunk[16384];
  while (fd >= 0) {
    if (drain_until && std::chrono::steady_clock::now() >= *drain_until) break;
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, drain_until ? 50 : 200);
    if (r < 0 && errno != EINTR) break;
    if (r > 0) {
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;  // every writer has closed the pipe
      pump.feed(std::string_view(chunk, static_cast<std::size_t>(n)));
      continue;
    }
    if (r == 0 && drain_until) break;  // the game is gone and nothing more came
    if (!drain_until && watch.process->wait_for(std::chrono::milliseconds(0)))
      drain_until = std::chrono::steady_clock::now() + kDrainAfterExit;
  }
  pump.finish();
  return watch.process->wait();
}

void watch_minecraft_process(const std::shared_ptr<Watch>& watch) {
  auto& events = watch->app.events();
  platform::ExitStatus status;
  try {
    status = pump_until_exit(*watch);
  } catch (...) {
    status = {};
  }
  watch->lease.reset();
  watch->wait_announced();
  if (!status.code && !status.signal) {
    emit_launch_status(events, watch->instance_id, "failed", kMonitoringStopped);
    return;
  }
  const std::int32_t exit_code = status.reported_code();
  json::Json crash_help(nullptr);
  try {
    if (exit_code == 0) {
      if (watch->session) {
        auto captured = instances::capture_shared_settings(std::move(*watch->session));
        watch->session.reset();
        if (!captured.has_value())
          (void)events.emit(kSettingsWarningEvent, json::Json(captured.error().message));
      }
    } else {
      crash_help = diagnostics::serialize_crash_help(diagnostics::save_crash_help(
          watch->instance_dir, watch->game_version, watch->loader, exit_code, watch->launch_start));
    }
  } catch (...) {
    crash_help = nullptr;
  }
  (void)events.emit(kLaunchStatusEvent, launch_end_event(watch->instance_id, exit_code, crash_help));
  watch->session.reset();
}

}  // namespace

json::Json to_json(const LaunchStatusEvent& event) {
  json::Json out = json::Json::object();
  out["instanceId"] = event.instanceId;
  out["status"] = event.status;
  out["detail"] = event.detail;
  out["exitCode"] = event.exitCode ? json::Json(*event.exitCode) : json::Json(nullptr);
  return out;
}

void emit_launch_status(events::EventSink& events, std::string_view instance_id,
                        std::string_view status, std::string_view detail,
                        std::optional<std::int32_t> exit_code) {
  const LaunchStatusEvent event{std::string(instance_id), std::string(status), std::string(detail),
                                exit_code};
  (void)events.emit(kLaunchStatusEvent, to_json(event));
}

json::Json launch_end_event(std::string_view instance_id, std::int32_t exit_code,
                            const json::Json& crash_help) {
  json::Json out = json::Json::object();
  out["crashHelp"] = crash_help;
  out["detail"] = std::string(exit_code == 0 ? kClosedNormally : kClosedWithError);
  out["exitCode"] = exit_code;
  out["instanceId"] = std::string(instance_id);
  out["status"] = "exited";
  return out;
}

json::Json to_json(const LaunchResult& result) {
  json::Json out = json::Json::object();
  out["pid"] = result.pid;
  out["versionId"] = result.versionId;
  out["loader"] = result.loader;
  out["logPath"] = result.logPath;
  return out;
}

std::string launch_log_line(std::string_view line, std::span<const std::string> secrets) {
  for (const auto& secret : secrets) {
    if (!secret.empty() && line.find(secret) != std::string_view::npos)
      return std::string(diagnostics::kRedactedLine);
  }
  // Only whole-line replacements apply: the word masking of crash-help
  // evidence would take the paths and addresses a player needs out of the log.
  if (diagnostics::redact_sensitive_log_line(line) == diagnostics::kRedactedLine)
    return std::string(diagnostics::kRedactedLine);
  return std::string(line);
}

Result<StartedGame> start_game_process(AppHandle& app, GameLaunch launch,
                                       diagnostics::InstanceActivityGuard lease,
                                       std::optional<instances::SharedSettingsSession> session) {
  auto& events = app.events();
  const stdfs::path logs = launch.instance_dir / kLogsFolder;
  std::error_code ec;
  stdfs::create_directories(logs, ec);
  if (ec || !stdfs::is_directory(logs, ec)) return fail("The Minecraft log folder could not be created.");

  const stdfs::path log_path = logs / kLaunchLogName;
  const auto launch_start = diagnostics::LaunchClock::now();
  stdfs::remove(launch.instance_dir / kCrashHelpFileName, ec);

  // Appending after the truncation keeps an earlier game of this instance,
  // still running, from leaving a hole of zero bytes when it writes again.
  const int log_fd = ::open(log_path.c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY,
                            0644);
  if (log_fd < 0) return fail("The Minecraft log file could not be created.");

  progress::emit_download_progress(events, launch.progress_id, 98, "Starting Minecraft");

  platform::ProcessOptions options;
  options.program = launch.java;
  options.args = std::move(launch.jvm_arguments);
  options.args.push_back(launch.main_class);
  for (auto& a : launch.game_arguments) options.args.push_back(std::move(a));
  options.cwd = launch.instance_dir;
  options.new_session = true;
  options.stdout_mode = platform::Output::pipe;
  options.stderr_mode = platform::Output::merge_into_stdout;
  auto process = platform::Process::start(options);
  if (!process.has_value()) {
    ::close(log_fd);
    Error e("Minecraft could not be started.");
    e.add_context(process.error().message);
    return fail(std::move(e));
  }

  const auto pid = static_cast<std::uint32_t>((*process)->pid());
  auto watch = std::make_shared<Watch>(app);
  watch->process = std::move(*process);
  watch->log_fd = log_fd;
  watch->lease.emplace(std::move(lease));
  watch->session = std::move(session);
  watch->instance_id = launch.instance_id;
  watch->game_version = launch.game_version;
  watch->loader = launch.loader;
  watch->instance_dir = launch.instance_dir;
  watch->launch_start = launch_start;
  watch->secrets = std::move(launch.secrets);
  if (!app.spawn_thread([watch] { watch_minecraft_process(watch); })) {
    // Without its monitor nobody would read the game's output or report its
    // end: the launcher is closing, so the game does not stay.
    watch->process->kill_tree();
    return fail("Minecraft could not be started.");
  }
  progress::emit_download_progress(events, launch.progress_id, 100, "Minecraft is running");
  emit_launch_status(events, launch.instance_id, "running", "Minecraft is running");
  watch->announce();
  return StartedGame{pid, log_path};
}

}  // namespace kelvo::launch
