#pragma once
// The senders of "download-progress". Every one builds the same
// `DownloadProgress` payload; absent optional texts are sent as null. A failed
// send is dropped: progress is advisory and never fails the job.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/events.hpp"
#include "core/json.hpp"

namespace kelvo::progress {

inline constexpr std::string_view kDownloadProgressEvent = "download-progress";

struct DownloadProgress {
  std::string id;
  std::uint8_t progress = 0;  // whole percent, 100 = done
  std::string detail;
  std::optional<std::string> speed;
  std::optional<std::string> remaining;
};
json::Json to_json(const DownloadProgress& p);

// Game downloads (versions, loaders, assets, Java, hosting).
void emit_download_progress(events::EventSink& sink, std::string_view id, std::uint8_t progress,
                            std::string_view detail);
// Single content installs, client-profile provisioning and repairs.
void emit_content_progress(events::EventSink& sink, std::string_view id, std::uint8_t progress,
                           std::string detail, std::optional<std::string> speed = std::nullopt,
                           std::optional<std::string> remaining = std::nullopt);
void emit_content_progress_extended(events::EventSink& sink, std::string_view id,
                                    std::uint8_t progress, std::string_view detail,
                                    std::optional<std::string> speed = std::nullopt,
                                    std::optional<std::string> remaining = std::nullopt);
// Pack jobs (install, import, export, updates).
void emit_modpack_progress(events::EventSink& sink, std::string_view id, std::uint8_t progress,
                           std::string_view detail);

}  // namespace kelvo::progress
