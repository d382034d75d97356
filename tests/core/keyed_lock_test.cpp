// Per-key locks: holders of one key take turns, other keys never wait, and
// a lock moved out of the function that took it stays held, also while
// many other keys come and go.

#include "core/keyed_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <string>

namespace kelvo {
namespace {

using namespace std::chrono_literals;

TEST(KeyedMutexes, OneKeyTakesTurnsAndOtherKeysDoNotWait) {
  KeyedMutexes locks;
  std::optional<KeyedLock> first = locks.lock("a");
  std::atomic<bool> second_held{false};
  auto second = std::async(std::launch::async, [&] {
    const KeyedLock held = locks.lock("a");
    second_held = true;
  });
  // Another key is free while "a" is held.
  { const KeyedLock other = locks.lock("b"); }
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(second_held);
  first.reset();
  second.get();
  EXPECT_TRUE(second_held);
}

TEST(KeyedMutexes, AMovedLockStaysHeldWhileOtherKeysComeAndGo) {
  KeyedMutexes locks;
  std::optional<KeyedLock> kept;
  {
    KeyedLock held = locks.lock("kept");
    kept.emplace(std::move(held));
  }
  auto waiter = std::async(std::launch::async, [&] { const KeyedLock held = locks.lock("kept"); });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  for (int i = 0; i < 100; ++i) const KeyedLock passing = locks.lock("target-" + std::to_string(i));
  // The unused keys were dropped on the way, the held one was not.
  auto late = std::async(std::launch::async, [&] { const KeyedLock held = locks.lock("kept"); });
  EXPECT_EQ(late.wait_for(50ms), std::future_status::timeout);
  kept.reset();
  waiter.get();
  late.get();
}

}  // namespace
}  // namespace kelvo
