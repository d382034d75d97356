// One running copy: the lock and the socket, the hand-over of a later
// start's command line, and the frame reader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <thread>

#include "shell/single_instance.hpp"
#include "support/descriptor_drought.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::shell {
namespace {

using namespace std::chrono_literals;

// Collects the command lines that the listener delivers on its own thread so the test thread can
// wait for them. The mutex guards `lines`. The handler captures `this`, so a Received has to
// outlive the instance using it; the tests declare it first, and reverse destruction ends the
// instance before it.
struct Received {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> lines;
  SingleInstance::Handler handler() {
    return [this](std::vector<std::string> argv) {
      std::lock_guard lock(mutex);
      lines.push_back(std::move(argv));
      cv.notify_all();
    };
  }
};

TEST(SingleInstance, ALaterStartHandsItsCommandLineToTheRunningCopy) {
  testing::TempDir dir;
  Received received;
  auto first = SingleInstance::acquire(dir.path(), {"kelvo-launcher"}, received.handler());
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*first));

  std::vector<std::string> later = {"kelvo-launcher", "kelvo://join/room-7", "with \"quotes\" and ünïcode"};
  // This handler would run if the second start became a listener itself; the recorded failure then
  // names the mistake even though acquire returned without an error.
  auto second = SingleInstance::acquire(dir.path(), later, [](std::vector<std::string>) {
    ADD_FAILURE() << "a forwarding start must not listen";
  });
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_TRUE(std::holds_alternative<SingleInstance::Forwarded>(*second));
  // The hand-over is acknowledged before the handler runs on the listener.
  std::unique_lock lock(received.mutex);
  // The wait gives up the mutex while it sleeps, which the handler needs to push. The predicate
  // also covers a line that arrived before the wait began, and 20 s is a limit, not a delay.
  ASSERT_TRUE(received.cv.wait_for(lock, 20s, [&] { return !received.lines.empty(); }));
  EXPECT_EQ(received.lines.at(0), later);
}

TEST(SingleInstance, TheNextStartRunsOnceTheRunningCopyHasEnded) {
  testing::TempDir dir;
  {
    // The inner scope destroys the first instance before the second acquire on the same folder;
    // were it still alive, `again` would hold Forwarded.
    auto first = SingleInstance::acquire(dir.path(), {"a"}, {});
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*first));
  }
  // A socket file left behind (a copy that crashed) does not stop a new one.
  auto again = SingleInstance::acquire(dir.path(), {"b"}, {});
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*again));
}

// A connected Unix socket to the running copy, or -1. A non-blocking one
// fails at once when the listener's queue is full.
int connect_to(const std::filesystem::path& socket_path, int fd = -1, bool nonblocking = false) {
  // A descriptor passed in is used as it is, so `nonblocking` has an effect just for a socket made
  // here.
  if (fd < 0) fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  // On Linux the send timeout also bounds a blocking connect, so a full queue costs about a second
  // instead of hanging the test.
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(SingleInstance, SilentConnectionsNeverKeepALaterStartWaiting) {
  testing::TempDir dir;
  Received received;
  auto first = SingleInstance::acquire(dir.path(), {"kelvo-launcher"}, received.handler());
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const auto socket_path = std::get<std::unique_ptr<SingleInstance>>(*first)->socket_path();
  std::vector<int> silent;
  for (int i = 0; i < 200; ++i)
    if (int fd = connect_to(socket_path, -1, true); fd >= 0) silent.push_back(fd);
  // Attempts refused by a full queue are left out of `silent`, so this floor makes sure that
  // enough silent connections were held for the test to mean something.
  EXPECT_GE(silent.size(), 64u);

  // Each silent connection would hold a reader for five seconds; the later
  // start is read beside them, long before the first of them times out.
  std::vector<std::string> later = {"kelvo-launcher", "kelvo://join/room-8"};
  // Runs on another thread because acquire returns after the hand-over, while this thread watches
  // for the delivery. `later` and `dir` are captured by reference and outlive the future.
  auto second = std::async(std::launch::async, [&] { return SingleInstance::acquire(dir.path(), later, {}); });
  {
    std::unique_lock lock(received.mutex);
    // An expectation rather than an assertion, so that the later start's own result is still
    // collected and reported after a timeout.
    EXPECT_TRUE(received.cv.wait_for(lock, 4s, [&] { return !received.lines.empty(); }))
        << "the later start waited behind the silent connections";
  }
  auto forwarded = second.get();
  ASSERT_TRUE(forwarded.has_value()) << forwarded.error().message;
  EXPECT_TRUE(std::holds_alternative<SingleInstance::Forwarded>(*forwarded));
  std::lock_guard lock(received.mutex);
  ASSERT_FALSE(received.lines.empty());
  EXPECT_EQ(received.lines.front(), later);
  for (int fd : silent) ::close(fd);
}

TEST(SingleInstance, TheListenerWaitsInsteadOfSpinningWhenDescriptorsRunOut) {
  testing::TempDir dir;
  Received received;
  auto first = SingleInstance::acquire(dir.path(), {"kelvo-launcher"}, received.handler());
  ASSERT_TRUE(first.has_value()) << first.error().message;
  const auto socket_path = std::get<std::unique_ptr<SingleInstance>>(*first)->socket_path();

  // The later start's socket exists before the descriptors run out;
  // connecting needs none, but the listener's accept does.
  testing::DescriptorDrought drought(AF_UNIX);
  ASSERT_TRUE(drought.began());
  const int connected = connect_to(socket_path, drought.socket());
  // A loop retrying accept without a pause would use about one CPU second in this one-second
  // window, well above the 0.3 allowed below.
  const double spent = testing::DescriptorDrought::cpu_seconds_over(1s);
  drought.end();
  EXPECT_LT(spent, 0.3) << "the listener spun while no descriptor was free";

  // Once descriptors are free again the waiting start is served.
  ASSERT_GE(connected, 0);
  const std::string frame = encode_command_line({"kelvo-launcher", "kelvo://after"});
  ASSERT_EQ(::send(connected, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
  // A missing acknowledgement makes recv fail after 10 s instead of blocking for good.
  timeval tv{10, 0};
  ::setsockopt(connected, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char ack = 0;
  EXPECT_EQ(::recv(connected, &ack, 1, 0), 1);
  EXPECT_EQ(ack, 'K');
  ::close(connected);
  std::unique_lock lock(received.mutex);
  ASSERT_TRUE(received.cv.wait_for(lock, 10s, [&] { return !received.lines.empty(); }));
  EXPECT_EQ(received.lines.front(), (std::vector<std::string>{"kelvo-launcher", "kelvo://after"}));
}

TEST(SingleInstance, FramesAreListsOfTexts) {
  auto frame = encode_command_line({"x", "kelvo://y"});
  ASSERT_GE(frame.size(), 4u);
  // The length is four bytes, highest first: a payload of 17 bytes gives 0, 0, 0, 17. The casts to
  // an unsigned byte come before the shifts, since a negative char would otherwise spread its sign
  // bit over the higher bytes.
  std::uint32_t size = (std::uint8_t(frame[0]) << 24) | (std::uint8_t(frame[1]) << 16) |
                       (std::uint8_t(frame[2]) << 8) | std::uint8_t(frame[3]);
  EXPECT_EQ(size, frame.size() - 4);
  auto back = decode_command_line(frame.substr(4));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (std::vector<std::string>{"x", "kelvo://y"}));
  // Nothing, an object, a number, a null among texts, a bare text and a nested list: one wrong
  // element refuses the whole line rather than shortening it.
  for (const char* bad : {"", "{}", "[1]", "[\"a\",null]", "\"a\"", "[[\"a\"]]"})
    EXPECT_FALSE(decode_command_line(bad).has_value()) << bad;
}

TEST(SingleInstance, TheFolderIsTheRuntimeFolderOrTheDataFolder) {
  testing::TempHome home;
  testing::ScopedEnv env;
  auto runtime = home.root() / "run";
  std::filesystem::create_directories(runtime);
  env.set("XDG_RUNTIME_DIR", runtime.string());
  EXPECT_EQ(single_instance_folder().value(), runtime);
  // A relative value counts as no value, so the result is the same as with the variable unset.
  env.set("XDG_RUNTIME_DIR", "relative/run");
  EXPECT_EQ(single_instance_folder().value(), home.launcher_data());
  env.unset("XDG_RUNTIME_DIR");
  EXPECT_EQ(single_instance_folder().value(), home.launcher_data());
  EXPECT_TRUE(std::filesystem::is_directory(home.launcher_data()));
}

}  // namespace
}  // namespace kelvo::shell
