#pragma once
// The bridge's tests speak raw bytes to the real server: a client that sends
// exactly what a test gives (in pieces, with pauses if asked) and reads until
// the server closes, and a world holding one running server whose window is
// played by a listener on the application's events.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bridge/actions.hpp"
#include "bridge/server.hpp"
#include "bridge/state.hpp"
#include "support/app_world.hpp"

namespace kelvo::bridge::testkit {

using namespace std::chrono_literals;

// One connected socket to 127.0.0.1:port, closed when it goes.
class RawSocket {
 public:
  explicit RawSocket(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawSocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  bool connected() const { return fd_ >= 0; }

  // Sends every byte; a server that already closed is no failure here.
  void send(std::string_view bytes) {
    while (!bytes.empty() && fd_ >= 0) {
      const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Ends the sending side, as a client that gives up mid-request.
  void finish_sending() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
  }
  // Everything the server sends until it closes (or `limit` passes; then
  // `timed_out` is set).
  std::string read_all(std::chrono::milliseconds limit = 10s) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + limit;
    char chunk[4096];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        return out;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) return out;  // closed, or reset
      out.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // True when the server closed without sending anything within `limit`.
  bool closed_silently(std::chrono::milliseconds limit = 10s) { return read_all(limit).empty() && !timed_out; }

  bool timed_out = false;

 private:
  int fd_ = -1;
};

// An answer as the client mod reads it; `status` 0 when the server closed
// without one.
struct Answer {
  int status = 0;
  std::string head;
  std::string body;
  nlohmann::ordered_json json() const { return nlohmann::ordered_json::parse(body, nullptr, false); }
  std::string error() const {
    auto j = json();
    return j.is_object() && j.contains("error") && j["error"].is_string() ? j["error"].get<std::string>() : "";
  }
};

inline Answer parse_answer(const std::string& bytes) {
  Answer out;
  const auto end = bytes.find("\r\n\r\n");
  if (bytes.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return out;
  out.status = std::stoi(bytes.substr(9, 3));
  out.head = bytes.substr(0, end + 4);
  out.body = bytes.substr(end + 4);
  return out;
}

inline Answer exchange(std::uint16_t port, std::string_view bytes, std::chrono::milliseconds limit = 10s) {
  RawSocket socket(port);
  EXPECT_TRUE(socket.connected());
  socket.send(bytes);
  return parse_answer(socket.read_all(limit));
}

// A well-formed request with the given body and extra header lines.
inline std::string request_bytes(std::uint16_t port, std::string_view token, std::string_view body,
                                 std::string_view extra_headers = "") {
  return fmt::format("POST /api HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAuthorization: Bearer {}\r\n"
                     "Content-Type: application/json\r\n{}Content-Length: {}\r\n\r\n{}",
                     port, token, extra_headers, body.size(), body);
}

// A world with one running bridge and its state. The window is whatever a
// test sets with `answer_with` (a listener on the application's events, which
// the server emits to); without one no page is reached at all.
class BridgeWorld {
 public:
  explicit BridgeWorld(BridgeTimings timings = {}) : state_(world_.manage(std::make_shared<ClientBridgeState>())) {
    auto started = BridgeServer::start(world_.app(), state_, timings);
    if (!started.has_value()) throw std::runtime_error(started.error().message);
    server_ = std::move(*started);
  }
  ~BridgeWorld() {
    if (listener_) world_.app().events().unlisten(*listener_);
    server_.reset();
  }

  testing::AppWorld& world() { return world_; }
  ClientBridgeState& state() { return *state_; }
  BridgeServer& server() { return *server_; }
  std::uint16_t port() const { return server_->port(); }
  const std::string& token() const { return server_->token(); }

  // Plays the window: each "kelvo-client-request" event's payload goes to
  // `fn` (on the server's thread); the window is ready from now on.
  void answer_with(std::function<void(const nlohmann::ordered_json& event)> fn) {
    if (listener_) world_.app().events().unlisten(*listener_);
    listener_ = world_.app().events().listen(std::string(kClientRequestEvent), [fn](const std::string& text) {
      fn(nlohmann::ordered_json::parse(text));
    });
    state_->set_ready(true);
  }
  // A window that answers every request at once with {"data": {"echo": event}}.
  void echo_window() {
    answer_with([this](const nlohmann::ordered_json& event) {
      nlohmann::ordered_json reply = {{"data", {{"echo", event}}}};
      complete_client_bridge_request(*state_, event["id"].get<std::string>(), reply);
    });
  }

  Answer post(std::string_view body, std::string_view extra_headers = "", std::chrono::milliseconds limit = 10s) {
    return exchange(port(), request_bytes(port(), token(), body, extra_headers), limit);
  }

  void restart(BridgeTimings timings = {}) {
    server_.reset();
    auto started = BridgeServer::start(world_.app(), state_, timings);
    if (!started.has_value()) throw std::runtime_error(started.error().message);
    server_ = std::move(*started);
  }

 private:
  testing::AppWorld world_;
  std::shared_ptr<ClientBridgeState> state_;
  std::unique_ptr<BridgeServer> server_;
  std::optional<std::uint64_t> listener_;
};

// Waits until `done` holds, at most `limit`.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

}  // namespace kelvo::bridge::testkit
