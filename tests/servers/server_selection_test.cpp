/*
 * Checks how the choices for a server and instance pair are saved to and loaded from a JSON file
 * below the app's data folder. The fixture works out the file's name by itself, so a test can read
 * the bytes a save produced or plant bytes for a load. Saved text is compared exactly, while
 * planted text drives the refusals and the size limit.
 */
#include "servers/server_selection.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/hash.hpp"
#include "support/app_world.hpp"
#include "support/matchers.hpp"

namespace kelvo::servers {
namespace {

using ::kelvo::testing::FailsSaying;
using ::kelvo::testing::HoldsValue;

class SelectionTest : public testing::AppWorldTest {
 protected:
  // Must derive the name exactly as the saver and loader do; otherwise put() would plant a file
  // that a load never opens, and the refusal cases would see an unsaved pair.
  std::filesystem::path pair_file(std::string_view server, std::string_view instance) const {
    std::string key(server);
    key.push_back('\0');
    key.append(instance);
    return data() / "server-selections" / (hash::sha256_hex(key) + ".json");
  }
  void put(std::string_view content) {
    std::filesystem::create_directories(pair_file("s", "i").parent_path());
    std::ofstream(pair_file("s", "i"), std::ios::binary | std::ios::trunc) << content;
  }
};

TEST_F(SelectionTest, ANeverSavedPairLoadsAsNoneAndMakesTheFolder) {
  auto loaded = load_server_selection(app(), "s", "i");
  ASSERT_THAT(loaded, HoldsValue());
  // The outer result says the load worked, the inner optional that nothing was saved.
  EXPECT_FALSE(loaded->has_value());
  EXPECT_TRUE(std::filesystem::is_directory(data() / "server-selections"));
}

TEST_F(SelectionTest, SavesCompactlyWithSortedDecisionsAndReplacesThePairsFile) {
  const std::string a(64, 'a'), b(64, 'b');
  // b is given before a, yet the expected text lists a first.
  Selection first{true, false, {{b, false}, {a, true}}};
  ASSERT_THAT(save_server_selection(app(), "s", "i", first), HoldsValue());
  Selection second{false, true, {{b, true}, {a, false}}};
  ASSERT_THAT(save_server_selection(app(), "s", "i", second), HoldsValue());
  std::ifstream in(pair_file("s", "i"));
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"({"replace_mods":false,"include_configs":true,"decisions":{")" + a + R"(":false,")" + b + R"(":true}})");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data() / "server-selections"), {}), 1);
  auto loaded = load_server_selection(app(), "s", "i");
  ASSERT_TRUE(loaded->has_value());
  EXPECT_TRUE((*loaded)->include_configs);
  EXPECT_EQ((*loaded)->decisions.at(b), true);
  // The zero byte keeps "a"+"bc" and "ab"+"c" apart.
  EXPECT_NE(pair_file("a", "bc"), pair_file("ab", "c"));
  ASSERT_THAT(save_server_selection(app(), "a", "bc", first), HoldsValue());
  EXPECT_FALSE(load_server_selection(app(), "ab", "c")->has_value());
}

TEST_F(SelectionTest, ReadsOnlyValidRecordsWithinOneMebibyte) {
  // Apart from the empty file, each text breaks one rule of the record: a missing or null field, a
  // repeated field, a number for a boolean, a null decision, or text after the closing brace.
  const std::pair<std::string, const char*> refused[] = {
      {"", "Saved server choices are invalid."},
      {R"({"replace_mods":true,"include_configs":false})", "Saved server choices are invalid."},
      {R"({"replace_mods":true,"include_configs":false,"decisions":null})", "Saved server choices are invalid."},
      {R"({"replace_mods":true,"replace_mods":true,"include_configs":false,"decisions":{}})",
       "Saved server choices are invalid."},
      {R"({"replace_mods":1,"include_configs":false,"decisions":{}})", "Saved server choices are invalid."},
      {R"({"replace_mods":true,"include_configs":false,"decisions":{"x":null}})", "Saved server choices are invalid."},
      {R"({"replace_mods":true,"include_configs":false,"decisions":{}} x)", "Saved server choices are invalid."},
  };
  for (const auto& [content, sentence] : refused) {
    put(content);
    EXPECT_THAT(load_server_selection(app(), "s", "i"), FailsSaying(sentence)) << content;
  }
  // Unknown fields pass, and a repeated decision key takes its last value, so k ends up true.
  const std::string valid = R"({"version":3,"replace_mods":true,"include_configs":false,"decisions":{"k":false,"k":true}})";
  // Padding with spaces keeps the JSON valid and brings the file to exactly 1048576 bytes; one
  // more space below is refused for size.
  put(valid + std::string(1024 * 1024 - valid.size(), ' '));
  auto loaded = load_server_selection(app(), "s", "i");
  ASSERT_THAT(loaded, HoldsValue());
  EXPECT_TRUE((*loaded)->decisions.at("k"));
  put(valid + std::string(1024 * 1024 + 1 - valid.size(), ' '));
  EXPECT_THAT(load_server_selection(app(), "s", "i"), FailsSaying("Saved server choices exceeded their limit."));
}

}  // namespace
}  // namespace kelvo::servers
