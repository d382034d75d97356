// The HTTP client against the loopback fake: trust on every hop, caps,
// time-outs, and the line between "could not be reached" and "invalid answer".

#include "core/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <mutex>

#include "support/fake_https.hpp"
#include "support/matchers.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::http {
namespace {

using kelvo::testing::Answer;
using kelvo::testing::FailsAs;
using kelvo::testing::FailsWith;
using kelvo::testing::FakeHttps;
using kelvo::testing::HoldsValue;
using ::testing::HasSubstr;

// request() trusts the first two hosts and leaves out kEvil, so reaching the third is a trust
// failure. None is looked up for real: the seam sends the connections to the loopback server.
constexpr const char* kApi = "api.kelvo.test";
constexpr const char* kCdn = "cdn.kelvo.test";
constexpr const char* kEvil = "evil.kelvo.test";

// Gives each test its own server, seam and client. A test registers answers on the server, sends
// through the client, then reads what the server recorded to see what really went out, including
// that nothing did.
class HttpTest : public ::testing::Test {
 protected:
  // Both time-outs are 5 s, longer than the 4 s stalls the tests script, so a test about time-outs
  // has to lower the one it means to hit.
  Request request(std::string host, std::string path) {
    Request r;
    r.url = FakeHttps::url(host, path);
    r.trusted_hosts = {kApi, kCdn};
    r.connect_timeout = 5s;
    r.stall_timeout = 5s;
    return r;
  }

  // Member order matters: the seam is built from the server, so the server comes first.
  // Destruction runs in reverse, so the guard goes while the server still exists.
  FakeHttps server;
  kelvo::testing::SeamGuard seam = server.install_seam();
  Client client{ClientConfig{"KelvoTest/1"}};
};

TEST_F(HttpTest, SendsThroughTheSeamWithTheRealHostName) {
  server.route(kApi, "/v1/thing", Answer::text("hello").header("X-Answer", "42"));
  // The route was registered without the query, which plays no part in choosing the answer but
  // must still arrive in the recorded target.
  auto r = client.send(request(kApi, "/v1/thing?q=1"));
  ASSERT_THAT(r, HoldsValue());
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello");
  // The answer was sent as X-Answer; received header names are looked up in lower case.
  EXPECT_EQ(r->headers.at("x-answer"), "42");
  EXPECT_EQ(r->final_url, "https://api.kelvo.test/v1/thing?q=1");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  // The connection goes to loopback, yet the request still names the host from the URL.
  EXPECT_EQ(seen[0].host, kApi);
  EXPECT_EQ(seen[0].target, "/v1/thing?q=1");
  EXPECT_EQ(seen[0].header("user-agent"), "KelvoTest/1");
}

TEST_F(HttpTest, PostSendsMethodHeadersAndBody) {
  server.route(kApi, "/token", Answer::json(R"({"ok":true})"));
  auto req = request(kApi, "/token");
  req.method = "POST";
  req.body = "a=1&b=2";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  ASSERT_THAT(client.send(req), HoldsValue());
  auto seen = server.requests_to(kApi, "/token");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].body, "a=1&b=2");
  EXPECT_EQ(seen[0].header("content-type"), "application/x-www-form-urlencoded");
}

TEST_F(HttpTest, RefusesAnAddressBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> trusted;
  };
  // The look-alike begins with the trusted name but belongs to another domain, so a prefix
  // comparison would let it in. An empty trusted list refuses every host rather than allowing all
  // of them.
  const std::vector<Case> cases = {
      {"plain http", "http://api.kelvo.test/x", {kApi}},
      {"host not trusted", FakeHttps::url(kEvil, "/x"), {kApi}},
      {"look-alike host", "https://api.kelvo.test.evil.kelvo.test/x", {kApi}},
      {"user info", "https://user@api.kelvo.test/x", {kApi}},
      {"no trusted host named", FakeHttps::url(kApi, "/x"), {}},
      {"not a URL", "api.kelvo.test/x", {kApi}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built by hand because request() would fill in its own trusted hosts and turn the argument
    // into an https URL.
    Request r;
    r.url = c.url;
    r.trusted_hosts = c.trusted;
    EXPECT_THAT(client.send(r), FailsAs(Failure::untrusted));
  }
  // Checked once after the loop, so it covers all the cases: the refusal comes before anything is
  // sent, not after an answer.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpTest, RefusesHeaderLineBreaks) {
  auto req = request(kApi, "/x");
  // Written out as it stands, the line break would end this header and start a second one,
  // Injected, on the wire.
  req.headers = {{"X-Name", "a\r\nInjected: yes"}};
  EXPECT_THAT(client.send(req), FailsAs(Failure::untrusted));
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpTest, FollowsRedirectsWithinTheHopLimit) {
  // A relative Location is resolved against the host that sent it; the next hop uses a full URL to
  // change hosts.
  server.route(kApi, "/start", Answer::redirect("/middle", 301));
  server.route(kApi, "/middle", Answer::redirect("https://cdn.kelvo.test/file", 307));
  server.route(kCdn, "/file", Answer::text("payload"));
  auto req = request(kApi, "/start");
  // Exactly the two redirects of this chain, so the limit itself is still allowed.
  req.redirects.max_hops = 2;
  req.headers = {{"Authorization", "Bearer secret"}};
  auto r = client.send(req);
  ASSERT_THAT(r, HoldsValue());
  EXPECT_EQ(r->body, "payload");
  EXPECT_EQ(r->final_url, "https://cdn.kelvo.test/file");
  // The credential stays with the host it was meant for.
  ASSERT_EQ(server.requests_to(kApi, "/middle").size(), 1u);
  EXPECT_EQ(server.requests_to(kApi, "/middle")[0].header("authorization"), "Bearer secret");
  ASSERT_EQ(server.requests_to(kCdn, "/file").size(), 1u);
  EXPECT_EQ(server.requests_to(kCdn, "/file")[0].header("authorization"), std::nullopt);
}

// The same rule as for Authorization, applied to a header whose name is not a standard credential.
// The CDN is in trusted_hosts, and even so the key must not follow: being trusted as a destination
// does not entitle a host to the credentials.
TEST_F(HttpTest, AnApiKeyStaysWithItsHostAcrossRedirects) {
  server.route(kApi, "/key", Answer::redirect("/key-again", 302));
  server.route(kApi, "/key-again", Answer::redirect("https://cdn.kelvo.test/keyless", 302));
  server.route(kCdn, "/keyless", Answer::text("done"));
  auto req = request(kApi, "/key");
  req.redirects.max_hops = 3;
  req.headers = {{"x-api-key", "k1"}};
  ASSERT_THAT(client.send(req), HoldsValue());
  EXPECT_EQ(server.requests_to(kApi, "/key-again")[0].header("x-api-key"), "k1");
  EXPECT_EQ(server.requests_to(kCdn, "/keyless")[0].header("x-api-key"), std::nullopt);
}

TEST_F(HttpTest, TrustedDomainsTrustTheirSubdomainsOnEveryHopButNotThemselves) {
  server.route("edge.files.test", "/a", Answer::redirect("https://deep.cdn.files.test/b", 302));
  server.route("deep.cdn.files.test", "/b", Answer::text("file"));
  server.route("edge.files.test", "/bare", Answer::redirect("https://files.test/c", 302));
  server.route("edge.files.test", "/away", Answer::redirect("https://files.test.evil.test/c", 302));
  server.route("edge.files.test", "/plain", Answer::redirect("http://deep.cdn.files.test/b", 302));
  Request req;
  // trusted_hosts stays empty, so the domain entry alone decides. It covers edge.files.test and
  // the deeper deep.cdn.files.test, but files.test itself would have to be listed as a host.
  req.trusted_domains = {"files.test"};
  req.redirects.max_hops = 5;
  req.url = FakeHttps::url("edge.files.test", "/a");
  auto r = client.send(req);
  ASSERT_THAT(r, HoldsValue());
  EXPECT_EQ(r->body, "file");
  // In order: the bare domain, a name that only starts with the trusted one, and a trusted name
  // over plain http. Each first request is allowed, so the refusal comes from checking the
  // redirect target.
  for (const char* path : {"/bare", "/away", "/plain"}) {
    req.url = FakeHttps::url("edge.files.test", path);
    EXPECT_THAT(client.send(req), FailsAs(Failure::untrusted)) << path;
  }
  // The bare domain is refused as a starting address too, so the rule is the same for the first
  // hop and for later ones.
  req.url = FakeHttps::url("files.test", "/a");
  EXPECT_THAT(client.send(req), FailsAs(Failure::untrusted));
}

TEST_F(HttpTest, AConnectionPoolServesASeriesOfRequestsOverOneConnection) {
  server.route(kApi, "/one", Answer::text("1"));
  server.route(kApi, "/two", Answer::text("2"));
  auto pool = ConnectionPool::create();
  ASSERT_THAT(pool, HoldsValue());
  ClientConfig config{"KelvoTest/1"};
  // Connections are kept by the pool handed in here; the fixture's own client has none configured.
  config.connections = *pool;
  Client pooled(config);
  // A baseline, so that only connections opened by the loop count: eight requests must add exactly
  // one.
  const auto before = server.connections_accepted();
  for (int i = 0; i < 4; ++i) {
    ASSERT_THAT(pooled.send(request(kApi, "/one")), HoldsValue());
    // A second path shows that reuse goes by host and not by full URL.
    ASSERT_THAT(pooled.send(request(kApi, "/two")), HoldsValue());
  }
  EXPECT_EQ(server.connections_accepted() - before, 1u);
}

TEST_F(HttpTest, RedirectPolicyFailures) {
  server.route(kApi, "/to-http", Answer::redirect("http://api.kelvo.test/plain"));
  server.route(kApi, "/to-evil", Answer::redirect("https://evil.kelvo.test/steal"));
  // The host is trusted but the port is not the usual one, and that is enough to refuse the hop.
  server.route(kApi, "/to-port", Answer::redirect("https://api.kelvo.test:8443/x"));
  server.route(kApi, "/loop", Answer::redirect("/loop"));
  server.route(kApi, "/no-location", Answer::empty(302));
  // The route exists on purpose: if the client did follow the redirect, the request would be
  // answered and recorded, and the emptiness check below would catch it.
  server.route(kEvil, "/steal", Answer::text("should never be asked"));
  struct Case {
    const char* path;
    int max_hops;
    Failure expected;
  };
  // /to-evil appears twice with different outcomes. With hops allowed its target is judged and
  // refused as untrusted; with none the target is not considered, and the 302 is reported like any
  // other unsuccessful status.
  const std::vector<Case> cases = {
      {"/to-http", 3, Failure::untrusted},
      {"/to-evil", 3, Failure::untrusted},
      {"/to-port", 3, Failure::untrusted},
      {"/loop", 3, Failure::invalid_answer},
      {"/no-location", 3, Failure::invalid_answer},
      {"/to-evil", 0, Failure::bad_status},  // no redirects: the 302 is the answer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto req = request(kApi, c.path);
    req.redirects.max_hops = c.max_hops;
    EXPECT_THAT(client.send(req), FailsAs(c.expected));
  }
  EXPECT_TRUE(server.requests_to(kEvil, "/steal").empty());
  // Three hops allowed: the first request and three more, then the fourth redirect fails.
  EXPECT_EQ(server.requests_to(kApi, "/loop").size(), 4u);
}

TEST_F(HttpTest, RedirectStatusIsReturnedWhenAnyStatusIsAccepted) {
  server.route(kApi, "/moved", Answer::redirect("/elsewhere"));
  auto req = request(kApi, "/moved");
  // Turns a status that would otherwise be a failure into a value, so the caller can read the 302
  // and its Location itself.
  req.accept_any_status = true;
  auto r = client.send(req);
  ASSERT_THAT(r, HoldsValue());
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->headers.at("location"), "/elsewhere");
}

TEST_F(HttpTest, ErrorStatusIsBadStatusWithTheCode) {
  server.route(kApi, "/gone", Answer::text("nope", 503));
  auto r = client.send(request(kApi, "/gone"));
  ASSERT_THAT(r, FailsAs(Failure::bad_status));
  // The error carries the code as well as the kind, so a caller can tell a 503 from, say, a 404.
  EXPECT_EQ(r.error().status, 503);
}

TEST_F(HttpTest, BodyFramings) {
  const std::string big(100 * 1024, 'z');
  Answer chunked = Answer::text(big);
  chunked.framing = Answer::Framing::chunked;
  // 102400 bytes in chunks of 7000 make 14 full chunks and a last one of 4400, so the end does not
  // fall on a chunk boundary.
  chunked.chunk_size = 7000;
  Answer until_close = Answer::text(big);
  // No length is announced here; the closing of the connection is what marks the end of the body.
  until_close.framing = Answer::Framing::close;
  server.route(kApi, "/chunked", chunked);
  server.route(kApi, "/close", until_close);
  for (const char* path : {"/chunked", "/close"}) {
    SCOPED_TRACE(path);
    auto r = client.send(request(kApi, path));
    ASSERT_THAT(r, HoldsValue());
    EXPECT_EQ(r->body, big);
  }
}

TEST_F(HttpTest, BodyShorterThanDeclaredIsTruncated) {
  Answer a = Answer::text("only part of it");
  // The text is 15 bytes long, so the connection ends 985 bytes short of the promise. Handing back
  // the partial body as a success would hide the loss.
  a.declared_length = 1000;
  server.route(kApi, "/short", a);
  EXPECT_THAT(client.send(request(kApi, "/short")), FailsAs(Failure::truncated));
}

TEST_F(HttpTest, BodyOverTheCapIsTooLarge) {
  const std::string body(64 * 1024, 'x');
  Answer declared = Answer::text(body);
  // Neither this framing nor the next announces a size, so the cap has to be enforced while bytes
  // arrive: with chunks of 4096 the total is 8192 after two and passes 10000 in the third.
  Answer chunked = Answer::text(body);
  chunked.framing = Answer::Framing::chunked;
  chunked.chunk_size = 4096;
  Answer until_close = Answer::text(body);
  until_close.framing = Answer::Framing::close;
  // Declares a huge length but sends little: refused on the header alone.
  Answer lies = Answer::text("tiny");
  // 10 GiB does not fit in 32 bits, hence the ull suffix on the first factor, which makes the
  // whole product 64-bit.
  lies.declared_length = 10ull * 1024 * 1024 * 1024;
  server.route(kApi, "/declared", declared);
  server.route(kApi, "/chunked", chunked);
  server.route(kApi, "/close", until_close);
  server.route(kApi, "/lies", lies);
  for (const char* path : {"/declared", "/chunked", "/close", "/lies"}) {
    SCOPED_TRACE(path);
    auto req = request(kApi, path);
    req.max_body_bytes = 10000;
    EXPECT_THAT(client.send(req), FailsAs(Failure::too_large));
  }
  // Exactly at the cap is fine.
  auto req = request(kApi, "/declared");
  // The same 65536-byte answer that was refused above; the cap is inclusive.
  req.max_body_bytes = body.size();
  EXPECT_THAT(client.send(req), HoldsValue());
}

// The kind of failure depends on how far the answer got. With no headers the host counts as not
// reached; once part of the body has arrived it counts as a cut-off answer.
TEST_F(HttpTest, StallBeforeHeadersIsUnreachableAndMidBodyIsTruncated) {
  Answer before = Answer::text("late");
  before.delay_before_headers = 4s;
  Answer mid = Answer::text(std::string(1000, 'm'));
  // 100 of the 1000 bytes are sent before the 4 s pause, so the 1 s stall limit expires inside the
  // body.
  mid.stall_after_body_bytes = 100;
  mid.stall_for = 4s;
  server.route(kApi, "/before", before);
  server.route(kApi, "/mid", mid);

  auto req = request(kApi, "/before");
  req.stall_timeout = 1s;
  EXPECT_THAT(client.send(req), FailsAs(Failure::unreachable));
  // Assigning a new request puts the stall time-out back to 5 s, so it has to be lowered again.
  req = request(kApi, "/mid");
  req.stall_timeout = 1s;
  EXPECT_THAT(client.send(req), FailsAs(Failure::truncated));
}

TEST_F(HttpTest, TotalTimeOutEndsASlowTrickle) {
  Answer a = Answer::text(std::string(1000, 't'));
  a.stall_after_body_bytes = 10;
  a.stall_for = 4s;
  server.route(kApi, "/slow", a);
  auto req = request(kApi, "/slow");
  // stall_timeout stays at 5 s, longer than the 4 s pause, so only the total limit can end this
  // transfer. Lowering both would no longer show which one fired.
  req.total_timeout = 1s;
  EXPECT_THAT(client.send(req), FailsAs(Failure::truncated));
}

TEST_F(HttpTest, DropBeforeHeadersIsUnreachableAfterIsTruncated) {
  Answer before = Answer::text("never sent");
  before.drop_before_headers = true;
  Answer after = Answer::text(std::string(5000, 'd'));
  after.drop_after_body_bytes = 100;
  // The copy keeps the drop after 100 bytes and changes only the framing. With no declared length
  // to compare against, the missing final chunk has to reveal the cut.
  Answer after_chunked = after;
  after_chunked.framing = Answer::Framing::chunked;
  server.route(kApi, "/before", before);
  server.route(kApi, "/after", after);
  server.route(kApi, "/after-chunked", after_chunked);
  EXPECT_THAT(client.send(request(kApi, "/before")), FailsAs(Failure::unreachable));
  EXPECT_THAT(client.send(request(kApi, "/after")), FailsAs(Failure::truncated));
  EXPECT_THAT(client.send(request(kApi, "/after-chunked")), FailsAs(Failure::truncated));
}

TEST_F(HttpTest, UntrustedCertificateIsUnreachable) {
  // The seam points at this server but trusts another server's CA: the TLS
  // check really runs, and fails before any status.
  FakeHttps other;
  server.route(kApi, "/x", Answer::text("hi"));
  // Replaces the seam the fixture installed. Address and port still lead to the running server, so
  // the CA file is the only thing that does not match.
  ASSERT_THAT(set_test_network(TestNetwork{"127.0.0.1", server.port(), other.ca_file()}),
              HoldsValue());
  EXPECT_THAT(client.send(request(kApi, "/x")), FailsAs(Failure::unreachable));
  // The handshake fails before the request is written, so the server records none even though the
  // route exists.
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpTest, NothingListeningIsUnreachable) {
  std::uint16_t port = 0;
  {
    // Living only inside this block, the fake gets a real port and gives it up when destroyed,
    // which leaves a number that was just free.
    FakeHttps gone;
    port = gone.port();
  }
  // The CA file is a usable one from the live server, so the failure comes from the connection and
  // not from setting up the seam.
  ASSERT_THAT(set_test_network(TestNetwork{"127.0.0.1", port, server.ca_file()}), HoldsValue());
  EXPECT_THAT(client.send(request(kApi, "/x")), FailsAs(Failure::unreachable));
}

TEST_F(HttpTest, JsonBodiesGoThroughTheStrictReader) {
  server.route(kApi, "/good", Answer::json(R"({"name":"kelvo","size":3})"));
  server.route(kApi, "/bad", Answer::json(R"({"name":)"));
  server.route(kApi, "/trailing", Answer::json(R"({"name":"a"} x)"));
  server.route(kApi, "/dup", Answer::json(R"({"name":"a","name":"b"})"));
  // The body is well-formed JSON, yet the result is bad_status: the status is judged before the
  // body is read as an answer.
  server.route(kApi, "/error", Answer::json(R"({"error":"x"})", 400));

  auto good = client.get_json(request(kApi, "/good"));
  ASSERT_THAT(good, HoldsValue());
  EXPECT_EQ(good->json().at("size"), 3);

  EXPECT_THAT(client.get_json(request(kApi, "/bad")), FailsAs(Failure::invalid_answer));
  EXPECT_THAT(client.get_json(request(kApi, "/trailing")), FailsAs(Failure::invalid_answer));
  EXPECT_THAT(client.get_json(request(kApi, "/error")), FailsAs(Failure::bad_status));

  // get_json_as hands the parsed root to this reader and returns what it returns, so a failure
  // inside the reader reaches the caller in the same way as a failed request.
  auto read_name = [](const json::Value& root) -> Result<std::string> {
    KELVO_ASSIGN_OR_RETURN(auto rec, root.as_record());
    return rec.req_string("name");
  };
  auto name = client.get_json_as(request(kApi, "/good"), read_name);
  ASSERT_THAT(name, HoldsValue());
  EXPECT_EQ(*name, "kelvo");
  // Many JSON parsers would quietly keep one of the two names; here the repeated key makes the
  // whole answer invalid.
  EXPECT_THAT(client.get_json_as(request(kApi, "/dup"), read_name),
              FailsAs(Failure::invalid_answer));
}

TEST_F(HttpTest, JsonSizeCapAppliesToTheBody) {
  server.route(kApi, "/big", Answer::json(R"({"pad":")" + std::string(5000, 'p') + R"("})"));
  auto req = request(kApi, "/big");
  // The body is 5010 bytes against a limit of 1000. This limit belongs to the JSON reader, so it
  // reports invalid_answer, where max_body_bytes on the request reports too_large.
  EXPECT_THAT(client.get_json(req, json::Limits{1000, 16}), FailsAs(Failure::invalid_answer));
}

TEST_F(HttpTest, StreamFeedsTheSinkAndReportsProgress) {
  const std::string body(300 * 1024, 's');
  server.route(kCdn, "/blob", Answer::text(body));
  std::string got;
  // Each progress call overwrites these, so after the transfer they hold the last report, which
  // must show the full size on both sides.
  std::uint64_t last_now = 0, last_total = 0;
  auto r = client.stream(
      request(kCdn, "/blob"),
      [&](std::string_view b) {
        // Appended, because a body of 300 KiB may arrive in several pieces and their order must be
        // kept.
        got.append(b);
        return true;
      },
      [&](std::uint64_t now, std::uint64_t total) {
        last_now = now;
        last_total = total;
        return true;
      });
  ASSERT_THAT(r, HoldsValue());
  EXPECT_EQ(got, body);
  // The bytes went to the sink, and the response does not hold a second copy.
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(last_total, body.size());
  EXPECT_EQ(last_now, body.size());
}

TEST_F(HttpTest, SinkRefusalIsIoAndProgressRefusalIsCancelled) {
  server.route(kCdn, "/blob", Answer::text(std::string(2 * 1024 * 1024, 's')));
  // A sink that returns false says it could not take the bytes, for instance on a failed write, so
  // the error is about local output and not about the network.
  EXPECT_THAT(client.stream(request(kCdn, "/blob"), [](std::string_view) { return false; }),
              FailsAs(Failure::io));
  // Here the sink accepts everything and the progress callback objects. It lets reports with no
  // bytes pass and refuses the first that shows data, so the transfer is cancelled after it has
  // begun.
  EXPECT_THAT(client.stream(
                  request(kCdn, "/blob"), [](std::string_view) { return true; },
                  [](std::uint64_t now, std::uint64_t) { return now == 0; }),
              FailsAs(Failure::cancelled));
}

TEST_F(HttpTest, SequencedAnswersServeRetries) {
  server.route_sequence(kApi, "/flaky", {Answer::text("busy", 503), Answer::text("fine")});
  // This client has no fence configured, so the 503 comes straight back; the retry is the caller's
  // own second send.
  EXPECT_THAT(client.send(request(kApi, "/flaky")), FailsAs(Failure::bad_status));
  auto second = client.send(request(kApi, "/flaky"));
  ASSERT_THAT(second, HoldsValue());
  EXPECT_EQ(second->body, "fine");
  EXPECT_THAT(client.send(request(kApi, "/flaky")), HoldsValue());  // the last repeats
}

// The host fence with a clock of its own: waits are recorded and move the
// clock instead of sleeping.
class HostFenceTest : public HttpTest {
 protected:
  // The callbacks capture the fixture and use its clock, so a client made from this policy must
  // not outlive the test.
  FencePolicy policy() {
    FencePolicy p;
    p.now = [this] {
      std::lock_guard lock(clock_mutex);
      return clock;
    };
    p.sleep = [this](std::chrono::steady_clock::duration d) {
      // The same mutex guards the clock and the list, so a wait is recorded and the time moved as
      // one step.
      std::lock_guard lock(clock_mutex);
      slept.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
      // Moving the clock is essential: otherwise the fence would look again after its wait and
      // still find the host blocked.
      clock += d;
    };
    return p;
  }
  // Each call builds a new fence, so two clients made here share no record of blocked hosts. The
  // test reaches the fence again through the client's config.
  Client fenced(FencePolicy p) {
    ClientConfig config{"KelvoTest/1"};
    config.fence = std::make_shared<HostFence>(std::move(p));
    return Client(config);
  }
  // Lets time pass without adding to slept, so a test can tell elapsed time from waits made by the
  // fence.
  void advance(std::chrono::seconds d) {
    std::lock_guard lock(clock_mutex);
    clock += d;
  }

  std::mutex clock_mutex;
  // Starts at the real time but then moves only through sleep and advance.
  std::chrono::steady_clock::time_point clock = std::chrono::steady_clock::now();
  std::vector<std::chrono::seconds> slept;
};

TEST_F(HostFenceTest, WaitsOutRetryAfterThenRetries) {
  server.route_sequence(kApi, "/list",
                        {Answer::text("slow down", 429).header("Retry-After", "7"),
                         Answer::text("listing")});
  server.route_sequence(kCdn, "/blob",
                        {Answer::text("busy", 503).header("Retry-After", "2"),
                         Answer::text("the blob")});
  Client c = fenced(policy());
  auto r = c.send(request(kApi, "/list"));
  ASSERT_THAT(r, HoldsValue());
  EXPECT_EQ(r->body, "listing");
  EXPECT_EQ(server.requests_to(kApi, "/list").size(), 2u);
  // The match can be exact because the clock stands still between receiving the 429 and computing
  // the wait.
  EXPECT_EQ(slept, std::vector<std::chrono::seconds>{7s});

  // A streamed body reaches the sink once, from the answer after the wait.
  std::string received;
  // Were the first answer's body streamed too, received would begin with "busy".
  auto streamed = c.stream(request(kCdn, "/blob"), [&](std::string_view bytes) {
    received += bytes;
    return true;
  });
  ASSERT_THAT(streamed, HoldsValue());
  EXPECT_EQ(received, "the blob");
  // The list runs on from the first half of the test, so only the 2 s at the end is new.
  EXPECT_EQ(slept, (std::vector<std::chrono::seconds>{7s, 2s}));
}

TEST_F(HostFenceTest, WithoutResendingARateLimitedRequestIsAnsweredAndOnlyLaterOnesWait) {
  server.route_sequence(kApi, "/list",
                        {Answer::text("slow down", 429).header("Retry-After", "7"), Answer::text("listing")});
  FencePolicy p = policy();
  // The fence still notes the Retry-After but hands the 429 back, leaving it to the caller whether
  // to ask again.
  p.resend_after_rate_limit = false;
  Client c = fenced(p);
  auto first = c.send(request(kApi, "/list"));
  EXPECT_THAT(first, FailsAs(Failure::bad_status));
  EXPECT_EQ(server.requests_to(kApi, "/list").size(), 1u);
  EXPECT_TRUE(slept.empty());
  // The wait is paid here: the fence finds the host blocked for 7 s, sleeps, and then sends, so
  // this call gets the second answer in the sequence.
  auto second = c.send(request(kApi, "/list"));
  ASSERT_THAT(second, HoldsValue());
  EXPECT_EQ(second->body, "listing");
  EXPECT_EQ(slept, std::vector<std::chrono::seconds>{7s});
}

TEST_F(HostFenceTest, WaitsAreBounded) {
  server.route(kApi, "/busy", Answer::text("slow down", 429).header("Retry-After", "1"));
  FencePolicy p = policy();
  // Two waits allow three requests: ask, wait, ask, wait, ask. The third 429 is then returned
  // instead of starting another wait.
  p.max_waits = 2;
  Client c = fenced(p);
  auto r = c.send(request(kApi, "/busy"));
  ASSERT_THAT(r, FailsAs(Failure::bad_status));
  EXPECT_EQ(r.error().status, 429);
  EXPECT_EQ(server.requests_to(kApi, "/busy").size(), 3u);
  EXPECT_EQ(slept.size(), 2u);

  // A caller that takes any status gets the last answer itself.
  advance(5s);
  // The 5 s just added outlast the 1 s block left by the last 429, and clearing the record makes
  // the count below cover this call alone.
  server.clear_requests();
  Request any = request(kApi, "/busy");
  // Accepting any status does not switch the fence off: there are again three requests, and only
  // the final 429 is handed over as a value.
  any.accept_any_status = true;
  auto answered = c.send(any);
  ASSERT_THAT(answered, HoldsValue());
  EXPECT_EQ(answered->status, 429);
  EXPECT_EQ(answered->headers.at("retry-after"), "1");
  EXPECT_EQ(server.requests_to(kApi, "/busy").size(), 3u);
}

TEST_F(HostFenceTest, ALongRetryAfterFencesTheHostWithoutWaiting) {
  // An hour is more than the default policy is willing to sleep, so the host is blocked and the
  // call fails at once.
  server.route(kApi, "/list", Answer::text("come back in an hour", 429).header("Retry-After", "3600"));
  server.route(kApi, "/other", Answer::text("other"));
  server.route(kCdn, "/blob", Answer::text("blob"));
  Client c = fenced(policy());
  EXPECT_THAT(c.send(request(kApi, "/list")), FailsAs(Failure::bad_status));
  // The host's other addresses are not asked either; other hosts are.
  auto fenced_off = c.send(request(kApi, "/other"));
  ASSERT_THAT(fenced_off, FailsAs(Failure::bad_status));
  EXPECT_EQ(fenced_off.error().status, 429);
  // The clock has not moved since the block began, so the message still names the full 3600 s.
  EXPECT_THAT(fenced_off.error().detail, HasSubstr("3600 s"));
  EXPECT_THAT(c.send(request(kCdn, "/blob")), HoldsValue());
  EXPECT_TRUE(slept.empty());
  // One request for /list and one for /blob; the call for /other was refused without reaching the
  // network.
  EXPECT_EQ(server.request_count(), 2u);
  // The block was set under the lower-case name, so this also shows that host lookup ignores case.
  EXPECT_GT(c.config().fence->blocked_for("API.kelvo.test"), 3500s);

  // One second beyond the block, which has to expire by itself, with no successful answer in
  // between.
  advance(3601s);
  EXPECT_THAT(c.send(request(kApi, "/other")), HoldsValue());
}

TEST_F(HostFenceTest, RepeatedFailuresPauseTheHostBriefly) {
  Answer dropped = Answer::text("never sent");
  dropped.drop_before_headers = true;
  // The first three entries are three different failures, a 500, a dropped connection and a 502,
  // and they must add up to one count.
  server.route_sequence(kApi, "/list",
                        {Answer::text("oops", 500), dropped, Answer::text("bad gateway", 502),
                         Answer::text("still down", 500), Answer::text("listing")});
  server.route(kCdn, "/blob", Answer::text("blob"));
  FencePolicy p = policy();
  p.failures_before_pause = 3;
  p.pause = 15s;
  Client c = fenced(p);

  EXPECT_THAT(c.send(request(kApi, "/list")), FailsAs(Failure::bad_status));
  EXPECT_THAT(c.send(request(kApi, "/list")), FailsAs(Failure::unreachable));
  EXPECT_THAT(c.send(request(kApi, "/list")), FailsAs(Failure::bad_status));
  // Paused: fails at once without a request; another host is not affected.
  auto paused = c.send(request(kApi, "/list"));
  ASSERT_THAT(paused, FailsAs(Failure::unreachable));
  EXPECT_THAT(paused.error().detail, HasSubstr("3 failed requests"));
  // The fourth call used up no entry, so the next answer in the sequence is still the second 500.
  EXPECT_EQ(server.requests_to(kApi, "/list").size(), 3u);
  EXPECT_THAT(c.send(request(kCdn, "/blob")), HoldsValue());
  EXPECT_TRUE(slept.empty());  // a pause fails fast, it never sleeps

  // After the pause one request goes through; one more failure pauses again.
  advance(16s);
  // This request takes the second 500. The count was not reset when the pause ran out, so one
  // failure is enough to pause again, where the first pause took three.
  EXPECT_THAT(c.send(request(kApi, "/list")), FailsAs(Failure::bad_status));
  EXPECT_THAT(c.send(request(kApi, "/list")), FailsAs(Failure::unreachable));
  EXPECT_EQ(server.requests_to(kApi, "/list").size(), 4u);

  // A success clears the count.
  advance(16s);
  auto r = c.send(request(kApi, "/list"));
  // The last entry succeeds, and zero remaining block afterwards shows that the host is fully open
  // again.
  ASSERT_THAT(r, HoldsValue());
  EXPECT_EQ(r->body, "listing");
  EXPECT_EQ(c.config().fence->blocked_for(kApi), std::chrono::steady_clock::duration::zero());
}

TEST_F(HttpTest, FenceWaitsInRealTime) {
  server.route_sequence(kApi, "/list",
                        {Answer::text("slow down", 429).header("Retry-After", "1"),
                         Answer::text("listing")});
  ClientConfig config{"KelvoTest/1"};
  // A default policy, so the real clock and a real sleep are used, which the tests with their own
  // clock do not cover.
  config.fence = std::make_shared<HostFence>();
  Client c(config);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THAT(c.send(request(kApi, "/list")), HoldsValue());
  const auto took = std::chrono::steady_clock::now() - started;
  // The bound sits a little under the requested second to allow for timing differences; the upper
  // one is wide so that a slow machine does not fail the test.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 30s);
}

TEST(RetryAfter, ReadsSecondsAndDates) {
  using std::chrono::seconds;
  // Whole seconds since the epoch, since an HTTP date carries nothing finer.
  const auto in_an_hour = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) + 3600;
  std::tm tm{};
  ::gmtime_r(&in_an_hour, &tm);
  char future[64];
  // The day and month names follow the C library's locale; the date is valid HTTP only while they
  // come out in English.
  std::strftime(future, sizeof future, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // No value means the text could not be read, which is different from zero, meaning no wait.
  // Negative and fractional numbers are unreadable, a date in the past gives zero, and very long
  // waits are cut to 86400 s, one day.
  struct Case {
    std::string text;
    std::optional<seconds> expected;
  } cases[] = {
      {"120", seconds(120)},
      {" 5 ", seconds(5)},
      {"0", seconds(0)},
      {"99999999999", seconds(86400)},
      {"Sun, 06 Nov 1994 08:49:37 GMT", seconds(0)},  // in the past
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_retry_after(c.text), c.expected);
  }
  auto later = parse_retry_after(future);
  ASSERT_TRUE(later.has_value());
  // The parser measures from its own now, slightly later than the one used above, so the result
  // may fall short of 3600 but not exceed it; 10 s of slack covers a slow run.
  EXPECT_GE(*later, seconds(3590));
  EXPECT_LE(*later, seconds(3600));
}

// The seam itself, without a fake in the way.
class TestNetworkSeam : public ::testing::Test {
 protected:
  // The seam is shared by the whole process, so one left behind would redirect requests in later
  // tests.
  void TearDown() override { (void)set_test_network(std::nullopt); }
  kelvo::testing::TempDir dir;
};

TEST_F(TestNetworkSeam, RefusesAnythingButLoopback) {
  // Only a header line, and the setter accepts it further down, so it does not insist on a
  // complete certificate at this point.
  auto ca = dir.write("ca.pem", "-----BEGIN CERTIFICATE-----\n");
  for (const char* host : {"10.0.0.1", "192.168.1.20", "localhost", "example.com", "0.0.0.0",
                           "::ffff:10.0.0.1", ""}) {
    SCOPED_TRACE(host);
    EXPECT_THAT(set_test_network(TestNetwork{host, 443, ca}), FailsWith("loopback"));
  }
  // After all those refusals nothing is set, so a refused value leaves no half-made seam behind.
  EXPECT_FALSE(test_network().has_value());
  EXPECT_THAT(set_test_network(TestNetwork{"127.0.0.1", 443, ca}), HoldsValue());
  EXPECT_THAT(set_test_network(TestNetwork{"::1", 443, ca}), HoldsValue());
  EXPECT_THAT(set_test_network(TestNetwork{"127.0.0.1", 0, ca}), FailsWith("port"));
  EXPECT_THAT(set_test_network(TestNetwork{"127.0.0.1", 443, dir / "missing.pem"}),
              FailsWith("CA file"));
}

TEST_F(TestNetworkSeam, ReadsTheEnvironment) {
  auto ca = dir.write("ca.pem", "pem");
  kelvo::testing::ScopedEnv env;
  struct Case {
    std::optional<std::string> connect_to;
    std::optional<std::string> ca_file;
    bool ok;
    std::optional<std::uint16_t> port;
  };
  // With both variables unset, success means there is simply no seam. An address without a CA file
  // is an error, as are a missing port and one above 65535. The brackets keep the colons of an
  // IPv6 address apart from the one before the port.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, true, std::nullopt},
      {"127.0.0.1:4443", ca.string(), true, 4443},
      {"[::1]:4444", ca.string(), true, 4444},
      {"203.0.113.7:443", ca.string(), false, std::nullopt},
      {"127.0.0.1", ca.string(), false, std::nullopt},
      {"127.0.0.1:99999", ca.string(), false, std::nullopt},
      {"127.0.0.1:443", std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connect_to.value_or("(unset)"));
    (void)set_test_network(std::nullopt);
    // An absent value is removed explicitly, because the variable may still hold what an earlier
    // row set.
    if (c.connect_to) env.set("KELVO_TEST_CONNECT_TO", *c.connect_to);
    else env.unset("KELVO_TEST_CONNECT_TO");
    if (c.ca_file) env.set("KELVO_TEST_CA_FILE", *c.ca_file);
    else env.unset("KELVO_TEST_CA_FILE");
    auto st = configure_test_network_from_environment();
    EXPECT_EQ(st.has_value(), c.ok) << (st.has_value() ? "" : st.error().message);
    auto net = test_network();
    // Checks both directions: a seam must exist where a port is expected, and must not where the
    // row fails or sets nothing.
    EXPECT_EQ(net.has_value(), c.port.has_value());
    if (net && c.port) {
      EXPECT_EQ(net->connect_port, *c.port);
    }
  }
}

// A test run whose seam cannot be set up must not fall through to the real
// hosts: every request fails, naming why, until a seam is set.
TEST_F(TestNetworkSeam, AnUnusableSeamFromTheEnvironmentSendsNothing) {
  kelvo::testing::ScopedEnv env;
  env.set("KELVO_TEST_CONNECT_TO", "127.0.0.1:4443");
  // The address is acceptable and the file was never created, so the CA file is the only cause of
  // failure.
  env.set("KELVO_TEST_CA_FILE", (dir / "gone.pem").string());
  EXPECT_THAT(configure_test_network_from_environment(), FailsWith("CA file"));

  Client client{ClientConfig{"KelvoTest/1"}};
  Request r;
  // A real public host, chosen because a request that slipped past the broken seam would actually
  // leave the machine.
  r.url = "https://api.modrinth.com/v2/search";
  r.trusted_hosts = {"api.modrinth.com"};
  auto sent = client.send(r);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().kind, Failure::unreachable);
  EXPECT_THAT(sent.error().detail, HasSubstr("test network could not be set up"));

  auto ca = dir.write("ca.pem", "pem");
  // A valid setting lifts the block left by the failed one. The file's text is no certificate, so
  // the next request is still expected to fail.
  EXPECT_THAT(set_test_network(TestNetwork{"127.0.0.1", 4443, ca}), HoldsValue());
  r.url = "https://api.modrinth.com/v2/search";
  r.connect_timeout = std::chrono::seconds(2);
  auto after = client.send(r);
  ASSERT_FALSE(after.has_value());
  // Only the reason matters here: the request now fails for its own cause and no longer because of
  // the earlier set-up error.
  EXPECT_THAT(after.error().detail, ::testing::Not(HasSubstr("test network could not be set up")));
}

}  // namespace
}  // namespace kelvo::http
