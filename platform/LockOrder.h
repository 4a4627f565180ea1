// What locks of the service's lock order the calling thread holds, counted per level in
// thread-local counts (cheap enough for locks taken per frame), so that a lock taken out of
// order, and a wait for another thread under any of them, are caught where they happen; and
// work that must wait for another thread, queued by a thread that holds such locks, to run
// once it has released the last of them.
//
// Levels, outermost first: the configuration's writer lock, the hold on usage flushes, the
// settings lock, the list locks and the caches (every lockable container; their order among
// themselves is the owners' to keep), the database lock.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "SysUtils.h"

// A lock taken out of order, or a lock's use that breaks its rules.
LM_DECLARE_EXCEPTION(ELockOrderError, Exception);

namespace lock_order {

enum class TLevel : uint8_t { lvWriter = 0, lvFlushes, lvSettings, lvList, lvDatabase };
inline constexpr int LevelCount = 5;

// How often the calling thread holds a lock of the level; all levels together.
int Held(TLevel level) noexcept;
int HeldTotal() noexcept;

// Before a lock of the level is waited for: raises ELockOrderError when the thread holds a
// lock of a later level (locks of the list level are not checked against each other, see
// above). reentrant: the thread holds this very lock already, so it waits for nothing.
void CheckTake(TLevel level, bool reentrant);
// After the lock has been taken, and when it is left. Leaving the last lock of any level runs
// the work queued by RunUnlocked, in order.
void Entered(TLevel level) noexcept;
void Left(TLevel level) noexcept;

// Before a wait for another thread (a server's start or stop, a join): the thread must hold
// none of these locks, or the thread it waits for may wait for one of them. A breach is
// reported through WaitViolation (by default: written to the standard error and, in builds
// with assertions, the process aborted).
void CheckMayWait(const char* what) noexcept;
extern void (*WaitViolation)(const std::string& message);

// Runs work now when the thread holds none of these locks, else once it has released the last
// of them (on this thread). Failures of the work are its own: it must not raise.
void RunUnlocked(std::function<void()> work);

}  // namespace lock_order
