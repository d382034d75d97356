/*
 * Carries out file work on Linux: whole-file replacement, capped reads, renames that refuse to
 * replace, path checks and clearing up after dead jobs. A temporary's name is built from its
 * target's name, a marker, random digits and a kind, so the sweeps can recognise it by name alone.
 * create_sibling_temp_at also locks the new file with flock for as long as its descriptor stays
 * open; the sweeps ask for that lock without waiting and delete only what they get. Functions
 * ending in _at work on a folder already open, so a path renamed meanwhile does not send them
 * elsewhere.
 */
#include "core/fs.hpp"

#include <algorithm>
#include <atomic>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/format.h>

namespace kelvo::fs {

namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Closes a descriptor on every path out of a function.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Setting -1 makes a second reset, or the destructor after it, do nothing.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes and reports the close's own failure (a delayed write error).
  int close_checked() {
    // The number is forgotten even when close fails: Linux has released it by then, and another
    // thread may already have been given it.
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Gives two lower-case digits for each byte, for at most 32 bytes: 8 bytes make 16 digits.
// getrandom may be interrupted or return less than asked, so the loop goes on from `got`.
std::string random_hex(std::size_t bytes) {
  std::array<unsigned char, 32> buf{};
  bytes = std::min(bytes, buf.size());
  std::size_t got = 0;
  while (got < bytes) {
    ssize_t n = ::getrandom(buf.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Uniqueness, not secrecy, is what matters here; fall back to the
      // address and clock mix rather than failing the write.
      auto seed = static_cast<unsigned long long>(::getpid()) ^
                  static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
      // Only the bytes still unfilled come from the seed, whose eight bytes repeat: byte 1 takes
      // bits 8 to 15, and byte 8 takes bits 0 to 7 again.
      for (std::size_t i = got; i < bytes; ++i) buf[i] = static_cast<unsigned char>(seed >> ((i % 8) * 8));
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    out += digits[buf[i] >> 4];
    out += digits[buf[i] & 0xF];
  }
  return out;
}

// Both branches return 0, or -1 with errno set, so callers need not know which one was built in.
int sys_renameat2(int olddirfd, const char* oldpath, int newdirfd, const char* newpath, unsigned flags) {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 28))
  return ::renameat2(olddirfd, oldpath, newdirfd, newpath, flags);
#else
  return static_cast<int>(::syscall(SYS_renameat2, olddirfd, oldpath, newdirfd, newpath, flags));
#endif
}

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

// Makes untrusted text fit for a message: control characters become '?', while bytes from 0x80 up
// stay, so UTF-8 letters survive.
std::string shown(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  return out;
}

// A bare "file.txt" has an empty parent, and opening an empty path fails; "." names the folder
// that is meant.
stdfs::path parent_or_dot(const stdfs::path& p) {
  auto parent = p.parent_path();
  return parent.empty() ? stdfs::path(".") : parent;
}

}  // namespace

namespace {

constexpr std::size_t kRandomHexDigits = 16;
// unique_sibling cuts a kind to this length and split_temporary_name refuses a longer one, so both
// must keep using the same limit.
constexpr std::size_t kMaxKindBytes = 64;

// The target's name as it appears in its temporaries of a kind this long.
std::string shortened_for(std::string_view name, std::size_t kind_bytes) {
  // A Linux file name holds at most 255 bytes. With the kind "tmp", 255 - 3 - 1 - 16 leaves 235
  // bytes, less the marker's length, for the target's name.
  const std::size_t room = 255 - std::min(kind_bytes, kMaxKindBytes) - 1 - kTemporaryMarker.size() - kRandomHexDigits;
  return std::string(name.substr(0, std::min(name.size(), room)));
}

// Splits a temporary's name into the target's (shortened) name and the kind.
std::optional<std::pair<std::string_view, std::string_view>> split_temporary_name(std::string_view name) {
  // The last marker counts, so a target whose own name contains the marker still splits in the
  // right place. A kind must not contain it.
  const auto at = name.rfind(kTemporaryMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const auto rest = name.substr(at + kTemporaryMarker.size());
  // The shortest rest has 18 characters: 16 digits, the dot and one character of kind. A name made
  // with an empty kind is therefore not recognised as a temporary.
  if (rest.size() < kRandomHexDigits + 2 || rest[kRandomHexDigits] != '.') return std::nullopt;
  for (char c : rest.substr(0, kRandomHexDigits))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  const auto kind = rest.substr(kRandomHexDigits + 1);
  if (kind.size() > kMaxKindBytes) return std::nullopt;
  return std::pair{name.substr(0, at), kind};
}

}  // namespace

// Only makes up a name and creates nothing, so the caller must open it with O_EXCL to notice a
// clash. "a.json" with "tmp" gives "a.json", the marker, 16 random digits and ".tmp".
stdfs::path unique_sibling(const stdfs::path& target, std::string_view suffix) {
  const auto kind = suffix.substr(0, std::min(suffix.size(), kMaxKindBytes));
  std::string leaf = fmt::format("{}{}{}.{}", shortened_for(target.filename().native(), kind.size()),
                                 kTemporaryMarker, random_hex(kRandomHexDigits / 2), kind);
  // Staying in the target's folder keeps both on one file system in the usual case, which rename
  // needs to replace the target in one step.
  return target.parent_path() / leaf;
}

bool is_temporary_name(std::string_view name) { return split_temporary_name(name).has_value(); }

std::optional<std::string_view> temporary_kind(std::string_view name) {
  auto parts = split_temporary_name(name);
  if (!parts) return std::nullopt;
  return parts->second;
}

bool is_temporary_of(std::string_view name, std::string_view target_name) {
  auto parts = split_temporary_name(name);
  // The target's name is shortened by the rule used when the temporary was made, with the kind's
  // length read from the name. Comparing the full name would miss the temporaries of long names.
  return parts && parts->first == shortened_for(target_name, parts->second.size());
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // reset closes the descriptor held so far, and release takes the new one from `other`, so that
  // only one object owns it.
  if (this != &other) reset(other.release());
  return *this;
}

// Takes over `fd` and closes the old one first, so `fd` must not be the descriptor already held
// here.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// The lock belongs to the open file, not to its name. The kernel drops it when the last descriptor
// for that opening closes, also when the process dies, which is how a sweep can tell a dead job's
// file.
Status hold_temporary(int fd) {
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return fail(fmt::format("A temporary file could not be locked: {}.", errno_text(errno)));
  }
  return ok();
}

namespace {

// Each level of recursion keeps a folder open, so the limit bounds both descriptors and stack.
// Folders nested deeper stay, and the removal reports false.
constexpr unsigned kMaxTreeDepth = 32;

// Removes the folder `name` of `dir_fd` with everything in it; links inside
// are removed as links. False when something stayed.
bool remove_tree_at(int dir_fd, const std::string& name, unsigned depth = 0) {
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // A link or a plain file does not open with these flags, so the name itself is unlinked and a
  // link's target is untouched.
  if (fd < 0) return ::unlinkat(dir_fd, name.c_str(), 0) == 0;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  // All names are collected before anything is deleted, because readdir does not promise what it
  // returns for a folder that changes during the reading.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view n(entry->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  bool whole = true;
  for (const auto& n : names) {
    struct stat st {};
    // An entry that has vanished needs no work. If it is still there after all, the final removal
    // fails because the folder is not empty.
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // `whole` comes last in the condition so that an earlier failure does not keep this
      // subfolder from being emptied.
      whole = depth < kMaxTreeDepth && remove_tree_at(fd, n, depth + 1) && whole;
    } else if (::unlinkat(fd, n.c_str(), 0) != 0) {
      whole = false;
    }
  }
  ::closedir(dir);
  // `fd` belonged to `dir` and is closed by now, so the folder is removed through its parent's
  // descriptor.
  return whole && ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0;
}

// The names in the folder open as `dir_fd`, without "." and "..".
std::vector<std::string> names_at(int dir_fd) {
  std::vector<std::string> names;
  // Opening "." anew gives a separate reading position, and closedir closes this descriptor
  // instead of the caller's. A folder that cannot be read counts as empty.
  int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view n(entry->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(dir);
  return names;
}

// Removes the temporary `name` of `dir_fd` unless a live job holds it (or,
// with `min_age`, it changed more recently). Links and special files are
// left alone.
bool remove_if_unheld(int dir_fd, const std::string& name, std::optional<std::chrono::seconds> min_age) {
  // O_NONBLOCK keeps a pipe with such a name from blocking the open, and O_NOFOLLOW makes a link
  // fail here. The type is then checked on the open file, not on the name.
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) return false;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) return false;
  if (min_age) {
    const auto changed = std::chrono::system_clock::from_time_t(st.st_mtime);
    // A change time in the future gives a negative age, which counts as recent, so the file stays.
    if (std::chrono::system_clock::now() - changed < *min_age) return false;
  }
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;  // its job is alive
  // The name must still be the file just locked.
  struct stat now {};
  if (::fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
      now.st_ino != st.st_ino)
    return false;
  // The lock in `fd` is held until the function returns, so a job that tries to lock the same
  // folder waits during the removal.
  if (S_ISDIR(st.st_mode)) return remove_tree_at(dir_fd, name);
  return ::unlinkat(dir_fd, name.c_str(), 0) == 0;
}

}  // namespace

// `depth` counts the levels below this folder: 0 looks at its own entries, 1 also at those of its
// subfolders. Returns the number of temporaries removed, a folder with all its content counting as
// one.
std::size_t sweep_temporaries_at(int dir_fd, unsigned depth,
                                 const std::function<std::chrono::seconds(std::string_view)>& min_age_for) {
  std::size_t removed = 0;
  for (const auto& name : names_at(dir_fd)) {
    if (is_temporary_name(name)) {
      if (remove_if_unheld(dir_fd, name, min_age_for(name))) ++removed;
      // A temporary folder that stayed is not entered, since what lies inside belongs to its job.
      continue;
    }
    if (depth == 0) continue;
    // Plain files and links fail to open with these flags, so only real subfolders are searched.
    UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub.valid()) removed += sweep_temporaries_at(sub.get(), depth - 1, min_age_for);
  }
  return removed;
}

// No minimum age applies here: whatever belongs to this target and is not locked goes at once,
// however new it is.
std::size_t remove_stale_temporaries_at(int folder_fd, std::string_view target_name) {
  std::size_t removed = 0;
  for (const auto& name : names_at(folder_fd))
    if (is_temporary_of(name, target_name) && remove_if_unheld(folder_fd, name, std::nullopt)) ++removed;
  return removed;
}

std::size_t remove_stale_temporaries(const stdfs::path& target) {
  UniqueFd folder(::open(parent_or_dot(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return 0;
  return remove_stale_temporaries_at(folder.get(), target.filename().native());
}

std::size_t sweep_unheld(const stdfs::path& folder, const std::function<bool(std::string_view)>& is_leftover,
                         std::chrono::seconds min_age) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return 0;
  return sweep_unheld_at(fd.get(), is_leftover, min_age);
}

// The caller's test runs first, so names it does not claim are never opened. The age limit spares
// a recent file whose job has not taken its lock yet.
std::size_t sweep_unheld_at(int folder_fd, const std::function<bool(std::string_view)>& is_leftover,
                            std::chrono::seconds min_age) {
  std::size_t removed = 0;
  for (const auto& name : names_at(folder_fd))
    if (is_leftover(name) && remove_if_unheld(folder_fd, name, min_age)) ++removed;
  return removed;
}

std::size_t sweep_old_temporaries(const stdfs::path& folder, unsigned depth, std::chrono::seconds min_age) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return 0;
  return sweep_temporaries_at(fd.get(), depth, [min_age](std::string_view) { return min_age; });
}

namespace {

std::unexpected<BeneathError> beneath_fail(BeneathFailure kind, std::string detail) {
  return std::unexpected(BeneathError{kind, std::move(detail)});
}

// Set once openat2 turned out to be missing (an old kernel or a filter).
std::atomic<bool> openat2_missing{false};

// One folder at a time with O_NOFOLLOW: the same refusals as openat2's.
std::expected<UniqueFd, BeneathError> walk_beneath(int root_fd, const std::vector<std::string>& parts,
                                                   const stdfs::path& root, bool create) {
  // The walk closes each folder as it moves on, so it starts from a duplicate and leaves `root_fd`
  // to the caller.
  UniqueFd current(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) return beneath_fail(BeneathFailure::io, errno_text(errno));
  stdfs::path shown_path = root;
  for (const auto& part : parts) {
    shown_path /= part;
    const auto open_next = [&] {
      return ::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    };
    int next = open_next();
    if (next < 0 && errno == ENOENT && create) {
      // EEXIST means that somebody else made the entry in the meantime. It is opened like any
      // other, and the open refuses it if it is a link.
      if (::mkdirat(current.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
        return beneath_fail(BeneathFailure::io, fmt::format("{}: {}", shown_path.string(), errno_text(errno)));
      next = open_next();
    }
    if (next < 0) {
      // errno is saved because fstatat may change it. The second look is needed to tell a link
      // from a plain file, since the open's error alone does not say which it was.
      const int e = errno;
      struct stat st {};
      if (::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode))
          return beneath_fail(BeneathFailure::unsafe, fmt::format("{} is a symbolic link", shown_path.string()));
        if (!S_ISDIR(st.st_mode))
          return beneath_fail(BeneathFailure::not_folder, fmt::format("{} is not a folder", shown_path.string()));
      }
      return beneath_fail(BeneathFailure::io, fmt::format("{}: {}", shown_path.string(), errno_text(e)));
    }
    // This closes the parent only after the child is open, so each step starts from a folder that
    // is held, whatever happens to its path.
    current.reset(next);
  }
  return current;
}

}  // namespace

// True forces the walk; false lets openat2 be tried again, even after it was found missing. The
// setting holds for the whole process.
void use_beneath_walk_for_testing(bool walk) { openat2_missing.store(walk); }

// Returns an open descriptor of the folder `relative` below `root`. `root` itself may be reached
// through links; the refusal of links starts below it.
std::expected<UniqueFd, BeneathError> open_folder_beneath(const stdfs::path& root, const stdfs::path& relative,
                                                          bool create) {
  if (relative.is_absolute())
    return beneath_fail(BeneathFailure::unsafe, fmt::format("{} is absolute", relative.string()));
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    const auto& text = part.native();
    if (text.empty() || text == ".") continue;
    // Refused even where it would stay inside, as in "a/../b", so the parts handed on are plain
    // names.
    if (text == "..") return beneath_fail(BeneathFailure::unsafe, fmt::format("{} leaves its folder", relative.string()));
    parts.push_back(text);
  }
  UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid() && errno == ENOENT && create) {
    std::error_code ec;
    // The error code is not looked at, because the open that follows fails with a reason of its
    // own if the folder was not made.
    stdfs::create_directories(root, ec);
    root_fd.reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!root_fd.valid()) return beneath_fail(BeneathFailure::io, fmt::format("{}: {}", root.string(), errno_text(errno)));
  if (parts.empty()) return root_fd;

#ifdef SYS_openat2
  if (!openat2_missing.load(std::memory_order_relaxed)) {
    std::string joined;
    for (const auto& part : parts) {
      if (!joined.empty()) joined += '/';
      joined += part;
    }
    // The structure must start zeroed: the kernel rejects unknown values in fields the caller did
    // not set.
    struct open_how how {};
    how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root_fd.get(), joined.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    const int e = errno;
    // ELOOP reports a symbolic link on the way, and EXDEV a path that would leave the root. Both
    // are final, so the walk does not try again.
    if (e == ELOOP || e == EXDEV)
      return beneath_fail(BeneathFailure::unsafe,
                          fmt::format("{} passes through a symbolic link", (root / relative).string()));
    // Relaxed order is enough because the flag guards no other data; a thread that sees it late
    // merely makes one more failing call.
    if (e == ENOSYS || e == E2BIG || e == EPERM) openat2_missing.store(true, std::memory_order_relaxed);
    // ENOENT (to create), ENOTDIR (to say what is in the way), EAGAIN and a
    // missing openat2: the walk takes over.
  }
#endif
  return walk_beneath(root_fd.get(), parts, root, create);
}

// The mode goes through openat and is narrowed by the umask, unlike in write_atomic. On success
// the file is open for writing and locked, and the caller must rename or remove it.
std::expected<SiblingTemp, std::string> create_sibling_temp_at(int folder_fd, std::string_view target_name,
                                                               std::string_view kind, int mode) {
  // Leftovers of dead jobs for the same target go first, so repeated crashes do not pile them up.
  remove_stale_temporaries_at(folder_fd, target_name);
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string name = unique_sibling(stdfs::path(std::string(target_name)), kind).filename().native();
    UniqueFd fd(::openat(folder_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                         static_cast<mode_t>(mode)));
    if (!fd.valid()) {
      // Each round draws a new random name, so a clash is simply tried again, up to eight times in
      // all.
      if (errno == EEXIST) continue;
      return std::unexpected(errno_text(errno));
    }
    if (auto held = hold_temporary(fd.get()); !held.has_value()) {
      ::unlinkat(folder_fd, name.c_str(), 0);
      return std::unexpected(held.error().message);
    }
    // Another job's sweep may have taken the new file between its creation
    // and the lock: then it has no name any more, and a fresh one is made.
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && st.st_nlink == 0) continue;
    return SiblingTemp{std::move(fd), std::move(name)};
  }
  return std::unexpected(std::string("no unique temporary name could be made"));
}

// Returns 0 or the errno value itself, so the caller can tell EEXIST from other failures.
int rename_in_folder(int folder_fd, std::string_view from, std::string_view to, bool no_replace) {
  const std::string a(from), b(to);
  if (no_replace) {
    if (sys_renameat2(folder_fd, a.c_str(), folder_fd, b.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int e = errno;
    // Other errors, EEXIST among them, are real answers and go back at once. The link below cannot
    // serve folders, for which it returns its own error.
    if (e != EINVAL && e != ENOSYS) return e;
    // The file system cannot rename without replacing; a hard link gives the
    // same refusal for files.
    if (::linkat(folder_fd, a.c_str(), folder_fd, b.c_str(), 0) != 0) return errno;
    ::unlinkat(folder_fd, a.c_str(), 0);
    return 0;
  }
  return ::renameat(folder_fd, a.c_str(), folder_fd, b.c_str()) == 0 ? 0 : errno;
}

// The bytes go to a new file beside the target, which replaces it only when complete. A failure
// before the rename leaves the old content in place and removes the temporary.
Status write_atomic(const stdfs::path& target, std::string_view bytes, stdfs::perms mode) {
  if (target.filename().empty() || target.filename() == "." || target.filename() == "..")
    return fail(fmt::format("Could not write \"{}\": it does not name a file.", target.string()));
  const auto tmp = unique_sibling(target, "tmp");
  const auto failed = [&](std::string_view step, int e) {
    ::unlink(tmp.c_str());
    return fail(fmt::format("Could not write \"{}\" ({}): {}.", target.string(), step, errno_text(e)));
  };

  // Keeps the permission, set-id and sticky bits and drops anything else in `mode`.
  const auto mode_bits = static_cast<mode_t>(mode) & 07777;
  // Created for the owner alone, so others cannot open it before the final mode is set.
  Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) {
    int e = errno;
    return fail(fmt::format("Could not write \"{}\": {}.", target.string(), errno_text(e)));
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      fd.reset();
      return failed("writing", e);
    }
    // write may take fewer bytes than offered: with 10 to write and 4 taken, the next round starts
    // at byte 4.
    done += static_cast<std::size_t>(n);
  }
  // The requested mode exactly, not as narrowed by the umask.
  if (::fchmod(fd.get(), mode_bits) != 0) {
    int e = errno;
    fd.reset();
    return failed("setting its permissions", e);
  }
  // The data must reach the disk before the rename does; otherwise a power cut could leave the new
  // name on an empty or partial file.
  if (::fsync(fd.get()) != 0) {
    int e = errno;
    fd.reset();
    return failed("flushing", e);
  }
  if (int e = fd.close_checked(); e != 0) return failed("closing", e);
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    return failed("replacing", e);
  }
  // The rename is an entry in the folder, so the folder is flushed as well. This is best effort: a
  // failure here is not reported, as the new content is already in place.
  sync_folder(parent_or_dot(target));
  return ok();
}

Status rename_no_replace(const stdfs::path& from, const stdfs::path& to) {
  if (sys_renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return ok();
  int e = errno;
  if (e == EINVAL || e == ENOSYS) {
    // The file system cannot rename without replacing; a hard link gives the
    // same refusal for files.
    struct stat st {};
    // Folders cannot be hard-linked, so for them the first error stands and is reported below.
    if (::lstat(from.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return ok();
      }
      // The link's error replaces the first one, so an existing target gives EEXIST and the
      // "already exists" sentence.
      e = errno;
    }
  }
  if (e == EEXIST || e == ENOTEMPTY)
    return fail(fmt::format("Could not move \"{}\" to \"{}\" because \"{}\" already exists.", from.string(),
                            to.string(), to.string()));
  return fail(fmt::format("Could not move \"{}\" to \"{}\": {}.", from.string(), to.string(), errno_text(e)));
}

// Returns the whole file or a reason, never a part cut at the limit. A file of exactly `max_bytes`
// is accepted.
std::expected<std::string, ReadError> read_capped(const stdfs::path& path, std::uint64_t max_bytes) {
  // O_NOFOLLOW refuses a link only as the last element of the path. O_NONBLOCK keeps a pipe
  // without a writer from hanging the open, so that the type check below can reject it.
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) return std::unexpected(ReadError{ReadFailure::missing, errno_text(e)});
    if (e == ELOOP) return std::unexpected(ReadError{ReadFailure::not_regular, "it is a symbolic link"});
    return std::unexpected(ReadError{ReadFailure::io, errno_text(e)});
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(ReadError{ReadFailure::io, errno_text(errno)});
  if (!S_ISREG(st.st_mode)) {
    const char* what = S_ISDIR(st.st_mode)    ? "it is a folder"
                       : S_ISFIFO(st.st_mode) ? "it is a pipe"
                       : S_ISSOCK(st.st_mode) ? "it is a socket"
                                              : "it is a device";
    return std::unexpected(ReadError{ReadFailure::not_regular, what});
  }
  const auto too_large = [&] {
    return std::unexpected(ReadError{ReadFailure::too_large, fmt::format("it is larger than {} bytes", max_bytes)});
  };
  // Checked before the buffer is made, so a huge file costs no memory.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t used = 0;
  // The file may grow while it is read: read until the end, never past the cap.
  for (;;) {
    if (used == out.size()) {
      if (out.size() > max_bytes) return too_large();
      // One byte beyond the cap is room enough to notice an overrun. With 100 bytes read and a cap
      // of 150, the buffer grows to 151: an end there returns the 100, while a 151st byte means
      // too large. The 4096 lets files that report size 0 be read as well.
      out.resize(std::min<std::uint64_t>(max_bytes + 1, std::max<std::size_t>(out.size() * 2, 4096)));
      if (used == out.size()) return too_large();
    }
    ssize_t n = ::read(fd.get(), out.data() + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(ReadError{ReadFailure::io, errno_text(errno)});
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used > max_bytes) return too_large();
  }
  // The buffer may be larger than what was read, so the unused tail is cut off.
  out.resize(used);
  return out;
}

std::string describe_read_error(const stdfs::path& path, const ReadError& error) {
  switch (error.kind) {
    case ReadFailure::missing: return fmt::format("The file \"{}\" does not exist.", path.string());
    case ReadFailure::not_regular:
      return fmt::format("The file \"{}\" cannot be read because {}.", path.string(), error.detail);
    case ReadFailure::too_large:
      return fmt::format("The file \"{}\" is too large to read: {}.", path.string(), error.detail);
    // Leaves the switch for the general sentence after it, which also serves a kind not listed
    // here.
    case ReadFailure::io: break;
  }
  return fmt::format("The file \"{}\" could not be read: {}.", path.string(), error.detail);
}

// Links in the part that exists are resolved on both sides before comparing, so the candidate need
// not exist yet. The root counts as within itself, and a path that cannot be resolved counts as
// outside.
bool is_within(const stdfs::path& root, const stdfs::path& candidate) {
  std::error_code ec;
  auto r = stdfs::weakly_canonical(root, ec);
  if (ec) return false;
  auto c = stdfs::weakly_canonical(candidate, ec);
  if (ec) return false;
  r = r.lexically_normal();
  c = c.lexically_normal();
  // A trailing separator leaves an empty last element; ignore it.
  auto strip = [](stdfs::path p) {
    std::vector<stdfs::path> parts;
    for (const auto& part : p)
      if (!part.empty()) parts.push_back(part);
    return parts;
  };
  auto rp = strip(r);
  auto cp = strip(c);
  if (cp.size() < rp.size()) return false;
  // Whole elements are compared, not characters: "/a/bc" is not within "/a/b", though its text
  // begins the same way.
  return std::equal(rp.begin(), rp.end(), cp.begin());
}

// Looks at each element below the root in turn; the root itself and what leads to it are not
// examined.
bool has_link_below(const stdfs::path& root, const stdfs::path& candidate) {
  auto rel = candidate.lexically_normal().lexically_relative(root.lexically_normal());
  // A candidate outside the root also gives false, so this answer does not replace is_within.
  if (rel.empty() || *rel.begin() == "..") return false;
  stdfs::path cur = root;
  for (const auto& part : rel) {
    if (part.empty() || part == ".") continue;
    cur /= part;
    std::error_code ec;
    auto st = stdfs::symlink_status(cur, ec);
    // The walk ends at the first element that does not exist, since nothing can lie below it.
    if (ec || !stdfs::exists(st)) return false;
    if (stdfs::is_symlink(st)) return true;
  }
  return false;
}

Result<stdfs::path> join_contained(const stdfs::path& root, std::string_view relative, bool allow_backslash) {
  return join_contained(root, relative, allow_backslash, "The path");
}

// Checks the text first and the disk last. `what` opens each message, as in "The path "../x"
// leaves its folder."
Result<stdfs::path> join_contained(const stdfs::path& root, std::string_view relative, bool allow_backslash,
                                   std::string_view what) {
  const auto refuse = [&](std::string_view why) {
    return fail(fmt::format("{} \"{}\" {}.", what, shown(relative), why));
  };
  if (relative.empty()) return fail(fmt::format("{} is empty.", what));
  if (relative.find('\0') != std::string_view::npos) return refuse("contains a NUL character");
  std::string rel(relative);
  if (rel.find('\\') != std::string::npos) {
    if (!allow_backslash) return refuse("contains a backslash");
    // Converted before the other checks, so "a\..\b" is split like "a/../b" and refused for its
    // "..".
    std::replace(rel.begin(), rel.end(), '\\', '/');
  }
  if (rel.front() == '/') return refuse("is absolute");
  if (rel.find(':') != std::string::npos) return refuse("contains a drive or a colon");
  stdfs::path joined;
  std::size_t start = 0;
  // For "a//b" the parts are "a", "" and "b", and the empty one is dropped. After the last part
  // `start` is one past the size, which ends the loop.
  while (start <= rel.size()) {
    auto end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    std::string_view part(rel.data() + start, end - start);
    if (part == "..") return refuse("leaves its folder");
    if (!part.empty() && part != ".") joined /= std::string(part);
    start = end + 1;
  }
  // Reached by "." or "./", whose parts are all dropped.
  if (joined.empty()) return refuse("names no file");
  auto result = root / joined;
  // A link that leads to another place inside the root would pass is_within, so links are refused
  // separately.
  if (has_link_below(root, result)) return refuse("passes through a symbolic link");
  if (!is_within(root, result)) return refuse("leaves its folder");
  return result;
}

// Meant for names that may end up on Windows; the comparison ignores case, so "com1.txt" is
// reserved just like "COM1".
bool is_reserved_device_name(std::string_view name) {
  // The part before the first dot, without trailing spaces, is what the
  // Windows device namespace matches ("CON .txt" is the console too).
  auto base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string upper;
  for (char c : base) upper += static_cast<char>((c >= 'a' && c <= 'z') ? c - 32 : c);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  // Only the digits 1 to 9 count: "LPT1" is reserved, while "COM0" and the five-character "COM10"
  // are not.
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
      upper[3] <= '9')
    return true;
  return false;
}

bool is_portable_file_name(std::string_view name) {
  // The length is counted in bytes, so letters that take several bytes in UTF-8 use up the 255
  // sooner.
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return false;
    // strchr also finds the terminating zero of its list, hence the test of `c`.
    if (std::strchr("/\\:*?\"<>|", c) != nullptr && c != 0) return false;
  }
  // Windows drops a dot or space at the end, so "a." and "a" would become the same file there.
  if (name.back() == '.' || name.back() == ' ') return false;
  return !is_reserved_device_name(name);
}

// Gives no text for success, so the result itself tells whether there was an error.
std::optional<std::string> stringify_error(const std::error_code& ec) {
  if (!ec) return std::nullopt;
  return ec.message();
}

// Makes a rename or a new entry in the folder last through a power cut where the file system
// supports it. Failures are ignored, so callers must not take it as proof.
void sync_folder(const stdfs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Flushes everything on the file system that holds `path`, not just that file, so one call can
// cover many files written without a flush of their own.
Status sync_file_system(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return fail(fmt::format("Could not open \"{}\" to flush it: {}.", path.string(), errno_text(e)));
  }
#if defined(__linux__)
  int rc = ::syncfs(fd);
#else
  // Without syncfs the whole system is flushed; the result is the same.
  ::sync();
  int rc = 0;
#endif
  // Saved before close, which may change errno; it is used only when `rc` shows a failure.
  int e = errno;
  ::close(fd);
  if (rc != 0)
    return fail(fmt::format("Could not flush \"{}\" to disk: {}.", path.string(), errno_text(e)));
  return ok();
}

}  // namespace kelvo::fs
