/*
 * Fetches one project from its provider and maps it to the record shown in the window. The id and
 * provider are checked before any request; each answer then passes through read_answer into a
 * provider record, and a mapping function that sends no requests builds the result. Both mappers
 * cut the body to the same limit and name its format, markdown or html, so the receiver knows how
 * to treat the text.
 */
#include "content/detail.hpp"

#include <fmt/format.h>

#include "content/provider.hpp"
#include "core/endpoints.hpp"
#include "core/text.hpp"

namespace kelvo::content {

namespace {

// Fits Modrinth gallery pictures and CurseForge screenshots alike, as it needs only url, title and
// description.
template <class Picture>
std::vector<ContentMedia> media_of(const std::vector<Picture>& pictures) {
  std::vector<ContentMedia> out;
  for (const auto& p : select_gallery_images(pictures, kMaxGalleryPictures))
    out.push_back(ContentMedia{p.url, p.title, p.description});
  return out;
}

}  // namespace

// A name of blanks counts as missing: name "  " with id "MIT" gives "MIT".
std::optional<std::string> modrinth_license_text(const std::optional<ModrinthLicense>& license) {
  if (!license) return std::nullopt;
  if (license->name && !text::trim(*license->name).empty()) return license->name;
  return license->id;
}

ContentProjectDetail map_modrinth_project_detail(const ModrinthProjectDetail& project) {
  ContentProjectDetail d;
  d.body = text::cut_scalars(project.body, kMaxBodyCharacters);
  d.bodyFormat = "markdown";
  d.media = media_of(project.gallery);
  d.license = modrinth_license_text(project.license);
  d.updated = project.updated;
  d.sourceUrl = fmt::format("{}/{}/{}", endpoints::current().modrinth_site, project.project_type, project.id);
  return d;
}

// CurseForgeProject holds no licence, so d.license stays unset. Without a website link, sourceUrl
// falls back to the general Minecraft page.
ContentProjectDetail map_curseforge_project_detail(const CurseForgeProject& project, std::string_view description) {
  ContentProjectDetail d;
  d.body = text::cut_scalars(description, kMaxBodyCharacters);
  d.bodyFormat = "html";
  d.media = media_of(project.screenshots);
  d.updated = project.dateModified;
  d.sourceUrl = project.links.value_or(endpoints::current().curseforge_minecraft_site);
  return d;
}

Result<ContentProjectDetail> get_content_project_detail(const AppHandle& app, std::string_view provider_text,
                                                        std::string_view project_id) {
  // The id is joined to the request paths below as it stands, so this check must come first.
  if (!is_catalogue_id(project_id)) return fail(invalid_project_error());
  KELVO_ASSIGN_OR_RETURN(auto provider, parse_provider(provider_text));
  const std::string id(project_id);
  if (provider == Provider::modrinth) {
    KELVO_ASSIGN_OR_RETURN(auto client, build_content_client());
    KELVO_ASSIGN_OR_RETURN(auto body, provider_get(client, provider, "/project/" + id));
    KELVO_ASSIGN_OR_RETURN(auto project,
                           read_answer<ModrinthProjectDetail>(provider, body, read_modrinth_project_detail));
    return map_modrinth_project_detail(project);
  }
  // Only CurseForge needs a key; without one the call ends before a client is built.
  auto key = resolve_curseforge_api_key(app);
  if (!key) return fail(curseforge_browsing_not_configured_error());
  KELVO_ASSIGN_OR_RETURN(auto client, build_content_client());
  KELVO_ASSIGN_OR_RETURN(auto body, provider_get(client, provider, "/mods/" + id, {}, *key));
  KELVO_ASSIGN_OR_RETURN(auto project,
                         read_answer<CurseForgeProject>(provider, body, read_curseforge_project_response));
  // If the description cannot be fetched or read, the whole detail fails, even though the project
  // was already read.
  KELVO_ASSIGN_OR_RETURN(auto described, provider_get(client, provider, "/mods/" + id + "/description", {}, *key));
  KELVO_ASSIGN_OR_RETURN(auto description,
                         read_answer<std::string>(provider, described, read_curseforge_description_response));
  return map_curseforge_project_detail(project, description);
}

}  // namespace kelvo::content
