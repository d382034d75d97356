// The install and import jobs: checks, the staging folder, the pack kind,
// the hand-off to the format installers, the own format's steps, and the
// hand-over of the finished instance.
#include "modpacks/install/install.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "core/text.hpp"
#include "core/url.hpp"
#include "instances/content_sections.hpp"
#include "instances/file_copy.hpp"
#include "instances/instance_dirs.hpp"
#include "modpacks/export/snapshot_import.hpp"
#include "modpacks/install/content_folders.hpp"
#include "modpacks/install/curseforge_manifest.hpp"
#include "modpacks/install/install_manual_queue.hpp"
#include "modpacks/install/modrinth_index.hpp"
#include "modpacks/install/staging_folder.hpp"
#include "modpacks/job_progress.hpp"
#include "modpacks/pack_limits.hpp"

namespace kelvo::modpacks {

namespace stdfs = std::filesystem;

namespace {

// The extension as the import judges it: after the last '.' of the file
// name, none when the only dot comes first, ASCII lower-cased.
std::string lowered_extension(const stdfs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  const std::string ext = name.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return {};
  return text::ascii_lower(ext);
}

Status remove_archive_file(AppHandle& app, const stdfs::path& archive) {
  auto removed = run_blocking_and_wait(app, [archive] {
    std::error_code ec;
    stdfs::remove(archive, ec);
    return !ec;
  });
  if (!removed || !*removed) return fail("The temporary modpack archive could not be removed.");
  return ok();
}

// The own-pack steps of an import: format 1 extracts its overrides, format 2
// is a code snapshot.
Result<InstalledModpackSummary> install_own_pack(const PackJob& job, std::string_view manifest_text) {
  if (!text::is_valid_utf8(job.archive_path.native())) return fail("The archive path is invalid.");
  auto manifest = read_kelvo_pack_manifest(manifest_text);
  if (!manifest.has_value()) {
    Error e("The Kelvo pack manifest is invalid.");
    e.add_context(manifest.error().message);
    return std::unexpected(std::move(e));
  }
  if (manifest->formatVersion == 2) {
    auto data = job.app.resolve_launcher_data_folder();
    SnapshotImportJob snapshot{job.events, job.download_id, job.staging, job.archive_path,
                               data.has_value() ? *data : stdfs::path(), {}};
    // A CurseForge pin no host serves is fetched by the player through the
    // manual download queue, one file at a time.
    snapshot.manual = [&job](CurseForgeManualFile record, std::string_view title, const stdfs::path& folder) {
      return wait_for_manual_curseforge_files(job.app, job.events, {std::move(record)}, job.download_id, title, folder);
    };
    return import_code_snapshot(snapshot, *manifest);
  }
  auto filled = [](const std::string& s) { return !text::trim(s).empty(); };
  if (manifest->formatVersion != 1 || !filled(manifest->name) || !filled(manifest->gameVersion) ||
      !filled(manifest->loader))
    return fail("This Kelvo pack version is not supported.");
  PackSizeTotal total;
  KELVO_ASSIGN_OR_RETURN(const auto extracted, job.archive.extract_prefix(job.staging, "overrides", total));
  KELVO_TRY(record_own_pack_content(job.archive, job.staging));
  return InstalledModpackSummary{manifest->name,   manifest->version,       manifest->gameVersion,
                                 manifest->loader, manifest->loaderVersion, extracted.files};
}

// What a pack kind probe found: the entry's name and its text.
struct Probe {
  std::string_view entry;
  std::string text;
};

std::optional<Probe> probe_pack_kind(PackArchive* archive) {
  if (archive == nullptr) return std::nullopt;
  for (std::string_view entry : {kKelvoPackManifestEntry, kModrinthIndexEntry, kCurseForgeManifestEntry}) {
    auto text = archive->read_entry_text(entry);
    if (text.has_value()) return Probe{entry, std::move(*text)};
  }
  return std::nullopt;
}

struct Prepared {
  stdfs::path instance;
  StagingFolder staging;
};

// The preparation both jobs share once their own checks passed: the
// instances folder, nothing under the instance's name, the staging folder.
Result<Prepared> prepare(const AppHandle& app, std::string_view instance_id, StagingKind kind) {
  KELVO_ASSIGN_OR_RETURN(const stdfs::path instances, ensure_instances_folder(app));
  const stdfs::path instance = instances / std::string(instance_id);
  struct stat st {};
  if (::lstat(instance.c_str(), &st) == 0) return fail("An instance with this folder name already exists.");
  KELVO_ASSIGN_OR_RETURN(StagingFolder staging, StagingFolder::create(instances, instance_id, kind));
  return Prepared{instance, std::move(staging)};
}

// Deletes the archive, writes the record and hands the folder over.
Status finish_job(AppHandle& app, Prepared& prepared, const stdfs::path& archive,
                  const InstalledModpackSummary& summary, std::string_view label,
                  std::string_view rename_failure) {
  KELVO_TRY(remove_archive_file(app, archive));
  KELVO_TRY(write_pack_instance_record(prepared.staging.path(), summary, label));
  // The pack's files were written without a sync each: one flush of the
  // file system makes all of them durable before the folder takes the
  // instance's name, so an instance never appears with short files.
  if (auto synced = fs::sync_file_system(prepared.staging.path()); !synced.has_value()) {
    Error e{std::string(rename_failure)};
    e.add_context(synced.error().message);
    return std::unexpected(std::move(e));
  }
  return prepared.staging.commit(prepared.instance, rename_failure);
}

}  // namespace

void PackJob::progress(std::uint8_t percent, std::string_view detail) const {
  report_pack_progress(events, download_id, percent, detail);
}

Status validate_pack_instance_id(std::string_view instance_id) {
  return instances::validate_instance_folder_name(instance_id);
}

Result<stdfs::path> ensure_instances_folder(const AppHandle& app) {
  auto data = app.resolve_launcher_data_folder();
  if (!data.has_value()) return fail("The launcher data folder is unavailable.");
  const stdfs::path instances = *data / std::string(instances::kInstancesFolder);
  std::error_code ec;
  stdfs::create_directories(instances, ec);
  if (ec || !stdfs::is_directory(instances, ec)) return fail("The instances folder could not be created.");
  return instances;
}

std::string slug_to_display_name(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '-' || c == '_') c = ' ';
  return out;
}

std::string file_display_name(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  if (dot != std::string_view::npos && dot != 0) file_name = file_name.substr(0, dot);
  return slug_to_display_name(file_name);
}

Status record_own_pack_content(PackArchive& archive, const stdfs::path& staging) {
  const std::string entry = "overrides/" + std::string(instances::kContentMetadataFile);
  if (!archive.entry_opens(entry)) return ok();
  auto text = archive.read_entry_text(entry);
  if (!text.has_value()) return ok();
  auto document = instances::read_content_metadata(*text);
  if (!document.has_value()) return ok();
  // The pictures the window shows for content come from these hosts only.
  static const std::vector<std::string> kIconHosts = {"cdn.modrinth.com", "media.forgecdn.net"};
  std::vector<instances::InstalledContentMetadata> entries;
  for (auto& item : document->items) {
    auto folder = instances::content_section_folder(item.section);
    if (!folder.has_value() || !instances::validate_content_file_name(item.fileName).has_value() ||
        !instances::file_matches_content_section(item.section, item.fileName))
      continue;
    // An entry keeps naming its file after the player disabled or enabled
    // it (the key ignores a trailing ".disabled").
    std::string base = item.fileName;
    while (base.ends_with(".disabled")) base.resize(base.size() - 9);
    const auto there = [&](const std::string& name) {
      struct stat st {};
      const auto file = staging / std::string(*folder) / name;
      return ::lstat(file.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || (item.section == "worlds" && S_ISDIR(st.st_mode)));
    };
    if (base.empty() || !(there(base) || there(base + ".disabled"))) continue;
    item.hidden = false;
    if (item.iconUrl && !url::parse_trusted_https(*item.iconUrl, kIconHosts).has_value()) item.iconUrl.reset();
    entries.push_back(std::move(item));
  }
  return record_staged_content(staging, entries);
}

Status record_staged_content(const stdfs::path& staging,
                             const std::vector<instances::InstalledContentMetadata>& entries) {
  if (entries.empty()) return ok();
  instances::ContentMetadataDocument document = instances::load_content_metadata(staging);
  document.version = 1;
  for (const auto& e : entries) {
    instances::remove_content_by_key(document, e.section, e.fileName);
    document.items.push_back(e);
  }
  return instances::save_content_metadata(staging, document);
}

Result<InstalledModpackSummary> import_modpack_archive(AppHandle& app, std::string_view instance_id,
                                                       std::string_view source_path,
                                                       std::string_view download_id) {
  KELVO_TRY(validate_pack_instance_id(instance_id));
  const stdfs::path source(source_path);
  std::error_code ec;
  const auto status = stdfs::status(source, ec);
  if (ec || !stdfs::exists(status)) return fail("The selected modpack archive is unavailable.");
  const std::string ext = lowered_extension(source);
  const bool sized = stdfs::is_regular_file(status) && stdfs::file_size(source, ec) <= kPackArchiveLimit && !ec;
  if (!sized || (ext != "zip" && ext != "mrpack")) return fail("Choose a .mrpack or .zip archive smaller than 2 GB.");
  KELVO_ASSIGN_OR_RETURN(Prepared prepared, prepare(app, instance_id, StagingKind::importing));
  const stdfs::path staging = prepared.staging.path();
  const stdfs::path archive_path = staging / std::string(kPackArchiveFile);
  events::EventSink& sink = app.events();

  report_pack_progress(sink, download_id, kCopyingArchivePercent, kCopyingArchiveDetail);
  KELVO_TRY(create_modpack_content_folders(staging));
  // The picked file is copied, never moved, so the player's file stays as
  // it was; a FIFO or device under its name is refused without blocking.
  auto copied = run_blocking_and_wait(app, [source, archive_path] {
    return instances::copy_picked_file_new(source, archive_path, kPackArchiveLimit).has_value();
  });
  if (!copied || !*copied) return fail("The selected modpack archive could not be copied.");
  KELVO_ASSIGN_OR_RETURN(const PackDownloadClient client, build_modpack_download_client());
  report_pack_progress(sink, download_id, kReadingManifestPercent, kReadingManifestDetail);

  InstalledModpackSummary summary;
  std::string_view label;
  {
    auto opened = PackArchive::open(archive_path);
    std::optional<PackArchive> archive;
    if (opened.has_value()) archive.emplace(std::move(*opened));
    auto probe = probe_pack_kind(archive ? &*archive : nullptr);
    if (!probe) return fail("This archive is not a supported Kelvo, Modrinth or CurseForge modpack.");
    const PackJob job{app, sink, std::string(download_id), staging, archive_path, *archive, client};
    Result<InstalledModpackSummary> installed;
    if (probe->entry == kKelvoPackManifestEntry) {
      label = kKelvoPackLabel;
      installed = install_own_pack(job, probe->text);
    } else if (probe->entry == kModrinthIndexEntry) {
      label = kModrinthPackLabel;
      installed = install_modrinth_pack(job);
    } else {
      label = kCurseForgePackLabel;
      installed = install_curseforge_pack(job);
    }
    if (!installed.has_value()) return std::unexpected(std::move(installed).error());
    summary = std::move(*installed);
  }
  KELVO_TRY(finish_job(app, prepared, archive_path, summary, label,
                       "The imported modpack could not be added to the library."));
  report_pack_progress(sink, download_id, kDonePercent, kImportedDetail);
  return summary;
}

Result<InstalledModpackSummary> install_modpack(AppHandle& app, std::string_view instance_id,
                                                std::string_view provider, std::string_view download_url,
                                                std::string_view download_id) {
  KELVO_TRY(validate_pack_instance_id(instance_id));
  const std::string lowered = text::ascii_lower(provider);
  if (lowered != "curseforge" && lowered != "modrinth") return fail("This modpack provider is not supported.");
  KELVO_ASSIGN_OR_RETURN(Prepared prepared, prepare(app, instance_id, StagingKind::installing));
  const stdfs::path staging = prepared.staging.path();
  const stdfs::path archive_path = staging / std::string(kPackArchiveFile);
  events::EventSink& sink = app.events();

  report_pack_progress(sink, download_id, kDownloadingArchivePercent, kDownloadingArchiveDetail);
  KELVO_TRY(create_modpack_content_folders(staging));
  KELVO_ASSIGN_OR_RETURN(const PackDownloadClient client, build_modpack_download_client());
  // Streamed to the archive file as it arrives (within the 2 GiB cap), so a
  // large pack is never held whole in memory.
  KELVO_TRY(download_modpack_archive(client, archive_path, download_url, staging));
  if (modpack_jobs_stopping(app)) return fail(std::string(kInstallCancelled));
  report_pack_progress(sink, download_id, kReadingManifestPercent, kReadingManifestDetail);

  InstalledModpackSummary summary;
  {
    KELVO_ASSIGN_OR_RETURN(PackArchive archive, PackArchive::open(archive_path));
    const PackJob job{app, sink, std::string(download_id), staging, archive_path, archive, client};
    // The provider decides; the archive's entries are not probed.
    KELVO_ASSIGN_OR_RETURN(summary, lowered == "modrinth" ? install_modrinth_pack(job) : install_curseforge_pack(job));
  }
  report_pack_progress(sink, download_id, kFinalizingPercent, kFinalizingDetail);
  KELVO_TRY(finish_job(app, prepared, archive_path, summary, provider,
                       "The completed modpack could not be added to the library."));
  report_pack_progress(sink, download_id, kDonePercent, kInstalledDetail);
  return summary;
}

}  // namespace kelvo::modpacks
