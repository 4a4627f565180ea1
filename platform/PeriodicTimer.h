// The periodic high-resolution timer: a thread of its own that calls a callback every period
// on an absolute schedule, so that calls do not drift. Stopping is synchronous: once Stop or
// the destructor has returned, the callback is not running and never runs again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

constexpr uint32_t DefaultTimerPeriod = 10;

// The finest period the system's clock allows, in whole milliseconds (at least 1).
uint32_t MinimumTimerPeriod();

class TPeriodicTimer {
 public:
  using TCallback = std::function<void()>;

  // Starts the timer: the first call comes one period from now. The callback runs on the
  // timer's thread and must not throw. Raises EOSError when the period is 0 or the thread
  // cannot be made.
  explicit TPeriodicTimer(TCallback OnTimer, uint32_t Period = DefaultTimerPeriod);
  ~TPeriodicTimer();
  TPeriodicTimer(const TPeriodicTimer&) = delete;
  TPeriodicTimer& operator=(const TPeriodicTimer&) = delete;

  // Ends the timer and waits for a running call to return. From inside the callback it only
  // ends the timer: no call follows the current one.
  void Stop();
  uint32_t Period() const { return FPeriod; }

 private:
  struct TState;
  uint32_t FPeriod;
  std::shared_ptr<TState> FState;
  std::thread FThread;
};
