#pragma once
// One operation at a time per saved server: deployment previews, installs,
// restores and the hosting-panel link commands each hold a guard for their
// whole run, across every panel wait and SFTP request. A second operation on
// a busy server fails at once instead of queueing. Taken before the store's
// own lock, never the other way round.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace kelvo::servers {

// Marks one saved server as busy until it goes (from whichever thread drops
// it). Ids are compared byte for byte.
class ServerOperationGuard {
 public:
  explicit ServerOperationGuard(std::string server_id) : server_id_(std::move(server_id)) {}
  ServerOperationGuard(ServerOperationGuard&& other) noexcept;
  ServerOperationGuard& operator=(ServerOperationGuard&&) = delete;
  ~ServerOperationGuard();

 private:
  std::string server_id_;
  bool active_ = true;
};

// "Another operation is already using this server." while a guard for the
// id lives; "Deployment state is unavailable." once the list was left
// half-changed by a fault.
Result<ServerOperationGuard> lock_server_operation(std::string_view server_id);

}  // namespace kelvo::servers
