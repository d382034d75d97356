// The release check against a loopback fake of the release API and the
// download host: the primary route, the fallback to the fixed manifest
// address, the sentences of each failure, and the version comparison.
#include <gtest/gtest.h>

#include <functional>

#include "release_host.hpp"
#include "self_update/check.hpp"
#include "self_update/signing.hpp"
#include "support/fake_https.hpp"
#include "support/matchers.hpp"

namespace kelvo::self_update {
namespace {

using testing::Answer;
using testing::FailsSaying;
using testing::FakeHttps;
using testing::HoldsValue;

// The fake server matches a request by host and path, so this name has to equal the host inside
// the api_base that SetUp sets. If only one of them changes, the check asks a host for which no
// route exists.
constexpr const char* kApi = "api.github.com";
using testkit::kWeb;
constexpr const char* kReleasePath = "/repos/kelvo-launcher/kelvo-launcher/releases/latest";
// This address stays the same whatever tag or version a test uses, because release() hands it out
// as the asset's browser_download_url. The check has to follow the address in the JSON: the tests
// with tags app-v and app-v1 still serve their manifest from here.
constexpr const char* kAssetPath = "/kelvo-launcher/kelvo-launcher/releases/download/app-v0.9.1/kelvo-update.json";
constexpr const char* kFixedPath = "/kelvo-launcher/kelvo-launcher/releases/latest/download/kelvo-update.json";

// Each test builds a signed manifest, routes it on the fake server at the asset address, the fixed
// address or both, and calls check(). Which addresses were asked is then read back from the
// server's request log. That is how a test tells the primary route from the fallback, since both
// can end in the same offered version.
class ReleaseCheck : public testkit::ReleaseHostTest {
 protected:
  void SetUp() override {
    ReleaseHostTest::SetUp();
    settings_.api_base = "https://api.github.com";
  }

  // Signing comes last because the signature covers the fields set before it. A test that edits
  // the returned manifest therefore holds one whose signature no longer fits, which the last test
  // does on purpose.
  static LauncherUpdateManifest manifest(const std::string& version) {
    LauncherUpdateManifest m;
    m.version = version;
    m.name = "Kelvo Launcher " + version;
    m.description = "Better.";
    m.publishedAt = "2026-12-20T10:00:00Z";
    m.url = "https://github.com/kelvo-launcher/kelvo-launcher/releases/download/app-v" + version + "/kelvo.run";
    m.sha256 = std::string(64, '0');
    // EXPECT is needed here because the ASSERT macros return without a value and so don't compile
    // in a function that returns a manifest. After a failed signing the test is marked failed but
    // still receives m.
    EXPECT_THAT(sign_manifest(m, *key_), HoldsValue());
    return m;
  }
  static std::string body(const LauncherUpdateManifest& m) { return json::to_compact(write_manifest(m)); }

  // With the defaults this describes a published release that the primary route accepts. Each
  // extra argument spoils one property, so a failing check can be traced to that property alone.
  static std::string release(const std::string& tag, bool draft = false, bool prerelease = false,
                             const std::string& asset_name = "kelvo-update.json") {
    json::Json assets = json::Json::array();
    // An asset with another name comes first, so the manifest has to be found by name and not by
    // position.
    assets.push_back({{"name", "kelvo-launcher-0.9.1.run"}, {"browser_download_url", "https://github.com/x"}});
    // Only the name varies with asset_name; the address stays valid. A release with the wrong
    // asset name thus fails on the name and not on a dead link.
    assets.push_back({{"name", asset_name}, {"browser_download_url", FakeHttps::url(kWeb, kAssetPath)}, {"size", 9}});
    json::Json r = {{"url", "ignored"}, {"tag_name", tag}, {"draft", draft}, {"prerelease", prerelease},
                    {"assets", assets}, {"body", "notes"}};
    return json::to_compact(r);
  }

  // There are three outcomes: an error when the check failed, an empty optional when nothing newer
  // is offered, and a manifest when there is. The running version is passed twice, once for the
  // client's user agent and once for the comparison.
  Result<std::optional<LauncherUpdateManifest>> check(const std::string& running = "0.9.0") {
    return check_launcher_update(make_check_client(running), settings_, running);
  }
};

TEST_F(ReleaseCheck, OffersANewerSignedReleaseThroughTheReleaseApi) {
  const auto offered = manifest("0.9.1");
  server_->route(kApi, kReleasePath, Answer::json(release("app-v0.9.1")));
  server_->route(kWeb, kAssetPath, Answer::json(body(offered)));
  auto r = check();
  ASSERT_THAT(r, HoldsValue());
  ASSERT_TRUE(r->has_value());
  // Comparing the written text covers whatever write_manifest emits, so a field lost or altered on
  // the way shows up without a comparison per field.
  EXPECT_EQ(json::to_compact(write_manifest(**r)), body(offered));
  EXPECT_TRUE(server_->requests_to(kWeb, kFixedPath).empty());

  auto api = server_->requests_to(kApi, kReleasePath);
  // Exactly one request is expected, so a silent retry or a second lookup fails here. The header
  // checks below also rely on api[0] existing.
  ASSERT_EQ(api.size(), 1u);
  EXPECT_EQ(api[0].header("accept"), "application/vnd.github+json");
  EXPECT_EQ(api[0].header("x-github-api-version"), "2022-11-28");
  EXPECT_EQ(api[0].header("cache-control"), "no-cache");
  EXPECT_EQ(api[0].header("user-agent"), "KelvoLauncher-Updater/0.9.0");
  auto asset = server_->requests_to(kWeb, kAssetPath);
  ASSERT_EQ(asset.size(), 1u);
  EXPECT_EQ(asset[0].header("accept"), "application/json");
  EXPECT_EQ(asset[0].header("cache-control"), "no-cache");
}

TEST_F(ReleaseCheck, FallsBackToTheFixedAddressWhenThePrimaryRouteFails) {
  struct Row {
    const char* what;
    // The lambdas capture nothing and still reach server_ and release(), which works only while
    // both are static. Turning either into an instance member means capturing this in each row.
    std::function<void()> primary;
  };
  const std::vector<Row> rows = {
      {"a draft", [] { server_->route(kApi, kReleasePath, Answer::json(release("app-v0.9.1", true))); }},
      {"a pre-release", [] { server_->route(kApi, kReleasePath, Answer::json(release("app-v0.9.1", false, true))); }},
      {"a tag without app-v", [] { server_->route(kApi, kReleasePath, Answer::json(release("v0.9.1"))); }},
      {"a manifest asset differing in case",
       [] { server_->route(kApi, kReleasePath, Answer::json(release("app-v0.9.1", false, false, "Kelvo-Update.json"))); }},
      {"an unreachable release service",
       [] {
         Answer drop;
         drop.drop_before_headers = true;
         server_->route(kApi, kReleasePath, drop);
       }},
      {"an asset address answering 404",
       [] {
         server_->route(kApi, kReleasePath, Answer::json(release("app-v0.9.1")));
         server_->route(kWeb, kAssetPath, Answer::empty(404));
       }},
      {"a release missing a member", [] { server_->route(kApi, kReleasePath, Answer::json(R"({"tag_name":"app-v1"})")); }},
  };
  // Version 0.10.0 differs from the 0.9.1 in the release tags, so getting it proves that the
  // manifest came from the fixed address. It also needs a numeric comparison: 10 is above 9, while
  // as text 0.10.0 would sort before 0.9.0.
  const auto offered = manifest("0.10.0");
  for (const auto& row : rows) {
    // Routes outlive a row, so without this the 404 set on the asset address would still be there
    // for the rows after it.
    server_->clear_routes();
    row.primary();
    server_->route(kWeb, kFixedPath, Answer::json(body(offered)));
    auto r = check();
    ASSERT_THAT(r, HoldsValue()) << row.what;
    ASSERT_TRUE(r->has_value()) << row.what;
    EXPECT_EQ((*r)->version, "0.10.0") << row.what;
  }
}

TEST_F(ReleaseCheck, ATagOfJustAppVPassesTheTagCheck) {
  // The prefix is required but nothing has to follow it. The version compared is the manifest's
  // 0.9.1 against the running 0.9.0, so an update is offered although the tag names no version.
  server_->route(kApi, kReleasePath, Answer::json(release("app-v")));
  server_->route(kWeb, kAssetPath, Answer::json(body(manifest("0.9.1"))));
  auto r = check();
  ASSERT_THAT(r, HoldsValue());
  EXPECT_TRUE(r->has_value());
  EXPECT_TRUE(server_->requests_to(kWeb, kFixedPath).empty());
}

TEST_F(ReleaseCheck, NamesBothRoutesErrorsWhenBothFail) {
  struct Row {
    std::function<void()> routes;
    const char* sentence;
  };
  // The first row captures drop by reference, so it has to be declared before rows and live until
  // the loop has run.
  Answer drop;
  drop.drop_before_headers = true;
  const std::vector<Row> rows = {
      {[&] {
         server_->route(kApi, kReleasePath, drop);
         server_->route(kWeb, kFixedPath, drop);
       },
       "Update check failed: GitHub's release service could not be reached. Fallback: The update manifest could not "
       "be reached."},
      {[] {
         server_->route(kApi, kReleasePath, Answer::empty(503));
         server_->route(kWeb, kFixedPath, Answer::empty(404));
       },
       "Update check failed: GitHub's release service returned status 503. Fallback: The update manifest returned "
       "status 404."},
      {[] {
         server_->route(kApi, kReleasePath, Answer::json("{not json"));
         // This is well-formed JSON that lacks the other manifest members, so it fails on content,
         // whereas the API answer above it is not JSON at all.
         server_->route(kWeb, kFixedPath, Answer::json(R"({"version":"1.0.0"})"));
       },
       "Update check failed: GitHub returned invalid release information. Fallback: The update manifest contains "
       "invalid data."},
      {[] {
         server_->route(kApi, kReleasePath, Answer::json(release("app-v0.9.1", true)));
         server_->route(kWeb, kFixedPath, Answer::empty(500));
       },
       "Update check failed: The latest launcher release is not publicly available. Fallback: The update manifest "
       "returned status 500."},
      {[] {
         server_->route(kApi, kReleasePath, Answer::json(release("0.9.1")));
         server_->route(kWeb, kFixedPath, Answer::empty(404));
       },
       "Update check failed: The latest launcher release has an invalid tag. Fallback: The update manifest returned "
       "status 404."},
      {[] {
         server_->route(kApi, kReleasePath, Answer::json(release("app-v0.9.1", false, false, "other.json")));
         server_->route(kWeb, kFixedPath, Answer::empty(404));
       },
       "Update check failed: The latest launcher release has no update manifest. Fallback: The update manifest "
       "returned status 404."},
  };
  for (const auto& row : rows) {
    server_->clear_routes();
    row.routes();
    EXPECT_THAT(check(), FailsSaying(row.sentence));
  }
}

TEST_F(ReleaseCheck, ComparesVersionsAndRefusesATamperedManifestWithoutFallback) {
  struct Row {
    const char* offered;
    const char* running;
    bool newer;
  };
  // A release beats its own beta, as in 1.0.0 over 1.0.0-beta.2. The number after the plus sign
  // counts as well, unlike in semantic versioning's precedence: +2 beats both +1 and no suffix.
  // For vv0.10.0 the leading letters don't matter, and 10 against 9 decides.
  const Row rows[] = {{"0.9.0", "0.9.0", false}, {"0.8.9", "0.9.0", false}, {"1.0.0", "1.0.0-beta.2", true},
                      {"1.0.0+2", "1.0.0", true}, {"1.0.0+2", "1.0.0+1", true}, {"1.0.0+1", "1.0.0+2", false},
                      {"vv0.10.0", "0.9.9", true}};
  for (const auto& row : rows) {
    server_->clear_routes();
    // The tag is the same in each row, so the outcome can depend only on the manifest's version
    // and the running one.
    server_->route(kApi, kReleasePath, Answer::json(release("app-v1")));
    server_->route(kWeb, kAssetPath, Answer::json(body(manifest(row.offered))));
    auto r = check(row.running);
    ASSERT_THAT(r, HoldsValue()) << row.offered << " vs " << row.running;
    // An older or equal version is a successful check with an empty optional, not an error, which
    // is why the value is asserted first.
    EXPECT_EQ(r->has_value(), row.newer) << row.offered << " vs " << row.running;
  }

  // One changed byte in the manifest that the asset address serves: refused,
  // and the fixed address (which holds a good one) is not asked.
  server_->clear_routes();
  // The request log is emptied too, so that the last expectation counts only requests made by this
  // one check.
  server_->clear_requests();
  auto tampered = manifest("0.9.1");
  // The edit happens after manifest() has signed, and it keeps the length: the final full stop
  // becomes an exclamation mark.
  tampered.description = "Better!";
  server_->route(kApi, kReleasePath, Answer::json(release("app-v0.9.1")));
  server_->route(kWeb, kAssetPath, Answer::json(body(tampered)));
  // A fallback here would succeed and offer 0.9.1, so the expected refusal can't be mistaken for
  // both routes having failed.
  server_->route(kWeb, kFixedPath, Answer::json(body(manifest("0.9.1"))));
  EXPECT_THAT(check(), FailsSaying("This update was not signed by Kelvo Launcher."));
  EXPECT_TRUE(server_->requests_to(kWeb, kFixedPath).empty());
}

}  // namespace
}  // namespace kelvo::self_update
