// Containers with their own re-entrant lock, the cache entry stamped with timer ticks, and the
// keyed cache that frees entries once they have been idle for their lifetime.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "Core.FastMap.h"
#include "Core.Timer.h"
#include "SyncObjs.h"

// The lock of a lockable container. The container never takes it itself (the cache's Purge
// excepted): its owner brackets every use with Lock and Unlock, which nest on one thread.
class TContainerLock {
 public:
  void Lock() { FCriticalSection.Enter(); }
  // Unlocking a lock that the calling thread does not hold is a programming error; it is
  // stopped here rather than left to corrupt the mutex.
  void Unlock() {
    if (!FCriticalSection.HeldByCurrentThread()) throw Exception("Unlock without Lock");
    FCriticalSection.Leave();
  }
  // The calling thread's Lock calls not yet matched by Unlock.
  int LockCount() const { return FCriticalSection.LockCount(); }
  // The same pair under the names that TLockGuard holds for a scope.
  void Enter() { Lock(); }
  void Leave() { Unlock(); }

 private:
  TCriticalSection FCriticalSection;
};

// The lock is the last base, so it is destroyed first and the contents are cleared after it.
template <class K, class V>
class TLockableAssocList : public TFastDictionary<K, V>, public TContainerLock {
 public:
  TLockableAssocList() : TFastDictionary<K, V>(0) {}
};

template <class K, class V>
class TLockableAssocObjectList : public TFastObjectDictionary<K, V>, public TContainerLock {
 public:
  TLockableAssocObjectList() : TFastObjectDictionary<K, V>(0, true) {}
};

// A list of owned objects in insertion order.
template <class T>
class TLockableGenericObjectList : public TContainerLock {
 public:
  int Count() const noexcept { return static_cast<int>(FItems.size()); }
  T* Items(int index) const { return FItems[CheckIndex(index)].get(); }

  // Appends and takes the object over; returns its index.
  int Add(std::unique_ptr<T> item) {
    FItems.push_back(std::move(item));
    return Count() - 1;
  }
  // Removes and frees the item at index.
  void Delete(int index) { FItems.erase(FItems.begin() + CheckIndex(index)); }
  // Removes the item at index and hands it to the caller.
  std::unique_ptr<T> Extract(int index) {
    auto item = std::move(FItems[CheckIndex(index)]);
    FItems.erase(FItems.begin() + index);
    return item;
  }
  int IndexOf(const T* item) const {
    for (int i = 0; i < Count(); ++i)
      if (FItems[i].get() == item) return i;
    return -1;
  }
  void Clear() noexcept { FItems.clear(); }

 private:
  int CheckIndex(int index) const {
    if (index < 0 || index >= Count()) throw EArgumentOutOfRangeException(SArgumentOutOfRange);
    return index;
  }

  std::vector<std::unique_ptr<T>> FItems;
};

inline constexpr const char* SQueueIsEmpty = "Queue is empty";

// A first-in first-out queue of owned objects.
template <class T>
class TLockableGenericObjectQueue : public TContainerLock {
 public:
  int Count() const noexcept { return static_cast<int>(FItems.size()); }
  void Enqueue(std::unique_ptr<T> item) { FItems.push_back(std::move(item)); }
  // The oldest object, left in the queue.
  T* Peek() const {
    CheckNotEmpty();
    return FItems.front().get();
  }
  // Removes and frees the oldest object.
  void Dequeue() { Extract(); }
  // Removes the oldest object and hands it to the caller.
  std::unique_ptr<T> Extract() {
    CheckNotEmpty();
    auto item = std::move(FItems.front());
    FItems.pop_front();
    return item;
  }
  void Clear() noexcept { FItems.clear(); }

 private:
  void CheckNotEmpty() const {
    if (FItems.empty()) throw EListError(SQueueIsEmpty);
  }

  std::deque<std::unique_ptr<T>> FItems;
};

// A first-in first-out queue of records, held by value in a ring that grows by doubling, so
// queued records cost no allocation each.
template <class T>
class TLockableGenericQueue : public TContainerLock {
  static_assert(std::is_default_constructible_v<T> && std::is_copy_assignable_v<T>);

 public:
  int Count() const noexcept { return static_cast<int>(FCount); }
  void Enqueue(const T& item) {
    if (FCount == FRing.size()) Resize(FRing.empty() ? kMinRing : FRing.size() * 2);
    FRing[(FHead + FCount) & (FRing.size() - 1)] = item;
    ++FCount;
  }
  // The oldest record, left in the queue.
  const T& Peek() const {
    if (FCount == 0) throw EListError(SQueueIsEmpty);
    return FRing[FHead];
  }
  // Removes the oldest record and returns it.
  T Dequeue() {
    T item = Peek();
    FHead = (FHead + 1) & (FRing.size() - 1);
    --FCount;
    // A queue that a burst made large gives the memory back once drained; the ring size of
    // ordinary batches is kept, so they do not reallocate each time.
    if (FCount == 0 && FRing.size() > kKeptRing) {
      try {
        std::vector<T>(kKeptRing).swap(FRing);
      } catch (const std::bad_alloc&) {
        // Giving memory back is optional; the record is already out.
      }
      FHead = 0;
    }
    return item;
  }
  void Clear() noexcept {
    std::vector<T>().swap(FRing);
    FHead = 0;
    FCount = 0;
  }

 private:
  static constexpr std::size_t kMinRing = 16;
  static constexpr std::size_t kKeptRing = 512;

  // Moves the queued records, oldest first, to a ring of size slots (a power of two).
  void Resize(std::size_t size) {
    std::vector<T> ring(size);
    for (std::size_t i = 0; i < FCount; ++i) ring[i] = FRing[(FHead + i) & (FRing.size() - 1)];
    FRing.swap(ring);
    FHead = 0;
  }

  std::vector<T> FRing;
  std::size_t FHead = 0;
  std::size_t FCount = 0;
};

// Base of every cache entry: stamped with the timer tick when created and on each use, and
// expired once idle for at least its lifetime. Ages are 32-bit wrapping differences, so they
// stay right across the tick's wrap from 4294967295 to 0.
class TCoreGenericCacheItem {
 public:
  TCoreGenericCacheItem() noexcept : FLastUsed(CoreTimerTick()), FCreated(FLastUsed) {}
  virtual ~TCoreGenericCacheItem() = default;

  // The idle time, in ticks, after which the entry expires.
  virtual uint32_t GetLifetime() const = 0;

  uint32_t GetAge() const noexcept { return CoreTimerTick() - FCreated; }
  uint32_t GetIdleTime() const noexcept { return CoreTimerTick() - FLastUsed; }
  bool IsExpired() const { return GetIdleTime() >= GetLifetime(); }
  void Touch() noexcept { FLastUsed = CoreTimerTick(); }

 private:
  uint32_t FLastUsed;
  uint32_t FCreated;
};

// A keyed cache of owned entries. GetOrCreate relies on the caller holding the lock; Purge
// takes it itself, so a timer job can purge while packet threads use the cache.
template <class K, class V>
class TCoreGenericAssocCache : public TLockableAssocObjectList<K, V> {
  static_assert(std::is_base_of_v<TCoreGenericCacheItem, V> && std::is_default_constructible_v<V>);

 public:
  // The entry under key; a new one, stamped with the current tick, when there is none.
  V* GetOrCreate(const K& key) {
    const int index = this->FindInsertIndex(key);
    if (index < this->Count() && this->FKeys[index] == key) return this->FValues[index];
    auto item = std::make_unique<V>();
    this->InsertAt(index, key, item.get());
    V* created = item.release();
    this->Notify(created, TCollectionNotification::cnAdded);
    return created;
  }

  // Frees every expired entry in one pass; the live ones keep their keys, values and order.
  void Purge() {
    TLockGuard<TCoreGenericAssocCache> guard(*this);
    this->Compact([](V* item) {
      if (!item->IsExpired()) return true;
      delete item;
      return false;
    });
  }
};
