/*
 * Hands an update over to a shell script that outlives the launcher. install_launcher_update
 * checks the installer, writes the script into the update folder and starts it with a pipe as its
 * standard input. The script waits for that pipe to close, runs the installer and leaves a
 * two-line result file, which take_launcher_update_result later reads and removes.
 * InstallFacts::current and install_kind decide beforehand whether this copy may update itself.
 * The started process is kept in handoff() under a mutex, so a launcher process hands over at most
 * one update.
 */
#include "self_update/handoff.hpp"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "platform/process.hpp"

namespace kelvo::self_update {

namespace {

namespace stdfs = std::filesystem;

// Prefix and suffix must match the name that installer_path in download.cpp builds, or downloaded
// installers are refused.
constexpr std::string_view kInstallerPrefix = "kelvo-launcher-update-";
constexpr std::string_view kInstallerSuffix = ".run";
constexpr const char* kScriptFile = "kelvo-launcher-update-helper.sh";

// Arguments: the result file, the installer, the launcher's program, the
// restart log, the launcher's folder, "restart" or "stay-closed", then the
// arguments the launcher starts again with. Nothing of them is ever part of
// the text. The script's standard output is the launcher's own: the launcher
// started again writes there as well as into the log, so a headless
// launcher's new address reaches whoever read the first one.
constexpr std::string_view kScript = R"SH(# Kelvo Launcher's update hand-off (written and started by the launcher).
# Arguments: the result file, the installer, the launcher's program, the
# restart log, the launcher's folder, "restart" or "stay-closed", then the
# launcher's own arguments.
result=$1
installer=$2
launcher=$3
log=$4
target=$5
again=$6
shift 6
# Standard input is a pipe that only the launcher holds open: it reaches its
# end once the launcher has exited.
cat >/dev/null
folder=$(dirname -- "$result")
if [ -f "$installer" ]; then
  TMPDIR=$folder /bin/sh "$installer" --quiet --nox11 -- --update --target "$target" </dev/null >>"$log" 2>&1
  code=$?
else
  code=127
fi
if [ "$code" -eq 0 ]; then
  status=ok
  message='Kelvo Launcher was updated successfully.'
elif [ "$code" -eq 126 ] || [ "$code" -eq 127 ]; then
  status=error
  message='The update installer could not be started.'
else
  status=error
  message="The update installer exited with code $code."
fi
printf '%s\n%s\n' "$status" "$message" >"$result.part" && mv -f -- "$result.part" "$result"
# The copy through tee keeps the log whole when the first reader has gone.
if [ "$again" = restart ]; then
  if command -v setsid >/dev/null 2>&1; then
    { setsid "$launcher" "$@" </dev/null 2>>"$log" | tee -p -a -- "$log"; } 2>/dev/null &
  else
    { "$launcher" "$@" </dev/null 2>>"$log" | tee -p -a -- "$log"; } 2>/dev/null &
  fi
fi
rm -f -- "$0"
)SH";

// The hand-off once started: its pipe's writing end must stay open until
// this process exits, so the process record lives as long as the program.
std::mutex g_handoff_mutex;
// The pointer is allocated and deliberately not deleted, so no static destructor closes the pipe
// while the program is still shutting down. Hold g_handoff_mutex while using the reference.
std::unique_ptr<platform::Process>& handoff() {
  static auto* process = new std::unique_ptr<platform::Process>();
  return *process;
}

// The installer kind has no sentence and gives an empty view; install_launcher_update asks for one
// after ruling that kind out.
std::string_view store_sentence(InstallKind kind) {
  switch (kind) {
    case InstallKind::flatpak: return "Flatpak installs are updated by Flatpak.";
    case InstallKind::snap: return "Snap installs are updated by Snap.";
    case InstallKind::distribution:
      return "Installs from the distribution's packages are updated by its package manager.";
    case InstallKind::unmanaged: return "Only a copy installed by the Kelvo Launcher installer can update itself.";
    case InstallKind::installer: break;
  }
  return {};
}

}  // namespace

InstallFacts InstallFacts::current() {
  InstallFacts f;
  for (const char* name : {"FLATPAK_ID", "SNAP"})
    if (const char* v = std::getenv(name); v != nullptr) f.environment[name] = v;
  std::error_code ec;
  f.flatpak_info = stdfs::exists("/.flatpak-info", ec);
  // Resolves the link to the real program file, so the marker is looked for beside the installed
  // program. On failure the path is left empty and the marker is not looked for.
  f.program = stdfs::canonical("/proc/self/exe", ec);
  if (ec) f.program.clear();
  if (!f.program.empty()) f.marker = stdfs::is_regular_file(f.program.parent_path() / kInstallMarker, ec);
  return f;
}

// The first match wins, so the order matters. A program at /usr/bin counts as a distribution
// install even with a marker beside it, while one under /usr/local/ goes on to the marker test. An
// environment variable that is set but empty counts as unset.
InstallKind install_kind(const InstallFacts& f) {
  auto set = [&](const char* name) {
    auto it = f.environment.find(name);
    return it != f.environment.end() && !it->second.empty();
  };
  if (set("FLATPAK_ID") || f.flatpak_info) return InstallKind::flatpak;
  if (set("SNAP")) return InstallKind::snap;
  const std::string program = f.program.string();
  if (program.starts_with("/usr/") && !program.starts_with("/usr/local/")) return InstallKind::distribution;
  if (f.marker) return InstallKind::installer;
  return InstallKind::unmanaged;
}

// Unmanaged copies are not included: the check command still looks for updates for them, but
// install_launcher_update refuses to install one.
bool is_store_install(InstallKind kind) {
  return kind == InstallKind::flatpak || kind == InstallKind::snap || kind == InstallKind::distribution;
}

std::string_view handoff_script() { return kScript; }

// Keeps just the options that a restarted launcher needs to come back in the same mode.
// "--headless --port 8080 --other" becomes "--headless --port 8080". A "--port" at the very end
// has no value and is dropped.
std::vector<std::string> restart_arguments(const std::vector<std::string>& command_line) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < command_line.size(); ++i) {
    const std::string& a = command_line[i];
    if (a == "--headless" || a.starts_with("--port=")) {
      out.push_back(a);
    } else if (a == "--port" && i + 1 < command_line.size()) {
      out.push_back(a);
      // Advancing the index here consumes the port's value, so it is not examined as an option of
      // its own.
      out.push_back(command_line[++i]);
    }
  }
  return out;
}

Status install_launcher_update(const std::string& installer_path, const HandoffPaths& paths, InstallKind kind) {
  if (kind != InstallKind::installer) return fail(std::string(store_sentence(kind)));
  std::error_code ec;
  // Installer and folder are both resolved to real paths before they are compared. A link inside
  // the folder that points elsewhere is judged by its target and fails the is_within test.
  const stdfs::path installer = stdfs::canonical(installer_path, ec);
  if (ec || !stdfs::is_regular_file(installer, ec)) return fail("The downloaded update no longer exists.");
  const stdfs::path folder = stdfs::canonical(paths.folder, ec);
  if (ec || !stdfs::is_directory(folder, ec)) return fail("The update folder is unavailable.");
  const std::string name = installer.filename().string();
  if (name.size() < kInstallerPrefix.size() + kInstallerSuffix.size() || !name.starts_with(kInstallerPrefix) ||
      !name.ends_with(kInstallerSuffix) || !text::is_valid_utf8(name) || !fs::is_within(folder, installer))
    return fail("The update installer path is not trusted.");
  // The script runs with the update folder as its working directory, so a relative program path
  // would lead to the wrong place. The program's parent folder also becomes the installer's
  // target.
  if (paths.program.empty() || !paths.program.is_absolute())
    return fail("The launcher executable could not be located.");

  // Held until the process is stored, so two calls at the same time cannot both find the slot
  // empty and start two installers. A failed start leaves the slot empty and allows another try.
  std::lock_guard lock(g_handoff_mutex);
  if (handoff() != nullptr) return fail("The update installer is already running.");
  const stdfs::path script = folder / kScriptFile;
  const stdfs::path result = folder / kResultFile;
  // Removes the result of an earlier update, which could otherwise be taken for this one's. A file
  // that does not exist is no error here.
  stdfs::remove(result, ec);
  // The file needs no execute permission, because /bin/sh reads it as its argument.
  if (!fs::write_atomic(script, kScript, stdfs::perms::owner_read | stdfs::perms::owner_write).has_value())
    return fail("The update installer helper could not be created.");

  platform::ProcessOptions o;
  o.program = "/bin/sh";
  // The order is fixed by the script: its own path becomes $0, which it deletes at the end, and
  // the next six become $1 to $6. After its "shift 6", what remains is the restart arguments.
  o.args = {script.string(), result.string(), installer.string(), paths.program.string(),
            (folder / kRestartLog).string(), paths.program.parent_path().string(),
            paths.restart ? "restart" : "stay-closed"};
  if (paths.restart) o.args.insert(o.args.end(), paths.restart_args.begin(), paths.restart_args.end());
  o.cwd = folder;
  o.stdin_pipe = true;
  // Only a launcher started again writes there; a terminal session's output
  // is not held open while the installer runs.
  o.stdout_mode = paths.restart ? platform::Output::inherit : platform::Output::discard;
  o.stderr_mode = platform::Output::discard;
  // In a session of its own, the script is not ended by a terminal hangup or Ctrl+C meant for the
  // launcher.
  o.new_session = true;
  auto started = platform::Process::start(o);
  if (!started.has_value()) {
    // The script deletes itself when it runs; as it did not start, it is removed here.
    stdfs::remove(script, ec);
    return fail("The update installer could not be started.");
  }
  // If the process record were dropped instead, its end of the pipe would close and the script
  // would run the installer while the launcher is still open.
  handoff() = std::move(*started);
  return ok();
}

// Reads a status line and an optional message. "error\nThe update installer exited with code 2.\n"
// gives failure with that sentence; "ok" alone gives success with the default sentence. An unknown
// status, or empty text, gives nullopt. Byte order marks at the start are skipped.
std::optional<LauncherUpdateResult> parse_update_result(std::string_view text) {
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  text = text::trim(text);
  std::string_view status = text, message;
  // Splits at the first line break; further lines stay part of the message.
  if (auto nl = text.find('\n'); nl != std::string_view::npos) {
    status = text::trim(text.substr(0, nl));
    message = text::trim(text.substr(nl + 1));
  }
  if (status == "ok")
    return LauncherUpdateResult{true, message.empty() ? "Kelvo Launcher was updated successfully."
                                                      : std::string(message)};
  if (status == "error")
    return LauncherUpdateResult{false, message.empty() ? "The update installer could not complete the update."
                                                       : std::string(message)};
  return std::nullopt;
}

// The script writes the file under a .part name and then renames it, so a reader finds either no
// new result or both of its lines.
std::optional<LauncherUpdateResult> take_launcher_update_result(const stdfs::path& folder) {
  const stdfs::path path = folder / kResultFile;
  auto text = fs::read_capped(path, 64 * 1024);
  // Returning here leaves the file in place, since the removal comes after this test.
  if (!text.has_value() || !text::is_valid_utf8(*text)) return std::nullopt;
  std::error_code ec;
  // Removing before parsing means that a result with an unknown status is dropped as well, not
  // read again at the next call.
  stdfs::remove(path, ec);
  return parse_update_result(*text);
}

}  // namespace kelvo::self_update
