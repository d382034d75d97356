// The providers' answers a pack install reads, and the two batch bodies:
// unlisted members skipped, a repeated listed member, a missing required
// one, a null where none is allowed or a number out of range failing the
// whole answer.
#include "modpacks/install/install_provider_records.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/matchers.hpp"

namespace kelvo::modpacks {
namespace {

using ::kelvo::testing::HoldsValue;

// These tests feed literal JSON to the readers and compare the writers' exact text, with no server
// or folder involved. A reader returns either the records of the whole answer or an error, so one
// bad entry loses the batch. Optional members that are absent or null arrive as `std::nullopt`,
// and absent hashes as an empty list.
TEST(PackProviderRecords, CurseForgeFilesReadTheirOptionalAndDefaultedMembers) {
  auto files = read_curseforge_files_response(R"({"data":[
      {"id":1,"fileName":"a.jar","downloadUrl":null,"fileLength":5,"gameVersions":["1.20.1"],"nested":{"x":[1,{"y":2}]}},
      {"id":2,"fileName":"b.jar","fileLength":0,
       "hashes":[{"value":"0123456789012345678901234567890123456789","algo":2},
                 {"value":"short","algo":1},{"value":"ABCDEF6789012345678901234567890123456789","algo":1}]},
      {"id":3,"fileName":"c.jar","downloadUrl":"https://edge.forgecdn.net/c.jar","fileLength":7,"hashes":[]}],
      "pagination":{"index":0}})");
  ASSERT_THAT(files, HoldsValue());
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0].downloadUrl, std::nullopt);
  EXPECT_TRUE((*files)[0].hashes.empty());
  EXPECT_EQ((*files)[0].sha1(), std::nullopt);
  // The first entry is long enough but has algorithm 2, the second has algorithm 1 but only five
  // characters, so the third is chosen and its capitals are kept.
  EXPECT_EQ((*files)[1].sha1(), "ABCDEF6789012345678901234567890123456789") << "the first 40-character SHA-1, as written";
  EXPECT_EQ((*files)[2].downloadUrl, "https://edge.forgecdn.net/c.jar");

  // Each body breaks one rule. `hashes` may be absent, as in the first file above, but not null,
  // and a repeated `id` is refused instead of one of the two being taken.
  for (const char* broken : {
           R"({"data":[{"id":1,"fileName":"a.jar","fileLength":-1}]})",
           R"({"data":[{"id":1,"fileName":"a.jar","fileLength":1,"hashes":[{"value":"x","algo":256}]}]})",
           R"({"data":[{"id":1,"id":2,"fileName":"a.jar","fileLength":1}]})",
           R"({"data":[{"id":1,"fileName":"a.jar","fileLength":1,"hashes":null}]})",
           R"({"data":[{"id":1.5,"fileName":"a.jar","fileLength":1}]})",
           R"({"data":null})",
           R"([])",
           "not json",
       })
    EXPECT_FALSE(read_curseforge_files_response(broken).has_value()) << broken;
}

TEST(PackProviderRecords, ProjectsOfBothProvidersReadLogosLinksAndIcons) {
  auto projects = read_curseforge_mods_response(R"({"data":[
      {"id":7,"name":"JEI","logo":{"id":1,"thumbnailUrl":"https://media.forgecdn.net/t.png"},
       "links":{"websiteUrl":"https://www.curseforge.com/minecraft/mc-mods/jei","wikiUrl":""}},
      {"id":8,"name":"Bare","logo":null,"links":null}]})");
  ASSERT_THAT(projects, HoldsValue());
  EXPECT_EQ((*projects)[0].logo_thumbnail, "https://media.forgecdn.net/t.png");
  EXPECT_EQ((*projects)[0].website_url, "https://www.curseforge.com/minecraft/mc-mods/jei");
  EXPECT_EQ((*projects)[1].logo_thumbnail, std::nullopt);
  // `links` may be null, but once it is an object it must hold `websiteUrl`; `wikiUrl` alone is
  // not enough.
  EXPECT_FALSE(read_curseforge_mods_response(R"({"data":[{"id":8,"name":"x","links":{"wikiUrl":""}}]})").has_value());

  // Modrinth's answer is a bare array without the `data` wrapper, so the single object in the last
  // check is refused.
  auto modrinth = read_modrinth_project_summaries(
      R"([{"id":"AANobbMI","title":"Sodium","icon_url":null,"slug":"sodium"},{"id":"b","title":"B","icon_url":"https://i"}])");
  ASSERT_THAT(modrinth, HoldsValue());
  EXPECT_EQ((*modrinth)[0].icon_url, std::nullopt);
  EXPECT_EQ((*modrinth)[1].icon_url, "https://i");
  EXPECT_FALSE(read_modrinth_project_summaries(R"([{"id":"a"}])").has_value());
  EXPECT_FALSE(read_modrinth_project_summaries(R"({"id":"a","title":"A"})").has_value());
}

TEST(PackProviderRecords, BatchBodiesAreCompactAndKeepTheGivenOrder) {
  // The ids are out of order, so sorting would show, and the last is 2^64 - 1, the largest
  // unsigned 64-bit value, which a detour through a double would round.
  const std::vector<std::uint64_t> ids = {30, 10, 18446744073709551615ull};
  EXPECT_EQ(write_curseforge_mods_request(ids), R"({"modIds":[30,10,18446744073709551615]})");
  EXPECT_EQ(write_curseforge_files_request(ids), R"({"fileIds":[30,10,18446744073709551615]})");
  EXPECT_EQ(write_curseforge_files_request({}), R"({"fileIds":[]})");
}

}  // namespace
}  // namespace kelvo::modpacks
