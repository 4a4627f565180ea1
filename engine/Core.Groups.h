// The service's address groups: kept in ADDR_GROUP and ADDR_GROUP_ENTRY, each with a small
// cache of which entry matched a frame address during the current tick, and the member test
// that rule matching runs for an address condition that names a group.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

#include "Common.Groups.h"
#include "Common.Types.h"
#include "Core.Types.h"
#include "IPUtil.h"

// Which entry of a group matched one frame address (-1: none).
class TCoreGroupItemCacheItem : public TCoreGenericCacheItem {
 public:
  uint32_t GetLifetime() const override { return 30; }

  int32_t FEntryIndex = -1;
};

class TCoreGroupItem : public TCommonGroupItem {
 public:
  using TMatchCache = TCoreGenericAssocCache<uint32_t, TCoreGroupItemCacheItem>;

  // Groups of more than this many entries use the match cache.
  static constexpr int MaxScannedEntries = 5;
  // Distinct frame addresses that one group remembers at a time (a group that sees more
  // scans more often; the cache only saves work).
  static constexpr int MaxCachedAddresses = 4096;

  TMatchCache& MatchCache() { return FMatchCache; }

  // Whether some entry matches the frame address and MAC, by matchEntry(entry) for each entry
  // in list order. Above 5 entries the result of a scan is remembered for the rest of the
  // tick under the address and MAC; a remembered entry is tested again before it is used.
  template <class F>
  bool MatchMember(const TIPAddr& addr, const THWAddr& hwAddr, F&& matchEntry);

 private:
  static uint32_t MatchKey(const TIPAddr& addr, const THWAddr& hwAddr) {
    return HashBuffer(&addr, sizeof addr) ^ HashBuffer(hwAddr.FValue.data(), sizeof hwAddr.FValue);
  }

  TMatchCache FMatchCache;
};

class TCoreGroupList : public TCoreManagedObjectList<TCoreGroupItem> {
 public:
  // Groups nested deeper than this inside one another count as groups without members.
  static constexpr int MaxNesting = 32;

  TCoreGroupList() { SetLockRank(lock_order::TListRank::lrGroups); }
  // The hooks see the final removals.
  ~TCoreGroupList() override { Clear(); }

  // Some entry of some group is a domain name; read by the packet path without the lock.
  bool UsesDomainNames() const { return FUsesDomainNames.load(std::memory_order_relaxed); }
  // Counts the stored changes of the list (groups added, edited, deleted, loaded). Rule
  // matching compares it with the count it last saw and empties its lookup cache when they
  // differ: that cache's lock ranks before this list's lock while matching, so a change made
  // under this lock must not wait for it.
  uint32_t ChangeCount() const noexcept { return FChangeCount.load(std::memory_order_acquire); }

  // The member test of a rule address that names groupID, under the list's lock: true when an
  // entry matches, exclusive-or inverted. matchEntry(entry) tests one entry against the frame
  // address; for an entry that names a group it calls MatchGroup again. A group that the list
  // does not hold, and a group reached again while it is being tested (a group that contains
  // itself, directly or through others), count as groups without members.
  template <class F>
  bool MatchGroup(uint32_t groupID, const TIPAddr& addr, const THWAddr& hwAddr, bool inverted, F&& matchEntry);

  // The timer job: frees the cache entries of every group idle for 30 ticks or more.
  void PurgeMatchCaches();

 protected:
  std::string GetTableName() const override { return "ADDR_GROUP"; }
  void GetFieldList(std::vector<std::string>& fields) const override { fields.push_back("CLEANUP_ENABLED"); }
  std::unique_ptr<TCoreGroupItem> LoadItem() override;
  void BindParams(const TCoreGroupItem& item) override;
  void AfterInsert(const std::vector<TCoreGroupItem*>& items) override;
  void AfterUpdate(const std::vector<TCoreGroupItem*>& items) override;
  // Appends every stored entry to its group, ordered by type, then value as text.
  void LoadDetails(const std::vector<TCoreGroupItem*>& items) override;
  // An updated group's match cache is emptied: the next frame is tested against its new
  // entries.
  void ItemChanged(TCoreGroupItem* item, TItemChangeKind kind) override;
  void Changed() override;

 private:
  // Replaces the stored entries of the groups by their entries in list order.
  void SaveEntries(const std::vector<TCoreGroupItem*>& groups);
  void UpdateUsesDomainNames();

  std::atomic<bool> FUsesDomainNames{false};
  std::atomic<uint32_t> FChangeCount{0};
};

// The process's group list.
extern TCoreGroupList CoreGroupList;

// ---- Member matching --------------------------------------------------------------------

template <class F>
bool TCoreGroupItem::MatchMember(const TIPAddr& addr, const THWAddr& hwAddr, F&& matchEntry) {
  const int count = Items.Count();
  if (count <= MaxScannedEntries) {
    for (int i = 0; i < count; ++i)
      if (matchEntry(*Items.Items(i))) return true;
    return false;
  }
  const uint32_t key = MatchKey(addr, hwAddr);
  // A remembered result serves only within the tick in which the scan stored it.
  if (TCoreGroupItemCacheItem* cached = FMatchCache.GetItem(key); cached != nullptr && cached->GetIdleTime() == 0) {
    if (cached->FEntryIndex < 0) return false;
    if (cached->FEntryIndex < count && matchEntry(*Items.Items(cached->FEntryIndex))) return true;
  }
  int32_t found = -1;
  for (int i = 0; i < count; ++i) {
    if (matchEntry(*Items.Items(i))) {
      found = i;
      break;
    }
  }
  TCoreGroupItemCacheItem* item = FMatchCache.GetOrCreateBounded(key, MaxCachedAddresses);
  item->FEntryIndex = found;
  item->Touch();
  return found >= 0;
}

namespace groups_detail {

// The groups being tested on this thread, outermost first.
struct TMatchPath {
  std::array<uint32_t, TCoreGroupList::MaxNesting> IDs;
  int Depth = 0;
};
TMatchPath& MatchPath();

// Enters groupID into the thread's path for a scope; Entered is false when the group is on the
// path already or the path is full.
class TPathGuard {
 public:
  explicit TPathGuard(uint32_t groupID);
  ~TPathGuard() {
    if (Entered) --MatchPath().Depth;
  }
  TPathGuard(const TPathGuard&) = delete;
  TPathGuard& operator=(const TPathGuard&) = delete;

  bool Entered = false;
};

}  // namespace groups_detail

template <class F>
bool TCoreGroupList::MatchGroup(uint32_t groupID, const TIPAddr& addr, const THWAddr& hwAddr, bool inverted,
                                F&& matchEntry) {
  TLockGuard<TContainerLock> guard(*this);
  TCoreGroupItem* group = FindByID(groupID);
  if (group == nullptr) return inverted;
  groups_detail::TPathGuard path(groupID);
  if (!path.Entered) return inverted;
  return group->MatchMember(addr, hwAddr, matchEntry) != inverted;
}
