/*
 * Registers one async command that hands the launcher's versions folder, when known, to the
 * version listing and returns the ids as a JSON array.
 */
#include "gamefiles/commands.hpp"

#include <optional>

#include "gamefiles/version_catalogue.hpp"
#include "gamefiles/version_install.hpp"

namespace kelvo::gamefiles {

void register_commands(kelvo::CommandTable& table) {
  table.add_async("list_minecraft_versions", {}, [](Call& call) -> Result<json::Json> {
    std::optional<std::filesystem::path> versions;
    // An unresolved data folder does not fail the command: `versions` stays empty and the listing
    // gets a null pointer instead.
    if (auto data = call.app().resolve_launcher_data_folder(); data.has_value())
      versions = game_directories(*data, "").versions;
    KELVO_ASSIGN_OR_RETURN(auto ids, list_minecraft_versions(versions ? &*versions : nullptr));
    json::Json out = json::Json::array();
    for (auto& id : ids) out.push_back(std::move(id));
    return out;
  });
}

}  // namespace kelvo::gamefiles
