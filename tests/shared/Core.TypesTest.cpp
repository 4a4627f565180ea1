/*
 * Checks the expiring cache and the lockable containers of Core.Types.h. The cache tests set the
 * core timer tick by hand, so idle times and ages are exact numbers and need no waiting. Cache
 * entries note their Id in GFreed when destroyed, and the container tests pass a local vector to
 * TTracked for the same purpose, which shows what was freed and in which order. Tests of the locks
 * use a second thread that has to stay blocked until the outer lock is given back. The record
 * queue is compared step by step with a std::deque given the same operations.
 */
#include "Core.Types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "DriverRecords.h"
#include "IPUtil.h"
#include "TrackedObject.h"

namespace {

class TThirtyTickItem : public TCoreGenericCacheItem {
 public:
  uint32_t GetLifetime() const override { return 30; }
};

// An entry whose lifetime the test chooses; it records its destruction.
std::vector<int> GFreed;
class TTestCacheItem : public TCoreGenericCacheItem {
 public:
  ~TTestCacheItem() override { GFreed.push_back(Id); }
  uint32_t GetLifetime() const override {
    // Lets a test make Purge fail halfway, at an entry of its choice.
    if (Fail) throw std::runtime_error("lifetime unknown");
    return Lifetime;
  }
  int Id = 0;
  uint32_t Lifetime = 10;
  bool Fail = false;
};

using TTestCache = TCoreGenericAssocCache<uint32_t, TTestCacheItem>;

class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GFreed is shared by the tests, and entries still cached when an earlier fixture ended have
    // added their ids to it.
    GFreed.clear();
    SetCoreTimerTick(1000);
  }
  // Adds an entry created at the current tick.
  TTestCacheItem* Put(uint32_t key, int id, uint32_t lifetime) {
    // The guard ends with this method, but the returned pointer stays usable: the cache owns the
    // entry until a purge or its own destruction frees it.
    TLockGuard<TTestCache> guard(Cache);
    TTestCacheItem* item = Cache.GetOrCreate(key);
    item->Id = id;
    item->Lifetime = lifetime;
    return item;
  }
  std::vector<uint32_t> Keys() {
    std::vector<uint32_t> keys;
    for (int i = 0; i < Cache.Count(); ++i) keys.push_back(Cache.Keys(i));
    return keys;
  }
  TTestCache Cache;
};

}  // namespace

TEST(CoreGenericCacheItem, ExpiresWhenIdleForItsLifetime) {
  // Created at 90 and touched at 100, so that idle time and age count from different ticks.
  SetCoreTimerTick(90);
  TThirtyTickItem item;
  SetCoreTimerTick(100);
  item.Touch();
  EXPECT_EQ(item.GetIdleTime(), 0u);
  // 129 - 100 = 29 is below the lifetime of 30; at 130 the idle time equals it, and that already
  // counts as expired.
  SetCoreTimerTick(129);
  EXPECT_FALSE(item.IsExpired());
  SetCoreTimerTick(130);
  EXPECT_TRUE(item.IsExpired());
  EXPECT_EQ(item.GetIdleTime(), 30u);
  EXPECT_EQ(item.GetAge(), 40u);  // from creation, whatever the uses
}

TEST(CoreGenericCacheItem, LifetimeZeroIsExpiredAtOnce) {
  TTestCacheItem item;
  item.Lifetime = 0;
  // The idle time of 0 has reached a lifetime of 0, with no tick passing.
  EXPECT_TRUE(item.IsExpired());
}

// Ages are wrapping differences of the 32-bit tick.
TEST(CoreGenericCacheItem, AgesAcrossTheTickWrap) {
  // Six ticks before the wrap: at tick 0 the unsigned difference is 6, and at tick 24 it is 30,
  // the whole lifetime. A signed or widened subtraction would break this.
  SetCoreTimerTick(4294967290u);
  TThirtyTickItem item;
  SetCoreTimerTick(0);
  EXPECT_EQ(item.GetIdleTime(), 6u);
  EXPECT_EQ(item.GetAge(), 6u);
  EXPECT_FALSE(item.IsExpired());
  SetCoreTimerTick(24);
  EXPECT_TRUE(item.IsExpired());
}

TEST_F(CacheTest, GetOrCreateStampsOnceAndKeepsKeysOrdered) {
  TTestCacheItem* first = Put(7, 1, 10);
  Put(3, 2, 10);
  SetCoreTimerTick(1005);
  Cache.Lock();
  EXPECT_EQ(Cache.GetOrCreate(7), first);
  EXPECT_EQ(first->GetIdleTime(), 5u);  // a hit does not touch: the owner does
  Cache.Unlock();
  // Key 7 went in before key 3, yet 3 is listed first.
  EXPECT_EQ(Keys(), (std::vector<uint32_t>{3, 7}));
}

TEST_F(CacheTest, PurgeWithNothingExpiredChangesNothing) {
  TTestCacheItem* a = Put(1, 1, 10);
  TTestCacheItem* b = Put(2, 2, 10);
  // Idle for 9 ticks of 10, one short of expiry.
  SetCoreTimerTick(1009);
  Cache.Purge();
  EXPECT_EQ(Keys(), (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(Cache.GetItem(1), a);
  EXPECT_EQ(Cache.GetItem(2), b);
  EXPECT_TRUE(GFreed.empty());
}

TEST_F(CacheTest, PurgeFreesOnlyTheIdleEntries) {
  // Keys 10 to 60 get ids 1 to 6; odd ids live 5 ticks, even ids 50. At 1005 ids 1, 3 and 5 would
  // all be due, but key 30 (id 3) was touched at 1004 and is idle for just 1 tick.
  for (uint32_t key = 1; key <= 6; ++key) Put(key * 10, static_cast<int>(key), key % 2 ? 5 : 50);
  TTestCacheItem* touched = Cache.GetItem(30);
  SetCoreTimerTick(1004);
  touched->Touch();
  SetCoreTimerTick(1005);
  Cache.Purge();
  EXPECT_EQ(GFreed, (std::vector<int>{1, 5}));
  EXPECT_EQ(Keys(), (std::vector<uint32_t>{20, 30, 40, 60}));
  EXPECT_EQ(Cache.GetItem(30), touched);
  EXPECT_EQ(Cache.GetItem(40)->Id, 4);
  // Even the entry touched last has been idle for 996 ticks by now, so the four that were left go
  // too.
  SetCoreTimerTick(2000);
  Cache.Purge();
  EXPECT_EQ(Cache.Count(), 0);
  EXPECT_EQ(GFreed.size(), 6u);
}

TEST_F(CacheTest, PurgeThatFailsKeepsTheEntriesAndReleasesTheLock) {
  Put(1, 1, 5);
  // The middle one of three expired entries raises when asked for its lifetime.
  Put(2, 2, 5)->Fail = true;
  Put(3, 3, 5);
  SetCoreTimerTick(1100);
  EXPECT_THROW(Cache.Purge(), std::runtime_error);
  EXPECT_EQ(Cache.LockCount(), 0);
  // Entry 1 was freed before the failure. Entry 2, which raised, and entry 3, though expired, must
  // both remain in the list, with no gap or dangling pointer where entry 1 was.
  EXPECT_EQ(GFreed, (std::vector<int>{1}));
  EXPECT_EQ(Keys(), (std::vector<uint32_t>{2, 3}));
  // With the cause gone, a second purge finishes the work on the same list.
  Cache.GetItem(2)->Fail = false;
  Cache.Purge();
  EXPECT_EQ(Cache.Count(), 0);
}

// Purge waits for a lock held by another thread, and runs within a lock its own thread holds.
TEST_F(CacheTest, PurgeTakesTheCacheLock) {
  Put(1, 1, 5);
  SetCoreTimerTick(1100);
  std::atomic<bool> purged{false};
  Cache.Lock();
  std::thread purger([&] {
    Cache.Purge();
    purged = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(purged);
  // The count is read under this thread's lock, so the blocked purge cannot change it meanwhile.
  EXPECT_EQ(Cache.Count(), 1);
  Cache.Unlock();
  purger.join();
  EXPECT_TRUE(purged);
  Put(2, 2, 5);
  SetCoreTimerTick(1200);
  Cache.Lock();
  Cache.Purge();
  // Purge took the lock a second time and gave back just its own share.
  EXPECT_EQ(Cache.LockCount(), 1);
  Cache.Unlock();
  EXPECT_EQ(Cache.Count(), 0);
}

TEST(LockableContainers, LockNestsOnOneThread) {
  TLockableAssocList<uint64_t, TIPAddr> map;
  map.Lock();
  map.Lock();
  EXPECT_EQ(map.LockCount(), 2);
  std::atomic<bool> entered{false};
  std::thread other([&] {
    map.Lock();
    entered = true;
    map.Unlock();
  });
  map.Unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(entered);
  map.Unlock();
  other.join();
  EXPECT_TRUE(entered);
  EXPECT_EQ(map.LockCount(), 0);
  EXPECT_THROW(map.Unlock(), Exception);
}

TEST(LockableContainers, OwningDictionaryFreesOnDestruction) {
  // Declared outside the block because the items write to it from their destructors, when the list
  // ends.
  std::vector<int> freed;
  {
    TLockableAssocObjectList<uint32_t, TTracked> list;
    list.Add(2, new TTracked(2, freed));
    list.Add(1, new TTracked(1, freed));
  }
  EXPECT_EQ(freed, (std::vector<int>{2, 1}));
}

TEST(LockableContainers, ObjectListOwnsItsItems) {
  std::vector<int> freed;
  {
    TLockableGenericObjectList<TTracked> list;
    // Add returns the position of the new item, so id 1 is at 0.
    for (int id = 1; id <= 4; ++id) EXPECT_EQ(list.Add(std::make_unique<TTracked>(id, freed)), id - 1);
    // Positions close up after each removal: without id 2 the list is 1, 3, 4, so position 1 is
    // now id 3. Extracting that moves id 4 to position 1 and makes 2 the first invalid position.
    list.Delete(1);
    EXPECT_EQ(freed, (std::vector<int>{2}));
    auto third = list.Extract(1);
    EXPECT_EQ(third->Id, 3);
    EXPECT_EQ(list.IndexOf(list.Items(1)), 1);
    EXPECT_EQ(list.Items(1)->Id, 4);
    EXPECT_THROW(list.Items(2), EArgumentOutOfRangeException);
    EXPECT_THROW(list.Delete(-1), EArgumentOutOfRangeException);
    EXPECT_EQ(list.Count(), 2);
  }
  // Id 3 is freed by its unique_ptr and ids 1 and 4 by the list. Sorting keeps the check
  // independent of their order; a double free would show as an extra id.
  std::sort(freed.begin(), freed.end());
  EXPECT_EQ(freed, (std::vector<int>{1, 2, 3, 4}));
}

TEST(LockableContainers, ObjectQueueIsFirstInFirstOut) {
  std::vector<int> freed;
  TLockableGenericObjectQueue<TTracked> queue;
  for (int id = 1; id <= 3; ++id) queue.Enqueue(std::make_unique<TTracked>(id, freed));
  EXPECT_EQ(queue.Peek()->Id, 1);
  // Dequeue frees the item it removes, whereas Extract below hands it to the caller, which is why
  // id 2 is missing from the final list.
  queue.Dequeue();
  EXPECT_EQ(freed, (std::vector<int>{1}));
  auto second = queue.Extract();
  EXPECT_EQ(second->Id, 2);
  EXPECT_EQ(queue.Count(), 1);
  queue.Clear();
  EXPECT_EQ(freed, (std::vector<int>{1, 3}));
  try {
    queue.Peek();
    FAIL();
  } catch (const EListError& e) {
    EXPECT_STREQ(e.what(), "Queue is empty");
  }
  EXPECT_THROW(queue.Dequeue(), EListError);
  EXPECT_THROW(queue.Extract(), EListError);
}

// Interleaved bursts make the ring wrap, grow and give memory back; order must survive all.
TEST(LockableContainers, RecordQueueKeepsOrderWhileItGrowsAndShrinks) {
  // A fixed seed repeats the same bursts on each run, so a failure can be reproduced.
  std::mt19937 random(11);
  TLockableGenericQueue<uint64_t> queue;
  std::deque<uint64_t> model;
  uint64_t next = 0;
  for (int round = 0; round < 200; ++round) {
    const int adds = static_cast<int>(random() % 300);
    for (int i = 0; i < adds; ++i) {
      queue.Enqueue(next);
      model.push_back(next++);
    }
    // Up to 319 takes against up to 299 adds, so the queue runs empty from time to time; the loop
    // stops there, as Dequeue raises on an empty queue.
    const int takes = static_cast<int>(random() % 320);
    for (int i = 0; i < takes && !model.empty(); ++i) {
      ASSERT_EQ(queue.Peek(), model.front());
      ASSERT_EQ(queue.Dequeue(), model.front());
      model.pop_front();
    }
    ASSERT_EQ(queue.Count(), static_cast<int>(model.size()));
  }
  // A burst far beyond the kept ring size, drained, then used again.
  for (int i = 0; i < 5000; ++i) {
    queue.Enqueue(next);
    model.push_back(next++);
  }
  while (!model.empty()) {
    ASSERT_EQ(queue.Dequeue(), model.front());
    model.pop_front();
  }
  // Refills the queue after the big drain, to show that the order also holds in a ring that has
  // given memory back.
  for (uint64_t i = 0; i < 700; ++i) queue.Enqueue(i);
  for (uint64_t i = 0; i < 700; ++i) ASSERT_EQ(queue.Dequeue(), i);
  queue.Enqueue(1);
  queue.Clear();
  EXPECT_EQ(queue.Count(), 0);
  EXPECT_THROW(queue.Dequeue(), EListError);
}

TEST(LockableContainers, RecordQueueCopiesWholeDriverRecords) {
  TLockableGenericQueue<INTERMEDIATE_BUFFER> queue;
  // One record is reused and overwritten between calls, so the queue must hold copies. The first
  // and the last frame byte are both marked to show that the copy covers the full frame.
  INTERMEDIATE_BUFFER record{};
  for (uint8_t i = 0; i < 3; ++i) {
    record.Frame[0] = i;
    record.Frame[MAX_ETHER_FRAME - 1] = static_cast<uint8_t>(0xF0 + i);
    queue.Enqueue(record);
  }
  for (uint8_t i = 0; i < 3; ++i) {
    const INTERMEDIATE_BUFFER out = queue.Dequeue();
    EXPECT_EQ(out.Frame[0], i);
    EXPECT_EQ(out.Frame[MAX_ETHER_FRAME - 1], 0xF0 + i);
  }
}
