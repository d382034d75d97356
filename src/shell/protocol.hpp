#pragma once
// The page bridge's wire protocol, the same in the window and in headless
// mode. The page sends one kind of message:
//   {"kind":"invoke","id":N,"cmd":"name","args":{...}}
// where `cmd` is a back-end command or a shell command key
// ("plugin:window|minimize"). The shell sends three:
//   {"kind":"reply","id":N,"ok":true|false,"value":...}
//   {"kind":"event","id":L,"event":"name","payload":...}   (L: listener id)
//   {"kind":"channel","channel":C,"index":I,"message":...} or
//   {"kind":"channel","channel":C,"index":I,"end":true}
// Messages are single JSON texts; the reader is strict (exact types, no
// unknown or repeated members, size cap).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace kelvo::shell {

inline constexpr std::size_t kMaxPageMessageBytes = 64u * 1024u * 1024u;
// Ids travel as JavaScript numbers: keep them exact.
inline constexpr std::uint64_t kMaxSafeInteger = (1ull << 53) - 1;

// Names and texts of the page quoted in a sentence are cut to this many
// bytes, so an answer never echoes a huge name back.
inline constexpr std::size_t kMaxQuotedBytes = 64;
// `text` as it is when short, else its first `max_bytes` (on a character
// boundary) and "…".
std::string cut_for_message(std::string_view text, std::size_t max_bytes = kMaxQuotedBytes);

struct InvokeRequest {
  std::uint64_t id = 0;
  std::string cmd;
  json::Value args;  // always an object
};

struct ParseFailure {
  std::optional<std::uint64_t> id;  // set when the id could be read: answer it
  std::string message;
};

// Reads one page message strictly.
std::expected<InvokeRequest, ParseFailure> parse_page_message(std::string_view text);

std::string reply_message(std::uint64_t id, bool ok, const json::Json& value);
// `payload_json` is the event's serialised payload, embedded as it is.
std::string event_message(std::uint64_t listener_id, std::string_view event,
                          std::string_view payload_json);
// `message` null marks the end.
std::string channel_message(std::uint64_t channel, std::uint64_t index, const json::Json* message);

}  // namespace kelvo::shell
