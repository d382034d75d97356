// The CurseForge pack manifest: its reading rules (aliases, the array form,
// unknown members skipped), the loader derivation and the real manifests.
#include "modpacks/install/curseforge_manifest.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/matchers.hpp"
#include "support/realdata.hpp"

namespace kelvo::modpacks {
namespace {

using ::kelvo::testing::HoldsValue;
using ::kelvo::testing::slurp;

// Feeds manifest text to read_curseforge_manifest and checks the record that comes back, or that
// nothing does. This helper joins raw JSON pieces, so a test can swap in a malformed file list,
// loader list or tail while the rest stays valid; the tail carries its own leading comma. Further
// tests pass loader entries through choose_curseforge_loader to a name and version, and then run
// the same steps over real manifests from disk.
std::string manifest(std::string files, std::string rest = R"(,"overrides":"overrides")",
                     std::string loaders = R"([{"id":"forge-47.3.0","primary":true}])") {
  return R"({"minecraft":{"version":"1.20.1","modLoaders":)" + loaders + R"(},"name":"Cog","version":"1.4","files":)" +
         files + rest + "}";
}

TEST(CurseForgeManifest, ReadsWithItsAliasesAndSkipsWhatItDoesNotKnow) {
  auto m = read_curseforge_manifest(
      manifest(R"([{"projectID":1,"fileID":2},{"projectId":3,"fileId":4,"required":false,"x":[{}]}])",
               R"(,"overrides":null,"manifestType":"minecraftModpack","projectID":7,"author":{"a":null})"));
  ASSERT_THAT(m, HoldsValue());
  EXPECT_EQ(m->minecraft.version, "1.20.1");
  EXPECT_EQ(m->overrides, std::nullopt);
  ASSERT_EQ(m->files.size(), 2u);
  EXPECT_EQ(m->files[0].projectID, 1u);
  EXPECT_TRUE(m->files[0].required);
  EXPECT_EQ(m->files[1].fileID, 4u);
  EXPECT_FALSE(m->files[1].required);
  // Of the two files read, the one marked false drops out, and a file that says nothing about
  // being required stays in.
  const auto required = required_curseforge_files(*m);
  ASSERT_EQ(required.size(), 1u);
  EXPECT_EQ(required[0].projectID, 1u);

  EXPECT_THAT(read_curseforge_manifest(manifest("[]", "")), HoldsValue());
  EXPECT_EQ(read_curseforge_manifest(manifest("[]"))->overrides, "overrides");
  // An empty loader list is accepted, while a missing one is refused in the list below.
  EXPECT_EQ(read_curseforge_manifest(manifest("[]", "", "[]"))->minecraft.modLoaders.size(), 0u);

  // Both spellings of an id in one file count as a duplicate, even with equal values. Ids must be
  // plain unsigned integers: 12.0, 1e3 and "12" fail, and so does 18446744073709551616, one more
  // than 64 bits hold. A null is refused for "required" although "overrides" takes one. The second
  // "name" clashes with the one the helper writes, and text after the closing brace spoils an
  // otherwise good manifest.
  const std::vector<std::string> invalid = {
      manifest(R"([{"projectID":1,"projectId":1,"fileID":2}])"),
      manifest(R"([{"projectID":1,"fileID":2,"fileId":2}])"),
      manifest(R"([{"projectID":1,"fileID":-1}])"),
      manifest(R"([{"projectID":1,"fileID":12.0}])"),
      manifest(R"([{"projectID":1,"fileID":"12"}])"),
      manifest(R"([{"projectID":1,"fileID":1e3}])"),
      manifest(R"([{"projectID":1,"fileID":18446744073709551616}])"),
      manifest(R"([{"projectID":1}])"),
      manifest(R"([{"projectID":1,"fileID":2,"required":null}])"),
      manifest("[]", R"(,"overrides":5)"),
      manifest("[]", R"(,"name":"again")"),
      manifest("[]", "", R"([{"id":"forge-1"}])"),
      manifest("[]", "", R"([{"id":"forge-1","primary":"yes"}])"),
      manifest("[]") + " {}",
      R"({"minecraft":{"version":"1.20.1"},"name":"a","version":"1","files":[]})",
      R"({"minecraft":{"modLoaders":[]},"name":"a","version":"1","files":[]})",
  };
  for (const auto& text : invalid) EXPECT_FALSE(read_curseforge_manifest(text).has_value()) << text;
}

// Values are matched by position: minecraft, name, version, files, overrides. A file may leave out
// its last value, so [1,2] is required by default and [3,4,false] is not.
TEST(CurseForgeManifest, EachRecordMayBeAnArrayOfItsValues) {
  auto m = read_curseforge_manifest(R"([["1.20.1",[["forge-47.3.0",true]]],"Cog","1.4",[[1,2],[3,4,false]],null])");
  ASSERT_THAT(m, HoldsValue());
  EXPECT_EQ(m->minecraft.modLoaders[0].id, "forge-47.3.0");
  EXPECT_EQ(m->files[1].fileID, 4u);
  EXPECT_FALSE(m->files[1].required);
  EXPECT_TRUE(m->files[0].required);
  EXPECT_EQ(m->overrides, std::nullopt);
  // In turn: four top-level values where five are needed, six values, a minecraft record without
  // its loader list, and a file without its file id.
  for (const char* invalid : {R"([["1.20.1",[]],"Cog","1.4",[]])", R"([["1.20.1",[]],"Cog","1.4",[],null,1])",
                              R"([["1.20.1"],"Cog","1.4",[],null])", R"([["1.20.1",[]],"Cog","1.4",[[1]],null])"})
    EXPECT_FALSE(read_curseforge_manifest(invalid).has_value()) << invalid;
}

TEST(CurseForgeManifest, LoaderNameAndVersionComeFromTheChosenEntry) {
  struct Case {
    std::vector<CurseForgeLoader> loaders;
    std::string name;
    std::optional<std::string> version;
  };
  // A primary entry wins over an earlier plain one, the first of two primaries wins, and with no
  // primary the first entry is taken. The name follows from how the id starts, in either case, so
  // "forgex" is still Forge. The version is what follows the first hyphen: "quilt-loader-0.26.0"
  // gives "loader-0.26.0", "forge-" gives an empty string and "forge" gives none.
  const std::vector<Case> cases = {
      {{{"forge-47.2.0", true}}, "Forge", "47.2.0"},
      {{{"neoforge-21.1.77", true}}, "NeoForge", "21.1.77"},
      {{{"neoforge-20.4.1", false}}, "NeoForge", "20.4.1"},
      {{{"Fabric-0.15.11", true}}, "Fabric", "0.15.11"},
      {{{"quilt-loader-0.26.0", true}}, "Quilt", "loader-0.26.0"},
      {{{"liteloader-1.12", true}}, "Vanilla", "1.12"},
      {{{"forge", true}}, "Forge", std::nullopt},
      {{{"forgex", true}}, "Forge", std::nullopt},
      {{{"forge-", true}}, "Forge", ""},
      {{{"", true}}, "Vanilla", std::nullopt},
      {{{"fabric-1", false}, {"forge-2", true}}, "Forge", "2"},
      {{{"fabric-1", true}, {"forge-2", true}}, "Fabric", "1"},
      {{{"quilt-1", false}, {"forge-2", false}}, "Quilt", "1"},
      {{}, "Vanilla", std::nullopt},
  };
  for (const auto& c : cases) {
    // The last case has no loaders, so the failure message must not index the list.
    EXPECT_EQ(select_curseforge_loader(c.loaders), c.name) << (c.loaders.empty() ? "" : c.loaders[0].id);
    EXPECT_EQ(curseforge_loader_version(choose_curseforge_loader(c.loaders)), c.version);
  }
}

TEST(CurseForgeManifest, EveryRealManifestReads) {
  KELVO_REQUIRE_REALDATA();
  struct Expect {
    const char* file;
    const char* game;
    const char* loader;
    const char* loader_version;
  };
  const std::vector<Expect> expected = {
      {"atm3-forge-1.12.2.manifest.json", "1.12.2", "Forge", "14.23.5.2860"},
      {"atm9-nofrills-forge-1.20.1.manifest.json", "1.20.1", "Forge", "47.3.0"},
      {"hardcore-nightmare-iv-forge-1.12.2.manifest.json", "1.12.2", "Forge", "14.23.5.2855"},
      {"meepishrealms-forge-1.20.1.manifest.json", "1.20.1", "Forge", "47.3.0"},
      {"the-client-mods-fabric-1.18.1.manifest.json", "1.18.1", "Fabric", "0.12.11"},
  };
  std::size_t seen = 0;
  for (const auto& file : ::kelvo::testing::realdata_files("modpacks/curseforge", "manifest.json")) {
    ++seen;
    SCOPED_TRACE(file.filename().string());
    auto m = read_curseforge_manifest(slurp(file));
    ASSERT_THAT(m, HoldsValue());
    EXPECT_FALSE(m->files.empty());
    EXPECT_FALSE(m->name.empty());
    // A manifest outside the table still has to read and to have files and a name; its versions
    // are not compared.
    for (const auto& e : expected) {
      if (file.filename() != e.file) continue;
      EXPECT_EQ(m->minecraft.version, e.game);
      EXPECT_EQ(select_curseforge_loader(m->minecraft.modLoaders), e.loader);
      EXPECT_EQ(curseforge_loader_version(choose_curseforge_loader(m->minecraft.modLoaders)), e.loader_version);
    }
  }
  // Without this count an empty data folder would pass, since the loop would check nothing.
  EXPECT_GE(seen, expected.size());
}

}  // namespace
}  // namespace kelvo::modpacks
