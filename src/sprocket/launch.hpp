#pragma once
// Starting Sprocket: vanilla, in safe mode ("--no-mods"), or with the
// player's enabled mods on the managed MelonLoader runtime, always as a
// child of the launcher through the one Windows-game runner (never through
// Steam), and the watcher that follows the game until it ends.
//
// A modded start tests every enabled mod as a DLL and scans it, ensures the
// pinned runtime, activates it in the game folder and starts the executable
// with "--melonloader.basedir=<runtime>", "--melonloader.hideconsole" and
// "--melonloader.disablestartscreen". The watcher undoes the activation when
// the game ends and then tells the window:
//
//   {"instanceId": "sprocket", "status": "preparing", "detail": "Verifying the Kelvo mod runtime and scanning enabled mods.", "exitCode": null}
//   {"instanceId": "sprocket", "status": "running", "detail": "Sprocket is running.", "exitCode": null}
//   {"instanceId": "sprocket", "status": "exited", "detail": "Sprocket closed.", "exitCode": 0}
//
// and "failed" with the reason when the game could not be waited for.

#include <cstdint>
#include <string>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace kelvo::sprocket {

struct SprocketLaunchResult {
  std::uint32_t pid = 0;
  std::string versionId;  // the build id, or "Steam"
  std::string loader;     // "Safe mode", "Kelvo Mod Runtime" or "Steam"
  std::string logPath;    // always empty: the game's output is not kept
};
json::Json to_json(const SprocketLaunchResult& result);

// Errors: "Sprocket was not found. Install it through Steam, then refresh
// detection.", "The Sprocket install path is invalid.", the runner's sentence
// (no Proton prefix, no Proton), the DLL test's and the scanner's, the
// runtime's and the activation's, "Sprocket could not start: <cause>".
Result<SprocketLaunchResult> launch_sprocket(AppHandle& app, bool safe_mode);

}  // namespace kelvo::sprocket
