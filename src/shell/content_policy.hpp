#pragma once
// The Content-Security-Policy of the application's origin: what its pages
// may run, show and reach. Every answer of the origin carries it, in the
// window's own scheme and in headless mode alike.
//
//   default-src 'self'; script-src 'self'; style-src 'self';
//   img-src 'self' data: blob: kelvo-asset: <picture hosts> <social>;
//   font-src 'self' data:; connect-src 'self' kelvo-asset: <extra> <social>;
//   object-src 'none'; base-uri 'none'; form-action 'none';
//   frame-ancestors 'none'
//
// Scripts come only from the embedded files (no inline script, no eval);
// pictures from the app, data and blob addresses, local files through the
// asset scheme, the content providers' and Thunderstore's picture hosts and
// the social backend; connections go to the app and the social backend.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::shell {

struct PolicySources {
  // More connection sources, such as the headless bridge's WebSocket address.
  std::vector<std::string> connect;
  // The social backend's origin ("https://<project>.supabase.co"), if configured.
  std::optional<std::string> social_origin;
};

std::string content_security_policy(const PolicySources& sources);

// The social backend's origin from the setting `socialBackendUrl` (or the
// environment's VITE_SUPABASE_URL, the value the UI's build reads): the
// scheme, host and port of an https address without user information;
// nothing when unset or not such an address.
std::optional<std::string> social_backend_origin(const std::filesystem::path& data_folder);
std::optional<std::string> social_origin_of(std::string_view address);

}  // namespace kelvo::shell
