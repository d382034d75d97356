#pragma once
// Turning a received code snapshot into the new instance a pack import is
// building: the snapshot's configuration files are checked and written,
// every pinned file is fetched again from its provider and accepted only
// when the provider's record and the downloaded bytes match the pin
// exactly, and the installed content is recorded. Nothing is ever
// substituted: a file its provider no longer serves byte for byte ends the
// import. A CurseForge file CurseForge will not hand out may come from an
// identical Modrinth copy (same SHA-1) or from the player's own download,
// either checked against the pin all the same.
//
// Everything is written inside the job's staging folder, which the pack
// job removes after a failure.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/events.hpp"
#include "modpacks/install/install_manual_queue.hpp"
#include "modpacks/pack_manifest.hpp"
#include "modpacks/pack_summary.hpp"

namespace kelvo::modpacks {

inline constexpr std::uint64_t kSnapshotArchiveLimit = 16'777'216;  // 16 MiB, exactly this much passes
inline constexpr std::uint64_t kSnapshotEntryLimit = 5'001;
inline constexpr std::uint64_t kSnapshotManifestLimit = 8'388'608;  // 8 MiB

// What the import needs of its pack job.
struct SnapshotImportJob {
  events::EventSink& events;
  std::string download_id;           // progress goes out under it
  std::filesystem::path staging;     // the new instance
  std::filesystem::path archive;     // the snapshot file (inside `staging`)
  std::filesystem::path data_folder; // for the CurseForge key setting; may be empty
  // A CurseForge file no host serves automatically: the player supplies it
  // through the manual download queue (`record`, titled `title`) into
  // `folder`/mods, where the queue checked its size and SHA-1. The import
  // then checks it against the pin's SHA-512 and moves it into place.
  // Empty: such a pin fails.
  std::function<Status(CurseForgeManualFile record, std::string_view title, const std::filesystem::path& folder)>
      manual;
};

// Checks the archive whole (size, entry names, kinds, limits) before it
// writes the configuration files into `staging`; answers how many.
// Sentences: "The snapshot is unavailable.", "The snapshot cannot be
// checked.", "The code snapshot exceeds 16 MB.", "Invalid snapshot ZIP.",
// "The snapshot has too many config files.", "A snapshot entry cannot be
// read.", "The snapshot contains unexpected embedded files.", "Duplicate or
// oversized snapshot manifest.", "The snapshot contains an unsafe or
// duplicate config path.", "Snapshot configs exceed their limits.", "A
// config entry cannot be read.", "A config entry grew beyond its limit.",
// "The snapshot needs exactly one manifest.", "Invalid config path.",
// "Config directories could not be created.", "A config could not be
// installed."
Result<std::uint64_t> read_code_snapshot_zip(const std::filesystem::path& archive,
                                             const std::filesystem::path& staging);

// The whole import of a format-2 manifest read from `job.archive`.
// Progress: 15 + 78 × i ÷ n before pin i, "Downloading pinned file i+1 of n".
Result<InstalledModpackSummary> import_code_snapshot(const SnapshotImportJob& job, const KelvoPackManifest& manifest);

}  // namespace kelvo::modpacks
