#pragma once
// The Minecraft services: the login with the XSTS token, game ownership from
// the entitlements, the player profile, and the skin downloaded into the
// `skins` folder of the launcher data folder.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/endpoints.hpp"
#include "core/error.hpp"
#include "core/http.hpp"

namespace kelvo::auth {

// POST /authentication/login_with_xbox {"identityToken":"XBL3.0 x=<uhs>;<xsts>"}
//   {"username":"…","roles":[],"access_token":"eyJ…","token_type":"Bearer","expires_in":86400}
struct MinecraftSession {
  std::string access_token;
  std::uint64_t expires_in = 0;  // seconds
};
Result<MinecraftSession> login_with_xbox(const http::Client& client, const endpoints::Endpoints& e,
                                         std::string_view user_hash, std::string_view xsts_token);

// GET /entitlements/mcstore
//   {"items":[{"name":"product_minecraft","signature":"…"},{"name":"game_minecraft","signature":"…"}],
//    "signature":"…","keyId":"1"}
// True when an item names the Java game ("game_minecraft" or "product_minecraft").
Result<bool> owns_java(const http::Client& client, const endpoints::Endpoints& e,
                       std::string_view access_token);

// GET /minecraft/profile
//   {"id":"069a79f444e94726a5befca90e38aaf5","name":"Notch",
//    "skins":[{"id":"…","state":"ACTIVE","url":"http://textures.minecraft.net/texture/…","variant":"CLASSIC"}],
//    "capes":[]}
// 404 is "minecraft_profile_missing".
struct MinecraftProfile {
  std::string id;    // 32 lower-case hex digits
  std::string name;
  std::optional<std::string> skin_url;  // https on the texture host
};
Result<MinecraftProfile> fetch_profile(const http::Client& client, const endpoints::Endpoints& e,
                                       std::string_view access_token);

// The skin file of a profile: `<skins_folder>/<id>-<tag>.png`, the tag taken
// from the texture address so a new skin gets a new path.
std::filesystem::path skin_file_for(const std::filesystem::path& skins_folder,
                                    const MinecraftProfile& profile);

// Downloads the profile's skin into `skins_folder` when it is a PNG image of
// at most 2 MiB (a file already there under the same address is reused) and
// removes the profile's older skins. A failed download is not a sign-in
// failure: it answers nothing and the caller keeps what it had.
std::optional<std::filesystem::path> download_skin(const http::Client& client,
                                                   const endpoints::Endpoints& e,
                                                   const MinecraftProfile& profile,
                                                   const std::filesystem::path& skins_folder);

// Removes the skin files of `profile_id` in `skins_folder` except `keep`.
void remove_skins_of(const std::filesystem::path& skins_folder, std::string_view profile_id,
                     const std::filesystem::path& keep = {});

}  // namespace kelvo::auth
