/*
 * Makes temporary files and folders, copies regular files into place and clears leftovers.
 * HeldFolder and HeldFile own a path and an open descriptor: while the path is set, the destructor
 * deletes the entry, and a move or keep_as empties it to end that duty. Both copying functions
 * open the source through open_source and move the bytes with copy_all; copy_file_over then
 * renames its temporary over the target. The sweeps return how many entries they removed.
 */
#include "core/staging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace kelvo::fs {

namespace stdfs = std::filesystem;

namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// True while the name in `folder_fd` still is the entry open as `fd`: a
// sweep of another process may have taken the new entry between its
// creation and the lock (it then has no name any more).
bool still_named(int folder_fd, const std::string& name, int fd) {
  // Device and inode together identify an entry, so another one created under the same name does
  // not pass; a symlink in its place is compared as the link itself.
  struct stat held {}, named {};
  if (::fstat(fd, &held) != 0 || held.st_nlink == 0) return false;
  if (::fstatat(folder_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Copies all of `from` into `to` from their current offsets.
int copy_all(int from, int to) {
  for (;;) {
    // Null offsets make the kernel advance both descriptors' own positions, so if a later call
    // fails, the loop below goes on where this one stopped instead of starting over.
    const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, 1 << 30, 0);
    if (n == 0) return 0;
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return errno;
    break;  // the file systems cannot: a plain loop does it
  }
  char buffer[1 << 16];
  for (;;) {
    const ssize_t got = ::read(from, buffer, sizeof buffer);
    if (got == 0) return 0;
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(to, buffer + done, static_cast<std::size_t>(got - done));
      if (put < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += put;
    }
  }
}

UniqueFd open_source(const stdfs::path& source, int& error) {
  UniqueFd fd(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    error = errno;
    return fd;
  }
  struct stat st {};
  // The type is checked on the open descriptor, not on the path, so the file checked is the file
  // read.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    error = EINVAL;
    return UniqueFd();
  }
  // Reads block again: O_NONBLOCK only kept a FIFO from stalling the open.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

Status make_parent(const stdfs::path& folder) {
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("The folder \"{}\" could not be created: {}.", folder.string(), ec.message()));
  return ok();
}

}  // namespace

bool is_held_staging_name(std::string_view name) {
  const auto kind = temporary_kind(name);
  if (!kind) return false;
  // The kind must be exactly kHeldKind or continue with a dot, so a longer word that merely begins
  // the same does not count.
  return *kind == kHeldKind || (kind->starts_with(kHeldKind) && kind->substr(kHeldKind.size()).starts_with('.'));
}

bool is_uuid_name(std::string_view name, std::string_view prefix, std::string_view suffix) {
  // With the exact length required, prefix and suffix cannot overlap and exactly 36 characters lie
  // between them.
  if (name.size() != prefix.size() + 36 + suffix.size() || !name.starts_with(prefix) || !name.ends_with(suffix))
    return false;
  const std::string_view uuid = name.substr(prefix.size(), 36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<HeldFolder> HeldFolder::create(const stdfs::path& parent, std::string_view stem) {
  KELVO_TRY(make_parent(parent));
  // Creating, opening and checking go through this one descriptor, so they stay in the same folder
  // even if `parent` is renamed meanwhile.
  UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid())
    return fail(fmt::format("The folder \"{}\" could not be opened: {}.", parent.string(), errno_text(errno)));
  // Three things lead to another try: the name is taken, the new folder cannot be opened, or it
  // lost its name before the lock. Other failures end the call at once.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string name = unique_sibling(stdfs::path(std::string(stem)), kHeldKind).filename().native();
    if (::mkdirat(folder.get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return fail(fmt::format("The staging folder \"{}\" could not be created: {}.", (parent / name).string(),
                              errno_text(errno)));
    }
    UniqueFd held(::openat(folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!held.valid()) continue;  // swept before it could be opened
    if (auto locked = hold_temporary(held.get()); !locked.has_value()) {
      ::unlinkat(folder.get(), name.c_str(), AT_REMOVEDIR);
      return std::unexpected(locked.error());
    }
    // Must follow the lock: checked earlier, a sweep could still take the folder between the check
    // and the lock.
    if (!still_named(folder.get(), name, held.get())) continue;
    return HeldFolder(parent / name, std::move(held));
  }
  return fail(fmt::format("No staging folder could be made in \"{}\".", parent.string()));
}

// The source's path is cleared by hand because a moved-from path has no promised value; left set,
// both destructors would remove the same folder.
HeldFolder::HeldFolder(HeldFolder&& other) noexcept : path_(std::move(other.path_)), held_(std::move(other.held_)) {
  other.path_.clear();
}

HeldFolder::~HeldFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  // Removed while still held, so no other process's sweep races it; links
  // inside go as links, never followed.
  stdfs::remove_all(path_, ec);
}

Result<HeldFile> HeldFile::copy_of(const stdfs::path& source, const stdfs::path& folder, std::string_view stem,
                                   std::string_view kind) {
  KELVO_TRY(make_parent(folder));
  int error = 0;
  UniqueFd from = open_source(source, error);
  if (!from.valid())
    return fail(fmt::format("\"{}\" could not be read: {}.", source.string(),
                            error == EINVAL ? std::string("it is not a regular file") : errno_text(error)));
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid())
    return fail(fmt::format("The folder \"{}\" could not be opened: {}.", folder.string(), errno_text(errno)));
  auto temp = create_sibling_temp_at(dir.get(), stem, kind, 0600);
  if (!temp.has_value())
    return fail(fmt::format("A copy could not be made in \"{}\": {}.", folder.string(), temp.error()));
  // From here the destructor of `file` removes the copy, so a failed copy_all leaves no partial
  // file to clean up by hand.
  HeldFile file(folder / temp->name, std::move(temp->file));
  if (int e = copy_all(from.get(), file.held_.get()); e != 0)
    return fail(fmt::format("\"{}\" could not be copied: {}.", source.string(), errno_text(e)));
  return file;
}

HeldFile::HeldFile(HeldFile&& other) noexcept : path_(std::move(other.path_)), held_(std::move(other.held_)) {
  other.path_.clear();
}

HeldFile::~HeldFile() {
  if (path_.empty()) return;
  ::unlink(path_.c_str());
}

Status HeldFile::keep_as(const stdfs::path& target) {
  // On failure this returns before the path is cleared, so the object still owns the temporary and
  // its destructor removes it.
  KELVO_TRY(rename_no_replace(path_, target));
  path_.clear();
  held_.reset();
  return ok();
}

std::size_t sweep_game_folder_leftovers(const stdfs::path& folder) {
  return sweep_old_temporaries(folder, 0, std::chrono::minutes(10));
}

Status copy_file_over(const stdfs::path& source, const stdfs::path& target, stdfs::perms mode) {
  const auto failed = [&](std::string_view step, int e) {
    return fail(fmt::format("Could not write \"{}\" ({}): {}.", target.string(), step, errno_text(e)));
  };
  int error = 0;
  UniqueFd from = open_source(source, error);
  if (!from.valid())
    return fail(fmt::format("\"{}\" could not be read: {}.", source.string(),
                            error == EINVAL ? std::string("it is not a regular file") : errno_text(error)));
  // A bare file name such as a.txt has an empty parent, which open would refuse; the current
  // folder stands in.
  const stdfs::path parent = target.parent_path().empty() ? stdfs::path(".") : target.parent_path();
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return failed("opening its folder", errno);
  const std::string name = target.filename().native();
  // A temporary an earlier, killed copy left beside the target goes first.
  auto temp = create_sibling_temp_at(dir.get(), name, "part", 0600);
  if (!temp.has_value())
    return fail(fmt::format("Could not write \"{}\": {}.", target.string(), temp.error()));
  // `errno` reaches this as an argument, read before unlinkat can overwrite it.
  const auto drop = [&](std::string_view step, int e) {
    ::unlinkat(dir.get(), temp->name.c_str(), 0);
    return failed(step, e);
  };
  if (int e = copy_all(from.get(), temp->file.get()); e != 0) return drop("copying", e);
  // Until here the temporary is open to its owner only (0600). The mask keeps the permission bits
  // along with setuid, setgid and sticky, and fchmod is not subject to the umask.
  if (::fchmod(temp->file.get(), static_cast<mode_t>(mode) & 07777) != 0) return drop("setting its permissions", errno);
  // Flushed before the rename, so a crash does not leave the target's name on contents that never
  // reached the disk.
  if (::fsync(temp->file.get()) != 0) return drop("flushing", errno);
  if (int e = rename_in_folder(dir.get(), temp->name, name, false); e != 0) return drop("replacing", e);
  ::fsync(dir.get());
  return ok();
}

std::size_t sweep_staging_places(const stdfs::path& data, std::span<const StagingPlace> places,
                                 std::chrono::seconds min_age) {
  std::size_t removed = 0;
  // A held name is due at once whatever `min_age` is; the others must reach that age.
  const auto age_for = [min_age](std::string_view name) {
    return is_held_staging_name(name) ? std::chrono::seconds(0) : min_age;
  };
  for (const auto& place : places) {
    // Places are relative to `data`; an absolute one, or one that cannot be opened, is skipped and
    // the rest are still swept.
    if (place.folder.is_absolute()) continue;
    auto folder = open_folder_beneath(data, place.folder, false);
    if (!folder.has_value()) continue;
    removed += sweep_temporaries_at(folder->get(), place.depth, age_for);
    if (place.legacy) removed += sweep_unheld_at(folder->get(), place.legacy, min_age);
  }
  return removed;
}

}  // namespace kelvo::fs
