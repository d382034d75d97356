/*
 * Works a hosting panel's client API over HTTPS, from checking a stored link to waiting until a
 * server has really stopped or started. open_panel_client turns saved credentials into a client,
 * and every later call goes through send_panel_request, which builds the request and maps failures
 * to sentences. Stopping and starting are built from the same three steps: read the state, send at
 * most one signal, then poll until the target state appears. The client is passed as const and
 * remembers no server state, so each operation takes its own fresh reading.
 */
#include "servers/panel_client.hpp"

#include <algorithm>
#include <thread>

#include <boost/url.hpp>

#include "core/text.hpp"

namespace kelvo::servers {

using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kUserAgent = "KelvoLauncher/0.8.0 (server deployment)";

// A missing key and a value that as_bool cannot give both come back as nothing. The callers add
// value_or(false), so an absent flag counts as false.
std::optional<bool> bool_at(const json::Value& v, std::string_view key) {
  auto m = v.member(key);
  if (!m) return std::nullopt;
  auto b = m->as_bool();
  if (!b.has_value()) return std::nullopt;
  return *b;
}

std::optional<std::string> string_at(const json::Value& v, std::string_view key) {
  auto m = v.member(key);
  if (!m || !m->is_string()) return std::nullopt;
  return *m->as_string();
}

// The text after the username's last '.', or the whole name.
std::string_view username_server_id(std::string_view username) {
  // Searching from the end lets the part before the id hold dots of its own: "a.b.1a2b3c4d" gives
  // "1a2b3c4d".
  auto dot = username.rfind('.');
  return dot == std::string_view::npos ? username : username.substr(dot + 1);
}

void sleep_pause(std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }

}  // namespace

std::optional<std::string> panel_origin(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed.has_value()) return std::nullopt;
  boost::urls::url u(*parsed);
  // Schemes are case-insensitive, so "HTTPS" is lowered before the exact comparison below. The
  // result is then built again from scheme, host and port alone, which drops any path, query or
  // user info.
  u.normalize_scheme();
  if (u.scheme() != "https" || !u.has_authority() || u.encoded_host().empty()) return std::nullopt;
  std::string host = text::ascii_lower(std::string_view(u.encoded_host()));
  std::string origin = "https://" + host;
  if (u.has_port() && !u.port().empty()) {
    // The URL grammar allows a port of any number of digits, so the range is checked here: 99999
    // is refused, 8443 is kept, and an explicit 443 is left out of the origin.
    auto port = text::parse_ascii_u64(std::string_view(u.port()));
    if (!port || *port > 65535) return std::nullopt;
    if (*port != 443) origin += ":" + std::to_string(*port);
  }
  return origin;
}

// The id is put into the request path without escaping. This set has no '/', '?', '#', '%' or '.',
// so an id always stays one plain path segment.
bool is_panel_server_id(std::string_view id) {
  return !id.empty() && id.size() <= 64 && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

Result<PanelClient> open_panel_client(const PanelCredentials& credentials, const ServerTimings& timings) {
  auto parsed = boost::urls::parse_uri(credentials.url);
  if (!parsed.has_value()) return fail("Invalid saved panel URL.");
  auto origin = panel_origin(credentials.url);
  // The stored URL must equal its own origin exactly. A trailing slash, a path, an upper-case host
  // or a written ":443" is refused, because send_panel_request appends its path straight to this
  // string.
  if (!origin || *origin != credentials.url || !is_panel_server_id(credentials.server_id))
    return fail("Invalid saved panel connection. Reconnect its API settings.");
  http::ClientConfig config;
  config.user_agent = std::string(kUserAgent);
  PanelClient client{credentials, http::Client(config), timings,
                     text::ascii_lower(std::string_view(parsed->encoded_host())), 0};
  // The comparison above passed, so panel_origin has already parsed this port and held it to
  // 65535: the dereference has a value and the cast loses nothing.
  if (parsed->has_port() && !parsed->port().empty())
    client.port = static_cast<std::uint16_t>(*text::parse_ascii_u64(std::string_view(parsed->port())));
  return client;
}

Result<json::Document> send_panel_request(const PanelClient& client, std::string_view method, std::string_view suffix,
                                          const json::Json* body) {
  http::Request r;
  r.method = std::string(method);
  // Plain joining is enough because open_panel_client accepts only a bare origin and an id without
  // reserved characters. A suffix brings its own leading '/'.
  r.url = client.credentials.url + "/api/client/servers/" + client.credentials.server_id + std::string(suffix);
  r.headers = {{"Authorization", "Bearer " + client.credentials.api_key}, {"Accept", "application/json"}};
  if (body) {
    r.body = json::to_compact(*body);
    r.headers.emplace_back("Content-Type", "application/json");
  }
  // Host and port were parsed from the same stored URL that r.url begins with, so the trust rule
  // and the request name the same panel.
  r.trusted_hosts = {client.host};
  r.trusted_port = client.port;
  r.max_body_bytes = kPanelBodyLimit;
  r.connect_timeout = std::chrono::seconds(10);
  r.total_timeout = std::chrono::seconds(20);
  r.stall_timeout = std::chrono::seconds(20);
  r.accept_any_status = true;  // statuses get their own sentences
  auto answer = client.http.send(r);
  if (!answer.has_value()) {
    switch (answer.error().kind) {
      case http::Failure::too_large: return fail("Panel response exceeded its limit.");
      case http::Failure::truncated:
      case http::Failure::invalid_answer:
      case http::Failure::io:
      case http::Failure::cancelled: return fail("Panel response was interrupted.");
      default:  // no status arrived
        return fail("Cannot reach the panel API. No credentials were included in this error.");
    }
  }
  const long status = answer->status;
  // Everything outside 200 to 299 fails, so a redirect status that gets this far ends in the
  // default sentence, as a 500 does.
  if (status < 200 || status > 299) {
    switch (status) {
      case 401: return fail("The panel API key was rejected.");
      case 403: return fail("The API key needs access to this server, status, start and stop permissions.");
      case 404: return fail("This panel/server does not expose the supported Client API. Check the server URL.");
      case 429: return fail("The panel rate limit was reached. Try again later.");
      default: return fail("The panel API rejected the operation. No server reinstall was attempted.");
    }
  }
  // A 204 has no body, and empty text is not valid JSON, so success without content is answered
  // before the parser is reached.
  if (status == 204) return *json::parse("null");
  if (answer->body.size() > kPanelBodyLimit) return fail("Panel response exceeded its limit.");
  auto doc = json::parse(answer->body, json::Limits{kPanelBodyLimit, json::kDefaultMaxDepth});
  if (!doc.has_value()) return fail("This panel returned an unsupported API response.");
  return std::move(*doc);
}

Result<std::string> fetch_panel_server_state(const PanelClient& client) {
  KELVO_ASSIGN_OR_RETURN(auto doc, send_panel_request(client, "GET", "/resources"));
  auto attributes = doc.root().member("attributes");
  std::optional<std::string> state = attributes ? string_at(*attributes, "current_state") : std::nullopt;
  if (!state) return fail("Panel did not return a server status.");
  // Only these four states are let through. An unknown one fails at once, so a wait does not go on
  // polling a state it cannot interpret.
  if (*state != "running" && *state != "offline" && *state != "starting" && *state != "stopping")
    return fail("The server is in an unsupported panel state.");
  // A state was found, so attributes has a value here. The flag is read separately because a
  // suspended server still reports one of the four states.
  if (bool_at(*attributes, "is_suspended").value_or(false)) return fail("The server is suspended.");
  return *state;
}

// Any signal but "stop" and "start", such as "kill", is refused before a request is built.
Status send_panel_power_signal(const PanelClient& client, std::string_view signal) {
  if (signal != "stop" && signal != "start") return fail("Unsupported power action.");
  json::Json body = json::Json::object();
  body["signal"] = std::string(signal);
  // The answer's content is dropped. Success means only that the panel took the signal, so callers
  // wait for the state afterwards.
  KELVO_TRY(send_panel_request(client, "POST", "/power", &body));
  return ok();
}

PanelPause keep_alive_pause(SftpSession& session, const ServerTimings& timings) {
  // The time lives behind a shared pointer because the lambda is not mutable and std::function may
  // be copied; all copies then share one clock. The session is held by reference and must outlive
  // the returned pause.
  auto last = std::make_shared<Clock::time_point>(Clock::now());
  return [&session, timings, last](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
    // Time is checked only after a sleep, so a keep-alive can come late by up to one pause. With a
    // 15 s interval and 2 s pauses, leaving request time aside, the first goes out at 16 s.
    if (Clock::now() - *last >= timings.keep_alive) {
      (void)session.keep_alive();
      *last = Clock::now();
    }
  };
}

Status wait_for_panel_state(const PanelClient& client, std::string_view target, std::chrono::milliseconds limit,
                            const PanelPause& pause) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // The reading comes before the deadline check, so even a zero limit gets one reading, and a
    // target reached late still counts. A failed reading ends the wait.
    KELVO_ASSIGN_OR_RETURN(auto state, fetch_panel_server_state(client));
    if (state == target) return ok();
    // With a 5 s limit and a 2 s poll, readings fall at about 0, 2, 4 and 6 s, and the last one
    // fails. The wait can thus overrun its limit by one pause and one request.
    if (Clock::now() >= deadline)
      return fail("The panel did not confirm '" + std::string(target) +
                  "' in time. Check the server console; no forced kill was sent.");
    (pause ? pause : PanelPause(sleep_pause))(client.timings.panel_poll);
  }
}

Status stop_server_via_panel(const PanelClient& client, const PanelPause& pause) {
  KELVO_ASSIGN_OR_RETURN(auto state, fetch_panel_server_state(client));
  // "starting" and "stopping" also get the signal; only "offline" skips it.
  if (state != "offline") KELVO_TRY(send_panel_power_signal(client, "stop"));
  return wait_for_panel_state(client, "offline", client.timings.panel_stop, pause);
}

Status start_server_via_panel(const PanelClient& client, const PanelPause& pause) {
  KELVO_ASSIGN_OR_RETURN(auto state, fetch_panel_server_state(client));
  // No signal is sent from any other state, so a server that someone else has started meanwhile is
  // left alone.
  if (state != "offline") return fail("The server changed state before startup. Check the panel.");
  KELVO_TRY(send_panel_power_signal(client, "start"));
  // The panel may still say "offline" just after the signal. The wait treats that like any other
  // state that is not the target and polls again.
  return wait_for_panel_state(client, "running", client.timings.panel_start, pause);
}

Status check_panel_server_record(const json::Value& record, const ServerConnection& saved) {
  auto attributes = record.member("attributes");
  if (!attributes || !attributes->is_object()) return fail("Unsupported server response.");
  const std::string_view id = username_server_id(saved.username);
  // Without sftp_details these defaults remain, and the comparison below then fails for any saved
  // connection that has a host.
  std::string ip;
  std::uint64_t port = 0;
  if (auto sftp = attributes->member("sftp_details")) {
    ip = string_at(*sftp, "ip").value_or("");
    if (auto p = sftp->member("port")) port = p->as_u64().value_or(0);
  }
  bool id_matches = false;
  for (auto key : {"identifier", "__deprecated_uuid_short", "uuid"}) {
    auto candidate = string_at(*attributes, key);
    if (!candidate) continue;
    // One matching key is enough. An id of exactly 8 characters may also be the start of a longer
    // one: "1a2b3c4d" matches a uuid beginning "1a2b3c4d-", while a 7-character id must match in
    // full. Case matters here, unlike for the host.
    if (*candidate == id || (id.size() == 8 && candidate->starts_with(id))) id_matches = true;
  }
  if (!text::ascii_iequals(ip, saved.host) || port != saved.port || !id_matches)
    return fail(
        "This API server does not match the saved SFTP hostname, port and username server ID. Use the exact SFTP "
        "details shown on this server's panel page.");
  // An absent or null status means the panel is idle; any other value, whatever its type, refuses
  // the connection.
  if (auto status = attributes->member("status"); status && !status->is_null())
    return fail("The panel is installing, restoring or transferring this server. Wait before connecting.");
  bool may_control = bool_at(*attributes, "server_owner").value_or(false);
  if (auto meta = record.member("meta")) {
    may_control = may_control || bool_at(*meta, "is_server_owner").value_or(false);
    if (auto perms = meta->member("user_permissions"); perms && perms->is_array()) {
      bool start = false, stop = false, console = false;
      const auto items = perms->as_array();
      // Permissions count only by their exact names, and entries that are not strings are skipped.
      for (const auto& p : *items) {
        if (!p.is_string()) continue;
        auto text = *p.as_string();
        start = start || text == "control.start";
        stop = stop || text == "control.stop";
        console = console || text == "control.console";
      }
      // Ownership from either flag is enough by itself; otherwise all three permissions are
      // needed, so start and stop without console are refused.
      may_control = may_control || (start && stop && console);
    }
  }
  if (!may_control) return fail("The panel account needs start, stop and console/status permissions for this server.");
  return ok();
}

Status verify_panel_server(const PanelClient& client, const StoredServer& saved) {
  KELVO_ASSIGN_OR_RETURN(auto record, send_panel_request(client, "GET", ""));
  KELVO_TRY(check_panel_server_record(record.root(), saved.connection));
  // Only the refusals of this reading matter: any of the four supported states passes, and the
  // value is dropped.
  KELVO_TRY(fetch_panel_server_state(client));
  return ok();
}

}  // namespace kelvo::servers
