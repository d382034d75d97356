/*
 * Trades an XSTS token for a Minecraft session, uses that session's access token to ask about game
 * ownership and the player profile, and stores the profile's skin picture on disk. The three
 * service calls run the same way: a request limited to the services host goes through
 * call_service, the status is judged, and a body is parsed after a 2xx status. fetch_profile
 * brings the id and the texture address into one fixed form, and the skin functions build file
 * names from those two values. download_skin ends by handing its file to remove_skins_of as the
 * one to keep.
 */
#include "auth/minecraft.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "auth/errors.hpp"
#include "auth/service.hpp"
#include "auth/token_store.hpp"
#include "core/download.hpp"
#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace kelvo::auth {
namespace {

// Used as the body limit of the download and as the read limit of is_png_file. If the two
// differed, a file could be fetched and then refused by the check.
constexpr std::uint64_t kMaxSkinBytes = 2u * 1024u * 1024u;
// Eight bytes with no zero among them, so the view built from the literal has the full length. The
// hex escapes end where they should because neither P nor a backslash is a hex digit.
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// Expects the plain token and adds the Bearer scheme itself. The redirect and size limits are not
// set here; call_service puts them on the request.
http::Request bearer_get(std::string url, std::string_view access_token,
                         std::vector<std::string> trusted) {
  http::Request req;
  req.url = std::move(url);
  req.headers = {{"Authorization", fmt::format("Bearer {}", access_token)},
                 {"Accept", "application/json"}};
  req.trusted_hosts = std::move(trusted);
  return req;
}

// The profile id without hyphens, lower case; nothing for anything else.
std::optional<std::string> normalise_profile_id(std::string_view raw) {
  std::string out;
  for (char c : raw) {
    if (c == '-') continue;
    if (!text::is_hex_digit(c)) return std::nullopt;
    out.push_back(text::ascii_lower(c));
  }
  // The raw length and the digit count are checked together. 36 characters with four hyphens leave
  // 32 digits and pass, while 32 characters with one hyphen leave 31 and are refused by
  // is_profile_id.
  if (raw.size() != 32 && raw.size() != 36) return std::nullopt;
  if (!is_profile_id(out)) return std::nullopt;
  return out;
}

// Accepts 1 to 64 bytes without control characters. The cast matters where char is signed: a UTF-8
// byte such as 0xC3 would otherwise be negative, count as below 0x20 and be refused.
bool is_player_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  return std::none_of(name.begin(), name.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

}  // namespace

Result<MinecraftSession> login_with_xbox(const http::Client& client, const endpoints::Endpoints& e,
                                         std::string_view user_hash, std::string_view xsts_token) {
  std::string url = e.minecraft_services + "/authentication/login_with_xbox";
  json::Json body = {{"identityToken", fmt::format("XBL3.0 x={};{}", user_hash, xsts_token)}};
  constexpr std::string_view step = "the Minecraft login";
  KELVO_ASSIGN_OR_RETURN(auto response,
                         call_service(client, json_post(url, body, host_of(e.minecraft_services)), step));
  if (response.status < 200 || response.status >= 300)
    return fail(status_failure(response, AuthErrorKind::minecraft_auth_failed, step));
  KELVO_ASSIGN_OR_RETURN(auto doc, parse_answer(response, step));
  auto rec = doc.root().as_record();
  if (!rec.has_value()) return auth_fail(AuthErrorKind::invalid_answer, "the Minecraft login answer is not an object");
  auto token = rec->req_string("access_token");
  auto expires = rec->req_u64("expires_in");
  // An empty token counts as a missing one, so a returned session has text in its token. The
  // message names the step and leaves out the body, which may hold the token. The expiry is passed
  // on as a duration, not as a point in time.
  if (!token.has_value() || token->empty() || !expires.has_value())
    return auth_fail(AuthErrorKind::invalid_answer, "the Minecraft login answer lacks its token");
  return MinecraftSession{std::move(*token), *expires};
}

Result<bool> owns_java(const http::Client& client, const endpoints::Endpoints& e,
                       std::string_view access_token) {
  constexpr std::string_view step = "the Minecraft entitlements";
  KELVO_ASSIGN_OR_RETURN(
      auto response,
      call_service(client,
                   bearer_get(e.minecraft_services + "/entitlements/mcstore", access_token,
                              host_of(e.minecraft_services)),
                   step));
  if (response.status < 200 || response.status >= 300)
    return fail(status_failure(response, AuthErrorKind::minecraft_auth_failed, step));
  KELVO_ASSIGN_OR_RETURN(auto doc, parse_answer(response, step));
  auto bad = [] { return auth_fail(AuthErrorKind::invalid_answer, "the entitlements answer has no item list"); };
  auto rec = doc.root().as_record();
  if (!rec.has_value()) return bad();
  auto items = rec->req_array("items");
  if (!items.has_value()) return bad();
  // The first matching name ends the loop, so entries after it are not examined. A malformed entry
  // before a match fails the whole answer instead of being read as "does not own the game".
  for (const auto& item : *items) {
    auto r = item.as_record();
    if (!r.has_value()) return bad();
    auto name = r->req_string("name");
    if (!name.has_value()) return bad();
    if (*name == "game_minecraft" || *name == "product_minecraft") return true;
  }
  // An empty list ends here too: no ownership is a valid answer, not an error.
  return false;
}

Result<MinecraftProfile> fetch_profile(const http::Client& client, const endpoints::Endpoints& e,
                                       std::string_view access_token) {
  constexpr std::string_view step = "the Minecraft profile";
  KELVO_ASSIGN_OR_RETURN(
      auto response,
      call_service(client,
                   bearer_get(e.minecraft_services + "/minecraft/profile", access_token,
                              host_of(e.minecraft_services)),
                   step));
  // This has to come before the general status check, which would report a 404 as
  // minecraft_auth_failed and hide that the account merely has no profile.
  if (response.status == 404)
    return auth_fail(AuthErrorKind::minecraft_profile_missing, "the Minecraft profile answered HTTP 404");
  if (response.status < 200 || response.status >= 300)
    return fail(status_failure(response, AuthErrorKind::minecraft_auth_failed, step));
  KELVO_ASSIGN_OR_RETURN(auto doc, parse_answer(response, step));
  auto bad = [](std::string_view what) {
    return auth_fail(AuthErrorKind::invalid_answer, fmt::format("the Minecraft profile {}", what));
  };
  auto rec = doc.root().as_record();
  if (!rec.has_value()) return bad("is not an object");
  auto id = rec->req_string("id");
  auto name = rec->req_string("name");
  if (!id.has_value() || !name.has_value()) return bad("lacks its id or name");
  MinecraftProfile profile;
  // The id later becomes part of a file name and is compared as exact text, so it is stored in its
  // normalised form and the answer is refused if it has none.
  auto normal = normalise_profile_id(*id);
  if (!normal.has_value()) return bad("has an id that is not a profile id");
  if (!is_player_name(*name)) return bad("has an unusable name");
  profile.id = std::move(*normal);
  profile.name = std::move(*name);

  // There are two layers here: the outer one fails when the member cannot be read as a list, the
  // inner one is empty when there is no list. The first is an error, the second a profile without
  // a skin.
  auto skins = rec->opt_array("skins");
  if (!skins.has_value()) return bad("has an unreadable skin list");
  if (skins->has_value()) {
    for (const auto& skin : **skins) {
      auto s = skin.as_record();
      // From here on a bad entry is skipped and not reported, since a player can sign in without a
      // skin. If no entry is usable, skin_url stays empty.
      if (!s.has_value()) continue;
      auto state = s->opt_string("state");
      auto url_text = s->opt_string("url");
      if (!state.has_value() || !url_text.has_value() || !url_text->has_value()) continue;
      // An entry without a state is accepted; one with a state other than ACTIVE, in either letter
      // case, is passed over.
      if (state->has_value() && !text::ascii_iequals(**state, "ACTIVE")) continue;
      // The services announce texture addresses as http; the same host
      // serves them over https, and nothing else is fetched.
      std::string address = **url_text;
      if (address.rfind("http://", 0) == 0) address = "https://" + address.substr(7);
      auto parsed = url::parse_trusted_https(address, host_of(e.minecraft_textures));
      if (!parsed.has_value()) continue;
      // The parsed text is kept, not the text received, because skin_file_for hashes this value
      // and download_skin fetches it. The first usable entry wins.
      profile.skin_url = parsed->text;
      break;
    }
  }
  return profile;
}

// The tag is the first 16 hex digits of the SHA-256 of the address, or "none" without a skin.
// remove_skins_of finds files by the same "<id>-" beginning, so the two must change together.
std::filesystem::path skin_file_for(const std::filesystem::path& skins_folder,
                                    const MinecraftProfile& profile) {
  // Named by the texture address so a changed skin gets a new path, which is
  // what makes the window load it again.
  std::string tag = profile.skin_url.has_value() ? hash::sha256_hex(*profile.skin_url).substr(0, 16)
                                                 : std::string("none");
  return skins_folder / fmt::format("{}-{}.png", profile.id, tag);
}

void remove_skins_of(const std::filesystem::path& skins_folder, std::string_view profile_id,
                     const std::filesystem::path& keep) {
  // Insisting on a full profile id keeps the prefix specific: an empty id would give "-", which
  // belongs to no profile.
  if (skins_folder.empty() || !is_profile_id(profile_id)) return;
  std::error_code ec;
  std::string prefix = std::string(profile_id) + "-";
  // The error_code forms do not throw on file system errors; a missing folder or a failed step
  // just ends the loop.
  for (std::filesystem::directory_iterator it(skins_folder, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& path = it->path();
    auto name = path.filename().string();
    // The comparison with keep is by path text, so keep must be built from the same skins_folder,
    // as download_skin does. An empty keep matches no entry, and then every skin file of the
    // profile goes.
    if (name.rfind(prefix, 0) != 0 || path.extension() != ".png" || path == keep) continue;
    std::error_code rm;
    // is_regular_file follows links, hence the second test that leaves links alone. The separate
    // error code keeps one failed removal from ending the loop.
    if (it->is_regular_file(rm) && !it->is_symlink(rm)) std::filesystem::remove(path, rm);
  }
}

namespace {
// Looks at the size and the first bytes and does not decode the picture. A missing or unreadable
// file answers false, so download_skin can use this as its test for a reusable file as well.
bool is_png_file(const std::filesystem::path& path) {
  auto bytes = fs::read_capped(path, kMaxSkinBytes);
  return bytes.has_value() && bytes->size() >= 24 &&
         bytes->compare(0, kPngSignature.size(), kPngSignature) == 0;
}
}  // namespace

std::optional<std::filesystem::path> download_skin(const http::Client& client,
                                                   const endpoints::Endpoints& e,
                                                   const MinecraftProfile& profile,
                                                   const std::filesystem::path& skins_folder) {
  if (skins_folder.empty() || !is_profile_id(profile.id) || !profile.skin_url.has_value())
    return std::nullopt;
  auto target = skin_file_for(skins_folder, profile);
  // Textures never change under one address: a good file is reused.
  if (!is_png_file(target)) {
    download::Job job;
    job.request.url = *profile.skin_url;
    job.request.trusted_hosts = host_of(e.minecraft_textures);
    job.request.max_body_bytes = kMaxSkinBytes;
    job.target = target;
    // Whatever lies at the target has just failed the PNG check, so it must not be taken as the
    // result of this download.
    job.reuse_existing = false;
    job.create_parent = true;
    auto fetched = download::fetch_to_file(client, job);
    if (!fetched.has_value()) return std::nullopt;
    // The texture host is trusted for images only: anything that is not a
    // PNG is not kept where the window would load it.
    if (!is_png_file(target)) {
      std::error_code ec;
      std::filesystem::remove(target, ec);
      return std::nullopt;
    }
  }
  // Reached only with a verified PNG at the target. A failed download has returned earlier, so the
  // older pictures stay for the caller to go on using.
  remove_skins_of(skins_folder, profile.id, target);
  return target;
}

}  // namespace kelvo::auth
