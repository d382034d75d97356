// The instance record's pinned loader version: read only when the record
// names the same game version and loader, refused when it is malformed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "instances/instance_record.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::instances {
namespace {

using kelvo::testing::FailsWith;

// The reader has three outcomes to tell apart: a version, success with an empty optional when the
// record does not apply, and a failure with a sentence when the record cannot be accepted.
TEST(InstanceLoaderVersion, IsReadOnlyForTheSameGameAndLoader) {
  ::kelvo::testing::TempDir dir;
  const auto record = dir / "kelvo-instance.json";
  struct Case {
    std::string text;
    std::optional<std::string> version;  // when it reads
    // An empty string here means the call must succeed, and then version holds the expected
    // result, which may itself be empty.
    std::string failure;                 // else
  };
  // "NEOFORGE" matches the requested "neoforge", while game version "1.21" does not match
  // "1.21.1". A loaderVersion that is absent or a number counts as no pin, but a string is
  // checked: the capital B in "21.1.77-Beta", an empty string and 101 digits are failures. Broken
  // JSON and a repeated key fail as well.
  const std::vector<Case> cases = {
      {R"({"gameVersion": "1.21.1", "loader": "NEOFORGE", "loaderVersion": "21.1.77"})", "21.1.77", ""},
      {R"({"gameVersion": "1.21.1", "loader": "neoforge", "loaderVersion": "21.1.0-beta"})", "21.1.0-beta", ""},
      {R"({"gameVersion": "1.21", "loader": "neoforge", "loaderVersion": "21.1.77"})", std::nullopt, ""},
      {R"({"gameVersion": "1.21.1", "loader": "forge", "loaderVersion": "21.1.77"})", std::nullopt, ""},
      {R"({"gameVersion": "1.21.1", "loader": "neoforge"})", std::nullopt, ""},
      {R"({"gameVersion": "1.21.1", "loader": "neoforge", "loaderVersion": 21})", std::nullopt, ""},
      {R"([1, 2])", std::nullopt, ""},
      {R"({"gameVersion": "1.21.1", "loader": "neoforge", "loaderVersion": "21.1.77-Beta"})", std::nullopt,
       "The profile has an invalid loader version."},
      {R"({"gameVersion": "1.21.1", "loader": "neoforge", "loaderVersion": ""})", std::nullopt,
       "The profile has an invalid loader version."},
      {R"({"gameVersion": "1.21.1", "loader": "neoforge", "loaderVersion": ")" + std::string(101, '1') + "\"}",
       std::nullopt, "The profile has an invalid loader version."},
      {"{not json", std::nullopt, "The profile metadata is invalid."},
      {R"({"loader": "a", "loader": "b"})", std::nullopt, "The profile metadata is invalid."},
  };
  for (const auto& c : cases) {
    dir.write("kelvo-instance.json", c.text);
    auto got = read_instance_loader_version(record, "1.21.1", "neoforge");
    if (c.failure.empty()) {
      // The message is evaluated only when the assertion fails, so error() is not called on a
      // result that holds a value.
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
      EXPECT_EQ(*got, c.version) << c.text;
    } else {
      EXPECT_THAT(got, FailsWith(c.failure)) << c.text;
    }
  }
  EXPECT_EQ(*read_instance_loader_version(dir / "missing.json", "1.21.1", "neoforge"), std::nullopt);
  // One byte over 16 MiB, that is 16,777,217 spaces. Blank text is not valid JSON, so getting the
  // size sentence shows that the limit is checked before parsing.
  std::string big(16u * 1024u * 1024u + 1u, ' ');
  dir.write("kelvo-instance.json", big);
  EXPECT_THAT(read_instance_loader_version(record, "1.21.1", "neoforge"), FailsWith("The profile metadata is too large."));
}

TEST(InstanceRecordFile, IsWrittenPrettyInKeyOrderWithoutFinalLineBreak) {
  ::kelvo::testing::TempDir dir;
  // The name holds quotes, a backslash, a line feed and a non-ASCII letter: the first three must
  // come out escaped, the letter as it is. The empty version is still written, whereas the unset
  // loaderVersion leaves out its key.
  InstanceRecord record{"Cog \"2\" \\ \n caf\u00e9", "", "1.20.1", "Forge", std::nullopt, "CURSEFORGE"};
  ASSERT_TRUE(write_instance_record(dir.path(), record).has_value());
  EXPECT_EQ(dir.read("kelvo-instance.json"),
            "{\n"
            "  \"name\": \"Cog \\\"2\\\" \\\\ \\n caf\u00e9\",\n"
            "  \"version\": \"\",\n"
            "  \"gameVersion\": \"1.20.1\",\n"
            "  \"loader\": \"Forge\",\n"
            "  \"provider\": \"CURSEFORGE\"\n"
            "}");

  record.loaderVersion = "47.3.0";
  ASSERT_TRUE(write_instance_record(dir.path(), record).has_value());
  const std::string text = dir.read("kelvo-instance.json");
  EXPECT_NE(text.find("  \"loader\": \"Forge\",\n  \"loaderVersion\": \"47.3.0\",\n  \"provider\""),
            std::string::npos)
      << text;
  // The launch reads what a pack install wrote.
  auto pinned = read_instance_loader_version(dir / "kelvo-instance.json", "1.20.1", "forge");
  // The record says "Forge" and the reader is asked for "forge", so this also relies on the match
  // ignoring case.
  ASSERT_TRUE(pinned.has_value());
  EXPECT_EQ(*pinned, std::optional<std::string>("47.3.0"));
}

TEST(InstanceRecordFile, AFolderThatIsGoneFailsWithTheSavedSentence) {
  ::kelvo::testing::TempDir dir;
  EXPECT_THAT(write_instance_record(dir / "missing", InstanceRecord{"a", "", "1.20.1", "Vanilla", {}, "Kelvo"}),
              FailsWith("The instance metadata could not be saved."));
}

}  // namespace
}  // namespace kelvo::instances
