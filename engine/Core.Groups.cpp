/*
 * Loads and saves the address groups with their entries and lets the packet path notice when they
 * change. Entries live in a table of their own: LoadDetails attaches them to the loaded groups,
 * and SaveEntries rewrites them after an insert or update. Changed refreshes the domain-name flag
 * and the change count, both atomics that are read without the list's lock. The per-thread path
 * and its guard keep nested group tests from recursing without end.
 */
#include "Core.Groups.h"

#include <map>

#include "Common.Error.h"

TCoreGroupList CoreGroupList;

namespace groups_detail {

// Each thread has its own path, so matching on several threads needs no lock for it.
TMatchPath& MatchPath() {
  thread_local TMatchPath path;
  return path;
}

// With group 7 holding group 9 that holds 7 again, the path is 7, 9 when the third guard finds 7.
// It returns with Entered still false, so its destructor leaves Depth alone.
TPathGuard::TPathGuard(uint32_t groupID) {
  TMatchPath& path = MatchPath();
  for (int i = 0; i < path.Depth; ++i)
    if (path.IDs[i] == groupID) return;
  // A full path refuses the group before the write below could pass the end of the array.
  if (path.Depth == static_cast<int>(path.IDs.size())) return;
  path.IDs[path.Depth++] = groupID;
  Entered = true;
}

}  // namespace groups_detail

std::unique_ptr<TCoreGroupItem> TCoreGroupList::LoadItem() {
  auto item = TCoreManagedObjectList::LoadItem();
  item->Cleanup = managed_detail::Database().GetFieldByNameAsBool("CLEANUP_ENABLED");
  return item;
}

void TCoreGroupList::BindParams(const TCoreGroupItem& item) {
  TCoreManagedObjectList::BindParams(item);
  managed_detail::Database().SetParamByNameAsBool("CLEANUP_ENABLED", item.Cleanup);
}

void TCoreGroupList::AfterInsert(const std::vector<TCoreGroupItem*>& items) { SaveEntries(items); }

void TCoreGroupList::AfterUpdate(const std::vector<TCoreGroupItem*>& items) { SaveEntries(items); }

void TCoreGroupList::ItemChanged(TCoreGroupItem* item, TItemChangeKind kind) {
  TCoreManagedObjectList::ItemChanged(item, kind);
  // MatchMember believes a remembered -1 without a new test, so after an edit it would hide a
  // newly matching entry for the rest of the tick.
  if (kind != TItemChangeKind::ickUpdated) return;
  TLockGuard<TContainerLock> guard(item->MatchCache());
  item->MatchCache().Clear();
}

void TCoreGroupList::Changed() {
  TCoreManagedObjectList::Changed();
  // The flag is stored before the count goes up, so a thread that reads the new count with acquire
  // also sees the new flag.
  UpdateUsesDomainNames();
  // Flows that the rule lookup cache sent past a group rule are matched afresh.
  FChangeCount.fetch_add(1, std::memory_order_release);
}

void TCoreGroupList::LoadDetails(const std::vector<TCoreGroupItem*>& items) {
  // One query serves all the groups; the map finds the owner of each row.
  std::map<uint32_t, TCoreGroupItem*> byID;
  for (TCoreGroupItem* group : items) byID.emplace(group->ID(), group);
  TCoreDB& db = managed_detail::Database();
  TDBLockGuard lock(db);
  managed_detail::TQueryGuard query(db);
  db.OpenQuery("SELECT * FROM ADDR_GROUP_ENTRY ORDER BY ADDR_TYPE, ADDR_VALUE");
  while (db.Next()) {
    auto entry = std::make_unique<TGroupAddrItem>();
    entry->AddrType = static_cast<TRuleAddrType>(db.GetFieldByNameAsInt("ADDR_TYPE"));
    entry->SetAsString(db.GetFieldByNameAsString("ADDR_VALUE"));
    entry->Inverted = db.GetFieldByNameAsBool("INVERTED");
    entry->Comment = db.GetFieldByNameAsString("COMMENT");
    const auto group = byID.find(static_cast<uint32_t>(db.GetFieldByNameAsInt64("GROUP_ID")));
    if (group == byID.end()) RaiseSoftError(SObjectNotFound);
    group->second->Items.Add(std::move(entry));
  }
  query.Free();
}

// Deletes the old rows first and then inserts the current ones, so removed entries need no
// tracking. Two groups with 3 and 0 entries take two deletes and three inserts.
void TCoreGroupList::SaveEntries(const std::vector<TCoreGroupItem*>& groups) {
  TCoreDB& db = managed_detail::Database();
  TDBLockGuard lock(db);
  managed_detail::TQueryGuard query(db);
  db.OpenQuery("DELETE FROM ADDR_GROUP_ENTRY WHERE GROUP_ID = ?");
  for (const TCoreGroupItem* group : groups) {
    db.SetParamAsInt64(1, group->ID());
    db.Exec();
  }
  db.OpenQuery("INSERT INTO ADDR_GROUP_ENTRY (ADDR_TYPE, ADDR_VALUE,INVERTED, COMMENT, GROUP_ID) VALUES (?, ?, ?, ?, ?)");
  for (const TCoreGroupItem* group : groups) {
    for (const TGroupAddrItem* entry : group->Items) {
      db.SetParamAsInt(1, static_cast<int32_t>(entry->AddrType));
      db.SetParamAsString(2, entry->GetAsString());
      db.SetParamAsBool(3, entry->Inverted);
      db.SetParamAsString(4, entry->Comment);
      db.SetParamAsInt64(5, group->ID());
      db.Exec();
    }
  }
  query.Free();
}

void TCoreGroupList::UpdateUsesDomainNames() {
  bool uses = false;
  for (const TCoreGroupItem* group : *this) {
    for (const TGroupAddrItem* entry : group->Items) {
      if (entry->AddrType == TRuleAddrType::atDomainName) {
        uses = true;
        break;
      }
    }
    if (uses) break;
  }
  // Written once, after the scan, so a reader without the lock never meets a passing false.
  FUsesDomainNames.store(uses, std::memory_order_relaxed);
}

void TCoreGroupList::PurgeMatchCaches() {
  TLockGuard<TContainerLock> guard(*this);
  for (TCoreGroupItem* group : *this) group->MatchCache().Purge();
}
