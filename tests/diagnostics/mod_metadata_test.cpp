/*
 * Checks what read_mod_metadata extracts from mod archives and when it refuses them. Most tests
 * build a small JAR in memory, open it as a ZipArchive and run the reader, which appends records
 * to a vector and draws down a byte budget, both owned by the caller. The result is an error, or a
 * flag telling whether the archive itself declares a mod, and records appended before an error
 * stay in the vector. The tests cover the Fabric and TOML formats, then archives mixing formats,
 * then bundled archives, and lastly the limits on size, depth, record count and entry count.
 */
#include "diagnostics/mod_metadata.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "support/files.hpp"
#include "support/matchers.hpp"
#include "support/mod_jars.hpp"
#include "support/realdata.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace kelvo::diagnostics {
namespace {

using kelvo::testing::FailsSaying;
using kelvo::testing::HoldsValue;
using kelvo::testing::fabric_mod;
using kelvo::testing::jar_bytes;
using kelvo::testing::toml_mod;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Everything one reading leaves behind, so a test can check the result, the records and the
// remaining budget together.
struct Reading {
  // True when the archive itself declares a mod. It is false when there is no metadata, or when
  // just bundled archives have some.
  Result<bool> found = false;
  std::vector<ModMetadata> records;
  std::uint64_t budget = kScanBudgetBytes;
};

// Opens the archive without passing the budget on, so the outer archive's own entries are not
// charged and the budget pays for what the reader does afterwards. If opening fails, the error
// lands in `found` with no records and the budget untouched.
Reading read_jar(const std::string& bytes, std::uint64_t budget = kScanBudgetBytes) {
  Reading r;
  r.budget = budget;
  auto archive = ZipArchive::from_memory(bytes);
  if (!archive.has_value()) {
    r.found = fail(archive.error());
    return r;
  }
  // The 0 is the nesting depth of the outermost archive. Budget and records are updated in place,
  // so they are valid even when the call fails.
  r.found = read_mod_metadata(*archive, "outer.jar", 0, r.budget, r.records);
  return r;
}

Reading read_entries(const Entries& entries) { return read_jar(jar_bytes(entries)); }

std::string realdata(const std::string& relative) {
  return kelvo::testing::slurp(kelvo::testing::realdata_path() / relative);
}

// ---- Fabric -------------------------------------------------------------------

TEST(FabricMetadata, ReadsIdVersionRelationsProvidesAndEnvironment) {
  // Wrong types are handled differently by place: the 7 in "provides" is dropped, while "zeta":5
  // keeps its relation with an empty list of ranges. A single string and an array of strings both
  // become a list.
  auto r = read_entries({{"fabric.mod.json",
                          fabric_mod("demo", "1.2.0",
                                     R"("environment":"server","provides":["alias",7,"other"],)"
                                     R"("depends":{"minecraft":["1.20","1.20.1"],"fabricloader":">=0.14","zeta":5},)"
                                     R"("breaks":{"optifabric":"*"},"conflicts":{"old":"<1.0"},"recommends":{"x":"*"})")}});
  ASSERT_THAT(r.found, HoldsValue());
  EXPECT_TRUE(*r.found);
  ASSERT_EQ(r.records.size(), 1u);
  const ModMetadata& m = r.records[0];
  EXPECT_EQ(m.fileName, "outer.jar");
  EXPECT_EQ(m.modId, "demo");
  EXPECT_EQ(m.version, "1.2.0");
  EXPECT_EQ(m.loader, "fabric");
  EXPECT_TRUE(m.serverOnly);
  EXPECT_FALSE(m.nested);
  EXPECT_EQ(m.provides, (std::vector<std::string>{"alias", "other"}));
  // depends in key order, then breaks, then conflicts; "recommends" is not read.
  const std::vector<ModDependency> expected = {
      {"fabricloader", {">=0.14"}, false}, {"minecraft", {"1.20", "1.20.1"}, false},
      {"zeta", {}, false},                 {"optifabric", {"*"}, true},
      {"old", {"<1.0"}, true}};
  EXPECT_EQ(m.dependencies, expected);
}

// Other spellings, "*", a number and an absent key all leave the flag off and cause no error. The
// empty string makes fabric_mod add no member at all.
TEST(FabricMetadata, EnvironmentIsServerOnlyWhenExactlyLowerCase) {
  for (const char* env : {R"("environment":"SERVER")", R"("environment":"*")", R"("environment":1)", ""}) {
    auto r = read_entries({{"fabric.mod.json", fabric_mod("demo", "1", env)}});
    ASSERT_EQ(r.records.size(), 1u) << env;
    EXPECT_FALSE(r.records[0].serverOnly) << env;
  }
}

TEST(FabricMetadata, CapsRelationMembersAndTextLengths) {
  std::string depends = "\"depends\":{";
  // Writes the keys backwards, from d249 down to d000. Keeping d000 to d199 shows that the cap of
  // 200 applies after sorting, since the first 200 in file order would be d249 to d050.
  for (int i = 0; i < 250; ++i) depends += fmt::format("{}\"d{:03}\":\"*\"", i ? "," : "", 249 - i);
  depends += "}";
  const std::string long_id(300, 'a');
  auto r = read_entries({{"fabric.mod.json", fabric_mod(long_id, std::string(250, '1'), depends)}});
  ASSERT_EQ(r.records.size(), 1u);
  EXPECT_EQ(r.records[0].modId, std::string(200, 'a'));
  EXPECT_EQ(r.records[0].version.size(), 200u);
  ASSERT_EQ(r.records[0].dependencies.size(), 200u);
  EXPECT_EQ(r.records[0].dependencies.front().modId, "d000");
  EXPECT_EQ(r.records[0].dependencies.back().modId, "d199");

  // Cutting counts characters, not bytes: a multi-byte id stays whole characters.
  std::string wide;
  for (int i = 0; i < 250; ++i) wide += "\xc3\xa9";  // é
  auto w = read_entries({{"fabric.mod.json", fabric_mod(wide, "1")}});
  ASSERT_EQ(w.records.size(), 1u);
  // 200 characters of two bytes each. A cut by bytes would have left 200.
  EXPECT_EQ(w.records[0].modId.size(), 400u);
}

TEST(FabricMetadata, RefusesBrokenJsonAndAMissingId) {
  // A trailing comma and text after the object both count as broken JSON, so the reader accepts
  // strict JSON only in these two respects.
  EXPECT_THAT(read_entries({{"fabric.mod.json", R"({"id":"demo",})"}}).found,
              FailsSaying("fabric.mod.json is invalid."));
  EXPECT_THAT(read_entries({{"fabric.mod.json", R"({"id":"demo"} trailing)"}}).found,
              FailsSaying("fabric.mod.json is invalid."));
  // These documents parse, so they get the message about the ID: it is absent, empty or a number,
  // or the root is no object.
  for (const char* doc : {R"({"version":"1"})", R"({"id":""})", R"({"id":5})", R"(["id"])"}) {
    EXPECT_THAT(read_entries({{"fabric.mod.json", doc}}).found, FailsSaying("The Fabric mod ID is missing.")) << doc;
  }
}

TEST(FabricMetadata, ReadsPublishedFiles) {
  KELVO_REQUIRE_REALDATA();
  // The built Sodium jar bundles five Fabric API modules; give it stand-ins
  // named as its list names them ("<id>-<version>.jar").
  const std::string sodium_json = realdata("modmeta/built-in-jars/sodium-fabric-0.5.13+mc1.20.1__fabric.mod.json");
  Entries entries = {{"fabric.mod.json", sodium_json}};
  const json::Json listing = json::Json::parse(sodium_json);
  for (const auto& jar : listing["jars"]) {
    const std::string path = jar["file"].get<std::string>();
    const std::string stem = path.substr(14, path.size() - 14 - 4);  // "META-INF/jars/" … ".jar"
    // Walks back from the end to the last dash that is followed by a digit. For
    // "fabric-api-base-0.4.31+1802ada577" it stops at the "0", which gives the id
    // "fabric-api-base" and the version "0.4.31+1802ada577". Each listed name must hold such a
    // dash, because cut - 1 is used next.
    std::size_t cut = stem.size();
    while (cut > 0 && !(stem[cut - 1] == '-' && std::isdigit(static_cast<unsigned char>(stem[cut])))) --cut;
    entries.push_back({path, jar_bytes({{"fabric.mod.json", fabric_mod(stem.substr(0, cut - 1), stem.substr(cut))}})});
  }
  auto sodium = read_entries(entries);
  ASSERT_THAT(sodium.found, HoldsValue());
  // Sodium itself and its five modules, in the order of its list.
  ASSERT_EQ(sodium.records.size(), 6u);
  EXPECT_EQ(sodium.records[0].modId, "sodium");
  EXPECT_EQ(sodium.records[0].version, "0.5.13+mc1.20.1");
  EXPECT_FALSE(sodium.records[0].serverOnly);
  EXPECT_EQ(sodium.records[1].modId, "fabric-api-base");
  EXPECT_EQ(sodium.records[1].version, "0.4.31+1802ada577");
  EXPECT_TRUE(sodium.records[5].nested);

  // Array-valued depends and "key" : value spacing.
  auto source = read_entries({{"fabric.mod.json", realdata("modmeta/fabric/sodium.fabric.mod.json")}});
  ASSERT_EQ(source.records.size(), 1u);
  EXPECT_EQ(source.records[0].provides, (std::vector<std::string>{"indium"}));
  auto mc = std::find_if(source.records[0].dependencies.begin(), source.records[0].dependencies.end(),
                         [](const ModDependency& d) { return d.modId == "minecraft"; });
  ASSERT_NE(mc, source.records[0].dependencies.end());
  EXPECT_EQ(mc->versionRanges, (std::vector<std::string>{"1.21.4"}));

  // The built Fabric API lists 52 bundled jars, which this copy does not carry.
  auto api = read_entries(
      {{"fabric.mod.json", realdata("modmeta/built-in-jars/fabric-api-0.92.6+1.20.1__fabric.mod.json")}});
  EXPECT_THAT(api.found, FailsSaying("A declared bundled dependency is missing from the archive."));
  ASSERT_EQ(api.records.size(), 1u);  // appended before the failure and kept
  EXPECT_EQ(api.records[0].provides, (std::vector<std::string>{"fabric"}));
  auto fabric_mc = std::find_if(api.records[0].dependencies.begin(), api.records[0].dependencies.end(),
                                [](const ModDependency& d) { return d.modId == "minecraft"; });
  ASSERT_NE(fabric_mc, api.records[0].dependencies.end());
  EXPECT_EQ(fabric_mc->versionRanges, (std::vector<std::string>{">=1.20 <1.20.2-"}));  // \u003e decoded
}

// ---- Forge and NeoForge ----------------------------------------------------------

TEST(TomlMetadata, ReadsForgeModsWithTheirKeptRelations) {
  // Three of the eight relations are kept. Dropped are the server-side one, the optional and the
  // discouraged one, the one without a modId, and "never", where mandatory=false outweighs the
  // incompatible type.
  auto r = read_entries(
      {{"META-INF/mods.toml",
        toml_mod("demo", "2.0.0",
                 {"modId=\"forge\"\nmandatory=true\nversionRange=\"[47,)\"",
                  "modId=\"serverside\"\nmandatory=true\nside=\"SERVER\"",
                  "modId=\"never\"\nmandatory=false\ntype=\"incompatible\"",
                  "modId=\"maybe\"\ntype=\"optional\"", "modId=\"nope\"\ntype=\"discouraged\"",
                  "modId=\"rival\"\ntype=\"incompatible\"\nversionRange=\"[1,)\"",
                  "modId=\"norange\"\nmandatory=true", "mandatory=true"})}});
  ASSERT_THAT(r.found, HoldsValue());
  EXPECT_TRUE(*r.found);
  ASSERT_EQ(r.records.size(), 1u);
  const ModMetadata& m = r.records[0];
  EXPECT_EQ(m.loader, "forge");
  EXPECT_EQ(m.version, "2.0.0");
  EXPECT_TRUE(m.provides.empty());
  EXPECT_FALSE(m.serverOnly);
  // The last field marks an incompatibility, as with "rival". A relation without a versionRange
  // accepts any version and is stored as "*".
  const std::vector<ModDependency> expected = {
      {"forge", {"[47,)"}, false}, {"rival", {"[1,)"}, true}, {"norange", {"*"}, false}};
  EXPECT_EQ(m.dependencies, expected);
}

TEST(TomlMetadata, ReadsNeoForgeFilesAndTheirProvides) {
  KELVO_REQUIRE_REALDATA();
  auto r = read_entries({{"META-INF/neoforge.mods.toml", realdata("modmeta/neoforge/sodium.neoforge.mods.toml")}});
  ASSERT_THAT(r.found, HoldsValue());
  ASSERT_EQ(r.records.size(), 1u);
  // Here the name of the metadata file is enough to tell the loader. META-INF/mods.toml needs a
  // closer look at its dependencies.
  EXPECT_EQ(r.records[0].loader, "neoforge");
  EXPECT_EQ(r.records[0].modId, "sodium");
  EXPECT_EQ(r.records[0].provides, (std::vector<std::string>{"indium"}));
  EXPECT_EQ(r.records[0].version, "");  // "${version}" and no manifest
  const std::vector<ModDependency> expected = {{"minecraft", {"1.21.4"}, false},
                                               {"neoforge", {"[21.4.3-beta,)"}, false},
                                               {"embeddium", {"[0.0.1,)"}, true}};
  EXPECT_EQ(r.records[0].dependencies, expected);

  // A sub-table of the last [[mods]] element after the array is legal TOML.
  auto iris = read_entries({{"META-INF/neoforge.mods.toml", realdata("modmeta/neoforge/iris.neoforge.mods.toml")}});
  ASSERT_THAT(iris.found, HoldsValue());
  ASSERT_EQ(iris.records.size(), 1u);
  EXPECT_EQ(iris.records[0].dependencies.size(), 2u);
}

TEST(TomlMetadata, AModsTomlThatRequiresNeoForgeIsANeoForgeMod) {
  KELVO_REQUIRE_REALDATA();
  // NeoForge for 1.20.2-1.20.4 (and Botania's 1.21.1 module) ship META-INF/mods.toml.
  auto botania = read_entries({{"META-INF/mods.toml", realdata("modmeta/neoforge/botania-1.21.1-neoforge.mods.toml")}});
  ASSERT_THAT(botania.found, HoldsValue());
  ASSERT_EQ(botania.records.size(), 1u);
  EXPECT_EQ(botania.records[0].loader, "neoforge");

  // An optional dependency on neoforge does not turn the mod into a NeoForge mod, so this one
  // stays with Forge.
  auto optional_only = read_entries(
      {{"META-INF/mods.toml", toml_mod("both", "1", {"modId=\"neoforge\"\ntype=\"optional\"",
                                                     "modId=\"forge\"\nmandatory=true"})}});
  ASSERT_EQ(optional_only.records.size(), 1u);
  EXPECT_EQ(optional_only.records[0].loader, "forge");

  auto create = read_entries({{"META-INF/mods.toml", realdata("modmeta/forge/create-1.20.1.mods.toml")}});
  ASSERT_EQ(create.records.size(), 1u);
  EXPECT_EQ(create.records[0].loader, "forge");
}

TEST(TomlMetadata, ResolvesPlaceholderVersionsFromTheManifest) {
  KELVO_REQUIRE_REALDATA();
  // The extra spaces around 2.1.0 are deliberate: the value must come out trimmed.
  const std::string manifest = "Manifest-Version: 1.0\r\nImplementation-Version:  2.1.0 \r\n";
  auto r = read_entries({{"META-INF/mods.toml", realdata("modmeta/forge/create-1.20.1.mods.toml")},
                         {"META-INF/MANIFEST.MF", manifest}});
  ASSERT_EQ(r.records.size(), 1u);
  EXPECT_EQ(r.records[0].version, "2.1.0");

  // Without a manifest the version becomes empty, and the placeholder text is not passed on.
  auto bare = read_entries({{"META-INF/mods.toml", toml_mod("demo", "${file.jarVersion}")}});
  ASSERT_EQ(bare.records.size(), 1u);
  EXPECT_EQ(bare.records[0].version, "");

  // The manifest's version replaces the whole string, so "mc1.20-" and "-final" disappear as well.
  auto wrapped = read_entries({{"META-INF/mods.toml", toml_mod("demo", "mc1.20-${file.jarVersion}-final")},
                               {"META-INF/MANIFEST.MF", manifest}});
  ASSERT_EQ(wrapped.records.size(), 1u);
  EXPECT_EQ(wrapped.records[0].version, "2.1.0");

  // Each placeholder read charges the manifest to the budget again.
  const std::string two_mods = toml_mod("one", "${v}") + "[[mods]]\nmodId=\"two\"\nversion=\"${v}\"\n";
  auto twice = read_entries({{"META-INF/mods.toml", two_mods}, {"META-INF/MANIFEST.MF", manifest}});
  // The TOML file is paid for once and the manifest twice, once for each of the two mods.
  EXPECT_EQ(twice.budget, kScanBudgetBytes - two_mods.size() - 2 * manifest.size());
}

TEST(TomlMetadata, RefusesBrokenTomlAndBytesThatAreNotUtf8) {
  // An unclosed table header and a key defined twice are both TOML errors. The lone byte 0xe9
  // further down is no valid UTF-8 and has its own message.
  EXPECT_THAT(read_entries({{"META-INF/mods.toml", "[[mods]\nmodId=\"x\""}}).found,
              FailsSaying("The TOML mod metadata is invalid."));
  EXPECT_THAT(read_entries({{"META-INF/neoforge.mods.toml", "modId = \"x\"\nmodId = \"y\"\n"}}).found,
              FailsSaying("The TOML mod metadata is invalid."));
  EXPECT_THAT(read_entries({{"META-INF/mods.toml", "[[mods]]\nmodId=\"caf\xe9\"\n"}}).found,
              FailsSaying("The TOML metadata is not UTF-8."));
}

TEST(TomlMetadata, SkipsMalformedPartsSilently) {
  KELVO_REQUIRE_REALDATA();
  // Of the three elements just the last is usable, as the first has a number for its modId and the
  // second is no table. The numeric version becomes empty, and the dependency value that is no
  // array is ignored.
  auto r = read_entries({{"META-INF/mods.toml",
                          "mods = [ { modId = 5 }, \"text\", { modId = 'ok', version = 3 } ]\n"
                          "dependencies = { ok = \"not an array\" }\n"}});
  ASSERT_THAT(r.found, HoldsValue());
  ASSERT_EQ(r.records.size(), 1u);
  EXPECT_EQ(r.records[0].modId, "ok");
  EXPECT_EQ(r.records[0].version, "");
  EXPECT_TRUE(r.records[0].dependencies.empty());

  // Valid TOML without any mod is no error. The archive then just counts as declaring nothing.
  auto no_mods = read_entries({{"META-INF/mods.toml", "modLoader = \"javafml\"\n"}});
  ASSERT_THAT(no_mods.found, HoldsValue());
  EXPECT_FALSE(*no_mods.found);

  // A data-only mod with single-quoted strings and an inline mods array.
  auto lowcode =
      read_entries({{"META-INF/mods.toml", realdata("modmeta/built-in-jars/create-renewable-brass-1.0.1__mods.toml")}});
  ASSERT_EQ(lowcode.records.size(), 1u);
  EXPECT_EQ(lowcode.records[0].modId, "mr_create_renewablebrass");
  EXPECT_EQ(lowcode.records[0].version, "1.0.1");
}

// ---- several formats in one archive ----------------------------------------------

TEST(ArchiveMetadata, ListsEveryLoadersRecordsInOrder) {
  // The entries are stored in the opposite order to the expected records, so the order fabric,
  // forge, neoforge comes from the reader. Records with the same id are not merged across loaders.
  auto r = read_entries({{"META-INF/neoforge.mods.toml", toml_mod("multi", "1")},
                         {"META-INF/mods.toml", toml_mod("multi", "1")},
                         {"fabric.mod.json", fabric_mod("multi", "1")}});
  ASSERT_THAT(r.found, HoldsValue());
  ASSERT_EQ(r.records.size(), 3u);
  EXPECT_EQ(r.records[0].loader, "fabric");
  EXPECT_EQ(r.records[1].loader, "forge");
  EXPECT_EQ(r.records[2].loader, "neoforge");
}

TEST(ArchiveMetadata, QuiltAloneIsRefusedButQuiltBesideFabricIsReadAsFabric) {
  KELVO_REQUIRE_REALDATA();
  const std::string quilt = realdata("modmeta/built-in-jars/comforts-quilt-6.4.0+1.20.1__quilt.mod.json");
  EXPECT_THAT(read_entries({{"quilt.mod.json", quilt}}).found,
              FailsSaying("Quilt metadata is not fully supported by this checker yet."));
  // With fabric.mod.json present, the Quilt file neither causes the refusal nor adds a record of
  // its own.
  auto both = read_entries(
      {{"quilt.mod.json", realdata("modmeta/built-in-jars/IAS-Fabric-1.20.1-9.0.2__quilt.mod.json")},
       {"fabric.mod.json", realdata("modmeta/built-in-jars/IAS-Fabric-1.20.1-9.0.2__fabric.mod.json")}});
  ASSERT_THAT(both.found, HoldsValue());
  ASSERT_EQ(both.records.size(), 1u);
  EXPECT_EQ(both.records[0].loader, "fabric");
}

TEST(ArchiveMetadata, LegacyAndEmptyArchivesDeclareNothing) {
  KELVO_REQUIRE_REALDATA();
  // mcmod.info is legacy Forge metadata this checker does not judge.
  auto legacy = read_entries({{"mcmod.info", realdata("modmeta/built-in-jars/ironchest-1.12.2-7.0.72.847__mcmod.info")},
                              {"cpw/mods/ironchest/IronChest.class", "\xca\xfe\xba\xbe"}});
  ASSERT_THAT(legacy.found, HoldsValue());
  EXPECT_FALSE(*legacy.found);
  EXPECT_TRUE(legacy.records.empty());

  auto empty = read_entries({{"readme.txt", "hello"}});
  ASSERT_THAT(empty.found, HoldsValue());
  EXPECT_FALSE(*empty.found);
  EXPECT_EQ(empty.budget, kScanBudgetBytes);  // nothing was read
}

// ---- bundled archives -------------------------------------------------------------

// A chain: the outer archive bundles level 1, which bundles level 2, …
std::string chain(int levels) {
  // Builds from the inside out, because an inner archive must be finished before the next one can
  // hold it. chain(5) therefore yields six archives, level0 to level5, each but the innermost
  // listing exactly one jar.
  std::string inner = jar_bytes({{"fabric.mod.json", fabric_mod(fmt::format("level{}", levels), "1")}});
  for (int level = levels - 1; level >= 0; --level) {
    inner = jar_bytes({{"fabric.mod.json", fabric_mod(fmt::format("level{}", level), "1",
                                                      R"("jars":[{"file":"META-INF/jars/inner.jar"}])")},
                       {"META-INF/jars/inner.jar", inner}});
  }
  return inner;
}

TEST(NestedMetadata, FollowsBundledJarsFiveLevelsDeep) {
  auto five = read_jar(chain(5));
  ASSERT_THAT(five.found, HoldsValue());
  // The outer archive at depth 0 and five bundled ones at depths 1 to 5.
  ASSERT_EQ(five.records.size(), 6u);
  EXPECT_FALSE(five.records[0].nested);
  for (std::size_t i = 1; i < 6; ++i) {
    EXPECT_TRUE(five.records[i].nested);
    EXPECT_EQ(five.records[i].fileName, "outer.jar");  // the outermost file's name
    EXPECT_EQ(five.records[i].modId, fmt::format("level{}", i));
  }

  // One level more fails the whole reading and not just the deepest jar, although the six records
  // from depths 0 to 5 remain.
  auto six = read_jar(chain(6));
  EXPECT_THAT(six.found, FailsSaying("Nested mod metadata exceeds the safe scan limit."));
  EXPECT_EQ(six.records.size(), 6u);  // what was read before stays
}

TEST(NestedMetadata, JarInJarListOnlyGivesNestedRecordsAndNoFoundFlag) {
  // The library has real metadata, but the archive around it carries nothing except the list. This
  // is why the record is marked nested while the flag stays false.
  const std::string lib = jar_bytes({{"META-INF/neoforge.mods.toml", toml_mod("lib", "3.0")}});
  auto r = read_entries({{"META-INF/jarjar/metadata.json",
                          R"({"jars":[{"path":"META-INF/jarjar/lib.jar"},{"path":"META-INF/jarjar/lib.jar"}]})"},
                         {"META-INF/jarjar/lib.jar", lib}});
  ASSERT_THAT(r.found, HoldsValue());
  EXPECT_FALSE(*r.found);
  ASSERT_EQ(r.records.size(), 1u);  // listed twice, read once
  EXPECT_TRUE(r.records[0].nested);
  EXPECT_EQ(r.records[0].loader, "neoforge");

  // The same entry named by both lists is read once too.
  auto both = read_entries({{"fabric.mod.json", fabric_mod("host", "1", R"("jars":[{"file":"META-INF/jarjar/lib.jar"}])")},
                            {"META-INF/jarjar/metadata.json", R"({"jars":[{"path":"META-INF/jarjar/lib.jar"}]})"},
                            {"META-INF/jarjar/lib.jar", lib}});
  ASSERT_THAT(both.found, HoldsValue());
  // One record for the host and one for the library, even though two lists name it.
  EXPECT_EQ(both.records.size(), 2u);

  // A broken jar-in-jar list is ignored.
  auto broken = read_entries({{"META-INF/jarjar/metadata.json", "{not json"}});
  ASSERT_THAT(broken.found, HoldsValue());
  EXPECT_FALSE(*broken.found);
}

TEST(NestedMetadata, AMissingOrBrokenBundledJarFailsTheReading) {
  // A jar that is listed but absent and one that is present but no ZIP give different messages, so
  // a user can tell the two apart.
  EXPECT_THAT(read_entries({{"fabric.mod.json", fabric_mod("host", "1", R"("jars":[{"file":"META-INF/jars/gone.jar"}])")}})
                  .found,
              FailsSaying("A declared bundled dependency is missing from the archive."));
  EXPECT_THAT(read_entries({{"fabric.mod.json", fabric_mod("host", "1", R"("jars":[{"file":"META-INF/jars/bad.jar"}])")},
                            {"META-INF/jars/bad.jar", "not a zip at all"}})
                  .found,
              FailsSaying("A bundled dependency archive is invalid."));
}

// ---- limits ------------------------------------------------------------------------

TEST(MetadataLimits, AnEntryOfExactlyTheCapIsReadAndOneByteMoreIsNot) {
  std::string exact = fabric_mod("big", "1");
  // White space after the object is legal JSON, so padding changes the size without changing the
  // content. The cap itself is still allowed, and the entry is charged to the budget at its full
  // size.
  exact += std::string(kMetadataEntryCap - exact.size(), ' ');
  ASSERT_EQ(exact.size(), kMetadataEntryCap);
  auto ok = read_entries({{"fabric.mod.json", exact}});
  ASSERT_THAT(ok.found, HoldsValue());
  EXPECT_EQ(ok.budget, kScanBudgetBytes - kMetadataEntryCap);

  auto over = read_entries({{"fabric.mod.json", exact + " "}});
  EXPECT_THAT(over.found, FailsSaying("Metadata exceeds the safe scan limit."));
}

TEST(MetadataLimits, AnUnderstatedSizeDoesNotSlipPastTheCap) {
  const std::string big = fabric_mod("big", "1") + std::string(kMetadataEntryCap + 100, ' ');
  kelvo::testing::RawZipWriter raw;
  // Records a size of 100 for an entry longer than kMetadataEntryCap. The message is left open
  // below, because what matters is that the reading fails and adds no record.
  raw.add({"fabric.mod.json", big, std::nullopt, 100u, std::nullopt});
  auto r = read_jar(raw.build());
  ASSERT_FALSE(r.found.has_value());
  EXPECT_TRUE(r.records.empty());
}

TEST(MetadataLimits, TheSharedBudgetRefusesAnEntryItCannotPayFor) {
  const std::string doc = fabric_mod("small", "1");
  // One byte short refuses the entry, while a budget of exactly its size is accepted and ends at
  // 0.
  auto r = read_jar(jar_bytes({{"fabric.mod.json", doc}}), doc.size() - 1);
  EXPECT_THAT(r.found, FailsSaying("Metadata exceeds the safe scan limit."));
  auto exact = read_jar(jar_bytes({{"fabric.mod.json", doc}}), doc.size());
  ASSERT_THAT(exact.found, HoldsValue());
  EXPECT_EQ(exact.budget, 0u);
}

TEST(MetadataLimits, ArchivesStartingWithTooManyRecordsAreRefused) {
  auto archive = ZipArchive::from_memory(jar_bytes({{"fabric.mod.json", fabric_mod("one", "1")}}));
  ASSERT_THAT(archive, HoldsValue());
  std::uint64_t budget = kScanBudgetBytes;
  // The count is checked against what is already there when an archive is started. With 4000
  // records it is still read and makes 4001, and the next call finds 4001 and is refused.
  std::vector<ModMetadata> records(4000);
  EXPECT_THAT(read_mod_metadata(*archive, "a.jar", 0, budget, records), HoldsValue());
  EXPECT_EQ(records.size(), 4001u);
  EXPECT_THAT(read_mod_metadata(*archive, "a.jar", 0, budget, records),
              FailsSaying("Nested mod metadata exceeds the safe scan limit."));
}

TEST(MetadataLimits, EntryNamesMatchExactly) {
  // The names differ from the real ones in letter case alone, so they are passed over like any
  // other file.
  auto r = read_entries({{"Fabric.mod.json", fabric_mod("case", "1")}, {"meta-inf/mods.toml", toml_mod("x", "1")}});
  ASSERT_THAT(r.found, HoldsValue());
  EXPECT_FALSE(*r.found);
}

TEST(MetadataLimits, ACentralDirectoryPastTheEntryCapIsRefusedBeforeItIsRead) {
  using kelvo::testing::many_entry_jar;
  // One entry past the cap must be refused by both ways of opening, from memory and from a file.
  EXPECT_THAT(ZipArchive::from_memory(many_entry_jar(kMaxArchiveEntries + 1)),
              FailsSaying("Metadata exceeds the safe scan limit."));
  kelvo::testing::TempDir dir;
  const auto path = kelvo::testing::put(dir / "huge.jar", many_entry_jar(kMaxArchiveEntries + 1));
  EXPECT_THAT(ZipArchive::open_file(path.string()), FailsSaying("Metadata exceeds the safe scan limit."));

  // Every end record the reader would try counts: planted ones add up.
  std::string planted;
  // Three claims of 40,000 add up to 120,000 and are refused, while a single one passes, as the
  // last check shows. The archive itself has just one entry.
  for (int i = 0; i < 3; ++i) planted += kelvo::testing::claimed_end_record(40'000);
  EXPECT_THAT(ZipArchive::from_memory(many_entry_jar(1, planted)), FailsSaying("Metadata exceeds the safe scan limit."));
  EXPECT_THAT(ZipArchive::from_memory(many_entry_jar(1, kelvo::testing::claimed_end_record(40'000))), HoldsValue());
}

TEST(MetadataLimits, TheSharedBudgetPaysForEveryDeclaredEntry) {
  const std::string jar = kelvo::testing::many_entry_jar(60'000);
  // The charge is the number of entries times kArchiveEntryCharge, so one less than that product
  // cannot pay for the archive.
  std::uint64_t short_budget = 60'000 * kArchiveEntryCharge - 1;
  EXPECT_THAT(ZipArchive::from_memory(jar, &short_budget), FailsSaying("Metadata exceeds the safe scan limit."));
  // The 5 left over proves that exactly the product was taken, which a check for mere success
  // would not show.
  std::uint64_t budget = 60'000 * kArchiveEntryCharge + 5;
  ASSERT_THAT(ZipArchive::from_memory(jar, &budget), HoldsValue());
  EXPECT_EQ(budget, 5u);

  // A bundled archive is counted too, into the same budget.
  const std::string doc = fabric_mod("host", "1", R"("jars":[{"file":"META-INF/jars/big.jar"}])");
  const std::string host = jar_bytes({{"fabric.mod.json", doc}, {"META-INF/jars/big.jar", jar}});
  // Bytes read from the host: its fabric.mod.json and the bundled jar. The bundled jar's 60,000
  // entries are charged on top, but the host's own two are not, since read_jar opens it without a
  // budget.
  const std::uint64_t bytes = doc.size() + jar.size();
  auto tight = read_jar(host, bytes + 60'000 * kArchiveEntryCharge - 1);
  EXPECT_THAT(tight.found, FailsSaying("Metadata exceeds the safe scan limit."));
  auto paid = read_jar(host, bytes + 60'000 * kArchiveEntryCharge);
  ASSERT_THAT(paid.found, HoldsValue());
  // The bundled jar holds no metadata, which is no error, and the budget is used up to the last
  // unit.
  EXPECT_EQ(paid.budget, 0u);
}

TEST(ArchiveMetadata, ARepeatedNameReadsItsLastEntryAsTheJavaRuntimeDoes) {
  // The two names are interleaved, so the last entry has to be picked for each name separately:
  // the fifth for fabric.mod.json and the fourth for mods.toml. The earlier ones must leave no
  // records.
  kelvo::testing::RawZipWriter raw;
  raw.add("fabric.mod.json", fabric_mod("first", "1"));
  raw.add("META-INF/mods.toml", toml_mod("forge_first", "1"));
  raw.add("fabric.mod.json", fabric_mod("middle", "1"));
  raw.add("META-INF/mods.toml", toml_mod("forge_last", "2"));
  raw.add("fabric.mod.json", fabric_mod("last", "3"));
  auto r = read_jar(raw.build());
  ASSERT_THAT(r.found, HoldsValue());
  ASSERT_EQ(r.records.size(), 2u);
  EXPECT_EQ(r.records[0].modId, "last");
  EXPECT_EQ(r.records[0].version, "3");
  EXPECT_EQ(r.records[1].modId, "forge_last");
}

TEST(ZipArchiveOpen, RefusesFilesThatAreNotArchives) {
  kelvo::testing::TempDir dir;
  // An empty file, plain text and empty memory all give the same message, whichever way they are
  // opened.
  EXPECT_THAT(ZipArchive::open_file(kelvo::testing::put(dir / "empty.jar", "").string()),
              FailsSaying("This JAR is not a readable ZIP archive."));
  EXPECT_THAT(ZipArchive::open_file(kelvo::testing::put(dir / "text.jar", "plain text").string()),
              FailsSaying("This JAR is not a readable ZIP archive."));
  EXPECT_THAT(ZipArchive::from_memory(""), FailsSaying("This JAR is not a readable ZIP archive."));
  // Opening checks the ZIP structure alone, so an archive without any mod metadata still opens.
  EXPECT_THAT(ZipArchive::open_file(kelvo::testing::put(dir / "ok.jar", jar_bytes({{"a", "b"}})).string()),
              HoldsValue());
}

}  // namespace
}  // namespace kelvo::diagnostics
