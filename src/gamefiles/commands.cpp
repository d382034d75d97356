#include "gamefiles/commands.hpp"

#include "gamefiles/version_catalogue.hpp"

namespace kelvo::gamefiles {

void register_commands(kelvo::CommandTable& table) {
  table.add_async("list_minecraft_versions", {}, [](Call&) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto ids, list_minecraft_versions());
    json::Json out = json::Json::array();
    for (auto& id : ids) out.push_back(std::move(id));
    return out;
  });
}

}  // namespace kelvo::gamefiles
