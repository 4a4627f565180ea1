/*
 * Checks a timer that calls back periodically from another thread, with the weight on how it ends.
 * Stopping or destroying it from outside waits for a running call, while a callback may also
 * destroy its own timer. The tests poll for a condition instead of expecting calls at exact times.
 */
#include "PeriodicTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "SysUtils.h"

namespace {

template <class F>
bool Eventually(F condition) {
  // The steady clock keeps a change of the system time from shortening or stretching the limit.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace

TEST(PeriodicTimer, CallsRepeatedlyAndNeverAfterStop) {
  std::atomic<int> calls{0};
  TPeriodicTimer timer([&] { ++calls; }, 2);
  EXPECT_EQ(timer.Period(), 2u);
  ASSERT_TRUE(Eventually([&] { return calls >= 3; }));
  timer.Stop();
  const int stopped = calls;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls, stopped);
  timer.Stop();  // a second stop is harmless
}

TEST(PeriodicTimer, StopWaitsForARunningCall) {
  std::atomic<bool> inside{false};
  std::atomic<int> calls{0};
  auto timer = std::make_unique<TPeriodicTimer>([&] {
    inside = true;
    // Long enough that the reset below very likely comes during the call; if it did not wait,
    // inside would still be true afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ++calls;
    inside = false;
  }, 1);
  ASSERT_TRUE(Eventually([&] { return inside.load(); }));
  timer.reset();
  EXPECT_FALSE(inside);
  const int done = calls;
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(calls, done);
}

TEST(PeriodicTimer, CallbackMayFreeItsTimer) {
  std::atomic<int> calls{0};
  std::unique_ptr<TPeriodicTimer> timer;
  std::atomic<bool> ready{false}, freed{false}, done{false};
  timer = std::make_unique<TPeriodicTimer>([&] {
    // Calls may come before the new timer has been assigned to the pointer, so they do nothing
    // until ready is set.
    if (!ready) return;
    ++calls;
    if (!freed.exchange(true)) {
      timer.reset();
      // Runs after the timer object is gone, so the callback and its captures must stay alive
      // until the call returns.
      done = true;
    }
  }, 1);
  ready = true;
  ASSERT_TRUE(Eventually([&] { return done.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(calls, 1);
}

TEST(PeriodicTimer, RefusesAZeroPeriod) {
  EXPECT_THROW(TPeriodicTimer([] {}, 0), EOSError);
  EXPECT_GE(MinimumTimerPeriod(), 1u);
  EXPECT_EQ(DefaultTimerPeriod, 10u);
}
