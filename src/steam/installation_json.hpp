#pragma once
// The members every Steam game's installation answer to the window starts
// with (Thunderstore games, Bloons TD 6), so the pages read one form.

#include <optional>
#include <string>

#include "core/json.hpp"

namespace kelvo::steam {

// {"installed", "appId", "installDir", "executablePath", "buildId"} in this
// order, each absent text as null. A game adds its own members after these.
json::Json installation_json(bool installed, const std::string& app_id, const std::optional<std::string>& install_dir,
                             const std::optional<std::string>& executable_path,
                             const std::optional<std::string>& build_id);

}  // namespace kelvo::steam
