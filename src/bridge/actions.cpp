/*
 * Turns a parsed request into one of three outcomes without touching the connection: an answer, a
 * forward to the window, or a silent close. The checks run from cheap to costly, so a malformed or
 * unknown request is answered before the data folder is looked up. Both screenshot actions work on
 * the same folder, so a name from the list can be sent back as `fileName`.
 */
#include "bridge/actions.hpp"

#include <array>

#include "bridge/screenshots.hpp"
#include "instances/instance_dirs.hpp"

namespace kelvo::bridge {

namespace stdfs = std::filesystem;

namespace {

// The size is written out: one name too many does not compile, but one too few leaves an empty
// entry that would match an empty action. Change the number together with the list.
constexpr std::array<std::string_view, 21> kActions = {
    "snapshot",    "messages",     "send",         "search",   "request",   "respond",     "cancel",
    "removeFriend", "screenshot",  "screenshots",  "modpacks", "sendModpack", "openChat", "hostSnapshot",
    "hostSettings", "hostSave",    "hostStart",    "hostStop", "hostConsole", "hostCommand", "hostTunnel"};

}  // namespace

bool is_bridge_action(std::string_view action) {
  for (auto name : kActions)
    if (name == action) return true;
  return false;
}

json::Json error_body(std::string_view message) {
  json::Json out = json::Json::object();
  out["error"] = std::string(message);
  return out;
}

stdfs::path screenshot_folder(const stdfs::path& data_folder) {
  return data_folder / std::string(instances::kInstancesFolder) / std::string(instances::kManagedProfileId) /
         "screenshots";
}

ActionOutcome decide_bridge_action(const ApiRequest& request,
                                   const std::function<Result<stdfs::path>()>& data_folder) {
  json::Json payload = request.payload;
  // `parse_api_request` gives null when the payload was left out. Making it an empty object here
  // keeps the forwarded payload an object and lets `sourcePath` be set below.
  if (payload.is_null()) payload = json::Json::object();
  if (!payload.is_object()) return BridgeAnswer{400, error_body("Invalid request payload.")};
  if (!is_bridge_action(request.action)) return BridgeAnswer{400, error_body("Unknown action.")};
  auto data = data_folder();
  // This holds for actions that never use the folder too: without a data folder no known action is
  // answered or forwarded.
  if (!data.has_value()) return CloseWithoutAnswer{};
  const auto folder = screenshot_folder(*data);

  if (request.action == "screenshots") {
    json::Json images = json::Json::array();
    for (const auto& name : list_screenshots(folder)) {
      json::Json image = json::Json::object();
      image["name"] = name;
      images.push_back(std::move(image));
    }
    json::Json body = json::Json::object();
    body["images"] = std::move(images);
    return BridgeAnswer{200, std::move(body)};
  }
  if (request.action == "screenshot") {
    std::string file_name;
    // A missing or non-string `fileName` leaves the name empty, and `check_screenshot` decides on
    // it like on any other name.
    if (auto it = payload.find("fileName"); it != payload.end() && it->is_string()) file_name = it->get<std::string>();
    auto file = check_screenshot(folder, file_name);
    if (!file) return BridgeAnswer{400, error_body("Choose a screenshot from this Minecraft profile.")};
    // Whatever path the client sent is replaced by the file just checked.
    payload["sourcePath"] = file->string();
  }
  return ForwardToWindow{request.action, std::move(payload)};
}

}  // namespace kelvo::bridge
