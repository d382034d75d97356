#pragma once
// The embedded UI: an exact-match table of Brotli-compressed files, answered
// per request. Each request decompresses its file anew into its own buffer;
// the table is read-only and may be read from any thread.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/asset_entry.hpp"

namespace kelvo::shell {

struct ServedAsset {
  std::string key;   // the table key that answered
  std::string body;  // decompressed bytes
  std::string mime;  // content type without parameters
};

class AssetTable {
 public:
  AssetTable() = default;
  // `entries` must outlive the table (the generated table is static).
  explicit AssetTable(std::span<const AssetEntry> entries);

  // The decompressed bytes of the entry whose key equals `key` exactly (case
  // included); nothing when absent or when the stored bytes do not
  // decompress to the recorded size.
  std::optional<std::string> get(std::string_view key) const;

  // Answers a request path of the application's origin: percent-escapes
  // decoded, one trailing "/" dropped, empty meaning "/index.html"; an absent
  // key is tried with ".html", then "/index.html" appended, and finally
  // "/index.html" itself. Nothing only when the chosen entry does not
  // decompress (answered as not found). `request_path` carries no query.
  std::optional<ServedAsset> serve(std::string_view request_path) const;

  std::vector<std::string> keys() const;
  bool empty() const { return entries_.empty(); }

 private:
  const AssetEntry* find(std::string_view key) const;
  std::vector<const AssetEntry*> entries_;  // sorted by path
};

// The content type for a file name by its extension (lower-cased): HTML,
// JavaScript (module scripts included), CSS, SVG, OpenType, plain text and a
// few more; "application/octet-stream" otherwise.
std::string_view mime_type_for(std::string_view path);
// The header value: text types get "; charset=utf-8".
std::string content_type_header(std::string_view mime);

// Decompresses Brotli `data` whose decompressed size must be `expected_size`.
std::optional<std::string> brotli_decompress(std::span<const unsigned char> data,
                                             std::size_t expected_size);

}  // namespace kelvo::shell
