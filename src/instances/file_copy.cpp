/*
 * Reads a picked file into memory or copies it to a new name, both under a byte cap. Both ways
 * start with `open_source`, which checks the opened file and not its path, and then count the
 * bytes as they arrive. A copy fills a temporary beside the target and renames it once it is
 * complete; a failure on the way removes it.
 */
#include "instances/file_copy.hpp"

#include <cerrno>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.hpp"

namespace kelvo::instances {

namespace stdfs = std::filesystem;

namespace {

// Owns one descriptor and closes it at the end of the scope; -1 means it holds none. Copying is
// off because two owners would close the same number twice, and the second close could hit a file
// opened in between.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// Opens a picked file and checks the descriptor: a regular file within the
// cap. The caller owns the descriptor.
std::expected<int, PickedFileFailure> open_source(const stdfs::path& path,
                                                  std::uint64_t max_bytes) {
  // O_NONBLOCK so a FIFO planted under the picked name never blocks the caller.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(PickedFileFailure::unavailable);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(PickedFileFailure::unavailable);
  if (!S_ISREG(st.st_mode)) return std::unexpected(PickedFileFailure::not_a_file);
  // A file of exactly `max_bytes` passes. This turns large files away before any reading; the
  // callers still count, because the file may grow afterwards.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return std::unexpected(PickedFileFailure::too_large);
  // The flag was only needed for the open, so ordinary blocking reads are restored.
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd.release();
}

// `write` may take fewer bytes than offered: with 10 to write and 4 taken, the loop goes on at
// offset 4 with 6 left.
bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

std::expected<std::string, PickedFileFailure> read_picked_file(const stdfs::path& path,
                                                               std::uint64_t max_bytes) {
  auto opened = open_source(path, max_bytes);
  if (!opened.has_value()) return std::unexpected(opened.error());
  Fd fd(*opened);
  std::string out;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t r = ::read(fd.get(), buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(PickedFileFailure::io);
    }
    if (r == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(r));
    // Tested after each block, so memory goes past the cap by at most one 64 KiB buffer.
    if (out.size() > max_bytes) return std::unexpected(PickedFileFailure::too_large);
  }
  return out;
}

std::expected<void, PickedFileFailure> copy_picked_file_new(const stdfs::path& source,
                                                            const stdfs::path& target,
                                                            std::uint64_t max_bytes) {
  auto opened = open_source(source, max_bytes);
  if (!opened.has_value()) return std::unexpected(opened.error());
  Fd in(*opened);

  std::error_code ec;
  // Looks at the name without following it, so a dangling link counts as taken too. This early
  // test spares a useless copy; the rename below decides, since the name can be taken meanwhile.
  if (stdfs::exists(stdfs::symlink_status(target, ec)))
    return std::unexpected(PickedFileFailure::target_taken);

  // The copy goes to a held temporary in the target's folder; a copy that a
  // kill interrupted left one such temporary, which this import removes.
  const stdfs::path parent = target.parent_path().empty() ? stdfs::path(".") : target.parent_path();
  // The temporary, the rename and the removal all go through this descriptor, so they stay in one
  // folder even if its path changes during the copy.
  fs::UniqueFd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) return std::unexpected(PickedFileFailure::io);
  auto temp = fs::create_sibling_temp_at(folder.get(), target.filename().native(), "part", 0644);
  if (!temp.has_value()) return std::unexpected(PickedFileFailure::io);
  Fd out(temp->file.release());
  const std::string temp_name = temp->name;
  // `release` empties the owner before the close, so the destructor of `out` does not close the
  // number again.
  auto give_up = [&](PickedFileFailure why) {
    ::close(out.release());
    ::unlinkat(folder.get(), temp_name.c_str(), 0);
    return std::unexpected(why);
  };

  std::vector<char> buf(1 << 20);
  std::uint64_t total = 0;
  for (;;) {
    ssize_t r = ::read(in.get(), buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      return give_up(PickedFileFailure::io);
    }
    if (r == 0) break;
    total += static_cast<std::uint64_t>(r);
    // The cap is tested before the block is written, so the temporary never holds more than
    // `max_bytes`.
    if (total > max_bytes) return give_up(PickedFileFailure::too_large);
    if (!write_all(out.get(), buf.data(), static_cast<std::size_t>(r)))
      return give_up(PickedFileFailure::io);
  }
  // Held until it has its name.
  if (const int moved = fs::rename_in_folder(folder.get(), temp_name, target.filename().native(), true); moved != 0) {
    auto failed = give_up(moved == EEXIST ? PickedFileFailure::target_taken : PickedFileFailure::io);
    std::error_code ignored;
    // The rename can fail with another code although the name is taken, so the name is looked at
    // once more to give the more exact answer.
    if (stdfs::exists(stdfs::symlink_status(target, ignored))) return std::unexpected(PickedFileFailure::target_taken);
    return failed;
  }
  // Some file systems, NFS for example, report a failed write only at close, so the result counts.
  // The file already has its final name here, which is why the target and not the temporary is
  // removed.
  if (::close(out.release()) != 0) {
    // A late write error: the copy may be short, so it does not stay.
    ::unlinkat(folder.get(), target.filename().c_str(), 0);
    return std::unexpected(PickedFileFailure::io);
  }
  return {};
}

}  // namespace kelvo::instances
