// Finding Sprocket through Steam's libraries, the player's data folder in the
// game's Proton prefix (else the setting, else the home folder), the managed
// runtime's state, and the mods folder as the window sees it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/desktop.hpp"
#include "sprocket/installation.hpp"
#include "sprocket_world.hpp"
#include "support/files.hpp"

namespace kelvo::sprocket {
namespace {

using ::kelvo::testing::names_in;
using ::kelvo::testing::put;
using ::kelvo::testing::slurp;
using ::testing::ElementsAre;

// Runs the detection command, the data-folder lookup and the name check, and compares their
// answers with what a private home and a fake Steam library hold. The fixture adds nothing of its
// own: the base class supplies the paths, the fake Steam, the environment and `invoke`. A test
// starts with no game installed and puts in place only what its case needs, so the order of the
// steps inside a test matters. The name check touches no files and therefore runs without the
// fixture.
class SprocketInstallationTest : public testing::SprocketTest {};

TEST_F(SprocketInstallationTest, NoManifestMeansNotInstalledWithTheDataFolderInTheHome) {
  auto answer = invoke("detect_sprocket_installation");
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  const auto home_data = root() / "home" / "Documents" / "My Games" / "Sprocket";
  // The whole object is compared, so an added or lost key fails as well as a wrong value. The path
  // goes through `dump()` to be quoted and escaped as JSON.
  EXPECT_EQ(*answer, json::Json::parse(R"({"installed": false, "appId": "1674170", "installDir": null,
    "executablePath": null, "steamLibrary": null, "buildId": null, "dataDir": )" +
                                       json::Json(home_data.string()).dump() + R"(, "melonLoaderInstalled": false,
    "kelvoRuntimeInstalled": false, "kelvoRuntimeVersion": null, "securityScannerAvailable": true,
    "scannerName": "StandIn"})"));
}

TEST_F(SprocketInstallationTest, TheSecondLibraryHoldsTheGameAndItsPrefixHoldsTheData) {
  install_game();
  // A plain file, not a folder: detection asks only whether something of that name exists.
  put(game_dir() / "MelonLoader", "a file of that name counts");
  auto answer = *invoke("detect_sprocket_installation");
  EXPECT_EQ(answer["installed"], true);
  EXPECT_EQ(answer["installDir"], game_dir().string());
  EXPECT_EQ(answer["executablePath"], (game_dir() / "Sprocket.exe").string());
  EXPECT_EQ(answer["steamLibrary"], library.string());
  EXPECT_EQ(answer["buildId"], "14850130");
  EXPECT_EQ(answer["dataDir"], data_dir().string());
  EXPECT_EQ(answer["melonLoaderInstalled"], true);
}

TEST_F(SprocketInstallationTest, AManifestWithoutValuesUsesTheDefaultFolderAndAMissingExecutableIsNotInstalled) {
  // The two empty values are the folder name and the build id. The folder falls back to the usual
  // one, but no executable was put there, so the library and folder are reported while `installed`
  // stays false.
  steam.add_manifest(library, "1674170", std::nullopt, std::nullopt);
  auto answer = *invoke("detect_sprocket_installation");
  EXPECT_EQ(answer["installed"], false);
  EXPECT_EQ(answer["installDir"], game_dir().string());
  EXPECT_EQ(answer["executablePath"], nullptr);
  EXPECT_EQ(answer["steamLibrary"], library.string());
  EXPECT_EQ(answer["buildId"], nullptr);
}

TEST_F(SprocketInstallationTest, TheDataFolderComesFromThePrefixThenTheSettingThenTheHome) {
  const auto home = root() / "home";
  const auto plain = home / "Documents" / "My Games" / "Sprocket";
  const auto onedrive = home / "OneDrive" / "Documents" / "My Games" / "Sprocket";
  auto data_dir_now = [&] { return find_sprocket_data_dir(app()); };
  // None of the candidates exists yet, and the plain home path is still the answer. The OneDrive
  // folder wins only while it exists and the plain one does not.
  EXPECT_EQ(data_dir_now(), plain);
  stdfs::create_directories(onedrive);
  EXPECT_EQ(data_dir_now(), onedrive);
  stdfs::create_directories(plain);
  EXPECT_EQ(data_dir_now(), plain);

  // This folder is never created: a configured path is taken as given.
  env.set("KELVO_SPROCKET_DATA_DIR", (root() / "wine-data").string());
  EXPECT_EQ(data_dir_now(), root() / "wine-data");
  env.unset("KELVO_SPROCKET_DATA_DIR");
  put(data() / "kelvo-settings.json", R"({"sprocketDataDir": ")" + (root() / "set-data").string() + R"("})");
  EXPECT_EQ(data_dir_now(), root() / "set-data");

  // A prefix in any library wins over both.
  stdfs::create_directories(library / "steamapps" / "compatdata" / "1674170" / "pfx");
  // The setting and both home folders are still in place here, and only `pfx` was made, so the
  // prefix alone decides.
  EXPECT_EQ(data_dir_now(), data_dir());
}

TEST_F(SprocketInstallationTest, TheRuntimeCountsWhenItsMarkerNamesThePinAndItsBridgeIsThere) {
  auto runtime = [&] { return (*invoke("detect_sprocket_installation"))["kelvoRuntimeVersion"]; };
  put(runtime_dir() / "version.dll", "MZ");
  stdfs::create_directories(runtime_dir() / "MelonLoader");
  put(runtime_dir() / "kelvo-runtime.json",
      R"({"version": "0.7.2", "sourceUrl": "https://x", "archiveSha256": "ab", "installedAt": 1})");
  // The bridge and the loader folder are present, but the marker says 0.7.2, so no version is
  // reported. Changing only that to 0.7.3 makes the runtime count.
  EXPECT_EQ(runtime(), nullptr);
  put(runtime_dir() / "kelvo-runtime.json",
      R"({"version": "0.7.3", "sourceUrl": "https://x", "archiveSha256": "ab", "installedAt": 1})");
  EXPECT_EQ(runtime(), "0.7.3");
  EXPECT_EQ((*invoke("detect_sprocket_installation"))["kelvoRuntimeInstalled"], true);
  // The marker still names 0.7.3; without `version.dll` that is not enough.
  stdfs::remove(runtime_dir() / "version.dll");
  EXPECT_EQ(runtime(), nullptr);
}

TEST(SprocketNames, OnlyOnePlainEntryOfAFolderIsAValidName) {
  // The explicit length of 3 keeps the zero byte inside the name; from the bare literal the view
  // would end at "a".
  for (std::string_view bad : std::vector<std::string_view>{"", "  ", ".", "..", "a/b", "a\\b", "C:", std::string_view("a\0b", 3)}) {
    auto r = validate_file_name_component(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message, "The file name is not valid.");
  }
  // "..x" passes because only the exact names "." and ".." are refused, not leading dots.
  for (std::string_view good : {"A.dll", "backup-100", "x.dll.disabled", "..x"})
    EXPECT_TRUE(validate_file_name_component(good).has_value()) << good;
}

}  // namespace
}  // namespace kelvo::sprocket
