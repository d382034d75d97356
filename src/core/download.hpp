#pragma once
// The one downloader: the body streams into a unique `.part` sibling while it
// is hashed and counted; the file becomes visible at its target only after
// the size and digest checks passed. Nothing half-written ever sits at the
// target, and a failed download removes its temporary. The temporary is held
// while its job lives, and the next job on the same target removes those a
// killed job left (see fs::create_sibling_temp_at).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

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
};

enum class Failure {
  http,             // see `http`
  size_mismatch,
  digest_mismatch,
  target_exists,    // Placement::refuse_existing and the target appeared
  io,
  unsafe_path,      // a symbolic link on the way to the target (Job::beneath)
};

struct DownloadError {
  Failure kind;
  http::HttpError http{http::Failure::io, 0, {}};
  std::string detail;
  std::string describe() const;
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

// Runs jobs with at most `parallel` transfers at once over curl multi.
// `on_done` is called (on the calling thread) after each job with its index.
// The answer holds one result per job, in order.
std::vector<DlResult<Outcome>> fetch_all(
    const http::Client& client, std::span<const Job> jobs, std::size_t parallel,
    const std::function<void(std::size_t, const DlResult<Outcome>&)>& on_done = {});

}  // namespace kelvo::download
