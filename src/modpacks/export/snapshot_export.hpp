#pragma once
// Sharing an instance by code: a small ZIP (the code snapshot) that holds
// only a format-2 `kelvo-pack.json` and the instance's configuration files,
// while every content file is pinned to an exact Modrinth or CurseForge
// file. It refuses rather than shares less: a file that cannot be pinned,
// a linked or foreign file, or a limit passed ends it with one sentence and
// leaves no snapshot behind. The snapshot lands in the chat modpack cache
// for the social service to upload.
//
// Progress under the job id on "download-progress": 5 before each content
// file is hashed, 15 to 69 before each lookup batch, 85 before packing.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "modpacks/export/export_archive.hpp"
#include "modpacks/export/snapshot_inspect.hpp"
#include "modpacks/export/snapshot_sources.hpp"
#include "modpacks/pack_manifest.hpp"

namespace kelvo::modpacks {

inline constexpr std::uint64_t kCodeSnapshotLimit = 16'777'216;  // 16 MiB, exactly this much passes

// The answer: {sourcePath, bytes, referencedFiles}, keys in this order.
struct CodeSnapshotExport {
  std::string sourcePath;
  std::uint64_t bytes = 0;
  std::uint64_t referencedFiles = 0;
};
json::Json to_json(const CodeSnapshotExport& result);

struct SnapshotExportOptions {
  std::chrono::steady_clock::duration pinning_time = kSnapshotPinningTime;
};

// Sentences, by phase: "Choose a valid Minecraft version and server
// modloader.", "Invalid snapshot name or version."; the instance's and the
// repair lease's; the inspection's; "Snapshot inspection stopped
// unexpectedly."; "The content client could not be prepared.", "Source
// checks timed out. Retry; nothing was uploaded." and the lookups'; the
// instance record's; "The launcher cache is unavailable.", "The snapshot
// cache is unavailable."; the packing's; "Snapshot packing stopped
// unexpectedly."
Result<CodeSnapshotExport> export_modpack_code_snapshot(AppHandle& app, const ExportRequest& request,
                                                        std::string_view job_id,
                                                        const SnapshotExportOptions& options = {});

// Writes the snapshot at `path` (a new file, never over one): the compact
// manifest, then "overrides/" + each config's path in list order, deflated,
// every entry dated 1980-01-01, no folder entries. Answers its size.
// Sentences: "The code snapshot could not be created.", "The snapshot
// manifest could not be written.", "A config entry could not be written.",
// "The snapshot could not be finalized.", "The snapshot cannot be
// measured.", "The code snapshot exceeds 16 MB. Use Save to PC for this
// pack." On failure the caller removes the file.
Result<std::uint64_t> build_code_snapshot(const std::filesystem::path& path, const KelvoPackManifest& manifest,
                                          const std::vector<SnapshotConfigFile>& configs);

}  // namespace kelvo::modpacks
