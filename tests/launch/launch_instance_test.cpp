// `launch_instance` end to end with the real Java 17: the stand-in game is
// installed from the fake services, started for the stored test account, and
// watched to its end. Also the command's argument reading, its refusals, the
// instance record's pinned loader version, the launch log and the shared
// settings around a game.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/command.hpp"
#include "diagnostics/repair_guard.hpp"
#include "launch/launch_instance.hpp"
#include "launch_test_kit.hpp"
#include "support/matchers.hpp"

namespace kelvo::launch {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using ::kelvo::testing::FailsWith;
using ::kelvo::testing::HoldsValue;
using ::kelvo::testing::StandInJava;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class LaunchInstance : public ::testing::Test {
 protected:
  // GoogleTest calls this once per suite, before its first test, so it runs again for the derived
  // LaunchWithLoader suite.
  static void SetUpTestSuite() { StandInJava::get(); }

  // Leaving sync empty still synchronises the shared settings, as the settings test shows; only an
  // explicit false there keeps the instance apart.
  Result<LaunchResult> launch(std::string instance, std::string game = "1.20.1", std::string loader = "vanilla",
                              std::uint8_t memory = 4, std::optional<bool> sync = std::nullopt) {
    return launch_instance(world.app(), *world.auth_state,
                           LaunchRequest{std::move(instance), std::move(game), std::move(loader), memory, sync});
  }
  // The command as the window calls it.
  Result<kelvo::json::Json> invoke(const json& args) {
    // The arguments cross as text because the tests build them with nlohmann::json while the
    // command takes kelvo::json::Json.
    return commands.invoke("launch_instance", kelvo::json::Json::parse(args.dump()));
  }
  std::string log_of(std::string_view instance) const {
    return testing::slurp(world.instance(instance) / "logs/latest-kelvo-launch.log");
  }
  // Gives one instance's statuses in the order they were recorded. The filter matters in tests
  // that launch several instances, since they all report into the same event record.
  std::vector<std::string> statuses(std::string_view instance) const {
    std::vector<std::string> out;
    for (auto& p : world.events().payloads("launch-status"))
      if (p["instanceId"] == instance) out.push_back(p["status"].get<std::string>());
    return out;
  }

  // Has to be declared before commands, whose initialiser calls world.app(); members are built in
  // this order and destroyed in reverse.
  testkit::LaunchWorld world;
  kelvo::testing::CommandHarness commands{world.app()};
};

TEST_F(LaunchInstance, VanillaStartsTheGameForTheAccountAndReportsItsEnd) {
  world.publish_game();
  world.sign_in();
  auto result = launch("survival", "1.20.1", "vanilla", 6);
  ASSERT_THAT(result, HoldsValue());
  EXPECT_GT(result->pid, 0u);
  EXPECT_EQ(result->versionId, "1.20.1");
  EXPECT_EQ(result->loader, "vanilla");
  EXPECT_EQ(result->logPath, (world.instance("survival") / "logs/latest-kelvo-launch.log").string());

  const auto end = world.wait_for_end("survival");
  ASSERT_FALSE(end.is_null());
  // Comparing the dumped text pins the complete set of keys, so an extra or missing field fails
  // too. A normal end carries crashHelp as null rather than leaving it out.
  EXPECT_EQ(end.dump(),
            R"({"crashHelp":null,"detail":"Minecraft closed normally","exitCode":0,"instanceId":"survival","status":"exited"})");
  EXPECT_THAT(statuses("survival"), ElementsAre("preparing", "running", "exited"));

  const std::string log = log_of("survival");
  EXPECT_THAT(log, HasSubstr("STANDIN main=net.minecraft.client.main.Main\n"));
  EXPECT_THAT(log, HasSubstr("STANDIN assets=ok\n"));
  EXPECT_THAT(log, HasSubstr("libplatform.so"));
  EXPECT_THAT(log, HasSubstr("STANDIN jvm=-Xmx6144M\n"));
  EXPECT_THAT(log, HasSubstr("STANDIN jvm=-Dminecraft.launcher.brand=KelvoLauncher\n"));
  EXPECT_THAT(log, HasSubstr("STANDIN jvm=-Dlog4j.configurationFile="));
  EXPECT_THAT(log, HasSubstr("STANDIN arg=--username\nSTANDIN arg=Steve\n"));
  EXPECT_THAT(log, HasSubstr("STANDIN arg=--uuid\nSTANDIN arg=069a79f444e94726a5befca90e38aaf5\n"));
  EXPECT_THAT(log, HasSubstr(std::string("STANDIN arg=--clientId\nSTANDIN arg=") + std::string(testing::kTestClientId)));
  EXPECT_THAT(log, HasSubstr("STANDIN arg=--gameDir\nSTANDIN arg=" + world.instance("survival").string() + "\n"));
  // The token went to the game but never rests in the log.
  EXPECT_THAT(log, HasSubstr("STANDIN arg=--accessToken\n[Sensitive log line redacted]\n"));
  EXPECT_THAT(log, Not(HasSubstr(std::string(testing::kTestAccessToken))));

  const auto progress = world.events().progress("launch-survival");
  // Fatal, because the check of the last step but one indexes with size() - 2, which would wrap
  // around on a shorter list.
  ASSERT_GE(progress.size(), 5u);
  EXPECT_EQ(progress.front(), 1);
  EXPECT_THAT(world.events().progress_details("launch-survival"), Contains("Finding Java 17"));
  EXPECT_EQ(progress[progress.size() - 2], 98);
  EXPECT_EQ(progress.back(), 100);
  EXPECT_EQ(world.events().progress_details("launch-survival").back(), "Minecraft is running");
  for (const auto& p : world.events().payloads("download-progress")) {
    EXPECT_TRUE(p["speed"].is_null());
    EXPECT_TRUE(p["remaining"].is_null());
  }
  // The Windows-only library sits on a host no game file may come from; Linux never asks it.
  for (const auto& r : world.server.requests()) EXPECT_NE(r.host, "downloads.example.com");
}

// A second launch of an installed version needs no network: with the fake
// services stopped it starts the game from what the first one installed.
TEST_F(LaunchInstance, AnInstalledVersionLaunchesWithTheServicesStopped) {
  world.publish_game();
  world.sign_in();
  ASSERT_THAT(launch("survival"), HoldsValue());
  ASSERT_FALSE(world.wait_for_end("survival").is_null());

  world.server.stop();
  auto again = launch("survival");
  ASSERT_THAT(again, HoldsValue());
  // The 2 asks for the second end of this instance; the first run's end is still in the event
  // record and would otherwise satisfy the wait at once.
  const auto end = world.wait_for_end("survival", 2);
  ASSERT_FALSE(end.is_null());
  EXPECT_EQ(end["exitCode"], 0);
  EXPECT_THAT(log_of("survival"), HasSubstr("STANDIN assets=ok\n"));
}

struct LoaderCase {
  std::string loader;
  std::string game;
  std::string version_id;
  std::string_view main_class;
  friend void PrintTo(const LoaderCase& c, std::ostream* os) { *os << c.loader << " " << c.game; }
};

class LaunchWithLoader : public LaunchInstance, public ::testing::WithParamInterface<LoaderCase> {};

TEST_P(LaunchWithLoader, StartsTheStandInThroughTheLoadersMainClass) {
  const auto& c = GetParam();
  // All loaders are published for every row, so the launch has to choose by the requested name,
  // not by what happens to be available.
  world.publish_game(c.game);
  world.sign_in();
  world.loaders.publish_fabric(c.game, {{"0.15.11", true}});
  world.loaders.publish_forge_versions({c.game + "-47.2.0"});
  world.loaders.serve_forge_installer(world.loaders.forge_release(c.game, "47.2.0"));
  // Two versions are listed but only the installer of 21.1.77 is served. The neoforge row
  // therefore passes only if 77 is ranked above 9 as a number; compared as text, "9" would win.
  world.loaders.publish_neoforge_versions("neoforge", {"21.1.9", "21.1.77"});
  world.loaders.serve_neoforge_installer("neoforge", world.loaders.neoforge_release(c.game, "21.1.77"));

  auto result = launch("modded", c.game, c.loader);
  ASSERT_THAT(result, HoldsValue());
  EXPECT_EQ(result->versionId, c.version_id);
  // The result repeats the loader as the caller wrote it: the row that asks for "Forge" gets
  // "Forge" back, not a lower-cased form.
  EXPECT_EQ(result->loader, c.loader);
  const auto end = world.wait_for_end("modded");
  EXPECT_EQ(end["exitCode"], 0) << log_of("modded");
  EXPECT_THAT(log_of("modded"), HasSubstr("STANDIN main=" + std::string(c.main_class) + "\n"));
}

// The last argument builds the test name suffix, which GoogleTest wants unique and free of
// characters such as dots, so the game version is not used in it.
INSTANTIATE_TEST_SUITE_P(Loaders, LaunchWithLoader,
                         ::testing::Values(LoaderCase{"fabric", "1.20.1", "fabric-loader-0.15.11-1.20.1",
                                                      testing::kStandInFabricMain},
                                           LoaderCase{"Forge", "1.20.1", "1.20.1-forge-47.2.0",
                                                      testing::kStandInForgeMain},
                                           LoaderCase{"neoforge", "1.21.1", "neoforge-21.1.77",
                                                      testing::kStandInNeoForgeMain}),
                         [](const auto& info) { return info.param.loader == "Forge" ? std::string("forge")
                                                                                     : info.param.loader; });

TEST_F(LaunchInstance, AnErrorExitGetsCrashHelpAndASignalCounts128Up) {
  world.publish_game();
  world.sign_in();
  world.script("crashing", "exit=1\nstderr=java.lang.OutOfMemoryError: Java heap space\n");
  ASSERT_THAT(launch("crashing"), HoldsValue());
  auto end = world.wait_for_end("crashing");
  EXPECT_EQ(end["status"], "exited");
  EXPECT_EQ(end["detail"], "Minecraft closed with an error. Check the instance log.");
  EXPECT_EQ(end["exitCode"], 1);
  // The crash help is delivered twice, inside the end event and as a file in the instance folder,
  // and both are checked.
  ASSERT_TRUE(end["crashHelp"].is_object()) << end.dump();
  EXPECT_EQ(end["crashHelp"]["exitCode"], 1);
  EXPECT_TRUE(stdfs::is_regular_file(world.instance("crashing") / ".kelvo-crash-help.json"));
  EXPECT_THAT(log_of("crashing"), HasSubstr("java.lang.OutOfMemoryError: Java heap space\n"));

  world.script("killed", "kill-self=true\n");
  ASSERT_THAT(launch("killed"), HoldsValue());
  end = world.wait_for_end("killed");
  EXPECT_EQ(end["status"], "exited");
  // A process ended by a signal has no exit code of its own, so it is reported as 128 plus the
  // signal number: SIGKILL is 9, which gives 137. That counts as an error and brings crash help as
  // well.
  EXPECT_EQ(end["exitCode"], 128 + 9);
  EXPECT_TRUE(end["crashHelp"].is_object());
}

TEST_F(LaunchInstance, TheNextLaunchStartsFromAnEmptyLogWithoutTheOldCrashHelp) {
  world.publish_game();
  world.sign_in();
  world.script("again", "exit=2\n");
  ASSERT_THAT(launch("again"), HoldsValue());
  world.wait_for_end("again");
  ASSERT_TRUE(stdfs::exists(world.instance("again") / ".kelvo-crash-help.json"));

  // Holding the second game open shows that the old crash help is removed when the launch starts,
  // not when the game ends.
  world.script("again", "wait-for=release-me\n");
  ASSERT_THAT(launch("again"), HoldsValue());
  EXPECT_FALSE(stdfs::exists(world.instance("again") / ".kelvo-crash-help.json"));
  testing::put(world.instance("again") / "release-me", "");
  world.wait_for_end("again", 2);
  const std::string log = log_of("again");
  // Position 0 means that nothing precedes the new run's first line, and the search from 1 shows
  // there is no second run in the log.
  EXPECT_EQ(log.find("STANDIN main="), 0u) << log;
  EXPECT_EQ(log.find("STANDIN main=", 1), std::string::npos);
}

TEST_F(LaunchInstance, SensitiveLinesAreRedactedWholeAndOthersKeptAsWritten) {
  world.publish_game();
  world.sign_in();
  world.script("chatty", "stderr=Authorization: Bearer abc.def\\nLoading mod /home/p/mods/sodium.jar from https://x\n");
  ASSERT_THAT(launch("chatty"), HoldsValue());
  world.wait_for_end("chatty");
  const std::string log = log_of("chatty");
  EXPECT_THAT(log, Not(HasSubstr("abc.def")));
  EXPECT_THAT(log, HasSubstr("Loading mod /home/p/mods/sodium.jar from https://x\n"));
}

TEST_F(LaunchInstance, ARunningRepairRefusesTheLaunchAndARunningGameRefusesRepairs) {
  world.publish_game();
  world.sign_in();
  // The folder has to exist first, because canonical() fails on a missing path.
  stdfs::create_directories(world.instance("busy"));
  {
    // The repair claim lives as long as this variable. Leaving the block gives it up, and the
    // launch below depends on that.
    auto repair = diagnostics::begin_instance_repair(stdfs::canonical(world.instance("busy")));
    ASSERT_THAT(repair, HoldsValue());
    auto refused = launch("busy");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "Wait for the mod repair to finish before starting Minecraft.");
    // This refusal comes back only as the returned error; after "preparing" no "failed" status is
    // sent.
    EXPECT_THAT(statuses("busy"), ElementsAre("preparing"));
  }

  world.script("busy", "wait-for=done\n");
  ASSERT_THAT(launch("busy"), HoldsValue());
  EXPECT_THAT(diagnostics::begin_instance_repair(stdfs::canonical(world.instance("busy"))),
              FailsWith("Close Minecraft"));
  testing::put(world.instance("busy") / "done", "");
  world.wait_for_end("busy");
  // The game's claim on the instance must be gone by the time its end is reported, otherwise this
  // repair would still be refused.
  EXPECT_THAT(diagnostics::begin_instance_repair(stdfs::canonical(world.instance("busy"))), HoldsValue());
}

TEST_F(LaunchInstance, TheGameRunsInASessionOfItsOwnWithoutATerminal) {
  world.publish_game();
  world.sign_in();
  // The game is held open so that its /proc entry still exists when it is read.
  world.script("detached", "wait-for=done\n");
  auto result = launch("detached");
  ASSERT_THAT(result, HoldsValue());
  // /proc/<pid>/stat: "pid (comm) state ppid pgrp session tty_nr ..."
  const std::string stat = testing::slurp(stdfs::path("/proc") / std::to_string(result->pid) / "stat");
  // The process name may itself contain spaces or brackets, so reading starts behind the last ')'.
  // Adding 2 skips the bracket and the space, which makes the state the first field.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0, tty = -1;
  fields >> state >> ppid >> pgrp >> session >> tty;
  // A process whose group and session both equal its own pid leads both, and a terminal number of
  // 0 means it has no controlling terminal. tty starts at -1 so that a read that stopped early
  // cannot pass as 0.
  EXPECT_EQ(pgrp, static_cast<long>(result->pid));
  EXPECT_EQ(session, static_cast<long>(result->pid));
  EXPECT_EQ(tty, 0);
  testing::put(world.instance("detached") / "done", "");
  world.wait_for_end("detached");
}

TEST_F(LaunchInstance, SharedSettingsGoInBeforeAndComeBackAfterANormalExit) {
  world.publish_game();
  world.sign_in();
  testing::put(world.data() / "minecraft-preferences-v1.json",
                              R"({"schema": 1, "values": {"renderDistance": "12"}})");
  testing::put(world.instance("synced") / "options.txt", "renderDistance:8\nfov:0.5\n");
  world.script("synced", "options=renderDistance:20\n");
  ASSERT_THAT(launch("synced"), HoldsValue());
  world.wait_for_end("synced");
  EXPECT_THAT(testing::slurp(world.data() / "minecraft-preferences-v1.json"),
              HasSubstr(R"("renderDistance": "20")"));

  // Not synchronised: the instance keeps its own value and nothing comes back.
  testing::put(world.instance("own") / "options.txt", "renderDistance:6\n");
  world.script("own", "options=renderDistance:31\n");
  // With sync set to false the 31 written by this game must not reach the shared file, which keeps
  // the 20 from the run before.
  ASSERT_THAT(launch("own", "1.20.1", "vanilla", 4, false), HoldsValue());
  world.wait_for_end("own");
  EXPECT_THAT(testing::slurp(world.data() / "minecraft-preferences-v1.json"),
              HasSubstr(R"("renderDistance": "20")"));

  // A failed game keeps what it changed to itself.
  world.script("synced", "options=renderDistance:2\nexit=1\n");
  // The exit code decides here: the game writes 2 but ends with 1, so the shared value stays 20.
  // This is the second run of "synced", hence the wait for its second end.
  ASSERT_THAT(launch("synced"), HoldsValue());
  world.wait_for_end("synced", 2);
  EXPECT_THAT(testing::slurp(world.data() / "minecraft-preferences-v1.json"),
              HasSubstr(R"("renderDistance": "20")"));
}

TEST_F(LaunchInstance, ASecondLaunchOfARunningInstanceStartsWithoutSynchronising) {
  world.publish_game();
  world.sign_in();
  world.script("twice", "wait-for=go\n");
  ASSERT_THAT(launch("twice"), HoldsValue());
  // A second launch of a running instance is not refused; it only goes without the settings
  // exchange and sends a warning whose payload is a bare string.
  ASSERT_THAT(launch("twice"), HoldsValue());
  EXPECT_THAT(world.events().payloads("minecraft-settings-warning"),
              Contains(json("Shared settings skipped: this instance is already running.")));
  // Both games wait for the same file in the same folder, so one file releases them, and the test
  // waits for two ends.
  testing::put(world.instance("twice") / "go", "");
  world.wait_for_end("twice", 2);
}

TEST_F(LaunchInstance, AccountProblemsStopTheLaunchAfterPreparing) {
  world.publish_game();
  auto none = launch("a");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "Your Microsoft session has expired. Please sign in again.");
  EXPECT_EQ(none.error().code, "");
  // Account problems are returned to the caller but send no "failed" status, unlike a failed
  // install. Progress also stops at its first step, so no files were being fetched yet.
  EXPECT_THAT(statuses("a"), ElementsAre("preparing"));
  EXPECT_THAT(world.events().progress("launch-a"), ElementsAre(1));

  world.sign_in(false);
  EXPECT_THAT(launch("b"), FailsWith("This account does not own Minecraft Java Edition."));

  // The active id names an account that is no longer stored.
  auth::StoredAccounts store;
  // The store has an active id but an empty account list. That must read as signed out and give
  // the same sentence as having no account at all.
  store.activeAccountId = std::string(testing::kTestProfileId);
  ASSERT_TRUE(auth::write_account_store_file(world.auth_state->store_path(), store).has_value());
  EXPECT_THAT(launch("c"), FailsWith("Your Microsoft session has expired. Please sign in again."));
}

// The children of this process that are the launcher binary (its log
// relays), exited ones not yet collected included.
std::vector<int> relay_children() {
  std::vector<int> out;
  for (const auto& entry : stdfs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only the entries of /proc with purely numeric names are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::istringstream stat(testing::slurp(entry.path() / "stat"));
    std::string pid, comm, state;
    int parent = 0;
    // The name is short and has no spaces here.
    if (!(stat >> pid >> comm >> state >> parent) || parent != ::getpid()) continue;
    // Linux cuts this name at 15 characters; "kelvo-launcher" has 14 and so appears whole. An
    // exited child keeps its entry until its parent collects it, which is how a relay that was
    // ended but not collected would be found.
    if (comm == "(kelvo-launcher)") out.push_back(std::stoi(pid));
  }
  return out;
}

// The relay started while a launch checks its files is ended and collected
// when the launch fails before it starts the game.
TEST_F(LaunchInstance, AFailedLaunchLeavesNoRelayBehind) {
  world.publish_game();
  stdfs::create_directories(world.instance("signed-out"));
  // The two launches fail at different stages, this one at the account check and the next, after
  // signing in, at the version lookup. The children are counted directly after each return without
  // waiting, so the clean-up has to be finished before launch() returns its error.
  EXPECT_THAT(launch("signed-out"), FailsWith("Your Microsoft session has expired. Please sign in again."));
  EXPECT_THAT(relay_children(), ::testing::IsEmpty());
  world.sign_in();
  stdfs::create_directories(world.instance("unpublished"));
  EXPECT_THAT(launch("unpublished", "1.99"), FailsWith("Minecraft version 1.99 was not found."));
  EXPECT_THAT(relay_children(), ::testing::IsEmpty());
}

TEST_F(LaunchInstance, AFailedInstallSendsFailedWithTheSameSentence) {
  world.sign_in();
  auto failed = launch("nowhere", "1.99");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "Minecraft version 1.99 was not found.");
  const auto status = world.events().payloads("launch-status");
  ASSERT_EQ(status.size(), 2u);
  // The text comparison fixes the order of the fields too. exitCode is null because no game ever
  // ran, and unlike the end event this one has no crashHelp field.
  EXPECT_EQ(status[1].dump(),
            R"({"instanceId":"nowhere","status":"failed","detail":"Minecraft version 1.99 was not found.","exitCode":null})");
}

TEST_F(LaunchInstance, TheCommandReadsItsArgumentsAndRefusesBadOnesBeforeAnyEvent) {
  world.publish_game();
  world.sign_in();
  // Each bad case below copies this valid set and changes one field, so a refusal can only come
  // from that field.
  const json good = {{"instanceId", "cmd"}, {"gameVersion", "1.20.1"}, {"loader", "vanilla"}, {"memoryGb", 0}};

  auto without_memory = good;
  without_memory.erase("memoryGb");
  EXPECT_THAT(invoke(without_memory), FailsWith("memoryGb"));
  auto too_much = good;
  // 300 does not fit the uint8_t that holds the memory choice, so it is refused by name while
  // reading. The 200 used further down fits and is merely clamped to 24 GB, which gives
  // -Xmx24576M.
  too_much["memoryGb"] = 300;
  EXPECT_THAT(invoke(too_much), FailsWith("memoryGb"));
  auto text_sync = good;
  text_sync["syncSettings"] = "yes";
  EXPECT_THAT(invoke(text_sync), FailsWith("syncSettings"));
  // A dot, a space, a letter outside ASCII (the bytes are a UTF-8 e with an acute accent) and an
  // empty name are all refused.
  for (const char* bad : {"a.b", "a b", "caf\xC3\xA9", ""}) {
    auto args = good;
    args["instanceId"] = bad;
    EXPECT_THAT(invoke(args), FailsWith("The instance folder name is invalid.")) << bad;
  }
  auto blank = good;
  blank["gameVersion"] = "   ";
  EXPECT_THAT(invoke(blank), FailsWith("Choose a Minecraft version before launching."));
  // Even "preparing" must not have been sent, so bad arguments leave no trace in the event record.
  EXPECT_TRUE(world.events().entries().empty());

  auto big = good;
  big["memoryGb"] = 200;
  // An explicit null is accepted for syncSettings, whereas the text "yes" above is not.
  big["syncSettings"] = nullptr;
  auto answer = invoke(big);
  ASSERT_THAT(answer, HoldsValue());
  EXPECT_EQ((*answer)["versionId"], "1.20.1");
  EXPECT_EQ((*answer).begin().key(), "pid");
  world.wait_for_end("cmd");
  EXPECT_THAT(log_of("cmd"), HasSubstr("STANDIN jvm=-Xmx24576M\n"));
}

TEST_F(LaunchInstance, APinnedLoaderVersionComesFromTheInstanceRecord) {
  world.publish_game("1.21.1");
  world.sign_in();
  world.loaders.publish_neoforge_versions("neoforge", {"21.1.9", "21.1.77"});
  // Only the pinned 21.1.9 has an installer here, although 21.1.77 is listed and an unpinned
  // launch would choose it. The record spells the loader "NeoForge" and the launch asks for
  // "neoforge", so the pin must apply despite the different case.
  world.loaders.serve_neoforge_installer("neoforge", world.loaders.neoforge_release("1.21.1", "21.1.9"));
  testing::put(world.instance("pack") / "kelvo-instance.json",
                              R"({"name": "Pack", "gameVersion": "1.21.1", "loader": "NeoForge", "loaderVersion": "21.1.9"})");
  auto result = launch("pack", "1.21.1", "neoforge");
  ASSERT_THAT(result, HoldsValue());
  EXPECT_EQ(result->versionId, "neoforge-21.1.9");
  world.wait_for_end("pack");
}

}  // namespace
}  // namespace kelvo::launch
