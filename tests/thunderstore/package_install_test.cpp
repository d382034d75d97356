// One package from its address to its files: the address rules, extraction
// of crafted archives (traversal, backslashes, links, bombs, too many
// entries) and the placement in the BepInEx layout, which folds letter case
// the way the game sees the folder through Wine.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"
#include "thunderstore/package_install.hpp"

namespace kelvo::thunderstore {
namespace {

namespace stdfs = std::filesystem;
using ::kelvo::testing::FailsWith;
using ::kelvo::testing::HoldsValue;
using ::kelvo::testing::put;
using ::kelvo::testing::RawZipWriter;
using ::kelvo::testing::slurp;
using ::kelvo::testing::tree;
using ::kelvo::testing::ZipBuilder;

// Follows a package through three steps: whether its address is accepted, how its archive is
// unpacked, and where its files land in a profile. The extraction tests build archives in memory,
// some with names or contents no honest tool would write, and compare the error and what is on
// disk afterwards. The placement tests skip the archive and write the unpacked files directly,
// then compare the whole profile tree. Exact trees matter here, because a misplaced extra file
// fails a test just as a missing one does.
TEST(PackageAddresses, SiteDownloadsAndCdnArchivesOnly) {
  struct Case {
    std::string address;
    bool trusted;
  };
  // Repeated slashes count as one and the default port 443 equals no port. Queries, fragments,
  // user names and other ports are refused, and so is an escaped dot: "1.0%2E0" is not read as
  // "1.0.0". On the two archive hosts the folder and the lower-case ".zip" ending must match
  // exactly.
  const std::vector<Case> cases = {
      {"https://thunderstore.io/package/download/Owner/Mod/1.0.0/", true},
      {"https://thunderstore.io/package/download/Owner/Mod/1.0.0", true},
      {"https://thunderstore.io//package/download/Owner//Mod/1.0.0//", true},
      {"https://thunderstore.io:443/package/download/Owner/Mod/1.0.0/", true},
      {"https://thunderstore.io/package/download/Owner/Mod/1.0.0/?x", false},
      {"https://thunderstore.io/package/download/Owner/Mod/1.0.0/#x", false},
      {"https://u@thunderstore.io/package/download/Owner/Mod/1.0.0/", false},
      {"https://thunderstore.io:8443/package/download/Owner/Mod/1.0.0/", false},
      {"http://thunderstore.io/package/download/Owner/Mod/1.0.0/", false},
      {"https://thunderstore.io/package/download/Owner/Mod/1.0.0/extra/", false},
      {"https://thunderstore.io/package/download/Owner/Mod/1.0.0+x/", false},
      {"https://thunderstore.io/package/download/Owner/Mod/1.0%2E0/", false},
      {"https://thunderstore.io/package/get/Owner/Mod/1.0.0/", false},
      {"https://gcdn.thunderstore.io/live/repository/packages/Owner-Mod-1.0.0.zip", true},
      {"https://hcdn.thunderstore.io/live/repository/packages/Owner-Mod-1.0.0.zip", true},
      {"https://gcdn.thunderstore.io/live/repository/packages/Owner-Mod-1.0.0.ZIP", false},
      {"https://gcdn.thunderstore.io/live/repository/packages/Owner-Mod-1.0.0.zip?sig=1", false},
      {"https://gcdn.thunderstore.io/live/repository/icons/Owner-Mod-1.0.0.zip", false},
      {"https://example.com/live/repository/packages/Owner-Mod-1.0.0.zip", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_trusted_package_url(c.address), c.trusted) << c.address;
  // One bad entry fails the whole list: the second one has a good "Owner" and is refused for the
  // empty string beside it.
  const std::string_view safe[] = {"Owner", "Mod_2", "1.0.0-beta"};
  const std::string_view unsafe[] = {"Owner", ""};
  const std::string_view spaced[] = {"Ow ner"};
  EXPECT_TRUE(check_safe_package_ids(safe));
  EXPECT_FALSE(check_safe_package_ids(unsafe));
  EXPECT_FALSE(check_safe_package_ids(spaced));
}

// The archive lies beside the output folder, both in one temporary folder. An entry that climbed
// out by one level would therefore land in dir, where a test can look for it.
class Extraction : public ::testing::Test {
 protected:
  stdfs::path archive(const std::string& bytes) {
    const auto path = dir / "package.zip";
    put(path, bytes);
    return path;
  }
  // The output folder is not emptied between calls, so a test that extracts more than once must
  // clear it or allow for what earlier calls left.
  Status extract(const std::string& bytes, ExtractLimits limits = {}) {
    stdfs::create_directories(dir / "out");
    return extract_thunderstore_package(archive(bytes), dir / "out", limits);
  }
  testing::TempDir dir;
};

TEST_F(Extraction, BackslashesAreFoldersAndDotPartsAreKept) {
  // The first name uses backslashes as its only separators, the second begins with a "." part that
  // adds no folder, and the third ends in a slash, which makes it a folder even with nothing
  // inside.
  const std::string zip = RawZipWriter()
                              .add("BepInEx\\plugins\\Foo\\Foo.dll", "dll")
                              .add("./plugins/x.dll", "x")
                              .add("config/", "")
                              .build();
  ASSERT_THAT(extract(zip), HoldsValue());
  EXPECT_EQ(slurp(dir / "out/BepInEx/plugins/Foo/Foo.dll"), "dll");
  EXPECT_EQ(slurp(dir / "out/plugins/x.dll"), "x");
  EXPECT_TRUE(stdfs::is_directory(dir / "out/config"));
}

TEST_F(Extraction, AnUnsafeNameAnywhereStopsItBeforeAnythingIsWritten) {
  // "a/../b.dll" would stay inside the output folder and is refused all the same, because a ".."
  // part is enough. Backslashes are treated as separators before the check, so "a\..\..\b.dll" is
  // caught too, and a colon is refused in the middle of a path as well as after a drive letter.
  for (std::string bad : {"../evil.dll", "/abs.dll", "C:x.dll", "a/../b.dll", "a\\..\\..\\b.dll", "\\\\server\\x.dll",
                          "plugins/a:b.dll"}) {
    SCOPED_TRACE(bad);
    stdfs::remove_all(dir / "out");
    // The harmless file comes first on purpose. If names were checked one by one during writing,
    // first.dll would already be on disk when the bad name is met.
    const std::string zip = RawZipWriter().add("first.dll", "first").add(bad, "evil").build();
    EXPECT_THAT(extract(zip), FailsWith("A Thunderstore package contains an unsafe path."));
    EXPECT_TRUE(tree(dir / "out").empty());
    // From the output folder, "../evil.dll" would end up exactly here.
    EXPECT_FALSE(stdfs::exists(dir / "evil.dll"));
  }
}

TEST_F(Extraction, LinksAndArchivesThatAreNotZipAreRefused) {
  EXPECT_THAT(extract(ZipBuilder().add("a.dll", "a").add_symlink("link", "/etc/passwd").build()),
              FailsWith("A Thunderstore package contains an unsafe symbolic link."));
  // Looks at the link itself. A plain exists would follow it and report on its target.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "out/link")));
  EXPECT_THAT(extract("this is no zip"), FailsWith("A Thunderstore package is not a readable ZIP archive."));
  // An archive with no entries is valid ZIP but falls below the allowed number of files, so the
  // count has a lower bound as well as an upper one.
  EXPECT_THAT(extract(RawZipWriter().build()), FailsWith("A Thunderstore package has an unsafe number of files."));
  // The byte 0xFF never occurs in UTF-8, which makes the name undecodable.
  EXPECT_THAT(extract(RawZipWriter().add("caf\xFF.dll", "x").build()),
              FailsWith("A Thunderstore package contains invalid file names."));
}

TEST_F(Extraction, ABombStopsAtTheByteCapWhileItIsWritten) {
  // 8 MiB of zeros is eight times the cap of 1 MiB set below, yet it compresses to almost nothing.
  const std::string zeros(8u << 20, '\0');
  const std::string zip = ZipBuilder().add("small.txt", "ok").add("bomb.bin", zeros).build();
  // Checks the premise: the archive itself is far below the cap, so only the unpacked bytes can
  // trip it.
  ASSERT_LT(zip.size(), 64u * 1024u);
  const std::uint64_t cap = 1u << 20;
  // The entry limit keeps its normal value, so the two files cannot fail on their number.
  EXPECT_THAT(extract(zip, ExtractLimits{kMaxPackageEntries, cap}),
              FailsWith("A Thunderstore package is too large after extraction."));
  std::uint64_t on_disk = 0;
  // A failed extraction may leave files behind, so the test adds up what is there. If the size
  // were compared only after writing the entry, 8 MiB would be found.
  for (const auto& e : stdfs::recursive_directory_iterator(dir / "out"))
    if (e.is_regular_file()) on_disk += e.file_size();
  EXPECT_LE(on_disk, cap) << "the cap was counted after the bytes were written";
}

TEST_F(Extraction, EntryCountsAreCappedInTheListingAndWhileWriting) {
  RawZipWriter many;
  // The files are empty, so the byte cap plays no part and only their number is over the default
  // limit. The empty tree below shows that the listing was refused before writing began.
  for (int i = 0; i < 20001; ++i) many.add("f" + std::to_string(i), "");
  EXPECT_THAT(extract(many.build()), FailsWith("A Thunderstore package has an unsafe number of files."));
  EXPECT_TRUE(tree(dir / "out").empty());

  // Six files listed, twelve entries once their folders exist.
  RawZipWriter nested;
  for (int i = 0; i < 6; ++i) nested.add("d" + std::to_string(i) + "/f", "x");
  // The limit of 10 lies between the two counts. Six listed files pass the first check, so the
  // refusal must come from counting during the writing, and its message differs from the one
  // above.
  EXPECT_THAT(extract(nested.build(), ExtractLimits{10, kMaxExtractedBytes}),
              FailsWith("A Thunderstore package contains too many files."));
  // The archive before this one left nothing in the shared output folder, so all entries counted
  // here belong to the nested one.
  EXPECT_LE(tree(dir / "out").size(), 10u);
}

// Builds a package as dependency resolution would hand it over, with full_name joined by a hyphen:
// "Owner" and "Mod" give "Owner-Mod".
ResolvedPackage resolved(std::string owner, std::string name) {
  ResolvedPackage r;
  r.owner = owner;
  r.name = name;
  r.full_name = owner + "-" + name;
  r.version.version_number = "1.0.0";
  return r;
}

// Successive calls of place within a test install into the same profile, as the packages of one
// preparation do, and the counter keeps adding up across them.
class Placement : public ::testing::Test {
 protected:
  // Extracts `files` (name → content) as a package folder and places it.
  Status place(const ResolvedPackage& package, const std::vector<std::pair<std::string, std::string>>& files,
               const ThunderstoreGame& game = kLethalCompany) {
    // A new folder for each call (pkg-0, pkg-1) keeps files of an earlier package from being
    // placed again under the next one's name.
    const auto extracted = dir / ("pkg-" + std::to_string(n++));
    for (const auto& [name, content] : files) put(extracted / name, content);
    return install_package_into_profile(extracted, profile, package, game, counter);
  }
  testing::TempDir dir;
  // Built from dir, so it must be declared after it.
  ProfileTree profile{dir / "profile"};
  std::uint64_t counter = 0;
  int n = 0;
};

TEST_F(Placement, FilesGoWhereBepInExLooksForThem) {
  // Files under plugins, patchers or monomod go into a folder named after the package, while
  // config files are shared and keep their path. Below plugins the subfolder survives
  // (Foo/Foo.dll), but files from folders the layout does not know lose theirs:
  // "Assets/Sub/Bundle.bin" becomes "Owner-Mod/Bundle.bin". The ending ".MM.DLL" sends a file to
  // monomod in any letter case. README, icon and manifest are skipped only at the package's root,
  // so "docs/README.md" is kept.
  ASSERT_THAT(place(resolved("Owner", "Mod"), {{"BepInEx/plugins/Foo/Foo.dll", "1"},
                                               {"plugins/Bar.dll", "2"},
                                               {"Root.dll", "3"},
                                               {"config/Foo.cfg", "4"},
                                               {"BepInEx/config/Sub/Bar.cfg", "5"},
                                               {"Assets/Sub/Bundle.bin", "6"},
                                               {"Patch.MM.DLL", "7"},
                                               {"README.md", "skip"},
                                               {"icon.png", "skip"},
                                               {"manifest.json", "skip"},
                                               {"docs/README.md", "8"},
                                               {"BepInEx/manifest.json", "9"},
                                               {"Plugins/X.dll", "10"},
                                               {"Config/X.cfg", "11"},
                                               {"patchers/P.dll", "12"}}),
              HoldsValue());
  EXPECT_EQ(tree(dir / "profile"),
            (std::vector<std::string>{"BepInEx",
                                      "BepInEx/config",
                                      "BepInEx/config/Foo.cfg",
                                      "BepInEx/config/Sub",
                                      "BepInEx/config/Sub/Bar.cfg",
                                      "BepInEx/config/X.cfg",
                                      "BepInEx/monomod",
                                      "BepInEx/monomod/Owner-Mod",
                                      "BepInEx/monomod/Owner-Mod/Patch.MM.DLL",
                                      "BepInEx/patchers",
                                      "BepInEx/patchers/Owner-Mod",
                                      "BepInEx/patchers/Owner-Mod/P.dll",
                                      "BepInEx/plugins",
                                      "BepInEx/plugins/Owner-Mod",
                                      "BepInEx/plugins/Owner-Mod/Bar.dll",
                                      "BepInEx/plugins/Owner-Mod/Bundle.bin",
                                      "BepInEx/plugins/Owner-Mod/Foo",
                                      "BepInEx/plugins/Owner-Mod/Foo/Foo.dll",
                                      "BepInEx/plugins/Owner-Mod/README.md",
                                      "BepInEx/plugins/Owner-Mod/Root.dll",
                                      "BepInEx/plugins/Owner-Mod/X.dll",
                                      "BepInEx/plugins/Owner-Mod/manifest.json"}));
  // Fifteen files went in and three root files were skipped, leaving 12. Folders are not counted.
  EXPECT_EQ(counter, 12u);
  // A root file named config is a plugin, not the configuration folder.
  ASSERT_THAT(place(resolved("Owner", "Other"), {{"config", "c"}}), HoldsValue());
  EXPECT_EQ(slurp(dir / "profile/BepInEx/plugins/Owner-Other/config"), "c");
}

TEST_F(Placement, AnExistingFolderOfAnyCaseTakesTheFilesAsWineWouldSeeThem) {
  stdfs::create_directories(dir / "profile/BepInEx/Plugins");
  // Made after the Plugins folder exists, and used in place of the fixture's own profile, which
  // was built before it.
  ProfileTree fresh(dir / "profile");
  const auto extracted = dir / "pkg";
  // On a case-sensitive disk these are separate folders with different spellings. In the profile
  // they must come together under the existing "Plugins", since Wine would treat them as one.
  put(extracted / "plugins/a.dll", "a");
  put(extracted / "BepInEx/Plugins/b.dll", "b");
  put(extracted / "bepinex/PLUGINS/c.dll", "c");
  put(extracted / "Config/One.cfg", "1");
  put(extracted / "config/one.CFG", "2");
  ASSERT_THAT(install_package_into_profile(extracted, fresh, resolved("Owner", "Mod"), kLethalCompany, counter),
              HoldsValue());
  // No config folder existed, so it is created with the usual lower-case name even though the
  // package writes "Config". The file keeps the spelling that was placed first, One.cfg.
  EXPECT_EQ(tree(dir / "profile"), (std::vector<std::string>{"BepInEx", "BepInEx/Plugins", "BepInEx/Plugins/Owner-Mod",
                                                             "BepInEx/Plugins/Owner-Mod/a.dll",
                                                             "BepInEx/Plugins/Owner-Mod/b.dll",
                                                             "BepInEx/Plugins/Owner-Mod/c.dll", "BepInEx/config",
                                                             "BepInEx/config/One.cfg"}));
  // Two names for one file through Wine: the one placed last wins.
  EXPECT_EQ(slurp(dir / "profile/BepInEx/config/One.cfg"), "2");
}

TEST_F(Placement, TheLoaderPackGivesItsLoaderFolderToTheRoot) {
  ResolvedPackage pack = resolved("BepInEx", "BepInExPack_PEAK");
  // Everything below "BepInExPack_PEAK/" moves to the profile's root with that first part removed,
  // so winhttp.dll lies at the top. Files beside the loader folder are left out, and no folder
  // named after the package is made.
  ASSERT_THAT(place(pack, {{"BepInExPack_PEAK/winhttp.dll", "w"},
                           {"BepInExPack_PEAK/BepInEx/core/BepInEx.Preloader.dll", "p"},
                           {"icon.png", "i"},
                           {"README.md", "r"}},
                    kPeak),
              HoldsValue());
  EXPECT_EQ(tree(dir / "profile"), (std::vector<std::string>{"BepInEx", "BepInEx/core", "BepInEx/core/BepInEx.Preloader.dll",
                                                             "winhttp.dll"}));
  // Without its loader folder the pack is placed like any package.
  ASSERT_THAT(place(resolved("BepInEx", "BepInExPack"), {{"winhttp.dll", "w"}}), HoldsValue());
  EXPECT_TRUE(stdfs::exists(dir / "profile/BepInEx/plugins/BepInEx-BepInExPack/winhttp.dll"));
  // An owner or name with characters outside the safe set.
  ASSERT_THAT(place(resolved("Ow ner", "Mod\xC3\xA9"), {{"a.dll", "a"}}), HoldsValue());
  // The space becomes one underscore, and so does the accented letter, though it takes two bytes.
  EXPECT_TRUE(stdfs::exists(dir / "profile/BepInEx/plugins/Ow_ner-Mod_/a.dll"));
}

}  // namespace
}  // namespace kelvo::thunderstore
