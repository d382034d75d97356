// The Modrinth pack index: reading rules, the loader taken from the
// dependencies, the ids in a file address, and the real indexes.
#include "modpacks/install/modrinth_index.hpp"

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
using Deps = std::vector<std::pair<std::string, std::string>>;

// Both arguments are spliced in as raw JSON, with no quoting or checks. One string can therefore
// carry several objects joined by commas, an empty string gives an empty file list, and the
// dependencies can be a bare null.
std::string index_with(std::string file, std::string deps = R"({"minecraft":"1.20.1","fabric-loader":"0.15.11"})") {
  return R"({"formatVersion":1,"game":"minecraft","name":"Cosy","versionId":"1.0","summary":"s","dependencies":)" +
         deps + R"(,"files":[)" + file + "]}";
}

// The object is left open on purpose: each use adds either a closing brace or more keys and then
// the brace. The extra "SHA1" key sits beside "sha1" to show that hash names are matched by exact
// case, so hash("sha1") must give "aa" and not "cc".
constexpr const char* kFile =
    R"({"path":"mods/a.jar","hashes":{"sha1":"aa","sha512":"bb","SHA1":"cc"},"downloads":["https://cdn.modrinth.com/data/AANobbMI/versions/OihdIimA/a.jar"],"fileSize":3)";

TEST(ModrinthIndex, ReadsItsFilesAndTheirEnvironment) {
  // Four files from one prefix, in this order: client unsupported, env null, no env at all, and
  // client optional without a server key.
  auto index = read_modrinth_index(index_with(std::string(kFile) + R"(,"env":{"client":"unsupported","server":"required"}},)" +
                                              kFile + R"(,"env":null},)" + kFile + "}," + kFile +
                                              R"(,"env":{"client":"optional"}})"));
  ASSERT_THAT(index, HoldsValue());
  EXPECT_EQ(index->name, "Cosy");
  EXPECT_EQ(index->versionId, "1.0");
  EXPECT_EQ(index->dependency("minecraft"), "1.20.1");
  ASSERT_EQ(index->files.size(), 4u);
  // Just the explicit "unsupported" keeps a file from the client. A null env, an absent env and
  // "optional" all leave it in.
  EXPECT_FALSE(index->files[0].for_client());
  EXPECT_TRUE(index->files[1].for_client());
  EXPECT_TRUE(index->files[2].for_client());
  EXPECT_TRUE(index->files[3].for_client());
  EXPECT_EQ(index->files[0].hash("sha1"), "aa");
  EXPECT_EQ(index->files[0].hash("sha512"), "bb");
  EXPECT_EQ(index->files[0].fileSize, 3u);

  // Empty hashes, an empty download list and a size of zero are valid as long as the keys are
  // present. Two of the texts below drop one of those keys and are refused.
  EXPECT_THAT(read_modrinth_index(index_with(R"({"path":"a","hashes":{},"downloads":[],"fileSize":0})")), HoldsValue());
  // The reader is strict about shape: an env needs its client key, a repeated key is an error
  // instead of the last one winning, hashes, downloads and dependency versions must be strings,
  // dependencies may not be null, and versionId is required.
  const std::vector<std::string> invalid = {
      index_with(std::string(kFile) + R"(,"env":{"server":"required"}})"),
      index_with(std::string(kFile) + R"(,"path":"again"})"),
      index_with(std::string(kFile) + R"(,"fileSize":-1})"),
      index_with(R"({"path":"a","hashes":{"sha1":1},"downloads":[],"fileSize":0})"),
      index_with(R"({"path":"a","hashes":{},"downloads":[1],"fileSize":0})"),
      index_with(R"({"path":"a","downloads":[],"fileSize":0})"),
      index_with(R"({"path":"a","hashes":{},"downloads":[]})"),
      index_with("", R"({"minecraft":1})"),
      index_with("", "null"),
      R"({"name":"a","versionId":"1","dependencies":{},"files":[],"name":"b"})",
      R"({"name":"a","dependencies":{},"files":[]})",
  };
  for (const auto& text : invalid) EXPECT_FALSE(read_modrinth_index(text).has_value()) << text;
}

TEST(ModrinthIndex, TheLoaderFollowsItsPrecedence) {
  struct Case {
    Deps deps;
    std::string loader;
    std::optional<std::string> version;
  };
  // Precedence does not depend on list order: neoforge wins although forge comes first, and fabric
  // wins over an earlier quilt-loader. Keys are matched by exact case, so "Forge" counts as no
  // loader. An empty version still names its loader and comes back as an empty string, which
  // differs from the nullopt of Vanilla.
  const std::vector<Case> cases = {
      {{{"minecraft", "1.20.1"}}, "Vanilla", std::nullopt},
      {{}, "Vanilla", std::nullopt},
      {{{"forge", "47.3.0"}, {"neoforge", "20.4.1"}}, "NeoForge", "20.4.1"},
      {{{"quilt-loader", "0.26"}, {"fabric-loader", "0.15"}}, "Fabric", "0.15"},
      {{{"quilt-loader", "0.26"}}, "Quilt", "0.26"},
      {{{"Forge", "47"}}, "Vanilla", std::nullopt},
      {{{"forge", ""}}, "Forge", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detect_modrinth_loader(c.deps), c.loader);
    EXPECT_EQ(modrinth_loader_version(c.deps), c.version);
  }
}

TEST(ModrinthIndex, FileAddressesNameTheirProjectAndVersion) {
  auto ids = parse_modrinth_cdn_url("https://cdn.modrinth.com/data/P7dR8mSH/versions/FhOnpSMY/fabric-api-0.90.7%2B1.20.2.jar");
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(ids->project_id, "P7dR8mSH");
  EXPECT_EQ(ids->version_id, "FhOnpSMY");
  // The ids are found by the segment before them, "data" or "versions", and not by their position,
  // so swapping the two pairs changes nothing.
  auto versions_first = parse_modrinth_cdn_url("https://cdn.modrinth.com/versions/V/data/P/x.jar");
  ASSERT_TRUE(versions_first.has_value());
  EXPECT_EQ(versions_first->project_id, "P");
  EXPECT_EQ(versions_first->version_id, "V");
  // Both ids are needed. An address with a project but no version gives nothing, also when
  // "versions" is the last segment and no id follows it.
  for (const char* none : {"https://cdn.modrinth.com/data/P/x.jar", "https://cdn.modrinth.com/", "not a url",
                           "https://cdn.modrinth.com/data/P/versions"})
    EXPECT_EQ(parse_modrinth_cdn_url(none), std::nullopt) << none;
}

TEST(ModrinthIndex, EveryRealIndexReads) {
  KELVO_REQUIRE_REALDATA();
  struct Expect {
    const char* file;
    const char* game;
    const char* loader;
    const char* loader_version;
  };
  const std::vector<Expect> expected = {
      {"128mbpack.modrinth.index.json", "1.20.2", "Fabric", "0.14.24"},
      {"all-the-mods-fabric-1.19.3.modrinth.index.json", "1.19.3", "Fabric", "0.15.6"},
      {"meepishrealms-forge-1.20.1.modrinth.index.json", "1.20.1", "Forge", "47.3.0"},
      {"simply-optimized-1.20.4.modrinth.index.json", "1.20.4", "Fabric", "0.15.7"},
      {"survival-not-guaranteed-neoforge-1.21.1.modrinth.index.json", "1.21.1", "NeoForge", "21.1.194"},
  };
  std::size_t seen = 0;
  for (const auto& path : ::kelvo::testing::realdata_files("modpacks/modrinth", "modrinth.index.json")) {
    ++seen;
    SCOPED_TRACE(path.filename().string());
    auto index = read_modrinth_index(slurp(path));
    ASSERT_THAT(index, HoldsValue());
    EXPECT_FALSE(index->files.empty());
    for (const auto& file : index->files) {
      // This has to stop the test, because the next line calls front(), which is undefined on an
      // empty vector.
      ASSERT_FALSE(file.downloads.empty()) << file.path;
      EXPECT_TRUE(parse_modrinth_cdn_url(file.downloads.front()).has_value()) << file.downloads.front();
      // Hex takes two characters a byte: 40 for the 20 bytes of SHA-1 and 128 for the 64 of
      // SHA-512. A missing hash becomes an empty string and fails on its size instead of throwing.
      EXPECT_EQ(file.hash("sha1").value_or("").size(), 40u) << file.path;
      EXPECT_EQ(file.hash("sha512").value_or("").size(), 128u) << file.path;
    }
    for (const auto& e : expected) {
      // An index without a row in the table still has to pass the general checks above; just the
      // game and loader comparison is left out for it.
      if (path.filename() != e.file) continue;
      EXPECT_EQ(index->dependency("minecraft"), e.game);
      EXPECT_EQ(detect_modrinth_loader(index->dependencies), e.loader);
      EXPECT_EQ(modrinth_loader_version(index->dependencies), e.loader_version);
    }
  }
  // Without this, an empty data folder would run the loop zero times and pass. With five rows at
  // least five indexes must be found, and more are welcome.
  EXPECT_GE(seen, expected.size());
}

}  // namespace
}  // namespace kelvo::modpacks
