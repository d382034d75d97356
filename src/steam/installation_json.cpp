/*
 * Builds the object from its arguments alone without checking them against each other; an absent
 * text stays as a null member, so all five members are there for any game.
 */
#include "steam/installation_json.hpp"

namespace kelvo::steam {

json::Json installation_json(bool installed, const std::string& app_id, const std::optional<std::string>& install_dir,
                             const std::optional<std::string>& executable_path,
                             const std::optional<std::string>& build_id) {
  json::Json out = json::Json::object();
  out["installed"] = installed;
  out["appId"] = app_id;
  out["installDir"] = json::text_or_null(install_dir);
  out["executablePath"] = json::text_or_null(executable_path);
  out["buildId"] = json::text_or_null(build_id);
  return out;
}

}  // namespace kelvo::steam
