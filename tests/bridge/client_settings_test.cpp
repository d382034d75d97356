// The client mod's switches in kelvo-client.properties: what a file someone
// edited by hand reads as, the file the launcher writes byte for byte, and
// the two commands' gate on the managed profile and their argument.

#include "bridge/client_settings.hpp"
#include "bridge/server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/app_world.hpp"
#include "support/files.hpp"
#include "support/matchers.hpp"

namespace kelvo::bridge {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::ordered_json;
using testing::FailsWith;
using testing::HoldsValue;

// Position of zoom in the switch order that starts at 0 with coordinates, so a set bit 7 means the
// eighth switch.
constexpr std::size_t kZoom = 7;

// Builds an expected value from switch positions. Positions not listed keep their default, which
// is off, so only({6}) is world map on and the other ten off. An index must lie inside the values.
KelvoClientSettings only(std::initializer_list<std::size_t> on) {
  KelvoClientSettings out;
  for (auto i : on) out.values[i] = true;
  return out;
}

TEST(ClientSettingsFile, HandWrittenLinesReadAsTheModReadsThem) {
  struct Case {
    std::string text;
    KelvoClientSettings expected;
    std::string why;
  };
  // Two rows need tracing. In the world_map row, "zoom" has no equals sign and "=true" has an
  // empty key, so neither turns zoom on and just position 6 is set. In "zoom=true=false" the value
  // read is "true=false", which is not true, so zoom stays off.
  const std::vector<Case> cases = {
      {"", {}, "an empty file is all off"},
      {"zoom=true\n", only({kZoom}), "a plain line"},
      {"ZOOM=true\n", {}, "keys are compared exactly"},
      {"  zoom \t=  TRUE  \r\n", only({kZoom}), "trimmed parts, a value in capitals and a CR"},
      {"zoom=yes\nclock=1\ncoordinates=on\n", {}, "yes, 1 and on are off"},
      {"zoom=true\nzoom=false\n", {}, "a later line replaces an earlier one"},
      {"zoom=false\nzoom=true", only({kZoom}), "the last line needs no LF"},
      {"worldMap=true\n", {}, "the JSON key is not the file key"},
      {"world_map=true\n# zoom=true\nschema=2\nzoom\n=true\n", only({6}), "comments, schema and lines without a key"},
      {"zoom=true=false\n", {}, "the value is all after the first ="},
      {"coordinates=true\nfps_counter=true\nclock=true\nsprint_status=true\ndirection=true\nminimap=true\n"
       "world_map=true\nzoom=true\nbetter_f3=true\napple_skin=true\ndynamic_lights=true\n",
       only({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), "every file key"},
  };
  // The reason is printed with a mismatch, because the texts alone are hard to tell apart.
  for (const auto& c : cases) EXPECT_EQ(parse_client_settings(c.text), c.expected) << c.why;
}

class ClientSettingsCommands : public testing::AppWorldTest {
 protected:
  // The one file both commands work on, inside the managed profile's own config folder.
  stdfs::path file() const { return instance("kelvo-1-20-1") / "config" / "kelvo-client.properties"; }
  // Walks the switch table, so the keys come out in table order. ordered_json keeps that order,
  // which is what lets the tests compare dumps as text and thereby check the order too.
  ordered_json all_of(bool value) {
    ordered_json out = ordered_json::object();
    for (const auto& s : kClientSwitches) out[std::string(s.json_key)] = value;
    return out;
  }
};

TEST_F(ClientSettingsCommands, AMissingFileReadsAllOffAndWritesNothing) {
  auto read = invoke("get_kelvo_client_settings", {{"instanceId", "kelvo-1-20-1"}});
  ASSERT_THAT(read, HoldsValue());
  EXPECT_EQ(read->dump(), all_of(false).dump());
  // The same answer spelled out. The line above takes its keys from the table and would follow a
  // renamed or moved switch; this one fails on such a change.
  EXPECT_EQ(read->dump(),
            R"({"coordinates":false,"fpsCounter":false,"clock":false,"sprintStatus":false,"direction":false,)"
            R"("minimap":false,"worldMap":false,"zoom":false,"betterF3":false,"appleSkin":false,"dynamicLights":false})");
  // Reading must leave no trace: a missing file is a valid state and is not filled in with
  // defaults.
  EXPECT_FALSE(stdfs::exists(file()));
  // The content folders are made; `config` is not.
  EXPECT_EQ(testing::names_in(instance("kelvo-1-20-1")),
            (std::vector<std::string>{"datapacks", "mods", "resourcepacks", "saves", "screenshots", "shaderpacks"}));
}

TEST_F(ClientSettingsCommands, ASaveWritesThe13LinesAndReadsBackTheSame) {
  stdfs::create_directories(file().parent_path());
  // An older file with a comment and a key of its own. Neither appears in the expected text below,
  // so a save replaces the whole file instead of merging into it.
  testing::put(file(), "# mine\nzoom=true\ncustom=1\n");
  ordered_json settings = all_of(false);
  settings["fpsCounter"] = true;
  settings["zoom"] = true;
  settings["dynamicLights"] = true;
  // A key outside the table is accepted, but it reaches neither the file nor the next read.
  settings["unknown"] = "ignored";
  ASSERT_THAT(invoke("set_kelvo_client_settings", {{"instanceId", "kelvo-1-20-1"}, {"settings", settings}}), HoldsValue());
  EXPECT_EQ(testing::slurp(file()),
            "# Kelvo Client 1.20.1 - managed by Kelvo Launcher\n"
            "schema=2\n"
            "coordinates=false\nfps_counter=true\nclock=false\nsprint_status=false\ndirection=false\n"
            "minimap=false\nworld_map=false\nzoom=true\nbetter_f3=false\napple_skin=false\ndynamic_lights=true\n");
  // The read cannot return the extra key, so it goes before the dumps are compared. The other keys
  // keep their places.
  settings.erase("unknown");
  auto read = invoke("get_kelvo_client_settings", {{"instanceId", "kelvo-1-20-1"}});
  ASSERT_THAT(read, HoldsValue());
  EXPECT_EQ(read->dump(), settings.dump());
  // Only the file itself is left in the folder: no temporary.
  EXPECT_EQ(testing::names_in(file().parent_path()), std::vector<std::string>{"kelvo-client.properties"});

  // The array form, in the table's order.
  ordered_json list = ordered_json::array();
  // One entry for each switch, with just the first on, so a reversed or shifted mapping would set
  // another position.
  for (std::size_t i = 0; i < kClientSwitches.size(); ++i) list.push_back(i == 0);
  ASSERT_THAT(invoke("set_kelvo_client_settings", {{"instanceId", "kelvo-1-20-1"}, {"settings", list}}), HoldsValue());
  EXPECT_EQ(get_kelvo_client_settings(app(), "kelvo-1-20-1").value(), only({0}));
}

TEST_F(ClientSettingsCommands, OnlyTheManagedProfileHasSettings) {
  // Near misses of the one accepted id: another letter case, another version, an unrelated name,
  // an empty text and a path that leads to the right folder name.
  for (const std::string id : {"Kelvo-1-20-1", "kelvo-1-20-2", "other", "", "../kelvo-1-20-1"}) {
    EXPECT_THAT(invoke("get_kelvo_client_settings", {{"instanceId", id}}),
                FailsWith("Kelvo Client settings are only available for Kelvo profiles."))
        << id;
    EXPECT_THAT(invoke("set_kelvo_client_settings", {{"instanceId", id}, {"settings", all_of(true)}}),
                FailsWith("Kelvo Client settings are only available for Kelvo profiles."))
        << id;
  }
  // The refusal has to come before folders are made, or a rejected id would leave an instances
  // folder behind.
  EXPECT_FALSE(stdfs::exists(data() / "instances"));
}

TEST_F(ClientSettingsCommands, AnIncompleteOrMistypedArgumentIsRefusedBeforeTheBodyRuns) {
  // The folder exists here, so the absence of the file at the end cannot be put down to a missing
  // config folder.
  stdfs::create_directories(file().parent_path());
  ordered_json missing = all_of(true);
  missing.erase("dynamicLights");
  ordered_json text_value = all_of(true);
  text_value["zoom"] = "true";
  ordered_json short_list = ordered_json::array({true, false});
  // In turn: ten of the eleven keys, a text in place of a boolean, two entries in place of eleven,
  // a bare text and null. There is no partial save, and left out switches are not taken as off.
  for (const auto& settings : {missing, text_value, short_list, ordered_json("all"), ordered_json(nullptr)}) {
    EXPECT_THAT(invoke("set_kelvo_client_settings", {{"instanceId", "kelvo-1-20-1"}, {"settings", settings}}),
                FailsWith("invalid args `settings` for command `set_kelvo_client_settings`"))
        << settings.dump();
  }
  EXPECT_FALSE(stdfs::exists(file()));
}

TEST_F(ClientSettingsCommands, AFreshDataFolderSavesAndALinkedConfigFolderIsRefused) {
  // Nothing has made `config` yet (the bridge's start would): the save makes it.
  ASSERT_THAT(invoke("set_kelvo_client_settings", {{"instanceId", "kelvo-1-20-1"}, {"settings", all_of(true)}}),
              HoldsValue());
  EXPECT_EQ(get_kelvo_client_settings(app(), "kelvo-1-20-1").value(), only({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

  // A `config` that leads elsewhere is never written through.
  const auto elsewhere = root() / "elsewhere";
  stdfs::create_directories(elsewhere);
  // The save above made a real config folder. It has to go first, since a link cannot be created
  // where a folder stands.
  stdfs::remove_all(file().parent_path());
  stdfs::create_directory_symlink(elsewhere, file().parent_path());
  EXPECT_THAT(invoke("set_kelvo_client_settings", {{"instanceId", "kelvo-1-20-1"}, {"settings", all_of(true)}}),
              FailsWith(std::string(kConfigFolderLinked)));
  // The error alone would not prove it: an empty target shows that nothing was written before the
  // refusal.
  EXPECT_TRUE(testing::names_in(elsewhere).empty());
}

TEST_F(ClientSettingsCommands, UnreadableFilesFailWithTheirSentence) {
  stdfs::create_directories(file().parent_path());
  // The bytes ff and fe cannot occur in UTF-8, so the file fails as a whole instead of reading as
  // zoom off.
  testing::put(file(), "zoom=\xff\xfe" "true\n");
  EXPECT_THAT(invoke("get_kelvo_client_settings", {{"instanceId", "kelvo-1-20-1"}}),
              FailsWith("The Kelvo Client settings could not be read."));
  stdfs::remove(file());
  // A folder in the file's place exists but cannot be read as a file. It must give the error, not
  // the all off result of a missing file.
  stdfs::create_directory(file());
  EXPECT_THAT(invoke("get_kelvo_client_settings", {{"instanceId", "kelvo-1-20-1"}}),
              FailsWith("The Kelvo Client settings could not be read."));
}

}  // namespace
}  // namespace kelvo::bridge
