#pragma once
// The hand-off to the installer and the result the next start takes.
//
// The launcher never replaces its own files while it runs: it starts a small
// POSIX shell script in a session of its own and exits. The script's
// standard input is a pipe whose only writer is the launcher, so it reads
// end of file exactly when the launcher process has gone (however it ended,
// with no process id to go stale). It then runs the installer in its quiet
// update mode over the launcher's folder, writes the outcome into the result
// file and starts the launcher again, detached, in the mode it ran in (the
// window, or headless mode printing its new address on the launcher's own
// standard output), unless it ran from a terminal. Every path reaches the
// script as an argument; the script's text is fixed.
//
// The result file holds the status ("ok" or "error") on its first line and
// the message on the next.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace kelvo::self_update {

// How this copy of the launcher was installed.
enum class InstallKind {
  installer,     // by the launcher's own installer (its marker file beside the program)
  flatpak,
  snap,
  distribution,  // a distribution package: the program lives under /usr
  unmanaged,     // anything else: a build tree, a copied folder
};

// The marker the installer writes into the launcher's folder.
inline constexpr const char* kInstallMarker = ".kelvo-install";

// What the kind is judged from; `current()` reads this process's.
struct InstallFacts {
  std::map<std::string, std::string> environment;  // FLATPAK_ID, SNAP
  bool flatpak_info = false;                       // /.flatpak-info exists
  std::filesystem::path program;                   // resolved path of the running program
  bool marker = false;                             // kInstallMarker beside the program
  static InstallFacts current();
};

InstallKind install_kind(const InstallFacts& facts);
// Copies that their package manager updates: Flatpak, Snap and distribution packages.
bool is_store_install(InstallKind kind);

// The fixed text of the hand-off script.
std::string_view handoff_script();

struct HandoffPaths {
  std::filesystem::path folder;     // the update folder
  std::filesystem::path program;    // the running launcher's program
  std::vector<std::string> restart_args;  // the arguments the launcher starts again with
  // False for the terminal door: the session answers and ends, and the user
  // starts the new version (a terminal may have no display for the window).
  bool restart = true;
};

// Checks `installer_path` and starts the hand-off; on success the launcher
// must exit (the caller requests it). The sentences follow each check.
Status install_launcher_update(const std::string& installer_path, const HandoffPaths& paths,
                               InstallKind kind);

// The arguments of this process's command line the launcher restarts with:
// the window or headless mode and its port, never a deep link.
std::vector<std::string> restart_arguments(const std::vector<std::string>& command_line);

struct LauncherUpdateResult {
  bool success = false;
  std::string message;
};

// Reads and removes the result file of the update folder; nullopt when
// there is none or it cannot be used.
std::optional<LauncherUpdateResult> take_launcher_update_result(const std::filesystem::path& folder);
// The parse of a result file's text (nullopt for an unknown status).
std::optional<LauncherUpdateResult> parse_update_result(std::string_view text);

inline constexpr const char* kResultFile = "kelvo-launcher-update-result.txt";
inline constexpr const char* kRestartLog = "kelvo-launcher-restart.log";

}  // namespace kelvo::self_update
