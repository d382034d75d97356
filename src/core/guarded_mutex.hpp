#pragma once
// A mutex that becomes unusable when a holder leaves by an exception in the
// middle of a change: later callers get nothing from `lock()` and take their
// failure path ("… is unavailable.") instead of working on half-changed
// state. Once poisoned it stays poisoned for the program's life.

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace kelvo {

class GuardedMutex {
 public:
  // Holds the mutex; marks it poisoned when destroyed while an exception
  // that began after it was taken unwinds.
  class Guard {
   public:
    explicit Guard(GuardedMutex& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)),
          lock_(std::move(other.lock_)),
          exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }

   private:
    GuardedMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // The held mutex, or nothing when it is poisoned.
  std::optional<Guard> lock() {
    Guard guard(*this);
    if (poisoned_) return std::nullopt;
    return std::optional<Guard>(std::move(guard));
  }

  bool poisoned() const { return poisoned_; }
  // Poisons the mutex as a failed holder would, for the failure paths' tests.
  void poison_for_testing() { poisoned_ = true; }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
};

}  // namespace kelvo
