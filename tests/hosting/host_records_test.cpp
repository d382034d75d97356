// The hosting records without a server: the console ring, the settings and
// their files, the world-name rule, and the readers of the published
// server metadata.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/text.hpp"
#include "hosting/host_settings.hpp"
#include "hosting/host_start.hpp"
#include "hosting/host_state.hpp"
#include "hosting/server_metadata.hpp"
#include "support/app_world.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::hosting {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(HostConsole, KeepsTheNewest600LinesWithIdsFromOne) {
  HostConsole console;
  for (int i = 1; i <= 601; ++i) console.push("server", "line " + std::to_string(i));
  auto all = console.after(0);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->first.size(), 600u);
  EXPECT_EQ(all->first.front().id, 2u);
  EXPECT_EQ(all->first.back().id, 601u);
  EXPECT_EQ(all->second, 601u);
  // The cursor asks for lines with a greater id. After 601 there are none, yet the cursor handed
  // back stays 601, so a poller keeps its place; after 599 the page holds 600 and 601.
  auto none = console.after(601);
  EXPECT_TRUE(none->first.empty());
  EXPECT_EQ(none->second, 601u);
  auto tail = console.after(599);
  ASSERT_EQ(tail->first.size(), 2u);
  EXPECT_EQ(tail->first[0].text, "line 600");
  // Poisoning comes last, as nothing can be read from the console after it: a push is dropped
  // without a word and `after` gives no value instead of a page.
  console.mutex_for_testing().poison_for_testing();
  console.push("server", "dropped");
  EXPECT_FALSE(console.after(0).has_value());
}

TEST(HostCommandsWithoutASession, AnswerEmptyPagesAndTheirSentences) {
  HostState state;
  // With no session there are no lines to number, so the caller's cursor 7 comes back unchanged in
  // place of a fresh 0.
  auto page = get_host_console(state, "survival", 7u);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(json::to_compact(*page), R"({"lines":[],"nextCursor":7,"running":false})");
  EXPECT_EQ(json::to_compact(*get_hosted_world_status(state)), "null");
  EXPECT_EQ(send_host_console_command(state, "survival", "list").error().message,
            "This instance is not currently hosting a world.");
  EXPECT_EQ(send_host_console_command(state, "a.b", "list").error().message, "The instance folder name is invalid.");
  struct Case {
    std::string command;
    bool accepted;
  };
  // No session exists, so an accepted command fails as well; the sentence tells how far it came.
  // More than 256 characters are too many, control characters inside the text are refused, among
  // them the tab and U+0085, written as the two bytes c2 85, and blanks around a command do no
  // harm.
  const std::vector<Case> cases = {{"   ", false},
                                   {"say\thi", false},
                                   {std::string(257, 'a'), false},
                                   {"say \xc2\x85 hi", false},
                                   {std::string(256, 'a'), true},
                                   {"  list  ", true}};
  // The limit counts characters and not bytes: this string is 128 times the two-byte é, and
  // doubled below it makes 256 characters in 512 bytes, which still pass.
  std::string nonascii;
  for (int i = 0; i < 128; ++i) nonascii += "\xc3\xa9";
  for (const auto& c : cases) {
    const auto r = send_host_console_command(state, "survival", c.command);
    EXPECT_EQ(r.error().message, c.accepted ? "This instance is not currently hosting a world."
                                            : "Enter a valid server command of up to 256 characters.")
        << c.command;
  }
  EXPECT_EQ(send_host_console_command(state, "survival", nonascii + nonascii).error().message,
            "This instance is not currently hosting a world.");
  // From here on the state cannot be read, and both readers answer an error rather than an empty
  // page or null, which would look like a state without a session.
  state.mutex.poison_for_testing();
  EXPECT_EQ(get_host_console(state, "survival", std::nullopt).error().message, "The Kelvo Host state is unavailable.");
  EXPECT_EQ(get_hosted_world_status(state).error().message, "The Kelvo Host state is unavailable.");
}

TEST(HostSettings, ValidationCleansTheNameAndChecksEveryBoundInclusively) {
  auto with = [](auto change) {
    HostServerSettings s;
    change(s);
    auto r = validate_host_server_settings(s);
    return r.has_value() ? std::string("ok") : r.error().message;
  };
  EXPECT_EQ(with([](auto& s) { s.maxPlayers = 2; }), "ok");
  EXPECT_EQ(with([](auto& s) { s.maxPlayers = 100; }), "ok");
  EXPECT_EQ(with([](auto& s) { s.maxPlayers = 1; }), "Choose between 2 and 100 player slots.");
  EXPECT_EQ(with([](auto& s) { s.maxPlayers = 101; }), "Choose between 2 and 100 player slots.");
  EXPECT_EQ(with([](auto& s) { s.port = 1024; }), "ok");
  EXPECT_EQ(with([](auto& s) { s.port = 1023; }), "Choose a server port between 1024 and 65535.");
  EXPECT_EQ(with([](auto& s) { s.memoryGb = 16; }), "ok");
  EXPECT_EQ(with([](auto& s) { s.memoryGb = 17; }), "Choose between 2 and 16 GB of server memory.");
  EXPECT_EQ(with([](auto& s) { s.memoryGb = 1; }), "Choose between 2 and 16 GB of server memory.");
  EXPECT_EQ(with([](auto& s) { s.viewDistance = 33; }), "View and simulation distance must be between 2 and 32.");
  EXPECT_EQ(with([](auto& s) { s.simulationDistance = 1; }), "View and simulation distance must be between 2 and 32.");
  EXPECT_EQ(with([](auto& s) { s.spawnProtection = 32; }), "ok");
  EXPECT_EQ(with([](auto& s) { s.spawnProtection = 33; }), "Spawn protection must be between 0 and 32 blocks.");
  EXPECT_EQ(with([](auto& s) { s.gameMode = "Creative"; }), "Choose a valid default game mode.");
  EXPECT_EQ(with([](auto& s) { s.difficulty = "insane"; }), "Choose a valid server difficulty.");

  HostServerSettings two_lines;
  // CR and LF each become a space and the ends are trimmed, so two spaces are left between the
  // words. A raw newline kept here would end the motd line in server.properties.
  two_lines.motd = " First\r\nSecond ";
  EXPECT_EQ(validate_host_server_settings(two_lines)->motd, "First  Second");
  HostServerSettings long_name;
  // Too long a text is cut to 80 characters and a blank one replaced by the default, where numbers
  // out of range are refused.
  long_name.motd = std::string(100, 'm');
  EXPECT_EQ(validate_host_server_settings(long_name)->motd, std::string(80, 'm'));
  HostServerSettings blank;
  blank.motd = "    ";
  EXPECT_EQ(validate_host_server_settings(blank)->motd, "Kelvo Host");
}

TEST(HostSettings, WorldNamesAreCheckedBeforeAnyFileIsTouched) {
  // The length 8 is given so that the string goes on past its NUL; built from the bare literal it
  // would end at "nul" and the NUL would not be tested. 129 characters are one more than the
  // limit, and the drive form, the slashes and the dot names could lead out of the saves folder.
  for (std::string bad : {std::string(""), std::string("   "), std::string(".."), std::string("."), std::string("a/b"),
                          std::string("a\\b"), std::string("C:world"), std::string(129, 'w'),
                          std::string("new\nline"), std::string("nul\0byte", 8), std::string("bell\x07")}) {
    EXPECT_EQ(validate_world_folder_name(bad).error().message, "Choose a valid local world.") << bad;
  }
  for (std::string good : {std::string(" leading space"), std::string("New World (2)"), std::string(128, 'w'),
                           std::string("Welt \xc3\xa4")}) {
    EXPECT_TRUE(validate_world_folder_name(good).has_value()) << good;
  }
}

TEST(HostSettings, TheFilesHaveTheirExactShapes) {
  HostServerSettings s;
  // One backslash in the name is doubled in both files, once by the JSON escape and once by that
  // of the properties format, where a single one would be read as the start of an escape.
  s.motd = "Back\\slash";
  EXPECT_EQ(encode_host_settings_file(s),
            "{\n  \"motd\": \"Back\\\\slash\",\n  \"gameMode\": \"survival\",\n  \"difficulty\": \"normal\",\n"
            "  \"maxPlayers\": 8,\n  \"port\": 25565,\n  \"memoryGb\": 4,\n  \"pvp\": true,\n"
            "  \"allowFlight\": true,\n  \"whitelist\": false,\n  \"viewDistance\": 10,\n"
            "  \"simulationDistance\": 8,\n  \"spawnProtection\": 0\n}");
  // The text is compared whole, so the order and the last newline count too. Lines such as
  // online-mode=true and enable-rcon=false have no field in the settings; the function adds them
  // itself.
  EXPECT_EQ(server_properties_text(s),
            "allow-flight=true\nbroadcast-console-to-ops=false\ndifficulty=normal\nenable-command-block=false\n"
            "enable-query=false\nenable-rcon=false\nenforce-secure-profile=true\nforce-gamemode=false\n"
            "gamemode=survival\nmax-players=8\nmotd=Back\\\\slash\nonline-mode=true\n"
            "prevent-proxy-connections=false\npvp=true\nserver-ip=\nserver-port=25565\nspawn-protection=0\n"
            "view-distance=10\nsimulation-distance=8\nwhite-list=false\n");
}

TEST(HostSettings, ReadingRefusesMissingWrongAndWideValuesAndTakesTheArrayForm) {
  auto read = [](std::string_view text) -> std::string {
    auto doc = json::parse(text);
    if (!doc.has_value()) return doc.error().message;
    auto r = read_host_server_settings(doc->root());
    return r.has_value() ? "ok" : "refused";
  };
  // The changes below are made in the compact text, so their patterns have no spaces. A pattern
  // that met nothing would leave the full text, and the case would then read "ok" and fail.
  const std::string full = json::to_compact(to_json(HostServerSettings{}));
  EXPECT_EQ(read(full), "ok");
  // The array form carries no names: all twelve values stand in the order of the fields in the
  // settings file.
  EXPECT_EQ(read(R"(["Kelvo Host","survival","normal",8,25565,4,true,true,false,10,8,0])"), "ok");
  std::string extra = full;
  extra.insert(1, R"("extra":{"a":[1]},)");
  EXPECT_EQ(read(extra), "ok");
  EXPECT_EQ(read(text::replace_all(full, R"(,"spawnProtection":0)", "")), "refused");
  EXPECT_EQ(read(text::replace_all(full, R"("maxPlayers":8)", R"("maxPlayers":300)")), "refused");
  EXPECT_EQ(read(text::replace_all(full, R"("maxPlayers":8)", R"("maxPlayers":8.5)")), "refused");
  EXPECT_EQ(read(text::replace_all(full, R"("pvp":true)", R"("pvp":"true")")), "refused");
  // Both ports are valid by themselves; the repeated key is what is refused, and neither the first
  // nor the last value wins.
  EXPECT_EQ(read(text::replace_all(full, R"("port":25565)", R"("port":25565,"port":25566)")), "refused");
}

class HostSettingsCommands : public kelvo::testing::AppWorldTest {};

TEST_F(HostSettingsCommands, SaveWritesBothFilesAndLoadAnswersDefaultsOrTheSavedWorld) {
  auto state = world().manage(std::make_shared<HostState>());
  auto defaults = invoke("get_host_server_settings", {{"instanceId", "fresh"}, {"worldName", "World"}});
  ASSERT_TRUE(defaults.has_value()) << defaults.error().message;
  EXPECT_EQ(*defaults, to_json(HostServerSettings{}));

  json::Json settings = to_json(HostServerSettings{});
  // The newline is cleaned on saving, and the answer carries the cleaned settings, not those sent:
  // "Friday night" is in the answer and in server.properties alike.
  settings["motd"] = "Friday\nnight";
  settings["gameMode"] = "creative";
  auto saved = invoke("save_host_server_settings",
                                {{"instanceId", "fresh"}, {"worldName", "World"}, {"settings", settings}});
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_EQ((*saved)["settings"]["motd"], "Friday night");
  EXPECT_EQ((*saved)["restartRequired"], false);
  const stdfs::path host = world().instance("fresh") / ".kelvo-host";
  EXPECT_THAT(kelvo::testing::slurp(host / "settings" / "World.json"), HasSubstr("\"gameMode\": \"creative\""));
  EXPECT_THAT(kelvo::testing::slurp(host / "server.properties"), HasSubstr("motd=Friday night\n"));
  auto loaded = invoke("get_host_server_settings", {{"instanceId", "fresh"}, {"worldName", "World"}});
  EXPECT_EQ((*loaded)["gameMode"], "creative");

  // A hosted world of that name makes a restart necessary; another world does not.
  {
    // The block ends the lock before the next command, which has to look at the session itself.
    // The instance is the same in both saves that follow, so the world's name decides about the
    // restart.
    auto lock = state->mutex.lock();
    state->session = HostSession{"fresh", "World", "127.0.0.1:25565", nullptr, nullptr, 1, 25565, {}};
  }
  auto same = invoke("save_host_server_settings", {{"instanceId", "fresh"}, {"worldName", "World"}, {"settings", settings}});
  EXPECT_EQ((*same)["restartRequired"], true);
  auto other = invoke("save_host_server_settings", {{"instanceId", "fresh"}, {"worldName", "Other"}, {"settings", settings}});
  EXPECT_EQ((*other)["restartRequired"], false);
  {
    auto lock = state->mutex.lock();
    state->session.reset();
  }

  // Loading validates too: the file is well-formed JSON, but "hardcore" is no known mode, so the
  // answer is the sentence about the mode, while the file with a lone brace gets the general one.
  kelvo::testing::put(host / "settings" / "Edited.json", text::replace_all(json::to_compact(settings), "creative", "hardcore"));
  EXPECT_EQ(invoke("get_host_server_settings", {{"instanceId", "fresh"}, {"worldName", "Edited"}}).error().message,
            "Choose a valid default game mode.");
  kelvo::testing::put(host / "settings" / "Broken.json", "{");
  EXPECT_EQ(invoke("get_host_server_settings", {{"instanceId", "fresh"}, {"worldName", "Broken"}}).error().message,
            "The saved Kelvo Host settings are invalid.");
  EXPECT_EQ(invoke("get_host_server_settings", {{"instanceId", "fresh"}, {"worldName", "C:x"}}).error().message,
            "Choose a valid local world.");
  // A partial object is not filled up with defaults: the missing field makes the whole argument
  // unreadable, and the error names `settings`.
  json::Json short_settings = settings;
  short_settings.erase("spawnProtection");
  auto refused = invoke("save_host_server_settings", {{"instanceId", "fresh"}, {"worldName", "World"}, {"settings", short_settings}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message, HasSubstr("settings"));
}

TEST(ServerMetadata, ReadersFollowTheStrictRules) {
  auto manifest = [](std::string_view t) { return read_version_manifest(t).has_value(); };
  EXPECT_TRUE(manifest(R"({"versions":[]})"));
  // Unknown fields are skipped, even nested ones, and blanks after the end are allowed. A missing
  // or repeated known field, other text after the end, and a wrong type are each refused below.
  EXPECT_TRUE(manifest(R"({"latest":{},"versions":[{"id":"1.21","url":"https://x","sha1":"ab","extra":{"deep":[{"x":1}]}}]} )"));
  EXPECT_FALSE(manifest(R"({"versions":[{"id":"1.21","url":"https://x"}]})"));
  EXPECT_FALSE(manifest(R"({"versions":[{"id":"1.21","url":"https://x","url":"https://x","sha1":"ab"}]})"));
  EXPECT_FALSE(manifest(R"({"versions":[]} x)"));
  EXPECT_FALSE(manifest(R"({"versions":{}})"));

  // Doubled braces stand for single ones in fmt. The first slot lies inside "downloads" and the
  // second behind it, so `java` must bring its own leading comma, and an empty one leaves a
  // document without javaVersion.
  auto metadata = [](std::string_view server, std::string_view java) {
    return read_server_version_metadata(fmt::format(R"({{"downloads":{{"client":{{}},{}}}{}}})", server, java));
  };
  const std::string server = R"("server":{"url":"https://s","sha1":"ab","size":0})";
  // Absent and null mean the same, no Java version, but an object that lacks majorVersion spoils
  // the whole document instead of counting as absent.
  EXPECT_FALSE(metadata(server, "")->javaVersion.has_value());
  EXPECT_FALSE(metadata(server, R"(,"javaVersion":null)")->javaVersion.has_value());
  EXPECT_EQ(metadata(server, R"(,"javaVersion":{"component":"x","majorVersion":21})")->javaVersion->majorVersion, 21u);
  EXPECT_FALSE(metadata(server, R"(,"javaVersion":{"component":"x"})").has_value());
  EXPECT_FALSE(metadata(R"("server_mappings":{})", "").has_value());
  // A size has to be a whole number from 0 up: the 0 in `server` passes, while a fraction, a
  // negative number and a quoted one do not.
  for (std::string size : {"1.5", "-1", "\"3\""})
    EXPECT_FALSE(metadata(R"("server":{"url":"https://s","sha1":"ab","size":)" + size + "}", "").has_value()) << size;

  EXPECT_EQ(read_fabric_loader_list(R"([{"loader":{"version":"0.16.9","stable":true}}])")->front().loader.version, "0.16.9");
  EXPECT_FALSE(read_fabric_loader_list(R"([{"loader":{"version":"0.16.9","stable":"true"}}])").has_value());
  EXPECT_TRUE(read_fabric_installer_list("[]")->empty());
  EXPECT_FALSE(read_fabric_installer_list(R"({"version":"1"})").has_value());
}

TEST(HostStartHelpers, SessionFoldersModsAndTheLogTail) {
  kelvo::testing::TempDir dir;
  const stdfs::path host = dir.path() / ".kelvo-host";
  const stdfs::path outside = dir.path() / "outside";
  kelvo::testing::put(outside / "keep.txt", "mine");
  kelvo::testing::put(host / "runtimes" / "note.txt", "a file stays");
  auto first = prepare_host_session_folder(host);
  ASSERT_TRUE(first.has_value());
  // Laid between the two calls, the link is there when the second one clears away old session
  // folders. The first session's folder goes, the plain file stays.
  stdfs::create_directory_symlink(outside, host / "runtimes" / "linked");
  auto second = prepare_host_session_folder(host);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(stdfs::exists(*first));
  EXPECT_TRUE(stdfs::is_directory(*second));
  EXPECT_TRUE(stdfs::exists(host / "runtimes" / "note.txt"));
  // A link among the session folders is never followed into.
  EXPECT_EQ(kelvo::testing::slurp(outside / "keep.txt"), "mine");

  const stdfs::path instance = dir.path() / "instance";
  // Of the four entries one is copied: the ending is matched without regard to case and the name
  // kept as it was, ".jar.disabled" does not end in .jar, and extra.jar is a folder.
  kelvo::testing::put(instance / "mods" / "Example.JAR", "jar");
  kelvo::testing::put(instance / "mods" / "example.jar.disabled", "off");
  kelvo::testing::put(instance / "mods" / "notes.txt", "no");
  stdfs::create_directories(instance / "mods" / "extra.jar");
  ASSERT_TRUE(copy_hosted_mods(instance, *second).has_value());
  std::vector<std::string> copied;
  for (const auto& e : stdfs::directory_iterator(*second / "mods")) copied.push_back(e.path().filename().string());
  EXPECT_THAT(copied, ElementsAre("Example.JAR"));
  const stdfs::path empty_session = dir.path() / "empty-session";
  stdfs::create_directories(empty_session);
  ASSERT_TRUE(copy_hosted_mods(dir.path() / "no-instance", empty_session).has_value());
  EXPECT_TRUE(stdfs::is_directory(empty_session / "mods"));

  const stdfs::path log = dir.path() / "host.log";
  EXPECT_EQ(read_host_log_tail(log), "Open the Kelvo Host log for more details.");
  kelvo::testing::put(log, "");
  EXPECT_EQ(read_host_log_tail(log), "Open the Kelvo Host log for more details.");
  // Counted from the end, two lines are blank and passed over; the next is trimmed of its outer
  // spaces and its CR, while the two spaces inside it stay.
  kelvo::testing::put(log, "[server] first\n[error]  Failed to bind  \r\n\n  \n");
  EXPECT_EQ(read_host_log_tail(log), "[error]  Failed to bind");

  // Letters, digits, dots, hyphens and underscores pass; a slash is refused, as the version
  // becomes part of a file name such as vanilla-1.20.1.jar.
  EXPECT_EQ(validate_hosted_game_version(std::string(33, '1')).error().message, "The Minecraft version is invalid.");
  EXPECT_EQ(validate_hosted_game_version("1.20/1").error().message, "The Minecraft version is invalid.");
  EXPECT_TRUE(validate_hosted_game_version("1.20.1-pre_2").has_value());
  EXPECT_EQ(detect_lan_address(25565, "not an address"), "127.0.0.1:25565");
  EXPECT_EQ(detect_lan_address(25565, "127.0.0.1"), "127.0.0.1:25565");
}

}  // namespace
}  // namespace kelvo::hosting
