#pragma once
// Which actions the client mod may ask for and who carries each out: the
// two screenshot actions are the back end's, every other one is forwarded to
// the window. The decision is a pure function of the request and the
// launcher data folder, so the connection code only acts on it.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/request.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace kelvo::bridge {

inline constexpr std::string_view kClientRequestEvent = "kelvo-client-request";

// The 21 action names, exactly (letter case significant).
bool is_bridge_action(std::string_view action);

// Answer now with this status and JSON body.
struct BridgeAnswer {
  int status = 200;
  json::Json body;
};
// Hand the request to the window and answer what it sends back.
struct ForwardToWindow {
  std::string action;
  json::Json payload;  // always an object
};
// Close the connection without an answer.
struct CloseWithoutAnswer {};
using ActionOutcome = std::variant<BridgeAnswer, ForwardToWindow, CloseWithoutAnswer>;

// The error body {"error": message}.
json::Json error_body(std::string_view message);

// In order: a payload that is not an object or null answers 400; an unknown
// action 400; a data folder that cannot be resolved closes; "screenshots"
// lists the profile's screenshots; "screenshot" forwards with `sourcePath`
// set to the checked file (or answers 400); the rest forward.
ActionOutcome decide_bridge_action(const ApiRequest& request,
                                   const std::function<Result<std::filesystem::path>()>& data_folder);

// The managed profile's screenshot folder inside the data folder.
std::filesystem::path screenshot_folder(const std::filesystem::path& data_folder);

}  // namespace kelvo::bridge
