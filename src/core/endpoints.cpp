/*
 * Keeps one endpoint record per process, built on first use, when the environment is read once.
 */
#include "core/endpoints.hpp"

#include <cstdlib>
#include <mutex>

namespace kelvo::endpoints {
namespace {
std::mutex g_mutex;
Endpoints& storage() {
  static Endpoints e = [] {
    Endpoints d;
    // An empty variable counts as unset and keeps the default.
    if (const char* v = std::getenv("KELVO_RELEASE_PAGE"); v && *v) d.launcher_release_page = v;
    if (const char* v = std::getenv("KELVO_TUNNEL_SETUP_PAGE"); v && *v) d.tunnel_setup_page = v;
    return d;
  }();
  return e;
}
}  // namespace

const Endpoints& current() {
  std::lock_guard lock(g_mutex);
  return storage();
}

void set_for_testing(Endpoints e) {
  std::lock_guard lock(g_mutex);
  // Replaces the whole record, environment overrides included.
  storage() = std::move(e);
}

}  // namespace kelvo::endpoints
