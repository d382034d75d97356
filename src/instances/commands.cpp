/*
 * Connects the instance functions to the command table. Each handler reads its named arguments
 * from the call, passes them on with the call's app handle, and turns the result into JSON: null
 * for plain actions, a value for the listing, the icon and the provisioning. An argument or
 * operation that fails ends the handler with that error. The handlers keep no state of their own,
 * and the checks on ids, sections and file names are left to the functions they call.
 */
#include "instances/commands.hpp"

#include <filesystem>

#include "instances/client_profile.hpp"
#include "instances/content_changes.hpp"
#include "instances/content_listing.hpp"
#include "instances/content_sections.hpp"
#include "instances/icons_and_folders.hpp"

namespace kelvo::instances {

namespace {

// Shared ending of the handlers that have nothing to report: success becomes a JSON null, and a
// failure keeps its own error.
Result<json::Json> answer(Status status) {
  if (!status.has_value()) return fail(std::move(status).error());
  return answer_null();
}

}  // namespace

// An argument name stands twice in an entry, in the declared list and where the handler reads it,
// and the two must be changed together.
void register_commands(CommandTable& table) {
  table.add_sync("create_instance_structure", {{"instanceId", ArgKind::string}}, [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto instance_id, call.string("instanceId"));
    return answer(create_instance_structure(call.app(), instance_id));
  });

  table.add_sync("list_instance_content", {{"instanceId", ArgKind::string}}, [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto instance_id, call.string("instanceId"));
    KELVO_ASSIGN_OR_RETURN(auto entries, list_instance_content(call.app(), instance_id));
    // Starts as an array, so an instance without content answers an empty list and not null. The
    // entries keep the order the listing gave them.
    json::Json out = json::Json::array();
    for (const auto& e : entries) out.push_back(to_json(e));
    return out;
  });

  table.add_sync("import_instance_content",
                 {{"instanceId", ArgKind::string}, {"section", ArgKind::string}, {"sourcePath", ArgKind::string}},
                 [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto instance_id, call.string("instanceId"));
    KELVO_ASSIGN_OR_RETURN(auto section, call.string("section"));
    KELVO_ASSIGN_OR_RETURN(auto source_path, call.string("sourcePath"));
    // The section goes on as plain text; import_instance_content checks the file against it before
    // anything is copied.
    return answer(import_instance_content(call.app(), instance_id, section,
                                          std::filesystem::path(source_path)));
  });

  table.add_sync("remove_instance_content",
                 {{"instanceId", ArgKind::string}, {"section", ArgKind::string}, {"fileName", ArgKind::string}},
                 [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto instance_id, call.string("instanceId"));
    KELVO_ASSIGN_OR_RETURN(auto section, call.string("section"));
    KELVO_ASSIGN_OR_RETURN(auto file_name, call.string("fileName"));
    // The file name is the one on disk, with ".disabled" when the item is switched off, because
    // the removal looks for exactly that entry.
    return answer(remove_instance_content(call.app(), instance_id, section, file_name));
  });

  table.add_sync("set_instance_content_enabled",
                 {{"instanceId", ArgKind::string},
                  {"section", ArgKind::string},
                  {"fileName", ArgKind::string},
                  {"enabled", ArgKind::boolean}},
                 [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto instance_id, call.string("instanceId"));
    KELVO_ASSIGN_OR_RETURN(auto section, call.string("section"));
    KELVO_ASSIGN_OR_RETURN(auto file_name, call.string("fileName"));
    KELVO_ASSIGN_OR_RETURN(auto enabled, call.boolean("enabled"));
    // `enabled` is the wanted state, not a toggle: asking for the state the file already has is an
    // error.
    return answer(
        set_instance_content_enabled(call.app(), instance_id, section, file_name, enabled));
  });

  table.add_sync("set_instance_icon", {{"instanceId", ArgKind::string}, {"sourcePath", ArgKind::string}}, [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto instance_id, call.string("instanceId"));
    KELVO_ASSIGN_OR_RETURN(auto source_path, call.string("sourcePath"));
    KELVO_ASSIGN_OR_RETURN(auto icon,
                           set_instance_icon(call.app(), instance_id, std::filesystem::path(source_path)));
    // Unlike the other actions on an instance, this one hands a value back to the caller.
    return json::Json(icon);
  });

  table.add_sync("open_instance_folder", {{"instanceId", ArgKind::string}}, [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto instance_id, call.string("instanceId"));
    return answer(open_instance_folder(call.app(), instance_id));
  });

  table.add_sync("open_instance_content_folder", {{"instanceId", ArgKind::string}, {"section", ArgKind::string}}, [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto instance_id, call.string("instanceId"));
    KELVO_ASSIGN_OR_RETURN(auto section, call.string("section"));
    return answer(open_instance_content_folder(call.app(), instance_id, section));
  });

  table.add_sync("open_launcher_data_folder", {}, [](Call& call) -> Result<json::Json> {
    return answer(open_launcher_data_folder(call.app()));
  });

  // The one entry added with add_async: the work behind it moves files, may sleep between write
  // attempts, and reports progress under downloadId while it runs.
  table.add_async("provision_kelvo_profile", {{"instanceId", ArgKind::string}, {"downloadId", ArgKind::string}}, [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto instance_id, call.string("instanceId"));
    KELVO_ASSIGN_OR_RETURN(auto download_id, call.string("downloadId"));
    KELVO_ASSIGN_OR_RETURN(auto result, provision_kelvo_profile(call.app(), instance_id, download_id));
    return to_json(result);
  });
}

}  // namespace kelvo::instances
