/*
 * Exercises import, removal and switching of instance content against real files, checking both
 * the sentence answered and what is left on disk. A test lays out files, calls one of the three
 * operations with app(), then compares names and bytes. The enabled state lives in the file name
 * alone, as a ".disabled" suffix. The metadata file beside the sections is the other shared state:
 * a plain import does not create it, a removal drops the matching item, and switching leaves its
 * bytes as they were. That works because items are matched to files regardless of the suffix.
 */
#include "instances/content_changes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.hpp"
#include "instances/content_metadata.hpp"
#include "instances/file_copy.hpp"
#include "support/app_world.hpp"
#include "support/files.hpp"
#include "support/matchers.hpp"
#include "support/obey_permissions.hpp"

namespace kelvo::instances {
namespace {

namespace stdfs = std::filesystem;
using kelvo::testing::FailsSaying;
using kelvo::testing::HoldsValue;
using kelvo::testing::names_in;
using kelvo::testing::put;
using kelvo::testing::slurp;

// Builds a metadata record in which just the section, file name and hidden flag vary. The other
// fields are filler that these tests do not examine.
InstalledContentMetadata item(std::string section, std::string file, bool hidden = false) {
  return {.section = std::move(section), .fileName = std::move(file), .name = "N", .version = "1",
          .source = "Modrinth", .projectId = "p", .releaseId = "r", .hidden = hidden};
}

// Fixture around one ordinary instance, "pack". The path helpers create nothing, so a test can
// tell from a missing folder that a refused call never touched the instance.
class ContentChangesTest : public kelvo::testing::AppWorldTest {
 protected:
  stdfs::path dir() const { return instance("pack"); }
  stdfs::path mods() const { return dir() / "mods"; }
  // Writes the source at once and returns its path, so it can be used inside a table or an
  // argument list. Sources stay outside the instance folder, as a file chosen by the user would.
  stdfs::path pick(const std::string& name, std::string_view content = "bytes") {
    return put(root() / "picked" / name, content);
  }
};

// ---- import -----------------------------------------------------------------

TEST_F(ContentChangesTest, ImportCopiesIntoTheSectionFolder) {
  // The upper-case extension shows that the type check ignores case while the copy keeps the name
  // exactly as picked.
  auto source = pick("Sodium.JAR", "jar bytes");
  ASSERT_THAT(import_instance_content(app(), "pack", "mods", source), HoldsValue());
  EXPECT_EQ(slurp(mods() / "Sodium.JAR"), "jar bytes");
  // The import copies and does not move: the user's own file has to survive.
  EXPECT_EQ(slurp(source), "jar bytes");
  EXPECT_EQ(names_in(mods()), std::vector<std::string>{"Sodium.JAR"}) << "a temporary stayed";
  // A picked file has no project or release to record, so no metadata is written for it.
  EXPECT_FALSE(stdfs::exists(dir() / ".kelvo-content.json"));

  // The section name and the folder name differ: "shaders" is stored in shaderpacks.
  ASSERT_THAT(import_instance_content(app(), "pack", "shaders", pick("bsl.zip")), HoldsValue());
  EXPECT_TRUE(stdfs::exists(dir() / "shaderpacks" / "bsl.zip"));
  // A disabled file arrives disabled.
  ASSERT_THAT(import_instance_content(app(), "pack", "mods", pick("lithium.jar.disabled")),
              HoldsValue());
  EXPECT_TRUE(stdfs::exists(mods() / "lithium.jar.disabled"));
}

TEST_F(ContentChangesTest, ImportRefusalsInTheirOrderChangeNothing) {
  struct Case {
    std::string section;
    stdfs::path source;
    const char* sentence;
  };
  // The folder carries a .jar name so that its extension cannot be the reason for the refusal.
  stdfs::create_directories(root() / "picked" / "folder.jar");
  // "saves" is the folder's name and not a section, so it accepts no file type. The \xFF byte can
  // never occur in UTF-8. The last two have a fitting extension and readable text, but "con" is a
  // reserved device name on Windows and "C:" reads as a drive prefix there.
  const std::vector<Case> cases = {
      {"mods", root() / "picked" / "missing.jar", "The selected content file is unavailable."},
      {"mods", root() / "picked" / "folder.jar", "Select a content file smaller than 512 MB."},
      {"mods", pick("pack.zip"), "The selected file type does not match this content section."},
      {"saves", pick("World.zip"), "The selected file type does not match this content section."},
      {"mods", pick("bad\xFFname.jar"), "The selected file name is invalid."},
      {"mods", pick("con.jar"), "The content file name is invalid."},
      {"mods", pick("C:x.jar"), "The content file name is invalid."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source.string());
    EXPECT_THAT(import_instance_content(app(), "pack", c.section, c.source), FailsSaying(c.sentence));
  }
  // Checked after the whole loop: a single refusal that had created the folders first would fail
  // here.
  EXPECT_FALSE(stdfs::exists(dir())) << "a refused import touched the instance";
  // The picked file is acceptable this time, which leaves the instance id as the sole reason to
  // refuse.
  EXPECT_THAT(import_instance_content(app(), "../pack", "mods", pick("ok.jar")),
              FailsSaying("The instance folder name is invalid."));
  EXPECT_FALSE(stdfs::exists(data()));
}

TEST_F(ContentChangesTest, ImportSizeCapIsInclusive) {
  auto over = root() / "picked" / "over.jar";
  put(over, "");
  stdfs::resize_file(over, kMaxImportBytes + 1);  // sparse, refused before any copy
  EXPECT_THAT(import_instance_content(app(), "pack", "mods", over),
              FailsSaying("Select a content file smaller than 512 MB."));
  // The size is refused before the instance folders are created.
  EXPECT_FALSE(stdfs::exists(dir()));

  // The copy checks the same cap on the open file; a small cap shows the
  // boundary without writing 512 MiB.
  stdfs::create_directories(mods());
  // The copy is called directly here, without the import that would otherwise create the section
  // folder, hence the explicit mods folder. Ten bytes against a cap of 10 pass; the eleven bytes
  // below fail.
  auto exact = pick("exact.jar", "0123456789");
  EXPECT_TRUE(copy_picked_file_new(exact, mods() / "exact.jar", 10).has_value());
  auto longer = pick("longer.jar", "0123456789A");
  auto r = copy_picked_file_new(longer, mods() / "longer.jar", 10);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), PickedFileFailure::too_large);
  // The copy that ran over the cap leaves nothing behind, neither under the final name nor under a
  // temporary one.
  EXPECT_EQ(names_in(mods()), std::vector<std::string>{"exact.jar"});
}

// Only the exact target name blocks an import. The same content under its other state name does
// not, so both copies can end up side by side.
TEST_F(ContentChangesTest, ImportNeverReplacesWhatIsThereButIgnoresTheOtherStateName) {
  put(mods() / "a.jar", "old");
  EXPECT_THAT(import_instance_content(app(), "pack", "mods", pick("a.jar", "new")),
              FailsSaying("A file with this name is already installed."));
  EXPECT_EQ(slurp(mods() / "a.jar"), "old");

  // After this import b.jar and b.jar.disabled both exist. Switching refuses that state until one
  // of them is removed.
  put(mods() / "b.jar.disabled", "disabled copy");
  ASSERT_THAT(import_instance_content(app(), "pack", "mods", pick("b.jar", "new")), HoldsValue());
  EXPECT_EQ(slurp(mods() / "b.jar.disabled"), "disabled copy");
  EXPECT_EQ(slurp(mods() / "b.jar"), "new");
}

TEST_F(ContentChangesTest, AnImportRemovesTheCopyAKilledImportOfTheSameFileLeft) {
  // The leftovers are named with the same helper and "part" tag that the import is expected to
  // recognise. A change to the naming on one side alone would leave such files lying around.
  const auto left = put(fs::unique_sibling(mods() / "big.jar", "part"), "half a copy");
  const auto other = put(fs::unique_sibling(mods() / "other.jar", "part"), "another file's");
  ASSERT_THAT(import_instance_content(app(), "pack", "mods", pick("big.jar", "PK big")), HoldsValue());
  EXPECT_FALSE(stdfs::exists(left));
  EXPECT_TRUE(stdfs::exists(other)) << "only the same target's leftovers go";
  EXPECT_EQ(slurp(mods() / "big.jar"), "PK big");
}

TEST_F(ContentChangesTest, ImportNeverWritesThroughALinkPlantedUnderTheName) {
  auto outside = root() / "outside" / "target.jar";
  stdfs::create_directories(outside.parent_path());
  stdfs::create_directories(mods());
  // A plain exists() follows the link, finds no target and calls the name free. Opening that name
  // for writing could then create the file outside, so the link itself has to count as an
  // occupant.
  stdfs::create_symlink(outside, mods() / "evil.jar");  // dangling
  EXPECT_THAT(import_instance_content(app(), "pack", "mods", pick("evil.jar", "payload")),
              FailsSaying("A file with this name is already installed."));
  EXPECT_FALSE(stdfs::exists(outside));
}

// A link is refused as a target but followed as a source, since the user picked it. The copy takes
// the link's name, linked.jar, with the bytes of real.jar, and is a regular file.
TEST_F(ContentChangesTest, ImportFollowsALinkedSource) {
  auto real = pick("real.jar", "through a link");
  stdfs::create_symlink(real, root() / "picked" / "linked.jar");
  ASSERT_THAT(import_instance_content(app(), "pack", "mods", root() / "picked" / "linked.jar"),
              HoldsValue());
  EXPECT_FALSE(stdfs::is_symlink(mods() / "linked.jar"));
  EXPECT_EQ(slurp(mods() / "linked.jar"), "through a link");
}

// The instance id alone makes this a managed profile: no metadata has been recorded. The ban
// covers the mods section and leaves resource packs open.
TEST_F(ContentChangesTest, ManagedProfileTakesNoModButOtherContent) {
  EXPECT_THAT(import_instance_content(app(), "kelvo-1-20-1", "mods", pick("sodium.jar")),
              FailsSaying("Kelvo Client contains only our own mod. Use a separate modpack for other mods."));
  ASSERT_THAT(import_instance_content(app(), "kelvo-1-20-1", "resourcepacks", pick("x.zip")),
              HoldsValue());
}

// ---- remove -----------------------------------------------------------------

TEST_F(ContentChangesTest, RemoveDeletesTheFileAndItsItemRecordedUnderTheOtherName) {
  // The record says a.jar while the disk holds a.jar.disabled, which is the normal state after
  // disabling. Removal must match across the suffix or the item would be orphaned; b.jar shows
  // that no other item goes with it.
  put(mods() / "a.jar.disabled");
  put(mods() / "b.jar");
  ASSERT_THAT(record_installed_content(dir(), {item("mods", "a.jar"), item("mods", "b.jar")}),
              HoldsValue());
  ASSERT_THAT(remove_instance_content(app(), "pack", "mods", "a.jar.disabled"), HoldsValue());
  EXPECT_EQ(names_in(mods()), std::vector<std::string>{"b.jar"});
  auto doc = load_content_metadata(dir());
  ASSERT_EQ(doc.items.size(), 1u);
  EXPECT_EQ(doc.items[0].fileName, "b.jar");
}

// The item is dropped only along with a file. When there is nothing to delete, the record stays,
// compared byte for byte so that even a rewrite with the same meaning would show.
TEST_F(ContentChangesTest, RemovingSomethingGoneLeavesTheMetadataAlone) {
  stdfs::create_directories(mods());
  ASSERT_THAT(record_installed_content(dir(), {item("mods", "gone.jar")}), HoldsValue());
  auto before = slurp(dir() / ".kelvo-content.json");
  EXPECT_THAT(remove_instance_content(app(), "pack", "mods", "gone.jar"),
              FailsSaying("The selected content no longer exists."));
  EXPECT_EQ(slurp(dir() / ".kelvo-content.json"), before);
}

TEST_F(ContentChangesTest, RemovingAWorldDeletesItsTreeButNotWhatLinksInsidePointTo) {
  auto outside = put(root() / "outside" / "precious.dat", "keep");
  auto world = dir() / "saves" / "World";
  put(world / "level.dat");
  // A recursive delete that followed this link would empty the folder outside. Links within the
  // tree have to be unlinked as entries, not entered.
  stdfs::create_directory_symlink(outside.parent_path(), world / "linked-folder");
  stdfs::create_symlink(outside, world / "linked-file");
  ASSERT_THAT(remove_instance_content(app(), "pack", "worlds", "World"), HoldsValue());
  EXPECT_FALSE(stdfs::exists(world));
  EXPECT_EQ(slurp(outside), "keep");
}

// Here the world itself is the link, so the removal has to decide from the entry's own type before
// treating it as a folder to clear.
TEST_F(ContentChangesTest, RemovingALinkedWorldRemovesOnlyTheLink) {
  auto outside = root() / "outside-world";
  put(outside / "level.dat", "keep");
  stdfs::create_directories(dir() / "saves");
  stdfs::create_directory_symlink(outside, dir() / "saves" / "Shared");
  ASSERT_THAT(remove_instance_content(app(), "pack", "worlds", "Shared"), HoldsValue());
  // symlink_status looks at the link itself. A plain exists() would also report false for a link
  // that remained but had lost its target.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir() / "saves" / "Shared")));
  EXPECT_EQ(slurp(outside / "level.dat"), "keep");
}

TEST_F(ContentChangesTest, HostileNamesNeverReachTheDisk) {
  put(dir() / "victim.txt", "keep");
  // This file must exist for the NUL case below: the seven characters are "a.jar", a NUL and "x",
  // and a name cut at the NUL would match it.
  put(mods() / "a.jar");
  // Covers parent steps, the folder itself, an empty name, nested paths, backslashes and a drive
  // prefix. Both operations must give the same refusal before looking for a file.
  for (std::string name : {"../victim.txt", "..", ".", "", "a/../../victim.txt", "..\\victim.txt",
                           "C:victim.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_THAT(remove_instance_content(app(), "pack", "mods", name),
                FailsSaying("The content file name is invalid."));
    EXPECT_THAT(set_instance_content_enabled(app(), "pack", "mods", name, false),
                FailsSaying("The content file name is invalid."));
  }
  // A NUL would cut the name short and hit "a.jar".
  EXPECT_THAT(remove_instance_content(app(), "pack", "mods", std::string("a.jar\0x", 7)),
              FailsSaying("The content file name is invalid."));
  EXPECT_EQ(slurp(dir() / "victim.txt"), "keep");
  EXPECT_TRUE(stdfs::exists(mods() / "a.jar"));
  // Removal expects section names, so the folder name "saves" is unsupported although that content
  // exists as "worlds". An import given the same section complains about the file type instead.
  EXPECT_THAT(remove_instance_content(app(), "pack", "saves", "a.jar"),
              FailsSaying("This instance content type is not supported."));
}

// Protection takes both conditions together: a managed profile and an item recorded as hidden.
TEST_F(ContentChangesTest, ManagedProfileProtectsOnlyItsHiddenItem) {
  auto profile = instance("kelvo-1-20-1");
  put(profile / "mods" / "kelvo-client-1.20.1.jar", "PK");
  ASSERT_THAT(record_installed_content(profile, {item("mods", "kelvo-client-1.20.1.jar", true)}),
              HoldsValue());
  // Only the first name exists on disk. The second must still be answered as a system component,
  // so the protection ignores the suffix and is decided before the file is looked up.
  for (auto name : {"kelvo-client-1.20.1.jar", "kelvo-client-1.20.1.jar.disabled"}) {
    EXPECT_THAT(remove_instance_content(app(), "kelvo-1-20-1", "mods", name),
                FailsSaying("Kelvo system components are managed by the launcher."));
    EXPECT_THAT(set_instance_content_enabled(app(), "kelvo-1-20-1", "mods", name, false),
                FailsSaying("Kelvo system components are managed by the launcher."));
  }
  EXPECT_TRUE(stdfs::exists(profile / "mods" / "kelvo-client-1.20.1.jar"));

  // The same hidden item in another instance is an ordinary file.
  put(mods() / "kelvo-client-1.20.1.jar", "PK");
  ASSERT_THAT(record_installed_content(dir(), {item("mods", "kelvo-client-1.20.1.jar", true)}),
              HoldsValue());
  ASSERT_THAT(remove_instance_content(app(), "pack", "mods", "kelvo-client-1.20.1.jar"), HoldsValue());
}

// ---- enable / disable -------------------------------------------------------

TEST_F(ContentChangesTest, SwitchingRenamesAndKeepsTheMetadata) {
  put(mods() / "a.jar", "bytes");
  ASSERT_THAT(record_installed_content(dir(), {item("mods", "a.jar")}), HoldsValue());
  // The item stays recorded as a.jar while the file is a.jar.disabled, so switching has no
  // metadata to update.
  auto before = slurp(dir() / ".kelvo-content.json");

  ASSERT_THAT(set_instance_content_enabled(app(), "pack", "mods", "a.jar", false), HoldsValue());
  EXPECT_EQ(names_in(mods()), std::vector<std::string>{"a.jar.disabled"});
  // The state is read from the name. Without this refusal, disabling twice would stack a second
  // suffix.
  EXPECT_THAT(set_instance_content_enabled(app(), "pack", "mods", "a.jar.disabled", false),
              FailsSaying("This content is already disabled."));
  ASSERT_THAT(set_instance_content_enabled(app(), "pack", "mods", "a.jar.disabled", true),
              HoldsValue());
  EXPECT_EQ(slurp(mods() / "a.jar"), "bytes");
  EXPECT_THAT(set_instance_content_enabled(app(), "pack", "mods", "a.jar", true),
              FailsSaying("This content is already enabled."));
  EXPECT_EQ(slurp(dir() / ".kelvo-content.json"), before);
}

// Enabling removes one suffix: a.jar.disabled.disabled becomes a.jar.disabled, which still counts
// as disabled and needs a second call.
TEST_F(ContentChangesTest, RepeatedSuffixComesOffOneAtATime) {
  put(mods() / "a.jar.disabled.disabled", "bytes");
  ASSERT_THAT(set_instance_content_enabled(app(), "pack", "mods", "a.jar.disabled.disabled", true),
              HoldsValue());
  EXPECT_EQ(names_in(mods()), std::vector<std::string>{"a.jar.disabled"});
  // A file named only ".disabled" would have no name left.
  put(mods() / ".disabled");
  EXPECT_THAT(set_instance_content_enabled(app(), "pack", "mods", ".disabled", true),
              FailsSaying("The content file name is invalid."));
}

// POSIX rename silently replaces an existing target, so switching either copy would destroy the
// other. Both directions are tried, and both contents are compared afterwards.
TEST_F(ContentChangesTest, SwitchingRefusesWhenBothNamesExist) {
  put(mods() / "a.jar", "enabled copy");
  put(mods() / "a.jar.disabled", "disabled copy");
  const char* both =
      "Both an enabled and a disabled copy of this content exist. Remove one of them first.";
  EXPECT_THAT(set_instance_content_enabled(app(), "pack", "mods", "a.jar", false), FailsSaying(both));
  EXPECT_THAT(set_instance_content_enabled(app(), "pack", "mods", "a.jar.disabled", true),
              FailsSaying(both));
  EXPECT_EQ(slurp(mods() / "a.jar"), "enabled copy");
  EXPECT_EQ(slurp(mods() / "a.jar.disabled"), "disabled copy");
}

// A world is a folder and gets the same sentence as a missing file, because switching looks for a
// regular file.
TEST_F(ContentChangesTest, FoldersAndMissingFilesCannotBeSwitched) {
  stdfs::create_directories(dir() / "saves" / "World");
  EXPECT_THAT(set_instance_content_enabled(app(), "pack", "worlds", "World", false),
              FailsSaying("The selected content file no longer exists."));
  EXPECT_THAT(set_instance_content_enabled(app(), "pack", "mods", "gone.jar", false),
              FailsSaying("The selected content file no longer exists."));
  EXPECT_TRUE(stdfs::is_directory(dir() / "saves" / "World"));
}

TEST_F(ContentChangesTest, FailedRenameSaysTheStateWasNotChanged) {
  // Root normally bypasses permission bits, which would let the rename succeed and defeat the
  // test.
  kelvo::testing::ObeyPermissions obey;  // root too
  put(mods() / "a.jar");
  ::chmod(mods().c_str(), 0555);
  // A rename needs write permission on the folder, not on the file, so mode 0555 on mods is enough
  // to make it fail. EXPECT lets a failure still reach the chmod that restores the folder.
  EXPECT_THAT(set_instance_content_enabled(app(), "pack", "mods", "a.jar", false),
              FailsSaying("The content state could not be changed."));
  ::chmod(mods().c_str(), 0755);
  EXPECT_TRUE(stdfs::exists(mods() / "a.jar"));
}

}  // namespace
}  // namespace kelvo::instances
