#include "LockOrder.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <utility>

namespace lock_order {

namespace {

struct THeldLocks {
  std::array<int, LevelCount> Count{};
  int Total = 0;
  std::deque<std::function<void()>> Queued;
  bool Running = false;
};

THeldLocks& Mine() noexcept {
  thread_local THeldLocks held;
  return held;
}

const char* const LevelNames[LevelCount] = {"the configuration's writer lock", "the hold on usage flushes",
                                            "the settings lock", "a list lock or cache", "the database lock"};

void DefaultWaitViolation(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
#ifndef NDEBUG
  std::abort();
#endif
}

void RunQueued(THeldLocks& held) noexcept {
  if (held.Running) return;
  held.Running = true;
  while (!held.Queued.empty() && held.Total == 0) {
    std::function<void()> work = std::move(held.Queued.front());
    held.Queued.pop_front();
    try {
      work();
    } catch (...) {
      // The work reports its own failures.
    }
  }
  held.Running = false;
}

}  // namespace

void (*WaitViolation)(const std::string& message) = DefaultWaitViolation;

int Held(TLevel level) noexcept { return Mine().Count[static_cast<size_t>(level)]; }

int HeldTotal() noexcept { return Mine().Total; }

void CheckTake(TLevel level, bool reentrant) {
  if (reentrant) return;
  const THeldLocks& held = Mine();
  if (held.Total == 0) return;
  // The list level is one level: its locks' order among themselves is kept by their owners.
  for (size_t later = static_cast<size_t>(level) + 1; later < LevelCount; ++later)
    if (held.Count[later] != 0)
      throw ELockOrderError(std::string("Lock order: ") + LevelNames[static_cast<size_t>(level)] + " taken while holding " +
                       LevelNames[later]);
}

void Entered(TLevel level) noexcept {
  THeldLocks& held = Mine();
  ++held.Count[static_cast<size_t>(level)];
  ++held.Total;
}

void Left(TLevel level) noexcept {
  THeldLocks& held = Mine();
  --held.Count[static_cast<size_t>(level)];
  if (--held.Total == 0 && !held.Queued.empty()) RunQueued(held);
}

void CheckMayWait(const char* what) noexcept {
  const THeldLocks& held = Mine();
  if (held.Total == 0) return;
  std::string message = std::string("Lock order: ") + what + " waits for another thread while holding";
  for (size_t level = 0; level < LevelCount; ++level)
    if (held.Count[level] != 0) message += std::string(" ") + LevelNames[level] + ";";
  try {
    WaitViolation(message);
  } catch (...) {
  }
}

void RunUnlocked(std::function<void()> work) {
  THeldLocks& held = Mine();
  if (held.Total != 0 || held.Running) {
    held.Queued.push_back(std::move(work));
    return;
  }
  held.Queued.push_back(std::move(work));
  RunQueued(held);
}

}  // namespace lock_order
