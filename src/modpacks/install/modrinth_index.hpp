#pragma once
// The Modrinth pack index, `modrinth.index.json` at the root of an .mrpack:
// the pack's name and version, its dependencies (the game version and the
// loader with its version) and every file to download with its addresses,
// size and digests.
//
//   {"formatVersion":1,"game":"minecraft","versionId":"0.0.1a","name":"The 128MB Pack",
//    "dependencies":{"fabric-loader":"0.14.24","minecraft":"1.20.2"},
//    "files":[{"path":"mods/NoChatReports-FABRIC-1.20.2-v2.3.1.jar",
//              "hashes":{"sha1":"cb77…","sha512":"1459…"},"env":{"client":"required","server":"required"},
//              "downloads":["https://cdn.modrinth.com/data/qQyHxfxd/versions/xQyq2W5g/NoChatReports….jar"],
//              "fileSize":719016}]}

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace kelvo::modpacks {

inline constexpr std::string_view kModrinthIndexEntry = "modrinth.index.json";

struct ModrinthEnvironment {
  std::string client;  // "unsupported" leaves the file out; anything else installs it
};

struct ModrinthIndexFile {
  std::string path;
  std::map<std::string, std::string> hashes;  // by algorithm name; "sha1" and "sha512" are used
  std::optional<ModrinthEnvironment> env;
  std::vector<std::string> downloads;         // only the first is used
  std::uint64_t fileSize = 0;

  // False when `env.client` is exactly "unsupported".
  bool for_client() const { return !env || env->client != "unsupported"; }
  std::optional<std::string> hash(std::string_view algorithm) const;
};

struct ModrinthIndex {
  std::string name;
  std::string versionId;
  // Dependency names to versions in document order; a repeated name keeps
  // its last value.
  std::vector<std::pair<std::string, std::string>> dependencies;
  std::vector<ModrinthIndexFile> files;

  std::optional<std::string> dependency(std::string_view key) const;
};

// Reads the index text. `name`, `versionId`, `dependencies` (text to text)
// and `files` are required; each file needs `path`, `hashes` (text to text),
// `downloads` (texts) and `fileSize`; `env` may be absent or null, and when
// present needs `client`. Unknown members are ignored; a listed member given
// twice refuses the index. The error is for logs; the install says "The
// Modrinth pack index is invalid."
Result<ModrinthIndex> read_modrinth_index(std::string_view text);

// The loader name from the dependencies: the first of "neoforge",
// "forge", "fabric-loader" and "quilt-loader" present (exact keys, any
// value) gives "NeoForge", "Forge", "Fabric" or "Quilt"; none "Vanilla".
std::string detect_modrinth_loader(const std::vector<std::pair<std::string, std::string>>& dependencies);
// The value of that same first loader key; none when there is none.
std::optional<std::string> modrinth_loader_version(
    const std::vector<std::pair<std::string, std::string>>& dependencies);

// The project and version ids of a Modrinth file address: the path segments
// after the first "data" and after the first "versions" segment. None when
// the address does not parse or either is missing.
struct ModrinthFileIds {
  std::string project_id;
  std::string version_id;
};
std::optional<ModrinthFileIds> parse_modrinth_cdn_url(std::string_view address);

}  // namespace kelvo::modpacks
