// The game's command line: placeholders, rules, what is added where the
// version does not bring it, the class path text per host, and the memory
// limits.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gamefiles/version_metadata.hpp"
#include "launch/launch_arguments.hpp"

namespace kelvo::launch {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Not;

// Checks how a prepared version, an account, a memory choice and a host descriptor become two
// ordered lists, one for the JVM and one for the game. account() and prepared() supply fixed
// inputs, so the expected lists can be written as literal values. The JSON of each test goes
// through the real metadata reader before build_launch_arguments sees it. The later tests call
// memory_limit_mib, classpath_text and substitute_placeholders directly, to pin edge cases that
// the full lists would hide.
auth::StoredAccount account() {
  auth::StoredAccount a;
  a.account.id = "063369d4c98bb926ac9626115ecc4fad";
  a.account.username = "Steve";
  a.account.ownsJava = true;
  a.minecraftAccessToken = "token-abc";
  return a;
}

// Everything but the metadata is fixed, whatever id the JSON carries, so the "1.12.2" test still
// expects 1.20.1 as version name and jar. A parse failure is recorded with EXPECT and replaced by
// empty metadata, because ASSERT cannot be used in a function that returns a value.
gamefiles::PreparedVersion prepared(const nlohmann::json& metadata) {
  auto read = gamefiles::read_version_metadata(metadata.dump());
  EXPECT_TRUE(read.has_value()) << read.error().describe();
  gamefiles::PreparedVersion p;
  p.metadata = read.has_value() ? *read : gamefiles::VersionMetadata{};
  p.version_name = "1.20.1";
  p.classpath = {"/data/minecraft/libraries/a.jar", "/data/minecraft/versions/1.20.1/1.20.1.jar"};
  p.libraries_dir = "/data/minecraft/libraries";
  p.natives_dir = "/data/minecraft/natives/1.20.1";
  p.assets_dir = "/data/minecraft/assets";
  p.asset_index_id = "5";
  p.java_major_version = 17;
  return p;
}

const std::filesystem::path kInstance = "/data/instances/survival";

TEST(LaunchArguments, ModernVersionKeepsItsOwnClassPathAndLibraryPath) {
  // A braced list whose elements are all pairs starting with a string becomes an object in
  // nlohmann::json, so the lists are spelled out with json::array. The entries under rules are an
  // osx one and two feature ones; on the Linux descriptor none of the three may reach the result.
  nlohmann::json m = {
      {"id", "1.20.1"},
      {"mainClass", "net.minecraft.client.main.Main"},
      {"arguments",
       {{"jvm", nlohmann::json::array(
                    {{{"rules", nlohmann::json::array({{{"action", "allow"}, {"os", {{"name", "osx"}}}}})},
                      {"value", nlohmann::json::array({"-XstartOnFirstThread"})}},
                     "-Djava.library.path=${natives_directory}", "-Djna.tmpdir=${natives_directory}/jna",
                     "-Dlauncher=${launcher_name}-${launcher_version}", "-cp", "${classpath}"})},
        {"game",
         nlohmann::json::array(
             {"--username", "${auth_player_name}", "--version", "${version_name}", "--gameDir",
              "${game_directory}", "--assetsDir", "${assets_root}", "--assetIndex", "${assets_index_name}",
              "--uuid", "${auth_uuid}", "--accessToken", "${auth_access_token}", "--session", "${auth_session}",
              "--clientId", "${clientid}", "--xuid", "${auth_xuid}", "--userType", "${user_type}",
              "--versionType", "${version_type}", "--props", "${user_properties}", "--lib",
              "${library_directory}${classpath_separator}x", "--unknown", "${not_a_placeholder}",
              {{"rules", nlohmann::json::array({{{"action", "allow"}, {"features", {{"is_demo_user", true}}}}})},
               {"value", "--demo"}},
              {{"rules",
                nlohmann::json::array({{{"action", "allow"}, {"features", {{"has_custom_resolution", true}}}}})},
               {"value", nlohmann::json::array({"--width", "${resolution_width}"})}}})}}}};
  auto p = prepared(m);
  p.logging_argument = "-Dlog4j.configurationFile=/data/minecraft/log-configs/client-1.12.xml";
  const auto args = build_launch_arguments(p, account(), kInstance, "client-42", 8, platform::linux_descriptor());

  // ElementsAre compares order and length, so a second -cp or library path would fail here. The
  // memory flags come first (8 GB gives 8 * 1024 = 8192), then the version's own arguments, then
  // the two brand properties this version does not bring, and the logging argument last.
  EXPECT_THAT(args.jvm,
              ElementsAre("-Xms512M", "-Xmx8192M", "-Djava.library.path=/data/minecraft/natives/1.20.1",
                          "-Djna.tmpdir=/data/minecraft/natives/1.20.1/jna", "-Dlauncher=KelvoLauncher-0.9.0", "-cp",
                          "/data/minecraft/libraries/a.jar:/data/minecraft/versions/1.20.1/1.20.1.jar",
                          "-Dminecraft.launcher.brand=KelvoLauncher", "-Dminecraft.launcher.version=0.9.0",
                          "-Dlog4j.configurationFile=/data/minecraft/log-configs/client-1.12.xml"));
  // An empty value keeps its place: --xuid is followed by "", otherwise --userType would be read
  // as its value. The unknown placeholder stays as written, and --session carries the same token
  // as --accessToken. --demo and --width are absent because their features are not on.
  EXPECT_THAT(args.game,
              ElementsAreArray(std::vector<std::string>{
                  "--username", "Steve", "--version", "1.20.1", "--gameDir", "/data/instances/survival",
                  "--assetsDir", "/data/minecraft/assets", "--assetIndex", "5", "--uuid",
                  "063369d4c98bb926ac9626115ecc4fad", "--accessToken", "token-abc", "--session", "token-abc",
                  "--clientId", "client-42", "--xuid", "", "--userType", "msa", "--versionType", "release",
                  "--props", "{}", "--lib", "/data/minecraft/libraries:x", "--unknown", "${not_a_placeholder}"}));
}

TEST(LaunchArguments, LegacyVersionGetsTheAddedJvmArgumentsInOrder) {
  // The old form is one string that has to be split. The ideographic space U+3000 counts as a
  // separator, and the two spaces after --version must not produce an empty argument.
  nlohmann::json m = {{"id", "1.12.2"},
                      {"mainClass", "net.minecraft.client.main.Main"},
                      {"minecraftArguments",
                       "--username ${auth_player_name}\u3000--version  ${version_name} --accessToken "
                       "${auth_access_token} --userProperties ${user_properties}"}};
  auto p = prepared(m);
  p.logging_argument = "-Dlog4j.configurationFile=${version_name}";  // never substituted
  const auto args = build_launch_arguments(p, account(), kInstance, "", 0, platform::linux_descriptor());
  // Without a jvm list the class path and library path are added, ahead of the brand properties.
  // The memory choice 0 is raised to 2048 MiB.
  EXPECT_THAT(args.jvm, ElementsAre("-Xms512M", "-Xmx2048M", "-cp",
                                    "/data/minecraft/libraries/a.jar:/data/minecraft/versions/1.20.1/1.20.1.jar",
                                    "-Djava.library.path=/data/minecraft/natives/1.20.1",
                                    "-Dminecraft.launcher.brand=KelvoLauncher", "-Dminecraft.launcher.version=0.9.0",
                                    "-Dlog4j.configurationFile=${version_name}"));
  EXPECT_THAT(args.game, ElementsAre("--username", "Steve", "--version", "1.20.1", "--accessToken", "token-abc",
                                     "--userProperties", "{}"));
}

TEST(LaunchArguments, VersionWithoutArgumentsStartsWithNoGameArguments) {
  // Neither form of argument list is present: the game list is empty, yet the JVM side still gets
  // its class path. With no logging argument set, no -Dlog4j entry may appear.
  auto p = prepared({{"id", "x"}, {"mainClass", "Main"}});
  const auto args = build_launch_arguments(p, account(), kInstance, "", 4, platform::linux_descriptor());
  EXPECT_TRUE(args.game.empty());
  EXPECT_THAT(args.jvm, Contains("-cp"));
  EXPECT_THAT(args.jvm, Not(Contains(::testing::StartsWith("-Dlog4j"))));
}

TEST(LaunchArguments, MemoryChoiceIsClampedNeverRefused) {
  // The range is 2 to 24 GB: 1 is raised to 2 (2048 MiB) and 25 lowered to 24 (24 * 1024 = 24576).
  // The choices are held as int so that a failure prints a number; a uint8_t would be streamed as
  // a character.
  const std::vector<std::pair<int, std::uint32_t>> cases = {{0, 2048},  {1, 2048},   {2, 2048},  {8, 8192},
                                                            {24, 24576}, {25, 24576}, {200, 24576}, {255, 24576}};
  for (auto [gb, mib] : cases) EXPECT_EQ(memory_limit_mib(static_cast<std::uint8_t>(gb)), mib) << gb;
}

TEST(ClassPathText, FollowsTheHostSeparatorAndItsQuotingRules) {
  const auto& windows = platform::windows_descriptor();
  const auto& linux = platform::linux_descriptor();
  const std::vector<std::filesystem::path> plain = {"/a/b.jar", "/c/d.jar"};
  EXPECT_EQ(classpath_text(plain, linux), "/a/b.jar:/c/d.jar");
  EXPECT_EQ(classpath_text(plain, windows), "/a/b.jar;/c/d.jar");

  // Only the entry that contains the separator is quoted, and only on Windows; on Linux ';' is an
  // ordinary character.
  const std::vector<std::filesystem::path> semicolon = {"/a/x;y.jar", "/c/d.jar"};
  EXPECT_EQ(classpath_text(semicolon, windows), "\"/a/x;y.jar\";/c/d.jar");
  EXPECT_EQ(classpath_text(semicolon, linux), "/a/x;y.jar:/c/d.jar");

  const std::vector<std::filesystem::path> colon = {"/a/x:y.jar", "/c/d.jar"};
  EXPECT_EQ(classpath_text(colon, linux), "") << "Java on Linux cannot take a ':' inside an entry";

  // A double quote cannot be expressed on either host, so the whole text becomes empty, even
  // though the second entry alone would be fine.
  const std::vector<std::filesystem::path> quote = {"/a/x\"y.jar", "/c/d.jar"};
  EXPECT_EQ(classpath_text(quote, windows), "");
  EXPECT_EQ(classpath_text(quote, linux), "");

  auto p = prepared({{"id", "x"}, {"mainClass", "Main"}});
  p.classpath = quote;
  const auto args = build_launch_arguments(p, account(), kInstance, "", 4, windows);
  const auto cp = std::find(args.jvm.begin(), args.jvm.end(), "-cp");
  // Both checks are fatal because the line after them dereferences cp + 1. The empty class path
  // has to stay as an argument of its own; if it were dropped, Java would take the next option as
  // the class path.
  ASSERT_NE(cp, args.jvm.end());
  ASSERT_NE(cp + 1, args.jvm.end());
  EXPECT_EQ(*(cp + 1), "");
}

TEST(Placeholders, ReplaceEveryOccurrenceInsideLongerText) {
  const PlaceholderTable table = {{"${a}", "1"}, {"${b}", "${a}"}};
  // Both occurrences are replaced, and a name the table lacks is left untouched, which is what
  // keeps ${not_a_placeholder} intact in the modern version's test.
  EXPECT_EQ(substitute_placeholders("x${a}y${a}z", table), "x1y1z");
  EXPECT_EQ(substitute_placeholders("${c}", table), "${c}");
}

}  // namespace
}  // namespace kelvo::launch
