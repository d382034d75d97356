/*
 * Gathers the build's constants and the current API endpoint into one UpdateSettings and derives
 * the release addresses from it. The derived texts are put together anew on each call, so they
 * follow any change to the fields.
 */
#include "self_update/settings.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "core/endpoints.hpp"
#include "core/url.hpp"
#include "self_update/build_settings.hpp"

namespace kelvo::self_update {

std::string UpdateSettings::latest_release_url() const {
  return fmt::format("{}/repos/{}/{}/releases/latest", api_base, owner, repository);
}

std::string UpdateSettings::fixed_manifest_url() const {
  return fmt::format("https://{}/{}/{}/releases/latest/download/kelvo-update.json", web_host, owner, repository);
}

// Compared with the start of a parsed path, so it has a leading slash and no host. The closing
// slash keeps a sibling such as "downloads" from matching.
std::string UpdateSettings::download_prefix() const {
  return fmt::format("/{}/{}/releases/download/", owner, repository);
}

std::vector<std::string> UpdateSettings::api_hosts() const {
  auto parsed = url::parse(api_base);
  // An unreadable base gives an empty list, not an error.
  if (!parsed.has_value()) return {};
  return {parsed->host};
}

UpdateSettings build_settings() {
  UpdateSettings s;
  s.owner = build::kRepositoryOwner;
  s.repository = build::kRepositoryName;
  s.public_key_base64 = build::kPublicKey;
  s.api_base = endpoints::current().release_api;
  s.web_host = "github.com";
  // Release assets are served from the service's object storage after a
  // redirect from the web host.
  s.download_hosts = {s.web_host, "objects.githubusercontent.com", "release-assets.githubusercontent.com"};
#ifdef KELVO_BUILD_TESTS
  // A variable that is set but empty counts as unset and leaves the built-in key in place.
  if (const char* key = std::getenv("KELVO_TEST_UPDATE_PUBLIC_KEY"); key != nullptr && *key != '\0')
    s.public_key_base64 = key;
#endif
  return s;
}

}  // namespace kelvo::self_update
