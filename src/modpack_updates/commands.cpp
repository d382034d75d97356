// The window's commands of modpack updates. All four run on the worker
// pool: even the undo and the cancel hash or remove whole folders, which
// would stall the thread that delivers the window's requests.

#include <memory>

#include "core/command.hpp"
#include "modpack_updates/commands.hpp"
#include "modpack_updates/update_apply.hpp"
#include "modpack_updates/update_preview.hpp"
#include "modpacks/install/install.hpp"

namespace kelvo::modpack_updates {

namespace {

// A registered UpdateSeams may fill only one of its members: an empty importer falls through to
// the default here, as a null files does in files_of, so a test can replace either without
// supplying the other.
UpdatePackImporter importer_of(Call& call) {
  if (auto seams = call.state<UpdateSeams>(); seams && seams->importer) return seams->importer;
  return default_update_pack_importer();
}

// The reference carries no ownership. When it comes from the seams, their shared pointer has to
// keep the object alive until the command that uses it has returned.
UpdateFileSystem& files_of(Call& call) {
  if (auto seams = call.state<UpdateSeams>(); seams && seams->files) return *seams->files;
  return real_update_file_system();
}

// The arguments are read one by one before the preview starts, so a missing or mistyped one ends
// the command before any work is done. The importer is looked up at each call, not when the table
// is built.
Result<json::Json> prepare_command(Call& call) {
  PrepareUpdateRequest request;
  KELVO_ASSIGN_OR_RETURN(request.instanceId, call.string("instanceId"));
  KELVO_ASSIGN_OR_RETURN(request.gameVersion, call.string("gameVersion"));
  KELVO_ASSIGN_OR_RETURN(request.loader, call.string("loader"));
  KELVO_ASSIGN_OR_RETURN(request.sourcePath, call.string("sourcePath"));
  KELVO_ASSIGN_OR_RETURN(request.downloadId, call.string("downloadId"));
  KELVO_ASSIGN_OR_RETURN(auto plan, prepare_modpack_update(call.app(), request, importer_of(call)));
  return to_json(plan);
}

// Names a plan by id only: the changes themselves come from the plan stored under the instance, so
// the window cannot alter what the preview recorded. It can only choose whether extra mods stay.
Result<json::Json> apply_command(Call& call) {
  KELVO_ASSIGN_OR_RETURN(auto instance_id, call.string("instanceId"));
  KELVO_ASSIGN_OR_RETURN(auto plan_id, call.string("planId"));
  KELVO_ASSIGN_OR_RETURN(auto keep, call.boolean("keepExtraMods"));
  KELVO_ASSIGN_OR_RETURN(auto download_id, call.string("downloadId"));
  KELVO_ASSIGN_OR_RETURN(auto result,
                         apply_modpack_update(call.app(), instance_id, plan_id, keep, download_id, files_of(call)));
  return to_json(result);
}

Result<json::Json> undo_command(Call& call) {
  KELVO_ASSIGN_OR_RETURN(auto instance_id, call.string("instanceId"));
  KELVO_ASSIGN_OR_RETURN(auto backup_id, call.string("backupId"));
  // The answer is a bare JSON string, not an object.
  KELVO_ASSIGN_OR_RETURN(auto id, undo_modpack_update(call.app(), instance_id, backup_id, files_of(call)));
  return json::Json(id);
}

Result<json::Json> cancel_command(Call& call) {
  KELVO_ASSIGN_OR_RETURN(auto instance_id, call.string("instanceId"));
  KELVO_ASSIGN_OR_RETURN(auto plan_id, call.string("planId"));
  KELVO_TRY(cancel_modpack_update(call.app(), instance_id, plan_id));
  // A cancel has nothing to report, so success is a JSON null; a failure has already returned
  // through KELVO_TRY.
  return json::Json(nullptr);
}

}  // namespace

// The names and kinds declared here have to agree with what each handler reads: keepExtraMods, for
// instance, is declared boolean and read with call.boolean. A change to one side needs the same
// change on the other.
void register_commands(CommandTable& table) {
  table.add_async("prepare_modpack_update",
                  {{"instanceId", ArgKind::string},
                   {"gameVersion", ArgKind::string},
                   {"loader", ArgKind::string},
                   {"sourcePath", ArgKind::string},
                   {"downloadId", ArgKind::string}},
                  prepare_command);
  table.add_async("apply_modpack_update",
                  {{"instanceId", ArgKind::string},
                   {"planId", ArgKind::string},
                   {"keepExtraMods", ArgKind::boolean},
                   {"downloadId", ArgKind::string}},
                  apply_command);
  table.add_async("undo_modpack_update", {{"instanceId", ArgKind::string}, {"backupId", ArgKind::string}},
                  undo_command);
  table.add_async("cancel_modpack_update", {{"instanceId", ArgKind::string}, {"planId", ArgKind::string}},
                  cancel_command);
}

}  // namespace kelvo::modpack_updates

namespace kelvo::modpack_updates {

// The returned function captures nothing, so it may outlive the call that asked for it; the
// application and the paths arrive with each use.
UpdatePackImporter default_update_pack_importer() {
  // The pack jobs' archive import: the update archive becomes an instance
  // folder of the preview's own name.
  return [](AppHandle& app, std::string_view folder_name, const std::filesystem::path& archive,
            std::string_view download_id) -> Result<modpacks::InstalledModpackSummary> {
    return modpacks::import_modpack_archive(app, folder_name, archive.string(), download_id);
  };
}

}  // namespace kelvo::modpack_updates
