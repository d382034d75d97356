#pragma once
// Steam discovery: where Steam is installed, which library folders it keeps,
// and single values of its text files. Shared by every Steam game the
// launcher manages; nothing here knows about any one game.
//
// Steam's text files are its key-value notation: one quoted key and, on the
// same line, one quoted value; blocks in braces. A library list
// (`libraryfolders.vdf`):
//
//   "libraryfolders"
//   {
//     "0"
//     {
//       "path"    "/home/ada/.local/share/Steam"
//       "apps"    { "1966720" "1048576" }
//     }
//   }
//
// and an app manifest (`steamapps/appmanifest_1966720.acf`):
//
//   "AppState"
//   {
//     "appid"      "1966720"
//     "installdir" "Lethal Company"
//     "buildid"    "12345678"
//   }
//
// Nothing here writes, caches or reports an error: a file that cannot be
// read contributes nothing, and each call looks again.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::steam {

// Steam's own files are small; a larger one is not Steam's and is not read.
inline constexpr std::uint64_t kMaxSteamTextBytes = 16u * 1024u * 1024u;

// The Steam installations of this computer, in order, each an existing
// folder, without two of the same real path (~/.steam/steam is usually a
// link to ~/.local/share/Steam).
//   Linux: $KELVO_STEAM_ROOT, ~/.steam/steam, ~/.steam/root,
//          ~/.local/share/Steam, $XDG_DATA_HOME/Steam,
//          ~/.steam/debian-installation, the Flatpak root
//          ~/.var/app/com.valvesoftware.Steam/.local/share/Steam and the
//          Snap root ~/snap/steam/common/.local/share/Steam.
//   Windows: $KELVO_STEAM_ROOT, %ProgramFiles(x86)%\Steam, %ProgramFiles%\Steam.
std::vector<std::filesystem::path> steam_root_folders();

// The library folders (each holds a `steamapps` folder): the roots first,
// then the libraries each root's `libraryfolders.vdf` names (in its
// `steamapps` folder, then in its `config` folder), in file order, without
// two of the same real path. Possibly empty. A list naming more than
// kMaxLibraryListEntries folders gives only its first ones, with a line on
// the standard error saying so.
std::vector<std::filesystem::path> list_steam_library_folders();

// A library list names one folder per drive the player keeps games on; one
// naming more is not Steam's own, and only its first entries are used.
inline constexpr std::size_t kMaxLibraryListEntries = 1'000;

// The "path" values of one library list, in file order, doubled backslashes
// undone (Steam writes D:\\Games\\SteamLibrary on Windows). Only lines whose
// trimmed text starts with the quoted key "path" count, and only the first
// kMaxLibraryListEntries of them; `capped` (when given) tells whether more
// were left out.
std::vector<std::string> parse_library_folder_paths(std::string_view text, bool* capped = nullptr);

// The value of the first line anywhere in `text` whose first quoted token is
// exactly `key` (case counts), as written between its quotation marks; the
// block structure is not interpreted. Nothing when no line carries the key.
std::optional<std::string> find_acf_value(std::string_view text, std::string_view key);

// A whole Steam text file, or an empty text when it is missing, not a
// regular file, larger than kMaxSteamTextBytes, unreadable or not UTF-8.
// Links are followed: Steam folders are often linked.
std::string read_steam_text(const std::filesystem::path& path);

// The Steam installation that keeps `library`: the root that is that folder
// or names it in its library list; nothing when none does. With a native
// and a Flatpak Steam side by side, a game belongs to the one whose library
// holds it.
std::optional<std::filesystem::path> steam_root_of_library(const std::filesystem::path& library,
                                                           const std::vector<std::filesystem::path>& roots);

// Where one app's manifest was found.
struct AppManifest {
  std::filesystem::path library;   // the library folder holding it
  std::filesystem::path path;      // <library>/steamapps/appmanifest_<id>.acf
};

// The first library (in list order) whose `steamapps` folder holds
// "appmanifest_" + app id + ".acf" (anything of that name, a link followed);
// later libraries are not looked at.
std::optional<AppManifest> find_app_manifest(std::string_view app_id,
                                             const std::vector<std::filesystem::path>& libraries);

// The installation folder of an app in its library: the manifest's
// "installdir", else `fallback_folder`, under <library>/steamapps/common.
std::filesystem::path app_install_folder(const AppManifest& manifest, std::string_view manifest_text,
                                         std::string_view fallback_folder);

// One game's installation as its manifest tells it: the first library
// holding the app's manifest (find_app_manifest), its installation folder
// (app_install_folder), the game's executable in that folder (which may not
// exist) and the manifest's "buildid". An unreadable manifest reads as an
// empty text: the fallback folder and no build. Nothing when no library
// holds the manifest.
struct AppInstallation {
  AppManifest manifest;
  std::filesystem::path folder;
  std::filesystem::path executable;     // folder / executable_name
  std::optional<std::string> build_id;
};
std::optional<AppInstallation> find_app_installation(std::string_view app_id,
                                                     const std::vector<std::filesystem::path>& libraries,
                                                     std::string_view fallback_folder,
                                                     std::string_view executable_name);

}  // namespace kelvo::steam
