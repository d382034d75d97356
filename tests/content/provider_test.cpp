// The catalogue's common ground: the tables and tests several commands
// share, and how every provider answer becomes a value or a ContentError.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "content/modrinth_environment.hpp"
#include "content/modrinth_records.hpp"
#include "content/provider.hpp"
#include "core/endpoints.hpp"
#include "support/fake_https.hpp"
#include "support/matchers.hpp"

namespace kelvo::content {
namespace {

using ::kelvo::testing::Answer;
using ::kelvo::testing::FailsWithCode;
using ::kelvo::testing::FakeHttps;
using ::kelvo::testing::HoldsValue;

// Holds the lookups to exact spelling where the input is one of the launcher's own words, and to a
// looser match where it is a loader name.
TEST(ContentTables, ContentTypesLoadersAndSorting) {
  EXPECT_EQ(*modrinth_project_type("shaders"), "shader");
  EXPECT_EQ(*curseforge_class_id("modpacks"), 4471u);
  EXPECT_EQ(*curseforge_class_id("datapacks"), 6945u);
  EXPECT_THAT(modrinth_project_type("Mods"), FailsWithCode("invalid_content_type"));
  // Three outcomes are kept apart: a type without loaders gives success with no filter, a type
  // with loaders passes the loader on, and an unknown type is an error.
  EXPECT_EQ(*content_loader_filter("shaders", "fabric"), std::nullopt);
  EXPECT_EQ(*content_loader_filter("modpacks", "fabric"), "fabric");
  EXPECT_THAT(content_loader_filter("skins", "fabric"), FailsWithCode("invalid_content_type"));
  // Loader names match in any letter case, but surrounding spaces are not trimmed, so " forge" has
  // no number.
  EXPECT_EQ(curseforge_mod_loader_type("NeoForge"), "6");
  EXPECT_EQ(curseforge_mod_loader_type("Quilt"), "5");
  EXPECT_EQ(curseforge_mod_loader_type(" forge"), std::nullopt);
  EXPECT_EQ(curseforge_mod_loader_type("liteloader"), std::nullopt);
  // An unknown sort word falls back to 2 instead of failing. "Downloads" is among them, so unlike
  // loader names, sort words are case-sensitive.
  for (const char* s : {"relevance", "", "name", "Downloads"}) EXPECT_EQ(curseforge_sort_field(s), 2u) << s;
  EXPECT_EQ(curseforge_sort_field("downloads"), 6u);
  EXPECT_EQ(curseforge_sort_field("newest"), 11u);
  EXPECT_EQ(curseforge_sort_field("updated"), 3u);
  EXPECT_THAT(parse_provider("Modrinth"), FailsWithCode("invalid_provider"));
  EXPECT_THAT(parse_provider(" modrinth"), FailsWithCode("invalid_provider"));
}

TEST(ContentTables, ReleaseMatching) {
  EXPECT_TRUE(modrinth_release_matches({"1.20.1"}, {"Fabric"}, "1.20.1", "fabric"));
  // Vanilla sets no condition on the loader, so a forge release matches; in the next check, an
  // empty version and an empty loader each set no condition either.
  EXPECT_TRUE(modrinth_release_matches({"1.20.1"}, {"forge"}, "1.20.1", "Vanilla"));
  EXPECT_TRUE(modrinth_release_matches({"1.20.1"}, {"forge"}, "", ""));
  // Versions are compared whole: "1.20" is not a prefix match for "1.20.1".
  EXPECT_FALSE(modrinth_release_matches({"1.20.1"}, {"fabric"}, "1.20", "fabric"));
  EXPECT_FALSE(modrinth_release_matches({"1.20.1"}, {"fabric"}, "1.20.1", " fabric"));
  // CurseForge lists loaders and game versions together in one list. Here the wanted loader is
  // trimmed before comparing, whereas the Modrinth check above rejects " fabric".
  EXPECT_TRUE(curseforge_file_matches({"1.20.1", "NeoForge"}, "1.20.1", " neoforge "));
  EXPECT_FALSE(curseforge_file_matches({"1.20.1", "NeoForge"}, "1.20", "neoforge"));
  EXPECT_TRUE(curseforge_file_matches({"1.20.1"}, "1.20.1", "vanilla"));
  EXPECT_FALSE(curseforge_file_matches({"1.20.1", "Forge"}, "1.20.1", "fabric"));
  // LiteLoader counts as a loader name although it has no CurseForge loader number in the table
  // above.
  EXPECT_TRUE(is_loader_name("LiteLoader"));
  EXPECT_FALSE(is_loader_name("Client"));
}

TEST(ContentTables, IdsAddressesGalleriesAndSnapshotEntries) {
  // The longest accepted id has 128 characters; the list of bad ids below starts with the empty
  // string and 129.
  EXPECT_TRUE(is_catalogue_id(std::string(128, 'a')));
  EXPECT_TRUE(is_catalogue_id("0123_abc-XYZ"));
  // The last entry spells an accented letter as its two UTF-8 bytes, so letters outside ASCII are
  // refused as well.
  for (std::string bad : {std::string(), std::string(129, 'a'), std::string("a b"), std::string("a/b"),
                          std::string("a.b"), std::string("caf\xc3\xa9")})
    EXPECT_FALSE(is_catalogue_id(bad)) << bad;

  EXPECT_TRUE(is_https_url("HTTPS://example.com/a.png"));
  EXPECT_FALSE(is_https_url("http://example.com/a.png"));
  EXPECT_FALSE(is_https_url("not a url"));

  struct Picture {
    std::string url;
  };
  // Two unusable addresses come before 30 good ones. The limit of 24 counts kept pictures, so the
  // result runs from /0 to /23; cutting the list first would have left 22 and ended at /21.
  std::vector<Picture> gallery = {{"http://x.test/0"}, {"::bad"}};
  for (int i = 0; i < 30; ++i) gallery.push_back({"https://x.test/" + std::to_string(i)});
  auto kept = select_gallery_images(gallery, 24);
  ASSERT_EQ(kept.size(), 24u);
  EXPECT_EQ(kept.front().url, "https://x.test/0");
  EXPECT_EQ(kept.back().url, "https://x.test/23");

  // The provider name must match exactly, so the lower-case entry in the middle is passed over and
  // the second pick is the third file, mods/b.jar.
  std::vector<modpacks::SnapshotFile> pinned(3);
  pinned[0].provider = "CurseForge";
  pinned[1].provider = "curseforge";
  pinned[2].provider = "CurseForge";
  pinned[2].path = "mods/b.jar";
  auto picked = collect_curseforge_entries(pinned);
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked[1]->path, "mods/b.jar");
}

TEST(ContentTables, ProjectLinksOnlyOnTheTwoWebsites) {
  EXPECT_EQ(*checked_project_url("https://modrinth.com/mod/sodium"), "https://modrinth.com/mod/sodium");
  EXPECT_THAT(checked_project_url("HTTPS://www.CurseForge.com/minecraft/mc-mods/jei"), HoldsValue());
  // Subdomains at any depth are accepted, as are a port, a query and a fragment.
  EXPECT_THAT(checked_project_url("https://a.b.modrinth.com:8443/x?y#z"), HoldsValue());
  // The second address ends in the site's name without a dot before it and the third merely begins
  // with it; neither belongs to the site.
  for (const char* bad : {"http://modrinth.com/mod/sodium", "https://evilmodrinth.com/mod/x",
                          "https://modrinth.com.evil.test/", "https://93.184.216.34/", "not a url", ""})
    EXPECT_THAT(checked_project_url(bad), FailsWithCode("invalid_project_url")) << bad;
}

TEST(ModrinthEnvironment, EnvironmentFirstThenServerSide) {
  struct Case {
    const char* object;
    std::optional<std::string_view> side;
  };
  // A known environment decides, even against server_side, as the third row shows. An unknown word
  // or a value that is not a string falls back to server_side, where "unsupported" means client
  // and "optional" means server. client_side alone decides nothing, and a document that is not an
  // object gives no side.
  for (const auto& c : std::vector<Case>{
           {R"({"environment":"client_only"})", "client"},
           {R"({"environment":"singleplayer_only"})", "client"},
           {R"({"environment":"client_and_server","server_side":"unsupported"})", "server"},
           {R"({"environment":"server_only_client_optional"})", "server"},
           {R"({"environment":"odd","server_side":"optional"})", "server"},
           {R"({"environment":5,"server_side":"unsupported"})", "client"},
           {R"({"server_side":"unknown"})", std::nullopt},
           {R"({"client_side":"required"})", std::nullopt},
           {R"([1])", std::nullopt},
       }) {
    auto doc = json::parse(c.object);
    ASSERT_TRUE(doc.has_value());
    EXPECT_EQ(parse_modrinth_environment(doc->root()), c.side) << c.object;
  }
  auto version = json::parse(R"({"project_id":"AANobbMI"})");
  EXPECT_EQ(modrinth_version_project_id(version->root()), "AANobbMI");
  // The same project id as before, but the version states its server_side, and then no project id
  // is returned.
  auto sided = json::parse(R"({"project_id":"AANobbMI","server_side":"required"})");
  EXPECT_EQ(modrinth_version_project_id(sided->root()), std::nullopt);
  // A dash is accepted by is_catalogue_id but not here, so the two checks cannot replace each
  // other.
  auto odd = json::parse(R"({"project_id":"a-b"})");
  EXPECT_EQ(modrinth_version_project_id(odd->root()), std::nullopt);
}

// The members are built in order: the server, then the seam that redirects connections to it, then
// the client, which is created with the seam already in place.
class ProviderRequests : public ::testing::Test {
 protected:
  FakeHttps server;
  ::kelvo::testing::SeamGuard seam = server.install_seam();
  ContentClient client = *build_content_client();
};

TEST_F(ProviderRequests, EveryFailureBecomesItsCodeAndSentence) {
  Answer dropped = Answer::empty(200);
  dropped.drop_before_headers = true;
  Answer cut = Answer::json(R"({"hits":[],"total_hits":0})");
  // The status and headers arrive and the body stops after 5 bytes. The provider was reached, so
  // this is invalid_response, while a connection dropped before the headers is offline.
  cut.drop_after_body_bytes = 5;
  struct Case {
    Provider provider;
    Answer answer;
    const char* code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {Provider::curseforge, Answer::empty(403), "provider_error", "CurseForge rejected the launcher API credentials."},
      {Provider::modrinth, Answer::empty(401), "provider_error", "Modrinth rejected the launcher API credentials."},
      {Provider::modrinth, Answer::empty(404), "provider_error", "Modrinth could not complete the search."},
      {Provider::modrinth, Answer::empty(500), "provider_error", "Modrinth could not complete the search."},
      {Provider::curseforge, Answer::empty(429), "provider_error",
       "CurseForge is receiving too many requests. Try again shortly."},
      {Provider::modrinth, dropped, "offline", "The content provider could not be reached. Check your connection."},
      {Provider::modrinth, cut, "invalid_response", "Modrinth returned an unexpected response."},
  };
  for (const auto& c : cases) {
    const char* host = c.provider == Provider::modrinth ? "api.modrinth.com" : "api.curseforge.com";
    // Callers pass just "/probe"; the host and the /v2 or /v1 prefix come from the provider's base
    // address.
    const char* path = c.provider == Provider::modrinth ? "/v2/probe" : "/v1/probe";
    server.route(host, path, c.answer);
    auto r = provider_get(client, c.provider, "/probe", {},
                          c.provider == Provider::curseforge ? std::optional<std::string_view>("k") : std::nullopt);
    // Stops the test here if the request succeeded, because the lines below read the error, which
    // exists just on failure.
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().code, c.code);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST_F(ProviderRequests, MalformedAndOversizedAnswersAreRefusedWhole) {
  // In turn: text after the document, null where a list belongs, a total that is not a whole
  // number, and a repeated key. Each would be easy for a lenient reader to accept, and none may
  // yield a partial result.
  for (std::string body : {std::string(R"({"hits":[],"total_hits":0} x)"), std::string(R"({"hits":null,"total_hits":0})"),
                           std::string(R"({"hits":[],"total_hits":12.5})"), std::string(R"({"hits":[],"hits":[],"total_hits":0})")}) {
    auto r = read_answer<ModrinthSearch>(Provider::modrinth, body, read_modrinth_search);
    EXPECT_THAT(r, FailsWithCode("invalid_response")) << body;
  }
  // Leading spaces are legal in JSON, so this body of 33 MiB is a valid empty object and can be
  // refused just for its size.
  server.route("api.modrinth.com", "/v2/huge", Answer::json(std::string(33u * 1024u * 1024u, ' ') + "{}"));
  EXPECT_THAT(provider_get(client, Provider::modrinth, "/huge"), FailsWithCode("invalid_response"));
}

TEST_F(ProviderRequests, AKeyWithAControlCharacterIsNeverSent) {
  server.route("api.curseforge.com", "/v1/probe", Answer::json("{}"));
  // The key with a zero byte is given its length of 3, since a string made from the bare literal
  // would end at that byte and hold a harmless "a".
  for (const std::string& key : std::vector<std::string>{"a\r\nx-evil: 1", std::string("a\0b", 3), "a\x7f", "a\x1b"}) {
    EXPECT_THAT(provider_get(client, Provider::curseforge, "/probe", {}, key), FailsWithCode("offline"));
  }
  EXPECT_EQ(server.request_count(), 0u);
  // Tab is the one control character that HTTP allows inside a header value, so this key goes out
  // unchanged.
  ASSERT_THAT(provider_get(client, Provider::curseforge, "/probe", {}, "tab\tkey"), HoldsValue());
  EXPECT_EQ(server.requests()[0].header("x-api-key"), "tab\tkey");
  EXPECT_EQ(server.requests()[0].header("user-agent"), std::string(kCatalogueUserAgent));
}

TEST_F(ProviderRequests, AFailedClientBuildIsInternal) {
  // The fixture's own client was built before this guard exists, so the forced failure affects
  // just the build on the next line.
  ScopedClientBuildFailureForTesting failing;
  auto built = build_content_client();
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().code, "internal");
  EXPECT_EQ(built.error().message, "The content browser could not prepare its request.");
}

TEST_F(ProviderRequests, ARateLimitedRequestIsNotResentAndTheNextOneWaitsItOut) {
  // A host of its own, so the process-wide fence's memory of it starts empty.
  endpoints::Endpoints e;
  e.modrinth_api = "https://fence.modrinth.com/v2";
  endpoints::set_for_testing(e);
  // The answers are used up in order: the first request gets a 429 that asks for one second of
  // waiting, the second an empty object.
  server.route_sequence("fence.modrinth.com", "/v2/probe",
                        {Answer::json("{}", 429).header("Retry-After", "1"), Answer::json("{}")});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(provider_get(client, Provider::modrinth, "/probe"), FailsWithCode("provider_error"));
  // Still one request: the 429 is reported to the caller at once instead of being retried behind
  // its back.
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_THAT(provider_get(client, Provider::modrinth, "/probe"), HoldsValue());
  EXPECT_EQ(server.request_count(), 2u);
  // The second call has to sit out the one second asked for; 900 ms leaves some room for timing
  // differences.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));

  // A Retry-After beyond the request's own 15 seconds answers at once.
  server.route("fence.modrinth.com", "/v2/long", Answer::json("{}", 429).header("Retry-After", "60"));
  EXPECT_THAT(provider_get(client, Provider::modrinth, "/long"), FailsWithCode("provider_error"));
  // The host is now fenced for 60 s, longer than a request may wait, so this call fails with the
  // rate-limit sentence without being sent, and the server has seen /long just once.
  auto fenced = provider_get(client, Provider::modrinth, "/long");
  EXPECT_THAT(fenced, FailsWithCode("provider_error"));
  EXPECT_EQ(fenced.error().message, "Modrinth is receiving too many requests. Try again shortly.");
  EXPECT_EQ(server.requests_to("fence.modrinth.com", "/v2/long").size(), 1u);
  // The endpoints are shared by the whole process, so the defaults are put back for later tests.
  // The checks above are all EXPECT, which carry on after a failure, so this line is still
  // reached.
  endpoints::set_for_testing(endpoints::Endpoints{});
}

}  // namespace
}  // namespace kelvo::content
