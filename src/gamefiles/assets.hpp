#pragma once
// The asset index of a game version and every object it lists, stored by
// hash under <assets>/objects/<first two characters>/<hash>.

#include <filesystem>
#include <string_view>

#include "core/error.hpp"
#include "core/events.hpp"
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

// True for a hash of at least two characters, all hexadecimal digits.
bool is_valid_asset_hash(std::string_view hash);

}  // namespace kelvo::gamefiles
