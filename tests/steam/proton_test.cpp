// Proton as the runner of Windows games: which tool, how it is called, and
// the sentences for what is missing, over fake Steam installations.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "steam/libraries.hpp"
#include "steam/proton.hpp"
#include "steam/vdf.hpp"
#include "support/fake_steam.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::steam {
namespace {

namespace stdfs = std::filesystem;
using ::kelvo::testing::FakeSteam;
using ::kelvo::testing::put;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The text mixes what the parser has to cope with: a line comment, blocks opened on the key's own
// line or on the next, an empty value, escaped quotes and a trailing platform condition.
TEST(SteamVdf, ReadsNestedBlocksIgnoringKeyCaseAndComments) {
  auto doc = parse_vdf(
      "// written by Steam\n"
      "\"InstallConfigStore\"\n{\n  \"Software\" { \"valve\" { \"Steam\" {\n"
      "    \"CompatToolMapping\" { \"1966720\" { \"name\" \"proton_9\" \"config\" \"\" } }\n"
      "    \"quote\" \"a \\\"b\\\" c\\\\d\"  [$LINUX]\n"
      "  } } }\n}\n");
  ASSERT_TRUE(doc.has_value());
  // The path is spelled in another case than the text, "installconfigstore" for
  // "InstallConfigStore" and "Valve" for "valve", so the lookup succeeds only when case is
  // ignored.
  const VdfNode* app = doc->find({"installconfigstore", "Software", "Valve", "Steam", "CompatToolMapping", "1966720"});
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->text("name"), "proton_9");
  EXPECT_EQ(app->text("config"), "");
  EXPECT_EQ(doc->find({"InstallConfigStore", "Software", "Valve", "Steam"})->text("quote"), "a \"b\" c\\d");
  // In turn: a block never closed, a string never closed, a key without a value, a closing brace
  // with nothing open, and one brace too many after a complete block.
  for (const char* broken : {"\"a\" {", "\"a\" \"b", "\"a\"", "}", "\"a\" { } }"})
    EXPECT_FALSE(parse_vdf(broken).has_value()) << broken;
}

// Gives a test one native Steam installation with a second library that holds the game. No Proton
// and no prefix exist at first, so a test adds just the pieces its case depends on.
class ProtonChoice : public ::testing::Test {
 protected:
  ProtonChoice() : steam(home.root() / "home" / ".local" / "share" / "Steam") {
    // Values inherited from the shell that runs the tests would leak into the results: a
    // configured runner replaces Proton, and the last test compares WINEDLLOVERRIDES exactly.
    env.unset("KELVO_STEAM_ROOT");
    env.unset("KELVO_GAME_RUNNER");
    env.unset("WINEDLLOVERRIDES");
    steam.add_library(library);
    steam.add_manifest(library, "1966720", "Lethal Company", "1");
    steam.add_game(library, "Lethal Company", "Lethal Company.exe");
  }
  SteamWindowsGame game() const { return {"1966720", library, "Lethal Company"}; }
  // Both lists are looked up anew on each call, so a Steam added in the middle of a test is seen
  // by the calls after it.
  std::vector<stdfs::path> roots() const { return steam_root_folders(); }
  std::vector<stdfs::path> libraries() const { return list_steam_library_folders(); }

  // This member has to stay first: the initialisers of steam and library read home.root(), and
  // members are built in the order they are declared.
  testing::TempHome home;
  testing::ScopedEnv env;
  FakeSteam steam;
  stdfs::path library = home.root() / "games";
};

// With no mapping, versions have to be compared as numbers, since as text "9.0" would sort above
// "10.0". Experimental does not outrank a numbered release, and tools from the Steam root and the
// second library compete together.
TEST_F(ProtonChoice, NewestInstalledProtonWhenSteamChoseNone) {
  steam.add_proton(steam.root(), "Proton 8.0");
  steam.add_proton(library, "Proton 10.0");
  steam.add_proton(library, "Proton - Experimental");
  steam.add_proton(steam.root(), "Proton 9.0");
  auto tool = choose_proton_tool("1966720", roots(), libraries());
  ASSERT_TRUE(tool.has_value());
  EXPECT_EQ(tool->display_name, "Proton 10.0");
}

TEST_F(ProtonChoice, TheToolSteamMappedForTheAppWinsThenTheDefault) {
  steam.add_proton(steam.root(), "Proton 9.0");
  steam.add_proton(steam.root(), "Proton 5.13");
  steam.add_proton(steam.root(), "Proton - Experimental");
  auto custom = steam.root() / "compatibilitytools.d" / "GE-Proton9-20";
  // The install_path "." means the folder that holds this file, which is why the choice further
  // down is expected to have custom as its folder.
  put(custom / "compatibilitytool.vdf",
      "\"compatibilitytools\"\n{\n  \"compat_tools\"\n  {\n    \"GE-Proton9-20\"\n    {\n"
      "      \"install_path\" \".\"\n      \"display_name\" \"GE-Proton9-20\"\n"
      "      \"from_oslist\" \"windows\"\n      \"to_oslist\" \"linux\"\n    }\n  }\n}\n");
  put(custom / "proton", "#!/bin/sh\n");

  // App id "0" carries Steam's default tool, which applies here because the game has no entry of
  // its own yet.
  steam.map_tool("0", "proton_experimental");
  EXPECT_EQ(choose_proton_tool("1966720", roots(), libraries())->display_name, "Proton - Experimental");
  // The game's own entry now beats the default. The mapped name drops the dot, so proton_513 has
  // to be matched to the folder "Proton 5.13".
  steam.map_tool("1966720", "proton_513");
  EXPECT_EQ(choose_proton_tool("1966720", roots(), libraries())->display_name, "Proton 5.13");
  // A custom tool is mapped by the name its compatibilitytool.vdf declares, without the proton_
  // form used for Valve's own tools.
  steam.map_tool("1966720", "GE-Proton9-20");
  EXPECT_EQ(choose_proton_tool("1966720", roots(), libraries())->folder, custom);
  steam.map_tool("1966720", "proton_9");
  EXPECT_EQ(choose_proton_tool("1966720", roots(), libraries())->display_name, "Proton 9.0");
  // A mapped tool that is not installed: the newest one instead.
  steam.map_tool("1966720", "proton_11");
  // The fallback also ranks custom tools: GE-Proton9-20 comes out ahead of Proton 9.0, 5.13 and
  // Experimental.
  EXPECT_EQ(choose_proton_tool("1966720", roots(), libraries())->display_name, "GE-Proton9-20");
}

TEST_F(ProtonChoice, DirectProtonRunsTheGameWithItsPrefixAndClient) {
  auto tool = steam.add_proton(steam.root(), "Proton 9.0");
  // The prefix has to exist before the layer is asked for, otherwise the call is refused.
  steam.add_compat_data(library, "1966720");
  auto layer = proton_layer(game(), roots(), libraries());
  ASSERT_TRUE(layer.has_value()) << layer.error().message;
  EXPECT_EQ(layer->program, tool / "proton");
  // This tool names no required runtime, so its own proton script is the program and "run" is the
  // verb put before the game.
  EXPECT_THAT(layer->leading_args, ElementsAre("run"));
  // The prefix lies in the library that holds the game, while the client path below is the Steam
  // root. The two differ here because the game is in the second library.
  EXPECT_EQ(layer->env.at("STEAM_COMPAT_DATA_PATH"), (library / "steamapps" / "compatdata" / "1966720").string());
  EXPECT_EQ(layer->env.at("STEAM_COMPAT_CLIENT_INSTALL_PATH"), steam.root().string());
  EXPECT_EQ(layer->env.at("SteamAppId"), "1966720");
}

TEST_F(ProtonChoice, TheSteamKeepingTheGamesLibraryIsItsClient) {
  // A Flatpak Steam beside the native one, holding the game in its own root.
  auto flatpak = home.root() / "home" / ".var" / "app" / "com.valvesoftware.Steam" / ".local" / "share" / "Steam";
  FakeSteam other(flatpak);
  other.add_proton(flatpak, "Proton 8.0");
  other.add_proton(flatpak, "Proton 7.0");
  // Each wrong choice would show as a different tool: 9.0 if the native Steam's mapping or the
  // newest tool overall were used, 8.0 if the Flatpak's mapping were ignored. Only its own mapping
  // leads to 7.0.
  other.map_tool("2881650", "proton_7");
  steam.add_proton(steam.root(), "Proton 9.0");
  steam.map_tool("2881650", "proton_9");
  other.add_compat_data(flatpak, "2881650");
  auto layer = proton_layer({"2881650", flatpak, "Content Warning"}, roots(), libraries());
  ASSERT_TRUE(layer.has_value()) << layer.error().message;
  EXPECT_EQ(layer->env.at("STEAM_COMPAT_CLIENT_INSTALL_PATH"), flatpak.string());
  EXPECT_EQ(layer->program, flatpak / "steamapps" / "common" / "Proton 7.0" / "proton");
  // This library lies outside both roots and belongs to the native Steam because the fixture
  // registered it there. A folder registered with neither has no root.
  EXPECT_EQ(steam_root_of_library(library, roots()), steam.root());
  EXPECT_EQ(steam_root_of_library(home.root() / "elsewhere", roots()), std::nullopt);
}

TEST_F(ProtonChoice, AToolThatRequiresTheRuntimeGoesThroughItsEntryPoint) {
  // The third argument is the app id of the runtime this tool declares it needs. It is not
  // installed yet, so the first call has to fail and name both the tool and that id.
  auto tool = steam.add_proton(steam.root(), "Proton 9.0", "1628350");
  steam.add_compat_data(library, "1966720");
  auto missing = proton_layer(game(), roots(), libraries());
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message, HasSubstr("Proton 9.0 needs the Steam Linux Runtime (Steam app 1628350)"));

  // The runtime goes into the second library while the tool sits in the Steam root, so the search
  // for it has to cover more than the tool's own library.
  auto runtime = steam.add_runtime(library, "1628350", "SteamLinuxRuntime_sniper");
  auto layer = proton_layer(game(), roots(), libraries());
  ASSERT_TRUE(layer.has_value()) << layer.error().message;
  EXPECT_EQ(layer->program, runtime / "_v2-entry-point");
  // The first "--" ends the entry point's own options, and what follows is the command it starts.
  // Proton gets waitforexitandrun here instead of the plain "run" of a direct start.
  EXPECT_THAT(layer->leading_args,
              ElementsAre("--verb=waitforexitandrun", "--", (tool / "proton").string(), "waitforexitandrun"));
}

TEST_F(ProtonChoice, MissingPrefixOrProtonIsRefusedWithASentence) {
  // Prefix and Proton are both absent at this point, so getting the prefix sentence shows that the
  // prefix is checked first.
  auto no_prefix = proton_layer(game(), roots(), libraries());
  ASSERT_FALSE(no_prefix.has_value());
  EXPECT_EQ(no_prefix.error().message,
            "Lethal Company has no Proton prefix yet. Start Lethal Company once through Steam so that Steam sets it "
            "up, then launch it here again.");
  steam.add_compat_data(library, "1966720");
  auto no_proton = proton_layer(game(), roots(), libraries());
  ASSERT_FALSE(no_proton.has_value());
  EXPECT_THAT(no_proton.error().message, HasSubstr("No Proton was found in the Steam libraries."));
}

TEST_F(ProtonChoice, AConfiguredRunnerReplacesProton) {
  // No prefix and no Proton: the runner needs neither.
  env.set("KELVO_GAME_RUNNER", "/usr/bin/wine");
  auto layer = windows_game_layer(game(), home.launcher_data());
  ASSERT_TRUE(layer.has_value()) << layer.error().message;
  // There are two levels to check: the outer result says whether the lookup failed, the inner
  // optional whether there is a layer to use.
  ASSERT_TRUE(layer->has_value());
  EXPECT_EQ((*layer)->program, "/usr/bin/wine");
  EXPECT_TRUE((*layer)->leading_args.empty());
  EXPECT_FALSE((*layer)->env.contains("STEAM_COMPAT_DATA_PATH"));

  // The variable is cleared so that only the settings file can supply the runner. A bare name such
  // as umu-run is passed on as written, without being resolved to a path.
  env.unset("KELVO_GAME_RUNNER");
  put(home.launcher_data() / "kelvo-settings.json", R"({"windowsGameRunner": "umu-run"})");
  layer = windows_game_layer(game(), home.launcher_data());
  ASSERT_TRUE(layer.has_value() && layer->has_value());
  EXPECT_EQ((*layer)->program, "umu-run");
}

TEST_F(ProtonChoice, AStartGoesThroughTheStandInWithTheGamesFolderAndEnvironment) {
  steam.add_proton(steam.root(), "Proton 9.0");
  steam.add_compat_data(library, "1966720");
  platform::WindowsGame start;
  start.executable = library / "steamapps" / "common" / "Lethal Company" / "Lethal Company.exe";
  start.working_folder = start.executable.parent_path();
  // Marked as a path, this argument has to reach the game in Windows form, unlike plain text.
  start.args = {platform::GameArgument::path(home.root() / "mods" / "x.dll")};
  start.native_dlls = {"version"};
  auto process = start_steam_windows_game(game(), start, home.launcher_data());
  ASSERT_TRUE(process.has_value()) << process.error().message;
  auto status = (*process)->wait();
  EXPECT_TRUE(status.success());
  // Wine shows the Unix root as drive Z:, so /tmp/a/mods/x.dll becomes Z:\tmp\a\mods\x.dll. The
  // executable keeps its Unix path, because Proton itself takes it.
  std::string wine = "Z:";
  for (char c : (home.root() / "mods" / "x.dll").string()) wine += c == '/' ? '\\' : c;
  EXPECT_THAT(steam.recorded_args(), ElementsAre("run", start.executable.string(), wine));
  EXPECT_THAT(steam.recorded(), ::testing::Contains("cwd=" + start.working_folder.string()));
  // "n,b" makes Wine try the native DLL first and its builtin second, so a version.dll beside the
  // game gets loaded.
  EXPECT_EQ(steam.recorded_env()["WINEDLLOVERRIDES"], "version=n,b");

  // Without the prefix the start itself must be refused, not only the building of the layer.
  stdfs::remove_all(library / "steamapps" / "compatdata");
  EXPECT_FALSE(start_steam_windows_game(game(), start, home.launcher_data()).has_value());
}

}  // namespace
}  // namespace kelvo::steam
