#pragma once
// One Modrinth version as the pack jobs and the identical-copy lookup read
// it (the answer of "/version_file/<sha1>", and one element of a version
// list), and the fit test of a version against a Minecraft version and a
// loader.
//
// Sample (members no reader lists are skipped):
//   { "id": "OihdIimA", "project_id": "AANobbMI",
//     "game_versions": ["1.20.1"], "loaders": ["fabric", "quilt"],
//     "files": [ { "url": "https://cdn.modrinth.com/data/AANobbMI/versions/OihdIimA/sodium.jar",
//                  "filename": "sodium.jar", "size": 12345, "primary": true,
//                  "hashes": { "sha1": "…", "sha512": "…" } } ] }

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace kelvo::modpacks {

// One file of a version. `hashes` maps an algorithm name ("sha1",
// "sha512") to hex text; a name given twice keeps the later value.
struct ModrinthVersionDownload {
  std::string url;
  std::string filename;
  std::uint64_t size = 0;
  std::map<std::string, std::string> hashes;

  bool operator==(const ModrinthVersionDownload&) const = default;
};

struct ModrinthVersionFile {
  std::string id;
  std::string project_id;
  std::vector<std::string> game_versions;        // empty when missing
  std::vector<std::string> loaders;              // empty when missing
  std::vector<ModrinthVersionDownload> files;    // empty when missing, in the provider's order

  bool operator==(const ModrinthVersionFile&) const = default;
};

// Strict reading: required `id`, `project_id`; the lists may be missing but
// not null; a listed member given twice refuses the whole version.
Result<ModrinthVersionFile> read_modrinth_version_file(const json::Value& value);
// The same from a whole answer body (one JSON value, white space around it).
Result<ModrinthVersionFile> parse_modrinth_version_file(std::string_view body);

// True when `game_versions` holds `game_version` exactly and `loaders` holds
// `loader` ignoring ASCII case. No loader is special ("vanilla" included);
// empty texts match only empty entries.
bool version_supports_game_and_loader(const ModrinthVersionFile& version, std::string_view game_version,
                                      std::string_view loader);

}  // namespace kelvo::modpacks
