#pragma once
// Starting Bloons TD 6, vanilla or with the player's enabled mods on the
// managed MelonLoader runtime, and the watcher that follows the game.
//
// A modded start scans every enabled mod again, brings the BTD6 Mod Helper
// up to date for the current game build, ensures the pinned runtime,
// activates it in the game folder and starts the executable through the one
// Windows-game runner (Steam's Proton here, or the runner set in the
// settings) with "--melonloader.basedir=<runtime>" and the proxy's DLL
// override. The watcher sends "launch-status" and, after a modded start,
// returns the game folder to how it was once the game has ended:
//
//   {"instanceId": "btd6", "status": "preparing", "detail": "Scanning every enabled BTD6 mod before launch.", "exitCode": null}
//   {"instanceId": "btd6", "status": "running", "detail": "Bloons TD 6 is running with scanned mods.", "exitCode": null}
//   {"instanceId": "btd6", "status": "exited", "detail": "Bloons TD 6 closed.", "exitCode": 0}

#include <cstdint>
#include <string>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace kelvo::btd6 {

struct Btd6LaunchResult {
  std::uint32_t pid = 0;
  bool modded = false;
  std::string loader;  // "Kelvo managed MelonLoader 0.7.2" or "Vanilla"
};
json::Json to_json(const Btd6LaunchResult& result);

// Without enabled mods, or with `modded` false, the start is vanilla.
// Errors: "Bloons TD 6 was not found. Install it through Steam, then refresh
// detection.", "The BTD6 installation path is invalid.", the runner's
// sentence (no Proton prefix, no Proton), "A fresh ban/flag risk
// acknowledgement is required for every modded launch.", the sentences of
// the scan, the Mod Helper, the runtime and the activation, and "Bloons TD 6
// could not start: <cause>".
Result<Btd6LaunchResult> launch_btd6(AppHandle& app, bool modded, bool risk_acknowledged);

}  // namespace kelvo::btd6
