#pragma once
// A fake Discord desktop client: a Unix stream socket speaking Discord's
// local IPC frames, scripted per connection and per update, recording what
// it received. It listens at one path (discord-ipc-N inside a temporary
// XDG_RUNTIME_DIR); `stop` is Discord quitting (the socket and every
// connection go), `start` is it coming back.
//
// Scripts are queues: the next connection takes the next handshake script,
// the next activity update the next reply script; an empty queue answers
// READY and acknowledges.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"

namespace kelvo::testing {

enum class DiscordHandshake {
  ready,            // {"evt":"READY",…}
  wrong_event,      // an object whose evt is not READY
  silent,           // reads the handshake and never answers
  ping_then_ready,  // a ping first (its pong is recorded), then READY
  eight_pings,      // eight pings and nothing else
  hang_up,          // closes the connection at once
};

enum class DiscordReply {
  acknowledge,                   // {"cmd":"SET_ACTIVITY","nonce":<nonce>,…}
  silent,                        // the acknowledgement is lost
  reject,                        // evt "ERROR" with the update's nonce (and cmd SET_ACTIVITY)
  ping_then_acknowledge,         // a ping, then the acknowledgement
  other_nonce_then_acknowledge,  // a reply to something else, then the acknowledgement
  eight_other_nonces,            // eight replies to something else (a ninth would acknowledge)
  oversized_frame,               // announces a 65,537-byte payload and sends none
  close_frame,                   // opcode 2, then closes
  hang_up,                       // closes the connection
};

struct DiscordFrameSeen {
  int connection = 0;  // 1 for the first connection accepted, …
  std::uint32_t opcode = 0;
  std::string payload;  // exactly as received
};

class FakeDiscord {
 public:
  // Listens at `socket` at once (its folder is created).
  explicit FakeDiscord(std::filesystem::path socket);
  ~FakeDiscord();
  FakeDiscord(const FakeDiscord&) = delete;
  FakeDiscord& operator=(const FakeDiscord&) = delete;

  const std::filesystem::path& socket() const { return socket_; }
  // Discord starts again at the same path (nothing when it listens).
  void start();
  // Discord quits: the listener, the socket file and every connection go.
  void stop();
  bool listening() const;

  void script_handshakes(std::vector<DiscordHandshake> scripts);
  void script_replies(std::vector<DiscordReply> scripts);

  // What it saw, in order.
  std::vector<DiscordFrameSeen> frames() const;
  // The `args.activity` of every SET_ACTIVITY received (null for a clearing).
  std::vector<json::Json> activities() const;
  // Those of them it acknowledged.
  std::vector<json::Json> acknowledged() const;
  // The handshake documents received.
  std::vector<json::Json> handshakes() const;
  // The payloads of the pings it sent and of the pongs it received.
  std::vector<std::string> pings() const;
  std::vector<std::string> pongs() const;
  int connections_accepted() const;
  int connections_open() const;

  // Waits until `ready()` holds (asked again after every change); false
  // after `timeout`.
  bool wait_until(const std::function<bool()>& ready,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // The `details` of the last acknowledged activity ("" when none or null).
  std::string last_details() const;
  std::string last_state() const;

 private:
  struct Connection;
  void accept_loop();
  void serve(std::shared_ptr<Connection> connection);
  void record(DiscordFrameSeen frame);
  void changed() const;
  DiscordHandshake next_handshake();
  DiscordReply next_reply();

  std::filesystem::path socket_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<DiscordHandshake> handshake_scripts_;
  std::deque<DiscordReply> reply_scripts_;
  std::vector<DiscordFrameSeen> frames_;
  std::vector<json::Json> acknowledged_;
  std::vector<std::string> pings_;
  int accepted_ = 0;
  int open_ = 0;
  int ping_counter_ = 0;

  // The listener of the current run, and its connections.
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::thread acceptor_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> servers_;
};

}  // namespace kelvo::testing
