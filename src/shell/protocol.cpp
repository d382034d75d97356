/*
 * Turns the text a page sends into a checked InvokeRequest and builds the texts sent back to it.
 * parse_page_message works from the outside in: size and syntax, then the id, then member names,
 * kind, command and arguments, stopping at the first fault and returning it with the id if one was
 * read. The builders for replies, events and channels share one serialiser and keep no state
 * between calls.
 */
#include "shell/protocol.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"

namespace kelvo::shell {

namespace {
std::unexpected<ParseFailure> bad(std::optional<std::uint64_t> id, std::string message) {
  return std::unexpected<ParseFailure>(ParseFailure{id, std::move(message)});
}

// The `replace` handler puts U+FFFD in place of invalid UTF-8; with the library's default handler,
// dump would throw and no message would be sent.
std::string dump(const json::Json& j) {
  return j.dump(-1, ' ', false, json::Json::error_handler_t::replace);
}
}  // namespace

std::string cut_for_message(std::string_view text, std::size_t max_bytes) {
  return text::shorten_for_quote(text, max_bytes);
}

std::expected<InvokeRequest, ParseFailure> parse_page_message(std::string_view text) {
  json::Limits limits;
  limits.max_bytes = kMaxPageMessageBytes;
  auto doc = json::parse(text, limits);
  if (!doc.has_value())
    // The parser's text may quote what it last read: cut it like a name.
    return bad(std::nullopt,
               fmt::format("The bridge message is not valid JSON: {}", cut_for_message(doc.error().message, 200)));
  auto root = doc->root();
  if (!root.is_object()) return bad(std::nullopt, "The bridge message must be a JSON object.");

  // The id is read first, and from the plain members, so that every other
  // fault of a message with an unambiguous id gets its answer.
  const auto repeated = root.repeated_names();
  // Stays empty when `id` is absent, repeated, not a whole number or above kMaxSafeInteger.
  std::optional<std::uint64_t> id;
  if (std::find(repeated.begin(), repeated.end(), "id") == repeated.end()) {
    if (auto members = root.as_map(); members.has_value())
      for (const auto& [name, value] : *members)
        if (name == "id")
          if (auto v = value.as_u64(); v.has_value() && *v <= kMaxSafeInteger) id = *v;
  }
  if (!repeated.empty())
    return bad(id, fmt::format("The bridge message repeats the member `{}`.", cut_for_message(repeated.front())));
  auto rec = root.as_record();
  if (!rec.has_value()) return bad(id, "The bridge message is malformed.");

  for (const auto& k : rec->member_names()) {
    if (k != "kind" && k != "id" && k != "cmd" && k != "args")
      return bad(id, fmt::format("The bridge message has an unknown member `{}`.", cut_for_message(k)));
  }
  auto kind = rec->req_string("kind");
  if (!kind.has_value()) return bad(id, "The bridge message needs a text `kind`.");
  if (*kind != "invoke")
    return bad(id, fmt::format("The bridge message kind `{}` is unknown.", cut_for_message(*kind)));
  // Tested only after the member names and the kind, so those faults are reported first; below
  // this point `*id` may be read.
  if (!id.has_value())
    return bad(std::nullopt, "The bridge message needs an `id` that is a whole number up to 2^53-1.");
  auto cmd = rec->req_string("cmd");
  // The length counts bytes: 256 pass, 257 are refused.
  if (!cmd.has_value() || cmd->empty() || cmd->size() > 256)
    return bad(id, "The bridge message needs a command name in `cmd`.");

  // Starting from an empty object keeps `args` an object when the message has none. `cmd` is moved
  // from here and must not be read below.
  InvokeRequest out{*id, std::move(*cmd), json::parse("{}")->root()};
  if (rec->contains("args")) {
    auto args = rec->req("args");
    if (!args.has_value() || !args->is_object())
      return bad(id, "The command arguments must be a JSON object.");
    out.args = *args;
  }
  return out;
}

std::string reply_message(std::uint64_t id, bool ok, const json::Json& value) {
  json::Json j = json::Json::object();
  j["kind"] = "reply";
  j["id"] = id;
  j["ok"] = ok;
  j["value"] = value;
  return dump(j);
}

std::string event_message(std::uint64_t listener_id, std::string_view event,
                          std::string_view payload_json) {
  // The head is serialised as a complete object and then reopened: for the payload `5` its last
  // `}` is removed and `,"payload":5}` added. The payload is not parsed here, so the caller must
  // pass one complete JSON text; an empty one becomes `null`.
  json::Json head = json::Json::object();
  head["kind"] = "event";
  head["id"] = listener_id;
  head["event"] = std::string(event);
  std::string out = dump(head);
  // Append the payload as it was serialised once by the event bus.
  out.pop_back();
  out += ",\"payload\":";
  out += payload_json.empty() ? std::string_view("null") : payload_json;
  out += '}';
  return out;
}

std::string channel_message(std::uint64_t channel, std::uint64_t index, const json::Json* message) {
  json::Json j = json::Json::object();
  j["kind"] = "channel";
  j["channel"] = channel;
  j["index"] = index;
  // A pointer to a JSON null is still a message and is sent as `"message":null`; only a null
  // pointer sends `end`.
  if (message != nullptr) j["message"] = *message;
  else j["end"] = true;
  return dump(j);
}

}  // namespace kelvo::shell
