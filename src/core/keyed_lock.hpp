#pragma once
// One mutex per key (a file, a folder, a game), shared by every holder in
// this process: two jobs on the same key take turns, jobs on different keys
// never wait for each other. A key's mutex lives while someone holds or
// waits for it; an entry nobody uses is dropped at a later lookup, so keys
// that come and go (download targets) do not pile up.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kelvo {

// Holds one key's mutex for as long as it lives (movable, so a caller may
// keep it past the function that took it).
class KeyedLock {
 public:
  KeyedLock(KeyedLock&&) noexcept = default;
  KeyedLock& operator=(KeyedLock&&) noexcept = default;
  KeyedLock(const KeyedLock&) = delete;
  KeyedLock& operator=(const KeyedLock&) = delete;

 private:
  friend class KeyedMutexes;
  explicit KeyedLock(std::shared_ptr<std::mutex> mutex) : mutex_(std::move(mutex)), lock_(*mutex_) {}
  std::shared_ptr<std::mutex> mutex_;
  std::unique_lock<std::mutex> lock_;  // after mutex_: released before it is let go
};

class KeyedMutexes {
 public:
  KeyedMutexes() = default;
  KeyedMutexes(const KeyedMutexes&) = delete;
  KeyedMutexes& operator=(const KeyedMutexes&) = delete;

  // Waits until no one else holds `key`, then holds it.
  KeyedLock lock(std::string_view key);

 private:
  std::shared_ptr<std::mutex> mutex_for(std::string_view key);

  std::mutex guard_;
  std::map<std::string, std::weak_ptr<std::mutex>, std::less<>> mutexes_;
  std::size_t sweep_at_ = 16;
};

}  // namespace kelvo
