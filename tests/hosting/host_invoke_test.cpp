// Hosting through the terminal door of the real binary: `kelvo-launcher
// invoke -` keeps one application for a session of commands read from its
// standard input, so a world is started, its console spoken to, and the
// server stopped cleanly and by force, as a script would do it. A start that
// fails leaves no server in the process table.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "hosting_test_kit.hpp"
#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/invoke_run.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::hosting {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::ordered_json;
using kelvo::testing::InvokeSession;

// The ids of processes whose command line holds `text`.
std::vector<int> processes_mentioning(const std::string& text) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Process folders in /proc are named by digits alone. Entries such as "self" or "meminfo" are
    // passed over here, which is also what lets std::stoi take the name below.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline;
    // A process may end between the listing and this read, so a failed read means one entry less
    // and not a failed test.
    try {
      cmdline = kelvo::testing::slurp(entry.path() / "cmdline");
    } catch (...) {
      continue;
    }
    // The kernel parts the arguments in cmdline with NUL bytes, so `text` matches only when it
    // lies within a single argument, as a whole path does.
    if (cmdline.find(text) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// The id is captured by value, so the predicate may outlive the argument. The event name is
// compared first: the payload is looked into only for a host-status event, as others need not have
// these fields.
auto stopped_of(const std::string& id) {
  return [id](const ordered_json& e) {
    return e["event"] == "host-status" && e["payload"]["instanceId"] == id && e["payload"]["status"] == "stopped";
  };
}

TEST(HostingThroughTheTerminal, AWorldIsHostedSpokenToAndStoppedCleanlyAndByForce) {
  if (!stdfs::exists(KELVO_BINARY_PATH)) GTEST_SKIP() << "the launcher binary is not built";
  try {
    (void)testkit::StandInServer::get();
  } catch (const std::exception& e) {
    GTEST_SKIP() << e.what();
  }
  testkit::HostWorld world;
  world.publish_vanilla("1.20.1", 17);
  world.make_world("terminal", "World");
  world.make_world("stubborn", "World", "ignore-stop=true\n");
  world.make_world("crash", "World", "exit-before-ready=4\n");
  InvokeSession term({{"KELVO_TEST_CONNECT_TO", fmt::format("127.0.0.1:{}", world.server.port())},
                      {"KELVO_TEST_CA_FILE", world.server.ca_file().string()},
                      {"KELVO_TEST_HOST_STOP_GRACE_MS", "1500"},
                      {"KELVO_TEST_HOST_LAN_PROBE", "127.0.0.1"}});
  ASSERT_TRUE(term.process);

  auto start = [&](const std::string& id) {
    return term.call("start_hosted_world", {{"instanceId", id},
                                            {"gameVersion", "1.20.1"},
                                            {"loader", "vanilla"},
                                            {"worldName", "World"},
                                            {"port", testkit::free_port()},
                                            {"maxPlayers", 4},
                                            {"memoryGb", 2},
                                            {"acceptedEula", true}});
  };

  const auto started = start("terminal");
  ASSERT_TRUE(started.contains("result")) << started.dump();
  EXPECT_EQ(started["result"]["worldName"], "World");
  const auto status = term.call("get_hosted_world_status", ordered_json::object());
  EXPECT_EQ(status["result"], started["result"]);

  ASSERT_TRUE(term.call("send_host_console_command", {{"instanceId", "terminal"}, {"command", "list"}}).contains("result"));
  bool echoed = false;
  // The echo comes back by way of the server's output, so it is polled: 200 rounds with 50 ms
  // between them give it about 10 seconds. Asking after id 0 reads the page from the start each
  // time, so no line slips between two rounds.
  for (int i = 0; i < 200 && !echoed; ++i) {
    const auto page = term.call("get_host_console", {{"instanceId", "terminal"}, {"afterId", 0}});
    for (const auto& l : page["result"]["lines"]) echoed = echoed || l["text"] == "STANDIN echo list";
    if (!echoed) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(echoed);

  // The answer only says that the stop was taken up; the end itself is told by the event. Waiting
  // for it matters for the next start too, since one session is allowed at a time.
  ASSERT_TRUE(term.call("stop_hosted_world", {{"instanceId", "terminal"}}).contains("result"));
  const auto clean = term.wait_event(stopped_of("terminal"));
  EXPECT_EQ(clean["payload"]["exitCode"], 0);
  EXPECT_EQ(term.call("get_hosted_world_status", ordered_json::object())["result"], nullptr);

  const auto stubborn = start("stubborn");
  ASSERT_TRUE(stubborn.contains("result")) << stubborn.dump();
  ASSERT_TRUE(term.call("stop_hosted_world", {{"instanceId", "stubborn"}}).contains("result"));
  const auto forced = term.wait_event(stopped_of("stubborn"));
  // A server that ignores the stop is killed once the grace of 1500 ms is over, and a death by
  // SIGKILL is told as 128 + 9 = 137.
  EXPECT_EQ(forced["payload"]["exitCode"], 137);

  const auto crashed = start("crash");
  // The number in brackets is the 4 that the world's exit-before-ready setting asked for, and the
  // rest is the last line of the server's log.
  EXPECT_EQ(crashed["error"], "The hosted server exited before it was ready (4). [server] Failed to start the stand-in");
  const std::string saves = (world.instance("crash") / "saves").string();
  EXPECT_TRUE(processes_mentioning(saves).empty());

  EXPECT_EQ(term.finish(), 1);  // the crashed start answered an error
  EXPECT_TRUE(processes_mentioning((world.instance("stubborn") / "saves").string()).empty());
  EXPECT_TRUE(processes_mentioning((world.instance("terminal") / "saves").string()).empty());
}

}  // namespace
}  // namespace kelvo::hosting
