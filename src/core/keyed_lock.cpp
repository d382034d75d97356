#include "core/keyed_lock.hpp"

#include <algorithm>

namespace kelvo {

std::shared_ptr<std::mutex> KeyedMutexes::mutex_for(std::string_view key) {
  std::lock_guard guard(guard_);
  // Unused entries go once the map has doubled since the last sweep: each
  // lookup stays cheap and the map stays near the number of live keys.
  if (mutexes_.size() >= sweep_at_) {
    std::erase_if(mutexes_, [](const auto& entry) { return entry.second.expired(); });
    sweep_at_ = std::max<std::size_t>(16, mutexes_.size() * 2);
  }
  auto it = mutexes_.find(key);
  if (it == mutexes_.end()) it = mutexes_.emplace(std::string(key), std::weak_ptr<std::mutex>()).first;
  auto held = it->second.lock();
  if (!held) {
    held = std::make_shared<std::mutex>();
    it->second = held;
  }
  return held;
}

KeyedLock KeyedMutexes::lock(std::string_view key) { return KeyedLock(mutex_for(key)); }

}  // namespace kelvo
