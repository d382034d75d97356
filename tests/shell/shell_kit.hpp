#pragma once
// Small helpers for the shell tests: an asset table built from literal
// files, the kit's loopback HTTP request and a WebSocket client for the
// headless server, and a page-side reader of bridge messages.

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <brotli/encode.h>

#include "core/json.hpp"
#include "shell/asset_entry.hpp"
#include "support/loopback_http.hpp"

namespace kelvo::shell::testkit {

inline std::string brotli(const std::string& in) {
  size_t size = BrotliEncoderMaxCompressedSize(in.size());
  if (size == 0) size = in.size() + 64;
  std::string out(size, '\0');
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                        reinterpret_cast<const uint8_t*>(in.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// Owns the compressed bytes behind a list of entries.
struct Files {
  std::vector<std::unique_ptr<std::string>> keys, stored;
  std::vector<AssetEntry> entries;

  // `original_size` overrides the recorded size (to test a lying table);
  // `raw` stores the bytes as given instead of compressing them.
  void add(const std::string& key, const std::string& content, std::optional<std::size_t> original_size = {},
           bool raw = false) {
    keys.push_back(std::make_unique<std::string>(key));
    stored.push_back(std::make_unique<std::string>(raw ? content : brotli(content)));
    entries.push_back(AssetEntry{*keys.back(),
                                 reinterpret_cast<const unsigned char*>(stored.back()->data()),
                                 stored.back()->size(), original_size.value_or(content.size())});
  }
};

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// The loopback client of the kit, under the names these tests use.
using testing::HttpAnswer;
using testing::http_request;

inline std::string host_header(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }
inline std::string origin_of(std::uint16_t port) { return "http://127.0.0.1:" + std::to_string(port); }

// A blocking WebSocket client of the headless bridge.
class WsClient {
 public:
  // Throws beast::system_error when the handshake is refused.
  WsClient(std::uint16_t port, const std::string& target, const std::map<std::string, std::string>& headers)
      : ws_(io_) {
    net::connect(beast::get_lowest_layer(ws_), std::vector<tcp::endpoint>{
                                                   tcp::endpoint(net::ip::make_address("127.0.0.1"), port)});
    ws_.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    std::string host = "127.0.0.1:" + std::to_string(port);
    if (auto it = headers.find("Host"); it != headers.end()) host = it->second;
    ws_.handshake(host, target);
  }

  // Reads that wait longer throw, so a test waiting for an answer that never
  // comes ends.
  void set_read_timeout(std::chrono::seconds wait) {
    timeval tv{static_cast<time_t>(wait.count()), 0};
    ::setsockopt(beast::get_lowest_layer(ws_).native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void send(const std::string& text) {
    ws_.text(true);
    ws_.write(net::buffer(text));
  }
  json::Json invoke(std::uint64_t id, const std::string& cmd, const json::Json& args) {
    json::Json m = {{"kind", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}};
    send(m.dump());
    return wait_for([&](const json::Json& j) { return j["kind"] == "reply" && j["id"] == id; });
  }
  json::Json next() {
    beast::flat_buffer buffer;
    ws_.read(buffer);
    return json::Json::parse(beast::buffers_to_string(buffer.data()));
  }
  // Reads until `pred` holds; the others are kept for later reads.
  template <class Pred>
  json::Json wait_for(Pred pred) {
    for (auto it = pending_.begin(); it != pending_.end(); ++it)
      if (pred(*it)) {
        auto j = *it;
        pending_.erase(it);
        return j;
      }
    for (;;) {
      auto j = next();
      if (pred(j)) return j;
      pending_.push_back(j);
    }
  }

 private:
  net::io_context io_;
  websocket::stream<tcp::socket> ws_;
  std::vector<json::Json> pending_;
};

}  // namespace kelvo::shell::testkit
