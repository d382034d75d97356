/*
 * Checks how an instance's section folders become the list shown to the user, and the two helpers
 * that format sizes and derive names. The files on disk decide which entries exist; metadata can
 * describe or hide an entry but never adds one. Sections come in a fixed order, with names sorted
 * inside each. Listing also creates the folders of a new instance, yet it leaves the metadata file
 * unchanged. An unreadable section fails the whole call, while unreadable metadata merely costs
 * the details.
 */
#include "instances/content_listing.hpp"

#include <unistd.h>

#include "instances/content_metadata.hpp"
#include "support/app_world.hpp"
#include "support/files.hpp"
#include "support/matchers.hpp"
#include "support/obey_permissions.hpp"

namespace kelvo::instances {
namespace {

namespace stdfs = std::filesystem;
using kelvo::testing::FailsSaying;
using kelvo::testing::HoldsValue;
using kelvo::testing::put;
using kelvo::testing::slurp;

// Fixture for the instance "pack". Tests that expect a refusal call list_instance_content
// themselves, since the helper here treats failure as a test error.
class ContentListingTest : public kelvo::testing::AppWorldTest {
 protected:
  stdfs::path dir() const { return instance("pack"); }
  // A failed listing is recorded and turned into an empty vector, so the value is not read when
  // there is none. Callers that index into the result must assert its size first.
  std::vector<InstanceContentEntry> list() {
    auto r = list_instance_content(app(), "pack");
    EXPECT_THAT(r, HoldsValue());
    return r.has_value() ? *r : std::vector<InstanceContentEntry>{};
  }
  // Keeps the listing order, so comparing ids checks the order as well as the membership.
  static std::vector<std::string> ids(const std::vector<InstanceContentEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.id);
    return out;
  }
};

// An unknown but valid id is no error: its section folders are created, and an empty list is the
// answer.
TEST_F(ContentListingTest, NewIdCreatesTheInstanceAndListsNothing) {
  EXPECT_TRUE(list().empty());
  EXPECT_TRUE(stdfs::is_directory(dir() / "screenshots"));
}

TEST_F(ContentListingTest, MetadataDescribesInstalledFilesAndNamesAreGuessedForTheRest) {
  put(dir() / "mods" / "sodium-fabric.jar.disabled", std::string(2048, 'j'));
  put(dir() / "mods" / "my_cool-mod.jar", std::string(512, 'j'));
  // The item is recorded under the enabled name while the file on disk is disabled. The details
  // must be found all the same, and the entry must keep the name on disk.
  ASSERT_THAT(record_installed_content(
                  dir(), {{.section = "mods", .fileName = "sodium-fabric.jar", .name = "Sodium",
                           .version = "0.5.3", .source = "Modrinth", .projectId = "AANobbMI",
                           .releaseId = "OihdIimA", .iconUrl = "https://cdn/icon.png"}}),
              HoldsValue());

  auto entries = list();
  ASSERT_EQ(entries.size(), 2u);
  const auto& cool = entries[0];  // "my cool mod" sorts before "sodium"
  EXPECT_EQ(cool.id, "mods:my_cool-mod.jar");
  EXPECT_EQ(cool.name, "my cool mod");
  // Without a metadata item, version and source get fixed texts, and the optional fields stay
  // empty instead of holding empty strings.
  EXPECT_EQ(cool.version, "Installed file");
  EXPECT_EQ(cool.source, "Local");
  EXPECT_FALSE(cool.projectId.has_value());
  EXPECT_FALSE(cool.iconUrl.has_value());
  EXPECT_TRUE(cool.enabled);
  EXPECT_EQ(cool.size, "512 B");

  const auto& sodium = entries[1];
  EXPECT_EQ(sodium.id, "mods:sodium-fabric.jar.disabled");
  EXPECT_EQ(sodium.kind, "mods");
  EXPECT_EQ(sodium.fileName, "sodium-fabric.jar.disabled");
  EXPECT_EQ(sodium.name, "Sodium");
  EXPECT_EQ(sodium.version, "0.5.3");
  EXPECT_EQ(sodium.source, "Modrinth");
  EXPECT_EQ(sodium.projectId, "AANobbMI");
  EXPECT_EQ(sodium.releaseId, "OihdIimA");
  EXPECT_EQ(sodium.iconUrl, "https://cdn/icon.png");
  EXPECT_FALSE(sodium.enabled);
  EXPECT_EQ(sodium.size, "2 KB");

  // Comparing the whole dump pins the key order and would reveal any extra key. An empty optional
  // reads as JSON null, as the check on the other entry shows.
  EXPECT_EQ(to_json(sodium).dump(),
            R"({"id":"mods:sodium-fabric.jar.disabled","kind":"mods","name":"Sodium",)"
            R"("fileName":"sodium-fabric.jar.disabled","version":"0.5.3","source":"Modrinth",)"
            R"("projectId":"AANobbMI","releaseId":"OihdIimA","iconUrl":"https://cdn/icon.png",)"
            R"("enabled":false,"size":"2 KB"})");
  EXPECT_EQ(to_json(cool)["projectId"], nullptr);
}

TEST_F(ContentListingTest, OnlyFilesOfTheSectionAndRealWorldFoldersAreListed) {
  // Each section has its decoy: a wrong extension, a folder with a jar's name, and a plain file
  // where worlds are folders.
  put(dir() / "mods" / "readme.txt");
  stdfs::create_directories(dir() / "mods" / "folder.jar");
  put(dir() / "saves" / "stray-file");
  stdfs::create_directories(dir() / "saves" / "My_World.disabled" / "region");
  put(dir() / "shaderpacks" / "bsl.zip");
  put(dir() / "screenshots" / "2024-01-01.png");
  put(dir() / "resourcepacks" / "pack.zip");
  put(dir() / "datapacks" / "tweaks.zip");

  auto entries = list();
  // Section order comes before names: sorted by name alone, the screenshot "2024-01-01.png" would
  // lead the list.
  EXPECT_EQ(ids(entries), (std::vector<std::string>{"resourcepacks:pack.zip", "shaders:bsl.zip",
                                                    "datapacks:tweaks.zip",
                                                    "worlds:My_World.disabled",
                                                    "screenshots:2024-01-01.png"}));
  const auto& world = entries[3];
  // The suffix rule holds for folders too: it is dropped from the name and makes the world
  // disabled. Its size is a fixed word, not a sum over the files.
  EXPECT_EQ(world.name, "My World");
  EXPECT_EQ(world.version, "Local world");
  EXPECT_EQ(world.size, "Folder");
  EXPECT_FALSE(world.enabled);
}

TEST_F(ContentListingTest, LinksPlantedInSectionsAreNeverListed) {
  auto outside = root() / "outside";
  put(outside / "evil.jar", "jar");
  stdfs::create_directories(outside / "World");
  put(dir() / "mods" / "real.jar");
  stdfs::create_directories(dir() / "saves");
  // A linked jar, a linked world and a dangling link are all skipped. The first two have valid
  // targets, so the entry's own type must be tested, not what it points to.
  stdfs::create_symlink(outside / "evil.jar", dir() / "mods" / "evil.jar");
  stdfs::create_directory_symlink(outside / "World", dir() / "saves" / "Linked World");
  stdfs::create_symlink(root() / "nowhere.jar", dir() / "mods" / "dangling.jar");
  EXPECT_EQ(ids(list()), std::vector<std::string>{"mods:real.jar"});
}

// The hidden flag works in an ordinary instance too, unlike the protection against removal, which
// needs a managed profile. The item for gone.jar yields no entry but stays recorded.
TEST_F(ContentListingTest, HiddenItemsAreLeftOutAndMissingFilesNeverAppear) {
  put(dir() / "mods" / "kelvo-client-1.20.1.jar", "PK");
  put(dir() / "mods" / "visible.jar");
  ASSERT_THAT(record_installed_content(
                  dir(), {{.section = "mods", .fileName = "kelvo-client-1.20.1.jar", .name = "K",
                           .version = "1", .source = "Kelvo", .projectId = "kelvo-client",
                           .releaseId = "r", .hidden = true},
                          {.section = "mods", .fileName = "gone.jar", .name = "Gone", .version = "1",
                           .source = "Modrinth", .projectId = "g", .releaseId = "r"}}),
              HoldsValue());
  auto before = slurp(dir() / ".kelvo-content.json");
  EXPECT_EQ(ids(list()), std::vector<std::string>{"mods:visible.jar"});
  EXPECT_EQ(slurp(dir() / ".kelvo-content.json"), before) << "listing changed the metadata";
}

// Metadata that cannot be parsed counts as having no items, so both entries fall back to their
// fixed texts.
TEST_F(ContentListingTest, BrokenMetadataStillListsEveryFileByItsName) {
  put(dir() / "mods" / "a.jar");
  stdfs::create_directories(dir() / "saves" / "World");
  put(dir() / ".kelvo-content.json", "{ not json");
  auto entries = list();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].version, "Installed file");
  EXPECT_EQ(entries[1].version, "Local world");
}

TEST_F(ContentListingTest, NamesSortByTheirLowerCaseFormKeepingFolderOrderForTies) {
  put(dir() / "mods" / "Beta.jar");
  put(dir() / "mods" / "alpha.jar");
  put(dir() / "mods" / "Alpha.jar");
  put(dir() / "mods" / "\xC3\x89lan.jar");  // "Élan" sorts by "élan", after every ASCII letter
  // The lambda runs on the spot, so names holds the finished vector.
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : list()) out.push_back(e.name);
    return out;
  }();
  ASSERT_EQ(names.size(), 4u);
  // Raw byte order would give Alpha, Beta, alpha, because capitals precede small letters in ASCII.
  // Beta in third place shows that case is folded.
  EXPECT_EQ(names[2], "Beta");
  EXPECT_EQ(names[3], "\xC3\x89lan");
  // alpha and Alpha tie; which comes first is the folder's order.
  std::vector<std::string> first_two{names[0], names[1]};
  // Directory order is not specified, so the tied pair is sorted here before it is compared.
  std::sort(first_two.begin(), first_two.end());
  EXPECT_EQ(first_two, (std::vector<std::string>{"Alpha", "alpha"}));
}

TEST_F(ContentListingTest, NamesThatAreNotUnicodeCarryTheReplacementCharacter) {
  // The byte \xFF is not valid UTF-8, and the listing has to travel as JSON text. It appears as
  // U+FFFD, the bytes EF BF BD, in both fileName and id.
  put(dir() / "mods" / "bad\xFFname.jar");
  auto entries = list();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].fileName, "bad\xEF\xBF\xBDname.jar");
  EXPECT_EQ(entries[0].id, "mods:bad\xEF\xBF\xBDname.jar");
}

// The mods folder stays readable, yet no partial list is returned: a section silently missing
// would look like an empty one.
TEST_F(ContentListingTest, UnreadableSectionFailsTheWholeListing) {
  kelvo::testing::ObeyPermissions obey;  // root too
  put(dir() / "mods" / "a.jar");
  stdfs::create_directories(dir() / "saves");
  stdfs::permissions(dir() / "saves", stdfs::perms::none);
  EXPECT_THAT(list_instance_content(app(), "pack"),
              FailsSaying("The instance content folder could not be read."));
  stdfs::permissions(dir() / "saves", stdfs::perms::owner_all);
}

// The counterpart to a new valid id, which does create folders: the name is checked first.
TEST_F(ContentListingTest, BadIdIsRefusedBeforeAnythingIsCreated) {
  EXPECT_THAT(list_instance_content(app(), "../pack"),
              FailsSaying("The instance folder name is invalid."));
  EXPECT_FALSE(stdfs::exists(data()));
}

TEST(FormatContentSize, UsesBinaryUnitsWithTiesToEven) {
  // Bytes and KB are whole numbers, MB has one decimal. 1536 is 1.5 KB and 2560 is 2.5 KB; both
  // ties go to the even 2. 1048575 stays at "1024 KB" because the unit is chosen from the byte
  // count before rounding. 1101004 is just under 1.05 MB, hence "1.0 MB".
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 B"},          {512, "512 B"},         {1023, "1023 B"},      {1024, "1 KB"},
      {1536, "2 KB"},      {2560, "2 KB"},         {1048575, "1024 KB"},  {1048576, "1.0 MB"},
      {5767168, "5.5 MB"}, {1101004, "1.0 MB"},    {10 * 1048576ull, "10.0 MB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_content_size(bytes), text) << bytes;
}

// One ".disabled" goes first, then one extension, so in the doubled case the second suffix is
// dropped as the extension and "a.b.jar" remains. A leading dot starts no extension, which keeps
// ".hidden" whole. Underscores and hyphens become spaces, but existing spaces are not trimmed.
TEST(DisplayNameFromFileName, DropsOneSuffixAndTheExtension) {
  EXPECT_EQ(display_name_from_file_name("my_cool-mod.jar"), "my cool mod");
  EXPECT_EQ(display_name_from_file_name("My_World.disabled"), "My World");
  EXPECT_EQ(display_name_from_file_name(".hidden"), ".hidden");
  EXPECT_EQ(display_name_from_file_name("a.b.jar.disabled.disabled"), "a.b.jar");
  EXPECT_EQ(display_name_from_file_name("  spaced  .zip"), "  spaced  ");
}

}  // namespace
}  // namespace kelvo::instances
