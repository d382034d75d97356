/*
 * Carries out provider requests for the catalogue commands and holds the small rules they share. A
 * command builds a client, sends through provider_get, which maps transport and status failures to
 * content errors, and hands the body to read_answer, which parses it with parse_answer_document.
 * Each client has its own connection pool, but all clients built here share one fence, so a rate
 * limit met by one call delays the next. The remaining functions are lookups and tests without
 * state of their own: content types, loaders, release matching, ids and project links.
 */
#include "content/provider.hpp"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>

#include "core/endpoints.hpp"
#include "core/text.hpp"
#include "modpacks/provider_api.hpp"

namespace kelvo::content {

namespace {

// A count instead of a flag, so that test guards may overlap: with two alive, the end of one
// leaves 1 and builds still fail. Atomic because builds may run on other threads than the guard.
std::atomic<int> g_failing_builds{0};

// Shared by every catalogue client of the process. It only delays: a 429 is
// answered to its request as it stands (never sent again), and the host's
// later requests wait out its Retry-After when that fits in their own
// 15 seconds (a longer one answers them with the provider's 429 sentence at
// once). It never pauses a host after failures: every request is tried once.
std::shared_ptr<http::HostFence> catalogue_fence() {
  // A function-local static is initialised once, even when several threads arrive together, so
  // every client gets the same fence.
  static const auto fence = [] {
    http::FencePolicy p;
    p.resend_after_rate_limit = false;
    p.max_waits = 1;
    p.longest_wait = kProviderRequestTimeout;
    p.wait_without_retry_after = std::chrono::seconds(0);
    p.failures_before_pause = INT_MAX;
    return std::make_shared<http::HostFence>(std::move(p));
  }();
  return fence;
}

// Ties one of the launcher's content types to both providers' values. For example, "shaders" is
// "shader" on Modrinth and class 6552 on CurseForge, and drops the loader filter.
struct ContentTypeRow {
  std::string_view content_type;
  std::string_view modrinth_type;
  std::uint32_t class_id;
  bool keeps_loader;
};
constexpr ContentTypeRow kContentTypes[] = {
    {"mods", "mod", 6, true},
    {"resourcepacks", "resourcepack", 12, false},
    {"shaders", "shader", 6552, false},
    {"datapacks", "datapack", 6945, false},
    {"modpacks", "modpack", 4471, true},
};

// The pointer goes into a constant table with static lifetime, so callers may keep it. Matching is
// exact: "Mods" is refused.
Result<const ContentTypeRow*> content_type_row(std::string_view content_type) {
  for (const auto& row : kContentTypes)
    if (row.content_type == content_type) return &row;
  return fail(invalid_content_type_error());
}

bool below_or_equal(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() + 1 && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

Result<Provider> parse_provider(std::string_view text) {
  if (text == "modrinth") return Provider::modrinth;
  if (text == "curseforge") return Provider::curseforge;
  return fail(invalid_provider_error());
}

Result<ContentClient> build_content_client() {
#ifdef KELVO_BUILD_TESTS
  // The terminal door's demonstration of the "internal" road, test builds only.
  if (const char* v = std::getenv("KELVO_TEST_FAIL_CONTENT_CLIENT"); v != nullptr && std::string_view(v) == "1")
    return fail(content_internal_error().add_context("client build refused"));
#endif
  if (g_failing_builds.load() > 0) return fail(content_internal_error().add_context("client build refused"));
  auto pool = http::ConnectionPool::create();
  if (!pool.has_value()) return fail(content_internal_error().add_context(pool.error().message));
  http::ClientConfig config;
  config.user_agent = std::string(kCatalogueUserAgent);
  config.fence = catalogue_fence();
  config.connections = std::move(*pool);
  return ContentClient{http::Client(std::move(config))};
}

ScopedClientBuildFailureForTesting::ScopedClientBuildFailureForTesting() { ++g_failing_builds; }
ScopedClientBuildFailureForTesting::~ScopedClientBuildFailureForTesting() { --g_failing_builds; }

std::optional<std::string> resolve_curseforge_api_key(const AppHandle& app) {
  auto folder = app.resolve_launcher_data_folder();
  // An unresolved data folder does not end the lookup; it goes on with an empty path.
  return modpacks::resolve_curseforge_api_key(folder.has_value() ? *folder : std::filesystem::path());
}

std::string api_base(Provider p) {
  const auto& e = endpoints::current();
  return p == Provider::modrinth ? e.modrinth_api : e.curseforge_api;
}

Result<std::string> provider_get(const ContentClient& client, Provider p, std::string_view path,
                                 const url::Params& query, std::optional<std::string_view> api_key) {
  // Taken once, so that the request and the fence lookup below use the same host.
  const std::string base = api_base(p);
  auto request = modpacks::provider_get(base, path, query, kProviderRequestTimeout);
  if (api_key) {
    if (!modpacks::is_sendable_header_value(*api_key))
      return fail(content_offline_error().add_context("the CurseForge key holds a control character"));
    request.headers.emplace_back("x-api-key", std::string(*api_key));
  }
  // A wait the fence will make before sending counts toward the request's
  // own 15 seconds.
  if (auto fence = client.http.config().fence) {
    // Rounded up so wait plus request stay within the limit: a block of 2.3 seconds counts as 3
    // and leaves 12. Rounding down would leave 13 and allow 15.3 in total. A block of 14.2 seconds
    // becomes 15 and is answered as a 429 without sending.
    const auto blocked = std::chrono::ceil<std::chrono::seconds>(fence->blocked_for(modpacks::api_host(base)));
    if (blocked >= kProviderRequestTimeout) return fail(content_status_error(p, 429).add_context("fenced"));
    if (blocked.count() > 0) {
      request.total_timeout = kProviderRequestTimeout - blocked;
      request.connect_timeout = request.total_timeout;
      request.stall_timeout = request.total_timeout;
    }
  }
  auto answer = client.http.send(request);
  if (!answer.has_value()) {
    const auto& e = answer.error();
    switch (e.kind) {
      case http::Failure::untrusted:
      case http::Failure::unreachable:
      case http::Failure::cancelled:
        return fail(content_offline_error().add_context(e.describe()));
      case http::Failure::bad_status:
        return fail(content_status_error(p, e.status).add_context(e.describe()));
      default:
        // For the other failure kinds the status decides: 503 blames the provider's status, while
        // 200, or 0 for no status, means the answer itself was unusable.
        if (e.status != 0 && (e.status < 200 || e.status >= 300))
          return fail(content_status_error(p, e.status).add_context(e.describe()));
        return fail(content_invalid_response(p).add_context(e.describe()));
    }
  }
  // A response can also arrive as a success value with a status outside 2xx, so the range is
  // tested here too before the body is handed out.
  if (answer->status < 200 || answer->status >= 300) return fail(content_status_error(p, answer->status));
  return std::move(answer->body);
}

Result<json::Document> parse_answer_document(std::string_view body) {
  return json::parse(body, {.max_bytes = modpacks::kMaxProviderAnswerBytes});
}

Result<std::string_view> modrinth_project_type(std::string_view content_type) {
  KELVO_ASSIGN_OR_RETURN(auto row, content_type_row(content_type));
  return row->modrinth_type;
}

Result<std::uint32_t> curseforge_class_id(std::string_view content_type) {
  KELVO_ASSIGN_OR_RETURN(auto row, content_type_row(content_type));
  return row->class_id;
}

// The type is checked first, so an unknown one fails even without a loader. An empty optional is a
// success meaning "do not filter": "shaders" with "fabric" gives that, "mods" with "fabric" gives
// "fabric".
Result<std::optional<std::string>> content_loader_filter(std::string_view content_type,
                                                         const std::optional<std::string>& loader) {
  KELVO_ASSIGN_OR_RETURN(auto row, content_type_row(content_type));
  if (!row->keeps_loader) return std::optional<std::string>();
  return loader;
}

// Gives nothing for "liteloader", although is_loader_name accepts it, so callers need a path for a
// known loader without a number.
std::optional<std::string_view> curseforge_mod_loader_type(std::string_view loader) {
  const std::string lower = text::ascii_lower(loader);
  if (lower == "forge") return "1";
  if (lower == "fabric") return "4";
  if (lower == "quilt") return "5";
  if (lower == "neoforge") return "6";
  return std::nullopt;
}

std::uint32_t curseforge_sort_field(std::string_view sort) {
  if (sort == "newest") return 11;
  if (sort == "downloads") return 6;
  if (sort == "updated") return 3;
  return 2;
}

// An empty version or loader sets no condition, and "vanilla" accepts any loader. Versions compare
// exactly, loaders without regard to case: a release for "1.20.1" and "fabric" fits "1.20.1" with
// "Fabric", but not "1.20".
bool modrinth_release_matches(const std::vector<std::string>& game_versions, const std::vector<std::string>& loaders,
                              std::string_view game_version, std::string_view loader) {
  const bool version_fits =
      game_version.empty() ||
      std::find(game_versions.begin(), game_versions.end(), game_version) != game_versions.end();
  const bool loader_fits = loader.empty() || text::ascii_iequals(loader, "vanilla") ||
                           std::any_of(loaders.begin(), loaders.end(),
                                       [&](const std::string& l) { return text::ascii_iequals(l, loader); });
  return version_fits && loader_fits;
}

// Here one list holds versions and loader names together, so both searches run over it: {"1.20.1",
// "Fabric"} fits "1.20.1" with " fabric ". Unlike the Modrinth test, the loader is trimmed first.
bool curseforge_file_matches(const std::vector<std::string>& game_versions, std::string_view game_version,
                             std::string_view loader) {
  const bool version_fits =
      game_version.empty() ||
      std::find(game_versions.begin(), game_versions.end(), game_version) != game_versions.end();
  const std::string_view trimmed = text::trim(loader);
  const bool loader_fits = trimmed.empty() || text::ascii_iequals(trimmed, "vanilla") ||
                           std::any_of(game_versions.begin(), game_versions.end(),
                                       [&](const std::string& v) { return text::ascii_iequals(v, trimmed); });
  return version_fits && loader_fits;
}

bool is_loader_name(std::string_view text) {
  const std::string lower = text::ascii_lower(text);
  return lower == "forge" || lower == "quilt" || lower == "fabric" || lower == "neoforge" || lower == "liteloader";
}

bool is_https_url(std::string_view text) {
  auto parsed = url::parse(text);
  return parsed.has_value() && parsed->scheme == "https";
}

bool is_catalogue_id(std::string_view id) {
  // The empty test is needed because all_of is true for an empty range.
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

// The pointers refer into the caller's vector, which must outlive the result and not be resized
// meanwhile.
std::vector<const modpacks::SnapshotFile*> collect_curseforge_entries(
    const std::vector<modpacks::SnapshotFile>& files) {
  std::vector<const modpacks::SnapshotFile*> out;
  for (const auto& f : files)
    if (f.provider == "CurseForge") out.push_back(&f);
  return out;
}

Result<std::string> checked_project_url(std::string_view project_url) {
  auto parsed = url::parse(project_url);
  if (!parsed.has_value() || parsed->scheme != "https" || parsed->host.empty())
    return fail(invalid_project_url_error());
  const auto& domains = endpoints::current().project_page_domains;
  const bool accepted = std::any_of(domains.begin(), domains.end(), [&](const std::string& d) {
    // Empty entries are skipped because an empty domain would match any host that ends in a dot.
    return !d.empty() && below_or_equal(parsed->host, text::ascii_lower(d));
  });
  if (!accepted) return fail(invalid_project_url_error());
  // Returns the parsed form, not the input, so the address opened is the one that was checked.
  return parsed->text;
}

}  // namespace kelvo::content
