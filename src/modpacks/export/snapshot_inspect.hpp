#pragma once
// What a code snapshot of an instance would carry, gathered and tested in
// one pass that only reads: every content file of mods, resourcepacks,
// shaderpacks and datapacks hashed (SHA-512 and SHA-1 in one read) and
// matched with the instance's `.kelvo-content.json`, and every
// configuration file of config and defaultconfigs read into memory.
//
// Strict by design: a link anywhere, a file resolving outside the instance,
// a folder or an unsupported file among the content, a FIFO, socket or
// device, a name that is not UTF-8, and every limit passed end it with one
// sentence. Files nobody should share (hidden, keys, partial downloads, the
// launcher's bridge and account files) are left out without a word. Files
// are opened without following links and without blocking.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "modpacks/snapshot_file.hpp"

namespace kelvo::modpacks {

// One configuration file: "config/…" or "defaultconfigs/…", '/'-separated.
struct SnapshotConfigFile {
  std::string path;
  std::string bytes;

  bool operator==(const SnapshotConfigFile&) const = default;
};

// Both lists sorted by path, bytewise. A content file's provider, project
// and release are what the instance's records claim (empty without one).
struct SnapshotInspection {
  std::vector<SnapshotFile> files;
  std::vector<SnapshotConfigFile> configs;
};

inline constexpr std::uint64_t kSnapshotContentFileLimit = 536'870'912;      // 512 MiB
inline constexpr std::uint64_t kSnapshotContentLimit = 12'884'901'888;       // 12 GiB
inline constexpr std::size_t kSnapshotFileCountLimit = 5'000;                 // content and configs
inline constexpr std::uint64_t kSnapshotConfigFileLimit = 4'194'304;          // 4 MiB
inline constexpr std::uint64_t kSnapshotConfigLimit = 12'582'912;             // 12 MiB
inline constexpr unsigned kSnapshotConfigDepthLimit = 12;
inline constexpr std::uint64_t kSnapshotContentListLimit = 8'388'608;         // 8 MiB

// Inspects `instance_dir`. `before_hashing` runs before each content file
// is hashed (the export reports progress there).
Result<SnapshotInspection> inspect_snapshot_instance(const std::filesystem::path& instance_dir,
                                                     const std::function<void()>& before_hashing = {});

// The size and lower-case digests of one file, read once in 64 KiB blocks.
// Sentences: "A content file cannot be read." (also a link, FIFO or other
// non-regular file), "A content file exceeds the 512 MB sharing limit. Use
// Save to PC."
struct HashedFile {
  std::uint64_t size = 0;
  std::string sha512;
  std::string sha1;
};
Result<HashedFile> hash_snapshot_file(const std::filesystem::path& path);

// A path a snapshot may carry as configuration: safe, not excluded, first
// piece exactly "config" or "defaultconfigs".
bool is_snapshot_config_path(std::string_view path);

}  // namespace kelvo::modpacks
