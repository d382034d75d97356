#pragma once
// The progress a pack job reports under the id the window chose for it, on
// "download-progress" (progress::emit_modpack_progress sends it; `speed` and
// `remaining` are always null). The fixed steps and the per-file formulas
// live here so every installer and the updates speak the same numbers.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/events.hpp"

namespace kelvo::modpacks {

// Fixed steps of the install and import jobs.
inline constexpr std::uint8_t kDownloadingArchivePercent = 2;
inline constexpr std::string_view kDownloadingArchiveDetail = "Downloading modpack archive";
inline constexpr std::uint8_t kCopyingArchivePercent = 4;
inline constexpr std::string_view kCopyingArchiveDetail = "Copying modpack archive";
inline constexpr std::uint8_t kReadingManifestPercent = 12;
inline constexpr std::string_view kReadingManifestDetail = "Reading modpack manifest";
inline constexpr std::uint8_t kFinalizingPercent = 96;
inline constexpr std::string_view kFinalizingDetail = "Finalizing instance";
inline constexpr std::uint8_t kDonePercent = 100;
inline constexpr std::string_view kInstalledDetail = "Installed successfully";
inline constexpr std::string_view kImportedDetail = "Imported successfully";
// While an install waits for CurseForge files the player downloads by hand.
inline constexpr std::uint8_t kWaitingForFilesPercent = 94;
inline constexpr std::string_view kWaitingForFilesDetail =
    "Waiting for files \u00b7 select the missing CurseForge downloads in Kelvo";

// The percent after `done` of `total` pack files: 15 + done × 78 ÷ total
// (whole numbers; a total of 0 counts as 1), at most `cap` (93 for an
// installed file, 92 for the CurseForge "Checking Modrinth" line).
std::uint8_t pack_file_percent(std::uint64_t done, std::uint64_t total, std::uint8_t cap = 93);
// "Installing file 3 of 12".
std::string installing_file_detail(std::uint64_t done, std::uint64_t total);

// The percent before pin `index` (from 0) of `count` in a snapshot import:
// 15 + 78 × index ÷ max(count, 1).
std::uint8_t pinned_file_percent(std::uint64_t index, std::uint64_t count);
// "Downloading pinned file 3 of 40" for index 2 of 40.
std::string pinned_file_detail(std::uint64_t index, std::uint64_t count);

// The percent before lookup batch `begun` (0 for the first) of a snapshot
// export with `count` files: 15 + begun × 2,750 ÷ max(count, 1), at most 100.
std::uint8_t pinning_batch_percent(std::uint64_t begun, std::uint64_t count);

// Sends one report; a failed send is dropped.
void report_pack_progress(events::EventSink& sink, std::string_view job_id, std::uint8_t percent,
                          std::string_view detail);

}  // namespace kelvo::modpacks
