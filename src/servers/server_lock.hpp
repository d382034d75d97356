#pragma once
// One operation at a time per saved server: deployment previews, installs,
// restores and the hosting-panel link commands each hold a guard for their
// whole run, across every panel wait and SFTP request. A second operation on
// a busy server fails at once instead of queueing, also when it comes from
// another launcher process (the window and `kelvo-launcher invoke` are two):
// the guard holds an advisory lock (flock) on the server's lock file in the
// data folder, `<data>/locks/servers/<SHA-256 of the id>.lock`, which the
// system drops when its process dies however it ends. Taken before the
// store's own lock, never the other way round.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/command.hpp"
#include "core/error.hpp"
#include "core/fs.hpp"

namespace kelvo::servers {

// Marks one saved server as busy until it goes (from whichever thread drops
// it). Ids are compared byte for byte.
class ServerOperationGuard {
 public:
  explicit ServerOperationGuard(std::string server_id, fs::UniqueFd lock = {})
      : server_id_(std::move(server_id)), lock_(std::move(lock)) {}
  ServerOperationGuard(ServerOperationGuard&& other) noexcept;
  ServerOperationGuard& operator=(ServerOperationGuard&&) = delete;
  ~ServerOperationGuard();

 private:
  friend Result<ServerOperationGuard> lock_server_operation(const std::filesystem::path& data,
                                                            std::string_view server_id);
  std::string server_id_;
  fs::UniqueFd lock_;
  bool active_ = true;
};

// The lock file of `server_id` below the data folder `data`.
std::filesystem::path server_lock_file(const std::filesystem::path& data, std::string_view server_id);

// "Another operation is already using this server." while a guard for the
// id lives in this process or another launcher process on the same data
// folder; "Deployment state is unavailable." once the list was left
// half-changed by a fault, or when the data folder or the lock file cannot
// be had.
Result<ServerOperationGuard> lock_server_operation(const AppHandle& app, std::string_view server_id);
Result<ServerOperationGuard> lock_server_operation(const std::filesystem::path& data, std::string_view server_id);
// The guard of this process alone, without the lock file.
Result<ServerOperationGuard> lock_server_operation(std::string_view server_id);

}  // namespace kelvo::servers
