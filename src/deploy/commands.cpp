/*
 * Connects the window's deployment commands to the functions that carry them out. Each handler
 * reads its arguments from the call by name, runs one operation with the default environment and
 * turns the outcome into JSON for the window. The reading macros return at the first argument that
 * fails, so the operation starts only with a complete request. The preview and the one-click
 * deployment take the same arguments and therefore share one list and one reader.
 */
#include "deploy/commands.hpp"

#include "deploy/deploy_commands.hpp"

namespace kelvo::deploy {

namespace {

// Reads the arguments by the names declared in kPreviewArgs, so a name changed in one place has to
// change in the other as well. The two commands that use the list both read it through here.
Result<PreviewRequest> read_preview_request(Call& call) {
  PreviewRequest r;
  KELVO_ASSIGN_OR_RETURN(r.serverId, call.string("serverId"));
  KELVO_ASSIGN_OR_RETURN(r.instanceId, call.string("instanceId"));
  KELVO_ASSIGN_OR_RETURN(r.gameVersion, call.string("gameVersion"));
  KELVO_ASSIGN_OR_RETURN(r.loader, call.string("loader"));
  KELVO_ASSIGN_OR_RETURN(r.jobId, call.string("jobId"));
  return r;
}

const std::vector<ArgSpec> kPreviewArgs = {{"serverId", ArgKind::string},
                                           {"instanceId", ArgKind::string},
                                           {"gameVersion", ArgKind::string},
                                           {"loader", ArgKind::string},
                                           {"jobId", ArgKind::string}};

}  // namespace

void register_commands(CommandTable& table) {
  table.add_async("preview_server_deployment", kPreviewArgs, [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto request, read_preview_request(call));
    KELVO_ASSIGN_OR_RETURN(auto preview, preview_server_deployment(call.app(), request, default_deploy_environment()));
    return write_deployment_preview(preview);
  });
  table.add_async("install_server_deployment",
                  {{"previewId", ArgKind::string},
                   {"selectedFiles", ArgKind::array},
                   {"replaceMods", ArgKind::boolean},
                   {"serverStopped", ArgKind::boolean},
                   {"jobId", ArgKind::string},
                   {"includeConfigs", ArgKind::boolean, true}},
                  [](Call& call) -> Result<json::Json> {
                    InstallRequest r;
                    KELVO_ASSIGN_OR_RETURN(r.previewId, call.string("previewId"));
                    KELVO_ASSIGN_OR_RETURN(r.selectedFiles, call.string_list("selectedFiles"));
                    KELVO_ASSIGN_OR_RETURN(r.replaceMods, call.boolean("replaceMods"));
                    KELVO_ASSIGN_OR_RETURN(r.serverStopped, call.boolean("serverStopped"));
                    KELVO_ASSIGN_OR_RETURN(r.jobId, call.string("jobId"));
                    // The last flag in the argument list marks includeConfigs as one that may be
                    // left out. A call without it counts as false here, so configuration files are
                    // taken into later one-click runs only on an explicit yes.
                    KELVO_ASSIGN_OR_RETURN(auto include, call.opt_boolean("includeConfigs"));
                    r.includeConfigs = include.value_or(false);
                    KELVO_ASSIGN_OR_RETURN(auto result,
                                           install_server_deployment(call.app(), r, default_deploy_environment()));
                    return write_deployment_result(result);
                  });
  table.add_async("restore_server_deployment",
                  {{"serverId", ArgKind::string}, {"backupId", ArgKind::string}, {"serverStopped", ArgKind::boolean}},
                  [](Call& call) -> Result<json::Json> {
                    KELVO_ASSIGN_OR_RETURN(auto server, call.string("serverId"));
                    KELVO_ASSIGN_OR_RETURN(auto backup, call.string("backupId"));
                    KELVO_ASSIGN_OR_RETURN(auto stopped, call.boolean("serverStopped"));
                    // A restore yields only a status, so success is answered with null and a
                    // failure leaves through the macro with its message.
                    KELVO_TRY(restore_server_deployment(call.app(), server, backup, stopped,
                                                        default_deploy_environment()));
                    return answer_null();
                  });
  table.add_async("deploy_server_modpack", kPreviewArgs, [](Call& call) -> Result<json::Json> {
    KELVO_ASSIGN_OR_RETURN(auto request, read_preview_request(call));
    KELVO_ASSIGN_OR_RETURN(auto result, deploy_server_modpack(call.app(), request, default_deploy_environment()));
    return write_one_click_result(result);
  });
}

}  // namespace kelvo::deploy
