// The Discord IPC client end: frames and their limits against a raw peer,
// and the handshake, activity updates and the search for Discord against
// the scripted fake Discord.

#include "discord_presence/ipc.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/fake_discord.hpp"
#include "support/temp_dir.hpp"

namespace kelvo::discord_presence {
namespace {

using namespace std::chrono_literals;
using platform::local_ipc::Clock;
using platform::local_ipc::LocalStream;
using testing::DiscordHandshake;
using testing::DiscordReply;
using testing::FakeDiscord;

// The expected handshakes below repeat these digits as literals, so both have to change together.
constexpr std::string_view kAppId = "1234567890123456789";

// The deadline is a fixed point in time counted from this call, so it covers a whole operation,
// however many frames that reads.
WaitLimit within(Clock::duration d) {
  WaitLimit w;
  w.deadline = Clock::now() + d;
  return w;
}

// Builds the expected bytes independently of the code under test: opcode, then payload length,
// each as four bytes with the lowest first, then the payload. frame(1, "{}") starts 01 00 00 00 02
// 00 00 00. Passing `length` announces a size other than the one sent, as 65537 with no payload
// does below.
std::string frame(std::uint32_t opcode, std::string_view payload, std::optional<std::uint32_t> length = {}) {
  std::string out(8, '\0');
  const std::uint32_t n = length.value_or(static_cast<std::uint32_t>(payload.size()));
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<char>((opcode >> (8 * i)) & 0xff);
    out[4 + i] = static_cast<char>((n >> (8 * i)) & 0xff);
  }
  return out + std::string(payload);
}

// One accepted connection whose other end the test writes and reads by hand.
class RawPeer {
 public:
  RawPeer() {
    listen_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing the structure supplies the null that ends the path, since the copy below leaves it
    // out. The path therefore has to be shorter than sun_path.
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = (dir_ / "discord-ipc-0").string();
    std::memcpy(a.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listen_, 1), 0);
    // The socket must already be listening. The connection then waits in the backlog until accept4
    // takes it, which lets one thread play both ends.
    auto stream = LocalStream::open(path);
    EXPECT_TRUE(stream.has_value());
    connection_.emplace(std::move(*stream));
    peer_ = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~RawPeer() {
    ::close(peer_);
    ::close(listen_);
  }
  DiscordConnection& connection() { return *connection_; }
  // MSG_NOSIGNAL turns a write to a closed connection into a failed check; without it SIGPIPE
  // would end the whole test process.
  void send(const std::string& bytes) { ASSERT_EQ(::send(peer_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
  // Shutting down, not closing, leaves the descriptor for the destructor to close. Bytes sent
  // earlier can still be read before the end of the stream shows.
  void hang_up() { ::shutdown(peer_, SHUT_RDWR); }
  // Everything the launcher wrote so far (waits briefly for more).
  std::string received() {
    std::string out;
    char buffer[65536];
    for (;;) {
      // This is 100 ms, applied afresh to each recv. A pause that long, the end of the stream or
      // an error ends the collecting, so an empty result means that nothing arrived.
      timeval tv{0, 100'000};
      ::setsockopt(peer_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      auto n = ::recv(peer_, buffer, sizeof buffer, 0);
      if (n <= 0) return out;
      out.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  testing::TempDir dir_;
  int listen_ = -1;
  int peer_ = -1;
  // Optional because it can only be filled once the constructor has a listening socket to connect
  // to.
  std::optional<DiscordConnection> connection_;
};

std::string error_of(const IpcResult<json::Json>& r) { return r.has_value() ? "(a value)" : r.error().message; }
std::string error_of(const IpcResult<void>& r) { return r.has_value() ? "(success)" : r.error().message; }

TEST(DiscordFrames, APayloadOfExactlyTheLimitIsWrittenAndOneByteMoreIsRefusedBeforeAnyByte) {
  RawPeer peer;
  const std::string limit(65536, 'a');
  // Nobody reads the other end during this write, so all 65,544 bytes (8 of header, 65,536 of
  // payload) have to fit into the socket's buffers.
  EXPECT_TRUE(write_discord_frame(peer.connection(), Opcode::frame, limit, within(10s)).has_value());
  EXPECT_EQ(peer.received(), frame(1, limit));
  EXPECT_EQ(error_of(write_discord_frame(peer.connection(), Opcode::frame, limit + "a", within(10s))),
            "Discord frame exceeded its limit.");
  // The check above already drained the first frame, so an empty result here shows that not even a
  // header of the refused one was written.
  EXPECT_EQ(peer.received(), "");
}

TEST(DiscordFrames, AnAnnouncedPayloadOverTheLimitFailsWithoutReadingItAndTheLimitItselfIsRead) {
  RawPeer peer;
  // The two quotes count towards the payload: 65534 + 2 = 65536, exactly the limit and still valid
  // JSON.
  const std::string limit = "\"" + std::string(65534, 'b') + "\"";
  peer.send(frame(1, limit));
  auto read = read_discord_frame(peer.connection(), within(10s));
  ASSERT_TRUE(read.has_value()) << error_of(read);
  EXPECT_EQ(read->get<std::string>().size(), 65534u);

  RawPeer big;
  // Only the header is sent. A reader that waited for the payload would run into its 10 s deadline
  // and not return this sentence.
  big.send(frame(1, "", 65537));
  EXPECT_EQ(error_of(read_discord_frame(big.connection(), within(10s))), "Discord frame exceeded its limit.");
}

TEST(DiscordFrames, EachOpcodeAndBrokenStreamEndsWithItsSentence) {
  struct Case {
    std::string label;
    std::string bytes;
    bool hang_up;
    std::string sentence;
  };
  // The cuts fall inside the two parts of a frame: 5 of the 8 header bytes, and 11 bytes, which
  // are the header and 3 of the 7 payload bytes.
  const std::vector<Case> cases = {
      {"not JSON", frame(1, "{nope"), false, "Discord sent an invalid reply."},
      {"close", frame(2, R"({"code":1000})"), false, "Discord closed the connection."},
      {"handshake opcode", frame(0, "{}"), false, "Discord sent an unsupported frame."},
      {"pong opcode", frame(4, "{}"), false, "Discord sent an unsupported frame."},
      {"unknown opcode", frame(9, "{}"), false, "Discord sent an unsupported frame."},
      {"header cut short", frame(1, "{}").substr(0, 5), true, "Discord disconnected."},
      {"payload cut short", frame(1, R"({"a":1})").substr(0, 11), true, "Discord disconnected."},
  };
  for (const auto& c : cases) {
    RawPeer peer;
    peer.send(c.bytes);
    // The other cases keep the connection open, so their sentence must come from the frame itself
    // and not from the end of the stream.
    if (c.hang_up) peer.hang_up();
    EXPECT_EQ(error_of(read_discord_frame(peer.connection(), within(10s))), c.sentence) << c.label;
  }
}

TEST(DiscordFrames, PingsAreAnsweredByteForByteAndEightOfThemEndTheRead) {
  RawPeer peer;
  // The unusual spaces would be lost if the payload were parsed and written out again, so the pong
  // can only match if the bytes are passed back as they came.
  const std::string ping = "{ \"odd spacing\" : [1,2] }";
  // Both frames go out in one send, so the reader has to separate them by their announced lengths.
  // It answers the ping (3) with a pong (4) and returns only the frame after it.
  peer.send(frame(3, ping) + frame(1, R"({"evt":"READY"})"));
  auto read = read_discord_frame(peer.connection(), within(10s));
  ASSERT_TRUE(read.has_value()) << error_of(read);
  EXPECT_EQ((*read)["evt"], "READY");
  EXPECT_EQ(peer.received(), frame(4, ping));

  RawPeer pinged;
  std::string eight;
  for (int i = 0; i < 8; ++i) eight += frame(3, std::to_string(i));
  // A valid frame follows the eight pings. The error shows that the read gave up before reaching
  // it.
  pinged.send(eight + frame(1, "{}"));
  EXPECT_EQ(error_of(read_discord_frame(pinged.connection(), within(10s))), "Discord did not acknowledge the activity.");
}

TEST(DiscordFrames, AReadWaitsOnlyUntilItsDeadline) {
  RawPeer peer;
  auto read = read_discord_frame(peer.connection(), within(100ms));
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, IpcFailure::Kind::timed_out);
}

TEST(DiscordActivityUpdate, SkipsRepliesWithAnotherNonceAndFailsAfterEight) {
  RawPeer peer;
  std::thread discord([&] {
    // Collecting repeats because received() may give up before the main thread has written
    // anything. Once at least a header's 8 bytes are there, substr(8) leaves the JSON payload.
    std::string sent;
    while (sent.size() < 8) sent += peer.received();
    std::string replies;
    for (int i = 0; i < 8; ++i) replies += frame(1, R"({"cmd":"SET_ACTIVITY","nonce":"someone-else"})");
    // A ninth, matching reply would acknowledge; it must never be read.
    const auto nonce = json::Json::parse(sent.substr(8))["nonce"].get<std::string>();
    replies += frame(1, json::Json{{"cmd", "SET_ACTIVITY"}, {"nonce", nonce}}.dump());
    peer.send(replies);
  });
  EXPECT_EQ(error_of(send_discord_activity(peer.connection(), json::Json{{"details", "x"}}, 77, within(10s))),
            "Discord did not acknowledge the activity.");
  // The thread uses the peer by reference, so it has to finish before the peer is destroyed.
  discord.join();
}

TEST(DiscordActivityUpdate, ARejectionWithOurNonceFailsEvenWhenItsCmdIsSetActivity) {
  RawPeer peer;
  // The reply must carry the nonce that the update was sent with, and the sending call blocks
  // until it is answered, so a second thread has to play Discord.
  std::thread discord([&] {
    std::string sent;
    while (sent.size() < 8) sent += peer.received();
    const auto update = json::Json::parse(sent.substr(8));
    EXPECT_EQ(update["args"]["pid"], 77);
    EXPECT_EQ(update["cmd"], "SET_ACTIVITY");
    const auto nonce = update["nonce"].get<std::string>();
    // This is the shape of a version 4 UUID: the third group starts with 4 and the fourth with 8,
    // 9, a or b.
    EXPECT_THAT(nonce, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    // The cmd and the nonce are those of an acknowledgement; only "evt":"ERROR" marks this as a
    // rejection.
    peer.send(frame(1, json::Json{{"cmd", "SET_ACTIVITY"}, {"evt", "ERROR"}, {"nonce", nonce}}.dump()));
  });
  EXPECT_EQ(error_of(send_discord_activity(peer.connection(), json::Json{{"details", "x"}}, 77, within(10s))),
            "Discord rejected the activity. Check the Discord application and activity privacy settings.");
  discord.join();
}

// ---- Against the fake Discord ----------------------------------------------------

class DiscordSearch : public ::testing::Test {
 protected:
  std::string pipe(unsigned index) const { return (dir.path() / ("discord-ipc-" + std::to_string(index))).string(); }
  // The endpoints function confines the search to one path per index in the temporary directory,
  // so a Discord running on the machine is not found. It captures the fixture, which must outlive
  // the options.
  ConnectOptions options(Clock::duration handshake_limit = 3s) const {
    ConnectOptions o;
    o.application_id = std::string(kAppId);
    o.handshake_limit = handshake_limit;
    o.endpoints = [this](unsigned index) { return std::vector<std::string>{pipe(index)}; };
    return o;
  }
  testing::TempDir dir;
};

TEST_F(DiscordSearch, NoDiscordFailsAtOnce) {
  const auto began = Clock::now();
  auto found = connect_discord_ipc(options());
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().message, "Open the Discord desktop app to show your activity.");
  // Well below the 3 s handshake limit: pipes that do not exist must not cost any waiting.
  EXPECT_LT(Clock::now() - began, 1s);
}

TEST_F(DiscordSearch, AWrongHandshakeOnPipeZeroMovesOnToPipeOne) {
  FakeDiscord zero(pipe(0));
  FakeDiscord one(pipe(1));
  zero.script_handshakes({DiscordHandshake::wrong_event});
  auto found = connect_discord_ipc(options());
  ASSERT_TRUE(found.has_value()) << found.error().message;
  // The list holds exactly one handshake, so the refused pipe was not tried a second time.
  EXPECT_EQ(zero.handshakes(), std::vector<json::Json>{json::Json::parse(R"({"client_id":"1234567890123456789","v":1})")});
  EXPECT_EQ(one.connections_accepted(), 1);
  EXPECT_EQ(zero.frames().at(0).payload, R"({"client_id":"1234567890123456789","v":1})");
}

TEST_F(DiscordSearch, ASilentPipeIsGivenUpAfterTheHandshakeLimit) {
  FakeDiscord zero(pipe(0));
  // Nothing listens on pipe 1, so the search has to get past a silent pipe and then a missing one.
  FakeDiscord two(pipe(2));
  zero.script_handshakes({DiscordHandshake::silent});
  const auto began = Clock::now();
  auto found = connect_discord_ipc(options(300ms));
  ASSERT_TRUE(found.has_value()) << found.error().message;
  EXPECT_GE(Clock::now() - began, 300ms);
  EXPECT_EQ(two.connections_accepted(), 1);
  // The silent pipe was released.
  EXPECT_TRUE(zero.wait_until([&] { return zero.connections_open() == 0; }));
}

TEST_F(DiscordSearch, APingBeforeTheHandshakeReplyIsAnsweredAndEightPingsRefuseThePipe) {
  FakeDiscord zero(pipe(0));
  zero.script_handshakes({DiscordHandshake::ping_then_ready});
  auto found = connect_discord_ipc(options());
  ASSERT_TRUE(found.has_value()) << found.error().message;
  // The fake may still be taking in the pong when the connect call returns, hence the wait before
  // comparing.
  ASSERT_TRUE(zero.wait_until([&] { return zero.pongs().size() == 1; }));
  EXPECT_EQ(zero.pongs(), zero.pings());

  zero.script_handshakes({DiscordHandshake::eight_pings});
  auto refused = connect_discord_ipc(options());
  ASSERT_FALSE(refused.has_value());
  // With no other pipe to turn to, the search reports its general sentence and not the one about
  // the eight pings.
  EXPECT_EQ(refused.error().message, "Open the Discord desktop app to show your activity.");
}

TEST_F(DiscordSearch, AnInterruptionAbandonsTheSearch) {
  FakeDiscord zero(pipe(0));
  zero.script_handshakes({DiscordHandshake::silent});
  platform::local_ipc::Doorbell bell;
  std::atomic<bool> changed{false};
  // The 20 s limit is far above the 10 s checked at the end, so a quick return can only be due to
  // the interruption.
  auto o = options(20s);
  o.doorbell = &bell;
  o.interrupted = [&] { return changed.load(); };
  std::thread change([&] {
    std::this_thread::sleep_for(100ms);
    // The flag is set before the bell rings, so a search woken by the bell already finds it true.
    changed = true;
    bell.ring();
  });
  const auto began = Clock::now();
  auto found = connect_discord_ipc(o);
  // Joined before the assertions, because a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the process.
  change.join();
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().kind, IpcFailure::Kind::interrupted);
  EXPECT_LT(Clock::now() - began, 10s);
}

TEST_F(DiscordSearch, UpdatesAreAcknowledgedThroughPingsAndOtherRepliesAndEachFailureHasItsSentence) {
  FakeDiscord zero(pipe(0));
  const json::Json activity = {{"details", "In the launcher"}};
  struct Case {
    DiscordReply reply;
    std::string outcome;
  };
  const std::vector<Case> cases = {
      {DiscordReply::acknowledge, "(success)"},
      {DiscordReply::ping_then_acknowledge, "(success)"},
      {DiscordReply::other_nonce_then_acknowledge, "(success)"},
      {DiscordReply::eight_other_nonces, "Discord did not acknowledge the activity."},
      {DiscordReply::reject, "Discord rejected the activity. Check the Discord application and activity privacy settings."},
      {DiscordReply::oversized_frame, "Discord frame exceeded its limit."},
      {DiscordReply::close_frame, "Discord closed the connection."},
      {DiscordReply::hang_up, "Discord disconnected."},
  };
  for (const auto& c : cases) {
    // Each case gets its own connection, since several of the replies leave the previous one
    // closed or unusable.
    auto found = connect_discord_ipc(options());
    ASSERT_TRUE(found.has_value()) << found.error().message;
    zero.script_replies({c.reply});
    EXPECT_EQ(error_of(send_discord_activity(*found, activity, 9, within(10s))), c.outcome)
        << static_cast<int>(c.reply);
  }
  // A lost acknowledgement ends with the caller's limit.
  auto found = connect_discord_ipc(options());
  ASSERT_TRUE(found.has_value());
  zero.script_replies({DiscordReply::silent});
  auto lost = send_discord_activity(*found, activity, 9, within(200ms));
  ASSERT_FALSE(lost.has_value());
  EXPECT_EQ(lost.error().kind, IpcFailure::Kind::timed_out);
  // Covers the whole test: over all the connections, each ping the fake sent came back with the
  // same payload, in the same order.
  EXPECT_EQ(zero.pongs(), zero.pings());
}

}  // namespace
}  // namespace kelvo::discord_presence
