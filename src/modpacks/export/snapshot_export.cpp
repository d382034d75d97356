/*
 * Turns an instance into a small shareable ZIP in the launcher's cache. The request is checked
 * first, then the instance is inspected under a repair lease, its content files are resolved to
 * pinned sources, and the manifest and configs are packed. Each phase feeds the next through
 * `inspection`, whose files end up in the manifest and whose configs go into the archive. The
 * first error ends the export; the archive is created only in the last phase, so earlier errors
 * have none to remove.
 */
#include "modpacks/export/snapshot_export.hpp"

#include <sys/stat.h>

#include <memory>
#include <optional>

#include <fmt/format.h>

#include "core/hash.hpp"
#include "core/text.hpp"
#include "diagnostics/repair_guard.hpp"
#include "instances/instance_dirs.hpp"
#include "instances/instance_record.hpp"
#include "modpacks/export/export_zip.hpp"
#include "modpacks/job_progress.hpp"
#include "servers/server_versions.hpp"

namespace kelvo::modpacks {

namespace stdfs = std::filesystem;


json::Json to_json(const CodeSnapshotExport& result) {
  json::Json out = json::Json::object();
  out["sourcePath"] = result.sourcePath;
  out["bytes"] = result.bytes;
  out["referencedFiles"] = result.referencedFiles;
  return out;
}

Result<std::uint64_t> build_code_snapshot(const stdfs::path& path, const KelvoPackManifest& manifest,
                                          const std::vector<SnapshotConfigFile>& configs) {
  // Until `finish` succeeds, an early return drops the writer, which removes its own file. After
  // that the file stays, even when it is refused for its size.
  auto writer = ZipWriter::create(path);
  if (!writer.has_value()) return fail("The code snapshot could not be created.");
  if (!writer->add_bytes(kKelvoPackManifestEntry, write_kelvo_pack_manifest_compact(manifest), ZipCompression::deflate,
                         kZipEpochDosTime)
           .has_value())
    return fail("The snapshot manifest could not be written.");
  for (const auto& config : configs)
    if (!writer->add_bytes("overrides/" + config.path, config.bytes, ZipCompression::deflate, kZipEpochDosTime)
             .has_value())
      return fail("A config entry could not be written.");
  if (!writer->finish().has_value()) return fail("The snapshot could not be finalized.");
  // Measured only now, because the compressed size is not known before the archive is closed.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return fail("The snapshot cannot be measured.");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The limit itself passes: 16,777,216 bytes are accepted, 16,777,217 are not.
  if (size > kCodeSnapshotLimit) return fail("The code snapshot exceeds 16 MB. Use Save to PC for this pack.");
  return size;
}

Result<CodeSnapshotExport> export_modpack_code_snapshot(AppHandle& app, const ExportRequest& request,
                                                        std::string_view job_id, const SnapshotExportOptions& options) {
  KELVO_TRY(servers::validate_version_and_loader(request.gameVersion, request.loader));
  // A name of exactly 100 and a version of exactly 80 still pass, and so does an empty version,
  // but not a blank name.
  if (text::trim(request.name).empty() || request.name.size() > 100 || request.version.size() > 80)
    return fail("Invalid snapshot name or version.");
  KELVO_ASSIGN_OR_RETURN(const stdfs::path instance, instances::resolve_contained_instance_dir(app, request.instanceId));

  events::EventSink& sink = app.events();
  const std::string job(job_id);
  SnapshotInspection inspection;
  {
    // No repair may change the files while they are hashed and read.
    KELVO_ASSIGN_OR_RETURN(const auto lease, diagnostics::ensure_no_repair_running(instance));
    // Two results are nested: the outer one tells whether the blocking run came back at all, the
    // inner one carries the inspection's own sentence. The lease ends with this block, so it is
    // not held during the network lookups.
    auto inspected = run_blocking_and_wait(app, [&] {
      return inspect_snapshot_instance(
          instance, [&] { report_pack_progress(sink, job, 5, "Reading exact content versions and checksums"); });
    });
    if (!inspected.has_value()) return fail("Snapshot inspection stopped unexpectedly.");
    if (!inspected->has_value()) return fail(std::move(*inspected).error());
    inspection = std::move(**inspected);
  }

  KELVO_ASSIGN_OR_RETURN(const SnapshotSourceClient client, build_snapshot_source_client());
  PinningOptions pinning;
  // Optional at this point: without a data folder the pinning still runs with that option unset.
  // The cache folder below does require it.
  if (auto data = app.resolve_launcher_data_folder(); data.has_value()) pinning.data_folder = data->string();
  pinning.progress = [&](std::uint8_t percent) {
    report_pack_progress(sink, job, percent, "Resolving pinned content sources");
  };
  pinning.time = options.pinning_time;
  // Has to come before the manifest takes `inspection.files` over, since the move leaves nothing
  // here to resolve.
  KELVO_TRY(resolve_snapshot_sources(client, inspection.files, pinning));

  KELVO_ASSIGN_OR_RETURN(KelvoPackManifest manifest, begin_pack_manifest(request, instance, 2));
  // Only the files are moved out; `inspection.configs` is still needed for packing.
  manifest.files = std::move(inspection.files);

  auto data = app.resolve_launcher_data_folder();
  if (!data.has_value()) return fail("The launcher cache is unavailable.");
  const stdfs::path cache = *data / kChatModpackFolder;
  std::error_code ec;
  stdfs::create_directories(cache, ec);
  if (ec || !stdfs::is_directory(cache, ec)) return fail("The snapshot cache is unavailable.");
  // A fresh name for each export, as the writer refuses a path that already exists.
  const stdfs::path path = cache / fmt::format("code-snapshot-{}.zip", hash::uuid_v4());

  report_pack_progress(sink, job, 85, "Packing manifest and configs only");
  // Capturing locals by reference works because the call waits for the packing to end.
  auto packed = run_blocking_and_wait(app, [&] { return build_code_snapshot(path, manifest, inspection.configs); });
  if (!packed.has_value()) return fail("Snapshot packing stopped unexpectedly.");
  if (!packed->has_value()) {
    // Needed for an archive that was finished and then found too large, which the writer no longer
    // removes. If the file is already gone, this does nothing.
    stdfs::remove(path, ec);
    return fail(std::move(*packed).error());
  }
  return CodeSnapshotExport{text::lossy_utf8(path.string()), **packed, manifest.files.size()};
}

}  // namespace kelvo::modpacks
