/*
 * Checks the rules for game settings shared between instances and the JSON file that stores them.
 * Text from an options file is split into lines, filtered by key and value, and legacy numeric key
 * codes become key names, the form in which bindings are shared. For a target instance the same
 * values are filtered again and, for legacy versions, turned back into codes. The file tests then
 * cover loading and saving: a damaged, unsupported, linked or oversized file gives a fixed
 * sentence and stays as it was.
 */
#include "instances/shared_preferences.hpp"

#include <fstream>

#include <fmt/format.h>

#include "support/app_world.hpp"
#include "support/files.hpp"
#include "support/matchers.hpp"
#include "support/realdata.hpp"

namespace kelvo::instances {
namespace {

namespace stdfs = std::filesystem;
using kelvo::testing::FailsSaying;
using kelvo::testing::HoldsValue;
using kelvo::testing::names_in;
using kelvo::testing::put;
using kelvo::testing::slurp;

struct ValueCase {
  std::string key;
  std::string value;
  bool accepted;
};

TEST(SharedValueRules, EachKeyAcceptsOnlyItsValues) {
  // Whole numbers may carry a plus sign and must lie in the key's range, for example 2 to 32 for
  // renderDistance. Decimals may use an exponent, but infinity, NaN and hexadecimal are refused;
  // 1e-400 is accepted although it is too small for a double, while 1e400 is refused. Keys and
  // words are case-sensitive. Hotbar keys run from 1 to 9, so 0 and 10 are refused.
  const std::vector<ValueCase> cases = {
      {"renderDistance", "2", true},   {"renderDistance", "32", true},
      {"renderDistance", "+12", true}, {"renderDistance", "1", false},
      {"renderDistance", "33", false}, {"renderDistance", "-4", false},
      {"renderDistance", "", false},   {"renderDistance", "+", false},
      {"renderDistance", "12.0", false}, {"renderDistance", "99999999999", false},
      {"maxFps", "260", true},         {"maxFps", "261", false},
      {"maxFps", "10", true},          {"guiScale", "5", false},
      {"guiScale", "0", true},         {"particles", "2", true},
      {"attackIndicator", "3", false}, {"fov", "-1", true},
      {"fov", "0.25", true},           {"fov", "1.5", false},
      {"fov", "+.5", true},            {"fov", "-1e0", true},
      {"gamma", "-0.1", false},        {"gamma", "1.01", false},
      {"gamma", "inf", false},         {"gamma", "nan", false},
      {"gamma", "1e-400", true},       {"gamma", "1e400", false},
      {"gamma", "0.5", true},          {"gamma", ".", false},
      {"gamma", "0x1", false},         {"gamma", "1e", false},
      {"soundCategory_voice", "1.0", true},
      {"autoJump", "true", true},      {"autoJump", "yes", false},
      {"autoJump", "True", false},     {"mainHand", "left", true},
      {"mainHand", "right", true},     {"mainHand", "Left", false},
      {"lang", "en_us", true},         {"lang", "en-us", false},
      {"lang", "abc", false},          {"lang", "abcdefghijklmnopq", false},
      {"key_key.jump", "key.keyboard.space", true},
      {"key_key.attack", "key.mouse.left", true},
      {"key_key.hotbar.9", "key.unknown", true},
      {"key_key.jump", "key.keyboard.Space", false},
      {"key_key.jump", "57", false},   {"key_key.jump", "key.gamepad.a", false},
      {"key_key.hotbar.0", "key.keyboard.0", false},
      {"key_key.hotbar.10", "key.keyboard.0", false},
      {"key_key.loadToolbarActivator", "key.keyboard.x", false},
      {"version", "3465", false},      {"difficulty", "1", false},
      {"AutoJump", "true", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_valid_shared_value(c.key, c.value), c.accepted) << c.key << ":" << c.value;
}

TEST(SharedValueRules, LongOrControlCharacterValuesAreRefusedForEveryKey) {
  // The prefix "key.keyboard." has 13 characters, so 115 more give 128, the longest accepted
  // value, and 116 more give 129.
  EXPECT_TRUE(is_valid_shared_value("key_key.jump", "key.keyboard." + std::string(115, 'a')));
  EXPECT_FALSE(is_valid_shared_value("key_key.jump", "key.keyboard." + std::string(116, 'a')));
  EXPECT_FALSE(is_valid_shared_value("lang", "en_us\t"));
  EXPECT_FALSE(is_valid_shared_value("mainHand", "left\x7F"));
  // This control character takes two bytes in UTF-8, unlike the tab and DEL above.
  EXPECT_FALSE(is_valid_shared_value("mainHand", "left\xC2\x85"));  // U+0085
}

TEST(LegacyKeyCodes, NamesAndCodesAreUniqueAndMatchTheGameTable) {
  // The names leave out the "key." prefix that the values in an options file carry. Mouse buttons
  // have negative codes and keyboard keys positive ones.
  const std::vector<std::pair<std::string, int>> samples = {
      {"unknown", 0},       {"mouse.left", -100},     {"mouse.middle", -98}, {"keyboard.escape", 1},
      {"keyboard.0", 11},   {"keyboard.w", 17},       {"keyboard.space", 57}, {"keyboard.f10", 68},
      {"keyboard.f11", 87}, {"keyboard.right.alt", 184}, {"keyboard.delete", 211},
      {"keyboard.grave.accent", 41}, {"keyboard.caps.lock", 58}};
  // Looking up both directions shows that a name and its code lead back to each other.
  for (const auto& [name, code] : samples) {
    EXPECT_EQ(legacy_key_code(name), code) << name;
    EXPECT_EQ(legacy_key_name(code), name) << code;
  }
  // Gaps exist on both sides: code 55 has no name, and keypad 0 has a name in newer versions but
  // no legacy code. Callers must handle the empty result.
  EXPECT_FALSE(legacy_key_name(55).has_value());
  EXPECT_FALSE(legacy_key_code("keyboard.kp.0").has_value());
  int names = 0;
  // Adding a bool counts 1 for each code that has a name. The range reaches well past the samples
  // on both sides, so an entry added to or lost from the table changes the total.
  for (int code = -200; code < 400; ++code) names += legacy_key_name(code).has_value();
  EXPECT_EQ(names, 85);
}

TEST(ParseSharedValues, ReadsOptionLinesAndTurnsLegacyCodesIntoNames) {
  auto values = parse_shared_values(
      "version:1343\n"
      "gamma:0.2\r\n"
      "key_key.jump:57\n"
      "key_key.attack:-100\n"
      "key_key.sneak:+42\n"
      "key_key.drop:55\n"              // no name: skipped
      "key_key.chat:key.keyboard.t\n"
      "key_key.sprint:abc\n"           // not a number: skipped
      "no colon here\n"
      "lastServer:mc.example.net:25565\n"
      "gamma:0.7\n"
      "renderDistance:99\n"            // refused: skipped
      "lang:en_us");                   // last line without LF counts
  // The later gamma replaces the first one. Codes and names may be mixed in one text: 57 becomes
  // the space key, "+42" left shift, and the chat binding stays as it is. The version and
  // lastServer lines are dropped because their keys are not shared.
  EXPECT_EQ(values, (SharedValues{{"gamma", "0.7"},
                                  {"key_key.attack", "key.mouse.left"},
                                  {"key_key.chat", "key.keyboard.t"},
                                  {"key_key.jump", "key.keyboard.space"},
                                  {"key_key.sneak", "key.keyboard.left.shift"},
                                  {"lang", "en_us"}}));
}

TEST(ParseSharedValues, OddLinesAreKeptApartCorrectly) {
  // A CR not followed by LF stays in the value; an empty key is not shared;
  // the empty text after a final LF is not a line.
  auto lines = split_option_lines("a:1\r\nb:2\r\r\n:empty\n\nc:3\r");
  // The five lines are a, b, the one with an empty key, the blank one and c.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].value, "1");
  EXPECT_EQ(lines[1].value, "2\r");
  // A line that starts with a colon has an empty key, while a line without a colon has no key at
  // all.
  EXPECT_EQ(*lines[2].key, "");
  EXPECT_FALSE(lines[3].key.has_value());
  EXPECT_EQ(lines[4].value, "3\r");
  EXPECT_EQ(split_option_lines("x:1\n").size(), 1u);
  EXPECT_TRUE(split_option_lines("").empty());
  // The carriage return stays in the value here because no line feed follows, and "true\r" is not
  // an accepted value.
  EXPECT_EQ(parse_shared_values("autoJump:true\r"), SharedValues{});
}

TEST(ParseSharedValues, RealOptionsFilesGiveTheirSharedValues) {
  KELVO_REQUIRE_REALDATA();
  const stdfs::path dir = kelvo::testing::realdata_path() / "options";
  auto read = [&](const char* name) {
    std::ifstream in(dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto legacy = parse_shared_values(read("options-1.12.2-forge-pack.txt"));
  EXPECT_EQ(legacy.at("key_key.attack"), "key.mouse.left");
  EXPECT_EQ(legacy.at("renderDistance"), "16");
  EXPECT_EQ(legacy.at("fov"), "0.125");
  // Parsed values have to pass the same rules again, because loading the preferences file refuses
  // it as a whole if one value is invalid.
  for (const auto& [k, v] : legacy) EXPECT_TRUE(is_valid_shared_value(k, v)) << k;

  auto modern = parse_shared_values(read("options-1.20.1-fabric.txt"));
  EXPECT_EQ(modern.at("invertYMouse"), "true");
  EXPECT_FALSE(modern.contains("version"));
  auto big = parse_shared_values(read("options-1.21.1-neoforge-pack.txt"));
  // Only bounds are checked here, not an exact number of keys.
  EXPECT_GT(big.size(), 20u);
  EXPECT_LE(big.size(), 75u);
}

TEST(SharedValuesForTarget, LegacyTargetsGetCodesAndLoseUnknownKeys) {
  // The flag says whether the target stores key names. With false, the forward key becomes 17 and
  // the middle mouse button -98, and the keypad binding is dropped because it has no code. The
  // renderDistance of 99 is out of range and is dropped for both kinds of target.
  SharedValues shared{{"key_key.forward", "key.keyboard.w"},
                      {"key_key.pickItem", "key.mouse.middle"},
                      {"key_key.jump", "key.keyboard.kp.0"},
                      {"gamma", "0.5"},
                      {"renderDistance", "99"}};
  EXPECT_EQ(shared_values_for_target(shared, false),
            (SharedValues{{"gamma", "0.5"}, {"key_key.forward", "17"}, {"key_key.pickItem", "-98"}}));
  EXPECT_EQ(shared_values_for_target(shared, true),
            (SharedValues{{"gamma", "0.5"},
                          {"key_key.forward", "key.keyboard.w"},
                          {"key_key.jump", "key.keyboard.kp.0"},
                          {"key_key.pickItem", "key.mouse.middle"}}));
}

class SharedPreferencesFileTest : public kelvo::testing::AppWorldTest {
 protected:
  // Only the folder is created, so a test starts without a preferences file unless it writes one.
  SharedPreferencesFileTest() { stdfs::create_directories(data()); }
  // This name must match the one the load and save functions use, since the tests put damaged
  // files there themselves and read the saved bytes back.
  stdfs::path file() const { return data() / "minecraft-preferences-v1.json"; }
};

TEST_F(SharedPreferencesFileTest, MissingFileIsSchemaOneWithoutValues) {
  auto shared = load_shared_preferences(data());
  ASSERT_THAT(shared, HoldsValue());
  EXPECT_EQ(*shared, Shared{});
}

TEST_F(SharedPreferencesFileTest, SavedFileIsSortedAndReadsBack) {
  // The values are given out of order on purpose; the file must list them by key.
  Shared shared{1, {{"renderDistance", "12"}, {"autoJump", "false"}, {"key_key.jump", "key.keyboard.space"}}};
  ASSERT_THAT(save_shared_preferences(data(), shared), HoldsValue());
  EXPECT_EQ(slurp(file()),
            "{\n  \"schema\": 1,\n  \"values\": {\n    \"autoJump\": \"false\",\n"
            "    \"key_key.jump\": \"key.keyboard.space\",\n    \"renderDistance\": \"12\"\n  }\n}");
  EXPECT_EQ(*load_shared_preferences(data()), shared);
  ASSERT_THAT(save_shared_preferences(data(), Shared{}), HoldsValue());
  // Without values the object is written as "{}" on one line.
  EXPECT_EQ(slurp(file()), "{\n  \"schema\": 1,\n  \"values\": {}\n}");
  // The folder holds nothing but the preferences file, so saving left no temporary file behind.
  EXPECT_EQ(names_in(data()), std::vector<std::string>{"minecraft-preferences-v1.json"});
}

TEST_F(SharedPreferencesFileTest, DamagedAndUnsupportedFilesAreRefusedAndLeftAlone) {
  const char* damaged = "Shared preferences are damaged; originals were not changed.";
  const char* unsupported = "Shared preferences have an unsupported format; originals were not changed.";
  std::string many = R"({"schema": 1, "values": {)";
  // Builds 129 entries, k0 to k128, with a comma before all but the first. The text is valid JSON,
  // so it must be refused as unsupported and not as damaged.
  for (int i = 0; i < 129; ++i) many += fmt::format("{}\"k{}\": \"1\"", i ? "," : "", i);
  many += "}}";
  // Damaged means the text does not have the expected shape: broken JSON, trailing text, a missing
  // or repeated top-level key, or a wrong type. Unsupported means the shape is right but the
  // schema, a key or a value is not accepted. A schema of 2 is therefore unsupported, while 300
  // already counts as damaged.
  const std::vector<std::pair<std::string, const char*>> cases = {
      {"not json", damaged},
      {R"({"schema": 1})", damaged},
      {R"({"values": {}})", damaged},
      {R"({"schema": 1, "values": {}, "schema": 1})", damaged},
      {R"({"schema": 300, "values": {}})", damaged},
      {R"({"schema": 1, "values": {"gamma": 0.5}})", damaged},
      {R"({"schema": 1, "values": []})", damaged},
      {R"({"schema": 1, "values": {}} x)", damaged},
      {R"({"schema": 2, "values": {}})", unsupported},
      {R"({"schema": 1, "values": {"autoJump": "yes"}})", unsupported},
      {R"({"schema": 1, "values": {"unknownKey": "1"}})", unsupported},
      {many, unsupported},
  };
  for (const auto& [text, sentence] : cases) {
    put(file(), text);
    EXPECT_THAT(load_shared_preferences(data()), FailsSaying(sentence)) << text;
    // Loading must not repair or replace a file it refuses.
    EXPECT_EQ(slurp(file()), text);
  }
  // Other keys are ignored and a repeated value keeps the last.
  put(file(), R"({"note": "x", "schema": 1, "values": {"gamma": "0.1", "gamma": "0.2"}})");
  // A repeated key is tolerated inside "values", unlike the repeated "schema" above, which makes
  // the file damaged.
  EXPECT_EQ(*load_shared_preferences(data()), (Shared{1, {{"gamma", "0.2"}}}));
}

TEST_F(SharedPreferencesFileTest, LinkedOrOversizedFilesAreRefusedWhenReadingAndBeforeSaving) {
  const char* refused = "Shared settings skipped: a settings file is linked, unreadable or too large.";
  // The link's target holds valid preferences, so the refusal can only come from the link itself.
  auto outside = put(root() / "elsewhere.json", R"({"schema": 1, "values": {}})");
  stdfs::create_symlink(outside, file());
  EXPECT_THAT(load_shared_preferences(data()), FailsSaying(refused));
  EXPECT_THAT(save_shared_preferences(data(), Shared{}), FailsSaying(refused));
  // Saving must neither write through the link nor put a regular file in its place.
  EXPECT_TRUE(stdfs::is_symlink(file()));

  stdfs::remove(file());
  put(file(), std::string(kMaxSettingsFileBytes + 1, ' '));
  EXPECT_THAT(load_shared_preferences(data()), FailsSaying(refused));
  EXPECT_THAT(save_shared_preferences(data(), Shared{}), FailsSaying(refused));
  // The unchanged size shows that the refused save did not overwrite the large file.
  EXPECT_EQ(stdfs::file_size(file()), kMaxSettingsFileBytes + 1);

  stdfs::remove(file());
  // A folder under the file's name gets the same sentence as a link or an oversized file.
  stdfs::create_directories(file());
  EXPECT_THAT(read_settings_file(file()), FailsSaying(refused));
}

TEST_F(SharedPreferencesFileTest, SettingsFilesMustBeUtf8) {
  // The byte 0xFF cannot occur in UTF-8. This failure has a sentence of its own, different from
  // the one for linked or oversized files.
  auto options = put(data() / "options.txt", "lang:en_us\nname:\xFF\n");
  EXPECT_THAT(read_settings_file(options),
              FailsSaying("Shared settings skipped: a settings file could not be read."));
  // A file of exactly the limit is still read; one byte more is refused, as the test above shows.
  auto exact = put(data() / "exact.txt", std::string(kMaxSettingsFileBytes, 'a'));
  auto text = read_settings_file(exact);
  ASSERT_THAT(text, HoldsValue());
  EXPECT_EQ((*text)->size(), kMaxSettingsFileBytes);
  // A missing file is a success that holds an empty optional, so there are two levels to unwrap:
  // the result and the text inside it.
  EXPECT_FALSE(read_settings_file(data() / "absent.txt")->has_value());
}

TEST_F(SharedPreferencesFileTest, FailedWriteLeavesNoTemporary) {
  auto target = data() / "blocked";
  stdfs::create_directories(target / "inside");  // a folder holds the name
  // An ordinary write succeeds in the same folder first, so the failure below is due to the target
  // and not to the folder.
  EXPECT_THAT(write_settings_file(data() / "ok.txt", "a:1\n"), HoldsValue());
  EXPECT_THAT(write_settings_file(target, "a:1\n"),
              FailsSaying("Shared settings skipped: a settings file is linked, unreadable or too large."));
  // Only the two expected names remain, so neither the successful nor the failed write left a
  // temporary file.
  EXPECT_EQ(names_in(data()), (std::vector<std::string>{"blocked", "ok.txt"}));
}

}  // namespace
}  // namespace kelvo::instances
