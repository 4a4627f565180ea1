#include "LockOrder.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <utility>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LM_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(LM_ADDRESS_SANITIZER)
#include <sanitizer/common_interface_defs.h>
#define LM_PRINT_STACK() __sanitizer_print_stack_trace()
#endif
#ifndef LM_PRINT_STACK
#define LM_PRINT_STACK() ((void)0)
#endif

namespace lock_order {

namespace {

// Trivially destructible, so that it serves for as long as the thread runs, also while the
// objects of a thread (or of the process) that ends are destroyed.
struct THeldLocks {
  std::array<int, LevelCount> Count;
  int Total;
  // The list level's locks by rank, and a bit for each rank held.
  std::array<int, ListRankCount> RankCount;
  uint32_t RankMask;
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

const char* const RankNames[ListRankCount] = {
    "the rule list",       "the rule lookup cache",  "the bridge list",    "the group list",
    "the quota list",      "the quota boosts",       "the schedule list",  "the mapping list",
    "the notification list", "the web file list",    "the adapter list",   "the frame sender",
    "a cache or other leaf container"};

static_assert(ListRankCount <= 32, "the ranks held are one bit each of RankMask");

// Each message once: a breach on the packet path would otherwise write a line per frame.
void DefaultViolation(const std::string& message) {
  static std::mutex lock;
  static std::set<std::string> written;
  bool first = false;
  {
    std::lock_guard<std::mutex> guard(lock);
    if (written.size() < 1000) first = written.insert(message).second;
  }
  if (first) std::fprintf(stderr, "%s\n", message.c_str());
#if !defined(NDEBUG) || defined(LM_LOCK_ORDER_ABORT)
  // Where it happened, for the run that stops here.
  LM_PRINT_STACK();
  std::abort();
#endif
}

void Report(const std::string& message) noexcept {
  try {
    Violation(message);
  } catch (...) {
  }
}

// Cold: the thread holds a list lock of the rank or of a later one.
[[gnu::noinline]] void ReportRank(size_t rank, uint32_t mask) noexcept {
  try {
    size_t held = ListRankCount - 1;
    while (held > rank && (mask & (uint32_t{1} << held)) == 0) --held;
    Report(std::string("Lock order: ") + RankNames[rank] + " taken while holding " +
           (held == rank ? "another lock of its rank, " : "") + RankNames[held]);
  } catch (...) {
  }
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

void (*Violation)(const std::string& message) = DefaultViolation;

int Held(TLevel level) noexcept { return Mine().Count[static_cast<size_t>(level)]; }

int HeldTotal() noexcept { return Mine().Total; }

void CheckTake(TLevel level, bool reentrant) {
  if (reentrant) return;
  const THeldLocks& held = Mine();
  if (held.Total == 0) return;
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

void CheckTakeList(TListRank rank, bool reentrant) {
  if (reentrant) return;
  const THeldLocks& held = Mine();
  if (held.Total == 0) return;
  if (held.Count[static_cast<size_t>(TLevel::lvDatabase)] != 0) CheckTake(TLevel::lvList, false);
  const auto r = static_cast<size_t>(rank);
  if ((held.RankMask >> r) != 0) ReportRank(r, held.RankMask);
}

void EnteredList(TListRank rank) noexcept {
  THeldLocks& held = Mine();
  const auto r = static_cast<size_t>(rank);
  if (held.RankCount[r]++ == 0) held.RankMask |= uint32_t{1} << r;
  ++held.Count[static_cast<size_t>(TLevel::lvList)];
  ++held.Total;
}

void LeftList(TListRank rank) noexcept {
  THeldLocks& held = Mine();
  const auto r = static_cast<size_t>(rank);
  if (--held.RankCount[r] == 0) held.RankMask &= ~(uint32_t{1} << r);
  --held.Count[static_cast<size_t>(TLevel::lvList)];
  if (--held.Total == 0 && held.Queued != nullptr && !held.Queued->empty()) RunQueued(held);
}

void CheckMayWait(const char* what) noexcept {
  const THeldLocks& held = Mine();
  if (held.Total == 0) return;
  try {
    std::string message = std::string("Lock order: ") + what + " waits for another thread while holding";
    for (size_t level = 0; level < LevelCount; ++level)
      if (held.Count[level] != 0) message += std::string(" ") + LevelNames[level] + ";";
    Report(message);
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
