#pragma once
// One page's end of the bridge, the same for the window and for headless
// mode: reads the page's messages, checks shell commands against the
// permission table, hands back-end commands to the dispatcher without a
// check, keeps the page's event listeners and per-call channels, and sends
// replies, events and channel messages through the transport's sender.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "app/dispatcher.hpp"
#include "shell/context.hpp"
#include "shell/deep_link.hpp"
#include "shell/dialogs.hpp"
#include "shell/permissions.hpp"

namespace kelvo::shell {

// The facilities of the shell behind the bridge. Called on the thread that
// delivered the page's message.
class ShellHost {
 public:
  virtual ~ShellHost() = default;
  // Window commands of the current window ("minimize", "toggle_maximize",
  // "close", "start_dragging" and the read-only queries). An error for a
  // command this shell does not offer.
  virtual Result<json::Json> window_command(std::string_view command) = 0;
  // Shows a file dialog; `done` is called once, on any thread.
  virtual void file_dialog(DialogKind kind, DialogOptions options,
                           std::function<void(Result<DialogAnswer>)> done) = 0;
};

struct BridgeConfig {
  app::Dispatcher* dispatcher = nullptr;
  std::shared_ptr<const AppContext> context;
  std::shared_ptr<DeepLinks> deep_links;  // may be null: get_current answers null
  ShellHost* host = nullptr;              // must outlive the session
};

class BridgeSession : public std::enable_shared_from_this<BridgeSession> {
 public:
  // Delivers one message to the page; thread-safe, keeps the order of calls.
  using Sender = std::function<void(std::string message)>;

  // Subscribes to the application's events (only those the page listens to
  // are sent).
  static std::shared_ptr<BridgeSession> create(BridgeConfig config, Sender sender);
  ~BridgeSession();

  // One message from the page. Sync commands run on the calling thread.
  void handle(std::string_view text, const Caller& caller);
  // The page is gone: nothing is sent any more; listeners are dropped.
  void close();
  bool closed() const { return closed_.load(); }

  std::size_t listener_count() const;

 private:
  BridgeSession(BridgeConfig config, Sender sender);
  void send(std::string message);
  void reply(std::uint64_t id, bool ok, const json::Json& value);
  void shell_command(std::uint64_t id, const std::string& key, const json::Value& args);
  void on_event(const std::string& name, const std::string& payload);
  Call::ChannelFactory channel_factory();

  BridgeConfig config_;
  Sender sender_;
  std::atomic<bool> closed_{false};
  std::uint64_t transport_id_ = 0;
  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::string> listeners_;  // listener id -> event name
  std::uint64_t next_listener_ = 1;
};

}  // namespace kelvo::shell
