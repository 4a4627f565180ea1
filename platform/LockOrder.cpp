#include "LockOrder.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <utility>

namespace lock_order {

namespace {

// Trivially destructible, so that it serves for as long as the thread runs, also while the
// objects of a thread (or of the process) that ends are destroyed.
struct THeldLocks {
  std::array<int, LevelCount> Count;
  int Total;
  bool Running;
  // The queued work, made on first use and freed when the thread ends.
  std::deque<std::function<void()>>* Queued;
};

thread_local THeldLocks HeldLocks{};

// Frees the thread's queue as the thread ends; work queued after that runs at once.
struct TQueueOwner {
  ~TQueueOwner() {
    delete HeldLocks.Queued;
    HeldLocks.Queued = nullptr;
    HeldLocks.Running = true;
  }
};

THeldLocks& Mine() noexcept { return HeldLocks; }

const char* const LevelNames[LevelCount] = {"the configuration's writer lock", "the hold on usage flushes",
                                            "the settings lock", "a list lock or cache", "the database lock"};

void DefaultWaitViolation(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
#ifndef NDEBUG
  std::abort();
#endif
}

void RunWork(const std::function<void()>& work) noexcept {
  try {
    work();
  } catch (...) {
    // The work reports its own failures.
  }
}

void RunQueued(THeldLocks& held) noexcept {
  if (held.Running || held.Queued == nullptr) return;
  held.Running = true;
  while (!held.Queued->empty() && held.Total == 0) {
    std::function<void()> work = std::move(held.Queued->front());
    held.Queued->pop_front();
    RunWork(work);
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
      throw ELockOrderError(std::string("Lock order: ") + LevelNames[static_cast<size_t>(level)] +
                            " taken while holding " + LevelNames[later]);
}

void Entered(TLevel level) noexcept {
  THeldLocks& held = Mine();
  ++held.Count[static_cast<size_t>(level)];
  ++held.Total;
}

void Left(TLevel level) noexcept {
  THeldLocks& held = Mine();
  --held.Count[static_cast<size_t>(level)];
  if (--held.Total == 0 && held.Queued != nullptr && !held.Queued->empty()) RunQueued(held);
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
  if (held.Total == 0 && !held.Running) {
    RunWork(work);
    return;
  }
  if (held.Queued == nullptr) {
    // Ending with the thread: its owner frees the queue then.
    thread_local TQueueOwner owner;
    // Past the owner's end (the thread ends): nothing is held any more.
    if (held.Running && held.Total == 0) {
      RunWork(work);
      return;
    }
    held.Queued = new std::deque<std::function<void()>>();
  }
  held.Queued->push_back(std::move(work));
}

}  // namespace lock_order
