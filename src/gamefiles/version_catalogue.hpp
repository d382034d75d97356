#pragma once
// The list of Minecraft release versions the UI offers, read afresh from the
// Mojang version manifest at every call.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "gamefiles/game_download.hpp"

namespace kelvo::gamefiles {

// The ids of every "release" entry of the manifest at `manifest_url`, in
// manifest order. Fails with the download's sentence, "Minecraft returned
// invalid metadata." or "Minecraft returned no release versions.". With
// `installed_versions` (the game's versions folder), the manifest entries
// kept beside installed documents that the manifest has since changed are
// dropped, so the next launch of such a version fetches its new document.
Result<std::vector<std::string>> list_release_versions(const GameDownloadClient& client,
                                                       std::string_view manifest_url,
                                                       const std::filesystem::path* installed_versions = nullptr);

// The same with its own client and the current endpoints.
Result<std::vector<std::string>> list_minecraft_versions(const std::filesystem::path* installed_versions = nullptr);

}  // namespace kelvo::gamefiles
