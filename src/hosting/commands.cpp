/*
 * Connects the window's hosting commands to the functions that do the work, and ties the shared
 * HostState to the application's start and stop. A handler unpacks its arguments from the Call,
 * returning the first argument error before any work begins, then calls the matching function and
 * answers with JSON or null. The handlers that need the HostState look it up when they are called,
 * not when they are registered, so start must have registered it before such a command runs.
 * Starting a world is the one command registered as asynchronous.
 */
#include "hosting/commands.hpp"

#include <cstdlib>
#include <memory>

#include "core/feature_state.hpp"
#include "core/text.hpp"
#include "hosting/host_settings.hpp"
#include "hosting/host_start.hpp"
#include "hosting/host_state.hpp"

namespace kelvo::hosting {

namespace {

// The state belongs to the application under its type; callers get a shared pointer to that one
// object, not a copy.
std::shared_ptr<HostState> host_state(AppHandle& app) { return feature_state<HostState>(app); }

// Test builds of the program may shorten the waits, so a terminal test of
// the forced stop does not sit out the product's grace; the product keeps
// its timings.
void apply_test_tuning([[maybe_unused]] HostTuning& tuning) {
#ifdef KELVO_BUILD_TESTS
  // An unset or empty variable changes nothing, and a text that is not a number leaves the default
  // grace. "250" makes it 250 ms.
  if (const char* grace = std::getenv("KELVO_TEST_HOST_STOP_GRACE_MS"); grace && *grace) {
    if (auto ms = text::parse_ascii_u64(grace)) tuning.stop_grace = std::chrono::milliseconds(*ms);
  }
  // Replaces the target of the LAN probe, again only when the variable is set and not empty.
  if (const char* target = std::getenv("KELVO_TEST_HOST_LAN_PROBE"); target && *target) tuning.lan_probe_target = target;
#endif
}

}  // namespace

// apply_test_tuning is handed over as the hook for the HostTuning. Without KELVO_BUILD_TESTS its
// body is empty, so the tuning keeps its defaults.
Status start(AppHandle& app) { return start_feature_state<HostState>(app, apply_test_tuning); }

// stop_hosted_server_for_shutdown is the step that ends a running server while the application
// closes.
void stop(AppHandle& app) { stop_feature_state<HostState>(app, stop_hosted_server_for_shutdown); }

void register_commands(kelvo::CommandTable& table) {
  // Works from the saved file alone and needs no HostState, so it answers the same whether or not
  // a world is being hosted.
  table.add_sync("get_host_server_settings", {{"instanceId", ArgKind::string}, {"worldName", ArgKind::string}},
                 [](Call& call) -> Result<json::Json> {
                   KELVO_ASSIGN_OR_RETURN(auto id, call.string("instanceId"));
                   KELVO_ASSIGN_OR_RETURN(auto world, call.string("worldName"));
                   KELVO_ASSIGN_OR_RETURN(auto settings, get_host_server_settings(call.app(), id, world));
                   return to_json(settings);
                 });
  table.add_sync("save_host_server_settings",
                 {{"instanceId", ArgKind::string}, {"worldName", ArgKind::string}, {"settings", ArgKind::object}},
                 [](Call& call) -> Result<json::Json> {
                   KELVO_ASSIGN_OR_RETURN(auto id, call.string("instanceId"));
                   KELVO_ASSIGN_OR_RETURN(auto world, call.string("worldName"));
                   // read_host_server_settings is overloaded for a json::Value and a json::Record;
                   // the lambda picks the record form, which a bare function name could not do
                   // here.
                   KELVO_ASSIGN_OR_RETURN(auto settings,
                                          call.record<HostServerSettings>("settings", [](const json::Record& r) {
                                            return read_host_server_settings(r);
                                          }));
                   // The state is needed only to tell whether the saved world is the one now
                   // running, which the answer reports as `restartRequired`.
                   return save_host_server_settings(call.app(), *host_state(call.app()), id, world, settings);
                 });
  table.add_sync("get_hosted_world_status", {}, [](Call& call) -> Result<json::Json> {
    return get_hosted_world_status(*host_state(call.app()));
  });
  // `afterId` may be left out: it is read as an optional number, so its absence reaches
  // get_host_console as an empty value instead of an argument error.
  table.add_sync("get_host_console", {{"instanceId", ArgKind::string}, {"afterId", ArgKind::number, true}},
                 [](Call& call) -> Result<json::Json> {
                   KELVO_ASSIGN_OR_RETURN(auto id, call.string("instanceId"));
                   KELVO_ASSIGN_OR_RETURN(auto after, call.opt_u64("afterId"));
                   return get_host_console(*host_state(call.app()), id, after);
                 });
  table.add_sync("send_host_console_command", {{"instanceId", ArgKind::string}, {"command", ArgKind::string}},
                 [](Call& call) -> Result<json::Json> {
                   KELVO_ASSIGN_OR_RETURN(auto id, call.string("instanceId"));
                   KELVO_ASSIGN_OR_RETURN(auto command, call.string("command"));
                   // A failure returns its error to the window; success has nothing to report,
                   // hence the null answer.
                   KELVO_TRY(send_host_console_command(*host_state(call.app()), id, command));
                   return answer_null();
                 });
  table.add_sync("stop_hosted_world", {{"instanceId", ArgKind::string}}, [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto id, call.string("instanceId"));
    // Passes the shared pointer itself, unlike the commands above that pass a reference, so the
    // callee can share ownership of the state.
    KELVO_TRY(stop_hosted_world(call.app(), host_state(call.app()), id));
    return answer_null();
  });
  // The argument names and kinds listed here must agree with the reads in the handler: a name
  // changed in one place only would make the command fail.
  table.add_async("start_hosted_world",
                  {{"instanceId", ArgKind::string},
                   {"gameVersion", ArgKind::string},
                   {"loader", ArgKind::string},
                   {"worldName", ArgKind::string},
                   {"port", ArgKind::number},
                   {"maxPlayers", ArgKind::number},
                   {"memoryGb", ArgKind::number},
                   {"acceptedEula", ArgKind::boolean}},
                  [](Call& call) -> Result<json::Json> {
                    // The request is filled field by field and handed over only once complete. The
                    // number reads also fix the width: 16 bits for the port, 8 bits for the player
                    // slots and the memory.
                    HostStartRequest r;
                    KELVO_ASSIGN_OR_RETURN(r.instanceId, call.string("instanceId"));
                    KELVO_ASSIGN_OR_RETURN(r.gameVersion, call.string("gameVersion"));
                    KELVO_ASSIGN_OR_RETURN(r.loader, call.string("loader"));
                    KELVO_ASSIGN_OR_RETURN(r.worldName, call.string("worldName"));
                    KELVO_ASSIGN_OR_RETURN(r.port, call.u16("port"));
                    KELVO_ASSIGN_OR_RETURN(r.maxPlayers, call.u8("maxPlayers"));
                    KELVO_ASSIGN_OR_RETURN(r.memoryGb, call.u8("memoryGb"));
                    KELVO_ASSIGN_OR_RETURN(r.acceptedEula, call.boolean("acceptedEula"));
                    // The shared pointer goes along here too, so the work of hosting can hold on
                    // to the state beyond this call.
                    return start_hosted_world(call.app(), host_state(call.app()), r);
                  });
}

}  // namespace kelvo::hosting
