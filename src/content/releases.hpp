#pragma once
// `get_content_releases`: one page of a project's releases that fit a
// Minecraft version and loader, filtered by the provider. Modrinth answers
// the whole filtered list and the page is cut here; CurseForge pages itself.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "content/curseforge_records.hpp"
#include "content/modrinth_records.hpp"
#include "content/records.hpp"
#include "core/command.hpp"
#include "core/url.hpp"

namespace kelvo::content {

struct ReleaseQuery {
  std::string provider;
  std::string projectId;  // not tested: placed into the address as one path segment
  std::optional<std::string> contentType;  // absent: "mods"
  std::optional<std::string> gameVersion;
  std::optional<std::string> loader;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;  // 0 asks for 1, above 20 for 20
};

inline constexpr std::uint64_t kMaxReleasePage = 20;

Result<ContentReleasePage> get_content_releases(const AppHandle& app, const ReleaseQuery& q);

// The primary file of a release, else its first; null when it has none.
const ModrinthFile* chosen_modrinth_file(const ModrinthRelease& release);

std::vector<ContentRelease> map_modrinth_releases(const std::vector<ModrinthRelease>& releases,
                                                  std::uint64_t offset, std::uint64_t limit);
std::vector<ContentRelease> map_curseforge_files(const std::vector<CurseForgeFile>& files);

// The Modrinth filter values: "game_versions" and "loaders" as one-element
// JSON arrays, each left out when empty (and the loader when "vanilla").
void add_modrinth_release_filters(url::Params& params, const std::optional<std::string>& game_version,
                                  const std::optional<std::string>& loader);

}  // namespace kelvo::content
