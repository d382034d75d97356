#include "core/download.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace kelvo::download {

namespace stdfs = std::filesystem;

namespace {

// The target and address of `job`, the fields every failure of it carries.
ErrorFields fields_of(const Job& job) {
  ErrorFields f;
  f.path = job.target.string();
  f.url = job.request.url;
  return f;
}

std::unexpected<DownloadError> dl_fail(Failure kind, std::string detail, ErrorFields fields = {}) {
  return std::unexpected<DownloadError>(DownloadError{
      kind, http::HttpError{http::Failure::io, 0, {}}, std::move(detail), std::move(fields)});
}

std::string digest_text(hash::Algorithm a, std::string_view hex) {
  return fmt::format("{}:{}", hash::algorithm_name(a), text::ascii_lower(hex));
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
                                                       job.beneath->string()),
                     fields_of(job));
    auto opened = fs::open_folder_beneath(*job.beneath, relative == "." ? stdfs::path() : relative,
                                          job.create_parent);
    if (!opened.has_value())
      return dl_fail(opened.error().kind == fs::BeneathFailure::unsafe ? Failure::unsafe_path : Failure::io,
                     opened.error().detail, fields_of(job));
    return std::move(*opened);
  }
  std::error_code ec;
  if (job.create_parent) {
    stdfs::create_directories(parent, ec);
    if (ec)
      return dl_fail(Failure::io, fmt::format("cannot create {}: {}", parent.string(), ec.message()),
                     fields_of(job));
  }
  fs::UniqueFd fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid())
    return dl_fail(Failure::io, fmt::format("cannot open {}: {}", parent.string(), errno_text(errno)),
                   fields_of(job));
  return fd;
}

// Writes are gathered up to this size before they reach the file: most game
// files are smaller, so they cost one write call.
constexpr std::size_t kWriteBuffer = 256u * 1024u;

enum class Sync {
  each_file,  // fsync the file and its folder before it counts as done
  deferred,   // the batch (or the caller) syncs the file system once at its end
};

// Starts the write-back of a batch's finished files while the batch goes
// on, so the closing flush finds little left to write (on a disk that
// leaves dirty pages for minutes, it would otherwise write the whole batch
// at the end). It runs on a thread of its own: starting write-back waits
// for a busy disk's queue, and when the file workers did it themselves they
// waited with it. It only starts the writing; the closing flush is still
// what makes the files durable.
class WriteBack {
 public:
  WriteBack() : thread_([this] { run(); }) {}
  ~WriteBack() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_one();
    thread_.join();
    for (int fd : fds_) ::close(fd);
  }
  WriteBack(const WriteBack&) = delete;
  WriteBack& operator=(const WriteBack&) = delete;

  // Takes `fd` (a finished file, renamed into place) and closes it once its
  // write-back started. Past a few hundred waiting files it is closed at
  // once: the closing flush writes it anyway.
  void add(int fd) {
    std::unique_lock lock(mutex_);
    if (stopping_ || fds_.size() >= kMaxHeld) {
      lock.unlock();
      ::close(fd);
      return;
    }
    fds_.push_back(fd);
    cv_.notify_one();
  }

 private:
  static constexpr std::size_t kMaxHeld = 512;

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stopping_ || !fds_.empty(); });
      if (stopping_) return;
      auto fds = std::exchange(fds_, {});
      lock.unlock();
      for (int fd : fds) {
#if defined(__linux__)
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
        ::close(fd);
      }
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<int> fds_;
  bool stopping_ = false;
  std::thread thread_;
};

// The receiving end of one download: a uniquely named `.part` sibling of the
// target, hashed and counted as it is written. Removed unless `complete`
// moved it into place.
class PartFile {
 public:
  explicit PartFile(const Job& job) : job_(job), hasher_(algorithm_of(job)) {
    for (const Digest& d : job.more_digests) more_hashers_.emplace_back(d.algorithm);
  }
  ~PartFile() { discard(); }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  DlResult<void> open() {
    auto folder = open_target_folder(job_);
    if (!folder.has_value()) return std::unexpected(folder.error());
    dir_ = std::move(*folder);
    auto temp = fs::create_sibling_temp_at(dir_.get(), job_.target.filename().native(), "part", 0644);
    if (!temp.has_value())
      return io_fail(IoStep::open, errno,
                     fmt::format("cannot create a temporary beside {}: {}", job_.target.string(), temp.error()));
    part_name_ = std::move(temp->name);
    part_ = job_.target.parent_path() / part_name_;
    fd_ = temp->file.release();
    return {};
  }

  std::uint64_t bytes() const { return bytes_; }

  // False stops the transfer: a write failed or the body outgrew the
  // expected size.
  bool write(std::string_view bytes) {
    if (job_.expected_size && bytes_ + bytes.size() > *job_.expected_size) {
      over_size_ = true;
      return false;
    }
    hasher_.update(bytes);
    for (auto& h : more_hashers_) h.update(bytes);
    bytes_ += bytes.size();
    // Large pieces (a batch gathers them) go straight to the file.
    if (buffer_.empty() && bytes.size() >= kWriteBuffer / 4) return write_all(bytes);
    if (buffer_.size() + bytes.size() <= kWriteBuffer) {
      if (buffer_.capacity() == 0)
        buffer_.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>(job_.expected_size.value_or(kWriteBuffer), kWriteBuffer)));
      buffer_.append(bytes);
      return true;
    }
    return flush() && write_all(bytes);
  }

  DownloadError from_http(const http::HttpError& e) {
    discard();
    ErrorFields f = fields_of(job_);
    if (over_size_ || (job_.expected_size && e.kind == http::Failure::too_large)) {
      f.expected_size = job_.expected_size;
      return DownloadError{Failure::size_mismatch, e,
                           fmt::format("{}: more than the expected {} bytes", job_.target.string(),
                                       *job_.expected_size),
                           std::move(f)};
    }
    if (!write_error_.empty()) {
      DownloadError failed{Failure::io, e, fmt::format("writing beside {}: {}", job_.target.string(), write_error_),
                           std::move(f)};
      failed.io_step = IoStep::write;
      failed.sys_error = write_errno_;
      return failed;
    }
    return DownloadError{Failure::http, e, e.describe(), std::move(f)};
  }

  DlResult<Outcome> complete(Sync sync, WriteBack* write_back = nullptr) {
    auto write_failed = [&](std::string text, int number) {
      discard();
      return io_fail(IoStep::flush, number, fmt::format("writing beside {}: {}", job_.target.string(), text));
    };
    if (!flush()) return write_failed(write_error_, write_errno_);
    if (sync == Sync::each_file && ::fsync(fd_) != 0) {
      const int number = errno;
      return write_failed(errno_text(number), number);
    }
    // A deferred file is synced by the caller's one closing flush; a batch
    // hands it to its write-back thread once it has its name.
    Outcome out;
    out.bytes = bytes_;
    out.digest_hex = hasher_.final_hex();
    if (job_.expected_size && bytes_ != *job_.expected_size) {
      discard();
      ErrorFields f = fields_of(job_);
      f.expected_size = job_.expected_size;
      f.actual_size = bytes_;
      return dl_fail(Failure::size_mismatch,
                     fmt::format("{}: expected {} bytes, received {}", job_.target.string(),
                                 *job_.expected_size, bytes_),
                     std::move(f));
    }
    if (job_.refuse_empty && bytes_ == 0) {
      discard();
      ErrorFields f = fields_of(job_);
      f.actual_size = 0;
      return dl_fail(Failure::size_mismatch, fmt::format("{}: the answer was empty", job_.target.string()),
                     std::move(f));
    }
    if (job_.expected_digest && text::ascii_lower(job_.expected_digest->hex) != out.digest_hex) {
      discard();
      const auto algorithm = job_.expected_digest->algorithm;
      ErrorFields f = fields_of(job_);
      f.expected_digest = digest_text(algorithm, job_.expected_digest->hex);
      f.actual_digest = digest_text(algorithm, out.digest_hex);
      f.expected_size = job_.expected_size;
      f.actual_size = bytes_;
      return dl_fail(Failure::digest_mismatch,
                     fmt::format("{}: expected {} {}, received {}", job_.target.string(),
                                 hash::algorithm_name(algorithm), text::ascii_lower(job_.expected_digest->hex),
                                 out.digest_hex),
                     std::move(f));
    }
    for (std::size_t i = 0; i < job_.more_digests.size(); ++i) {
      const Digest& expected = job_.more_digests[i];
      const std::string actual = more_hashers_[i].final_hex();
      if (text::ascii_lower(expected.hex) == actual) continue;
      discard();
      ErrorFields f = fields_of(job_);
      f.expected_digest = digest_text(expected.algorithm, expected.hex);
      f.actual_digest = digest_text(expected.algorithm, actual);
      f.expected_size = job_.expected_size;
      f.actual_size = bytes_;
      return dl_fail(Failure::digest_mismatch,
                     fmt::format("{}: expected {} {}, received {}", job_.target.string(),
                                 hash::algorithm_name(expected.algorithm), text::ascii_lower(expected.hex), actual),
                     std::move(f));
    }
    // The file stays open (and so held) until it has its name: a sweep of
    // another job never takes it in between.
    const bool refuse = job_.placement == Placement::refuse_existing;
    const int moved = fs::rename_in_folder(dir_.get(), part_name_, job_.target.filename().native(), refuse);
    if (moved != 0) {
      discard();
      if (refuse && (moved == EEXIST || moved == ENOTEMPTY))
        return dl_fail(Failure::target_exists, fmt::format("{} already exists", job_.target.string()),
                       fields_of(job_));
      return io_fail(IoStep::place, moved, fmt::format("cannot move into {}: {}", job_.target.string(), errno_text(moved)));
    }
    part_name_.clear();
    part_.clear();
    if (write_back != nullptr) {
      write_back->add(fd_);
    } else {
      ::close(fd_);
    }
    fd_ = -1;
    if (sync == Sync::each_file) ::fsync(dir_.get());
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
    buffer_.clear();
  }

 private:
  bool write_all(std::string_view bytes) {
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        write_errno_ = errno;
        write_error_ = errno_text(errno);
        return false;
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    return true;
  }

  std::unexpected<DownloadError> io_fail(IoStep step, int number, std::string detail) const {
    auto failed = dl_fail(Failure::io, std::move(detail), fields_of(job_));
    failed.error().io_step = step;
    failed.error().sys_error = number;
    return failed;
  }

  bool flush() {
    if (!write_error_.empty()) return false;
    if (buffer_.empty()) return true;
    const bool written = write_all(buffer_);
    buffer_.clear();
    return written;
  }

  const Job& job_;
  hash::Hasher hasher_;
  std::vector<hash::Hasher> more_hashers_;
  fs::UniqueFd dir_;        // the target's folder, opened once
  std::string part_name_;   // the temporary's name in it
  stdfs::path part_;        // the same as a path, for messages
  int fd_ = -1;
  std::uint64_t bytes_ = 0;
  std::string buffer_;
  bool over_size_ = false;
  std::string write_error_;
  int write_errno_ = 0;
};

std::optional<Outcome> try_reuse(const Job& job) {
  if (!job.reuse_existing || !job.expected_digest) return std::nullopt;
  if (!file_matches(job.target, job.expected_size, job.expected_digest)) return std::nullopt;
  for (const Digest& more : job.more_digests)
    if (!file_matches(job.target, std::nullopt, more)) return std::nullopt;
  std::error_code ec;
  Outcome out;
  out.reused = true;
  out.bytes = stdfs::file_size(job.target, ec);
  out.digest_hex = text::ascii_lower(job.expected_digest->hex);
  return out;
}

DlResult<Outcome> non_2xx(const Job& job, PartFile& part, const http::Response& r) {
  part.discard();
  http::HttpError e{http::Failure::bad_status, r.status, r.final_url};
  DownloadError out{Failure::http, e, e.describe(), fields_of(job)};
  out.answer_body = r.body;
  return std::unexpected(std::move(out));
}

DownloadError cancelled_error(const Job& job, std::string_view why) {
  return DownloadError{Failure::cancelled, http::HttpError{http::Failure::cancelled, 0, {}},
                       fmt::format("{}: {}", job.target.string(), why), fields_of(job)};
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
    case Failure::cancelled: return "cancelled: " + detail;
  }
  return detail;
}

Error DownloadError::to_error(std::string sentence) const {
  Error e(std::move(sentence));
  e.add_context(describe());
  e.fields = fields;
  return e;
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
  if (r->status < 200 || r->status >= 300) return non_2xx(job, part, *r);
  return part.complete(job.sync_each_file ? Sync::each_file : Sync::deferred);
}

const DownloadError* BatchResult::failure() const {
  if (first_failure) return &items[*first_failure].error();
  for (const auto& item : items)
    if (!item.has_value()) return &item.error();
  return nullptr;
}

namespace {

// Between progress reports while bytes arrive.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
// The longest the loop sleeps without looking at the cancel token.
constexpr int kPollMs = 100;
// Received bytes waiting for the file workers; above it the transfer loop
// waits for them, so a slow disk cannot fill the memory.
constexpr std::uint64_t kMaxQueuedBytes = 64u * 1024u * 1024u;
// Received bytes go to the file workers in pieces of about this size (a smaller
// file in one piece).
constexpr std::size_t kPieceBytes = 256u * 1024u;

// The file side of one job of a batch. The file workers create its
// temporary, write and hash its bytes in the order they arrived, and end it
// (checks and rename, or discard) to give the job's result.
struct FileJob {
  FileJob(std::size_t i, const Job& j) : index(i), job(j), part(j) {}

  const std::size_t index;
  const Job& job;
  // Worker side, one worker at a time.
  PartFile part;
  bool opened = false;
  std::optional<DownloadError> open_error;
  // Set by a worker when a write failed; the transfer stops at its next bytes.
  std::atomic<bool> refused{false};
  // Loop side: bytes received so far (read for progress by the calling
  // thread), and those not yet handed over.
  std::atomic<std::uint64_t> received{0};
  std::string gathering;

  // Under FileWork's lock.
  std::deque<std::string> pieces;
  std::function<DlResult<Outcome>(FileJob&)> ending;
  bool scheduled = false;

  // Worker side: the temporary exists, or open_error says why not.
  bool ensure_open() {
    if (!opened) {
      opened = true;
      if (auto r = part.open(); !r.has_value()) open_error = r.error();
    }
    return !open_error;
  }
};

// A few threads that do the file side of a batch, so the transfer loop only
// moves bytes: creating, writing, hashing and renaming 4,000 files cost more
// than receiving them.
class FileWork {
 public:
  FileWork(std::size_t threads, std::function<void()> wake) : wake_(std::move(wake)) {
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
  }
  ~FileWork() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    work_cv_.notify_all();
    room_cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  FileWork(const FileWork&) = delete;
  FileWork& operator=(const FileWork&) = delete;

  // Loop side: queues bytes of `job`; false stops its transfer. Bytes are
  // gathered on the loop's side and handed over a piece at a time.
  bool add(const std::shared_ptr<FileJob>& job, std::string_view bytes) {
    if (job->refused.load(std::memory_order_relaxed)) return false;
    const std::uint64_t before = job->received.fetch_add(bytes.size(), std::memory_order_relaxed);
    std::string& gathering = job->gathering;
    if (gathering.capacity() == 0) {
      // Room for the rest of the file, up to a piece.
      const std::uint64_t expected = job->job.expected_size.value_or(kPieceBytes);
      const std::uint64_t left = expected > before ? expected - before : bytes.size();
      gathering.reserve(static_cast<std::size_t>(
          std::clamp<std::uint64_t>(left, bytes.size(), std::max(kPieceBytes, bytes.size()))));
    }
    gathering.append(bytes);
    if (gathering.size() >= kPieceBytes) {
      std::unique_lock lock(mutex_);
      room_cv_.wait(lock, [&] { return queued_ < kMaxQueuedBytes || stopping_; });
      hand_over(job);
    }
    return true;
  }

  // Loop side: no more bytes come for `job`; `ending` gives its result.
  void end(const std::shared_ptr<FileJob>& job, std::function<DlResult<Outcome>(FileJob&)> ending) {
    std::lock_guard lock(mutex_);
    hand_over(job);
    job->ending = std::move(ending);
    schedule(job);
  }

  // Loop side: results of the jobs the workers ended since the last call.
  std::vector<std::pair<std::size_t, DlResult<Outcome>>> take_done() {
    std::lock_guard lock(mutex_);
    return std::exchange(done_, {});
  }

 private:
  // Under the lock: the gathered bytes become a piece for the workers.
  void hand_over(const std::shared_ptr<FileJob>& job) {
    if (job->gathering.empty()) return;
    queued_ += job->gathering.size();
    job->pieces.push_back(std::exchange(job->gathering, {}));
    schedule(job);
  }

  void schedule(const std::shared_ptr<FileJob>& job) {
    if (job->scheduled) return;
    job->scheduled = true;
    ready_.push_back(job);
    work_cv_.notify_one();
  }

  void write(FileJob& f, std::string_view bytes) {
    if (!f.ensure_open() || !f.part.write(bytes)) f.refused = true;
  }

  void work() {
    std::unique_lock lock(mutex_);
    for (;;) {
      work_cv_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
      if (ready_.empty()) return;
      std::shared_ptr<FileJob> job = std::move(ready_.front());
      ready_.pop_front();
      for (;;) {
        if (!job->pieces.empty()) {
          auto pieces = std::exchange(job->pieces, {});
          lock.unlock();
          std::uint64_t bytes = 0;
          for (const auto& piece : pieces) {
            if (!job->refused) write(*job, piece);
            bytes += piece.size();
          }
          lock.lock();
          queued_ -= bytes;
          room_cv_.notify_all();
          continue;
        }
        if (!job->ending) {
          job->scheduled = false;  // more bytes will schedule it again
          break;
        }
        auto ending = std::exchange(job->ending, {});
        lock.unlock();
        auto result = ending(*job);
        lock.lock();
        done_.emplace_back(job->index, std::move(result));
        wake_();
        break;
      }
    }
  }

  std::function<void()> wake_;
  std::mutex mutex_;
  std::condition_variable work_cv_, room_cv_;
  std::deque<std::shared_ptr<FileJob>> ready_;
  std::vector<std::pair<std::size_t, DlResult<Outcome>>> done_;
  std::uint64_t queued_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

struct Active {
  std::shared_ptr<FileJob> file;
  std::unique_ptr<http::Transfer> transfer;
};

// One receiving loop of a batch: its own curl multi handle on its own
// thread, `slots` transfers in flight, a finished transfer replaced at once
// from the batch's queue, its connections kept for the next job.
struct Loop {
  CURLM* multi = nullptr;
  std::size_t slots = 1;
  std::map<CURL*, std::unique_ptr<Active>> active;
  std::thread thread;
};

// One batch: `parallel` transfers in flight over a few receiving loops (one
// thread receiving and decrypting every connection is slower than the
// network on loopback or a fast line), the file workers beside them, and
// the calling thread settling each job as the workers end it.
class BatchRun {
 public:
  BatchRun(const http::Client& client, std::span<const Job> jobs, const BatchOptions& options)
      : client_(client), jobs_(jobs), options_(options), results_(jobs.size()) {
    parallel_ = std::max<std::size_t>(options.parallel, 1);
    progress_.jobs_total = jobs.size();
    for (const auto& j : jobs) progress_.bytes_total += j.expected_size.value_or(0);
  }

  BatchResult run() {
    http::global_init();
    for (std::size_t i = 0; i < jobs_.size(); ++i) {
      if (auto reused = try_reuse(jobs_[i])) {
        settle(i, *reused);
      } else {
        pending_.push_back(i);
      }
    }
    if (!pending_.empty()) transfer_all();
    if (options_.sync) sync_written();

    BatchResult out;
    out.bytes_total = progress_.bytes_total;
    out.bytes_fetched = bytes_fetched_;
    out.first_failure = first_failure_;
    out.cancelled = cancelled_by_token_.load();
    out.items.reserve(results_.size());
    for (auto& r : results_) out.items.push_back(std::move(*r));
    return out;
  }

 private:
  // Calling thread.
  void settle(std::size_t index, DlResult<Outcome> result) {
    {
      std::lock_guard lock(mutex_);
      outstanding_.erase(index);
    }
    ++settled_;
    if (result.has_value()) {
      bytes_done_ += result->bytes;
      if (!result->reused) {
        bytes_fetched_ += result->bytes;
        written_folders_.insert(jobs_[index].target.parent_path());
        fetched_.push_back(index);
      }
    } else if (result.error().kind != Failure::cancelled && !first_failure_) {
      first_failure_ = index;
      if (options_.cancel_on_failure) stop();
    }
    results_[index] = std::move(result);
    ++progress_.jobs_done;
    if (options_.on_done) options_.on_done(index, *results_[index]);
    report_progress(true);
  }

  void report_progress(bool now) {
    if (!options_.on_progress) return;
    const auto t = std::chrono::steady_clock::now();
    if (!now && t - last_report_ < kProgressInterval) return;
    last_report_ = t;
    std::uint64_t unsettled = 0;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [index, file] : outstanding_) unsettled += file->received.load(std::memory_order_relaxed);
    }
    progress_.bytes_done = bytes_done_ + unsettled;
    options_.on_progress(progress_);
  }

  // Any thread: no new transfer starts and every loop ends its own.
  void stop() {
    if (stopping_.exchange(true)) return;
    for (const auto& loop : loops_) curl_multi_wakeup(loop->multi);
    wake();
  }

  void wake() {
    {
      std::lock_guard lock(mutex_);
      woken_ = true;
    }
    wake_cv_.notify_one();
  }

  static std::function<DlResult<Outcome>(FileJob&)> failed_with(http::HttpError e) {
    return [e = std::move(e)](FileJob& f) -> DlResult<Outcome> {
      if (f.open_error) return std::unexpected(*f.open_error);
      return std::unexpected(f.part.from_http(e));
    };
  }

  // Loop thread.
  void launch(Loop& loop, std::size_t index) {
    auto file = std::make_shared<FileJob>(index, jobs_[index]);
    {
      std::lock_guard lock(mutex_);
      outstanding_.emplace(index, file);
    }
    auto a = std::make_unique<Active>();
    a->file = file;
    FileWork* work = work_.get();
    a->transfer = std::make_unique<http::Transfer>(
        client_.config(), effective_request(jobs_[index]),
        [work, file](std::string_view bytes) { return work->add(file, bytes); });
    auto started = a->transfer->start();
    if (!started.has_value()) {
      work_->end(file, failed_with(started.error()));
      return;
    }
    CURL* easy = static_cast<CURL*>(a->transfer->easy_handle());
    set_receive_buffer(easy);
    curl_multi_add_handle(loop.multi, easy);
    loop.active.emplace(easy, std::move(a));
  }

  // One receive buffer of 256 KiB per transfer instead of libcurl's 16 KiB:
  // a loop wakes and hands bytes to the file workers a sixteenth as often.
  static void set_receive_buffer(CURL* easy) { curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 256L * 1024L); }

  // Loop thread: hands what a finished handle's transfer came to to the
  // file workers, or restarts it at a redirect's address.
  void finished(Loop& loop, CURL* easy, CURLcode code) {
    curl_multi_remove_handle(loop.multi, easy);
    auto it = loop.active.find(easy);
    if (it == loop.active.end()) return;
    Active& a = *it->second;
    std::function<DlResult<Outcome>(FileJob&)> ending;
    auto r = a.transfer->finish(code);
    if (!r.has_value()) {
      ending = failed_with(r.error());
    } else if (!r->has_value()) {
      // A redirect passed the trust check: the same job goes on at the new
      // address, still counted against the limit.
      auto restarted = a.transfer->start();
      if (!restarted.has_value()) {
        ending = failed_with(restarted.error());
      } else {
        set_receive_buffer(easy);
        curl_multi_add_handle(loop.multi, easy);
        return;
      }
    } else if ((*r)->status < 200 || (*r)->status >= 300) {
      http::Response answer;
      answer.status = (*r)->status;
      answer.final_url = (*r)->final_url;
      ending = [answer = std::move(answer)](FileJob& f) -> DlResult<Outcome> {
        if (f.open_error) return std::unexpected(*f.open_error);
        return non_2xx(f.job, f.part, answer);
      };
    } else {
      ending = [wb = write_back_.get()](FileJob& f) -> DlResult<Outcome> {
        if (!f.ensure_open()) return std::unexpected(*f.open_error);
        return f.part.complete(Sync::deferred, wb);
      };
    }
    auto file = a.file;
    loop.active.erase(it);
    work_->end(file, std::move(ending));
  }

  // Loop thread: its transfers end as cancelled.
  void cancel_active(Loop& loop) {
    const std::string reason = stop_reason();
    for (auto& [easy, a] : loop.active) {
      curl_multi_remove_handle(loop.multi, easy);
      work_->end(a->file, [reason](FileJob& f) -> DlResult<Outcome> {
        f.part.discard();
        return std::unexpected(cancelled_error(f.job, reason));
      });
    }
    loop.active.clear();
  }

  std::string stop_reason() const {
    return cancelled_by_token_.load() ? "the batch was cancelled" : "cancelled after another file failed";
  }

  // Loop thread: the next job to start, if any.
  std::optional<std::size_t> next_job() {
    std::lock_guard lock(mutex_);
    if (stopping_ || pending_.empty()) return std::nullopt;
    const std::size_t next = pending_.front();
    pending_.pop_front();
    return next;
  }

  void receive(Loop& loop) {
    for (;;) {
      while (loop.active.size() < loop.slots) {
        const auto next = next_job();
        if (!next) break;
        launch(loop, *next);
      }
      if (stopping_) {
        cancel_active(loop);
        return;
      }
      if (loop.active.empty()) return;  // nothing left to start
      int running = 0;
      curl_multi_perform(loop.multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(loop.multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        finished(loop, msg->easy_handle, msg->data.result);
      }
      // Finished transfers are replaced before waiting, so the wait only
      // happens with every slot busy (or the queue empty).
      if (loop.active.size() >= loop.slots || !has_pending())
        curl_multi_poll(loop.multi, nullptr, 0, kPollMs, nullptr);
    }
  }

  bool has_pending() {
    std::lock_guard lock(mutex_);
    return !pending_.empty();
  }

  // Calling thread: the jobs no loop started answer as cancelled.
  void cancel_pending() {
    std::deque<std::size_t> left;
    {
      std::lock_guard lock(mutex_);
      left.swap(pending_);
    }
    const std::string why = stop_reason();
    for (std::size_t index : left) settle(index, std::unexpected(cancelled_error(jobs_[index], why)));
  }

  // Loops: a few, each with its share of the transfers (never fewer than
  // two each), so their sum stays `parallel` and so do the connections.
  // Twelve transfers over six loops received a cold install 10-20 % faster
  // than over three.
  void make_loops() {
    const std::size_t count = std::clamp<std::size_t>(parallel_ / 2, 1, 6);
    for (std::size_t i = 0; i < count; ++i) {
      auto loop = std::make_unique<Loop>();
      loop->slots = parallel_ / count + (i < parallel_ % count ? 1 : 0);
      loop->multi = curl_multi_init();
      if (loop->multi == nullptr) break;
      // Two connections per transfer, so a job redirected from one host to
      // another (a download site to its CDN) finds both hosts' connections
      // kept for its slot's next job instead of one closing the other. The
      // per-host limit is the same: libcurl counts a host reached through a
      // connect-to seam under the seam's address, and the loop never runs
      // more than `slots` transfers at once anyway, so a batch to one host
      // still opens at most `slots` connections.
      const long connections = 2 * static_cast<long>(loop->slots);
      curl_multi_setopt(loop->multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, connections);
      curl_multi_setopt(loop->multi, CURLMOPT_MAX_HOST_CONNECTIONS, connections);
      curl_multi_setopt(loop->multi, CURLMOPT_MAXCONNECTS, connections);
      loops_.push_back(std::move(loop));
    }
  }

  void transfer_all() {
    const std::size_t to_transfer = pending_.size();
    const std::size_t settled_before = settled_;
    make_loops();
    if (loops_.empty()) {
      const std::deque<std::size_t> left = std::exchange(pending_, {});
      for (std::size_t i : left) settle(i, dl_fail(Failure::io, "curl_multi_init failed", fields_of(jobs_[i])));
      return;
    }
    // Half the cores at most, and never more than the transfers.
    const std::size_t threads = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1,
                                                        std::min<std::size_t>(parallel_, 8));
    write_back_ = std::make_unique<WriteBack>();
    work_ = std::make_unique<FileWork>(threads, [this] { wake(); });
    for (auto& loop : loops_) loop->thread = std::thread([this, l = loop.get()] { receive(*l); });

    bool pending_cancelled = false;
    while (settled_ - settled_before < to_transfer) {
      {
        std::unique_lock lock(mutex_);
        wake_cv_.wait_for(lock, std::chrono::milliseconds(kPollMs), [&] { return woken_; });
        woken_ = false;
      }
      if (!stopping_ && options_.cancel.cancelled()) {
        cancelled_by_token_ = true;
        stop();
      }
      for (auto& [index, result] : work_->take_done()) settle(index, std::move(result));
      if (stopping_ && !pending_cancelled) {
        pending_cancelled = true;
        cancel_pending();
      }
      report_progress(false);
    }
    for (auto& loop : loops_) loop->thread.join();
    work_.reset();
    write_back_.reset();
    for (auto& loop : loops_) curl_multi_cleanup(loop->multi);
    loops_.clear();
  }

  // One flush per file system the batch wrote to. A flush that reports a
  // write error fails every file fetched onto that file system: their bytes
  // may not have reached the disk.
  void sync_written() {
    if (fetched_.empty()) return;
    std::map<dev_t, std::pair<stdfs::path, std::optional<std::string>>> devices;
    std::map<stdfs::path, dev_t> device_of;
    for (const auto& folder : written_folders_) {
      struct stat st {};
      const stdfs::path where = folder.empty() ? stdfs::path(".") : folder;
      if (::stat(where.c_str(), &st) != 0) continue;
      device_of[folder] = st.st_dev;
      devices.try_emplace(st.st_dev, where, std::nullopt);
    }
    bool any_failed = false;
    for (auto& [dev, entry] : devices) {
      auto synced = fs::sync_file_system(entry.first);
      if (!synced.has_value()) {
        entry.second = synced.error().message;
        any_failed = true;
      }
    }
    if (!any_failed) return;
    for (std::size_t index : fetched_) {
      auto it = device_of.find(jobs_[index].target.parent_path());
      if (it == device_of.end()) continue;
      const auto& error = devices[it->second].second;
      if (!error) continue;
      bytes_fetched_ -= results_[index]->value().bytes;
      results_[index] = dl_fail(Failure::io, *error, fields_of(jobs_[index]));
      if (!first_failure_) first_failure_ = index;
    }
  }

  const http::Client& client_;
  std::span<const Job> jobs_;
  const BatchOptions& options_;
  std::size_t parallel_ = 1;
  std::vector<std::optional<DlResult<Outcome>>> results_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::unique_ptr<WriteBack> write_back_;
  std::unique_ptr<FileWork> work_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> cancelled_by_token_{false};
  // Under mutex_: jobs not started yet; launched and not yet settled (by
  // job index); the calling thread's wake-up.
  std::mutex mutex_;
  std::condition_variable wake_cv_;
  std::deque<std::size_t> pending_;
  std::map<std::size_t, std::shared_ptr<FileJob>> outstanding_;
  bool woken_ = false;
  // Calling thread only.
  std::size_t settled_ = 0;
  std::optional<std::size_t> first_failure_;
  std::uint64_t bytes_done_ = 0;
  std::uint64_t bytes_fetched_ = 0;
  std::set<stdfs::path> written_folders_;
  std::vector<std::size_t> fetched_;
  BatchProgress progress_;
  std::chrono::steady_clock::time_point last_report_{};
};

}  // namespace

BatchResult run_batch(const http::Client& client, std::span<const Job> jobs,
                      const BatchOptions& options) {
  return BatchRun(client, jobs, options).run();
}

std::vector<DlResult<Outcome>> fetch_all(
    const http::Client& client, std::span<const Job> jobs, std::size_t parallel,
    const std::function<void(std::size_t, const DlResult<Outcome>&)>& on_done) {
  BatchOptions options;
  options.parallel = parallel;
  options.cancel_on_failure = false;
  options.on_done = on_done;
  return std::move(run_batch(client, jobs, options).items);
}

}  // namespace kelvo::download
