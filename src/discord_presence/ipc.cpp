/*
 * Speaks Discord's local IPC: builds the documents, wraps them in frames and matches the replies.
 * A connection comes from connect_discord_ipc, which has already done the handshake that must
 * precede any activity update. Handshake and update both go through write_discord_frame and
 * read_discord_frame, and failures travel up unchanged as IpcFailure. The deadline in a WaitLimit
 * is a point in time, so all writes and reads of one operation share it and answering pings does
 * not extend it.
 */
#include "discord_presence/ipc.hpp"

#include <array>

#include "core/hash.hpp"

namespace kelvo::discord_presence {

namespace {

using platform::local_ipc::IoEnd;

std::unexpected<IpcFailure> fail_with(std::string_view sentence) {
  return std::unexpected(IpcFailure{IpcFailure::Kind::error, std::string(sentence)});
}

// The failure of an I/O that did not complete.
std::unexpected<IpcFailure> io_failure(IoEnd end) {
  // Timeouts and interruptions stay separate kinds without a sentence, because connect_discord_ipc
  // goes on after the first and stops at the second. Any other unfinished end counts as a lost
  // connection.
  if (end == IoEnd::timed_out) return std::unexpected(IpcFailure{IpcFailure::Kind::timed_out, {}});
  if (end == IoEnd::interrupted) return std::unexpected(IpcFailure{IpcFailure::Kind::interrupted, {}});
  return fail_with(kDisconnected);
}

// nlohmann's plain json keeps object members in a std::map, whose order is
// the byte order of the keys.
nlohmann::json sorted_copy(const json::Json& value) {
  // Rebuilds the value recursively, so nested objects are sorted too while arrays keep their
  // order. Signed, unsigned and floating numbers are copied in their own type; a 64-bit unsigned
  // value above the signed maximum would otherwise change. Null and any kind not listed become
  // null.
  switch (value.type()) {
    case json::Json::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [key, member] : value.items()) out[key] = sorted_copy(member);
      return out;
    }
    case json::Json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& element : value) out.push_back(sorted_copy(element));
      return out;
    }
    case json::Json::value_t::string:
      return value.get_ref<const std::string&>();
    case json::Json::value_t::boolean:
      return value.get<bool>();
    case json::Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case json::Json::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case json::Json::value_t::number_float:
      return value.get<double>();
    default:
      return nullptr;
  }
}

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  // Lowest byte first, independent of the host's byte order: 300 (0x12c) is appended as 2c 01 00
  // 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint32_t get_u32(const std::uint8_t* p) {
  // Each byte is widened to unsigned 32 bits before its shift, so a high top byte never passes
  // through a signed int. The bytes 2a 00 00 00 give 42.
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// Null for a missing key and also for a reply that is no object, so callers can test any JSON
// Discord sends without checking its shape first. The pointer is valid only as long as the reply.
const json::Json* member(const json::Json& reply, std::string_view key) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find(std::string(key));
  return it == reply.end() ? nullptr : &*it;
}

bool member_is(const json::Json& reply, std::string_view key, std::string_view text) {
  const json::Json* m = member(reply, key);
  return m != nullptr && m->is_string() && m->get_ref<const std::string&>() == text;
}

}  // namespace

std::string discord_json(const json::Json& value) {
  // Indent -1 keeps the text on one line, and non-ASCII characters stay as UTF-8. The replace
  // handler substitutes invalid UTF-8 bytes, where the default handler would throw.
  return sorted_copy(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string handshake_document(std::string_view application_id) {
  json::Json doc = json::Json::object();
  doc["client_id"] = std::string(application_id);
  doc["v"] = 1;
  return discord_json(doc);
}

std::string activity_update_document(const json::Json& activity, std::uint32_t pid, std::string_view nonce) {
  json::Json args = json::Json::object();
  args["activity"] = activity;
  args["pid"] = pid;
  json::Json doc = json::Json::object();
  doc["args"] = std::move(args);
  doc["cmd"] = "SET_ACTIVITY";
  doc["nonce"] = std::string(nonce);
  std::string out;
  out.reserve(128);
  out += discord_json(doc);
  return out;
}

IpcResult<void> write_discord_frame(DiscordConnection& connection, Opcode opcode, std::string_view payload,
                                    const WaitLimit& limit) {
  // Must come before the casts below: within this limit the size fits the 32-bit length field. A
  // 3-byte payload with opcode 1 becomes 01 00 00 00, 03 00 00 00 and the three bytes, 11 in all.
  if (payload.size() > kMaxFramePayloadBytes) return fail_with(kFrameTooLarge);
  std::vector<std::uint8_t> frame;
  frame.reserve(8 + payload.size());
  put_u32(frame, static_cast<std::uint32_t>(opcode));
  put_u32(frame, static_cast<std::uint32_t>(payload.size()));
  frame.insert(frame.end(), payload.begin(), payload.end());
  if (auto end = connection.stream().write_all(frame, limit); end != IoEnd::done) return io_failure(end);
  return {};
}

IpcResult<json::Json> read_discord_frame(DiscordConnection& connection, const WaitLimit& limit) {
  for (int frames = 1;; ++frames) {
    std::array<std::uint8_t, 8> header{};
    if (auto end = connection.stream().read_exact(header, limit); end != IoEnd::done) return io_failure(end);
    const std::uint32_t opcode = get_u32(header.data());
    const std::uint32_t length = get_u32(header.data() + 4);
    // The length comes from the other side, so it is checked before it decides the size of the
    // allocation.
    if (length > kMaxFramePayloadBytes) return fail_with(kFrameTooLarge);
    std::vector<std::uint8_t> payload(length, 0);
    // The payload is read whole before the opcode is looked at, which leaves the stream at the
    // start of the next frame when a ping sends the loop round again.
    if (auto end = connection.stream().read_exact(payload, limit); end != IoEnd::done) return io_failure(end);
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());

    switch (opcode) {
      case static_cast<std::uint32_t>(Opcode::frame): {
        auto doc = json::parse(text, json::Limits{.max_bytes = kMaxFramePayloadBytes});
        if (!doc.has_value()) return fail_with(kInvalidReply);
        return doc->json();
      }
      case static_cast<std::uint32_t>(Opcode::close):
        return fail_with(kClosedConnection);
      case static_cast<std::uint32_t>(Opcode::ping): {
        auto pong = write_discord_frame(connection, Opcode::pong, text, limit);
        if (!pong.has_value()) return std::unexpected(pong.error());
        // Tested after the pong is written, so the eighth ping is still answered before the read
        // gives up. Seven pings followed by a data frame succeed.
        if (frames >= kMaxFramesPerRead) return fail_with(kNotAcknowledged);
        continue;
      }
      default:
        return fail_with(kUnsupportedFrame);
    }
  }
}

IpcResult<void> send_discord_handshake(DiscordConnection& connection, std::string_view application_id,
                                       const WaitLimit& limit) {
  auto written = write_discord_frame(connection, Opcode::handshake, handshake_document(application_id), limit);
  if (!written.has_value()) return written;
  auto reply = read_discord_frame(connection, limit);
  if (!reply.has_value()) return std::unexpected(reply.error());
  if (!member_is(*reply, "evt", "READY")) return fail_with(kNotAccepted);
  return {};
}

IpcResult<void> send_discord_activity(DiscordConnection& connection, const json::Json& activity,
                                      std::uint32_t pid, const WaitLimit& limit) {
  // The nonce is what ties a reply to this update, so each call needs a new one; a late reply to
  // an earlier update then fails the comparison below.
  const std::string nonce = hash::uuid_v4();
  auto written =
      write_discord_frame(connection, Opcode::frame, activity_update_document(activity, pid, nonce), limit);
  if (!written.has_value()) return written;
  for (int replies = 0; replies < kMaxRepliesPerUpdate; ++replies) {
    auto reply = read_discord_frame(connection, limit);
    if (!reply.has_value()) return std::unexpected(reply.error());
    // Events and replies to anything else carry another nonce or none.
    if (!member_is(*reply, "nonce", nonce)) continue;
    // The error test comes before the command test, so a reply that carries both "ERROR" and
    // "SET_ACTIVITY" counts as a rejection. A reply with the right nonce but neither uses up one
    // of the attempts.
    if (member_is(*reply, "evt", "ERROR")) return fail_with(kActivityRejected);
    if (member_is(*reply, "cmd", "SET_ACTIVITY")) return {};
  }
  return fail_with(kNotAcknowledged);
}

IpcResult<DiscordConnection> connect_discord_ipc(const ConnectOptions& options) {
  // An unset callback means the search is never interrupted; calling an empty std::function would
  // throw. The endpoints callback is guarded the same way, and without it the search ends with the
  // sentence after the loops.
  const auto interrupted = [&] { return options.interrupted && options.interrupted(); };
  for (unsigned index = 0; index < kPipeCount; ++index) {
    const auto endpoints = options.endpoints ? options.endpoints(index) : std::vector<std::string>{};
    for (const auto& endpoint : endpoints) {
      if (interrupted()) return std::unexpected(IpcFailure{IpcFailure::Kind::interrupted, {}});
      auto stream = platform::local_ipc::LocalStream::open(endpoint);
      if (!stream.has_value()) continue;
      DiscordConnection connection(std::move(*stream));
      WaitLimit limit;
      // Set anew for each endpoint, so one that stays silent uses up only its own limit and not
      // that of the next.
      limit.deadline = std::chrono::steady_clock::now() + options.handshake_limit;
      limit.doorbell = options.doorbell;
      limit.interrupted = options.interrupted;
      auto handshake = send_discord_handshake(connection, options.application_id, limit);
      if (handshake.has_value()) return connection;
      // Only the caller's interruption ends the search here. A timed-out handshake is also
      // abandoned, but it falls through, and the connection is released at the end of this pass.
      if (handshake.error().kind == IpcFailure::Kind::interrupted) return std::unexpected(handshake.error());
      // Refused, broken or silent: the next endpoint.
    }
  }
  return fail_with(kOpenDiscord);
}

}  // namespace kelvo::discord_presence
