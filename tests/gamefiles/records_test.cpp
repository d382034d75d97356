// Readers of the published Mojang and Fabric documents: real files as Mojang
// serves them, and small made-up ones for the presence rules.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/hash.hpp"
#include "gamefiles/java_runtime_records.hpp"
#include "gamefiles/metadata_records.hpp"
#include "gamefiles/version_manifest.hpp"
#include "gamefiles/version_metadata.hpp"
#include "support/matchers.hpp"
#include "support/realdata.hpp"

namespace kelvo::gamefiles {
namespace {

using ::kelvo::testing::HoldsValue;
using ::testing::ElementsAre;
using ::testing::SizeIs;

// Checks which published JSON documents the readers accept and which values they keep. The first
// half loads real files through a helper rooted at the mojang data folder, except for the Fabric
// profile, which is opened directly, and compares known values. The second half feeds short inline
// documents to the same readers to pin down which keys may be absent, null, repeated or unknown.
// Three tables share one case type, pairing a document with whether the reader must accept it; a
// refusal is always of the whole document.
std::string realdata(const std::string& rel) {
  const std::filesystem::path p = kelvo::testing::realdata_path() / "mojang" / rel;
  std::ifstream in(p, std::ios::binary);
  // ADD_FAILURE is used because an ASSERT needs a function returning void. The read then goes on
  // with a closed stream and gives an empty string, so the test is already marked failed whatever
  // the reader makes of it.
  if (!in) ADD_FAILURE() << "missing real data file " << p;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- Real documents -------------------------------------------------------

TEST(RealMojangData, ManifestAsServedListsVersionsWithTheirHashes) {
  // The realdata helper records a failure for a missing file, so this check has to come before the
  // first read.
  KELVO_REQUIRE_REALDATA();
  const std::string bytes = realdata("original-bytes/version_manifest_v2.json");
  auto manifest = read_version_manifest(bytes);
  ASSERT_THAT(manifest, HoldsValue());
  // A null pointer is the answer for an unknown id, hence the ASSERT before the fields are used.
  const VersionReference* v = find_version(*manifest, "1.20.1");
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->type, "release");
  EXPECT_EQ(v->sha1, "873ccc17cb99219455ca41aba405bf616299a980");
  // The version document beside it hashes to what the manifest lists.
  EXPECT_EQ(hash::sha1_hex(realdata("original-bytes/1.20.1.json")), v->sha1);

  const auto releases = release_version_ids(*manifest);
  EXPECT_EQ(releases.front(), "1.20.4");  // newest first, manifest order kept
  // 24w09a is a snapshot, so it must not appear among the releases.
  EXPECT_EQ(std::count(releases.begin(), releases.end(), "24w09a"), 0);
  // Odd old ids survive as text.
  EXPECT_NE(find_version(*manifest, "1.14 Pre-Release 1"), nullptr);
}

TEST(RealMojangData, CurrentManifestAndV1ManifestRead) {
  KELVO_REQUIRE_REALDATA();
  EXPECT_THAT(read_version_manifest(realdata("version_manifest_v2.json")), HoldsValue());
  // The v1 manifest has no sha1 per entry: a required key, so it is refused.
  EXPECT_FALSE(read_version_manifest(realdata("version_manifest.json")).has_value());
}

TEST(RealMojangData, EveryVersionDocumentReads) {
  KELVO_REQUIRE_REALDATA();
  // The list mixes old and new layouts on purpose: 1.7.10 has one argument text, 1.20.1 has
  // argument lists, and latest.json has keys the reader skips.
  for (const char* file :
       {"original-bytes/1.20.1.json", "original-bytes/1.20.4.json", "original-bytes/24w06a.json",
        "versions/1.7.10.json", "versions/1.8.9.json", "versions/1.12.2.json",
        "versions/1.16.5.json", "versions/1.18.2.json", "versions/1.19.4.json",
        "versions/1.20.1.json", "versions/1.21.1.json", "latest.json"}) {
    SCOPED_TRACE(file);
    auto m = read_version_metadata(realdata(file));
    // ASSERT, because the lines below dereference the result; the trace above names the document
    // that failed.
    ASSERT_THAT(m, HoldsValue());
    EXPECT_FALSE(m->id.empty());
    EXPECT_FALSE(m->main_class.empty());
    EXPECT_FALSE(m->libraries.empty());
    // The reader itself treats these two as optional, as the empty_object case shows, so their
    // presence in real version documents has to be checked here.
    EXPECT_TRUE(m->downloads.has_value());
    EXPECT_TRUE(m->asset_index.has_value());
  }
}

TEST(RealMojangData, VersionDocumentValues) {
  KELVO_REQUIRE_REALDATA();
  auto m = read_version_metadata(realdata("original-bytes/1.20.1.json"));
  ASSERT_THAT(m, HoldsValue());
  EXPECT_EQ(m->id, "1.20.1");
  EXPECT_EQ(m->main_class, "net.minecraft.client.main.Main");
  ASSERT_TRUE(m->java_version.has_value());
  EXPECT_EQ(m->java_version->major_version, 17u);
  ASSERT_TRUE(m->asset_index.has_value());
  // The asset index id is text even when it looks like a number.
  EXPECT_EQ(m->asset_index->id, "5");
  ASSERT_TRUE(m->logging && m->logging->client);
  // The placeholder stays as written; reading does not fill it in.
  EXPECT_EQ(m->logging->client->argument, "-Dlog4j.configurationFile=${path}");
  EXPECT_EQ(m->logging->client->file.id, "client-1.12.xml");
  ASSERT_TRUE(m->arguments.has_value());
  // The two argument forms are separate optional fields. This document has only the newer lists,
  // while 1.7.10 below has only the single text.
  EXPECT_FALSE(m->minecraft_arguments.has_value());
  // A ruled game argument with features.
  bool saw_demo = false;
  for (const auto& a : m->arguments->game) {
    // An argument is either plain text or a RuledArgument; get_if gives null for the plain ones,
    // which are passed over.
    if (const auto* r = std::get_if<RuledArgument>(&a)) {
      // A value given as one text is held as a list of one, with multiple left false.
      if (r->value.texts == std::vector<std::string>{"--demo"}) {
        saw_demo = true;
        ASSERT_THAT(r->rules, SizeIs(1));
        EXPECT_TRUE(r->rules[0].features.at("is_demo_user"));
        EXPECT_FALSE(r->value.multiple);
      }
    }
  }
  // Without this flag the test would pass if the loop never met the demo argument.
  EXPECT_TRUE(saw_demo);
}

TEST(RealMojangData, OldVersionKeepsNativesMapAndSingleArgumentText) {
  KELVO_REQUIRE_REALDATA();
  auto m = read_version_metadata(realdata("versions/1.7.10.json"));
  ASSERT_THAT(m, HoldsValue());
  EXPECT_FALSE(m->arguments.has_value());
  ASSERT_TRUE(m->minecraft_arguments.has_value());
  // Points into the library list of m, so m must stay unchanged while it is used.
  const Library* twitch = nullptr;
  for (const auto& lib : m->libraries) {
    if (lib.name == "tv.twitch:twitch-platform:5.16") twitch = &lib;
  }
  ASSERT_NE(twitch, nullptr);
  // The natives map keeps ${arch} unexpanded, while the classifiers below carry the finished name
  // with 64. Joining the two is left to native_artifact.
  EXPECT_EQ(twitch->natives.at("windows"), "natives-windows-${arch}");
  EXPECT_EQ(twitch->natives.at("linux"), "natives-linux");
  ASSERT_TRUE(twitch->downloads.has_value());
  EXPECT_TRUE(twitch->downloads->classifiers.contains("natives-windows-64"));
}

TEST(RealMojangData, NewestVersionSkipsUnknownArgumentListsAndVersionRanges) {
  KELVO_REQUIRE_REALDATA();
  // "default-user-jvm" and os.versionRange are not read, and do not refuse.
  auto m = read_version_metadata(realdata("latest.json"));
  ASSERT_THAT(m, HoldsValue());
  EXPECT_EQ(m->java_version->major_version, 25u);
  ASSERT_TRUE(m->arguments.has_value());
  EXPECT_FALSE(m->arguments->jvm.empty());
}

TEST(RealMojangData, FabricProfileReadsAsVersionMetadata) {
  KELVO_REQUIRE_REALDATA();
  std::ifstream in(kelvo::testing::realdata_path() / "fabric" /
                       "fabric-loader-0.14.21-1.20.1.json",
                   std::ios::binary);
  const std::string bytes(std::istreambuf_iterator<char>(in), {});
  auto m = read_version_metadata(bytes);
  ASSERT_THAT(m, HoldsValue());
  // A Fabric profile names its parent here and leaves out the game downloads, so a reader that
  // insisted on downloads would refuse it.
  EXPECT_EQ(m->inherits_from, "1.20.1");
  EXPECT_FALSE(m->downloads.has_value());
  ASSERT_FALSE(m->libraries.empty());
  // Its libraries give a repository address instead of a ready artifact; library_artifact builds
  // the download from that and the name.
  EXPECT_FALSE(m->libraries[0].downloads.has_value());
  EXPECT_TRUE(m->libraries[0].url.has_value());
  ASSERT_TRUE(m->arguments.has_value());
  // The literal text with its odd spaces is kept.
  EXPECT_EQ(std::get<std::string>(m->arguments->jvm.at(0)),
            "-DFabricMcEmu= net.minecraft.client.main.Main ");
}

TEST(RealMojangData, AssetIndexReadsEveryObject) {
  KELVO_REQUIRE_REALDATA();
  auto index = read_asset_index(realdata("assets/5.json"));
  ASSERT_THAT(index, HoldsValue());
  // An exact count tied to this data file. Replacing the file means updating the number.
  EXPECT_EQ(index->objects.size(), 3589u);
  for (const auto& [name, object] : index->objects) {
    // A SHA-1 digest is 20 bytes, so 40 hex digits. ASSERT stops at the first bad entry instead of
    // reporting thousands.
    ASSERT_EQ(object.hash.size(), 40u) << name;
  }
}

TEST(RealMojangData, RuntimeIndexHasEveryPlatform) {
  KELVO_REQUIRE_REALDATA();
  auto index = read_java_runtime_index(realdata("java_versions.json"));
  ASSERT_THAT(index, HoldsValue());
  for (const char* platform : {"linux", "windows-x64", "mac-os-arm64", "gamecore"}) {
    EXPECT_TRUE(index->platforms.contains(platform)) << platform;
  }
  const JavaRuntimeEntry* gamma = find_java_runtime(*index, "linux", "java-runtime-gamma");
  ASSERT_NE(gamma, nullptr);
  // Only the host is looked for, so the rest of the address may differ.
  EXPECT_NE(gamma->manifest.url.find("piston-meta.mojang.com"), std::string::npos);
  EXPECT_EQ(find_java_runtime(*index, "linux", "no-such-component"), nullptr);
}

// ---- Presence rules, on made-up documents ----------------------------------

struct Case {
  // Becomes part of the generated test name, so it may hold only letters, digits and underscores
  // and must be unique within its table.
  const char* name;
  const char* json;
  // True if the whole document must read, false if it must be refused.
  bool accepted;
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of Case. Without it
// a failing case would be printed as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class VersionMetadataRules : public ::testing::TestWithParam<Case> {};

// Only acceptance is compared here. The values that come out of an accepted document are checked
// by the plain tests further down.
TEST_P(VersionMetadataRules, AcceptsOrRefusesTheWholeDocument) {
  const Case& c = GetParam();
  EXPECT_EQ(read_version_metadata(c.json).has_value(), c.accepted) << c.json;
}

// Null is fine for optional fields such as assets or javaVersion, but not for id, mainClass or
// libraries, although those may be absent. Repeating a known key is refused, even client with null
// twice. Unknown keys are skipped, yet their content must still be valid JSON, so {"x":[1,]}
// fails. Key names match by exact case: SHA1 counts as unknown, which leaves the required sha1
// missing. Numbers must be written as plain integers: 123.0 and 1e3 are refused, and majorVersion
// 4294967295 is accepted while 4294967296 is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, VersionMetadataRules,
    ::testing::Values(
        Case{"empty_object", R"({})", true},
        Case{"null_optionals", R"({"inheritsFrom":null,"assets":null,"arguments":null,"javaVersion":null,"downloads":null,"logging":null,"minecraftArguments":null})", true},
        Case{"null_id", R"({"id":null})", false},
        Case{"null_main_class", R"({"mainClass":null})", false},
        Case{"null_libraries", R"({"libraries":null})", false},
        Case{"twice_main_class", R"({"mainClass":"a","mainClass":"b"})", false},
        Case{"trailing_value", R"({} {})", false},
        Case{"trailing_text", R"({}x)", false},
        Case{"trailing_whitespace", "{} \t\r\n", true},
        Case{"not_an_object", R"([])", false},
        Case{"unknown_keys_any_content", R"({"x":{"y":[1,2,{"z":null}]},"complianceLevel":1})", true},
        Case{"skipped_value_malformed", R"({"x":[1,]})", false},
        Case{"case_differs_is_skipped", R"({"MainClass":5})", true},
        Case{"empty_arguments", R"({"arguments":{}})", true},
        Case{"null_game", R"({"arguments":{"game":null}})", false},
        Case{"game_number", R"({"arguments":{"game":[1]}})", false},
        Case{"game_bool", R"({"arguments":{"game":[true]}})", false},
        Case{"game_null", R"({"arguments":{"game":[null]}})", false},
        Case{"ruled_without_rules", R"({"arguments":{"game":[{"value":"a"}]}})", false},
        Case{"ruled_without_value", R"({"arguments":{"game":[{"rules":[]}]}})", false},
        Case{"ruled_empty_rules", R"({"arguments":{"game":[{"rules":[],"value":"a"}]}})", true},
        Case{"value_empty_array", R"({"arguments":{"jvm":[{"rules":[],"value":[]}]}})", true},
        Case{"value_array_number", R"({"arguments":{"jvm":[{"rules":[],"value":["a",1]}]}})", false},
        Case{"value_object", R"({"arguments":{"jvm":[{"rules":[],"value":{}}]}})", false},
        Case{"rule_only_action", R"({"libraries":[{"name":"a:b:c","rules":[{"action":"allow"}]}]})", true},
        Case{"rule_without_action", R"({"libraries":[{"name":"a:b:c","rules":[{"os":{}}]}]})", false},
        Case{"rule_null_os", R"({"libraries":[{"name":"a:b:c","rules":[{"action":"allow","os":null}]}]})", true},
        Case{"rule_null_features", R"({"libraries":[{"name":"a:b:c","rules":[{"action":"allow","features":null}]}]})", false},
        Case{"feature_text_true", R"({"libraries":[{"name":"a:b:c","rules":[{"action":"allow","features":{"x":"true"}}]}]})", false},
        Case{"os_null_name", R"({"libraries":[{"name":"a:b:c","rules":[{"action":"allow","os":{"name":null}}]}]})", true},
        Case{"library_only_name", R"({"libraries":[{"name":"a:b:c"}]})", true},
        Case{"library_null_rules", R"({"libraries":[{"name":"a:b:c","rules":null}]})", false},
        Case{"library_null_natives", R"({"libraries":[{"name":"a:b:c","natives":null}]})", false},
        Case{"natives_any_number", R"({"libraries":[{"name":"a:b:c","natives":{"osx":1,"windows":"x"}}]})", false},
        Case{"artifact_null_fields", R"({"libraries":[{"name":"a:b:c","downloads":{"artifact":{"url":"u","path":null,"sha1":null,"size":null}}}]})", true},
        Case{"artifact_null_url", R"({"libraries":[{"name":"a:b:c","downloads":{"artifact":{"url":null}}}]})", false},
        Case{"artifact_missing_url", R"({"libraries":[{"name":"a:b:c","downloads":{"artifact":{}}}]})", false},
        Case{"size_zero", R"({"downloads":{"client":{"url":"u","size":0}}})", true},
        Case{"size_negative", R"({"downloads":{"client":{"url":"u","size":-1}}})", false},
        Case{"size_exponent", R"({"downloads":{"client":{"url":"u","size":1e3}}})", false},
        Case{"size_fraction", R"({"downloads":{"client":{"url":"u","size":123.0}}})", false},
        Case{"size_text", R"({"downloads":{"client":{"url":"u","size":"12"}}})", false},
        Case{"downloads_without_client", R"({"downloads":{}})", false},
        Case{"major_17", R"({"javaVersion":{"majorVersion":17}})", true},
        Case{"major_fraction", R"({"javaVersion":{"majorVersion":17.0}})", false},
        Case{"major_text", R"({"javaVersion":{"majorVersion":"17"}})", false},
        Case{"major_negative", R"({"javaVersion":{"majorVersion":-1}})", false},
        Case{"major_over_u32", R"({"javaVersion":{"majorVersion":4294967296}})", false},
        Case{"major_max_u32", R"({"javaVersion":{"majorVersion":4294967295}})", true},
        Case{"logging_without_client", R"({"logging":{}})", true},
        Case{"client_without_file", R"({"logging":{"client":{"argument":"a"}}})", false},
        Case{"client_twice", R"({"logging":{"client":null,"client":null}})", false},
        Case{"sha1_key_case", R"({"logging":{"client":{"argument":"a","file":{"id":"i","SHA1":"s","size":1,"url":"u"}}}})", false},
        Case{"asset_index_missing_size", R"({"assetIndex":{"id":"5","url":"u","sha1":"s"}})", false},
        Case{"invalid_utf8", "{\"id\":\"\xff\"}", false},
        Case{"control_char_in_skipped", "{\"x\":\"a\x01\"}", false}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// A plain TEST can share this suite name because the parameterised cases run under the name
// Cases/VersionMetadataRules.
TEST(VersionMetadataRules, EmptyObjectHasEmptyTextsAndNoFields) {
  auto m = read_version_metadata("{}");
  ASSERT_THAT(m, HoldsValue());
  // An absent id reads as empty text, so callers cannot tell it from an id given as "". An
  // explicit null is refused instead.
  EXPECT_EQ(m->id, "");
  EXPECT_EQ(m->main_class, "");
  EXPECT_TRUE(m->libraries.empty());
  EXPECT_FALSE(m->arguments || m->downloads || m->asset_index || m->java_version || m->logging ||
               m->assets || m->inherits_from || m->minecraft_arguments);
}

// Names inside these two maps are data, not fixed keys, so a repeat overwrites the earlier value.
// That differs from a repeated mainClass, which refuses the document.
TEST(VersionMetadataRules, RepeatedFeatureAndNativesNamesKeepTheLast) {
  auto m = read_version_metadata(
      R"({"libraries":[{"name":"a:b:c","natives":{"linux":"x","linux":"y"},
          "rules":[{"action":"allow","features":{"f":true,"f":false}}]}]})");
  ASSERT_THAT(m, HoldsValue());
  EXPECT_EQ(m->libraries[0].natives.at("linux"), "y");
  EXPECT_FALSE(m->libraries[0].rules[0].features.at("f"));
}

// The limit holds inside skipped values too, since x is an unknown key.
TEST(VersionMetadataRules, NestingDepthLimit) {
  auto nested = [](int depth) {
    // The outer object is one level, so depth - 1 arrays make up the rest: nested(127) has 126
    // arrays. A depth below 2 would leave x without a value and fail for that reason instead.
    std::string inner(depth - 1, '[');
    inner += std::string(depth - 1, ']');
    return R"({"x":)" + inner + "}";
  };
  // 127 levels are the deepest accepted, and one more is refused; moving the limit means changing
  // both calls.
  EXPECT_THAT(read_version_metadata(nested(127)), HoldsValue());
  EXPECT_FALSE(read_version_metadata(nested(128)).has_value());
}

TEST(VersionManifestRules, PresenceOfVersionsAndEntries) {
  // Unlike a version document, a manifest without its main list is refused, so {} fails here.
  EXPECT_FALSE(read_version_manifest(R"({})").has_value());
  EXPECT_FALSE(read_version_manifest(R"({"versions":null})").has_value());
  // The number under latest.release does no harm because latest is not read. An empty versions
  // list is valid.
  auto empty = read_version_manifest(R"({"versions":[],"latest":{"release":1}})");
  ASSERT_THAT(empty, HoldsValue());
  EXPECT_TRUE(empty->versions.empty());

  // A missing type becomes empty text, while a null type refuses the manifest. A missing sha1
  // refuses it as well, which is why the v1 manifest does not read.
  auto no_type = read_version_manifest(R"({"versions":[{"id":"a","url":"u","sha1":"s"}]})");
  ASSERT_THAT(no_type, HoldsValue());
  EXPECT_EQ(no_type->versions[0].type, "");
  EXPECT_FALSE(
      read_version_manifest(R"({"versions":[{"id":"a","url":"u","sha1":"s","type":null}]})")
          .has_value());
  EXPECT_FALSE(read_version_manifest(R"({"versions":[{"id":"a","url":"u"}]})").has_value());
}

TEST(VersionManifestRules, ReleaseIdsIgnoreCaseKeepOrderAndDuplicates) {
  auto m = read_version_manifest(R"({"versions":[
      {"id":"b","url":"u","sha1":"s","type":"Release"},
      {"id":"x","url":"u","sha1":"s","type":"snapshot"},
      {"id":"a","url":"u","sha1":"s","type":"release"},
      {"id":"b","url":"u","sha1":"s","type":"release"},
      {"id":"n","url":"u","sha1":"s"}]})");
  ASSERT_THAT(m, HoldsValue());
  // "Release" and "release" both count, the snapshot and the entry without a type drop out, and b
  // stays twice because nothing removes duplicates.
  EXPECT_THAT(release_version_ids(*m), ElementsAre("b", "a", "b"));
  EXPECT_EQ(find_version(*m, "B"), nullptr);  // ids are matched exactly
}

TEST(AssetIndexRules, ObjectsPresenceAndRepeatedNames) {
  EXPECT_FALSE(read_asset_index(R"({})").has_value());
  EXPECT_FALSE(read_asset_index(R"({"objects":null})").has_value());
  // The entry has a hash but no size, and both are required.
  EXPECT_FALSE(read_asset_index(R"({"objects":{"a":{"hash":"ab"}}})").has_value());
  // The object map keeps the last of a repeated name, so one entry with hash 22 remains. The
  // virtual key is skipped.
  auto twice = read_asset_index(
      R"({"objects":{"a":{"hash":"11","size":1},"a":{"hash":"22","size":2}},"virtual":true})");
  ASSERT_THAT(twice, HoldsValue());
  ASSERT_EQ(twice->objects.size(), 1u);
  EXPECT_EQ(twice->objects.at("a").hash, "22");
}

TEST(FabricLoaderListRules, WholeListRefusedForOneBadEntry) {
  // The extra keys build and intermediary are skipped, and the order of the list is kept.
  auto ok = read_fabric_loader_list(
      R"([{"loader":{"version":"0.15.0","stable":false,"build":1},"intermediary":{}},
          {"loader":{"version":"0.14.21","stable":true}}])");
  ASSERT_THAT(ok, HoldsValue());
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[1].loader.version, "0.14.21");
  EXPECT_TRUE((*ok)[1].loader.stable);

  // The first entry is fine, but the text "true" in the second is not a boolean, so neither entry
  // is returned.
  EXPECT_FALSE(read_fabric_loader_list(
                   R"([{"loader":{"version":"a","stable":true}},{"loader":{"version":"b","stable":"true"}}])")
                   .has_value());
  // The top level must be one array: an object, or a second array after the first, is refused.
  EXPECT_FALSE(read_fabric_loader_list(R"({"loader":{}})").has_value());
  EXPECT_FALSE(read_fabric_loader_list(R"([] [])").has_value());
  // Blanks around the array are allowed, and no loaders at all is a valid answer rather than an
  // error.
  auto empty = read_fabric_loader_list(" [] ");
  ASSERT_THAT(empty, HoldsValue());
  EXPECT_TRUE(empty->empty());
}

class RuntimeIndexRules : public ::testing::TestWithParam<Case> {};
TEST_P(RuntimeIndexRules, AcceptsOrRefuses) {
  EXPECT_EQ(read_java_runtime_index(GetParam().json).has_value(), GetParam().accepted);
}
// An entry without a manifest refuses the index even under a platform other than the one wanted,
// as the gamecore case shows. A component with an empty list is accepted, so a known component may
// still have no runtime. Sizes follow the same plain integer rule as in version documents.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeIndexRules,
    ::testing::Values(
        Case{"entry_with_more_keys", R"({"linux":{"c":[{"manifest":{"url":"u","sha1":"s","size":1},"version":{}}]}})", true},
        Case{"other_platform_without_manifest", R"({"linux":{"c":[{"manifest":{"url":"u","sha1":"s","size":1}}]},"gamecore":{"c":[{}]}})", false},
        Case{"component_object", R"({"linux":{"c":{}}})", false},
        Case{"component_empty", R"({"linux":{"c":[]}})", true},
        Case{"size_text", R"({"linux":{"c":[{"manifest":{"url":"u","sha1":"s","size":"1"}}]}})", false},
        Case{"size_fraction", R"({"linux":{"c":[{"manifest":{"url":"u","sha1":"s","size":123.0}}]}})", false},
        Case{"size_negative", R"({"linux":{"c":[{"manifest":{"url":"u","sha1":"s","size":-1}}]}})", false},
        Case{"trailing", R"({} 1)", false}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

class RuntimeManifestRules : public ::testing::TestWithParam<Case> {};
TEST_P(RuntimeManifestRules, AcceptsOrRefuses) {
  EXPECT_EQ(read_java_runtime_manifest(GetParam().json).has_value(), GetParam().accepted);
}
// files is required but may be empty. A file may lack downloads or have them null, but once given
// they must hold raw, because lzma alone is refused. Inside raw only url is required.
INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeManifestRules,
    ::testing::Values(
        Case{"files_empty", R"({"files":{}})", true},
        Case{"files_missing", R"({})", false},
        Case{"files_null", R"({"files":null})", false},
        Case{"file_without_downloads", R"({"files":{"a":{"type":"file"}}})", true},
        Case{"file_null_downloads", R"({"files":{"a":{"type":"file","downloads":null}}})", true},
        Case{"downloads_without_raw", R"({"files":{"a":{"type":"file","downloads":{"lzma":{"url":"u"}}}}})", false},
        Case{"raw_without_url", R"({"files":{"a":{"type":"file","downloads":{"raw":{"sha1":"s"}}}}})", false},
        Case{"raw_only_url", R"({"files":{"a":{"type":"file","downloads":{"raw":{"url":"u"}}}}})", true},
        Case{"type_null", R"({"files":{"a":{"type":null}}})", false},
        Case{"type_number", R"({"files":{"a":{"type":1}}})", false},
        Case{"type_link", R"({"files":{"a":{"type":"link","target":"b"}}})", true},
        Case{"executable_text", R"({"files":{"a":{"type":"file","executable":"yes"}}})", false},
        Case{"trailing", R"({"files":{}}])", false}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// Covers a file, a folder, a link and a repeated path in one document.
TEST(RuntimeManifestRules, LinuxEntriesKeepExecutableAndTarget) {
  auto m = read_java_runtime_manifest(R"({"files":{
      "bin/java":{"type":"file","executable":true,"downloads":{"lzma":{"url":"l"},"raw":{"url":"r","sha1":"s","size":3}}},
      "bin":{"type":"directory"},
      "legal/b/LICENSE":{"type":"link","target":"../a/LICENSE"},
      "x":{"type":"file","downloads":{"raw":{"url":"1"}}},
      "x":{"type":"file","downloads":{"raw":{"url":"2"}}}}})");
  ASSERT_THAT(m, HoldsValue());
  // "bin" is a prefix of "bin/java" and so sorts ahead of it, which lets code that walks the map
  // create a folder before the files in it.
  EXPECT_EQ(m->files.begin()->first, "bin");  // folders sort before their content
  const auto& java = m->files.at("bin/java");
  EXPECT_EQ(java.executable, true);
  // The address comes from raw; the lzma entry beside it must not take its place.
  EXPECT_EQ(java.downloads->raw.url, "r");
  EXPECT_EQ(java.downloads->raw.size, 3u);
  // The target is kept as written, relative to the link, and not resolved against the manifest's
  // paths.
  EXPECT_EQ(m->files.at("legal/b/LICENSE").target, "../a/LICENSE");
  EXPECT_EQ(m->files.at("x").downloads->raw.url, "2");  // a repeated path keeps the last
}

}  // namespace
}  // namespace kelvo::gamefiles
