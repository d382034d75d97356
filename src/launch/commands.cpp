#include "launch/commands.hpp"

#include "launch/launch_instance.hpp"
#include "launch/version_catalogue.hpp"

namespace kelvo::launch {

void register_commands(kelvo::CommandTable& table) {
  table.add_async("list_minecraft_versions", {}, [](Call&) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto ids, list_minecraft_versions());
    json::Json out = json::Json::array();
    for (auto& id : ids) out.push_back(std::move(id));
    return out;
  });
  register_launch_commands(table);
}

}  // namespace kelvo::launch
