/*
 * Serves a hosted world while it runs: its console, its command input, its status events and its
 * end. Two reader threads carry the server's output into the console and the log, and a watcher
 * thread waits for the process, clears the session and announces the stop. Commands reach the
 * server through the channel in the shared session. Locks are taken in the order state, channel,
 * console, and new code must keep to it to avoid a deadlock.
 */
#include "hosting/host_state.hpp"

#include <cerrno>
#include <limits>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "core/text.hpp"
#include "instances/instance_dirs.hpp"

namespace kelvo::hosting {

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kReadBuffer = 8192;
// A line without a line feed is handed on in pieces of at most this size, so
// a server that never ends a line cannot grow the reader without bound.
constexpr std::size_t kMaxLine = 64 * 1024;

// The number of bytes of `text` up to `limit` that end on a scalar boundary.
std::size_t scalar_boundary(std::string_view text, std::size_t limit) {
  // The limit must be below the text's length, because the byte at the cut itself is read next.
  std::size_t cut = std::min(limit, text.size());
  std::size_t back = 0;
  // Steps back while the cut would fall inside a scalar, at most 3 bytes, as UTF-8 uses up to 4.
  // If a three-byte scalar begins at 65535 and the limit is 65536, the cut becomes 65535 and the
  // scalar goes whole into the next piece.
  while (cut > 0 && back < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
    ++back;
  }
  // A cut of 0 would hand on an empty piece and the caller's loop would make no progress, so the
  // plain limit is used instead.
  return cut == 0 ? std::min(limit, text.size()) : cut;
}

bool has_control_character(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = text::next_scalar(text, pos);
    // Covers the C0 controls, DEL and the C1 controls.
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

std::size_t count_scalars(std::string_view text) {
  std::size_t n = 0, pos = 0;
  while (pos < text.size()) {
    (void)text::next_scalar(text, pos);
    ++n;
  }
  return n;
}

}  // namespace

json::Json to_json(const HostConsoleLine& line) {
  json::Json out = json::Json::object();
  out["id"] = line.id;
  out["stream"] = line.stream;
  out["text"] = line.text;
  return out;
}

void HostConsole::push(std::string_view stream, std::string text) {
  auto guard = mutex_.lock();
  if (!guard) return;
  // Stays at the maximum instead of wrapping, so an id never falls below a cursor a page already
  // holds. Ids also go on rising when old lines are dropped, which keeps cursors meaningful.
  if (last_id_ != std::numeric_limits<std::uint64_t>::max()) ++last_id_;
  lines_.push_back(HostConsoleLine{last_id_, std::string(stream), std::move(text)});
  while (lines_.size() > kConsoleCapacity) lines_.pop_front();
}

std::optional<std::pair<std::vector<HostConsoleLine>, std::uint64_t>> HostConsole::after(
    std::uint64_t after) {
  auto guard = mutex_.lock();
  if (!guard) return std::nullopt;
  std::vector<HostConsoleLine> out;
  for (const auto& line : lines_)
    if (line.id > after) out.push_back(line);
  // The cursor is the newest id given out, even when no line is returned. A page that asks too
  // rarely misses the lines dropped in the meantime.
  return std::make_pair(std::move(out), last_id_);
}

CommandChannel::~CommandChannel() {
  if (fd_ >= 0) ::close(fd_);
}

// The caller must hold the channel's mutex for the whole call, or two commands could mix when a
// write is taken in parts.
Status CommandChannel::write_locked(std::string_view bytes) {
  if (fd_ < 0) return fail("The server's input is closed.");
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("The server's input refused the write.");
    }
    // A pipe may accept only some of the bytes, and the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

json::Json hosted_world_status(const HostSession& session) {
  json::Json out = json::Json::object();
  out["instanceId"] = session.instanceId;
  out["worldName"] = session.worldName;
  out["pid"] = session.pid;
  out["port"] = session.port;
  out["lanAddress"] = session.lanAddress;
  out["running"] = true;
  return out;
}

void emit_host_status(events::EventSink& events, std::string_view instance_id,
                      std::string_view status, std::string_view detail,
                      std::optional<std::int32_t> exit_code, std::optional<std::uint16_t> port,
                      std::optional<std::string> lan_address) {
  json::Json out = json::Json::object();
  out["instanceId"] = std::string(instance_id);
  out["status"] = std::string(status);
  out["detail"] = std::string(detail);
  out["exitCode"] = exit_code ? json::Json(*exit_code) : json::Json(nullptr);
  out["port"] = port ? json::Json(*port) : json::Json(nullptr);
  out["lanAddress"] = json::text_or_null(lan_address);
  (void)events.emit(kHostStatusEvent, out);
}

// Owns the descriptor and closes it at the end. It runs until the pipe closes, a read fails or a
// line is not UTF-8.
void read_host_server_output(int fd, std::string stream, std::shared_ptr<HostConsole> console,
                             stdfs::path log_path) {
  // Both readers append to one file: O_APPEND and one write per line keep
  // each line whole whichever reader writes it.
  const int log = ::open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
  const std::string prefix = "[" + stream + "] ";

  // False when the line is not UTF-8: that ends this reader.
  auto deliver = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!text::is_valid_utf8(line)) return false;
    // If the log could not be opened, the console still receives the line.
    if (log >= 0) {
      const std::string entry = prefix + line + "\n";
      (void)!::write(log, entry.data(), entry.size());
    }
    console->push(stream, std::move(line));
    return true;
  };

  std::string pending;
  char buffer[kReadBuffer];
  bool going = true;
  while (going) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // At the end of the output, a last line without a line feed is still delivered. After a read
      // error it is dropped.
      if (n == 0 && !pending.empty()) (void)deliver(std::move(pending));
      break;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    while (going) {
      // Lines are cut by a moving offset and the buffer is shortened once afterwards. "ab\ncd"
      // delivers "ab", sets the offset to 3 and leaves "cd" waiting for the next read.
      const auto nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      going = deliver(pending.substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
    // With full reads and no line feed, the ninth read brings the buffer to 73728 bytes. One piece
    // of 65536 is delivered and 8192 stay.
    while (going && pending.size() > kMaxLine) {
      const std::size_t cut = scalar_boundary(pending, kMaxLine);
      going = deliver(pending.substr(0, cut));
      pending.erase(0, cut);
    }
  }
  if (log >= 0) ::close(log);
  ::close(fd);
}

bool spawn_host_output_reader(AppHandle& app, int fd, std::string stream,
                              std::shared_ptr<HostConsole> console, stdfs::path log_path,
                              std::function<void()> on_end) {
  const bool started = app.spawn_thread([fd, stream = std::move(stream), console = std::move(console),
                                         log_path = std::move(log_path), on_end = std::move(on_end)]() mutable {
    read_host_server_output(fd, std::move(stream), std::move(console), std::move(log_path));
    if (on_end) on_end();
  });
  // The descriptor is closed on failure too, so the caller has given it up in either case. on_end
  // is not called then.
  if (!started) ::close(fd);
  return started;
}

bool watch_hosted_server(AppHandle& app, std::shared_ptr<HostState> state,
                         std::shared_ptr<platform::Process> process,
                         diagnostics::InstanceActivityGuard guard, std::string instance_id,
                         std::uint32_t pid, std::uint16_t port) {
  // Held in a shared optional so the thread can release the guard at a chosen moment, not just
  // when its closure is destroyed.
  auto held = std::make_shared<std::optional<diagnostics::InstanceActivityGuard>>(std::move(guard));
  return app.spawn_thread([&app, state = std::move(state), process = std::move(process), held,
                           instance_id = std::move(instance_id), pid, port]() mutable {
    platform::ExitStatus status;
    try {
      status = process->wait();
    } catch (...) {
      status = {};
    }
    // Released once the wait is over and before "stopped" is announced, so a page that reacts to
    // the event does not find the instance still held by this server.
    held->reset();
    std::string_view detail = kMonitoringLost;
    std::optional<std::int32_t> exit_code;
    // With neither a code nor a signal the outcome is unknown: the exit code stays null and the
    // detail says that monitoring was lost. A server ended by signal 15 gives 143 and counts as
    // stopped with an error.
    if (status.code || status.signal) {
      // A server ended by a signal reports 128 + the signal, as shells do.
      exit_code = status.reported_code();
      detail = *exit_code == 0 ? kStoppedNormally : kStoppedWithError;
    }
    if (auto lock = state->mutex.lock()) {
      // Clears the session only if it is still the one of this process.
      if (state->session && state->session->pid == pid) state->session.reset();
    }
    process.reset();
    emit_host_status(app.events(), instance_id, "stopped", detail, exit_code, port, std::nullopt);
  });
}

Result<json::Json> get_host_console(HostState& state, std::string_view instance_id,
                                    std::optional<std::uint64_t> after_id) {
  KELVO_TRY(instances::validate_instance_folder_name(instance_id));
  auto lock = state.mutex.lock();
  if (!lock) return fail(std::string(kStateUnavailable));
  const std::uint64_t after = after_id.value_or(0);
  json::Json page = json::Json::object();
  // Without a matching session the caller's own cursor is returned unchanged, so polling can go on
  // without a special case.
  if (!state.session || state.session->instanceId != instance_id) {
    page["lines"] = json::Json::array();
    page["nextCursor"] = after;
    page["running"] = false;
    return page;
  }
  auto lines = state.session->console->after(after);
  if (!lines) return fail("The Kelvo Host console is unavailable.");
  json::Json list = json::Json::array();
  for (const auto& line : lines->first) list.push_back(to_json(line));
  page["lines"] = std::move(list);
  page["nextCursor"] = lines->second;
  page["running"] = true;
  return page;
}

Status stop_hosted_world(AppHandle& app, const std::shared_ptr<HostState>& state,
                         std::string_view instance_id) {
  KELVO_TRY(instances::validate_instance_folder_name(instance_id));
  std::shared_ptr<platform::Process> process;
  std::uint32_t pid = 0;
  {
    auto lock = state->mutex.lock();
    if (!lock) return fail(std::string(kStateUnavailable));
    if (!state->session) return fail("No Kelvo Host session is running.");
    if (state->session->instanceId != instance_id)
      return fail("A different instance owns the active host session.");
    auto& session = *state->session;
    {
      auto channel = session.commandChannel->mutex().lock();
      if (!channel) return fail("The Kelvo Host command channel is unavailable.");
      // If the write fails, the stop is refused and neither the console nor the status reports
      // one.
      if (!session.commandChannel->write_locked("stop\n").has_value())
        return fail("Minecraft could not be asked to stop safely.");
      session.console->push("command", "> stop");
    }
    pid = session.pid;
    // The session does not keep the process alive. An empty result means that its owners have
    // already let go, and there is nothing left to wait for.
    process = session.process.lock();
    // Announced before the state lock goes: the watcher takes that lock
    // before it announces "stopped", so a server that obeys at once can
    // never be seen stopped before it was seen stopping (a page would then
    // wait on a stop that is already over).
    emit_host_status(app.events(), instance_id, "stopping", "Stopping the hosted world", std::nullopt,
                     std::nullopt, std::nullopt);
  }
  if (!process) return ok();
  // The follow-up waits on the process itself, so it ends as soon as the
  // server does instead of sleeping out the whole grace.
  const auto grace = state->tuning.stop_grace;
  (void)app.spawn_thread([state, process = std::move(process), pid, grace] {
    if (process->wait_for(grace)) return;
    bool same = false;
    // Asked again after the grace, as the watcher may have cleared the session meanwhile. The tree
    // is killed only while the session still has this process id.
    if (auto lock = state->mutex.lock()) same = state->session && state->session->pid == pid;
    if (same) process->kill_tree();
  });
  return ok();
}

Result<json::Json> get_hosted_world_status(HostState& state) {
  auto lock = state.mutex.lock();
  if (!lock) return fail(std::string(kStateUnavailable));
  if (!state.session) return json::Json(nullptr);
  return hosted_world_status(*state.session);
}

Status send_host_console_command(HostState& state, std::string_view instance_id,
                                 std::string_view command) {
  KELVO_TRY(instances::validate_instance_folder_name(instance_id));
  const std::string_view trimmed = text::trim(command);
  const std::size_t length = count_scalars(trimmed);
  // The length counts scalars, not bytes, so 256 accented letters are accepted. Control characters
  // are refused because a line feed inside the text would reach the server as two commands.
  if (!text::is_valid_utf8(trimmed) || length < 1 || length > 256 || has_control_character(trimmed))
    return fail("Enter a valid server command of up to 256 characters.");
  auto lock = state.mutex.lock();
  if (!lock) return fail(std::string(kStateUnavailable));
  if (!state.session || state.session->instanceId != instance_id)
    return fail("This instance is not currently hosting a world.");
  auto& session = *state.session;
  auto channel = session.commandChannel->mutex().lock();
  if (!channel) return fail("The Kelvo Host command channel is unavailable.");
  std::string line(trimmed);
  line.push_back('\n');
  if (!session.commandChannel->write_locked(line).has_value())
    return fail("The command could not be sent to Minecraft.");
  // Echoed only after the write succeeded, so the console shows no command that failed to go out.
  session.console->push("command", "> " + std::string(trimmed));
  return ok();
}

// Blocks the caller for up to the grace, unlike the normal stop, which leaves the wait to a
// thread. The state lock is dropped first, so the watcher can clear the session meanwhile.
void stop_hosted_server_for_shutdown(HostState& state) {
  std::shared_ptr<platform::Process> process;
  {
    auto lock = state.mutex.lock();
    if (!lock || !state.session) return;
    auto& session = *state.session;
    if (auto channel = session.commandChannel->mutex().lock()) {
      // A failed write is not fatal here: the wait below still runs, and the kill follows if the
      // server does not end.
      if (session.commandChannel->write_locked("stop\n").has_value())
        session.console->push("command", "> stop");
    }
    process = session.process.lock();
  }
  if (!process) return;
  if (!process->wait_for(state.tuning.stop_grace)) process->kill_tree();
}

}  // namespace kelvo::hosting
