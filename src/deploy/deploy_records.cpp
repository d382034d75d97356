/*
 * Turns deployment records into JSON and back, keeps previews as files in the launcher's data
 * folder and decides which files a preview recommends. A stored preview goes through the writer
 * into a file named after its id; loading reverses this and then checks the id and the age.
 * Recommendations rest on a file's side and on earlier decisions kept by content hash, which are
 * collected from the selection of a finished install. Writers and readers must agree on their key
 * names.
 */
#include "deploy/deploy_records.hpp"

#include <array>
#include <fstream>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace kelvo::deploy {

const std::vector<std::string> kPreviewNotes = {
    "With a connected panel API, Kelvo stops and starts the server automatically. Runtime setup remains in your "
    "hoster panel.",
    "Unknown-side mods need a one-time reviewed choice per file hash. Metadata is not a runtime or malware guarantee.",
    "Worlds, screenshots, shaderpacks and launcher credentials are not uploaded.",
};

namespace {

// Accepts the 8-4-4-4-12 layout: 36 characters with hyphens at indexes 8, 13, 18 and 23 and hex
// digits of either case elsewhere. The version and variant digits are not examined.
bool is_hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (s[i] != '-') return false;
    } else if (!text::is_hex_digit(s[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The length picks the form: 32 bare digits, 38 with braces, 45 with the nine characters of
// "urn:uuid:" in front (9 + 36), and otherwise the plain hyphenated form, which checks its own
// length.
bool is_uuid_text(std::string_view s) {
  if (s.size() == 32) return std::all_of(s.begin(), s.end(), [](char c) { return text::is_hex_digit(c); });
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') return is_hyphenated_uuid(s.substr(1, 36));
  if (s.size() == 45 && text::ascii_iequals(s.substr(0, 9), "urn:uuid:")) return is_hyphenated_uuid(s.substr(9));
  return is_hyphenated_uuid(s);
}

// Stricter than is_uuid_text: one backup has exactly one accepted spelling, so the bare, braced,
// prefixed and upper-case forms all fail.
bool is_backup_id_text(std::string_view s) {
  return is_hyphenated_uuid(s) && std::none_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'F'; });
}

std::uint64_t unix_time_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives a negative count, which the cast would turn into a huge time;
  // zero is returned instead.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

json::Json write_deploy_file(const DeployFile& f) {
  json::Json j = json::Json::object();
  j["path"] = f.path;
  j["bytes"] = f.bytes;
  j["side"] = f.side;
  j["action"] = f.action;
  j["sha256"] = f.sha256;
  j["previous"] = json::text_or_null(f.previous);
  j["warning"] = json::text_or_null(f.warning);
  return j;
}

json::Json write_deployment_preview(const DeploymentPreview& p) {
  json::Json j = json::Json::object();
  j["id"] = p.id;
  j["serverId"] = p.serverId;
  j["instanceId"] = p.instanceId;
  j["gameVersion"] = p.gameVersion;
  j["loader"] = p.loader;
  json::Json files = json::Json::array();
  for (const auto& f : p.files) files.push_back(write_deploy_file(f));
  j["files"] = std::move(files);
  json::Json mods = json::Json::object();
  for (const auto& [k, v] : p.existingMods) mods[k] = v;  // the map is in ascending byte order
  j["existingMods"] = std::move(mods);
  j["notes"] = p.notes;
  j["created"] = p.created;
  j["recommendedFiles"] = p.recommendedFiles;
  j["needsReview"] = p.needsReview;
  j["replaceMods"] = p.replaceMods;
  j["includeConfigs"] = p.includeConfigs;
  return j;
}

json::Json write_deployment_result(const DeploymentResult& r) {
  json::Json j = json::Json::object();
  j["success"] = r.success;
  j["message"] = r.message;
  j["backupId"] = json::text_or_null(r.backupId);
  j["changedFiles"] = r.changedFiles;
  j["restored"] = r.restored;
  return j;
}

json::Json write_one_click_result(const OneClickDeploymentResult& r) {
  json::Json j = json::Json::object();
  j["preview"] = r.preview ? write_deployment_preview(*r.preview) : json::Json(nullptr);
  j["result"] = r.result ? write_deployment_result(*r.result) : json::Json(nullptr);
  return j;
}

Result<DeployFile> read_deploy_file(const json::Value& v) {
  KELVO_ASSIGN_OR_RETURN(auto rec, v.as_record());
  DeployFile f;
  KELVO_ASSIGN_OR_RETURN(f.path, rec.req_string("path"));
  KELVO_ASSIGN_OR_RETURN(f.bytes, rec.req_u64("bytes"));
  KELVO_ASSIGN_OR_RETURN(f.side, rec.req_string("side"));
  KELVO_ASSIGN_OR_RETURN(f.action, rec.req_string("action"));
  KELVO_ASSIGN_OR_RETURN(f.sha256, rec.req_string("sha256"));
  KELVO_ASSIGN_OR_RETURN(f.previous, rec.opt_string("previous"));
  KELVO_ASSIGN_OR_RETURN(f.warning, rec.opt_string("warning"));
  return f;
}

// Fields read with req_ must be present, so a file lacking one is refused as a whole. The last
// four have defaults, and a record without them reads as having no recommendations and all flags
// off.
Result<DeploymentPreview> read_deployment_preview(const json::Value& v) {
  KELVO_ASSIGN_OR_RETURN(auto rec, v.as_record());
  DeploymentPreview p;
  KELVO_ASSIGN_OR_RETURN(p.id, rec.req_string("id"));
  KELVO_ASSIGN_OR_RETURN(p.serverId, rec.req_string("serverId"));
  KELVO_ASSIGN_OR_RETURN(p.instanceId, rec.req_string("instanceId"));
  KELVO_ASSIGN_OR_RETURN(p.gameVersion, rec.req_string("gameVersion"));
  KELVO_ASSIGN_OR_RETURN(p.loader, rec.req_string("loader"));
  KELVO_ASSIGN_OR_RETURN(auto files, rec.req_array("files"));
  KELVO_ASSIGN_OR_RETURN(p.files, json::read_each<DeployFile>(files, read_deploy_file));
  KELVO_ASSIGN_OR_RETURN(auto mods, rec.req_map("existingMods"));
  KELVO_ASSIGN_OR_RETURN(p.existingMods,
                         json::read_map<std::string>(mods, [](const json::Value& m) { return m.as_string(); }));
  KELVO_ASSIGN_OR_RETURN(p.notes, rec.req_string_array("notes"));
  KELVO_ASSIGN_OR_RETURN(p.created, rec.req_u64("created"));
  KELVO_ASSIGN_OR_RETURN(p.recommendedFiles, rec.string_array_or("recommendedFiles", {}));
  KELVO_ASSIGN_OR_RETURN(p.needsReview, rec.bool_or("needsReview", false));
  KELVO_ASSIGN_OR_RETURN(p.replaceMods, rec.bool_or("replaceMods", false));
  KELVO_ASSIGN_OR_RETURN(p.includeConfigs, rec.bool_or("includeConfigs", false));
  return p;
}

// The id becomes a file name, so it is checked first: none of the accepted forms contains a path
// separator or a dot. The folder is created on the way, for loading as well as for storing.
Result<std::filesystem::path> preview_cache_path(AppHandle& app, std::string_view preview_id) {
  if (!is_uuid_text(preview_id)) return fail("Invalid deployment preview.");
  auto data = app.resolve_launcher_data_folder();
  if (!data.has_value()) return fail("Deployment cache is unavailable.");
  const auto folder = *data / "server-deploy-previews";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("Deployment cache cannot be created.");
  return folder / (std::string(preview_id) + ".json");
}

namespace {

// Removes preview files (a UUID name with ".json") whose last change lies
// more than an hour back: they expired long ago and nothing can install them.
void prune_expired_previews(const std::filesystem::path& folder) {
  std::error_code ec;
  // Uses the file clock because last_write_time reports in that clock, whose epoch may differ from
  // the system clock's.
  const auto cutoff = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(kPreviewPruneSeconds);
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Other files in the folder are left alone. The ending is tested first, so cutting off its
    // five characters cannot go below zero.
    if (!name.ends_with(".json") || !is_uuid_text(std::string_view(name).substr(0, name.size() - 5))) continue;
    // A separate error code for each file: trouble with one skips only that one, while ec belongs
    // to the walk itself and ends it.
    std::error_code e;
    if (!it->is_regular_file(e) || e) continue;
    const auto written = it->last_write_time(e);
    if (!e && written < cutoff) std::filesystem::remove(it->path(), e);
  }
}

}  // namespace

// Encodes first and then writes atomically, so a failure does not leave a half-written preview to
// be loaded. Old previews are removed only after a successful save, and a failure to remove them
// does not fail the store.
Status store_deployment_preview(AppHandle& app, const DeploymentPreview& preview, const UnixClock&) {
  KELVO_ASSIGN_OR_RETURN(auto path, preview_cache_path(app, preview.id));
  std::string bytes;
  try {
    bytes = json::to_compact(write_deployment_preview(preview));
  } catch (const std::exception&) {
    return fail("The deployment preview could not be encoded.");
  }
  if (!fs::write_atomic(path, bytes).has_value()) return fail("The deployment preview could not be saved.");
  prune_expired_previews(path.parent_path());
  return ok();
}

Result<DeploymentPreview> load_deployment_preview(AppHandle& app, std::string_view preview_id, const UnixClock& clock) {
  KELVO_ASSIGN_OR_RETURN(auto path, preview_cache_path(app, preview_id));
  auto bytes = fs::read_capped(path, kPreviewFileLimit);
  if (!bytes.has_value()) {
    // A file over the limit counts as a bad preview, while other read failures, such as a missing
    // file, are reported as unavailable.
    if (bytes.error().kind == fs::ReadFailure::too_large) return fail("Invalid deployment preview.");
    return fail("The deployment preview is unavailable.");
  }
  auto doc = json::parse(*bytes, json::Limits{kPreviewFileLimit, 32});
  if (!doc.has_value()) return fail("Invalid deployment preview.");
  auto preview = read_deployment_preview(doc->root());
  if (!preview.has_value()) return fail("Invalid deployment preview.");
  const std::uint64_t now = clock();
  // If the clock was set back, now lies before created and the subtraction would wrap around; the
  // age then counts as zero. With created = 1000, a clock at 990 gives 0 and one at 1300 gives
  // 300.
  const std::uint64_t age = now > preview->created ? now - preview->created : 0;
  // The id inside the file must equal the requested text exactly, so a file under another
  // preview's name is refused. An age equal to the lifetime still passes.
  if (preview->id != preview_id || age > kPreviewLifetimeSeconds)
    return fail("This preview expired. Refresh it before installing.");
  return std::move(*preview);
}

// Only a wrong loader or a wrong Minecraft version keeps a mod from being deployed; issues of
// other kinds are left out, so they do not mark it.
std::vector<std::string> blocking_issue_summaries(const std::vector<diagnostics::CompatibilityIssue>& issues) {
  std::vector<std::string> out;
  for (const auto& i : issues)
    if (i.kind == "loader" || i.kind == "minecraft") out.push_back(i.summary);
  return out;
}

// Matches report entries to files by path, so a report entry "a.jar" concerns "mods/a.jar" only.
// The blocking summaries are joined with single spaces into one warning, and a mod without any
// keeps its side.
void mark_incompatible_mods(std::vector<DeployFile>& files, const diagnostics::CompatibilityReport& report) {
  for (auto& f : files) {
    for (const auto& mod : report.mods) {
      if (f.path != "mods/" + mod.fileName) continue;
      auto summaries = blocking_issue_summaries(mod.issues);
      if (!summaries.empty()) {
        std::string joined;
        for (const auto& s : summaries) joined += (joined.empty() ? "" : " ") + s;
        f.side = "incompatible";
        f.warning = std::move(joined);
      }
      break;  // the first report entry for the file decides
    }
  }
}

// Returns the path if the file should be preselected. The side decides first; earlier decisions
// count only for configuration files and for sides not named here. The flag is only ever raised,
// so one caller can pass it through a whole list.
std::optional<std::string> recommend_deploy_file(const DeployFile& file, const std::optional<servers::Selection>& choices,
                                                 bool& needs_review) {
  std::optional<bool> decision;
  // Looked up by content hash, not by path: a renamed file keeps its decision, and an updated one
  // has none until it is reviewed again.
  if (choices) {
    if (auto it = choices->decisions.find(file.sha256); it != choices->decisions.end()) decision = it->second;
  }
  bool recommended = false;
  if (file.side == "server") {
    recommended = true;
  } else if (file.side == "client") {
    recommended = false;
  } else if (file.side == "incompatible") {
    // Not recommended, yet it asks for a review, so a single incompatible mod keeps the one-click
    // path from installing by itself.
    needs_review = true;
  } else if (file.side == "config") {
    // A decision on this very file beats the general configuration choice. Without any saved
    // choices the file is not recommended, and the flag needs no raising because the caller has
    // already set it in that case.
    if (decision) recommended = *decision;
    else if (choices) recommended = choices->include_configs;
  } else if (decision) {
    recommended = *decision;
  } else {
    needs_review = true;
  }
  if (!recommended) return std::nullopt;
  return file.path;
}

// Records a no as well as a yes: an unknown mod left unselected is stored as false, so the next
// preview does not ask about it again. Files with equal content share one hash, and the last of
// them in the list decides.
std::map<std::string, bool> collect_review_decisions(const std::vector<DeployFile>& files,
                                                     const std::set<std::string>& selected) {
  std::map<std::string, bool> out;
  for (const auto& f : files)
    if (f.side == "config" || f.side == "unknown") out[f.sha256] = selected.count(f.path) > 0;
  return out;
}

}  // namespace kelvo::deploy
