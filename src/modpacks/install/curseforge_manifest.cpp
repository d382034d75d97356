/*
 * Turns manifest text into plain structs and answers what an install needs from them: the files to
 * fetch, the loader's name and its version. Reading goes from the root down, and each level passes
 * through one helper that makes objects and arrays look alike, so the typed getters after it serve
 * both forms. The first error ends the reading, and no half-filled manifest is returned. The
 * loader functions share one choice of entry, which keeps name and version from coming from
 * different entries.
 */
#include "modpacks/install/curseforge_manifest.hpp"

#include <array>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/text.hpp"

namespace kelvo::modpacks {

namespace {

// The order within these lists is part of the format: an array's values are matched to names by
// position, so ["forge-47.3.0",true] gives id and primary.
constexpr std::array<std::string_view, 5> kManifestFields = {"minecraft", "name", "version", "files", "overrides"};
constexpr std::array<std::string_view, 2> kMinecraftFields = {"version", "modLoaders"};
constexpr std::array<std::string_view, 2> kLoaderFields = {"id", "primary"};
constexpr std::array<std::string_view, 3> kFileFields = {"projectID", "fileID", "required"};

// A record read either as an object or as an array of its values; in the
// array form every position up to `min_positions` must be there.
Result<json::Record> read_record(const json::Value& value, std::span<const std::string_view> fields,
                                 std::size_t min_positions) {
  // Only arrays are counted. An object with a missing member is caught later, by the getter that
  // asks for it.
  if (value.is_array()) {
    KELVO_ASSIGN_OR_RETURN(const std::vector<json::Value> items, value.as_array());
    if (items.size() < min_positions)
      return fail(fmt::format("{} has {} values, fewer than the {} its record needs.", value.pointer(),
                              items.size(), min_positions));
  }
  return value.as_record_or_array(fields);
}

// A member that may also be spelled `alias`; both at once is a repeat.
Result<std::uint64_t> req_u64_aliased(const json::Record& record, std::string_view key, std::string_view alias) {
  const bool has_key = record.contains(key);
  const bool has_alias = record.contains(alias);
  // Both spellings are refused even when their values agree. With neither present, the getter
  // below is asked for the main spelling and fails.
  if (has_key && has_alias)
    return fail(fmt::format("{} holds both \"{}\" and \"{}\".", record.pointer(), key, alias));
  return record.req_u64(has_alias ? alias : key);
}

Result<CurseForgeLoader> read_loader(const json::Value& value) {
  KELVO_ASSIGN_OR_RETURN(const json::Record record, read_record(value, kLoaderFields, 2));
  CurseForgeLoader loader;
  KELVO_ASSIGN_OR_RETURN(loader.id, record.req_string("id"));
  KELVO_ASSIGN_OR_RETURN(loader.primary, record.req_bool("primary"));
  return loader;
}

Result<CurseForgeManifestFile> read_file(const json::Value& value) {
  // Two positions are enough here, so [238222,4712868] is a whole entry and `required` falls back
  // to true below.
  KELVO_ASSIGN_OR_RETURN(const json::Record record, read_record(value, kFileFields, 2));
  CurseForgeManifestFile file;
  // Array values get their names from kFileFields, which has no aliases, so only objects need the
  // alias check.
  if (value.is_array()) {
    KELVO_ASSIGN_OR_RETURN(file.projectID, record.req_u64("projectID"));
    KELVO_ASSIGN_OR_RETURN(file.fileID, record.req_u64("fileID"));
  } else {
    KELVO_ASSIGN_OR_RETURN(file.projectID, req_u64_aliased(record, "projectID", "projectId"));
    KELVO_ASSIGN_OR_RETURN(file.fileID, req_u64_aliased(record, "fileID", "fileId"));
  }
  KELVO_ASSIGN_OR_RETURN(file.required, record.bool_or("required", true));
  return file;
}

}  // namespace

Result<CurseForgeManifest> read_curseforge_manifest(std::string_view text) {
  KELVO_ASSIGN_OR_RETURN(const json::Document doc, json::parse(text));
  // All five positions are demanded, so an array that stops after `files` is refused, although an
  // object may leave out `overrides`.
  KELVO_ASSIGN_OR_RETURN(const json::Record record, read_record(doc.root(), kManifestFields, 5));
  CurseForgeManifest m;
  KELVO_ASSIGN_OR_RETURN(const json::Value minecraft_value, record.req("minecraft"));
  KELVO_ASSIGN_OR_RETURN(const json::Record minecraft, read_record(minecraft_value, kMinecraftFields, 2));
  KELVO_ASSIGN_OR_RETURN(m.minecraft.version, minecraft.req_string("version"));
  KELVO_ASSIGN_OR_RETURN(const std::vector<json::Value> loaders, minecraft.req_array("modLoaders"));
  KELVO_ASSIGN_OR_RETURN(m.minecraft.modLoaders, json::read_each<CurseForgeLoader>(loaders, read_loader));
  KELVO_ASSIGN_OR_RETURN(m.name, record.req_string("name"));
  KELVO_ASSIGN_OR_RETURN(m.version, record.req_string("version"));
  KELVO_ASSIGN_OR_RETURN(const std::vector<json::Value> files, record.req_array("files"));
  KELVO_ASSIGN_OR_RETURN(m.files, json::read_each<CurseForgeManifestFile>(files, read_file));
  KELVO_ASSIGN_OR_RETURN(m.overrides, record.opt_string("overrides"));
  return m;
}

std::vector<CurseForgeManifestFile> required_curseforge_files(const CurseForgeManifest& manifest) {
  std::vector<CurseForgeManifestFile> out;
  // Entries are copied without removing duplicates, so a file listed twice is returned twice.
  for (const auto& f : manifest.files)
    if (f.required) out.push_back(f);
  return out;
}

// The pointer refers into `loaders`: it must not be used once that vector is changed or destroyed.
const CurseForgeLoader* choose_curseforge_loader(const std::vector<CurseForgeLoader>& loaders) {
  for (const auto& l : loaders)
    if (l.primary) return &l;
  return loaders.empty() ? nullptr : &loaders.front();
}

std::string select_curseforge_loader(const std::vector<CurseForgeLoader>& loaders) {
  const CurseForgeLoader* chosen = choose_curseforge_loader(loaders);
  if (chosen == nullptr) return "Vanilla";
  // Only the start of the id counts, and no hyphen is needed: "fabric" alone gives "Fabric" but
  // has no version. An unknown primary loader gives "Vanilla" even if a later entry is a known
  // one.
  const std::string id = text::ascii_lower(chosen->id);
  if (id.starts_with("neoforge")) return "NeoForge";
  if (id.starts_with("forge")) return "Forge";
  if (id.starts_with("fabric")) return "Fabric";
  if (id.starts_with("quilt")) return "Quilt";
  return "Vanilla";
}

std::optional<std::string> curseforge_loader_version(const CurseForgeLoader* chosen) {
  if (chosen == nullptr) return std::nullopt;
  const auto hyphen = chosen->id.find('-');
  if (hyphen == std::string::npos) return std::nullopt;
  // Only the first hyphen splits, so "neoforge-21.1.0-beta" gives "21.1.0-beta". For "forge-" the
  // start equals the length, which substr allows, and the result is empty.
  return chosen->id.substr(hyphen + 1);
}

}  // namespace kelvo::modpacks
