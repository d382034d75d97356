// Steam discovery over fake Steam installations in a private home: the
// roots of a Linux desktop, the library lists, app manifests, and the real
// files Steam clients and steamcmd wrote.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "steam/libraries.hpp"
#include "support/fake_steam.hpp"
#include "support/files.hpp"
#include "support/realdata.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::steam {
namespace {

namespace stdfs = std::filesystem;
using ::kelvo::testing::FakeSteam;
using ::kelvo::testing::put;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class SteamLibraries : public ::testing::Test {
 protected:
  // A root configured in the caller's environment would be searched before the ones a test sets
  // up, so it is cleared for every test.
  SteamLibraries() { env.unset("KELVO_STEAM_ROOT"); }
  stdfs::path home() const { return home_.root() / "home"; }
  testing::TempHome home_;
  testing::ScopedEnv env;
};

TEST_F(SteamLibraries, NoSteamAnywhereGivesNoLibraries) {
  EXPECT_THAT(steam_root_folders(), IsEmpty());
  EXPECT_THAT(list_steam_library_folders(), IsEmpty());
}

TEST_F(SteamLibraries, LinkedRootsCountOnceAndLibrariesFollowInFileOrder) {
  auto root = home() / ".local" / "share" / "Steam";
  FakeSteam steam(root);
  stdfs::create_directories(home() / ".steam");
  // Together with the folder itself, three paths now lead to one installation.
  stdfs::create_directory_symlink(root, home() / ".steam" / "steam");
  stdfs::create_directory_symlink(root, home() / ".steam" / "root");
  auto games = home_.root() / "disks" / "games" / "SteamLibrary";
  auto more = home_.root() / "disks" / "more";
  steam.add_library(games);
  steam.add_library(more, /*in_config=*/true);

  // ~/.steam/steam comes first and stands for the folder it links to.
  EXPECT_THAT(steam_root_folders(), ElementsAre(home() / ".steam" / "steam"));
  // The root is reported by the path it was found under, the link, and not by the folder behind
  // it. Both added libraries follow, whichever way they were registered.
  EXPECT_THAT(list_steam_library_folders(), ElementsAre(home() / ".steam" / "steam", games, more));
}

TEST_F(SteamLibraries, FlatpakAndSnapRootsAreFound) {
  auto flatpak = home() / ".var" / "app" / "com.valvesoftware.Steam" / ".local" / "share" / "Steam";
  auto snap = home() / "snap" / "steam" / "common" / ".local" / "share" / "Steam";
  FakeSteam a(flatpak);
  FakeSteam b(snap);
  EXPECT_THAT(steam_root_folders(), ElementsAre(flatpak, snap));
}

// The configured root is searched in addition to the usual places and does not replace them: the
// one below the data home still follows it.
TEST_F(SteamLibraries, ConfiguredRootComesFirstAndXdgDataHomeIsLooked) {
  auto xdg = home_.data_home() / "Steam";
  FakeSteam a(xdg);
  auto elsewhere = home_.root() / "opt" / "steam";
  FakeSteam b(elsewhere);
  env.set("KELVO_STEAM_ROOT", elsewhere.string());
  EXPECT_THAT(steam_root_folders(), ElementsAre(elsewhere, xdg));
}

TEST_F(SteamLibraries, AnUnreadableLibraryListDropsOnlyItsLibraries) {
  auto root = home() / ".local" / "share" / "Steam";
  FakeSteam steam(root);
  steam.add_library(home_.root() / "lib");
  // Overwrites the list that add_library prepared. The byte 0xFF cannot occur in UTF-8, so the
  // whole list is dropped, while the root stays because it is found without the list.
  put(root / "steamapps" / "libraryfolders.vdf", std::string("\"libraryfolders\" { \"0\" { \"path\" \"/x\xff\" } }"));
  EXPECT_THAT(list_steam_library_folders(), ElementsAre(root));
}

TEST(SteamLibraryList, ReadsPathLinesOnly) {
  // Lines are judged one by one, without regard to the braces around them. The key must be exactly
  // "path" in small letters, which rules out "Path" and "paths", and a key without a value is
  // skipped. Windows line ends and a wide Unicode space before the key are accepted.
  const char* text =
      "\"libraryfolders\"\r\n{\r\n"
      "  \"0\" { }\r\n"
      "\t\"path\"\t\t\"D:\\\\Games\\\\SteamLibrary\"\r\n"
      "\t\"Path\"\t\t\"/wrong/case\"\n"
      "\t\"paths\"\t\t\"/longer/key\"\n"
      "\t\"path\"\n"
      "\t\"path\"\t\t\"\"\n"
      "\u3000\"path\"  \"/after/unicode/space\"\n";
  // Doubled backslashes become single ones. An empty value is kept as an empty path here, so
  // callers of the parser must expect one.
  EXPECT_THAT(parse_library_folder_paths(text), ElementsAre("D:\\Games\\SteamLibrary", "", "/after/unicode/space"));
}

// A library list written by something other than Steam may name tens of
// thousands of folders (repeats included): only its first entries are used,
// the repeats still count once, and the player is told on the log.
TEST_F(SteamLibraries, AHugeLibraryListIsCutToItsFirstEntries) {
  auto root = home() / ".local" / "share" / "Steam";
  FakeSteam steam(root);
  std::string text = "\"libraryfolders\"\n{\n";
  for (int i = 0; i < 30'000; ++i) {
    // An odd number is written as the even one before it (0, 0, 2, 2, 4, 4), so the 30,000 lines
    // name 15,000 folders, each twice in a row.
    text += "\t\"path\"\t\t\"" + (home_.root() / "lib" / std::to_string(i % 2 == 0 ? i : i - 1)).string() + "\"\n";
  }
  text += "}\n";
  put(root / "steamapps" / "libraryfolders.vdf", text);
  ::testing::internal::CaptureStderr();
  // Standard error is captured around this one call, so the log holds only what the listing wrote.
  const auto libraries = list_steam_library_folders();
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The root, then the first 1,000 entries: 500 folders, each written twice.
  ASSERT_EQ(libraries.size(), 1u + kMaxLibraryListEntries / 2);
  EXPECT_EQ(libraries[0], root);
  EXPECT_EQ(libraries[1], home_.root() / "lib" / "0");
  // Entries 998 and 999 are the last ones used and both name folder 998, hence the limit minus
  // two.
  EXPECT_EQ(libraries.back(), home_.root() / "lib" / std::to_string(kMaxLibraryListEntries - 2));
  EXPECT_THAT(log, ::testing::HasSubstr("names more than 1000 folders; only the first 1000 are searched."));

  bool capped = false;
  // The parser itself keeps repeats and returns all 1,000 entries; they are merged only when the
  // libraries are listed.
  EXPECT_EQ(parse_library_folder_paths(text, &capped).size(), kMaxLibraryListEntries);
  EXPECT_TRUE(capped);
  // The flag still holds true from the call before, so this shows that the parser also clears it
  // when a list is short enough.
  parse_library_folder_paths("\"path\" \"/one\"\n", &capped);
  EXPECT_FALSE(capped);
}

// The key is compared with its case, so "InstallDir" is passed over although it stands first, and
// the second "installdir" is ignored.
TEST(SteamAcfValue, FirstLineWithTheExactKeyWins) {
  const char* text =
      "\"AppState\"\n{\n"
      "\t\"InstallDir\"\t\t\"Wrong\"\n"
      "\t\"installdir\"\t\t\"BloonsTD6\"\n"
      "\t\"installdir\"\t\t\"Second\"\n"
      "\t\"buildid\"\t\t\"\"\n"
      "\t\"name\"\n"
      "}\n";
  EXPECT_EQ(find_acf_value(text, "installdir"), "BloonsTD6");
  // An empty value is an answer, while a key without a value counts as absent, like a key that is
  // not there.
  EXPECT_EQ(find_acf_value(text, "buildid"), "");
  EXPECT_EQ(find_acf_value(text, "name"), std::nullopt);
  EXPECT_EQ(find_acf_value(text, "missing"), std::nullopt);
}

TEST(SteamText, NotUtf8OrTooLargeReadsAsEmpty) {
  testing::TempDir dir;
  // The lone byte 0xE9 is an accented letter in Latin-1 but not valid UTF-8. The good file below
  // writes the same letter as two bytes and keeps them unchanged.
  auto bad = dir.write("bad.acf", std::string("\"installdir\" \"Caf\xe9\"\n"));
  EXPECT_EQ(read_steam_text(bad), "");
  EXPECT_EQ(read_steam_text(dir / "missing.acf"), "");
  // A folder in place of a file reads as empty text too, like the missing file above, so callers
  // need no separate error path.
  EXPECT_EQ(read_steam_text(dir.path()), "");
  auto good = dir.write("good.acf", "\"installdir\" \"Caf\xc3\xa9\"\n");
  EXPECT_EQ(find_acf_value(read_steam_text(good), "installdir"), "Caf\xc3\xa9");
}

TEST_F(SteamLibraries, TheFirstLibraryHoldingTheManifestWins) {
  auto root = home() / ".local" / "share" / "Steam";
  FakeSteam steam(root);
  auto second = home_.root() / "lib2";
  steam.add_library(second);
  steam.add_manifest(second, "960090", "BloonsTD6", "100");
  // The root is searched first but holds no manifest yet, so the search goes on to the second
  // library.
  auto found = find_app_manifest("960090", list_steam_library_folders());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->library, second);
  // The same app now has a manifest in both libraries, and the root wins because it comes first in
  // the list. This manifest names no folder, so the install folder below is built from the
  // fallback name.
  steam.add_manifest(root, "960090", std::nullopt, std::nullopt);
  found = find_app_manifest("960090", list_steam_library_folders());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->library, root);
  EXPECT_EQ(app_install_folder(*found, read_steam_text(found->path), "Fallback"),
            root / "steamapps" / "common" / "Fallback");
  EXPECT_FALSE(find_app_manifest("1", list_steam_library_folders()).has_value());
}

// A game's installation from its manifest: the named folder, the executable
// in it whether or not it exists, and the build; a manifest that cannot be
// read still places the game, in the fallback folder and without a build.
TEST_F(SteamLibraries, AnInstallationIsWhereItsManifestSays) {
  auto root = home() / ".local" / "share" / "Steam";
  FakeSteam steam(root);
  // The folder name differs from the fallback passed below, which shows that the manifest's name
  // is the one used.
  steam.add_manifest(root, "960090", "BloonsTD6 Beta", "15770385");
  auto found = find_app_installation("960090", list_steam_library_folders(), "BloonsTD6", "BloonsTD6.exe");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->manifest.library, root);
  EXPECT_EQ(found->folder, root / "steamapps" / "common" / "BloonsTD6 Beta");
  EXPECT_EQ(found->executable, found->folder / "BloonsTD6.exe");
  EXPECT_EQ(found->build_id, "15770385");

  // Only the first line holds the bad byte, yet the build on the second line is lost with it,
  // because a text that is not UTF-8 is dropped as a whole.
  put(found->manifest.path, std::string("\"installdir\" \"Caf\xe9\"\n\"buildid\" \"1\"\n"));
  found = find_app_installation("960090", list_steam_library_folders(), "BloonsTD6", "BloonsTD6.exe");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->folder, root / "steamapps" / "common" / "BloonsTD6");
  EXPECT_EQ(found->build_id, std::nullopt);

  EXPECT_FALSE(find_app_installation("1", list_steam_library_folders(), "X", "x.exe").has_value());
}

// The library lists and app manifests that real Steam clients and steamcmd
// wrote.
TEST(SteamRealFiles, LibraryListsAndManifestsReadAsWritten) {
  KELVO_REQUIRE_REALDATA();
  auto dir = testing::realdata_path("steam");
  auto client = parse_library_folder_paths(read_steam_text(dir / "client-windows" / "libraryfolders.vdf"));
  // Must stop the test, since front() on an empty list is undefined.
  ASSERT_FALSE(client.empty());
  EXPECT_EQ(client.front(), "C:\\Steam");
  // The literal stands for two backslashes: none of the doubled ones from the file may be left in
  // a path.
  for (const auto& p : client) EXPECT_EQ(p.find("\\\\"), std::string::npos) << p;
  // steamcmd's list has no libraries at all.
  EXPECT_THAT(parse_library_folder_paths(read_steam_text(dir / "steamcmd-dota2" / "libraryfolders.vdf")), IsEmpty());

  auto acf = read_steam_text(dir / "client-windows" / "appmanifest_2600.acf");
  EXPECT_EQ(find_acf_value(acf, "installdir"), "Vampire The Masquerade - Bloodlines");
  EXPECT_EQ(find_acf_value(acf, "buildid"), "242386");
  // Every manifest below the folder is checked, so a newly added one is covered without a change
  // here. The three keys must be present, though their values may be empty.
  for (const auto& entry : stdfs::recursive_directory_iterator(dir)) {
    if (entry.path().extension() != ".acf") continue;
    auto text = read_steam_text(entry.path());
    EXPECT_TRUE(find_acf_value(text, "appid").has_value()) << entry.path();
    EXPECT_TRUE(find_acf_value(text, "installdir").has_value()) << entry.path();
    EXPECT_TRUE(find_acf_value(text, "buildid").has_value()) << entry.path();
  }
}

}  // namespace
}  // namespace kelvo::steam
