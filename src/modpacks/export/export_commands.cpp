// The window's export commands: an own pack archive to a chosen path or
// into the chat modpack cache, and a code snapshot for sharing by code.
#include "modpacks/commands.hpp"
#include "modpacks/export/export_archive.hpp"
#include "modpacks/export/snapshot_export.hpp"

namespace kelvo::modpacks {

namespace {

// Reads the arguments the three export commands share. The first one that cannot be read ends the
// command with its error, before any export work begins.
Result<ExportRequest> read_export_request(const Call& call) {
  ExportRequest r;
  KELVO_ASSIGN_OR_RETURN(r.instanceId, call.string("instanceId"));
  KELVO_ASSIGN_OR_RETURN(r.name, call.string("name"));
  KELVO_ASSIGN_OR_RETURN(r.version, call.string("version"));
  KELVO_ASSIGN_OR_RETURN(r.gameVersion, call.string("gameVersion"));
  KELVO_ASSIGN_OR_RETURN(r.loader, call.string("loader"));
  return r;
}

Result<json::Json> export_command(Call& call) {
  KELVO_ASSIGN_OR_RETURN(const ExportRequest request, read_export_request(call));
  KELVO_ASSIGN_OR_RETURN(const std::string destination, call.string("destinationPath"));
  // No audience is passed, so the default `owner` applies and files with secret names stay in this
  // archive, unlike in the sharing command.
  KELVO_ASSIGN_OR_RETURN(std::string written, export_modpack_archive(call.app(), request, destination));
  return json::Json(std::move(written));
}

Result<json::Json> export_for_sharing_command(Call& call) {
  KELVO_ASSIGN_OR_RETURN(const ExportRequest request, read_export_request(call));
  // The window sends no path here, so the answer is how it learns where the archive was written.
  KELVO_ASSIGN_OR_RETURN(std::string written, export_modpack_for_sharing(call.app(), request));
  return json::Json(std::move(written));
}

Result<json::Json> export_code_snapshot_command(Call& call) {
  KELVO_ASSIGN_OR_RETURN(const ExportRequest request, read_export_request(call));
  KELVO_ASSIGN_OR_RETURN(const std::string job_id, call.string("jobId"));
  // Answers with a JSON form of the result structure, where the two commands above answer with a
  // plain path.
  KELVO_ASSIGN_OR_RETURN(const CodeSnapshotExport result, export_modpack_code_snapshot(call.app(), request, job_id));
  return to_json(result);
}

}  // namespace

void register_export_commands(CommandTable& table) {
  using K = ArgKind;
  // These names and those read in read_export_request belong together; a new shared argument has
  // to be added in both places.
  const std::vector<ArgSpec> request_args = {{"instanceId", K::string},
                                             {"name", K::string},
                                             {"version", K::string},
                                             {"gameVersion", K::string},
                                             {"loader", K::string}};
  // Works on a copy, so the arguments one command adds do not leak into the next: export_modpack
  // gets six, the sharing command keeps the plain five.
  auto with = [&](std::vector<ArgSpec> more) {
    auto args = request_args;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  table.add_async("export_modpack", with({{"destinationPath", K::string}}), export_command);
  table.add_async("export_modpack_for_sharing", request_args, export_for_sharing_command);
  table.add_async("export_modpack_code_snapshot", with({{"jobId", K::string}}), export_code_snapshot_command);
}

}  // namespace kelvo::modpacks
