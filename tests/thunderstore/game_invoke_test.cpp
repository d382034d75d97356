// The game side through the terminal door of the real binary
// (`kelvo-launcher invoke`), in a private home with a fake Steam and its
// stand-in Proton, and Thunderstore on the loopback fake: each game is
// detected, and a launch prints "running" and, after its answer, the end of
// the game; a modded one prepares its profile first and starts the game with
// the loader's DLL override, doorstop options and Wine paths.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/fake_https.hpp"
#include "support/fake_steam.hpp"
#include "support/fake_thunderstore.hpp"
#include "support/files.hpp"
#include "support/invoke_run.hpp"
#include "support/realdata.hpp"
#include "support/temp_dir.hpp"
#include "support/thunderstore_steam.hpp"
#include "support/zip_builder.hpp"
#include "thunderstore/games.hpp"

namespace kelvo::thunderstore {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::ordered_json;
using ::kelvo::testing::InvokeRun;
using ::kelvo::testing::InvokeSession;
using ::kelvo::testing::FakeSteam;
using ::testing::ElementsAre;


// The index among a session's kept events of the first "launch-status" with
// this status.
std::optional<std::size_t> status_index(const InvokeSession& term, std::string_view status) {
  // The event name is tested before the payload is touched: on a const json, [] with a missing key
  // is undefined, and events of other names need not carry a status.
  for (std::size_t i = 0; i < term.events.size(); ++i)
    if (term.events[i].value("event", "") == "launch-status" && term.events[i]["payload"]["status"] == status) return i;
  return std::nullopt;
}

class GamesThroughTheTerminal : public ::testing::Test {
 protected:
  GamesThroughTheTerminal() : steam(home.root() / "home" / ".local" / "share" / "Steam") {
    // The launcher inherits this environment. A runner set on the machine would take the place of
    // the fake Proton, and an override already present could alter the value checked in the modded
    // launch.
    env.unset("KELVO_STEAM_ROOT");
    env.unset("KELVO_GAME_RUNNER");
    env.unset("WINEDLLOVERRIDES");
    steam.add_library(library);
    steam.add_proton(steam.root(), "Proton 9.0");
    kelvo::testing::install_thunderstore_games(steam, library, "900");
  }
  void SetUp() override {
    // GTEST_SKIP returns from the function it stands in, and only from SetUp does that also keep
    // the test body from running; the constructor could not do this.
    if (!stdfs::exists(KELVO_BINARY_PATH)) GTEST_SKIP() << "the launcher binary is not built";
  }

  InvokeRun invoke(const std::string& command, const ordered_json& args = ordered_json::object()) {
    return ::kelvo::testing::invoke_launcher(command, args);
  }

  // home comes first because steam and library are built from its root, and it is destroyed last,
  // after the members that use its folders.
  testing::TempHome home;
  testing::ScopedEnv env;
  FakeSteam steam;
  stdfs::path library = home.root() / "disk" / "SteamLibrary";
};

TEST_F(GamesThroughTheTerminal, EachGameIsDetectedInTheSecondLibrary) {
  for (const ThunderstoreGame* game : kGames) {
    auto run = invoke("detect_" + std::string(game->command_word) + "_installation");
    ASSERT_EQ(run.status, 0) << run.err;
    // Detection prints its answer and no events, so a second line would be a fault.
    ASSERT_EQ(run.lines.size(), 1u);
    const auto& answer = run.lines[0]["result"];
    EXPECT_EQ(answer["installed"], true) << game->display_name;
    EXPECT_EQ(answer["appId"], std::string(game->steam_app_id));
    EXPECT_EQ(answer["executablePath"], (library / "steamapps" / "common" / std::string(game->steam_folder) /
                                         std::string(game->executable_name))
                                            .string());
    EXPECT_EQ(answer["buildId"], "900");
  }
}

TEST_F(GamesThroughTheTerminal, AVanillaLaunchAnswersThenReportsRunningThenClosed) {
  // The stand-in stays until the answer is in: the game's end is told by
  // its watcher, which does not wait for the answer.
  ASSERT_EQ(steam.steer("hold"), "OK");
  // Were the answer to wait for the game, the hold ends after a minute and
  // the order check fails rather than the test hanging.
  std::jthread unhold([this](std::stop_token stop) {
    // 1200 waits of 50 ms make the minute. The stop request is checked between waits, so a test
    // that ends early is held up by one wait at most. The release after the loop is sent in either
    // case; a second one after the test's own does no harm.
    for (int i = 0; i < 1200 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    steam.steer("release");
  });
  // Declared after the thread and so destroyed before it: while the session closes, the thread can
  // still release a held game.
  InvokeSession term;
  ASSERT_TRUE(term.process);
  // A null profile and no packages ask for a launch without mods, so no Thunderstore server is
  // needed here.
  auto answer = term.call("launch_content_warning", {{"profileId", nullptr}, {"packageIds", ordered_json::array()}});
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  EXPECT_EQ(answer["result"]["modded"], false);
  EXPECT_EQ(answer["result"]["versionId"], "900");
  // The game is still held at this point, so an end among the events kept so far could not be a
  // real one.
  EXPECT_FALSE(status_index(term, "exited")) << "the game's end came before the answer";

  ASSERT_EQ(steam.steer("release"), "OK");
  // Reads on until the game's end is reported. A null result means that the session's output ended
  // first, which the check below tells apart from a wrong payload.
  auto closed = term.wait_event([](const ordered_json& e) {
    return e.value("event", "") == "launch-status" && e["payload"]["status"] == "exited";
  });
  ASSERT_FALSE(closed.is_null()) << "the session ended before the game's end was told";
  auto running = status_index(term, "running");
  auto exited = status_index(term, "exited");
  ASSERT_TRUE(running && exited);
  // Positions in the kept events are compared because the order is the promise: a game must be
  // reported as running before it is reported as closed.
  EXPECT_LT(*running, *exited);
  EXPECT_EQ(closed["payload"]["detail"], "Content Warning closed.");
  EXPECT_EQ(steam.recorded_env()["SteamAppId"], "2881650");
  EXPECT_EQ(term.finish(), 0);
}

TEST_F(GamesThroughTheTerminal, AGameNeverStartedThroughSteamIsRefused) {
  // Takes away the game's compatdata folder, where Proton keeps its prefix, while the game itself
  // stays installed. The refusal is thus about the prefix and not about detection.
  stdfs::remove_all(library / "steamapps" / "compatdata" / "1966720");
  auto run = invoke("launch_lethal_company", {{"profileId", nullptr}, {"packageIds", ordered_json::array()}});
  EXPECT_EQ(run.status, 1);
  // The error is the only line, so no status was announced for a launch that was refused at once.
  ASSERT_EQ(run.lines.size(), 1u) << run.err;
  EXPECT_EQ(run.lines[0]["error"],
            "Lethal Company has no Proton prefix yet. Start Lethal Company once through Steam so that Steam sets it "
            "up, then launch it here again.");
  EXPECT_FALSE(stdfs::exists(steam.record()));
}

TEST_F(GamesThroughTheTerminal, AModdedLaunchPreparesStartsWithTheLoaderAndReportsRunningThenClosed) {
  // thunderstore holds on to server, so server is declared first and destroyed last.
  testing::FakeHttps server;
  testing::FakeThunderstore thunderstore(server);
  // PEAK's own loader pack, with the real doorstop files of a PEAK pack
  // where the real published files are, else stand-ins of Doorstop 4.
  auto real = testing::realdata_path("bepinex/peak-bepinex5-doorstop4");
  auto file = [&](const std::string& name, const std::string& stand_in) {
    return testing::realdata_folder() ? testing::slurp(real / name) : stand_in;
  };
  testing::FakeTsPackage loader;
  loader.owner = "BepInEx";
  loader.name = "BepInExPack_PEAK";
  loader.categories = {"Libraries"};
  loader.versions[0].number = "5.4.2403";
  // The loader's files lie one folder down in the archive, under the pack's name. The paths
  // expected below have BepInEx directly in the profile, so the preparation has to drop that outer
  // folder.
  loader.versions[0].archive = testing::ZipBuilder()
                                   .add("manifest.json", R"({"name":"BepInExPack_PEAK"})")
                                   .add("BepInExPack_PEAK/winhttp.dll", "MZ doorstop proxy")
                                   .add("BepInExPack_PEAK/doorstop_config.ini", file("doorstop_config.ini", "[General]\nenabled = true\n"))
                                   .add("BepInExPack_PEAK/.doorstop_version", file(".doorstop_version", "4.4.1PEAK"))
                                   .add("BepInExPack_PEAK/BepInEx/core/BepInEx.Preloader.dll", "MZ preloader")
                                   .add("BepInExPack_PEAK/BepInEx/config/BepInEx.cfg", file("BepInEx.cfg", "[Logging]\nEnabled = true\n"))
                                   .build();
  testing::FakeTsPackage mod;
  mod.owner = "Owner";
  mod.name = "Climb";
  // Owner, name and version must match the loader published below. The launch asks for Owner-Climb
  // alone, so the loader can only arrive through this dependency, which is why the answer counts 2
  // installed packages.
  mod.versions[0].dependencies = {"BepInEx-BepInExPack_PEAK-5.4.2403"};
  thunderstore.publish("peak", {mod, loader});
  // These have to be set before the launch, since the process takes its environment when it
  // starts. They send its connections to the loopback server and give it the CA file that goes
  // with that server's certificate.
  env.set("KELVO_TEST_CONNECT_TO", "127.0.0.1:" + std::to_string(server.port()));
  env.set("KELVO_TEST_CA_FILE", server.ca_file().string());
  env.set("KELVO_SCANNER_COMMAND", (home.root() / "no-scanner").string());

  // This call returns once the launcher has ended, and the launcher stays until the game has
  // closed, so the whole course can be looked up in the lines afterwards.
  auto run = invoke("launch_peak", {{"profileId", "Friends"}, {"packageIds", {"Owner-Climb"}}});
  ASSERT_EQ(run.status, 0) << run.err;
  auto result = run.find([](const ordered_json& l) { return l.contains("result"); });
  auto preparing = run.status_line("preparing");
  auto running = run.status_line("running");
  auto exited = run.status_line("exited");
  ASSERT_TRUE(result && preparing && running && exited) << run.err;
  // Preparing comes before the answer, and running before exited. Nothing is asserted between the
  // answer and running, because the watcher reports without waiting for the answer.
  EXPECT_LT(*preparing, *result);
  EXPECT_LT(*running, *exited);
  // The pid cannot be known beforehand, so it is copied from the answer itself; the other fields
  // are compared as a whole, and an extra one would fail.
  EXPECT_EQ(run.lines[*result]["result"], ordered_json({{"pid", run.lines[*result]["result"]["pid"]},
                                                        {"versionId", "900"},
                                                        {"modded", true},
                                                        {"installedPackages", 2}}));
  EXPECT_EQ(run.lines[*running]["payload"]["detail"], "PEAK is running with the selected Kelvo profile.");
  EXPECT_EQ(run.lines[*exited]["payload"], ordered_json({{"instanceId", "peak"},
                                                         {"status", "exited"},
                                                         {"detail", "PEAK closed."},
                                                         {"exitCode", 0}}));

  auto profile = home.launcher_data() / "peak" / "profiles" / "Friends";
  auto core = profile / "BepInEx" / "core";
  // Writes a path as the game sees it, with Wine's Z: drive standing for the root: /a/b becomes
  // Z:\a\b.
  auto wine = [](const stdfs::path& p) {
    std::string out = "Z:";
    for (char c : p.string()) out += c == '/' ? '\\' : c;
    return out;
  };
  auto game = library / "steamapps" / "common" / "PEAK";
  // "4.4.1PEAK": Doorstop 4's option names.
  EXPECT_THAT(steam.recorded_args(),
              ElementsAre("run", (game / "PEAK.exe").string(), "--doorstop-enabled", "true",
                          "--doorstop-target-assembly", wine(core / "BepInEx.Preloader.dll"),
                          "--doorstop-mono-dll-search-path-override", wine(core), "--r2profile", "Friends"));
  auto seen = steam.recorded_env();
  EXPECT_EQ(seen["WINEDLLOVERRIDES"], "winhttp=n,b");
  EXPECT_EQ(seen["SteamAppId"], "3527290");
  // The record holds more lines than these, so only their presence is asked for. The "present"
  // lines show that the bridge files lay in the game folder during the run, which cannot be seen
  // any more once it has ended.
  EXPECT_THAT(steam.recorded(), ::testing::IsSupersetOf({"cwd=" + game.string(), std::string("present=winhttp.dll"),
                                                         std::string("present=doorstop_config.ini"),
                                                         std::string("present=.doorstop_version")}));
  // The bridge files went with the game.
  EXPECT_THAT(testing::names_in(game), ElementsAre("PEAK.exe"));
}

}  // namespace
}  // namespace kelvo::thunderstore
