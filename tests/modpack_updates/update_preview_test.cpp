// The preview of a modpack update: what the plan says for every kind of
// file, what it refuses, and that it never touches the profile.
#include "modpack_updates/update_preview.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modpack_updates/update_fixture.hpp"
#include "modpack_updates/update_paths.hpp"

namespace kelvo::modpack_updates {
namespace {

using namespace update_testing;
using ::kelvo::testing::FailsSaying;
using ::kelvo::testing::HoldsValue;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class UpdatePreview : public UpdateTest {};

TEST_F(UpdatePreview, FollowsThePackForModsAndOnlyAddsEverythingElse) {
  const Files live = {
      {"mods/a.jar", mod("a", "1")},               // changed by the pack
      {"mods/old-name.jar", mod("b", "1")},        // shipped under a new name
      {"mods/extra.jar", mod("c", "1")},           // dropped by the pack
      {"mods/x.jar.disabled", mod("x", "1")},      // disabled by the player, changed by the pack
      {"mods/same.jar", mod("s", "1")},            // unchanged
      {"mods/Example.jar", mod("e", "1")},         // the pack spells it in lower case
      {"config/keep.toml", "mine"},                // the player's settings
      {"saves/world/level.dat", "world"},          // never looked at
  };
  const auto profile = make_profile("cog", live);
  const auto before = read_tree(profile);
  // The last five entries carry names that `is_excluded_update_name` holds back. They are left out
  // without an error and appear neither among the changes nor among the kept files.
  const auto archive = pack({.files = {
                                 {"mods/a.jar", mod("a", "2")},
                                 {"mods/new-name.jar", mod("b", "2")},
                                 {"mods/x.jar", mod("x", "2")},
                                 {"mods/same.jar", mod("s", "1")},
                                 {"mods/example.jar", mod("e", "2")},
                                 {"mods/fresh.jar", mod("f", "1")},
                                 {"config/KEEP.toml", "pack default"},
                                 {"config/new.toml", "new"},
                                 {"config/id_rsa", "secret"},
                                 {"config/.hidden", "hidden"},
                                 {"config/tokens.json", "{}"},
                                 {"shaderpacks/server.pem", "pem"},
                                 {"resourcepacks/big.zip.part", "partial"},
                             }});
  auto plan = prepare("cog", archive);
  ASSERT_THAT(plan, HoldsValue());
  // Sorted by the bytes of the path, so "Example.jar" comes before "a.jar"; the indexes used below
  // depend on this. Replacements keep the profile's spelling, as with Example.jar. old-name.jar
  // goes because its mod returns as new-name.jar, while extra.jar has no successor and is marked
  // `extra`. same.jar is missing because its content is equal.
  EXPECT_THAT(change_lines(*plan), ElementsAre("add config/new.toml",                   //
                                               "replace mods/Example.jar",              //
                                               "replace mods/a.jar",                    //
                                               "remove mods/extra.jar extra",           //
                                               "add mods/fresh.jar",                    //
                                               "add mods/new-name.jar",                 //
                                               "remove mods/old-name.jar",              //
                                               "replace mods/x.jar.disabled"));
  // "config/KEEP.toml" meets the player's "config/keep.toml" when letter case is ignored. The
  // player's file wins and is listed in its own spelling; the pack's version is not added beside
  // it.
  EXPECT_EQ(plan->at("keptFiles"), json::Json::array({"config/keep.toml"}));
  EXPECT_EQ(plan->at("name"), "Cog");
  EXPECT_EQ(plan->at("packVersion"), "2.0");
  EXPECT_EQ(plan->at("instanceId"), "cog");
  // The mod stays disabled: the change writes to the live name and reads from the staged one.
  // `before` is therefore looked up under the live path and `after` under the staged path.
  const auto& x = plan->at("changes").at(7);
  EXPECT_EQ(x.at("source"), "mods/x.jar");
  EXPECT_EQ(x.at("before"), plan->at("before").at("mods/x.jar.disabled"));
  EXPECT_EQ(x.at("after"), plan->at("incoming").at("mods/x.jar"));
  // Index 0 is the added config/new.toml, which has no old content to hash.
  EXPECT_TRUE(plan->at("changes").at(0).at("before").is_null());

  // The plan is stored beside the instance, and the profile is untouched.
  const std::string id = plan->at("id").get<std::string>();
  // Loading the plan by its id has to give back the same JSON, as the apply gets no more than this
  // id.
  auto stored = load_update_plan(profile, id);
  ASSERT_THAT(stored, HoldsValue());
  EXPECT_EQ(to_json(stored->plan), *plan);
  EXPECT_EQ(read_tree(profile), before);
  EXPECT_EQ(events().progress("preview-1").back(), 95);
  EXPECT_EQ(events().progress_details("preview-1").back(), "Preparing safe update preview");
}

TEST_F(UpdatePreview, MapsTwoStagedNamesOfOneModToOneTargetOnlyWhenTheProfileHasIt) {
  // Without the disabled suffix both files are named a.jar.
  const auto both = PackContents{.files = {{"mods/a.jar", mod("a", "2")}, {"mods/a.jar.disabled", mod("a2", "2")}}};
  // The profile has a.jar, so both staged files would replace this one target, and the order of
  // writing would decide which survives. The plan is refused instead.
  make_profile("with", {{"mods/a.jar", mod("a", "1")}});
  EXPECT_THAT(prepare("with", pack(both)), FailsSaying("The update contains duplicate mod filenames."));
  // The staging folder of the refused preview is gone again; it would have been listed beside the
  // profile.
  EXPECT_THAT(::kelvo::testing::names_in(data() / "instances"), ElementsAre("with"));

  make_profile("without", {});
  // With no live file to map to, each staged file keeps its own name and the two do not collide.
  auto plan = prepare("without", pack(both, "both.zip"));
  ASSERT_THAT(plan, HoldsValue());
  EXPECT_THAT(change_lines(*plan), ElementsAre("add mods/a.jar", "add mods/a.jar.disabled"));
}

TEST_F(UpdatePreview, RefusesAProfileWhoseModsDifferOnlyInLetterCase) {
  // Needs a file system that tells letter case apart. The pack's sodium.jar could stand for either
  // of the two, so the preview does not pick one.
  make_profile("cog", {{"mods/Sodium.jar", mod("s", "1")}, {"mods/sodium.jar", mod("s", "1b")}});
  EXPECT_THAT(prepare("cog", pack({.files = {{"mods/sodium.jar", mod("s", "2")}}})),
              FailsSaying("This modpack has mod files whose names differ only in letter case. Rename or remove one "
                          "of them before updating."));
}

TEST_F(UpdatePreview, RefusesOtherVersionsAndLoadersBeforeAndAfterTheImport) {
  make_profile("cog", {{"mods/a.jar", mod("a")}});
  // The archive's manifest already names the other version, so this is refused before anything is
  // imported.
  EXPECT_THAT(prepare("cog", pack({.gameVersion = "1.20.2"})),
              FailsSaying("Update rejected: this modpack uses 1.20.1 / Fabric, but the update uses 1.20.2 / Fabric. "
                          "Create a separate profile for that version."));
  // A loader in other letter case with white space around it is the same loader.
  EXPECT_THAT(prepare("cog", pack({.loader = " fabric "}, "spaced.zip")), HoldsValue());

  // The manifest still says Fabric, but the importer now reports Quilt. The result of the import
  // is therefore compared a second time, and Quilt in the sentence can only come from there.
  seams().importer = overrides_importer("Quilt");
  EXPECT_THAT(prepare("cog", pack({}, "quilt.zip")),
              FailsSaying("Update rejected: this modpack uses 1.20.1 / Fabric, but the update uses 1.20.1 / Quilt. "
                          "Create a separate profile for that version."));
  // The refused imports left no staging folder; the accepted one left its own.
  std::size_t staged = 0;
  // Adds 1 for each name with the prefix, since a true comparison counts as one.
  for (const auto& name : ::kelvo::testing::names_in(data() / "instances")) staged += name.starts_with("update-download-");
  EXPECT_EQ(staged, 1u);
}

TEST_F(UpdatePreview, ProtectsTheOfficialProfileBeforeResolvingIt) {
  // No such instance was created, yet the answer is not that it is missing: the id alone is enough
  // for the refusal.
  EXPECT_THAT(prepare("KELVO-1-20-1", pack({})),
              FailsSaying("The official Kelvo profile is protected. Use a separate modpack."));
}

TEST_F(UpdatePreview, CountsWarningsAndRefusesModsForAnotherGame) {
  make_profile("cog", {});
  // A jar without any mod metadata is only a warning, and the plan is still made.
  auto plan = prepare("cog", pack({.files = {{"mods/plain.jar", ::kelvo::testing::jar_bytes({{"a.txt", "x"}})}}}));
  ASSERT_THAT(plan, HoldsValue());
  EXPECT_EQ(plan->at("warningCount"), 1u);

  // This mod does name a Minecraft version, 1.16.5, which contradicts the profile's 1.20.1. A
  // detected mismatch stops the preview, whereas the unreadable jar above did not.
  const auto old_mod = ::kelvo::testing::jar_bytes(
      {{"fabric.mod.json", ::kelvo::testing::fabric_mod("old", "1", R"("depends":{"minecraft":"1.16.5"})")}});
  EXPECT_THAT(prepare("cog", pack({.files = {{"mods/old.jar", old_mod}}}, "old.zip")),
              FailsSaying("The update contains a detected Minecraft-version or modloader mismatch. Choose a "
                          "compatible update."));
}

TEST_F(UpdatePreview, RefusesAPlanTooLargeToBeLoadedAgain) {
  make_profile("cog", {});
  // Each added file costs its long path three times over in the plan.
  const std::string deep = "config/" + std::string(230, 'a') + "/" + std::string(230, 'b') + "/" +
                           std::string(230, 'c') + "/" + std::string(200, 'd');
  // Takes the place of the real import and fills the staging folder directly, so no archive with
  // thousands of entries is needed.
  seams().importer = [&](AppHandle& app, std::string_view folder, const stdfs::path&,
                         std::string_view) -> Result<modpacks::InstalledModpackSummary> {
    const auto target = *app.resolve_launcher_data_folder() / "instances" / std::string(folder);
    stdfs::create_directories(target / deep);
    // The files are empty, so the size of the plan comes from paths and hashes alone: 6000 files
    // with 906 characters three times over are about 16 million characters before any hash.
    for (int i = 0; i < 6000; ++i) ::kelvo::testing::put(target / deep / fmt::format("{:05}", i), "");
    // Version and loader have to fit the profile, or the check after the import would refuse first
    // and the size would not be reached.
    return modpacks::InstalledModpackSummary{"Cog", "2.0", "1.20.1", "Fabric", std::nullopt, 6000};
  };
  EXPECT_THAT(prepare("cog", pack({})), FailsSaying("The update preview is too large."));
  // The staging folder with its 6000 files has been removed again.
  EXPECT_THAT(::kelvo::testing::names_in(data() / "instances"), ElementsAre("cog"));
}

TEST(UpdateNames, KeepsSecretsHiddenFilesAndPartialDownloadsOut) {
  // The file name decides, in any letter case and at any depth: known names of keys and accounts,
  // names that start with a dot, and the endings of key and partial files.
  for (const auto* path : {"config/id_rsa", "config/ID_ED25519", "config/a/tokens.json", "config/accounts.json",
                           "config/credentials.json", "config/kelvo-bridge.json", "config/kelvo-client.properties",
                           "config/.env", "config/x.KEY", "config/server.pem", "config/big.part"})
    EXPECT_TRUE(is_excluded_update_name(path)) << path;
  // Folders are not judged, so a file below ".key" passes. "part" is a whole name here and not an
  // ending, and "keys.json" merely resembles a refused name.
  for (const auto* path : {"config/a.toml", "config/.key/readme.txt", "config/part", "config/keys.json"})
    EXPECT_FALSE(is_excluded_update_name(path)) << path;
}

}  // namespace
}  // namespace kelvo::modpack_updates
