/*
 * Finds embedded files by path and unpacks them for the page. AssetTable keeps pointers to the
 * entries, sorted once so that find() can search by halves; get() takes an exact key, while
 * serve() turns a request path into a series of keys to try. Both end in brotli_decompress(),
 * which yields the whole file or nothing. The MIME helpers depend on the name alone.
 */
#include "shell/assets.hpp"

#include <algorithm>

#include <brotli/decode.h>

#include "core/text.hpp"
#include "core/url.hpp"

namespace kelvo::shell {

AssetTable::AssetTable(std::span<const AssetEntry> entries) {
  entries_.reserve(entries.size());
  for (const auto& e : entries) entries_.push_back(&e);
  // Sorted here whatever order the span has, since find() relies on it. Both must compare paths
  // the same way.
  std::sort(entries_.begin(), entries_.end(),
            [](const AssetEntry* a, const AssetEntry* b) { return a->path < b->path; });
}

const AssetEntry* AssetTable::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const AssetEntry* e, std::string_view k) { return e->path < k; });
  // lower_bound gives the first entry not less than `key`, which may be a different path or the
  // end.
  if (it == entries_.end() || (*it)->path != key) return nullptr;
  return *it;
}

std::optional<std::string> brotli_decompress(std::span<const unsigned char> data,
                                             std::size_t expected_size) {
  std::string out(expected_size, '\0');
  // Goes in as the room available and comes back as the bytes written. With 100 recorded, a stream
  // of 90 bytes decodes successfully but leaves 90 here, and the size test below refuses it.
  size_t decoded = expected_size;
  // One extra byte of room would hide an entry longer than recorded; decode
  // into exactly the recorded size and require the stream to end there.
  auto rc = BrotliDecoderDecompress(data.size(), data.data(), &decoded,
                                    reinterpret_cast<uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != expected_size) return std::nullopt;
  return out;
}

std::optional<std::string> AssetTable::get(std::string_view key) const {
  const AssetEntry* e = find(key);
  if (e == nullptr) return std::nullopt;
  return brotli_decompress({e->data, e->size}, e->original_size);
}

std::optional<ServedAsset> AssetTable::serve(std::string_view request_path) const {
  // Decoding comes first, so an escaped slash at the end is dropped like a plain one. "/help/"
  // becomes "/help", then tries "/help.html", "/help/index.html" and "/index.html".
  std::string path = url::percent_decode(request_path);
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty()) path = "/index.html";

  const AssetEntry* e = find(path);
  if (e == nullptr) e = find(path + ".html");
  if (e == nullptr) e = find(path + "/index.html");
  if (e == nullptr) e = find("/index.html");
  if (e == nullptr) return std::nullopt;
  auto body = brotli_decompress({e->data, e->size}, e->original_size);
  if (!body.has_value()) return std::nullopt;
  // Key and type come from the entry that answered, not from the request: an absent "/x.js" that
  // falls back to "/index.html" is sent as text/html.
  return ServedAsset{std::string(e->path), std::move(*body), std::string(mime_type_for(e->path))};
}

std::vector<std::string> AssetTable::keys() const {
  std::vector<std::string> out;
  for (auto* e : entries_) out.emplace_back(e->path);
  return out;
}

// The result points at a string literal, so it stays valid after `path` is gone. Only the last
// component is searched for a dot: "/a.b/file" has no extension, and "x.tar.PNG" counts as png.
std::string_view mime_type_for(std::string_view path) {
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = text::ascii_lower(name.substr(dot + 1));
  struct Kind {
    std::string_view ext, mime;
  };
  static constexpr Kind kKinds[] = {
      {"html", "text/html"},        {"htm", "text/html"},
      {"js", "text/javascript"},    {"mjs", "text/javascript"},
      {"css", "text/css"},          {"svg", "image/svg+xml"},
      {"otf", "font/otf"},          {"txt", "text/plain"},
      {"ttf", "font/ttf"},          {"woff", "font/woff"},
      {"woff2", "font/woff2"},      {"json", "application/json"},
      {"map", "application/json"},  {"png", "image/png"},
      {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},         {"webp", "image/webp"},
      {"ico", "image/x-icon"},      {"wasm", "application/wasm"},
      {"log", "text/plain"},        {"webm", "video/webm"},
      {"mp4", "video/mp4"},         {"ogg", "audio/ogg"},
      {"mp3", "audio/mpeg"},        {"wav", "audio/wav"},
  };
  for (const auto& k : kKinds)
    if (k.ext == ext) return k.mime;
  return "application/octet-stream";
}

std::string content_type_header(std::string_view mime) {
  std::string out(mime);
  // JSON and SVG are named because their types do not start with "text/"; JavaScript is covered by
  // the prefix.
  if (mime.starts_with("text/") || mime == "application/json" || mime == "image/svg+xml")
    out += "; charset=utf-8";
  return out;
}

}  // namespace kelvo::shell
