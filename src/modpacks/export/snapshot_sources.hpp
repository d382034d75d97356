#pragma once
// Pinning the content of a code snapshot to exact provider files, and the
// client every snapshot request goes through (lookups when sharing, the
// pinned files' records and downloads when importing).
//
// Redirects are followed by hand, each hop checked: a lookup at a provider
// API host never leaves it (a 3xx is the answer, reported with its status);
// a download follows at most four hops, each to https on the trusted file
// hosts. A 303, and a POST's 301 or 302, continue as a GET.
//
// Every lookup of one share runs within one deadline (90 seconds unless a
// caller gives another); each request's own 20-second limit is cut to what
// is left of it, so the share ends on time even while a request hangs.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "modpacks/pack_downloads.hpp"
#include "modpacks/snapshot_file.hpp"

namespace kelvo::modpacks {

inline constexpr std::string_view kSnapshotUserAgent = "KelvoLauncher/0.8.0 (manifest sharing)";
inline constexpr std::chrono::seconds kSnapshotConnectTimeout{10};
inline constexpr std::chrono::seconds kSnapshotRequestTimeout{120};
inline constexpr std::chrono::seconds kSnapshotLookupTimeout{20};
inline constexpr std::chrono::seconds kSnapshotPinningTime{90};
inline constexpr int kSnapshotDownloadRedirects = 4;
inline constexpr std::uint64_t kProviderMetadataLimit = 8'388'608;  // 8 MiB, exactly this much passes
inline constexpr std::size_t kSnapshotLookupBatch = 50;

// One client per share or import; its connections are reused between its
// requests. `downloads` is the same client as pack downloads take it.
struct SnapshotSourceClient {
  PackDownloadClient downloads;
  const http::Client& http() const { return downloads.client; }
};

// Failure: "The content client could not be prepared."
Result<SnapshotSourceClient> build_snapshot_source_client();

// A GET or POST to a provider API (`base` + `path`) as the snapshot client
// sends it: trusted host the base's, no redirect followed, answers of any
// status returned, 8 MiB at most, `total` for the whole request.
http::Request snapshot_api_request(std::string_view method, std::string_view base, std::string_view path,
                                   std::chrono::seconds total = kSnapshotRequestTimeout);

// The answer of a provider request as JSON. `no_answer` is the caller's
// sentence for a request that got no final status. Then: "A content source
// could not be checked (HTTP <status>). Retry without re-uploading mod
// binaries.", "Provider metadata was interrupted.", "Provider metadata
// exceeded its safety limit.", "A content source returned invalid
// metadata." (also for an object that repeats a member name).
Result<json::Document> read_provider_metadata(const http::HttpResult<http::Response>& answer,
                                              std::string_view no_answer);

// How pinning reports and keeps time; real ones when empty.
struct PinningOptions {
  std::string data_folder;  // for the CurseForge key setting; empty: environment only
  std::function<void(std::uint8_t percent)> progress;
  std::chrono::steady_clock::duration time = kSnapshotPinningTime;
};

// Pins every entry in place (provider, projectId and releaseId), batch by
// batch: Modrinth by SHA-512 first, then CurseForge for entries whose
// records claim it. Nothing when all are pinned, else one sentence; the
// entries are then partly pinned and must be dropped.
Status resolve_snapshot_sources(const SnapshotSourceClient& client, std::vector<SnapshotFile>& files,
                                const PinningOptions& options = {});

}  // namespace kelvo::modpacks
