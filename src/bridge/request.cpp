/*
 * The text side of the bridge's HTTP exchange, free of sockets and of state between calls. A
 * caller feeds its growing buffer to `scan_header_block` until the block is complete, decodes it,
 * checks request line and headers, and takes the body length from `find_content_length`. It then
 * repeats `scan_body` until the body is there, hands that to `parse_api_request`, and sends what
 * `format_bridge_response` builds.
 */
#include "bridge/request.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/hash.hpp"
#include "core/text.hpp"

namespace kelvo::bridge {

namespace {

constexpr std::string_view kHeaderEnd = "\r\n\r\n";

// Lines split at LF, one trailing CR removed from each.
std::vector<std::string_view> header_lines(std::string_view decoded) {
  // The lines are views into `decoded`, so that text must outlive them and the headers split from
  // them.
  std::vector<std::string_view> lines = text::split(decoded, "\n");
  for (auto& line : lines)
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return lines;
}

struct HeaderLine {
  std::string_view name;   // before the first colon, untrimmed
  std::string_view value;  // after it, trimmed
};
std::optional<HeaderLine> split_header(std::string_view line) {
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return HeaderLine{line.substr(0, colon), text::trim(line.substr(colon + 1))};
}

// Accepts decimal digits with at most one leading plus; a minus sign, inner space or empty value
// gives no length.
std::optional<std::uint64_t> read_length(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t out = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap unnoticed. With `out` at
    // 1844674407370955161, digit 5 still fits and reaches the 64-bit maximum, while digit 6 is
    // refused.
    if (out > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    out = out * 10 + digit;
  }
  return out;
}

}  // namespace

// Answers the offset just past the blank line, where the body starts: "A\r\n\r\nB" gives 5.
std::optional<std::size_t> find_header_end(std::string_view buffer) {
  if (buffer.size() < kHeaderEnd.size()) return std::nullopt;
  const auto at = buffer.find(kHeaderEnd);
  if (at == std::string_view::npos) return std::nullopt;
  return at + kHeaderEnd.size();
}

// With the end found, only the block itself is measured, so body bytes that arrived in the same
// read do not count against the limit. Without it the whole buffer is, which stops a header that
// never ends from growing the buffer. A block of exactly the limit passes.
HeaderScan scan_header_block(std::string_view buffer) {
  if (auto end = find_header_end(buffer)) {
    if (*end > kMaxHeaderBlockBytes) return {HeaderProgress::too_large, 0};
    return {HeaderProgress::complete, *end};
  }
  if (buffer.size() > kMaxHeaderBlockBytes) return {HeaderProgress::too_large, 0};
  return {HeaderProgress::need_more, 0};
}

// The cap comes first, so too many received bytes are refused even when the announced length is
// reached. Bytes beyond `content_length` but within the cap still count as complete; a length of 0
// completes at once.
BodyProgress scan_body(std::size_t after_header, std::size_t content_length) {
  if (after_header > kMaxBytesAfterHeader) return BodyProgress::too_large;
  if (after_header < content_length) return BodyProgress::need_more;
  return BodyProgress::complete;
}

// Decoding may change the length where bytes are not valid UTF-8, so offsets from
// `scan_header_block` belong to the raw buffer, not to this text.
std::string decode_header_block(std::string_view block) { return text::lossy_utf8(block); }

bool check_bridge_request_line(std::string_view decoded) {
  return decoded.size() >= kRequestLine.size() && decoded.substr(0, kRequestLine.size()) == kRequestLine;
}

// Needs both the exact host with port and the bearer token. A repeated host or authorization line
// overwrites the earlier verdict, so the last one counts, whereas an origin line anywhere refuses
// at once.
bool check_bridge_request_headers(std::string_view decoded, std::string_view token, std::uint16_t port) {
  const std::string expected_host = fmt::format("127.0.0.1:{}", port);
  const std::string expected_authorization = fmt::format("Bearer {}", token);
  bool host = false;
  bool authorized = false;
  const auto lines = header_lines(decoded);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto header = split_header(lines[i]);
    if (!header) continue;
    if (text::ascii_iequals(header->name, "host")) {
      host = hash::constant_time_equal(header->value, expected_host);
    } else if (text::ascii_iequals(header->name, "authorization")) {
      authorized = hash::constant_time_equal(header->value, expected_authorization);
    } else if (text::ascii_iequals(header->name, "origin")) {
      // A page in a browser always sends an origin; the client mod never does.
      return false;
    }
  }
  return host && authorized;
}

std::optional<std::uint64_t> find_content_length(std::string_view decoded) {
  for (std::string_view line : header_lines(decoded)) {
    auto header = split_header(line);
    if (!header || !text::ascii_iequals(header->name, "content-length")) continue;
    // The first readable length wins; an unreadable one is passed over, so "abc" followed by "5"
    // gives 5.
    if (auto length = read_length(header->value)) return length;
  }
  return std::nullopt;
}

Result<ApiRequest> parse_api_request(std::string_view body) {
  auto doc = json::parse(body, json::Limits{kMaxContentLength, json::kDefaultMaxDepth});
  if (!doc.has_value()) return fail(doc.error());
  KELVO_ASSIGN_OR_RETURN(auto record, doc->root().as_record_of({"action", "payload"}));
  ApiRequest out;
  KELVO_ASSIGN_OR_RETURN(out.action, record.req_string("action"));
  // Absent and null payloads end up alike; whether the action exists and the payload is an object
  // is left to `decide_bridge_action`.
  if (auto payload = record.opt("payload")) out.payload = payload->to_json();
  else out.payload = nullptr;
  return out;
}

// Rebuilds the value with object members in byte order of their names at every depth, while arrays
// keep their order: {"b":1,"a":{"d":2,"c":3}} becomes {"a":{"c":3,"d":2},"b":1}. The pointers
// gathered on the way refer into `value`, which stays unchanged meanwhile.
json::Json sort_members(const json::Json& value) {
  if (value.is_array()) {
    json::Json out = json::Json::array();
    for (const auto& item : value) out.push_back(sort_members(item));
    return out;
  }
  if (!value.is_object()) return value;
  std::vector<std::pair<std::string, const json::Json*>> members;
  for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Json out = json::Json::object();
  for (const auto& [name, member] : members) out[name] = sort_members(*member);
  return out;
}

std::string format_bridge_response(int status, const json::Json& body) {
  const std::string text = json::to_compact(sort_members(body));
  // Content-Length counts bytes of the finished text, so the body must be serialized first:
  // {"error":"No"} gives 14. The reason phrase is the same for every status; the number carries
  // the meaning.
  return fmt::format(
      "HTTP/1.1 {} Response\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
      "Connection: close\r\nCache-Control: no-store\r\n\r\n{}",
      status, text.size(), text);
}

}  // namespace kelvo::bridge
