// A modpack update end to end through the commands, with the pack jobs' own
// import: an instance installed from a Modrinth pack whose files come from
// the fake file hosts updates from the pack's next archive and from an
// archive of the launcher's own format, and each update is undone to the
// identical old files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modpack_updates/update_fixture.hpp"
#include "support/fake_catalogue.hpp"
#include "support/fake_https.hpp"
#include "support/fake_packs.hpp"

namespace kelvo::modpack_updates {
namespace {

using namespace update_testing;
using ::kelvo::testing::FakeCatalogue;
using ::kelvo::testing::FakeHttps;
using ::kelvo::testing::HoldsValue;
using ::kelvo::testing::ModrinthPackBuilder;
using ::kelvo::testing::put;
using ::testing::ElementsAre;

// Derives from AppWorldTest rather than UpdateTest, whose constructor would register
// overrides_importer in place of the import this test is meant to run.
class UpdateEndToEnd : public ::kelvo::testing::AppWorldTest {
 protected:
  Result<json::Json> call(std::string_view name, json::Json args) { return invoke(name, std::move(args)); }
  stdfs::path write(std::string_view name, const std::string& bytes) { return put(root() / "packs" / std::string(name), bytes); }
  // The game version and loader are fixed, so a pack given to this helper should target Fabric on
  // 1.20.1, as the archive in the launcher's own format does below.
  Result<json::Json> prepare(const stdfs::path& archive) {
    return call("prepare_modpack_update", {{"instanceId", "cosy"}, {"gameVersion", "1.20.1"}, {"loader", "Fabric"},
                                           {"sourcePath", archive.string()}, {"downloadId", "preview"}});
  }
  // Takes the whole answer of prepare and reads the plan's id from it. With keepExtraMods false,
  // the removals marked extra in the plan are carried out too.
  Result<json::Json> apply(const json::Json& plan) {
    return call("apply_modpack_update",
                {{"instanceId", "cosy"}, {"planId", plan.at("id")}, {"keepExtraMods", false}, {"downloadId", "apply"}});
  }
  // Needs the answer of a successful apply, since backupId is read from it; callers assert on the
  // result first.
  Result<json::Json> undo(const json::Json& applied) {
    return call("undo_modpack_update", {{"instanceId", "cosy"}, {"backupId", applied.at("backupId")}});
  }

  // Declared first because the seam and the catalogue are both built from it. Members are
  // destroyed in reverse order, so the server outlives them.
  FakeHttps server;
  ::kelvo::testing::SeamGuard seam = server.install_seam();
  FakeCatalogue catalogue{server};
};

TEST_F(UpdateEndToEnd, AnInstanceFromAModrinthPackUpdatesFromTheNextArchivesAndIsUndoneToTheSameFiles) {
  ModrinthPackBuilder first(catalogue);
  first.name("Cosy", "1.0.0")
      .mod({.project_id = "AANobbMI", .version_id = "sodium01", .title = "Sodium"})
      .mod({.project_id = "gvQqBUqZ", .version_id = "lithium1", .title = "Lithium"})
      .override_file("config/sodium.json", "pack 1");
  ASSERT_THAT(call("import_modpack", {{"instanceId", "cosy"}, {"sourcePath", write("cosy-1.mrpack", first.build()).string()},
                                      {"downloadId", "import"}}),
              HoldsValue());
  const auto profile = instance("cosy");
  // Differs from the "pack 1" text the import wrote, which makes this a file the player has
  // changed.
  put(profile / "config/sodium.json", "the player's settings");
  put(profile / "saves/World/level.dat", "world");
  // Taken after the edits above, so an undo has to bring back the player's settings and the world,
  // not the freshly imported state. read_tree skips .kelvo-update-backups, so backups don't
  // disturb the comparison.
  const auto installed = read_tree(profile);

  // The next release of the pack from Modrinth: Sodium moves on, Lithium
  // goes, Iris comes.
  ModrinthPackBuilder second(catalogue);
  // The new Sodium release keeps the old path mods/sodium01.jar, so the plan shows one replace
  // instead of a remove and an add.
  second.name("Cosy", "2.0.0")
      .mod({.project_id = "AANobbMI", .version_id = "sodium02", .path = "mods/sodium01.jar", .title = "Sodium",
            .bytes = mod("sodium", "0.6")})
      .mod({.project_id = "YL57xq9U", .version_id = "iris0001", .title = "Iris"})
      .override_file("config/sodium.json", "pack 2")
      .override_file("config/iris.properties", "shaders");
  auto plan = prepare(write("cosy-2.mrpack", second.build()));
  ASSERT_THAT(plan, HoldsValue());
  // The order counts here, and it follows the paths. config/sodium.json is missing from the
  // changes although the pack brings "pack 2" for it; it is reported under keptFiles instead.
  EXPECT_THAT(change_lines(*plan), ElementsAre("add config/iris.properties", "add mods/iris0001.jar",
                                               "remove mods/lithium1.jar extra", "replace mods/sodium01.jar"));
  EXPECT_EQ(plan->at("keptFiles"), json::Json::array({"config/sodium.json"}));
  auto applied = apply(*plan);
  ASSERT_THAT(applied, HoldsValue());
  auto updated = read_tree(profile);
  EXPECT_EQ(updated.at("mods/sodium01.jar"), mod("sodium", "0.6"));
  EXPECT_EQ(updated.at("mods/iris0001.jar"), catalogue.file_bytes(catalogue.modrinth_file_url("iris0001")));
  EXPECT_FALSE(updated.contains("mods/lithium1.jar"));
  EXPECT_EQ(updated.at("config/sodium.json"), "the player's settings");
  // The quotes in the search text make it match the complete file name as a JSON string, so the
  // content metadata must have followed the files.
  EXPECT_NE(updated.at(".kelvo-content.json").find("\"iris0001.jar\""), std::string::npos);
  ASSERT_THAT(undo(*applied), HoldsValue());
  // Compares complete maps, so a leftover config/iris.properties fails this as surely as a missing
  // Lithium jar.
  EXPECT_EQ(read_tree(profile), installed);

  // The same instance from an archive of the launcher's own format.
  const auto own = ::kelvo::testing::own_pack(
      {{"formatVersion", 1}, {"name", "Cosy"}, {"version", "3.0.0"}, {"gameVersion", "1.20.1"}, {"loader", "Fabric"}},
      {{"mods/sodium01.jar", mod("sodium", "0.7")}, {"config/new.toml", "new"}});
  plan = prepare(write("cosy-3.zip", own));
  ASSERT_THAT(plan, HoldsValue());
  // Planned against the restored files: Lithium is up for removal again and Iris is not mentioned.
  EXPECT_THAT(change_lines(*plan), ElementsAre("add config/new.toml", "remove mods/lithium1.jar extra",
                                               "replace mods/sodium01.jar"));
  applied = apply(*plan);
  ASSERT_THAT(applied, HoldsValue());
  EXPECT_EQ(read_tree(profile).at("mods/sodium01.jar"), mod("sodium", "0.7"));
  ASSERT_THAT(undo(*applied), HoldsValue());
  EXPECT_EQ(read_tree(profile), installed);
}

}  // namespace
}  // namespace kelvo::modpack_updates
