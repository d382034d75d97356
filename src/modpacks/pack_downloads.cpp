/*
 * Fetches pack files over one shared HTTP client and turns each failure into a sentence for the
 * player. A file passes through a fixed path: its target and address are checked, its folders are
 * made beneath the job's folder, and then a download job with the cap, digests and trusted hosts
 * is run. The list download calls this for one file after another and adds to the size total
 * before each, and the archive download is the same path with its own cap and no digest.
 */
#include "modpacks/pack_downloads.hpp"

#include <fmt/format.h>

#include "core/download.hpp"
#include "core/endpoints.hpp"
#include "core/fs.hpp"
#include "modpacks/pack_limits.hpp"
#include "modpacks/pack_paths.hpp"

namespace kelvo::modpacks {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool is_redirect(long status) { return status >= 300 && status < 400; }

// The target the caller joined: absolute, or plain names only.
bool is_plain_target(const stdfs::path& target) {
  // An absolute path is only checked for a NUL byte here, which would cut the name short in a
  // system call; whether it lies inside `beneath` is tested later in download_modpack_file. A
  // relative one must pass the pack path rule.
  const std::string& text = target.native();
  if (target.is_absolute()) return text.find('\0') == std::string::npos;
  return is_plain_pack_path(text);
}

// Transport failures are split further by their HTTP kind. The original error is not lost:
// `to_error` builds the answer from it with the chosen sentence.
Error sentence_for(const download::DownloadError& e) {
  using download::Failure;
  std::string sentence;
  switch (e.kind) {
    case Failure::http:
      switch (e.http.kind) {
        case http::Failure::untrusted:  // a redirect hop: the first address was checked
        case http::Failure::unreachable:
          sentence = "The content provider could not be reached.";
          break;
        case http::Failure::bad_status:
          // The status is padded to three digits, as in "HTTP 404".
          sentence = fmt::format("The content provider rejected a download (HTTP {:03}).", e.http.status);
          break;
        case http::Failure::too_large:
          sentence = "A downloaded modpack file exceeds the safety limit.";
          break;
        case http::Failure::invalid_answer:
          // Too many redirects, or one without a usable location.
          sentence = is_redirect(e.http.status) ? "The content provider could not be reached."
                                                : "A downloaded modpack file could not be read.";
          break;
        case http::Failure::io:
          sentence = "A downloaded modpack file could not be saved.";
          break;
        // Kinds not named above, here and in the outer switch, get the general "could not be read"
        // sentence, so `sentence` is never empty.
        default:
          sentence = "A downloaded modpack file could not be read.";
          break;
      }
      break;
    case Failure::size_mismatch:
      sentence = "A downloaded modpack file exceeds the safety limit.";
      break;
    case Failure::digest_mismatch:
      sentence = "A downloaded modpack file failed its integrity check.";
      break;
    case Failure::unsafe_path:
      sentence = "The modpack contains an unsafe file path.";
      break;
    case Failure::io:
      // The move into place is told apart from other write failures only by the start of the
      // detail text. Rewording that text in the downloader would silently change the sentence
      // reported here.
      sentence = e.detail.starts_with("cannot move into") ? "A downloaded modpack file could not be installed."
                                                          : "A downloaded modpack file could not be saved.";
      break;
    default:
      sentence = "A downloaded modpack file could not be read.";
      break;
  }
  return e.to_error(std::move(sentence));
}

}  // namespace

Result<PackDownloadClient> build_modpack_download_client() {
  auto pool = http::ConnectionPool::create();
  // The pool's own error is replaced by one sentence, since the caller can do nothing different
  // for it.
  if (!pool.has_value()) return fail("The download client could not be prepared.");
  http::ClientConfig config;
  config.user_agent = std::string(kPackDownloadUserAgent);
  config.connections = std::move(*pool);
  // A host that asks for a pause (429 with Retry-After) is waited for, a
  // few times and briefly, instead of failing the whole pack at once.
  config.fence = std::make_shared<http::HostFence>();
  return PackDownloadClient{http::Client(std::move(config))};
}

Result<url::Url> validate_modpack_download_url(std::string_view address) {
  auto parsed = url::parse(address);
  if (!parsed.has_value()) return fail("A modpack download URL is invalid.");
  // The domains are read from the current endpoints at each call, and download_modpack_file gives
  // the same list to the request for its redirects.
  if (!url::is_https_below(*parsed, endpoints::current().content_file_domains))
    return fail("A modpack file uses an untrusted download host.");
  return std::move(*parsed);
}

Result<std::uint64_t> download_modpack_file(const PackDownloadClient& client, const PackFileDownload& file) {
  // Both checks come before anything touches the disk, so a refused path or address leaves no
  // folder behind.
  if (!is_plain_target(file.target)) return fail("The modpack contains an unsafe file path.");
  KELVO_ASSIGN_OR_RETURN(const url::Url address, validate_modpack_download_url(file.url));

  // The folders first, so a failure there has its own sentence.
  const stdfs::path parent = file.target.parent_path();
  // With `beneath` "/i/.x" and target "/i/.x/mods/a.jar" this gives "mods". A target that climbs
  // out, such as "/i/.x/../b.jar", gives a path starting with "..", and an absolute path set
  // against a relative one gives an empty path; both are refused. The comparison is on text alone;
  // links are left to the opening below.
  const auto relative = parent.lexically_normal().lexically_relative(file.beneath.lexically_normal());
  if (relative.empty() || (!relative.empty() && *relative.begin() == ".."))
    return fail("The modpack contains an unsafe file path.");
  // A target directly in `beneath` gives ".", which is passed as an empty path to mean the folder
  // itself.
  auto folder = fs::open_folder_beneath(file.beneath, relative == "." ? stdfs::path() : relative, true);
  if (!folder.has_value()) {
    // Only an unsafe path gets the path sentence; other failures keep their detail as context for
    // the logs.
    if (folder.error().kind == fs::BeneathFailure::unsafe) return fail("The modpack contains an unsafe file path.");
    Error e("A modpack directory could not be created.");
    e.add_context(folder.error().detail);
    return std::unexpected(std::move(e));
  }

  download::Job job;
  // The text of the address that was just checked is what gets requested.
  job.request.url = address.text;
  job.request.trusted_domains = endpoints::current().content_file_domains;
  job.request.redirects.max_hops = file.max_redirects;
  job.request.max_body_bytes = file.cap;
  job.request.connect_timeout = 15s;
  job.request.total_timeout = file.total_timeout;
  job.target = file.target;
  job.beneath = file.beneath;
  // A file already at the target is neither kept nor taken as the result: it is fetched again and
  // replaced.
  job.reuse_existing = false;
  job.placement = download::Placement::replace;
  // Everything lands in the job's staging folder, which is synced once
  // before it becomes the instance (finish_job); a crash before then leaves
  // only a staging folder for the next start to sweep.
  job.sync_each_file = false;
  // The first digest given fills `expected_digest` and a second goes to `more_digests`. With both,
  // SHA-1 is expected and SHA-512 is the extra one; with SHA-512 alone, it is the expected one;
  // with neither, no digest is set.
  if (file.sha1) job.expected_digest = download::Digest{hash::Algorithm::sha1, *file.sha1};
  if (file.sha512) {
    const download::Digest sha512{hash::Algorithm::sha512, *file.sha512};
    if (job.expected_digest) {
      job.more_digests.push_back(sha512);
    } else {
      job.expected_digest = sha512;
    }
  }
  auto outcome = download::fetch_to_file(client.client, job);
  if (!outcome.has_value()) return std::unexpected(sentence_for(outcome.error()));
  return outcome->bytes;
}

Status download_pack_files(const PackDownloadClient& client, std::span<const PackFileDownload> files,
                           PackSizeTotal& total, const std::function<Status(std::size_t, std::uint64_t)>& after_each) {
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Counting comes before fetching, so a file that would cross the limit costs no transfer. A
    // file without a declared size counts with its full cap, the most it could take.
    KELVO_TRY(total.add(files[i].declared_size.value_or(files[i].cap)));
    KELVO_ASSIGN_OR_RETURN(const std::uint64_t bytes, download_modpack_file(client, files[i]));
    // An empty `after_each` is skipped, because calling an empty std::function throws.
    if (after_each) KELVO_TRY(after_each(i, bytes));
  }
  return ok();
}

Result<std::uint64_t> download_modpack_archive(const PackDownloadClient& client, const stdfs::path& target,
                                               std::string_view address, const stdfs::path& beneath) {
  // The fields are filled by position: target, address, cap, SHA-1, SHA-512, `beneath`. Reordering
  // PackFileDownload would change their meaning here; the remaining fields keep their defaults.
  return download_modpack_file(client, PackFileDownload{target, std::string(address), kPackArchiveLimit,
                                                        std::nullopt, std::nullopt, beneath});
}

}  // namespace kelvo::modpacks
