// SSH and SFTP against a real OpenSSH server on loopback.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/mount.h>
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

// A macro because GTEST_SKIP returns from the function it is written in; inside a helper it would
// leave the helper and let the test run on. The do/while makes it one statement.
#define SKIP_WITHOUT_SSHD()                                      \
  do {                                                           \
    if (auto why = SshdServer::unavailable()) GTEST_SKIP() << *why; \
  } while (0)

// Takes the fingerprint the server has at the time of the call. After a change of host keys the
// returned entry is out of date, which the changed-key test relies on.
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
  // The port is left at zero in the address, so the kernel picks a free one and getsockname reads
  // it back. Nothing calls accept(): the kernel completes connections for the backlog by itself,
  // so a client connects and then waits for a greeting that does not come.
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

// Short limits for the handshake and for single requests, so that timeout tests end fast. Login
// and opening SFTP keep five seconds, since most users of these timings need both to succeed on a
// real server.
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
  // "SHA256:" is 7 characters. A 32-byte digest takes 44 in base64, the last of them '=', so 43
  // remain without padding and 7 + 43 makes 50.
  EXPECT_EQ(text.size(), 50u);
  EXPECT_TRUE(text.starts_with("SHA256:"));
  EXPECT_EQ(text.find('='), std::string::npos);
  PinnedHostKeyHandler learn;
  EXPECT_FALSE(learn.verify_host_key(blob));  // no expected key: recorded, refused
  EXPECT_EQ(*learn.observed->read(), text);
  PinnedHostKeyHandler pinned{text};
  EXPECT_TRUE(pinned.verify_host_key(blob));
  // Base64 is case-sensitive, so the uppercased text names another key. The comparison must be
  // exact, and an added '=' must fail as well.
  std::string upper = text;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const auto& wrong : {upper, text + "="}) {
    PinnedHostKeyHandler other{wrong};
    EXPECT_FALSE(other.verify_host_key(blob)) << wrong;
    // The key is recorded even when it is refused, so a caller can still show what the server
    // presented.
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
  // Marks the end of the shared server's log, so that the check below looks at this test's lines
  // and not at logins of earlier tests.
  const auto before = sshd.log().size();
  auto seen = probe_server_fingerprint("127.0.0.1", sshd.port());
  ASSERT_THAT(seen, HoldsValue());
  EXPECT_EQ(*seen, sshd.fingerprint());
  EXPECT_EQ(seen->size(), 50u);
  // The port inside the address wins over the 22 passed beside it; with 22 the probe would reach
  // some other server or none.
  auto by_url = probe_server_fingerprint("sftp://127.0.0.1:" + std::to_string(sshd.port()), 22);
  EXPECT_EQ(*by_url, sshd.fingerprint());
  // The probe never logged in.
  EXPECT_EQ(sshd.log().substr(before).find("userauth-request"), std::string::npos);
}

TEST(SshProbe, ReadsAnRsaOnlyServer) {
  SKIP_WITHOUT_SSHD();
  SshdServer rsa(SshdServer::Options{.rsa_only = true});
  EXPECT_EQ(*probe_server_fingerprint("127.0.0.1", rsa.port()), rsa.fingerprint());
  // The probed key type must also work for a full login, not just for the fingerprint.
  auto session = open_sftp_session(server_for(rsa));
  ASSERT_THAT(session, HoldsValue());
  EXPECT_THAT((*session)->realpath("."), HoldsValue());
}

TEST(SshProbe, NoKeyFromClosedSilentOrInvalidAddresses) {
  SKIP_WITHOUT_SSHD();
  // A refused connection and a silent one end in the same message, since in both cases no key
  // arrived.
  EXPECT_THAT(probe_server_fingerprint("127.0.0.1", closed_port()), FailsSaying(kNoKey));
  SilentListener silent;
  // The short handshake limit of quick() ends the wait after about 400 ms.
  EXPECT_THAT(probe_server_fingerprint("127.0.0.1", silent.port(), quick()), FailsSaying(kNoKey));
  // The address rules answer first, so a malformed host gets their message and not the one about a
  // missing key.
  EXPECT_THAT(probe_server_fingerprint("mc-host/mods", 22),
              FailsSaying("Enter a hostname or IP and a valid SFTP port, not a URL."));
}

TEST(SshConnect, HandshakeTimesOutOnASilentPort) {
  SilentListener silent;
  PinnedHostKeyHandler handler{std::string("SHA256:x")};
  // Five seconds is far above the 400 ms limit, which leaves room for a slow machine while still
  // showing that the wait is bounded.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(connect_ssh("127.0.0.1", silent.port(), handler, quick()), FailsSaying("The SFTP handshake timed out."));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // No key came before the timeout. The read itself works and gives an empty optional, which
  // differs from a failed read.
  EXPECT_FALSE(handler.observed->read()->has_value());
}

TEST(SshConnect, AChangedHostKeyIsRefusedBeforeAnyPasswordIsSent) {
  SKIP_WITHOUT_SSHD();
  // A server of its own, because new host keys on the shared one would break the tests that use it
  // later.
  SshdServer sshd;
  const auto server = server_for(sshd);
  // Shows that the entry works before the keys change, so the later refusal can only come from the
  // new key.
  ASSERT_THAT(open_sftp_session(server), HoldsValue());
  sshd.restart_with_new_host_keys();
  ASSERT_NE(sshd.fingerprint(), server.connection.fingerprint);
  const auto before = sshd.log().size();
  EXPECT_THAT(open_sftp_session(server), FailsSaying(kHandshakeFailed));
  const auto log = sshd.log().substr(before);
  // This line proves that the attempt reached the server and its log was captured; without it, the
  // absence of login lines below would prove nothing.
  EXPECT_NE(log.find("Connection from 127.0.0.1"), std::string::npos) << log;
  EXPECT_EQ(log.find("userauth-request"), std::string::npos) << log;
  EXPECT_EQ(log.find("password"), std::string::npos) << log;
}

TEST(SshLogin, WrongPasswordAndKeyOnlyServersAreRejected) {
  SKIP_WITHOUT_SSHD();
  auto server = server_for(SshdServer::shared());
  // Starts from a valid entry and spoils the password alone, so the host key still matches and the
  // failure happens at login.
  server.password = "not the password";
  EXPECT_THAT(open_sftp_session(server), FailsSaying(kRejected));
  // The password is right here but the server does not take passwords; the user gets the same
  // message, which mentions both causes.
  SshdServer keys_only(SshdServer::Options{.password_login = false});
  EXPECT_THAT(open_sftp_session(server_for(keys_only)), FailsSaying(kRejected));
}

TEST(SshSteps, LoginAndOpeningEachTimeOutOnAFrozenServer) {
  SKIP_WITHOUT_SSHD();
  SshdServer sshd;
  const auto server = server_for(sshd);
  ServerTimings t = quick();
  // Raised again from 400 ms, because the handshake has to succeed before the server is frozen.
  // The two steps under test get 600 ms instead.
  t.handshake = std::chrono::seconds(5);
  t.login = std::chrono::milliseconds(600);
  t.open_sftp = std::chrono::milliseconds(600);
  {
    PinnedHostKeyHandler pinned{sshd.fingerprint()};
    auto ssh = connect_ssh("127.0.0.1", sshd.port(), pinned, t);
    ASSERT_THAT(ssh, HoldsValue());
    // Freezing comes after the handshake, so login is the first step to meet a silent server.
    sshd.stop_sessions();
    EXPECT_THAT(login_with_password(**ssh, server.connection.username, server.password),
                FailsSaying("SFTP authentication timed out."));
    // The server must run again before the second half opens a new connection to it.
    sshd.continue_sessions();
  }
  PinnedHostKeyHandler pinned{sshd.fingerprint()};
  auto ssh = connect_ssh("127.0.0.1", sshd.port(), pinned, t);
  ASSERT_THAT(ssh, HoldsValue());
  ASSERT_THAT(login_with_password(**ssh, server.connection.username, server.password), HoldsValue());
  // Login has succeeded by now, so this freeze hits the opening of SFTP alone.
  sshd.stop_sessions();
  // The connection is handed over by move; this test does not use ssh afterwards.
  EXPECT_THAT(start_sftp_subsystem(std::move(*ssh)), FailsSaying("Opening SFTP timed out."));
  sshd.continue_sessions();
}

TEST(SshSubsystem, AServerWithoutSftpIsNamed) {
  SKIP_WITHOUT_SSHD();
  SshdServer no_sftp(SshdServer::Options{.sftp = false});
  EXPECT_THAT(open_sftp_session(server_for(no_sftp)), FailsSaying("This server does not provide an SFTP subsystem."));
}

// Gives each test a logged-in session on the shared server and a host folder named after the test.
// A test can therefore act through SFTP and check the result directly on disk, or prepare files on
// disk and read them through SFTP, without meeting another test's files.
class SftpOnSshd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed ASSERT in SetUp keeps the test body from running, so the bodies may use
    // session_ without a check.
    if (auto why = SshdServer::unavailable()) GTEST_SKIP() << *why;
    sshd_ = &SshdServer::shared();
    folder_ = sshd_->files() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directory(folder_);
    // The folder was made by the test process, so it is passed to the server's user before the
    // session works in it. The "locked" folder further down is left out of this step on purpose
    // and refuses that user.
    sshd_->hand_over(folder_);
    auto s = open_sftp_session(server_for(*sshd_));
    ASSERT_THAT(s, HoldsValue());
    session_ = std::move(*s);
  }
  std::string remote(std::string_view name) const { return (folder_ / name).string(); }
  void put(std::string_view name, std::string_view bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are on disk before
    // the hand-over and before a request reads them. Opening it also empties an existing file, so
    // put() replaces content.
    std::ofstream(folder_ / name, std::ios::binary) << bytes;
    sshd_->hand_over(folder_ / name);
  }

  // Points at the shared server and does not own it; session_ is owned and ends with the test.
  SshdServer* sshd_ = nullptr;
  std::filesystem::path folder_;
  std::unique_ptr<SftpConnection> session_;
};

TEST_F(SftpOnSshd, WritesListsHashesCopiesAndRenames) {
  SftpSession& s = *session_;
  ASSERT_THAT(create_remote_folder(s, remote("mods")), HoldsValue());
  // An existing folder is an error here, not a silent success.
  EXPECT_THAT(create_remote_folder(s, remote("mods")), FailsSaying(std::string(kSftpFailure)));
  // Five bytes written over 5000 must leave a file of five: the write empties the target first
  // instead of overwriting its start.
  put("old.txt", std::string(5000, 'o'));
  ASSERT_THAT(write_remote_file(s, remote("old.txt"), "short"), HoldsValue());
  EXPECT_EQ(std::filesystem::file_size(folder_ / "old.txt"), 5u);

  // 3158073 bytes, not a multiple of 64 KiB, so the last piece is a partial one.
  std::string big = hash::random_bytes(3 * 1024 * 1024 + 12345);
  ASSERT_THAT(write_remote_file(s, remote("mods/big.jar"), big), HoldsValue());
  EXPECT_EQ(std::filesystem::file_size(folder_ / "mods" / "big.jar"), big.size());
  auto hashed = hash_remote_file(s, remote("mods/big.jar"));
  ASSERT_THAT(hashed, HoldsValue());
  // The first star opens the result, the second the optional that is empty for a missing file, as
  // the last check of this test shows.
  EXPECT_EQ(**hashed, hash::sha256_hex(big));
  // With a read-ahead of one the same file must give the same hash. The setting stays for the rest
  // of this test, so the copy below runs with it too.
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
  // The server may list entries in whatever order it likes, so they are sorted before the
  // comparison.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"big.jar", "moved.jar"}));
  EXPECT_EQ(*hash_remote_file(s, remote("none.jar")), std::nullopt);
}

TEST_F(SftpOnSshd, EntryKindsRecordsAndRefusals) {
  SftpSession& s = *session_;
  // One record sits exactly at the limit and is read; the other is one byte above it and is
  // refused.
  put("record.json", std::string(kRemoteRecordLimit, 'r'));
  put("large.json", std::string(kRemoteRecordLimit + 1, 'r'));
  // The link points to a folder but must be reported as a link, which shows that the entry is
  // examined without being followed.
  std::filesystem::create_directory_symlink(folder_, folder_ / "link");
  // A named pipe is neither file, folder nor link, so it takes the path for unsupported types.
  ASSERT_EQ(::mkfifo((folder_ / "pipe").c_str(), 0644), 0);
  EXPECT_EQ(*stat_remote_entry(s, remote("record.json")), RemoteEntryKind::file);
  EXPECT_EQ(*stat_remote_entry(s, remote("link")), RemoteEntryKind::link);
  EXPECT_EQ(*stat_remote_entry(s, folder_.string()), RemoteEntryKind::folder);
  // Asking about a missing entry succeeds with an empty optional, while reading a missing record
  // below is a failure.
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
  // Ends the fixture's own session while the server still answers, so that quick_session alone
  // meets the freeze.
  session_.reset();
  sshd_->stop_sessions();
  const auto start = std::chrono::steady_clock::now();
  auto attrs = (*quick_session)->lstat(folder_.string());
  const auto took = std::chrono::steady_clock::now() - start;
  // Comes before the assertions on purpose: a failed ASSERT returns at once and would leave the
  // shared server frozen for later tests.
  sshd_->continue_sessions();
  ASSERT_FALSE(attrs.has_value());
  EXPECT_EQ(attrs.error().status, SftpStatus::timed_out);
  // The request limit is 800 ms. At least 700 shows that the call waited for it instead of failing
  // at once, with a little slack for the clocks.
  EXPECT_GE(took, std::chrono::milliseconds(700));
  EXPECT_LT(took, std::chrono::seconds(5));
  // The server is running again, yet the session must still fail: once its socket is shut it does
  // not recover.
  EXPECT_THAT(stat_remote_entry(**quick_session, folder_.string()), FailsSaying(std::string(kSftpFailure)));
}

TEST_F(SftpOnSshd, WritesInFlightToAStoppedServerFailAtTheRequestLimit) {
  // The channel is written and read past libssh here, under the same
  // watchdog: a server that freezes mid-file fails the file within the
  // limit instead of holding the upload.
  auto quick_session = open_sftp_session(server_for(*sshd_), quick());
  ASSERT_THAT(quick_session, HoldsValue());
  session_.reset();
  auto file = (*quick_session)->open_write(remote("frozen.bin"));
  ASSERT_THAT(file, HoldsValue());
  const std::string piece = hash::random_bytes(64 * 1024);
  // This write succeeds on a live server, so the file is open and in use when the freeze comes.
  ASSERT_THAT((*file)->write(piece), HoldsValue());
  sshd_->stop_sessions();
  const auto start = std::chrono::steady_clock::now();
  // Starts with a value because the loop below runs only while the last write succeeded.
  SftpResult<std::size_t> n = std::size_t{1};
  // Writes may go on succeeding for a while, since they are sent without waiting for each answer.
  // The count stops the loop after 200 pieces of 64 KiB, or 12.5 MiB, should no error appear.
  for (int i = 0; i < 200 && n.has_value(); ++i) n = (*file)->write(piece);
  // close() has to report the loss whether or not a write already did; the time measured covers
  // both.
  auto closed = (*file)->close();
  const auto took = std::chrono::steady_clock::now() - start;
  // Resumed before the ASSERT below, so that a failure cannot leave the shared server stopped.
  sshd_->continue_sessions();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().status, SftpStatus::timed_out);
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_THAT(stat_remote_entry(**quick_session, folder_.string()), FailsSaying(std::string(kSftpFailure)));
}

TEST_F(SftpOnSshd, KeepAlivesKeepAnIdleSessionUsable) {
  ServerTimings t = quick();
  // Five sleeps of 200 ms add up to a second, well past the 600 ms inactivity limit, so the
  // session survives only because the keep-alives count as activity.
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

// How many descriptors of any process on this machine point at `file`.
std::size_t open_descriptors_on(const std::filesystem::path& file) {
  // Walks /proc/<pid>/fd and compares link targets. Processes may end during the walk and some
  // folders may not be readable; the error codes turn those into skipped entries instead of
  // exceptions. `file` must be spelled as the kernel spells it, absolute and free of links, or
  // nothing matches.
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& proc : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = proc.path().filename().string();
    // Purely numeric names are processes; the other entries of /proc are skipped.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::error_code fd_ec;
    for (const auto& fd : std::filesystem::directory_iterator(proc.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      if (std::filesystem::read_symlink(fd.path(), link_ec) == file) ++n;
    }
  }
  return n;
}

TEST_F(SftpOnSshd, HashingAndReadingFilesLeavesNoAnswerQueued) {
  // Every read kept in flight past a file's end still gets an answer; one
  // left in the session's queue is walked by every later request, so a
  // deployment of many files slowed with each file.
  SftpSession& s = *session_;
  // Zero, one, and lengths on both sides of 64 KiB, then several blocks with a remainder, 196613
  // bytes, and a larger file of 716800.
  const std::size_t sizes[] = {0, 1, 4096, 65535, 65536, 65537, 3 * 65536 + 5, 700 * 1024};
  // Counts on through the rounds, so the 24 files have names of their own, f0 to f23. In the first
  // round f1 has one byte and f7 has 700 KiB; both are used again below.
  std::size_t n = 0;
  for (int round = 0; round < 3; ++round) {
    for (std::size_t size : sizes) {
      const std::string name = "f" + std::to_string(n++) + ".jar";
      const std::string bytes = hash::random_bytes(size);
      put(name, bytes);
      SCOPED_TRACE(name + ", " + std::to_string(size) + " bytes");
      EXPECT_EQ(**hash_remote_file(s, remote(name)), hash::sha256_hex(bytes));
      // Checked after each kind of operation, so a leftover answer is pinned on the call that left
      // it.
      EXPECT_EQ(session_->queued_answers(), 0u);
      EXPECT_EQ(*read_remote_record(s, remote(name)), bytes);
      EXPECT_EQ(session_->queued_answers(), 0u);
      ASSERT_THAT(copy_remote_file(s, remote(name), remote(name + ".copy")), HoldsValue());
      EXPECT_EQ(session_->queued_answers(), 0u);
      // A file dropped after its first read, before its end.
      auto file = s.open_read(remote(name));
      ASSERT_THAT(file, HoldsValue());
      std::vector<char> some(100);
      ASSERT_THAT((*file)->read(some), HoldsValue());
      // Resets the pointer inside the result, which destroys the open file without close().
      // Answers still on their way must be taken off the queue by that as well.
      file->reset();
      EXPECT_EQ(session_->queued_answers(), 0u);
    }
  }
  EXPECT_EQ(**hash_remote_file(s, remote("f7.jar.copy")), hash::sha256_hex(*read_remote_record(s, remote("f7.jar"))));

  // Files dropped without close() are closed on the server all the same: far
  // more of them than a server process may hold open.
  for (int i = 0; i < 1500; ++i) {
    // Destroyed at the end of each turn. Odd turns have read a byte and even ones nothing, so both
    // states of a dropped file are covered.
    auto dropped = s.open_read(remote("f1.jar"));
    ASSERT_THAT(dropped, HoldsValue()) << "open " << i;
    if (i % 2) {
      std::vector<char> one(1);
      ASSERT_THAT((*dropped)->read(one), HoldsValue());
    }
  }
  EXPECT_EQ(session_->queued_answers(), 0u);
  EXPECT_THAT(s.realpath("."), HoldsValue());  // takes the last CLOSE's answer
  EXPECT_EQ(open_descriptors_on(folder_ / "f1.jar"), 0u);
  {
    auto held = s.open_read(remote("f1.jar"));
    ASSERT_THAT(held, HoldsValue());
    // The counterpart of the zero above: a file held open is counted, so the zero is not just the
    // helper failing to see the server's descriptors.
    EXPECT_EQ(open_descriptors_on(folder_ / "f1.jar"), 1u);
  }

  // Reads stop at the size the session last saw for a file; one that grew
  // or shrank after that is still read whole.
  for (auto [before, after] : {std::pair<std::size_t, std::size_t>{100, 300 * 1024}, {300 * 1024, 70 * 1024},
                               {65536, 65537}, {0, 5}}) {
    SCOPED_TRACE(std::to_string(before) + " then " + std::to_string(after) + " bytes");
    put("changing.bin", hash::random_bytes(before));
    // Lets the session see the old size before the file changes behind its back.
    ASSERT_THAT(s.lstat(remote("changing.bin")), HoldsValue());
    const std::string now = hash::random_bytes(after);
    put("changing.bin", now);
    // A session that trusted the old size would return 100 bytes of the 307200 in the first pair;
    // one that did not notice the early end would go wrong in the second.
    EXPECT_EQ(*read_remote_record(s, remote("changing.bin")), now);
    EXPECT_EQ(session_->queued_answers(), 0u);
  }
}

TEST_F(SftpOnSshd, LstatsSentTogetherAnswerAsOneAtATime) {
  SftpSession& s = *session_;
  put("file.txt", std::string(70000, 'f'));
  std::filesystem::create_directory(folder_ / "dir");
  sshd_->hand_over(folder_ / "dir");
  std::filesystem::create_symlink(folder_ / "file.txt", folder_ / "link");
  std::filesystem::create_directory(folder_ / "locked");
  put("locked/inside", "x");
  // Not handed over and open to its owner alone, so the entry inside is refused to the SSH user.
  std::filesystem::permissions(folder_ / "locked", std::filesystem::perms::owner_all);  // root's, shut to the user
  // Covers a folder, a file, a link, a missing name, a name below a missing folder, a refused one
  // and one of 300 characters, which is longer than Linux file systems commonly allow.
  const std::vector<std::string> paths = {folder_.string(),      remote("file.txt"),      remote("dir"),
                                          remote("link"),        remote("none"),          remote("none/below"),
                                          remote("locked/inside"), remote(std::string(300, 'n'))};
  std::vector<SftpResult<RemoteAttributes>> together;
  s.lstat_each(paths, [&](std::size_t i, const SftpResult<RemoteAttributes>& a) {
    // Answers must arrive in the order of the paths: the index equals the number collected so far.
    EXPECT_EQ(i, together.size());
    together.push_back(a);
    // Requests of its own between the answers.
    EXPECT_THAT(s.realpath("."), HoldsValue());
    return true;
  });
  ASSERT_EQ(together.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    // Asks again one by one; both ways must agree on success, attributes and error status for the
    // same path.
    const auto one = s.lstat(paths[i]);
    ASSERT_EQ(together[i].has_value(), one.has_value());
    if (one.has_value()) {
      EXPECT_EQ(together[i]->permissions, one->permissions);
      EXPECT_EQ(together[i]->size, one->size);
    } else {
      EXPECT_EQ(together[i].error().status, one.error().status);
    }
  }
  EXPECT_EQ(*together[1]->size, 70000u);
  // The mask keeps the file-type bits, and 0120000 is a symbolic link, so the link was not
  // followed to its 70000-byte target.
  EXPECT_EQ(*together[3]->permissions & 0170000, 0120000u);
  EXPECT_EQ(together[4].error().status, SftpStatus::no_such_file);
  EXPECT_EQ(together[6].error().status, SftpStatus::permission_denied);

  // Stopping early still takes every answer off the channel.
  std::size_t seen = 0;
  // Returning false stops the calls: the first gives 1 < 2 and goes on, the second 2 < 2 and
  // stops.
  s.lstat_each(paths, [&](std::size_t, const SftpResult<RemoteAttributes>&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2u);
  // If answers of the stopped batch were still waiting, this request could be matched with one of
  // them.
  EXPECT_EQ(*stat_remote_entry(s, remote("dir")), RemoteEntryKind::folder);
  EXPECT_EQ(session_->queued_answers(), 0u);
}

// Reads from the disk and not through SFTP, so a mistake that writing and reading share cannot
// cancel itself out.
std::string host_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(SftpOnSshd, WritesInFlightArriveByteExact) {
  SftpSession& s = *session_;
  // Around one WRITE request's payload (64 KiB less its 29-byte header with
  // OpenSSH's 4-byte handles), and a file far larger than the writes in
  // flight and the channel's window.
  const std::size_t sizes[] = {0, 1, 65506, 65507, 65508, 65536, 2 * 65507 + 1, 9 * 1024 * 1024 + 7};
  // A write-ahead of one waits out each write before the next; the higher values keep several
  // unanswered at a time. The bytes on disk must not depend on it.
  for (std::size_t ahead : {std::size_t{1}, std::size_t{4}, SftpConnection::kDefaultWriteAhead}) {
    session_->set_write_ahead(ahead);
    for (std::size_t size : sizes) {
      const std::string name = "w" + std::to_string(ahead) + "-" + std::to_string(size);
      SCOPED_TRACE(name);
      const std::string bytes = hash::random_bytes(size);
      ASSERT_THAT(write_remote_file(s, remote(name), bytes), HoldsValue());
      EXPECT_EQ(host_file(folder_ / name), bytes);
      EXPECT_EQ(session_->queued_answers(), 0u);
    }
  }
  session_->set_write_ahead(SftpConnection::kDefaultWriteAhead);

  // Odd pieces, with other requests between them: each settles the writes
  // in flight first, and the file goes on where it was.
  const std::string bytes = hash::random_bytes(3 * 1024 * 1024 + 333);
  put("other.txt", "x");
  auto file = s.open_write(remote("pieces.bin"));
  ASSERT_THAT(file, HoldsValue());
  std::string_view rest = bytes;
  // Pieces grow as 1, 10, 37, 118, 361 and so on; substr cuts the last one to what is left.
  for (std::size_t piece = 1; !rest.empty(); piece = piece * 3 + 7) {
    auto n = (*file)->write(rest.substr(0, piece));
    ASSERT_THAT(n, HoldsValue());
    // Without progress the loop would never end, so zero bytes accepted is a failure here.
    ASSERT_GT(*n, 0u);
    // A write may take less than it was offered, so the rest moves on by the accepted count, not
    // by the piece.
    rest.remove_prefix(*n);
    // Odd and even sizes alternate, so every second piece is followed by a request of another
    // kind.
    if (piece % 2) {
      EXPECT_EQ(*stat_remote_entry(s, remote("other.txt")), RemoteEntryKind::file);
    }
    if (piece % 3 == 0) {
      EXPECT_EQ(*read_remote_record(s, remote("other.txt")), "x");
    }
  }
  // close() must succeed before the disk is compared, since it is what reports on writes still
  // unanswered.
  ASSERT_THAT((*file)->close(), HoldsValue());
  EXPECT_EQ(host_file(folder_ / "pieces.bin"), bytes);

  // A copy reads and writes at once on one session.
  ASSERT_THAT(copy_remote_file(s, remote("pieces.bin"), remote("pieces.copy")), HoldsValue());
  EXPECT_EQ(host_file(folder_ / "pieces.copy"), bytes);
  EXPECT_EQ(session_->queued_answers(), 0u);
}

// A 1 MiB file system inside the test's folder, so the server refuses writes
// past it; unmounted when the test ends.
class SmallDisk {
 public:
  // Mounting needs privileges the test process may lack. A failure is kept in mounted_ and does
  // not throw, so each test decides whether to skip or to do without.
  explicit SmallDisk(const std::filesystem::path& at) : at_(at) {
    std::filesystem::create_directory(at_);
    // Mode 0777 lets the SSH user write here without a hand-over.
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0777") == 0;
  }
  ~SmallDisk() {
    // A detached unmount succeeds even if a server process still has a file open on it.
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

TEST_F(SftpOnSshd, AWriteRefusedMidFileFailsTheFileAndTheSessionGoesOn) {
  SmallDisk disk(folder_ / "small");
  if (!disk.mounted()) GTEST_SKIP() << "a tmpfs could not be mounted here";
  SftpSession& s = *session_;
  // Three times the size of the disk, so the refusal must come in the middle of the file.
  const std::string big = hash::random_bytes(3 * 1024 * 1024);
  for (std::size_t ahead : {std::size_t{1}, SftpConnection::kDefaultWriteAhead}) {
    session_->set_write_ahead(ahead);
    SCOPED_TRACE("writes in flight: " + std::to_string(ahead));
    const std::string path = remote("small/big-" + std::to_string(ahead) + ".jar");
    EXPECT_THAT(write_remote_file(s, path, big), FailsSaying(std::string(kSftpFailure)));
    EXPECT_EQ(session_->queued_answers(), 0u);

    // The refusal comes back on a later write or on the close, never as a
    // file that was written.
    auto file = s.open_write(path);
    ASSERT_THAT(file, HoldsValue());
    bool refused = false;
    // Stops at the first refusal. Writes are accepted before their answers are known, so an error
    // may belong to an earlier piece or appear no sooner than the close.
    for (std::string_view rest = big; !rest.empty() && !refused;) {
      auto n = (*file)->write(rest);
      if (!n.has_value()) {
        refused = true;
        EXPECT_EQ(n.error().status, SftpStatus::failure);
      } else {
        rest.remove_prefix(*n);
      }
    }
    auto closed = (*file)->close();
    EXPECT_TRUE(refused || !closed.has_value());
    std::error_code ec;
    // Frees the small disk for the next turn, which uses another file name; otherwise that turn
    // would start on a full disk. A failed removal is ignored.
    std::filesystem::remove(folder_ / "small" / ("big-" + std::to_string(ahead) + ".jar"), ec);

    // The session is in step with the server afterwards.
    const std::string small = hash::random_bytes(200 * 1024);
    // Goes to the test's folder outside the small disk, so it can succeed if the session still
    // pairs answers with the right requests.
    ASSERT_THAT(write_remote_file(s, remote("after-" + std::to_string(ahead) + ".bin"), small), HoldsValue());
    EXPECT_EQ(**hash_remote_file(s, remote("after-" + std::to_string(ahead) + ".bin")), hash::sha256_hex(small));
    EXPECT_EQ(session_->queued_answers(), 0u);
  }
}

TEST_F(SftpOnSshd, AConnectionLostWithWritesInFlightFailsTheFile) {
  auto quick_session = open_sftp_session(server_for(*sshd_), quick());
  ASSERT_THAT(quick_session, HoldsValue());
  session_.reset();
  auto file = (*quick_session)->open_write(remote("lost.bin"));
  ASSERT_THAT(file, HoldsValue());
  const std::string piece = hash::random_bytes(1024 * 1024);
  // Accepted while the connection is alive, so the file has data under way when the session is
  // killed.
  ASSERT_THAT((*file)->write(piece), HoldsValue());
  sshd_->kill_sessions();
  SftpResult<std::size_t> n = std::size_t{1};
  // Some writes may still be accepted before the loss is noticed; at most 64 MiB are offered.
  for (int i = 0; i < 64 && n.has_value(); ++i) n = (*file)->write(piece);
  auto closed = (*file)->close();
  ASSERT_FALSE(closed.has_value());
  // Which of the two it is depends on how the loss is noticed: the closed connection is seen, or
  // the request limit runs out first.
  EXPECT_TRUE(closed.error().status == SftpStatus::connection_lost || closed.error().status == SftpStatus::timed_out);
  EXPECT_THAT(stat_remote_entry(**quick_session, folder_.string()), FailsSaying(std::string(kSftpFailure)));
}

// Many files written and read back in one batch each: every file answers
// for itself (a refused open or a full disk fails that file only), the bytes
// are exact, a size hint that no longer holds still reads the file whole,
// and the session is in step afterwards.
TEST_F(SftpOnSshd, FilesWrittenAndReadTogetherAnswerEachFileOnItsOwn) {
  SmallDisk disk(folder_ / "small");
  SftpSession& s = *session_;
  const std::size_t sizes[] = {0, 1, 4096, 65535, 65536, 65537, 3 * 65536 + 5, 700 * 1024};
  std::vector<std::string> contents;
  std::vector<SftpSession::FileToWrite> writes;
  // Forty files take the eight sizes in turn, five times over.
  for (std::size_t i = 0; i < 40; ++i) contents.push_back(hash::random_bytes(sizes[i % std::size(sizes)]));
  for (std::size_t i = 0; i < contents.size(); ++i) writes.push_back({remote("w" + std::to_string(i)), contents[i]});
  const std::string big = hash::random_bytes(3 * 1024 * 1024);
  // These two are meant to fail, for different reasons, in the middle of files that succeed. Both
  // are left out when reading back.
  const std::size_t missing = 7, full = 23;
  writes[missing].path = remote("no-such-folder/w");
  // Without the mount this slot keeps its ordinary file and is checked as a success, so the test
  // still runs where mounting is not possible.
  if (disk.mounted()) writes[full] = {remote("small/full.bin"), big};

  auto written = s.write_each(writes);
  // Results come back in the order of the requests, one for each, so index i names the same file
  // in both.
  ASSERT_EQ(written.size(), writes.size());
  EXPECT_EQ(session_->queued_answers(), 0u);
  for (std::size_t i = 0; i < writes.size(); ++i) {
    SCOPED_TRACE("file " + std::to_string(i));
    if (i == missing) {
      ASSERT_FALSE(written[i].has_value());
      EXPECT_EQ(written[i].error().status, SftpStatus::no_such_file);
    } else if (i == full && disk.mounted()) {
      ASSERT_FALSE(written[i].has_value());
      EXPECT_EQ(written[i].error().status, SftpStatus::failure);
    } else {
      ASSERT_THAT(written[i], HoldsValue());
      std::ifstream in(folder_ / ("w" + std::to_string(i)), std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), contents[i]);
    }
  }

  // Read back with the sizes an LSTAT answers; then hints that are wrong
  // (grown, shrunk, unknown), a file above the limit, a missing one and a
  // folder.
  std::vector<SftpSession::FileToRead> reads;
  std::vector<std::optional<std::string>> expected;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    // File 7 was never written under its own name, and file 23 only when the small disk was not
    // mounted.
    if (i == missing || i == full) continue;
    reads.push_back({remote("w" + std::to_string(i)), contents[i].size()});
    expected.push_back(contents[i]);
  }
  // Above the largest regular file of 700 KiB, so the limit affects the "long" file alone.
  const std::uint64_t limit = 800 * 1024;
  put("grown", hash::random_bytes(200 * 1024));
  // The hint is half the real 200 KiB, so a read that stopped at the hint would return too little.
  // "shrunk" is the reverse: a 70 KiB hint for 1000 bytes.
  reads.push_back({remote("grown"), 100 * 1024});
  expected.push_back(*read_remote_record(s, remote("grown")));
  put("shrunk", hash::random_bytes(1000));
  reads.push_back({remote("shrunk"), 70 * 1024});
  expected.push_back(*read_remote_record(s, remote("shrunk")));
  reads.push_back({remote("w2"), std::nullopt});
  expected.push_back(contents[2]);
  put("long", hash::random_bytes(limit + 5000));
  reads.push_back({remote("long"), 1000});
  // The file has 824200 bytes and the limit is 819200. The result is cut at 819201, and that one
  // extra byte tells the caller that the file is longer than allowed.
  expected.push_back(read_remote_record(s, remote("long"))->substr(0, limit + 1));
  reads.push_back({remote("absent"), 10});
  expected.push_back(std::nullopt);
  std::filesystem::create_directory(folder_ / "folder");
  // A folder cannot be read as a file, so like the missing path it must fail without disturbing
  // its neighbours.
  reads.push_back({remote("folder"), 4096});
  expected.push_back(std::nullopt);

  auto got = s.read_each(reads, limit);
  ASSERT_EQ(got.size(), reads.size());
  for (std::size_t i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE(reads[i].path);
    if (!expected[i]) {
      EXPECT_FALSE(got[i].has_value());
      continue;
    }
    ASSERT_THAT(got[i], HoldsValue());
    EXPECT_EQ(*got[i], *expected[i]);
  }
  EXPECT_EQ(session_->queued_answers(), 0u);
  // An ordinary request after the batch shows that answers and requests still line up.
  EXPECT_EQ(*read_remote_record(s, remote("w5")), contents[5]);
  EXPECT_EQ(open_descriptors_on(folder_ / "w5"), 0u);
}

TEST_F(SftpOnSshd, FilesWrittenTogetherOnALostConnectionAllFail) {
  auto quick_session = open_sftp_session(server_for(*sshd_), quick());
  ASSERT_THAT(quick_session, HoldsValue());
  session_.reset();
  // Puts a real file in place while the connection lives, so the failed reads at the end come from
  // the lost connection and not from a missing file.
  ASSERT_THAT(write_remote_file(**quick_session, remote("before"), "x"), HoldsValue());
  sshd_->kill_sessions();
  const std::string piece = hash::random_bytes(256 * 1024);
  std::vector<SftpSession::FileToWrite> writes;
  // Twenty files of 256 KiB make 5 MiB, and none of them may be reported as written after the
  // kill.
  for (int i = 0; i < 20; ++i) writes.push_back({remote("lost" + std::to_string(i)), piece});
  for (const auto& w : (*quick_session)->write_each(writes)) {
    ASSERT_FALSE(w.has_value());
    EXPECT_TRUE(w.error().status == SftpStatus::connection_lost || w.error().status == SftpStatus::timed_out);
  }
  for (const auto& r : (*quick_session)->read_each({{remote("before"), 1}, {remote("before"), 1}}, 10))
    EXPECT_FALSE(r.has_value());
}

TEST(SftpChroot, ThePanelUserStartsInDataBelowItsRoot) {
  SKIP_WITHOUT_SSHD();
  auto& sshd = SshdServer::shared();
  auto s = open_sftp_session(server_for(sshd, SshdServer::chroot_user()));
  ASSERT_THAT(s, HoldsValue());
  // The start folder differs from the root: "." resolves to /data, while "/" is the user's own
  // root and not the host's.
  EXPECT_EQ(*(*s)->realpath("."), "/data");
  EXPECT_EQ(*(*s)->realpath("/"), "/");
  ASSERT_THAT(write_remote_file(**s, "/data/server.properties", "motd=hi\n"), HoldsValue());
  // The path the user sees as /data/server.properties is found on the host in the chroot's data
  // folder, so the write landed below that root.
  EXPECT_TRUE(std::filesystem::exists(sshd.chroot_data() / "server.properties"));
}

}  // namespace
}  // namespace kelvo::servers
