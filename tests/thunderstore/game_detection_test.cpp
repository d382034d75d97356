// Detection of the four Thunderstore games in fake Steam libraries, through
// the detect commands.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/app_world.hpp"
#include "support/fake_steam.hpp"
#include "support/files.hpp"
#include "thunderstore/games.hpp"

namespace kelvo::thunderstore {
namespace {

namespace stdfs = std::filesystem;
using ::kelvo::testing::FakeSteam;
using ::kelvo::testing::put;

// Builds a Steam root in the test's home and a second library on another path. The libraries start
// without manifests, so each test states just the manifests and game folders its case needs.
class ThunderstoreDetection : public testing::AppWorldTest {
 protected:
  ThunderstoreDetection() : steam(root() / "home" / ".local" / "share" / "Steam") {
    // A value set on the machine running the tests could lead detection away from the fake Steam.
    env.unset("KELVO_STEAM_ROOT");
    steam.add_library(library);
  }
  json::Json detect(const ThunderstoreGame& game) {
    auto r = invoke("detect_" + std::string(game.command_word) + "_installation");
    // ASSERT cannot be used in a function that returns a value, so a failed command is recorded
    // here and a null Json goes back to the caller.
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r.has_value() ? *r : json::Json();
  }
  std::string common(const stdfs::path& lib, std::string_view folder) const {
    return (lib / "steamapps" / "common" / std::string(folder)).string();
  }

  testing::ScopedEnv env;
  FakeSteam steam;
  stdfs::path library = root() / "disk" / "SteamLibrary";
};

TEST_F(ThunderstoreDetection, EachGameIsFoundInTheSecondLibrary) {
  for (const ThunderstoreGame* game : kGames) {
    steam.add_manifest(library, std::string(game->steam_app_id), std::string(game->steam_folder), "1234");
    auto exe = steam.add_game(library, std::string(game->steam_folder), std::string(game->executable_name));
    auto found = detect(*game);
    // Comparing the dumped texts also fixes the order of the fields, and a field too many would
    // fail.
    EXPECT_EQ(found.dump(), json::Json({{"installed", true},
                                        {"appId", std::string(game->steam_app_id)},
                                        {"installDir", common(library, game->steam_folder)},
                                        {"executablePath", exe.string()},
                                        {"buildId", "1234"}})
                                .dump())
        << game->display_name;
  }
}

TEST_F(ThunderstoreDetection, NothingInstalledAnswersTheAppIdAndNulls) {
  auto found = detect(kRepo);
  // The app id comes from the game's own row, as there is no manifest to read it from.
  EXPECT_EQ(found.dump(), R"({"installed":false,"appId":"3241660","installDir":null,"executablePath":null,"buildId":null})");
}

TEST_F(ThunderstoreDetection, TheFirstLibraryWithTheManifestDecidesEvenWhenItsGameIsGone) {
  // Steam's own root is searched before the added library. Its manifest (build 7) has no game
  // beside it, while the second library holds a complete one (build 8); the answer still describes
  // the first and does not go on searching.
  steam.add_manifest(steam.root(), "3527290", "PEAK", "7");
  steam.add_manifest(library, "3527290", "PEAK", "8");
  steam.add_game(library, "PEAK", "PEAK.exe");
  auto found = detect(kPeak);
  EXPECT_EQ(found["installed"], false);
  EXPECT_EQ(found["installDir"], common(steam.root(), "PEAK"));
  EXPECT_TRUE(found["executablePath"].is_null());
  EXPECT_EQ(found["buildId"], "7");
}

TEST_F(ThunderstoreDetection, WithoutInstalldirOrAsNotUtf8TheRowsFolderIsUsed) {
  // The manifest names no folder, so the row's "REPO" is used, while the build id is still taken
  // from the manifest.
  steam.add_manifest(library, "3241660", std::nullopt, "55");
  steam.add_game(library, "REPO", "REPO.exe");
  auto repo = detect(kRepo);
  EXPECT_EQ(repo["installed"], true);
  EXPECT_EQ(repo["installDir"], common(library, "REPO"));
  EXPECT_EQ(repo["buildId"], "55");

  // Not UTF-8: the whole manifest counts as empty, so no build id either.
  put(library / "steamapps" / "appmanifest_1966720.acf",
      std::string("\"AppState\"\n{\n\t\"installdir\"\t\t\"Lethal Caf\xe9\"\n\t\"buildid\"\t\t\"9\"\n}\n"));
  // The byte E9 opens a longer UTF-8 sequence but a quote follows it, which makes the text
  // invalid. The folder made here is the row's name, so finding it shows that "Lethal Caf..." was
  // not used.
  steam.add_game(library, "Lethal Company", "Lethal Company.exe");
  auto lc = detect(kLethalCompany);
  EXPECT_EQ(lc["installed"], true);
  EXPECT_EQ(lc["installDir"], common(library, "Lethal Company"));
  EXPECT_TRUE(lc["buildId"].is_null());
}

TEST_F(ThunderstoreDetection, AFolderNamedLikeTheExecutableCounts) {
  steam.add_manifest(library, "2881650", "Content Warning", std::nullopt);
  // A folder is made under the executable's name: detection asks whether the path exists, not
  // whether it is a regular file.
  stdfs::create_directories(library / "steamapps" / "common" / "Content Warning" / "Content Warning.exe");
  auto found = detect(kContentWarning);
  EXPECT_EQ(found["installed"], true);
  EXPECT_FALSE(found["executablePath"].is_null());
}

TEST_F(ThunderstoreDetection, AFlatpakSteamIsFound) {
  // The fixture's Steam is still there but has no manifest for this game, so the search has to go
  // on to the Flatpak root.
  auto flatpak = root() / "home" / ".var" / "app" / "com.valvesoftware.Steam" / ".local" / "share" / "Steam";
  FakeSteam other(flatpak);
  other.add_manifest(flatpak, "1966720", "Lethal Company", "3");
  auto exe = other.add_game(flatpak, "Lethal Company", "Lethal Company.exe");
  auto found = detect(kLethalCompany);
  EXPECT_EQ(found["executablePath"], exe.string());
}

}  // namespace
}  // namespace kelvo::thunderstore
