/*
 * Turns a start request into a running server process in one pass. The request is checked before
 * anything on disk changes, then the folders, settings, server file and Java are prepared, the
 * process is started, and its pipes are handed to a command channel and two output readers. The
 * port is then polled until the server answers, and only after that is the session stored in the
 * shared state and a watcher given charge of the process. The preparing flag covers the whole
 * pass, and small guard objects undo what was begun on whichever return is taken.
 */
#include "hosting/host_start.hpp"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "diagnostics/repair_guard.hpp"
#include "hosting/host_settings.hpp"
#include "hosting/server_files.hpp"
#include "instances/instance_dirs.hpp"
#include "platform/system.hpp"

namespace kelvo::hosting {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kLogsFolder = "logs";
constexpr std::string_view kLogName = "latest-kelvo-host.log";
constexpr std::string_view kRuntimesFolder = "runtimes";
constexpr std::string_view kNoLogDetails = "Open the Kelvo Host log for more details.";
// Bounds one probe of the port, not the whole wait for the server, which is set by the rounds and
// the pause in the state's tuning.
constexpr std::chrono::milliseconds kConnectTimeout{100};
// How long a server that ended is given for its last lines to reach the log
// before the log's tail is read.
constexpr std::chrono::seconds kReaderDrain{5};

// Guards the hook below, which may be set from one thread while another is starting a server.
std::mutex g_hook_mutex;
std::function<Status(std::uint32_t)> g_after_spawn;

struct FdCloser {
  // A negative value means there is nothing to close. Setting it to -1 is how ownership is passed
  // on to someone else.
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Counts the two output readers down to zero.
struct ReaderLatch {
  std::mutex mutex;
  std::condition_variable cv;
  // Must be set before the first reader starts, since a reader may finish, and count itself off,
  // at once.
  int running = 0;
  void done() {
    std::lock_guard lock(mutex);
    --running;
    cv.notify_all();
  }
  // Gives up after the limit, so callers cannot assume the readers are finished. That is also why
  // the latch is held by shared pointers: a reader may call done() long after the start has
  // returned.
  void wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex);
    cv.wait_for(lock, limit, [&] { return running <= 0; });
  }
};

// One attempt to connect to 127.0.0.1:port within the time-out.
bool accepts_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  FdCloser closer{fd};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A non-blocking connect seldom finishes at once. EINPROGRESS means it is still under way, and
  // any other error is a final no for this attempt.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
  if (errno != EINPROGRESS) return false;
  pollfd p{fd, POLLOUT, 0};
  // A time-out and a failed poll both count as not ready, and the next round simply tries again.
  if (::poll(&p, 1, static_cast<int>(kConnectTimeout.count())) <= 0) return false;
  int error = 0;
  socklen_t len = sizeof error;
  // A refused connection also makes the socket writable, so poll alone proves nothing. SO_ERROR
  // holds the real outcome, and 0 means connected.
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

// Ends a started server's tree and reaps it unless it was handed on.
struct ServerGuard {
  std::shared_ptr<platform::Process> process;
  bool handed_on = false;
  // Runs on each early return after the process was started, including those hidden in the
  // KELVO_TRY macros, so later steps need no clean-up of their own for the process.
  ~ServerGuard() {
    if (process && !handed_on) process->kill_tree();
  }
};

}  // namespace

void set_after_server_spawn_for_testing(std::function<Status(std::uint32_t)> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_after_spawn = std::move(hook);
}

Status validate_hosted_game_version(std::string_view v) {
  if (v.empty() || v.size() > 32) return fail("The Minecraft version is invalid.");
  for (char c : v) {
    const bool fine = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '.' || c == '-' || c == '_';
    if (!fine) return fail("The Minecraft version is invalid.");
  }
  return ok();
}

Status check_port_free(std::uint16_t port) {
  auto in_use = [&] { return fail(fmt::format("Port {} is already in use.", port)); };
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without a socket the port cannot be tested, and the answer is then the cautious one.
  if (fd < 0) return in_use();
  FdCloser closer{fd};
  // A server stopped a moment ago leaves its connections in TIME_WAIT; they
  // hold no listener, and the server itself binds the same way.
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Binding to all addresses also clashes with a listener on just one of them, such as 127.0.0.1.
  // The answer holds only for this moment, because the socket is closed on return and the server
  // binds later by itself.
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return in_use();
  return ok();
}

// Must not be called while a server is running, because its working folder is among those deleted
// here. The start makes sure of this by holding the preparing flag and finding no session first.
Result<stdfs::path> prepare_host_session_folder(const stdfs::path& host_folder) {
  const stdfs::path runtimes = host_folder / kRuntimesFolder;
  std::error_code ec;
  stdfs::create_directories(runtimes, ec);
  if (ec || !stdfs::is_directory(runtimes, ec)) return fail("The Kelvo Host runtime folder could not be created.");
  // Only real folders go: a link is left alone, so nothing it points at is
  // ever deleted.
  for (const auto& entry : stdfs::directory_iterator(runtimes, ec)) {
    std::error_code one;
    // The link test has to come first, since is_directory follows links and would accept one that
    // points at a folder.
    if (entry.is_symlink(one) || !entry.is_directory(one)) continue;
    // A folder that cannot be removed is left behind without failing the start, as the new session
    // gets a folder of its own.
    stdfs::remove_all(entry.path(), one);
  }
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return fail("The system clock could not create a host session.");
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  const stdfs::path session = runtimes / fmt::format("session-{}", ns);
  // create_directory returns false without an error when the folder already exists, so a name that
  // is already taken fails here instead of sharing an old folder. A clock at 1.5 seconds past the
  // epoch would give "session-1500000000".
  if (!stdfs::create_directory(session, ec) || ec) return fail("The Kelvo Host session folder could not be created.");
  return session;
}

Status copy_hosted_mods(const stdfs::path& instance_folder, const stdfs::path& session_folder) {
  const stdfs::path target = session_folder / "mods";
  std::error_code ec;
  stdfs::create_directories(target, ec);
  if (ec || !stdfs::is_directory(target, ec)) return fail("The hosted mods folder could not be created.");
  const stdfs::path source = instance_folder / "mods";
  if (!stdfs::is_directory(source, ec)) return ok();
  stdfs::directory_iterator it(source, ec);
  if (ec) return fail("The instance mods folder could not be read.");
  // Stepped by hand because a range-for would throw when reading the next entry fails, while
  // increment(ec) reports it.
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("An installed mod could not be read.");
    const auto& entry = *it;
    std::error_code one;
    // This test follows links, so a linked jar is copied as the file it points at. Subfolders are
    // skipped, not searched.
    if (!entry.is_regular_file(one)) continue;
    if (!text::ascii_iequals(entry.path().extension().string(), ".jar")) continue;
    stdfs::copy_file(entry.path(), target / entry.path().filename(), stdfs::copy_options::overwrite_existing, one);
    if (one) return fail("An installed mod could not be prepared for hosting.");
  }
  // A failed increment turns the iterator into the end iterator, which looks like a finished loop.
  // This check tells the two apart, so a half-copied set of mods never passes as complete.
  if (ec) return fail("An installed mod could not be read.");
  return ok();
}

std::string detect_lan_address(std::uint16_t port, std::string_view probe_target) {
  return fmt::format("{}:{}", platform::route_local_address(probe_target).value_or("127.0.0.1"), port);
}

std::string read_host_log_tail(const stdfs::path& log_path) {
  auto bytes = fs::read_capped(log_path, 64u * 1024u * 1024u);
  if (!bytes.has_value() || !text::is_valid_utf8(*bytes)) return std::string(kNoLogDetails);
  // The last 600 scalars.
  std::string_view all = *bytes;
  std::size_t start = all.size(), count = 0;
  // Walks backwards and counts only bytes that begin a scalar, as continuation bytes have the form
  // 10xxxxxx. The walk therefore stops on a scalar's first byte, and the tail is valid UTF-8 even
  // when it starts in the middle of a line.
  while (start > 0 && count < 600) {
    --start;
    if ((static_cast<unsigned char>(all[start]) & 0xC0) != 0x80) ++count;
  }
  const auto lines = text::split(all.substr(start), "\n");
  // From the end, so "[server] a", "[error] b" and a blank last line give "[error] b". The stream
  // prefix stays, as the readers wrote it.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view line = *it;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const auto trimmed = text::trim(line);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(kNoLogDetails);
}

Result<json::Json> start_hosted_world(AppHandle& app, const std::shared_ptr<HostState>& state,
                                      const HostStartRequest& r) {
  // 1. One start at a time.
  bool expected = false;
  // The exchange tests and sets in one step, so of two starts at the same moment only one goes on.
  // The reset object below is declared first and so destroyed last: the flag falls only after a
  // failed server has been ended or the session has been stored.
  if (!state->preparing.compare_exchange_strong(expected, true))
    return fail("Another Kelvo Host session is already preparing.");
  struct PreparingReset {
    std::atomic<bool>& flag;
    ~PreparingReset() { flag.store(false); }
  } reset{state->preparing};

  // 2 to 8. Arguments.
  KELVO_TRY(instances::validate_instance_folder_name(r.instanceId));
  KELVO_TRY(validate_world_folder_name(r.worldName));
  KELVO_TRY(validate_hosted_game_version(r.gameVersion));
  if (!r.acceptedEula) return fail("Accept the Minecraft EULA before hosting.");
  // No upper check is needed, because a 16-bit port cannot exceed 65535.
  if (r.port < 1024) return fail("Choose a server port between 1024 and 65535.");
  if (r.maxPlayers < 2 || r.maxPlayers > 100) return fail("Choose between 2 and 100 player slots.");
  if (r.memoryGb < 2 || r.memoryGb > 16) return fail("Choose between 2 and 16 GB of server memory.");

  // 9. No other session.
  {
    auto lock = state->mutex.lock();
    if (!lock) return fail(std::string(kStateUnavailable));
    // The lock is released again after this check, and the preparing flag is what keeps a second
    // start from slipping in before the session is stored.
    if (state->session) return fail("Another Kelvo Host session is already running.");
  }

  // 10. The port.
  KELVO_TRY(check_port_free(r.port));

  // 11. The world.
  auto data = app.resolve_launcher_data_folder();
  if (!data.has_value()) return fail("The launcher data folder is unavailable.");
  const stdfs::path instance_folder = *data / instances::kInstancesFolder / r.instanceId;
  const stdfs::path saves = instance_folder / "saves";
  const stdfs::path world = saves / r.worldName;
  std::error_code ec;
  // level.dat is asked for as well, so an empty or unrelated folder in saves is not taken for a
  // world.
  if (!stdfs::is_directory(world, ec) || !stdfs::is_regular_file(world / "level.dat", ec))
    return fail("The selected Minecraft world is unavailable.");

  // 12. No mod repair while the server runs.
  KELVO_ASSIGN_OR_RETURN(auto guard, diagnostics::ensure_no_repair_running(instance_folder));

  // 13 to 17. The session folder, mods, settings and the licence.
  const stdfs::path host_folder = instance_folder / std::string(kHostFolder);
  const stdfs::path logs = host_folder / kLogsFolder;
  stdfs::create_directories(logs, ec);
  if (ec || !stdfs::is_directory(logs, ec)) return fail("The Kelvo Host folder could not be created.");
  KELVO_ASSIGN_OR_RETURN(auto session_folder, prepare_host_session_folder(host_folder));
  KELVO_TRY(copy_hosted_mods(instance_folder, session_folder));
  KELVO_ASSIGN_OR_RETURN(auto loaded, load_host_server_settings(host_folder, r.worldName));
  // The request overrides three of the saved values and the rest stay as the world had them. The
  // merged record is validated again and written back, so these choices become the saved ones for
  // the next start.
  loaded.port = r.port;
  loaded.maxPlayers = r.maxPlayers;
  loaded.memoryGb = r.memoryGb;
  KELVO_ASSIGN_OR_RETURN(auto settings, validate_host_server_settings(std::move(loaded)));
  KELVO_TRY(write_host_settings_file(host_folder, r.worldName, settings));
  KELVO_TRY(write_server_properties(session_folder, settings));
  // Written only after acceptedEula was checked above. The server looks for this file in its
  // working folder, which is the session folder.
  if (!fs::write_atomic(session_folder / "eula.txt", "eula=true\n").has_value())
    return fail("The Minecraft EULA acceptance could not be saved.");

  // 18.
  emit_host_status(app.events(), r.instanceId, "preparing", "Preparing the local dedicated server", std::nullopt,
                   r.port, std::nullopt);

  // 19 to 23. The server file and Java.
  const auto client = make_server_download_client();
  // Normalised before comparing, so " Fabric " is taken as "fabric".
  const std::string kind = text::ascii_lower(text::trim_ascii(r.loader));
  if (kind != "vanilla" && kind != "fabric")
    return fail("Kelvo Host currently supports Fabric and Vanilla instances. Forge hosting is next.");
  // Kept beside the runtimes folder and not in the session folder, which the next start deletes,
  // so files fetched once can be used again.
  const stdfs::path cache = host_folder / std::string(kServerCacheFolder);
  stdfs::create_directories(cache, ec);
  if (ec || !stdfs::is_directory(cache, ec)) return fail("The Minecraft server cache could not be created.");
  KELVO_ASSIGN_OR_RETURN(auto server_file, ensure_server_file(client, kind, r.gameVersion, cache));
  KELVO_ASSIGN_OR_RETURN(auto java, ensure_server_java(app, client, r.instanceId, server_file.java_major));

  // 24. The log, emptied.
  const stdfs::path log_path = logs / kLogName;
  {
    // Emptied here, before the readers open the same path for appending, so the tail quoted in an
    // error comes from this run. O_NOFOLLOW refuses a link in the log's place rather than
    // truncating its target.
    const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0644);
    if (fd < 0) return fail("The Kelvo Host log could not be created.");
    ::close(fd);
  }

  // 25. The server, in a session of its own: no controlling terminal, its
  // own process group, so ending its tree reaches everything it started.
  platform::ProcessOptions options;
  options.program = java;
  // The heap starts at 1 GB and may grow to the chosen limit, for example "-Xmx4G". As at least 2
  // GB is demanded above, the start size never exceeds the limit. The universe and world arguments
  // make the server play the real save, not a copy.
  options.args = {"-Xms1G",
                  fmt::format("-Xmx{}G", settings.memoryGb),
                  "-Dfile.encoding=UTF-8",
                  "-jar",
                  server_file.path.string(),
                  "--nogui",
                  "--universe",
                  saves.string(),
                  "--world",
                  r.worldName};
  options.cwd = session_folder;
  options.new_session = true;
  options.stdin_pipe = true;
  options.stdout_mode = platform::Output::pipe;
  options.stderr_mode = platform::Output::pipe;
  auto started = platform::Process::start(options);
  if (!started.has_value()) {
    Error e("The local Minecraft server could not be started.");
    e.add_context(started.error().message);
    return fail(std::move(e));
  }
  // From here until handed_on is set, leaving this function ends the server. The repair guard was
  // taken earlier and is destroyed later, so when a step before the hand-over to the watcher
  // fails, the server is gone before a repair may begin.
  ServerGuard server{std::shared_ptr<platform::Process>(std::move(*started))};
  const auto pid = static_cast<std::uint32_t>(server.process->pid());
  {
    std::function<Status(std::uint32_t)> hook;
    {
      std::lock_guard lock(g_hook_mutex);
      // Copied out so that the hook runs without the mutex held and may itself set another hook.
      hook = g_after_spawn;
    }
    if (hook) KELVO_TRY(hook(pid));
  }

  // 26. Its three pipes.
  const int in_fd = server.process->release_pipe(server.process->stdin_fd());
  if (in_fd < 0) return fail("The Kelvo Host command channel could not be opened.");
  // The channel owns the descriptor from here on and closes it when its last holder lets go.
  auto channel = std::make_shared<CommandChannel>(in_fd);
  const int out_fd = server.process->release_pipe(server.process->stdout_fd());
  if (out_fd < 0) return fail("The Kelvo Host output channel could not be opened.");
  FdCloser out_closer{out_fd};
  const int err_fd = server.process->release_pipe(server.process->stderr_fd());
  if (err_fd < 0) return fail("The Kelvo Host error channel could not be opened.");
  FdCloser err_closer{err_fd};

  // 27. The console and its readers.
  auto console = std::make_shared<HostConsole>();
  console->push("kelvo", fmt::format("Preparing {} on port {}", r.worldName, r.port));
  auto latch = std::make_shared<ReaderLatch>();
  latch->running = 2;
  // Disarmed before the call because the reader takes the descriptor over even when its thread
  // cannot start. Closing it here too could hit a number already reused by another thread.
  out_closer.fd = -1;
  if (!spawn_host_output_reader(app, out_fd, "server", console, log_path, [latch] { latch->done(); }))
    return fail("The Kelvo Host output channel could not be opened.");
  err_closer.fd = -1;
  if (!spawn_host_output_reader(app, err_fd, "error", console, log_path, [latch] { latch->done(); }))
    return fail("The Kelvo Host error channel could not be opened.");

  // 28, 29.
  const std::string lan = detect_lan_address(r.port, state->tuning.lan_probe_target);
  emit_host_status(app.events(), r.instanceId, "preparing", "Waiting for Minecraft to finish loading the world",
                   std::nullopt, r.port, lan);

  // 30. Ready once anything listens on the port.
  for (std::uint32_t round = 0;; ++round) {
    // With 3 rounds the port is tried in rounds 0, 1 and 2, and round 3 gives up.
    if (round >= state->tuning.readiness_rounds) {
      // Ended before the drain, because the readers reach the end of their pipes only once the
      // writers are gone. The log then holds the last lines when its tail is read.
      server.process->kill_tree();
      latch->wait(kReaderDrain);
      return fail(fmt::format("The hosted server did not become ready in time. {}", read_host_log_tail(log_path)));
    }
    // A zero wait only asks. It comes before the port is tried, so a server found ended is
    // reported with its exit code, even if something else answers on that port.
    if (auto ended = server.process->wait_for(std::chrono::milliseconds(0))) {
      latch->wait(kReaderDrain);
      return fail(fmt::format("The hosted server exited before it was ready ({}). {}",
                              static_cast<std::int32_t>(ended->reported_code()), read_host_log_tail(log_path)));
    }
    if (accepts_connections(r.port)) break;
    std::this_thread::sleep_for(state->tuning.readiness_pause);
  }

  // 31. The session.
  HostSession session{r.instanceId, r.worldName, lan, channel, console, pid, r.port, server.process};
  // Built before the session is moved into the state below, since the moved-from object must not
  // be read.
  json::Json status = hosted_world_status(session);
  {
    auto lock = state->mutex.lock();
    if (!lock) return fail(std::string(kStateUnavailable));
    state->session = std::move(session);
  }

  // 32, 33. Running, and watched from now on.
  emit_host_status(app.events(), r.instanceId, "running", fmt::format("Hosting {} on this PC", r.worldName),
                   std::nullopt, r.port, lan);
  // The repair guard moves to the watcher, which holds it until the process ends.
  if (!watch_hosted_server(app, state, server.process, std::move(guard), r.instanceId, pid, r.port)) {
    // The launcher is closing: the server goes with it.
    if (auto lock = state->mutex.lock()) {
      // The process id is compared so that only the session stored by this start is cleared.
      if (state->session && state->session->pid == pid) state->session.reset();
    }
    emit_host_status(app.events(), r.instanceId, "stopped", kMonitoringLost, std::nullopt, r.port, std::nullopt);
    return fail("The local Minecraft server could not be started.");
  }
  // Set only once the watcher is running. Any earlier and a failure in between would leave a
  // server that nobody ends.
  server.handed_on = true;
  return status;
}

}  // namespace kelvo::hosting
