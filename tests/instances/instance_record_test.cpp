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

TEST(InstanceLoaderVersion, IsReadOnlyForTheSameGameAndLoader) {
  ::kelvo::testing::TempDir dir;
  const auto record = dir / "kelvo-instance.json";
  struct Case {
    std::string text;
    std::optional<std::string> version;  // when it reads
    std::string failure;                 // else
  };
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
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message;
      EXPECT_EQ(*got, c.version) << c.text;
    } else {
      EXPECT_THAT(got, FailsWith(c.failure)) << c.text;
    }
  }
  EXPECT_EQ(*read_instance_loader_version(dir / "missing.json", "1.21.1", "neoforge"), std::nullopt);
  std::string big(16u * 1024u * 1024u + 1u, ' ');
  dir.write("kelvo-instance.json", big);
  EXPECT_THAT(read_instance_loader_version(record, "1.21.1", "neoforge"), FailsWith("The profile metadata is too large."));
}

}  // namespace
}  // namespace kelvo::instances
