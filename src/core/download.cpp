#include "core/download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace kelvo::download {

namespace stdfs = std::filesystem;

namespace {

std::unexpected<DownloadError> dl_fail(Failure kind, std::string detail) {
  return std::unexpected<DownloadError>(
      DownloadError{kind, http::HttpError{http::Failure::io, 0, {}}, std::move(detail)});
}

hash::Algorithm algorithm_of(const Job& job) {
  return job.expected_digest ? job.expected_digest->algorithm : hash::Algorithm::sha1;
}

// The request as sent: with an expected size, that size is the body cap, so
// a longer answer is refused as soon as it shows.
http::Request effective_request(const Job& job) {
  http::Request r = job.request;
  if (job.expected_size) r.max_body_bytes = *job.expected_size;
  return r;
}

std::string errno_text(int err) { return std::strerror(err); }

// The target's folder, opened once so the temporary and the final move never
// walk the path again: beneath `job.beneath` with no link followed when it is
// set, else as it is.
DlResult<fs::UniqueFd> open_target_folder(const Job& job) {
  const stdfs::path parent = job.target.parent_path().empty() ? stdfs::path(".") : job.target.parent_path();
  if (job.beneath) {
    const auto relative = parent.lexically_normal().lexically_relative(job.beneath->lexically_normal());
    if (relative.empty() || *relative.begin() == "..")
      return dl_fail(Failure::unsafe_path, fmt::format("{} lies outside {}", job.target.string(),
                                                       job.beneath->string()));
    auto opened = fs::open_folder_beneath(*job.beneath, relative == "." ? stdfs::path() : relative,
                                          job.create_parent);
    if (!opened.has_value())
      return dl_fail(opened.error().kind == fs::BeneathFailure::unsafe ? Failure::unsafe_path : Failure::io,
                     opened.error().detail);
    return std::move(*opened);
  }
  std::error_code ec;
  if (job.create_parent) {
    stdfs::create_directories(parent, ec);
    if (ec) return dl_fail(Failure::io, fmt::format("cannot create {}: {}", parent.string(), ec.message()));
  }
  fs::UniqueFd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid())
    return dl_fail(Failure::io, fmt::format("cannot open {}: {}", parent.string(), errno_text(errno)));
  return fd;
}

// The receiving end of one download: a uniquely named `.part` sibling of the
// target, hashed and counted as it is written. Removed unless `complete`
// moved it into place.
class PartFile {
 public:
  explicit PartFile(const Job& job) : job_(job), hasher_(algorithm_of(job)) {}
  ~PartFile() { discard(); }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  DlResult<void> open() {
    auto folder = open_target_folder(job_);
    if (!folder.has_value()) return std::unexpected(folder.error());
    dir_ = std::move(*folder);
    auto temp = fs::create_sibling_temp_at(dir_.get(), job_.target.filename().native(), "part", 0644);
    if (!temp.has_value())
      return dl_fail(Failure::io, fmt::format("cannot create a temporary beside {}: {}",
                                              job_.target.string(), temp.error()));
    part_name_ = std::move(temp->name);
    part_ = job_.target.parent_path() / part_name_;
    fd_ = temp->file.release();
    return {};
  }

  // False stops the transfer: a write failed or the body outgrew the
  // expected size.
  bool write(std::string_view bytes) {
    if (job_.expected_size && bytes_ + bytes.size() > *job_.expected_size) {
      over_size_ = true;
      return false;
    }
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        write_error_ = errno_text(errno);
        return false;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    hasher_.update(bytes);
    bytes_ += bytes.size();
    return true;
  }

  DownloadError from_http(const http::HttpError& e) {
    discard();
    if (over_size_ || (job_.expected_size && e.kind == http::Failure::too_large))
      return DownloadError{Failure::size_mismatch, e,
                           fmt::format("{}: more than the expected {} bytes", job_.target.string(),
                                       *job_.expected_size)};
    if (!write_error_.empty())
      return DownloadError{Failure::io, e,
                           fmt::format("writing beside {}: {}", job_.target.string(),
                                       write_error_)};
    return DownloadError{Failure::http, e, e.describe()};
  }

  DlResult<Outcome> complete() {
    if (::fsync(fd_) != 0) {
      auto text = errno_text(errno);
      discard();
      return dl_fail(Failure::io, fmt::format("writing beside {}: {}", job_.target.string(), text));
    }
    Outcome out;
    out.bytes = bytes_;
    out.digest_hex = hasher_.final_hex();
    if (job_.expected_size && bytes_ != *job_.expected_size) {
      discard();
      return dl_fail(Failure::size_mismatch,
                     fmt::format("{}: expected {} bytes, received {}", job_.target.string(),
                                 *job_.expected_size, bytes_));
    }
    if (job_.expected_digest && text::ascii_lower(job_.expected_digest->hex) != out.digest_hex) {
      discard();
      return dl_fail(Failure::digest_mismatch,
                     fmt::format("{}: expected {} {}, received {}", job_.target.string(),
                                 hash::algorithm_name(job_.expected_digest->algorithm),
                                 text::ascii_lower(job_.expected_digest->hex), out.digest_hex));
    }
    // The file stays open (and so held) until it has its name: a sweep of
    // another job never takes it in between.
    const bool refuse = job_.placement == Placement::refuse_existing;
    const int moved = fs::rename_in_folder(dir_.get(), part_name_, job_.target.filename().native(), refuse);
    if (moved != 0) {
      discard();
      if (refuse && (moved == EEXIST || moved == ENOTEMPTY))
        return dl_fail(Failure::target_exists, fmt::format("{} already exists", job_.target.string()));
      return dl_fail(Failure::io, fmt::format("cannot move into {}: {}", job_.target.string(),
                                              errno_text(moved)));
    }
    part_name_.clear();
    part_.clear();
    ::close(fd_);
    fd_ = -1;
    ::fsync(dir_.get());
    return out;
  }

  void discard() {
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    if (!part_name_.empty()) {
      ::unlinkat(dir_.get(), part_name_.c_str(), 0);
      part_name_.clear();
      part_.clear();
    }
  }

 private:
  const Job& job_;
  hash::Hasher hasher_;
  fs::UniqueFd dir_;        // the target's folder, opened once
  std::string part_name_;   // the temporary's name in it
  stdfs::path part_;        // the same as a path, for messages
  int fd_ = -1;
  std::uint64_t bytes_ = 0;
  bool over_size_ = false;
  std::string write_error_;
};

std::optional<Outcome> try_reuse(const Job& job) {
  if (!job.reuse_existing || !job.expected_digest) return std::nullopt;
  if (!file_matches(job.target, job.expected_size, job.expected_digest)) return std::nullopt;
  std::error_code ec;
  Outcome out;
  out.reused = true;
  out.bytes = stdfs::file_size(job.target, ec);
  out.digest_hex = text::ascii_lower(job.expected_digest->hex);
  return out;
}

DlResult<Outcome> non_2xx(PartFile& part, const http::Response& r) {
  part.discard();
  http::HttpError e{http::Failure::bad_status, r.status, r.final_url};
  return std::unexpected(DownloadError{Failure::http, e, e.describe()});
}

}  // namespace

std::string DownloadError::describe() const {
  switch (kind) {
    case Failure::http: return "download failed: " + http.describe();
    case Failure::size_mismatch: return "size mismatch: " + detail;
    case Failure::digest_mismatch: return "digest mismatch: " + detail;
    case Failure::target_exists: return "target exists: " + detail;
    case Failure::io: return "file error: " + detail;
    case Failure::unsafe_path: return "unsafe path: " + detail;
  }
  return detail;
}

bool file_matches(const stdfs::path& path, std::optional<std::uint64_t> size,
                  const std::optional<Digest>& digest) {
  std::error_code ec;
  // A link is never taken as the file: what it points at can change.
  if (stdfs::symlink_status(path, ec).type() != stdfs::file_type::regular || ec) return false;
  if (size) {
    auto actual = stdfs::file_size(path, ec);
    if (ec || actual != *size) return false;
  }
  if (digest) {
    auto actual = hash::file_hex_digest(digest->algorithm, path);
    if (!actual.has_value() || text::ascii_lower(*actual) != text::ascii_lower(digest->hex)) return false;
  }
  return true;
}

DlResult<Outcome> fetch_to_file(const http::Client& client, const Job& job,
                                const ProgressFn& progress) {
  if (auto reused = try_reuse(job)) return *reused;
  PartFile part(job);
  if (auto opened = part.open(); !opened.has_value()) return std::unexpected(opened.error());
  auto r = client.stream(
      effective_request(job), [&](std::string_view bytes) { return part.write(bytes); }, progress);
  if (!r.has_value()) return std::unexpected(part.from_http(r.error()));
  if (r->status < 200 || r->status >= 300) return non_2xx(part, *r);
  return part.complete();
}

namespace {

struct Active {
  std::size_t index = 0;
  std::unique_ptr<PartFile> part;
  std::unique_ptr<http::Transfer> transfer;
};

}  // namespace

std::vector<DlResult<Outcome>> fetch_all(
    const http::Client& client, std::span<const Job> jobs, std::size_t parallel,
    const std::function<void(std::size_t, const DlResult<Outcome>&)>& on_done) {
  http::global_init();
  if (parallel == 0) parallel = 1;
  std::vector<std::optional<DlResult<Outcome>>> results(jobs.size());
  auto settle = [&](std::size_t index, DlResult<Outcome> result) {
    results[index] = std::move(result);
    if (on_done) on_done(index, *results[index]);
  };

  std::deque<std::size_t> pending;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    if (auto reused = try_reuse(jobs[i])) {
      settle(i, *reused);
    } else {
      pending.push_back(i);
    }
  }

  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    for (std::size_t i : pending) settle(i, dl_fail(Failure::io, "curl_multi_init failed"));
    pending.clear();
  } else {
    curl_multi_setopt(multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(parallel));
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(parallel));
  }

  std::map<CURL*, std::unique_ptr<Active>> active;
  auto launch = [&](std::size_t index) {
    auto a = std::make_unique<Active>();
    a->index = index;
    a->part = std::make_unique<PartFile>(jobs[index]);
    if (auto opened = a->part->open(); !opened.has_value()) {
      settle(index, std::unexpected(opened.error()));
      return;
    }
    PartFile* part = a->part.get();
    a->transfer = std::make_unique<http::Transfer>(
        client.config(), effective_request(jobs[index]),
        [part](std::string_view bytes) { return part->write(bytes); });
    auto started = a->transfer->start();
    if (!started.has_value()) {
      settle(index, std::unexpected(part->from_http(started.error())));
      return;
    }
    CURL* easy = static_cast<CURL*>(a->transfer->easy_handle());
    curl_multi_add_handle(multi, easy);
    active.emplace(easy, std::move(a));
  };

  while (multi != nullptr && (!pending.empty() || !active.empty())) {
    while (active.size() < parallel && !pending.empty()) {
      std::size_t next = pending.front();
      pending.pop_front();
      launch(next);
    }
    if (active.empty()) continue;

    int running = 0;
    curl_multi_perform(multi, &running);
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      const CURLcode code = msg->data.result;
      curl_multi_remove_handle(multi, easy);
      auto it = active.find(easy);
      if (it == active.end()) continue;
      Active& a = *it->second;
      std::optional<DlResult<Outcome>> done;
      auto r = a.transfer->finish(code);
      if (!r.has_value()) {
        done = std::unexpected(a.part->from_http(r.error()));
      } else if (!r->has_value()) {
        // A redirect passed the trust check: the same job goes on at the new
        // address, still counted against the limit.
        auto restarted = a.transfer->start();
        if (!restarted.has_value()) {
          done = std::unexpected(a.part->from_http(restarted.error()));
        } else {
          curl_multi_add_handle(multi, easy);
        }
      } else if ((*r)->status < 200 || (*r)->status >= 300) {
        done = non_2xx(*a.part, **r);
      } else {
        done = a.part->complete();
      }
      if (done) {
        std::size_t index = a.index;
        active.erase(it);
        settle(index, std::move(*done));
      }
    }
    if (!active.empty()) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  if (multi != nullptr) curl_multi_cleanup(multi);

  std::vector<DlResult<Outcome>> out;
  out.reserve(results.size());
  for (auto& r : results) out.push_back(std::move(*r));
  return out;
}

}  // namespace kelvo::download
