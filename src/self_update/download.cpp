/*
 * Fetches the installer named by a manifest into the user's private update folder and reports
 * progress as JSON messages. The caller runs prepare_update_folder first and passes its result in
 * the options, because the download itself does not create the folder. download_launcher_update
 * then verifies the manifest, fills in one download job and hands it to the shared downloader,
 * whose callback drives the messages. Failures are reduced to one user sentence by sentence_for.
 */
#include "self_update/download.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "core/download.hpp"
#include "platform/folders.hpp"

namespace kelvo::self_update {

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRedirectHops = 5;

// HTTP failures are split further by their own kind, so that a refused host, a bad status and a
// full disk read differently. Status 404 gives "The update download returned status 404.".
std::string sentence_for(const download::DownloadError& e, std::uint64_t max_bytes) {
  using download::Failure;
  switch (e.kind) {
    case Failure::http:
      switch (e.http.kind) {
        case http::Failure::untrusted:
        case http::Failure::unreachable: return "The launcher update download could not be started.";
        case http::Failure::bad_status:
          return "The update download returned status " + std::to_string(e.http.status) + ".";
        case http::Failure::too_large: return "The launcher update is unexpectedly large.";
        case http::Failure::io: return "The update file could not be saved.";
        default: return "The update download was interrupted.";
      }
    case Failure::size_mismatch: return "The launcher update is unexpectedly large.";
    case Failure::digest_mismatch: return "The downloaded update failed its integrity check.";
    case Failure::unsafe_path: return "The update file could not be created.";
    case Failure::io:
    case Failure::target_exists: return "The update file could not be saved.";
    case Failure::cancelled: return "The update download was interrupted.";
  }
  (void)max_bytes;
  return "The update download was interrupted.";
}

}  // namespace

http::Client make_download_client() {
  http::ClientConfig config;
  config.user_agent = "KelvoLauncher-Updater";
  return http::Client(std::move(config));
}

Result<stdfs::path> update_folder() {
  KELVO_ASSIGN_OR_RETURN(auto cache, platform::cache_folder());
  return cache / platform::kAppIdentifier / "launcher-updates";
}

Result<stdfs::path> prepare_update_folder() {
  auto folder = update_folder();
  if (!folder.has_value()) return fail("The update folder is unavailable.");
  if (auto made = platform::ensure_private_folder(*folder); !made.has_value()) {
    Error e("The update folder could not be created.");
    e.add_context(made.error().message);
    return fail(std::move(e));
  }
  struct stat st{};
  // lstat does not follow links, so a symbolic link in the folder's place fails the directory test
  // even if it points to a directory. The owner must be the effective user.
  if (::lstat(folder->c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return fail("The update folder is not a private folder of this user.");
  // The mask picks the permission bits of group and others: 0755 leaves 055 and is narrowed, 0700
  // leaves 0 and passes.
  if ((st.st_mode & 077) != 0) {
    if (auto narrowed = platform::narrow_to_private_folder(*folder); !narrowed.has_value())
      return fail("The update folder is not a private folder of this user.");
  }
  return *folder;
}

// install_launcher_update accepts an installer by this same prefix and suffix, so a change to the
// name must be made in both places.
stdfs::path installer_path(const stdfs::path& folder, std::string_view version) {
  return folder / ("kelvo-launcher-update-" + cleaned_version(version) + ".run");
}

Result<stdfs::path> download_launcher_update(const http::Client& client, const LauncherUpdateManifest& manifest,
                                             const UpdateSettings& settings, const DownloadOptions& options,
                                             const DownloadEvents& events) {
  KELVO_TRY(verify_update_manifest(manifest, settings));

  download::Job job;
  job.request.url = manifest.url;
  job.request.trusted_hosts = settings.download_hosts;
  job.request.redirects.max_hops = kRedirectHops;
  job.request.max_body_bytes = options.max_bytes;
  // At the default size cap of 314,572,800 bytes, a full-size installer has to arrive at about 512
  // KiB per second to finish in this time.
  job.request.total_timeout = 600s;
  job.target = installer_path(options.folder, manifest.version);
  job.expected_digest = download::Digest{hash::Algorithm::sha256, manifest.sha256};
  // An installer left from an earlier run is fetched again, not trusted.
  job.reuse_existing = false;
  // Together with reuse_existing being false, this lets a second download of the same version take
  // the place of the first file.
  job.placement = download::Placement::replace;
  job.create_parent = false;
  job.beneath = options.folder;

  auto send = [&](const json::Json& message) {
    if (events) events(message);
  };
  // These two variables keep the messages in order: Started goes out once, ahead of the first
  // Progress, and reported holds the byte count already announced.
  bool started = false;
  std::uint64_t reported = 0;
  auto start = [&](std::uint64_t declared) {
    if (started) return;
    started = true;
    json::Json data = json::Json::object();
    // A declared length of 0 means unknown here and is sent as null.
    data["contentLength"] = declared > 0 ? json::Json(declared) : json::Json(nullptr);
    send(json::Json{{"event", "Started"}, {"data", data}});
  };
  // The downloader gives running totals, but the message carries the difference. Totals of 1000
  // and then 2500 send chunks of 1000 and 1500; a repeated total sends nothing.
  auto progress_to = [&](std::uint64_t now) {
    if (now <= reported) return;
    json::Json data = json::Json::object();
    data["chunkLength"] = now - reported;
    reported = now;
    send(json::Json{{"event", "Progress"}, {"data", data}});
  };
  // Called once the final answer's headers passed (with the declared length
  // when there is one) and as the body arrives.
  auto on_progress = [&](std::uint64_t now, std::uint64_t total) {
    start(total);
    progress_to(now);
    return true;
  };

  auto outcome = download::fetch_to_file(client, job, on_progress);
  if (!outcome.has_value()) return fail(outcome.error().to_error(sentence_for(outcome.error(), options.max_bytes)));
  // Covers a download whose callback did not run or did not report the last bytes. Started is sent
  // if it is still due, and the chunk lengths add up to the final size before Finished. A failed
  // download returns earlier and sends no Finished.
  start(0);
  progress_to(outcome->bytes);
  send(json::Json{{"event", "Finished"}});
  return job.target;
}

}  // namespace kelvo::self_update
