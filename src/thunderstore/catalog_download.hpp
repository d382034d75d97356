#pragma once
// The download of one community's whole Thunderstore listing.
//
// Thunderstore publishes a listing as a small index (a JSON array of chunk
// addresses on its content-delivery hosts) and the chunks themselves (JSON
// arrays of packages), each plain or gzip-compressed:
//
//   index: ["https://gcdn.thunderstore.io/live/community/lethal-company/chunk-0.json.gz", …]
//   chunk: [{"owner":"BepInEx","name":"BepInExPack","full_name":"BepInEx-BepInExPack",
//            "package_url":"https://thunderstore.io/c/lethal-company/p/BepInEx/BepInExPack/",
//            "date_updated":"2023-01-17T16:29:38.830Z","is_deprecated":false,
//            "has_nsfw_content":false,"categories":["Libraries"],
//            "versions":[{"version_number":"5.4.2100","description":"BepInEx pack …",
//                         "icon":"https://gcdn.thunderstore.io/live/repository/icons/….png",
//                         "dependencies":[],"download_url":"https://thunderstore.io/package/download/BepInEx/BepInExPack/5.4.2100/",
//                         "downloads":3000000,"date_created":"2023-01-17T16:29:38.830Z",
//                         "website_url":"https://github.com/BepInEx/BepInEx","is_active":true}, …]}, …]
//
// Chunks are fetched at most six at once, each streamed through its decoder
// as it arrives: a gzip body is inflated piece by piece (never past 256 MiB),
// the array is cut into its package records, and every record is read
// strictly (all nine members, exact types, no repeated member, no null)
// before the caller's collector keeps what it needs of it. So a chunk in
// flight costs a few buffers, not its inflated size, and a 300 MB listing is
// never held whole. A chunk that fails is counted and its packages dropped;
// the download succeeds when any package arrived.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/http.hpp"
#include "core/url.hpp"
#include "thunderstore/games.hpp"

namespace kelvo::thunderstore {

inline constexpr std::string_view kThunderstoreUserAgent = "KelvoLauncher/0.7.9";
inline constexpr std::string_view kUnreadableArchive = "Thunderstore returned an unreadable catalog archive.";
inline constexpr std::string_view kInvalidCatalogData = "Thunderstore returned invalid catalog data.";
// Inflated size caps: the index is a few kilobytes, a chunk some megabytes.
inline constexpr std::uint64_t kMaxIndexBytes = 16ull << 20;
inline constexpr std::uint64_t kMaxChunkBytes = 256ull << 20;
inline constexpr std::size_t kCatalogParallelChunks = 6;

// One version of a package, as decoded. Views into the decoder's buffers:
// valid only during the collector's `add`.
struct IndexVersionView {
  std::string_view version_number;
  std::string_view description;
  std::string_view icon;
  std::span<const std::string_view> dependencies;
  std::string_view download_url;
  std::uint64_t downloads = 0;
  std::string_view date_created;
  std::string_view website_url;
  bool is_active = false;
};

// One package record, as decoded (views, as above).
struct IndexPackageView {
  std::string_view owner;
  std::string_view name;
  std::string_view full_name;
  std::string_view package_url;
  std::string_view date_updated;
  bool is_deprecated = false;
  bool has_nsfw_content = false;
  std::span<const std::string_view> categories;
  std::span<const IndexVersionView> versions;
};

// The owned records, for callers that keep whole packages.
struct ThunderstoreIndexVersion {
  std::string version_number;
  std::string description;
  std::string icon;
  std::vector<std::string> dependencies;
  std::string download_url;
  std::uint64_t downloads = 0;
  std::string date_created;
  std::string website_url;
  bool is_active = false;
};
struct ThunderstoreIndexPackage {
  std::string owner;
  std::string name;
  std::string full_name;
  std::string package_url;
  std::string date_updated;
  bool is_deprecated = false;
  bool has_nsfw_content = false;
  std::vector<std::string> categories;
  std::vector<ThunderstoreIndexVersion> versions;
};
ThunderstoreIndexPackage to_owned(const IndexPackageView& view);

// What one chunk keeps of its packages. Made for each chunk on the chunk's
// thread; a chunk that fails is dropped with its collector, so only whole
// chunks are ever handed on.
class ChunkCollector {
 public:
  virtual ~ChunkCollector() = default;
  virtual void add(const IndexPackageView& package) = 0;
};

// The caller's side of a download: one collector per chunk, and the finished
// collectors handed back one at a time (never two at once) in the order the
// chunks finished.
class CatalogConsumer {
 public:
  virtual ~CatalogConsumer() = default;
  virtual std::unique_ptr<ChunkCollector> start_chunk() = 0;
  virtual void take_chunk(std::unique_ptr<ChunkCollector> chunk) = 0;
};

// The streaming decoder of one body: plain JSON or gzip (by its first two
// bytes), fed in pieces. A chunk body is a JSON array of package records;
// each record is handed to `on_package` once it is read whole. Errors are
// kUnreadableArchive (gzip that does not inflate, or inflates past `max_bytes`)
// and kInvalidCatalogData (anything that is not the expected JSON).
class ChunkDecoder {
 public:
  using OnPackage = std::function<void(const IndexPackageView&)>;
  explicit ChunkDecoder(OnPackage on_package, std::uint64_t max_bytes = kMaxChunkBytes);
  ~ChunkDecoder();
  ChunkDecoder(const ChunkDecoder&) = delete;
  ChunkDecoder& operator=(const ChunkDecoder&) = delete;

  Status feed(std::string_view bytes);
  // The end of the body: the array must be complete.
  Status finish();
  std::size_t packages() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Whole-body decoders (the same rules): a chunk into owned records, and the
// index into its addresses.
Result<std::vector<ThunderstoreIndexPackage>> decode_thunderstore_chunk(std::string_view body);
Result<std::vector<std::string>> decode_thunderstore_index(std::string_view body);

// https, no user information, port 443, host exactly one of the two
// content-delivery hosts.
bool is_trusted_thunderstore_cdn_url(const url::Url& u);
// A chunk address: an absolute URL on a content-delivery host, no query or
// fragment (a bare '?' or '#' counts), path under /live/.
bool is_trusted_catalog_chunk_url(std::string_view text);

// The legacy web host's listing index of `game`'s community.
std::string catalog_index_url(const ThunderstoreGame& game);

struct CatalogOptions {
  std::size_t parallel = kCatalogParallelChunks;
  // Observes the chunk requests (tests count them); may be empty.
  std::function<void(std::string_view address)> on_chunk_request;
};

// What a finished download reports beside the consumer's data.
struct CatalogStats {
  std::size_t chunks = 0;
  std::size_t failed_chunks = 0;
  std::size_t packages = 0;
};

// Fetches the index, checks every chunk address, then fetches and decodes the
// chunks `parallel` at once (connect and stall time-outs as the client's
// defaults), handing each chunk that decoded whole to `consumer`. Sentences:
// "Thunderstore could not be reached.", "Thunderstore's <game> catalog is
// unavailable.", "Thunderstore's catalog index could not be read.", the two
// decoder sentences, "Thunderstore returned no trusted <game> catalog data."
// and "Thunderstore catalog pages could not be loaded (<n> failed)." when no
// chunk gave a package.
Result<CatalogStats> fetch_thunderstore_catalog(const ThunderstoreGame& game, CatalogConsumer& consumer,
                                                const CatalogOptions& options = {});

// The whole listing as owned records, in the order the chunks finished.
Result<std::vector<ThunderstoreIndexPackage>> fetch_thunderstore_catalog(const ThunderstoreGame& game);

}  // namespace kelvo::thunderstore
