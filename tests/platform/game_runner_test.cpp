// The one way Windows games start: the process the runner builds for a game
// and a compatibility layer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/game_runner.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::platform {
namespace {

using ::testing::ElementsAre;

TEST(WinePath, RootIsDriveZWithBackslashes) {
  EXPECT_EQ(wine_path("/home/ada/My Profile/BepInEx/core/BepInEx.Preloader.dll"),
            "Z:\\home\\ada\\My Profile\\BepInEx\\core\\BepInEx.Preloader.dll");
  // Repeated slashes and "." parts collapse, but a trailing slash survives as a backslash.
  EXPECT_EQ(wine_path("/a//b/./c/"), "Z:\\a\\b\\c\\");
}

TEST(DllOverrides, OursComeFirstAndTheUsersStay) {
  // In Wine, n,b means the native DLL first and the built-in one second. Entries are joined by
  // semicolons, and an empty user value adds no stray one at the end.
  EXPECT_EQ(dll_overrides({"winhttp"}, ""), "winhttp=n,b");
  EXPECT_EQ(dll_overrides({"winhttp", "version"}, "d3d11=n"), "winhttp=n,b;version=n,b;d3d11=n");
  EXPECT_EQ(dll_overrides({}, ""), "");
}

TEST(WindowsGameProcess, ThroughALayerPathsBecomeWinePathsAndTheOverrideIsSet) {
  testing::ScopedEnv env;
  // The user's own overrides are read from this variable, and must reappear after the game's in
  // the expected value below.
  env.set("WINEDLLOVERRIDES", "dxgi=n");
  WindowsGame game;
  game.executable = "/games/PEAK/PEAK.exe";
  game.working_folder = "/games/PEAK";
  // Only arguments marked as paths are converted. The last one looks like a path but is plain, so
  // it must come through untouched.
  game.args = {GameArgument::plain("--doorstop-target"), GameArgument::path("/p/BepInEx/core/x.dll"),
               GameArgument::plain("/not/a/path/argument")};
  game.native_dlls = {"winhttp"};
  CompatLayer layer;
  layer.program = "/steam/Proton 9.0/proton";
  layer.leading_args = {"run"};
  layer.env = {{"SteamAppId", "3527290"}};
  auto o = windows_game_process(game, layer);
  EXPECT_EQ(o.program, "/steam/Proton 9.0/proton");
  // The layer's own arguments come first, then the executable, then the game's arguments. The
  // executable keeps its Unix form even though the path argument is converted.
  EXPECT_THAT(o.args, ElementsAre("run", "/games/PEAK/PEAK.exe", "--doorstop-target", "Z:\\p\\BepInEx\\core\\x.dll",
                                  "/not/a/path/argument"));
  EXPECT_EQ(o.cwd, "/games/PEAK");
  EXPECT_EQ(o.env_set.at("WINEDLLOVERRIDES"), "winhttp=n,b;dxgi=n");
  EXPECT_EQ(o.env_set.at("SteamAppId"), "3527290");
  // With both outputs discarded and no input pipe, the launcher has nothing to read from the game
  // or feed to it.
  EXPECT_EQ(o.stdout_mode, Output::discard);
  EXPECT_EQ(o.stderr_mode, Output::discard);
  EXPECT_FALSE(o.stdin_pipe);
  EXPECT_TRUE(o.new_session);

  // Directly (as on Windows): the executable itself, paths as they are, no
  // Wine override.
  auto direct = windows_game_process(game, std::nullopt);
  EXPECT_EQ(direct.program, "/games/PEAK/PEAK.exe");
  EXPECT_THAT(direct.args, ElementsAre("--doorstop-target", "/p/BepInEx/core/x.dll", "/not/a/path/argument"));
  // The game still names a native DLL here, so it is the missing layer alone that keeps the
  // override out.
  EXPECT_FALSE(direct.env_set.contains("WINEDLLOVERRIDES"));
}

TEST(WindowsGameProcess, AnOptionDirectlyBeforeAPathKeepsItsTextAndThePathItsForm) {
  WindowsGame game;
  game.executable = "/g/BloonsTD6.exe";
  game.working_folder = "/g";
  // The option and its path form one argument, but only the path part may be converted. Treating
  // the whole text as a path would spoil the option in front of it.
  game.args = {GameArgument::prefixed_path("--melonloader.basedir=", "/data/managed-runtimes/btd6/melonloader-0.7.2")};
  CompatLayer layer;
  // This layer has no leading arguments, so the executable comes first in the list.
  layer.program = "wine";
  EXPECT_THAT(windows_game_process(game, layer).args,
              ElementsAre("/g/BloonsTD6.exe", "--melonloader.basedir=Z:\\data\\managed-runtimes\\btd6\\melonloader-0.7.2"));
  EXPECT_THAT(windows_game_process(game, std::nullopt).args,
              ElementsAre("--melonloader.basedir=/data/managed-runtimes/btd6/melonloader-0.7.2"));
}

TEST(WindowsGameProcess, NoNativeDllsLeavesTheUsersOverridesAlone) {
  WindowsGame game;
  game.executable = "/g/a.exe";
  game.working_folder = "/g";
  CompatLayer layer;
  layer.program = "wine";
  auto o = windows_game_process(game, layer);
  // The key is left out rather than set to an empty string, which would take the place of a value
  // the user already has.
  EXPECT_FALSE(o.env_set.contains("WINEDLLOVERRIDES"));
  EXPECT_THAT(o.args, ElementsAre("/g/a.exe"));
}

}  // namespace
}  // namespace kelvo::platform
