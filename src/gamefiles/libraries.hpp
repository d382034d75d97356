#pragma once
// From a library entry to a file on the disk: the main jar (given, or derived
// from its Maven coordinate), the native archive for this platform, and the
// download below the libraries folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "gamefiles/game_download.hpp"
#include "gamefiles/metadata_records.hpp"
#include "gamefiles/rules.hpp"

namespace kelvo::gamefiles {

// The library's `downloads.artifact`, or one derived from `name`
// ("group:artifact:version[:classifier][@extension]") under the library's
// `url` or `default_repository`, without SHA-1 or size. Fails with "A library
// uses an invalid Maven coordinate.".
Result<DownloadArtifact> library_artifact(const Library& library,
                                          std::string_view default_repository);
// The same with the Mojang library host as the default repository.
Result<DownloadArtifact> library_artifact(const Library& library);

// The native archive for this platform: the classifier named by `natives`
// under the platform's key (with "${arch}" replaced), looked up in
// `downloads.classifiers`; nothing when either is missing.
std::optional<DownloadArtifact> native_artifact(const Library& library,
                                                const RulePlatform& platform = host_rule_platform());

// The download of `artifact` below `root`: its `path`, or the last part of
// its `url`, passed through sanitize_game_relative_path.
Result<GameFileDownload> plan_library_download(const DownloadArtifact& artifact,
                                               const std::filesystem::path& root);

}  // namespace kelvo::gamefiles
