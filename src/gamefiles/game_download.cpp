#include "gamefiles/game_download.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/download.hpp"
#include "core/fs.hpp"
#include "core/hash.hpp"
#include "core/text.hpp"
#include "gamefiles/file_stamps.hpp"

namespace kelvo::gamefiles {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kInvalidUrl = "A game download URL is invalid.";
constexpr std::string_view kUntrustedHost = "A game file uses an untrusted download host.";
constexpr std::string_view kUnreachable = "Minecraft download services could not be reached.";
constexpr std::string_view kTooLarge = "A game download exceeds its safety limit.";
constexpr std::string_view kUnreadable = "A game download could not be read.";
constexpr std::string_view kIntegrity = "A downloaded Minecraft file failed its integrity check.";
constexpr std::string_view kNoParent = "A game file has no parent folder.";
constexpr std::string_view kFolder = "A game download folder could not be created.";
constexpr std::string_view kNotSaved = "A downloaded game file could not be saved.";
constexpr std::string_view kUnsafePath = "A game file path is unsafe.";
constexpr std::string_view kCancelled = "The game download was cancelled.";

// Redirect hops a game download may follow; every hop must again be https
// on a trusted host (checked by the HTTP client).
constexpr int kMaxRedirects = 10;

Error with_detail(std::string_view sentence, std::string detail) {
  Error e{std::string(sentence)};
  if (!detail.empty()) e.add_context(std::move(detail));
  return e;
}

Error from_http(const http::HttpError& e) {
  switch (e.kind) {
    case http::Failure::untrusted:
      return with_detail(kUntrustedHost, e.describe());
    case http::Failure::unreachable:
      return with_detail(kUnreachable, e.describe());
    case http::Failure::bad_status:
      return with_detail(fmt::format("Minecraft rejected a download (HTTP {}).", e.status),
                         e.describe());
    case http::Failure::too_large:
      return with_detail(kTooLarge, e.describe());
    case http::Failure::io:
      return with_detail(kNotSaved, e.describe());
    case http::Failure::truncated:
    case http::Failure::invalid_answer:
    case http::Failure::cancelled:
      break;
  }
  return with_detail(kUnreadable, e.describe());
}

std::string sentence_for(const download::DownloadError& e) {
  switch (e.kind) {
    case download::Failure::http:
      return from_http(e.http).message;
    case download::Failure::size_mismatch:
    case download::Failure::digest_mismatch:
      return std::string(kIntegrity);
    case download::Failure::unsafe_path:
      return std::string(kUnsafePath);
    case download::Failure::cancelled:
      return std::string(kCancelled);
    case download::Failure::target_exists:
    case download::Failure::io:
      break;
  }
  return std::string(kNotSaved);
}

// The user's sentence, the downloader's account as context, and the path,
// address and digests as fields.
Error from_download(const download::DownloadError& e) { return e.to_error(sentence_for(e)); }

http::Request make_request(const GameDownloadClient& client, const url::Url& url,
                           std::uint64_t max_bytes) {
  http::Request r;
  r.method = "GET";
  r.url = url.text;
  r.trusted_hosts = client.trusted_hosts;
  r.redirects.max_hops = kMaxRedirects;
  r.max_body_bytes = max_bytes;
  r.connect_timeout = client.connect_timeout;
  r.total_timeout = client.total_timeout;
  return r;
}

std::optional<download::Digest> expected_digest(const GameFileDownload& job) {
  if (!job.sha1 || job.sha1->empty()) return std::nullopt;
  return download::Digest{hash::Algorithm::sha1, *job.sha1};
}

// An expected SHA-1 that is not 40 hexadecimal digits can never match, so
// fetching the file would only end in the integrity sentence.
bool sha1_can_match(const GameFileDownload& job) {
  return !job.sha1 || job.sha1->empty() || hash::is_hex_digest(hash::Algorithm::sha1, *job.sha1);
}

// fs::has_link_below for the files of one batch: the folders below the root
// found to be real folders are remembered, so thousands of asset objects in
// 256 folders cost one look at each folder and one at each file instead of
// one at every folder for every file. A path that is not a plain one below
// the root (a "." or ".." part, a doubled slash) takes the general check.
class BatchLinkCheck {
 public:
  // `file_stamp`, when given, receives the file's own stamp from the same
  // look that found it no link (nothing when it is no regular file), and
  // `stamped` says whether that look was taken.
  bool has_link_below(const stdfs::path& root, const stdfs::path& path, std::optional<FileStamp>* file_stamp = nullptr,
                      bool* stamped = nullptr) {
    if (stamped) *stamped = false;
    const auto rest = plain_part_below(root, path);
    if (!rest) return fs::has_link_below(root, path);
    const std::string& p = path.native();
    const std::size_t at = p.size() - rest->size();
    int parent_fd = -1;
    std::size_t name_at = at;
    for (std::size_t slash = p.find('/', at); slash != std::string::npos; slash = p.find('/', slash + 1)) {
      const std::string_view folder(p.data(), slash);
      name_at = slash + 1;
      {
        std::shared_lock lock(mutex_);
        if (auto it = real_folders_.find(folder); it != real_folders_.end()) {
          parent_fd = it->second.get();
          continue;
        }
      }
      std::string name(folder);
      struct stat st {};
      if (::lstat(name.c_str(), &st) != 0) return false;
      if (S_ISLNK(st.st_mode)) return true;
      // Held for the batch, so each file in it is looked at from its folder
      // (one step) instead of along its whole path. Without a descriptor to
      // spare the whole path is used.
      fs::UniqueFd fd(::open(name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      std::lock_guard lock(mutex_);
      auto [it, inserted] = real_folders_.try_emplace(std::move(name), std::move(fd));
      parent_fd = it->second.get();
    }
    struct stat st {};
    const int r = parent_fd >= 0 ? ::fstatat(parent_fd, p.c_str() + name_at, &st, AT_SYMLINK_NOFOLLOW)
                                 : ::lstat(p.c_str(), &st);
    if (r != 0) {
      if (stamped) *stamped = true;
      if (file_stamp) file_stamp->reset();
      return false;
    }
    if (S_ISLNK(st.st_mode)) return true;
    if (stamped) *stamped = true;
    if (file_stamp) {
      if (S_ISREG(st.st_mode)) *file_stamp = stamp_of_stat(st);
      else file_stamp->reset();
    }
    return false;
  }

 private:
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::shared_mutex mutex_;
  // Folders below the root found to be real folders, with a descriptor of
  // each (invalid when none could be had).
  std::unordered_map<std::string, fs::UniqueFd, NameHash, std::equal_to<>> real_folders_;
};

// game_file_is_current, through the client's verification records when it
// has them.
bool is_current(const GameDownloadClient& client, const GameFileDownload& job, BatchLinkCheck* links = nullptr) {
  // A file reached through a planted link is never current, by record or not.
  std::optional<FileStamp> stamp;
  bool stamped = false;
  if (!job.root.empty() &&
      (links ? links->has_link_below(job.root, job.path, &stamp, &stamped) : fs::has_link_below(job.root, job.path)))
    return false;
  if (client.verified && job.sha1 && !job.sha1->empty() && sha1_can_match(job))
    return client.verified->check(job.path, job.size, *job.sha1, stamped ? stamp : stamp_of(job.path));
  return game_file_is_current(job);
}

// The folders a batch has made (or found) beneath their roots: thousands of
// asset objects share a few hundred folders, and each is made once. The
// downloader still opens each file's folder beneath its root, so a link
// planted after this check is refused all the same.
using EnsuredFolders = std::unordered_set<std::string>;

// Checks and folders that come before any byte is fetched.
Result<download::Job> prepare(const GameDownloadClient& client, const GameFileDownload& job,
                              EnsuredFolders* ensured = nullptr) {
  KELVO_ASSIGN_OR_RETURN(auto url, validate_game_download_url(job.url, client.trusted_hosts));
  if (!sha1_can_match(job)) return fail(with_detail(kIntegrity, "expected SHA-1 is malformed"));
  // The downloader caps a body at its expected size; a size from metadata
  // must not lift the cap.
  if (job.size && *job.size > kGameFileCap) return fail(std::string(kTooLarge));
  const stdfs::path parent = job.path.parent_path();
  if (parent.empty() || !job.path.has_filename()) return fail(std::string(kNoParent));
  const stdfs::path root = job.root.empty() ? parent : job.root;
  download::Job dj;
  dj.beneath = root;
  // The folders are made here, beneath the root, so a failure has its own
  // sentence; the downloader opens the same folder beneath the root again.
  std::string folder_key;
  if (ensured != nullptr) folder_key.append(root.native()).append(1, '\0').append(parent.native());
  if (ensured == nullptr || !ensured->contains(folder_key)) {
    KELVO_TRY(ensure_game_folder(root, parent, kFolder));
    if (ensured != nullptr) ensured->insert(std::move(folder_key));
  }
  dj.request = make_request(client, url, kGameFileCap);
  dj.target = job.path;
  dj.expected_size = job.size;
  dj.expected_digest = expected_digest(job);
  // The caller has already looked at the destination; fetching means it
  // was missing or wrong.
  dj.reuse_existing = false;
  dj.placement = download::Placement::replace;
  dj.create_parent = false;
  return dj;
}

}  // namespace

std::vector<std::string> trusted_game_hosts(const endpoints::Endpoints& endpoints) {
  std::vector<std::string> hosts;
  for (const auto& h : endpoints.mojang_hosts) hosts.push_back(text::ascii_lower(h));
  for (const std::string* base : {&endpoints.fabric_meta, &endpoints.fabric_maven,
                                  &endpoints.forge_maven, &endpoints.neoforge_maven}) {
    auto u = url::parse(*base);
    if (u.has_value() && !u->host.empty()) hosts.push_back(u->host);
  }
  std::sort(hosts.begin(), hosts.end());
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  return hosts;
}

namespace {
GameDownloadClient make_client(const endpoints::Endpoints& endpoints, std::chrono::seconds total) {
  http::ClientConfig config;
  config.user_agent = std::string(kGameUserAgent);
  return GameDownloadClient{http::Client(config), std::chrono::seconds(15), total,
                            trusted_game_hosts(endpoints), nullptr};
}
}  // namespace

GameDownloadClient make_game_download_client(const endpoints::Endpoints& endpoints) {
  return make_client(endpoints, std::chrono::seconds(120));
}

GameDownloadClient make_version_catalogue_client(const endpoints::Endpoints& endpoints) {
  return make_client(endpoints, std::chrono::seconds(30));
}

Result<url::Url> validate_game_download_url(std::string_view text,
                                            std::span<const std::string> trusted_hosts) {
  auto parsed = url::parse(text);
  if (!parsed.has_value()) return fail(with_detail(kInvalidUrl, parsed.error().message));
  // The same check the HTTP client applies to the request and each redirect
  // hop, so the two never disagree.
  if (!url::is_trusted_https(*parsed, trusted_hosts)) {
    return fail(with_detail(kUntrustedHost, parsed->host));
  }
  return std::move(*parsed);
}

Result<std::string> fetch_game_download(const GameDownloadClient& client, std::string_view text,
                                        std::uint64_t max_bytes) {
  KELVO_ASSIGN_OR_RETURN(auto url, validate_game_download_url(text, client.trusted_hosts));
  auto response = client.http.send(make_request(client, url, max_bytes));
  if (!response.has_value()) return fail(from_http(response.error()));
  if (response->status < 200 || response->status > 299) {
    return fail(fmt::format("Minecraft rejected a download (HTTP {}).", response->status));
  }
  if (response->body.size() > max_bytes) return fail(std::string(kTooLarge));
  return std::move(response->body);
}

bool is_unreachable_failure(const Error& failure) { return failure.message == kUnreachable; }

bool matches_expected_sha1(std::string_view data, const std::optional<std::string>& expected_sha1,
                           std::optional<std::uint64_t> expected_size) {
  if (expected_size && *expected_size != data.size()) return false;
  if (!expected_sha1 || expected_sha1->empty()) return true;
  const std::string actual = hash::sha1_hex(data);
  return text::ascii_iequals(actual, *expected_sha1);
}

Status ensure_game_folder(const stdfs::path& root, const stdfs::path& folder, std::string_view create_failed) {
  const auto relative = folder.lexically_normal().lexically_relative(root.lexically_normal());
  if (relative.empty() || *relative.begin() == "..") return fail(with_detail(kUnsafePath, folder.string()));
  auto opened = fs::open_folder_beneath(root, relative == "." ? stdfs::path() : relative, true);
  if (opened.has_value()) return ok();
  if (opened.error().kind == fs::BeneathFailure::unsafe)
    return fail(with_detail(kUnsafePath, opened.error().detail));
  return fail(with_detail(create_failed, opened.error().detail));
}

bool game_file_is_current(const GameFileDownload& job) {
  std::error_code ec;
  // A file reached through a planted link is never taken as installed: the
  // fetch that follows refuses the link.
  if (!job.root.empty() && fs::has_link_below(job.root, job.path)) return false;
  const auto status = stdfs::symlink_status(job.path, ec);
  if (ec || !stdfs::is_regular_file(status)) return false;
  if (auto digest = expected_digest(job)) {
    if (!sha1_can_match(job)) return false;
    return download::file_matches(job.path, job.size, digest);
  }
  if (job.size) {
    const auto size = stdfs::file_size(job.path, ec);
    return !ec && size == *job.size;
  }
  return true;
}

Status download_verified_game_file(const GameDownloadClient& client, const GameFileDownload& job) {
  if (is_current(client, job)) return ok();
  KELVO_ASSIGN_OR_RETURN(auto dj, prepare(client, job));
  auto outcome = download::fetch_to_file(client.http, dj);
  if (!outcome.has_value()) return fail(from_download(outcome.error()));
  return ok();
}

Status download_verified_game_files(const GameDownloadClient& client,
                                    std::span<const GameFileDownload> jobs, std::size_t parallel,
                                    const std::function<void(std::size_t)>& on_done) {
  GameFilesBatch batch;
  batch.parallel = parallel;
  batch.on_done = on_done;
  return download_verified_game_files(client, jobs, batch);
}

Status download_verified_game_files(const GameDownloadClient& client,
                                    std::span<const GameFileDownload> jobs,
                                    const GameFilesBatch& batch) {
  const std::size_t parallel = std::max<std::size_t>(batch.parallel, 1);
  std::mutex done_mutex;
  auto report = [&](std::size_t index) {
    if (!batch.on_done) return;
    std::lock_guard lock(done_mutex);
    batch.on_done(index);
  };

  // Present files are read and hashed in parallel: re-verifying an installed
  // version is bound by hashing, not by the network.
  std::vector<char> current(jobs.size(), 0);
  {
    std::atomic<std::size_t> next{0};
    BatchLinkCheck links;
    // Of a large batch (thousands of asset objects) files are taken a few
    // at a time: most cost one look at their record, and threads taking
    // them one by one would mostly wait for each other. A small batch is
    // taken one by one so each large file gets a thread of its own.
    const std::size_t kClaim = jobs.size() >= parallel * 64 ? 16 : 1;
    auto worker = [&] {
      std::vector<std::size_t> found;
      found.reserve(kClaim);
      for (std::size_t from = next.fetch_add(kClaim); from < jobs.size(); from = next.fetch_add(kClaim)) {
        found.clear();
        for (std::size_t i = from; i < std::min(from + kClaim, jobs.size()); ++i) {
          if (batch.cancel.cancelled()) return;
          if (is_current(client, jobs[i], &links)) {
            current[i] = 1;
            found.push_back(i);
          }
        }
        // The files of one claim are reported together, under one lock.
        if (!found.empty() && batch.on_done) {
          std::lock_guard lock(done_mutex);
          for (std::size_t i : found) batch.on_done(i);
        }
      }
    };
    const std::size_t threads = std::min(parallel, (jobs.size() + kClaim - 1) / kClaim);
    std::vector<std::jthread> pool;
    pool.reserve(threads);
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
    if (threads > 0) worker();
  }
  if (batch.cancel.cancelled()) return fail(std::string(kCancelled));

  std::vector<download::Job> fetches;
  std::vector<std::size_t> origin;
  EnsuredFolders ensured;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (current[i]) continue;
    KELVO_ASSIGN_OR_RETURN(auto dj, prepare(client, jobs[i], &ensured));
    fetches.push_back(std::move(dj));
    origin.push_back(i);
  }
  if (fetches.empty()) return ok();

  // One batch: its transfers share one connection pool and stay `parallel`
  // in flight; the first failure cancels the rest, and the files are on
  // the disk (synced) when it answers.
  download::BatchOptions options;
  options.parallel = parallel;
  options.cancel = batch.cancel;
  options.on_progress = batch.on_progress;
  options.on_done = [&](std::size_t k, const download::DlResult<download::Outcome>& r) {
    if (r.has_value()) report(origin[k]);
  };
  const download::BatchResult result = download::run_batch(client.http, fetches, options);
  if (const download::DownloadError* failure = result.failure()) return fail(from_download(*failure));
  return ok();
}

Result<std::string> sanitize_game_relative_path(std::string_view path) {
  if (path.empty()) return fail(std::string(kUnsafePath));
  std::string text(path);
  std::replace(text.begin(), text.end(), '\\', '/');
  if (text.find('\0') != std::string::npos) return fail(std::string(kUnsafePath));
  // A root, two leading slashes (a network share) or a drive letter.
  if (text.front() == '/') return fail(std::string(kUnsafePath));
  if (text.size() >= 2 && text[1] == ':' &&
      ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z'))) {
    return fail(std::string(kUnsafePath));
  }
  bool first = true;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    std::string_view part(text.data() + start, end - start);
    if (part == "..") return fail(std::string(kUnsafePath));
    if (part == "." && first) return fail(std::string(kUnsafePath));
    if (!part.empty()) first = false;
    start = end + 1;
  }
  return text;
}

}  // namespace kelvo::gamefiles
