/*
 * Starts Minecraft through a log relay process and reports how the game ends. start_game_process
 * prepares the log, sends the relay its configuration over stdin and waits for the first report on
 * its stdout. If that says the game started, the relay, lease and settings session move into a
 * shared Watch, and a monitor thread waits there for the end. The monitor then captures the
 * settings or gathers crash help and sends the closing event. A PendingRelay can hold a relay
 * started ahead of time, which saves starting one at launch.
 */
#include "launch/game_process.hpp"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <memory>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "core/progress.hpp"
#include "diagnostics/crash_help.hpp"
#include "diagnostics/redaction.hpp"
#include "instances/file_names.hpp"
#include "launch/log_relay.hpp"
#include "platform/process.hpp"

namespace kelvo::launch {

namespace stdfs = std::filesystem;

namespace {

// Everything the monitor holds for one running game.
struct Watch {
  explicit Watch(AppHandle& handle) : app(handle) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Held by reference and used on the monitor thread, so the handle has to outlive that thread.
  AppHandle& app;
  // The log relay, the game's parent (see log_relay.hpp).
  std::unique_ptr<platform::Process> relay;
  std::optional<diagnostics::InstanceActivityGuard> lease;
  std::optional<instances::SharedSettingsSession> session;
  std::string instance_id;
  std::string game_version;
  std::string loader;
  stdfs::path instance_dir;
  diagnostics::LaunchClock::time_point launch_start;
  // Set once "running" has been sent, so the end never overtakes it.
  std::mutex announced_mutex;
  std::condition_variable announced_cv;
  // Guarded by announced_mutex. The flag, not the notification, carries the news, so a monitor
  // that starts waiting after announce() passes straight through.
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
};

// Waits for the relay's report of the game's end. An empty status when the
// relay ended without one (it was killed): the game's end is then unknown.
platform::ExitStatus wait_for_game_end(Watch& watch) {
  platform::ExitStatus status;
  // Lines that are no report, or a report of another kind, are skipped. The loop also ends when
  // read_line gives nothing more, which leaves the status empty.
  while (auto line = watch.relay->read_line(watch.relay->stdout_fd())) {
    auto report = read_relay_report(*line);
    if (report && report->kind == RelayReport::Kind::exited) {
      status = report->status;
      break;
    }
  }
  (void)watch.relay->wait();
  return status;
}

// Body of the monitor thread. Exceptions from waiting and from the follow-up work are caught, so
// that the launcher still gets a closing event.
void watch_minecraft_process(const std::shared_ptr<Watch>& watch) {
  auto& events = watch->app.events();
  platform::ExitStatus status;
  try {
    status = wait_for_game_end(*watch);
  } catch (...) {
    status = {};
  }
  // Given back before the closing event is sent, so whoever reacts to that event no longer finds
  // this lease held.
  watch->lease.reset();
  watch->wait_announced();
  // Neither an exit code nor a signal means the end was not observed. Nothing is captured then,
  // and the session ends uncaptured together with the watch.
  if (!status.code && !status.signal) {
    emit_launch_status(events, watch->instance_id, "failed", kMonitoringStopped);
    return;
  }
  const std::int32_t exit_code = status.reported_code();
  json::Json crash_help(nullptr);
  try {
    // Only a clean exit writes options back to the shared preferences; any other code goes to
    // crash help instead.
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
    // Crash help is an extra: if gathering it throws, the event below still goes out, with null in
    // its place.
    crash_help = nullptr;
  }
  (void)events.emit(kLaunchStatusEvent, launch_end_event(watch->instance_id, exit_code, crash_help));
  // Ends the session of a game that closed with an error, without a capture. After a clean exit it
  // is already empty.
  watch->session.reset();
}

// The three streams are the relay's protocol: configuration in on stdin, reports out on stdout,
// stderr thrown away. PendingRelay and start_game_process share these options, so a relay started
// early behaves like one started at launch.
platform::ProcessOptions relay_options(const stdfs::path& cwd) {
  platform::ProcessOptions options;
  options.program = log_relay_program();
  options.args = {std::string(kLogRelayMode)};
  options.cwd = cwd;
  options.new_session = true;
  options.stdin_pipe = true;
  options.stdout_mode = platform::Output::pipe;
  options.stderr_mode = platform::Output::discard;
  return options;
}

}  // namespace

PendingRelay& PendingRelay::operator=(PendingRelay&& other) noexcept {
  if (this != &other) {
    // The relay held so far is ended before its handle is overwritten, since nothing else would
    // refer to it afterwards.
    end();
    process_ = std::move(other.process_);
    cwd_ = std::move(other.cwd_);
  }
  return *this;
}

PendingRelay::~PendingRelay() { end(); }

void PendingRelay::end() {
  if (!process_) return;
  // It has no game yet: nothing of it needs to finish. Ending the tree
  // also collects it.
  process_->kill_tree();
  process_.reset();
}

PendingRelay PendingRelay::start(const stdfs::path& cwd) {
  PendingRelay out;
  auto started = platform::Process::start(relay_options(cwd));
  // A failed start is not reported: the result is simply empty, and start_game_process then starts
  // a relay itself and reports any failure there.
  if (started.has_value()) {
    out.process_ = std::move(*started);
    out.cwd_ = cwd;
  }
  return out;
}

std::unique_ptr<platform::Process> PendingRelay::take(const stdfs::path& cwd) {
  // The working folder is fixed when the relay starts, so one waiting in another folder is of no
  // use and is ended. The paths are compared as written, without resolving links.
  if (!process_ || cwd_ != cwd) {
    end();
    return nullptr;
  }
  // Leaves process_ null, so the destructor does not kill the relay that has just been handed out.
  return std::move(process_);
}

json::Json to_json(const LaunchStatusEvent& event) {
  json::Json out = json::Json::object();
  out["instanceId"] = event.instanceId;
  out["status"] = event.status;
  out["detail"] = event.detail;
  // The key is present even without a code, as null, so receivers see one shape for all statuses.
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

// The status is "exited" for a crash as well; exit code 0 or not decides only the detail sentence,
// and crash_help is null when there is none.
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
    // An empty secret has to be skipped: find("") matches at position 0 of any line and would
    // redact the whole log.
    if (!secret.empty() && line.find(secret) != std::string_view::npos)
      return std::string(diagnostics::kRedactedLine);
  }
  // Only whole-line replacements apply: the word masking of crash-help
  // evidence would take the paths and addresses a player needs out of the log.
  if (diagnostics::redact_sensitive_log_line(line) == diagnostics::kRedactedLine)
    return std::string(diagnostics::kRedactedLine);
  return std::string(line);
}

// Lease, session and pending relay are taken by value, so an early return gives them up: the
// session frees its instance and an unused relay is ended.
Result<StartedGame> start_game_process(AppHandle& app, GameLaunch launch,
                                       diagnostics::InstanceActivityGuard lease,
                                       std::optional<instances::SharedSettingsSession> session,
                                       PendingRelay pending) {
  auto& events = app.events();
  const stdfs::path logs = launch.instance_dir / kLogsFolder;
  std::error_code ec;
  stdfs::create_directories(logs, ec);
  if (ec || !stdfs::is_directory(logs, ec)) return fail("The Minecraft log folder could not be created.");

  const stdfs::path log_path = logs / kLaunchLogName;
  // Taken before the relay gets its configuration, so the game cannot have started earlier. The
  // same moment goes to the relay and to crash help.
  const auto launch_start = diagnostics::LaunchClock::now();
  // Removes the crash help of an earlier run, so it cannot be taken for this one's. Having no such
  // file is normal, so the result is ignored.
  stdfs::remove(launch.instance_dir / kCrashHelpFileName, ec);

  // The relay appends to the emptied log; it is created here so a log that
  // cannot be made fails the launch with its own sentence.
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
  // O_NOFOLLOW makes the open fail if the log's name is a symbolic link, so O_TRUNC cannot empty a
  // file somewhere else.
  if (log_fd < 0) return fail("The Minecraft log file could not be created.");
  ::close(log_fd);

  progress::emit_download_progress(events, launch.progress_id, 98, "Starting Minecraft");

  RelayConfig relay_config;
  relay_config.program = launch.java;
  relay_config.args = std::move(launch.jvm_arguments);
  // The order matters: Java reads options only before the main class and passes what follows it to
  // the game.
  relay_config.args.push_back(launch.main_class);
  for (auto& a : launch.game_arguments) relay_config.args.push_back(std::move(a));
  relay_config.cwd = launch.instance_dir;
  relay_config.log = log_path;
  for (auto& secret : launch.secrets)
    if (!secret.empty()) relay_config.secrets.push_back(std::move(secret));
  relay_config.game_version = launch.game_version;
  relay_config.loader = launch.loader;
  relay_config.launch_start = launch_start;

  // The player gets one fixed sentence; the actual reason travels along as context.
  auto not_started = [](std::string context) {
    Error e("Minecraft could not be started.");
    if (!context.empty()) e.add_context(std::move(context));
    return fail(std::move(e));
  };
  // take() yields a null pointer when no relay is waiting or its folder differs, and only then is
  // one started here.
  Result<std::unique_ptr<platform::Process>> relay = pending.take(launch.instance_dir);
  if (!*relay) relay = platform::Process::start(relay_options(launch.instance_dir));
  if (!relay.has_value()) return not_started(relay.error().message);
  // Closing stdin right after the write gives the relay an end of input behind the configuration.
  auto written = (*relay)->write_stdin(write_relay_config(relay_config));
  (*relay)->close_stdin();
  // Stays empty if the write failed or the relay ended without a line, which the check below
  // treats like a failed start. Otherwise read_line waits for the relay's verdict.
  std::optional<RelayReport> first;
  if (written.has_value()) {
    if (auto line = (*relay)->read_line((*relay)->stdout_fd())) first = read_relay_report(*line);
  }
  if (!first || first->kind != RelayReport::Kind::started) {
    (*relay)->kill_tree();
    (void)(*relay)->wait();
    return not_started(first && first->kind == RelayReport::Kind::failed ? first->message
                                                                         : "the log relay did not start the game");
  }

  // This is the game's own process id as the relay reported it, not the relay's.
  const auto pid = static_cast<std::uint32_t>(first->pid);
  auto watch = std::make_shared<Watch>(app);
  watch->relay = std::move(*relay);
  watch->lease.emplace(std::move(lease));
  watch->session = std::move(session);
  watch->instance_id = launch.instance_id;
  watch->game_version = launch.game_version;
  watch->loader = launch.loader;
  watch->instance_dir = launch.instance_dir;
  watch->launch_start = launch_start;
  // The lambda copies the shared_ptr, so the watch lives on after this function returns. A
  // negative id given to kill() below addresses the whole process group.
  if (!app.spawn_thread([watch] { watch_minecraft_process(watch); })) {
    // Without its monitor nobody would report the game's end: the launcher
    // is closing, so the game does not stay. It leads its own group.
    ::kill(-static_cast<pid_t>(pid), SIGKILL);
    watch->relay->kill_tree();
    return fail("Minecraft could not be started.");
  }
  progress::emit_download_progress(events, launch.progress_id, 100, "Minecraft is running");
  emit_launch_status(events, launch.instance_id, "running", "Minecraft is running");
  // A game that closes at once may already have its monitor waiting here; this call lets it send
  // the end, after "running". A return added between the thread's start and this line would leave
  // the monitor waiting forever.
  watch->announce();
  return StartedGame{pid, log_path};
}

}  // namespace kelvo::launch
