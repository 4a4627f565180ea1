// Locks: the re-entrant critical section that guards every shared list and cache.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

// Re-entrant; counts how often the owning thread holds it. Over a timed mutex, a wait may
// end at a deadline too.
template <class TMutex>
class TBasicCriticalSection {
 public:
  void Enter() {
    FMutex.lock();
    Took();
  }
  bool TryEnter() {
    if (!FMutex.try_lock()) return false;
    Took();
    return true;
  }
  // False when the lock could not be had by then.
  bool TryEnterUntil(std::chrono::steady_clock::time_point deadline) {
    if (!FMutex.try_lock_until(deadline)) return false;
    Took();
    return true;
  }
  void Leave() {
    if (--FLockCount == 0) FOwner.store(std::thread::id(), std::memory_order_relaxed);
    FMutex.unlock();
  }
  void Acquire() { Enter(); }
  void Release() { Leave(); }
  // How often the calling thread holds the lock (0 when another thread or nobody holds it).
  int LockCount() const {
    return FOwner.load(std::memory_order_relaxed) == std::this_thread::get_id() ? FLockCount : 0;
  }
  bool HeldByCurrentThread() const { return LockCount() > 0; }

 private:
  void Took() {
    ++FLockCount;
    FOwner.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }

  TMutex FMutex;
  int FLockCount = 0;
  std::atomic<std::thread::id> FOwner{};
};

using TCriticalSection = TBasicCriticalSection<std::recursive_mutex>;
using TTimedCriticalSection = TBasicCriticalSection<std::recursive_timed_mutex>;

// Holds a lock for a scope.
template <class L>
class TLockGuard {
 public:
  explicit TLockGuard(L& lock) : FLock(lock) { FLock.Enter(); }
  ~TLockGuard() { FLock.Leave(); }
  TLockGuard(const TLockGuard&) = delete;
  TLockGuard& operator=(const TLockGuard&) = delete;

 private:
  L& FLock;
};
