/*
 * Carries out the file operations behind a modpack update with Linux calls, each reporting failure
 * as a message that names the path. They avoid overwriting: copies and new files demand an unused
 * name, moves refuse an existing target, and replacement happens only by exchanging two names. The
 * update code receives them through one object, so a test can substitute operations that fail on
 * purpose. A separate hook lets test builds stop the process at a named moment.
 */
#include "modpack_updates/update_file_ops.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/fs.hpp"

namespace kelvo::modpack_updates {

namespace stdfs = std::filesystem;

namespace {

// Takes the error number as an argument because cleanup such as close or unlink may overwrite
// errno before the message is built.
std::unexpected<Error> errno_failure(std::string_view what, const stdfs::path& path, int e) {
  return fail(fmt::format("{} \"{}\": {}.", what, path.string(), std::strerror(e)));
}

}  // namespace

// Unlike create_folders, this fails when the folder exists, so a backup never starts in a folder
// with older contents.
Status UpdateFileSystem::create_folder(const stdfs::path& folder) {
  if (::mkdir(folder.c_str(), 0755) != 0) return errno_failure("Could not create", folder, errno);
  return ok();
}

Status UpdateFileSystem::create_folders(const stdfs::path& folder) {
  std::error_code ec;
  stdfs::create_directories(folder, ec);
  if (ec) return fail(fmt::format("Could not create \"{}\": {}.", folder.string(), ec.message()));
  // Looks at the last component without following it, so a link to a folder is refused even though
  // create_directories accepts it.
  if (!stdfs::is_directory(stdfs::symlink_status(folder, ec)))
    return fail(fmt::format("\"{}\" is not a folder.", folder.string()));
  return ok();
}

Status UpdateFileSystem::copy_file(const stdfs::path& from, const stdfs::path& to) {
  // O_NONBLOCK keeps the open from hanging on a named pipe, which the check below then refuses.
  // That check uses the descriptor, so the file inspected is the file copied.
  fs::UniqueFd in(::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) return errno_failure("Could not open", from, errno);
  struct ::stat st {};
  if (::fstat(in.get(), &st) != 0) return errno_failure("Could not inspect", from, errno);
  if (!S_ISREG(st.st_mode)) return fail(fmt::format("\"{}\" is not a regular file.", from.string()));
  // O_EXCL means the target did not exist before this call, so the unlinks on failure remove only
  // what this call created.
  fs::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out.valid()) return errno_failure("Could not create", to, errno);
  auto give_up = [&](int e) {
    out.reset();
    ::unlink(to.c_str());
    return errno_failure("Could not copy to", to, e);
  };
  // The kernel copies (and shares extents where the file system can) without
  // the bytes passing through this process; sendfile covers older kernels.
  for (;;) {
    // Null offsets make both descriptors advance their own positions, so a short copy simply
    // continues, and sendfile picks up where the last call stopped. Each call asks for at most 1
    // GiB; a result of 0 means the end of the source.
    ssize_t n = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1u << 30, 0);
    if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) {
      n = ::sendfile(out.get(), in.get(), nullptr, 1u << 30);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    if (n == 0) break;
  }
  // Ownership is released first so the descriptor is not closed twice. The result matters because
  // some file systems report a failed write only at close.
  if (::close(out.release()) != 0) {
    const int e = errno;
    ::unlink(to.c_str());
    return errno_failure("Could not finish", to, e);
  }
  return ok();
}

Status UpdateFileSystem::move(const stdfs::path& from, const stdfs::path& to) { return fs::rename_no_replace(from, to); }

Status UpdateFileSystem::exchange(const stdfs::path& from, const stdfs::path& to) {
#ifndef RENAME_EXCHANGE
  constexpr unsigned RENAME_EXCHANGE = 1u << 1;
#endif
  // Both names must exist. A kernel or file system without the exchange gives an error, which the
  // swap answers with two plain moves.
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCHANGE) != 0)
    return errno_failure("Could not swap with", to, errno);
  return ok();
}

Status UpdateFileSystem::create_file(const stdfs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return errno_failure("Could not create", file, errno);
  ::close(fd);
  return ok();
}

Status UpdateFileSystem::flush(const stdfs::path& path) { return fs::sync_file_system(path); }

UpdateFileSystem& real_update_file_system() {
  static UpdateFileSystem real;
  return real;
}

void update_pause_point(std::string_view moment) {
#ifdef KELVO_BUILD_TESTS
  const char* wanted = std::getenv("KELVO_TEST_UPDATE_PAUSE");
  if (wanted == nullptr || moment != wanted) return;
  if (const char* marker = std::getenv("KELVO_TEST_UPDATE_PAUSE_FILE"); marker != nullptr) {
    const int fd = ::open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
  // Waits to be killed; the loop is needed because pause returns after a handled signal. The
  // marker file, created first, tells the test that the moment was reached.
  for (;;) ::pause();
#else
  (void)moment;
#endif
}

}  // namespace kelvo::modpack_updates
