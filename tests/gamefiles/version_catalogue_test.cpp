// The version catalogue and its command, against the fake manifest.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/command.hpp"
#include "gamefiles/version_catalogue.hpp"
#include "support/app_world.hpp"
#include "support/fake_https.hpp"
#include "support/fake_mojang.hpp"
#include "support/matchers.hpp"
#include "support/realdata.hpp"

namespace kelvo::gamefiles {
namespace {

using ::kelvo::testing::Answer;
using ::kelvo::testing::FailsWith;
using ::kelvo::testing::FakeHttps;
using ::kelvo::testing::FakeMojang;
using ::kelvo::testing::HoldsValue;
using ::kelvo::testing::kMojangMetaHost;
using ::kelvo::testing::kVersionManifestPath;
using ::testing::ElementsAre;

// Lists the release versions from a version manifest, by direct calls to list_release_versions and
// through the app's command. Requests go to a fake HTTPS server. The tests fill its manifest route
// either entry by entry through mojang or with a raw body through manifest(), and setting the
// route again replaces the earlier answer. The seam is declared after the server and so is taken
// down before it.
class Catalogue : public ::testing::Test {
 protected:
  FakeHttps server;
  ::kelvo::testing::SeamGuard seam = server.install_seam();
  FakeMojang mojang{server};
  const std::string manifest_url = FakeHttps::url(kMojangMetaHost, kVersionManifestPath);

  Result<std::vector<std::string>> list() {
    return list_release_versions(make_version_catalogue_client(endpoints::Endpoints{}),
                                 manifest_url);
  }
  void manifest(std::string body) {
    server.route(std::string(kMojangMetaHost), std::string(kVersionManifestPath),
                 Answer::json(std::move(body)));
  }
};

TEST_F(Catalogue, CommandAnswersTheReleasesInManifestOrder) {
  mojang.list_only("1.20.1", "release");
  mojang.list_only("23w31a", "snapshot");
  mojang.list_only("1.20.2", "release");
  mojang.list_only("b1.7.3", "old_beta");

  ::kelvo::testing::AppWorld world(1, 1);
  ::kelvo::testing::CommandHarness commands(world.app());
  const CommandEntry* entry = commands.entry("list_minecraft_versions");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->kind, CommandKind::async);
  auto answer = commands.invoke("list_minecraft_versions");
  ASSERT_THAT(answer, HoldsValue());
  // The fake puts the entry added last first: 1.20.1 was added before 1.20.2 and still comes
  // second here. The snapshot and the old beta drop out.
  EXPECT_EQ(*answer, json::Json::parse(R"(["1.20.2","1.20.1"])"));

  // Nothing is cached: every call reads the manifest again.
  ASSERT_THAT(commands.invoke("list_minecraft_versions"), HoldsValue());
  EXPECT_EQ(server.requests_to(kMojangMetaHost, kVersionManifestPath).size(), 2u);
  const auto agent = server.requests().front().header("user-agent");
  EXPECT_EQ(agent, "KelvoLauncher/0.9.0");
  world.shutdown();
}

TEST_F(Catalogue, TypeCaseIgnoredDuplicatesKept) {
  // "Release" and "release" both count, so "a" comes out twice. The entry "n" has no type and is
  // left out without failing the list.
  manifest(R"({"versions":[{"id":"a","url":"u","sha1":"s","type":"Release"},
                          {"id":"a","url":"u","sha1":"s","type":"release"},
                          {"id":"n","url":"u","sha1":"s"}]})");
  auto ids = list();
  ASSERT_THAT(ids, HoldsValue());
  EXPECT_THAT(*ids, ElementsAre("a", "a"));
}

TEST_F(Catalogue, Failures) {
  // A well-formed manifest without a release is an error, not an empty list.
  manifest(R"({"versions":[{"id":"x","url":"u","sha1":"s","type":"snapshot"}]})");
  EXPECT_THAT(list(), FailsWith("Minecraft returned no release versions."));

  // Each half is valid JSON alone; the text after the first document makes the whole body invalid.
  manifest(R"({"versions":[]} {"versions":[]})");
  EXPECT_THAT(list(), FailsWith("Minecraft returned invalid metadata."));

  Answer big = Answer::json("{}");
  // One byte over 16 MiB, 16777217 in all. The body is just "{}", so the declared length alone
  // must cause the refusal.
  big.declared_length = 16u * 1024u * 1024u + 1;
  server.route(std::string(kMojangMetaHost), std::string(kVersionManifestPath), big);
  EXPECT_THAT(list(), FailsWith("A game download exceeds its safety limit."));

  server.route(std::string(kMojangMetaHost), std::string(kVersionManifestPath), Answer::empty(503));
  EXPECT_THAT(list(), FailsWith("Minecraft rejected a download (HTTP 503)."));
}

TEST_F(Catalogue, RealManifestLists) {
  KELVO_REQUIRE_REALDATA();
  std::ifstream in(kelvo::testing::realdata_path() / "mojang/version_manifest_v2.json",
                   std::ios::binary);
  manifest(std::string(std::istreambuf_iterator<char>(in), {}));
  auto ids = list();
  ASSERT_THAT(ids, HoldsValue());
  // A lower bound, because the saved manifest may be replaced by a newer one with more releases.
  EXPECT_GT(ids->size(), 100u);
  EXPECT_NE(std::find(ids->begin(), ids->end(), "1.20.1"), ids->end());
  // This id is a snapshot in the real manifest, so finding it would mean the type filter let it
  // through.
  EXPECT_EQ(std::find(ids->begin(), ids->end(), "23w13a_or_b"), ids->end());
}

}  // namespace
}  // namespace kelvo::gamefiles
