/*
 * Hashes files and byte strings with SHA-256, tests whether a file looks like a Windows DLL, and
 * turns clock times into whole seconds. The functions keep no state, and the two that open a file
 * hold it in a UniqueFd.
 */
#include "platform/file_checks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/fs.hpp"
#include "core/hash.hpp"

namespace kelvo::platform {

namespace stdfs = std::filesystem;

namespace {

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

}  // namespace

Result<std::string> hash_file_sha256(const stdfs::path& path) {
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fail("Could not read " + path.string() + ": " + system_text(errno));
  hash::Hasher hasher(hash::Algorithm::sha256);
  std::string buffer(64 * 1024, '\0');
  for (;;) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0) {
      // A signal can interrupt a read before it delivers anything; the read is simply repeated.
      if (errno == EINTR) continue;
      return fail("Could not hash " + path.string() + ": " + system_text(errno));
    }
    if (got == 0) break;
    // Only the bytes just read are hashed; the rest of the buffer may hold an earlier piece.
    hasher.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  return hasher.final_hex();
}

std::string sha256_bytes(std::string_view bytes) {
  const std::string hex = hash::sha256_hex(bytes);
  std::string raw;
  raw.reserve(32);
  // Each pair of hex digits becomes one byte: "4d5a" gives 0x4D, 0x5A.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) raw.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return raw;
}

Status check_dll_file(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return fail("The selected mod no longer exists.");
  // A folder counts as size 0 and fails here.
  const std::uint64_t size = S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0;
  if (size < 1 || size > kMaxDllBytes) return fail("The selected DLL has an invalid size.");
  // The path may have changed since stat; if it is now a FIFO, opening it without O_NONBLOCK would
  // wait for a writer.
  fs::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return fail("The selected DLL could not be read.");
  char head[2] = {0, 0};
  std::size_t have = 0;
  // A read may deliver a single byte, so the loop goes on until both are there. A one-byte file
  // passes the size test but ends here: the second read returns 0 and the file counts as
  // unreadable.
  while (have < 2) {
    const ssize_t got = ::read(fd.get(), head + have, 2 - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return fail("The selected DLL could not be read.");
    have += static_cast<std::size_t>(got);
  }
  if (head[0] != 'M' || head[1] != 'Z') return fail("The selected file is not a valid Windows DLL.");
  return ok();
}

std::uint64_t system_time_to_unix(std::chrono::system_clock::time_point time) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  // A negative count would wrap to a huge number in the unsigned type. The cast above cuts towards
  // zero, so 1.9 s gives 1 and -0.5 s gives 0.
  return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::uint64_t unix_time_now() { return system_time_to_unix(std::chrono::system_clock::now()); }

}  // namespace kelvo::platform
