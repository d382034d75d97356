/*
 * Searches one provider for projects and maps the hits to the common `ContentProject` form.
 * `search_content` trims the query, settles the loader filter, page size and provider, then builds
 * that provider's own parameters, sends one request and passes the parsed answer to the matching
 * mapper. Offset and limit go to the provider in both cases, so nothing is cut here and the total
 * is the provider's own count. The mappers also shorten categories and build or choose the project
 * link.
 */
#include "content/search.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "content/provider.hpp"
#include "core/endpoints.hpp"
#include "core/text.hpp"

namespace kelvo::content {

namespace {

// The minimum keeps the end iterator within the vector: two items give both, none gives an empty
// list.
std::vector<std::string> first_three(const std::vector<std::string>& items) {
  return {items.begin(), items.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(3, items.size()))};
}

// An empty text counts as no filter, so a cleared field in the query does not narrow the search.
bool present(const std::optional<std::string>& s) { return s.has_value() && !s->empty(); }

}  // namespace

std::uint64_t whole_download_count(double count) {
  // Both tests must come before the cast, since converting a double that is not a number or does
  // not fit the integer type is undefined in C++. An ordinary value such as 1234.9 becomes 1234.
  if (std::isnan(count) || count <= 0) return 0;
  // The bound is 2^64, which a double holds exactly. The largest 64-bit integer is one less and
  // would round up to it, hence >= against this literal.
  if (count >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(count);
}

// Modrinth requires every group to match but only one entry within a group, so each filter gets a
// group of its own. Type "mod", version "1.20.1", no category and loader "Fabric" give
// [["project_type:mod"],["versions:1.20.1"],["categories:fabric"]].
std::string modrinth_facets(std::string_view project_type, const std::optional<std::string>& game_version,
                            const std::optional<std::string>& category, const std::optional<std::string>& loader) {
  json::Json facets = json::Json::array();
  auto group = [&](std::string text) { facets.push_back(json::Json::array({std::move(text)})); };
  group(fmt::format("project_type:{}", project_type));
  if (present(game_version)) group("versions:" + *game_version);
  if (present(category)) group("categories:" + *category);
  // Modrinth files loaders under its categories, so the loader uses the same prefix as the
  // category above, in lower case.
  if (present(loader)) group("categories:" + text::ascii_lower(*loader));
  return json::to_compact(facets);
}

std::vector<ContentProject> map_modrinth_search_hits(const std::vector<ModrinthProject>& hits,
                                                     std::string_view project_type) {
  const auto& site = endpoints::current().modrinth_site;
  std::vector<ContentProject> out;
  out.reserve(hits.size());
  for (const auto& h : hits) {
    ContentProject p;
    p.id = h.project_id;
    p.name = h.title;
    p.author = h.author;
    p.description = h.description;
    p.categories = first_three(h.display_categories);
    p.downloads = h.downloads;
    p.provider = "Modrinth";
    p.versions = h.versions;
    p.iconUrl = h.icon_url;
    // The project type serves as a path segment, so the link has the form site/mod/slug for a mod.
    p.projectUrl = fmt::format("{}/{}/{}", site, project_type, h.slug);
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<ContentProject> map_curseforge_search_hits(const std::vector<CurseForgeProject>& projects) {
  const auto& section = endpoints::current().curseforge_minecraft_site;
  std::vector<ContentProject> out;
  out.reserve(projects.size());
  for (const auto& c : projects) {
    ContentProject p;
    p.id = std::to_string(c.id);
    p.name = c.name;
    // Only the first author is shown; a project that lists none gets a fixed text.
    p.author = c.authors.empty() ? "Unknown" : c.authors.front();
    p.description = c.summary;
    p.categories = first_three(c.categories);
    p.downloads = whole_download_count(c.downloadCount);
    p.provider = "CurseForge";
    p.versions = c.latestFilesIndexes;
    p.iconUrl = c.logo;
    // A project without a link of its own points to the general Minecraft section instead.
    p.projectUrl = c.links.value_or(section);
    out.push_back(std::move(p));
  }
  return out;
}

Result<ContentSearchPage> search_content(const AppHandle& app, const SearchQuery& q) {
  const std::string query(text::trim(q.query));
  KELVO_ASSIGN_OR_RETURN(auto loader, content_loader_filter(q.contentType, q.loader));
  const std::uint64_t limit = std::clamp<std::uint64_t>(q.limit, 1, kMaxSearchPage);
  KELVO_ASSIGN_OR_RETURN(auto provider, parse_provider(q.provider));

  if (provider == Provider::modrinth) {
    KELVO_ASSIGN_OR_RETURN(auto project_type, modrinth_project_type(q.contentType));
    const std::string facets = modrinth_facets(project_type, q.gameVersion, q.category, loader);
    // Any other sort value, the empty one included, falls back to "downloads".
    const std::string index = (q.sort == "relevance" || q.sort == "updated" || q.sort == "newest") ? q.sort : "downloads";
    KELVO_ASSIGN_OR_RETURN(auto client, build_content_client());
    KELVO_ASSIGN_OR_RETURN(auto body, provider_get(client, provider, "/search",
                                                   {{"query", query},
                                                    {"facets", facets},
                                                    {"index", index},
                                                    {"offset", std::to_string(q.offset)},
                                                    {"limit", std::to_string(limit)}}));
    KELVO_ASSIGN_OR_RETURN(auto search, read_answer<ModrinthSearch>(provider, body, read_modrinth_search));
    return ContentSearchPage{map_modrinth_search_hits(search.hits, project_type), search.total_hits};
  }

  // A missing key is reported before the content type is matched to a class and before any
  // request.
  auto key = resolve_curseforge_api_key(app);
  if (!key) return fail(curseforge_browsing_not_configured_error());
  KELVO_ASSIGN_OR_RETURN(auto class_id, curseforge_class_id(q.contentType));
  // The offset is sent as an item index, not a page number: offset 40 with limit 20 asks for the
  // third page.
  url::Params params = {{"gameId", "432"},
                        {"classId", std::to_string(class_id)},
                        {"searchFilter", query},
                        {"sortField", std::to_string(curseforge_sort_field(q.sort))},
                        {"sortOrder", "desc"},
                        {"index", std::to_string(q.offset)},
                        {"pageSize", std::to_string(limit)}};
  if (present(q.gameVersion)) params.emplace_back("gameVersion", *q.gameVersion);
  // A loader CurseForge has no type for is left out, and the search then runs without a loader
  // filter.
  if (loader)
    if (auto type = curseforge_mod_loader_type(*loader)) params.emplace_back("modLoaderType", std::string(*type));
  KELVO_ASSIGN_OR_RETURN(auto client, build_content_client());
  KELVO_ASSIGN_OR_RETURN(auto body, provider_get(client, provider, "/mods/search", params, *key));
  KELVO_ASSIGN_OR_RETURN(auto search, read_answer<CurseForgeSearch>(provider, body, read_curseforge_search));
  return ContentSearchPage{map_curseforge_search_hits(search.data), search.pagination.totalCount};
}

}  // namespace kelvo::content
