#include "thunderstore/profile_prepare.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "core/download.hpp"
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

// One preparation's packages: their archives fetched as one download batch
// (several transfers in flight over kept connections, each site redirect
// taken on its transfer's own connections), each archive extracted as soon
// as it is in while the next ones download, and the extracted packages
// installed into the staged profile strictly in resolution order (a later
// package's file replaces an earlier one's, as it always did). The first
// failure stops the batch; the one reported is that of the earliest
// package in resolution order among those that failed, so the same faults
// give the same sentence however the transfers interleave.
class PackagePipeline {
 public:
  PackagePipeline(const std::vector<ResolvedPackage>& resolved, const ThunderstoreGame& game,
                  const stdfs::path& packages, ProfileTree& staged, std::uint64_t& files)
      : resolved_(resolved), game_(game), packages_(packages), staged_(staged), files_(files),
        extracted_(resolved.size(), false) {}

  // Worker thread: extraction as archives arrive, installation in order.
  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return !arrived_.empty() || downloads_over_ || failure_; });
      if (failure_ || arrived_.empty()) return;
      const std::size_t n = arrived_.front();
      arrived_.pop_front();
      lock.unlock();
      auto done = extract(n);
      while (done.has_value()) {
        lock.lock();
        const bool ready = next_ < extracted_.size() && extracted_[next_];
        const std::size_t k = next_;
        lock.unlock();
        if (!ready) break;
        done = install(k);
        lock.lock();
        ++next_;
        lock.unlock();
      }
      lock.lock();
      if (!done.has_value()) record(n_failed_, std::move(done).error());
    }
  }

  // Calling thread (the batch's on_done): an archive is in.
  void arrived(std::size_t n) {
    {
      std::lock_guard lock(mutex_);
      arrived_.push_back(n);
    }
    cv_.notify_one();
  }
  void fail(std::size_t n, Error e) {
    std::lock_guard lock(mutex_);
    record(n, std::move(e));
  }
  void downloads_over() {
    {
      std::lock_guard lock(mutex_);
      downloads_over_ = true;
    }
    cv_.notify_all();
  }
  // After the worker ended.
  Status result() {
    if (failure_) return std::unexpected(std::move(failure_->second));
    if (next_ != resolved_.size()) return ::kelvo::fail("A Thunderstore package could not be installed.");
    return ok();
  }

  download::CancelToken cancel;

 private:
  Status extract(std::size_t n) {
    n_failed_ = n;
    const stdfs::path archive = packages_ / fmt::format("package-{}.zip", n);
    const stdfs::path folder = packages_ / fmt::format("package-{}", n);
    std::error_code ec;
    stdfs::create_directories(folder, ec);
    if (ec) return ::kelvo::fail(ec.message());
    KELVO_TRY(extract_thunderstore_package(archive, folder));
    // The archive is not needed once extracted.
    stdfs::remove(archive, ec);
    std::lock_guard lock(mutex_);
    extracted_[n] = true;
    return ok();
  }
  Status install(std::size_t n) {
    n_failed_ = n;
    const stdfs::path folder = packages_ / fmt::format("package-{}", n);
    KELVO_TRY(install_package_into_profile(folder, staged_, resolved_[n], game_, files_, PlaceFiles::move));
    remove_quietly(folder);
    return ok();
  }
  // Under the lock.
  void record(std::size_t n, Error e) {
    if (!failure_ || n < failure_->first) failure_.emplace(n, std::move(e));
    cancel.cancel();
    cv_.notify_all();
  }

  const std::vector<ResolvedPackage>& resolved_;
  const ThunderstoreGame& game_;
  const stdfs::path packages_;
  ProfileTree& staged_;
  std::uint64_t& files_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::size_t> arrived_;
  std::vector<bool> extracted_;
  std::size_t next_ = 0;             // the next package to install
  std::size_t n_failed_ = 0;         // worker only: the package its current step is about
  bool downloads_over_ = false;
  std::optional<std::pair<std::size_t, Error>> failure_;
};

Status fetch_and_install_packages(const std::vector<ResolvedPackage>& resolved, const ThunderstoreGame& game,
                                  const stdfs::path& packages, ProfileTree& staged, std::uint64_t& files,
                                  const PrepareOptions& options) {
  if (resolved.empty()) return ok();
  std::vector<download::Job> jobs;
  jobs.reserve(resolved.size());
  for (std::size_t n = 0; n < resolved.size(); ++n) {
    KELVO_ASSIGN_OR_RETURN(auto job, plan_package_download(resolved[n], n, packages));
    jobs.push_back(std::move(job));
  }

  // No connection pool on this client: each receiving loop of the batch
  // keeps its own connections for the whole batch, which libcurl supports
  // across threads where a shared connection cache is not.
  http::ClientConfig config;
  config.user_agent = std::string(kThunderstoreUserAgent);
  const http::Client client(config);

  PackagePipeline pipeline(resolved, game, packages, staged, files);
  std::thread worker([&pipeline] { pipeline.work(); });
  std::uint64_t downloaded = 0;
  download::BatchOptions batch;
  batch.parallel = std::max<std::size_t>(options.parallel_downloads, 1);
  batch.cancel = pipeline.cancel;
  // The archives are scratch: extracted and removed within this
  // preparation, with the staging folder removed on every way out.
  batch.sync = false;
  batch.on_done = [&](std::size_t n, const download::DlResult<download::Outcome>& got) {
    if (!got.has_value()) {
      if (got.error().kind != download::Failure::cancelled)
        pipeline.fail(n, package_download_error(resolved[n], got.error()));
      return;
    }
    if (auto counted = add_to_profile_total(downloaded, got->bytes, options.max_profile_bytes); !counted.has_value()) {
      pipeline.fail(n, std::move(counted).error());
      return;
    }
    pipeline.arrived(n);
  };
  (void)download::run_batch(client, jobs, batch);
  pipeline.downloads_over();
  worker.join();
  return pipeline.result();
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

  ProfileTree staged(staging.profile());
  std::uint64_t files = 0;
  KELVO_TRY(fetch_and_install_packages(resolved, game, staging.packages(), staged, files, options));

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
