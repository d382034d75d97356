#pragma once
// `search_content`: one page of projects from Modrinth or CurseForge, one
// provider request per call.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "content/curseforge_records.hpp"
#include "content/modrinth_records.hpp"
#include "content/records.hpp"
#include "core/command.hpp"

namespace kelvo::content {

struct SearchQuery {
  std::string provider;
  std::string contentType;
  std::string query;
  std::optional<std::string> gameVersion;
  std::optional<std::string> category;
  std::optional<std::string> loader;
  std::string sort;
  std::uint64_t offset = 0;
  std::uint64_t limit = 0;  // 0 asks for 1, above 50 for 50
};

inline constexpr std::uint64_t kMaxSearchPage = 50;

Result<ContentSearchPage> search_content(const AppHandle& app, const SearchQuery& q);

std::vector<ContentProject> map_modrinth_search_hits(const std::vector<ModrinthProject>& hits,
                                                     std::string_view project_type);
std::vector<ContentProject> map_curseforge_search_hits(const std::vector<CurseForgeProject>& projects);

// The facet list Modrinth is sent, as compact JSON ([["project_type:mod"],…]).
std::string modrinth_facets(std::string_view project_type, const std::optional<std::string>& game_version,
                            const std::optional<std::string>& category, const std::optional<std::string>& loader);

// A CurseForge download count as a whole number: fraction cut, negative or
// not a number 0, beyond 64 bits the largest value.
std::uint64_t whole_download_count(double count);

}  // namespace kelvo::content
