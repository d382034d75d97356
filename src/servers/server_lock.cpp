#include "servers/server_lock.hpp"

#include <algorithm>
#include <utility>
#include <exception>
#include <mutex>
#include <vector>

namespace kelvo::servers {

namespace {

std::mutex g_mutex;
std::vector<std::string> g_active;  // guarded by g_mutex
bool g_poisoned = false;            // guarded by g_mutex

}  // namespace

ServerOperationGuard::ServerOperationGuard(ServerOperationGuard&& other) noexcept
    : server_id_(std::move(other.server_id_)), active_(std::exchange(other.active_, false)) {}

ServerOperationGuard::~ServerOperationGuard() {
  if (!active_) return;
  std::lock_guard lock(g_mutex);
  if (g_poisoned) return;
  std::erase(g_active, server_id_);
}

Result<ServerOperationGuard> lock_server_operation(std::string_view server_id) {
  std::lock_guard lock(g_mutex);
  if (g_poisoned) return fail("Deployment state is unavailable.");
  if (std::find(g_active.begin(), g_active.end(), server_id) != g_active.end())
    return fail("Another operation is already using this server.");
  const int exceptions = std::uncaught_exceptions();
  try {
    g_active.emplace_back(server_id);
  } catch (...) {
    if (std::uncaught_exceptions() >= exceptions) g_poisoned = true;
    throw;
  }
  return ServerOperationGuard(std::string(server_id));
}

}  // namespace kelvo::servers
