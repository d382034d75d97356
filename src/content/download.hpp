#pragma once
// `download_instance_content`: one content file from a provider's file host
// into one section of an instance, recorded in the instance's content
// metadata, with "download-progress" under the caller's download id. Its
// failures are plain sentences (no code).
//
// The address must be https on a host below one of the content file
// domains, on the first request and on every redirect; the body is capped
// at 512 MiB (declared and received); it streams into a temporary beside
// the target, opened beneath the instance folder without following a link,
// and is checked against the provider's digests when the caller passes them.
// Two downloads of one file into one instance take turns: the second finds
// the file installed.

#include <cstdint>
#include <optional>
#include <string>

#include "core/command.hpp"
#include "core/events.hpp"

namespace kelvo::content {

inline constexpr std::uint64_t kMaxContentFileBytes = 512ull * 1024ull * 1024ull;
inline constexpr std::string_view kContentDownloadUserAgent = "KelvoLauncher/0.5.1";

struct ContentDownload {
  std::string instanceId;
  std::string section;
  std::string downloadUrl;
  std::string fileName;
  std::string name;
  std::string version;
  std::string source;
  std::string projectId;
  std::string releaseId;
  std::optional<std::string> iconUrl;
  std::string downloadId;
  std::optional<std::string> sha1;    // hex, either case
  std::optional<std::string> sha512;  // hex, either case
};

Status download_instance_content(AppHandle& app, events::EventSink& events, const ContentDownload& d);

// The texts of one progress event while the body streams.
struct StreamProgress {
  std::uint8_t progress = 0;
  std::string detail;
  std::string speed;
  std::optional<std::string> remaining;
};
// `received` bytes of `total` (0: not declared) after `elapsed_seconds`.
StreamProgress stream_progress(std::uint64_t received, std::uint64_t total, double elapsed_seconds);

}  // namespace kelvo::content
