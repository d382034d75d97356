#pragma once
// One open SFTP session to a remote server, as every remote file operation
// sees it, and the time limits of all remote server work.
//
// `SftpSession` is the protocol surface: one method per SFTP request (LSTAT,
// STAT, REALPATH, OPEN, READ, WRITE, CLOSE, OPENDIR/READDIR, MKDIR, RENAME),
// each answered before the next method returns, except where a method says
// it may keep requests in flight (a file's reads and writes, lstat_each,
// write_each and read_each); their answers are in before any other request
// goes out. Failures are the
// protocol's status codes (or
// a lost or timed-out connection), never sentences: the operations in
// servers/remote_files.hpp turn them into the user's sentences. The session
// over SSH is servers/ssh_connection.hpp; tests use the in-memory fake of
// tests/support/fake_sftp.hpp.
//
// A session belongs to one thread, the one that opened it; nothing in it is
// shared between commands.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvo::servers {

using namespace std::chrono_literals;

// Every time limit of remote server work, in one place. Each step and each
// request has its own limit, counted from its own start.
struct ServerTimings {
  std::chrono::milliseconds handshake = 20s;  // name, TCP, version exchange, first key exchange
  std::chrono::milliseconds login = 20s;      // the password login
  std::chrono::milliseconds open_sftp = 20s;  // channel, subsystem request, SFTP start-up
  std::chrono::milliseconds request = 30s;    // each SFTP request's answer
  std::chrono::milliseconds keep_alive = 15s;  // an owner that waits sends REALPATH "." this often
  std::chrono::milliseconds inactivity = 60s;  // nothing received for this long ends a keep-alive
  std::chrono::milliseconds panel_poll = 2s;   // between two panel state readings
  std::chrono::milliseconds panel_stop = 120s;   // for the panel to report "offline"
  std::chrono::milliseconds panel_start = 180s;  // for the panel to report "running"
};

// Why a request failed: the server's SFTP status, or what became of the
// connection.
enum class SftpStatus {
  eof,
  no_such_file,
  permission_denied,
  failure,
  bad_message,
  unsupported,
  file_exists,
  other_status,     // any other status code the server sent
  connection_lost,  // the transport failed or was shut
  timed_out,        // no answer within the request limit
};

struct SftpError {
  SftpStatus status = SftpStatus::failure;
};

template <class T>
using SftpResult = std::expected<T, SftpError>;

inline std::unexpected<SftpError> sftp_error(SftpStatus status) { return std::unexpected(SftpError{status}); }

// The attributes a server answered; each may be missing.
struct RemoteAttributes {
  std::optional<std::uint32_t> permissions;  // with the file-type bits (mask 0170000)
  std::optional<std::uint64_t> size;
};

// An open remote file; closed (without waiting) when it goes unless
// `close` was called.
class RemoteFile {
 public:
  virtual ~RemoteFile() = default;
  // Reads up to `buffer.size()` bytes at the current position; 0 at the end.
  virtual SftpResult<std::size_t> read(std::span<char> buffer) = 0;
  // Writes some of `bytes` at the current position and answers how many (a
  // server may take fewer; 0 means it took none). The server's answer may
  // still be due: a write it refuses fails a later write or the close.
  virtual SftpResult<std::size_t> write(std::string_view bytes) = 0;
  // Sends CLOSE and waits for the server's answer.
  virtual SftpResult<void> close() = 0;
};

class SftpSession {
 public:
  virtual ~SftpSession() = default;
  // LSTAT: a final link is reported, not followed.
  virtual SftpResult<RemoteAttributes> lstat(const std::string& path) = 0;
  // LSTAT of each path, the answers handed to `each` in order until it
  // answers false. A session may send them all before it waits for the
  // first (one round trip for a path's every folder); `each` may make
  // requests of its own.
  virtual void lstat_each(const std::vector<std::string>& paths,
                          const std::function<bool(std::size_t index, const SftpResult<RemoteAttributes>&)>& each) {
    for (std::size_t i = 0; i < paths.size(); ++i)
      if (!each(i, lstat(paths[i]))) return;
  }
  // Writes each file whole (OPEN with write, create and truncate, the bytes,
  // CLOSE awaited) and answers each file's outcome in order; one file's
  // failure does not stop the others. A session may keep the requests of
  // several files in flight (a few round trips for many small files instead
  // of three or more each); the default writes one file after another.
  struct FileToWrite {
    std::string path;
    std::string_view bytes;
  };
  virtual std::vector<SftpResult<void>> write_each(const std::vector<FileToWrite>& files);
  // Reads each file whole, at most `limit` + 1 bytes of it (so a caller can
  // tell a file longer than its limit), and answers each file's bytes or
  // failure in order. `size` is what an LSTAT just answered: a session may
  // send every read up to it at once and then one that should find the end.
  // The default reads one file after another.
  struct FileToRead {
    std::string path;
    std::optional<std::uint64_t> size;
  };
  virtual std::vector<SftpResult<std::string>> read_each(const std::vector<FileToRead>& files, std::uint64_t limit);
  // STAT: follows links.
  virtual SftpResult<RemoteAttributes> stat(const std::string& path) = 0;
  // REALPATH: the first name of the answer (an answer without names fails).
  virtual SftpResult<std::string> realpath(const std::string& path) = 0;
  // OPEN with the read flag alone.
  virtual SftpResult<std::unique_ptr<RemoteFile>> open_read(const std::string& path) = 0;
  // OPEN with write, create and truncate.
  virtual SftpResult<std::unique_ptr<RemoteFile>> open_write(const std::string& path) = 0;
  // OPENDIR and READDIR to the end: `each` sees every name in the order the
  // server sent them ("." and ".." included) until it answers false.
  virtual SftpResult<void> read_folder(const std::string& path,
                                       const std::function<bool(std::string_view name)>& each) = 0;
  // MKDIR; an existing entry is a failure.
  virtual SftpResult<void> make_folder(const std::string& path) = 0;
  // RENAME without flags.
  virtual SftpResult<void> rename(const std::string& from, const std::string& to) = 0;
  // REMOVE of a file (a link is removed as a link); RMDIR of an empty
  // folder. Only the launcher's own staging on the server is ever removed;
  // a session that cannot answers `unsupported`.
  virtual SftpResult<void> remove_file(const std::string&) { return sftp_error(SftpStatus::unsupported); }
  virtual SftpResult<void> remove_folder(const std::string&) { return sftp_error(SftpStatus::unsupported); }
  // REALPATH "." as a keep-alive while the owner waits for something else
  // (a panel): a server that answered nothing for the inactivity limit fails
  // it.
  virtual SftpResult<void> keep_alive() = 0;
};

}  // namespace kelvo::servers
