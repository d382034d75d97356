/*
 * Installs a code snapshot into a staging folder. The manifest is checked first, then the
 * archive's configs are validated and written, and then each pinned file is fetched in manifest
 * order and checked against its pin. A Modrinth pin needs an address from its version; a
 * CurseForge pin tries several sources and falls back to a file supplied by the player. The
 * content list is saved last, once all files are in place. The first error ends the import and
 * leaves what was already written in staging.
 */
#include "modpacks/export/snapshot_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cstdio>

#include <memory>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/endpoints.hpp"
#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "instances/content_metadata.hpp"
#include "modpacks/curseforge_download_url.hpp"
#include "modpacks/export/snapshot_inspect.hpp"
#include "modpacks/export/snapshot_match.hpp"
#include "modpacks/export/snapshot_sources.hpp"
#include "modpacks/identical_copy.hpp"
#include "modpacks/job_progress.hpp"
#include "modpacks/pack_downloads.hpp"
#include "modpacks/provider_api.hpp"

namespace kelvo::modpacks {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kUnexpected = "The snapshot contains unexpected embedded files.";
constexpr std::string_view kUnsafeConfig = "The snapshot contains an unsafe or duplicate config path.";
constexpr std::string_view kOverrides = "overrides/";

// Discards instead of closing: the archive is only read, so there is nothing to write back.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
// Entry handles are declared after the archive's and so are closed before it.
struct EntryCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Unix tools keep the file mode in the upper 16 bits: 0xA1FF0000 shifts down to 0120777, whose
// type bits 0120000 mean a symbolic link. An entry from another system, or one whose attributes
// cannot be read, counts as no link.
bool is_symlink_entry(zip_t* zip, zip_uint64_t index) {
  zip_uint8_t system = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(zip, index, 0, &system, &attributes) != 0) return false;
  return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & 0170000) == 0120000;
}

// The pin's content record: section as the content list names it, the
// file name as installed, a name without ".disabled" and ".jar".
instances::InstalledContentMetadata content_entry(const SnapshotFile& pin) {
  // "mods/a.jar.disabled" gives section "mods", file name "a.jar.disabled" and name "a". Only the
  // first slash splits, so "mods/x/a.jar" keeps "x/a.jar" as its file name.
  const auto slash = pin.path.find('/');
  const std::string section = pin.path.substr(0, slash);
  instances::InstalledContentMetadata e;
  // The pack's folder is called "shaderpacks", while the content list files the same things under
  // "shaders".
  e.section = section == "shaderpacks" ? "shaders" : section;
  e.fileName = pin.path.substr(slash + 1);
  std::string_view name = e.fileName;
  while (name.ends_with(".disabled")) name.remove_suffix(9);
  while (name.ends_with(".jar")) name.remove_suffix(4);
  e.name = std::string(name);
  e.version = pin.releaseId;
  e.source = pin.provider;
  e.projectId = pin.projectId;
  e.releaseId = pin.releaseId;
  return e;
}

// Looks the version up by its pinned id and takes the URL from the answer. Both ids are compared
// again, so an answer for another version or project is refused even if a file in it matched.
Result<std::string> modrinth_address(const SnapshotSourceClient& client, const SnapshotFile& pin) {
  auto request = snapshot_api_request("GET", endpoints::current().modrinth_api, "/version/" + pin.releaseId,
                                      kSnapshotRequestTimeout);
  KELVO_ASSIGN_OR_RETURN(const json::Document doc,
                         read_provider_metadata(client.http().send(request),
                                                "The pinned Modrinth version could not be reached."));
  auto match = parse_pinned_modrinth_version(pin, doc.root());
  if (!match.has_value() || match->version_id != pin.releaseId || match->project_id != pin.projectId)
    return fail("The pinned Modrinth file no longer matches this code's checksums. Nothing was substituted.");
  return std::move(match->url);
}

// The address of a CurseForge pin, or nothing when only the player can
// fetch it.
Result<std::optional<std::string>> curseforge_address(const SnapshotSourceClient& client, const SnapshotImportJob& job,
                                                      const KelvoPackManifest& manifest, const SnapshotFile& pin) {
  // Checked before any request, because the key travels in a header and every CurseForge lookup
  // here needs it.
  const auto key = resolve_curseforge_api_key(job.data_folder);
  if (!key.has_value() || !is_sendable_header_value(*key))
    return fail(
        fmt::format("This code needs CurseForge access: add a CurseForge API key as \"curseforgeApiKey\" to the "
                    "launcher settings file kelvo-settings.json in the launcher's data folder or set "
                    "CURSEFORGE_API_KEY, or ask the sender to use matching Modrinth catalog files."));
  auto request = snapshot_api_request("GET", endpoints::current().curseforge_api,
                                      fmt::format("/mods/{}/files/{}", pin.projectId, pin.releaseId),
                                      kSnapshotRequestTimeout);
  request.headers.emplace_back("x-api-key", *key);
  KELVO_ASSIGN_OR_RETURN(const json::Document doc,
                         read_provider_metadata(client.http().send(request),
                                                "The pinned CurseForge file could not be reached."));
  const auto data = doc.root().member("data");
  if (!data.has_value()) return fail("CurseForge did not return this file.");
  if (!parse_pinned_curseforge_file(pin, *data))
    return fail("The pinned CurseForge file differs from this snapshot. Nothing was substituted.");
  // CurseForge may return no URL for a file whose author does not allow outside downloads. A null
  // or blank value is treated like a missing one and leads on to the next sources.
  if (const auto url = data->member("downloadUrl"); url.has_value() && url->is_string()) {
    std::string address = url->as_string().value_or("");
    if (!text::trim(address).empty()) return std::optional<std::string>(std::move(address));
  }
  // The manifest check made sure both ids read as numbers.
  const std::uint64_t project = curseforge_pin_id(pin.projectId).value_or(0);
  const std::uint64_t file = curseforge_pin_id(pin.releaseId).value_or(0);
  // Second choice is the separate download address lookup, third a Modrinth copy with the same
  // SHA-1. An empty answer from both sends the caller to the manual path.
  KELVO_ASSIGN_OR_RETURN(auto address, fetch_curseforge_download_url(client.http(), *key, project, file));
  if (address.has_value()) return address;
  return find_identical_modrinth_copy(client.http(), pin.sha1, manifest.gameVersion, manifest.loader);
}

// A CurseForge pin only the player can fetch: the queue stages the file in
// a folder of its own inside the new instance (checking size and SHA-1),
// and it is taken only when its SHA-512 is the pin's too.
Status install_manual_pin(const SnapshotImportJob& job, const KelvoPackManifest& manifest, const SnapshotFile& pin,
                          const stdfs::path& target) {
  if (!job.manual)
    return fail("CurseForge does not allow this file to be downloaded automatically. Nothing was substituted.");
  // Lies inside staging so that the final rename stays on one file system, and has a random name
  // so that two manual pins never share a folder.
  const stdfs::path folder = job.staging / (".snapshot-manual-" + hash::uuid_v4());
  std::error_code ec;
  stdfs::create_directories(folder / "mods", ec);
  if (ec) return fail("Manual download staging is unavailable.");
  // Removes the folder on every way out. After a success the file has already been renamed away,
  // so only leftovers go.
  struct Cleanup {
    stdfs::path folder;
    ~Cleanup() {
      std::error_code ignored;
      stdfs::remove_all(folder, ignored);
    }
  } cleanup{folder};

  // The file is asked for under its enabled name: "mods/a.jar.disabled" becomes "a.jar", while
  // `target` keeps the ".disabled" ending.
  std::string_view name = pin.path;
  name.remove_prefix(name.rfind('/') + 1);
  while (name.ends_with(".disabled")) name.remove_suffix(9);
  const std::string file_name(name);
  KELVO_ASSIGN_OR_RETURN(auto record, build_manual_curseforge_file(curseforge_pin_id(pin.projectId).value_or(0),
                                                                   curseforge_pin_id(pin.releaseId).value_or(0),
                                                                   file_name, file_name, pin.size, pin.sha1));
  KELVO_TRY(job.manual(std::move(record), manifest.name, folder));

  // The file is expected under "mods" whatever section the pin belongs to; the rename below takes
  // it to its real place.
  const stdfs::path supplied = folder / "mods" / file_name;
  KELVO_ASSIGN_OR_RETURN(const HashedFile hashed, hash_snapshot_file(supplied));
  // Hex digits are compared without regard to case, since the two digests may be written
  // differently.
  if (hashed.size != pin.size || hashed.sha512.size() != pin.sha512.size() ||
      text::ascii_lower(hashed.sha512) != text::ascii_lower(pin.sha512))
    return fail("The selected manual file differs from this snapshot.");
  // No earlier step need have made this folder; the pin may be the first file of its section.
  stdfs::create_directories(target.parent_path(), ec);
  if (ec) return fail("The content directory could not be created.");
  if (::rename(supplied.c_str(), target.c_str()) != 0) return fail("The verified file could not be installed.");
  return ok();
}

}  // namespace

// Works in two passes: every entry is checked and its bytes are held in memory, and only then is
// anything written. A bad entry at the end of the archive therefore leaves no configs from the
// start of it. Answers the number of configs, without the manifest.
Result<std::uint64_t> read_code_snapshot_zip(const stdfs::path& archive, const stdfs::path& staging) {
  // Opened once and checked through the descriptor, so the file that is measured is the one libzip
  // parses. Without O_NONBLOCK, opening a FIFO would wait for a writer.
  fs::UniqueFd fd(::open(archive.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return fail("The snapshot is unavailable.");
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("The snapshot cannot be checked.");
  if (static_cast<std::uint64_t>(st.st_size) > kSnapshotArchiveLimit) return fail("The code snapshot exceeds 16 MB.");
  int code = 0;
  // libzip takes the descriptor only when this succeeds. On failure `fd` still owns and closes it,
  // so the release has to wait until after the check.
  std::unique_ptr<zip_t, ZipCloser> zip(zip_fdopen(fd.get(), 0, &code));
  if (!zip) return fail("Invalid snapshot ZIP.");
  fd.release();  // the archive owns it now

  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  if (count < 0) return fail("Invalid snapshot ZIP.");
  if (static_cast<std::uint64_t>(count) > kSnapshotEntryLimit) return fail("The snapshot has too many config files.");

  std::vector<std::pair<std::string, std::string>> configs;
  // Lowercased paths, so "config/A.txt" and "config/a.txt" count as duplicates; on a file system
  // that ignores case, one would overwrite the other.
  std::set<std::string> lowered;
  bool manifest = false;
  std::uint64_t total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t entry;
    zip_stat_init(&entry);
    // The raw flag returns the name as stored. Otherwise libzip could convert it from a guessed
    // encoding, and the UTF-8 check below would test the converted text.
    if (zip_stat_index(zip.get(), i, ZIP_FL_ENC_RAW, &entry) != 0 || (entry.valid & ZIP_STAT_NAME) == 0 ||
        (entry.valid & ZIP_STAT_SIZE) == 0)
      return fail("A snapshot entry cannot be read.");
    const std::string_view name = entry.name;
    if (name.empty()) return fail(std::string(kUnexpected));
    // Only its presence and declared size are checked here; the parsed manifest reaches
    // `import_code_snapshot` as an argument.
    if (name == kKelvoPackManifestEntry) {
      if (manifest || entry.size > kSnapshotManifestLimit) return fail("Duplicate or oversized snapshot manifest.");
      manifest = true;
      continue;
    }
    if (name.size() < kOverrides.size() || !name.starts_with(kOverrides)) return fail(std::string(kUnexpected));
    const std::string path(name.substr(kOverrides.size()));
    // Folder entries such as "overrides/config/" are refused by the trailing slash. The insert
    // stands last, so only a path that passed the other tests is remembered.
    if (!text::is_valid_utf8(path) || !is_snapshot_config_path(path) || path.ends_with('/') || path.ends_with('\\') ||
        is_symlink_entry(zip.get(), i) || !lowered.insert(text::unicode_lower(path)).second)
      return fail(std::string(kUnsafeConfig));
    // The last test catches a sum that wraps around 64 bits and would look small to the one before
    // it.
    if (entry.size > kSnapshotConfigFileLimit || total + entry.size > kSnapshotConfigLimit || total + entry.size < total)
      return fail("Snapshot configs exceed their limits.");
    total += entry.size;
    std::unique_ptr<zip_file_t, EntryCloser> file(zip_fopen_index(zip.get(), i, 0));
    if (!file) return fail("A config entry cannot be read.");
    std::string bytes;
    char buffer[65536];
    for (;;) {
      const zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
      if (n < 0) return fail("A config entry cannot be read.");
      if (n == 0) break;
      bytes.append(buffer, static_cast<std::size_t>(n));
      // The declared size is only a claim, so the unpacked bytes are counted as well. Reading
      // stops at most one 64 KiB buffer past the limit.
      if (bytes.size() > kSnapshotConfigFileLimit) return fail("A config entry grew beyond its limit.");
    }
    configs.emplace_back(path, std::move(bytes));
  }
  if (!manifest) return fail("The snapshot needs exactly one manifest.");

  for (const auto& [path, bytes] : configs) {
    const stdfs::path relative(path);
    // A config has to sit in a folder: "config/a.txt" passes, a bare "a.txt" does not.
    if (!relative.has_parent_path()) return fail("Invalid config path.");
    auto folder = fs::open_folder_beneath(staging, relative.parent_path(), true);
    if (!folder.has_value()) return fail("Config directories could not be created.");
    if (!fs::write_atomic(staging / relative, bytes).has_value()) return fail("A config could not be installed.");
  }
  return configs.size();
}

// The manifest check has to come first, as later steps rely on it, such as reading CurseForge ids
// as numbers. The archive is read before any request, so a bad one costs no downloads.
Result<InstalledModpackSummary> import_code_snapshot(const SnapshotImportJob& job, const KelvoPackManifest& manifest) {
  KELVO_TRY(check_code_snapshot_manifest(manifest));
  KELVO_ASSIGN_OR_RETURN(std::uint64_t installed, read_code_snapshot_zip(job.archive, job.staging));
  KELVO_ASSIGN_OR_RETURN(const SnapshotSourceClient client, build_snapshot_source_client());

  std::vector<instances::InstalledContentMetadata> recorded;
  const std::uint64_t n = manifest.files.size();
  for (std::uint64_t i = 0; i < n; ++i) {
    const SnapshotFile& pin = manifest.files[i];
    report_pack_progress(job.events, job.download_id, pinned_file_percent(i, n), pinned_file_detail(i, n));
    const stdfs::path target = job.staging / pin.path;
    std::optional<std::string> address;
    if (pin.provider == "Modrinth") {
      KELVO_ASSIGN_OR_RETURN(address, modrinth_address(client, pin));
    } else {
      KELVO_ASSIGN_OR_RETURN(address, curseforge_address(client, job, manifest, pin));
    }
    // Only a CurseForge pin can come without an address; a Modrinth pin has either given one or
    // ended the import.
    if (address.has_value()) {
      PackFileDownload download;
      download.target = target;
      download.url = *address;
      // The pin's size serves as the cap and as the declared size, and the returned count is
      // compared once more, so a file of another length ends the import.
      download.cap = pin.size;
      download.sha1 = pin.sha1;
      download.sha512 = pin.sha512;
      download.beneath = job.staging;
      download.declared_size = pin.size;
      download.max_redirects = kSnapshotDownloadRedirects;
      download.total_timeout = kSnapshotRequestTimeout;
      KELVO_ASSIGN_OR_RETURN(const std::uint64_t bytes, download_modpack_file(client.downloads, download));
      if (bytes != pin.size) return fail("A pinned file has the wrong size.");
    } else {
      KELVO_TRY(install_manual_pin(job, manifest, pin, target));
    }
    // Collected only after the file is in place; the list itself is written once, after the loop.
    recorded.push_back(content_entry(pin));
    // Continues from the config count: 3 configs and 40 pins give 43.
    ++installed;
  }

  if (!recorded.empty()) {
    // Starts from the list already in staging, so entries for other files are kept. With no pins
    // the list is not touched at all.
    instances::ContentMetadataDocument document = instances::load_content_metadata(job.staging);
    document.version = 1;
    for (const auto& e : recorded) {
      // Drops any entry with the same section and file name first, so each installed file is
      // listed once, with its newest record.
      instances::remove_content_by_key(document, e.section, e.fileName);
      document.items.push_back(e);
    }
    KELVO_TRY(instances::save_content_metadata(job.staging, document));
  }
  return InstalledModpackSummary{manifest.name, manifest.version, manifest.gameVersion, manifest.loader,
                                 manifest.loaderVersion, installed};
}

}  // namespace kelvo::modpacks
