/*
 * Locates the Steam copy of Sprocket and the folder with the player's data, and describes both for
 * the window. `locate_sprocket_installation` reads Steam's libraries once and uses that list for
 * the game and for the data folder search; `detect_sprocket_installation` starts from its result
 * and adds the scanner and the managed runtime. Failed lookups leave fields unset instead of
 * ending the search. The remaining functions supply the factions and backups folders and check
 * file names.
 */
#include "sprocket/installation.hpp"

#include <cstdlib>

#include "btd6/installation.hpp"
#include "btd6/managed_runtime.hpp"
#include "core/fs.hpp"
#include "core/launcher_settings.hpp"
#include "core/text.hpp"
#include "platform/scan.hpp"
#include "platform/system.hpp"
#include "steam/libraries.hpp"

namespace kelvo::sprocket {

namespace stdfs = std::filesystem;

namespace {

// Metadata exists, whatever the entry is (a link is not followed).
bool exists_entry(const stdfs::path& p) {
  // A link whose target is gone still counts here, while `exists_followed` reports it as absent.
  // The error code keeps a failed lookup from throwing.
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(p, ec));
}

bool exists_followed(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(stdfs::status(p, ec));
}

bool is_folder(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::is_directory(p, ec);
}

// Lossy text for the window; file operations use the path members of the installation instead.
std::string text_of(const stdfs::path& p) { return text::lossy_utf8(p.string()); }

// A failure becomes an empty path, so locating the game can go on without the launcher's folder.
stdfs::path launcher_data_or_empty(const AppHandle& app) {
  auto data = app.resolve_launcher_data_folder();
  return data.has_value() ? *data : stdfs::path();
}

}  // namespace

std::string error_text(const std::error_code& ec) { return fs::stringify_error(ec).value_or(ec.message()); }

// Unset optional texts go out as null, so the object has the same keys whether or not the game was
// found.
json::Json to_json(const SprocketInstallation& i) {
  json::Json out = json::Json::object();
  out["installed"] = i.installed;
  out["appId"] = i.appId;
  out["installDir"] = json::text_or_null(i.installDir);
  out["executablePath"] = json::text_or_null(i.executablePath);
  out["steamLibrary"] = json::text_or_null(i.steamLibrary);
  out["buildId"] = json::text_or_null(i.buildId);
  out["dataDir"] = i.dataDir;
  out["melonLoaderInstalled"] = i.melonLoaderInstalled;
  out["kelvoRuntimeInstalled"] = i.kelvoRuntimeInstalled;
  out["kelvoRuntimeVersion"] = json::text_or_null(i.kelvoRuntimeVersion);
  out["securityScannerAvailable"] = i.securityScannerAvailable;
  out["scannerName"] = i.scannerName;
  return out;
}

// OneDrive wins only when it alone exists. With both or neither present the plain path is
// returned, so the result may name a folder that does not exist yet.
stdfs::path data_dir_in_profile(const stdfs::path& profile) {
  const stdfs::path plain = profile / "Documents" / "My Games" / std::string(kDefaultFolder);
  const stdfs::path onedrive = profile / "OneDrive" / "Documents" / "My Games" / std::string(kDefaultFolder);
  if (exists_followed(onedrive) && !exists_followed(plain)) return onedrive;
  return plain;
}

stdfs::path find_sprocket_data_dir(const std::vector<stdfs::path>& libraries,
                                   const std::optional<stdfs::path>& game_library, const stdfs::path& launcher_data) {
#ifdef _WIN32
  (void)libraries;
  (void)game_library;
  (void)launcher_data;
  const char* profile = std::getenv("USERPROFILE");
  return data_dir_in_profile(profile != nullptr ? stdfs::path(profile) : stdfs::path("."));
#else
  // The game's own prefix: Steam keeps it in the library that holds the game.
  std::vector<stdfs::path> order;
  if (game_library) order.push_back(*game_library);
  // The game's library is already first, so it is skipped here: libraries A, B, C with the game in
  // B are tried as B, A, C.
  for (const auto& library : libraries)
    if (!game_library || library != *game_library) order.push_back(library);
  for (const auto& library : order) {
    const stdfs::path prefix = library / "steamapps" / "compatdata" / std::string(kAppId) / "pfx";
    // The first prefix found decides, even if the game has not yet created its data folder inside
    // it.
    if (is_folder(prefix)) return data_dir_in_profile(prefix / "drive_c" / "users" / std::string(kProtonUser));
  }
  // The setting names the data folder itself, so nothing is appended to it; an empty value counts
  // as not set.
  if (auto set = settings::configured_text("KELVO_SPROCKET_DATA_DIR", launcher_data, "sprocketDataDir");
      set && !set->empty())
    return stdfs::path(*set);
  const char* home = std::getenv("HOME");
  // Without a home folder the path becomes relative to the working directory.
  return data_dir_in_profile(home != nullptr && *home != '\0' ? stdfs::path(home) : stdfs::path("."));
#endif
}

stdfs::path find_sprocket_data_dir(const AppHandle& app) {
  const auto libraries = steam::list_steam_library_folders();
  std::optional<stdfs::path> game_library;
  // Without a manifest the libraries are searched in the order Steam lists them.
  if (auto manifest = steam::find_app_manifest(kAppId, libraries)) game_library = manifest->library;
  return find_sprocket_data_dir(libraries, game_library, launcher_data_or_empty(app));
}

SprocketInstallation locate_sprocket_installation(const AppHandle& app) {
  SprocketInstallation out;
  // A default name, which detection replaces when it finds a scanner.
  out.scannerName = std::string(platform::host().scanner_name);
  const auto libraries = steam::list_steam_library_folders();
  const auto found = steam::find_app_installation(kAppId, libraries, kDefaultFolder, kExecutable);
  std::optional<stdfs::path> game_library;
  if (found) game_library = found->manifest.library;
  // Filled in before the early return, so the data folder is known even when Steam does not have
  // the game.
  out.data_dir = find_sprocket_data_dir(libraries, game_library, launcher_data_or_empty(app));
  out.dataDir = text_of(out.data_dir);
  if (!found) return out;
  const stdfs::path& folder = found->folder;
  const stdfs::path& executable = found->executable;
  out.installDir = text_of(folder);
  out.game_dir = folder;
  // Steam may list a game whose executable is missing. Then `installDir` is set but `executable`
  // stays empty, which is what `launch_sprocket` tests.
  out.installed = exists_followed(executable);
  if (out.installed) {
    out.executablePath = text_of(executable);
    out.executable = executable;
  }
  out.steamLibrary = text_of(found->manifest.library);
  out.library = found->manifest.library;
  out.buildId = found->build_id;
  out.melonLoaderInstalled = exists_entry(folder / std::string(kLoaderFolder));
  return out;
}

SprocketInstallation detect_sprocket_installation(const AppHandle& app) {
  SprocketInstallation out = locate_sprocket_installation(app);
  const auto scanner = platform::find_configured_scanner(btd6::scan_settings_of(app));
  out.securityScannerAvailable = scanner.has_value();
  auto runtime = btd6::managed_runtime_dir(app, kRuntimeGameId, kRuntimeVersion);
  // The version reported is the constant that was checked for readiness; if the check fails it
  // stays null.
  if (runtime.has_value() && btd6::is_runtime_ready(*runtime, kRuntimeVersion)) {
    out.kelvoRuntimeInstalled = true;
    out.kelvoRuntimeVersion = std::string(kRuntimeVersion);
  }
  if (scanner) out.scannerName = scanner->name;
  return out;
}

stdfs::path sprocket_factions_dir(const stdfs::path& data_dir) { return data_dir / "Factions"; }

Result<stdfs::path> sprocket_backups_dir(const AppHandle& app) {
  KELVO_ASSIGN_OR_RETURN(auto data, app.resolve_launcher_data_folder());
  const stdfs::path folder = data / "sprocket" / "backups";
  std::error_code ec;
  // A folder that already exists is not an error, so repeated calls succeed.
  stdfs::create_directories(folder, ec);
  if (ec) return fail(error_text(ec));
  return folder;
}

Status validate_file_name_component(std::string_view name) {
  auto invalid = [] { return fail("The file name is not valid."); };
  // Trimming serves only this test: a name with outer spaces passes and is not altered.
  if (text::trim(name).empty()) return invalid();
  // The explicit length of 3 keeps the NUL in the set; a view built from the literal alone would
  // end before it.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return invalid();
  // Only the exact names are refused, so "..a" passes.
  if (name == "." || name == "..") return invalid();
  // A drive ("C:") is a component of its own on Windows.
  if (name.size() >= 2 && name[1] == ':') return invalid();
  return ok();
}

}  // namespace kelvo::sprocket
