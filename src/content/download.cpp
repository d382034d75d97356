/*
 * Checks a download request, streams the file into a section of an instance and records it there.
 * File name, section, address and digest form are settled before a folder is made or a connection
 * opened. A lock on the target then covers the test for an existing file, the transfer and the
 * metadata entry, so these three must stay inside it. sentence_for words the transfer's failures
 * for the window, and stream_progress turns byte counts into the texts of a progress event.
 */
#include "content/download.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/download.hpp"
#include "core/endpoints.hpp"
#include "core/hash.hpp"
#include "core/keyed_lock.hpp"
#include "core/progress.hpp"
#include "core/url.hpp"
#include "instances/content_metadata.hpp"
#include "instances/content_sections.hpp"
#include "instances/instance_dirs.hpp"

namespace kelvo::content {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kNotReached = "The content provider could not be reached.";
constexpr std::string_view kNotRead = "The downloaded content could not be read.";
constexpr std::string_view kNotSaved = "The downloaded content could not be saved.";
constexpr std::string_view kTooLarge = "The selected content file is larger than 512 MB.";

// KB are rounded to whole numbers and MB to one decimal: 1536 bytes gives "2 KB", 1572864 gives
// "1.5 MB". Just below the MB limit the text can read "1024 KB".
std::string size_text(std::uint64_t d) {
  if (d < 1024) return fmt::format("{} B", d);
  if (d < 1048576) return fmt::format("{} KB", static_cast<std::uint64_t>(std::llround(d / 1024.0)));
  return fmt::format("{:.1f} MB", d / 1048576.0);
}

// One lock per target file, shared by the downloads of this process.
KeyedLock lock_target(const stdfs::path& target) {
  // Static, so one set of locks serves every call; a local object would give each download its own
  // lock and no waiting.
  static KeyedMutexes targets;
  // Normalising makes spellings such as a/./b and a/b share a lock. It works on the text alone and
  // does not look at the disk.
  return targets.lock(target.lexically_normal().native());
}

// Tests only the form of a digest, and an absent one passes. The comparison with the file's bytes
// is left to the transfer.
Status check_digest(const std::optional<std::string>& digest, hash::Algorithm algorithm) {
  if (digest && !hash::is_hex_digest(algorithm, *digest)) return fail("The content file digest is invalid.");
  return ok();
}

// Works in two stages: failures on the file side are answered in the first switch, while
// Failure::http breaks out of it so that the second can choose by the transport's own kind.
Error sentence_for(const download::DownloadError& e) {
  using download::Failure;
  auto as = [&](std::string_view sentence) { return e.to_error(std::string(sentence)); };
  switch (e.kind) {
    case Failure::digest_mismatch: return as("The downloaded file failed its integrity check.");
    case Failure::size_mismatch: return as(kTooLarge);
    case Failure::io:
      // The opening words of the detail tell a failed final move from a failed write. This relies
      // on text written by the download code, so both must change together.
      if (e.detail.starts_with("cannot move into")) return as("The downloaded content could not be installed.");
      return as(kNotSaved);
    case Failure::unsafe_path:
    case Failure::target_exists: return as(kNotSaved);
    case Failure::cancelled: return as(kNotRead);
    case Failure::http: break;
  }
  switch (e.http.kind) {
    case http::Failure::untrusted: return as("The content download host is not trusted.");
    case http::Failure::unreachable: return as(kNotReached);
    case http::Failure::bad_status: return as("The content provider rejected the download.");
    case http::Failure::too_large: return as(kTooLarge);
    case http::Failure::io: return as(kNotSaved);
    case http::Failure::invalid_answer:
      // Too many redirects, or one without a usable address: no final answer.
      if (e.http.status >= 300 && e.http.status < 400) return as(kNotReached);
      return as(kNotRead);
    case http::Failure::truncated:
    case http::Failure::cancelled: return as(kNotRead);
  }
  // Every case above returns, so this line serves only a value outside the listed kinds.
  return as(kNotRead);
}

}  // namespace

StreamProgress stream_progress(std::uint64_t d, std::uint64_t t, double e) {
  StreamProgress p;
  if (t != 0) {
    // The transfer takes the range 3 to 97, between the 2 sent on connecting and the 100 sent at
    // the end. With 50 of 200 bytes, 3 + 94 * 0.25 is 26.5, cut to 26. The clamp holds 97 if more
    // arrives than was declared.
    const double raw = 3.0 + 94.0 * static_cast<double>(d) / static_cast<double>(t);
    p.progress = static_cast<std::uint8_t>(std::clamp(std::trunc(raw), 3.0, 97.0));
  } else {
    // Without a declared total there is no fraction to show, so the bar rests here while the size
    // and speed texts still change.
    p.progress = 45;
  }
  // The floor of 0.05 seconds prevents a division by zero and tames the first readings: 1 MiB
  // after 0.01 seconds shows as 20.0 MB/s, not 100.
  const double speed = static_cast<double>(d) / std::max(e, 0.05);
  p.detail = "Downloading " + size_text(d);
  if (speed >= 1048576.0) {
    p.speed = fmt::format("{:.1f} MB/s", speed / 1048576.0);
  } else {
    p.speed = fmt::format("{} KB/s", static_cast<std::uint64_t>(std::llround(speed / 1024.0)));
  }
  // d < t also protects the unsigned subtraction below, which would wrap round to a huge number.
  // When the test fails, remaining stays unset.
  if (t != 0 && speed > 0 && d < t) {
    const double s = static_cast<double>(t - d) / speed;
    // Rounding up means the text does not reach zero while bytes are missing: 59.2 seconds gives
    // "60 sec" and 61 seconds gives "2 min".
    if (s < 60) {
      p.remaining = fmt::format("{} sec", static_cast<std::uint64_t>(std::ceil(s)));
    } else {
      p.remaining = fmt::format("{} min", static_cast<std::uint64_t>(std::ceil(s / 60.0)));
    }
  }
  return p;
}

Status download_instance_content(AppHandle& app, events::EventSink& events, const ContentDownload& d) {
  KELVO_TRY(instances::validate_content_file_name(d.fileName));
  if (!instances::file_matches_content_section(d.section, d.fileName))
    return fail("The download file type does not match this content section.");
  if (d.instanceId == instances::kManagedProfileId && d.section == "mods")
    return fail("The Kelvo profile contains only Kelvo Client. Use a separate modpack for other mods.");
  auto address = url::parse(d.downloadUrl);
  if (!address.has_value()) return fail("The content download URL is invalid.");
  const auto domains = endpoints::current().content_file_domains;
  // Refuses a foreign host before any folder is created. The same domains are handed to the job
  // below for the transfer itself.
  if (!url::is_https_below(*address, domains)) return fail("The content download host is not trusted.");
  KELVO_TRY(check_digest(d.sha1, hash::Algorithm::sha1));
  KELVO_TRY(check_digest(d.sha512, hash::Algorithm::sha512));

  KELVO_ASSIGN_OR_RETURN(auto instance_dir, instances::resolve_checked_instance_dir(app, d.instanceId, true));
  KELVO_TRY(instances::ensure_instance_content_folders(instance_dir));
  KELVO_ASSIGN_OR_RETURN(auto section_dir, instances::checked_section_dir(instance_dir, d.section));
  const stdfs::path target = section_dir / d.fileName;

  instances::InstalledContentMetadata entry{d.section, d.fileName,  d.name,     d.version, d.source,
                                            d.projectId, d.releaseId, d.iconUrl, false};

  // The second of two downloads of one file waits here and then finds it
  // installed, so they never write the same file at once.
  const KeyedLock held = lock_target(target);

  std::error_code ec;
  // symlink_status looks at the entry itself, so even a link that points nowhere counts as
  // present. If the status cannot be read, ec is set and the download goes ahead.
  if (stdfs::symlink_status(target, ec).type() != stdfs::file_type::not_found && !ec) {
    // Recorded again although the file is there: if an earlier call installed the file but failed
    // to write its metadata, a retry completes the entry here.
    KELVO_TRY(instances::record_installed_content(instance_dir, {entry}));
    progress::emit_content_progress_extended(events, d.downloadId, 100, "Already installed");
    return ok();
  }
  progress::emit_content_progress_extended(events, d.downloadId, 2, "Connecting to provider");

  http::Client client(http::ClientConfig{std::string(kContentDownloadUserAgent), nullptr, nullptr});
  download::Job job;
  job.request.url = address->text;
  job.request.trusted_domains = domains;
  job.request.headers = {{"Accept", "*/*"}};
  job.request.redirects.max_hops = 10;
  job.request.connect_timeout = std::chrono::seconds(15);
  // At the full 512 MiB, this limit needs an average of about 0.85 MiB per second.
  job.request.total_timeout = std::chrono::seconds(600);
  job.request.stall_timeout = std::chrono::seconds(0);
  job.request.max_body_bytes = kMaxContentFileBytes;
  job.target = target;
  job.beneath = instance_dir;
  // The section folder was prepared above, and a file already in place was dealt with under the
  // lock, so the job neither creates the parent nor reuses a file.
  job.create_parent = false;
  job.reuse_existing = false;
  // Both digests the provider gave must match before the file moves into place.
  if (d.sha512) job.expected_digest = download::Digest{hash::Algorithm::sha512, *d.sha512};
  // expected_digest has room for one digest. SHA-512 takes it when given and SHA-1 joins
  // more_digests; SHA-1 alone takes the main place.
  if (d.sha1) {
    download::Digest sha1{hash::Algorithm::sha1, *d.sha1};
    if (job.expected_digest) {
      job.more_digests.push_back(std::move(sha1));
    } else {
      job.expected_digest = std::move(sha1);
    }
  }

  // A steady clock, so a change of the system time during the transfer cannot distort speed or
  // remaining time.
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t reported = 0;
  auto fetched = download::fetch_to_file(client, job, [&](std::uint64_t received, std::uint64_t total) {
    // An unchanged count sends no event, and since reported starts at 0, neither does a call
    // before the first byte.
    if (received == reported) return true;
    reported = received;
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    auto p = stream_progress(received, total, elapsed);
    progress::emit_content_progress(events, d.downloadId, p.progress, std::move(p.detail), std::move(p.speed),
                                    std::move(p.remaining));
    return true;
  });
  if (!fetched.has_value()) return fail(sentence_for(fetched.error()));

  // Recorded only after the transfer succeeded, so a failed one leaves no entry. If recording
  // fails, the final 100 is not sent. The lock is held until the function returns.
  KELVO_TRY(instances::record_installed_content(instance_dir, {entry}));
  progress::emit_content_progress_extended(events, d.downloadId, 100, "Installed successfully");
  return ok();
}

}  // namespace kelvo::content
