// One running copy: the lock and the socket, the hand-over of a later
// start's command line, and the frame reader.
#include <gtest/gtest.h>

#include <condition_variable>

#include "shell/single_instance.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::shell {
namespace {

using namespace std::chrono_literals;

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
  auto second = SingleInstance::acquire(dir.path(), later, [](std::vector<std::string>) {
    ADD_FAILURE() << "a forwarding start must not listen";
  });
  ASSERT_TRUE(second.has_value()) << second.error().message;
  EXPECT_TRUE(std::holds_alternative<SingleInstance::Forwarded>(*second));
  // The hand-over is acknowledged before the handler runs on the listener.
  std::unique_lock lock(received.mutex);
  ASSERT_TRUE(received.cv.wait_for(lock, 20s, [&] { return !received.lines.empty(); }));
  EXPECT_EQ(received.lines.at(0), later);
}

TEST(SingleInstance, TheNextStartRunsOnceTheRunningCopyHasEnded) {
  testing::TempDir dir;
  {
    auto first = SingleInstance::acquire(dir.path(), {"a"}, {});
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*first));
  }
  // A socket file left behind (a copy that crashed) does not stop a new one.
  auto again = SingleInstance::acquire(dir.path(), {"b"}, {});
  ASSERT_TRUE(again.has_value()) << again.error().message;
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*again));
}

TEST(SingleInstance, FramesAreListsOfTexts) {
  auto frame = encode_command_line({"x", "kelvo://y"});
  ASSERT_GE(frame.size(), 4u);
  std::uint32_t size = (std::uint8_t(frame[0]) << 24) | (std::uint8_t(frame[1]) << 16) |
                       (std::uint8_t(frame[2]) << 8) | std::uint8_t(frame[3]);
  EXPECT_EQ(size, frame.size() - 4);
  auto back = decode_command_line(frame.substr(4));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, (std::vector<std::string>{"x", "kelvo://y"}));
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
  env.set("XDG_RUNTIME_DIR", "relative/run");
  EXPECT_EQ(single_instance_folder().value(), home.launcher_data());
  env.unset("XDG_RUNTIME_DIR");
  EXPECT_EQ(single_instance_folder().value(), home.launcher_data());
  EXPECT_TRUE(std::filesystem::is_directory(home.launcher_data()));
}

}  // namespace
}  // namespace kelvo::shell
