// search_content, get_content_project_detail and get_content_releases
// through the command table, against the providers' fakes under their real
// host names.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/url.hpp"
#include "support/app_world.hpp"
#include "support/fake_catalogue.hpp"
#include "support/matchers.hpp"

namespace kelvo::content {
namespace {

using ::kelvo::testing::Answer;
using ::kelvo::testing::FailsWithCode;
using ::kelvo::testing::FakeCatalogue;
using ::kelvo::testing::FakeHttps;
using ::kelvo::testing::HoldsValue;
using ::kelvo::testing::kCurseForgeApiHost;
using ::kelvo::testing::kModrinthApiHost;
using Json = json::Json;

// The decoded query of a request target, in order.
std::vector<std::pair<std::string, std::string>> query_of(const std::string& target) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto q = target.find('?');
  // A target without a query gives an empty list, which is how a test can tell that no parameter
  // was sent.
  if (q == std::string::npos) return out;
  std::string rest = target.substr(q + 1);
  std::size_t at = 0;
  // The bound is inclusive so that a trailing '&' shows up: "a=1&" leaves at == 4 == rest.size(),
  // and an empty pair is added that an exact comparison will reject.
  while (at <= rest.size()) {
    auto amp = rest.find('&', at);
    std::string piece = rest.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    auto eq = piece.find('=');
    std::string value = piece.substr(eq + 1);
    // Plus signs become blanks before the percent-decoding. The other way round, a real plus sent
    // as %2B would be turned into a blank as well.
    std::replace(value.begin(), value.end(), '+', ' ');
    out.emplace_back(piece.substr(0, eq), url::percent_decode(value));
    if (amp == std::string::npos) break;
    at = amp + 1;
  }
  return out;
}

// Sends commands through the application's own table while FakeHttps answers in place of the
// providers. A test sets up routes or a catalogue, invokes a command, and then reads back both the
// JSON answer and the requests the server recorded.
class Browse : public ::kelvo::testing::AppWorldTest {
 protected:
  // A key in the developer's own environment would make the "not configured" cases fail, so each
  // test starts without one.
  void SetUp() override { env.unset("CURSEFORGE_API_KEY"); }
  // GoogleTest calls TearDown before the members are destroyed, so the world is shut down while
  // the fake server and its seam still exist.
  void TearDown() override { world().shutdown(); }
  void with_key() { env.set("CURSEFORGE_API_KEY", "cf-key"); }
  std::vector<std::pair<std::string, std::string>> last_query(std::string_view host, std::string_view path) {
    auto seen = server.requests_to(host, path);
    // ASSERT_* cannot be used in a function that returns a value, so a missing request is recorded
    // as a failure and an empty query is returned.
    EXPECT_FALSE(seen.empty());
    // decltype does not evaluate its operand; it only names the vector type that query_of returns.
    return seen.empty() ? decltype(query_of("")){} : query_of(seen.back().target);
  }

  ::kelvo::testing::ScopedEnv env;
  // Must stay declared before seam and catalogue: both are built from it, and members are
  // destroyed in reverse order.
  FakeHttps server;
  ::kelvo::testing::SeamGuard seam = server.install_seam();
  FakeCatalogue catalogue{server};
};

// Fills in a complete argument object so that a test names only what matters to it. An entry of
// extra replaces the default of the same key. The blanks around "sodium" are there on purpose: the
// requests below must carry the trimmed word.
Json search(std::string provider, std::string content_type, Json extra = Json::object()) {
  Json args = {{"provider", provider}, {"contentType", content_type}, {"query", "  sodium "},
               {"sort", "relevance"},  {"offset", 0},                  {"limit", 10}};
  for (auto& [k, v] : extra.items()) args[k] = v;
  return args;
}

TEST_F(Browse, ModrinthSearchSendsItsFacetsAndAnswersThePageShape) {
  auto hit = ::kelvo::testing::modrinth_hit("AANobbMI", "sodium", "Sodium");
  auto bare = ::kelvo::testing::modrinth_hit("P7dR8mSH", "fabric-api", "Fabric API");
  // With these two fields gone the answer must still have its full shape: iconUrl null and
  // categories an empty array, not missing keys.
  bare.erase("icon_url");
  bare.erase("display_categories");
  catalogue.modrinth_search(Json::array({hit, bare}), 2);
  auto page = invoke("search_content", search("modrinth", "mods",
                                              {{"gameVersion", "1.20.1"}, {"loader", "Fabric"}, {"sort", "Downloads"},
                                               {"limit", 0}, {"offset", 30}}));
  ASSERT_THAT(page, HoldsValue());
  // Comparing the compact text pins the order of the keys as well as their values, which comparing
  // single fields would not.
  EXPECT_EQ(json::to_compact(*page),
            R"({"projects":[{"id":"AANobbMI","name":"Sodium","author":"jellysquid3","description":"A modern rendering engine.",)"
            R"("categories":["optimization","fabric","quilt"],"downloads":1234567,"provider":"Modrinth","versions":["1.20","1.20.1"],)"
            R"("iconUrl":"https://cdn.modrinth.com/data/AANobbMI/icon.png","projectUrl":"https://modrinth.com/mod/sodium"},)"
            R"({"id":"P7dR8mSH","name":"Fabric API","author":"jellysquid3","description":"A modern rendering engine.",)"
            R"("categories":[],"downloads":1234567,"provider":"Modrinth","versions":["1.20","1.20.1"],"iconUrl":null,)"
            R"("projectUrl":"https://modrinth.com/mod/fabric-api"}],"total":2})");
  using P = std::pair<std::string, std::string>;
  // Shows the arguments after clean-up: "Downloads" and "Fabric" are in small letters, the content
  // type "mods" has become "mod", and a limit of 0 is raised to 1. The offset of 30 passes
  // unchanged.
  EXPECT_THAT(last_query(kModrinthApiHost, "/v2/search"),
              ::testing::ElementsAre(P{"query", "sodium"},
                                     P{"facets", R"([["project_type:mod"],["versions:1.20.1"],["categories:fabric"]])"},
                                     P{"index", "downloads"}, P{"offset", "30"}, P{"limit", "1"}));
  EXPECT_EQ(server.requests_to(kModrinthApiHost, "/v2/search").back().header("x-api-key"), std::nullopt);

  // Shaders drop the loader and keep the category; a modpack hit points under "modpack".
  ASSERT_THAT(invoke("search_content", search("modrinth", "shaders",
                                              {{"loader", "fabric"}, {"category", "realistic"}, {"gameVersion", ""},
                                               {"limit", 51}})),
              HoldsValue());
  // An empty gameVersion adds no facet at all, and the limit of 51 is lowered to 50, the upper end
  // of the range.
  EXPECT_THAT(last_query(kModrinthApiHost, "/v2/search"),
              ::testing::ElementsAre(P{"query", "sodium"},
                                     P{"facets", R"([["project_type:shader"],["categories:realistic"]])"},
                                     P{"index", "relevance"}, P{"offset", "0"}, P{"limit", "50"}));
  auto packs = invoke("search_content", search("modrinth", "modpacks"));
  ASSERT_THAT(packs, HoldsValue());
  // The same hit was linked under /mod/ in the first search, so this part of the address follows
  // the content type asked for.
  EXPECT_EQ((*packs)["projects"][0]["projectUrl"], "https://modrinth.com/modpack/sodium");
}

TEST_F(Browse, CurseForgeSearchNeedsAKeyAndSendsItsFilters) {
  auto refused = invoke("search_content", search("curseforge", "mods"));
  EXPECT_THAT(refused, FailsWithCode("curseforge_not_configured"));
  EXPECT_EQ(refused.error().message,
            "CurseForge browsing needs an API key. Add it as \"curseforgeApiKey\" to the launcher settings file "
            "kelvo-settings.json in the launcher's data folder, or set CURSEFORGE_API_KEY. Modrinth is available now.");
  // The missing key is noticed before anything goes out.
  EXPECT_EQ(server.request_count(), 0u);

  with_key();
  auto full = ::kelvo::testing::curseforge_project(238222, "JEI");
  auto bare = ::kelvo::testing::curseforge_project(5, "Bare");
  // The second project lacks what the first one has. No author becomes "Unknown", missing links
  // fall back to the general Minecraft page, a null logo gives a null icon, -3 downloads become 0,
  // and five categories are cut to the first three.
  bare["authors"] = Json::array();
  bare.erase("links");
  bare["logo"] = nullptr;
  bare["downloadCount"] = -3;
  bare["categories"] = Json::array({{{"name", "a"}}, {{"name", "b"}}, {{"name", "c"}}, {{"name", "d"}}, {{"name", "e"}}});
  catalogue.curseforge_search(Json::array({full, bare}), 812);
  auto page = invoke("search_content",
                     search("curseforge", "mods",
                            {{"loader", "Forge"}, {"category", "ignored"}, {"gameVersion", "1.20.1"},
                             {"sort", "downloads"}, {"limit", 1000}, {"offset", 5000}}));
  ASSERT_THAT(page, HoldsValue());
  EXPECT_EQ((*page)["total"], 812);
  const auto& j = (*page)["projects"][0];
  // The provider's number is handed on as a string, so ids have one type for both providers.
  EXPECT_EQ(j["id"], "238222");
  EXPECT_EQ(j["author"], "mezz");
  EXPECT_EQ(j["downloads"], 1234);
  // A version that occurs twice in the provider's data is kept twice.
  EXPECT_EQ(j["versions"], Json::array({"1.20.1", "1.20.1"}));
  EXPECT_EQ(j["projectUrl"], "https://www.curseforge.com/minecraft/mc-mods/238222");
  const auto& b = (*page)["projects"][1];
  EXPECT_EQ(b["author"], "Unknown");
  EXPECT_EQ(b["downloads"], 0);
  EXPECT_EQ(b["iconUrl"], nullptr);
  EXPECT_EQ(b["categories"], Json::array({"a", "b", "c"}));
  EXPECT_EQ(b["projectUrl"], "https://www.curseforge.com/minecraft");
  using P = std::pair<std::string, std::string>;
  // "mods" becomes class 6, "downloads" sort field 6 and "Forge" loader type 1. The limit of 1000
  // is lowered to 50, the offset is sent as it is, and the category has no parameter here.
  EXPECT_THAT(last_query(kCurseForgeApiHost, "/v1/mods/search"),
              ::testing::ElementsAre(P{"gameId", "432"}, P{"classId", "6"}, P{"searchFilter", "sodium"},
                                     P{"sortField", "6"}, P{"sortOrder", "desc"}, P{"index", "5000"},
                                     P{"pageSize", "50"}, P{"gameVersion", "1.20.1"}, P{"modLoaderType", "1"}));
  EXPECT_EQ(server.requests_to(kCurseForgeApiHost, "/v1/mods/search").back().header("x-api-key"), "cf-key");

  // Resource packs send no loader; liteloader has no CurseForge type.
  ASSERT_THAT(invoke("search_content", search("curseforge", "resourcepacks", {{"loader", "forge"}})), HoldsValue());
  EXPECT_EQ(last_query(kCurseForgeApiHost, "/v1/mods/search")[1], (P{"classId", "12"}));
  // Seven parameters are the nine above without gameVersion and modLoaderType.
  EXPECT_EQ(last_query(kCurseForgeApiHost, "/v1/mods/search").size(), 7u);
  ASSERT_THAT(invoke("search_content", search("curseforge", "mods", {{"loader", "liteloader"}})), HoldsValue());
  // An unknown loader is left out instead of refusing the search, so the results are then not
  // narrowed by loader.
  EXPECT_EQ(last_query(kCurseForgeApiHost, "/v1/mods/search").size(), 7u);
}

TEST_F(Browse, ArgumentsAreCheckedInTheirOrderBeforeAnyRequest) {
  // Both the provider and the content type are wrong here. The code that comes back tells which is
  // checked first, and changing that order would change the error the caller sees.
  EXPECT_THAT(invoke("search_content", search("other", "skins")), FailsWithCode("invalid_content_type"));
  // Provider names must match exactly, unlike loaders and sort orders, whose case does not matter.
  EXPECT_THAT(invoke("search_content", search("Modrinth", "mods")), FailsWithCode("invalid_provider"));
  // For the detail command the project id is checked ahead of the provider.
  EXPECT_THAT(invoke("get_content_project_detail", {{"provider", "other"}, {"projectId", "a/b"}}),
              FailsWithCode("invalid_project"));
  EXPECT_THAT(invoke("get_content_releases",
                     {{"provider", "other"}, {"projectId", "x"}, {"contentType", "skins"}, {"offset", 0}, {"limit", 1}}),
              FailsWithCode("invalid_content_type"));
  auto negative = invoke("search_content", search("modrinth", "mods", {{"offset", -1}}));
  ASSERT_FALSE(negative.has_value());
  // The message has to name the offending argument.
  EXPECT_THAT(negative.error().message, ::testing::HasSubstr("offset"));
  // A fractional limit is refused, not rounded.
  EXPECT_THAT(invoke("search_content", search("modrinth", "mods", {{"limit", 1.5}})), ::testing::Not(HoldsValue()));
  // The count covers the whole test: none of the refused calls above reached a provider.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Browse, ModrinthDetailTakesTheLicenceNameGalleryAndBodyCut) {
  Json gallery = Json::array();
  // This picture is skipped because its address is not https. The 30 that follow are more than the
  // 24 the answer holds.
  gallery.push_back({{"url", "http://plain.test/x.png"}, {"title", "skipped"}});
  for (int i = 0; i < 30; ++i)
    gallery.push_back({{"url", "https://cdn.modrinth.com/g" + std::to_string(i) + ".png"},
                       {"title", i == 0 ? Json("First") : Json(nullptr)}, {"featured", false}, {"ordering", i}});
  std::string body;
  for (int i = 0; i < 60001; ++i) body += "\xc3\xa9";  // 60,001 two-byte characters…
  body += std::string(60000, 'x');                      // …and 60,000 more: one too many
  Json project = {{"id", "AANobbMI"},      {"slug", "sodium"},  {"project_type", "mod"}, {"body", body},
                  {"gallery", gallery},    {"updated", "2024-01-02T03:04:05Z"},
                  {"license", {{"id", "LGPL-3.0-only"}, {"name", "GNU LGPL"}, {"url", nullptr}}}};
  server.route(std::string(kModrinthApiHost), "/v2/project/sodium", Answer::json(project.dump()));
  auto detail = invoke("get_content_project_detail", {{"provider", "modrinth"}, {"projectId", "sodium"}});
  ASSERT_THAT(detail, HoldsValue());
  EXPECT_EQ((*detail)["bodyFormat"], "markdown");
  // The cut counts characters, not bytes: 60,001 + 59,999 = 120,000 characters, which take 120,002
  // + 59,999 = 180,001 bytes. A cut by bytes would lose far more and could split a character.
  EXPECT_EQ((*detail)["body"].get<std::string>().size(), 60001u * 2 + 59999u);
  EXPECT_EQ((*detail)["media"].size(), 24u);
  // The skipped picture takes no place, so g0 comes first. A missing description becomes null, and
  // the provider's "featured" and "ordering" are not passed on.
  EXPECT_EQ((*detail)["media"][0], Json({{"url", "https://cdn.modrinth.com/g0.png"}, {"title", "First"}, {"description", nullptr}}));
  EXPECT_EQ((*detail)["license"], "GNU LGPL");
  EXPECT_EQ((*detail)["updated"], "2024-01-02T03:04:05Z");
  // The address is built from the project's id, although the caller asked with the slug "sodium".
  EXPECT_EQ((*detail)["sourceUrl"], "https://modrinth.com/mod/AANobbMI");

  struct Case {
    Json license;
    Json shown;
  };
  // A blank name gives way to the id, while a usable name is shown exactly as it came, blanks
  // included. An empty object and null both end as null.
  for (const auto& c : std::vector<Case>{{{{"id", "MIT"}, {"name", "  "}}, "MIT"},
                                         {{{"name", " Custom "}}, " Custom "},
                                         {Json::object(), nullptr},
                                         {nullptr, nullptr}}) {
    Json p = {{"id", "AANobbMI"}, {"project_type", "mod"}, {"license", c.license}};
    server.route(std::string(kModrinthApiHost), "/v2/project/sodium", Answer::json(p.dump()));
    auto d = invoke("get_content_project_detail", {{"provider", "modrinth"}, {"projectId", "sodium"}});
    ASSERT_THAT(d, HoldsValue());
    EXPECT_EQ((*d)["license"], c.shown) << c.license.dump();
    // These projects have no body field, which must read as empty text and not as an error.
    EXPECT_EQ((*d)["body"], "");
  }
}

TEST_F(Browse, CurseForgeDetailAsksForTheProjectThenItsDescription) {
  with_key();
  auto project = ::kelvo::testing::curseforge_project(238222, "JEI");
  project["screenshots"] = Json::array({{{"url", "https://media.forgecdn.net/s.png"}, {"title", "Shot"}, {"id", 1}}});
  // CurseForge needs two requests: the project itself, wrapped in "data", and its description
  // under a path of its own.
  server.route(std::string(kCurseForgeApiHost), "/v1/mods/238222", Answer::json(Json{{"data", project}}.dump()));
  server.route(std::string(kCurseForgeApiHost), "/v1/mods/238222/description",
               Answer::json(R"({"data":"<p>Items</p>"})"));
  auto detail = invoke("get_content_project_detail", {{"provider", "curseforge"}, {"projectId", "238222"}});
  ASSERT_THAT(detail, HoldsValue());
  EXPECT_EQ(json::to_compact(*detail),
            R"({"body":"<p>Items</p>","bodyFormat":"html","media":[{"url":"https://media.forgecdn.net/s.png","title":"Shot","description":null}],)"
            R"("license":null,"updated":"2024-01-01T00:00:00.000Z","sourceUrl":"https://www.curseforge.com/minecraft/mc-mods/238222"})");

  // Replaces the earlier answer for this path. A description that cannot be read fails the whole
  // detail, so the caller does not get a page with a silently empty body.
  server.route(std::string(kCurseForgeApiHost), "/v1/mods/238222/description", Answer::text("not json"));
  auto broken = invoke("get_content_project_detail", {{"provider", "curseforge"}, {"projectId", "238222"}});
  EXPECT_THAT(broken, FailsWithCode("invalid_response"));
  EXPECT_EQ(broken.error().message, "CurseForge returned an unexpected response.");

  // Forget the earlier requests, or the description fetched above would spoil the check at the
  // end.
  server.clear_requests();
  server.route(std::string(kCurseForgeApiHost), "/v1/mods/238222", Answer::empty(403));
  EXPECT_THAT(invoke("get_content_project_detail", {{"provider", "curseforge"}, {"projectId", "238222"}}),
              FailsWithCode("provider_error"));
  // Once the project request has failed, the description is not asked for.
  EXPECT_TRUE(server.requests_to(kCurseForgeApiHost, "/v1/mods/238222/description").empty());
}

TEST_F(Browse, ModrinthReleasesAreFilteredThereAndPagedHere) {
  // Publishes v0 to v44. Listed from the newest, v44 is at index 0 and v4 at index 40, so the page
  // at offset 40 holds the last 45 - 40 = 5 releases despite its limit of 20.
  for (int i = 0; i < 45; ++i)
    catalogue.publish({.id = "v" + std::to_string(i), .project_id = "AANobbMI"});
  auto args = [](Json extra) {
    Json a = {{"provider", "modrinth"}, {"projectId", "AANobbMI"}, {"offset", 40}, {"limit", 20}};
    for (auto& [k, v] : extra.items()) a[k] = v;
    return a;
  };
  auto page = invoke("get_content_releases", args({{"gameVersion", "1.20.1"}, {"loader", "Fabric"}}));
  ASSERT_THAT(page, HoldsValue());
  EXPECT_EQ((*page)["total"], 45);
  ASSERT_EQ((*page)["releases"].size(), 5u);
  const auto& r = (*page)["releases"][0];
  EXPECT_EQ(r["id"], "v4");  // newest first, as Modrinth lists them
  EXPECT_EQ(r["fileName"], "v4.jar");
  EXPECT_EQ(r["dependencyCount"], 0);
  using P = std::pair<std::string, std::string>;
  EXPECT_THAT(last_query(kModrinthApiHost, "/v2/project/AANobbMI/version"),
              ::testing::ElementsAre(P{"game_versions", R"(["1.20.1"])"}, P{"loaders", R"(["fabric"])"}));
  // The raw target is compared as well because last_query decodes it: brackets and quotes have to
  // travel percent-encoded.
  EXPECT_EQ(server.requests_to(kModrinthApiHost, "/v2/project/AANobbMI/version").back().target,
            "/v2/project/AANobbMI/version?game_versions=%5B%221.20.1%22%5D&loaders=%5B%22fabric%22%5D");

  // An offset equal to the total is a valid empty page that still reports 45. "Vanilla" and an
  // empty version are no filters, so the request carries no query.
  auto past = invoke("get_content_releases", args({{"offset", 45}, {"loader", "Vanilla"}, {"gameVersion", ""}}));
  ASSERT_THAT(past, HoldsValue());
  EXPECT_EQ((*past)["releases"].size(), 0u);
  EXPECT_EQ((*past)["total"], 45);
  EXPECT_TRUE(last_query(kModrinthApiHost, "/v2/project/AANobbMI/version").empty());

  // A project id is one path segment, whatever it holds.
  server.clear_requests();
  EXPECT_THAT(invoke("get_content_releases", args({{"projectId", "../search?x=1"}})), FailsWithCode("provider_error"));
  ASSERT_EQ(server.request_count(), 1u);
  // With the slash and the question mark encoded, the id can neither climb out of /project/ nor
  // start a query of its own.
  EXPECT_EQ(server.requests()[0].path, "/v2/project/..%2Fsearch%3Fx%3D1/version");
}

TEST_F(Browse, ReleaseFilesPickThePrimaryThenTheFirstAndCountEveryDependency) {
  Json two = {{"id", "a"}, {"project_id", "p"}, {"name", "A"}, {"version_number", "1"},
              {"dependencies", Json::array({{{"dependency_type", "required"}, {"project_id", "x"}},
                                            {{"dependency_type", "optional"}, {"project_id", "y"}},
                                            {{"dependency_type", "incompatible"}, {"project_id", "z"}}})},
              {"files", Json::array({{{"url", "https://cdn.modrinth.com/1"}, {"filename", "one.jar"}, {"size", 1}},
                                     {{"url", "https://cdn.modrinth.com/2"}, {"filename", "two.jar"}, {"size", 2}, {"primary", true}}})}};
  Json none = {{"id", "b"}, {"project_id", "p"}, {"name", "B"}, {"version_number", "2"}};
  server.route(std::string(kModrinthApiHost), "/v2/project/p/version", Answer::json(Json::array({two, none}).dump()));
  // The limit of 0 is raised to 1 here too, so one release comes back while the total stays 2.
  auto page = invoke("get_content_releases", {{"provider", "modrinth"}, {"projectId", "p"}, {"offset", 0}, {"limit", 0}});
  ASSERT_THAT(page, HoldsValue());
  // Optional and incompatible entries count beside the required one, giving 3. The second file
  // wins over the first because it is marked primary.
  EXPECT_EQ(json::to_compact(*page),
            R"({"releases":[{"id":"a","displayName":"A","versionNumber":"1","gameVersions":[],"loaders":[],)"
            R"("dependencyCount":3,"fileName":"two.jar","downloadUrl":"https://cdn.modrinth.com/2","fileSize":2}],"total":2})");
  page = invoke("get_content_releases", {{"provider", "modrinth"}, {"projectId", "p"}, {"offset", 1}, {"limit", 1}});
  ASSERT_THAT(page, HoldsValue());
  // This version has no files field. It stays in the list with an empty name, no address and size
  // 0, so a caller must check downloadUrl before using it.
  EXPECT_EQ((*page)["releases"][0]["fileName"], "");
  EXPECT_EQ((*page)["releases"][0]["downloadUrl"], nullptr);
  EXPECT_EQ((*page)["releases"][0]["fileSize"], 0);
}

TEST_F(Browse, CurseForgeReleasesAreThePagesCurseForgeCuts) {
  EXPECT_THAT(invoke("get_content_releases", {{"provider", "curseforge"}, {"projectId", "1"}, {"offset", 0}, {"limit", 1}}),
              FailsWithCode("curseforge_not_configured"));
  with_key();
  // The game versions mix a version number with loader names and "Client", so the command has to
  // sort them out itself. Automatic download is off, which must lead to a null downloadUrl.
  catalogue.publish({.id = 4001, .mod_id = 238222, .game_versions = {"1.20.1", "Forge", "NeoForge", "Client"},
                     .dependencies = {{1, 3}, {2, 2}}, .automatic_download = false});
  catalogue.publish({.id = 4002, .mod_id = 238222});
  auto page = invoke("get_content_releases", {{"provider", "curseforge"}, {"projectId", "238222"}, {"offset", 5000},
                                              {"limit", 1}, {"loader", "quilt"}, {"contentType", "mods"}});
  ASSERT_THAT(page, HoldsValue());
  // Two releases come back for a limit of 1 and an offset of 5000, because both values are only
  // passed to the provider. Cutting the page again here would lose releases.
  EXPECT_EQ((*page)["total"], 2);
  ASSERT_EQ((*page)["releases"].size(), 2u);  // the provider's page, not cut here
  const auto& r = (*page)["releases"][0];
  EXPECT_EQ(r["id"], "4001");
  // For CurseForge the file name doubles as the version number.
  EXPECT_EQ(r["versionNumber"], r["fileName"]);
  // Only the loader names are picked out; gameVersions below keeps all four entries.
  EXPECT_EQ(r["loaders"], Json::array({"Forge", "NeoForge"}));
  EXPECT_EQ(r["gameVersions"].size(), 4u);
  EXPECT_EQ(r["dependencyCount"], 2);
  EXPECT_EQ(r["downloadUrl"], nullptr);
  EXPECT_GT(r["fileSize"].get<std::uint64_t>(), 0u);
  using P = std::pair<std::string, std::string>;
  // "quilt" becomes loader type 5. The content type adds no parameter, and none is sent for the
  // game version that was not given.
  EXPECT_THAT(last_query(kCurseForgeApiHost, "/v1/mods/238222/files"),
              ::testing::ElementsAre(P{"index", "5000"}, P{"pageSize", "1"}, P{"modLoaderType", "5"}));
}

}  // namespace
}  // namespace kelvo::content
