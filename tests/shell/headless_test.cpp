// Headless mode's server: the embedded UI, the asset protocol and the
// WebSocket bridge on loopback, behind the Host, Origin and token checks.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "shell/headless.hpp"
#include "core/url.hpp"
#include "shell/protocol.hpp"
#include "shell_kit.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::shell {
namespace {

using testkit::http_request;
namespace http = testkit::http;

// Runs a real server on a loopback port for each test, with UI files held in memory, a temporary
// data directory and two small commands, and talks to it over HTTP, WebSocket and raw sockets. A
// request has to pass the Host, Origin and token checks before it reaches the UI files, the asset
// scope or the dispatcher. Tests that need other limits call restart_with first; it replaces the
// server, so paths and headers holding the port or token must be built after it.
class HeadlessTest : public ::testing::Test {
 protected:
  HeadlessTest() {
    files.add("/index.html", "<!doctype html><div id=\"root\"></div>");
    files.add("/assets/index-1.js", "console.log(1)");
    auto t = std::make_shared<CommandTable>();
    // Returns its arguments unchanged, which lets a test choose the size of an answer as well as
    // its content.
    t->add_sync("echo", {}, [](Call& c) -> Result<json::Json> { return c.raw_args(); });
    // Emits an event before answering, so a test can trigger one over the same socket it listens
    // on.
    t->add_async("announce", {}, [](Call& c) -> Result<json::Json> {
      KELVO_TRY(c.app().emit_event("host-status", json::Json{{"state", "running"}}));
      return answer_null();
    });
    dispatcher = std::make_unique<app::Dispatcher>(handle, t);
    context = build_app_context(AssetTable(files.entries));
    dir.write("data/skins/s.png", "SKIN");
    dir.write("data/accounts.json", "{}");
    // The scripted answers are used up in order: first a chosen path, then null for a dialog that
    // gives no file.
    host = std::make_unique<HeadlessHost>(std::make_unique<ScriptedDialogs>(
        std::vector<json::Json>{json::Json("/tmp/chosen.zip"), json::Json(nullptr)}));
    restart_with(HeadlessOptions{});
  }
  void restart_with(HeadlessOptions options) {
    // The old server is stopped by hand because the assignment below destroys it only after the
    // new one has been built.
    if (server) server->stop();
    server = std::make_unique<HeadlessServer>(
        *dispatcher, context, std::make_shared<DeepLinks>(std::vector<std::string>{"kelvo"}),
        AssetScope(dir.path() / "data", {"skins/**", "instances/**"}), *host);
    auto p = server->start(std::move(options));
    EXPECT_TRUE(p.has_value());
    port = *p;
  }
  ~HeadlessTest() override {
    // The server stops first, so no request is still being taken when the app handle behind the
    // commands shuts down.
    server->stop();
    handle.shutdown();
  }
  std::map<std::string, std::string> good(std::map<std::string, std::string> extra = {}) const {
    // emplace leaves an existing key alone, so a Host passed in extra wins over the default.
    extra.emplace("Host", testkit::host_header(port));
    return extra;
  }
  // Adds its own question mark, so the path must not already have a query.
  std::string with_token(const std::string& path) const { return path + "?token=" + server->token(); }

  testkit::Files files;
  testing::TempDir dir;
  AppHandle handle;
  std::unique_ptr<app::Dispatcher> dispatcher;
  std::shared_ptr<const AppContext> context;
  std::unique_ptr<HeadlessHost> host;
  // Declared after the dispatcher, context and host it is built on, so it is destroyed before
  // them.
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
  // Browsers share cookies between ports of one host, so the port in the name keeps two servers on
  // one machine from overwriting each other's token.
  EXPECT_NE(cookie.find(fmt::format("kelvo_token_{}={}", port, server->token())), std::string::npos);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);

  // Later requests of the page carry the cookie instead.
  auto script = http_request(port, http::verb::get, "/assets/index-1.js",
                             good({{"Cookie", fmt::format("other=1; kelvo_token_{}={}", port, server->token())}}));
  EXPECT_EQ(script.status, 200);
  EXPECT_EQ(script.headers["content-type"], "text/javascript; charset=utf-8");
  EXPECT_EQ(script.body, "console.log(1)");
  // No embedded file has this path. It gets the index page, so an address inside the UI can be
  // opened directly.
  auto page = http_request(port, http::verb::get, with_token("/library"), good());
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("id=\"root\""), std::string::npos);
}

TEST_F(HeadlessTest, TheAppsFilesCarryTheSecurityPolicyWithThisServersBridge) {
  for (const char* path : {"/", "/assets/index-1.js"}) {
    auto res = http_request(port, http::verb::get, with_token(path), good());
    ASSERT_EQ(res.status, 200) << path;
    const auto policy = res.headers["content-security-policy"];
    EXPECT_NE(policy.find("script-src 'self';"), std::string::npos) << policy;
    // Both loopback names are listed because the page may be opened under either one, and its
    // bridge address follows.
    EXPECT_NE(policy.find(fmt::format("ws://127.0.0.1:{} ws://localhost:{};", port, port)), std::string::npos) << policy;
    EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;
  }
}

TEST_F(HeadlessTest, RequestsWithoutTheTokenOrFromElsewhereAreRefused) {
  struct Case {
    std::string name, target;
    std::map<std::string, std::string> headers;
  };
  std::string token = server->token();
  // The wrong token keeps the right length: it loses its first character and gains an x, as "abc"
  // would become "bcx". The foreign Host and Origin rows carry the valid token, which shows that
  // the token alone does not admit a request. The cookie of another port holds the right value
  // under the wrong name.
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
  // This request passes the Host and token checks, so it fails on its method with 405 and not with
  // 403.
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
  // The client bridge's token file lies in an instance, inside the scope.
  dir.write("data/instances/kelvo-1-20-1/config/kelvo-bridge.json", R"({"token":"secret"})");
  // An ordinary file beside the token file is served, which shows that the refusal below concerns
  // that one file and not its directory.
  dir.write("data/instances/kelvo-1-20-1/config/notes.txt", "notes");
  auto neighbour = http_request(
      port, http::verb::get,
      with_token("/__kelvo/asset/" +
                 url::percent_encode((dir.path() / "data/instances/kelvo-1-20-1/config/notes.txt").string())),
      good());
  EXPECT_EQ(neighbour.status, 200);
  for (const std::string rel : {"data/accounts.json", "data/skins/../accounts.json",
                                "data/instances/kelvo-1-20-1/config/kelvo-bridge.json"}) {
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

  // The reply's value is the listener's id, and each event sent to that listener carries it.
  // Listening has to come before announce, or the event would have nobody to go to.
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
  // A refused command still gets a reply, with the reason as its value.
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
  // A missing Origin is refused here although a plain GET without one is served. Browsers send an
  // Origin with every WebSocket handshake, and "null" is what they send for a page with an opaque
  // origin.
  std::vector<Case> cases = {
      {"no origin", with_token(path), good()},
      {"foreign origin", with_token(path), good({{"Origin", "http://evil.example"}})},
      {"null origin", with_token(path), good({{"Origin", "null"}})},
      {"no token", path, good({{"Origin", testkit::origin_of(port)}})},
      {"wrong token", path + "?token=x", good({{"Origin", testkit::origin_of(port)}})},
      {"foreign host", with_token(path), {{"Host", "evil.example"}, {"Origin", testkit::origin_of(port)}}},
  };
  for (const auto& c : cases) {
    // A refused handshake surfaces as an exception from the client's constructor, so no message
    // needs to be sent.
    EXPECT_THROW(testkit::WsClient(port, c.target, c.headers), boost::system::system_error) << c.name;
  }
  // The cookie proves the token for the upgrade too.
  testkit::WsClient by_cookie(port, path,
                              good({{"Origin", testkit::origin_of(port)},
                                    {"Cookie", fmt::format("kelvo_token_{}={}", port, server->token())}}));
  EXPECT_EQ(by_cookie.invoke(1, "echo", json::Json::object())["ok"], true);
}

// A plain TCP connection that sends nothing unless told; reads wait at most
// `wait`.
class RawConnection {
 public:
  RawConnection(std::uint16_t port, std::chrono::milliseconds wait) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Splits the wait into whole seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
    timeval tv{static_cast<time_t>(wait.count() / 1000), static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawConnection() { ::close(fd_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL matters because the server may already have closed the connection, and a SIGPIPE
  // would end the whole test program. The result is dropped; a test sees the loss at its next
  // read.
  void send(std::string_view text) { (void)::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
  // "closed" when the server ended the connection, "open" when the wait
  // passed, else what was read.
  std::string read() {
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n == 0) return "closed";
    // A passed receive timeout reports EAGAIN or EWOULDBLOCK. Other errors, such as a reset, count
    // as closed, since a server may end a connection that way too.
    if (n < 0) return (errno == EAGAIN || errno == EWOULDBLOCK) ? "open" : "closed";
    // This is one recv of at most 4096 bytes, so it may hold just the start of a response. That is
    // enough for the status line the tests look for.
    return std::string(buf, static_cast<std::size_t>(n));
  }

 private:
  int fd_;
  bool connected_ = false;
};

TEST_F(HeadlessTest, APageThatStopsReadingIsCutOffInsteadOfQueuingWithoutEnd) {
  HeadlessOptions options;
  // The cap is 1 MiB and each echo answer is slightly over 256 KiB, so four waiting answers
  // already exceed it.
  options.max_send_queue_bytes = 1u << 20;
  restart_with(options);
  testkit::WsClient ws(port, with_token(std::string(kHeadlessBridgePath)), good({{"Origin", testkit::origin_of(port)}}));
  const std::string big(256 * 1024, 'x');
  constexpr int kCalls = 200;  // 50 MB of answers, far past the socket buffers and the cap
  try {
    // Nothing is read while sending, so answers first fill the socket buffers and then pile up in
    // the server's queue.
    for (int i = 1; i <= kCalls; ++i)
      ws.send(json::Json{{"kind", "invoke"}, {"id", i}, {"cmd", "echo"}, {"args", {{"x", big}}}}.dump());
  } catch (const boost::system::system_error&) {
    // The server may close while we still send.
  }
  int answered = 0;
  bool closed = false;
  try {
    // Drains what was delivered before the cut. The loop ends by an exception once the connection
    // is gone; if it reached kCalls instead, the server would have queued everything and closed
    // would stay false.
    while (answered < kCalls) {
      ws.next();
      ++answered;
    }
  } catch (const std::exception&) {
    closed = true;
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(answered, kCalls);

  // The server itself goes on serving.
  testkit::WsClient again(port, with_token(std::string(kHeadlessBridgePath)),
                          good({{"Origin", testkit::origin_of(port)}}));
  EXPECT_EQ(again.invoke(1, "echo", {{"x", 1}})["value"]["x"], 1);
}

TEST_F(HeadlessTest, AnswersCarryTheReadableIdAndCutLongNames) {
  testkit::WsClient ws(port, with_token(std::string(kHeadlessBridgePath)), good({{"Origin", testkit::origin_of(port)}}));
  const std::string long_name(100000, 'n');
  // The extra member makes the message invalid, but its id can still be read. The refusal
  // therefore comes back as reply 7, and the caller is not left waiting.
  ws.send(R"({"kind":"invoke","id":7,"cmd":"echo",")" + long_name + R"(":1})");
  auto unknown = ws.wait_for([](const json::Json& m) { return m["kind"] == "reply" && m["id"] == 7; });
  EXPECT_EQ(unknown["ok"], false);
  ASSERT_TRUE(unknown["value"].is_string());
  EXPECT_LT(unknown["value"].get<std::string>().size(), 200u);

  // A repeated member other than the id still gets its answer.
  ws.send(R"({"kind":"invoke","id":8,"cmd":"echo","cmd":"echo"})");
  auto repeated = ws.wait_for([](const json::Json& m) { return m["kind"] == "reply" && m["id"] == 8; });
  EXPECT_EQ(repeated["ok"], false);

  // Here the unknown long name sits one level deeper, inside the arguments of listen, and has to
  // be cut there as well.
  ws.send(R"({"kind":"invoke","id":9,"cmd":"plugin:event|listen","args":{"event":"x",")" + long_name + R"(":1}})");
  auto listen = ws.wait_for([](const json::Json& m) { return m["kind"] == "reply" && m["id"] == 9; });
  EXPECT_EQ(listen["ok"], false);
  EXPECT_LT(listen["value"].get<std::string>().size(), 200u);
}

TEST_F(HeadlessTest, ConnectionsWithoutTheTokenAreCappedOldestFirstAndClosedAfterAFewSeconds) {
  HeadlessOptions options;
  options.max_unproven_connections = 4;
  options.unproven_timeout = std::chrono::milliseconds(3000);
  restart_with(options);

  const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n\r\n", with_token("/"),
                                          testkit::host_header(port));
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 4; ++i) {
    // The first connection waits 1 s, well below the 3 s limit for silent ones, so a close seen
    // there can come only from the cap. The others wait 10 s, long enough to see that limit close
    // them.
    idle.push_back(std::make_unique<RawConnection>(port, i == 0 ? std::chrono::seconds(1) : std::chrono::seconds(10)));
    ASSERT_TRUE(idle.back()->connected());
    // The pause lets the server accept the connections one by one, which makes idle.front() surely
    // the oldest.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Past the cap the oldest silent connection gives way to the newcomer,
  // which is served.
  RawConnection page(port, std::chrono::seconds(10));
  EXPECT_EQ(idle.front()->read(), "closed") << "the oldest unproven connection was not closed at the cap";
  // This request carries the token, which moves the connection out of the group under the cap and
  // the short timeout.
  page.send(request);
  EXPECT_NE(page.read().find("200 OK"), std::string::npos) << "the newest connection was turned away";
  for (std::size_t i = 1; i < idle.size(); ++i)
    EXPECT_EQ(idle[i]->read(), "closed") << "a silent connection is closed after its time";

  // A connection that showed the token keeps the usual time.
  std::this_thread::sleep_for(std::chrono::milliseconds(3200));
  // The same connection is used again after 3200 ms, past the 3000 ms limit. HTTP/1.1 keeps it
  // open because the request does not ask for a close.
  page.send(request);
  EXPECT_NE(page.read().find("200 OK"), std::string::npos);
}

TEST_F(HeadlessTest, TwoHundredHalfRequestsNeverLockThePageOut) {
  // The blank line that ends the headers is left out, so the server keeps waiting for the rest.
  const std::string half = fmt::format("GET / HTTP/1.1\r\nHost: {}\r\n", testkit::host_header(port));
  const std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n",
                                          with_token("/"), testkit::host_header(port));
  std::vector<std::unique_ptr<RawConnection>> hostile;
  int served = 0;
  for (int i = 0; i < 200; ++i) {
    // The vector keeps every half request open until the test ends, so the pressure on the cap
    // never eases.
    hostile.push_back(std::make_unique<RawConnection>(port, std::chrono::seconds(10)));
    hostile.back()->send(half);
    // Every tenth round, at i = 9, 19 and so on to 199, a real page request is made, which gives
    // the 20 expected below.
    if (i % 10 == 9) {
      RawConnection page(port, std::chrono::seconds(10));
      page.send(request);
      if (page.read().find("200 OK") != std::string::npos) ++served;
    }
  }
  EXPECT_EQ(served, 20) << "the page's own connections were closed while half requests held the cap";
}

double cpu_seconds() {
  // RUSAGE_SELF covers all threads of the process, so work done by the server's threads counts
  // while the test thread sleeps.
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

TEST_F(HeadlessTest, AcceptWaitsInsteadOfSpinningWhenDescriptorsRunOut) {
  // The client's socket exists before the descriptors run out; connecting
  // needs none.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // open returns the lowest free descriptor, which tells where the free range begins.
  int highest = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(highest, 0);
  ::close(highest);
  rlimit tight = saved;
  // Lowering the soft limit leaves few descriptors to fill. With 20 as the lowest free one, the
  // limit becomes 52 and numbers up to 51 remain usable.
  tight.rlim_cur = static_cast<rlim_t>(highest + 32);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  std::vector<int> fillers;
  auto client_socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client_socket, 0);
  // Opens files until the limit refuses one, so accept has no descriptor left to give out.
  for (;;) {
    int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel completes the handshake from the listen backlog, so this succeeds although the
  // server cannot accept yet. The pending connection then keeps the listening socket ready, which
  // is what would make a careless accept loop spin.
  ASSERT_EQ(::connect(client_socket, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const double before = cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double spent = cpu_seconds() - before;

  // Descriptors and limit are restored before the result is checked, so reporting a failure and
  // running later tests do not suffer from the shortage.
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  // A loop that spins would use about a full second of processor time during the one-second sleep,
  // far above this bound.
  EXPECT_LT(spent, 0.3) << "the accept loop spun while no descriptor was free";

  // Once descriptors are free again the waiting connection is served.
  timeval tv{10, 0};
  ::setsockopt(client_socket, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\n\r\n", with_token("/"), testkit::host_header(port));
  // The request goes out on the connection made during the shortage, so an answer proves that
  // accepting resumed without a new connection to wake it.
  ASSERT_EQ(::send(client_socket, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  char buf[256];
  ssize_t n = ::recv(client_socket, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf, static_cast<std::size_t>(n)).find("200 OK"), std::string::npos);
  ::close(client_socket);
}

}  // namespace
}  // namespace kelvo::shell
