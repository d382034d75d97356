#include "gamefiles/version_install.hpp"

#include <algorithm>
#include <future>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/progress.hpp"
#include "core/text.hpp"
#include "gamefiles/assets.hpp"
#include "gamefiles/file_stamps.hpp"
#include "gamefiles/java_discovery.hpp"
#include "gamefiles/java_runtime.hpp"
#include "gamefiles/libraries.hpp"
#include "gamefiles/loaders_fabric.hpp"
#include "gamefiles/loaders_forge.hpp"
#include "gamefiles/natives.hpp"
#include "gamefiles/rules.hpp"
#include "gamefiles/version_manifest.hpp"

namespace kelvo::gamefiles {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kInvalidMetadata = "Minecraft returned invalid metadata.";

Error with_context(std::string sentence, std::string context) {
  Error e(std::move(sentence));
  e.add_context(std::move(context));
  return e;
}

// The maven metadata of a loader, as text; `invalid` when it is not UTF-8.
Result<std::string> fetch_maven_metadata(const GameDownloadClient& client, const MavenLoader& loader,
                                         std::string_view invalid) {
  KELVO_ASSIGN_OR_RETURN(auto body,
                         fetch_game_download(client, loader.maven_base + "/maven-metadata.xml",
                                             kMetadataCap));
  if (!text::is_valid_utf8(body)) return fail(std::string(invalid));
  return body;
}

struct LoaderStep {
  const VersionInstallContext& context;
  const VersionInstallRequest& request;
  const GameDirectories& dirs;
  const VersionMetadata& vanilla;

  std::uint32_t vanilla_java_major() const {
    return vanilla.java_version ? vanilla.java_version->major_version : 8;
  }

  Result<VersionMetadata> install_profile(std::string maven_version, std::string profile_id,
                                          MavenLoader loader, stdfs::path java) const {
    LoaderProfileRequest profile{std::move(maven_version), std::move(profile_id),
                                 request.game_version,      std::move(loader),
                                 dirs.root,                 dirs.versions,
                                 std::move(java),           request.progress_id};
    return install_loader_profile(context.client, context.events, profile);
  }

  Result<VersionMetadata> forge() const {
    progress::emit_download_progress(context.events, request.progress_id, 15, "Resolving Forge");
    KELVO_ASSIGN_OR_RETURN(auto java, context.java_for_installer(vanilla_java_major()));
    const MavenLoader loader = forge_maven_loader(context.endpoints);
    KELVO_ASSIGN_OR_RETURN(auto metadata, fetch_maven_metadata(context.client, loader,
                                                               "Forge returned invalid version metadata."));
    const auto candidates = list_game_prefixed_versions(metadata, request.game_version);
    if (candidates.empty())
      return fail(fmt::format("Forge does not support Minecraft {}.", request.game_version));
    const std::string maven_version = candidates.back();
    const std::string forge_version = maven_version.substr(request.game_version.size() + 1);
    return install_profile(maven_version, request.game_version + "-forge-" + forge_version, loader,
                           std::move(java));
  }

  Result<VersionMetadata> neoforge() const {
    progress::emit_download_progress(context.events, request.progress_id, 15, "Resolving NeoForge");
    KELVO_ASSIGN_OR_RETURN(auto java, context.java_for_installer(vanilla_java_major()));
    const MavenLoader loader = neoforge_maven_loader(context.endpoints, request.game_version);
    KELVO_ASSIGN_OR_RETURN(auto metadata, fetch_maven_metadata(context.client, loader,
                                                               "NeoForge returned invalid version metadata."));
    KELVO_ASSIGN_OR_RETURN(auto version, select_neoforge_version(metadata, request.game_version,
                                                                 request.requested_loader_version));
    std::string profile_id = "neoforge-" + version;
    return install_profile(std::move(version), std::move(profile_id), loader, std::move(java));
  }
};

}  // namespace

GameDirectories game_directories(const stdfs::path& launcher_data, std::string_view game_version) {
  const stdfs::path root = launcher_data / "minecraft";
  return GameDirectories{root,
                         root / "versions",
                         root / "libraries",
                         root / "assets",
                         root / "natives" / stdfs::path(std::string(game_version)),
                         root / "log-configs"};
}

Result<GameDirectories> game_directories(const AppHandle& app, std::string_view game_version) {
  auto data = app.resolve_launcher_data_folder();
  if (!data.has_value()) return fail("The launcher data folder is unavailable.");
  return game_directories(*data, game_version);
}

Result<PreparedVersion> install_minecraft_version(const VersionInstallContext& context,
                                                  const VersionInstallRequest& request) {
  auto& events = context.events;
  const std::string& game_version = request.game_version;
  const std::string& progress_id = request.progress_id;

  // 1. Folders.
  // Made beneath the data folder: a link planted anywhere on the way fails the
  // install before anything is written through it.
  const GameDirectories dirs = game_directories(context.launcher_data, game_version);
  const stdfs::path version_dir = dirs.versions / game_version;
  const stdfs::path version_file = version_dir / (game_version + ".json");
  // The saved version document, and the manifest entry it was checked
  // against when it was installed. While the document still has that
  // entry's SHA-1 it holds the very bytes the manifest would lead to, so the
  // launch needs no round trip to the metadata host (and works offline);
  // the version list drops an entry the manifest has since changed.
  std::optional<std::string> present;
  std::optional<VersionReference> installed;
  // A version id that could not be a folder name is refused below.
  if (fs::is_portable_file_name(game_version)) {
    if (auto read = fs::read_capped(version_file, kMetadataCap); read.has_value()) present = std::move(*read);
    if (present.has_value()) {
      installed = read_installed_reference(dirs.versions, game_version);
      if (installed && !matches_expected_sha1(*present, installed->sha1, std::nullopt)) installed.reset();
    }
  }
  // Otherwise the manifest is on its way while the folders are made and the
  // records read (it is only looked at once they are).
  std::future<Result<std::string>> manifest_fetch;
  if (!installed) {
    manifest_fetch = std::async(std::launch::async, [&context] {
      return fetch_game_download(context.client, context.endpoints.version_manifest, kMetadataCap);
    });
  }
  const stdfs::path natives_root = dirs.natives.parent_path();
  for (const auto* folder : {&dirs.root, &dirs.versions, &dirs.libraries, &dirs.assets, &dirs.log_configs, &natives_root}) {
    KELVO_TRY(ensure_game_folder(context.launcher_data, *folder, "A Minecraft runtime folder could not be created."));
  }

  // Files found intact are remembered for the next launch, also when a
  // later step fails; losing the records only costs hashing them again.
  GameDownloadClient client = context.client;
  if (!client.verified)
    client.verified = std::make_shared<VerifiedFiles>(dirs.root, dirs.root / kVerifiedFilesIndex);
  struct SaveRecords {
    VerifiedFiles& records;
    ~SaveRecords() { (void)records.save(); }
  } save_records{*client.verified};

  // While the manifest is on its way, or the client and libraries are
  // checked: the saved version document read, and the asset objects its
  // index names looked at on threads of their own. Both are used only when
  // the manifest names that very document; otherwise they are dropped.
  std::optional<VersionMetadata> present_metadata;
  std::future<std::optional<AssetLook>> early_assets;
  std::future<void> archive_library;
  if (present.has_value()) {
    if (auto read = read_version_metadata(*present); read.has_value()) {
      present_metadata = std::move(*read);
      // A version with native archives refills its natives folder from them
      // below: the archive library is opened meanwhile.
      const auto& libraries = present_metadata->libraries;
      if (std::any_of(libraries.begin(), libraries.end(),
                      [](const Library& l) { return native_artifact(l).has_value(); }))
        archive_library = std::async(std::launch::async, prepare_native_extraction);
      if (present_metadata->asset_index)
        early_assets = std::async(std::launch::async, [client, index = *present_metadata->asset_index,
                                                       assets = dirs.assets] {
          return look_at_kept_assets(client, index, assets);
        });
    }
  }

  // 2. Version manifest, unless the installed document's entry stands.
  progress::emit_download_progress(events, progress_id, 5, "Reading Minecraft version metadata");
  std::optional<VersionManifest> manifest;
  const VersionReference* reference = installed ? &*installed : nullptr;
  if (!installed) {
    KELVO_ASSIGN_OR_RETURN(auto manifest_bytes, manifest_fetch.get());
    auto read = read_version_manifest(manifest_bytes);
    if (!read.has_value()) return fail(with_context(std::string(kInvalidMetadata), read.error().describe()));
    manifest = std::move(*read);

    // 3. Version reference. The id also names folders, so one that could not
    // be a portable folder name is treated as unpublished.
    reference = find_version(*manifest, game_version);
    if (reference == nullptr || !fs::is_portable_file_name(game_version))
      return fail(fmt::format("Minecraft version {} was not found.", game_version));
  }

  // 4. Version document: checked, saved as published, then read. A saved
  // copy whose SHA-1 is the one the manifest names holds the very bytes the
  // download would give, so it is read instead of fetched again.
  std::string version_bytes;
  const bool saved_copy = present.has_value() && !reference->sha1.empty() &&
                          matches_expected_sha1(*present, reference->sha1, std::nullopt);
  if (!saved_copy) {
    present_metadata.reset();
    early_assets = {};
  }
  if (saved_copy) {
    KELVO_TRY(ensure_game_folder(context.launcher_data, version_dir, "The Minecraft version folder could not be created."));
    version_bytes = std::move(*present);
  } else {
    KELVO_ASSIGN_OR_RETURN(version_bytes, fetch_game_download(client, reference->url, kMetadataCap));
    if (!matches_expected_sha1(version_bytes, reference->sha1, std::nullopt))
      return fail("Minecraft version metadata failed its integrity check.");
    KELVO_TRY(ensure_game_folder(context.launcher_data, version_dir, "The Minecraft version folder could not be created."));
    // The same bytes already on disk are left as they are: rewriting them
    // would cost two syncs at every launch.
    if (!present.has_value() || *present != version_bytes) {
      if (auto saved = fs::write_atomic(version_file, version_bytes); !saved.has_value())
        return fail(with_context("Minecraft version metadata could not be saved.", saved.error().message));
    }
  }
  auto vanilla = present_metadata ? Result<VersionMetadata>(std::move(*present_metadata))
                                 : read_version_metadata(version_bytes);
  if (!vanilla.has_value())
    return fail(with_context("Minecraft version metadata is invalid.", vanilla.error().describe()));

  // 5. Client jar.
  if (!vanilla->downloads) return fail("Minecraft client download metadata is missing.");
  progress::emit_download_progress(events, progress_id, 12, "Checking Minecraft client");
  const stdfs::path client_jar = version_dir / (game_version + ".jar");
  const auto& client_artifact = vanilla->downloads->client;
  {
    // A batch of its own: the loader installers read it.
    const GameFileDownload client_job{client_artifact.url, client_jar, client_artifact.sha1,
                                      client_artifact.size, context.launcher_data};
    KELVO_TRY(download_verified_game_files(client, std::span(&client_job, 1), 1));
  }

  // 6. Loader.
  const std::string loader = text::ascii_lower(request.loader);
  VersionMetadata effective;
  const LoaderStep step{context, request, dirs, *vanilla};
  if (loader == "vanilla") {
    effective = *vanilla;
  } else if (loader == "fabric") {
    // The profile last resolved is kept beside the version, for a start
    // while the Fabric service is offline.
    const stdfs::path kept_profile = version_dir / (game_version + ".fabric-profile.json");
    KELVO_ASSIGN_OR_RETURN(auto profile, resolve_fabric_profile(client, game_version, events, progress_id,
                                                                context.endpoints.fabric_meta, &kept_profile));
    effective = merge_version_metadata(*vanilla, std::move(profile));
  } else if (loader == "forge") {
    KELVO_ASSIGN_OR_RETURN(auto profile, step.forge());
    effective = merge_version_metadata(*vanilla, std::move(profile));
  } else if (loader == "neoforge") {
    KELVO_ASSIGN_OR_RETURN(auto profile, step.neoforge());
    effective = merge_version_metadata(*vanilla, std::move(profile));
  } else {
    return fail(request.loader +
                " launching is not ready yet. Use Vanilla, Fabric, Forge or NeoForge for this build.");
  }

  PreparedVersion prepared;
  prepared.libraries_dir = dirs.libraries;
  prepared.assets_dir = dirs.assets;
  prepared.natives_dir = dirs.natives;

  // 7. Libraries selected for this platform, with their native archives,
  // planned first and then fetched as one batch. A library counts as checked
  // when each of its files is.
  const std::vector<Library> selected = filter_allowed_libraries(effective.libraries);
  const std::size_t total = selected.size();
  std::vector<stdfs::path> native_archives;
  std::vector<GameFileDownload> library_jobs;
  std::vector<std::size_t> library_of_job;
  std::vector<std::size_t> files_left(total, 0);
  for (std::size_t i = 0; i < total; ++i) {
    const Library& library = selected[i];
    KELVO_ASSIGN_OR_RETURN(auto artifact, library_artifact(library));
    KELVO_ASSIGN_OR_RETURN(auto job, plan_library_download(artifact, dirs.libraries));
    job.root = context.launcher_data;
    prepared.classpath.push_back(job.path);
    library_jobs.push_back(std::move(job));
    library_of_job.push_back(i);
    ++files_left[i];
    if (auto native = native_artifact(library)) {
      KELVO_ASSIGN_OR_RETURN(auto native_job, plan_library_download(*native, dirs.libraries));
      native_job.root = context.launcher_data;
      native_archives.push_back(native_job.path);
      library_jobs.push_back(std::move(native_job));
      library_of_job.push_back(i);
      ++files_left[i];
    }
  }
  std::size_t checked = 0;
  auto library_done = [&](std::size_t k) {
    if (--files_left[library_of_job[k]] != 0) return;
    ++checked;
    if (checked % 8 == 1 || checked == total) {
      const auto percent = static_cast<std::uint8_t>(std::min<std::size_t>(15 + 28 * checked / total, 43));
      progress::emit_download_progress(events, progress_id, percent,
                                       fmt::format("Checking libraries {} of {}", checked, total));
    }
  };
  KELVO_TRY(download_verified_game_files(client, library_jobs, kParallelGameDownloads, library_done));

  // 8. The client jar last, unless the loader finds the game itself.
  if (loader != "neoforge" && effective.main_class != kBootstrapLauncherClass)
    prepared.classpath.push_back(client_jar);

  // 9, 10. Assets, and meanwhile the natives refilled as a whole under the
  // folder's lock (their archives were checked with the libraries). The
  // refill is waited for whatever the assets give; the assets' failure is
  // told first.
  if (!effective.asset_index) return fail("Minecraft asset metadata is missing.");
  auto natives_refill = std::async(std::launch::async, [&dirs, &native_archives] {
    const NativesLock natives_lock = NativesLock::acquire(dirs.natives);
    return refill_natives_folder(natives_lock, native_archives);
  });
  auto assets = install_game_assets(client, *effective.asset_index, dirs.assets, events, progress_id,
                                    context.endpoints.resources_base,
                                    early_assets.valid() ? early_assets.get() : std::nullopt);
  auto natives = natives_refill.get();
  KELVO_TRY(std::move(assets));
  progress::emit_download_progress(events, progress_id, 86, "Preparing native libraries");
  KELVO_TRY(std::move(natives));

  // 11. Logging configuration. Its id names a file in log-configs and must
  // stay inside that folder.
  if (effective.logging && effective.logging->client) {
    const auto& logging = *effective.logging->client;
    auto relative = sanitize_game_relative_path(logging.file.id);
    if (!relative.has_value()) return fail(std::move(relative).error());
    const stdfs::path config = dirs.log_configs / *relative;
    KELVO_TRY(download_verified_game_file(
        client, GameFileDownload{logging.file.url, config, logging.file.sha1, logging.file.size,
                                 context.launcher_data}));
    prepared.logging_argument = text::replace_all(logging.argument, "${path}", config.string());
  }

  // The manifest entry the document matched is kept for the next launch
  // once everything it leads to is installed (written only when it changed;
  // losing it only costs that launch a manifest fetch).
  if (!installed && !reference->sha1.empty()) {
    const auto kept = read_installed_reference(dirs.versions, game_version);
    if (!kept || kept->sha1 != reference->sha1 || kept->url != reference->url)
      (void)write_installed_reference(dirs.versions, *reference);
  }

  // 12. Result.
  prepared.version_name = effective.id.empty() ? game_version : effective.id;
  prepared.asset_index_id = effective.asset_index->id;
  prepared.java_major_version = effective.java_version ? effective.java_version->major_version : 8;
  prepared.metadata = std::move(effective);
  return prepared;
}

Result<stdfs::path> find_or_install_java(AppHandle& app, const GameDownloadClient& client,
                                         std::string_view progress_id, std::uint32_t major) {
  auto found = find_java_executable(major);
  if (found.has_value()) return found;
  return install_mojang_java_runtime(app, progress_id, client, major);
}

Result<PreparedVersion> install_minecraft_version(AppHandle& app, const GameDownloadClient& client,
                                                  const VersionInstallRequest& request) {
  auto data = app.resolve_launcher_data_folder();
  if (!data.has_value()) return fail("The launcher data folder is unavailable.");
  VersionInstallContext context{*data, app.events(), client, endpoints::current(),
                                [&](std::uint32_t major) {
                                  return find_or_install_java(app, client, request.progress_id, major);
                                }};
  return install_minecraft_version(context, request);
}

}  // namespace kelvo::gamefiles
