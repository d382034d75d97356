// Rule evaluation for the Windows and Linux descriptors, argument expansion,
// library selection, profile merging and library downloads.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "gamefiles/game_download.hpp"
#include "gamefiles/libraries.hpp"
#include "gamefiles/rules.hpp"
#include "gamefiles/version_metadata.hpp"
#include "platform/system.hpp"
#include "support/matchers.hpp"
#include "support/realdata.hpp"

namespace kelvo::gamefiles {
namespace {

using ::kelvo::testing::FailsWith;
using ::kelvo::testing::HoldsValue;
using ::testing::ElementsAre;

// Follows a version document from its rules to planned downloads: rules are judged for a platform,
// arguments and libraries are filtered by them, a Fabric-style profile is merged over its base,
// and a library is turned into an artifact and then a target path. Both platforms come from fixed
// descriptors, so the results do not depend on the machine running the tests. Inputs are mostly
// inline JSON passed through the real reader; the artifact tests fill in the structures by hand.
const RulePlatform& windows() {
  static const RulePlatform p = rule_platform(platform::windows_descriptor());
  return p;
}
const RulePlatform& linux_platform() {
  // Built once on first use and kept until exit, so the references and the pointers taken to it in
  // the tests stay valid.
  static const RulePlatform p = rule_platform(platform::linux_descriptor());
  return p;
}

// Wraps the rules in a minimal library so that they go through the real reader instead of being
// built by hand.
std::vector<Rule> rules_from(const std::string& json_rules) {
  auto m = read_version_metadata(R"({"libraries":[{"name":"a:b:c","rules":)" + json_rules + "}]}");
  EXPECT_THAT(m, HoldsValue()) << json_rules;
  // EXPECT does not stop the function, so the value is checked again before use. The empty list is
  // only a fallback; the failure has already been recorded.
  return m.has_value() ? m->libraries[0].rules : std::vector<Rule>{};
}

TEST(RulePlatformValues, DescriptorsGiveTheirSystemsValues) {
  EXPECT_EQ(windows().os_name, "windows");
  EXPECT_EQ(windows().natives_key, "windows");
  EXPECT_EQ(linux_platform().os_name, "linux");
  EXPECT_EQ(linux_platform().natives_key, "linux");
  for (const auto* p : {&windows(), &linux_platform()}) {
    // A rule may use either name for the same processor type, and both match.
    EXPECT_THAT(p->arch_names, ElementsAre("amd64", "x86_64"));
    // Replaces ${arch} in a natives classifier: natives-windows-${arch} becomes
    // natives-windows-64.
    EXPECT_EQ(p->arch_placeholder_value, "64");
  }
  EXPECT_EQ(host_rule_platform().os_name, platform::host().os_name);
}

struct RuleCase {
  const char* name;
  const char* rules;
  // The expected result of rules_allow on each platform, not whether a single rule matches.
  bool on_windows;
  bool on_linux;
};
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.name; }

class RuleTable : public ::testing::TestWithParam<RuleCase> {};

// One case is judged for both platforms, and the label in the message tells which one failed.
TEST_P(RuleTable, EvaluatesPerPlatform) {
  const auto rules = rules_from(GetParam().rules);
  EXPECT_EQ(rules_allow(rules, windows()), GetParam().on_windows) << "windows";
  EXPECT_EQ(rules_allow(rules, linux_platform()), GetParam().on_linux) << "linux";
}

// No rules at all means allowed, but a list in which no rule applies means refused, as only_osx
// shows. Otherwise the last rule that applies decides: with allow followed by disallow for
// windows, both apply on Windows and give false, while on Linux only the first applies and gives
// true. The action ignores case but the os name does not. The os version is not compared, and a
// rule that needs a feature to be true does not apply, while one asking for false does.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuleTable,
    ::testing::Values(
        RuleCase{"empty", R"([])", true, true},
        RuleCase{"allow_any", R"([{"action":"allow"}])", true, true},
        RuleCase{"allow_then_disallow_windows",
                 R"([{"action":"allow"},{"action":"disallow","os":{"name":"windows"}}])", false, true},
        RuleCase{"allow_then_disallow_linux",
                 R"([{"action":"allow"},{"action":"disallow","os":{"name":"linux"}}])", true, false},
        RuleCase{"only_osx", R"([{"action":"allow","os":{"name":"osx"}}])", false, false},
        RuleCase{"only_windows", R"([{"action":"allow","os":{"name":"windows"}}])", true, false},
        RuleCase{"only_linux", R"([{"action":"allow","os":{"name":"linux"}}])", false, true},
        RuleCase{"capital_allow", R"([{"action":"ALLOW"}])", true, true},
        RuleCase{"other_action", R"([{"action":"permit"}])", false, false},
        RuleCase{"capital_os_name", R"([{"action":"allow","os":{"name":"Windows"}}])", false, false},
        RuleCase{"arch_x86", R"([{"action":"allow","os":{"arch":"x86"}}])", false, false},
        RuleCase{"arch_x86_64", R"([{"action":"allow","os":{"arch":"x86_64"}}])", true, true},
        RuleCase{"arch_amd64", R"([{"action":"allow","os":{"arch":"amd64"}}])", true, true},
        RuleCase{"arch_arm64", R"([{"action":"allow","os":{"name":"linux","arch":"arm64"}}])", false, false},
        RuleCase{"version_ignored", R"([{"action":"allow","os":{"name":"windows","version":"^99\\."}}])", true, false},
        RuleCase{"feature_true", R"([{"action":"allow","features":{"is_demo_user":true}}])", false, false},
        RuleCase{"features_false", R"([{"action":"allow","features":{"a":false,"b":false}}])", true, true},
        RuleCase{"non_applying_last_rule_keeps_result",
                 R"([{"action":"allow"},{"action":"disallow","os":{"name":"osx"}}])", true, true}),
    [](const ::testing::TestParamInfo<RuleCase>& i) { return std::string(i.param.name); });

TEST(ExpandArguments, PlainTextsRuledTextsAndPlaceholdersUntouched) {
  auto m = read_version_metadata(R"({"arguments":{"jvm":[
      "-Djava.library.path=${natives_directory}",
      {"rules":[{"action":"allow","os":{"name":"windows"}}],"value":"-XX:HeapDumpPath=x"},
      {"rules":[{"action":"allow","os":{"name":"linux"}}],"value":["-Da","-Db"]},
      {"rules":[{"action":"allow","features":{"has_custom_resolution":true}}],"value":["--width"]},
      {"rules":[],"value":[]},
      "-cp", "${classpath}"]}})");
  ASSERT_THAT(m, HoldsValue());
  // The Windows entry and the one tied to has_custom_resolution drop out, the two-part value
  // becomes two arguments in place, and the empty value adds nothing. The ${...} texts pass
  // through unfilled.
  EXPECT_THAT(expand_argument_values(m->arguments->jvm, linux_platform()),
              ElementsAre("-Djava.library.path=${natives_directory}", "-Da", "-Db", "-cp",
                          "${classpath}"));
  EXPECT_THAT(expand_argument_values(m->arguments->jvm, windows()),
              ElementsAre("-Djava.library.path=${natives_directory}", "-XX:HeapDumpPath=x", "-cp",
                          "${classpath}"));
}

// In this version natives are libraries of their own, marked by a fourth part in the name, so the
// rules alone pick the right ones.
TEST(FilterLibraries, RealVersionSelectsEachPlatformsNatives) {
  KELVO_REQUIRE_REALDATA();
  std::ifstream in(kelvo::testing::realdata_path() / "mojang/original-bytes/1.20.1.json",
                   std::ios::binary);
  auto m = read_version_metadata(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_THAT(m, HoldsValue());
  // Copies the names out, so the temporary list returned by the filter may go away.
  auto names = [](const std::vector<Library>& libs) {
    std::vector<std::string> out;
    for (const auto& l : libs) out.push_back(l.name);
    return out;
  };
  const auto on_linux = names(filter_allowed_libraries(m->libraries, linux_platform()));
  const auto on_windows = names(filter_allowed_libraries(m->libraries, windows()));
  // Compares whole names, since org.lwjgl:lwjgl:3.3.1 is also the beginning of the natives
  // entries.
  auto has = [](const std::vector<std::string>& v, const std::string& n) {
    return std::find(v.begin(), v.end(), n) != v.end();
  };
  EXPECT_TRUE(has(on_linux, "org.lwjgl:lwjgl:3.3.1:natives-linux"));
  EXPECT_FALSE(has(on_linux, "org.lwjgl:lwjgl:3.3.1:natives-windows"));
  EXPECT_FALSE(has(on_linux, "org.lwjgl:lwjgl:3.3.1:natives-macos"));
  EXPECT_TRUE(has(on_windows, "org.lwjgl:lwjgl:3.3.1:natives-windows"));
  EXPECT_FALSE(has(on_windows, "org.lwjgl:lwjgl:3.3.1:natives-linux"));
  EXPECT_TRUE(has(on_linux, "org.lwjgl:lwjgl:3.3.1"));  // no rules: kept
}

TEST(FilterLibraries, WindowsOnlyLibraryOnUntrustedHostNeverReachesTheDownloaderOnLinux) {
  auto m = read_version_metadata(R"({"libraries":[
      {"name":"evil:win:1","downloads":{"artifact":{"url":"https://evil.example/win.jar","path":"evil/win.jar"}},
       "rules":[{"action":"allow","os":{"name":"windows"}}]},
      {"name":"good:lib:1","downloads":{"artifact":{"url":"https://libraries.minecraft.net/good/lib.jar","path":"good/lib.jar"}}}]})");
  ASSERT_THAT(m, HoldsValue());
  // The host list follows from the default endpoints.
  const auto hosts = trusted_game_hosts(endpoints::Endpoints{});
  const auto selected = filter_allowed_libraries(m->libraries, linux_platform());
  // The rule removes the first library before any address is looked at, so a foreign host in an
  // entry for another system does not stop a Linux install.
  ASSERT_EQ(selected.size(), 1u);
  EXPECT_EQ(selected[0].name, "good:lib:1");
  // The same library on Windows would be refused by the host check.
  const auto on_windows = filter_allowed_libraries(m->libraries, windows());
  // On Windows both stay in document order, so index 0 is the library with the foreign host.
  ASSERT_EQ(on_windows.size(), 2u);
  auto artifact = library_artifact(on_windows[0]);
  ASSERT_THAT(artifact, HoldsValue());
  EXPECT_THAT(validate_game_download_url(artifact->url, hosts),
              FailsWith("A game file uses an untrusted download host."));
}

TEST(MergeMetadata, ProfileReplacesSameKeyLibrariesAndAppendsArguments) {
  // Two entries share the key org.ow2.asm:asm here, the plain one and the one with a natives
  // classifier.
  auto base = read_version_metadata(R"({"id":"1.20.1","mainClass":"net.minecraft.client.main.Main",
      "assets":"5","javaVersion":{"majorVersion":17},
      "libraries":[{"name":"org.ow2.asm:asm:9.3"},{"name":"com.mojang:brigadier:1.1.8"},
                   {"name":"org.ow2.asm:asm:9.3:natives-linux"}],
      "minecraftArguments":"a"})");
  auto profile = read_version_metadata(R"({"id":"fabric-loader-0.14.21-1.20.1","mainClass":"net.fabricmc.loader.impl.launch.knot.KnotClient",
      "inheritsFrom":"1.20.1","javaVersion":{"majorVersion":8},
      "arguments":{"game":[],"jvm":["-DFabricMcEmu= net.minecraft.client.main.Main "]},
      "libraries":[{"name":"org.ow2.asm:asm:9.5"},{"name":"net.fabricmc:fabric-loader:0.14.21"}],
      "minecraftArguments":"b"})");
  ASSERT_THAT(base, HoldsValue());
  ASSERT_THAT(profile, HoldsValue());
  const auto merged = merge_version_metadata(*base, *profile);
  EXPECT_EQ(merged.id, "fabric-loader-0.14.21-1.20.1");
  EXPECT_EQ(merged.main_class, "net.fabricmc.loader.impl.launch.knot.KnotClient");
  std::vector<std::string> names;
  for (const auto& l : merged.libraries) names.push_back(l.name);
  // Both asm entries of the base give way to the profile's single 9.5. What is left of the base
  // comes first, followed by the profile's libraries in their order.
  EXPECT_THAT(names, ElementsAre("com.mojang:brigadier:1.1.8", "org.ow2.asm:asm:9.5",
                                 "net.fabricmc:fabric-loader:0.14.21"));
  ASSERT_TRUE(merged.arguments.has_value());  // base had none: exactly the profile's
  EXPECT_TRUE(merged.arguments->game.empty());
  EXPECT_EQ(merged.arguments->jvm.size(), 1u);
  // The two argument texts are joined with a space, base first; with no profile text the base's
  // stays as it is, as checked below.
  EXPECT_EQ(merged.minecraft_arguments, "a b");
  // The profile asks for 8, but the base's 17 is kept.
  EXPECT_EQ(merged.java_version->major_version, 17u);  // the base's
  EXPECT_EQ(merged.assets, "5");
  // The merged document stands alone, so it no longer names a parent.
  EXPECT_FALSE(merged.inherits_from.has_value());

  // An empty profile id and main class leave the base's.
  auto empty = read_version_metadata("{}");
  const auto kept = merge_version_metadata(*base, *empty);
  EXPECT_EQ(kept.id, "1.20.1");
  EXPECT_EQ(kept.main_class, "net.minecraft.client.main.Main");
  EXPECT_EQ(kept.minecraft_arguments, "a");
}

TEST(LibraryKey, GroupAndArtifact) {
  // The version and the classifier are dropped, which is why a profile's asm replaces any version
  // of it. A name without a colon is its own key.
  EXPECT_EQ(library_key("org.ow2.asm:asm:9.6"), "org.ow2.asm:asm");
  EXPECT_EQ(library_key("org.ow2.asm:asm:9.6:natives-linux"), "org.ow2.asm:asm");
  EXPECT_EQ(library_key("single"), "single");
  EXPECT_EQ(library_key("a:b"), "a:b");
}

struct CoordinateCase {
  // The library coordinate itself, also used as the trace text.
  const char* name;
  const char* url;  // null: no repository of its own
  const char* expected_url;  // null: refused
};

// Dots in the group become folders, but dots in the artifact and version stay. A fourth part is
// added to the file name, and the text between the first and second "@" replaces the jar
// extension: group.sub:lib:1.0:natives@zip gives group/sub/lib/1.0/lib-1.0-natives.zip. Fewer than
// three or more than four parts, an empty part, or a slash of either kind inside a part is
// refused.
TEST(LibraryArtifact, DerivedFromTheCoordinate) {
  const CoordinateCase cases[] = {
      {"org.ow2.asm:asm:9.6", nullptr, "https://libraries.minecraft.net/org/ow2/asm/asm/9.6/asm-9.6.jar"},
      {"group.sub:lib:1.0:natives@zip", nullptr,
       "https://libraries.minecraft.net/group/sub/lib/1.0/lib-1.0-natives.zip"},
      {"net.fabricmc:fabric-loader:0.14.21", "https://maven.fabricmc.net///",
       "https://maven.fabricmc.net/net/fabricmc/fabric-loader/0.14.21/fabric-loader-0.14.21.jar"},
      {"a:b:c@x@y", nullptr, "https://libraries.minecraft.net/a/b/c/b-c.x"},
      {"a:b", nullptr, nullptr},
      {"a:b:c:d:e", nullptr, nullptr},
      {"a::c", nullptr, nullptr},
      {"a:b/x:c", nullptr, nullptr},
      {"a:b:c\\d", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Library lib;
    lib.name = c.name;
    // Set only when given, because building a string from a null pointer is undefined. A library's
    // own address takes precedence over the default passed below.
    if (c.url) lib.url = c.url;
    // The default ends in a slash and the Fabric address in three, yet the expected addresses have
    // just one, so trailing slashes must be trimmed before joining.
    auto a = library_artifact(lib, "https://libraries.minecraft.net/");
    if (!c.expected_url) {
      EXPECT_THAT(a, FailsWith("A library uses an invalid Maven coordinate."));
      continue;
    }
    ASSERT_THAT(a, HoldsValue());
    EXPECT_EQ(a->url, c.expected_url);
    // A coordinate says nothing about content, so a derived artifact has neither a hash nor a size
    // to check against.
    EXPECT_FALSE(a->sha1.has_value());
    EXPECT_FALSE(a->size.has_value());
  }
}

TEST(LibraryArtifact, GivenArtifactIsCopied) {
  Library lib;
  // This name would be refused as a coordinate, so success shows that it is not parsed when an
  // artifact is given.
  lib.name = "not a coordinate";
  lib.downloads = LibraryDownloads{DownloadArtifact{"p/x.jar", "ab", 3, "https://x/p/x.jar"}, {}};
  auto a = library_artifact(lib, "https://libraries.minecraft.net");
  ASSERT_THAT(a, HoldsValue());
  EXPECT_EQ(a->path, "p/x.jar");
  EXPECT_EQ(a->sha1, "ab");
}

TEST(NativeArtifact, ClassifierFromTheNativesKeyWithArch) {
  Library lib;
  lib.name = "tv.twitch:twitch-platform:5.16";
  // The platform's natives_key picks the entry, ${arch} is filled in, and the result is looked up
  // among the classifiers.
  lib.natives = {{"windows", "natives-windows-${arch}"}, {"linux", "natives-linux"}};
  LibraryDownloads d;
  d.classifiers["natives-windows-64"] = DownloadArtifact{"w64.jar", {}, {}, "https://x/w64.jar"};
  d.classifiers["natives-linux"] = DownloadArtifact{"l.jar", {}, {}, "https://x/l.jar"};
  lib.downloads = d;
  EXPECT_EQ(native_artifact(lib, windows())->url, "https://x/w64.jar");
  EXPECT_EQ(native_artifact(lib, linux_platform())->url, "https://x/l.jar");

  // Two ways to have no native: no entry for the platform, and an entry whose classifier is not
  // among the downloads. Both give an empty result.
  lib.natives.erase("linux");
  EXPECT_FALSE(native_artifact(lib, linux_platform()).has_value());
  lib.natives["linux"] = "natives-missing";
  EXPECT_FALSE(native_artifact(lib, linux_platform()).has_value());
}

TEST(PlanLibraryDownload, PathOrLastUrlPartBelowRoot) {
  const std::filesystem::path root = "/data/minecraft/libraries";
  // Backslashes in the path count as separators, so net\x\a.jar becomes net/x/a.jar below the
  // root. Hash and size are carried over for the later check.
  auto with_path = plan_library_download({"net\\x\\a.jar", "s", 4, "https://h/a.jar"}, root);
  ASSERT_THAT(with_path, HoldsValue());
  EXPECT_EQ(with_path->path, root / "net/x/a.jar");
  EXPECT_EQ(with_path->sha1, "s");
  EXPECT_EQ(with_path->size, 4u);

  // Without a path only the last part of the address is used, so the dir folder does not appear in
  // the result.
  auto from_url = plan_library_download({std::nullopt, {}, {}, "https://h/dir/b.jar"}, root);
  ASSERT_THAT(from_url, HoldsValue());
  EXPECT_EQ(from_url->path, root / "b.jar");

  // An address ending in a slash leaves an empty file name, which is refused just like a path that
  // climbs out of the root.
  EXPECT_THAT(plan_library_download({std::nullopt, {}, {}, "https://h/dir/"}, root),
              FailsWith("A game file path is unsafe."));
  EXPECT_THAT(plan_library_download({"../../etc/passwd", {}, {}, "https://h/a"}, root),
              FailsWith("A game file path is unsafe."));
}

}  // namespace
}  // namespace kelvo::gamefiles
