// Choosing a loader release from its metadata: the Fabric list, Forge's
// game-prefixed candidates, NeoForge's numbering, ordering and requested
// versions; and reading what a loader maven and installer hand back (the
// published checksum, the installer's last words).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gamefiles/loaders_fabric.hpp"
#include "gamefiles/loaders_forge.hpp"
#include "support/fake_loaders.hpp"
#include "support/matchers.hpp"

namespace kelvo::gamefiles {
namespace {

using ::kelvo::testing::FailsWith;
using ::kelvo::testing::FakeLoaders;
using ::testing::ElementsAre;

// The Forge tests use this document too, although it names NeoForge: the version elements alone
// decide what they expect.
std::string metadata(const std::vector<std::string>& versions) {
  return FakeLoaders::maven_metadata("net.neoforged", "neoforge", versions);
}

// The order of the list decides, not the version numbers. The first stable entry wins even behind
// a newer beta, and without a stable one the first entry is taken.
TEST(FabricChoice, TakesFirstStableElseFirstAndRefusesAnEmptyList) {
  std::vector<FabricLoaderEntry> list = {{{"0.16.0-beta.1", false}}, {{"0.15.11", true}}, {{"0.15.10", true}}};
  EXPECT_EQ(choose_fabric_loader(list)->version, "0.15.11");
  list = {{{"0.16.0-beta.2", false}}, {{"0.16.0-beta.1", false}}};
  EXPECT_EQ(choose_fabric_loader(list)->version, "0.16.0-beta.2");
  EXPECT_THAT(choose_fabric_loader({}), FailsWith("Fabric does not support this Minecraft version."));
}

TEST(FabricChoice, AddressesEncodeTheVersionsAsPathSegments) {
  EXPECT_EQ(fabric_loader_list_url("https://meta.fabricmc.net", "1.20.1"),
            "https://meta.fabricmc.net/v2/versions/loader/1.20.1");
  // The trailing slash of the base must not be doubled. The slash inside the loader version
  // becomes %2F, since a bare one would split the version into two path segments; the space and
  // the plus sign are encoded too.
  EXPECT_EQ(fabric_profile_url("https://meta.fabricmc.net/", "1.14 Pre-Release 1", "0.15.11+build/1"),
            "https://meta.fabricmc.net/v2/versions/loader/1.14%20Pre-Release%201/0.15.11%2Bbuild%2F1/profile/json");
}

TEST(ForgeCandidates, KeepOnlyGamePrefixedNumericVersionsInDocumentOrder) {
  // The dash belongs to the prefix, so 1.20.10 is not mistaken for 1.20.1. An entry with nothing
  // after the dash and one with a beta suffix are dropped. The repeated 47.2.0 stays twice, as the
  // list is neither sorted nor freed of duplicates.
  const std::string text = metadata({"1.20.1-47.2.0", "1.20.1-", "1.20.10-1.0", "1.20.1-47.2.0-beta",
                                     "1.20.1-47.1.3", "1.19.4-45.0.1", "1.20.1-47.2.0"});
  EXPECT_THAT(list_game_prefixed_versions(text, "1.20.1"),
              ElementsAre("1.20.1-47.2.0", "1.20.1-47.1.3", "1.20.1-47.2.0"));
  // Values are trimmed, and an element that is never closed is skipped without failing the rest.
  EXPECT_THAT(list_game_prefixed_versions("<version> 1.20.1-47.0.1 </version><version>1.20.1-47.0.2",
                                          "1.20.1"),
              ElementsAre("1.20.1-47.0.1"));
}

// Tells whether the first version ranks below the second. Pieces compare as numbers, so 9 comes
// before 10, and any beta ranks below any release, even 99.0.0-beta below 1.0.0.
TEST(LoaderOrder, BetasFirstThenNumbersNotText) {
  EXPECT_TRUE(compare_loader_versions("21.1.9", "21.1.10"));
  EXPECT_FALSE(compare_loader_versions("21.1.10", "21.1.9"));
  EXPECT_TRUE(compare_loader_versions("99.0.0-beta", "1.0.0"));
  EXPECT_FALSE(compare_loader_versions("1.0.0", "99.0.0-beta"));
  // When the shared pieces are equal the shorter version is the lower one, so these two do not
  // count as equal.
  EXPECT_TRUE(compare_loader_versions("21.1", "21.1.0"));
  // Equal versions must give false, as the standard algorithms need a strict order.
  EXPECT_FALSE(compare_loader_versions("21.1.5", "21.1.5"));
  EXPECT_TRUE(compare_loader_versions("21.x.1", "21.1.1"));  // a piece that is no number counts as 0
}

struct NeoForgeCase {
  // Becomes part of the test's name, so it has to be unique and made of letters, digits or
  // underscores only.
  std::string name;
  std::string game;
  std::vector<std::string> versions;
  // The version a pack asks for; nullopt leaves the choice to the selection.
  std::optional<std::string> requested;
  std::string chosen;  // empty: fails with `failure`
  std::string failure;
};

// Each case is one metadata document and one question put to it, and ends in either a chosen
// version or an exact failure sentence.
class NeoForgeChoice : public ::testing::TestWithParam<NeoForgeCase> {};

TEST_P(NeoForgeChoice, Chooses) {
  const auto& c = GetParam();
  auto chosen = select_neoforge_version(metadata(c.versions), c.game, c.requested);
  if (c.chosen.empty()) {
    EXPECT_THAT(chosen, FailsWith(c.failure));
    // A failed EXPECT does not end the test, and a result that holds a value has no error to read.
    if (chosen.has_value()) return;
    EXPECT_EQ(chosen.error().message, c.failure);
  } else {
    ASSERT_TRUE(chosen.has_value()) << chosen.error().message;
    EXPECT_EQ(*chosen, c.chosen);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NeoForgeChoice,
    ::testing::Values(
        NeoForgeCase{"NumericNotTextOrderAndBetaBelowReleases", "1.21.1",
                     {"21.1.1", "21.1.10", "21.1.9", "21.1.11-beta"}, std::nullopt, "21.1.10", ""},
        NeoForgeCase{"OnlyBetas", "1.21", {"21.0.0-beta", "21.0.5-beta"}, std::nullopt, "21.0.5-beta", ""},
        NeoForgeCase{"OtherPrefixesAndPartCountsIgnored", "1.21.1",
                     {"21.10.3", "21.1.0-alpha", "21.1.1.2", "21.1.2"}, std::nullopt, "21.1.2", ""},
        NeoForgeCase{"YearScheme", "26.1", {"26.1.5", "26.1.0.5", "26.1.0.12", "26.1.1.1"}, std::nullopt,
                     "26.1.0.12", ""},
        NeoForgeCase{"OldGameHasNone", "1.19.2", {"19.2.1"}, std::nullopt, "",
                     "NeoForge does not support Minecraft 1.19.2."},
        NeoForgeCase{"NumberGapHasNone", "25.1", {"25.1.0.1"}, std::nullopt, "",
                     "NeoForge does not support Minecraft 25.1."},
        NeoForgeCase{"PreReleaseHasNone", "1.21-pre1", {"21.0.1"}, std::nullopt, "",
                     "NeoForge does not support Minecraft 1.21-pre1."},
        NeoForgeCase{"OneTwentyOneTakesLastListed", "1.20.1",
                     {"1.20.1-47.1.90", "1.20.1-47.1.3", "1.20.1-47.1.5"}, std::nullopt, "1.20.1-47.1.5", ""},
        NeoForgeCase{"OneTwentyOneRequestGetsPrefix", "1.20.1", {"1.20.1-47.1.3", "1.20.1-47.1.5"},
                     "47.1.3", "1.20.1-47.1.3", ""},
        NeoForgeCase{"OneTwentyOneRequestWithPrefixUnchanged", "1.20.1", {"1.20.1-47.1.3", "1.20.1-47.1.5"},
                     "1.20.1-47.1.3", "1.20.1-47.1.3", ""},
        NeoForgeCase{"RequestedIsHonoured", "1.21.1", {"21.1.1", "21.1.10", "21.1.9"}, "21.1.9", "21.1.9", ""},
        NeoForgeCase{"RequestedButUnlisted", "1.21.1", {"21.1.1", "21.1.10"}, "21.1.99", "",
                     "This pack requires NeoForge 21.1.99, which is unavailable for Minecraft 1.21.1."},
        NeoForgeCase{"RequestedOnOneTwentyOneNamesItAsGiven", "1.20.1", {"1.20.1-47.1.3"}, "47.9.9", "",
                     "This pack requires NeoForge 47.9.9, which is unavailable for Minecraft 1.20.1."},
        NeoForgeCase{"ValuesAreTrimmed", "1.21.1", {" 21.1.5 ", "\n21.1.4\n"}, std::nullopt, "21.1.5", ""}),
    [](const auto& info) { return info.param.name; });

TEST(NeoForgeMaven, OneTwentyOneLivesUnderTheForgeArtifact) {
  endpoints::Endpoints e;
  // The trailing slash is deliberate: the joined address must still have a single one.
  e.neoforge_maven = "https://maven.neoforged.net/";
  EXPECT_EQ(neoforge_maven_loader(e, "1.20.1").maven_base, "https://maven.neoforged.net/releases/net/neoforged/forge");
  EXPECT_EQ(neoforge_maven_loader(e, "1.20.1").artifact_name, "forge");
  EXPECT_EQ(neoforge_maven_loader(e, "1.21.1").maven_base,
            "https://maven.neoforged.net/releases/net/neoforged/neoforge");
  EXPECT_EQ(neoforge_maven_loader(e, "1.21.1").artifact_name, "neoforge");
  EXPECT_EQ(forge_maven_loader(e).maven_base, "https://maven.minecraftforge.net/net/minecraftforge/forge");
}

// Leading space is skipped, and the first word must then be exactly 40 hex digits in either case.
TEST(InstallerChecksum, ReadsTheFirstWordOnly) {
  const std::string hex = "3f786850e387550fdab836ed7e6dc881de23001b";
  struct Case {
    std::string body;
    bool accepted;
  };
  // Dropping the first digit leaves 39 and adding one makes 41, both refused, as is a "g" in a
  // word of the right length. Unicode spaces separate words like plain ones, but a byte that is
  // not UTF-8 spoils the whole body even after a good checksum.
  const std::vector<Case> cases = {
      {hex, true},
      {hex + "  forge-1.20.1-47.2.0-installer.jar\n", true},
      {"\n\t " + hex + "\n", true},
      {"3F786850E387550FDAB836ED7E6DC881DE23001B", true},
      {"\xC2\xA0" + hex + "\xE3\x80\x80name", true},  // no-break space and ideographic space
      {hex.substr(1), false},
      {hex + "0", false},
      {"g" + hex.substr(1), false},
      {"", false},
      {" \n\t ", false},
      {hex + "\xFF", false},  // not UTF-8
  };
  for (const auto& c : cases) {
    auto got = parse_installer_checksum(c.body);
    EXPECT_EQ(got.has_value(), c.accepted) << "body: " << c.body;
    if (!got.has_value()) {
      EXPECT_EQ(got.error().message, "Forge returned an invalid installer checksum.");
    }
  }
  // The value handed back is the bare checksum, without the word that follows it.
  EXPECT_EQ(*parse_installer_checksum(hex + " x"), hex);
}

TEST(InstallerDetail, IsTheLastNonEmptyLineStandardErrorFirst) {
  // Standard error wins even though standard output has text, and its blank last lines are passed
  // over.
  EXPECT_EQ(installer_failure_detail("progress 1\nprogress 2\n", "  Bad things happened  \n \t\n\n"),
            "Bad things happened");
  // The carriage return of a Windows line end is trimmed together with the spaces.
  EXPECT_EQ(installer_failure_detail("line one\r\n  last output line \r\n", ""), "last output line");
  EXPECT_EQ(installer_failure_detail("", ""), "No installer details were returned.");
  // Output made of blanks alone counts as none, in both streams.
  EXPECT_EQ(installer_failure_detail(" \n", "\t\n"), "No installer details were returned.");
  // A byte that is not UTF-8 is replaced by U+FFFD, the three bytes EF BF BD, so the detail can be
  // shown as text and the words around it survive.
  EXPECT_EQ(installer_failure_detail("", "bad \xFF byte"), "bad \xEF\xBF\xBD byte");
}

}  // namespace
}  // namespace kelvo::gamefiles
