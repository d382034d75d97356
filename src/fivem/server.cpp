/*
 * Launches, watches and ends one FXServer process. A start checks and scans first, writes
 * server.cfg, launches the process, hands its output pipes to reader threads and records the port,
 * the endpoint and last the child in the shared FiveMState. The other calls go by that child
 * entry: status polls it, console commands write to its input, and both stops take it out before
 * killing the process. Readers and commands alike add lines to the console kept in the same state.
 * Where a call holds child_mutex along with another mutex, it takes child_mutex first.
 */
#include "fivem/server.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "fivem/build.hpp"
#include "fivem/install.hpp"
#include "fivem/network.hpp"
#include "fivem/resources.hpp"
#include "platform/scan.hpp"
#include "platform/system.hpp"

namespace kelvo::fivem {

namespace stdfs = std::filesystem;

namespace {

constexpr std::size_t kReadBuffer = 8192;

bool is_folder(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The length of `text`'s first `limit` bytes cut back to a character boundary.
std::size_t scalar_boundary(std::string_view text, std::size_t limit) {
  std::size_t cut = std::min(limit, text.size());
  std::size_t back = 0;
  // In UTF-8 a byte of the form 10xxxxxx continues a character, so the cut moves back until it
  // stands before a first byte. With abcd€x and a limit of 5, byte 5 is 0x82, so the cut moves to
  // 4, where 0xE2 begins the euro sign, and abcd is kept. Three steps are enough because a
  // character has at most four bytes.
  while (cut > 0 && cut < text.size() && back < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) {
    --cut;
    ++back;
  }
  return cut;
}

void emit_host_status(AppHandle& app, std::string_view status) {
  (void)app.emit_event(kHostStatusEvent, json::Json(status));
}

std::string exit_description(const platform::ExitStatus& status) {
  // The cast keeps the bits of a negative code, so -1 is described as 4294967295. Without a code
  // the signal is named, or 0 when there is neither.
  if (status.code) return exit_code_description(static_cast<std::uint32_t>(*status.code));
  return fmt::format("signal: {}", status.signal.value_or(0));
}

std::string scanner_name_of(const AppHandle& app) {
  platform::ScanSettings settings = app.state<platform::ScanSettings>() ? *app.state<platform::ScanSettings>()
                                                                         : platform::scan_settings_from_environment();
  if (settings.configured) {
    if (settings.configured->name) return *settings.configured->name;
    return settings.configured->program.filename().string();
  }
  return std::string(platform::host().scanner_name);
}

// Clears the flag on each way out of a start, early failures included. It may be created only
// after the claim is won: in a refused start its destructor would clear the flag of the start
// still running.
class StartingGuard {
 public:
  explicit StartingGuard(FiveMState& state) : state_(state) {}
  ~StartingGuard() { state_.starting = false; }

 private:
  FiveMState& state_;
};

}  // namespace

json::Json to_json(const FiveMStatus& s) {
  json::Json out = json::Json::object();
  out["installed"] = s.installed;
  out["clientInstalled"] = s.clientInstalled;
  out["running"] = s.running;
  out["pid"] = s.pid ? json::Json(*s.pid) : json::Json(nullptr);
  out["port"] = s.port;
  out["lanAddress"] = s.lanAddress;
  out["tailscaleAddress"] = json::text_or_null(s.tailscaleAddress);
  out["scannerName"] = s.scannerName;
  out["trashName"] = s.trashName;
  return out;
}

// Puts the name and key between quotes without escaping them, so the settings must have passed
// validate_fivem_settings. That check refuses quotes, backslashes and control characters in the
// name, which could otherwise end its string early or add lines.
std::string write_fivem_server_cfg(const FiveMSettings& s, std::string_view address) {
  std::string out;
  out += fmt::format("endpoint_add_tcp \"{}:{}\"\n", address, s.port);
  out += fmt::format("endpoint_add_udp \"{}:{}\"\n", address, s.port);
  out += fmt::format("sv_hostname \"{}\"\n", s.name);
  out += fmt::format("sets sv_projectName \"{}\"\n", s.name);
  out += "sets sv_projectDesc \"Friends server\"\n";
  out += "sv_master1 \"\"\n";
  out += fmt::format("sv_maxclients {}\n", s.maxPlayers);
  out += "set onesync on\n";
  out += fmt::format("sv_licenseKey \"{}\"\n", s.licenseKey);
  for (const char* standard : {"mapmanager", "chat", "spawnmanager", "sessionmanager", "basic-gamemode", "hardcap"})
    out += fmt::format("ensure {}\n", standard);
  out += fmt::format("setr kelvo_unlock_all {}\n", s.unlockAll ? 1 : 0);
  for (const auto& name : s.enabledResources) {
    // These two are ensured after the loop whatever the list holds; without the skip they could
    // appear twice.
    if (name == kScreenshotResource || name == kFreeplayResource) continue;
    out += fmt::format("ensure {}\n", name);
  }
  out += fmt::format("ensure {}\n", kScreenshotResource);
  out += fmt::format("ensure {}\n", kFreeplayResource);
  return out;
}

// Holds child_mutex to the end, so that running and pid describe the same moment. It takes the
// mutex itself, so callers must have released it.
Result<FiveMStatus> compute_fivem_status(AppHandle& app, FiveMState& state) {
  auto child = state.child_mutex.lock();
  if (!child) return fail(std::string(kPoisonedLock));
  if (state.child && state.child->process) {
    // A wait of zero milliseconds only polls, so a server that ended by itself is noticed at the
    // next status call. Its record and endpoint are dropped here, which makes running false below.
    if (auto ended = state.child->process->wait_for(std::chrono::milliseconds(0))) {
      push_fivem_console_line(state, "FXServer exited: " + exit_description(*ended));
      state.child.reset();
      auto endpoint = state.endpoint_mutex.lock();
      if (!endpoint) return fail(std::string(kPoisonedLock));
      state.endpoint.reset();
    }
  }
  FiveMStatus out;
  {
    auto port = state.port_mutex.lock();
    if (!port) return fail(std::string(kPoisonedLock));
    out.port = state.port;
  }
  // Port 0 means that no start has been recorded, since a start stores a validated port of at
  // least 1024. The port in the settings is shown until then.
  if (out.port == 0) {
    KELVO_ASSIGN_OR_RETURN(auto settings, load_fivem_settings(app));
    out.port = settings.port;
  }
  std::optional<FiveMEndpoint> endpoint;
  {
    auto guard = state.endpoint_mutex.lock();
    if (!guard) return fail(std::string(kPoisonedLock));
    endpoint = state.endpoint;
  }
  // server.cfg was written with the recorded address, so a running server shows that one; without
  // an endpoint the LAN address is detected afresh.
  const std::string address = endpoint ? endpoint->address : detect_fivem_lan_address(state.tuning);
  KELVO_ASSIGN_OR_RETURN(auto data, app.resolve_launcher_data_folder());
  KELVO_ASSIGN_OR_RETURN(auto folder, resolve_fivem_folder(app));
  out.installed = fxserver_installed(current_fxserver_build(data), folder) && fivem_server_data_installed(folder);
  out.clientInstalled = installed_fivem_client().has_value();
  out.running = state.child.has_value();
  if (state.child && state.child->process) out.pid = static_cast<std::uint32_t>(state.child->process->pid());
  out.lanAddress = fmt::format("{}:{}", address, out.port);
  if (endpoint && endpoint->via_tailscale) out.tailscaleAddress = out.lanAddress;
  out.scannerName = scanner_name_of(app);
  out.trashName = platform::host().name == "Windows" ? "Recycle Bin" : "Trash";
  return out;
}

void read_fxserver_output(int fd, FiveMState& state) {
  std::string pending;
  bool overlong = false;  // dropping the rest of a line past the cap
  auto deliver = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (text::is_valid_utf8(line)) push_fivem_console_line(state, std::move(line));
  };
  char buffer[kReadBuffer];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // At the end of the stream a last line without a line feed still counts, unless it is the
      // tail of a line already delivered cut.
      if (n == 0 && !pending.empty() && !overlong) deliver(std::move(pending));
      break;
    }
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
      const auto nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      // While overlong is set, this line feed ends a line whose beginning was already delivered.
      // The text before it is dropped, and delivery resumes with the next line.
      if (!overlong) deliver(pending.substr(start, nl - start));
      overlong = false;
      start = nl + 1;
    }
    pending.erase(0, start);
    // What is left here has no line feed yet. Past the cap its beginning is delivered and the rest
    // is dropped read by read, so a server that does not end its line cannot make pending grow
    // without limit.
    if (!overlong && pending.size() > kMaxConsoleLineBytes) {
      deliver(pending.substr(0, scalar_boundary(pending, kMaxConsoleLineBytes)));
      overlong = true;
    }
    if (overlong) pending.clear();
  }
  ::close(fd);
}

// The state is a shared pointer because the reader threads hold it beyond this call. Up to the
// launch a failure leaves no process behind; from there until the child is recorded, a failure
// kills the process and waits for it.
Result<FiveMStatus> start_fivem_server(AppHandle& app, const std::shared_ptr<FiveMState>& state) {
  // Claim the start before looking for a running server: a start records its
  // server before it lets go of the claim, so checking in the other order
  // could miss a server that an overlapping start has just recorded and
  // launch a second one over it.
  if (state->starting.exchange(true)) return fail("The server is already starting.");
  StartingGuard starting(*state);
  {
    auto child = state->child_mutex.lock();
    if (!child) return fail(std::string(kPoisonedLock));
    if (state->child) return fail("Server is already running.");
  }

  KELVO_ASSIGN_OR_RETURN(auto settings, load_fivem_settings(app));
  // Loading does not validate, so the rules that server.cfg and the resource paths below rely on
  // are enforced here.
  KELVO_TRY(validate_fivem_settings(settings));
  if (settings.licenseKey.empty()) return fail("Add your free Cfx server key in Settings first.");

  auto installed = run_blocking_and_wait(app, [&app] { return find_recommended_fxserver_build(app); });
  if (!installed) return fail("The FXServer installation ended abnormally.");
  KELVO_TRY(*installed);

  KELVO_ASSIGN_OR_RETURN(auto data, app.resolve_launcher_data_folder());
  KELVO_ASSIGN_OR_RETURN(auto folder, resolve_fivem_folder(app));
  const stdfs::path server_data = folder / "server-data";
  std::error_code ec;
  stdfs::create_directories(server_data, ec);
  if (ec) return fail(fmt::format("{}: {}.", server_data.string(), ec.message()));
  KELVO_TRY(install_builtin_fivem_resources(app));
  KELVO_ASSIGN_OR_RETURN(auto category, kelvo_category_dir(app));
  // Each enabled resource is scanned at every start, since its files may have changed after the
  // last one. Validated names hold no dot or slash, so the path is a direct child of the category
  // folder.
  for (const auto& name : settings.enabledResources) {
    const stdfs::path resource = category / name;
    if (!is_folder(resource)) return fail(fmt::format("Enabled resource {} is missing.", name));
    KELVO_TRY(scan_fivem_path(app, resource));
  }

  FiveMEndpoint endpoint;
  if (auto tailscale = detect_tailscale_address(state->tuning)) {
    endpoint = {*tailscale, true};
  } else {
    endpoint = {detect_fivem_lan_address(state->tuning), false};
  }
  // The file holds the server's registration key: readable by its owner only.
  KELVO_TRY(fs::write_atomic(server_data / "server.cfg", write_fivem_server_cfg(settings, endpoint.address),
                             stdfs::perms::owner_read | stdfs::perms::owner_write));

  const ServerCommand command = fxserver_command(current_fxserver_build(data), folder / "server");
  platform::ProcessOptions options;
  options.program = command.program;
  options.args = command.args;
  options.cwd = server_data;
  options.stdin_pipe = true;
  options.stdout_mode = platform::Output::pipe;
  options.stderr_mode = platform::Output::pipe;
  options.new_session = true;
  auto started = platform::Process::start(options);
  if (!started.has_value()) return fail("FXServer could not start: " + started.error().message);
  std::shared_ptr<platform::Process> process = std::move(*started);

  FiveMChild record;
  record.process = process;
  record.stdin_fd = process->release_pipe(process->stdin_fd());
  for (int fd : {process->release_pipe(process->stdout_fd()), process->release_pipe(process->stderr_fd())}) {
    if (fd < 0) continue;
    // A reader closes its own descriptor, but one that was not started cannot, so the failure
    // branch does it. The process goes too, because nobody would drain its pipe.
    if (!app.spawn_thread([fd, state] { read_fxserver_output(fd, *state); })) {
      ::close(fd);
      process->kill_tree();
      (void)process->wait();
      return fail("FXServer could not start: the launcher is closing.");
    }
  }

  const auto give_up = [&]() -> Result<FiveMStatus> {
    // A record that cannot be made must not leave a server without one.
    process->kill_tree();
    (void)process->wait();
    return fail(std::string(kPoisonedLock));
  };
  {
    // Port and endpoint go in before the child, so a caller that finds the child recorded finds
    // its address as well. Each mutex is taken alone, which keeps to the child-first order.
    auto port = state->port_mutex.lock();
    if (!port) return give_up();
    state->port = settings.port;
  }
  {
    auto guard = state->endpoint_mutex.lock();
    if (!guard) return give_up();
    state->endpoint = endpoint;
  }
  push_fivem_console_line(*state, "FXServer started from Kelvo");
  {
    auto child = state->child_mutex.lock();
    if (!child) return give_up();
    state->child = std::move(record);
  }
  emit_host_status(app, "running");
  return compute_fivem_status(app, *state);
}

Status stop_fivem_server(AppHandle& app, FiveMState& state) {
  auto child = state.child_mutex.lock();
  if (!child) return fail(std::string(kPoisonedLock));
  if (!state.child) return fail("No server is running.");
  FiveMChild record = std::move(*state.child);
  // Moving the value out leaves the optional engaged; without the reset the server would still
  // count as running.
  state.child.reset();
  // The whole group goes: FXServer and anything it started.
  if (record.process) record.process->kill_tree();
  record.close_input();
  // Waiting comes after the kill, or it would last as long as the server chose to run.
  if (record.process) (void)record.process->wait();
  {
    auto endpoint = state.endpoint_mutex.lock();
    if (!endpoint) return fail(std::string(kPoisonedLock));
    state.endpoint.reset();
  }
  push_fivem_console_line(state, "FXServer stopped");
  emit_host_status(app, "stopped");
  return ok();
}

Result<std::vector<std::string>> get_fivem_console(FiveMState& state) {
  auto lines = state.console.lines();
  if (!lines) return fail(std::string(kPoisonedLock));
  return std::move(*lines);
}

Status send_fivem_console_command(FiveMState& state, std::string_view command) {
  const std::string_view trimmed = text::trim(command);
  // A line break inside would reach the server as more than one command, so it is refused. The
  // limit of 200 bytes applies after trimming. With spaces around say hi, the server gets say hi
  // and a line feed, and the console shows > say hi.
  if (trimmed.empty() || trimmed.size() > 200 || trimmed.find_first_of("\r\n") != std::string_view::npos)
    return fail("Invalid console command.");
  auto child = state.child_mutex.lock();
  if (!child) return fail(std::string(kPoisonedLock));
  if (!state.child) return fail("No server is running.");
  // child_mutex stays held during the write, so a stop cannot close the descriptor meanwhile. The
  // echo below follows only a complete write.
  KELVO_TRY(state.child->write_input(std::string(trimmed) + "\n"));
  push_fivem_console_line(state, "> " + std::string(trimmed));
  return ok();
}

// Takes the record out under the lock and ends the process after releasing it. With no server or a
// poisoned lock it returns without a word.
void stop_fivem_server_for_shutdown(FiveMState& state) {
  std::optional<FiveMChild> record;
  {
    auto child = state.child_mutex.lock();
    if (!child || !state.child) return;
    record = std::move(state.child);
    state.child.reset();
  }
  if (record->process) record->process->kill_tree();
  record->close_input();
  if (record->process) (void)record->process->wait();
}

}  // namespace kelvo::fivem
