/*
 * Connects the window's catalogue commands to the functions that do the work. register_commands
 * enters a name, an argument list and a handler in the table; the handler reads those arguments
 * from the Call by name, passes them on to the search, detail, release, resolution or download
 * code, and turns the outcome into JSON. The first argument or call that fails ends the handler
 * with its error, so nothing after it runs. Argument names are spelled out both in the table and
 * in the handler, and the two must agree on name, kind and whether the argument may be absent.
 */
#include "content/commands.hpp"

#include "content/detail.hpp"
#include "content/download.hpp"
#include "content/provider.hpp"
#include "content/releases.hpp"
#include "content/resolution.hpp"
#include "content/search.hpp"
#include "platform/desktop.hpp"

namespace kelvo::content {

namespace {

// The query is filled field by field, so a bad argument stops the command before search_content is
// called. gameVersion, category and loader are read with opt_string, matching the entries marked
// true in the table. offset and limit go on as read; no range is applied here.
Result<json::Json> search_command(Call& call) {
  SearchQuery q;
  KELVO_ASSIGN_OR_RETURN(q.provider, call.string("provider"));
  KELVO_ASSIGN_OR_RETURN(q.contentType, call.string("contentType"));
  KELVO_ASSIGN_OR_RETURN(q.query, call.string("query"));
  KELVO_ASSIGN_OR_RETURN(q.gameVersion, call.opt_string("gameVersion"));
  KELVO_ASSIGN_OR_RETURN(q.category, call.opt_string("category"));
  KELVO_ASSIGN_OR_RETURN(q.loader, call.opt_string("loader"));
  KELVO_ASSIGN_OR_RETURN(q.sort, call.string("sort"));
  KELVO_ASSIGN_OR_RETURN(q.offset, call.u64("offset"));
  KELVO_ASSIGN_OR_RETURN(q.limit, call.u64("limit"));
  KELVO_ASSIGN_OR_RETURN(auto page, search_content(call.app(), q));
  return write_content_search_page(page);
}

// Provider and project id go on as plain text. get_content_project_detail checks the id and parses
// the provider before it sends a request, so a bad value is refused there.
Result<json::Json> detail_command(Call& call) {
  KELVO_ASSIGN_OR_RETURN(auto provider, call.string("provider"));
  KELVO_ASSIGN_OR_RETURN(auto project_id, call.string("projectId"));
  KELVO_ASSIGN_OR_RETURN(auto detail, get_content_project_detail(call.app(), provider, project_id));
  return write_content_project_detail(detail);
}

// contentType is optional here although search_command requires it, so a release page can be asked
// for without naming the kind of content.
Result<json::Json> releases_command(Call& call) {
  ReleaseQuery q;
  KELVO_ASSIGN_OR_RETURN(q.provider, call.string("provider"));
  KELVO_ASSIGN_OR_RETURN(q.projectId, call.string("projectId"));
  KELVO_ASSIGN_OR_RETURN(q.contentType, call.opt_string("contentType"));
  KELVO_ASSIGN_OR_RETURN(q.gameVersion, call.opt_string("gameVersion"));
  KELVO_ASSIGN_OR_RETURN(q.loader, call.opt_string("loader"));
  KELVO_ASSIGN_OR_RETURN(q.offset, call.u64("offset"));
  KELVO_ASSIGN_OR_RETURN(q.limit, call.u64("limit"));
  KELVO_ASSIGN_OR_RETURN(auto page, get_content_releases(call.app(), q));
  return write_content_release_page(page);
}

// gameVersion and loader are required, unlike in releases_command: a call that leaves one out ends
// before any resolution starts.
Result<json::Json> resolve_command(Call& call) {
  KELVO_ASSIGN_OR_RETURN(auto provider, call.string("provider"));
  KELVO_ASSIGN_OR_RETURN(auto project_id, call.string("projectId"));
  KELVO_ASSIGN_OR_RETURN(auto release_id, call.string("releaseId"));
  KELVO_ASSIGN_OR_RETURN(auto game_version, call.string("gameVersion"));
  KELVO_ASSIGN_OR_RETURN(auto loader, call.string("loader"));
  // The five texts fill the braced argument by position. All of them come from call.string, so
  // swapping two would still compile and would resolve the wrong release.
  KELVO_ASSIGN_OR_RETURN(auto plan, resolve_content_release_files(
                                        call.app(), {provider, project_id, release_id, game_version, loader}));
  return write_content_install_plan(plan);
}

// iconUrl, sha1 and sha512 may be absent. A digest that is given is first checked for its form and
// later compared with the received file, both inside download_instance_content.
Result<json::Json> download_command(Call& call) {
  ContentDownload d;
  KELVO_ASSIGN_OR_RETURN(d.instanceId, call.string("instanceId"));
  KELVO_ASSIGN_OR_RETURN(d.section, call.string("section"));
  KELVO_ASSIGN_OR_RETURN(d.downloadUrl, call.string("downloadUrl"));
  KELVO_ASSIGN_OR_RETURN(d.fileName, call.string("fileName"));
  KELVO_ASSIGN_OR_RETURN(d.name, call.string("name"));
  KELVO_ASSIGN_OR_RETURN(d.version, call.string("version"));
  KELVO_ASSIGN_OR_RETURN(d.source, call.string("source"));
  KELVO_ASSIGN_OR_RETURN(d.projectId, call.string("projectId"));
  KELVO_ASSIGN_OR_RETURN(d.releaseId, call.string("releaseId"));
  KELVO_ASSIGN_OR_RETURN(d.iconUrl, call.opt_string("iconUrl"));
  KELVO_ASSIGN_OR_RETURN(d.downloadId, call.string("downloadId"));
  KELVO_ASSIGN_OR_RETURN(d.sha1, call.opt_string("sha1"));
  KELVO_ASSIGN_OR_RETURN(d.sha512, call.opt_string("sha512"));
  // Comes back once the file is installed and recorded, was found already in place, or failed.
  // Progress travels meanwhile through the app's event sink under downloadId, which is why success
  // answers null.
  KELVO_TRY(download_instance_content(call.app(), call.app().events(), d));
  return answer_null();
}

// What gets opened is the address returned by checked_project_url, not the caller's text, so keep
// the check ahead of open_url.
Result<json::Json> open_project_command(Call& call) {
  KELVO_ASSIGN_OR_RETURN(auto project_url, call.string("projectUrl"));
  KELVO_ASSIGN_OR_RETURN(auto normalised, checked_project_url(project_url));
  // The platform's own error is dropped here; the window gets the same open_failed_error whatever
  // the cause.
  if (!platform::open_url(normalised).has_value()) return fail(open_failed_error());
  return answer_null();
}

}  // namespace

// A third value of true marks an argument its handler reads with an opt_ call, and K::number goes
// with u64. A new argument therefore needs a line here and a read in the handler.
void register_commands(CommandTable& table) {
  using K = ArgKind;
  table.add_async("search_content",
                  {{"provider", K::string},
                   {"contentType", K::string},
                   {"query", K::string},
                   {"gameVersion", K::string, true},
                   {"category", K::string, true},
                   {"loader", K::string, true},
                   {"sort", K::string},
                   {"offset", K::number},
                   {"limit", K::number}},
                  search_command);
  table.add_async("get_content_project_detail", {{"provider", K::string}, {"projectId", K::string}},
                  detail_command);
  table.add_async("get_content_releases",
                  {{"provider", K::string},
                   {"projectId", K::string},
                   {"contentType", K::string, true},
                   {"gameVersion", K::string, true},
                   {"loader", K::string, true},
                   {"offset", K::number},
                   {"limit", K::number}},
                  releases_command);
  table.add_async("resolve_content_install",
                  {{"provider", K::string},
                   {"projectId", K::string},
                   {"releaseId", K::string},
                   {"gameVersion", K::string},
                   {"loader", K::string}},
                  resolve_command);
  table.add_async("download_instance_content",
                  {{"instanceId", K::string},
                   {"section", K::string},
                   {"downloadUrl", K::string},
                   {"fileName", K::string},
                   {"name", K::string},
                   {"version", K::string},
                   {"source", K::string},
                   {"projectId", K::string},
                   {"releaseId", K::string},
                   {"iconUrl", K::string, true},
                   {"downloadId", K::string},
                   {"sha1", K::string, true},
                   {"sha512", K::string, true}},
                  download_command);
  // Registered with add_sync because the handler only checks an address and hands it to the
  // desktop, whereas a download can keep its handler busy for minutes.
  table.add_sync("open_content_project", {{"projectUrl", K::string}}, open_project_command);
}

}  // namespace kelvo::content
