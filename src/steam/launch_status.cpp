/*
 * Packs one launch status into a JSON object and emits it. The exit code is tested for presence,
 * not value, so 0 is sent as 0 and only a missing code as null.
 */
#include "steam/launch_status.hpp"

#include <string>

#include "core/json.hpp"

namespace kelvo::steam {

void emit_launch_status(AppHandle& app, std::string_view game_id, std::string_view status,
                        std::string_view detail, std::optional<std::int32_t> exit_code) {
  json::Json payload = json::Json::object();
  payload["instanceId"] = std::string(game_id);
  payload["status"] = std::string(status);
  payload["detail"] = std::string(detail);
  payload["exitCode"] = exit_code ? json::Json(*exit_code) : json::Json(nullptr);
  (void)app.emit_event(kLaunchStatusEvent, payload);
}

}  // namespace kelvo::steam
