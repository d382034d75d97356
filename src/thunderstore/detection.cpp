#include "thunderstore/detection.hpp"

#include <system_error>

#include "core/text.hpp"
#include "steam/libraries.hpp"

namespace kelvo::thunderstore {
namespace {

namespace stdfs = std::filesystem;

std::string path_text(const stdfs::path& p) { return text::lossy_utf8(p.native()); }

bool path_exists(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(p, ec);
}

}  // namespace

json::Json to_json(const ThunderstoreInstallation& i) {
  json::Json out = json::Json::object();
  out["installed"] = i.installed;
  out["appId"] = i.appId;
  out["installDir"] = json::text_or_null(i.installDir);
  out["executablePath"] = json::text_or_null(i.executablePath);
  out["buildId"] = json::text_or_null(i.buildId);
  return out;
}

ThunderstoreInstallation detect_thunderstore_game(const ThunderstoreGame& game) {
  ThunderstoreInstallation out;
  out.appId = std::string(game.steam_app_id);
  auto manifest = steam::find_app_manifest(game.steam_app_id, steam::list_steam_library_folders());
  if (!manifest) return out;
  std::string text = steam::read_steam_text(manifest->path);
  auto folder = steam::app_install_folder(*manifest, text, game.steam_folder);
  auto executable = folder / std::string(game.executable_name);
  out.installed = path_exists(executable);
  out.installDir = path_text(folder);
  if (path_exists(executable)) {
    out.executablePath = path_text(executable);
    out.executable = executable;
  }
  out.buildId = steam::find_acf_value(text, "buildid");
  out.library = manifest->library;
  return out;
}

}  // namespace kelvo::thunderstore
