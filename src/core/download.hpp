#pragma once
// The one downloader: the body streams into a unique `.part` sibling while it
// is hashed and counted; the file becomes visible at its target only after
// the size and digest checks passed. Nothing half-written ever sits at the
// target, and a failed download removes its temporary. The temporary is held
// while its job lives, and the next job on the same target removes those a
// killed job left (see fs::create_sibling_temp_at).
//
// `fetch_to_file` brings one file and syncs it before it answers, unless the
// job leaves that to its caller (`Job::sync_each_file`). A batch
// (`run_batch`) brings many over a few curl multi handles, each receiving on
// its own thread, that together keep `parallel` transfers in flight and
// reuse their connections for the whole batch; its files are written and
// renamed into place without a sync each (their write-back is started on a
// thread of its own as each file gets its name), and one `syncfs` per file
// system they landed on makes them durable before the batch answers. Until that sync a crash can leave a renamed file short
// or empty: whoever records an install complete does so only after the
// batch answered, and re-verifies what it finds otherwise.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/hash.hpp"
#include "core/http.hpp"

namespace kelvo::download {

struct Digest {
  hash::Algorithm algorithm;
  std::string hex;  // compared case-insensitively
};

enum class Placement {
  replace,            // move over an existing target
  refuse_existing,    // fail if the target exists when the move happens
};

struct Job {
  http::Request request;
  std::filesystem::path target;
  // When given, also the body cap: a longer answer fails as size_mismatch as
  // soon as it shows (a declared Content-Length before any byte is read).
  std::optional<std::uint64_t> expected_size;
  std::optional<Digest> expected_digest;
  // Further digests the body must match too, each hashed while it streams
  // (a pack file names both its SHA-1 and its SHA-512).
  std::vector<Digest> more_digests{};
  // When true and the target exists with the expected size and digest, it is
  // kept and nothing is fetched. Needs an expected digest.
  bool reuse_existing = true;
  Placement placement = Placement::replace;
  bool create_parent = true;
  // When set, the target's folder is opened beneath this folder without
  // following any symbolic link on the way (missing folders made when
  // `create_parent`); a link there fails the job as `unsafe_path`, and so
  // does a target that does not lie below it.
  std::optional<std::filesystem::path> beneath{};
  // When true, an empty body fails as size_mismatch and the target is left
  // as it was.
  bool refuse_empty = false;
  // When false, `fetch_to_file` writes and renames the file into place
  // without an fsync of its own: a caller that fetches many files makes
  // them durable with one fs::sync_file_system before it records its work
  // complete, so a crash before that record leaves work the next start
  // redoes or re-verifies. A batch syncs once itself and ignores this.
  bool sync_each_file = true;
};

enum class Failure {
  http,             // see `http`
  size_mismatch,
  digest_mismatch,
  target_exists,    // Placement::refuse_existing and the target appeared
  io,
  unsafe_path,      // a symbolic link on the way to the target (Job::beneath)
  cancelled,        // the batch was cancelled (by its token or an earlier failure)
};

enum class IoStep {
  none,
  open,   // the target's folder or the temporary beside the target
  write,  // the body while it streams
  flush,  // the last buffered bytes and the sync before the move
  place,  // the move of the complete temporary onto the target
};

struct DownloadError {
  Failure kind;
  http::HttpError http{http::Failure::io, 0, {}};
  std::string detail;
  // The target, the address and, for a mismatch, both digests and sizes.
  ErrorFields fields;
  // The body of a final answer outside 2xx (within the request's body cap),
  // for callers whose sentence quotes the service's refusal.
  std::string answer_body{};
  // For Failure::io: the step of writing the file that failed, and the
  // error number it met, for callers whose sentences tell the steps apart.
  IoStep io_step = IoStep::none;
  int sys_error = 0;
  std::string describe() const;
  // An Error with the user's `sentence` as its message, this failure as its
  // context and the same fields.
  Error to_error(std::string sentence) const;
};

struct Outcome {
  bool reused = false;
  std::uint64_t bytes = 0;
  std::string digest_hex;  // of the expected algorithm, or sha1 when none
};

template <class T>
using DlResult = std::expected<T, DownloadError>;

// Called with (bytes so far, total or 0).
using ProgressFn = std::function<bool(std::uint64_t, std::uint64_t)>;

DlResult<Outcome> fetch_to_file(const http::Client& client, const Job& job,
                                const ProgressFn& progress = {});

// True when `path` is a regular file with the size (if given) and digest.
bool file_matches(const std::filesystem::path& path, std::optional<std::uint64_t> size,
                  const std::optional<Digest>& digest);

// Cancels a batch from any thread; copies share one flag. A cancelled batch
// stops its transfers at their next callback, removes their temporaries and
// answers every unfinished job as Failure::cancelled.
class CancelToken {
 public:
  CancelToken() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  void cancel() const { flag_->store(true); }
  bool cancelled() const { return flag_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

struct BatchProgress {
  std::uint64_t bytes_done = 0;   // received and reused bytes so far
  std::uint64_t bytes_total = 0;  // sum of the expected sizes (jobs without one add nothing)
  std::size_t jobs_done = 0;
  std::size_t jobs_total = 0;
};

struct BatchOptions {
  std::size_t parallel = 12;  // transfers in flight at once (at least 1)
  CancelToken cancel;
  // The first failed job cancels the others (they answer Failure::cancelled).
  bool cancel_on_failure = true;
  // False for scratch files that a staging folder holds only until the
  // caller has read them (and that go with that folder): the closing flush
  // is skipped, as nothing of them has to survive a crash.
  bool sync = true;
  // Called on the calling thread after each job (also a cancelled one).
  std::function<void(std::size_t, const DlResult<Outcome>&)> on_done;
  // Called on the calling thread after each job and, while bytes arrive, a
  // few times a second.
  std::function<void(const BatchProgress&)> on_progress;
};

struct BatchResult {
  std::vector<DlResult<Outcome>> items;  // one per job, in order
  std::uint64_t bytes_total = 0;         // as in BatchProgress
  std::uint64_t bytes_fetched = 0;       // over the network, for finished jobs
  // The first job that failed in completion order (not counting the ones
  // cancelled because of it); empty when none failed.
  std::optional<std::size_t> first_failure;
  bool cancelled = false;  // by the token or by the first failure

  bool all_ok() const { return !first_failure && !cancelled; }
  // The first failure, or a cancellation when the token stopped the batch.
  const DownloadError* failure() const;
};

// Runs `jobs` as one batch (see the top of this file). Jobs whose target
// already matches are reused without a request when they allow it. The
// answer is complete: every job has its result, and every file reported
// fetched is on disk and synced.
BatchResult run_batch(const http::Client& client, std::span<const Job> jobs,
                      const BatchOptions& options = {});

// A batch that does not stop at a failure: each job succeeds or fails on its
// own. `on_done` is called (on the calling thread) after each job with its
// index. The answer holds one result per job, in order.
std::vector<DlResult<Outcome>> fetch_all(
    const http::Client& client, std::span<const Job> jobs, std::size_t parallel,
    const std::function<void(std::size_t, const DlResult<Outcome>&)>& on_done = {});

}  // namespace kelvo::download
