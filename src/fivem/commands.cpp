/*
 * Connects the launcher's command table to the FiveM feature. Each handler reads its arguments
 * from the Call, passes them on with the app or the shared FiveMState where needed, and turns the
 * outcome into JSON or an error. The handlers dereference that state directly, so start has to
 * register it before the first of them runs. The installation and the resource import run as
 * blocking work that their async handlers wait for.
 */
#include "fivem/commands.hpp"

#include <cstdlib>
#include <memory>

#include "core/feature_state.hpp"
#include "fivem/install.hpp"
#include "fivem/network.hpp"
#include "fivem/resources.hpp"
#include "fivem/server.hpp"
#include "fivem/state.hpp"

namespace kelvo::fivem {

namespace {

// Gives commands without a result one common form: an error passes through unchanged, success
// becomes the null answer.
Result<json::Json> null_answer(const Status& s) {
  if (!s.has_value()) return std::unexpected(s.error());
  return answer_null();
}

// Starts from an explicit array, so a launcher with no resources answers [] and not null.
Result<json::Json> resource_list(AppHandle& app) {
  KELVO_ASSIGN_OR_RETURN(auto list, list_fivem_resources(app));
  json::Json out = json::Json::array();
  for (const auto& r : list) out.push_back(to_json(r));
  return out;
}

// Test builds of the program may aim the LAN probe at loopback and name the
// Tailscale program, so a terminal test never depends on this machine's
// network or on a Tailscale it may have; the product keeps its defaults.
void apply_test_tuning([[maybe_unused]] FiveMTuning& tuning) {
#ifdef KELVO_BUILD_TESTS
  // An unset or empty variable leaves the default in place.
  if (const char* target = std::getenv("KELVO_TEST_FIVEM_LAN_PROBE"); target && *target) tuning.lan_probe_target = target;
  if (const char* program = std::getenv("KELVO_TEST_FIVEM_TAILSCALE"); program && *program)
    tuning.tailscale_program = program;
#endif
}

}  // namespace

// The tuning function is handed over as a callback; without KELVO_BUILD_TESTS its body is empty
// and the tuning stays as it was.
Status start(AppHandle& app) { return start_feature_state<FiveMState>(app, apply_test_tuning); }

void stop(AppHandle& app) { stop_feature_state<FiveMState>(app, stop_fivem_server_for_shutdown); }

namespace {
// What launchers before the held staging named theirs.
bool is_legacy_staging(std::string_view name) {
  // Either prefix matches, so leftovers of an installation and of a resource import are both
  // recognised.
  return fs::is_uuid_name(name, "install-") || fs::is_uuid_name(name, "resource-");
}
}  // namespace

std::vector<fs::StagingPlace> staging_places() { return {{"fivem", 0, is_legacy_staging}}; }

void register_commands(kelvo::CommandTable& table) {
  // The handlers spell out their return type because their bodies return both plain JSON and
  // errors, which a lambda could not deduce as one type. The assign macro leaves the handler with
  // the error when its call fails.
  table.add_sync("get_fivem_settings", {}, [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto settings, load_fivem_settings(call.app()));
    return to_json(settings);
  });
  table.add_sync("save_fivem_settings", {{"settings", ArgKind::any}}, [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto raw, call.any("settings", false));
    // The argument arrives as json::Json, while read_fivem_settings takes the root of a parsed
    // document, so the value is written out as text and parsed again.
    auto doc = json::parse(json::to_compact(raw));
    if (!doc.has_value()) return fail(call.argument_error("settings", doc.error().message));
    auto settings = read_fivem_settings(doc->root());
    // Text that does not parse and settings that do not read are both reported against the
    // "settings" argument, and both return before anything is saved. A failure of the save itself
    // is passed on as it is.
    if (!settings.has_value()) return fail(call.argument_error("settings", settings.error().message));
    auto saved = save_fivem_settings(call.app(), *fivem_state(call.app()), *settings);
    if (!saved.has_value()) return fail(saved.error());
    return answer_null();
  });
  table.add_sync("set_fivem_unlock_all", {{"enabled", ArgKind::boolean}}, [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto enabled, call.boolean("enabled"));
    // Answers with the full settings after the change, so the caller needs no second
    // get_fivem_settings.
    KELVO_ASSIGN_OR_RETURN(auto settings, set_fivem_unlock_all(call.app(), *fivem_state(call.app()), enabled));
    return to_json(settings);
  });
  table.add_sync("get_fivem_status", {}, [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto status, compute_fivem_status(call.app(), *fivem_state(call.app())));
    return to_json(status);
  });
  table.add_async("start_fivem_server", {}, [](Call& call) -> Result<json::Json> {
    // Passes on what fivem_state returns, where the other handlers dereference it and pass the
    // FiveMState.
    KELVO_ASSIGN_OR_RETURN(auto status, start_fivem_server(call.app(), fivem_state(call.app())));
    return to_json(status);
  });
  table.add_sync("stop_fivem_server", {}, [](Call& call) -> Result<json::Json> {
    return null_answer(stop_fivem_server(call.app(), *fivem_state(call.app())));
  });
  table.add_sync("get_fivem_console", {}, [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto lines, get_fivem_console(*fivem_state(call.app())));
    return json::Json(lines);
  });
  table.add_sync("send_fivem_console_command", {{"command", ArgKind::string}}, [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto command, call.string("command"));
    return null_answer(send_fivem_console_command(*fivem_state(call.app()), command));
  });
  table.add_async("install_fivem_server", {}, [](Call& call) -> Result<json::Json> {
    AppHandle& app = call.app();
    // Two layers of failure: an empty `done` means the work ended without giving an answer, while
    // a Status inside it carries an ordinary installation error. Capturing `app` by reference
    // relies on this handler waiting for the work.
    auto done = run_blocking_and_wait(app, [&app] { return find_recommended_fxserver_build(app); });
    if (!done) return fail("The FXServer installation ended abnormally.");
    return null_answer(*done);
  });
  table.add_sync("get_fivem_resources", {}, [](Call& call) -> Result<json::Json> { return resource_list(call.app()); });
  table.add_async("import_fivem_resource", {{"path", ArgKind::string}}, [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto path, call.string("path"));
    AppHandle& app = call.app();
    // `state` and `path` live in this handler's frame and the work captures them by reference, so
    // the handler must not return before the work has ended.
    auto state = fivem_state(app);
    auto done = run_blocking_and_wait(app, [&] { return import_fivem_resource_zip(app, *state, path); });
    if (!done) return fail("The resource import ended abnormally.");
    // The outer layer was checked above; this unwraps the inner Result and returns the import's
    // own error.
    KELVO_ASSIGN_OR_RETURN(auto resource, std::move(*done));
    return to_json(resource);
  });
  table.add_sync("set_fivem_resource_enabled", {{"name", ArgKind::string}, {"enabled", ArgKind::boolean}},
                 [](Call& call) -> Result<json::Json> {
                   // Both arguments are read before the call, so a bad "enabled" fails the command
                   // with nothing changed.
                   KELVO_ASSIGN_OR_RETURN(auto name, call.string("name"));
                   KELVO_ASSIGN_OR_RETURN(auto enabled, call.boolean("enabled"));
                   return null_answer(set_fivem_resource_enabled(call.app(), *fivem_state(call.app()), name, enabled));
                 });
  table.add_sync("remove_fivem_resource", {{"name", ArgKind::string}}, [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto name, call.string("name"));
    return null_answer(remove_fivem_resource(call.app(), *fivem_state(call.app()), name));
  });
  table.add_sync("open_fivem_resource_folder", {}, [](Call& call) -> Result<json::Json> {
    return null_answer(open_fivem_resource_folder(call.app()));
  });
  table.add_sync("join_fivem_server", {{"address", ArgKind::string}}, [](Call& call) -> Result<json::Json> {
    // Only the address is passed on, without app or state, so the call is not tied to the server
    // this launcher runs.
    KELVO_ASSIGN_OR_RETURN(auto address, call.string("address"));
    return null_answer(join_fivem_server(address));
  });
  table.add_sync("open_fivem_download", {}, [](Call&) -> Result<json::Json> { return null_answer(open_fivem_download()); });
  table.add_sync("open_fivem_key_portal", {},
                 [](Call&) -> Result<json::Json> { return null_answer(open_fivem_key_portal()); });
  table.add_sync("open_fivem_tailscale_setup", {},
                 [](Call&) -> Result<json::Json> { return null_answer(open_fivem_tailscale_setup()); });
}

}  // namespace kelvo::fivem
