// The tick of the timer thread (Core.Timer): the one-second counter that ages cache entries,
// throttles and the intervals of the periodic jobs. Written by the timer thread, read by every
// thread without a lock; 32-bit, so it wraps, and ages are wrapping differences.
#pragma once

#include <atomic>
#include <cstdint>

namespace CoreTimerState {
inline std::atomic<uint32_t> Tick{0};
}

// The current tick: one 32-bit read, no clock call.
inline uint32_t CoreTimerTick() noexcept {
  return CoreTimerState::Tick.load(std::memory_order_relaxed);
}

// Sets the tick: the timer thread's step, and tests that age entries without waiting.
inline void SetCoreTimerTick(uint32_t tick) noexcept {
  CoreTimerState::Tick.store(tick, std::memory_order_relaxed);
}
