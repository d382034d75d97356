// The Modrinth pack installer: the index, the projects' titles and icons
// (50 at a time), every client file downloaded and verified in index order,
// the content metadata, then "overrides" and "client-overrides".
#include <algorithm>
#include <map>
#include <set>

#include "core/endpoints.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "modpacks/install/install.hpp"
#include "modpacks/install/install_manual_queue.hpp"
#include "modpacks/install/install_provider_records.hpp"
#include "modpacks/install/modrinth_index.hpp"
#include "modpacks/job_progress.hpp"
#include "modpacks/pack_limits.hpp"
#include "modpacks/pack_paths.hpp"
#include "modpacks/provider_api.hpp"

namespace kelvo::modpacks {

namespace {

constexpr std::size_t kProjectsPerLookup = 50;
constexpr std::chrono::seconds kLookupTimeout{30};

using Projects = std::map<std::string, ModrinthProjectSummary, std::less<>>;

// Titles and icons of the pack's projects. A group that fails in any way
// is set aside silently: its files are named after themselves.
Projects look_up_projects(const PackJob& job, const ModrinthIndex& index) {
  // The set drops repeated projects and sorts the ids, so a project with several files in the pack
  // is asked for once. Only the first download address counts, because the installer fetches from
  // that one and parses it again to find the project in this map.
  std::set<std::string> ids;
  for (const auto& file : index.files) {
    if (file.downloads.empty()) continue;
    if (auto parsed = parse_modrinth_cdn_url(file.downloads.front())) ids.insert(parsed->project_id);
  }
  Projects out;
  const std::vector<std::string> sorted(ids.begin(), ids.end());
  // With 120 distinct ids the groups are 0 to 50, 50 to 100 and 100 to 120; std::min keeps the
  // last end inside the vector. With no ids the loop does not run and no request is sent.
  for (std::size_t begin = 0; begin < sorted.size(); begin += kProjectsPerLookup) {
    const auto end = std::min(sorted.size(), begin + kProjectsPerLookup);
    const json::Json group(std::vector<std::string>(sorted.begin() + begin, sorted.begin() + end));
    auto request = provider_get(endpoints::current().modrinth_api, "/projects", {{"ids", json::to_compact(group)}},
                                kLookupTimeout);
    request.max_body_bytes = kPackAnswerCap;
    auto answer = job.client.client.send(request);
    // Skips this group alone: titles from earlier groups stay in the map and later groups are
    // still asked for.
    if (!answer.has_value() || answer->status < 200 || answer->status >= 300) continue;
    auto projects = read_modrinth_project_summaries(answer->body);
    if (!projects.has_value()) continue;
    for (auto& p : *projects) {
      // The key is copied out first because the summary that holds it is moved into the map by the
      // next statement.
      std::string id = p.id;
      out.insert_or_assign(std::move(id), std::move(p));
    }
  }
  return out;
}

// The content section and file name of a pack path, when it lies in one.
struct Placed {
  // A view is enough here because it points at a string literal in the static table of
  // content_place. The file name has to be an owned copy, since the path it is cut from is a local
  // of that function.
  std::string_view section;
  std::string file_name;
};
// Backslashes are turned into slashes first, so "mods\extra\a.jar" gives section "mods" and file
// name "a.jar": folders below the section are dropped. "shaderpacks/b.zip" lands in the section
// named "shaders". "config/c.toml" and a bare "mods/" give nothing.
std::optional<Placed> content_place(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  static constexpr std::pair<std::string_view, std::string_view> kSections[] = {
      {"mods/", "mods"}, {"resourcepacks/", "resourcepacks"}, {"shaderpacks/", "shaders"}, {"datapacks/", "datapacks"}};
  for (const auto& [prefix, section] : kSections) {
    if (!path.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(path).substr(prefix.size());
    const auto slash = rest.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
    if (name.empty()) return std::nullopt;
    return Placed{section, std::string(name)};
  }
  return std::nullopt;
}

}  // namespace

// Works in order and stops at the first failure: read the index, look up titles, download, record
// the content, extract the overrides. This function does not clean up job.staging, so a failure
// halfway returns with the files fetched so far still in it.
Result<InstalledModpackSummary> install_modrinth_pack(const PackJob& job) {
  if (!text::is_valid_utf8(job.archive_path.native())) return fail("The archive path is invalid.");
  KELVO_ASSIGN_OR_RETURN(const std::string text, job.archive.read_entry_text(kModrinthIndexEntry));
  auto parsed = read_modrinth_index(text);
  if (!parsed.has_value()) {
    // The fixed sentence is the error's message, and the parser's own wording travels along only
    // as context.
    Error e("The Modrinth pack index is invalid.");
    e.add_context(parsed.error().message);
    return std::unexpected(std::move(e));
  }
  const ModrinthIndex& index = *parsed;
  auto game_version = index.dependency("minecraft");
  if (!game_version) return fail("The modpack does not declare a Minecraft version.");
  const std::string loader = detect_modrinth_loader(index.dependencies);

  const Projects projects = look_up_projects(job, index);
  // Counts with the same for_client filter as the download loop, so the last file reports
  // installed equal to to_install.
  std::uint64_t to_install = 0;
  for (const auto& file : index.files)
    if (file.for_client()) ++to_install;
  to_install = std::max<std::uint64_t>(to_install, 1);

  // One running total serves the whole install: the loop adds each declared download size, and
  // both extract_prefix calls receive the same object. A fresh total per step would let each step
  // use up the limits on its own.
  PackSizeTotal total;
  std::vector<instances::InstalledContentMetadata> entries;
  std::uint64_t installed = 0;
  for (const auto& file : index.files) {
    if (!file.for_client()) continue;
    // The launcher is closing: the rest of the pack is not fetched.
    if (modpack_jobs_stopping(job.app)) return fail(std::string(kInstallCancelled));
    if (!is_plain_pack_path(file.path)) return fail("The Modrinth pack contains an unsafe file path.");
    // A download may not stand in for the launcher's own files either (a
    // content list read back below would carry the pack's hidden entries).
    if (const auto resolved = resolve_entry_path(file.path); !resolved || is_launcher_bookkeeping_path(*resolved))
      return fail("The Modrinth pack contains an unsafe file path.");
    // Added before the fetch, so a file whose size the total refuses is not downloaded. Counting
    // the declared size is sound because the byte count is compared with it after the download.
    KELVO_TRY(total.add(file.fileSize));
    if (file.downloads.empty()) return fail("A required Modrinth file has no download URL.");
    // On Linux a backslash is an ordinary file name character. Without this, "mods\a.jar" would
    // become one oddly named file in the staging root, while content_place would still record it
    // under "mods".
    std::string relative = file.path;
    std::replace(relative.begin(), relative.end(), '\\', '/');
    // For a declared size of 0 the third member is raised to 1 while the last one keeps the exact
    // 0. The comparison below still demands that 0 bytes arrived.
    PackFileDownload download{job.staging / relative,
                              file.downloads.front(),
                              std::max<std::uint64_t>(file.fileSize, 1),
                              file.hash("sha1"),
                              file.hash("sha512"),
                              job.staging,
                              file.fileSize};
    KELVO_ASSIGN_OR_RETURN(const std::uint64_t bytes, download_modpack_file(job.client, download));
    if (bytes != file.fileSize) return fail("A downloaded Modrinth file has the wrong size.");

    const auto place = content_place(file.path);
    const auto ids = parse_modrinth_cdn_url(file.downloads.front());
    // A file outside the four sections, or one whose address yields no project and version ids, is
    // still installed and counted; it just gets no metadata entry.
    if (place && ids) {
      // A miss means the lookup group failed or the answer lacked the project. The entry is then
      // titled from its file name and has no icon, but keeps its ids.
      const auto project = projects.find(ids->project_id);
      const bool known = project != projects.end();
      entries.push_back(instances::InstalledContentMetadata{
          std::string(place->section), place->file_name,
          known ? project->second.title : file_display_name(place->file_name), ids->version_id, "Modrinth",
          ids->project_id, ids->version_id, known ? project->second.icon_url : std::nullopt, false});
    }
    ++installed;
    job.progress(pack_file_percent(installed, to_install), installing_file_detail(installed, to_install));
  }
  KELVO_TRY(record_staged_content(job.staging, entries));
  // The order matters when a path is in both folders: "client-overrides" holds the client's own
  // variant and has to be applied after the general one.
  for (std::string_view prefix : {"overrides", "client-overrides"}) {
    KELVO_ASSIGN_OR_RETURN(const auto extracted, job.archive.extract_prefix(job.staging, prefix, total));
    // Override files join the final count but not the progress total: 10 downloads with 4 and 1
    // extracted files return 15, while progress ended at 10 of 10.
    installed += extracted.files;
  }
  return InstalledModpackSummary{index.name, index.versionId, *game_version, loader,
                                 modrinth_loader_version(index.dependencies), installed};
}

}  // namespace kelvo::modpacks
