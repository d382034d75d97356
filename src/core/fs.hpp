#pragma once
// Files: the one atomic writer, capped reads, containment and name checks.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/error.hpp"

namespace kelvo::fs {

namespace stdfs = std::filesystem;

// Writes `bytes` to a uniquely named sibling temporary, fsyncs it, renames it
// over `target` and fsyncs the folder. The temporary is removed on failure.
// Does not create the parent folder. Does not guarantee anything about
// readers that hold the old file open (they keep the old content).
Status write_atomic(const stdfs::path& target, std::string_view bytes,
                    stdfs::perms mode = stdfs::perms::owner_read | stdfs::perms::owner_write |
                                        stdfs::perms::group_read | stdfs::perms::others_read);

// Every temporary the launcher makes beside a target carries this marker, so
// what a killed job left behind can be recognised and swept:
// "<target name>.kelvo-tmp-<16 hex digits>.<kind>".
inline constexpr std::string_view kTemporaryMarker = ".kelvo-tmp-";

// A unique sibling name for `target`: "<name>.kelvo-tmp-<random>.<suffix>" in
// the same folder, so two downloads of files that differ only by extension
// never share a temporary. A long name is shortened to keep 255 bytes.
stdfs::path unique_sibling(const stdfs::path& target, std::string_view suffix);

// True when `name` has the form of a launcher temporary (of any target).
bool is_temporary_name(std::string_view name);
// The kind of a launcher temporary's name ("part", "tmp", …), or nothing for
// any other name.
std::optional<std::string_view> temporary_kind(std::string_view name);
// True when `name` is a temporary of the target named `target_name` (any kind).
bool is_temporary_of(std::string_view name, std::string_view target_name);

// An open descriptor, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Marks an open temporary (file or folder) as in use for as long as `fd`
// stays open: an exclusive advisory lock, which the system drops when the
// process dies however it ends. The sweeps below never remove a held
// temporary. Fails only when the system refuses the lock.
Status hold_temporary(int fd);

// Removes, in the folder open as `folder_fd`, the temporaries of
// `target_name` that no job holds any more (a killed download's `.part`, a
// staging folder), files and whole folders, never following a link. Answers
// how many went. The path form opens the target's folder first.
std::size_t remove_stale_temporaries_at(int folder_fd, std::string_view target_name);
std::size_t remove_stale_temporaries(const stdfs::path& target);

// Removes the launcher's temporaries in `folder`, and in its subfolders down
// to `depth` further levels (never through a link), that no job holds and
// that were last changed more than `min_age` ago. A missing folder is fine.
// Answers how many went.
std::size_t sweep_old_temporaries(const stdfs::path& folder, unsigned depth,
                                  std::chrono::seconds min_age);

// The same walk in the folder open as `dir_fd`, with the age each temporary
// must have asked of `min_age_for(its name)`.
std::size_t sweep_temporaries_at(int dir_fd, unsigned depth,
                                 const std::function<std::chrono::seconds(std::string_view)>& min_age_for);

// Removes the entries of `folder` whose names `is_leftover` accepts when no
// job holds them and they were last changed more than `min_age` ago: files
// and whole folders, never a link and never through one. For leftovers
// whose names a feature gives (a pack job's staging folder). Answers how
// many went.
std::size_t sweep_unheld(const stdfs::path& folder, const std::function<bool(std::string_view)>& is_leftover,
                         std::chrono::seconds min_age);
// The same in the folder open as `folder_fd`.
std::size_t sweep_unheld_at(int folder_fd, const std::function<bool(std::string_view)>& is_leftover,
                            std::chrono::seconds min_age);

// Why a folder could not be opened beneath its root.
enum class BeneathFailure {
  unsafe,      // a symbolic link on the way, or a path that would leave the root
  not_folder,  // something other than a folder holds a folder's name
  io,          // the root or a folder could not be opened or made
};
struct BeneathError {
  BeneathFailure kind;
  std::string detail;
};

// Opens the folder `relative` below `root` without following any symbolic
// link below `root` (the root itself may be reached through links: a user
// may have moved the data folder). `relative` is relative and holds no `..`;
// empty opens the root. Uses openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS, and where the kernel lacks it a walk that opens one
// folder at a time with O_NOFOLLOW. With `create`, missing folders are made on
// the way (0755 before the umask), never through a link.
std::expected<UniqueFd, BeneathError> open_folder_beneath(const stdfs::path& root,
                                                          const stdfs::path& relative, bool create);
// Test seam: makes open_folder_beneath use its walk as on a kernel without
// openat2 (true), or openat2 again where it is present (false).
void use_beneath_walk_for_testing(bool walk);

// A new temporary file beside the target named `target_name` in the folder
// open as `folder_fd`: the target's stale temporaries are removed first, then
// the file is made exclusively (O_EXCL, O_NOFOLLOW) under a unique temporary
// name of `kind` and held. `name` is its name in that folder.
struct SiblingTemp {
  UniqueFd file;
  std::string name;
};
std::expected<SiblingTemp, std::string> create_sibling_temp_at(int folder_fd,
                                                               std::string_view target_name,
                                                               std::string_view kind, int mode);

// Renames `from` to `to` inside the folder open as `folder_fd` (neither name
// is followed if it is a link); with `no_replace` an existing `to` is refused
// with EEXIST. Answers 0 or the errno.
int rename_in_folder(int folder_fd, std::string_view from, std::string_view to, bool no_replace);

// Moves `from` to `to`, refusing to replace an existing `to`
// (renameat2 RENAME_NOREPLACE). Error message includes the system's text.
Status rename_no_replace(const stdfs::path& from, const stdfs::path& to);

// Reads a regular file of at most `max_bytes`. Opens with O_NOFOLLOW and
// O_NONBLOCK (a FIFO never blocks the caller), refuses links and anything that
// is not a regular file, and refuses files over the cap.
enum class ReadFailure { missing, not_regular, too_large, io };
struct ReadError {
  ReadFailure kind;
  std::string detail;
};
std::expected<std::string, ReadError> read_capped(const stdfs::path& path, std::uint64_t max_bytes);
// A plain sentence for a failed read_capped of `path`.
std::string describe_read_error(const stdfs::path& path, const ReadError& error);

// True when `candidate` lies inside `root` after both are canonicalised
// (weakly for a candidate that does not exist yet).
bool is_within(const stdfs::path& root, const stdfs::path& candidate);

// True when any existing component from `root` (exclusive) down to
// `candidate` is a symbolic link.
bool has_link_below(const stdfs::path& root, const stdfs::path& candidate);

// Joins a relative path from outside (pack, record, server, UI) onto `root`:
// refuses empty, absolute, `..`, a drive or `:`, a backslash (when
// `allow_backslash` is false) and NUL; refuses links below root and a result
// outside root after canonicalisation. `what` names the thing in the error
// sentence ("The pack path"; "The path" by default).
Result<stdfs::path> join_contained(const stdfs::path& root, std::string_view relative,
                                   bool allow_backslash = false);
Result<stdfs::path> join_contained(const stdfs::path& root, std::string_view relative,
                                   bool allow_backslash, std::string_view what);

// One file-name component that is portable across systems: not empty, not
// "." or "..", no `/` `\` `:` `*` `?` `"` `<` `>` `|`, no NUL or control
// character, no trailing dot or space, not a reserved device name (CON, PRN,
// AUX, NUL, COM1-9, LPT1-9, with or without extension).
bool is_portable_file_name(std::string_view name);
bool is_reserved_device_name(std::string_view name);

// The operating system's text for a failed file operation, or nothing.
std::optional<std::string> stringify_error(const std::error_code& ec);

// fsyncs a folder so a rename inside it is durable.
void sync_folder(const stdfs::path& folder);

// Flushes every file of the file system that holds `path` (a file or folder)
// to the disk: one call in place of an fsync per file and folder after many
// writes. Fails with the system's text when the flush reports a write error.
Status sync_file_system(const stdfs::path& path);

}  // namespace kelvo::fs
