// What the catalogue uses of modpacks: the Modrinth version record and its
// fit test, the CurseForge download-address lookup with its retries, the
// identical-copy lookup and the CurseForge key, against the loopback fake
// under the providers' real host names.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/fs.hpp"
#include "core/launcher_settings.hpp"
#include "modpacks/modpacks.hpp"
#include "support/fake_https.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::modpacks {
namespace {

using ::kelvo::testing::Answer;
using ::kelvo::testing::FailsSaying;
using ::kelvo::testing::FakeHttps;
using ::kelvo::testing::HoldsValue;
using ::testing::ElementsAre;

// Checks the Modrinth version parser and fit test on plain values, the two provider lookups
// against a fake HTTPS server, and the key lookup against the environment and a settings file. In
// the network tests a route is set first, then the lookup runs through the client, and the
// requests the server recorded are counted or inspected. Retry pauses go into a list instead of
// being slept, so the schedule can be compared exactly. The CurseForge lookup tells "no address"
// (an empty optional) from a failure with a message, while the Modrinth copy lookup turns failures
// into no result.
constexpr const char* kModrinthApi = "api.modrinth.com";
constexpr const char* kCurseForgeApi = "api.curseforge.com";
// 40 hex digits, the full length of a SHA-1, so cutting or adding one digit makes it malformed.
const std::string kSha1 = "0123456789abcdef0123456789abcdef01234567";

// A version answer as Modrinth sends it, with members no reader lists.
std::string version_answer(const std::string& files) {
  // The files argument is pasted in as raw JSON, so callers can also pass null or an empty array.
  return R"({"id":"OihdIimA","project_id":"AANobbMI","name":"Sodium 0.5.3","version_number":"mc1.20.1-0.5.3",
    "game_versions":["1.20.1"],"loaders":["Fabric"],"version_type":"release","status":"listed",
    "featured":false,"downloads":10,"changelog":null,"dependencies":[],"files":)" +
         files + "}";
}

TEST(ModrinthVersionFileReading, ReadsTheListedMembersAndRefusesBrokenAnswersWhole) {
  auto full = parse_modrinth_version_file(version_answer(
      R"([{"url":"https://cdn.modrinth.com/a.jar","filename":"a.jar","size":3,"primary":true,
           "hashes":{"sha1":"one","sha1":"two","sha512":"x"},"file_type":null}])"));
  ASSERT_THAT(full, HoldsValue());
  EXPECT_EQ(full->id, "OihdIimA");
  EXPECT_EQ(full->project_id, "AANobbMI");
  ASSERT_EQ(full->files.size(), 1u);
  EXPECT_EQ(full->files[0].hashes.at("sha1"), "two");  // a repeated hash name keeps the later value

  // Only id and project_id are present, and the missing lists read as empty. The repeated x is
  // harmless because the reader doesn't list it; a repeated id is refused below.
  auto bare = parse_modrinth_version_file(R"({"id":"a","project_id":"b","x":1,"x":2})");
  ASSERT_THAT(bare, HoldsValue());
  EXPECT_TRUE(bare->files.empty());
  EXPECT_TRUE(bare->loaders.empty());
  EXPECT_TRUE(bare->game_versions.empty());

  // Absent and wrong are different things: files may be missing but not null, and loaders must be
  // an array. Once a file entry is present its size is required and must be a non-negative
  // integer, so -1, 1.0 and no size each refuse the whole answer.
  const std::vector<std::string> refused = {
      R"({"id":"a","project_id":"b","files":null})",
      R"({"id":"a","project_id":"b","id":"a"})",
      R"({"project_id":"b"})",
      R"({"id":"a","project_id":"b","files":[{"url":"u","filename":"f","size":-1}]})",
      R"({"id":"a","project_id":"b","files":[{"url":"u","filename":"f","size":1.0}]})",
      R"({"id":"a","project_id":"b","files":[{"url":"u","filename":"f"}]})",
      R"({"id":"a","project_id":"b","loaders":"fabric"})",
      R"({"id":"a","project_id":"b"} x)",
      R"([{"id":"a","project_id":"b"}])",
  };
  for (const auto& body : refused) EXPECT_FALSE(parse_modrinth_version_file(body).has_value()) << body;
}

TEST(VersionFit, NeedsTheExactGameVersionAndTheLoaderIgnoringCase) {
  ModrinthVersionFile v;
  v.game_versions = {"1.20.1", "1.20.2"};
  v.loaders = {"Fabric", "quilt"};
  struct Case {
    const char* game;
    const char* loader;
    bool fits;
  };
  // Game versions compare whole, so "1.20" doesn't match "1.20.1". "vanilla" and an empty loader
  // are not wildcards: they fit only if listed.
  for (const auto& c : std::vector<Case>{{"1.20.1", "fabric", true},
                                         {"1.20.2", "QUILT", true},
                                         {"1.20", "fabric", false},
                                         {"1.20.1", "forge", false},
                                         {"1.20.1", "vanilla", false},
                                         {"1.20.1", "", false},
                                         {"", "fabric", false}})
    EXPECT_EQ(version_supports_game_and_loader(v, c.game, c.loader), c.fits) << c.game << " " << c.loader;
}

class ProviderFake : public ::testing::Test {
 protected:
  // Must be declared before seam, which is initialised from it. Members are destroyed in reverse
  // order, so the guard also goes before the server.
  FakeHttps server;
  ::kelvo::testing::SeamGuard seam = server.install_seam();
  http::Client client{http::ClientConfig{"KelvoLauncher/test", nullptr, nullptr}};
  std::vector<std::chrono::milliseconds> waits;
  // Returns at once after noting the requested pause, so the retry tests take no real time.
  RetrySleep record_waits = [this](std::chrono::milliseconds d) { waits.push_back(d); };
  const std::string lookup_path = "/v1/mods/123/files/456/download-url";

  // Ids 123 and 456 have to agree with lookup_path, or the request would miss the route set by the
  // tests.
  Result<std::optional<std::string>> lookup(std::string_view key = "key-1") {
    return fetch_curseforge_download_url(client, key, 123, 456, record_waits);
  }
  std::size_t lookups() const { return server.requests_to(kCurseForgeApi, lookup_path).size(); }
};

TEST_F(ProviderFake, DownloadUrlLookupRetriesOnlyBusyAndUnansweredAttempts) {
  // At most one of address and failure is set. When both are empty, the lookup succeeds and
  // reports that there is no address.
  struct Case {
    const char* what;
    std::vector<Answer> answers;
    std::optional<std::string> address;
    std::optional<std::string> failure;
    std::size_t requests;
    std::vector<std::chrono::milliseconds> waits;
  };
  using std::chrono::milliseconds;
  // The 200 never reaches the client, because the connection is dropped before the headers; this
  // stands for an attempt without an answer.
  Answer dropped = Answer::empty(200);
  dropped.drop_before_headers = true;
  // Up to three attempts are made, with 500 ms and then 1000 ms between them and no pause after
  // the last. 429, 500, 503 and a dropped connection are retried. 404 and 403 mean no address, and
  // 401 fails at once. For a 200, null, blank or missing data means no address, while a number, a
  // repeated member or text that isn't JSON is an error. A usable address keeps its surrounding
  // spaces.
  const std::vector<Case> cases = {
      {"404", {Answer::empty(404)}, std::nullopt, std::nullopt, 1, {}},
      {"403", {Answer::empty(403)}, std::nullopt, std::nullopt, 1, {}},
      {"503 503 200",
       {Answer::empty(503), Answer::empty(503), Answer::json(R"({"data":"https://edge.forgecdn.net/f/a.jar"})")},
       "https://edge.forgecdn.net/f/a.jar", std::nullopt, 3, {milliseconds(500), milliseconds(1000)}},
      {"429 then 200", {Answer::empty(429), Answer::json(R"({"data":" https://x/ "})")}, " https://x/ ",
       std::nullopt, 2, {milliseconds(500)}},
      {"500 three times", {Answer::empty(500)}, std::nullopt,
       "CurseForge download lookup failed (HTTP 500). Retry later.", 3, {milliseconds(500), milliseconds(1000)}},
      {"401", {Answer::empty(401)}, std::nullopt, "CurseForge download lookup failed (HTTP 401). Retry later.", 1,
       {}},
      {"no answer three times", {dropped}, std::nullopt, std::string(kCurseForgeUnreachableForUrl), 3,
       {milliseconds(500), milliseconds(1000)}},
      {"data null", {Answer::json(R"({"data":null})")}, std::nullopt, std::nullopt, 1, {}},
      {"data blank", {Answer::json(R"({"data":"  "})")}, std::nullopt, std::nullopt, 1, {}},
      {"data missing", {Answer::json(R"({"other":1})")}, std::nullopt, std::nullopt, 1, {}},
      {"data a number", {Answer::json(R"({"data":5})")}, std::nullopt, std::string(kCurseForgeInvalidDownloadUrl),
       1, {}},
      {"data twice", {Answer::json(R"({"data":"a","data":"b"})")}, std::nullopt,
       std::string(kCurseForgeInvalidDownloadUrl), 1, {}},
      {"not JSON", {Answer::text("<html>")}, std::nullopt, std::string(kCurseForgeInvalidDownloadUrl), 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture lives through the whole loop, so requests and waits from the previous case would
    // otherwise be counted again.
    server.clear_requests();
    waits.clear();
    // A one-element list also serves the cases that expect three requests, so the last answer has
    // to repeat.
    server.route_sequence(kCurseForgeApi, lookup_path, c.answers);
    auto r = lookup();
    if (c.failure) {
      EXPECT_THAT(r, FailsSaying(*c.failure));
    } else {
      ASSERT_THAT(r, HoldsValue());
      EXPECT_EQ(*r, c.address);
    }
    EXPECT_EQ(lookups(), c.requests);
    EXPECT_EQ(waits, c.waits);
  }
}

TEST_F(ProviderFake, DownloadUrlLookupSendsTheKeyAndNeverAKeyWithAControlCharacter) {
  server.route(kCurseForgeApi, lookup_path, Answer::json(R"({"data":"https://edge.forgecdn.net/a.jar"})"));
  // A tab is the one control character shown to be accepted, and it arrives in the header
  // unchanged.
  ASSERT_THAT(lookup("secret\tkey"), HoldsValue());
  auto seen = server.requests_to(kCurseForgeApi, lookup_path);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("x-api-key"), "secret\tkey");
  // The explicit length 3 keeps the NUL inside the string; built from a plain literal it would end
  // after "a".
  for (const std::string& bad : std::vector<std::string>{"a\rb", "a\nb", std::string("a\0b", 3), "a\x7f", "a\x01"}) {
    server.clear_requests();
    EXPECT_THAT(lookup(bad), FailsSaying(std::string(kCurseForgeUnreachableForUrl)));
    // The message is the one for an unreachable server, so only the request count proves that the
    // key was refused before sending.
    EXPECT_EQ(server.request_count(), 0u);
  }
}

TEST_F(ProviderFake, IdenticalCopyTakesTheFirstFileWithTheSha1OfAFittingVersion) {
  const std::string path = "/v2/version_file/" + kSha1;
  // The first entry has no sha1 and is passed over. The second matches although its digits are in
  // upper case, and it wins over the third, which matches exactly but comes later.
  server.route(kModrinthApi, path,
               Answer::json(version_answer(
                   R"([{"url":"https://cdn.modrinth.com/only512.jar","filename":"a.jar","size":1,"hashes":{"sha512":"x"}},
                       {"url":"https://cdn.modrinth.com/first.jar","filename":"b.jar","size":1,"hashes":{"sha1":")" +
                   std::string("0123456789ABCDEF0123456789ABCDEF01234567") + R"("}},
                       {"url":"https://cdn.modrinth.com/second.jar","filename":"c.jar","size":1,"hashes":{"sha1":")" +
                   kSha1 + R"("}}])")));
  EXPECT_EQ(find_identical_modrinth_copy(client, kSha1, "1.20.1", "fabric"), "https://cdn.modrinth.com/first.jar");
  auto seen = server.requests_to(kModrinthApi, path);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, path + "?algorithm=sha1");

  // Same search, but it returns the version together with the matched file; the loader is again
  // compared without regard to case.
  auto pair = lookup_identical_modrinth_file(client, kSha1, "1.20.1", "FABRIC");
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->version.id, "OihdIimA");
  EXPECT_EQ(pair->file.filename, "b.jar");

  // A version for another game version or loader is no copy.
  EXPECT_EQ(find_identical_modrinth_copy(client, kSha1, "1.20", "fabric"), std::nullopt);
  // The file's hash still matches here, so the fit test alone rejects it.
  EXPECT_EQ(find_identical_modrinth_copy(client, kSha1, "1.20.1", "vanilla"), std::nullopt);

  // A malformed SHA-1 sends nothing.
  server.clear_requests();
  // 39 digits, 41 digits, and 40 characters of which the first isn't a hex digit.
  for (std::string bad : {kSha1.substr(1), kSha1 + "0", "g" + kSha1.substr(1)})
    EXPECT_EQ(find_identical_modrinth_copy(client, bad, "1.20.1", "fabric"), std::nullopt);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ProviderFake, IdenticalCopyIsNothingForEveryFailure) {
  const std::string path = "/v2/version_file/" + kSha1;
  Answer dropped = Answer::empty(200);
  dropped.drop_before_headers = true;
  // Covers each stage at which the lookup can end: an error status, no answer, an object without
  // id, files of the wrong type, and a valid version with no file to match.
  for (const auto& answer : {Answer::empty(404), Answer::empty(500), dropped, Answer::json("{}"),
                             Answer::json(version_answer("null")), Answer::json(version_answer("[]"))}) {
    server.route(kModrinthApi, path, answer);
    EXPECT_EQ(find_identical_modrinth_copy(client, kSha1, "1.20.1", "fabric"), std::nullopt);
  }
}

TEST(CurseForgeKey, EnvironmentFirstThenTheSettingsFileAndNeverABlankKey) {
  ::kelvo::testing::TempDir dir;
  ::kelvo::testing::ScopedEnv env;
  // Cleared first, so a key set on the machine running the test can't hide what the file lookup
  // returns.
  env.unset("CURSEFORGE_API_KEY");
  EXPECT_EQ(resolve_curseforge_api_key(dir.path()), std::nullopt);
  ASSERT_THAT(fs::write_atomic(dir.path() / std::string(settings::kLauncherSettingsFile),
                               R"({"curseforgeApiKey":"from-file"})"),
              HoldsValue());
  EXPECT_EQ(resolve_curseforge_api_key(dir.path()), "from-file");
  // An empty folder path gives no key, although the settings file written above still exists.
  EXPECT_EQ(resolve_curseforge_api_key({}), std::nullopt);
  // A blank variable counts as unset, so the file's key is used instead of an empty one.
  env.set("CURSEFORGE_API_KEY", "   ");
  EXPECT_EQ(resolve_curseforge_api_key(dir.path()), "from-file");
  env.set("CURSEFORGE_API_KEY", "  spaced key ");
  // Blankness is only a test: a key with other characters is returned with its spaces intact,
  // ahead of the one in the file.
  EXPECT_EQ(resolve_curseforge_api_key(dir.path()), "  spaced key ");
  env.unset("CURSEFORGE_API_KEY");
  ASSERT_THAT(fs::write_atomic(dir.path() / std::string(settings::kLauncherSettingsFile),
                               R"({"curseforgeApiKey":" "})"),
              HoldsValue());
  // With the variable unset again, the blank value in the file is the only candidate, and it is
  // treated as no key.
  EXPECT_EQ(resolve_curseforge_api_key(dir.path()), std::nullopt);
}

}  // namespace
}  // namespace kelvo::modpacks
