/*
 * Builds the policy text and works out the social backend's origin for it. social_backend_origin()
 * reads the configured address and social_origin_of() reduces it to an origin or nothing; the
 * caller passes that in PolicySources. Only the picture and connection lists vary, the other
 * directives being fixed text.
 */
#include "shell/content_policy.hpp"

#include <fmt/format.h>

#include <cctype>

#include "core/endpoints.hpp"
#include "core/launcher_settings.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "shell/context.hpp"

namespace kelvo::shell {

namespace {
// The content providers' picture hosts: project icons and gallery pictures
// (the window's content browser shows pictures from these only).
constexpr std::string_view kContentImageHosts[] = {"cdn.modrinth.com", "media.forgecdn.net"};
}  // namespace

std::string content_security_policy(const PolicySources& sources) {
  const auto& e = endpoints::current();
  std::string images = fmt::format("'self' data: blob: {}:", kAssetScheme);
  for (auto host : kContentImageHosts) images += fmt::format(" https://{}", host);
  for (const auto& host : e.thunderstore_cdn_hosts) images += " https://" + host;
  std::string connect = fmt::format("'self' {}:", kAssetScheme);
  // Sources are inserted as they are, so each must be a single source expression without spaces or
  // semicolons.
  for (const auto& source : sources.connect) connect += " " + source;
  if (sources.social_origin) {
    images += " " + *sources.social_origin;
    // Its realtime channel is a WebSocket on the same host.
    connect += " " + *sources.social_origin + " wss://" + sources.social_origin->substr(std::string_view("https://").size());
  }
  return fmt::format(
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src {}; font-src 'self' data:; connect-src {}; "
      "object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'",
      images, connect);
}

std::optional<std::string> social_origin_of(std::string_view address) {
  auto parsed = url::parse(text::trim(address));
  if (!parsed.has_value() || parsed->scheme != "https" || parsed->host.empty()) return std::nullopt;
  if (parsed->has_userinfo) return std::nullopt;
  // The host ends up inside the policy, where a space would start another source and a semicolon
  // another directive. Bracketed IPv6 addresses are refused as well.
  for (unsigned char c : parsed->host)
    if (!(std::isalnum(c) || c == '.' || c == '-')) return std::nullopt;
  std::string out = "https://" + parsed->host;
  if (parsed->port != 0) out += ":" + std::to_string(parsed->port);
  return out;
}

std::optional<std::string> social_backend_origin(const std::filesystem::path& data_folder) {
  auto text = settings::configured_text("VITE_SUPABASE_URL", data_folder, "socialBackendUrl");
  if (!text) return std::nullopt;
  return social_origin_of(*text);
}

}  // namespace kelvo::shell
