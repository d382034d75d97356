/*
 * Keeps a player's deployment choices for a server and instance pair as a small JSON file. Loading
 * and saving both derive the file from server_selection_path, which hashes the two ids into its
 * name, so neither id has to be a valid file name. A missing file means no choices yet, while an
 * unreadable or malformed one is an error rather than a silent return to defaults.
 */
#include "servers/server_selection.hpp"

#include <array>

#include "core/fs.hpp"
#include "core/hash.hpp"

namespace kelvo::servers {

namespace {

// This caps both the bytes read from disk and the text given to the parser.
constexpr std::uint64_t kSelectionLimit = 1024 * 1024;

}  // namespace

Result<Selection> read_selection(const json::Value& v) {
  static constexpr std::array<std::string_view, 3> kFields = {"replace_mods", "include_configs", "decisions"};
  // as_record_or_array also takes an array form, so this check must come first to let only objects
  // through.
  if (!v.is_object()) return fail("The choices are not an object.");
  KELVO_ASSIGN_OR_RETURN(auto rec, v.as_record_or_array(kFields));
  Selection s;
  KELVO_ASSIGN_OR_RETURN(s.replace_mods, rec.req_bool("replace_mods"));
  KELVO_ASSIGN_OR_RETURN(s.include_configs, rec.req_bool("include_configs"));
  KELVO_ASSIGN_OR_RETURN(auto decisions, rec.req_map("decisions"));
  KELVO_ASSIGN_OR_RETURN(s.decisions, json::read_map<bool>(decisions, [](const json::Value& d) { return d.as_bool(); }));
  return s;
}

// The keys must match those read_selection requires, or a saved file would no longer load.
// Encoding may throw; save_server_selection turns that into an error.
std::string write_selection(const Selection& s) {
  json::Json j = json::Json::object();
  j["replace_mods"] = s.replace_mods;
  j["include_configs"] = s.include_configs;
  json::Json d = json::Json::object();
  for (const auto& [hash, chosen] : s.decisions) d[hash] = chosen;  // the map is in ascending order
  j["decisions"] = std::move(d);
  return json::to_compact(j);
}

Result<std::filesystem::path> server_selection_path(AppHandle& app, std::string_view server_id,
                                                    std::string_view instance_id) {
  auto data = app.resolve_launcher_data_folder();
  if (!data.has_value()) return fail("Launcher storage is unavailable.");
  const auto folder = *data / "server-selections";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail("Server selection storage is unavailable.");
  std::string key(server_id);
  // The zero byte keeps the ids apart: without it, "ab" with "c" and "a" with "bc" would share one
  // file.
  key.push_back('\0');
  key.append(instance_id);
  return folder / (hash::sha256_hex(key) + ".json");
}

// Success without a value means that the pair has no file. Callers must tell this apart from an
// error, which stands for a file that exists but cannot be used.
Result<std::optional<Selection>> load_server_selection(AppHandle& app, std::string_view server_id,
                                                       std::string_view instance_id) {
  KELVO_ASSIGN_OR_RETURN(auto path, server_selection_path(app, server_id, instance_id));
  auto bytes = fs::read_capped(path, kSelectionLimit);
  if (!bytes.has_value()) {
    if (bytes.error().kind == fs::ReadFailure::missing) return std::optional<Selection>{};
    if (bytes.error().kind == fs::ReadFailure::too_large) return fail("Saved server choices exceeded their limit.");
    return fail("Saved server choices could not be read.");
  }
  auto doc = json::parse(*bytes, json::Limits{kSelectionLimit, 16});
  if (!doc.has_value()) return fail("Saved server choices are invalid.");
  auto selection = read_selection(doc->root());
  if (!selection.has_value()) return fail("Saved server choices are invalid.");
  return std::optional(std::move(*selection));
}

Status save_server_selection(AppHandle& app, std::string_view server_id, std::string_view instance_id,
                             const Selection& selection) {
  // Finding the path also creates the folder, so the write below has a place to go.
  KELVO_ASSIGN_OR_RETURN(auto path, server_selection_path(app, server_id, instance_id));
  std::string bytes;
  try {
    bytes = write_selection(selection);
  } catch (const std::exception&) {
    return fail("Server choices could not be encoded.");
  }
  // The file is replaced atomically, so a failed save leaves the earlier choices in place.
  if (!fs::write_atomic(path, bytes).has_value()) return fail("Server choices could not be saved.");
  return ok();
}

}  // namespace kelvo::servers
