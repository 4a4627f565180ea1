// What locks of the service's lock order the calling thread holds, counted per level in
// thread-local counts (cheap enough for locks taken per frame), so that a lock taken out of
// order, and a wait for another thread under any of them, are caught where they happen; and
// work that must wait for another thread, queued by a thread that holds such locks, to run
// once it has released the last of them.
//
// Levels, outermost first: the configuration's writer lock, the hold on usage flushes, the
// settings lock, the list locks and the caches (every lockable container, ranked among
// themselves by TListRank), the database lock.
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

// The order of the list level's locks among themselves, outermost first: the rule list, its
// lookup cache, the configuration's other lists, the frame sender (whose queues come after
// it), and last every other container (a leaf: nothing of the level is taken while it is held).
// A lock may not be taken while the thread holds another of its rank or a later one.
enum class TListRank : uint8_t {
  lrRules = 0,
  lrRuleCache,
  lrBridges,
  lrGroups,
  lrQuotas,
  lrQuotaBoosts,
  lrSchedules,
  lrMappings,
  lrNotifications,
  lrWebFiles,
  lrAdapters,
  lrFrameSender,
  lrLeaf
};
inline constexpr int ListRankCount = 13;

// How often the calling thread holds a lock of the level; all levels together.
int Held(TLevel level) noexcept;
int HeldTotal() noexcept;

// Before a lock of the level is waited for: raises ELockOrderError when the thread holds a
// lock of a later level. reentrant: the thread holds this very lock already, so it waits for
// nothing.
void CheckTake(TLevel level, bool reentrant);
// After the lock has been taken, and when it is left. Leaving the last lock of any level runs
// the work queued by RunUnlocked, in order.
void Entered(TLevel level) noexcept;
void Left(TLevel level) noexcept;

// The same for a lock of the list level of the rank. A lock taken while the thread holds
// another of its rank or of a later one is reported through Violation (it does not raise:
// the packet path takes these locks per frame, and a breach there is a deadlock that may
// happen, better seen in every test run than made a certain failure of the frame); one taken
// while the thread holds the database lock raises ELockOrderError as any level's.
void CheckTakeList(TListRank rank, bool reentrant);
void EnteredList(TListRank rank) noexcept;
void LeftList(TListRank rank) noexcept;

// Before a wait for another thread (a server's start or stop, a join): the thread must hold
// none of these locks, or the thread it waits for may wait for one of them. A breach is
// reported through Violation.
void CheckMayWait(const char* what) noexcept;

// Reports the breaches that do not raise (a wait under a lock, a list lock out of rank). By
// default: the message written once to the standard error and, in builds with assertions and
// the fuzz targets, the process aborted.
extern void (*Violation)(const std::string& message);

// Runs work now when the thread holds none of these locks, else once it has released the last
// of them (on this thread). Failures of the work are its own: it must not raise.
void RunUnlocked(std::function<void()> work);

}  // namespace lock_order
