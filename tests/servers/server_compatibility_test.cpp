/*
 * Checks how mods of unknown side are resolved through Modrinth. A test writes mod files into a
 * temporary instance, lets the fake catalogue publish some of them, and passes the list to the
 * lookup, which changes side and warning in place. Hashes go out in batches to one endpoint, and
 * releases that name no side of their own lead to a second request about their projects. The tests
 * then read both the changed list and the requests recorded by the fake HTTPS server, since what
 * is not sent matters as much as what is resolved.
 */
#include "servers/server_compatibility.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "content/modrinth_environment.hpp"
#include "content/modrinth_records.hpp"
#include "core/hash.hpp"
#include "support/fake_catalogue.hpp"
#include "support/fake_https.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::servers {
namespace {

using ::kelvo::testing::FakeCatalogue;
using ::kelvo::testing::FakeHttps;
using ::kelvo::testing::FakeModrinthRelease;
using ::kelvo::testing::kModrinthApiHost;

// What a deployment preview's file list holds, as far as the lookup reads it.
struct File {
  // Relative to the instance folder. Its place under mods/ matters too: an unknown file under
  // config/ is not looked up.
  std::string path;
  // Starts as \"unknown\", which is what makes a mod a candidate. A mod that already has a side is
  // left out of the requests.
  std::string side;
  // Digest from the time of listing. A file whose bytes no longer match it is skipped, so an
  // answer is not applied to a jar that has since changed.
  std::string sha256;
  // Replaced when the lookup resolves a side, even if it already held a text, and left alone
  // otherwise.
  std::optional<std::string> warning;
};

// The lookup receives its Modrinth parsing as two functions. The same pair is used for the full
// lookup and for collecting project ids, so both judge a release alike.
const ModrinthSides kSides{content::parse_modrinth_environment, content::modrinth_version_project_id};

class CompatibilityTest : public ::testing::Test {
 protected:
  // A mod file in the instance whose bytes Modrinth publishes as `release`.
  File published(FakeModrinthRelease release) {
    auto version = catalogue.publish(release);
    // The local file takes the catalogue's own bytes, so its hash is one the fake can answer for.
    const std::string bytes = catalogue.file_bytes(catalogue.modrinth_file_url(release.id));
    return local("mods/" + release.id + ".jar", bytes);
  }
  File local(const std::string& path, const std::string& bytes) {
    instance.write(path, bytes);
    // The list carries SHA-256 while the requests ask by SHA-512, so the lookup has to read the
    // file from disk to form its question.
    return File{path, "unknown", hash::sha256_hex(bytes), std::nullopt};
  }
  void lookup(std::vector<File>& files, std::string version = "1.20.1", std::string loader = "fabric") {
    lookup_server_compatibility(nullptr, instance.path(), files, version, loader, kSides);
  }
  std::size_t requests(std::string_view path) const { return https.requests_to(kModrinthApiHost, path).size(); }

  // Declaration order matters: the catalogue is built on this server and the seam is installed
  // from it, so it must come first. Members are destroyed in reverse, which removes the seam
  // before the server goes.
  FakeHttps https;
  ::kelvo::testing::SeamGuard seam = https.install_seam();
  FakeCatalogue catalogue{https};
  ::kelvo::testing::TempDir instance;
};

TEST_F(CompatibilityTest, ResolvesFromTheReleaseOrItsProject) {
  catalogue.modrinth_project("PrjOptional", std::nullopt, "optional");
  catalogue.modrinth_project("PrjUnknown", std::nullopt, "unknown");
  // Each entry takes another route. v1 and v2 declare a side themselves, by environment and by
  // server_side. v3 gets it from its project, where \"optional\" counts as server, and v4 finds
  // none there either. v5 has an unknown environment and falls back to server_side. v6 lists its
  // loader as \"Fabric\" and still matches \"fabric\", so case is ignored.
  std::vector<File> files = {
      published({.id = "v1", .project_id = "PrjServer", .environment = "server_only"}),
      published({.id = "v2", .project_id = "PrjClient", .server_side = "unsupported"}),
      published({.id = "v3", .project_id = "PrjOptional"}),
      published({.id = "v4", .project_id = "PrjUnknown"}),
      published({.id = "v5", .project_id = "PrjOdd", .environment = "unknown", .server_side = "required"}),
      published({.id = "v6", .project_id = "PrjCase", .loaders = {"Fabric"}, .environment = "client_only"}),
  };
  files[0].warning = "An earlier warning.";
  lookup(files);
  const std::vector<std::string> sides = {"server", "client", "server", "unknown", "server", "client"};
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_EQ(files[i].side, sides[i]) << i;
    // A warning goes with a resolved side and with nothing else, so the unresolved v4 keeps an
    // empty one.
    EXPECT_EQ(files[i].warning.has_value(), sides[i] != "unknown") << i;
  }
  EXPECT_EQ(files[0].warning, std::string(kExactFileWarning));
  // Only releases without their own side asked about their project.
  auto projects = https.requests_to(kModrinthApiHost, "/v2/projects");
  // The open projects share one request instead of one each.
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_NE(projects[0].target.find("PrjOptional"), std::string::npos);
  EXPECT_EQ(projects[0].target.find("PrjServer"), std::string::npos);
  auto asked = https.requests_to(kModrinthApiHost, "/v2/version_files");
  ASSERT_EQ(asked.size(), 1u);
  // The prefix fixes the order of the keys and the compact form of the body, not just its meaning.
  EXPECT_TRUE(asked[0].body.starts_with(R"({"algorithm":"sha512","hashes":[")")) << asked[0].body;
  EXPECT_EQ(asked[0].header("user-agent"), "KelvoLauncher/0.8.0 (server compatibility)");
}

TEST_F(CompatibilityTest, OnlyExactFilesForThisVersionAndLoaderCount) {
  // Four reasons to stay unknown: a release for another game version, one for another loader, a
  // jar changed after listing, and a file that is no mod.
  std::vector<File> files = {
      published({.id = "v1", .project_id = "P1", .game_versions = {"1.20.1"}, .environment = "server_only"}),
      published({.id = "v2", .project_id = "P2", .loaders = {"forge"}, .environment = "server_only"}),
      published({.id = "v3", .project_id = "P3", .environment = "server_only"}),
      local("config/settings.toml", "unknown side, not a mod"),
  };
  // The jar changed since the files were listed.
  instance.write(files[2].path, "changed bytes");
  // The version is \"1.20\" while v1 lists \"1.20.1\". Versions are compared whole, so a shared
  // beginning does not count as a match.
  lookup(files, "1.20", "fabric");
  for (const auto& f : files) EXPECT_EQ(f.side, "unknown") << f.path;
  EXPECT_EQ(https.requests_to(kModrinthApiHost, "/v2/version_files").size(), 1u);
  // Two of the three mods were hashed and asked about; the changed one was not.
  auto body = nlohmann::json::parse(https.requests_to(kModrinthApiHost, "/v2/version_files")[0].body);
  EXPECT_EQ(body["hashes"].size(), 2u);
}

TEST_F(CompatibilityTest, NothingIsRequestedWithoutUnknownMods) {
  std::vector<File> files = {local("mods/known.jar", "bytes"), local("config/x.json", "{}")};
  files[0].side = "server";
  lookup(files);
  // The total over all hosts and paths is checked, so a project request would fail this as well as
  // a hash request.
  EXPECT_EQ(https.request_count(), 0u);
}

TEST_F(CompatibilityTest, SendsFiftyHashesABatchAndKeepsEarlierBatchesOnFailure) {
  std::vector<File> files;
  for (int i = 0; i < 120; ++i) files.push_back(local("mods/m" + std::to_string(i) + ".jar", "jar " + std::to_string(i)));
  lookup(files);
  auto batches = https.requests_to(kModrinthApiHost, "/v2/version_files");
  ASSERT_EQ(batches.size(), 3u);
  // 120 mods divide into 50, 50 and 20, so the last batch is sent although it is not full.
  const std::size_t sizes[] = {50, 50, 20};
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(nlohmann::json::parse(batches[i].body)["hashes"].size(), sizes[i]);

  // A failed second batch: the first batch's sides stay, the third is not sent.
  https.clear_requests();
  std::vector<File> more;
  more.push_back(published({.id = "first", .project_id = "F", .environment = "server_only"}));
  // With the published mod in front there are 61 files, which puts it in the first batch of 50 and
  // leaves 11 for the second.
  for (int i = 0; i < 60; ++i) more.push_back(local("mods/n" + std::to_string(i) + ".jar", "n" + std::to_string(i)));
  int calls = 0;
  https.route_handler(std::string(kModrinthApiHost), "/v2/version_files", [&](const testing::RecordedRequest& r) {
    if (++calls == 1) {
      auto body = nlohmann::json::parse(r.body);
      nlohmann::json out = nlohmann::json::object();
      const auto bytes = catalogue.file_bytes(catalogue.modrinth_file_url("first"));
      // The answer is an object keyed by the hash that was asked about. The release's own file
      // list repeats that hash, and the inner braces build a list holding one file object.
      out[hash::sha512_hex(bytes)] = {{"game_versions", {"1.20.1"}},
                                      {"loaders", {"fabric"}},
                                      {"project_id", "F"},
                                      {"environment", "server_only"},
                                      {"files", {{{"hashes", {{"sha512", hash::sha512_hex(bytes)}}}}}}};
      return testing::Answer::json(out.dump());
    }
    return testing::Answer::json("{}", 500);
  });
  lookup(more);
  EXPECT_EQ(more[0].side, "server");
  // Two calls for two batches also show that the 500 answer is not tried again.
  EXPECT_EQ(calls, 2);
}

TEST_F(CompatibilityTest, AnArrayAnswerResolvesNothingAndTheNextBatchGoesOn) {
  std::vector<File> files;
  // One mod more than a batch holds, so a second request can be seen to follow the first.
  for (int i = 0; i < 51; ++i) files.push_back(local("mods/a" + std::to_string(i) + ".jar", "a" + std::to_string(i)));
  // The body is valid JSON of the wrong shape. It counts as an answer with no releases, unlike a
  // 500 status, and does not end the lookup.
  https.route(std::string(kModrinthApiHost), "/v2/version_files", testing::Answer::json("[]"));
  lookup(files);
  EXPECT_EQ(requests("/v2/version_files"), 2u);
  EXPECT_EQ(requests("/v2/projects"), 0u);
}

TEST_F(CompatibilityTest, AnAnswerOverFourMebibytesEndsTheLookup) {
  std::vector<File> files = {published({.id = "v1", .project_id = "P1", .environment = "server_only"})};
  for (int i = 0; i < 50; ++i) files.push_back(local("mods/z" + std::to_string(i) + ".jar", "z" + std::to_string(i)));
  const auto bytes = catalogue.file_bytes(catalogue.modrinth_file_url("v1"));
  nlohmann::json release = {{"game_versions", {"1.20.1"}},
                            {"loaders", {"fabric"}},
                            {"environment", "server_only"},
                            {"files", {{{"hashes", {{"sha512", hash::sha512_hex(bytes)}}}}}}};
  std::string body = nlohmann::json{{hash::sha512_hex(bytes), release}}.dump();
  // Trailing spaces are legal JSON, so the padded body would still parse and resolve v1. Its
  // length, one byte over the limit, is the only reason for refusal.
  body += std::string(kLookupBodyLimit + 1 - body.size(), ' ');
  https.route(std::string(kModrinthApiHost), "/v2/version_files", testing::Answer::json(body));
  lookup(files);
  EXPECT_EQ(files[0].side, "unknown");
  EXPECT_EQ(requests("/v2/version_files"), 1u);  // the second batch is not sent
  // Dropping one space brings the same answer to exactly the limit, and now it is accepted.
  body.resize(kLookupBodyLimit);
  https.route(std::string(kModrinthApiHost), "/v2/version_files", testing::Answer::json(body));
  lookup(files);
  EXPECT_EQ(files[0].side, "server");
}

TEST_F(CompatibilityTest, NoBatchGoesOutOnceTheCallersLimitPassed) {
  std::vector<File> files = {published({.id = "v1", .project_id = "P1", .environment = "server_only"})};
  // Called directly because the helper passes no time limit. The moment given is already past when
  // the lookup compares it, so the mod stays unknown without a request.
  lookup_server_compatibility(nullptr, instance.path(), files, "1.20.1", "fabric", kSides,
                              std::chrono::steady_clock::now());
  EXPECT_EQ(files[0].side, "unknown");
  EXPECT_EQ(requests("/v2/version_files"), 0u);
}

TEST(CompatibilityProjectIds, SkipsDeclaredReleasesAndOddIds) {
  // h1 is collected because an \"unknown\" side declares nothing. h2 has a side already, h3 has an
  // id of 65 characters and h4 contains a dash. h5 repeats the id of h1.
  auto doc = json::parse(R"({
    "h1": {"project_id": "AbC123", "server_side": "unknown"},
    "h2": {"project_id": "Declared", "environment": "server_only"},
    "h3": {"project_id": ")" + std::string(65, 'a') + R"("},
    "h4": {"project_id": "has-dash"},
    "h5": {"project_id": "AbC123"}
  })");
  // The repeated id appears twice, so this step keeps duplicates and the order found. A caller
  // that needs distinct ids has to remove them itself.
  EXPECT_EQ(collect_lookup_project_ids(doc->root(), kSides), (std::vector<std::string>{"AbC123", "AbC123"}));
  EXPECT_TRUE(collect_lookup_project_ids(json::parse("[]")->root(), kSides).empty());
}

}  // namespace
}  // namespace kelvo::servers
