// SSH and SFTP against a real OpenSSH server on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <string>

#include "core/hash.hpp"
#include "servers/remote_files.hpp"
#include "servers/server_connections.hpp"
#include "servers/ssh_connection.hpp"
#include "support/matchers.hpp"
#include "support/sshd_server.hpp"

namespace kelvo::servers {
namespace {

using ::kelvo::testing::FailsSaying;
using ::kelvo::testing::HoldsValue;
using ::kelvo::testing::SshdServer;

constexpr const char* kHandshakeFailed = "The SFTP handshake failed. Check the address, port and server fingerprint.";
constexpr const char* kRejected =
    "SFTP login was rejected. Check the username/password; SSH-key-only logins are not supported yet.";
constexpr const char* kNoKey = "No SSH host key was received. Check the SFTP address and port.";

#define SKIP_WITHOUT_SSHD()                                      \
  do {                                                           \
    if (auto why = SshdServer::unavailable()) GTEST_SKIP() << *why; \
  } while (0)

StoredServer server_for(const SshdServer& sshd, std::string user = SshdServer::plain_user()) {
  StoredServer s;
  s.connection.id = "test";
  s.connection.host = "127.0.0.1";
  s.connection.port = sshd.port();
  s.connection.username = std::move(user);
  s.connection.folder = "/";
  s.connection.fingerprint = sshd.fingerprint();
  s.password = sshd.password();
  return s;
}

// A port that completes TCP connections and then never says anything.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

std::uint16_t closed_port() {
  SilentListener l;
  return l.port();  // closed once the listener goes
}

ServerTimings quick() {
  ServerTimings t;
  t.handshake = std::chrono::milliseconds(400);
  t.login = std::chrono::seconds(5);
  t.open_sftp = std::chrono::seconds(5);
  t.request = std::chrono::milliseconds(800);
  return t;
}

TEST(SshFingerprint, IsTheUnpaddedBase64OfTheKeysSha256) {
  const std::string blob = "\x00\x00\x00\x0bssh-ed25519 and key bytes";
  const auto text = fingerprint_text(blob);
  EXPECT_EQ(text.size(), 50u);
  EXPECT_TRUE(text.starts_with("SHA256:"));
  EXPECT_EQ(text.find('='), std::string::npos);
  PinnedHostKeyHandler learn;
  EXPECT_FALSE(learn.verify_host_key(blob));  // no expected key: recorded, refused
  EXPECT_EQ(*learn.observed->read(), text);
  PinnedHostKeyHandler pinned{text};
  EXPECT_TRUE(pinned.verify_host_key(blob));
  std::string upper = text;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& wrong : {upper, text + "="}) {
    PinnedHostKeyHandler other{wrong};
    EXPECT_FALSE(other.verify_host_key(blob)) << wrong;
    EXPECT_EQ(*other.observed->read(), text);
  }
  PinnedHostKeyHandler poisoned;
  poisoned.observed->poison_for_testing();
  EXPECT_FALSE(poisoned.verify_host_key(blob));
  EXPECT_THAT(poisoned.observed->read(), FailsSaying("The fingerprint could not be read."));
}

TEST(SshProbe, AnswersTheKeyTheServerPresents) {
  SKIP_WITHOUT_SSHD();
  auto& sshd = SshdServer::shared();
  const auto before = sshd.log().size();
  auto seen = probe_server_fingerprint("127.0.0.1", sshd.port());
  ASSERT_THAT(seen, HoldsValue());
  EXPECT_EQ(*seen, sshd.fingerprint());
  EXPECT_EQ(seen->size(), 50u);
  auto by_url = probe_server_fingerprint("sftp://127.0.0.1:" + std::to_string(sshd.port()), 22);
  EXPECT_EQ(*by_url, sshd.fingerprint());
  // The probe never logged in.
  EXPECT_EQ(sshd.log().substr(before).find("userauth-request"), std::string::npos);
}

TEST(SshProbe, ReadsAnRsaOnlyServer) {
  SKIP_WITHOUT_SSHD();
  SshdServer rsa(SshdServer::Options{.rsa_only = true});
  EXPECT_EQ(*probe_server_fingerprint("127.0.0.1", rsa.port()), rsa.fingerprint());
  auto session = open_sftp_session(server_for(rsa));
  ASSERT_THAT(session, HoldsValue());
  EXPECT_THAT((*session)->realpath("."), HoldsValue());
}

TEST(SshProbe, NoKeyFromClosedSilentOrInvalidAddresses) {
  SKIP_WITHOUT_SSHD();
  EXPECT_THAT(probe_server_fingerprint("127.0.0.1", closed_port()), FailsSaying(kNoKey));
  SilentListener silent;
  EXPECT_THAT(probe_server_fingerprint("127.0.0.1", silent.port(), quick()), FailsSaying(kNoKey));
  EXPECT_THAT(probe_server_fingerprint("mc-host/mods", 22),
              FailsSaying("Enter a hostname or IP and a valid SFTP port, not a URL."));
}

TEST(SshConnect, HandshakeTimesOutOnASilentPort) {
  SilentListener silent;
  PinnedHostKeyHandler handler{std::string("SHA256:x")};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(connect_ssh("127.0.0.1", silent.port(), handler, quick()), FailsSaying("The SFTP handshake timed out."));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_FALSE(handler.observed->read()->has_value());
}

TEST(SshConnect, AChangedHostKeyIsRefusedBeforeAnyPasswordIsSent) {
  SKIP_WITHOUT_SSHD();
  SshdServer sshd;
  const auto server = server_for(sshd);
  ASSERT_THAT(open_sftp_session(server), HoldsValue());
  sshd.restart_with_new_host_keys();
  ASSERT_NE(sshd.fingerprint(), server.connection.fingerprint);
  const auto before = sshd.log().size();
  EXPECT_THAT(open_sftp_session(server), FailsSaying(kHandshakeFailed));
  const auto log = sshd.log().substr(before);
  EXPECT_NE(log.find("Connection from 127.0.0.1"), std::string::npos) << log;
  EXPECT_EQ(log.find("userauth-request"), std::string::npos) << log;
  EXPECT_EQ(log.find("password"), std::string::npos) << log;
}

TEST(SshLogin, WrongPasswordAndKeyOnlyServersAreRejected) {
  SKIP_WITHOUT_SSHD();
  auto server = server_for(SshdServer::shared());
  server.password = "not the password";
  EXPECT_THAT(open_sftp_session(server), FailsSaying(kRejected));
  SshdServer keys_only(SshdServer::Options{.password_login = false});
  EXPECT_THAT(open_sftp_session(server_for(keys_only)), FailsSaying(kRejected));
}

TEST(SshSteps, LoginAndOpeningEachTimeOutOnAFrozenServer) {
  SKIP_WITHOUT_SSHD();
  SshdServer sshd;
  const auto server = server_for(sshd);
  ServerTimings t = quick();
  t.handshake = std::chrono::seconds(5);
  t.login = std::chrono::milliseconds(600);
  t.open_sftp = std::chrono::milliseconds(600);
  {
    PinnedHostKeyHandler pinned{sshd.fingerprint()};
    auto ssh = connect_ssh("127.0.0.1", sshd.port(), pinned, t);
    ASSERT_THAT(ssh, HoldsValue());
    sshd.stop_sessions();
    EXPECT_THAT(login_with_password(**ssh, server.connection.username, server.password),
                FailsSaying("SFTP authentication timed out."));
    sshd.continue_sessions();
  }
  PinnedHostKeyHandler pinned{sshd.fingerprint()};
  auto ssh = connect_ssh("127.0.0.1", sshd.port(), pinned, t);
  ASSERT_THAT(ssh, HoldsValue());
  ASSERT_THAT(login_with_password(**ssh, server.connection.username, server.password), HoldsValue());
  sshd.stop_sessions();
  EXPECT_THAT(start_sftp_subsystem(std::move(*ssh)), FailsSaying("Opening SFTP timed out."));
  sshd.continue_sessions();
}

TEST(SshSubsystem, AServerWithoutSftpIsNamed) {
  SKIP_WITHOUT_SSHD();
  SshdServer no_sftp(SshdServer::Options{.sftp = false});
  EXPECT_THAT(open_sftp_session(server_for(no_sftp)), FailsSaying("This server does not provide an SFTP subsystem."));
}

class SftpOnSshd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = SshdServer::unavailable()) GTEST_SKIP() << *why;
    sshd_ = &SshdServer::shared();
    folder_ = sshd_->files() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directory(folder_);
    sshd_->hand_over(folder_);
    auto s = open_sftp_session(server_for(*sshd_));
    ASSERT_THAT(s, HoldsValue());
    session_ = std::move(*s);
  }
  std::string remote(std::string_view name) const { return (folder_ / name).string(); }
  void put(std::string_view name, std::string_view bytes) {
    std::ofstream(folder_ / name, std::ios::binary) << bytes;
    sshd_->hand_over(folder_ / name);
  }

  SshdServer* sshd_ = nullptr;
  std::filesystem::path folder_;
  std::unique_ptr<SftpConnection> session_;
};

TEST_F(SftpOnSshd, WritesListsHashesCopiesAndRenames) {
  SftpSession& s = *session_;
  ASSERT_THAT(create_remote_folder(s, remote("mods")), HoldsValue());
  EXPECT_THAT(create_remote_folder(s, remote("mods")), FailsSaying(std::string(kSftpFailure)));
  put("old.txt", std::string(5000, 'o'));
  ASSERT_THAT(write_remote_file(s, remote("old.txt"), "short"), HoldsValue());
  EXPECT_EQ(std::filesystem::file_size(folder_ / "old.txt"), 5u);

  std::string big = hash::random_bytes(3 * 1024 * 1024 + 12345);
  ASSERT_THAT(write_remote_file(s, remote("mods/big.jar"), big), HoldsValue());
  EXPECT_EQ(std::filesystem::file_size(folder_ / "mods" / "big.jar"), big.size());
  auto hashed = hash_remote_file(s, remote("mods/big.jar"));
  ASSERT_THAT(hashed, HoldsValue());
  EXPECT_EQ(**hashed, hash::sha256_hex(big));
  session_->set_read_ahead(1);
  EXPECT_EQ(**hash_remote_file(s, remote("mods/big.jar")), hash::sha256_hex(big));
  EXPECT_EQ(*remote_file_size(s, remote("mods/big.jar")), big.size());

  ASSERT_THAT(copy_remote_file(s, remote("mods/big.jar"), remote("backup.jar")), HoldsValue());
  EXPECT_EQ(**hash_remote_file(s, remote("backup.jar")), hash::sha256_hex(big));
  ASSERT_THAT(rename_remote_entry(s, remote("backup.jar"), remote("mods/moved.jar")), HoldsValue());
  // OpenSSH's plain rename keeps an existing target.
  EXPECT_THAT(rename_remote_entry(s, remote("mods/moved.jar"), remote("mods/big.jar")),
              FailsSaying(std::string(kSftpFailure)));

  auto names = list_remote_folder(s, remote("mods"));
  ASSERT_THAT(names, HoldsValue());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"big.jar", "moved.jar"}));
  EXPECT_EQ(*hash_remote_file(s, remote("none.jar")), std::nullopt);
}

TEST_F(SftpOnSshd, EntryKindsRecordsAndRefusals) {
  SftpSession& s = *session_;
  put("record.json", std::string(kRemoteRecordLimit, 'r'));
  put("large.json", std::string(kRemoteRecordLimit + 1, 'r'));
  std::filesystem::create_directory_symlink(folder_, folder_ / "link");
  ASSERT_EQ(::mkfifo((folder_ / "pipe").c_str(), 0644), 0);
  EXPECT_EQ(*stat_remote_entry(s, remote("record.json")), RemoteEntryKind::file);
  EXPECT_EQ(*stat_remote_entry(s, remote("link")), RemoteEntryKind::link);
  EXPECT_EQ(*stat_remote_entry(s, folder_.string()), RemoteEntryKind::folder);
  EXPECT_EQ(*stat_remote_entry(s, remote("none")), std::nullopt);
  EXPECT_THAT(stat_remote_entry(s, remote("pipe")), FailsSaying("The SFTP server returned an unsupported file type."));
  EXPECT_EQ(read_remote_record(s, remote("record.json"))->size(), kRemoteRecordLimit);
  EXPECT_THAT(read_remote_record(s, remote("large.json")), FailsSaying("The deployment record is too large."));
  EXPECT_THAT(read_remote_record(s, remote("none")), FailsSaying(std::string(kSftpFailure)));
  EXPECT_THAT(hash_remote_file(s, remote("link")), FailsSaying("Linked files or directories cannot be overwritten."));
}

TEST_F(SftpOnSshd, ARequestToAStoppedServerFailsAtItsLimit) {
  // A session whose server freezes: the watchdog shuts the socket at the
  // request limit, and the session stays failed afterwards.
  auto quick_session = open_sftp_session(server_for(*sshd_), quick());
  ASSERT_THAT(quick_session, HoldsValue());
  session_.reset();
  sshd_->stop_sessions();
  const auto start = std::chrono::steady_clock::now();
  auto attrs = (*quick_session)->lstat(folder_.string());
  const auto took = std::chrono::steady_clock::now() - start;
  sshd_->continue_sessions();
  ASSERT_FALSE(attrs.has_value());
  EXPECT_EQ(attrs.error().status, SftpStatus::timed_out);
  EXPECT_GE(took, std::chrono::milliseconds(700));
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_THAT(stat_remote_entry(**quick_session, folder_.string()), FailsSaying(std::string(kSftpFailure)));
}

TEST_F(SftpOnSshd, KeepAlivesKeepAnIdleSessionUsable) {
  ServerTimings t = quick();
  t.inactivity = std::chrono::milliseconds(600);
  t.keep_alive = std::chrono::milliseconds(200);
  auto s = open_sftp_session(server_for(*sshd_), t);
  ASSERT_THAT(s, HoldsValue());
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_THAT((*s)->keep_alive(), HoldsValue());
  }
  EXPECT_THAT((*s)->realpath("."), HoldsValue());
}

TEST(SftpChroot, ThePanelUserStartsInDataBelowItsRoot) {
  SKIP_WITHOUT_SSHD();
  auto& sshd = SshdServer::shared();
  auto s = open_sftp_session(server_for(sshd, SshdServer::chroot_user()));
  ASSERT_THAT(s, HoldsValue());
  EXPECT_EQ(*(*s)->realpath("."), "/data");
  EXPECT_EQ(*(*s)->realpath("/"), "/");
  ASSERT_THAT(write_remote_file(**s, "/data/server.properties", "motd=hi\n"), HoldsValue());
  EXPECT_TRUE(std::filesystem::exists(sshd.chroot_data() / "server.properties"));
}

}  // namespace
}  // namespace kelvo::servers
