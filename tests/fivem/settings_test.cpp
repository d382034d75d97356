// The FiveM settings: the file's defaults, its strict reading, the checks of
// every value, the atomic owner-only writes, the unlock-all switch and the
// console's bound.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "fivem_world.hpp"
#include "support/files.hpp"

namespace kelvo::fivem::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Adds nothing to the shared world and just gives these tests a suite name of their own.
class FiveMSettingsTest : public FiveMTest {};

TEST_F(FiveMSettingsTest, WithoutAFileTheDefaultsAnswerAndNothingIsWritten) {
  auto answer = invoke("get_fivem_settings");
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  // Parsed values are compared, so the order of the keys and the spacing don't matter here; the
  // exact text of the file is pinned in the next test.
  EXPECT_EQ(*answer, json::Json::parse(R"({"name":"Kelvo Friends","port":30120,"maxPlayers":8,"licenseKey":"",
                                          "enabledResources":[],"unlockAll":false})"));
  // Asking for settings must not create even the folder.
  EXPECT_FALSE(stdfs::exists(fivem()));
}

TEST_F(FiveMSettingsTest, SavedSettingsReloadAndTheFileIsPrettyOwnerOnlyAndWithoutTemporaries) {
  auto saved = invoke("save_fivem_settings",
                      {{"settings", {{"name", "  Friends  "}, {"port", 30125}, {"maxPlayers", 12}, {"licenseKey", "cfxk_abc-DEF_1"},
                                     {"enabledResources", {"cars", "cars"}}, {"unlockAll", true}}}});
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_TRUE(saved->is_null());
  auto again = invoke("get_fivem_settings");
  ASSERT_TRUE(again.has_value());
  // The outer spaces survive the save, and so does the repeated resource below: values are checked
  // but not tidied.
  EXPECT_EQ((*again)["name"], "  Friends  ");
  EXPECT_EQ((*again)["port"], 30125);
  EXPECT_EQ((*again)["enabledResources"], json::Json::parse(R"(["cars","cars"])"));
  EXPECT_EQ((*again)["unlockAll"], true);

  const stdfs::path file = fivem() / "settings.json";
  // Compared byte for byte: two spaces of indent, the fields in a set order and no line feed at
  // the end.
  EXPECT_EQ(slurp(file),
            "{\n  \"name\": \"  Friends  \",\n  \"port\": 30125,\n  \"maxPlayers\": 12,\n  \"licenseKey\": \"cfxk_abc-DEF_1\",\n"
            "  \"enabledResources\": [\n    \"cars\",\n    \"cars\"\n  ],\n  \"unlockAll\": true\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An atomic write goes through a temporary file in between; after the save the folder must hold
  // nothing but the settings.
  EXPECT_THAT(kelvo::testing::names_in(fivem()), ElementsAre("settings.json"));
}

TEST_F(FiveMSettingsTest, TheFileIsReadStrictly) {
  struct Case {
    std::string text;
    std::optional<std::string> error_mentions;  // nothing: loads
  };
  // What still loads: a file without unlockAll, one with an unknown key, and a plain array giving
  // the values in field order. What doesn't: a port that is absent, given twice, too large for 16
  // bits (70000 is above 65535) or written as a string, and bytes that are not UTF-8.
  const std::vector<Case> cases = {
      {R"({"name":"A B","port":30120,"maxPlayers":8,"licenseKey":"","enabledResources":[]})", std::nullopt},
      {R"({"name":"A","port":30120,"maxPlayers":8,"licenseKey":"","enabledResources":[],"extra":1})", std::nullopt},
      {R"(["A",30120,8,"",[],true])", std::nullopt},
      {R"({"name":"A","maxPlayers":8,"licenseKey":"","enabledResources":[]})", "port"},
      {R"({"name":"A","port":30120,"port":1,"maxPlayers":8,"licenseKey":"","enabledResources":[]})", "port"},
      {R"({"name":"A","port":70000,"maxPlayers":8,"licenseKey":"","enabledResources":[]})", "port"},
      {R"({"name":"A","port":"30120","maxPlayers":8,"licenseKey":"","enabledResources":[]})", "port"},
      {"{\"name\":\"\xff\"}", "UTF-8"},
  };
  for (const auto& c : cases) {
    put(fivem() / "settings.json", c.text);
    auto loaded = load_fivem_settings(app());
    if (!c.error_mentions) {
      // The text after << is evaluated only when the check fails, so error() isn't touched on a
      // result that holds a value.
      EXPECT_TRUE(loaded.has_value()) << c.text << ": " << loaded.error().message;
      if (loaded.has_value()) {
        EXPECT_EQ(loaded->port, 30120);
      }
    } else {
      ASSERT_FALSE(loaded.has_value()) << c.text;
      EXPECT_THAT(loaded.error().message, HasSubstr(*c.error_mentions)) << c.text;
    }
  }
  put(fivem() / "settings.json", R"({"name":"A","port":30120,"maxPlayers":8,"licenseKey":"","enabledResources":[]})");
  // A file that lacks the switch reads as off, so settings written without it keep loading.
  EXPECT_FALSE(load_fivem_settings(app())->unlockAll);
}

TEST_F(FiveMSettingsTest, EveryValueIsCheckedInOrder) {
  const std::string name_message = "Server name must be 1–64 plain characters.";
  const std::string range_message = "Choose a port above 1023 and 2–48 player slots.";
  const std::string key_message = "The Cfx license key contains invalid characters.";
  const std::string resource_message = "A resource name is invalid.";
  std::string three_byte;
  for (int i = 0; i < 22; ++i) three_byte += "\xe2\x82\xac";  // 22 euro signs: 66 bytes
  struct Case {
    std::function<void(FiveMSettings&)> change;
    std::string message;  // empty: valid
  };
  // Limits are tested on both sides, such as 64 and 65 characters or ports 1023 and 1024. The 22
  // euro signs are refused at 66 bytes, so the name is measured in bytes. Quotes and backslashes
  // are refused because the name lands between double quotes in server.cfg. The case with an empty
  // name and port 80 breaks two rules and must get the name's message, which shows the order.
  const std::vector<Case> cases = {
      {[](auto& s) { s.name = std::string(64, 'a'); }, ""},
      {[](auto& s) { s.name = std::string(65, 'a'); }, name_message},
      {[](auto& s) { s.name = "   "; }, name_message},
      {[](auto& s) { s.name = "  Friends  "; }, ""},
      {[](auto& s) { s.name = "a\tb"; }, name_message},
      {[](auto& s) { s.name = "a\"b"; }, name_message},
      {[](auto& s) { s.name = "a\\b"; }, name_message},
      {[&](auto& s) { s.name = three_byte; }, name_message},
      {[](auto& s) { s.port = 1023; }, range_message},
      {[](auto& s) { s.port = 1024; }, ""},
      {[](auto& s) { s.maxPlayers = 1; }, range_message},
      {[](auto& s) { s.maxPlayers = 49; }, range_message},
      {[](auto& s) { s.maxPlayers = 2; }, ""},
      {[](auto& s) { s.maxPlayers = 48; }, ""},
      {[](auto& s) { s.name = ""; s.port = 80; }, name_message},
      {[](auto& s) { s.licenseKey = std::string(128, 'k'); }, ""},
      {[](auto& s) { s.licenseKey = std::string(129, 'k'); }, key_message},
      {[](auto& s) { s.licenseKey = "cfxk abc"; }, key_message},
      {[](auto& s) { s.licenseKey = ""; }, ""},
      {[](auto& s) { s.enabledResources = {"kelvo_freeplay"}; }, resource_message},
      {[](auto& s) { s.enabledResources = {"cars", "cars"}; }, ""},
      {[](auto& s) { s.enabledResources = {std::string(71, 'r')}; }, resource_message},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The defaults are valid themselves, so the outcome of a case comes from its change alone.
    FiveMSettings s;
    cases[i].change(s);
    auto checked = validate_fivem_settings(s);
    if (cases[i].message.empty()) {
      EXPECT_TRUE(checked.has_value()) << "case " << i << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked.has_value()) << "case " << i;
      EXPECT_EQ(checked.error().message, cases[i].message) << "case " << i;
    }
  }
}

TEST_F(FiveMSettingsTest, AFailedSaveLeavesTheFileAsItWas) {
  save_keyed_settings();
  const std::string before = slurp(fivem() / "settings.json");
  // The port breaks a rule after the settings were read well, so this refusal comes from the value
  // checks, before anything is written.
  auto refused = invoke("save_fivem_settings", {{"settings", {{"name", "ok"}, {"port", 80}, {"maxPlayers", 8},
                                                             {"licenseKey", ""}, {"enabledResources", json::Json::array()}}}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Choose a port above 1023 and 2–48 player slots.");
  EXPECT_EQ(slurp(fivem() / "settings.json"), before);
  // Here the fields are missing and the argument can't be read at all; the message names the
  // argument, "settings".
  auto unreadable = invoke("save_fivem_settings", {{"settings", {{"name", "ok"}}}});
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_THAT(unreadable.error().message, HasSubstr("settings"));
}

TEST_F(FiveMSettingsTest, UnlockAllIsStoredWithAConsoleNoteOnlyWhenItChanges) {
  // Off is already the default, so nothing changes: no file is written and the console stays
  // empty.
  auto same = invoke("set_fivem_unlock_all", {{"enabled", false}});
  ASSERT_TRUE(same.has_value()) << same.error().message;
  EXPECT_EQ((*same)["unlockAll"], false);
  EXPECT_FALSE(stdfs::exists(fivem() / "settings.json"));
  EXPECT_TRUE(state->console.lines()->empty());

  auto on = invoke("set_fivem_unlock_all", {{"enabled", true}});
  ASSERT_TRUE(on.has_value()) << on.error().message;
  EXPECT_EQ((*on)["unlockAll"], true);
  EXPECT_TRUE(load_fivem_settings(app())->unlockAll);
  auto off = invoke("set_fivem_unlock_all", {{"enabled", false}});
  ASSERT_TRUE(off.has_value());
  // Two notes for three calls: the first one, which changed nothing, left none.
  EXPECT_THAT(*state->console.lines(), ElementsAre("Kelvo Freeplay enabled", "Kelvo Freeplay disabled"));
}

TEST_F(FiveMSettingsTest, ChangesMadeAtTheSameMomentAreAllKept) {
  // Each thread adds its own resource name through a read-change-write;
  // none may drop another's.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // The change runs inside the update, which must hold the lock from the read to the write. If
      // two threads read the same list, the later write would drop the other's name and leave
      // fewer than eight. The index is captured by value because the loop moves on while the
      // threads run.
      auto r = update_fivem_settings(app(), *state, [i](FiveMSettings& s) {
        s.enabledResources.push_back("res" + std::to_string(i));
        return ok();
      });
      EXPECT_TRUE(r.has_value());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(load_fivem_settings(app())->enabledResources.size(), 8u);
}

TEST_F(FiveMSettingsTest, ThePoisonedStateAnswersItsSentence) {
  // Marks the lock as if a task had failed while holding it. The command must then answer with an
  // error instead of going on with settings that may be half changed.
  state->settings_mutex.poison_for_testing();
  auto answer = invoke("set_fivem_unlock_all", {{"enabled", true}});
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message, "poisoned lock: another task failed inside");
}

TEST(FiveMConsoleTest, HoldsTheLatest500Lines) {
  FiveMConsole console;
  for (int i = 0; i < 501; ++i) console.push("line " + std::to_string(i));
  auto lines = console.lines();
  ASSERT_EQ(lines->size(), 500u);
  EXPECT_EQ(lines->front(), "line 1");
  EXPECT_EQ(lines->back(), "line 500");
  console.mutex_for_testing().poison_for_testing();
  // A push on the poisoned console has no result to report and drops the line; reading gives no
  // value.
  console.push("dropped");
  EXPECT_FALSE(console.lines().has_value());
}

}  // namespace
}  // namespace kelvo::fivem::testing
