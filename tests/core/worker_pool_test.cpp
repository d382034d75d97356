// The application's worker pool: a task waiting for something outside the
// launcher gives its place up, so the other tasks still run, and the pool
// still runs no more ordinary tasks at once than its size.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "core/command.hpp"

namespace kelvo {
namespace {

using namespace std::chrono_literals;

// A gate the waiting tasks block on until the test opens it (or a bound
// passes, so a failing test still ends).
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 30s, [&] { return open_; });
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
};

TEST(WorkerPool, TasksWaitingOutsideLeaveTheWorkersToOthersAndTheSizeStillHolds) {
  AppHandle app(2, 1);
  Gate gate;
  std::atomic<int> waiting{0};
  constexpr int kWaits = 10;
  for (int i = 0; i < kWaits; ++i)
    app.spawn([&] {
      WorkerReleased released;
      ++waiting;
      gate.wait();
    });

  // Every wait is under way, and a task posted after them runs meanwhile.
  std::promise<void> ran;
  auto answered = ran.get_future();
  app.spawn([&] { ran.set_value(); });
  EXPECT_EQ(answered.wait_for(20s), std::future_status::ready) << "a waiting task kept its worker";
  for (int i = 0; i < 200 && waiting.load() < kWaits; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(waiting.load(), kWaits);

  gate.open();
  // Ordinary tasks after the waits ended: never more at once than the size.
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> finished{0};
  constexpr int kTasks = 12;
  for (int i = 0; i < kTasks; ++i)
    app.spawn([&] {
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(20ms);
      --running;
      ++finished;
    });
  for (int i = 0; i < 500 && finished.load() < kTasks; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(finished.load(), kTasks);
  EXPECT_LE(most.load(), 2) << "the pool ran more ordinary tasks at once than its size";
  app.shutdown();
}

}  // namespace
}  // namespace kelvo
