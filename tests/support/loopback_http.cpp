/*
 * Makes one blocking HTTP/1.1 exchange on a fresh connection and copies the parsed reply into an
 * HttpAnswer. try_http_request does the work and turns a failed connect, write or read into
 * nullopt; http_request calls it and throws instead.
 */
#include "support/loopback_http.hpp"

#include <stdexcept>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "core/text.hpp"

namespace kelvo::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

std::optional<HttpAnswer> try_http_request(std::uint16_t port, bhttp::verb method, const std::string& target,
                                           const std::map<std::string, std::string>& headers) {
  net::io_context io;
  net::ip::tcp::socket socket(io);
  beast::error_code ec;
  socket.connect({net::ip::make_address("127.0.0.1"), port}, ec);
  if (ec) return std::nullopt;
  bhttp::request<bhttp::string_body> req{method, target, 11};
  for (const auto& [k, v] : headers) req.set(k, v);
  req.prepare_payload();
  bhttp::write(socket, req, ec);
  if (ec) return std::nullopt;
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // A HEAD answer may announce a Content-Length yet has no body; without this the read would wait
  // for bytes that never come.
  if (method == bhttp::verb::head) parser.skip(true);
  bhttp::read(socket, buffer, parser, ec);
  if (ec) return std::nullopt;
  auto res = parser.release();
  HttpAnswer out;
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    // Lower-casing gives lookups one spelling whatever the server sent. A header that comes twice
    // keeps only its last value, as each assignment overwrites.
    out.headers[text::ascii_lower(f.name_string())] = std::string(f.value());
  }
  out.body = res.body();
  socket.shutdown(net::ip::tcp::socket::shutdown_both, ec);
  return out;
}

HttpAnswer http_request(std::uint16_t port, bhttp::verb method, const std::string& target,
                        const std::map<std::string, std::string>& headers) {
  auto answer = try_http_request(port, method, target, headers);
  if (!answer.has_value())
    throw std::runtime_error("no answer from 127.0.0.1:" + std::to_string(port) + " for " + target);
  return std::move(*answer);
}

}  // namespace kelvo::testing
