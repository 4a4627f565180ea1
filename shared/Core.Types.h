// Containers with their own re-entrant lock, the cache entry stamped with timer ticks, the
// keyed cache that frees entries once they have been idle for their lifetime, the managed
// lists kept in the database, the waitable worker-thread base and the local address list.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Common.Types.Lists.h"
#include "Core.DB.h"
#include "Core.FastMap.h"
#include "Core.Timer.Tick.h"
#include "Events.h"
#include "IPUtil.h"
#include "LockOrder.h"
#include "SyncObjs.h"
#include "Threads.h"

// ---- Lock order ----------------------------------------------------------------------------
//
// Outermost first:
//   1. the configuration's writer lock (ConfigurationWriterLock), one for every list, the quota
//      boosts and the settings: a command, the reload and the maintenance hold it across their
//      database work and until their change is applied, so two writers never interleave;
//      readers and the packet path never take it;
//   2. the hold on usage flushes (TCoreRuleList::HoldFlushes);
//   3. the settings lock;
//   4. the list locks (each list's own TContainerLock) and the caches, and every other lockable
//      container: the packet path and the readers take them to read, a writer only to apply a
//      change that it has written already, so none is held while the database is waited for.
//      Among themselves, by rank (lock_order::TListRank, each list's and cache's owner sets
//      it): the rule list; its lookup cache (matching holds it while it takes the group list,
//      a group's match cache, the name cache and the database lock); the other lists: bridges,
//      groups, quotas, quota boosts, schedules, mappings, notifications, web files, adapters;
//      the frame sender (held while one of its queues is taken); last the leaves, every other
//      container and cache, under which no other lock of the level is taken;
//   5. the database lock.
// Every one of them is counted per thread (platform/LockOrder.h): taking one while the thread
// holds one of a later level raises ELockOrderError; a list lock taken while the thread holds
// another of its rank or a later one is reported (the process aborted in builds with
// assertions, a line on the standard error otherwise), since the packet path takes these per
// frame and a raise there would fail the frame for a deadlock that may never come. Nothing
// that waits for another thread (a server's start or stop, a join) may run while any is held.
// Such work, when a change causes it (the usage page re-ported by the settings, a mapping's
// redirect server freed with its item), is queued with lock_order::RunUnlocked and runs once
// the thread has let go of the last of them. The writer lock, the hold and the database lock
// wait no longer than a command's deadline (db_wait, General.SQLiteDB.h).

// The lock of a lockable container. The container never takes it itself (the cache's Purge
// excepted): its owner brackets every use with Lock and Unlock, which nest on one thread.
class TContainerLock {
 public:
  void Lock() {
    if (FRank != kUnordered && lock_order::HeldTotal() != 0)
      lock_order::CheckTakeList(Rank(), FCriticalSection.HeldByCurrentThread());
    FCriticalSection.Enter();
    if (FRank != kUnordered) lock_order::EnteredList(Rank());
  }
  // Unlocking a lock that the calling thread does not hold is a programming error; it is
  // stopped here rather than left to corrupt the mutex.
  void Unlock() {
    if (!FCriticalSection.HeldByCurrentThread()) throw Exception("Unlock without Lock");
    FCriticalSection.Leave();
    if (FRank != kUnordered) lock_order::LeftList(Rank());
  }
  // The calling thread's Lock calls not yet matched by Unlock.
  int LockCount() const { return FCriticalSection.LockCount(); }
  // The same pair under the names that TLockGuard holds for a scope.
  void Enter() { Lock(); }
  void Leave() { Unlock(); }
  // The lock's rank among the list level's (see the lock order above); a leaf unless its
  // owner, one of the lists or caches that hold others, sets it. Before first use.
  void SetLockRank(lock_order::TListRank rank) noexcept { FRank = static_cast<uint8_t>(rank); }
  // For a lock whose holder runs work that takes any lock (the timer's job list): it stands
  // before the lock order and is not counted. Before first use.
  void LeaveLockOrder() noexcept { FRank = kUnordered; }

 private:
  static constexpr uint8_t kUnordered = 0xFF;
  lock_order::TListRank Rank() const noexcept { return static_cast<lock_order::TListRank>(FRank); }

  TCriticalSection FCriticalSection;
  uint8_t FRank = static_cast<uint8_t>(lock_order::TListRank::lrLeaf);
};

// The configuration's writer lock: every change of a configuration list, of the quota boosts
// or of the settings, and of their tables, holds it from before its database work to after its
// change is applied. Re-entrant; first in the lock order (ELockOrderError when taken while
// the thread holds any later lock); its wait ends at the calling thread's deadline.
class TWriterLock : public TBoundedLock {
 public:
  TWriterLock() noexcept : TBoundedLock(lock_order::TLevel::lvWriter) {}
  void Lock() { Enter(); }
  void Unlock() { Leave(); }
};

// The one writer lock of the configuration.
TWriterLock& ConfigurationWriterLock() noexcept;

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

// Which entries go when a cache of entries with these idle times must lose go of them: the
// idlest, and of those exactly as idle as the youngest that goes, as many as are still needed
// in the order they are asked about.
class TIdleCut {
 public:
  TIdleCut(std::vector<uint32_t> idle, size_t go) {
    if (go == 0 || idle.empty()) return;
    go = std::min(go, idle.size());
    std::nth_element(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(go - 1), idle.end(),
                     std::greater<uint32_t>());
    FThreshold = idle[go - 1];
    FTiesToGo = static_cast<std::ptrdiff_t>(go) -
                std::count_if(idle.begin(), idle.end(), [&](uint32_t t) { return t > FThreshold; });
    FAny = true;
  }
  // Asked once per entry.
  bool Goes(uint32_t idleTime) {
    if (!FAny || idleTime < FThreshold) return false;
    return idleTime > FThreshold || FTiesToGo-- > 0;
  }

 private:
  uint32_t FThreshold = 0;
  std::ptrdiff_t FTiesToGo = 0;
  bool FAny = false;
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

  // GetOrCreate for caches that outside traffic fills: a new key that would make more than
  // maxCount entries first purges the expired ones and, when that is not enough, frees the
  // half that has been idle longest, so the cache never grows past maxCount.
  V* GetOrCreateBounded(const K& key, int maxCount) {
    if (this->Count() >= maxCount && this->IndexOf(key) < 0) {
      Purge();
      if (this->Count() >= maxCount) TrimTo(maxCount / 2);
    }
    return GetOrCreate(key);
  }

  // Frees the entries idle longest until at most count remain.
  void TrimTo(int count) {
    if (this->Count() <= count) return;
    std::vector<uint32_t> idle;
    idle.reserve(this->Count());
    for (int i = 0; i < this->Count(); ++i) idle.push_back(this->FValues[i]->GetIdleTime());
    // The idle times read once: a tick between the cut and the removal must not free more.
    TIdleCut cut(idle, static_cast<size_t>(this->Count() - count));
    size_t i = 0;
    this->Compact([&](V* item) {
      if (!cut.Goes(idle[i++])) return true;
      delete item;
      return false;
    });
  }
};

// ---- Managed lists kept in the database --------------------------------------------------

// What a managed list reports to its ItemChanged hook.
enum class TItemChangeKind : uint8_t { ickAdded = 0, ickRemoved = 1, ickExtracted = 2, ickUpdated = 3, ickMoved = 4 };

namespace managed_detail {

// The running engine's database; raises when there is none.
TCoreDB& Database();
// Statement lines joined with CR LF, one ending the last line too.
std::string JoinLines(const std::vector<std::string>& lines);
// Frees the open query when the scope ends, quietly: the error that ended the scope is the one
// that counts. Free reports a failure of its own on the path that did not fail.
class TQueryGuard {
 public:
  explicit TQueryGuard(TCoreDB& db) : FDB(db) {}
  ~TQueryGuard();
  TQueryGuard(const TQueryGuard&) = delete;
  TQueryGuard& operator=(const TQueryGuard&) = delete;
  void Free();

 private:
  TCoreDB& FDB;
  bool FFreed = false;
};
// An item's published properties as document text, and back.
std::string Snapshot(const TRemotable& item);
void Restore(TRemotable& item, const std::string& snapshot);

// Called by every stored change of the configuration with the database lock held and the
// change's transaction open, before anything is written, with the name of the change's first
// table: tests park a writer there to look at the running system meanwhile. Empty otherwise;
// set it only while no writer runs.
extern std::function<void(const std::string& table)> WriteProbe;
// Runs work in one transaction under the database lock, after the probe; anything that raises
// rolls it back and passes on.
void WriteAtomically(const std::string& table, const std::function<void()>& work);

}  // namespace managed_detail

// A managed list kept in one table of the core database: an integer column ID assigned by the
// database, a text column NAME and the columns that the subclass names; one row per item, the
// item's ID being its row's ID.
//
// Every change is written first and applied after: it holds the writer lock across its
// database work, writes the rows of new items or of copies of the items it changes, and only
// when the write has worked takes the list's own lock to apply the change to the items in
// memory. So readers and the packet path, which take the list's lock, never wait for the
// database, and a change that fails leaves the list as the table has it. The operations take
// the locks they need themselves; the caller holds no list lock (see the lock order above).
// The steps are public as well, for changes of several lists in one transaction: Read...
// and Write... (writer lock, database), then Apply... (list lock).
//
// Destruction: the base frees the items without reporting them, since no virtual call runs
// from a destructor. Every list whose ItemChanged must see the final removals (to release what
// an item holds elsewhere: a server, a timer job, a cache entry) calls Clear in its own
// destructor, where its hooks are still its own.
template <class T>
class TCoreManagedObjectList : public TManagedList<T>, public TContainerLock {
 public:
  TCoreManagedObjectList() = default;

  // The lock that every change of the list and its table holds across its database work: the
  // configuration's one writer lock.
  static TWriterLock& WriterLock() noexcept { return ConfigurationWriterLock(); }

  // NAME, then the columns that GetFieldList adds.
  std::vector<std::string> GetFieldNames() const {
    std::vector<std::string> fields{"NAME"};
    GetFieldList(fields);
    return fields;
  }

  // ---- Loading

  // The table's rows as new items in the order of GetOrderField, with what LoadDetails reads
  // of the other tables, each prepared (PrepareItem); the list is not touched. Under the writer
  // lock, so that no change is stored between this read and its use.
  std::vector<std::unique_ptr<T>> ReadTable() {
    CheckWriter();
    std::vector<std::unique_ptr<T>> items;
    {
      TCoreDB& db = managed_detail::Database();
      TDBLockGuard lock(db);
      {
        managed_detail::TQueryGuard query(db);
        db.OpenQuery(managed_detail::JoinLines({"SELECT * FROM", GetTableName(), "ORDER BY", GetOrderField()}));
        while (db.Next()) items.push_back(LoadItem());
        query.Free();
      }
      LoadDetails(Pointers(items));
    }
    for (auto& item : items) PrepareItem(*item);
    return items;
  }

  // Under the list lock: items take the place of the list's, which are removed and freed;
  // then AfterLoad. A hook that raises holds up no other item; its error is raised after.
  void ReplaceItems(std::vector<std::unique_ptr<T>> items) {
    TLockGuard<TContainerLock> guard(*this);
    std::exception_ptr failure;
    const auto attempt = [&failure](auto&& step) {
      try {
        step();
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    };
    attempt([&] { this->Clear(); });
    for (auto& item : items) attempt([&] { this->Add(std::move(item)); });
    attempt([&] { AfterLoad(); });
    if (failure) std::rethrow_exception(failure);
  }

  // Replaces the list by the table's rows. A failure leaves the list as it was.
  void LoadAll() {
    TLockGuard<TWriterLock> writer(WriterLock());
    ReplaceItems(ReadTable());
  }

  // ---- Writing, inside a transaction of the caller's, with the writer lock and the database
  // lock held. Nothing in memory changes but the IDs of inserted items.

  // Inserts one row per item, in the given order; each item takes its row's ID. When a row
  // fails, the items have their former IDs again and the error passes on (the caller's
  // transaction rolls back).
  void WriteInserts(const std::vector<T*>& items) {
    CheckWriting();
    std::vector<std::string> lines{"INSERT INTO", GetTableName(), "("};
    const std::vector<std::string> fields = GetFieldNames();
    for (const auto& field : fields) lines.push_back(field + ",");
    TrimLastComma(lines);
    lines.push_back(") VALUES (");
    for (const auto& field : fields) lines.push_back(":" + field + ",");
    TrimLastComma(lines);
    lines.push_back(")");
    std::vector<uint32_t> formerIDs;
    formerIDs.reserve(items.size());
    for (const T* item : items) formerIDs.push_back(item->ID());
    try {
      TCoreDB& db = managed_detail::Database();
      {
        managed_detail::TQueryGuard query(db);
        db.OpenQuery(managed_detail::JoinLines(lines));
        for (T* item : items) {
          BindParams(*item);
          db.Exec();
          item->SetID(static_cast<uint32_t>(db.LastInsertRowId()));
        }
        query.Free();
      }
      AfterInsert(items);
    } catch (...) {
      for (size_t i = 0; i < items.size(); ++i) items[i]->SetID(formerIDs[i]);
      throw;
    }
  }

  // Updates the row of each item (a copy of a live item, or a live item) by its ID.
  void WriteUpdates(const std::vector<T*>& items) {
    CheckWriting();
    std::vector<std::string> lines{"UPDATE", GetTableName(), "SET"};
    for (const auto& field : GetFieldNames()) lines.push_back(field + " = :" + field + ",");
    TrimLastComma(lines);
    lines.push_back("WHERE ID = :ID");
    TCoreDB& db = managed_detail::Database();
    {
      managed_detail::TQueryGuard query(db);
      db.OpenQuery(managed_detail::JoinLines(lines));
      for (const T* item : items) {
        BindParams(*item);
        db.SetParamByNameAsInt64("ID", item->ID());
        db.Exec();
      }
      query.Free();
    }
    AfterUpdate(items);
  }

  void WriteDelete(uint32_t id) {
    CheckWriting();
    managed_detail::Database().ExecSQL("DELETE FROM " + GetTableName() + " WHERE ID = " + std::to_string(id));
  }
  void WriteDeleteAll() {
    CheckWriting();
    managed_detail::Database().ExecSQL("DELETE FROM " + GetTableName());
  }

  // ---- Applying what was written, under the list lock (taken here).

  // The item joins the list at index (the end for -1) and is reported as added; then Changed.
  T* ApplyAdd(std::unique_ptr<T> item, int index = -1) {
    TLockGuard<TContainerLock> guard(*this);
    T* added = item.get();
    std::exception_ptr failure;
    try {
      if (index < 0)
        this->Add(std::move(item));
      else
        this->Insert(index, std::move(item));
    } catch (...) {
      failure = std::current_exception();
    }
    Changed();
    if (failure) std::rethrow_exception(failure);
    return added;
  }
  // The live item of the copy's ID takes the copy's values (AssignEdit) and is reported as
  // updated; then Changed.
  void ApplyUpdate(const T& copy) {
    TLockGuard<TContainerLock> guard(*this);
    T* live = this->GetByID(copy.ID());
    AssignEdit(*live, copy);
    ItemChanged(live, TItemChangeKind::ickUpdated);
    Changed();
  }
  // change runs on the live item of id, which is reported as updated; then Changed.
  template <class Change>
  void ApplyChange(uint32_t id, Change&& change) {
    TLockGuard<TContainerLock> guard(*this);
    T* live = this->GetByID(id);
    change(*live);
    ItemChanged(live, TItemChangeKind::ickUpdated);
    Changed();
  }
  // The item of id is removed and freed; then AfterDelete.
  void ApplyDelete(uint32_t id) {
    TLockGuard<TContainerLock> guard(*this);
    std::exception_ptr failure;
    try {
      this->Delete(this->IndexOfID(id));
    } catch (...) {
      failure = std::current_exception();
    }
    AfterDelete();
    if (failure) std::rethrow_exception(failure);
  }
  void ApplyDeleteAll() {
    TLockGuard<TContainerLock> guard(*this);
    std::exception_ptr failure;
    try {
      this->Clear();
    } catch (...) {
      failure = std::current_exception();
    }
    AfterDelete();
    if (failure) std::rethrow_exception(failure);
  }

  // A copy of the live item of id (CopyItem), taken under the list lock; "Object for this
  // action was not found" when there is none.
  std::unique_ptr<T> CopyOf(uint32_t id) {
    TLockGuard<TContainerLock> guard(*this);
    return CopyItem(*this->GetByID(id));
  }

  // ---- Whole changes: each holds the writer lock throughout and takes the list lock only to
  // apply. A failure changes nothing, in memory or in the table.

  // Inserts one row per item in one transaction; each item takes its row's ID (its former one
  // again when anything fails). The items stay the caller's.
  void InsertItems(const std::vector<T*>& items) {
    TLockGuard<TWriterLock> writer(WriterLock());
    managed_detail::WriteAtomically(GetTableName(), [&] { WriteInserts(items); });
  }

  // Stores the rows of items, which are copies of live items (or live items themselves), in one
  // transaction; then each live item takes its copy's values.
  void UpdateItems(const std::vector<T*>& items) {
    TLockGuard<TWriterLock> writer(WriterLock());
    managed_detail::WriteAtomically(GetTableName(), [&] { WriteUpdates(items); });
    for (const T* item : items) ApplyUpdate(*item);
  }

  // Inserts the row of a new item, which the database gives its ID (an ID that the item
  // brought along is dropped first), then appends the item to the list. When that fails the
  // item is freed and the error raised. Returns the item, which the list owns.
  T* AddItem(std::unique_ptr<T> item) {
    // Readied before any lock is taken, when the caller holds none: what it starts may wait.
    PrepareItem(*item);
    TLockGuard<TWriterLock> writer(WriterLock());
    item->SetID(0);
    managed_detail::WriteAtomically(GetTableName(), [&] { WriteInserts({item.get()}); });
    return ApplyAdd(std::move(item));
  }

  // Deletes the row, then the item; "Object for this action was not found", before anything
  // is deleted, when the list has no such item.
  virtual void DeleteByID(uint32_t id) {
    TLockGuard<TWriterLock> writer(WriterLock());
    this->GetByID(id);
    managed_detail::WriteAtomically(GetTableName(), [&] { WriteDelete(id); });
    ApplyDelete(id);
  }

  // Deletes every row, then every item.
  virtual void DeleteAll() {
    TLockGuard<TWriterLock> writer(WriterLock());
    managed_detail::WriteAtomically(GetTableName(), [&] { WriteDeleteAll(); });
    ApplyDeleteAll();
  }

  // Moves the item within the list and reports it as moved; the table is not touched. The
  // caller holds the list lock.
  void MoveItem(int curIndex, int newIndex) {
    this->Move(curIndex, newIndex);
    ItemChanged(this->Items(newIndex), TItemChangeKind::ickMoved);
  }

  // The same changes under their former names.
  T* LockedAddItem(std::unique_ptr<T> item) { return AddItem(std::move(item)); }
  void LockedDeleteByID(uint32_t id) { DeleteByID(id); }
  void LockedDeleteAll() { DeleteAll(); }

  // Finds the item by the element id of the reader's current element ("Object for this action
  // was not found" when there is none), reads the element into a copy of it, stores the copy's
  // row and only then gives the live item the copy's values and reports it as updated. A
  // parse or database failure leaves the live item and its row as they were.
  void LockedUpdateFromXML(TXMLReader& reader) {
    TLockGuard<TWriterLock> writer(WriterLock());
    const uint32_t id = static_cast<uint32_t>(reader.ReadInteger("id"));
    std::unique_ptr<T> copy = CopyOf(id);
    copy->LoadFromXML(reader);
    copy->SetID(id);
    managed_detail::WriteAtomically(GetTableName(), [&] { WriteUpdates({copy.get()}); });
    ApplyUpdate(*copy);
  }

  // Removes the last character of the last line: the trailing comma of a column list.
  static void TrimLastComma(std::vector<std::string>& lines) {
    if (!lines.empty() && !lines.back().empty()) lines.back().pop_back();
  }

 protected:
  // A new item from the current row: ID and Name; subclasses call it, then read their columns.
  virtual std::unique_ptr<T> LoadItem() {
    TCoreDB& db = managed_detail::Database();
    auto item = std::make_unique<T>();
    item->SetID(static_cast<uint32_t>(db.GetFieldByNameAsInt64("ID")));
    item->SetName(db.GetFieldByNameAsString("NAME"));
    return item;
  }
  // Reads what the items keep in other tables into the items just read, with the database lock
  // held.
  virtual void LoadDetails(const std::vector<T*>& /*items*/) {}
  // Readies a new item before it is stored or loaded: for an add, before any lock is taken;
  // for a load, under the writer lock (work that waits for another thread is queued with
  // lock_order::RunUnlocked).
  virtual void PrepareItem(T& /*item*/) {}
  // The column by which the table is read.
  virtual std::string GetOrderField() const { return "ID"; }
  virtual std::string GetTableName() const = 0;
  // Appends the subclass's own columns, in order, beyond ID and NAME.
  virtual void GetFieldList(std::vector<std::string>& /*fields*/) const {}
  // Binds NAME; subclasses call it, then bind their columns by their names.
  virtual void BindParams(const T& item) { managed_detail::Database().SetParamByNameAsString("NAME", item.Name()); }
  // A copy of a live item for an edit (under the list lock): its published properties, and what
  // else its row is bound from.
  virtual std::unique_ptr<T> CopyItem(const T& live) {
    auto copy = std::make_unique<T>();
    copy->Assign(live);
    return copy;
  }
  // Gives a live item the values of an edited copy, under the list lock.
  virtual void AssignEdit(T& live, const T& copy) { live.Assign(copy); }
  // Memory hooks, under the list lock, when a change is applied.
  virtual void ItemChanged(T* /*item*/, TItemChangeKind /*kind*/) {}
  // Database hooks: write what the items keep in other tables, inside the transaction of their
  // insert or update, with the database lock held. They must not touch memory.
  virtual void AfterInsert(const std::vector<T*>& /*items*/) {}
  virtual void AfterUpdate(const std::vector<T*>& /*items*/) {}
  // After a load or a delete has been applied, under the list lock.
  virtual void AfterLoad() { Changed(); }
  virtual void AfterDelete() { Changed(); }
  // The common hook after any applied change, under the list lock.
  virtual void Changed() {}

  // The hook sees the change first; the ID index follows whatever the hook does, since a
  // removed item is freed even when its hook raises.
  void Notify(T* item, TCollectionNotification action) override {
    try {
      switch (action) {
        case TCollectionNotification::cnAdded: ItemChanged(item, TItemChangeKind::ickAdded); break;
        case TCollectionNotification::cnExtracted: ItemChanged(item, TItemChangeKind::ickExtracted); break;
        case TCollectionNotification::cnRemoved: ItemChanged(item, TItemChangeKind::ickRemoved); break;
      }
    } catch (...) {
      TManagedList<T>::Notify(item, action);
      throw;
    }
    TManagedList<T>::Notify(item, action);
  }

  static std::vector<T*> Pointers(const std::vector<std::unique_ptr<T>>& items) {
    std::vector<T*> pointers;
    pointers.reserve(items.size());
    for (const auto& item : items) pointers.push_back(item.get());
    return pointers;
  }
  // Reading or writing without the writer lock would let another change in between.
  void CheckWriter() const {
    if (!WriterLock().HeldByCurrentThread()) throw ELockOrderError("The writer lock is not held");
  }
  void CheckWriting() const {
    CheckWriter();
    if (!managed_detail::Database().InTransaction()) throw ELockOrderError("A list is written outside a transaction");
  }
};

// ---- Worker threads --------------------------------------------------------------------

// Base of the service's long-running workers: a thread with a terminate event, auto-reset,
// that Terminate signals, so that a worker blocked in a wait wakes at once when it is stopped
// or freed. Workers are made with StartThread and held in a TThreadPtr, which stops and joins
// them before their destructors run. A worker leaves its loop on the wake-up that the event
// gives (one signal releases one wait).
class TWaitableThread : public TThread {
 protected:
  // Raises EOSError when the event cannot be made.
  TWaitableThread();
  void TerminatedSet() override { FTerminateEvent.SetEvent(); }

  TEvent FTerminateEvent;
};

// ---- The machine's own addresses -------------------------------------------------------

// The list of the machine's IP addresses with its own re-entrant lock: readers and the
// address-change handler bracket every use with Lock and Unlock.
class TCoreLocalAddrList : public TIPAddrList, public TContainerLock {};

// The one instance, alive for the whole process.
extern TCoreLocalAddrList CoreLocalAddrList;
