/*
 * Answers the window's social requests by reading named arguments from the call, handing the work
 * to the session, attachment and retirement functions, and packing the outcome as JSON.
 * register_commands ties each command name and its argument list to one handler. A required
 * argument or step that fails ends the handler at once with that failure, mostly through the
 * KELVO_ macros. Handlers keep no state of their own between calls: each transfer makes its own
 * http client, and the data folder is resolved anew when it is needed. Attachment transfers pass
 * check_own_project first.
 */
#include "social/commands.hpp"

#include "core/json.hpp"
#include "core/launcher_settings.hpp"
#include "core/text.hpp"
#include "social/attachments.hpp"
#include "social/retirement.hpp"
#include "social/session.hpp"
#include "social/storage_url.hpp"

namespace kelvo::social {

namespace {

namespace stdfs = std::filesystem;

// Hands both tokens to the window and does not save them here; save_session is the command that
// writes a session.
Result<json::Json> create_session(Call& call) {
  KELVO_ASSIGN_OR_RETURN(auto url, call.string("supabaseUrl"));
  KELVO_ASSIGN_OR_RETURN(auto key, call.string("apiKey"));
  http::Client client;
  KELVO_ASSIGN_OR_RETURN(auto tokens, create_social_auth_session(client, url, key));
  json::Json out = json::Json::object();
  out["accessToken"] = tokens.access_token;
  out["refreshToken"] = tokens.refresh_token;
  return out;
}

Result<json::Json> save_session(Call& call) {
  KELVO_ASSIGN_OR_RETURN(auto payload, call.string("payload"));
  KELVO_ASSIGN_OR_RETURN(auto protocol, call.opt_u32("protocol"));
  // The path is resolved from the protocol argument, as in load_session and clear_session; pass
  // the same value to all three to reach the same file.
  KELVO_ASSIGN_OR_RETURN(auto path, resolve_social_session_path(protocol));
  KELVO_TRY(save_social_session_file(path, payload));
  return answer_null();
}

Result<json::Json> load_session(Call& call) {
  KELVO_ASSIGN_OR_RETURN(auto protocol, call.opt_u32("protocol"));
  KELVO_ASSIGN_OR_RETURN(auto path, resolve_social_session_path(protocol));
  KELVO_ASSIGN_OR_RETURN(auto payload, load_social_session_file(path));
  // Null means there was no payload to load, which the window can tell apart from a failed load,
  // since that ends the call with an error.
  if (!payload) return answer_null();
  return json::Json(*payload);
}

Result<json::Json> clear_session(Call& call) {
  KELVO_ASSIGN_OR_RETURN(auto protocol, call.opt_u32("protocol"));
  KELVO_ASSIGN_OR_RETURN(auto path, resolve_social_session_path(protocol));
  KELVO_TRY(remove_social_session_file(path));
  return answer_null();
}

// A signed storage address must lie on this installation's own project;
// the address's other faults are left to the transfer's own checks, which
// name them.
Status check_own_project(Call& call, std::string_view signed_url, std::string_view operation) {
  auto address = check_social_storage_url(signed_url, operation);
  // upload_chat_attachment and download_signed_attachment run the same address check with the same
  // operation, so an address let through here still stops there, with its own sentence.
  if (!address.has_value()) return ok();
  auto data = call.app().resolve_launcher_data_folder();
  // With no data folder the lookup goes ahead with an empty path instead of failing here.
  std::filesystem::path folder = data.has_value() ? *data : std::filesystem::path();
  return check_configured_project(*address, settings::configured_text("VITE_SUPABASE_URL", folder, "socialBackendUrl"));
}

Result<json::Json> upload_attachment(Call& call) {
  UploadRequest req;
  KELVO_ASSIGN_OR_RETURN(auto source, call.string("sourcePath"));
  req.source_path = source;
  KELVO_ASSIGN_OR_RETURN(req.kind, call.string("kind"));
  KELVO_ASSIGN_OR_RETURN(req.signed_url, call.string("signedUrl"));
  KELVO_ASSIGN_OR_RETURN(req.api_key, call.string("apiKey"));
  KELVO_ASSIGN_OR_RETURN(req.access_token, call.string("accessToken"));
  KELVO_TRY(check_own_project(call, req.signed_url, "upload/sign"));
  http::Client client;
  KELVO_ASSIGN_OR_RETURN(auto up, upload_chat_attachment(client, req));
  json::Json out = json::Json::object();
  out["fileName"] = up.file_name;
  out["mimeType"] = up.mime_type;
  // The count of bytes sent, which can differ from the size the window saw if the file changed
  // meanwhile.
  out["size"] = up.size;
  return out;
}

Result<json::Json> download_attachment(Call& call) {
  KELVO_ASSIGN_OR_RETURN(auto url, call.string("signedUrl"));
  KELVO_ASSIGN_OR_RETURN(auto destination, call.string("destinationPath"));
  KELVO_ASSIGN_OR_RETURN(auto max_bytes, call.u64("maxBytes"));
  KELVO_TRY(check_own_project(call, url, "sign"));
  http::Client client;
  // maxBytes is clamped inside to 1..262144000, so 0 allows a single byte and does not mean
  // unlimited.
  KELVO_TRY(download_signed_attachment(client, url, stdfs::path(destination), max_bytes));
  return answer_null();
}

Result<json::Json> download_modpack(Call& call) {
  KELVO_ASSIGN_OR_RETURN(auto url, call.string("signedUrl"));
  KELVO_ASSIGN_OR_RETURN(auto name, call.string("fileName"));
  // The extension is checked before anything else is touched.
  KELVO_TRY(check_chat_modpack_name(name));
  KELVO_TRY(check_own_project(call, url, "sign"));
  auto data = call.app().resolve_launcher_data_folder();
  // Unlike check_own_project, which goes on without the folder, the import needs it as the place
  // to store the file.
  if (!data.has_value()) return fail("The launcher cache folder is unavailable.");
  http::Client client;
  KELVO_ASSIGN_OR_RETURN(auto path, download_chat_modpack_for_import(client, *data, url, name));
  // This is the path that remove_cached_chat_attachment takes as sourcePath when the file is no
  // longer needed.
  return json::Json(path.string());
}

Result<json::Json> remove_cached(Call& call) {
  KELVO_ASSIGN_OR_RETURN(auto source, call.string("sourcePath"));
  auto data = call.app().resolve_launcher_data_folder();
  if (!data.has_value()) return fail("The launcher cache folder is unavailable.");
  KELVO_TRY(remove_cached_chat_attachment(*data, stdfs::path(source)));
  return answer_null();
}

// Checks only that both texts are present. Their content is judged later for each world, so a bad
// name becomes one entry in errors and does not stop the others.
Result<RetirementWorldTarget> read_world_target(const json::Record& rec) {
  KELVO_ASSIGN_OR_RETURN(auto id, rec.req_string("instanceId"));
  KELVO_ASSIGN_OR_RETURN(auto name, rec.req_string("worldName"));
  return RetirementWorldTarget{std::move(id), std::move(name)};
}

Result<json::Json> retire(Call& call) {
  KELVO_ASSIGN_OR_RETURN(auto ids, call.string_list("modpackInstanceIds"));
  KELVO_ASSIGN_OR_RETURN(auto worlds_json, call.any("importedWorlds", false));
  // Read again through the strict reader: each entry a record with the two
  // texts, other members ignored.
  auto doc = json::parse(json::to_compact(worlds_json));
  // A malformed importedWorlds fails the whole command before anything is retired; the message
  // names the argument.
  if (!doc.has_value()) return fail(call.argument_error("importedWorlds", doc.error().message));
  auto entries = doc->root().as_array();
  if (!entries.has_value()) return fail(call.argument_error("importedWorlds", "expected an array"));
  auto worlds = json::read_each<RetirementWorldTarget>(*entries, json::record_of<RetirementWorldTarget>(read_world_target));
  if (!worlds.has_value()) return fail(call.argument_error("importedWorlds", worlds.error().message));
  auto data = call.app().resolve_launcher_data_folder();
  if (!data.has_value()) return fail("The launcher data folder is unavailable.");
  // From here the command succeeds even when single items failed: what went wrong is in errors, so
  // the window has to read it beside the two retired lists.
  auto result = retire_shared_social_content(*data, ids, *worlds);
  json::Json out = json::Json::object();
  out["retiredModpackIds"] = result.retired_modpack_ids;
  json::Json retired = json::Json::array();
  for (const auto& w : result.retired_worlds) retired.push_back(json::Json{{"instanceId", w.instance_id}, {"worldName", w.world_name}});
  out["retiredWorlds"] = retired;
  out["errors"] = result.errors;
  return out;
}

// The backend this installation talks to: the same settings the window's
// security policy reads, so the page connects where it may. Empty texts
// leave the UI's built-in values in force.
Result<json::Json> social_config(Call& call) {
  auto data = call.app().resolve_launcher_data_folder();
  std::filesystem::path folder = data.has_value() ? *data : std::filesystem::path();
  // An unset value and one made of blanks both come out as the empty text.
  auto read = [&](const char* env, std::string_view member) {
    auto text = settings::configured_text(env, folder, member);
    return text ? std::string(text::trim(*text)) : std::string();
  };
  // Trailing slashes go, however many, so a path that begins with one can be appended without
  // doubling it.
  std::string url = read("VITE_SUPABASE_URL", "socialBackendUrl");
  while (url.ends_with('/')) url.pop_back();
  json::Json out = json::Json::object();
  out["supabaseUrl"] = url;
  out["publishableKey"] = read("VITE_SUPABASE_PUBLISHABLE_KEY", "socialPublishableKey");
  return out;
}

}  // namespace

// The names listed here must match the ones the handlers read. The third member, true on protocol,
// marks the argument as optional and goes with opt_u32 in the session handlers.
void register_commands(CommandTable& table) {
  table.add_sync("get_social_config", {}, social_config);
  table.add_async("create_social_auth_session",
                  {{"supabaseUrl", ArgKind::string}, {"apiKey", ArgKind::string}}, create_session);
  table.add_async("save_social_auth_session",
                  {{"payload", ArgKind::string}, {"protocol", ArgKind::number, true}}, save_session);
  table.add_async("load_social_auth_session", {{"protocol", ArgKind::number, true}}, load_session);
  table.add_async("clear_social_auth_session", {{"protocol", ArgKind::number, true}}, clear_session);
  table.add_async("upload_chat_attachment",
                  {{"sourcePath", ArgKind::string},
                   {"kind", ArgKind::string},
                   {"signedUrl", ArgKind::string},
                   {"apiKey", ArgKind::string},
                   {"accessToken", ArgKind::string}},
                  upload_attachment);
  table.add_async("download_chat_attachment",
                  {{"signedUrl", ArgKind::string}, {"destinationPath", ArgKind::string}, {"maxBytes", ArgKind::number}},
                  download_attachment);
  table.add_async("download_chat_modpack_for_import",
                  {{"signedUrl", ArgKind::string}, {"fileName", ArgKind::string}}, download_modpack);
  table.add_async("remove_cached_chat_attachment", {{"sourcePath", ArgKind::string}}, remove_cached);
  table.add_async("retire_shared_social_content",
                  {{"modpackInstanceIds", ArgKind::array}, {"importedWorlds", ArgKind::array}}, retire);
}

}  // namespace kelvo::social
