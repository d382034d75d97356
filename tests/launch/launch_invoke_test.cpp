// `launch_instance` through the terminal door of the real binary
// (`kelvo-launcher invoke`), pointed at the fakes with the test network seam
// and finding the stored test account in its data folder: it prints the
// launch's events and its LaunchResult, and, before it exits, the end of the
// game, which may come before the answer when the game stops at once.
//
// `DISABLED_ServeTheFakesForATerminalDemo` keeps the same fakes up for a
// person at a terminal:
//   build-launch/tests/kelvo_launch_tests --gtest_also_run_disabled_tests \
//     --gtest_filter='*ServeTheFakesForATerminalDemo'
// prints the environment to export and the command lines to try, and stops
// when the file it names is created (or after ten minutes).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "launch_test_kit.hpp"
#include "platform/process.hpp"
#include "support/invoke_run.hpp"

namespace kelvo::launch {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::ordered_json;
using ::kelvo::testing::InvokeRun;
using ::kelvo::testing::InvokeSession;
using ::kelvo::testing::ScopedEnv;


class LaunchThroughTheTerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!stdfs::exists(KELVO_BINARY_PATH)) GTEST_SKIP() << "the launcher binary is not built";
    world.publish_game("1.20.1");
    world.publish_game("1.21.1");
    world.sign_in();
    world.loaders.publish_fabric("1.20.1", {{"0.15.11", true}});
    world.loaders.publish_forge_versions({"1.20.1-47.2.0"});
    world.loaders.serve_forge_installer(world.loaders.forge_release("1.20.1", "47.2.0"));
    world.loaders.publish_neoforge_versions("neoforge", {"21.1.77"});
    world.loaders.serve_neoforge_installer("neoforge", world.loaders.neoforge_release("1.21.1", "21.1.77"));
    env.set("KELVO_TEST_CONNECT_TO", fmt::format("127.0.0.1:{}", world.server.port()));
    env.set("KELVO_TEST_CA_FILE", world.server.ca_file().string());
  }

  InvokeRun invoke(const ordered_json& args) {
    return ::kelvo::testing::invoke_launcher("launch_instance", args);
  }

  testkit::LaunchWorld world;
  ScopedEnv env;
};

TEST_F(LaunchThroughTheTerminal, EveryLoaderAnswersTheResultThenTheEndOfTheGame) {
  struct Case {
    std::string instance, game, loader, version_id;
  };
  const std::vector<Case> cases = {
      {"term-vanilla", "1.20.1", "vanilla", "1.20.1"},
      {"term-fabric", "1.20.1", "fabric", "fabric-loader-0.15.11-1.20.1"},
      {"term-forge", "1.20.1", "forge", "1.20.1-forge-47.2.0"},
      {"term-neoforge", "1.21.1", "neoforge", "neoforge-21.1.77"},
  };
  // The game's end is told by its watcher, which does not wait for the
  // answer: each stand-in stays until the answer is in. It goes on by itself
  // after half a minute, so a launch that waited for the game would print its
  // end first and fail the check below rather than hang.
  const auto is_end = [](const std::string& instance) {
    return [instance](const ordered_json& e) {
      return e.value("event", "") == "launch-status" && e["payload"]["instanceId"] == instance &&
             e["payload"]["status"] == "exited";
    };
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loader);
    world.script(c.instance, "wait-for=go-on\n");
    InvokeSession term;
    ASSERT_TRUE(term.process);
    const auto reply = term.call("launch_instance",
                                 {{"instanceId", c.instance}, {"gameVersion", c.game}, {"loader", c.loader}, {"memoryGb", 4}});
    ASSERT_TRUE(reply.contains("result")) << reply.dump();
    const auto& answer = reply["result"];
    EXPECT_EQ(answer["versionId"], c.version_id);
    EXPECT_EQ(answer["loader"], c.loader);
    EXPECT_EQ(answer["logPath"], (world.instance(c.instance) / "logs/latest-kelvo-launch.log").string());
    EXPECT_TRUE(std::ranges::none_of(term.events, is_end(c.instance))) << "the game's end came before the answer";

    testing::put(world.instance(c.instance) / "go-on", "");
    const auto end = term.wait_event(is_end(c.instance));
    ASSERT_FALSE(end.is_null()) << "the session ended before the game's end was told";
    EXPECT_EQ(end["payload"]["exitCode"], 0);
    EXPECT_EQ(term.finish(), 0);
    EXPECT_THAT(testing::slurp(world.instance(c.instance) / "logs/latest-kelvo-launch.log"),
                ::testing::HasSubstr("STANDIN assets=ok"));
  }
}

TEST_F(LaunchThroughTheTerminal, AnAbnormalExitPrintsCrashHelp) {
  world.script("term-crash", "exit=7\n");
  const auto run = invoke({{"instanceId", "term-crash"}, {"gameVersion", "1.20.1"}, {"loader", "vanilla"}, {"memoryGb", 2}});
  EXPECT_EQ(run.status, 0) << run.err;
  const auto end = run.find([](const ordered_json& l) {
    return l.value("event", "") == "launch-status" && l["payload"]["status"] == "exited";
  });
  ASSERT_TRUE(end.has_value()) << run.err;
  EXPECT_EQ(run.lines[*end]["payload"]["exitCode"], 7);
  EXPECT_TRUE(run.lines[*end]["payload"]["crashHelp"].is_object());
}

TEST_F(LaunchThroughTheTerminal, APlantedGameFolderLinkFailsAndAKilledDownloadsLeftoverGoes) {
  // A link in place of the version folder: the launch fails and nothing is
  // written where it points.
  const auto outside = world.root() / "elsewhere";
  stdfs::create_directories(outside);
  stdfs::create_directories(world.game_root() / "versions");
  stdfs::create_directory_symlink(outside, world.game_root() / "versions" / "1.20.1");
  auto refused = invoke({{"instanceId", "term-linked"}, {"gameVersion", "1.20.1"}, {"loader", "vanilla"}, {"memoryGb", 2}});
  EXPECT_EQ(refused.status, 1) << refused.err;
  ASSERT_FALSE(refused.lines.empty());
  EXPECT_EQ(refused.lines.back()["error"], "A game file path is unsafe.");
  EXPECT_TRUE(stdfs::is_empty(outside));

  // What a killed download of the client jar left is gone after the next run.
  stdfs::remove(world.game_root() / "versions" / "1.20.1");
  const auto left = fs::unique_sibling(world.game_root() / "versions/1.20.1/1.20.1.jar", "part");
  testing::put(left, "half a client jar");
  auto run = invoke({{"instanceId", "term-leftover"}, {"gameVersion", "1.20.1"}, {"loader", "vanilla"}, {"memoryGb", 2}});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(stdfs::exists(left));
}

// A damaged client jar: the player reads the short sentence, the launcher's
// log names the file, its address and what was expected against what came.
TEST_F(LaunchThroughTheTerminal, AFailedIntegrityCheckKeepsItsDetailInTheLog) {
  const auto& version = world.publish_game("1.20.1");
  const auto client = ordered_json::parse(version.json)["downloads"]["client"];
  const std::string damaged = version.client.substr(0, version.client.size() / 2);
  world.mojang.serve(client["url"].get<std::string>(), testing::Answer::text(damaged));
  const auto run = invoke({{"instanceId", "term-damaged"}, {"gameVersion", "1.20.1"}, {"loader", "vanilla"}, {"memoryGb", 2}});
  EXPECT_EQ(run.status, 1) << run.err;
  ASSERT_FALSE(run.lines.empty()) << run.err;
  EXPECT_EQ(run.lines.back()["error"], "A downloaded Minecraft file failed its integrity check.");
  for (const std::string& part :
       {std::string("launch_instance failed: A downloaded Minecraft file failed its integrity check."),
        fmt::format("path={}", (world.game_root() / "versions/1.20.1/1.20.1.jar").string()),
        fmt::format("url={}", client["url"].get<std::string>()),
        fmt::format("expected_size={}", version.client.size()),
        fmt::format("actual_size={}", damaged.size())}) {
    EXPECT_NE(run.err.find(part), std::string::npos) << part << " not in: " << run.err;
  }
}

TEST_F(LaunchThroughTheTerminal, TheLogAndCrashHelpOutliveAKilledLauncher) {
  world.script("orphan",
               "stderr=before the launcher died\n"
               "wait-for=go-on\n"
               "after=after the launcher died\\nAuthorization: Bearer orphan.secret\\nthe last line\n"
               "exit=5\n");
  platform::ProcessOptions options;
  options.program = KELVO_BINARY_PATH;
  options.args = {"invoke", "launch_instance",
                  ordered_json{{"instanceId", "orphan"}, {"gameVersion", "1.20.1"}, {"loader", "vanilla"}, {"memoryGb", 2}}
                      .dump()};
  options.stderr_mode = platform::Output::discard;
  auto launcher = platform::Process::start(options);
  ASSERT_TRUE(launcher.has_value()) << launcher.error().message;
  // The launcher's answer comes once the game runs.
  std::optional<ordered_json> result;
  while (auto line = (*launcher)->read_line((*launcher)->stdout_fd())) {
    auto parsed = ordered_json::parse(*line, nullptr, false);
    if (!parsed.is_discarded() && (parsed.contains("result") || parsed.contains("error"))) {
      result = parsed;
      break;
    }
  }
  ASSERT_TRUE(result.has_value() && result->contains("result")) << (result ? result->dump() : "no answer");
  const stdfs::path log = world.instance("orphan") / "logs/latest-kelvo-launch.log";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto eventually = [&](const std::function<bool()>& done) {
    while (!done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return done();
  };
  ASSERT_TRUE(eventually([&] {
    return testing::slurp(log).find("before the launcher died\n") != std::string::npos;
  }));

  (*launcher)->kill_tree();
  EXPECT_EQ((*launcher)->wait().signal, SIGKILL);
  testing::put(world.instance("orphan") / "go-on", "");

  const stdfs::path card = world.instance("orphan") / ".kelvo-crash-help.json";
  ASSERT_TRUE(eventually([&] { return stdfs::exists(card); })) << testing::slurp(log);
  const std::string text = testing::slurp(log);
  EXPECT_EQ(text.find("STANDIN main="), 0u) << text;
  EXPECT_THAT(text, ::testing::HasSubstr("before the launcher died\nafter the launcher died\n"
                                         "[Sensitive log line redacted]\nthe last line\n"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("orphan.secret")));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(std::string(testing::kTestAccessToken))));
  const auto saved = nlohmann::json::parse(testing::slurp(card), nullptr, false);
  ASSERT_TRUE(saved.is_object()) << testing::slurp(card);
  EXPECT_EQ(saved["exitCode"], 5);
  EXPECT_THAT(saved["logFiles"], ::testing::Contains("logs/latest-kelvo-launch.log"));
}

TEST_F(LaunchThroughTheTerminal, DISABLED_ServeTheFakesForATerminalDemo) {
  world.script("demo-crash", "exit=1\nstderr=java.lang.OutOfMemoryError: Java heap space\n");
  const stdfs::path stop = world.home().root() / "stop";
  const std::string bin = KELVO_BINARY_PATH;
  std::printf(
      "\nThe fakes are up. In another terminal:\n\n"
      "export XDG_DATA_HOME=%s XDG_CONFIG_HOME=%s HOME=%s\n"
      "export KELVO_TEST_CONNECT_TO=127.0.0.1:%u KELVO_TEST_CA_FILE=%s\n"
      "%s invoke launch_instance '{\"instanceId\":\"demo\",\"gameVersion\":\"1.20.1\",\"loader\":\"vanilla\",\"memoryGb\":4}'\n"
      "%s invoke launch_instance '{\"instanceId\":\"demo-fabric\",\"gameVersion\":\"1.20.1\",\"loader\":\"fabric\",\"memoryGb\":4}'\n"
      "%s invoke launch_instance '{\"instanceId\":\"demo-forge\",\"gameVersion\":\"1.20.1\",\"loader\":\"forge\",\"memoryGb\":4}'\n"
      "%s invoke launch_instance '{\"instanceId\":\"demo-neoforge\",\"gameVersion\":\"1.21.1\",\"loader\":\"neoforge\",\"memoryGb\":4}'\n"
      "%s invoke launch_instance '{\"instanceId\":\"demo-crash\",\"gameVersion\":\"1.20.1\",\"loader\":\"vanilla\",\"memoryGb\":4}'\n"
      "cat %s/instances/demo/logs/latest-kelvo-launch.log\n\n"
      "Stop with: touch %s\n",
      (world.home().root() / "data").c_str(), (world.home().root() / "config").c_str(),
      (world.home().root() / "home").c_str(), world.server.port(), world.server.ca_file().c_str(), bin.c_str(),
      bin.c_str(), bin.c_str(), bin.c_str(), bin.c_str(), world.data().c_str(), stop.c_str());
  std::fflush(stdout);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (!stdfs::exists(stop) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
}

}  // namespace
}  // namespace kelvo::launch
