/*
 * Brings the managed client profile into its shipped state. provision_kelvo_profile drives the
 * run: entries other than the client jar leave `mods` for a backup folder, the bundled jar is
 * read, recorded and written, and the metadata is then cut down to the client mod's entries. A
 * failing step ends the run without undoing the earlier ones, and a later run starts again from
 * what is on disk. The state shared between calls is the test override of the resource folders,
 * which is guarded by a mutex.
 */
#include "instances/client_profile.hpp"

#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/progress.hpp"
#include "instances/content_sections.hpp"
#include "instances/file_copy.hpp"
#include "instances/instance_dirs.hpp"

namespace kelvo::instances {

namespace stdfs = std::filesystem;

namespace {

// A real client mod is a few MiB; anything far larger is not ours.
constexpr std::uint64_t kMaxClientModBytes = 64u * 1024u * 1024u;
// Six attempts have five pauses between them, so a file that stays locked costs at most 500 ms of
// sleeping before the old jar is considered.
constexpr int kInstallAttempts = 6;
constexpr auto kAttemptPause = std::chrono::milliseconds(100);

// Guards folders_for_testing, which a test may set while another thread is provisioning.
std::mutex folders_mutex;
std::optional<ClientModResourceFolders> folders_for_testing;

// Answers a copy, so the lock is released before the caller runs resource_folder or touches the
// disk.
ClientModResourceFolders current_folders() {
  std::lock_guard lock(folders_mutex);
  if (folders_for_testing) return *folders_for_testing;
  return default_client_mod_resource_folders();
}

bool starts_with_pk(std::string_view bytes) { return bytes.size() >= 2 && bytes.substr(0, 2) == "PK"; }

// Turns any read failure into nullopt, so a missing file and one that cannot be read look the same
// to the caller.
std::optional<std::string> read_if_file(const stdfs::path& path) {
  auto bytes = read_picked_file(path, kMaxClientModBytes);
  if (!bytes.has_value()) return std::nullopt;
  return std::move(*bytes);
}

// Looks beside the program first and in the fallback folder second. The fallback is tried only
// when the first path is no regular file; a resource that is found but cannot be read, or is not a
// jar, fails at once.
Result<std::string> read_bundled_client_mod() {
  auto folders = current_folders();
  // Calling an empty std::function throws, so a folder set without a lookup has to be refused
  // here.
  if (!folders.resource_folder) return fail("The bundled Kelvo Client path is unavailable.");
  auto base = folders.resource_folder();
  if (!base.has_value()) return fail("The bundled Kelvo Client path is unavailable.");

  std::error_code ec;
  auto resource = *base / kClientModResource;
  if (!stdfs::is_regular_file(resource, ec)) {
    if (!folders.fallback_folder) return fail("The bundled Kelvo Client component is missing.");
    resource = *folders.fallback_folder / kClientModResource;
    if (!stdfs::is_regular_file(resource, ec))
      return fail("The bundled Kelvo Client component is missing.");
  }
  auto bytes = read_picked_file(resource, kMaxClientModBytes);
  if (!bytes.has_value()) return fail("The bundled Kelvo Client component could not be read.");
  // A jar is a zip archive and begins with the letters PK. A damaged resource is refused here,
  // before it could replace a working jar in the profile.
  if (bytes->size() < 4 || !starts_with_pk(*bytes))
    return fail("The bundled Kelvo Client component is invalid.");
  return std::move(*bytes);
}

}  // namespace

// The section and file name form the key by which the listing, removal and switching find this
// item, so the name must stay that of the installed jar. `hidden` is what makes the listing leave
// it out and the other two refuse it.
InstalledContentMetadata client_mod_metadata() {
  return InstalledContentMetadata{
      .section = "mods",
      .fileName = std::string(kClientModFileName),
      .name = "Kelvo Client",
      .version = "1.4.1",
      .source = "Kelvo",
      .projectId = "kelvo-client",
      .releaseId = "kelvo-1.20.1-menu-v1.4.1",
      .iconUrl = std::nullopt,
      .hidden = true,
  };
}

json::Json to_json(const ClientProfileProvisionResult& r) {
  json::Json j = json::Json::object();
  j["installedFiles"] = r.installedFiles;
  j["systemFiles"] = r.systemFiles;
  j["alreadyReady"] = r.alreadyReady;
  return j;
}

ClientModResourceFolders default_client_mod_resource_folders() {
  ClientModResourceFolders folders;
  // Runs at each lookup rather than once. On Linux /proc/self/exe links to the running executable,
  // so the answer does not depend on the working directory or on how the program was started.
  folders.resource_folder = []() -> Result<stdfs::path> {
    std::error_code ec;
    auto exe = stdfs::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return fail("The program folder is unavailable.");
    return exe.parent_path();
  };
#ifdef KELVO_RESOURCE_FALLBACK_DIR
  folders.fallback_folder = stdfs::path(KELVO_RESOURCE_FALLBACK_DIR);
#endif
  return folders;
}

void set_client_mod_resource_folders_for_testing(std::optional<ClientModResourceFolders> folders) {
  std::lock_guard lock(folders_mutex);
  folders_for_testing = std::move(folders);
}

Result<std::uint64_t> retire_foreign_client_mods(const stdfs::path& profile_dir,
                                                 const stdfs::path& backup_folder) {
  std::error_code ec;
  // Both paths are made canonical before they are compared below; a profile reached through a link
  // would otherwise never equal the parent of its own `mods`.
  auto profile = stdfs::canonical(profile_dir, ec);
  if (ec) return fail("The Kelvo profile is unavailable.");
  auto mods = profile / "mods";
  auto status = stdfs::symlink_status(mods, ec);
  if (ec || !stdfs::exists(status)) return fail("The Kelvo mods folder is unavailable.");
  if (stdfs::is_symlink(status)) return fail("The Kelvo mods folder must be inside its own profile.");
  auto canonical_mods = stdfs::canonical(mods, ec);
  if (ec || !canonical_mods.has_parent_path() || canonical_mods.parent_path() != profile)
    return fail("The Kelvo mods folder must be inside its own profile.");

  // The names are taken first so the moves never disturb the listing.
  std::vector<stdfs::path> entries;
  stdfs::directory_iterator it(canonical_mods, ec);
  if (ec) return fail("The Kelvo mods folder is unavailable.");
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail("An Kelvo mod could not be checked.");
    entries.push_back(it->path());
  }
  // A failed increment turns the iterator into the end iterator, which leaves the loop, so the
  // error has to be checked once more here. Without this a partial listing would pass as complete.
  if (ec) return fail("An Kelvo mod could not be checked.");

  std::uint64_t moved = 0;
  for (const auto& entry : entries) {
    auto name = entry.filename();
    // The comparison is exact: a client jar under a ".disabled" name or in other letter case is
    // moved out like any foreign entry, and so are folders.
    if (name.native() == kClientModFileName) continue;
    stdfs::create_directories(backup_folder, ec);
    if (ec || !stdfs::is_directory(backup_folder, ec))
      return fail("The old mod backup could not be created.");
    // Moves made before a failure stay made. The next call lists `mods` afresh and goes on with
    // what is left.
    if (!fs::rename_no_replace(entry, backup_folder / name).has_value())
      return fail("Close Minecraft before updating the Kelvo Client mods.");
    ++moved;
  }
  return moved;
}

Result<ClientComponentState> install_kelvo_client_component(const stdfs::path& profile_dir) {
  // Reading the bundle comes first, so a missing or invalid resource fails before the metadata or
  // the installed jar is touched.
  KELVO_ASSIGN_OR_RETURN(auto bytes, read_bundled_client_mod());
  auto target = profile_dir / "mods" / kClientModFileName;

  // The hidden item is recorded before the jar is written: a launcher killed
  // in between leaves a recorded item without its file (the next provisioning
  // writes it), never the client jar listed as someone's local mod.
  KELVO_TRY(record_installed_content(profile_dir, {client_mod_metadata()}));

  // Comparing whole contents rather than a version or size means a damaged or edited jar is
  // written again, while an intact one is left alone.
  auto present = read_if_file(target);
  if (present && *present == bytes) return ClientComponentState{.written = false, .shipped = true};
  // Each attempt replaces the file in one rename, so the profile never lacks
  // a client mod; a failed attempt leaves the old file and no temporary.
  for (int attempt = 0; attempt < kInstallAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kAttemptPause);
    if (fs::write_atomic(target, bytes).has_value()) return ClientComponentState{.written = true, .shipped = true};
  }
  // The file could not be replaced (a game holding it, a read-only folder):
  // an older client jar still launches, but it is not the shipped one.
  auto existing = read_if_file(target);
  if (!existing || existing->size() <= 1 || !starts_with_pk(*existing))
    return fail("The Kelvo Client component could not be installed.");
  return ClientComponentState{.written = false, .shipped = false};
}

Result<ClientProfileProvisionResult> provision_kelvo_profile(AppHandle& app,
                                                             std::string_view instance_id,
                                                             std::string_view download_id) {
  if (instance_id != kManagedProfileId) return fail("This is not a managed Kelvo profile.");
  KELVO_ASSIGN_OR_RETURN(auto profile, resolve_checked_instance_dir(app, instance_id, true));
  std::error_code ec;
  // Checked before the content folders are prepared, so nothing is set up through a linked `mods`.
  if (stdfs::is_symlink(stdfs::symlink_status(profile / "mods", ec)))
    return fail("The Kelvo mods folder must be inside its own profile.");
  KELVO_TRY(ensure_instance_content_folders(profile));
  progress::emit_content_progress_extended(app.events(), download_id, 1, "Preparing Kelvo Client");

  auto data = app.resolve_launcher_data_folder();
  if (!data.has_value()) return fail("The launcher data directory is unavailable.");
  // A new random folder name for each run keeps equally named mods from different runs apart; the
  // move never replaces, so a shared folder would make the second one fail.
  auto backup = *data / kRetiredModsFolder / hash::uuid_v4();

  KELVO_ASSIGN_OR_RETURN(auto moved, retire_foreign_client_mods(profile, backup));
  KELVO_ASSIGN_OR_RETURN(auto component, install_kelvo_client_component(profile));
  // Runs after the installation has recorded the client item, and drops the entries of the mods
  // that were moved away.
  KELVO_TRY(update_content_metadata(profile, [](ContentMetadataDocument& document) {
    keep_only_client_mod_entries(document.items);
    return true;
  }));

  progress::emit_content_progress_extended(app.events(), download_id, 100, "Kelvo Client ready");
  // A first run that moves two mods and writes the jar answers installedFiles 1 and alreadyReady
  // false. A second run moves and writes nothing and answers 0 and true. If an older jar had to be
  // kept, the answer is 0 and false.
  return ClientProfileProvisionResult{
      .installedFiles = component.written ? 1u : 0u,
      .systemFiles = 1,
      // Ready only when the file on disk already held the shipped bytes.
      .alreadyReady = moved == 0 && !component.written && component.shipped,
  };
}

}  // namespace kelvo::instances
