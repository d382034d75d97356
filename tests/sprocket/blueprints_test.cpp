// Blueprint files: the listing of every faction, the one way from a profile
// id back to a file, export and import, and the value and cannon commands on
// a resolved blueprint.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "sprocket/blueprints.hpp"
#include "sprocket_world.hpp"
#include "support/files.hpp"

namespace kelvo::sprocket {
namespace {

using ::kelvo::testing::names_in;
using ::kelvo::testing::put;
using ::kelvo::testing::slurp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Starts each test with the game installed but no blueprints; the first test relies on that, and
// the others create files through blueprint() or put().
class SprocketBlueprints : public testing::SprocketTest {
 protected:
  void SetUp() override { install_game(); }
  // Sets the modification time in whole seconds since the Unix epoch. The id is relative to the
  // factions folder and its file must already exist, or last_write_time throws.
  void touch(const std::string& id, std::int64_t seconds) {
    stdfs::last_write_time(factions() / id, stdfs::file_time_type::clock::from_sys(
                                                std::chrono::sys_seconds(std::chrono::seconds(seconds))));
  }
  // Keeps the order in which the command lists the profiles, so a test can check the sorting by
  // comparing ids alone.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    const auto listed = *invoke("list_sprocket_profiles");
    for (const auto& b : listed) out.push_back(b["id"]);
    return out;
  }
};

TEST_F(SprocketBlueprints, WithoutAFactionsFolderThereAreNoProfiles) {
  EXPECT_THAT(*invoke("list_sprocket_profiles"), IsEmpty());
  // Listing treats the absent folder as an empty result, but export needs a file and fails with a
  // sentence of its own.
  EXPECT_EQ(invoke("export_sprocket_blueprint", {{"profileId", "a.blueprint"}, {"destinationPath", "/tmp/x"}})
                .error()
                .message,
            "No Sprocket profiles exist yet.");
}

TEST_F(SprocketBlueprints, TheListIsNewestFirstWithFactionsAndPreviews) {
  const auto a = blueprint("Germany", "A", "{}");
  const auto b = blueprint("Germany", "B", "{}");
  const auto c = blueprint("USSR", "C", "{}");
  put(factions() / "Loose.blueprint", "{}");
  // The listing accepts this upper-case extension, although the next test shows that such an id
  // does not resolve for the other commands.
  put(factions() / "Upper.BLUEPRINT", "{}");
  put(factions() / "Germany" / "Blueprints" / "Vehicles" / "B.png", "png");
  put(factions() / "Germany" / "notes.txt");
  // The times are set once every file is written, since writing would change them. They differ
  // from the order of creation and of the names, so only a sort by time gives b (300), c (200), a
  // (100), then 50 and 40.
  touch(a, 100);
  touch(b, 300);
  touch(c, 200);
  touch("Loose.blueprint", 50);
  touch("Upper.BLUEPRINT", 40);
  EXPECT_THAT(ids(), ElementsAre(b, c, a, "Loose.blueprint", "Upper.BLUEPRINT"));
  auto listed = *invoke("list_sprocket_profiles");
  // B.png shares the folder and the stem of B.blueprint, which makes it the preview; the size is
  // the two bytes of "{}".
  EXPECT_EQ(listed[0], json::Json({{"id", b},
                                   {"name", "B"},
                                   {"faction", "Germany"},
                                   {"path", (factions() / b).string()},
                                   {"modifiedAt", 300},
                                   {"sizeBytes", 2},
                                   {"previewPath", (factions() / "Germany/Blueprints/Vehicles/B.png").string()}}));
  EXPECT_EQ(listed[2]["previewPath"], nullptr);
  // The faction is the first part of the id, so a file lying directly in the factions folder gets
  // its own file name there.
  EXPECT_EQ(listed[3]["faction"], "Loose.blueprint");

  // A link to a folder is not walked, so a loop cannot make the listing endless.
  stdfs::create_directory_symlink(factions(), factions() / "USSR" / "loop");
  // Still the five blueprints from above; walking the link would list them again under USSR/loop.
  EXPECT_EQ(ids().size(), 5u);
}

TEST_F(SprocketBlueprints, OnlyABlueprintInsideTheFactionsFolderResolves) {
  const auto a = blueprint("Germany", "A", R"({"cylinders": 8})");
  put(factions() / "Upper.BLUEPRINT", "{}");
  put(factions() / "Germany" / "x.json", "{}");
  put(data_dir() / "Outside.blueprint", "{}");
  // The id of this link looks as if it lies inside the folder, so it is refused only if the link's
  // target is taken into account.
  stdfs::create_symlink(data_dir() / "Outside.blueprint", factions() / "Linked.blueprint");
  // A well-formed id whose file is missing gets a different sentence from an id that is not
  // allowed. The last id is built with an explicit length of 9 (seven letters, the NUL and x),
  // because a plain literal would end at the NUL and leave just "Germany".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../Outside.blueprint", "The selected blueprint path is not valid."},
      {"Linked.blueprint", "The selected blueprint path is not valid."},
      {"Upper.BLUEPRINT", "The selected blueprint path is not valid."},
      {"Germany/x.json", "The selected blueprint path is not valid."},
      {(data_dir() / "Outside.blueprint").string(), "The selected blueprint path is not valid."},
      {"Germany/Gone.blueprint", "The selected blueprint no longer exists."},
      {std::string("Germany\0x", 9), "The selected blueprint path is not valid."},
  };
  for (const auto& [id, sentence] : cases) {
    EXPECT_EQ(invoke("inspect_sprocket_blueprint", {{"profileId", id}}).error().message, sentence) << id;
    EXPECT_EQ(invoke("inspect_sprocket_weapons", {{"profileId", id}}).error().message, sentence) << id;
    // The list of updates is empty, so the id is the only thing this call can be refused for.
    EXPECT_EQ(invoke("update_sprocket_blueprint_values",
                     {{"profileId", id}, {"updates", json::Json::array()}})
                  .error()
                  .message,
              sentence)
        << id;
  }
  // An absolute id naming a file inside is accepted.
  EXPECT_TRUE(invoke("inspect_sprocket_blueprint", {{"profileId", (factions() / a).string()}}).has_value());
}

TEST_F(SprocketBlueprints, ExportCopiesTheFileAndImportPlacesItInTheLaunchersFaction) {
  const auto a = blueprint("Germany", "Tiger", R"({"cylinders": 8})");
  const auto destination = root() / "Desktop" / "Tiger copy.blueprint";
  // An existing destination is overwritten by the export.
  put(destination, "old");
  ASSERT_TRUE(invoke("export_sprocket_blueprint", {{"profileId", a}, {"destinationPath", destination.string()}})
                  .has_value());
  EXPECT_EQ(slurp(destination), R"({"cylinders": 8})");
  // The parent folders do not exist, and export reports that instead of creating them.
  EXPECT_THAT(invoke("export_sprocket_blueprint",
                     {{"profileId", a}, {"destinationPath", (root() / "no" / "such" / "x.blueprint").string()}})
                  .error()
                  .message,
              ::testing::StartsWith("Could not export blueprint: "));

  // This picture has the matching stem but is not brought along: the imported profile has no
  // preview, and the target folder ends up holding the blueprint alone, with no temporary file
  // beside it.
  put(root() / "Downloads" / "Tiger copy.png", "png");
  const auto source = put(root() / "Downloads" / "Tiger copy.blueprint", R"({"cylinders": 12})");
  auto imported = invoke("import_sprocket_blueprint", {{"sourcePath", source.string()}});
  ASSERT_TRUE(imported.has_value()) << imported.error().message;
  const std::string id = "Kelvo Imports/Blueprints/Vehicles/Tiger copy.blueprint";
  EXPECT_EQ((*imported)["id"], id);
  EXPECT_EQ((*imported)["name"], "Tiger copy");
  EXPECT_EQ((*imported)["faction"], "Kelvo Imports");
  // {"cylinders": 12} is 17 bytes long, so the file was copied as it is and not reformatted.
  EXPECT_EQ((*imported)["sizeBytes"], 17);
  EXPECT_EQ((*imported)["previewPath"], nullptr);
  EXPECT_EQ(slurp(factions() / id), R"({"cylinders": 12})");
  EXPECT_THAT(names_in(factions() / "Kelvo Imports" / "Blueprints" / "Vehicles"), ElementsAre("Tiger copy.blueprint"));
  // Importing again replaces it.
  put(source, R"({"cylinders": 16})");
  ASSERT_TRUE(invoke("import_sprocket_blueprint", {{"sourcePath", source.string()}}).has_value());
  EXPECT_EQ(slurp(factions() / id), R"({"cylinders": 16})");

  // An upper-case extension, another file type and a missing file all get the same sentence.
  for (const auto& bad : {put(root() / "X.BLUEPRINT", "{}"), put(root() / "x.json", "{}"), root() / "missing.blueprint"})
    EXPECT_EQ(invoke("import_sprocket_blueprint", {{"sourcePath", bad.string()}}).error().message,
              "Choose a valid .blueprint file.");
}

TEST_F(SprocketBlueprints, ValuesAreInspectedSortedAndEditedThroughTheCommands) {
  // Eleven gears are needed to show the order of two-digit numbers. Labels sort as text, so gear
  // 10 comes straight after gear 1 and gear 2 only at index 6, which leaves index 5 for gear 11.
  const auto id = blueprint("Germany", "Tiger", R"({"engine": {"cylinders": 8, "idleRpm": 600},
      "crew": {"baseEfficiency": 1}, "gears": {"forwardGears": [1,2,3,4,5,6,7,8,9,10,11]}})");
  auto values = *invoke("inspect_sprocket_blueprint", {{"profileId", id}});
  std::vector<std::string> labels;
  for (const auto& v : values) labels.push_back(v["label"]);
  EXPECT_EQ(labels.front(), "Crew efficiency");
  EXPECT_EQ(labels[1], "Cylinder count");
  EXPECT_EQ(labels[3], "Forward gear 1");
  EXPECT_EQ(labels[4], "Forward gear 10");
  EXPECT_EQ(labels[6], "Forward gear 2");

  // An update without a value is refused, and the message names the argument at fault.
  auto bad = invoke("update_sprocket_blueprint_values",
                    {{"profileId", id}, {"updates", json::Json::parse(R"([{"pointer": "/engine/cylinders"}])")}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message, ::testing::HasSubstr("updates"));
  // The extra key "note" does not make the update fail.
  ASSERT_TRUE(invoke("update_sprocket_blueprint_values",
                     {{"profileId", id},
                      {"updates", json::Json::parse(R"([{"pointer": "/engine/cylinders", "value": 12, "note": 1}])")}})
                  .has_value());
  EXPECT_EQ(json::Json::parse(slurp(factions() / id))["engine"]["cylinders"], 12.0);
  // Whatever else lies beside the blueprint must be a backup. Exactly one is expected after both
  // calls, so the edit that succeeded saved a copy and the refused one left nothing behind.
  std::vector<std::string> copies;
  for (const auto& name : names_in(factions() / "Germany" / "Blueprints" / "Vehicles"))
    if (name != "Tiger.blueprint") copies.push_back(name);
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_THAT(copies[0], ::testing::StartsWith("Tiger.blueprint.kelvo-backup-"));
}

}  // namespace
}  // namespace kelvo::sprocket
