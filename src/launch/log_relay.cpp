/*
 * Runs the relay process between the launcher and the game, and holds both ends of the text they
 * exchange. The launcher's side writes the configuration with write_relay_config; run_log_relay
 * reads it from standard input, starts the game, and answers on standard output with lines that
 * read_relay_report parses. Input is read to its end before anything starts, so the sender must
 * close it. In between, pump_until_exit feeds the game's output through a LogPump, which redacts
 * and writes it line by line. If the end cannot be reported, the relay saves the crash help for an
 * abnormal exit.
 */
#include "launch/log_relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "core/json.hpp"
#include "launch/game_process.hpp"

namespace kelvo::launch {

namespace stdfs = std::filesystem;

namespace {

// A line longer than this is written in pieces, each checked on its own.
constexpr std::size_t kMaxLogLine = 64 * 1024;
// After the game has ended, output still buffered (or written by a child it
// left behind) is copied for at most this long.
constexpr auto kDrainAfterExit = std::chrono::seconds(2);
// 4 MiB, used both by the reader, which stops once past it, and by the JSON parser as its limit.
constexpr std::size_t kMaxConfigBytes = 4u << 20;
constexpr const char* kBadConfig = "The log relay's input is invalid.";

// Guards g_program_for_testing, which is read and set through the two functions at the end.
std::mutex g_program_mutex;
std::optional<stdfs::path> g_program_for_testing;

// False when the bytes could not all be written (a full disk, or a reader
// that is gone).
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Copies the game's output into the log line by line.
class LogPump {
 public:
  // The descriptor is borrowed: run_log_relay opens and closes it, and it must stay open until
  // finish() has run.
  LogPump(int log_fd, std::vector<std::string> secrets) : log_fd_(log_fd), secrets_(std::move(secrets)) {}

  // Chunks end anywhere, so an unfinished line waits in pending_. With "ab" pending, the chunk
  // "c\nde" writes "abc" and leaves "de".
  void feed(std::string_view chunk) {
    pending_.append(chunk);
    std::size_t start = 0;
    while (true) {
      const auto nl = pending_.find('\n', start);
      if (nl == std::string::npos) break;
      emit(std::string_view(pending_).substr(start, nl - start), true);
      start = nl + 1;
    }
    // Erased once after the loop, since `start` and the views passed to emit refer to the
    // unshifted text.
    pending_.erase(0, start);
    // What is left has no newline. Cutting it keeps a stream without line ends from growing the
    // buffer without bound; each piece gets a newline of its own.
    while (pending_.size() >= kMaxLogLine) {
      emit(std::string_view(pending_).substr(0, kMaxLogLine), true);
      pending_.erase(0, kMaxLogLine);
    }
  }

  // Writes a last line that never got its newline, and adds none.
  void finish() {
    if (!pending_.empty()) emit(pending_, false);
    pending_.clear();
  }

 private:
  void emit(std::string_view line, bool newline) {
    std::string out = launch_log_line(line, secrets_);
    if (newline) out.push_back('\n');
    (void)write_all(log_fd_, out);  // a full disk must not stop the game or its relay
  }

  int log_fd_;
  std::vector<std::string> secrets_;
  std::string pending_;
};

// Copies output until the pipe ends, or until shortly after the game ended
// when a child it left behind keeps the pipe open. Answers the exit status.
platform::ExitStatus pump_until_exit(platform::Process& game, int log_fd, const std::vector<std::string>& secrets) {
  LogPump pump(log_fd, secrets);
  const int fd = game.stdout_fd();
  // Empty while the game is running; set once its exit has been noticed.
  std::optional<std::chrono::steady_clock::time_point> drain_until;
  char chunk[16384];
  while (fd >= 0) {
    // Checked before each poll, so a surviving child that keeps writing cannot extend the drain
    // once the deadline is set.
    if (drain_until && std::chrono::steady_clock::now() >= *drain_until) break;
    pollfd p{fd, POLLIN, 0};
    // The timeout makes a silent game's exit noticeable: without it, a pipe held open by a child
    // would block here for good. After the exit, 50 ms of silence is enough to stop.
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
    if (!drain_until && game.wait_for(std::chrono::milliseconds(0)))
      drain_until = std::chrono::steady_clock::now() + kDrainAfterExit;
  }
  pump.finish();
  // The pipe can end before the game does, so this may still block until the exit.
  return game.wait();
}

std::string read_all_input(int fd) {
  std::string out;
  char buffer[16384];
  // Testing the size before each read lets oversized input end up longer than the limit, so the
  // parser sees it as too large instead of cut to fit.
  while (out.size() <= kMaxConfigBytes) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

bool report(std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  return write_all(STDOUT_FILENO, out);
}

std::string field(const std::optional<int>& value) { return value ? std::to_string(*value) : "-"; }

// The outer optional is empty for malformed text, the inner one for "-", a value that is absent.
// The whole text must be a number, so "13x" and "" are malformed.
std::optional<std::optional<int>> read_field(std::string_view text) {
  if (text == "-") return std::optional<int>();
  int v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return std::optional<int>(v);
}

}  // namespace

std::string write_relay_config(const RelayConfig& config) {
  json::Json out = json::Json::object();
  out["program"] = config.program.string();
  out["args"] = config.args;
  out["cwd"] = config.cwd.string();
  out["log"] = config.log.string();
  out["secrets"] = config.secrets;
  out["gameVersion"] = config.game_version;
  out["loader"] = config.loader;
  // Counted from the epoch of LaunchClock; read_relay_config rebuilds the time with the same
  // clock.
  out["launchStartNs"] = static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(config.launch_start.time_since_epoch()).count());
  return json::to_compact(out);
}

Result<RelayConfig> read_relay_config(std::string_view text) {
  auto doc = json::parse(text, json::Limits{.max_bytes = kMaxConfigBytes});
  if (!doc.has_value()) return fail(kBadConfig);
  auto record = doc->root().as_record();
  if (!record.has_value()) return fail(kBadConfig);
  auto program = record->req_string("program");
  auto args = record->req_string_array("args");
  auto cwd = record->req_string("cwd");
  auto log = record->req_string("log");
  auto secrets = record->req_string_array("secrets");
  auto game_version = record->req_string("gameVersion");
  auto loader = record->req_string("loader");
  auto start = record->req_i64("launchStartNs");
  // Every field must be present, but only the program and log paths must also be non-empty; empty
  // lists of arguments or secrets pass.
  if (!program.has_value() || !args.has_value() || !cwd.has_value() || !log.has_value() || !secrets.has_value() ||
      !game_version.has_value() || !loader.has_value() || !start.has_value() || program->empty() || log->empty()) {
    return fail(kBadConfig);
  }
  RelayConfig config;
  config.program = *program;
  config.args = std::move(*args);
  config.cwd = *cwd;
  config.log = *log;
  config.secrets = std::move(*secrets);
  config.game_version = std::move(*game_version);
  config.loader = std::move(*loader);
  config.launch_start = diagnostics::LaunchClock::time_point(
      std::chrono::duration_cast<diagnostics::LaunchClock::duration>(std::chrono::nanoseconds(*start)));
  return config;
}

// Expects the line without its newline, which would make the numbers malformed. An unknown or
// malformed line gives nothing.
std::optional<RelayReport> read_relay_report(std::string_view line) {
  RelayReport out;
  if (line.starts_with("started ")) {
    auto pid = read_field(line.substr(8));
    if (!pid || !*pid || **pid <= 0) return std::nullopt;
    out.kind = RelayReport::Kind::started;
    out.pid = **pid;
    return out;
  }
  if (line.starts_with("failed ")) {
    out.kind = RelayReport::Kind::failed;
    out.message = std::string(line.substr(7));
    return out;
  }
  if (line.starts_with("exited ")) {
    const std::string_view rest = line.substr(7);
    const auto space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    auto code = read_field(rest.substr(0, space));
    auto signal = read_field(rest.substr(space + 1));
    // "exited 1 -" is exit code 1 and "exited - 9" is signal 9; "exited - -" says nothing about
    // the end and is refused.
    if (!code || !signal || (!*code && !*signal)) return std::nullopt;
    out.kind = RelayReport::Kind::exited;
    out.status.code = *code;
    out.status.signal = *signal;
    return out;
  }
  return std::nullopt;
}

// Answers 2 for a bad configuration, 1 when the log or the game cannot be started, and 0 once the
// game has ended, whatever its own exit value. The log is opened before the game starts, so no
// game runs without one.
int run_log_relay() {
  auto config = read_relay_config(read_all_input(STDIN_FILENO));
  if (!config.has_value()) {
    (void)report(fmt::format("failed {}", config.error().message));
    return 2;
  }
  // The launcher created and emptied the log; appending keeps an earlier
  // game of this instance, still running, from leaving a hole of zero bytes.
  const int log_fd = ::open(config->log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
  if (log_fd < 0) {
    (void)report("failed The Minecraft log file could not be created.");
    return 1;
  }

  platform::ProcessOptions options;
  options.program = config->program;
  options.args = config->args;
  options.cwd = config->cwd;
  options.new_session = true;
  options.stdout_mode = platform::Output::pipe;
  options.stderr_mode = platform::Output::merge_into_stdout;
  auto game = platform::Process::start(options);
  if (!game.has_value()) {
    ::close(log_fd);
    (void)report(fmt::format("failed {}", game.error().message));
    return 1;
  }
  const bool launcher_listens = report(fmt::format("started {}", (*game)->pid()));

  platform::ExitStatus status;
  try {
    status = pump_until_exit(**game, log_fd, config->secrets);
  } catch (...) {
    // Copying has failed, but the exit status is still needed for the report or the crash help.
    status = (*game)->wait();
  }
  ::close(log_fd);

  // A launcher that has gone cannot make the crash help: the relay does.
  const bool reported =
      launcher_listens && report(fmt::format("exited {} {}", field(status.code), field(status.signal)));
  // Needs a known, nonzero end: exit code 0 gets no crash help, while a signal counts as abnormal.
  if (!reported && (status.code || status.signal) && status.reported_code() != 0) {
    try {
      (void)diagnostics::save_crash_help(config->cwd, config->game_version, config->loader, status.reported_code(),
                                         config->launch_start);
    } catch (...) {
      // Best effort, as in the launcher.
    }
  }
  return 0;
}

stdfs::path log_relay_program() {
  {
    std::lock_guard lock(g_program_mutex);
    if (g_program_for_testing) return *g_program_for_testing;
  }
  // The link names the binary now running, so the relay is started from the same program. An empty
  // path means it could not be read.
  std::error_code ec;
  auto self = stdfs::read_symlink("/proc/self/exe", ec);
  return ec ? stdfs::path() : self;
}

void set_log_relay_program_for_testing(stdfs::path program) {
  std::lock_guard lock(g_program_mutex);
  g_program_for_testing = std::move(program);
}

}  // namespace kelvo::launch
