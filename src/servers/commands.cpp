/*
 * Binds six command names to the functions that do the work. A handler reads its arguments from
 * the call, hands them to one function and turns the result into JSON. The first step that fails
 * ends the handler, and its error becomes the answer in place of a result.
 */
#include "servers/commands.hpp"

#include "servers/server_connections.hpp"
#include "servers/server_panel.hpp"
#include "servers/server_store.hpp"

namespace kelvo::servers {

namespace {

// An empty list gives an empty JSON array, not null, because out starts as an array.
json::Json connections_json(const std::vector<ServerConnection>& list) {
  json::Json out = json::Json::array();
  for (const auto& c : list) out.push_back(encode_server_connection_result(c));
  return out;
}

}  // namespace

// An argument's name stands twice, in the declared list and in the read inside the handler, and
// the two must stay the same.
void register_commands(CommandTable& table) {
  table.add_sync("list_server_connections", {}, [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto list, list_server_connections(call.app()));
    return connections_json(list);
  });
  table.add_sync("remove_server_connection", {{"serverId", ArgKind::string}}, [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto id, call.string("serverId"));
    KELVO_TRY(remove_server_connection(call.app(), id));
    // There is nothing to return after a removal, so success is a null; a failed removal has
    // already left with its error.
    return answer_null();
  });
  // Takes an address instead of a serverId and does not pass on the app, so a server need not be
  // saved before it is probed.
  table.add_async("probe_server_fingerprint", {{"host", ArgKind::string}, {"port", ArgKind::number}},
                  [](Call& call) -> Result<json::Json> {
                    KELVO_ASSIGN_OR_RETURN(auto host, call.string("host"));
                    // Declared as a plain number but read as 16 bits, the range of a port: 0 to
                    // 65535.
                    KELVO_ASSIGN_OR_RETURN(auto port, call.u16("port"));
                    KELVO_ASSIGN_OR_RETURN(auto fingerprint, probe_server_fingerprint(host, port));
                    return json::Json(fingerprint);
                  });
  table.add_async("save_server_connection", {{"input", ArgKind::object}}, [](Call& call) -> Result<json::Json> {
    // The record is read into a NewServer before anything is saved, so input that cannot be read
    // never reaches the save.
    KELVO_ASSIGN_OR_RETURN(auto input, call.record<NewServer>("input", [](const json::Record& r) {
      return read_new_server_record(r);
    }));
    // input is moved from here and must not be used afterwards; the answer is built from what the
    // save returned.
    KELVO_ASSIGN_OR_RETURN(auto saved, save_server_connection(call.app(), std::move(input)));
    return encode_server_connection_result(saved);
  });
  table.add_async("configure_server_panel", {{"serverId", ArgKind::string}, {"input", ArgKind::object}},
                  [](Call& call) -> Result<json::Json> {
                    KELVO_ASSIGN_OR_RETURN(auto id, call.string("serverId"));
                    KELVO_ASSIGN_OR_RETURN(auto input, call.record<PanelInput>("input", [](const json::Record& r) {
                      return read_panel_input(r);
                    }));
                    // Both arguments are read before this call, so a bad input leaves the server's
                    // panel untouched.
                    KELVO_ASSIGN_OR_RETURN(auto linked, configure_server_panel(call.app(), id, input));
                    return encode_server_connection_result(linked);
                  });
  table.add_sync("disconnect_server_panel", {{"serverId", ArgKind::string}}, [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto id, call.string("serverId"));
    // Answers with the connection as it stands after the change, in the same form as the save and
    // configure commands.
    KELVO_ASSIGN_OR_RETURN(auto unlinked, disconnect_server_panel(call.app(), id));
    return encode_server_connection_result(unlinked);
  });
}

}  // namespace kelvo::servers
