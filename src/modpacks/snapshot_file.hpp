#pragma once
// One pinned content file of a code snapshot (an entry of `files` in a
// format-2 `kelvo-pack.json`): where it goes in the instance and the exact
// provider file it is, with its size and digests.
//   {"path":"mods/sodium.jar","provider":"Modrinth","projectId":"AANobbMI",
//    "releaseId":"OihdIimA","size":12345,"sha512":"…","sha1":"…"}

#include <cstdint>
#include <string>

namespace kelvo::modpacks {

struct SnapshotFile {
  std::string path;       // relative, `/` between folders: "mods/sodium.jar"
  std::string provider;   // exactly "Modrinth" or "CurseForge"
  std::string projectId;  // Modrinth project id, or the CurseForge mod id in decimal
  std::string releaseId;  // Modrinth version id, or the CurseForge file id in decimal
  std::uint64_t size = 0;
  std::string sha512;
  std::string sha1;

  bool operator==(const SnapshotFile&) const = default;
};

}  // namespace kelvo::modpacks
