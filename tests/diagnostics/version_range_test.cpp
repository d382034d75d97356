/*
 * Pins how a version is judged against a requirement, how loose versions are parsed and how
 * NeoForge builds are ordered. The tables feed one parameterised test that compares the verdict of
 * version_range_matches with the expected one. Indeterminate is a separate answer for text that
 * cannot be judged, so it must not be folded into a refusal. A further test runs the same function
 * on ranges read from real mod metadata and is skipped when that data is absent.
 */
#include "diagnostics/version_range.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <nlohmann/json.hpp>

#include "support/files.hpp"
#include "support/realdata.hpp"

namespace kelvo::diagnostics {

// Must stay outside the unnamed namespace: gtest finds it by argument-dependent lookup in the
// namespace of RangeVerdict, and that lookup does not see into an unnamed namespace nested there.
std::ostream& operator<<(std::ostream& os, RangeVerdict v) {
  switch (v) {
    case RangeVerdict::Satisfied:
      return os << "Satisfied";
    case RangeVerdict::Unsatisfied:
      return os << "Unsatisfied";
    case RangeVerdict::Indeterminate:
      return os << "Indeterminate";
  }
  // Reached only by a value that matches no case; nothing is written then.
  return os;
}

namespace {

constexpr auto S = RangeVerdict::Satisfied;
constexpr auto U = RangeVerdict::Unsatisfied;
constexpr auto I = RangeVerdict::Indeterminate;

// Holds bare pointers that gtest keeps until the tests run, so rows need string literals or other
// storage that lasts as long.
struct RangeCase {
  const char* version;
  const char* requirement;
  RangeVerdict expected;
};

// Can sit in the unnamed namespace because RangeCase is declared there too.
std::ostream& operator<<(std::ostream& os, const RangeCase& c) {
  return os << "version \"" << c.version << "\" against \"" << c.requirement << "\"";
}

class VersionRangeTable : public ::testing::TestWithParam<RangeCase> {};

TEST_P(VersionRangeTable, Answers) {
  const auto& c = GetParam();
  EXPECT_EQ(version_range_matches(c.version, c.requirement), c.expected) << c;
}

// A blank requirement, "*" and an empty alternative as in "1.0||" accept even an unreadable
// version. "x" and "*.*" also take any readable version shown, but answer Indeterminate when the
// version cannot be read.
INSTANTIATE_TEST_SUITE_P(
    AnythingGoes, VersionRangeTable,
    ::testing::Values(RangeCase{"1.0", "", S}, RangeCase{"not a version", "   ", S},
                      RangeCase{"not a version", "*", S}, RangeCase{"not a version", "1.0||", S},
                      RangeCase{"1.20.1", "x", S}, RangeCase{"not a version", "x", I},
                      RangeCase{"1.20.1", "*.*", S}, RangeCase{"not a version", "*.*", I}));

// Pre-releases sort below their release, so 1.21-rc1 is still inside [1.20,1.21) while 1.21 is
// not. Several ranges must be joined with "||"; a comma between them is not understood. A bound
// that fails settles the matter before an unreadable one counts: against [1.0,two), 0.5 is
// Unsatisfied but 1.5 is Indeterminate. A single version needs square brackets.
INSTANTIATE_TEST_SUITE_P(
    MavenBrackets, VersionRangeTable,
    ::testing::Values(RangeCase{"1.20", "[1.20,1.21)", S}, RangeCase{"1.20.6", "[1.20,1.21)", S},
                      RangeCase{"1.20.6-pre1", "[1.20,1.21)", S}, RangeCase{"1.21-rc1", "[1.20,1.21)", S},
                      RangeCase{"1.21", "[1.20,1.21)", U}, RangeCase{"1.19.4", "[1.20,1.21)", U},
                      RangeCase{"1.20", "(1.20,1.21)", U}, RangeCase{"1.21", "[1.20,1.21]", S},
                      RangeCase{"47.2.0", "[47,)", S}, RangeCase{"46.0.1", "[47,)", U},
                      RangeCase{"1.0", "(,2.0)", S}, RangeCase{"1.20.1", "[1.20.1]", S},
                      RangeCase{"1.20.2", "[1.20.1]", U}, RangeCase{"1.20.1", "(1.20.1)", I},
                      RangeCase{"1.5", "[1.0,2.0),[3.0,)", I}, RangeCase{"3.5", "[1.0,2.0) || [3.0,)", S},
                      RangeCase{"2.5", "[1.0,2.0) || [3.0,)", U}, RangeCase{"1.0", "[1.0,2.0", I},
                      RangeCase{"1.0", "[1.0,2.0,3.0]", I}, RangeCase{"abc", "[1.0,2.0)", I},
                      RangeCase{"1.5", "[1.0,two)", I}, RangeCase{"0.5", "[1.0,two)", U},
                      RangeCase{"1.20.4-85", "[1.20.4-85,)", S}));

// 1.20.x covers 1.20 and its patches and stops before 1.21. The wildcard must come last, after at
// most three numbers, and may follow "=" but not ">=".
INSTANTIATE_TEST_SUITE_P(
    Wildcards, VersionRangeTable,
    ::testing::Values(RangeCase{"1.20", "1.20.x", S}, RangeCase{"1.20.4", "1.20.x", S},
                      RangeCase{"1.20.4-rc1", "1.20.x", S}, RangeCase{"1.21", "1.20.x", U},
                      RangeCase{"1.20.1", ">=1.20.x", I}, RangeCase{"1.20.1", "1.x.1", I},
                      RangeCase{"1.20.1", "=1.20.X", S}, RangeCase{"1.20.1", "1.20.1.x", S},
                      RangeCase{"1.20.1", "1.20.1.0.x", I}, RangeCase{"1.20.1", "1.a.x", I},
                      RangeCase{"1.20.1", "+1.x", S}, RangeCase{"1.21.4", "1.21.x", S}));

// Words separated by a blank must all hold. "~1" runs up to 2.0.0 and "~1.2" up to 1.3.0. "^0.4.0"
// runs up to 1.0.0, so 0.9.0 passes, unlike npm's caret, which would stop at 0.5.0. Missing parts
// count as 0, making 1.20 equal to 1.20.0, but build metadata is compared: 1.0.0+a does not equal
// 1.0.0+b.
INSTANTIATE_TEST_SUITE_P(
    Comparators, VersionRangeTable,
    ::testing::Values(RangeCase{"1.9.0", "~1", S}, RangeCase{"2.0.0", "~1", U}, RangeCase{"1.3.0", "~1.2", U},
                      RangeCase{"1.2.9", "~1.2", S}, RangeCase{"1.3.0", "~1.2.3", U},
                      RangeCase{"0.9.0", "^0.4.0", S}, RangeCase{"1.0.0", "^0.4.0", U},
                      RangeCase{"0.3.0", "^0.4.0", U}, RangeCase{"0.15.11", ">=0.14.21", S},
                      RangeCase{"0.14.0", ">=0.14.21", U}, RangeCase{"1.20.1", "<1.20.2", S},
                      RangeCase{"1.20.2", "<1.20.2", U}, RangeCase{"1.20.2", "<=1.20.2", S},
                      RangeCase{"1.20.2", ">1.20.1", S}, RangeCase{"1.20.1", "=1.20.1", S},
                      RangeCase{"1.20.1", "1.20.1", S}, RangeCase{"1.20", "1.20.0", S},
                      RangeCase{"1.0.0+a", "1.0.0+b", U}, RangeCase{"1.0.0+a", "1.0.0+a", S},
                      RangeCase{"1.20.1", ">=1.20 <1.21", S}, RangeCase{"1.21", ">=1.20 <1.21", U},
                      RangeCase{"1.20", ">= 1.20", I}, RangeCase{"1.20.1", ">= 1.20", I}, RangeCase{"1.20.1", ">=1.20.3-", U},
                      RangeCase{"1.20.4", ">=1.20.3- <1.21", S}, RangeCase{"1.21.5", ">=1.20.3- <1.21", U}, RangeCase{"1.19", ">=1.20.3- <1.21", U}));

// Fabric reads a trailing "-" as the lowest pre-release of that version, so
// ">=1.20-" takes 1.20's own pre-releases too, and refuses a requirement whose
// operator stands alone, whatever its other words say.
INSTANTIATE_TEST_SUITE_P(
    FabricReadings, VersionRangeTable,
    ::testing::Values(RangeCase{"1.20.1", ">=1.20-", S}, RangeCase{"1.20", ">=1.20-", S},
                      RangeCase{"1.20-rc1", ">=1.20-", S}, RangeCase{"1.19.4", ">=1.20-", U},
                      RangeCase{"1.20.1", "~1.20-", S}, RangeCase{"1.21", "~1.20-", U},
                      RangeCase{"1.19.4", "~1.20-", U}, RangeCase{"1.20.1", ">=1.20 <1.20.2-", S},
                      RangeCase{"1.20.2-rc1", ">=1.20 <1.20.2-", U}, RangeCase{"1.20.2", ">=1.20 <1.20.2-", U},
                      RangeCase{"1.20.2", ">1.20.2-", S}, RangeCase{"1.20.2", "<=1.20.2-", U},
                      RangeCase{"1.20.2", "=1.20.2-", U}, RangeCase{"1.20.1", "^1.20-", S},
                      RangeCase{"1.20.1", ">=abc-", I}, RangeCase{"1.20.1", ">=1.20.1-rc-", S},
                      RangeCase{"1.20.1", ">= 1.0", I}, RangeCase{"0.9", ">= 1.0", I},
                      RangeCase{"1.20.1", "= 1.20.1", I}, RangeCase{"1.20.1", ">=1.0 <", I},
                      RangeCase{"1.20.1", "~", I}, RangeCase{"1.20.1", "1.19 || >= 1.0", I},
                      RangeCase{"1.20.1", "1.20.1 || >= 1.0", S}));

INSTANTIATE_TEST_SUITE_P(
    UnreadableVersions, VersionRangeTable,
    ::testing::Values(RangeCase{"1.2.3.4", "1.2.3.4", S}, RangeCase{"1.2.3.4", "1.2.3.5", I},
                      RangeCase{"1.2.3.4", ">=1.0", I}, RangeCase{"abc", "abc", S}, RangeCase{"abc", "def", U},
                      RangeCase{"1.20.1", "1.2.3.4", I}, RangeCase{"1.05", "1.5", U}, RangeCase{"1.20.1a", "=1.20.1", U},
                      RangeCase{"1.0", "1.0 || abc", S}, RangeCase{"2.0", "1.0 || >=abc", I}));

TEST(PublishedFabricRequirements, ReadAsTheLoaderReadsThem) {
  const auto real = kelvo::testing::realdata_folder();
  if (!real) GTEST_SKIP() << kelvo::testing::realdata_missing();
  // The 1.20.1 releases of these mods write their Minecraft range with a
  // trailing "-" (">=1.20-", "~1.20-", "<1.20.2-").
  for (const char* file : {"fabric-api-0.92.6+1.20.1__fabric.mod.json", "cloth-config-11.1.136-fabric__fabric.mod.json",
                           "architectury-9.2.14-fabric__fabric.mod.json", "modmenu-7.2.2__fabric.mod.json"}) {
    const auto doc = nlohmann::json::parse(kelvo::testing::slurp(*real / "modmeta" / "built-in-jars" / file));
    // Needs a single string here; get throws if the entry is an array of ranges.
    const std::string range = doc["depends"]["minecraft"].get<std::string>();
    EXPECT_EQ(version_range_matches("1.20.1", range), S) << file << ": " << range;
    EXPECT_EQ(version_range_matches("1.19.2", range), U) << file << ": " << range;
  }
}

TEST(ParseLooseVersion, PadsAndKeepsSuffixes) {
  // Outer blanks are dropped and the absent patch becomes 0.
  auto v = parse_loose_version(" 1.20 ");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->major, 1u);
  EXPECT_EQ(v->minor, 20u);
  EXPECT_EQ(v->patch, 0u);

  auto rc = parse_loose_version("1.20.1-rc.1");
  ASSERT_TRUE(rc.has_value());
  // The suffix is split at its dots and its parts stay text, even the numeric one.
  EXPECT_EQ(rc->pre, (std::vector<std::string>{"rc", "1"}));

  auto build = parse_loose_version("0.15.11+build.3");
  ASSERT_TRUE(build.has_value());
  EXPECT_EQ(build->build, (std::vector<std::string>{"build", "3"}));

  // Leading zeros are refused in the numbers and in a numeric suffix part, and the last entry is
  // too large for 64 bits. "1.0.0-" fails here although a requirement such as ">=1.20-" is
  // readable.
  for (const char* bad : {"1.2.3.4", "1.20.1a", "1.05", "", "-1", "+build", "1..2", "1.0.0-", "1.0.0-01",
                          "99999999999999999999.0"}) {
    EXPECT_FALSE(parse_loose_version(bad).has_value()) << bad;
  }
}

// True means the first build sorts strictly before the second, so equal builds give false, as a
// sort comparator must. The beta mark is weighed before the numbers, which puts 20.4.80-beta ahead
// of 20.4.1.
TEST(CompareNeoForgeBuilds, SortsBetasFirstThenByNumbers) {
  EXPECT_TRUE(compare_neoforge_builds("20.4.80-beta", "20.4.1"));
  EXPECT_FALSE(compare_neoforge_builds("20.4.1", "20.4.80-beta"));
  EXPECT_TRUE(compare_neoforge_builds("20.4.9", "20.4.10"));
  // Missing parts are not padded here: when the shared numbers are equal, the shorter build comes
  // first.
  EXPECT_TRUE(compare_neoforge_builds("21.1", "21.1.0"));
  EXPECT_FALSE(compare_neoforge_builds("21.1.0", "21.1"));
  EXPECT_FALSE(compare_neoforge_builds("21.1.5", "21.1.5"));
  EXPECT_TRUE(compare_neoforge_builds("20.2.x", "20.2.1"));  // a non-number counts as 0
  // With both sides beta the numbers decide, 3 before 4, and the repeated suffix does not disturb
  // them.
  EXPECT_TRUE(compare_neoforge_builds("20.2.3-beta-beta", "20.2.4-beta"));
}

}  // namespace
}  // namespace kelvo::diagnostics
