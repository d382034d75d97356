#include "thunderstore/pages.hpp"

#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "core/endpoints.hpp"
#include "core/url.hpp"
#include "platform/desktop.hpp"

namespace kelvo::thunderstore {
namespace {

// The one host of Thunderstore's web site, from the endpoints.
std::string thunderstore_host() {
  auto base = url::parse(endpoints::current().thunderstore);
  return base.has_value() ? base->host : std::string("thunderstore.io");
}

}  // namespace

Status open_game_store_page(const ThunderstoreGame& game) { return platform::open_steam_store_page(game.steam_app_id); }

Status open_thunderstore_community_page(const ThunderstoreGame& game) {
  return platform::open_url(fmt::format("https://{}/c/{}/", thunderstore_host(), game.community_slug));
}

Status open_thunderstore_package_page(const ThunderstoreGame& game, std::string_view address) {
  // Read as the browser that opens it would read it: a pasted address with a
  // space or a fragment is still the page the player meant.
  auto parsed = url::parse_as_browser(address);
  if (!parsed.has_value()) return fail("The Thunderstore URL is invalid.");
  std::string normalised, path;
  try {
    boost::urls::url u(url::text_with_fragment(*parsed));
    u.normalize_path();
    normalised = std::string(u.buffer());
    path = std::string(u.encoded_path());
  } catch (const std::exception&) {
    return fail("The Thunderstore URL is invalid.");
  }
  const std::string prefix = fmt::format("/c/{}/p/", game.community_slug);
  if (parsed->scheme != "https" || parsed->host != thunderstore_host() || !path.starts_with(prefix))
    return fail(fmt::format("Only {} package pages on Thunderstore can be opened.", game.display_name));
  return platform::open_url(normalised);
}

}  // namespace kelvo::thunderstore
