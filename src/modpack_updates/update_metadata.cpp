/*
 * Merges the profile's content list and instance record with those of the staged pack, and reports
 * the results as ordinary file changes. Old entries of touched mods are dropped first, then the
 * staged entries of the changed files are appended under their live names. Both documents are
 * encoded in one fixed layout, written to the incoming folder and hashed there. A document whose
 * digest equals the one in the plan's snapshot yields no change.
 */
#include "modpack_updates/update_metadata.hpp"

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "core/fs.hpp"
#include "modpack_updates/update_paths.hpp"

namespace kelvo::modpack_updates {

namespace stdfs = std::filesystem;

namespace {

// Strips repeatedly and in exact case, so "a.jar.disabled.disabled" becomes "a.jar". Enabled and
// disabled copies of a mod thus compare as equal.
std::string_view strip_every_disabled(std::string_view name) {
  constexpr std::string_view suffix = ".disabled";
  while (name.ends_with(suffix)) name.remove_suffix(suffix.size());
  return name;
}

// A missing key and a value of another type both read as empty, so odd metadata fails to match
// instead of raising an error. Callers check first that the item is an object.
std::string text_or_empty(const json::Json& item, const char* key) {
  const auto it = item.find(key);
  if (it == item.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The content section id of a tracked folder.
std::string_view section_of_folder(std::string_view folder) {
  if (folder == "shaderpacks") return "shaders";
  return folder;
}

// The document with every object's members in ascending key order.
json::Json sorted(const json::Json& value) {
  if (value.is_object()) {
    // The map holds pointers into value, which outlives it, so members are ordered without copying
    // them twice. Arrays below keep their order, as it may carry meaning.
    std::map<std::string, const json::Json*> members;
    for (auto it = value.begin(); it != value.end(); ++it) members[it.key()] = &it.value();
    json::Json out = json::Json::object();
    for (const auto& [key, member] : members) out[key] = sorted(*member);
    return out;
  }
  if (value.is_array()) {
    json::Json out = json::Json::array();
    for (const auto& element : value) out.push_back(sorted(element));
    return out;
  }
  return value;
}

// Sorted keys and a fixed indent give equal documents equal bytes, which the digest comparison
// relies on. Anything thrown while copying or dumping becomes a failed result, so no exception
// leaves the merge from here.
Result<std::string> encode(const json::Json& document) {
  try {
    return sorted(document).dump(2);
  } catch (...) {
    return fail("Update metadata cannot be prepared.");
  }
}

}  // namespace

Result<std::vector<UpdateChange>> stage_update_metadata(const stdfs::path& profile, const stdfs::path& staging,
                                                        const UpdatePlan& plan,
                                                        const std::vector<UpdateChange>& working,
                                                        const stdfs::path& incoming) {
  const std::string content_name(kProfileContentFile);
  const std::string instance_name(kProfileInstanceFile);

  KELVO_ASSIGN_OR_RETURN(auto content, read_profile_metadata_json(profile / content_name,
                                                                  json::Json{{"version", 1}, {"items", json::Json::array()}}));
  KELVO_ASSIGN_OR_RETURN(auto staged_content,
                         read_profile_metadata_json(staging / content_name, json::Json{{"items", json::Json::array()}}));
  if (!content.is_object() || !staged_content.is_object())
    return fail("Invalid content metadata. No live profile files were changed.");
  // A missing "items" is accepted and later counts as an empty list; one that is present but not
  // an array stops the update before anything is written.
  for (const auto* doc : {&content, &staged_content}) {
    if (const auto it = doc->find("items"); it != doc->end() && !it->is_array())
      return fail("Invalid content metadata items. No live profile files were changed.");
  }

  std::set<std::string, std::less<>> touched;
  for (const auto& change : working) {
    if (!is_managed_mod_jar(change.path)) continue;
    // The managed jar test has already required the path to start with "mods/", so this is 0 and
    // the name begins at 5: "mods/a.jar.disabled" is stored as "a.jar".
    const auto at = change.path.find("mods/");
    touched.emplace(strip_every_disabled(std::string_view(change.path).substr(at + 5)));
  }

  json::Json items = json::Json::array();
  if (const auto it = content.find("items"); it != content.end()) {
    for (const auto& item : *it) {
      // Entries of other sections, and entries that are not objects, are kept unchanged.
      const bool is_mod = item.is_object() && text_or_empty(item, "section") == "mods";
      if (is_mod && touched.contains(strip_every_disabled(text_or_empty(item, "fileName")))) continue;
      items.push_back(item);
    }
  }
  // Named so that the reference below has something that lives as long as it does when the staged
  // document has no items.
  const json::Json no_items = json::Json::array();
  const auto staged_items_it = staged_content.find("items");
  const json::Json& staged_items = staged_items_it == staged_content.end() ? no_items : *staged_items_it;
  for (const auto& change : working) {
    // Without a source or a resulting digest there is no staged file to describe. For a mod, the
    // old entry has been dropped above and nothing takes its place.
    if (!change.source || !change.after) continue;
    const auto slash = change.source->find('/');
    if (slash == std::string::npos) continue;
    // For the source "shaderpacks/x.zip" the section is "shaders" and the rest "x.zip"; a staged
    // item must match both.
    const auto section = section_of_folder(std::string_view(*change.source).substr(0, slash));
    const auto rest = strip_every_disabled(std::string_view(*change.source).substr(slash + 1));
    for (const auto& item : staged_items) {
      if (!item.is_object() || text_or_empty(item, "section") != section) continue;
      if (strip_every_disabled(text_or_empty(item, "fileName")) != rest) continue;
      json::Json copy = item;
      const auto path_slash = change.path.find('/');
      // The name comes from the live path, not the source: a change from "mods/a.jar" to
      // "mods/a.jar.disabled" records "a.jar.disabled".
      copy["fileName"] = path_slash == std::string::npos ? change.path : change.path.substr(path_slash + 1);
      items.push_back(std::move(copy));
      // The first match wins, so duplicate staged items add one entry per change.
      break;
    }
  }
  content["version"] = 1;
  content["items"] = std::move(items);

  KELVO_ASSIGN_OR_RETURN(auto record, read_profile_metadata_json(profile / instance_name,
                                                                 json::Json{{"name", plan.name},
                                                                            {"gameVersion", plan.gameVersion},
                                                                            {"loader", plan.loader},
                                                                            {"provider", "Local"}}));
  if (!record.is_object()) return fail("Invalid profile metadata. No live profile files were changed.");
  record["version"] = plan.packVersion;
  KELVO_ASSIGN_OR_RETURN(auto staged_record, read_profile_metadata_json(staging / instance_name, json::Json::object()));
  if (staged_record.is_object()) {
    if (const auto it = staged_record.find("loaderVersion"); it != staged_record.end() && it->is_string())
      record["loaderVersion"] = *it;
  }

  std::vector<UpdateChange> changes;
  for (const auto& [name, document] : {std::pair{content_name, &content}, std::pair{instance_name, &record}}) {
    KELVO_ASSIGN_OR_RETURN(auto bytes, encode(*document));
    const auto target = incoming / name;
    if (!fs::write_atomic(target, bytes).has_value()) return fail("Update metadata cannot be staged.");
    // The digest is taken from the staged file itself, so the change describes the bytes on disk
    // that will be swapped in.
    KELVO_ASSIGN_OR_RETURN(auto digest, hash_update_file(target));
    std::optional<std::string> before;
    // A name absent from the snapshot leaves before empty, which marks the file as one the profile
    // did not have.
    if (const auto it = plan.before.find(name); it != plan.before.end()) {
      if (it->second == digest) continue;
      before = it->second;
    }
    changes.push_back({name, "replace", false, name, before, digest});
  }
  return changes;
}

}  // namespace kelvo::modpack_updates
