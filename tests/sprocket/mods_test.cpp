// The Mods folder of Sprocket: the list, an import through the quarantine
// and the scanner, turning mods on and off, removing one file, opening the
// folders, and the names that are refused.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/hash.hpp"
#include "platform/desktop.hpp"
#include "platform/file_checks.hpp"
#include "sprocket_world.hpp"
#include "support/copy_leftovers.hpp"
#include "support/files.hpp"

namespace kelvo::sprocket {
namespace {

using ::kelvo::testing::mz_file;
using ::kelvo::testing::names_in;
using ::kelvo::testing::put;
using ::kelvo::testing::slurp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Exercises the commands that work on the game's Mods folder and checks both their replies and
// what is left on disk. An import passes through quarantine and the scanner before it reaches the
// folder, while enabling, disabling and removing act on a file already there. Every test but the
// first calls `install_game` first, because without the game the list is empty and changes are
// refused. File names are the only identity a mod has, so a test must use the current name after
// each rename.
class SprocketMods : public testing::SprocketTest {
 protected:
  // Flattens each entry to one string in the order of the reply, so a single comparison covers
  // sorting, state and display name: a disabled "A.dll.disabled" becomes "A.dll.disabled off A".
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    const auto listed = *invoke("list_sprocket_mods");
    for (const auto& m : listed)
      out.push_back(m["fileName"].get<std::string>() + (m["enabled"] ? " on " : " off ") +
                    m["displayName"].get<std::string>());
    return out;
  }
};

TEST_F(SprocketMods, WithoutTheGameTheListIsEmptyAndEveryChangeIsRefused) {
  // Listing succeeds with nothing in it, so the window can ask without a game; the commands that
  // change or open something fail.
  EXPECT_THAT(*invoke("list_sprocket_mods"), IsEmpty());
  auto source = put(root() / "Mod.dll", mz_file());
  EXPECT_EQ(invoke("import_sprocket_mod", {{"sourcePath", source.string()}}).error().message,
            "Install Sprocket through Steam first.");
  EXPECT_EQ(invoke("set_sprocket_mod_enabled", {{"fileName", "A.dll"}, {"enabled", false}}).error().message,
            "Sprocket is not installed.");
  EXPECT_EQ(invoke("remove_sprocket_mod", {{"fileName", "A.dll"}}).error().message, "Sprocket is not installed.");
  EXPECT_EQ(invoke("open_sprocket_path", {{"section", "mods"}}).error().message, "Sprocket is not installed.");
}

TEST_F(SprocketMods, TheListHoldsOnlyModFilesSortedByDisplayName) {
  install_game();
  mod("b.dll");
  mod("A.dll.disabled");
  mod("FOO.DLL");
  mod("Two.dll.dll");
  put(mods_dir() / "readme.txt");
  stdfs::create_directories(mods_dir() / "x.dll");
  // The order ignores case: by bytes, "b" would come last. The display name loses ".disabled" and
  // repeated ".dll" endings, but only in lower case, so "FOO.DLL" keeps its ending although it
  // counts as a mod. The text file and the folder are left out.
  EXPECT_THAT(listed(), ElementsAre("A.dll.disabled off A", "b.dll on b", "FOO.DLL on FOO.DLL", "Two.dll.dll on Two"));
  auto first = (*invoke("list_sprocket_mods"))[0];
  EXPECT_EQ(first["path"], (mods_dir() / "A.dll.disabled").string());
  EXPECT_EQ(first["sizeBytes"], mz_file().size());
}

TEST_F(SprocketMods, TheListSweepsWhatAKilledCopyLeftAndNothingElse) {
  install_game();
  mod("b.dll");
  const auto planted = kelvo::testing::plant_copy_leftovers(mods_dir());
  // The listing itself does the sweep, so it has to run before the checks below. Of the three
  // planted files only the killed copy's goes; the other two stay on disk but are not listed as
  // mods.
  EXPECT_THAT(listed(), ElementsAre("b.dll on b"));
  EXPECT_FALSE(stdfs::exists(planted.killed));
  EXPECT_TRUE(stdfs::exists(planted.copying));
  EXPECT_TRUE(stdfs::exists(planted.players));
}

TEST_F(SprocketMods, AnImportIsScannedInQuarantineAndACleanCopyReplacesTheOldMod) {
  install_game();
  put(mods_dir() / "Mod.DLL", mz_file("old"));
  auto source = put(root() / "Downloads" / "Mod.DLL", mz_file("new"));
  ASSERT_TRUE(invoke("import_sprocket_mod", {{"sourcePath", source.string()}}).has_value());
  EXPECT_EQ(slurp(mods_dir() / "Mod.DLL"), mz_file("new"));
  EXPECT_THAT(listed(), ElementsAre("Mod.DLL on Mod.DLL"));
  // A clean import leaves nothing behind in quarantine.
  EXPECT_THAT(names_in(quarantine()), IsEmpty());

  auto threat = put(root() / "Downloads" / "Evil.dll", mz_file(testing::kThreatWord));
  auto refused = invoke("import_sprocket_mod", {{"sourcePath", threat.string()}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message, ::testing::StartsWith("Security scan blocked this file: "));
  EXPECT_THAT(names_in(mods_dir()), ElementsAre("Mod.DLL"));
  // A blocked file stays in quarantine under a name built from its SHA-256, so the name depends on
  // the content and not on what the player called it. The mod already installed is untouched.
  EXPECT_THAT(names_in(quarantine()), ElementsAre("blocked-" + *platform::hash_file_sha256(threat) + ".dll"));

  // One file has DLL content under a wrong extension, the other the right extension without DLL
  // content: both must hold. The loop accepts either message for either file.
  for (const auto& bad : {put(root() / "notes.txt", mz_file()), put(root() / "Plain.dll", "not a dll")}) {
    auto r = invoke("import_sprocket_mod", {{"sourcePath", bad.string()}});
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message == "Choose a valid .dll mod file." ||
                r.error().message == "The selected file is not a valid Windows DLL.")
        << r.error().message;
  }
}

TEST_F(SprocketMods, TurningModsOffAndOnRenamesAndRemovingUnlinksOneFile) {
  install_game();
  mod("A.dll");
  ASSERT_TRUE(invoke("set_sprocket_mod_enabled", {{"fileName", "A.dll"}, {"enabled", false}}).has_value());
  EXPECT_THAT(names_in(mods_dir()), ElementsAre("A.dll.disabled"));
  // The name given must be the one on disk now, with ".disabled"; turning the mod on strips that
  // ending again.
  ASSERT_TRUE(invoke("set_sprocket_mod_enabled", {{"fileName", "A.dll.disabled"}, {"enabled", true}}).has_value());
  EXPECT_THAT(names_in(mods_dir()), ElementsAre("A.dll"));
  EXPECT_EQ(invoke("set_sprocket_mod_enabled", {{"fileName", "Gone.dll"}, {"enabled", true}}).error().message,
            "The selected mod no longer exists.");

  // Names that reach outside the folder, or a folder, are never touched.
  put(game_dir() / "Keep.dll");
  stdfs::create_directories(mods_dir() / "Folder.dll" / "inner");
  // The length of 7 keeps the zero byte and the "x" after it. `A.dll` exists at this point, so a
  // name cut at the zero byte would hit a real mod.
  for (const std::string& bad :
       std::vector<std::string>{"", " ", ".", "..", "../Keep.dll", "..\\Keep.dll", std::string("A.dll\0x", 7)}) {
    EXPECT_EQ(invoke("remove_sprocket_mod", {{"fileName", bad}}).error().message, "The file name is not valid.");
    EXPECT_EQ(invoke("set_sprocket_mod_enabled", {{"fileName", bad}, {"enabled", false}}).error().message,
              "The file name is not valid.");
  }
  // The name itself is valid, so the refusal comes from the removal step, and the folder's content
  // must survive it.
  EXPECT_THAT(invoke("remove_sprocket_mod", {{"fileName", "Folder.dll"}}).error().message,
              ::testing::StartsWith("Could not remove mod: "));
  EXPECT_TRUE(stdfs::exists(mods_dir() / "Folder.dll" / "inner"));
  ASSERT_TRUE(invoke("remove_sprocket_mod", {{"fileName", "A.dll"}}).has_value());
  EXPECT_THAT(names_in(mods_dir()), ElementsAre("Folder.dll"));
  EXPECT_TRUE(stdfs::exists(game_dir() / "Keep.dll"));
}

TEST_F(SprocketMods, OpeningAFolderCreatesItAndAnyOtherSectionIsTheFactionsFolder) {
  install_game();
  std::vector<std::string> opened;
  // Records each address instead of opening it on the desktop. The opener is global and refers to
  // the local `opened`, so it is reset before that vector goes away.
  platform::set_opener_for_testing([&](const std::string& uri) {
    opened.push_back(uri);
    return ok();
  });
  for (const char* section : {"blueprints", "", "mods", "backups"})
    ASSERT_TRUE(invoke("open_sprocket_path", {{"section", section}}).has_value()) << section;
  ASSERT_TRUE(invoke("open_sprocket_store").has_value());
  platform::set_opener_for_testing(nullptr);
  ASSERT_EQ(opened.size(), 5u);
  EXPECT_THAT(opened[0], ::testing::EndsWith("Sprocket/Factions"));
  // An empty section leads to the same place as "blueprints": the Factions folder is the fallback.
  EXPECT_EQ(opened[0], opened[1]);
  EXPECT_THAT(opened[2], ::testing::EndsWith("common/Sprocket/Mods"));
  EXPECT_THAT(opened[3], ::testing::EndsWith("sprocket/backups"));
  EXPECT_EQ(opened[4], "steam://store/1674170");
  EXPECT_TRUE(stdfs::is_directory(factions()));
  EXPECT_TRUE(stdfs::is_directory(mods_dir()));
}

}  // namespace
}  // namespace kelvo::sprocket
