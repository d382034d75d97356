// The CurseForge pack installer: the manifest, the projects and files asked
// for in batches of 50, every file CurseForge serves downloaded with its size
// and SHA-1 checked, a file it does not serve taken from its download-url
// lookup, else from an identical Modrinth copy, else from the player through
// the manual download queue; then the content metadata and the overrides.
//
// The API key goes with the two batch requests and the download-url lookup
// only, never to a file host or to Modrinth, and no request here follows a
// redirect (core/http also drops it on a hop to another host).
#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>

#include "core/endpoints.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "modpacks/curseforge_download_url.hpp"
#include "modpacks/identical_copy.hpp"
#include "modpacks/install/curseforge_manifest.hpp"
#include "modpacks/install/install.hpp"
#include "modpacks/install/install_manual_queue.hpp"
#include "modpacks/install/install_provider_records.hpp"
#include "modpacks/job_progress.hpp"
#include "modpacks/pack_limits.hpp"
#include "modpacks/provider_api.hpp"

namespace kelvo::modpacks {

namespace {

constexpr std::size_t kIdsPerBatch = 50;
constexpr std::chrono::seconds kBatchTimeout{60};

// A POST of ids to one of the batch endpoints, with the key.
http::Request batch_request(std::string_view path, std::string body, std::string_view key) {
  const std::string& base = endpoints::current().curseforge_api;
  http::Request r;
  r.method = "POST";
  r.url = base + std::string(path);
  if (auto host = api_host(base); !host.empty()) r.trusted_hosts.push_back(std::move(host));
  r.headers = {{"Content-Type", "application/json"}, {"x-api-key", std::string(key)}};
  r.body = std::move(body);
  r.max_body_bytes = kPackAnswerCap;
  r.connect_timeout = kBatchTimeout;
  r.stall_timeout = kBatchTimeout;
  r.total_timeout = kBatchTimeout;
  r.accept_any_status = true;
  return r;
}

using Projects = std::map<std::uint64_t, CurseForgeProjectSummary>;
using Files = std::map<std::uint64_t, CurseForgeDownloadFile>;

// Projects for names, icons and pages; any failure of a batch only leaves
// its projects out.
Projects look_up_projects(const PackJob& job, std::string_view key, const std::vector<CurseForgeManifestFile>& entries) {
  std::set<std::uint64_t> ids;
  for (const auto& e : entries) ids.insert(e.projectID);
  const std::vector<std::uint64_t> sorted(ids.begin(), ids.end());
  Projects out;
  for (std::size_t begin = 0; begin < sorted.size(); begin += kIdsPerBatch) {
    const std::span<const std::uint64_t> run(sorted.data() + begin, std::min(kIdsPerBatch, sorted.size() - begin));
    auto answer = job.client.client.send(batch_request("/mods", write_curseforge_mods_request(run), key));
    if (!answer.has_value() || answer->status < 200 || answer->status >= 300) continue;
    auto projects = read_curseforge_mods_response(answer->body);
    if (!projects.has_value()) continue;
    for (auto& p : *projects) {
      const auto id = p.id;
      out.insert_or_assign(id, std::move(p));
    }
  }
  return out;
}

Result<Files> look_up_files(const PackJob& job, std::string_view key, const std::vector<CurseForgeManifestFile>& entries) {
  Files out;
  for (std::size_t begin = 0; begin < entries.size(); begin += kIdsPerBatch) {
    std::vector<std::uint64_t> run;
    for (std::size_t i = begin; i < std::min(entries.size(), begin + kIdsPerBatch); ++i) run.push_back(entries[i].fileID);
    auto answer = job.client.client.send(batch_request("/mods/files", write_curseforge_files_request(run), key));
    long status = 0;
    if (answer.has_value()) {
      status = answer->status;
    } else if (answer.error().kind == http::Failure::unreachable || answer.error().kind == http::Failure::untrusted) {
      return fail("CurseForge could not be reached.");
    } else {
      status = answer.error().status;  // the status came, the body did not (cut off, over the cap)
    }
    if (status != 0 && (status < 200 || status >= 300))
      return fail(fmt::format("CurseForge rejected the file list (HTTP {}).", status));
    if (!answer.has_value()) return fail("CurseForge returned an invalid file list.");
    auto files = read_curseforge_files_response(answer->body);
    if (!files.has_value()) return fail("CurseForge returned an invalid file list.");
    for (auto& f : *files) {
      const auto id = f.id;
      out.insert_or_assign(id, std::move(f));
    }
  }
  return out;
}

// The project's own page on the CurseForge site for a file, when its
// website address is one there (https, the site's host with or without the
// www prefix, nothing else in the authority).
std::optional<std::string> project_file_page(const CurseForgeProjectSummary& project, std::uint64_t file_id) {
  if (!project.website_url) return std::nullopt;
  std::string_view site = *project.website_url;
  while (site.ends_with('/')) site.remove_suffix(1);
  auto parsed = url::parse(site);
  auto own = url::parse(endpoints::current().curseforge_minecraft_site);
  if (!parsed.has_value() || !own.has_value()) return std::nullopt;
  std::string bare = own->host;
  if (bare.starts_with("www.")) bare.erase(0, 4);
  const bool host_ok = parsed->host == bare || parsed->host == "www." + bare;
  if (parsed->scheme != "https" || !host_ok || parsed->has_userinfo || (parsed->port != 0 && parsed->port != 443))
    return std::nullopt;
  return fmt::format("{}/files/{}", site, file_id);
}

}  // namespace

Result<InstalledModpackSummary> install_curseforge_pack(const PackJob& job) {
  if (!text::is_valid_utf8(job.archive_path.native())) return fail("The archive path is invalid.");
  KELVO_ASSIGN_OR_RETURN(const std::string text, job.archive.read_entry_text(kCurseForgeManifestEntry));
  auto parsed = read_curseforge_manifest(text);
  if (!parsed.has_value()) {
    Error e("The CurseForge pack manifest is invalid.");
    e.add_context(parsed.error().message);
    return std::unexpected(std::move(e));
  }
  const CurseForgeManifest& manifest = *parsed;
  auto data = job.app.resolve_launcher_data_folder();
  const auto key = resolve_curseforge_api_key(data.has_value() ? *data : std::filesystem::path());
  // A key with a line break in it could split the request's headers; it is
  // never sent.
  if (!key || !is_sendable_header_value(*key))
    return fail(fmt::format("CurseForge installation needs an API key. {}", kCurseForgeKeyWhere));

  const auto required = required_curseforge_files(manifest);
  const Projects projects = look_up_projects(job, *key, required);
  KELVO_ASSIGN_OR_RETURN(const Files files, look_up_files(job, *key, required));

  const std::uint64_t total = std::max<std::uint64_t>(required.size(), 1);
  std::uint64_t done = 0;
  PackSizeTotal size_total;
  const std::string loader = select_curseforge_loader(manifest.minecraft.modLoaders);
  const std::string& game_version = manifest.minecraft.version;
  std::vector<CurseForgeManualFile> manual;
  std::vector<instances::InstalledContentMetadata> entries;

  for (const auto& entry : required) {
    // The launcher is closing: the rest of the pack is not fetched, and the
    // job's clean-up removes its staging folder.
    if (modpack_jobs_stopping(job.app)) return fail(std::string(kInstallCancelled));
    const auto found = files.find(entry.fileID);
    if (found == files.end()) return fail("CurseForge did not return a required modpack file.");
    const CurseForgeDownloadFile& file = found->second;
    const auto project_it = projects.find(entry.projectID);
    const CurseForgeProjectSummary* project = project_it == projects.end() ? nullptr : &project_it->second;
    KELVO_TRY(validate_curseforge_file_name(file.fileName));

    std::optional<std::string> address;
    if (file.downloadUrl && !text::trim(*file.downloadUrl).empty()) {
      address = file.downloadUrl;
    } else {
      KELVO_ASSIGN_OR_RETURN(address, fetch_curseforge_download_url(job.client.client, *key, entry.projectID, file.id));
    }
    const auto sha1 = file.sha1();
    const std::optional<std::string> icon =
        project != nullptr ? project->logo_thumbnail : std::optional<std::string>();
    const std::string shown_name = project != nullptr ? project->name : file_display_name(file.fileName);

    // One file into mods from `url`, checked against the given size and
    // digests, with its content entry.
    auto take = [&](const std::string& url, const std::string& name, std::uint64_t size,
                    std::optional<std::string> want_sha1, std::optional<std::string> want_sha512,
                    instances::InstalledContentMetadata content, std::string_view suffix) -> Status {
      KELVO_TRY(validate_curseforge_file_name(name));
      KELVO_TRY(size_total.add(size));
      const PackFileDownload download{job.staging / "mods" / name, url, std::max<std::uint64_t>(size, 1),
                                      std::move(want_sha1), std::move(want_sha512), job.staging, size};
      KELVO_ASSIGN_OR_RETURN(const std::uint64_t bytes, download_modpack_file(job.client, download));
      if (bytes != size) return fail("A downloaded modpack file has the wrong size.");
      entries.push_back(std::move(content));
      ++done;
      job.progress(pack_file_percent(done, total), installing_file_detail(done, total) + std::string(suffix));
      return ok();
    };

    const std::string file_id = std::to_string(file.id);
    if (address) {
      KELVO_TRY(take(*address, file.fileName, file.fileLength, sha1, std::nullopt,
                     {"mods", file.fileName, shown_name, file_id, "CurseForge", std::to_string(entry.projectID),
                      file_id, icon, false},
                     ""));
      continue;
    }
    job.progress(pack_file_percent(done, total, 92),
                 "Checking Modrinth for an identical copy of " + (project != nullptr ? project->name : file.fileName));
    if (sha1) {
      if (auto copy = lookup_identical_modrinth_file(job.client.client, *sha1, game_version, loader)) {
        auto hash_of = [&](const char* name) -> std::optional<std::string> {
          auto it = copy->file.hashes.find(name);
          return it == copy->file.hashes.end() ? std::nullopt : std::optional<std::string>(it->second);
        };
        KELVO_TRY(take(copy->file.url, copy->file.filename, copy->file.size, hash_of("sha1"), hash_of("sha512"),
                       {"mods", copy->file.filename, shown_name, copy->version.id, "Modrinth",
                        copy->version.project_id, copy->version.id, icon, false},
                       " (identical Modrinth fallback)"));
        continue;
      }
    }
    if (!sha1) return fail("CurseForge did not provide a checksum for a required manual file.");
    KELVO_ASSIGN_OR_RETURN(
        CurseForgeManualFile record,
        build_manual_curseforge_file(entry.projectID, file.id, project != nullptr ? project->name : file.fileName,
                                     file.fileName, file.fileLength, *sha1));
    if (project != nullptr)
      if (auto page = project_file_page(*project, file.id)) record.pageUrl = std::move(*page);
    KELVO_TRY(size_total.add(file.fileLength));
    manual.push_back(std::move(record));
    entries.push_back({"mods", file.fileName, project != nullptr ? project->name : file.fileName, file_id,
                       "CurseForge", std::to_string(entry.projectID), file_id, icon, false});
    ++done;
  }

  KELVO_TRY(wait_for_manual_curseforge_files(job.app, job.events, std::move(manual), job.download_id, manifest.name,
                                             job.staging));
  KELVO_TRY(record_staged_content(job.staging, entries));
  std::uint64_t extracted = 0;
  if (manifest.overrides) {
    KELVO_ASSIGN_OR_RETURN(const auto out, job.archive.extract_prefix(job.staging, *manifest.overrides, size_total));
    extracted = out.files;
  }
  return InstalledModpackSummary{manifest.name,
                                 manifest.version,
                                 game_version,
                                 loader,
                                 curseforge_loader_version(choose_curseforge_loader(manifest.minecraft.modLoaders)),
                                 done + extracted};
}

}  // namespace kelvo::modpacks
