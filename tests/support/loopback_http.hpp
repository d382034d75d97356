#pragma once
// A plain HTTP/1.1 client for servers the tests run on loopback (the headless
// server, the sign-in callback): one request to 127.0.0.1, headers sent
// exactly as given, the whole answer read back.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <boost/beast/http/verb.hpp>

namespace kelvo::testing {

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// One request to 127.0.0.1:`port`; `headers` are sent as given ("Host" too:
// none is added). Nothing when the port refuses the connection or closes it
// without an answer.
std::optional<HttpAnswer> try_http_request(std::uint16_t port, boost::beast::http::verb method,
                                           const std::string& target,
                                           const std::map<std::string, std::string>& headers = {});
// The same for a server that must answer: throws std::runtime_error when it
// does not.
HttpAnswer http_request(std::uint16_t port, boost::beast::http::verb method, const std::string& target,
                        const std::map<std::string, std::string>& headers = {});

}  // namespace kelvo::testing
