#pragma once
// Preparing a profile: the picked packages resolved against the game's
// listing, an unchanged profile reused as it is, otherwise a whole new
// profile assembled in a staging folder beside the others (download,
// extraction, placement, runtime check, virus scan, the user's BepInEx
// configuration carried over, the manifest written last) and only then
// swapped in. Until the new profile is in place the old one stays whole: the
// swap exchanges the two folders, and the old one is deleted only after.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/command.hpp"
#include "core/error.hpp"
#include "platform/scan.hpp"
#include "thunderstore/catalog_download.hpp"
#include "thunderstore/games.hpp"
#include "thunderstore/package_install.hpp"
#include "thunderstore/profile_folder.hpp"

namespace kelvo::thunderstore {

struct PrepareOptions {
  platform::ScanSettings scan = platform::scan_settings_from_environment();
  CatalogOptions catalog{};
  // Package archives in flight at once. Each transfer keeps a connection to
  // the site and one to the CDN, so four keep the preparation within about
  // ten connections.
  std::size_t parallel_downloads = 4;
  // The cap on all archives of one preparation (a seam for tests; the
  // limit is 2 GiB).
  std::uint64_t max_profile_bytes = kMaxProfileDownloadBytes;
};

// "Could not activate the <game> profile: <cause>" for a failed move of a
// finished profile into place; success passes through.
Status map_profile_activation_error(Status moved, const ThunderstoreGame& game);

// Test seam: with `fail`, the step that moves a finished profile into place
// fails after the old one was moved aside (which must then be moved back).
void fail_profile_swap_for_testing(bool fail);

// Builds or reuses profile `profile_id` of `game` from `package_ids` (sorted
// and made unique here). The launcher data folder comes from `app`.
Result<ThunderstorePrepareResult> prepare_thunderstore_profile(const AppHandle& app, const ThunderstoreGame& game,
                                                               std::string_view profile_id,
                                                               std::vector<std::string> package_ids,
                                                               const PrepareOptions& options = {});

}  // namespace kelvo::thunderstore
