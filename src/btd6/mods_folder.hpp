#pragma once
// The game's Mods folder is the only list of BTD6 mods: a mod is enabled
// when its name ends with ".dll" and disabled when ".disabled" follows. The
// list carries each file's digest and the verdict of its last scan; turning a
// mod on or off renames it, removing it unlinks that one file. The BTD6 Mod
// Helper is required: it is listed first and can be neither turned off nor
// removed here.
//
//   {"fileName": "Foo.dll.disabled", "displayName": "Foo", "path": "/…/Mods/Foo.dll.disabled",
//    "enabled": false, "required": false, "sizeBytes": 39936, "sha256": "…",
//    "scanStatus": "passed", "riskSignals": ["Network download reference"]}

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace kelvo::btd6 {

struct Btd6ModEntry {
  std::string fileName;
  std::string displayName;
  std::string path;
  bool enabled = false;
  bool required = false;
  std::uint64_t sizeBytes = 0;
  std::string sha256;      // "unreadable" when it cannot be computed
  std::string scanStatus;  // "passed" or "unscanned"
  std::vector<std::string> riskSignals;
};
json::Json to_json(const Btd6ModEntry& entry);

// The mods, required first, then by display name in byte order (stable).
// Never fails: no game or no folder is an empty list.
std::vector<Btd6ModEntry> list_btd6_mods(const AppHandle& app);

// Errors: "The mod file name is invalid.", "BTD6 Mod Helper is required while
// community mods are enabled.", "Bloons TD 6 is not installed.", "The
// selected mod no longer exists.", the retired-build sentence when turning
// one on, "The mod state could not be changed: <system text>".
Status set_btd6_mod_enabled(const AppHandle& app, std::string_view file_name, bool enabled);

// Unlinks the one file `file_name` of the Mods folder (a folder of that name
// is refused, never removed). Errors: the name's, "Use Repair runtime to
// replace the required BTD6 Mod Helper.", "Bloons TD 6 is not installed.",
// "The mod could not be removed: <system text>".
Status remove_btd6_mod(const AppHandle& app, std::string_view file_name);

// Opens the Mods folder for "mods", the game folder for anything else.
Status open_btd6_path(const AppHandle& app, std::string_view section);
Status open_btd6_store();

}  // namespace kelvo::btd6
