#pragma once
// The client end of the Discord desktop client's local IPC: finding an
// endpoint that answers, the handshake that names the launcher's Discord
// application, the activity update with its acknowledgement, and the frames
// underneath. The presence loop owns the one connection; everything here
// works on a connection handed in and holds no state of its own.
//
// A frame, both ways: opcode (4 bytes, little-endian), payload length
// (4 bytes, little-endian), then the payload, UTF-8 JSON text of at most
// 65,536 bytes:
//   01 00 00 00 | 2a 00 00 00 | {"cmd":"SET_ACTIVITY","evt":null,"nonce":"…"}
// What we write is compact JSON with every object's members in ascending
// byte order of their keys.
//
// Every operation waits within the `WaitLimit` it is given and ends with
// success, one of the sentences below, or as abandoned (the deadline passed
// or the caller's interruption came first). A connection on which an
// operation failed or was abandoned is released and never used again.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "platform/local_ipc.hpp"

namespace kelvo::discord_presence {

using platform::local_ipc::WaitLimit;

inline constexpr std::size_t kMaxFramePayloadBytes = 65536;
// Frames read by one read (pings answered on the way), and replies read by
// one activity update while looking for its acknowledgement.
inline constexpr int kMaxFramesPerRead = 8;
inline constexpr int kMaxRepliesPerUpdate = 8;
inline constexpr unsigned kPipeCount = 10;

enum class Opcode : std::uint32_t { handshake = 0, frame = 1, close = 2, ping = 3, pong = 4 };

inline constexpr std::string_view kFrameTooLarge = "Discord frame exceeded its limit.";
inline constexpr std::string_view kDisconnected = "Discord disconnected.";
inline constexpr std::string_view kInvalidReply = "Discord sent an invalid reply.";
inline constexpr std::string_view kClosedConnection = "Discord closed the connection.";
inline constexpr std::string_view kUnsupportedFrame = "Discord sent an unsupported frame.";
inline constexpr std::string_view kNotAcknowledged = "Discord did not acknowledge the activity.";
inline constexpr std::string_view kNotAccepted = "Discord did not accept the Kelvo application.";
inline constexpr std::string_view kActivityRejected =
    "Discord rejected the activity. Check the Discord application and activity privacy settings.";
inline constexpr std::string_view kOpenDiscord = "Open the Discord desktop app to show your activity.";

// How an operation failed: with a sentence, or abandoned without one.
struct IpcFailure {
  enum class Kind { error, timed_out, interrupted };
  Kind kind = Kind::error;
  std::string message;  // for `error` only

  bool abandoned() const { return kind != Kind::error; }
};
template <class T>
using IpcResult = std::expected<T, IpcFailure>;

// One open client end of a Discord endpoint, owned by one task.
class DiscordConnection {
 public:
  explicit DiscordConnection(platform::local_ipc::LocalStream stream) : stream_(std::move(stream)) {}
  platform::local_ipc::LocalStream& stream() { return stream_; }

 private:
  platform::local_ipc::LocalStream stream_;
};

// Compact JSON with the members of every object in ascending byte order.
std::string discord_json(const json::Json& value);

// {"client_id":"<application id>","v":1}
std::string handshake_document(std::string_view application_id);
// {"args":{"activity":<activity or null>,"pid":<pid>},"cmd":"SET_ACTIVITY","nonce":"<nonce>"}
std::string activity_update_document(const json::Json& activity, std::uint32_t pid, std::string_view nonce);

// Writes one frame as a single buffer. Over 65,536 payload bytes: "Discord
// frame exceeded its limit." before anything is written; a write error, a
// write that takes nothing or a closed stream: "Discord disconnected.".
IpcResult<void> write_discord_frame(DiscordConnection& connection, Opcode opcode, std::string_view payload,
                                    const WaitLimit& limit);

// The JSON value of the next opcode-1 frame, answering pings (opcode 3) with
// a pong of the same bytes on the way, at most 8 frames in all. A length
// over 65,536 fails without reading the payload; the other sentences:
// disconnected, invalid reply (not JSON), closed (opcode 2), unsupported
// frame (any other opcode), not acknowledged (8 pings).
IpcResult<json::Json> read_discord_frame(DiscordConnection& connection, const WaitLimit& limit);

// Sends the handshake and reads one reply: an object whose "evt" is "READY",
// else "Discord did not accept the Kelvo application.".
IpcResult<void> send_discord_handshake(DiscordConnection& connection, std::string_view application_id,
                                       const WaitLimit& limit);

// Sends `activity` (JSON null clears it) with a fresh nonce and reads up to
// 8 replies for the one carrying that nonce: "evt" "ERROR" is a rejection,
// "cmd" "SET_ACTIVITY" the acknowledgement; other replies are skipped, and
// after 8 of them "Discord did not acknowledge the activity.".
IpcResult<void> send_discord_activity(DiscordConnection& connection, const json::Json& activity,
                                      std::uint32_t pid, const WaitLimit& limit);

struct ConnectOptions {
  std::string application_id;
  // Each handshake's limit, counted from the moment its endpoint opened.
  std::chrono::steady_clock::duration handshake_limit = std::chrono::seconds(3);
  // The endpoints of pipe `index`, in the order to try.
  std::function<std::vector<std::string>(unsigned index)> endpoints;
  // The caller's interruption (and its doorbell): the search is abandoned.
  const platform::local_ipc::Doorbell* doorbell = nullptr;
  std::function<bool()> interrupted;
};

// Tries pipes 0 to 9, each of their endpoints in order: the first that opens
// and completes the handshake within its limit is the connection. A failed
// handshake's sentence is dropped; after the last endpoint: "Open the
// Discord desktop app to show your activity.". An interruption abandons the
// search (an endpoint it had opened is released).
IpcResult<DiscordConnection> connect_discord_ipc(const ConnectOptions& options);

}  // namespace kelvo::discord_presence
