#pragma once
// Community mods from the social backend's storage. The window finds a
// shared mod, obtains a signed download address with the file's SHA-256 and
// name, and hands them here: the name, digest and address are checked before
// the network is touched, the download (capped at 256 MiB, redirects only on
// the storage host) lands in the quarantine folder, its digest is verified,
// the BTD6 mod scan runs on that copy, and only then is it copied into the
// Mods folder. Also the signed-storage address check the submission uploads
// use.

#include <string>
#include <string_view>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/url.hpp"

namespace kelvo::btd6 {

inline constexpr std::uint64_t kMaxCommunityModBytes = 268435456;

// A signed address of the BTD6 submissions bucket: https, a host under the
// backend's hosted domain, the row's path text somewhere in its (resolved)
// path, and a "token" parameter.
//   download: ".../storage/v1/object/sign/btd6-mod-submissions/..."; "The
//   download URL is invalid." / "The download does not come from the
//   approved Kelvo BTD6 storage."
//   upload: ".../storage/v1/object/upload/sign/btd6-mod-submissions/..."; "The
//   upload URL is invalid." / "The upload destination is not an approved
//   Kelvo BTD6 submission URL."
Result<url::Url> check_btd6_download_url(std::string_view address);
Result<url::Url> check_btd6_upload_url(std::string_view address);

struct CommunityModRequest {
  std::string signed_url;
  std::string file_name;
  std::string expected_sha256;
  bool enabled = true;
};

// The command `install_btd6_community_mod`.
Status install_btd6_community_mod(const AppHandle& app, const CommunityModRequest& request);

// The install step on the quarantined download: digest, scan, replace the
// older copies, copy in.
Status install_verified_community_mod(const AppHandle& app, const std::filesystem::path& game_dir,
                                      const std::filesystem::path& quarantined, std::string_view expected_sha256,
                                      std::string_view file_name, bool enabled);

}  // namespace kelvo::btd6
