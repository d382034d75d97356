#pragma once
// What the bridge shares with the window's two commands: the forwarded
// requests whose connection waits for the window's answer, and whether the
// window listens for them at all.

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kelvo::bridge {

inline constexpr std::size_t kMaxPendingForwards = 32;

class ClientBridgeState {
 public:
  // Hands the window's answer to the connection that waits for it; called at
  // most once, on the thread of the command that answered.
  using ReplySender = std::function<void(json::Json)>;

  // Adds a waiting request; refused (false) while 32 wait.
  bool insert(std::string id, ReplySender sender);
  // Takes the entry out: its sender, or nothing when `id` does not wait.
  std::optional<ReplySender> take(std::string_view id);
  // Removes the entry if it is still there.
  void remove(std::string_view id);
  std::size_t pending() const;

  void set_ready(bool ready) { ready_.store(ready, std::memory_order_relaxed); }
  bool ready() const { return ready_.load(std::memory_order_relaxed); }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ReplySender, std::less<>> pending_;
  std::atomic<bool> ready_{false};
};

// The command's body: the answer goes to the waiting connection, if any; an
// id that does not wait is ignored.
void complete_client_bridge_request(ClientBridgeState& state, std::string_view id, json::Json response);

}  // namespace kelvo::bridge
