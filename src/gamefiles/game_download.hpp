#pragma once
// Every network read of the Minecraft install goes through here: metadata
// documents into memory, game files onto the disk with their size and SHA-1
// checked. Only HTTPS to the trusted game-download hosts is fetched; a file
// already present with the expected size and SHA-1 costs one read and one
// hash and no request. Files stream into a uniquely named temporary sibling
// (core/download) and move into place only after their checks passed, so two
// destinations that differ only in their extension never share a temporary.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/download.hpp"
#include "core/endpoints.hpp"
#include "core/error.hpp"
#include "core/http.hpp"
#include "core/url.hpp"

namespace kelvo::gamefiles {

inline constexpr std::string_view kGameUserAgent = "KelvoLauncher/0.9.0";
// Metadata documents: version manifest and metadata, runtime index and
// manifests, loader lists and profiles.
inline constexpr std::uint64_t kMetadataCap = 16u * 1024u * 1024u;
// Every file brought onto the disk.
inline constexpr std::uint64_t kGameFileCap = 768u * 1024u * 1024u;
// The SHA-1 text published beside a loader installer.
inline constexpr std::uint64_t kInstallerSha1Cap = 1024u;
// Asset objects and runtime files at most this many at once.
inline constexpr std::size_t kParallelGameDownloads = 12;

// One file to bring onto the disk. `path` is absolute; a relative part taken
// from published metadata has passed sanitize_game_relative_path. An absent
// or empty `sha1` means no hash check, an absent `size` no size check.
// `root` is the folder `path` lies below (the launcher data folder, or a game
// folder checked beneath it): from there on no symbolic link is followed, and
// a link on the way fails the file with "A game file path is unsafe.". Empty:
// the destination's own folder, reached as it is.
struct GameFileDownload {
  std::string url;
  std::filesystem::path path;
  std::optional<std::string> sha1;
  std::optional<std::uint64_t> size;
  std::filesystem::path root{};
};

class VerifiedFiles;

// Opens (creating) the game folder `folder` below `root` without following
// any link on the way: "A game file path is unsafe." for a link, else
// `create_failed` as the sentence.
Status ensure_game_folder(const std::filesystem::path& root, const std::filesystem::path& folder,
                          std::string_view create_failed);

// The HTTP client of one launch (or of the version catalogue) with the time
// limits its requests use and the trusted hosts. Safe to share between
// threads.
struct GameDownloadClient {
  http::Client http;
  std::chrono::seconds connect_timeout{15};
  std::chrono::seconds total_timeout{120};
  std::vector<std::string> trusted_hosts;
  // When set, present files with a SHA-1 are checked against their
  // verification records first and hashed only when a record no longer
  // matches (gamefiles/file_stamps.hpp).
  std::shared_ptr<VerifiedFiles> verified;
};

// The ten trusted hosts: six Mojang hosts, the Fabric metadata service and
// maven, the Forge and NeoForge mavens, as the endpoints name them.
std::vector<std::string> trusted_game_hosts(const endpoints::Endpoints& endpoints);

// The launch's client: 15 s to connect, 120 s for a whole request.
GameDownloadClient make_game_download_client(
    const endpoints::Endpoints& endpoints = endpoints::current());
// The version catalogue's client: 15 s to connect, 30 s for a whole request.
GameDownloadClient make_version_catalogue_client(
    const endpoints::Endpoints& endpoints = endpoints::current());

// Parses `url` and accepts it only as https on one of `trusted_hosts`
// (exact host, either case). Fails with "A game download URL is invalid." or
// "A game file uses an untrusted download host.".
Result<url::Url> validate_game_download_url(std::string_view url,
                                            std::span<const std::string> trusted_hosts);

// One bounded GET, the whole body in memory. A declared length over
// `max_bytes` is refused before the body is read; a body of exactly
// `max_bytes` is accepted.
Result<std::string> fetch_game_download(const GameDownloadClient& client, std::string_view url,
                                        std::uint64_t max_bytes);
// True for fetch_game_download's failure when no answer came at all (no
// connection, no name, a time-out before the status): the service is
// offline, as opposed to one that answered wrongly.
bool is_unreachable_failure(const Error& failure);

// True when `data` has the expected size (if given) and SHA-1 (if given and
// not empty; compared ignoring ASCII case, and only at full length).
bool matches_expected_sha1(std::string_view data, const std::optional<std::string>& expected_sha1,
                           std::optional<std::uint64_t> expected_size);

// True when the destination is a regular file that `job`'s checks accept;
// a job without SHA-1 and size accepts any existing file.
bool game_file_is_current(const GameFileDownload& job);

// Brings one file onto the disk: kept when current, else fetched with the
// 768 MiB cap, checked, and moved over the destination. On failure the
// destination is untouched and no temporary stays behind.
Status download_verified_game_file(const GameDownloadClient& client, const GameFileDownload& job);

// Brings several files onto the disk, checking present ones and fetching
// the others as one download batch: `parallel` at once over one connection
// pool, synced to the disk before the answer. Two jobs for one
// destination are safe (each download has its own temporary) but both are
// fetched. `on_done(index)` runs once per file that ended verified, one call
// at a time. The first failure (in completion order) is the answer and
// cancels the fetches still running; files finished before it stay on disk.
// A failure's Error carries the file's path, address and digests as fields.
Status download_verified_game_files(const GameDownloadClient& client,
                                    std::span<const GameFileDownload> jobs, std::size_t parallel,
                                    const std::function<void(std::size_t)>& on_done = {});

// How a batch of game files runs: transfers in flight, a token that cancels
// it (the answer is then "The game download was cancelled."), a call per
// verified file and the bytes so far of the files it fetches.
struct GameFilesBatch {
  std::size_t parallel = kParallelGameDownloads;
  download::CancelToken cancel;
  std::function<void(std::size_t)> on_done;
  std::function<void(const download::BatchProgress&)> on_progress;
};
Status download_verified_game_files(const GameDownloadClient& client,
                                    std::span<const GameFileDownload> jobs,
                                    const GameFilesBatch& batch);

// A relative path from published metadata made safe to join to a folder:
// backslashes become slashes; empty, rooted, drive-prefixed paths and `..`
// anywhere or a leading `.` component are refused with "A game file path is
// unsafe.".
Result<std::string> sanitize_game_relative_path(std::string_view path);

}  // namespace kelvo::gamefiles
