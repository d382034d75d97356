// Starting Sprocket through the stand-in Proton of a fake Steam: vanilla,
// safe mode and modded starts, the checks of a modded one, the events, the
// game folder after the game, and the runtime's repair and removal.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/file_checks.hpp"
#include "sprocket_world.hpp"
#include "support/files.hpp"

namespace kelvo::sprocket {
namespace {

using ::kelvo::testing::mz_file;
using ::kelvo::testing::names_in;
using ::kelvo::testing::put;
using ::kelvo::testing::slurp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string wine(const stdfs::path& p) {
  std::string out = "Z:";
  for (char c : p.string()) out += c == '/' ? '\\' : c;
  return out;
}

class SprocketLaunch : public testing::SprocketTest {
 protected:
  void SetUp() override {
    install_game();
    start_services();
  }
  // Blocks until the watcher reports the end and returns that event's payload, so a test can
  // compare the exit code and detail too.
  json::Json wait_exited() {
    return events().wait_for([](const auto& e) { return e.name == "launch-status" && e.payload["status"] == "exited"; });
  }
  // Keeps the order of emission, so a missing, extra or early status shows up in the comparison.
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& p : world().events().payloads("launch-status")) out.push_back(p["status"]);
    return out;
  }
  std::string exe() const { return (game_dir() / "Sprocket.exe").string(); }
};

TEST_F(SprocketLaunch, WithoutEnabledModsTheStartIsVanillaWithNoArguments) {
  mod("Off.dll.disabled");
  // Neither a disabled mod nor a folder with a mod's name counts as an enabled mod, so the start
  // stays vanilla: no "preparing" status and no scan.
  stdfs::create_directories(mods_dir() / "Folder.dll");
  put(steam.exit_code_file(), "3");
  auto r = invoke("launch_sprocket", {{"safeMode", false}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ((*r)["loader"], "Steam");
  EXPECT_EQ((*r)["versionId"], "14850130");
  EXPECT_EQ((*r)["logPath"], "");
  EXPECT_EQ(wait_exited(), json::Json({{"instanceId", "sprocket"}, {"status", "exited"}, {"detail", "Sprocket closed."},
                                       {"exitCode", 3}}));
  EXPECT_THAT(statuses(), ElementsAre("running", "exited"));
  EXPECT_EQ(events().payloads("launch-status")[0]["detail"], "Sprocket is running.");
  EXPECT_THAT(steam.recorded_args(), ElementsAre("run", exe()));
  EXPECT_EQ(scanner.runs(), 0);
}

TEST_F(SprocketLaunch, SafeModeStartsWithNoModsWhateverIsEnabled) {
  mod("A.dll");
  // Writes the manifest again without a build id, which makes `versionId` fall back to "Steam".
  steam.add_manifest(library, "1674170", "Sprocket", std::nullopt);
  auto r = invoke("launch_sprocket", {{"safeMode", true}});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)["loader"], "Safe mode");
  EXPECT_EQ((*r)["versionId"], "Steam");
  wait_exited();
  EXPECT_THAT(statuses(), ElementsAre("running", "exited"));
  EXPECT_THAT(steam.recorded_args(), ElementsAre("run", exe(), "--no-mods"));
  EXPECT_EQ(scanner.runs(), 0);
  // Safe mode leaves the enabled mod where it is; only the `--no-mods` argument keeps it out.
  EXPECT_TRUE(stdfs::exists(mods_dir() / "A.dll"));
}

TEST_F(SprocketLaunch, AModdedStartActivatesTheRuntimeAndTheWatcherTakesItAway) {
  // The upper-case extension still counts as an enabled mod, otherwise this start would be
  // vanilla.
  mod("A.DLL");
  put(game_dir() / "MelonLoader" / "mine.txt", "own loader");
  put(steam.hold_file(), "");
  auto r = invoke("launch_sprocket", {{"safeMode", false}});
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ((*r)["loader"], "Kelvo Mod Runtime");
  events().wait_for([](const auto& e) { return e.name == "launch-status" && e.payload["status"] == "running"; });
  EXPECT_TRUE(stdfs::exists(game_dir() / "version.dll"));
  // The player's own loader folder is out of the way during the game and comes back with its
  // content afterwards.
  EXPECT_FALSE(stdfs::exists(game_dir() / "MelonLoader"));
  stdfs::remove(steam.hold_file());
  wait_exited();
  EXPECT_THAT(statuses(), ElementsAre("preparing", "running", "exited"));
  EXPECT_EQ(events().payloads("launch-status")[0]["detail"],
            "Verifying the Kelvo mod runtime and scanning enabled mods.");
  EXPECT_THAT(steam.recorded_args(),
              ElementsAre("run", exe(), "--melonloader.basedir=" + wine(runtime_dir()), "--melonloader.hideconsole",
                          "--melonloader.disablestartscreen"));
  // Wine tries a native `version.dll` before its built-in one, so the bridge in the game folder
  // gets loaded.
  EXPECT_EQ(steam.recorded_env()["WINEDLLOVERRIDES"], "version=n,b");
  EXPECT_THAT(names_in(game_dir()), ElementsAre("MelonLoader", "Mods", "Sprocket.exe"));
  EXPECT_EQ(slurp(game_dir() / "MelonLoader" / "mine.txt"), "own loader");
}

TEST_F(SprocketLaunch, AModThatFailsItsChecksEndsTheLaunchAfterPreparing) {
  put(mods_dir() / "NotADll.dll", "plain text");
  auto r = invoke("launch_sprocket", {{"safeMode", false}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "The selected file is not a valid Windows DLL.");
  EXPECT_THAT(statuses(), ElementsAre("preparing"));
  // The file check comes before the scanner, so a file that is no DLL never reaches it.
  EXPECT_EQ(scanner.runs(), 0);

  stdfs::remove(mods_dir() / "NotADll.dll");
  // This mod passes the file check and is stopped by the scan instead. The events are cleared so
  // that `statuses()` shows the second launch alone.
  mod("Bad.dll", testing::kThreatWord);
  events().clear();
  r = invoke("launch_sprocket", {{"safeMode", false}});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message, ::testing::StartsWith("Security scan blocked this file: "));
  EXPECT_THAT(statuses(), ElementsAre("preparing"));
  EXPECT_FALSE(stdfs::exists(game_dir() / "version.dll"));
  EXPECT_EQ(code_host->runtime_downloads("v0.7.3"), 0u);
  EXPECT_FALSE(stdfs::exists(steam.record()));
}

TEST_F(SprocketLaunch, AMissingGameOrPrefixIsToldBeforeAnything) {
  stdfs::remove_all(library / "steamapps" / "compatdata" / "1674170");
  mod("A.dll");
  auto r = invoke("launch_sprocket", {{"safeMode", false}});
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().message, ::testing::HasSubstr("Proton prefix"));
  // Not even "preparing" is sent: the prefix is checked before the first event.
  EXPECT_TRUE(events().payloads("launch-status").empty());
  // The prefix is still missing here, yet the message is about the game, so the game is looked for
  // first.
  stdfs::remove(game_dir() / "Sprocket.exe");
  EXPECT_EQ(invoke("launch_sprocket", {{"safeMode", false}}).error().message,
            "Sprocket was not found. Install it through Steam, then refresh detection.");
}

TEST_F(SprocketLaunch, RepairReinstallsTheRuntimeAndRemovalTakesOnlyTheLaunchersFiles) {
  mod("A.dll");
  // A stray file shows that repair replaces the runtime folder whole instead of adding to it.
  put(runtime_dir() / "junk", "x");
  ASSERT_TRUE(invoke("repair_sprocket_runtime").has_value());
  EXPECT_FALSE(stdfs::exists(runtime_dir() / "junk"));
  EXPECT_TRUE(stdfs::exists(runtime_dir() / "kelvo-runtime.json"));
  EXPECT_EQ((*invoke("detect_sprocket_installation"))["kelvoRuntimeVersion"], "0.7.3");

  // The game folder holds the launcher's dobby.dll and the player's own version.dll.
  stdfs::copy_file(runtime_dir() / "dobby.dll", game_dir() / "dobby.dll");
  // Removal goes by content, not name: `dobby.dll` equals the runtime's copy and goes, while this
  // `version.dll` differs and stays.
  put(game_dir() / "version.dll", mz_file("the player's own loader"));
  put(game_dir() / "MelonLoader" / "mine.txt", "own loader");
  ASSERT_TRUE(invoke("remove_sprocket_runtime").has_value());
  EXPECT_FALSE(stdfs::exists(runtime_dir()));
  EXPECT_THAT(names_in(game_dir()), ElementsAre("MelonLoader", "Mods", "Sprocket.exe", "version.dll"));
  EXPECT_THAT(names_in(mods_dir()), ElementsAre("A.dll"));
  // Nothing left to compare with: the bridge stays and the command succeeds.
  ASSERT_TRUE(invoke("remove_sprocket_runtime").has_value());
  EXPECT_TRUE(stdfs::exists(game_dir() / "version.dll"));
}

}  // namespace
}  // namespace kelvo::sprocket
