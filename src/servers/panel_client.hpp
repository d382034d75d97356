#pragma once
// The client of a hosting panel's client API (bearer API keys, servers under
// "/api/client/servers/<id>"): the server record, its state, and the start
// and stop signals with their waits; and the check that a panel server is
// the very machine of a saved SFTP connection and that the key may control
// it.
//
// A client is made for one operation from the stored link and dropped at its
// end. Every failure is a fixed sentence; none holds the panel address, the
// key, a status code or the underlying cause. The key travels only in the
// Authorization header and is never logged. Nothing is retried.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "servers/server_store.hpp"
#include "servers/sftp_session.hpp"

namespace kelvo::servers {

inline constexpr std::uint64_t kPanelBodyLimit = 1024 * 1024;

struct PanelClient {
  PanelCredentials credentials;
  http::Client http;
  ServerTimings timings;
  // What the panel's origin parsed to, for the request's trust rule.
  std::string host;
  std::uint16_t port = 0;  // 0: 443
};

// The panel's origin as the URL standard serialises it: "https://" + host
// and ":port" unless it is 443; nothing when `url` is no absolute https
// address with a host.
std::optional<std::string> panel_origin(std::string_view url);
// 1 to 64 ASCII letters, digits or '-'.
bool is_panel_server_id(std::string_view id);

// Checks the stored link again ("Invalid saved panel URL.", "Invalid saved
// panel connection. Reconnect its API settings.") and builds the client. No
// request is sent.
Result<PanelClient> open_panel_client(const PanelCredentials& credentials, const ServerTimings& timings = {});

// One request to url + "/api/client/servers/" + id + `suffix` ("",
// "/resources", "/power"): the answer's JSON, JSON null for a 204.
Result<json::Document> send_panel_request(const PanelClient& client, std::string_view method,
                                          std::string_view suffix, const json::Json* body = nullptr);

// "running", "offline", "starting" or "stopping".
Result<std::string> fetch_panel_server_state(const PanelClient& client);
Status send_panel_power_signal(const PanelClient& client, std::string_view signal);

// While a wait pauses between readings, `pause` is called with the pause's
// length (the owner of an SFTP session keeps it alive there); by default
// the thread sleeps.
using PanelPause = std::function<void(std::chrono::milliseconds)>;
// A pause that sleeps and sends the session's keep-alive every
// `timings.keep_alive` (a failed keep-alive is left for the session's next
// request to report).
PanelPause keep_alive_pause(SftpSession& session, const ServerTimings& timings);

Status wait_for_panel_state(const PanelClient& client, std::string_view target, std::chrono::milliseconds limit,
                            const PanelPause& pause = {});
// Sends "stop" unless the panel already says "offline", then waits for
// "offline". Never anything stronger than "stop".
Status stop_server_via_panel(const PanelClient& client, const PanelPause& pause = {});
// Only from "offline": sends "start" and waits for "running".
Status start_server_via_panel(const PanelClient& client, const PanelPause& pause = {});

// The record matches the saved host (ASCII case-insensitive), port and the
// username's server id, the panel is not busy with the server, and the key
// may start, stop and use the console.
Status check_panel_server_record(const json::Value& record, const ServerConnection& saved);
// The record, its check, then one state reading (unsupported or suspended
// fail here).
Status verify_panel_server(const PanelClient& client, const StoredServer& saved);

}  // namespace kelvo::servers
