// resolve_content_install (and the repairs' entry, the same resolution)
// against the providers' fakes: the walk's order, de-duplication, the
// 64-release limit, the CurseForge address fallbacks and every refusal.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "content/resolution.hpp"
#include "core/hash.hpp"
#include "support/app_world.hpp"
#include "support/fake_catalogue.hpp"
#include "support/matchers.hpp"

namespace kelvo::content {
namespace {

using ::kelvo::testing::Answer;
using ::kelvo::testing::FailsWithCode;
using ::kelvo::testing::FakeCatalogue;
using ::kelvo::testing::FakeHttps;
using ::kelvo::testing::FakeModrinthDependency;
using ::kelvo::testing::HoldsValue;
using ::kelvo::testing::kCurseForgeApiHost;
using ::kelvo::testing::kModrinthApiHost;
using Json = json::Json;

// Names only the project, so the resolver has to list that project's releases and pick one that
// fits the game version and loader. The type keeps its default, which the walk follows like a
// required dependency.
FakeModrinthDependency by_project(std::string id) { return {.project_id = std::move(id)}; }
// Names one exact release, which is looked up directly without listing its project.
FakeModrinthDependency by_version(std::string id) { return {.version_id = std::move(id)}; }

// Runs the command against fake provider hosts. The catalogue publishes releases on the fake
// server, and the requests recorded there show what the resolver asked for and what it left alone.
class Resolve : public ::kelvo::testing::AppWorldTest {
 protected:
  // Without a key the CurseForge cases would stop at the configuration check. The refusals test
  // removes it again to reach that check.
  void SetUp() override { env.set("CURSEFORGE_API_KEY", "cf-key"); }
  // The app is stopped here because the fixture's members, among them the fake server and the
  // environment, are destroyed only after TearDown.
  void TearDown() override { world().shutdown(); }

  // Goes through the command with its JSON arguments, as the window's call would, so argument
  // checks are covered too. The defaults match what the catalogue publishes when a test names no
  // version or loader.
  Result<Json> modrinth(std::string project, std::string release, std::string game = "1.20.1",
                        std::string loader = "fabric") {
    return invoke("resolve_content_install", {{"provider", "modrinth"}, {"projectId", project}, {"releaseId", release},
                                              {"gameVersion", game}, {"loader", loader}});
  }
  Result<Json> curseforge(std::string project, std::string release, std::string loader = "forge") {
    return invoke("resolve_content_install", {{"provider", "curseforge"}, {"projectId", project},
                                              {"releaseId", release}, {"gameVersion", "1.20.1"}, {"loader", loader}});
  }
  // Keeps the order of the plan, since the tests compare order as well as content.
  static std::vector<std::string> release_ids(const Json& plan) {
    std::vector<std::string> out;
    for (const auto& f : plan["files"]) out.push_back(f["releaseId"].get<std::string>());
    return out;
  }

  ::kelvo::testing::ScopedEnv env;
  // Must be declared before the seam and the catalogue, which both use it; members are destroyed
  // in reverse order, so the server outlasts them.
  FakeHttps server;
  ::kelvo::testing::SeamGuard seam = server.install_seam();
  FakeCatalogue catalogue{server};
};

TEST_F(Resolve, BreadthFirstThenReversedWithEachReleaseOnce) {
  // A requires B (by project) and C (by version); B requires D and A again;
  // C requires D too. Optional and embedded dependencies are never fetched.
  catalogue.publish({.id = "a1", .project_id = "alpha",
                     .dependencies = {by_project("beta"), by_version("c1"),
                                      {.dependency_type = "optional", .project_id = "nope"},
                                      {.dependency_type = "embedded", .version_id = "nope1"}}});
  // A release of beta for another game version. Since alpha asks for beta by project only, the
  // resolver has to pass this one over and take b1.
  catalogue.publish({.id = "b0", .project_id = "beta", .game_versions = {"1.19.4"}});
  // Requiring a1 again closes a circle, which the walk must leave without looping or listing a1
  // twice.
  catalogue.publish({.id = "b1", .project_id = "beta", .dependencies = {by_version("d1"), by_version("a1")}});
  catalogue.publish({.id = "c1", .project_id = "gamma", .dependencies = {by_version("d1")}});
  catalogue.publish({.id = "d1", .project_id = "delta"});
  auto plan = modrinth("alpha", "a1");
  ASSERT_THAT(plan, HoldsValue());
  // The walk meets a1, then b1 and c1, then d1 once, although both b1 and c1 require it. Reversed,
  // that is d1, c1, b1, a1, so here each dependency comes before the release that needs it, apart
  // from the circle back to a1.
  EXPECT_THAT(release_ids(*plan), ::testing::ElementsAre("d1", "c1", "b1", "a1"));
  // The chosen release is not counted: four files, three dependencies.
  EXPECT_EQ((*plan)["dependencyCount"], 3);
  // The reversal puts the chosen release, where the walk began, at the end of the list.
  const auto& chosen = (*plan)["files"][3];
  EXPECT_EQ(chosen["isDependency"], false);
  EXPECT_EQ(chosen["projectId"], "alpha");
  EXPECT_EQ(chosen["name"], "alpha 1.0.0");
  EXPECT_EQ(chosen["versionNumber"], "1.0.0");
  EXPECT_EQ(chosen["fileName"], "a1.jar");
  EXPECT_EQ(chosen["downloadUrl"], catalogue.modrinth_file_url("a1"));
  EXPECT_EQ(chosen["iconUrl"], nullptr);
  EXPECT_EQ(chosen["sha1"], hash::sha1_hex(catalogue.file_bytes(catalogue.modrinth_file_url("a1"))));
  // A SHA-512 digest is 64 bytes, so 128 hex digits.
  EXPECT_EQ(chosen["sha512"].get<std::string>().size(), 128u);
  EXPECT_EQ((*plan)["files"][0]["isDependency"], true);
  EXPECT_TRUE(server.requests_to(kModrinthApiHost, "/v2/version/nope1").empty());
  EXPECT_TRUE(server.requests_to(kModrinthApiHost, "/v2/project/nope/version").empty());

  // Nothing is cached: d1 is asked for once per release that requires it.
  EXPECT_EQ(server.requests_to(kModrinthApiHost, "/v2/version/d1").size(), 2u);
}

TEST_F(Resolve, SixtyThreeDependenciesFitAndSixtyFourAreRefused) {
  // Publishes a line of releases in which number i requires i + 1, the last requires nothing and
  // the root requires number 1. The prefix keeps the two lines apart, as both end up in the same
  // catalogue.
  auto chain = [&](int deps, std::string prefix) {
    for (int i = deps; i >= 1; --i) {
      std::vector<FakeModrinthDependency> next;
      if (i < deps) next.push_back(by_version(prefix + std::to_string(i + 1)));
      catalogue.publish({.id = prefix + std::to_string(i), .project_id = prefix + "p" + std::to_string(i),
                         .dependencies = next});
    }
    catalogue.publish({.id = prefix + "root", .project_id = prefix + "root", .dependencies = {by_version(prefix + "1")}});
  };
  chain(63, "ok");
  auto fits = modrinth("okroot", "okroot");
  ASSERT_THAT(fits, HoldsValue());
  // The limit counts the chosen release too: 63 dependencies and the root make exactly 64.
  EXPECT_EQ((*fits)["files"].size(), 64u);
  EXPECT_EQ((*fits)["dependencyCount"], 63);

  // One link more makes 65 releases with the root, and the whole plan is refused instead of being
  // cut to 64.
  chain(64, "no");
  auto refused = modrinth("noroot", "noroot");
  EXPECT_THAT(refused, FailsWithCode("dependency_limit"));
  EXPECT_EQ(refused.error().message, "This mod has more than 64 nested dependencies.");
  // The 65th release is refused before anything of its own is looked at.
  EXPECT_EQ(server.requests_to(kModrinthApiHost, "/v2/version/no64").size(), 1u);
}

TEST_F(Resolve, AVanillaOrEmptyLoaderLeavesTheModrinthFilterOut) {
  // The dependency is named by project so that its release list is requested, which is where a
  // loader filter would appear. Both releases carry only the datapack loader, so filtering by
  // "vanilla" would find nothing.
  catalogue.publish({.id = "dp1", .project_id = "datapack", .loaders = {"datapack"}, .dependencies = {by_project("lib")}});
  catalogue.publish({.id = "lib1", .project_id = "lib", .loaders = {"datapack"}});
  for (const char* loader : {"vanilla", "Vanilla", ""}) {
    SCOPED_TRACE(loader);
    // The requests of the previous loader would otherwise add up and break the count of one below.
    server.clear_requests();
    auto plan = modrinth("datapack", "dp1", "1.20.1", loader);
    ASSERT_THAT(plan, HoldsValue());
    EXPECT_THAT(release_ids(*plan), ::testing::ElementsAre("lib1", "dp1"));
    auto asked = server.requests_to(kModrinthApiHost, "/v2/project/lib/version");
    ASSERT_EQ(asked.size(), 1u);
    // Decoded, the parameter is ["1.20.1"]. Comparing the whole target proves that no loader
    // parameter follows it.
    EXPECT_EQ(asked[0].target, "/v2/project/lib/version?game_versions=%5B%221.20.1%22%5D");
  }
}

TEST_F(Resolve, ModrinthRefusals) {
  catalogue.publish({.id = "a1", .project_id = "alpha", .dependencies = {by_project("beta")}});
  // Only a forge build exists, which serves two cases under fabric: beta as a dependency without a
  // fitting release, and b1 as the chosen release itself.
  catalogue.publish({.id = "b1", .project_id = "beta", .loaders = {"forge"}});
  catalogue.publish({.id = "n1", .project_id = "nofile", .with_file = false});
  catalogue.publish({.id = "x1", .project_id = "broken", .dependencies = {{.dependency_type = "required"}}});
  catalogue.publish({.id = "y1", .project_id = "badid", .dependencies = {by_version("has.dot")}});
  struct Case {
    const char* what;
    Result<Json> r;
    const char* code;
  };
  // Each entry runs its command while the list is being built. The answers are compared only at
  // the end, so one wrong code does not hide the others.
  std::vector<Case> cases;
  cases.push_back({"no release of the dependency fits", modrinth("alpha", "a1"), "incompatible_dependency"});
  // The project id must equal the one in the release record exactly; "Alpha" against "alpha"
  // counts as a release that does not fit.
  cases.push_back({"a slug for the project", modrinth("Alpha", "a1"), "incompatible_dependency"});
  cases.push_back({"the chosen release does not fit", modrinth("beta", "b1"), "incompatible_dependency"});
  cases.push_back({"a release without files", modrinth("nofile", "n1"), "invalid_dependency"});
  cases.push_back({"a required dependency without ids", modrinth("broken", "x1"), "invalid_dependency"});
  cases.push_back({"a version id that is no id", modrinth("badid", "y1"), "invalid_dependency"});
  cases.push_back({"an empty project id", modrinth("", "a1"), "invalid_release"});
  cases.push_back({"a release id of 129 bytes", modrinth("alpha", std::string(129, 'a')), "invalid_release"});
  // Calls the command directly because the helper always sends the provider in lower case.
  cases.push_back({"a provider in capitals",
                   invoke("resolve_content_install", {{"provider", "Modrinth"}, {"projectId", "alpha"},
                                                      {"releaseId", "a1"}, {"gameVersion", "1.20.1"}, {"loader", "fabric"}}),
                   "invalid_provider"});
  for (const auto& c : cases) EXPECT_THAT(c.r, FailsWithCode(c.code)) << c.what;
}

TEST_F(Resolve, CurseForgeAddressesComeFromTheFileTheLookupOrAnIdenticalModrinthCopy) {
  // Each pair is a mod id and a relation type. Type 3 is followed; the mod 400 with type 2 must
  // not be asked for at all.
  catalogue.publish({.id = 10, .mod_id = 100, .dependencies = {{200, 3}, {300, 3}, {400, 2}}});
  catalogue.publish({.id = 20, .mod_id = 200, .automatic_download = false});
  // A Fabric file of the same mod, which a forge resolution has to pass over in favour of file 30.
  catalogue.publish({.id = 29, .mod_id = 300, .game_versions = {"1.20.1", "Fabric"}});
  auto same_bytes = catalogue.publish({.id = 30, .mod_id = 300, .automatic_download = false});
  // The download-address lookup gives 200's address after one busy answer,
  // and nothing for 300, whose bytes Modrinth publishes too.
  server.route_sequence(std::string(kCurseForgeApiHost), "/v1/mods/200/files/20/download-url",
                        {Answer::empty(503), Answer::json(R"({"data":"https://edge.forgecdn.net/files/0/20/x.jar"})")});
  // A 404 means that no address is offered, so the resolver moves on to the search by hash, while
  // the 503 above is simply asked again.
  server.route(std::string(kCurseForgeApiHost), "/v1/mods/300/files/30/download-url", Answer::empty(404));
  const std::string sha1 = same_bytes["hashes"][0]["value"].get<std::string>();
  // The name and size differ from the CurseForge file on purpose: the copy is found by its SHA-1
  // alone, and the plan must take its address but keep the name 300-30.jar.
  Json copy = {{"id", "m30"}, {"project_id", "mirror"}, {"game_versions", {"1.20.1"}}, {"loaders", {"forge"}},
               {"files", {{{"url", "https://cdn.modrinth.com/data/mirror/m30.jar"}, {"filename", "m30.jar"},
                           {"size", 1}, {"hashes", {{"sha1", sha1}}}}}}};
  server.route(std::string(kModrinthApiHost), "/v2/version_file/" + sha1, Answer::json(copy.dump()));

  auto plan = curseforge("000100", "10");
  ASSERT_THAT(plan, HoldsValue());
  // The walk goes 10, 20, 30 in the order of the dependency list, and the plan reverses it.
  EXPECT_THAT(release_ids(*plan), ::testing::ElementsAre("30", "20", "10"));
  const auto& copied = (*plan)["files"][0];
  EXPECT_EQ(copied["downloadUrl"], "https://cdn.modrinth.com/data/mirror/m30.jar");
  EXPECT_EQ(copied["fileName"], "300-30.jar");
  EXPECT_EQ(copied["sha1"], sha1);
  // The mirrored record lists only a SHA-1, and the missing digest is reported as null.
  EXPECT_EQ(copied["sha512"], nullptr);
  EXPECT_EQ((*plan)["files"][1]["downloadUrl"], "https://edge.forgecdn.net/files/0/20/x.jar");
  // For a CurseForge file the plan gives its name as the version number too.
  EXPECT_EQ((*plan)["files"][2]["versionNumber"], (*plan)["files"][2]["name"]);
  EXPECT_EQ(server.requests_to(kCurseForgeApiHost, "/v1/mods/100/files/10").size(), 1u);  // 000100 is 100
  auto listing = server.requests_to(kCurseForgeApiHost, "/v1/mods/200/files");
  ASSERT_EQ(listing.size(), 1u);
  // For CurseForge the loader travels as a number in the query, here 1 for forge. The exact target
  // also pins the page size and the order of the parameters.
  EXPECT_EQ(listing[0].target, "/v1/mods/200/files?gameVersion=1.20.1&pageSize=50&modLoaderType=1");
  EXPECT_EQ(listing[0].header("x-api-key"), "cf-key");
  EXPECT_TRUE(server.requests_to(kCurseForgeApiHost, "/v1/mods/400/files").empty());
}

TEST_F(Resolve, CurseForgeRefusals) {
  catalogue.publish({.id = 10, .mod_id = 100, .automatic_download = false});
  catalogue.publish({.id = 11, .mod_id = 101, .automatic_download = false});
  catalogue.publish({.id = 12, .mod_id = 102, .dependencies = {{500, 3}}});
  // Two ways to have no address: 404 says there is none, 500 says the lookup itself failed. As no
  // Modrinth copy is published for file 10, the first ends in a request for a manual download, and
  // the second in advice to retry.
  server.route(std::string(kCurseForgeApiHost), "/v1/mods/100/files/10/download-url", Answer::empty(404));
  server.route(std::string(kCurseForgeApiHost), "/v1/mods/101/files/11/download-url", Answer::empty(500));

  auto manual = curseforge("100", "10");
  EXPECT_THAT(manual, FailsWithCode("curseforge_manual_required"));
  EXPECT_EQ(manual.error().message,
            "CurseForge does not provide an automatic download for this exact file. Download it from its CurseForge "
            "page and add the file to your instance.");
  auto lookup = curseforge("101", "11");
  EXPECT_THAT(lookup, FailsWithCode("curseforge_download"));
  EXPECT_EQ(lookup.error().message, "CurseForge download lookup failed (HTTP 500). Retry later.");
  // A server error is tried three times in all before it is reported.
  EXPECT_EQ(server.requests_to(kCurseForgeApiHost, "/v1/mods/101/files/11/download-url").size(), 3u);
  EXPECT_THAT(curseforge("102", "12"), FailsWithCode("provider_error"));  // 500's file list is not published

  // File 10 has no address either, yet the answer names the loader: the fit is judged before an
  // address is sought.
  auto wrong_loader = curseforge("100", "10", "fabric");
  EXPECT_THAT(wrong_loader, FailsWithCode("incompatible_release"));
  EXPECT_EQ(wrong_loader.error().message,
            "The selected CurseForge file is not compatible with Minecraft 1.20.1 and fabric. Choose a matching build.");
  // File 10 exists, but under mod 100. Asked for under 101, the provider has no such file.
  EXPECT_THAT(curseforge("101", "10"), FailsWithCode("provider_error"));
  // The two malformed project ids end in different codes: letters give invalid_dependency, and an
  // id with a dot gives invalid_release.
  EXPECT_THAT(curseforge("abc", "10"), FailsWithCode("invalid_dependency"));
  EXPECT_THAT(curseforge("1.5", "10"), FailsWithCode("invalid_release"));

  // Removes the key that SetUp set. The empty request log then proves that the missing key is
  // noticed before anything is sent.
  env.unset("CURSEFORGE_API_KEY");
  server.clear_requests();
  auto no_key = curseforge("100", "10");
  EXPECT_THAT(no_key, FailsWithCode("curseforge_not_configured"));
  EXPECT_EQ(no_key.error().message,
            "CurseForge dependency downloads need an API key. Add it as \"curseforgeApiKey\" to the launcher settings "
            "file kelvo-settings.json in the launcher's data folder, or set CURSEFORGE_API_KEY.");
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Resolve, TheRepairsEntryRunsTheSameResolution) {
  catalogue.publish({.id = "a1", .project_id = "alpha", .dependencies = {by_version("b1")}});
  catalogue.publish({.id = "b1", .project_id = "beta"});
  // Called as a function, so the plan comes back as a struct and not as JSON. The order,
  // dependency first, and the refusal of an empty project id must match the command's.
  auto plan = resolve_content_release_files(app(), {"modrinth", "alpha", "a1", "1.20.1", "fabric"});
  ASSERT_THAT(plan, HoldsValue());
  ASSERT_EQ(plan->files.size(), 2u);
  EXPECT_EQ(plan->files[0].releaseId, "b1");
  EXPECT_THAT(resolve_content_release_files(app(), {"modrinth", "", "a1", "1.20.1", "fabric"}),
              FailsWithCode("invalid_release"));
}

}  // namespace
}  // namespace kelvo::content
