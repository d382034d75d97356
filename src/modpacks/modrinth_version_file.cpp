/*
 * Reads Modrinth version answers into plain structs and tests whether a version fits a game
 * version and loader. A body is parsed to a JSON document whose root goes through the same reader
 * as an element of a version list, and that reader hands each file entry to a helper. The first
 * member that cannot be read ends the whole read with its error, so a caller never gets a
 * half-filled version.
 */
#include "modpacks/modrinth_version_file.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "modpacks/provider_api.hpp"

namespace kelvo::modpacks {

namespace {

// The names listed here are the ones looked at; `primary`, for one, is skipped. Missing `hashes`
// give an empty map, so a caller that needs a digest must check for it.
Result<ModrinthVersionDownload> read_download(const json::Value& value) {
  KELVO_ASSIGN_OR_RETURN(auto rec, value.as_record_of({"url", "filename", "size", "hashes"}));
  ModrinthVersionDownload out;
  KELVO_ASSIGN_OR_RETURN(out.url, rec.req_string("url"));
  KELVO_ASSIGN_OR_RETURN(out.filename, rec.req_string("filename"));
  KELVO_ASSIGN_OR_RETURN(out.size, rec.req_u64("size"));
  KELVO_ASSIGN_OR_RETURN(auto hashes, rec.map_or("hashes", {}));
  // Each hash value has to be a string; one that is not fails the file, and with it the version.
  KELVO_ASSIGN_OR_RETURN(out.hashes, json::read_map<std::string>(hashes, [](const json::Value& v) {
                           return v.as_string();
                         }));
  return out;
}

}  // namespace

Result<ModrinthVersionFile> read_modrinth_version_file(const json::Value& value) {
  KELVO_ASSIGN_OR_RETURN(auto rec,
                         value.as_record_of({"id", "project_id", "game_versions", "loaders", "files"}));
  ModrinthVersionFile out;
  KELVO_ASSIGN_OR_RETURN(out.id, rec.req_string("id"));
  KELVO_ASSIGN_OR_RETURN(out.project_id, rec.req_string("project_id"));
  KELVO_ASSIGN_OR_RETURN(out.game_versions, rec.string_array_or("game_versions", {}));
  KELVO_ASSIGN_OR_RETURN(out.loaders, rec.string_array_or("loaders", {}));
  KELVO_ASSIGN_OR_RETURN(auto files, rec.array_or("files", {}));
  // One bad file entry refuses the version rather than being left out of the list.
  KELVO_ASSIGN_OR_RETURN(out.files, json::read_each<ModrinthVersionDownload>(files, read_download));
  return out;
}

Result<ModrinthVersionFile> parse_modrinth_version_file(std::string_view body) {
  // The size limit shared by provider answers is handed to the parser along with the body.
  KELVO_ASSIGN_OR_RETURN(auto doc, json::parse(body, {.max_bytes = kMaxProviderAnswerBytes}));
  return read_modrinth_version_file(doc.root());
}

bool version_supports_game_and_loader(const ModrinthVersionFile& version, std::string_view game_version,
                                      std::string_view loader) {
  // Both tests must pass, so a version with an empty `game_versions` or `loaders` list fits
  // nothing. "1.20" does not match "1.20.1", while "Fabric" matches "fabric".
  if (std::find(version.game_versions.begin(), version.game_versions.end(), game_version) ==
      version.game_versions.end())
    return false;
  return std::any_of(version.loaders.begin(), version.loaders.end(),
                     [&](const std::string& l) { return text::ascii_iequals(l, loader); });
}

}  // namespace kelvo::modpacks
