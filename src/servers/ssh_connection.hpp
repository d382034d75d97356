#pragma once
// SSH connections to saved servers, pinned to the host key the player
// confirmed, and the SFTP session they carry (libssh).
//
// The launcher alone decides which host key it trusts: the user's
// known_hosts and ssh configuration are never read, the host-key algorithm
// order is fixed (so one server always presents the same key), and the
// fingerprint is compared byte for byte before any login data is sent.
//
// libssh runs on a socket of our own. Its blocking SFTP calls ignore its own
// time-out, so each step and each request is watched by a watchdog thread
// that shuts the socket down when the limit passes; the blocked call then
// fails and the step reports its time-out. The session itself stays on the
// thread that opened it; keep-alives come from that owner too.
//
// No password, key or server detail is ever logged.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "servers/server_store.hpp"
#include "servers/sftp_session.hpp"

namespace kelvo::servers {

// "SHA256:" + unpadded standard Base64 of the SHA-256 of `key_blob` (the key
// in the SSH public-key format); 50 characters.
std::string fingerprint_text(std::string_view key_blob);

// The fingerprint a connection attempt saw, shared with its caller. Storing
// into a poisoned slot stores nothing; reading one fails.
class ObservedFingerprint {
 public:
  void store(std::string fingerprint);
  // Nothing when no key reached the check; "The fingerprint could not be
  // read." when the slot is poisoned.
  Result<std::optional<std::string>> read() const;
  void poison_for_testing();

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> value_;
  bool poisoned_ = false;
};

// The host-key check of one connection attempt.
struct PinnedHostKeyHandler {
  std::optional<std::string> expected;  // none: only learn the key (always refused)
  std::shared_ptr<ObservedFingerprint> observed = std::make_shared<ObservedFingerprint>();

  // Records the key's fingerprint, then accepts exactly the expected one.
  bool verify_host_key(std::string_view key_blob) const;
};

// One SSH connection after its first key exchange, with its socket and
// watchdog. Releasing it disconnects.
class SshConnection {
 public:
  struct Impl;
  explicit SshConnection(std::unique_ptr<Impl> impl);
  ~SshConnection();
  SshConnection(const SshConnection&) = delete;
  SshConnection& operator=(const SshConnection&) = delete;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Connects and runs the first key exchange with the host-key check, within
// `timings.handshake`. Fails with validate_server_address's sentence (before
// any traffic), "The SFTP handshake timed out." or "The SFTP handshake
// failed. Check the address, port and server fingerprint.".
Result<std::unique_ptr<SshConnection>> connect_ssh(std::string_view host, std::uint16_t port,
                                                   const PinnedHostKeyHandler& handler,
                                                   const ServerTimings& timings = {});

// An open SFTP session together with the SSH connection that carries it.
// Releasing it ends both.
class SftpConnection final : public SftpSession {
 public:
  ~SftpConnection() override;

  SftpResult<RemoteAttributes> lstat(const std::string& path) override;
  void lstat_each(const std::vector<std::string>& paths,
                  const std::function<bool(std::size_t index, const SftpResult<RemoteAttributes>&)>& each) override;
  std::vector<SftpResult<void>> write_each(const std::vector<FileToWrite>& files) override;
  std::vector<SftpResult<std::string>> read_each(const std::vector<FileToRead>& files, std::uint64_t limit) override;
  SftpResult<RemoteAttributes> stat(const std::string& path) override;
  SftpResult<std::string> realpath(const std::string& path) override;
  SftpResult<std::unique_ptr<RemoteFile>> open_read(const std::string& path) override;
  SftpResult<std::unique_ptr<RemoteFile>> open_write(const std::string& path) override;
  SftpResult<void> read_folder(const std::string& path,
                               const std::function<bool(std::string_view name)>& each) override;
  SftpResult<void> make_folder(const std::string& path) override;
  SftpResult<void> rename(const std::string& from, const std::string& to) override;
  SftpResult<void> remove_file(const std::string& path) override;
  SftpResult<void> remove_folder(const std::string& path) override;
  SftpResult<void> keep_alive() override;

  // How many reads a file keeps in flight ahead of the reader (1: one
  // request at a time). Reads are pipelined so hashing is not bound by the
  // round trip.
  void set_read_ahead(std::size_t requests);
  static constexpr std::size_t kDefaultReadAhead = 32;
  // How many writes a file keeps in flight before it waits for the oldest
  // answer (1: each write awaited). A refused write fails a later write or
  // the close.
  void set_write_ahead(std::size_t requests);
  static constexpr std::size_t kDefaultWriteAhead = 32;

  // Answers the session has received and not handed to anyone yet. Every
  // request walks them, so a session that leaves answers behind slows down
  // with each file; between requests there should be none.
  std::size_t queued_answers() const;

  struct Impl;
  explicit SftpConnection(std::unique_ptr<Impl> impl);

 private:
  struct Batch;
  std::unique_ptr<Impl> impl_;
};

// The password login of a connection, within its login limit. "SFTP
// authentication timed out.", "SFTP authentication failed." (the client
// failed), or the rejection (also a partial success asking for more). No
// other method is tried.
Status login_with_password(SshConnection& ssh, std::string_view username, std::string_view password);
// The session channel, the "sftp" subsystem and the SFTP start-up on a
// logged-in connection, within the opening limit; the session takes the
// connection over.
Result<std::unique_ptr<SftpConnection>> start_sftp_subsystem(std::unique_ptr<SshConnection> ssh);

// Connection with the pinned fingerprint, password login and the SFTP
// subsystem, each step within its own limit; the session then answers each
// request within `timings.request`. Reads the server's host, port, username,
// fingerprint and password only.
Result<std::unique_ptr<SftpConnection>> open_sftp_session(const StoredServer& server,
                                                          const ServerTimings& timings = {});

}  // namespace kelvo::servers
