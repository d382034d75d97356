/*
 * Fetches one page of a project's releases and maps it to the common `ContentRelease` form.
 * `get_content_releases` settles the loader filter, page size and provider first, then follows one
 * of two paths. For Modrinth it sends the filters, reads the full answer and lets the mapper cut
 * the page; for CurseForge it sends offset and page size along and maps all that comes back. The
 * file choice and the filter builder are also used by the install resolution, so a change to them
 * affects both.
 */
#include "content/releases.hpp"

#include <algorithm>

#include "content/provider.hpp"
#include "core/text.hpp"

namespace kelvo::content {

// The result points into `release.files`, so it holds only as long as the release lives and its
// file list is left alone.
const ModrinthFile* chosen_modrinth_file(const ModrinthRelease& release) {
  for (const auto& f : release.files)
    if (f.primary) return &f;
  return release.files.empty() ? nullptr : &release.files.front();
}

// Cuts the page while mapping. With 45 releases and a limit of 20, offset 20 gives items 20 to 39,
// offset 40 gives the last five, and offset 45 or more gives an empty page.
std::vector<ContentRelease> map_modrinth_releases(const std::vector<ModrinthRelease>& releases,
                                                  std::uint64_t offset, std::uint64_t limit) {
  std::vector<ContentRelease> out;
  for (std::uint64_t i = offset; i < releases.size() && out.size() < limit; ++i) {
    const auto& r = releases[i];
    ContentRelease c;
    c.id = r.id;
    c.displayName = r.name;
    c.versionNumber = r.version_number;
    c.gameVersions = r.game_versions;
    c.loaders = r.loaders;
    c.dependencyCount = r.dependencies.size();
    // A release without files is still listed, with an empty file name, no address and size 0.
    if (const ModrinthFile* f = chosen_modrinth_file(r)) {
      c.fileName = f->filename;
      c.downloadUrl = f->url;
      c.fileSize = f->size;
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<ContentRelease> map_curseforge_files(const std::vector<CurseForgeFile>& files) {
  std::vector<ContentRelease> out;
  out.reserve(files.size());
  for (const auto& f : files) {
    ContentRelease c;
    c.id = std::to_string(f.id);
    c.displayName = f.displayName;
    c.versionNumber = f.fileName;
    c.gameVersions = f.gameVersions;
    // Loader names arrive mixed in with the game versions. They are copied out here and also stay
    // in `gameVersions`.
    for (const auto& v : f.gameVersions)
      if (is_loader_name(v)) c.loaders.push_back(v);
    c.dependencyCount = f.dependencies.size();
    c.fileName = f.fileName;
    c.downloadUrl = f.downloadUrl;
    c.fileSize = f.fileLength;
    out.push_back(std::move(c));
  }
  return out;
}

// The values are JSON text, not bare words: "1.20.1" is sent as ["1.20.1"] and the loader "Fabric"
// as ["fabric"].
void add_modrinth_release_filters(url::Params& params, const std::optional<std::string>& game_version,
                                  const std::optional<std::string>& loader) {
  if (game_version && !game_version->empty())
    params.emplace_back("game_versions", json::to_compact(json::Json::array({*game_version})));
  if (loader && !loader->empty() && !text::ascii_iequals(*loader, "vanilla"))
    params.emplace_back("loaders", json::to_compact(json::Json::array({text::ascii_lower(*loader)})));
}

Result<ContentReleasePage> get_content_releases(const AppHandle& app, const ReleaseQuery& q) {
  KELVO_ASSIGN_OR_RETURN(auto loader, content_loader_filter(q.contentType.value_or("mods"), q.loader));
  const std::uint64_t limit = std::clamp<std::uint64_t>(q.limit, 1, kMaxReleasePage);
  KELVO_ASSIGN_OR_RETURN(auto provider, parse_provider(q.provider));
  // One path segment whatever the id holds: a "/" or "?" in it cannot
  // reach another endpoint.
  const std::string segment = url::percent_encode(q.projectId);

  if (provider == Provider::modrinth) {
    KELVO_ASSIGN_OR_RETURN(auto client, build_content_client());
    url::Params params;
    add_modrinth_release_filters(params, q.gameVersion, loader);
    KELVO_ASSIGN_OR_RETURN(auto body, provider_get(client, provider, "/project/" + segment + "/version", params));
    KELVO_ASSIGN_OR_RETURN(auto releases,
                           read_answer<std::vector<ModrinthRelease>>(provider, body, read_modrinth_releases));
    // The total is the size of the whole filtered list, before the cut, so the last five of 45
    // releases still come with a total of 45.
    return ContentReleasePage{map_modrinth_releases(releases, q.offset, limit), releases.size()};
  }

  // Without a key the call ends here, before a client is built or a request sent.
  auto key = resolve_curseforge_api_key(app);
  if (!key) return fail(curseforge_browsing_not_configured_error());
  KELVO_ASSIGN_OR_RETURN(auto client, build_content_client());
  url::Params params = {{"index", std::to_string(q.offset)}, {"pageSize", std::to_string(limit)}};
  if (q.gameVersion && !q.gameVersion->empty()) params.emplace_back("gameVersion", *q.gameVersion);
  // A loader with no CurseForge type adds no parameter, so the list is then not narrowed by
  // loader.
  if (loader)
    if (auto type = curseforge_mod_loader_type(*loader)) params.emplace_back("modLoaderType", std::string(*type));
  KELVO_ASSIGN_OR_RETURN(auto body, provider_get(client, provider, "/mods/" + segment + "/files", params, *key));
  KELVO_ASSIGN_OR_RETURN(auto files, read_answer<CurseForgeFiles>(provider, body, read_curseforge_files));
  return ContentReleasePage{map_curseforge_files(files.data), files.pagination.totalCount};
}

}  // namespace kelvo::content
