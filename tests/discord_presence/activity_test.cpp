// What Discord is sent: the activity built from the state, the games'
// names, and the documents exactly as written.

#include "discord_presence/activity.hpp"

#include <gtest/gtest.h>

#include "discord_presence/ipc.hpp"

namespace kelvo::discord_presence {
namespace {

// The whole-document test below spells out both addresses, so a change here has to be made there
// too.
const ActivitySite kSite{"https://kelvo.example/kelvo-icon.png", "https://kelvo.example/download"};

// The start time set here is the one an idle activity shows; a running game brings its own through
// add_game.
PresenceState state_with(bool enabled, bool share) {
  PresenceState s;
  s.launcherStartedAt = 1'700'000'000;
  s.settings = {enabled, share};
  return s;
}

void add_game(PresenceState& s, std::string id, std::optional<std::string> modpack, std::uint64_t started) {
  // Counting up before storing gives each added game a higher number than those before it: on a
  // fresh state "survival" gets 1 and "btd6" then gets 2. Adding an id that is already there
  // replaces its entry.
  ++s.sequence;
  s.runningGames[id] = RunningGame{std::move(modpack), game_display_name(id), started, s.sequence};
}

TEST(BuildDiscordActivity, IsNothingWhilePresenceIsOffWhateverRuns) {
  // Sharing is on, so the disabled switch alone has to account for the empty result, first while
  // idle and then with a game running.
  auto s = state_with(false, true);
  EXPECT_FALSE(build_discord_activity(s, kSite).has_value());
  add_game(s, "survival", "Pack", 1'700'000'100);
  EXPECT_FALSE(build_discord_activity(s, kSite).has_value());
}

TEST(BuildDiscordActivity, ShowsTheLauncherWhileIdleAsTheWholeDocument) {
  auto activity = build_discord_activity(state_with(true, false), kSite);
  ASSERT_TRUE(activity.has_value());
  // Comparing the complete text means that an extra, missing or renamed member fails too. The
  // start of 1700000000 is launcherStartedAt from state_with, as no game is running.
  EXPECT_EQ(discord_json(*activity),
            R"({"assets":{"large_image":"https://kelvo.example/kelvo-icon.png","large_text":"Kelvo Launcher"},)"
            R"("buttons":[{"label":"Kelvo herunterladen","url":"https://kelvo.example/download"}],)"
            R"("details":"In the launcher","instance":false,"state":"Ready to play",)"
            R"("timestamps":{"start":1700000000},"type":0})");
}

TEST(BuildDiscordActivity, ShowsTheGameStartedLastAndFallsBackToTheOneBefore) {
  auto s = state_with(true, false);
  add_game(s, "survival", "Skyblock", 1'700'000'100);
  add_game(s, "btd6", std::nullopt, 1'700'000'200);
  auto shown = build_discord_activity(s, kSite);
  EXPECT_EQ((*shown)["details"], "Bloons TD 6");
  EXPECT_EQ((*shown)["state"], "Playing with Kelvo");
  // The start belongs to the game: 1'700'000'200 is what add_game stored for "btd6", not the
  // launcher's 1'700'000'000.
  EXPECT_EQ((*shown)["timestamps"]["start"], 1'700'000'200u);

  // Only "survival" is left, so the next build must return to its name and its start of
  // 1'700'000'100. "survival" is not one of the specially named ids, hence "Minecraft".
  s.runningGames.erase("btd6");
  shown = build_discord_activity(s, kSite);
  EXPECT_EQ((*shown)["details"], "Minecraft");
  EXPECT_EQ((*shown)["timestamps"]["start"], 1'700'000'100u);
  // The images and the button never change with the game.
  EXPECT_EQ((*shown)["buttons"].size(), 1u);
  EXPECT_EQ((*shown)["assets"]["large_text"], "Kelvo Launcher");
}

TEST(BuildDiscordActivity, TheModpackNameShowsOnlyWithSharingOnAndWhenItPassesTheCheck) {
  struct Case {
    bool share;
    std::optional<std::string> stored;
    std::string state;
  };
  // The first row is the one where the name gets through. Each later row changes one condition:
  // sharing off, no name stored, or a name shaped like a server address. All three fall back to
  // the general sentence.
  const std::vector<Case> cases = {
      {true, "Skyblock Adventures", "Skyblock Adventures"},
      {false, "Skyblock Adventures", "Playing with Kelvo"},
      {true, std::nullopt, "Playing with Kelvo"},
      // An entry that somehow holds an unchecked name is checked again.
      {true, "play.example.net", "Playing with Kelvo"},
  };
  for (const auto& c : cases) {
    // A fresh state for each row keeps the game of the row before from being picked.
    auto s = state_with(true, c.share);
    add_game(s, "survival", c.stored, 1'700'000'100);
    EXPECT_EQ((*build_discord_activity(s, kSite))["state"], c.state) << c.stored.value_or("(none)");
  }
}

TEST(GameDisplayName, NamesEachGameExactlyAndEveryOtherIdMinecraft) {
  // Ids are matched whole and by case: "BTD6" and "peak-2" resemble known ids and still come out
  // as "Minecraft". Battlefront is the one game listed under two spellings.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"btd6", "Bloons TD 6"},
      {"repo", "R.E.P.O."},
      {"peak", "PEAK"},
      {"fivem", "GTA V \u00B7 FiveM"},
      {"sprocket", "Sprocket"},
      {"battlefront2", "Star Wars Battlefront II"},
      {"battlefront-2", "Star Wars Battlefront II"},
      {"lethal-company", "Lethal Company"},
      {"content-warning", "Content Warning"},
      {"BTD6", "Minecraft"},
      {"peak-2", "Minecraft"},
      {"kelvo-1-20-1", "Minecraft"},
      {"custom-1700000000000-abc123", "Minecraft"},
  };
  for (const auto& [id, name] : cases) EXPECT_EQ(game_display_name(id), name) << id;
}

TEST(DiscordDocuments, AreCompactWithMembersInByteOrder) {
  EXPECT_EQ(handshake_document("1234567890123456789"), R"({"client_id":"1234567890123456789","v":1})");
  // A null activity stays in the document as "activity":null and is not left out; this is the form
  // of an update that carries no activity.
  EXPECT_EQ(activity_update_document(json::Json(nullptr), 4242, "7f1d1c8e-6f7a-4d8b-9e0f-0123456789ab"),
            R"({"args":{"activity":null,"pid":4242},"cmd":"SET_ACTIVITY","nonce":"7f1d1c8e-6f7a-4d8b-9e0f-0123456789ab"})");
  // Whatever order a document was built in.
  json::Json built = json::Json::object();
  built["b"] = 1;
  built["B"] = json::Json::array({json::Json{{"z", true}, {"a", nullptr}}});
  built["\u00E9"] = "x";
  built["a"] = "y";
  EXPECT_EQ(discord_json(built), "{\"B\":[{\"a\":null,\"z\":true}],\"a\":\"y\",\"b\":1,\"\u00E9\":\"x\"}");
}

}  // namespace
}  // namespace kelvo::discord_presence
