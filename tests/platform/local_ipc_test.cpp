// The local stream layer: where Discord is looked for, what opens, and waits
// that end by deadline, by interruption or by the other end going away.

#include "platform/local_ipc.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <thread>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::platform::local_ipc {
namespace {

// The lookup holds its own copy of the map, so it stays valid after the argument is gone. A
// variable set to "" is reported as absent, just like one that was never set.
EnvLookup env_of(std::map<std::string, std::string> values) {
  return [values](const char* name) -> std::optional<std::string> {
    auto it = values.find(name);
    if (it == values.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
}

TEST(DiscordEndpoints, EachFolderOnceInOrderWithTheFlatpakAndSnapSubFolders) {
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> expected;
  };
  // Each folder yields three paths: itself, the Flatpak one, the Snap one. In the second case
  // "/tmp/" loses its slash and equals the built-in /tmp, so three folders give nine paths, not
  // twelve. In the third, "/t1//" is the same folder as "/t1" and adds nothing.
  const std::vector<Case> cases = {
      {{}, {"/tmp/discord-ipc-3", "/tmp/app/com.discordapp.Discord/discord-ipc-3", "/tmp/snap.discord/discord-ipc-3"}},
      {{{"XDG_RUNTIME_DIR", "/run/user/1000"}, {"TMPDIR", "/tmp/"}, {"TEMP", "/var/tmp"}},
       {"/run/user/1000/discord-ipc-3", "/run/user/1000/app/com.discordapp.Discord/discord-ipc-3",
        "/run/user/1000/snap.discord/discord-ipc-3", "/tmp/discord-ipc-3",
        "/tmp/app/com.discordapp.Discord/discord-ipc-3", "/tmp/snap.discord/discord-ipc-3",
        "/var/tmp/discord-ipc-3", "/var/tmp/app/com.discordapp.Discord/discord-ipc-3",
        "/var/tmp/snap.discord/discord-ipc-3"}},
      // Empty and relative folders are skipped; TMP, TEMP and /tmp keep their order.
      {{{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", "relative/tmp"}, {"TMP", "/t1"}, {"TEMP", "/t1//"}},
       {"/t1/discord-ipc-3", "/t1/app/com.discordapp.Discord/discord-ipc-3", "/t1/snap.discord/discord-ipc-3",
        "/tmp/discord-ipc-3", "/tmp/app/com.discordapp.Discord/discord-ipc-3", "/tmp/snap.discord/discord-ipc-3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(discord_ipc_endpoints(3, env_of(c.env)), c.expected);
}

TEST(DiscordEndpoints, NamesLongerThanASocketAddressHoldsAreLeftOut) {
  // 80 + "/discord-ipc-0" fits; the Flatpak sub-folder does not.
  const std::string folder = "/" + std::string(79, 'r');
  // The folder is 80 bytes and the file name with its slash 14, so the plain path has 94. The Snap
  // path adds 13 and lands exactly on the limit of 107; the Flatpak path adds 27, reaches 121 and
  // is dropped, which moves Snap up to index 1.
  auto endpoints = discord_ipc_endpoints(0, env_of({{"XDG_RUNTIME_DIR", folder}}));
  // On Linux sun_path has 108 bytes, one of them kept for the terminating NUL.
  EXPECT_EQ(max_endpoint_bytes(), 107u);
  ASSERT_GE(endpoints.size(), 2u);
  EXPECT_EQ(endpoints[0], folder + "/discord-ipc-0");
  EXPECT_EQ(endpoints[1], folder + "/snap.discord/discord-ipc-0");
  for (const auto& e : endpoints) EXPECT_LE(e.size(), max_endpoint_bytes()) << e;
}

// A listening socket in a temporary folder; `accept_one` takes a client.
class Listener {
 public:
  // Once listen returns, the kernel completes connections into the backlog, so a test can open a
  // stream on the same thread before it calls accept_one.
  explicit Listener(std::string path) : path_(std::move(path)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The zeroed address supplies the terminating NUL, so the path must be at most 107 bytes.
    std::memcpy(a.sun_path, path_.data(), path_.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
  }
  ~Listener() {
    if (peer_ >= 0) ::close(peer_);
    ::close(fd_);
  }
  // Blocks until a client has connected. The descriptor stays owned by the Listener and must not
  // be closed by the caller; call this once per Listener, since one peer is remembered for
  // closing.
  int accept_one() {
    peer_ = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    return peer_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  int peer_ = -1;
};

TEST(LocalStream, OpensOnlyAListeningSocketAndNeverWaitsForOne) {
  testing::TempDir dir;
  EXPECT_FALSE(LocalStream::open((dir / "missing").string()).has_value());
  EXPECT_FALSE(LocalStream::open(testing::put(dir / "plain-file").string()).has_value());
  // 201 bytes, more than an address can hold, so this has to fail rather than connect to a
  // shortened name.
  EXPECT_FALSE(LocalStream::open("/" + std::string(200, 'x')).has_value());
  EXPECT_FALSE(LocalStream::open("").has_value());
  Listener listener((dir / "sock").string());
  // Nobody calls accept_one here: a place in the backlog is enough for open to succeed.
  auto stream = LocalStream::open((dir / "sock").string());
  ASSERT_TRUE(stream.has_value());
  EXPECT_TRUE(stream->is_open());
}

TEST(LocalStream, WritesAndReadsWholeBuffersAndSeesTheEndOfTheStream) {
  testing::TempDir dir;
  Listener listener((dir / "sock").string());
  auto stream = LocalStream::open((dir / "sock").string());
  ASSERT_TRUE(stream.has_value());
  const int peer = listener.accept_one();
  ASSERT_GE(peer, 0);

  // Larger than a socket buffer, so the write waits for the reader.
  std::vector<std::uint8_t> big(4u * 1024u * 1024u, 0x5a);
  // The reader needs its own thread, because write_all below cannot finish until someone drains
  // the socket.
  std::thread reader([&] {
    std::vector<char> got(big.size());
    std::size_t at = 0;
    // recv may return any part of the data, so the loop adds up the pieces; end of stream or an
    // error leaves the total short and the check below fails.
    while (at < got.size()) {
      auto n = ::recv(peer, got.data() + at, got.size() - at, 0);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(at, got.size());
    ::send(peer, "hello", 5, MSG_NOSIGNAL);
    ::shutdown(peer, SHUT_WR);
  });
  WaitLimit limit;
  // One deadline covers the write and both reads. It is far longer than they need and only keeps a
  // failure from hanging the test.
  limit.deadline = Clock::now() + std::chrono::seconds(20);
  EXPECT_EQ(stream->write_all(big, limit), IoEnd::done);
  std::array<std::uint8_t, 5> hello{};
  EXPECT_EQ(stream->read_exact(hello, limit), IoEnd::done);
  EXPECT_EQ(std::string(hello.begin(), hello.end()), "hello");
  std::array<std::uint8_t, 1> more{};
  // The five bytes are used up and the peer has shut down its sending side, so the end of the
  // stream must come back as failed, not as a wait until the deadline.
  EXPECT_EQ(stream->read_exact(more, limit), IoEnd::failed);
  reader.join();
}

TEST(LocalStream, AWaitEndsAtItsDeadlineOrWhenTheInterruptionRings) {
  testing::TempDir dir;
  Listener listener((dir / "sock").string());
  auto stream = LocalStream::open((dir / "sock").string());
  ASSERT_TRUE(stream.has_value());
  std::array<std::uint8_t, 8> buffer{};

  WaitLimit by_time;
  // The peer never sends in this test, so the deadline is the only thing that can end this read.
  by_time.deadline = Clock::now() + std::chrono::milliseconds(100);
  EXPECT_EQ(stream->read_exact(buffer, by_time), IoEnd::timed_out);

  // A ring whose predicate says no keeps the wait going; the one that says
  // yes ends it.
  Doorbell bell;
  std::atomic<bool> stop{false};
  std::atomic<int> asked{0};
  WaitLimit by_bell;
  by_bell.deadline = Clock::now() + std::chrono::seconds(20);
  by_bell.doorbell = &bell;
  // Runs during the wait while the ringer thread changes the flag, hence the atomics.
  by_bell.interrupted = [&] {
    ++asked;
    return stop.load();
  };
  std::thread ringer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    bell.ring();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The flag must be set before the ring: a wait woken first could ask, hear no, and sleep on to
    // its deadline.
    stop = true;
    bell.ring();
  });
  const auto began = Clock::now();
  EXPECT_EQ(stream->read_exact(buffer, by_bell), IoEnd::interrupted);
  // Well under the 20 second deadline, so the bell must have ended the wait.
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(10));
  // Room for one question before waiting and one after each of the two rings.
  EXPECT_GE(asked.load(), 3);
  ringer.join();

  // Already interrupted: nothing is waited for.
  EXPECT_EQ(stream->read_exact(buffer, by_bell), IoEnd::interrupted);
}

TEST(LocalStream, ASocketOfAnotherUserIsNotTalkedTo) {
  // Only root can switch the child to another user id.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  testing::TempDir dir;
  const auto folder = dir / "shared";
  std::filesystem::create_directories(folder);
  // The other user must reach the folder to listen in it.
  ::chmod(dir.path().c_str(), 0711);
  ::chmod(folder.c_str(), 01777);
  const std::string path = (folder / "discord-ipc-0").string();
  // The child writes one byte here once it is listening, so the parent never tries a socket that
  // is not there yet.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    // As nobody: listen, tell the parent, wait to be killed.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) ::_exit(3);
    ::chmod(path.c_str(), 0777);
    (void)!::write(ready[1], "r", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  // Returns 0 instead of 1 if the child exited early, because the parent has already closed its
  // own write end.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  // The socket is listening and open to everyone by mode, so a refusal has to come from who is
  // behind it.
  EXPECT_FALSE(LocalStream::open(path).has_value());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace kelvo::platform::local_ipc
