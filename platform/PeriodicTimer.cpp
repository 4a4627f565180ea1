#include "PeriodicTimer.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <system_error>

#include "SysUtils.h"

namespace {

constexpr int64_t NanosPerSecond = 1000000000;

int64_t MonotonicNow() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * NanosPerSecond + ts.tv_nsec;
}

void SleepUntil(int64_t deadline) {
  const timespec ts{static_cast<time_t>(deadline / NanosPerSecond),
                    static_cast<long>(deadline % NanosPerSecond)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

}  // namespace

// Shared by the object and its thread, so that the callback may free the timer.
struct TPeriodicTimer::TState {
  TCallback OnTimer;
  std::atomic<bool> Stopping{false};
};

uint32_t MinimumTimerPeriod() {
  timespec res{};
  if (clock_getres(CLOCK_MONOTONIC, &res) != 0) return 1;
  const int64_t ns = static_cast<int64_t>(res.tv_sec) * NanosPerSecond + res.tv_nsec;
  const int64_t ms = (ns + 999999) / 1000000;
  return ms < 1 ? 1 : static_cast<uint32_t>(ms);
}

TPeriodicTimer::TPeriodicTimer(TCallback OnTimer, uint32_t Period)
    : FPeriod(Period), FState(std::make_shared<TState>()) {
  if (Period == 0 || !OnTimer) RaiseOSError(EINVAL);
  FState->OnTimer = std::move(OnTimer);
  const int64_t period = static_cast<int64_t>(Period) * 1000000;
  try {
    FThread = std::thread([state = FState, period] {
      int64_t next = MonotonicNow() + period;
      for (;;) {
        SleepUntil(next);
        if (state->Stopping.load(std::memory_order_acquire)) return;
        state->OnTimer();
        if (state->Stopping.load(std::memory_order_acquire)) return;
        next += period;
        // Calls that came late are made up at once, but a stall of more than a second
        // (a suspended process) restarts the schedule instead of firing a burst.
        const int64_t now = MonotonicNow();
        if (now - next > NanosPerSecond) next = now + period;
      }
    });
  } catch (const std::system_error& e) {
    RaiseOSError(e.code().value());
  }
}

TPeriodicTimer::~TPeriodicTimer() { Stop(); }

void TPeriodicTimer::Stop() {
  FState->Stopping.store(true, std::memory_order_release);
  if (!FThread.joinable()) return;
  if (FThread.get_id() == std::this_thread::get_id()) {
    // Called from the callback: the thread ends when it returns and holds its own state.
    FThread.detach();
  } else {
    FThread.join();
  }
}
