/*
 * Resolves a game version to a Fabric launch profile with two dependent requests: the loader list
 * yields a loader, and its version forms the URL of the profile. Profile bytes, whether fetched or
 * taken from the kept file, go through the same parser. Only fetched bytes that parsed are written
 * back, so a malformed answer does not replace the kept copy.
 */
#include "gamefiles/loaders_fabric.hpp"

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/progress.hpp"
#include "core/url.hpp"

namespace kelvo::gamefiles {

namespace {
constexpr std::string_view kInvalidMetadata = "Minecraft returned invalid metadata.";

std::string trim_trailing_slash(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}
}  // namespace

Result<FabricLoaderVersion> choose_fabric_loader(std::span<const FabricLoaderEntry> entries) {
  if (entries.empty()) return fail(std::string(kFabricUnsupported));
  for (const auto& entry : entries) {
    if (entry.loader.stable) return entry.loader;
  }
  // The empty list has been refused above, so front() is valid here.
  return entries.front().loader;
}

std::string fabric_loader_list_url(std::string_view meta_base, std::string_view game_version) {
  return fmt::format("{}/v2/versions/loader/{}", trim_trailing_slash(meta_base),
                     url::percent_encode(game_version));
}

std::string fabric_profile_url(std::string_view meta_base, std::string_view game_version,
                               std::string_view loader_version) {
  // The loader version is encoded on its own and appended to the finished list URL; encoding the
  // joined text would encode the game version twice.
  return fmt::format("{}/profile/json",
                     fabric_loader_list_url(meta_base, game_version) + "/" +
                         url::percent_encode(loader_version));
}

namespace {

Result<std::string> fetch_fabric_profile(const GameDownloadClient& client, std::string_view game_version,
                                         std::string_view meta_base) {
  // A failed download is passed on unchanged, which lets resolve_fabric_profile test it with
  // is_unreachable_failure.
  KELVO_ASSIGN_OR_RETURN(
      auto list_bytes,
      fetch_game_download(client, fabric_loader_list_url(meta_base, game_version), kMetadataCap));
  auto list = read_fabric_loader_list(list_bytes);
  if (!list.has_value()) {
    Error e{std::string(kInvalidMetadata)};
    e.add_context("Fabric loader list: " + list.error().describe());
    return fail(std::move(e));
  }
  KELVO_ASSIGN_OR_RETURN(auto loader, choose_fabric_loader(*list));
  return fetch_game_download(client, fabric_profile_url(meta_base, game_version, loader.version), kMetadataCap);
}

}  // namespace

Result<VersionMetadata> resolve_fabric_profile(const GameDownloadClient& client,
                                               std::string_view game_version,
                                               events::EventSink& events,
                                               std::string_view progress_id,
                                               std::string_view meta_base,
                                               const std::filesystem::path* kept_profile) {
  progress::emit_download_progress(events, progress_id, 8, "Resolving Fabric Loader");

  auto profile_bytes = fetch_fabric_profile(client, game_version, meta_base);
  bool fetched = true;
  if (!profile_bytes.has_value()) {
    if (kept_profile == nullptr || !is_unreachable_failure(profile_bytes.error()))
      return fail(std::move(profile_bytes).error());
    auto kept = fs::read_capped(*kept_profile, kMetadataCap);
    // When the kept file cannot be read either, the caller gets the download's error, since that
    // is the first cause.
    if (!kept.has_value()) return fail(std::move(profile_bytes).error());
    profile_bytes = std::move(*kept);
    fetched = false;
  }
  // A kept copy is parsed afresh too, so a damaged one ends in the invalid metadata sentence even
  // when the service was unreachable.
  auto profile = read_version_metadata(*profile_bytes);
  if (!profile.has_value()) {
    Error e{std::string(kInvalidMetadata)};
    e.add_context("Fabric profile: " + profile.error().describe());
    return fail(std::move(e));
  }
  if (fetched && kept_profile != nullptr) {
    auto kept = fs::read_capped(*kept_profile, kMetadataCap);
    // Failing to store the copy is ignored: the profile is already parsed, and only a later
    // offline start depends on the file.
    if (!kept.has_value() || *kept != *profile_bytes) (void)fs::write_atomic(*kept_profile, *profile_bytes);
  }
  return std::move(*profile);
}

}  // namespace kelvo::gamefiles
