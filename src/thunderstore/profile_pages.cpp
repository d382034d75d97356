/*
 * Opens a profile's folder through the desktop or deletes the profile, both on the path resolved
 * from a validated id. Opening creates missing folders first, while removal clears the staging
 * folders before the profile itself.
 */
#include "thunderstore/profile_pages.hpp"

#include <system_error>

#include <fmt/format.h>

#include "platform/desktop.hpp"
#include "thunderstore/launch.hpp"
#include "thunderstore/profile_folder.hpp"

namespace kelvo::thunderstore {

namespace stdfs = std::filesystem;

Status open_thunderstore_profile_folder(AppHandle& app, const ThunderstoreGame& game, std::string_view profile_id) {
  auto dir = resolve_thunderstore_profile_dir(app, game, profile_id);
  if (!dir.has_value()) return std::unexpected(dir.error());
  std::error_code ec;
  stdfs::create_directories(*dir, ec);
  if (ec) return fail(ec.message());
  return platform::open_path(*dir);
}

Status remove_thunderstore_profile(AppHandle& app, const ThunderstoreGame& game, std::string_view profile_id) {
  auto dir = resolve_thunderstore_profile_dir(app, game, profile_id);
  if (!dir.has_value()) return std::unexpected(dir.error());
  // Must come before anything is deleted, so that a refusal leaves both profile and staging
  // untouched.
  if (is_profile_in_use(*dir))
    return fail(fmt::format("{} is running with this profile. Close the game before removing the profile.",
                            game.display_name));
  // Its staging goes with it, also when the profile itself was never made.
  remove_profile_staging(*dir);
  std::error_code ec;
  // Looks at the entry itself, so a dangling link still counts as present; remove_all then deletes
  // the link and not its target.
  auto st = stdfs::symlink_status(*dir, ec);
  if (st.type() == stdfs::file_type::not_found) return ok();
  stdfs::remove_all(*dir, ec);
  if (ec) return fail(fmt::format("Could not remove the {} profile: {}", game.display_name, ec.message()));
  return ok();
}

}  // namespace kelvo::thunderstore
