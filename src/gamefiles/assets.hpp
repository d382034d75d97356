#pragma once
// The asset index of a game version and every object it lists, stored by
// hash under <assets>/objects/<first two characters>/<hash>.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

#include "core/error.hpp"
#include "core/events.hpp"
#include "gamefiles/asset_plan.hpp"
#include "gamefiles/game_download.hpp"
#include "gamefiles/metadata_records.hpp"

namespace kelvo::gamefiles {

// Makes sure <assets_dir>/indexes/<id>.json and every object it lists are
// present and verified, fetching at most kParallelGameDownloads objects at a
// time from `object_base` (the Minecraft asset object endpoint). Every entry
// of the index is counted for progress ("Checking assets <done> of <total>",
// 45 to 83 percent, once per 25 entries and for the last), while entries that
// name the same object are checked and fetched once.
Status install_game_assets(const GameDownloadClient& client, const AssetIndexReference& index,
                           const std::filesystem::path& assets_dir, events::EventSink& events,
                           std::string_view progress_id, std::string_view object_base);
// The same with the endpoint of the current endpoints.
Status install_game_assets(const GameDownloadClient& client, const AssetIndexReference& index,
                           const std::filesystem::path& assets_dir, events::EventSink& events,
                           std::string_view progress_id);

// The look install_game_assets takes at the objects of an index whose plan
// is kept (see asset_plan.hpp), taken ahead of it: a launch takes it while
// the version manifest is on its way. It tells which objects were found
// unchanged since they were verified; install_game_assets uses it for the
// same index and assets folder only, and checks every other object fully.
struct AssetLook {
  std::string index_sha1;
  std::filesystem::path assets_dir;
  AssetPlan plan;
  std::vector<char> unchanged;  // per object of `plan`
};
// Nothing when the index has no intact kept plan.
std::optional<AssetLook> look_at_kept_assets(const GameDownloadClient& client, const AssetIndexReference& index,
                                             const std::filesystem::path& assets_dir);
// install_game_assets with a look taken ahead.
Status install_game_assets(const GameDownloadClient& client, const AssetIndexReference& index,
                           const std::filesystem::path& assets_dir, events::EventSink& events,
                           std::string_view progress_id, std::string_view object_base,
                           std::optional<AssetLook> early);

// True for a hash of at least two characters, all hexadecimal digits.
bool is_valid_asset_hash(std::string_view hash);

}  // namespace kelvo::gamefiles
