/*
 * Downloads the version manifest, reads it and returns its release ids, stopping at the first step
 * that fails; the second function only supplies the client and the current endpoints.
 */
#include "gamefiles/version_catalogue.hpp"

#include "core/endpoints.hpp"
#include "gamefiles/metadata_records.hpp"
#include "gamefiles/version_manifest.hpp"

namespace kelvo::gamefiles {

Result<std::vector<std::string>> list_release_versions(const GameDownloadClient& client,
                                                       std::string_view manifest_url,
                                                       const std::filesystem::path* installed_versions) {
  KELVO_ASSIGN_OR_RETURN(auto body, fetch_game_download(client, manifest_url, kMetadataCap));
  auto manifest = read_version_manifest(body);
  if (!manifest.has_value()) {
    return fail(refused_as("Minecraft returned invalid metadata.", manifest.error()));
  }
  // Reached only once the manifest has been read, so a failed download or an unreadable document
  // leaves the kept entries alone. It comes before the empty check, so it runs even when no
  // release is found.
  if (installed_versions != nullptr) forget_outdated_installed_references(*installed_versions, *manifest);
  auto ids = release_version_ids(*manifest);
  if (ids.empty()) return fail("Minecraft returned no release versions.");
  return ids;
}

Result<std::vector<std::string>> list_minecraft_versions(const std::filesystem::path* installed_versions) {
  const auto& endpoints = endpoints::current();
  return list_release_versions(make_version_catalogue_client(endpoints),
                               endpoints.version_manifest, installed_versions);
}

}  // namespace kelvo::gamefiles
