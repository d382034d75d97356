/*
 * Sets and polls one never-cleared atomic flag; relaxed reads order no other data.
 */
#include "core/stopping.hpp"

#include <atomic>

namespace kelvo {

namespace {
std::atomic<bool> g_stopping{false};
}  // namespace

void begin_stopping() { g_stopping.store(true); }

bool stopping() { return g_stopping.load(std::memory_order_relaxed); }

}  // namespace kelvo
