// The window's pack install and import commands.
#include "modpacks/commands.hpp"
#include "modpacks/install/install.hpp"
#include "modpacks/install/install_manual_queue.hpp"

namespace kelvo::modpacks {

namespace {

// All arguments are read before the job starts, so a missing one fails with nothing written. Only
// their types are checked here; the rules for the id, provider and address belong to
// install_modpack. The answer comes when the job has ended, and progress travels separately under
// the download id.
Result<json::Json> install_command(Call& call) {
  KELVO_ASSIGN_OR_RETURN(const std::string instance_id, call.string("instanceId"));
  KELVO_ASSIGN_OR_RETURN(const std::string provider, call.string("provider"));
  KELVO_ASSIGN_OR_RETURN(const std::string download_url, call.string("downloadUrl"));
  KELVO_ASSIGN_OR_RETURN(const std::string download_id, call.string("downloadId"));
  KELVO_ASSIGN_OR_RETURN(const auto summary,
                         install_modpack(call.app(), instance_id, provider, download_url, download_id));
  return to_json(summary);
}

// The window sends a path, not the archive's bytes; the job makes its own copy from there.
Result<json::Json> import_command(Call& call) {
  KELVO_ASSIGN_OR_RETURN(const std::string instance_id, call.string("instanceId"));
  KELVO_ASSIGN_OR_RETURN(const std::string source_path, call.string("sourcePath"));
  KELVO_ASSIGN_OR_RETURN(const std::string download_id, call.string("downloadId"));
  KELVO_ASSIGN_OR_RETURN(const auto summary,
                         import_modpack_archive(call.app(), instance_id, source_path, download_id));
  return to_json(summary);
}

Result<json::Json> list_manual_command(Call& call) {
  // Starting from an array makes an empty queue answer [] and not null.
  json::Json out = json::Json::array();
  for (const auto& request : list_curseforge_manual_downloads(call.app())) out.push_back(to_json(request));
  return out;
}

Result<json::Json> provide_manual_command(Call& call) {
  KELVO_ASSIGN_OR_RETURN(const std::string request_id, call.string("requestId"));
  KELVO_ASSIGN_OR_RETURN(const std::uint64_t file_id, call.u64("fileId"));
  KELVO_ASSIGN_OR_RETURN(const std::string source_path, call.string("sourcePath"));
  // A refusal reaches the window as this command's error; success carries no data, hence the null.
  KELVO_TRY(provide_curseforge_manual_file(call.app(), request_id, file_id, source_path));
  return answer_null();
}

// One command ends a request either way, and `cancel` has to be sent each time: there is no
// default that could pick for the player.
Result<json::Json> finish_manual_command(Call& call) {
  KELVO_ASSIGN_OR_RETURN(const std::string request_id, call.string("requestId"));
  KELVO_ASSIGN_OR_RETURN(const bool cancel, call.boolean("cancel"));
  KELVO_TRY(finish_curseforge_manual_downloads(call.app(), request_id, cancel));
  return answer_null();
}

}  // namespace

// The argument names here and the strings the handlers ask for must stay the same, so rename them
// in both places.
void register_install_commands(CommandTable& table) {
  using K = ArgKind;
  // An install downloads and may wait for the player's files, and the manual download commands
  // must still get through meanwhile, so it cannot run synchronously.
  table.add_async("install_modpack",
                  {{"instanceId", K::string}, {"provider", K::string}, {"downloadUrl", K::string},
                   {"downloadId", K::string}},
                  install_command);
  table.add_async("import_modpack", {{"instanceId", K::string}, {"sourcePath", K::string}, {"downloadId", K::string}},
                  import_command);
  // The only synchronous entry, so the listing should stay brief and not wait for a download.
  table.add_sync("list_curseforge_manual_downloads", {}, list_manual_command);
  table.add_async("provide_curseforge_manual_file",
                  {{"requestId", K::string}, {"fileId", K::number}, {"sourcePath", K::string}},
                  provide_manual_command);
  // Continuing hashes every staged file again (up to 2 GiB each), so it runs
  // off the thread that delivers the window's requests.
  table.add_async("finish_curseforge_manual_downloads", {{"requestId", K::string}, {"cancel", K::boolean}},
                  finish_manual_command);
}

// Only the manual download queue is closed here. A CurseForge install asks modpack_jobs_stopping
// before each required file and fails when that is true.
void stop(AppHandle& app) { close_manual_download_queue(app); }

}  // namespace kelvo::modpacks
