#pragma once
// Provider access shared by every catalogue command: the client of one
// command call, the request and answer rules, the CurseForge key, and the
// small tables and tests several commands use (content types, loaders,
// sorting, release matching, ids, gallery pictures).
//
// One call, one client: its connections live as long as the call (so a
// resolution's many requests travel over one connection), nothing is cached
// between calls. The one thing all calls share is the request fence: after
// a provider answered 429, the host's later requests wait out its
// Retry-After within their own 15 seconds, and no failed request is sent
// again.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "content/errors.hpp"
#include "core/command.hpp"
#include "core/http.hpp"
#include "core/json.hpp"
#include "core/url.hpp"
#include "modpacks/snapshot_file.hpp"

namespace kelvo::content {

inline constexpr std::string_view kCatalogueUserAgent =
    "KelvoLauncher/0.5.1 (https://kelvo-launcher.github.io)";
inline constexpr std::chrono::seconds kProviderRequestTimeout{15};

// "modrinth" or "curseforge", exactly; anything else is "invalid_provider".
Result<Provider> parse_provider(std::string_view text);

// The client of one command call.
struct ContentClient {
  http::Client http;
};
// A new client: the catalogue's user agent, the shared fence, connections
// of its own. "internal" when it cannot be made.
Result<ContentClient> build_content_client();

// While one lives (or, in test builds, while KELVO_TEST_FAIL_CONTENT_CLIENT
// is "1"), `build_content_client` fails as if libcurl could not
// make the client (the one way the "internal" road can be reached).
class ScopedClientBuildFailureForTesting {
 public:
  ScopedClientBuildFailureForTesting();
  ~ScopedClientBuildFailureForTesting();
  ScopedClientBuildFailureForTesting(const ScopedClientBuildFailureForTesting&) = delete;
  ScopedClientBuildFailureForTesting& operator=(const ScopedClientBuildFailureForTesting&) = delete;
};

// The key of this installation (see modpacks::resolve_curseforge_api_key),
// with the data folder of `app`; nothing when none is configured.
std::optional<std::string> resolve_curseforge_api_key(const AppHandle& app);

// The API base address of a provider (from core/endpoints).
std::string api_base(Provider p);

// One provider request: GET `path` with `query` on the provider's API, the
// key as "x-api-key" for CurseForge. Answers the 2xx body, or the
// ContentError: "offline" before an answer status (a key that cannot travel
// as a header is never sent and answers the same), "provider_error" for a
// status outside 2xx, "invalid_response" for a body that could not be read.
Result<std::string> provider_get(const ContentClient& client, Provider p, std::string_view path,
                                 const url::Params& query = {}, std::optional<std::string_view> api_key = {});

// Parses `body` (one JSON value, white space around it) and reads it with
// `read` (Result<T>(const json::Value&)); any refusal is "invalid_response".
template <class T, class Read>
Result<T> read_answer(Provider p, std::string_view body, Read&& read);

// Content types: "mods", "resourcepacks", "shaders", "datapacks", "modpacks".
Result<std::string_view> modrinth_project_type(std::string_view content_type);
Result<std::uint32_t> curseforge_class_id(std::string_view content_type);
// The loader passes for "mods" and "modpacks" and is dropped for the others.
Result<std::optional<std::string>> content_loader_filter(std::string_view content_type,
                                                         const std::optional<std::string>& loader);
// "forge" 1, "fabric" 4, "quilt" 5, "neoforge" 6 (ASCII case ignored, nothing trimmed).
std::optional<std::string_view> curseforge_mod_loader_type(std::string_view loader);
// "newest" 11, "downloads" 6, "updated" 3, anything else 2.
std::uint32_t curseforge_sort_field(std::string_view sort);

bool modrinth_release_matches(const std::vector<std::string>& game_versions, const std::vector<std::string>& loaders,
                              std::string_view game_version, std::string_view loader);
bool curseforge_file_matches(const std::vector<std::string>& game_versions, std::string_view game_version,
                             std::string_view loader);
// "forge", "quilt", "fabric", "neoforge" or "liteloader", ASCII case ignored.
bool is_loader_name(std::string_view text);
// An absolute URL whose scheme is https.
bool is_https_url(std::string_view text);
// 1 to 128 bytes of ASCII letters, digits, `_` and `-`.
bool is_catalogue_id(std::string_view id);

// The first `limit` pictures whose address passes `is_https_url`, in order.
template <class Picture>
std::vector<Picture> select_gallery_images(const std::vector<Picture>& pictures, std::size_t limit) {
  std::vector<Picture> out;
  for (const auto& p : pictures) {
    if (out.size() >= limit) break;
    if (is_https_url(p.url)) out.push_back(p);
  }
  return out;
}

// The entries pinned on CurseForge (provider exactly "CurseForge"), in order.
std::vector<const modpacks::SnapshotFile*> collect_curseforge_entries(
    const std::vector<modpacks::SnapshotFile>& files);

// The normalised address `open_content_project` hands to the system, or
// "invalid_project_url": https on either website's domain or below it.
Result<std::string> checked_project_url(std::string_view project_url);

// Implementation ----------------------------------------------------------

Result<json::Document> parse_answer_document(std::string_view body);

template <class T, class Read>
Result<T> read_answer(Provider p, std::string_view body, Read&& read) {
  auto doc = parse_answer_document(body);
  if (!doc.has_value()) return fail(content_invalid_response(p));
  auto value = read(doc->root());
  if (!value.has_value()) return fail(content_invalid_response(p).add_context(value.error().message));
  return std::move(*value);
}

}  // namespace kelvo::content
