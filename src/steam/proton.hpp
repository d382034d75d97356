#pragma once
// Windows games of Steam on Linux: Steam's Proton as the compatibility layer
// of the one game runner (platform/game_runner.hpp).
//
// The tool is the one Steam's client has chosen for the app (config/config.vdf,
// "CompatToolMapping": the app's own entry, else the default entry "0"),
// else the newest Proton installed. Tools are Valve's (a "Proton …" folder
// under steamapps/common of a library, with its `proton` script and
// `toolmanifest.vdf`) and the user's own (compatibilitytools.d of a Steam
// root, or the system's, each announced by `compatibilitytool.vdf`). When the
// tool's manifest requires a runtime ("require_tool_appid", the Steam Linux
// Runtime), the game goes through that runtime's entry point as Steam does:
//
//   <runtime>/_v2-entry-point --verb=waitforexitandrun -- <tool>/proton waitforexitandrun <exe> <args…>
//
// and otherwise `<tool>/proton run <exe> <args…>`, with
//   STEAM_COMPAT_DATA_PATH            <library>/steamapps/compatdata/<app id> (must exist:
//                                     Steam makes it at the game's first start)
//   STEAM_COMPAT_CLIENT_INSTALL_PATH  the Steam installation
//   SteamAppId                        the app id
// A runner set in the launcher settings replaces all of this.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/game_runner.hpp"
#include "platform/process.hpp"

namespace kelvo::steam {

// One installed compatibility tool.
struct CompatTool {
  std::vector<std::string> names;     // the names Steam's config may use for it ("proton_9")
  std::string display_name;           // "Proton 9.0", "GE-Proton9-20"
  std::filesystem::path folder;       // holds `proton` and `toolmanifest.vdf`
};

// The Proton tools of these Steam roots and libraries (and the system's
// compatibilitytools.d), each a folder with a `proton` file.
std::vector<CompatTool> list_proton_tools(const std::vector<std::filesystem::path>& roots,
                                          const std::vector<std::filesystem::path>& libraries);

// The tool name Steam's config of the first root that has one maps `app_id`
// to (else its default, entry "0"); nothing when none does.
std::optional<std::string> configured_compat_tool(std::string_view app_id,
                                                  const std::vector<std::filesystem::path>& roots);

// The tool for the app: the configured one when it is installed, else the
// newest (by the version in its name; names without one rank last).
std::optional<CompatTool> choose_proton_tool(std::string_view app_id, const std::vector<std::filesystem::path>& roots,
                                             const std::vector<std::filesystem::path>& libraries);

// One Steam copy of a Windows game.
struct SteamWindowsGame {
  std::string app_id;
  std::filesystem::path library;  // the library folder whose steamapps holds the game
  std::string display_name;       // the game's name in sentences
};

// The Proton layer for `game`, or the sentence naming what is missing (the
// game's Proton prefix, any Proton, the runtime the tool requires).
Result<platform::CompatLayer> proton_layer(const SteamWindowsGame& game, const std::vector<std::filesystem::path>& roots,
                                           const std::vector<std::filesystem::path>& libraries);

// The layer to start `game` with: the configured runner of `data_folder`
// when one is set, else Proton on Linux, else none (Windows: directly).
Result<std::optional<platform::CompatLayer>> windows_game_layer(const SteamWindowsGame& game,
                                                                const std::filesystem::path& data_folder);

// Starts `start` (a Windows executable of `game`) through the layer of
// windows_game_layer: the one call a Steam game's launch makes. The layer's
// sentence when none can be found; the runner's text when the start fails.
Result<std::unique_ptr<platform::Process>> start_steam_windows_game(const SteamWindowsGame& game,
                                                                    const platform::WindowsGame& start,
                                                                    const std::filesystem::path& data_folder);

}  // namespace kelvo::steam
