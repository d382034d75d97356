#include "core/fs.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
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
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes and reports the close's own failure (a delayed write error).
  int close_checked() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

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

std::string shown(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += (c < 0x20 || c == 0x7F) ? '?' : static_cast<char>(c);
  return out;
}

stdfs::path parent_or_dot(const stdfs::path& p) {
  auto parent = p.parent_path();
  return parent.empty() ? stdfs::path(".") : parent;
}

}  // namespace

stdfs::path unique_sibling(const stdfs::path& target, std::string_view suffix) {
  std::string name = target.filename().string();
  // Keep the whole name within the 255-byte limit of a file name.
  const std::size_t room = 255 - std::min<std::size_t>(suffix.size(), 64) - 1 - 1 - 16;
  if (name.size() > room) name.resize(room);
  std::string leaf = fmt::format("{}.{}.{}", name, random_hex(8), suffix.substr(0, 64));
  return target.parent_path() / leaf;
}

Status write_atomic(const stdfs::path& target, std::string_view bytes, stdfs::perms mode) {
  if (target.filename().empty() || target.filename() == "." || target.filename() == "..")
    return fail(fmt::format("Could not write \"{}\": it does not name a file.", target.string()));
  const auto tmp = unique_sibling(target, "tmp");
  const auto failed = [&](std::string_view step, int e) {
    ::unlink(tmp.c_str());
    return fail(fmt::format("Could not write \"{}\" ({}): {}.", target.string(), step, errno_text(e)));
  };

  const auto mode_bits = static_cast<mode_t>(mode) & 07777;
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
    done += static_cast<std::size_t>(n);
  }
  // The requested mode exactly, not as narrowed by the umask.
  if (::fchmod(fd.get(), mode_bits) != 0) {
    int e = errno;
    fd.reset();
    return failed("setting its permissions", e);
  }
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
    if (::lstat(from.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return ok();
      }
      e = errno;
    }
  }
  if (e == EEXIST || e == ENOTEMPTY)
    return fail(fmt::format("Could not move \"{}\" to \"{}\" because \"{}\" already exists.", from.string(),
                            to.string(), to.string()));
  return fail(fmt::format("Could not move \"{}\" to \"{}\": {}.", from.string(), to.string(), errno_text(e)));
}

std::expected<std::string, ReadError> read_capped(const stdfs::path& path, std::uint64_t max_bytes) {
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
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large();
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t used = 0;
  // The file may grow while it is read: read until the end, never past the cap.
  for (;;) {
    if (used == out.size()) {
      if (out.size() > max_bytes) return too_large();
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
    case ReadFailure::io: break;
  }
  return fmt::format("The file \"{}\" could not be read: {}.", path.string(), error.detail);
}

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
  return std::equal(rp.begin(), rp.end(), cp.begin());
}

bool has_link_below(const stdfs::path& root, const stdfs::path& candidate) {
  auto rel = candidate.lexically_normal().lexically_relative(root.lexically_normal());
  if (rel.empty() || *rel.begin() == "..") return false;
  stdfs::path cur = root;
  for (const auto& part : rel) {
    if (part.empty() || part == ".") continue;
    cur /= part;
    std::error_code ec;
    auto st = stdfs::symlink_status(cur, ec);
    if (ec || !stdfs::exists(st)) return false;
    if (stdfs::is_symlink(st)) return true;
  }
  return false;
}

Result<stdfs::path> join_contained(const stdfs::path& root, std::string_view relative, bool allow_backslash) {
  return join_contained(root, relative, allow_backslash, "The path");
}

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
    std::replace(rel.begin(), rel.end(), '\\', '/');
  }
  if (rel.front() == '/') return refuse("is absolute");
  if (rel.find(':') != std::string::npos) return refuse("contains a drive or a colon");
  stdfs::path joined;
  std::size_t start = 0;
  while (start <= rel.size()) {
    auto end = rel.find('/', start);
    if (end == std::string::npos) end = rel.size();
    std::string_view part(rel.data() + start, end - start);
    if (part == "..") return refuse("leaves its folder");
    if (!part.empty() && part != ".") joined /= std::string(part);
    start = end + 1;
  }
  if (joined.empty()) return refuse("names no file");
  auto result = root / joined;
  if (has_link_below(root, result)) return refuse("passes through a symbolic link");
  if (!is_within(root, result)) return refuse("leaves its folder");
  return result;
}

bool is_reserved_device_name(std::string_view name) {
  // The part before the first dot, without trailing spaces, is what the
  // Windows device namespace matches ("CON .txt" is the console too).
  auto base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string upper;
  for (char c : base) upper += static_cast<char>((c >= 'a' && c <= 'z') ? c - 32 : c);
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
  if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT")) && upper[3] >= '1' &&
      upper[3] <= '9')
    return true;
  return false;
}

bool is_portable_file_name(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return false;
    if (std::strchr("/\\:*?\"<>|", c) != nullptr && c != 0) return false;
  }
  if (name.back() == '.' || name.back() == ' ') return false;
  return !is_reserved_device_name(name);
}

std::optional<std::string> stringify_error(const std::error_code& ec) {
  if (!ec) return std::nullopt;
  return ec.message();
}

void sync_folder(const stdfs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace kelvo::fs
