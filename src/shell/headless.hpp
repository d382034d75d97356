#pragma once
// Headless mode: the embedded UI, the asset protocol and the page bridge
// (over a WebSocket) served on 127.0.0.1 for a browser, where no display
// exists and for the browser tests. Every request must name the loopback
// host with the server's port (no other Host: a guard against DNS
// rebinding), carry the per-run token (query `token` or the cookie set from
// it) and, when it has an Origin, come from the server's own origin; the
// WebSocket upgrade must have that Origin.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatcher.hpp"
#include "shell/asset_protocol.hpp"
#include "shell/bridge.hpp"
#include "shell/context.hpp"
#include "shell/deep_link.hpp"

namespace kelvo::shell {

inline constexpr std::string_view kHeadlessBridgePath = "/__kelvo/bridge";

// The shell facilities without a window: window commands do nothing, file
// dialogs answer from the test script or fail with a sentence.
class HeadlessHost final : public ShellHost {
 public:
  explicit HeadlessHost(std::unique_ptr<ScriptedDialogs> scripted);
  Result<json::Json> window_command(std::string_view command) override;
  void file_dialog(DialogKind kind, DialogOptions options,
                   std::function<void(Result<DialogAnswer>)> done) override;

 private:
  std::unique_ptr<ScriptedDialogs> scripted_;
};

struct HeadlessOptions {
  std::uint16_t port = 0;  // 0: any free port
  std::string token;       // empty: a random per-run token
  // A page that stops reading would otherwise let its messages pile up
  // without bound: past this many bytes waiting to be sent (beyond the one
  // being written) its connection is closed.
  std::size_t max_send_queue_bytes = 32u * 1024u * 1024u;
  // Connections that have not shown the token yet: at most this many at a
  // time (a new one closes the oldest of them), each closed when it has not
  // shown it within the time.
  std::size_t max_unproven_connections = 64;
  std::chrono::milliseconds unproven_timeout{5000};
};

class HeadlessServer {
 public:
  HeadlessServer(app::Dispatcher& dispatcher, std::shared_ptr<const AppContext> context,
                 std::shared_ptr<DeepLinks> deep_links, std::optional<AssetScope> scope,
                 ShellHost& host);
  ~HeadlessServer();
  HeadlessServer(const HeadlessServer&) = delete;
  HeadlessServer& operator=(const HeadlessServer&) = delete;

  // Binds 127.0.0.1 and starts serving on its own threads; the bound port.
  Result<std::uint16_t> start(HeadlessOptions options);
  void stop();

  std::uint16_t port() const;
  const std::string& token() const;
  // http://127.0.0.1:PORT/?token=TOKEN
  std::string url() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelvo::shell
