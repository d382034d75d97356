#include "thunderstore/profile_prepare.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/staging.hpp"
#include "thunderstore/profile_folder.hpp"
#include "thunderstore/package_install.hpp"
#include "thunderstore/resolution.hpp"

namespace kelvo::thunderstore {

namespace stdfs = std::filesystem;

namespace {

void remove_quietly(const stdfs::path& path) {
  std::error_code ec;
  stdfs::remove_all(path, ec);
}

// The staging folder of one preparation, held while it lives (so a sweep by
// another preparation never takes it) and removed with all it holds when it
// goes, on every way out.
class Staging {
 public:
  static Result<Staging> create(const stdfs::path& profile_dir) {
    // What a killed preparation of this profile left goes first.
    remove_profile_staging(profile_dir);
    auto folder = fs::HeldFolder::create(profile_dir.parent_path(), profile_dir.filename().native());
    if (!folder.has_value()) return std::unexpected(folder.error());
    Staging s(std::move(*folder));
    // Both subfolders or none: a staging folder half made goes at once.
    std::error_code ec;
    for (const char* sub : {"packages", "profile"}) {
      stdfs::create_directory(s.root() / sub, ec);
      if (ec) return fail(ec.message());
    }
    return s;
  }
  Staging(Staging&& other) noexcept = default;
  Staging& operator=(Staging&&) = delete;

  stdfs::path packages() const { return root() / "packages"; }
  stdfs::path profile() const { return root() / "profile"; }
  stdfs::path aside() const { return root() / "previous"; }

 private:
  explicit Staging(fs::HeldFolder folder) : folder_(std::move(folder)) {}
  const stdfs::path& root() const { return folder_.path(); }
  // Held while it lives and removed with all it holds when it goes.
  fs::HeldFolder folder_;
};

// Test seam: the exchange is unavailable and moving the new profile in
// fails, as on a file system that refuses it.
std::atomic<bool> g_fail_swap{false};

bool exists_no_follow(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::symlink_status(p, ec).type() != stdfs::file_type::not_found && !ec;
}

// Puts the finished profile in place. Where the system can, the two
// folders are exchanged in one step; otherwise the old one is moved aside
// first and moved back if the new one cannot follow. Either way the old
// profile ends in the staging folder, deleted with it.
Status swap_in(const stdfs::path& staged, const stdfs::path& profile_dir, const stdfs::path& aside) {
  std::error_code ec;
  if (!exists_no_follow(profile_dir)) {
    stdfs::rename(staged, profile_dir, ec);
    if (ec) return fail(ec.message());
    return ok();
  }
  const bool simulate_failure = g_fail_swap.load();
#ifdef RENAME_EXCHANGE
  if (!simulate_failure &&
      ::renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, profile_dir.c_str(), RENAME_EXCHANGE) == 0)
    return ok();
#endif
  stdfs::rename(profile_dir, aside, ec);
  if (ec) return fail(ec.message());
  if (simulate_failure) ec = std::make_error_code(std::errc::cross_device_link);
  else stdfs::rename(staged, profile_dir, ec);
  if (ec) {
    std::error_code back;
    stdfs::rename(aside, profile_dir, back);
    return fail(ec.message());
  }
  return ok();
}

// The user's BepInEx configuration of the current profile, copied over a
// package's defaults. Only regular files: a link there is not followed.
Status carry_over_config(const stdfs::path& profile_dir, ProfileTree& staged, std::uint64_t& counter) {
  ProfileTree old(profile_dir);
  const stdfs::path config = old.resolve(stdfs::path("BepInEx") / "config");
  std::error_code ec;
  if (stdfs::symlink_status(config, ec).type() != stdfs::file_type::directory) return ok();
  std::vector<stdfs::path> files;
  KELVO_TRY(list_staged_files(config, config, files));
  for (const auto& f : files) {
    if (stdfs::symlink_status(config / f, ec).type() != stdfs::file_type::regular) continue;
    KELVO_TRY(staged.copy_file(config / f, stdfs::path("BepInEx") / "config" / f, counter));
  }
  return ok();
}

Status scan_staged_profile(const stdfs::path& staged, const platform::ScanSettings& settings) {
  const auto scanner = platform::find_configured_scanner(settings);
  if (!scanner) return ok();
  const auto result = platform::run_timed_defender_scan(*scanner, staged, 0, settings.folder_time_limit);
  if (result.status == "clean" || result.status == "no-files") return ok();
  if (result.status == "attention") return fail("Security scan blocked this file: " + result.message);
  return fail(result.message);
}

}  // namespace

void fail_profile_swap_for_testing(bool fail) { g_fail_swap.store(fail); }

Status map_profile_activation_error(Status moved, const ThunderstoreGame& game) {
  if (moved.has_value()) return moved;
  return fail(fmt::format("Could not activate the {} profile: {}", game.display_name, moved.error().message));
}

Result<ThunderstorePrepareResult> prepare_thunderstore_profile(const AppHandle& app, const ThunderstoreGame& game,
                                                               std::string_view profile_id,
                                                               std::vector<std::string> package_ids,
                                                               const PrepareOptions& options) {
  if (!is_valid_profile_id(profile_id)) return fail(std::string(kInvalidProfileId));
  std::sort(package_ids.begin(), package_ids.end());
  package_ids.erase(std::unique(package_ids.begin(), package_ids.end()), package_ids.end());

  std::vector<ResolvedPackage> resolved;
  if (!package_ids.empty()) {
    KELVO_ASSIGN_OR_RETURN(auto listing, fetch_resolvable_listing(game, options.catalog));
    KELVO_ASSIGN_OR_RETURN(resolved, resolve_thunderstore_packages(listing, package_ids, game));
  }
  std::vector<std::string> installed_ids;
  installed_ids.reserve(resolved.size());
  for (const auto& r : resolved) installed_ids.push_back(r.version_id());

  KELVO_ASSIGN_OR_RETURN(const stdfs::path profile_dir, resolve_thunderstore_profile_dir(app, game, profile_id));

  if (auto manifest = load_profile_manifest(profile_dir)) {
    auto existing = build_profile_result(profile_id, profile_dir, *manifest);
    if (manifest->formatVersion == kProfileFormatVersion && manifest->directPackageIds == package_ids &&
        manifest->installedPackageIds == installed_ids && existing.runtimeReady)
      return existing;
  }

  const stdfs::path parent = profile_dir.parent_path();
  if (parent.empty()) return fail(fmt::format("The {} profile directory is invalid.", game.display_name));
  std::error_code ec;
  stdfs::create_directories(parent, ec);
  if (ec) return fail(ec.message());
  KELVO_ASSIGN_OR_RETURN(Staging staging, Staging::create(profile_dir));

  http::ClientConfig config;
  config.user_agent = std::string(kThunderstoreUserAgent);
  const http::Client client(config);

  ProfileTree staged(staging.profile());
  std::uint64_t downloaded = 0;
  std::uint64_t files = 0;
  for (std::size_t n = 0; n < resolved.size(); ++n) {
    KELVO_ASSIGN_OR_RETURN(const stdfs::path archive,
                           download_package(client, resolved[n], n, staging.packages(), downloaded));
    const stdfs::path extracted = staging.packages() / fmt::format("package-{}", n);
    KELVO_TRY(extract_thunderstore_package(archive, extracted));
    // The archive is not needed once extracted; the staging folder holds
    // one package's archive at a time.
    stdfs::remove(archive, ec);
    KELVO_TRY(install_package_into_profile(extracted, staged, resolved[n], game, files));
    remove_quietly(extracted);
  }

  if (!package_ids.empty()) {
    if (!profile_runtime_ready(staging.profile()))
      return fail("The resolved profile did not contain a complete BepInEx runtime.");
    KELVO_TRY(scan_staged_profile(staging.profile(), options.scan));
  }
  KELVO_TRY(carry_over_config(profile_dir, staged, files));

  ProfileManifest manifest;
  manifest.formatVersion = kProfileFormatVersion;
  manifest.profileId = std::string(profile_id);
  manifest.directPackageIds = package_ids;
  manifest.installedPackageIds = installed_ids;
  manifest.installedFiles = files;
  KELVO_TRY(store_profile_manifest(staging.profile(), manifest));

  KELVO_TRY(map_profile_activation_error(swap_in(staging.profile(), profile_dir, staging.aside()), game));
  fs::sync_folder(parent);
  return build_profile_result(profile_id, profile_dir, manifest);
}

}  // namespace kelvo::thunderstore
