/*
 * Tests the link between a saved SFTP server and its hosting panel, from the typed address to the
 * finished command. The first tests call the input, stored-link and record checks directly and
 * need no server. `PanelClientTest` then drives power signals and state readings against a fake
 * panel behind a fake HTTPS server, with waits cut to milliseconds. `PanelLinkTest` adds a real
 * sshd and a server store on disk and runs the link commands end to end. In both fixtures the
 * network seam is installed before any request is made, and the fake panel's state decides what
 * the client sees.
 */
#include <gtest/gtest.h>

#include <string>

#include "servers/panel_client.hpp"
#include "servers/server_lock.hpp"
#include "servers/server_panel.hpp"
#include "support/app_world.hpp"
#include "support/fake_https.hpp"
#include "support/fake_panel.hpp"
#include "support/fake_sftp.hpp"
#include "support/matchers.hpp"
#include "support/sshd_server.hpp"

namespace kelvo::servers {
namespace {

using ::kelvo::testing::Answer;
using ::kelvo::testing::FailsSaying;
using ::kelvo::testing::FakeHttps;
using ::kelvo::testing::FakePanel;
using ::kelvo::testing::HoldsValue;
using ::kelvo::testing::SshdServer;

constexpr const char* kExample = "Paste the HTTPS server page URL, for example https://panel.example.com/server/95dd8701.";
constexpr const char* kBadKey = "Enter a valid Client API key from your panel account.";
constexpr const char* kMismatch =
    "This API server does not match the saved SFTP hostname, port and username server ID. Use the exact SFTP "
    "details shown on this server's panel page.";

TEST(PanelInputRules, AddressesAndKeys) {
  // Sixteen characters pass, and a row below shows that fifteen do not.
  const std::string key(16, 'k');
  struct Case {
    std::string url;
    std::string key;
    std::string want;  // the url stored, or the error
    bool ok;
  };
  // Accepted addresses are reduced to their origin: outer spaces, the path and the default port
  // 443 go, and the host becomes lower case. Dot segments have their own error and must be found
  // in the text as typed, because resolving `/./server/x` gives `/server/x`, which looks like a
  // proper server page. The ID may hold a hyphen but no underscore, and 65 characters are too
  // many.
  const Case cases[] = {
      {"https://panel.example/server/95dd8701", key, "https://panel.example", true},
      {"  https://Panel.Example/server/95dd8701/  ", key, "https://panel.example", true},
      {"https://panel.example:8443/server/ab-12", key, "https://panel.example:8443", true},
      {"https://panel.example:443/server/ab-12", key, "https://panel.example", true},
      {"https://panel.example/server/%2E%2E", key, "Invalid panel server path.", false},
      {"https://panel.example/./server/x", key, "Invalid panel server path.", false},
      {"https://panel.example/a/../server/x", key, "Invalid panel server path.", false},
      {"not a url", key, "Paste the HTTPS URL of this server in your panel.", false},
      {"http://panel.example/server/x", key, kExample, false},
      {"https://panel.example/server/x?y=1", key, kExample, false},
      {"https://panel.example/server/x#frag", key, kExample, false},
      {"https://steve@panel.example/server/x", key, kExample, false},
      {"https://panel.example/servers/x", key, kExample, false},
      {"https://panel.example/server/x/files", key, kExample, false},
      {"https://panel.example/server/a_b", key, kExample, false},
      {"https://panel.example/server/" + std::string(65, 'a'), key, kExample, false},
      {"http://panel.example/server/x", "bad", kExample, false},  // the address is reported first
      {"https://panel.example/server/x", std::string(15, 'k'), kBadKey, false},
      {"https://panel.example/server/x", "key has a space!!", kBadKey, false},
      {"https://panel.example/server/x", "  " + key + "  ", "https://panel.example", true},
  };
  for (const auto& c : cases) {
    auto got = parse_panel_input(PanelInput{c.url, c.key, std::nullopt});
    if (c.ok) {
      ASSERT_THAT(got, HoldsValue()) << c.url;
      EXPECT_EQ(got->url, c.want) << c.url;
      // The key is compared without padding, so the row with spaces around it proves that they are
      // trimmed before storing.
      EXPECT_EQ(got->api_key, key);
    } else {
      EXPECT_THAT(got, FailsSaying(c.want)) << c.url << " / " << c.key;
    }
  }
}

TEST(PanelClientOpen, RefusesStoredLinksThatAreNotBareOrigins) {
  const std::string key(20, 'k');
  for (auto url : {"https://panel.example/", "https://panel.example/x", "https://panel.example:443", "http://panel.example",
                   "https://Panel.example"})
    EXPECT_THAT(open_panel_client(PanelCredentials{url, "abc", key}),
                FailsSaying("Invalid saved panel connection. Reconnect its API settings."))
        << url;
  // Text that does not parse as a URL has a sentence of its own, apart from a URL of the wrong
  // shape.
  EXPECT_THAT(open_panel_client(PanelCredentials{"::not", "abc", key}), FailsSaying("Invalid saved panel URL."));
  for (auto id : {std::string(65, 'a'), std::string(), std::string("a_b")})
    EXPECT_THAT(open_panel_client(PanelCredentials{"https://panel.example", id, key}),
                FailsSaying("Invalid saved panel connection. Reconnect its API settings."));
  // A port other than the default belongs to the origin and has to be kept, so it is accepted.
  EXPECT_THAT(open_panel_client(PanelCredentials{"https://panel.example:8443", "abc", key}), HoldsValue());
}

TEST(PanelRecordCheck, MatchesTheSavedSftpLoginAndControlRights) {
  ServerConnection saved;
  // The capitals differ from the record's `node1.example` on purpose: host names are compared
  // without regard to case.
  saved.host = "Node1.Example";
  saved.port = 2022;
  // The panel's server ID is the part after the dot, here `95dd8701`.
  saved.username = "steve.95dd8701";
  auto record = [](const std::string& attributes, const std::string& meta = "{}") {
    return *json::parse(R"({"attributes":)" + attributes + R"(,"meta":)" + meta + "}");
  };
  const std::string sftp = R"("sftp_details":{"ip":"node1.example","port":2022})";
  struct Case {
    std::string attributes;
    std::string meta;
    std::string error;  // empty: accepted
  };
  // The ID may equal `identifier` or be the start of `uuid`, as `95dd8701` is of
  // `95dd8701-aaaa-bbbb`. The port must be a number, so `"2022"` in quotes does not match. A busy
  // status refuses even the owner. Ownership may come from `server_owner` in the attributes or
  // `is_server_owner` in the meta part; without it start, stop and console must each be listed,
  // and `*` does not stand for them.
  const Case cases[] = {
      {"{" + sftp + R"(,"identifier":"95dd8701","server_owner":true})", "{}", ""},
      {"{" + sftp + R"(,"uuid":"95dd8701-aaaa-bbbb","server_owner":true})", "{}", ""},
      {"{" + sftp + R"(,"identifier":"other","server_owner":true})", "{}", kMismatch},
      {R"({"sftp_details":{"ip":"node1.example","port":"2022"},"identifier":"95dd8701","server_owner":true})", "{}",
       kMismatch},
      {R"({"sftp_details":{"ip":"node2.example","port":2022},"identifier":"95dd8701","server_owner":true})", "{}",
       kMismatch},
      {"{" + sftp + R"(,"identifier":"95dd8701","status":"installing","server_owner":true})", "{}",
       "The panel is installing, restoring or transferring this server. Wait before connecting."},
      {"{" + sftp + R"(,"identifier":"95dd8701","status":null})",
       R"({"user_permissions":["control.start","control.stop","control.console","file.read"]})", ""},
      {"{" + sftp + R"(,"identifier":"95dd8701"})", R"({"user_permissions":["control.start","control.stop"]})",
       "The panel account needs start, stop and console/status permissions for this server."},
      {"{" + sftp + R"(,"identifier":"95dd8701"})", R"({"user_permissions":["*"]})",
       "The panel account needs start, stop and console/status permissions for this server."},
      {"{" + sftp + R"(,"identifier":"95dd8701"})", R"({"is_server_owner":true})", ""},
  };
  for (const auto& c : cases) {
    auto doc = record(c.attributes, c.meta);
    if (c.error.empty())
      EXPECT_THAT(check_panel_server_record(doc.root(), saved), HoldsValue()) << c.attributes << c.meta;
    else
      EXPECT_THAT(check_panel_server_record(doc.root(), saved), FailsSaying(c.error)) << c.attributes << c.meta;
  }
  EXPECT_THAT(check_panel_server_record(json::parse("{}")->root(), saved), FailsSaying("Unsupported server response."));
  // A six-character id must match a candidate whole; a name without a dot is taken whole.
  saved.username = "abc123";
  // `abc1234` begins with `abc123`, so a plain prefix comparison would wrongly take this record
  // for the saved server.
  EXPECT_THAT(check_panel_server_record(record("{" + sftp + R"(,"uuid":"abc1234","server_owner":true})").root(), saved),
              FailsSaying(kMismatch));
  EXPECT_THAT(check_panel_server_record(record("{" + sftp + R"(,"identifier":"abc123","server_owner":true})").root(), saved),
              HoldsValue());
}

// Members are built in the order declared: the HTTPS fake, the seam, the panel on top of it, then
// the timings and the empty client. The constructor body can therefore use them all, and on
// destruction the seam is released before the fake it points to.
class PanelClientTest : public ::testing::Test {
 protected:
  PanelClientTest() {
    // A poll every 20 ms within a limit of 400 ms leaves room for about twenty readings, so a wait
    // that is meant to run out ends quickly.
    timings.panel_poll = std::chrono::milliseconds(20);
    timings.panel_stop = std::chrono::milliseconds(400);
    timings.panel_start = std::chrono::milliseconds(400);
    auto c = open_panel_client(PanelCredentials{panel.origin(), "95dd8701", std::string(FakePanel::kApiKey)}, timings);
    // An ASSERT macro cannot be used in a constructor, because it returns a value from it.
    EXPECT_THAT(c, HoldsValue());
    client.emplace(std::move(*c));
  }
  FakeHttps https;
  ::kelvo::testing::SeamGuard seam = https.install_seam();
  FakePanel panel{https};
  ServerTimings timings;
  std::optional<PanelClient> client;
};

TEST_F(PanelClientTest, StopsAndStartsThroughPowerSignals) {
  panel.set_state("running");
  ASSERT_THAT(stop_server_via_panel(*client), HoldsValue());
  // Exactly one signal is expected, so a repeated `stop` during the polling would fail here.
  EXPECT_EQ(panel.signals(), std::vector<std::string>{"stop"});
  EXPECT_EQ(panel.state(), "offline");
  ASSERT_THAT(start_server_via_panel(*client), HoldsValue());
  EXPECT_EQ(panel.signals(), (std::vector<std::string>{"stop", "start"}));
  EXPECT_EQ(*fetch_panel_server_state(*client), "running");
  auto requests = https.requests_to(FakePanel::kHost, "/api/client/servers/95dd8701/power");
  // The size is asserted first because the lines below index into the list. The state readings use
  // another path and are not counted.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"signal":"stop"})");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  EXPECT_EQ(requests[0].header("accept"), "application/json");
  EXPECT_EQ(requests[0].header("user-agent"), "KelvoLauncher/0.8.0 (server deployment)");
}

TEST_F(PanelClientTest, AnOfflineServerIsNotSignalledAndOnlyOfflineStarts) {
  panel.set_state("offline");
  // Stopping a server that is already offline succeeds without a signal; the panel is only read,
  // twice in all.
  ASSERT_THAT(stop_server_via_panel(*client), HoldsValue());
  EXPECT_TRUE(panel.signals().empty());
  EXPECT_EQ(panel.state_readings(), 2u);
  panel.set_state("stopping");
  // A start is sent only from `offline`. In `stopping` the call fails before any signal goes out,
  // which the empty list confirms.
  EXPECT_THAT(start_server_via_panel(*client), FailsSaying("The server changed state before startup. Check the panel."));
  EXPECT_TRUE(panel.signals().empty());
  EXPECT_THAT(send_panel_power_signal(*client, "kill"), FailsSaying("Unsupported power action."));
}

TEST_F(PanelClientTest, AnSftpSessionIsKeptAliveWhileThePanelStops) {
  testing::FakeSftp sftp;
  // This has to be set before `keep_alive_pause` receives the timings below. The client carries
  // its own `timings`, so its stop limit is changed separately.
  timings.keep_alive = std::chrono::milliseconds(30);
  // The limit is raised from 400 ms so that a slow machine does not run out of time before the
  // scripted `offline` arrives.
  client->timings.panel_stop = std::chrono::seconds(5);
  // Five readings of `stopping` at 20 ms apart make about 100 ms of waiting, well past the 30 ms
  // after which a keep-alive is due.
  panel.on_signal("stop", {"stopping", "stopping", "stopping", "stopping", "stopping", "offline"});
  ASSERT_THAT(stop_server_via_panel(*client, keep_alive_pause(sftp, timings)), HoldsValue());
  // The exact number depends on the machine's timing, so only a minimum is tested. The next line
  // shows that the pause sends nothing else over the session.
  EXPECT_GE(sftp.count(testing::FakeSftp::Request::keep_alive), 1u);
  EXPECT_EQ(sftp.total_requests(), sftp.count(testing::FakeSftp::Request::keep_alive));
}

TEST_F(PanelClientTest, AWaitThatRunsOutNamesItsState) {
  panel.set_state("offline");
  // The script ends in `starting`, so `running` is not reached and the wait has to end by its time
  // limit.
  panel.on_signal("start", {"starting"});
  int pauses = 0;
  // The callback takes the place of the normal pause between readings. It really sleeps for the
  // time it is given, so the polling keeps its pace.
  EXPECT_THAT(start_server_via_panel(*client, [&](std::chrono::milliseconds d) {
                ++pauses;
                std::this_thread::sleep_for(d);
              }),
              FailsSaying("The panel did not confirm 'running' in time. Check the server console; no forced kill was sent."));
  // About twenty pauses fit into the limit; the low bound leaves room for slow machines and still
  // proves repeated polling.
  EXPECT_GT(pauses, 2);
}

TEST_F(PanelClientTest, StatesAndAnswersThePanelSends) {
  // State names are compared with their exact case, so `Running` is not taken for `running`.
  panel.set_state("Running");
  EXPECT_THAT(fetch_panel_server_state(*client), FailsSaying("The server is in an unsupported panel state."));
  // `offline` is a valid state by itself, so the error shows that the suspended mark is looked at
  // first.
  panel.set_state("offline", true);
  EXPECT_THAT(fetch_panel_server_state(*client), FailsSaying("The server is suspended."));

  const std::string resources = "/api/client/servers/95dd8701/resources";
  // A redirect is not followed but counts as a rejected operation, so a login page is not read as
  // an answer. An empty body with status 200 is an unsupported response, while 204 means that no
  // status was given. The last answer is valid JSON followed by 1 MiB of spaces; JSON allows
  // trailing spaces, so only its size can be the reason for the refusal.
  const std::pair<Answer, std::string> answers[] = {
      {Answer::json("{}", 401), "The panel API key was rejected."},
      {Answer::json("{}", 403), "The API key needs access to this server, status, start and stop permissions."},
      {Answer::json("{}", 404), "This panel/server does not expose the supported Client API. Check the server URL."},
      {Answer::json("{}", 429), "The panel rate limit was reached. Try again later."},
      {Answer::redirect("https://panel.kelvo.test/login", 302),
       "The panel API rejected the operation. No server reinstall was attempted."},
      {Answer::json("{}", 500), "The panel API rejected the operation. No server reinstall was attempted."},
      {Answer::json("", 200), "This panel returned an unsupported API response."},
      {Answer::empty(204), "Panel did not return a server status."},
      {Answer::json(R"({"attributes":{"current_state":"offline"}})" + std::string(1024 * 1024, ' '), 200),
       "Panel response exceeded its limit."},
  };
  for (const auto& [answer, sentence] : answers) {
    https.route(std::string(FakePanel::kHost), resources, answer);
    EXPECT_THAT(fetch_panel_server_state(*client), FailsSaying(sentence)) << sentence;
  }
  std::string exact = R"({"attributes":{"current_state":"offline"}})";
  // The JSON text has 42 characters, so 1,048,534 spaces bring the body to exactly 1,048,576
  // bytes. That is still accepted: the limit itself is allowed and only a longer body is refused.
  exact += std::string(1024 * 1024 - exact.size(), ' ');
  https.route(std::string(FakePanel::kHost), resources, Answer::json(exact));
  EXPECT_EQ(*fetch_panel_server_state(*client), "offline");
  // An answer without a body is a success for a power signal, although the same 204 is an error
  // when a state is read.
  https.route(std::string(FakePanel::kHost), "/api/client/servers/95dd8701/power", Answer::empty(204));
  EXPECT_THAT(send_panel_power_signal(*client, "stop"), HoldsValue());
  https.route(std::string(FakePanel::kHost), resources, Answer{.drop_before_headers = true});
  EXPECT_THAT(fetch_panel_server_state(*client),
              FailsSaying("Cannot reach the panel API. No credentials were included in this error."));
}

// Linking a saved server of the real sshd (the chroot user, as a panel's
// SFTP login) to the fake panel.
class PanelLinkTest : public testing::AppWorldTest {
 protected:
  void SetUp() override {
    // Skipping inside SetUp also keeps the test body from running where no sshd can be used.
    if (auto why = SshdServer::unavailable()) GTEST_SKIP() << *why;
    auto& sshd = SshdServer::shared();
    // The panel has to report the address and port of the running sshd, since linking compares
    // them with the saved connection.
    panel.set_sftp("127.0.0.1", sshd.port());
    StoredServer s;
    // The saved folder is `/data` and not the root, so the tests can tell whether a command used,
    // replaced or kept it.
    s.connection = ServerConnection{"srv-1", "Survival", "127.0.0.1", sshd.port(), SshdServer::chroot_user(),
                                    "/data", "1.20.1", "fabric", sshd.fingerprint(), std::nullopt};
    s.password = sshd.password();
    ASSERT_THAT(write_server_store(data() / "server-connections.bin", {s}), HoldsValue());
  }
  // With no folder the member is left out altogether, which makes the command fall back on the
  // saved one. An empty string is sent as it is and is refused as a folder.
  json::Json input(std::optional<std::string> folder, std::string key = std::string(FakePanel::kApiKey)) {
    json::Json in = {{"serverUrl", panel.server_page()}, {"apiKey", key}};
    if (folder) in["serverFolder"] = *folder;
    return in;
  }
  FakeHttps https;
  ::kelvo::testing::SeamGuard seam = https.install_seam();
  FakePanel panel{https};
};

TEST_F(PanelLinkTest, LinksTheSftpRootAndUnlinks) {
  auto linked = invoke("configure_server_panel", {{"serverId", "srv-1"}, {"input", input("/")}});
  ASSERT_THAT(linked, HoldsValue());
  EXPECT_EQ((*linked)["panelUrl"], panel.origin());
  EXPECT_EQ((*linked)["folder"], "/");
  // The whole answer is searched, so the key may not come back under any member name.
  EXPECT_FALSE(linked->dump().contains(FakePanel::kApiKey));
  // Reading the server again shows that the link was written to the store and not only returned.
  auto stored = load_saved_server(app(), "srv-1");
  ASSERT_TRUE(stored->panel.has_value());
  EXPECT_EQ(stored->panel->server_id, "95dd8701");
  EXPECT_EQ(stored->panel->api_key, FakePanel::kApiKey);
  EXPECT_EQ(https.requests_to(FakePanel::kHost, "/api/client/servers/95dd8701").size(), 1u);

  auto unlinked = invoke("disconnect_server_panel", {{"serverId", "srv-1"}});
  ASSERT_THAT(unlinked, HoldsValue());
  EXPECT_EQ((*unlinked)["panelUrl"], nullptr);
  // Unlinking removes the panel but does not bring back `/data`; the folder set while linking
  // stays.
  EXPECT_EQ((*unlinked)["folder"], "/");
  EXPECT_FALSE(load_saved_server(app(), "srv-1")->panel.has_value());
  // A second unlink finds no panel and still succeeds, so the command can be repeated.
  EXPECT_THAT(invoke("disconnect_server_panel", {{"serverId", "srv-1"}}), HoldsValue());
}

TEST_F(PanelLinkTest, RefusesFoldersOtherThanTheRootAndKeepsTheStore) {
  // The folders fail at three stages: first the form of the path, where one of 501 characters is
  // too long; then opening it on the server; last the comparison with the SFTP root, where `/data`
  // can be opened but is not the root.
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "Automatic panel deployment uses the server's SFTP root. Set the folder to '/'."},  // saved /data
      {"", "Use the absolute server root folder (usually '/'), not '/mods'."},
      {"/mods/", "Use the absolute server root folder (usually '/'), not '/mods'."},
      {"/" + std::string(500, 'f'), "Use the absolute server root folder (usually '/'), not '/mods'."},
      {"/none/missing", "The server root could not be opened."},
      {"/data", "Automatic panel deployment uses the server's SFTP root. Set the folder to '/'."},
  };
  for (const auto& [folder, sentence] : cases) {
    EXPECT_THAT(invoke("configure_server_panel", {{"serverId", "srv-1"}, {"input", input(folder)}}),
                FailsSaying(sentence))
        << folder.value_or("(saved)");
    // The store is read after every refusal, so a command that saves the folder or the panel
    // before its last check fails here.
    auto stored = load_saved_server(app(), "srv-1");
    EXPECT_FALSE(stored->panel.has_value());
    EXPECT_EQ(stored->connection.folder, "/data");
  }
  // This key is well formed and passes the input rules, so the refusal comes from the panel's own
  // answer.
  EXPECT_THAT(invoke("configure_server_panel",
                     {{"serverId", "srv-1"}, {"input", input("/", "wrongKeyWrongKeyWrongKey")}}),
              FailsSaying("The panel API key was rejected."));
  // The panel now reports another port than the saved one. The change stays for the rest of the
  // test, so it comes after the cases that need a matching panel.
  panel.set_sftp("127.0.0.1", 1);
  EXPECT_THAT(invoke("configure_server_panel", {{"serverId", "srv-1"}, {"input", input("/")}}), FailsSaying(kMismatch));
  EXPECT_THAT(invoke("configure_server_panel", {{"serverId", "nobody"}, {"input", input("/")}}),
              FailsSaying("This saved server is unavailable."));
}

TEST_F(PanelLinkTest, ABusyServerIsRefusedAtOnce) {
  // The lock is held through `busy` until the test ends, so both commands meet a server in use.
  auto busy = lock_server_operation("srv-1");
  ASSERT_THAT(busy, HoldsValue());
  EXPECT_THAT(invoke("configure_server_panel", {{"serverId", "srv-1"}, {"input", input("/")}}),
              FailsSaying("Another operation is already using this server."));
  EXPECT_THAT(invoke("disconnect_server_panel", {{"serverId", "srv-1"}}),
              FailsSaying("Another operation is already using this server."));
  // No request was made at all, which shows that the lock is tried before the panel is contacted.
  EXPECT_EQ(https.request_count(), 0u);
}

}  // namespace
}  // namespace kelvo::servers
