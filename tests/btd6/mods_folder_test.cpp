// Finding Bloons TD 6 through Steam's libraries and the Mods folder as the
// window sees it: the detection record, the mod list with its digests and
// scan verdicts, turning mods on and off, removing one file, the file-name
// rules.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "btd6/installation.hpp"
#include "btd6/managed_runtime.hpp"
#include "btd6/mods_folder.hpp"
#include "btd6_world.hpp"
#include "core/hash.hpp"
#include "platform/desktop.hpp"
#include "support/copy_leftovers.hpp"
#include "support/files.hpp"

namespace kelvo::btd6 {
namespace {

using ::kelvo::testing::names_in;
using ::kelvo::testing::put;
using ::kelvo::testing::slurp;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Calls the BTD6 commands by name and compares their JSON answers with files laid out on disk. A
// case first builds the state it needs through the shared fixture (a Steam manifest, the game
// folder, files under mods_dir()), then invokes a command and checks the answer, the disk or both.
// Answers follow the disk at the moment of the call, so a case can change a file and ask again in
// the same world. Toggling, removing and even listing change the folder in turn.
class Btd6ModsFolder : public testing::Btd6Test {};

TEST_F(Btd6ModsFolder, NoManifestMeansNotInstalledButTheScannerAndARuntimeStillCount) {
  auto answer = invoke("detect_btd6_installation");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, json::Json::parse(R"({"installed":false,"appId":"960090","installDir":null,"executablePath":null,
    "buildId":null,"melonLoaderReady":false,"modHelperInstalled":false,"securityScannerAvailable":true,
    "securityScannerName":"ClamAV","enabledModCount":0})"));
  // version.dll and a MelonLoader directory in the runtime folder turn the loader answer to true
  // while there is still no game installed.
  put(runtime_dir() / "version.dll", "MZ");
  stdfs::create_directories(runtime_dir() / "MelonLoader");
  EXPECT_EQ((*invoke("detect_btd6_installation"))["melonLoaderReady"], true);
}

TEST_F(Btd6ModsFolder, TheGameIsFoundInTheSecondLibraryWithItsBuildAndEnabledMods) {
  install_game();
  mod("A.dll");
  mod("B.DLL");
  mod("C.dll.disabled");
  mod("btd6modhelper.DLL");
  // A directory with a mod's name must not count. A.dll, B.DLL and btd6modhelper.DLL give the 3
  // expected below; C is disabled and D.dll is no file.
  stdfs::create_directories(mods_dir() / "D.dll");
  auto answer = *invoke("detect_btd6_installation");
  EXPECT_EQ(answer["installed"], true);
  EXPECT_EQ(answer["installDir"], game_dir().string());
  EXPECT_EQ(answer["executablePath"], (game_dir() / "BloonsTD6.exe").string());
  EXPECT_EQ(answer["buildId"], "15770385");
  EXPECT_EQ(answer["enabledModCount"], 3);
  EXPECT_EQ(answer["modHelperInstalled"], true);
  EXPECT_EQ(answer["melonLoaderReady"], false);
}

TEST_F(Btd6ModsFolder, AManifestWithoutInstallDirUsesTheDefaultFolderAndAMissingExecutableIsNotInstalled) {
  steam.add_manifest(library, "960090", std::nullopt, std::nullopt);
  auto answer = *invoke("detect_btd6_installation");
  EXPECT_EQ(answer["installed"], false);
  // The folder is still reported although the game counts as not installed, so installDir alone
  // does not prove that there is an executable.
  EXPECT_EQ(answer["installDir"], game_dir().string());
  EXPECT_EQ(answer["executablePath"], nullptr);
  EXPECT_EQ(answer["buildId"], nullptr);
  // A game folder with the proxy alone has a loader of its own.
  put(game_dir() / "version.dll", "MZ");
  EXPECT_EQ((*invoke("detect_btd6_installation"))["melonLoaderReady"], true);
}

TEST_F(Btd6ModsFolder, TheListCarriesDigestsVerdictsAndPutsTheHelperFirst) {
  install_game();
  auto alpha = mod("Alpha.dll", "alpha");
  mod("beta.DLL");
  mod("Gamma.dll.disabled");
  mod("Btd6ModHelper.dll");
  // Neither this text file nor the directory X.dll may show up in the list, which leaves four
  // entries out of six names.
  put(mods_dir() / "readme.txt", "hello");
  stdfs::create_directories(mods_dir() / "X.dll");
  // A scan record is stored under the SHA-256 of the mod's bytes, not under its name, so the
  // digest has to be taken from the file as written.
  const std::string digest = *hash::file_hex_digest(hash::Algorithm::sha256, alpha);
  put(data() / "security" / "btd6-scans" / (digest + ".json"),
      json::to_pretty({{"sha256", digest}, {"scannedAt", 1}, {"engine", "e"}, {"riskSignals", {"Network download reference"}}}));

  auto list = *invoke("list_btd6_mods");
  ASSERT_EQ(list.size(), 4u);
  std::vector<std::string> names;
  for (const auto& e : list) names.push_back(e["fileName"]);
  // After the helper the names follow in byte order, where capitals sort before small letters:
  // "Gamma" comes before "beta".
  EXPECT_THAT(names, ElementsAre("Btd6ModHelper.dll", "Alpha.dll", "Gamma.dll.disabled", "beta.DLL"));
  EXPECT_EQ(list[0]["required"], true);
  EXPECT_EQ(list[1], json::Json({{"fileName", "Alpha.dll"}, {"displayName", "Alpha"}, {"path", alpha.string()},
                                 {"enabled", true}, {"required", false}, {"sizeBytes", stdfs::file_size(alpha)},
                                 {"sha256", digest}, {"scanStatus", "passed"},
                                 {"riskSignals", {"Network download reference"}}}));
  EXPECT_EQ(list[2]["displayName"], "Gamma");
  EXPECT_EQ(list[2]["enabled"], false);
  EXPECT_EQ(list[3]["displayName"], "beta.DLL");  // the suffix removal is case-sensitive
  EXPECT_EQ(list[3]["scanStatus"], "unscanned");

  // Changed after its scan: unscanned again, although the old record stays.
  put(alpha, testing::mz_file("changed"));
  // New bytes give a new digest, and no record carries that one. The verdict and its risk signals
  // disappear together.
  auto again = *invoke("list_btd6_mods");
  EXPECT_EQ(again[1]["scanStatus"], "unscanned");
  EXPECT_EQ(again[1]["riskSignals"], json::Json::array());
}

TEST_F(Btd6ModsFolder, TheListSweepsWhatAKilledCopyLeftAndNothingElse) {
  install_game();
  mod("Btd6ModHelper.dll");
  const auto planted = kelvo::testing::plant_copy_leftovers(mods_dir());
  // Listing also cleans the folder: one of the three planted files is deleted, and the two that
  // stay are not counted as mods, so only the helper is listed.
  EXPECT_EQ(invoke("list_btd6_mods")->size(), 1u);
  EXPECT_FALSE(stdfs::exists(planted.killed));
  EXPECT_TRUE(stdfs::exists(planted.copying));
  EXPECT_TRUE(stdfs::exists(planted.players));
}

TEST_F(Btd6ModsFolder, TogglingRenamesAndTheHelperCannotBeTurnedOffOrRemoved) {
  install_game();
  mod("Foo.dll");
  mod("btd6modhelper.dll");
  ASSERT_TRUE(invoke("set_btd6_mod_enabled", {{"fileName", "Foo.dll"}, {"enabled", false}}).has_value());
  EXPECT_TRUE(stdfs::exists(mods_dir() / "Foo.dll.disabled"));
  ASSERT_TRUE(invoke("set_btd6_mod_enabled", {{"fileName", "Foo.dll.disabled"}, {"enabled", true}}).has_value());
  EXPECT_TRUE(stdfs::exists(mods_dir() / "Foo.dll"));
  // Asking for the state a mod already has succeeds, so a repeated click does no harm.
  EXPECT_TRUE(invoke("set_btd6_mod_enabled", {{"fileName", "Foo.dll"}, {"enabled", true}}).has_value());

  // The helper is recognised whatever the case of its name; here it is all small letters.
  EXPECT_EQ(invoke("set_btd6_mod_enabled", {{"fileName", "btd6modhelper.dll"}, {"enabled", false}}).error().message,
            "BTD6 Mod Helper is required while community mods are enabled.");
  // Only turning the helper off is refused. Turning it on is accepted.
  EXPECT_TRUE(invoke("set_btd6_mod_enabled", {{"fileName", "btd6modhelper.dll"}, {"enabled", true}}).has_value());
  // No file of this name was created, so the refusal rests on the name and comes ahead of any
  // complaint about a missing file.
  EXPECT_EQ(invoke("remove_btd6_mod", {{"fileName", "Btd6ModHelper.dll.disabled"}}).error().message,
            "Use Repair runtime to replace the required BTD6 Mod Helper.");
  EXPECT_EQ(invoke("set_btd6_mod_enabled", {{"fileName", "Gone.dll"}, {"enabled", true}}).error().message,
            "The selected mod no longer exists.");
}

TEST_F(Btd6ModsFolder, TurningOnARetiredPerformanceBuildIsRefused) {
  install_game();
  put(mods_dir() / "KelvoPerformance.dll.disabled", "MZ Kelvo Performance 1.0.1 retired stand-in build\n");
  EXPECT_EQ(invoke("set_btd6_mod_enabled", {{"fileName", "KelvoPerformance.dll.disabled"}, {"enabled", true}})
                .error()
                .message,
            "This Kelvo Performance binary was retired after map-loading crashes. Remove it and install Kelvo "
            "Performance 1.0.3 or newer. Kelvo blocked the old DLL before loading it.");
  // A refused build keeps its disabled name, so the loader does not pick it up as an enabled mod.
  EXPECT_TRUE(stdfs::exists(mods_dir() / "KelvoPerformance.dll.disabled"));
}

TEST_F(Btd6ModsFolder, RemovingUnlinksOneFileAndNeverAFolder) {
  install_game();
  mod("Foo.dll");
  // Pack.dll is a folder here. Its name passes the file-name rules, so it is the removal itself
  // that has to fail, without descending into the folder.
  put(mods_dir() / "Pack.dll" / "inner.dll", "MZ");
  ASSERT_TRUE(invoke("remove_btd6_mod", {{"fileName", "Foo.dll"}}).has_value());
  EXPECT_FALSE(stdfs::exists(mods_dir() / "Foo.dll"));
  auto folder = invoke("remove_btd6_mod", {{"fileName", "Pack.dll"}});
  ASSERT_FALSE(folder.has_value());
  EXPECT_TRUE(folder.error().message.starts_with("The mod could not be removed: ")) << folder.error().message;
  EXPECT_TRUE(stdfs::exists(mods_dir() / "Pack.dll" / "inner.dll"));
  // Removing a missing file is an error with the same prefix, whereas toggling one has a message
  // of its own.
  EXPECT_TRUE(invoke("remove_btd6_mod", {{"fileName", "Gone.dll"}}).error().message.starts_with(
      "The mod could not be removed: "));
}

TEST_F(Btd6ModsFolder, BadNamesAreRefusedBeforeAMissingGame) {
  // The length 3 keeps the NUL inside the last name; built from the bare literal, the string would
  // end after "a" and test nothing. The others cover blank names, both kinds of separator, the dot
  // names and a drive prefix.
  for (const std::string& name : std::vector<std::string>{"", "   ", "sub/Foo.dll", "sub\\Foo.dll", ".", "..", "C:Foo.dll",
                                                         std::string("a\0b", 3)}) {
    EXPECT_EQ(invoke("remove_btd6_mod", {{"fileName", name}}).error().message, "The mod file name is invalid.") << name;
    EXPECT_EQ(invoke("set_btd6_mod_enabled", {{"fileName", name}, {"enabled", true}}).error().message,
              "The mod file name is invalid.")
        << name;
  }
  // A valid name gets as far as the search for the game, which shows that the loop's refusals came
  // before that search.
  EXPECT_EQ(invoke("remove_btd6_mod", {{"fileName", "Foo.dll"}}).error().message, "Bloons TD 6 is not installed.");
  // Listing without a game is an empty list, not an error.
  EXPECT_EQ(*invoke("list_btd6_mods"), json::Json::array());
  // Blanks around a name are kept, since they belong to the file's real name; only a name made of
  // nothing else is refused.
  EXPECT_EQ(validate_mod_file_name(" Foo.dll").value(), " Foo.dll");
}

TEST_F(Btd6ModsFolder, TheHelperNameRuleStripsEveryDisabledSuffix) {
  EXPECT_TRUE(is_mod_helper_file_name("BTD6MODHELPER.DLL.disabled"));
  // The suffix is stripped repeatedly: two rounds lead from "Btd6ModHelper.dll.disabled.disabled"
  // to the bare helper name.
  EXPECT_TRUE(is_mod_helper_file_name("Btd6ModHelper.dll.disabled.disabled"));
  EXPECT_FALSE(is_mod_helper_file_name("Btd6ModHelper.dll.bak"));
  EXPECT_FALSE(is_mod_helper_file_name("XBtd6ModHelper.dll"));
}

TEST_F(Btd6ModsFolder, OpeningTheModsSectionCreatesAndOpensIt) {
  install_game();
  std::vector<std::string> opened;
  // The opener records the address instead of starting a program. It refers to the local vector,
  // so it must not stay installed after this test.
  platform::set_opener_for_testing([&](const std::string& uri) {
    opened.push_back(uri);
    return ok();
  });
  EXPECT_TRUE(invoke("open_btd6_path", {{"section", "mods"}}).has_value());
  EXPECT_TRUE(stdfs::is_directory(mods_dir()));
  // The section name is case-sensitive: "Mods" is accepted but opens the game folder, as the
  // second recorded address shows.
  EXPECT_TRUE(invoke("open_btd6_path", {{"section", "Mods"}}).has_value());
  EXPECT_TRUE(invoke("open_btd6_store").has_value());
  // Reset ahead of the assertion below, which leaves the test at once when it fails.
  platform::set_opener_for_testing(nullptr);
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_TRUE(opened[0].ends_with("/BloonsTD6/Mods")) << opened[0];
  EXPECT_TRUE(opened[1].ends_with("/BloonsTD6")) << opened[1];
  EXPECT_EQ(opened[2], "steam://store/960090");
}

}  // namespace
}  // namespace kelvo::btd6
