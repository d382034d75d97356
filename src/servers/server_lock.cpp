#include "servers/server_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "core/hash.hpp"

namespace kelvo::servers {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kBusy = "Another operation is already using this server.";
constexpr std::string_view kUnavailable = "Deployment state is unavailable.";

std::mutex g_mutex;
std::vector<std::string> g_active;  // guarded by g_mutex
bool g_poisoned = false;            // guarded by g_mutex

// The advisory lock of the server's file, taken without waiting.
Result<fs::UniqueFd> lock_file(const stdfs::path& data, std::string_view server_id) {
  const stdfs::path path = server_lock_file(data, server_id);
  std::error_code ec;
  stdfs::create_directories(path.parent_path(), ec);
  if (ec) return fail(std::string(kUnavailable));
  fs::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail(std::string(kUnavailable));
  while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return fail(std::string(kBusy));
    return fail(std::string(kUnavailable));
  }
  return fd;
}

}  // namespace

ServerOperationGuard::ServerOperationGuard(ServerOperationGuard&& other) noexcept
    : server_id_(std::move(other.server_id_)),
      lock_(std::move(other.lock_)),
      active_(std::exchange(other.active_, false)) {}

ServerOperationGuard::~ServerOperationGuard() {
  if (!active_) return;
  std::lock_guard lock(g_mutex);
  if (g_poisoned) return;
  std::erase(g_active, server_id_);
  // The file lock goes with lock_, after the id left the list.
}

stdfs::path server_lock_file(const stdfs::path& data, std::string_view server_id) {
  // A digest, so no id can name a path.
  return data / "locks" / "servers" / (hash::sha256_hex(server_id) + ".lock");
}

Result<ServerOperationGuard> lock_server_operation(std::string_view server_id) {
  std::lock_guard lock(g_mutex);
  if (g_poisoned) return fail(std::string(kUnavailable));
  if (std::find(g_active.begin(), g_active.end(), server_id) != g_active.end()) return fail(std::string(kBusy));
  const int exceptions = std::uncaught_exceptions();
  try {
    g_active.emplace_back(server_id);
  } catch (...) {
    if (std::uncaught_exceptions() >= exceptions) g_poisoned = true;
    throw;
  }
  return ServerOperationGuard(std::string(server_id));
}

Result<ServerOperationGuard> lock_server_operation(const stdfs::path& data, std::string_view server_id) {
  // This process's list first: a second operation here is refused without
  // touching the file, and the file lock is only ever taken by the one
  // guard of this process that holds the id.
  KELVO_ASSIGN_OR_RETURN(auto guard, lock_server_operation(server_id));
  KELVO_ASSIGN_OR_RETURN(auto file, lock_file(data, server_id));
  guard.lock_ = std::move(file);
  return Result<ServerOperationGuard>(std::move(guard));
}

Result<ServerOperationGuard> lock_server_operation(const AppHandle& app, std::string_view server_id) {
  auto data = app.resolve_launcher_data_folder();
  if (!data.has_value()) return fail(std::string(kUnavailable));
  return lock_server_operation(*data, server_id);
}

}  // namespace kelvo::servers
