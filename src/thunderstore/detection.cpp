/*
 * Turns a Steam library lookup into the detect answer, where the executable's presence on disk,
 * not the manifest's, decides `installed`.
 */
#include "thunderstore/detection.hpp"

#include <system_error>

#include "core/text.hpp"
#include "steam/installation_json.hpp"
#include "steam/libraries.hpp"

namespace kelvo::thunderstore {
namespace {

namespace stdfs = std::filesystem;

std::string path_text(const stdfs::path& p) { return text::lossy_utf8(p.native()); }

// The error_code overload keeps a failed check from throwing; it then counts as not existing.
bool path_exists(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(p, ec);
}

}  // namespace

json::Json to_json(const ThunderstoreInstallation& i) {
  return steam::installation_json(i.installed, i.appId, i.installDir, i.executablePath, i.buildId);
}

ThunderstoreInstallation detect_thunderstore_game(const ThunderstoreGame& game) {
  ThunderstoreInstallation out;
  // Set before the lookup so that the answer for a game that was not found still carries its id.
  out.appId = std::string(game.steam_app_id);
  auto found = steam::find_app_installation(game.steam_app_id, steam::list_steam_library_folders(), game.steam_folder,
                                           game.executable_name);
  if (!found) return out;
  out.installed = path_exists(found->executable);
  out.installDir = path_text(found->folder);
  // A manifest whose executable is gone still reports folder, build and library, but no executable
  // path.
  if (out.installed) {
    out.executablePath = path_text(found->executable);
    out.executable = found->executable;
  }
  out.buildId = found->build_id;
  out.library = found->manifest.library;
  return out;
}

}  // namespace kelvo::thunderstore
