// The bridge's endpoint against raw bytes: what the client mod may send and
// what every other local program is refused, the limits of one connection,
// the announcement, the wait for the window and the caps that keep a local
// process from tying the launcher up.

#include "bridge/server.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>

#include "bridge_test_kit.hpp"
#include "core/text.hpp"
#include "support/descriptor_drought.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::bridge {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testkit::Answer;
using testkit::BridgeWorld;
using testkit::RawSocket;

constexpr std::string_view kUnauthorized = "Unauthorized client connection.";
constexpr std::string_view kInvalid = "Invalid request.";
// Stands in the status column for a connection that ends without an answer. No HTTP status is 0,
// so it cannot be mistaken for one.
constexpr int kClosed = 0;

// A request as raw bytes: "$P" is the port, "$T" the token; "\x01" marks
// where the client pauses between pieces. With `half_close` the client ends
// its sending side after the last piece.
struct RawCase {
  std::string name;
  std::string bytes;
  int status;              // kClosed: no answer at all
  // When left empty the message is not compared, only the status.
  std::string error = "";  // the answer's `error`, when it has one
  // Needed by the cases that stop short: the bridge then sees the end of the stream instead of
  // waiting for more bytes, while the client can still read.
  bool half_close = false;
};

// Fills in what is known only once the bridge runs. "$Ta" becomes the token followed by an a,
// which is how one case gets a token that is a character too long.
std::string fill(std::string text, std::uint16_t port, std::string_view token) {
  text = text::replace_all(std::move(text), "$P", std::to_string(port));
  return text::replace_all(std::move(text), "$T", std::string(token));
}

// Head lines that pass the gate.
const std::string kHost = "Host: 127.0.0.1:$P\r\n";
const std::string kAuth = "Authorization: Bearer $T\r\n";
// Several cases write its length out as 21, so a change to this text means changing those numbers
// as well.
const std::string kSnapshot = R"({"action":"snapshot"})";  // 21 bytes

// Each header line has to bring its own CRLF, because only the empty line is added here. No
// Content-Length is derived from the body, so a case can leave it out or state a wrong one.
std::string post(std::string headers, std::string body, std::string line = "POST /api HTTP/1.1") {
  return line + "\r\n" + headers + "\r\n" + body;
}
// The length is counted from the body given, so the two agree when the same body is then sent.
std::string with_length(std::string_view body) { return fmt::format("Content-Length: {}\r\n", body.size()); }
// A request that passes the gate, with this body.
std::string body_only(std::string body) { return post(kHost + kAuth + with_length(body), body); }

// The statuses show the order of the checks. A wrong request line, host, token or any origin gives
// 403; past that gate, a bad length or body gives 400; a head or body that does not arrive whole
// gives no answer. Where a host or an authorization is repeated, the last one counts.
std::vector<RawCase> raw_cases() {
  // Passes the gate and announces the snapshot body, so a case that adds to it or changes the
  // request line differs from the good request in that one point.
  const std::string ok_head = kHost + kAuth + with_length(kSnapshot);
  std::vector<RawCase> cases = {
      {"well formed", post(ok_head, kSnapshot), 200},
      {"header names in capitals", post("HOST: 127.0.0.1:$P\r\nAUTHORIZATION: Bearer $T\r\nCONTENT-LENGTH: 21\r\n", kSnapshot), 200},
      {"sent a byte at a time around the empty line",
       "POST /api HTTP/1.1\r\nHost: 127.0.0.1:$P\r\nAuthorization: Bearer $T\r\nContent-Length: 21\r\n\x01\r\x01\n\x01" + kSnapshot, 200},
      {"a space before the host's colon", post("Host : 127.0.0.1:$P\r\n" + kAuth + with_length(kSnapshot), kSnapshot), 403, std::string(kUnauthorized)},
      {"host localhost", post("Host: localhost:$P\r\n" + kAuth + with_length(kSnapshot), kSnapshot), 403, std::string(kUnauthorized)},
      {"host without the port", post("Host: 127.0.0.1\r\n" + kAuth + with_length(kSnapshot), kSnapshot), 403, std::string(kUnauthorized)},
      {"no host", post(kAuth + with_length(kSnapshot), kSnapshot), 403, std::string(kUnauthorized)},
      {"scheme word in lower case", post(kHost + "Authorization: bearer $T\r\n" + with_length(kSnapshot), kSnapshot), 403, std::string(kUnauthorized)},
      {"another token of the same length", post(kHost + "Authorization: Bearer " + std::string(64, 'a') + "\r\n" + with_length(kSnapshot), kSnapshot), 403, std::string(kUnauthorized)},
      {"token with one more character", post(kHost + "Authorization: Bearer $Ta\r\n" + with_length(kSnapshot), kSnapshot), 403, std::string(kUnauthorized)},
      {"no authorization", post(kHost + with_length(kSnapshot), kSnapshot), 403, std::string(kUnauthorized)},
      {"an origin with the right host and token", post(ok_head + "Origin: http://127.0.0.1:$P\r\n", kSnapshot), 403, std::string(kUnauthorized)},
      {"an empty origin", post("origin:\r\n" + ok_head, kSnapshot), 403, std::string(kUnauthorized)},
      {"the last of two authorizations is right", post(kHost + "Authorization: Bearer wrong\r\n" + kAuth + with_length(kSnapshot), kSnapshot), 200},
      {"the last of two authorizations is wrong", post(kHost + kAuth + "Authorization: Bearer wrong\r\n" + with_length(kSnapshot), kSnapshot), 403, std::string(kUnauthorized)},
      {"the last of two hosts is wrong", post(kHost + "Host: 127.0.0.1:1\r\n" + kAuth + with_length(kSnapshot), kSnapshot), 403, std::string(kUnauthorized)},
      {"white space around values", post("Host:   127.0.0.1:$P \t\r\nAuthorization:\tBearer $T  \r\n" + with_length(kSnapshot), kSnapshot), 200},
      {"lines ended by LF alone", "POST /api HTTP/1.1\r\nHost: 127.0.0.1:$P\nAuthorization: Bearer $T\nContent-Length: 21\r\n\r\n" + kSnapshot, 200},
      {"a trailing slash after the path", post(ok_head, kSnapshot, "POST /api/ HTTP/1.1"), 403, std::string(kUnauthorized)},
      {"a query after the path", post(ok_head, kSnapshot, "POST /api?x=1 HTTP/1.1"), 403, std::string(kUnauthorized)},
      {"protocol 1.0", post(ok_head, kSnapshot, "POST /api HTTP/1.0"), 403, std::string(kUnauthorized)},
      {"method GET", post(ok_head, kSnapshot, "GET /api HTTP/1.1"), 403, std::string(kUnauthorized)},
      {"method in lower case", post(ok_head, kSnapshot, "post /api HTTP/1.1"), 403, std::string(kUnauthorized)},
      {"request line ended by LF alone", "POST /api HTTP/1.1\n" + ok_head + "\r\n" + kSnapshot, 403, std::string(kUnauthorized)},
      {"no content length", post(kHost + kAuth, kSnapshot), 400, std::string(kInvalid)},
      {"a content length that is no number, then 20", post(kHost + kAuth + "Content-Length: twenty\r\ncontent-length: 20\r\n", R"({"action":"respond"})"), 200},
      {"a content length with a plus", post(kHost + kAuth + "Content-Length: +21\r\n", kSnapshot), 200},
      {"a negative content length", post(kHost + kAuth + "Content-Length: -21\r\n", kSnapshot), 400, std::string(kInvalid)},
      {"an empty content length", post(kHost + kAuth + "Content-Length:\r\n", kSnapshot), 400, std::string(kInvalid)},
      {"a lone plus", post(kHost + kAuth + "Content-Length: +\r\n", kSnapshot), 400, std::string(kInvalid)},
      {"a content length in exponent form", post(kHost + kAuth + "Content-Length: 2e1\r\n", kSnapshot), 400, std::string(kInvalid)},
      {"a content length beyond 64 bits", post(kHost + kAuth + "Content-Length: 99999999999999999999999\r\n", kSnapshot), 400, std::string(kInvalid)},
      {"a content length of 16,385", post(kHost + kAuth + "Content-Length: 16385\r\n", kSnapshot), 400, std::string(kInvalid)},
      {"bytes after the body are ignored", post(ok_head, kSnapshot + "GARBAGE"), 200},
      {"a body that is no JSON", body_only("hello"), 400, std::string(kInvalid)},
      {"a body that is a list", body_only("[]"), 400, std::string(kInvalid)},
      {"a body without an action", body_only(R"({"payload":1})"), 400, std::string(kInvalid)},
      {"an action that is a number", body_only(R"({"action":1})"), 400, std::string(kInvalid)},
      {"text after the object", body_only(kSnapshot + "x"), 400, std::string(kInvalid)},
      {"a repeated action", body_only(R"({"action":"snapshot","action":"send"})"), 400, std::string(kInvalid)},
      {"a payload that is a list", body_only(R"({"action":"snapshot","payload":[]})"), 400, "Invalid request payload."},
      {"a payload that is a text", body_only(R"({"action":"snapshot","payload":"x"})"), 400, "Invalid request payload."},
      {"a payload that is a number", body_only(R"({"action":"snapshot","payload":1})"), 400, "Invalid request payload."},
      {"an action with a capital first letter", body_only(R"({"action":"Screenshots"})"), 400, "Unknown action."},
      {"an unknown action", body_only(R"({"action":"dance"})"), 400, "Unknown action."},
      {"no header end within 9,000 bytes", "POST /api HTTP/1.1\r\nX-Long: " + std::string(9000, 'a'), kClosed},
      {"the stream ends inside the header block", "POST /api HTTP/1.1\r\nHost: 127.0.0.1:$P\r\n", kClosed, "", true},
      {"the stream ends inside the body", post(ok_head, kSnapshot.substr(0, 10)), kClosed, "", true},
      {"nothing sent at all", "", kClosed, "", true},
  };
  return cases;
}

// Gives each test a running bridge whose window echoes what it is sent. A 200 to a snapshot
// therefore means that the request went through the gate, the parser and the window and back.
class BridgeRequests : public ::testing::Test {
 protected:
  BridgeWorld bridge;
  void SetUp() override { bridge.echo_window(); }

  // Sends one case over a connection of its own and returns the answer's status, with the error
  // text through the pointer when one is given.
  int run(const RawCase& c, std::string* error = nullptr) {
    RawSocket socket(bridge.port());
    EXPECT_TRUE(socket.connected());
    const std::string bytes = fill(c.bytes, bridge.port(), bridge.token());
    for (std::string_view piece : text::split(bytes, "\x01")) {
      socket.send(piece);
      // The pause lets the bridge read one piece before the next is sent. Without it TCP could
      // join the pieces, and the header end split as CR, LF over several reads would not be
      // exercised.
      std::this_thread::sleep_for(20ms);
    }
    if (c.half_close) socket.finish_sending();
    Answer answer = testkit::parse_answer(socket.read_all(5s));
    // A connection left hanging also yields no answer. This check keeps it from passing as one
    // that the bridge closed.
    EXPECT_FALSE(socket.timed_out) << c.name;
    if (error) *error = answer.error();
    return answer.status;
  }
};

TEST_F(BridgeRequests, EachRawRequestGetsItsAnswerOrIsClosed) {
  for (const auto& c : raw_cases()) {
    // A fresh text for each case, so no message is carried over from the one before.
    std::string error;
    const int status = run(c, &error);
    EXPECT_EQ(status, c.status) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error) << c.name;
    }
  }
}

TEST_F(BridgeRequests, HeaderBlocksUpTo8192BytesAreReadAndLongerOnesClosed) {
  const std::string fixed = fill("POST /api HTTP/1.1\r\n" + kHost + kAuth + "Content-Length: 21\r\nX-Pad: ", bridge.port(),
                                 bridge.token());
  // Pads a valid head to an exact size. The 4 taken off are the closing CRLF CRLF, so the size
  // counts the empty line too. It must be at least the fixed part plus 4, or the unsigned
  // subtraction wraps round.
  auto block_of = [&](std::size_t size) { return fixed + std::string(size - fixed.size() - 4, 'p') + "\r\n\r\n"; };
  ASSERT_EQ(block_of(8192).size(), 8192u);
  // The 21 body bytes come on top of the 8192, so the limit applies to the header block alone.
  EXPECT_EQ(testkit::exchange(bridge.port(), block_of(8192) + kSnapshot).status, 200);
  RawSocket longer(bridge.port());
  // One byte more, otherwise the same valid request. It gets no status at all, unlike a length
  // that is too large, which is answered with 400.
  longer.send(block_of(8193) + kSnapshot);
  EXPECT_TRUE(longer.closed_silently());
}

TEST_F(BridgeRequests, ABodyOf16384BytesPasses) {
  // A snapshot request padded with spaces inside the object to the length.
  auto body_of = [](std::size_t size) {
    std::string body = R"({"action":"snapshot")";
    // The 1 leaves room for the closing brace. For 16384 the opening text is 20 bytes, so 16363
    // spaces follow and the brace is the last byte. JSON allows the spaces, so only the size is
    // under test.
    body += std::string(size - body.size() - 1, ' ');
    return body + "}";
  };
  const auto full = body_of(kMaxContentLength);
  EXPECT_EQ(bridge.post(full).status, 200);
}

TEST(BridgeBody, MoreThan16384BytesAfterTheHeaderBlockAreTooManyWhateverTheLengthSaid) {
  // How many bytes one read brings depends on the client's timing, so the
  // rule is pinned here rather than by racing a socket.
  struct Case {
    // The bytes received since the header block, and the length that the client announced.
    std::size_t after, length;
    BodyProgress expected;
  };
  // Bytes beyond the announced length still count as complete, as with 2047 for 21. The size limit
  // comes first, though: 16385 bytes are too large even when just 10 were announced and those have
  // long arrived.
  for (const Case c : {Case{0, 0, BodyProgress::complete}, Case{20, 21, BodyProgress::need_more},
                       Case{21, 21, BodyProgress::complete}, Case{2047, 21, BodyProgress::complete},
                       Case{16384, 16384, BodyProgress::complete}, Case{16383, 16384, BodyProgress::need_more},
                       Case{16385, 16384, BodyProgress::too_large}, Case{16385, 10, BodyProgress::too_large}})
    EXPECT_EQ(scan_body(c.after, c.length), c.expected) << c.after << " after, " << c.length << " announced";
}

TEST_F(BridgeRequests, AnAnswerHasTheFixedHeadAndItsMembersInAscendingOrder) {
  const std::string bytes = testkit::request_bytes(bridge.port(), bridge.token(), kSnapshot);
  RawSocket socket(bridge.port());
  socket.send(bytes);
  const std::string all = socket.read_all();
  const Answer answer = testkit::parse_answer(all);
  ASSERT_EQ(answer.status, 200);
  // The length is taken from the body received, so the head must state exactly what was sent.
  EXPECT_EQ(answer.head, fmt::format("HTTP/1.1 200 Response\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                                     "Connection: close\r\nCache-Control: no-store\r\n\r\n",
                                     answer.body.size()));
  // The event sends id, action, payload in that order; the answer sorts them.
  EXPECT_THAT(answer.body, ::testing::MatchesRegex(
                               R"(\{"data":\{"echo":\{"action":"snapshot","id":"[0-9a-f-]{36}","payload":\{\}\}\}\})"));

  // It has neither host, token nor length, yet the answer is 403 and not 400: the gate is checked
  // before the length. The expected 43 is the byte count of the error body below.
  const Answer refused = testkit::exchange(bridge.port(), "GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(refused.head, "HTTP/1.1 403 Response\r\nContent-Type: application/json\r\nContent-Length: 43\r\n"
                          "Connection: close\r\nCache-Control: no-store\r\n\r\n");
  EXPECT_EQ(refused.body, R"({"error":"Unauthorized client connection."})");
}

TEST_F(BridgeRequests, TheWindowGetsTheRequestAndItsAnswerGoesBackAsItIs) {
  // Guards the list, which the window's callback fills while the test's own thread waits for the
  // answer.
  std::mutex mutex;
  std::vector<ordered_json> seen;
  bridge.answer_with([&](const ordered_json& event) {
    {
      // The lock covers just the append and is released before the request is completed.
      std::lock_guard lock(mutex);
      seen.push_back(event);
    }
    // Any JSON the window sends is the body, even one that is no object.
    complete_client_bridge_request(bridge.state(), event["id"].get<std::string>(), ordered_json::array({3, "x"}));
  });
  // The unknown member "extra" must not reach the window, while the payload keeps its own order, z
  // before a.
  const Answer answer = bridge.post(R"({"action":"search","payload":{"query":"Steve","z":1,"a":2},"extra":true})");
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"([3,"x"])");
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].dump(), fmt::format(R"({{"id":"{}","action":"search","payload":{{"query":"Steve","z":1,"a":2}}}})",
                                        seen[0]["id"].get<std::string>()));
  // An answered request has to leave the waiting list, or finished ones would use up its places.
  EXPECT_EQ(bridge.state().pending(), 0u);
}

TEST(BridgeForwarding, WithoutAReadyWindowOrAnyPageTheRequestIsRefused) {
  // A handle of its own: no page transport at all, unlike the world's.
  testing::TempDir data;
  AppHandle app(1, 1);
  // The path is captured by value, so the resolver does not depend on the local variable it came
  // from.
  app.set_data_folder_resolver([path = data.path()] { return Result<std::filesystem::path>(path); });
  auto state = std::make_shared<ClientBridgeState>();
  auto started = BridgeServer::start(app, state);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  auto& server = **started;
  auto post = [&](std::string_view body) {
    return testkit::exchange(server.port(), testkit::request_bytes(server.port(), server.token(), body));
  };
  // A new state is not ready until told so, and the request is refused without waiting for a
  // reply.
  const Answer closed = post(kSnapshot);
  EXPECT_EQ(closed.status, 503);
  EXPECT_EQ(closed.error(), "Open Kelvo Launcher to connect Socials.");
  // Ready, but no page can be reached: the event cannot be emitted.
  state->set_ready(true);
  const Answer unreachable = post(kSnapshot);
  EXPECT_EQ(unreachable.status, 503);
  EXPECT_EQ(unreachable.error(), "Kelvo Launcher is unavailable.");
  // The failed emit must take its entry back out. If it stayed, failed requests would add up to
  // the limit on waiting ones.
  EXPECT_EQ(state->pending(), 0u);
  // The back end's own action needs no window.
  state->set_ready(false);
  EXPECT_EQ(post(R"({"action":"screenshots"})").status, 200);
  // The bridge was started on this handle, so it is stopped before the handle shuts down. The
  // server reference above is not valid after this.
  started->reset();
  app.shutdown();
}

TEST(BridgeForwarding, The33rdWaitingRequestIsRefusedAtOnceAndTheNextAfterAnAnswerIsTaken) {
  BridgeWorld bridge;
  std::mutex mutex;
  std::vector<std::string> ids;
  // Just notes the ids and answers nothing, so each forwarded request stays waiting until the test
  // completes it.
  bridge.answer_with([&](const ordered_json& event) {
    std::lock_guard lock(mutex);
    ids.push_back(event["id"].get<std::string>());
  });
  std::vector<std::future<Answer>> waiting;
  // Each post blocks until its answer comes, so each needs a thread. Without the async policy the
  // library could defer the call until get, and the 32 would not be waiting together.
  for (int i = 0; i < 32; ++i)
    waiting.push_back(std::async(std::launch::async, [&] { return bridge.post(kSnapshot, "", 20s); }));
  ASSERT_TRUE(testkit::eventually([&] { return bridge.state().pending() == 32; }));

  const auto before = std::chrono::steady_clock::now();
  const Answer refused = bridge.post(kSnapshot);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.error(), "Please try again shortly.");
  // The refusal must come at once, not after a place in a queue or the full wait for a reply.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);

  std::string first;
  {
    std::lock_guard lock(mutex);
    first = ids.front();
  }
  // One answer frees one place. The count goes from 32 to 31, and the next request brings it back
  // to 32 where the one before was refused.
  complete_client_bridge_request(bridge.state(), first, ordered_json{{"data", ordered_json::object()}});
  ASSERT_TRUE(testkit::eventually([&] { return bridge.state().pending() == 31; }));
  auto next = std::async(std::launch::async, [&] { return bridge.post(kSnapshot, "", 20s); });
  ASSERT_TRUE(testkit::eventually([&] { return bridge.state().pending() == 32; }));

  {
    std::lock_guard lock(mutex);
    // The first id is still in the list although its request is over. Answering it a second time
    // must change nothing.
    for (const auto& id : ids) complete_client_bridge_request(bridge.state(), id, ordered_json{{"data", 1}});
  }
  for (auto& w : waiting) EXPECT_EQ(w.get().status, 200);
  EXPECT_EQ(next.get().status, 200);
  EXPECT_EQ(bridge.state().pending(), 0u);
}

TEST(BridgeForwarding, AnAnswerAfterTheWaitIsDroppedAndTheClientGot503) {
  // The reply wait is far below the connection deadline, so it ends first and there is still time
  // to send a 503.
  BridgeWorld bridge(BridgeTimings{.reply_wait = 200ms, .connection_deadline = 5s});
  std::promise<std::string> id;
  // Hands the id to the test without answering. A promise takes one value, so this fits a test
  // that forwards a single request.
  bridge.answer_with([&](const ordered_json& event) { id.set_value(event["id"].get<std::string>()); });
  const auto before = std::chrono::steady_clock::now();
  const Answer answer = bridge.post(kSnapshot);
  EXPECT_EQ(answer.status, 503);
  EXPECT_EQ(answer.error(), "The launcher did not respond. Try again.");
  // Shows that the 503 came from the wait running out, not from an early refusal.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 200ms);
  EXPECT_EQ(bridge.state().pending(), 0u);
  // The late answer finds nothing waiting.
  complete_client_bridge_request(bridge.state(), id.get_future().get(), ordered_json{{"data", 1}});
  EXPECT_EQ(bridge.state().pending(), 0u);
}

TEST(BridgeForwarding, ASlowClientAndASlowWindowLoseTheConnectionAtItsDeadline) {
  // Scaled from 40 s, 15 s and 28 s: the client takes 150 ms to send, the
  // window has not answered when the connection ends at 400 ms (its wait
  // would end at 450 ms).
  BridgeWorld bridge(BridgeTimings{.reply_wait = 300ms, .connection_deadline = 400ms});
  std::promise<std::string> id;
  bridge.answer_with([&](const ordered_json& event) { id.set_value(event["id"].get<std::string>()); });
  const std::string bytes = testkit::request_bytes(bridge.port(), bridge.token(), kSnapshot);
  const auto before = std::chrono::steady_clock::now();
  RawSocket socket(bridge.port());
  // Breaks off inside the head, so the request cannot be forwarded until the rest is sent after
  // the pause.
  socket.send(bytes.substr(0, 30));
  std::this_thread::sleep_for(150ms);
  socket.send(bytes.substr(30));
  auto forwarded = id.get_future();
  ASSERT_EQ(forwarded.wait_for(2s), std::future_status::ready);
  const std::string request_id = forwarded.get();
  EXPECT_EQ(bridge.state().pending(), 1u);
  // No 503 this time: at the connection deadline the client just sees the end of the stream.
  EXPECT_TRUE(socket.closed_silently(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
  // The entry must go with its connection, although neither an answer nor the reply wait has ended
  // it.
  EXPECT_EQ(bridge.state().pending(), 0u);
  complete_client_bridge_request(bridge.state(), request_id, ordered_json{{"data", 1}});
}

// A whole, authorised request head whose body never comes.
std::string head_only(const BridgeWorld& bridge) {
  const std::string bytes = testkit::request_bytes(bridge.port(), bridge.token(), kSnapshot);
  // The 4 keeps the closing CRLF CRLF, so the head is complete and passes the gate, and the bridge
  // goes on to wait for the body.
  return bytes.substr(0, bytes.find("\r\n\r\n") + 4);
}

TEST(BridgeConnections, At64ProvenConnectionsTheNextIsClosedAtOnceAndASlotFreesWhenOneEnds) {
  BridgeWorld bridge;
  bridge.echo_window();
  // Held by pointer so that single sockets can be closed while the others stay open.
  std::vector<std::unique_ptr<RawSocket>> proven;
  for (std::size_t i = 0; i < kMaxOpenConnections; ++i) {
    proven.push_back(std::make_unique<RawSocket>(bridge.port()));
    ASSERT_TRUE(proven.back()->connected());
    proven.back()->send(head_only(bridge));
  }
  ASSERT_TRUE(testkit::eventually([&] { return bridge.server().open_connections() == kMaxOpenConnections; }));
  std::this_thread::sleep_for(100ms);  // every head has been read
  RawSocket surplus(bridge.port());
  // A complete and valid request, so the full house is the only reason for closing it. It gets no
  // status, unlike the 33rd waiting request with its 429.
  surplus.send(testkit::request_bytes(bridge.port(), bridge.token(), kSnapshot));
  EXPECT_TRUE(surplus.closed_silently(2s));
  EXPECT_EQ(bridge.server().open_connections(), kMaxOpenConnections);

  proven.front().reset();  // the client goes; its connection ends
  ASSERT_TRUE(testkit::eventually([&] { return bridge.server().open_connections() == kMaxOpenConnections - 1; }));
  EXPECT_EQ(bridge.post(kSnapshot).status, 200);
  // Closing the clients must bring the count back to 0, or slots would be lost for good.
  proven.clear();
  EXPECT_TRUE(testkit::eventually([&] { return bridge.server().open_connections() == 0; }));
}

TEST(BridgeConnections, TwoHundredHalfRequestsNeverTurnTheClientAwayAndGoAfterTheirHeadTime) {
  // The head deadline scaled from 5 s; the connection deadline stays 40 s.
  BridgeWorld bridge(BridgeTimings{.head_deadline = 1500ms});
  bridge.echo_window();
  // 40 bytes cannot hold the 64 characters of the token, so these connections have not proven
  // themselves, unlike those in the test above.
  const std::string half = head_only(bridge).substr(0, 40);
  std::vector<std::unique_ptr<RawSocket>> hostile;
  int answered = 0;
  for (int i = 0; i < 200; ++i) {
    hostile.push_back(std::make_unique<RawSocket>(bridge.port()));
    hostile.back()->send(half);
    // True for i = 19, 39 and so on up to 199, which makes ten real requests spread over the 200
    // half ones.
    if (i % 20 == 19 && bridge.post(kSnapshot).status == 200) ++answered;
  }
  EXPECT_EQ(answered, 10) << "the game's client was turned away while half requests held the slots";
  // 200 were opened against a cap of 64, so taking in the client must not work by going over the
  // cap.
  EXPECT_LE(bridge.server().open_connections(), kMaxOpenConnections);
  // The newest half request is closed once its head time is over, long
  // before the connection deadline.
  EXPECT_TRUE(hostile.back()->closed_silently(5s));
  EXPECT_TRUE(testkit::eventually([&] { return bridge.server().open_connections() == 0; }, 5s));
}

TEST(BridgeConnections, AMomentWithoutDescriptorsOnlyDelaysTheClient) {
  BridgeWorld bridge;
  bridge.echo_window();
  // The client's socket exists before the descriptors run out; connecting
  // needs none, but the server's accept does.
  kelvo::testing::DescriptorDrought drought(AF_INET);
  // Without a real shortage the rest would pass without testing anything.
  ASSERT_TRUE(drought.began());
  const int waiting = drought.socket();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(bridge.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The kernel finishes the handshake for a listening socket by itself, so this succeeds before
  // the bridge has accepted the connection.
  const bool connected = ::connect(waiting, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  // Measures processor time over one second with the connection still waiting. A loop that retried
  // the failing accept without a pause would use most of that second.
  const double spent = kelvo::testing::DescriptorDrought::cpu_seconds_over(1s);
  // Ended before the checks that can leave the test, and before the exchange, since the bridge
  // needs a descriptor to accept.
  drought.end();
  EXPECT_LT(spent, 0.3) << "the accept loop spun while no descriptor was free";

  ASSERT_TRUE(connected);
  const std::string request = testkit::request_bytes(bridge.port(), bridge.token(), kSnapshot);
  // With MSG_NOSIGNAL a connection closed by the bridge shows up as a failed send; a SIGPIPE would
  // end the whole test program.
  ASSERT_EQ(::send(waiting, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string answer;
  char chunk[4096];
  // Up to 100 waits of 100 ms, so about 10 s at most for the bridge to recover and answer.
  for (int i = 0; i < 100; ++i) {
    pollfd p{waiting, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    const auto n = ::recv(waiting, chunk, sizeof chunk, 0);
    // The answer carries "Connection: close", so a read of 0 is the normal end of it; a negative
    // result stops the loop too.
    if (n <= 0) break;
    answer.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(waiting);
  EXPECT_EQ(testkit::parse_answer(answer).status, 200) << "the bridge stopped accepting";
  // A new connection as well, to show that accepting goes on after the delayed one.
  EXPECT_EQ(bridge.post(kSnapshot).status, 200);
}

TEST(BridgeConnections, StoppingTheBridgeEndsWaitingAndIdleConnectionsAndForgetsTheirRequests) {
  BridgeWorld bridge;
  std::promise<std::string> id;
  bridge.answer_with([&](const ordered_json& event) { id.set_value(event["id"].get<std::string>()); });
  // Sends nothing, so it stands for a connection still in its head phase, next to one whose
  // request is with the window.
  RawSocket idle(bridge.port());
  RawSocket waiting(bridge.port());
  waiting.send(testkit::request_bytes(bridge.port(), bridge.token(), kSnapshot));
  auto forwarded = id.get_future();
  // The restart must come while the request is waiting, so the test first makes sure that the
  // window has it.
  ASSERT_EQ(forwarded.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(bridge.state().pending(), 1u);
  bridge.restart();
  EXPECT_TRUE(waiting.closed_silently(2s));
  EXPECT_TRUE(idle.closed_silently(2s));
  EXPECT_EQ(bridge.state().pending(), 0u);
  // A late answer of the window finds nothing and goes nowhere.
  complete_client_bridge_request(bridge.state(), forwarded.get(), ordered_json{{"data", 1}});
  // Goes to the new port with the new token, and the screenshots action needs no answer from the
  // window.
  EXPECT_EQ(bridge.post(R"({"action":"screenshots"})").status, 200);
}

TEST(BridgeAnnouncement, IsPrivateAndARestartGivesANewPortAndToken) {
  BridgeWorld bridge;
  const auto config = bridge.world().instance("kelvo-1-20-1") / "config";
  const auto file = config / "kelvo-bridge.json";
  // Compared byte for byte, with the token ahead of the url. The port and token must be those of
  // the bridge now running.
  EXPECT_EQ(testing::slurp(file),
            fmt::format(R"({{"token":"{}","url":"http://127.0.0.1:{}/api"}})", bridge.token(), bridge.port()));
  EXPECT_THAT(bridge.token(), ::testing::MatchesRegex("[0-9a-f]{64}"));
  struct stat file_stat {}, folder_stat{};
  ASSERT_EQ(::stat(file.c_str(), &file_stat), 0);
  ASSERT_EQ(::stat(config.c_str(), &folder_stat), 0);
  // The mask drops the file type bits that stat reports in the same field. The file holds the
  // token, so only its owner may read it, and 0700 closes the folder to others as well.
  EXPECT_EQ(file_stat.st_mode & 0777, 0600u);
  EXPECT_EQ(folder_stat.st_mode & 0777, 0700u);
  // The written file is the only entry, so no temporary is left over.
  EXPECT_EQ(testing::names_in(config), std::vector<std::string>{"kelvo-bridge.json"});

  const auto old_port = bridge.port();
  // A copy, since the bridge has a different token after the restart.
  const std::string old_token = bridge.token();
  bridge.restart();
  EXPECT_NE(bridge.token(), old_token);
  EXPECT_NE(bridge.port(), old_port);
  EXPECT_EQ(testing::slurp(file),
            fmt::format(R"({{"token":"{}","url":"http://127.0.0.1:{}/api"}})", bridge.token(), bridge.port()));
  // The old token at the new port: a client that still holds the earlier announcement gets 403
  // until it reads the file again.
  const Answer old = testkit::exchange(bridge.port(), testkit::request_bytes(bridge.port(), old_token,
                                                                              R"({"action":"screenshots"})"));
  EXPECT_EQ(old.status, 403);
  EXPECT_EQ(bridge.post(R"({"action":"screenshots"})").status, 200);
}

TEST(BridgeAnnouncement, AnExistingWiderConfigFolderIsNarrowed) {
  testing::AppWorld world;
  const auto config = world.instance("kelvo-1-20-1") / "config";
  std::filesystem::create_directories(config);
  // Set explicitly, because the mode of a new folder depends on the umask of the process.
  std::filesystem::permissions(config, std::filesystem::perms(0755));
  // Narrowing has to keep what is already in the folder, so this file is compared again at the
  // end.
  testing::put(config / "kelvo-client.properties", "zoom=true\n");
  auto state = std::make_shared<ClientBridgeState>();
  auto server = BridgeServer::start(world.app(), state);
  ASSERT_TRUE(server.has_value()) << server.error().message;
  struct stat folder_stat {};
  ASSERT_EQ(::stat(config.c_str(), &folder_stat), 0);
  EXPECT_EQ(folder_stat.st_mode & 0777, 0700u);
  EXPECT_EQ(testing::slurp(config / "kelvo-client.properties"), "zoom=true\n");
}

TEST(BridgeAnnouncement, LinksPlantedInTheManagedProfileAreRefusedAndNothingOutsideChanges) {
  struct Case {
    std::string name;
    std::string link;  // below the instances folder
  };
  // The link sits once at the config folder and once a level higher, where config itself would be
  // an ordinary folder inside the target. Checking the last folder alone would miss the second
  // case.
  for (const Case& c : {Case{"a linked config folder", "kelvo-1-20-1/config"},
                        Case{"a linked profile folder", "kelvo-1-20-1"}}) {
    testing::AppWorld world;
    const auto elsewhere = world.root() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    // Starts wider than the 0700 the bridge sets, so a mode change made through the link would
    // show in the check below.
    std::filesystem::permissions(elsewhere, std::filesystem::perms(0755));
    const auto link = world.data() / "instances" / c.link;
    // Makes real folders only above the link: the profile in the first case, just the instances
    // folder in the second.
    std::filesystem::create_directories(link.parent_path());
    std::filesystem::create_directory_symlink(elsewhere, link);
    auto server = BridgeServer::start(world.app(), std::make_shared<ClientBridgeState>());
    // A refused folder fails the start as a whole; no bridge runs without its announcement.
    EXPECT_FALSE(server.has_value()) << c.name;
    struct stat folder_stat {};
    ASSERT_EQ(::stat(elsewhere.c_str(), &folder_stat), 0);
    EXPECT_EQ(folder_stat.st_mode & 0777, 0755u) << c.name;
    std::error_code ec;
    // The target began empty, so each entry found, at any depth, was written through the link and
    // is reported by its path.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(elsewhere, ec))
      ADD_FAILURE() << c.name << ": written outside: " << entry.path();
  }
}

}  // namespace
}  // namespace kelvo::bridge
