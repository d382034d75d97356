#pragma once
// Files: the one atomic writer, capped reads, containment and name checks.

#include <cstdint>
#include <filesystem>
#include <optional>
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

// A unique sibling name for `target`: "<name>.<random>.<suffix>" in the same
// folder, so two downloads of files that differ only by extension never share
// a temporary.
stdfs::path unique_sibling(const stdfs::path& target, std::string_view suffix);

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

}  // namespace kelvo::fs
