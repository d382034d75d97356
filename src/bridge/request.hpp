#pragma once
// The bridge's own reading of one request and writing of one answer. It is
// deliberately narrower than a general HTTP parser: one request line, the
// header block up to the first CRLF CRLF, a body of exactly Content-Length
// bytes, and nothing else (no chunked bodies, no folded headers, no
// keep-alive). Every check here is a pure function of the bytes received so
// far, so the server's connection code only moves bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace kelvo::bridge {

// Limits of one connection.
inline constexpr std::size_t kReadChunkBytes = 2048;
inline constexpr std::size_t kMaxHeaderBlockBytes = 8192;   // the empty line included
inline constexpr std::size_t kMaxContentLength = 16384;
inline constexpr std::size_t kMaxBytesAfterHeader = 16384;

inline constexpr std::string_view kRequestLine = "POST /api HTTP/1.1\r\n";

// Where the header block of `buffer` ends (just after the first CRLF CRLF),
// or nothing while none has arrived.
std::optional<std::size_t> find_header_end(std::string_view buffer);

// What the bytes received so far call for.
enum class HeaderProgress { need_more, complete, too_large };
struct HeaderScan {
  HeaderProgress progress = HeaderProgress::need_more;
  std::size_t end = 0;  // with `complete`: the length of the header block
};
// A header block that ends after byte 8,192, or no end in more than 8,192
// bytes, is too large.
HeaderScan scan_header_block(std::string_view buffer);

// The body once `after_header` bytes followed the header block: more than
// 16,384 of them is too large (even when the announced length is smaller
// and already reached), fewer than `content_length` needs more.
enum class BodyProgress { need_more, complete, too_large };
BodyProgress scan_body(std::size_t after_header, std::size_t content_length);

// The header block as text: invalid UTF-8 replaced by U+FFFD.
std::string decode_header_block(std::string_view block);

// The gate: the request line is exactly "POST /api HTTP/1.1", the last Host
// line is "127.0.0.1:<port>", the last Authorization line is "Bearer
// <token>", and no Origin line appears. Header names are matched in any
// ASCII case; values are trimmed; host and token are compared in constant
// time.
bool check_bridge_request_line(std::string_view decoded);
bool check_bridge_request_headers(std::string_view decoded, std::string_view token, std::uint16_t port);

// The first Content-Length line whose trimmed value is an unsigned decimal
// (one leading "+" allowed) that fits 64 bits; lines that are not are passed
// over. The request line takes part too.
std::optional<std::uint64_t> find_content_length(std::string_view decoded);

// The JSON body of a request: `action` (text) and `payload` (any value;
// null when absent). Other members are ignored.
struct ApiRequest {
  std::string action;
  json::Json payload;
};
// Strictly: one JSON object and nothing after it; a repeated `action` or
// `payload` is refused.
Result<ApiRequest> parse_api_request(std::string_view body);

// The whole answer: the fixed head and the JSON body written compactly with
// the members of every object in ascending order.
std::string format_bridge_response(int status, const json::Json& body);
// `value` with every object's members sorted by name (bytewise).
json::Json sort_members(const json::Json& value);

}  // namespace kelvo::bridge
