#pragma once
// Fabric Loader for one game version: the loader list of the Fabric metadata
// service, the choice of one loader from it, and that loader's launch
// profile, which the version install lays over the vanilla metadata.
//
// The list (/v2/versions/loader/<game>), trimmed to what is read:
//   [{"loader": {"separator": ".", "build": 21, "maven": "net.fabricmc:fabric-loader:0.14.21",
//                "version": "0.14.21", "stable": true},
//     "intermediary": {...}, "launcherMeta": {...}}, ...]
// The profile (/v2/versions/loader/<game>/<loader>/profile/json) has the shape
// of a version document: id, inheritsFrom, mainClass, libraries with only
// name and url, arguments.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/events.hpp"
#include "gamefiles/game_download.hpp"
#include "gamefiles/metadata_records.hpp"
#include "gamefiles/version_metadata.hpp"

namespace kelvo::gamefiles {

inline constexpr std::string_view kFabricUnsupported = "Fabric does not support this Minecraft version.";

// The first loader marked stable, else the first loader of the list. An empty
// list fails with kFabricUnsupported.
Result<FabricLoaderVersion> choose_fabric_loader(std::span<const FabricLoaderEntry> entries);

// <meta base>/v2/versions/loader/<game>, the game version percent-encoded as
// one path segment (published ids may hold spaces).
std::string fabric_loader_list_url(std::string_view meta_base, std::string_view game_version);
// <meta base>/v2/versions/loader/<game>/<loader>/profile/json, both encoded.
std::string fabric_profile_url(std::string_view meta_base, std::string_view game_version,
                               std::string_view loader_version);

// Sends 8 "Resolving Fabric Loader" on `progress_id`, reads the loader list
// and the chosen loader's launch profile from `meta_base` (16 MiB each).
// Failures: the download's sentence, "Minecraft returned invalid metadata."
// for a list or profile that does not read, kFabricUnsupported.
//
// With `kept_profile`, the profile resolved is kept there (written only when
// it changed), and when the metadata service cannot be reached at all the
// profile kept there is used instead, so an installed Fabric version still
// starts offline; a service that answers wrongly still fails.
Result<VersionMetadata> resolve_fabric_profile(const GameDownloadClient& client,
                                               std::string_view game_version,
                                               events::EventSink& events,
                                               std::string_view progress_id,
                                               std::string_view meta_base,
                                               const std::filesystem::path* kept_profile = nullptr);

}  // namespace kelvo::gamefiles
