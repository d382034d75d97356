#pragma once
// A real OpenSSH server for the SFTP tests, started by the tests themselves
// on a free 127.0.0.1 port with its own configuration, host keys and log.
//
// Two test users log in with the password scripts/install-deps.sh made
// (/var/lib/kelvo-tests/sftp-password), both SFTP only:
//  - `plain_user()` sees the real file system; `files()` is a folder it owns;
//  - `chroot_user()` ("kelvo.95dd8701", named like a hosting panel's SFTP
//    login) is jailed in a root-owned folder under /run (ChrootDirectory,
//    every component root-owned and not group- or world-writable) and starts
//    in /data (`chroot_data()` on the host), as hosting panels do.
// Everything is removed when the server goes. Root is needed (sshd, the
// users' files); `unavailable()` names why a test cannot run.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvo::testing {

class SshdServer {
 public:
  struct Options {
    bool rsa_only = false;        // only an RSA host key (as old installations)
    bool password_login = true;   // false: public keys only
    bool client_key = false;      // also a key for plain_user() (client_key_file()), for OpenSSH's own client
    bool sftp = true;             // false: no SFTP subsystem at all
  };

  // Why the tests cannot start a server here, or nothing when they can.
  static std::optional<std::string> unavailable();
  // One server per test program, started on first use.
  static SshdServer& shared();

  SshdServer();
  explicit SshdServer(Options options);  // throws std::runtime_error when it cannot start
  ~SshdServer();
  SshdServer(const SshdServer&) = delete;
  SshdServer& operator=(const SshdServer&) = delete;

  std::uint16_t port() const { return port_; }
  // The fingerprint text of the key it presents first ("SHA256:…").
  const std::string& fingerprint() const { return fingerprint_; }
  const std::string& password() const { return password_; }
  static std::string plain_user() { return "kelvo-sftp"; }
  static std::string chroot_user() { return "kelvo.95dd8701"; }
  const std::filesystem::path& files() const { return files_; }
  const std::filesystem::path& chroot_data() const { return chroot_data_; }
  // The private key plain_user() may log in with (Options::client_key).
  std::filesystem::path client_key_file() const { return root_ / "etc" / "client_key"; }

  // New host keys, same port: what a client sees when a server was replaced.
  void restart_with_new_host_keys();
  // Stops (SIGSTOP) and continues every process serving a connection, so a
  // server falls silent in the middle of a session.
  void stop_sessions();
  void continue_sessions();
  // Kills (SIGKILL) every process serving a connection and waits until they
  // are gone: a connection dropped in the middle of a transfer. The daemon
  // keeps listening, so the next connection works.
  void kill_sessions();
  // The chroot user's SFTP root "/" on the host (root-owned; give it folders
  // with hand_over).
  std::filesystem::path chroot_root() const { return jail_; }
  // The daemon's log (LogLevel DEBUG1) so far.
  std::string log() const;
  // Makes `path` (below files() or chroot_root()) owned by the user that
  // logs in there.
  void hand_over(const std::filesystem::path& path) const;

 private:
  void generate_host_keys();
  void write_config();
  void start();
  void stop();
  std::vector<pid_t> session_pids() const;

  Options options_;
  std::filesystem::path root_;        // /tmp/kelvo-sshd-*: etc/, files/
  std::filesystem::path jail_;        // /run/kelvo-sshd-*
  std::filesystem::path files_;
  std::filesystem::path chroot_data_;
  std::string password_;
  std::string fingerprint_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace kelvo::testing
