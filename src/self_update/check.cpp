/*
 * Finds out whether a newer launcher can be offered to the user. check_launcher_update drives the
 * rest: fetch_latest_release turns the release API's answer into the address of the manifest
 * asset, and fetch_update_manifest downloads and parses what lies there. If either step fails, the
 * fixed manifest address is tried once. Both fetches build their request with base_request and
 * turn transport errors into user sentences with request_error. A fetched manifest counts as
 * unverified until check_launcher_update has run verify_update_manifest on it, which must stay
 * ahead of the version comparison.
 */
#include "self_update/check.hpp"

#include <fmt/format.h>

namespace kelvo::self_update {

namespace {

using namespace std::chrono_literals;

// GitHub answers an asset's download address with a redirect to a storage host, so a limit of zero
// would break the manifest fetch.
constexpr int kRedirectHops = 5;
constexpr std::uint64_t kMaxReleaseBytes = 4u * 1024u * 1024u;
constexpr std::uint64_t kMaxManifestBytes = 256u * 1024u;

struct ReleaseAsset {
  std::string name;
  std::string browser_download_url;
};

struct Release {
  std::string tag_name;
  bool draft = false;
  bool prerelease = false;
  std::vector<ReleaseAsset> assets;
};

// The members read here are all required, so a missing one ends the parse with an error. One
// malformed asset therefore rejects the whole release, even when the manifest asset itself is well
// formed.
Result<Release> read_release(const json::Value& root) {
  KELVO_ASSIGN_OR_RETURN(auto r, root.as_record());
  Release out;
  KELVO_ASSIGN_OR_RETURN(out.tag_name, r.req_string("tag_name"));
  KELVO_ASSIGN_OR_RETURN(out.draft, r.req_bool("draft"));
  KELVO_ASSIGN_OR_RETURN(out.prerelease, r.req_bool("prerelease"));
  KELVO_ASSIGN_OR_RETURN(auto assets_value, r.req("assets"));
  KELVO_ASSIGN_OR_RETURN(auto assets, assets_value.as_array());
  for (const auto& item : assets) {
    KELVO_ASSIGN_OR_RETURN(auto a, item.as_record());
    ReleaseAsset asset;
    KELVO_ASSIGN_OR_RETURN(asset.name, a.req_string("name"));
    KELVO_ASSIGN_OR_RETURN(asset.browser_download_url, a.req_string("browser_download_url"));
    out.assets.push_back(std::move(asset));
  }
  return out;
}

// The time limit holds per request. A check that needs the release, the attached manifest and the
// fallback manifest makes three requests, so it can take about 60 seconds.
http::Request base_request(std::string url, std::vector<std::string> hosts, std::uint64_t cap) {
  http::Request r;
  r.url = std::move(url);
  r.trusted_hosts = std::move(hosts);
  r.redirects.max_hops = kRedirectHops;
  r.max_body_bytes = cap;
  r.total_timeout = 20s;
  return r;
}

// Sentences for a failed request: one when no answer came, one naming the
// status, one for a body that could not be read.
struct Sentences {
  std::string_view unreachable;
  std::string_view status_prefix;
  std::string_view invalid;
};

// The sentence is what the user reads; the technical description goes into the error's context.
// With status 503 the release request gives "GitHub's release service returned status 503.". Kinds
// not listed, such as a body over the size cap, share the sentence for invalid data.
Error request_error(const http::HttpError& e, const Sentences& s) {
  std::string sentence;
  switch (e.kind) {
    case http::Failure::untrusted:
    case http::Failure::unreachable:
    case http::Failure::cancelled: sentence = std::string(s.unreachable); break;
    case http::Failure::bad_status: sentence = fmt::format("{}{}.", s.status_prefix, e.status); break;
    default: sentence = std::string(s.invalid); break;
  }
  Error out(std::move(sentence));
  out.add_context(e.describe());
  return out;
}

}  // namespace

http::Client make_check_client(const std::string& running_version) {
  http::ClientConfig config;
  config.user_agent = "KelvoLauncher-Updater/" + running_version;
  return http::Client(std::move(config));
}

Result<std::string> fetch_latest_release(const http::Client& client, const UpdateSettings& settings) {
  static constexpr Sentences kSentences{"GitHub's release service could not be reached.",
                                        "GitHub's release service returned status ",
                                        "GitHub returned invalid release information."};
  auto request = base_request(settings.latest_release_url(), settings.api_hosts(), kMaxReleaseBytes);
  request.headers = {{"Accept", "application/vnd.github+json"},
                     {"X-GitHub-Api-Version", "2022-11-28"},
                     {"Cache-Control", "no-cache"}};
  // A body that read_release rejects comes back as an HttpError too, so request_error covers
  // transport and parse failures alike.
  auto release = client.get_json_as(request, read_release);
  if (!release.has_value()) return fail(request_error(release.error(), kSentences));
  if (release->draft || release->prerelease) return fail("The latest launcher release is not publicly available.");
  // This looks at the tag's prefix alone. The version compared later is the one in the manifest.
  if (release->tag_name.size() < 5 || !release->tag_name.starts_with("app-v"))
    return fail("The latest launcher release has an invalid tag.");
  for (const auto& asset : release->assets)
    if (asset.name == "kelvo-update.json") return asset.browser_download_url;
  return fail("The latest launcher release has no update manifest.");
}

Result<LauncherUpdateManifest> fetch_update_manifest(const http::Client& client, const UpdateSettings& settings,
                                                     const std::string& address) {
  static constexpr Sentences kSentences{"The update manifest could not be reached.",
                                        "The update manifest returned status ",
                                        "The update manifest contains invalid data."};
  // The address may come from the API's answer, so the request is limited to the download hosts,
  // not the API hosts.
  auto request = base_request(address, settings.download_hosts, kMaxManifestBytes);
  request.headers = {{"Accept", "application/json"}, {"Cache-Control", "no-cache"}};
  auto manifest = client.get_json_as(request, read_manifest_value);
  if (!manifest.has_value()) return fail(request_error(manifest.error(), kSentences));
  return std::move(*manifest);
}

Result<std::optional<LauncherUpdateManifest>> check_launcher_update(const http::Client& client,
                                                                    const UpdateSettings& settings,
                                                                    const std::string& running_version) {
  std::optional<LauncherUpdateManifest> manifest;
  // Keeps the sentence of whichever primary step failed, for the case that the fallback fails as
  // well. The user then reads both reasons in one message.
  std::string primary_error;
  auto asset = fetch_latest_release(client, settings);
  if (asset.has_value()) {
    auto fetched = fetch_update_manifest(client, settings, *asset);
    if (fetched.has_value()) manifest = std::move(*fetched);
    else primary_error = fetched.error().message;
  } else {
    primary_error = asset.error().message;
  }
  if (!manifest.has_value()) {
    auto fallback = fetch_update_manifest(client, settings, settings.fixed_manifest_url());
    if (!fallback.has_value())
      return fail(fmt::format("Update check failed: {} Fallback: {}", primary_error, fallback.error().message));
    manifest = std::move(*fallback);
  }
  // A manifest that fails here ends the check with an error. The fallback address is not tried for
  // it, since that route serves failed fetches only.
  KELVO_TRY(verify_update_manifest(*manifest, settings));
  auto offered = parse_update_version(manifest->version);
  auto running = core::parse_semver(running_version);
  if (!offered.has_value() || !running.has_value()) return fail("The update version is invalid.");
  // The comparison is strict: with 0.9.1 running, an offered 0.9.2 is returned, while 0.9.1 or
  // 0.9.0 gives nullopt, so neither a reinstall nor a downgrade is offered.
  if (*offered > *running) return manifest;
  return std::optional<LauncherUpdateManifest>{};
}

}  // namespace kelvo::self_update
