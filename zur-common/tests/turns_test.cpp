// Parts that take turns: never two at once, a waiter asked to stop gives up
// without running, and a part that throws still lets the next one go.
#include "zur-common/turns.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <latch>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

#include "zur-common/beside_task.hpp"

namespace turns_test {

namespace {

using zur_common::BesideTask;
using zur_common::Turns;

// A stop source requested after `limit`, so that a turn never given fails
// the test instead of hanging it.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit](std::stop_token ended) {
          std::mutex mutex;
          std::condition_variable_any never;
          std::unique_lock lock(mutex);
          if (!never.wait_for(lock, ended, limit, [] { return false; }) && !ended.stop_requested()) {
            source_.request_stop();
          }
        }) {}
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::jthread thread_;
};

// Parts queued on the pool and one on the caller, each long enough that two
// would meet if they could: every part runs, and never two at once.
TEST(Turns, PartsRunBesideEachOtherNeverRunAtOnce) {
  Turns turns;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> ran{0};
  const Watchdog watchdog(std::chrono::seconds(60));
  const auto part = [&] {
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --running;
    ++ran;
  };
  std::vector<std::unique_ptr<BesideTask>> beside;
  for (int i = 0; i < 4; ++i) {
    beside.push_back(std::make_unique<BesideTask>([&] { EXPECT_TRUE(turns.run(watchdog.token(), part)); }));
  }
  EXPECT_TRUE(turns.run(watchdog.token(), part));
  for (const auto& task : beside) task->wait();
  EXPECT_EQ(ran.load(), 5);
  EXPECT_EQ(most.load(), 1);
}

// A waiter asked to stop gives up without running its part, while the part
// holding the turn goes on; one asked before never starts, even with the
// turn free.
TEST(Turns, AWaiterAskedToStopGivesUpWithoutRunning) {
  Turns turns;
  std::latch holding(1);
  std::latch release(1);
  std::jthread holder([&] {
    turns.run({}, [&] {
      holding.count_down();
      release.wait();
    });
  });
  holding.wait();
  std::stop_source stop;
  bool waiter_ran = false;
  std::jthread waiter([&] {
    EXPECT_FALSE(turns.run(stop.get_token(), [&] { waiter_ran = true; }));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(waiter_ran);
  release.count_down();
  holder.join();

  bool ran = false;
  EXPECT_FALSE(turns.run(stop.get_token(), [&] { ran = true; }));
  EXPECT_FALSE(ran);
  EXPECT_TRUE(turns.run({}, [&] { ran = true; }));
  EXPECT_TRUE(ran);
}

// What a part throws reaches its caller, and the turn passes on all the same.
TEST(Turns, APartThatThrowsStillLetsTheNextOneGo) {
  Turns turns;
  const Watchdog watchdog(std::chrono::seconds(30));
  EXPECT_THROW(turns.run(watchdog.token(), [] { throw std::bad_alloc(); }), std::bad_alloc);
  EXPECT_THROW(turns.run(watchdog.token(), [] { throw std::runtime_error("part failed"); }), std::runtime_error);
  bool ran = false;
  EXPECT_TRUE(turns.run(watchdog.token(), [&] { ran = true; }));
  EXPECT_TRUE(ran);
}

}  // namespace

}  // namespace turns_test
