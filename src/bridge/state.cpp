/*
 * Keeps the senders of forwarded requests by id under one mutex; whichever of take and remove
 * comes first ends an entry, so a late answer finds nothing to call.
 */
#include "bridge/state.hpp"

namespace kelvo::bridge {

bool ClientBridgeState::insert(std::string id, ReplySender sender) {
  std::lock_guard lock(mutex_);
  // Tested before the id is looked at: with 32 entries waiting, even an id already present is
  // refused.
  if (pending_.size() >= kMaxPendingForwards) return false;
  pending_.insert_or_assign(std::move(id), std::move(sender));
  return true;
}

std::optional<ClientBridgeState::ReplySender> ClientBridgeState::take(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  // Moved out before the erase, which destroys the map's element.
  auto sender = std::move(it->second);
  pending_.erase(it);
  return sender;
}

void ClientBridgeState::remove(std::string_view id) {
  std::lock_guard lock(mutex_);
  if (auto it = pending_.find(id); it != pending_.end()) pending_.erase(it);
}

std::size_t ClientBridgeState::pending() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

void complete_client_bridge_request(ClientBridgeState& state, std::string_view id, json::Json response) {
  // Sent outside the lock: the sender only hands the value to the
  // connection's thread.
  if (auto sender = state.take(id)) (*sender)(std::move(response));
}

}  // namespace kelvo::bridge
