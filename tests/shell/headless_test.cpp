// Headless mode's server: the embedded UI, the asset protocol and the
// WebSocket bridge on loopback, behind the Host, Origin and token checks.
#include <gtest/gtest.h>

#include "shell/headless.hpp"
#include "core/url.hpp"
#include "shell/protocol.hpp"
#include "shell_kit.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::shell {
namespace {

using testkit::http_request;
namespace http = testkit::http;

class HeadlessTest : public ::testing::Test {
 protected:
  HeadlessTest() {
    files.add("/index.html", "<!doctype html><div id=\"root\"></div>");
    files.add("/assets/index-1.js", "console.log(1)");
    auto t = std::make_shared<CommandTable>();
    t->add_sync("echo", {}, [](Call& c) -> Result<json::Json> { return c.raw_args(); });
    t->add_async("announce", {}, [](Call& c) -> Result<json::Json> {
      KELVO_TRY(c.app().emit_event("host-status", json::Json{{"state", "running"}}));
      return answer_null();
    });
    dispatcher = std::make_unique<app::Dispatcher>(handle, t);
    context = build_app_context(AssetTable(files.entries));
    dir.write("data/skins/s.png", "SKIN");
    dir.write("data/accounts.json", "{}");
    host = std::make_unique<HeadlessHost>(std::make_unique<ScriptedDialogs>(
        std::vector<json::Json>{json::Json("/tmp/chosen.zip"), json::Json(nullptr)}));
    server = std::make_unique<HeadlessServer>(
        *dispatcher, context, std::make_shared<DeepLinks>(std::vector<std::string>{"kelvo"}),
        AssetScope(dir.path() / "data", {"skins/**", "instances/**"}), *host);
    auto p = server->start(HeadlessOptions{0, {}});
    EXPECT_TRUE(p.has_value());
    port = *p;
  }
  ~HeadlessTest() override {
    server->stop();
    handle.shutdown();
  }
  std::map<std::string, std::string> good(std::map<std::string, std::string> extra = {}) const {
    extra.emplace("Host", testkit::host_header(port));
    return extra;
  }
  std::string with_token(const std::string& path) const { return path + "?token=" + server->token(); }

  testkit::Files files;
  testing::TempDir dir;
  AppHandle handle;
  std::unique_ptr<app::Dispatcher> dispatcher;
  std::shared_ptr<const AppContext> context;
  std::unique_ptr<HeadlessHost> host;
  std::unique_ptr<HeadlessServer> server;
  std::uint16_t port = 0;
};

TEST_F(HeadlessTest, ThePrintedAddressServesTheUiAndSetsTheTokenCookie) {
  EXPECT_EQ(server->url(), fmt::format("http://127.0.0.1:{}/?token={}", port, server->token()));
  EXPECT_GE(server->token().size(), 40u);
  auto res = http_request(port, http::verb::get, with_token("/"), good());
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_NE(res.body.find("id=\"root\""), std::string::npos);
  auto cookie = res.headers["set-cookie"];
  EXPECT_NE(cookie.find(fmt::format("kelvo_token_{}={}", port, server->token())), std::string::npos);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);

  // Later requests of the page carry the cookie instead.
  auto script = http_request(port, http::verb::get, "/assets/index-1.js",
                             good({{"Cookie", fmt::format("other=1; kelvo_token_{}={}", port, server->token())}}));
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.headers["content-type"], "text/javascript; charset=utf-8");
  EXPECT_EQ(script.body, "console.log(1)");
  auto page = http_request(port, http::verb::get, with_token("/library"), good());
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("id=\"root\""), std::string::npos);
}

TEST_F(HeadlessTest, RequestsWithoutTheTokenOrFromElsewhereAreRefused) {
  struct Case {
    std::string name, target;
    std::map<std::string, std::string> headers;
  };
  std::string token = server->token();
  std::vector<Case> cases = {
      {"no token", "/", good()},
      {"wrong token", "/?token=" + token.substr(1) + "x", good()},
      {"empty token", "/?token=", good()},
      {"wrong cookie", "/", good({{"Cookie", fmt::format("kelvo_token_{}=nope", port)}})},
      {"cookie of another port", "/", good({{"Cookie", fmt::format("kelvo_token_{}={}", port + 1, token)}})},
      {"foreign host", with_token("/"), {{"Host", fmt::format("evil.example:{}", port)}}},
      {"rebinding host", with_token("/"), {{"Host", "attacker.test"}}},
      {"other port", with_token("/"), {{"Host", fmt::format("127.0.0.1:{}", port + 1)}}},
      {"no host", with_token("/"), {}},
      {"foreign origin", with_token("/"), good({{"Origin", "http://evil.example"}})},
      {"https origin", with_token("/"), good({{"Origin", fmt::format("https://127.0.0.1:{}", port)}})},
      {"asset without token", "/__kelvo/asset/" + url::percent_encode((dir.path() / "data/skins/s.png").string()), good()},
  };
  for (const auto& c : cases) {
    auto res = http_request(port, http::verb::get, c.target, c.headers);
    EXPECT_EQ(res.status, 403) << c.name;
    EXPECT_EQ(res.body.find("id=\"root\""), std::string::npos) << c.name;
  }
  auto same_origin = http_request(port, http::verb::get, with_token("/"), good({{"Origin", testkit::origin_of(port)}}));
  EXPECT_EQ(same_origin.status, 200);
  auto localhost = http_request(port, http::verb::get, with_token("/"), {{"Host", fmt::format("localhost:{}", port)}});
  EXPECT_EQ(localhost.status, 200);
  auto post = http_request(port, http::verb::post, with_token("/"), good());
  EXPECT_EQ(post.status, 405);
}

TEST_F(HeadlessTest, TheAssetProtocolServesTheScopeOnly) {
  auto inside = http_request(
      port, http::verb::get,
      with_token("/__kelvo/asset/" + url::percent_encode((dir.path() / "data/skins/s.png").string())), good());
  EXPECT_EQ(inside.status, 200);
  EXPECT_EQ(inside.body, "SKIN");
  EXPECT_EQ(inside.headers["content-type"], "image/png");
  for (const std::string rel : {"data/accounts.json", "data/skins/../accounts.json"}) {
    auto res = http_request(port, http::verb::get,
                            with_token("/__kelvo/asset/" + url::percent_encode((dir.path() / rel).string())), good());
    EXPECT_EQ(res.status, 403) << rel;
  }
}

TEST_F(HeadlessTest, TheBridgeAnswersOverTheWebSocket) {
  testkit::WsClient ws(port, with_token(std::string(kHeadlessBridgePath)), good({{"Origin", testkit::origin_of(port)}}));
  auto r = ws.invoke(1, "echo", {{"x", 1}});
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["value"]["x"], 1);

  auto listen = ws.invoke(2, "plugin:event|listen", {{"event", "host-status"}});
  ASSERT_EQ(listen["ok"], true);
  auto listener = listen["value"];
  ASSERT_EQ(ws.invoke(3, "announce", json::Json::object())["ok"], true);
  auto event = ws.wait_for([](const json::Json& m) { return m["kind"] == "event"; });
  EXPECT_EQ(event["id"], listener);
  EXPECT_EQ(event["payload"]["state"], "running");

  // Test builds answer file dialogs from the script, in order.
  EXPECT_EQ(ws.invoke(4, "plugin:dialog|open", json::Json::object())["value"], "/tmp/chosen.zip");
  EXPECT_TRUE(ws.invoke(5, "plugin:dialog|save", json::Json::object())["value"].is_null());
  EXPECT_EQ(ws.invoke(6, "plugin:window|set_size", json::Json::object())["value"],
            "Command plugin:window|set_size not allowed by ACL");
  EXPECT_EQ(ws.invoke(7, "plugin:window|minimize", json::Json::object())["ok"], true);
}

TEST_F(HeadlessTest, TheUpgradeNeedsTokenHostAndTheOwnOrigin) {
  std::string path(kHeadlessBridgePath);
  struct Case {
    std::string name, target;
    std::map<std::string, std::string> headers;
  };
  std::vector<Case> cases = {
      {"no origin", with_token(path), good()},
      {"foreign origin", with_token(path), good({{"Origin", "http://evil.example"}})},
      {"null origin", with_token(path), good({{"Origin", "null"}})},
      {"no token", path, good({{"Origin", testkit::origin_of(port)}})},
      {"wrong token", path + "?token=x", good({{"Origin", testkit::origin_of(port)}})},
      {"foreign host", with_token(path), {{"Host", "evil.example"}, {"Origin", testkit::origin_of(port)}}},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(testkit::WsClient(port, c.target, c.headers), boost::system::system_error) << c.name;
  }
  // The cookie proves the token for the upgrade too.
  testkit::WsClient by_cookie(port, path,
                              good({{"Origin", testkit::origin_of(port)},
                                    {"Cookie", fmt::format("kelvo_token_{}={}", port, server->token())}}));
  EXPECT_EQ(by_cookie.invoke(1, "echo", json::Json::object())["ok"], true);
}

}  // namespace
}  // namespace kelvo::shell
