#pragma once
// Remembering that a file was checked, as version-control indexes do: the
// file's size, modification and change times (ns), inode and device are
// kept beside the digest it was found to have. While all of them still
// match, the file has not been written, truncated, replaced or renamed over
// since, and its digest need not be computed again. Any write moves the
// change time, which no program can set back, so a byte changed with the
// modification time restored is still seen.
//
// Racy records: a file written within the same timestamp tick as the record
// was stored could change again without its times moving. A record whose
// file times are not older than the index file's own modification time is
// therefore not trusted; the file is hashed again and the record renewed
// (the index, written later, then proves it old enough).

#include <array>
#include <cstdint>
#include <filesystem>
#include <atomic>
#include <memory>
#include <vector>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.hpp"

struct stat;

namespace kelvo::gamefiles {

struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::int64_t ctime_ns = 0;
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
  bool operator==(const FileStamp&) const = default;
};

// The stamp that `st` (a stat of a regular file) describes.
FileStamp stamp_of_stat(const struct ::stat& st);

// The stamp of a regular file; nothing for anything else or a failure.
// `follow_links` false refuses a symbolic link at `path`.
std::optional<FileStamp> stamp_of(const std::filesystem::path& path, bool follow_links = false);

// The part of `path` after `root` and one slash when `path` is a plain path
// below `root` (no empty, "." or ".." part after it), as lexically_relative
// would give it; nothing otherwise, and the caller takes the general route.
std::optional<std::string_view> plain_part_below(const std::filesystem::path& root,
                                                 const std::filesystem::path& path);

// True when `stamp`'s file times are not strictly older than `written_ns`,
// the modification time of the index the record was read from.
bool is_racy(const FileStamp& stamp, std::int64_t written_ns);

// The verification records of one game folder, kept in one small binary
// file inside it. Lookups and new records are safe from many threads. A
// missing, damaged or foreign index file gives an empty set (and is
// rewritten at the next save); nothing read from it is trusted beyond the
// stamp comparison above.
class VerifiedFiles {
 public:
  // Loads the records of `index_file`; files are named relative to `root`.
  VerifiedFiles(std::filesystem::path root, std::filesystem::path index_file);

  // True when `path` is a regular file (no link) of `size` (when given)
  // whose content has the SHA-1 `sha1` (hex, either case): from its record
  // when the record matches and is not racy, else by hashing it, which
  // renews the record. Files outside the root are hashed every time.
  bool check(const std::filesystem::path& path, std::optional<std::uint64_t> size,
             std::string_view sha1);
  // The same for a caller that has just taken the file's stamp itself
  // (stamp_of(path), no link followed); nothing when it is no regular file.
  bool check(const std::filesystem::path& path, std::optional<std::uint64_t> size,
             std::string_view sha1, const std::optional<FileStamp>& stamp);

  // The name a file's record has: its path below the root, '/'-separated;
  // nothing for a path outside the root.
  std::optional<std::string> record_name(const std::filesystem::path& path) const;

  // True when the record named `name` is trusted and holds `stamp` and the
  // SHA-1 `sha1` (hex, either case): the file the caller has just looked at
  // (no link followed) is unchanged since it was verified. Nothing is
  // hashed and no record changes; a false answer sends the caller to
  // check(), which hashes the file and renews the record.
  bool unchanged(std::string_view name, const FileStamp& stamp, std::string_view sha1) const;

  // Writes the index atomically when records were added or dropped. A
  // failure only costs hashing again next time.
  Status save();

  // Records held, and files hashed since loading (for tests and benchmarks).
  std::size_t size() const;
  std::size_t hashed() const;

 private:
  // trusted: read from the index and old enough; racy: read from the index
  // but not older than it; fresh: taken in this run, trusted once saved.
  enum class State : std::uint8_t { trusted, racy, fresh };
  using Sha1 = std::array<std::uint8_t, 20>;
  struct Entry {
    FileStamp stamp;
    Sha1 sha1{};
    State state = State::fresh;
  };
  // A record read from the index. Its name lies in `bytes_`; the records
  // read are one array, found through one open-addressed table, and never
  // change after loading, so a lookup needs no lock.
  struct Loaded {
    std::uint32_t name_at = 0;
    std::uint16_t name_size = 0;
    Entry entry;
  };
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  void load();
  std::string_view name_of(const Loaded& record) const {
    return std::string_view(bytes_).substr(record.name_at, record.name_size);
  }
  // The record read for `name` that no record of this run has replaced or
  // dropped since; nothing otherwise.
  const Loaded* find_loaded(std::string_view name) const;
  // Marks the record read for `name` (if any) as replaced or dropped.
  void retire_loaded(std::string_view name);
  bool trusted_match(std::string_view name, const FileStamp& stamp, const Sha1& sha1) const;

  std::filesystem::path root_;
  std::filesystem::path index_file_;
  std::string bytes_;                // the index as read
  std::vector<Loaded> loaded_;       // the records in it
  std::vector<std::uint32_t> slots_; // open addressing: position in loaded_ + 1, 0 free
  // Per record read: set once this run replaced or dropped it.
  std::unique_ptr<std::atomic<bool>[]> retired_;
  mutable std::shared_mutex mutex_;  // guards taken_ and dirty_
  // Records taken in this run; each one retires the record read for its name.
  std::unordered_map<std::string, Entry, NameHash, std::equal_to<>> taken_;
  bool dirty_ = false;
  std::atomic<std::size_t> hashed_{0};
};

// The file name of the verification index inside a game folder.
inline constexpr std::string_view kVerifiedFilesIndex = ".verified-files";

}  // namespace kelvo::gamefiles
