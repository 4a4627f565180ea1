// The commands on configuration lists: rules, address groups, quotas, adapters, bridges,
// schedules, mappings, notification templates and web files. They work on the live lists, so
// a change is in force as soon as the handler has stored it.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Common.Error.h"
#include "Common.Types.Lists.h"
#include "Core.Adapters.h"
#include "Core.Bridges.h"
#include "Core.Groups.h"
#include "Core.Main.CommandServer.h"
#include "Core.Mappings.h"
#include "Core.Notifications.h"
#include "Core.QuotaBoosts.h"
#include "Core.Quotas.h"
#include "Core.Rule.h"
#include "Core.Schedules.h"
#include "Core.Types.h"
#include "Core.WebFiles.h"

namespace {

// The running engine's rule list.
TCoreRuleList& Rules() {
  if (CoreRuleList == nullptr) RaiseSoftError("The engine is not running");
  return *CoreRuleList;
}

uint32_t ReadID(const TXMLReader& reader, std::string_view name = "id") {
  return static_cast<uint32_t>(reader.ReadInteger(name));
}

// A new item loaded from "item"; nothing is kept when it does not load.
template <class T>
std::unique_ptr<T> LoadNewItem(TXMLReader& reader) {
  TXMLNodeGuard node(reader);
  reader.OpenNode("item");
  auto item = std::make_unique<T>();
  item->LoadFromXML(reader);
  return item;
}

template <class T>
void AddListItem(TCoreManagedObjectList<T>& list, TXMLReader& reader) {
  list.AddItem(LoadNewItem<T>(reader));
}

template <class T>
void DeleteListItem(TCoreManagedObjectList<T>& list, const TXMLReader& reader) {
  list.DeleteByID(ReadID(reader));
}

template <class T>
void UpdateListItem(TCoreManagedObjectList<T>& list, TXMLReader& reader) {
  TXMLNodeGuard node(reader);
  reader.OpenNode("item");
  list.LockedUpdateFromXML(reader);
}

template <class T>
void WriteListItems(TCoreManagedObjectList<T>& list, TXMLWriter& writer) {
  TLockGuard<TContainerLock> lock(list);
  list.SaveToXML(writer, "items");
}

// Copies of the items for which refers holds, each changed by change; the list stays as it is.
template <class T, class Refers, class Change>
std::vector<std::unique_ptr<T>> ChangedCopies(TCoreManagedObjectList<T>& list, Refers refers, Change change) {
  std::vector<std::unique_ptr<T>> copies;
  TLockGuard<TContainerLock> lock(list);
  for (const T* item : list) {
    if (!refers(*item)) continue;
    copies.push_back(list.CopyOf(item->ID()));
    change(*copies.back());
  }
  return copies;
}

template <class T>
std::vector<T*> Pointers(const std::vector<std::unique_ptr<T>>& items) {
  std::vector<T*> pointers;
  for (const auto& item : items) pointers.push_back(item.get());
  return pointers;
}

// What a delete changes besides the rules: written inside the delete's transaction, applied
// with the rest.
struct TFurtherChange {
  std::function<void()> Write;
  std::function<void()> Apply;
};

// The delete of an item that rules refer to, as one change: with the writer lock held, the
// rules that refers picks are stored as change makes them, further is written and the item's
// row deleted, in one transaction; only then, under the rule list's lock and the item list's, the same changes are
// applied in memory. A failure changes nothing, in memory or in the tables.
template <class T, class Refers, class Change>
void DeleteReferredItem(TCoreManagedObjectList<T>& list, uint32_t id, Refers refers, Change change,
                        const TFurtherChange& further = {}) {
  TCoreRuleList& rules = Rules();
  if (!ConfigurationWriterLock().HeldByCurrentThread())
    throw ELockOrderError("A reference delete runs without the writer lock");
  list.GetByID(id);
  const std::vector<std::unique_ptr<TCoreRuleItem>> copies = ChangedCopies(rules, refers, change);
  managed_detail::WriteAtomically("RULE", [&] {
    rules.WriteUpdates(Pointers(copies));
    if (further.Write) further.Write();
    list.WriteDelete(id);
  });
  TLockGuard<TContainerLock> rulesLock(rules);
  TLockGuard<TContainerLock> listLock(list);
  for (const auto& copy : copies) rules.ApplyChange(copy->ID(), change);
  if (further.Apply) further.Apply();
  list.ApplyDelete(id);
}

// The writer lock for a change of the rules and of another list; raises when the engine does
// not run.
class TReferenceWriters {
 public:
  TReferenceWriters() : FWriter((Rules(), ConfigurationWriterLock())) {}

 private:
  TLockGuard<TWriterLock> FWriter;
};

bool NamesGroup(const TRuleAddr& addr, uint32_t groupID) {
  return addr.AddrType == TRuleAddrType::atGroup && addr.GetGroupID() == groupID;
}

// A rule that a command stores names only groups that exist: "Object for this action was not
// found" otherwise. The caller holds the writer lock, which a group delete takes too, so a
// group found here stays until the rule is stored. (Rules loaded from the database
// are not checked: they load before the groups.)
void CheckRuleGroups(const TCommonRuleItem& rule) {
  TLockGuard<TContainerLock> lock(CoreGroupList);
  for (const TRuleAddr* addr : {&rule.SrcAddr, &rule.DstAddr})
    if (addr->AddrType == TRuleAddrType::atGroup) CoreGroupList.GetByID(addr->GetGroupID());
}

}  // namespace

// ---- Rules --------------------------------------------------------------------------------

// Pending usage is written first, so the counts are those of this moment.
void TCoreHttpCommandServer::OnGetRules(TCoreCMDReader&, TCMDWriter& writer) {
  TCoreRuleList& rules = Rules();
  rules.FlushUsageBeforeAnswer();
  WriteListItems(rules, writer);
}

// A rule whose "id" is not 0 goes before the rule of that ID, which moves one down; the new
// rule and every position are stored in one transaction.
void TCoreHttpCommandServer::OnAddRule(TCoreCMDReader& reader, TCMDWriter&) {
  TCoreRuleList& rules = Rules();
  std::unique_ptr<TCoreRuleItem> rule = LoadNewItem<TCoreRuleItem>(reader);
  const uint32_t target = rule->ID();
  TLockGuard<TWriterLock> writer(rules.WriterLock());
  CheckRuleGroups(*rule);
  rules.AddRule(std::move(rule), target);
}

// The rule's new values are read once beforehand to check the groups they name; the quotas
// and activity follow once the rule is stored.
void TCoreHttpCommandServer::OnEditRule(TCoreCMDReader& reader, TCMDWriter&) {
  TCoreRuleList& rules = Rules();
  {
    TLockGuard<TWriterLock> writer(rules.WriterLock());
    CheckRuleGroups(*LoadNewItem<TCommonRuleItem>(reader));
    UpdateListItem(rules, reader);
  }
  rules.UpdateQuotas(true);
  rules.UpdateRuleActivity();
}

// The rule's quota boosts go with it, in the same transaction.
void TCoreHttpCommandServer::OnDelRule(TCoreCMDReader& reader, TCMDWriter&) { Rules().DeleteByID(ReadID(reader)); }

void TCoreHttpCommandServer::OnMoveRule(TCoreCMDReader& reader, TCMDWriter&) {
  Rules().MoveRuleLocked(ReadID(reader, "sid"), ReadID(reader, "tid"));
}

// The table's boosts go with their rules' rows, and so do the boosts in memory: a new rule
// that gets a freed ID must not find the boosts of the rule that had it.
void TCoreHttpCommandServer::OnDelAllRules(TCoreCMDReader&, TCMDWriter&) { Rules().DeleteAll(); }

void TCoreHttpCommandServer::OnEnableDisableRules(TCoreCMDReader& reader, TCMDWriter&) {
  Rules().SetAllEnabled(reader.ReadBoolean("enabled"));
}

// ---- Address groups -------------------------------------------------------------------------

void TCoreHttpCommandServer::OnGetGroups(TCoreCMDReader&, TCMDWriter& writer) { WriteListItems(CoreGroupList, writer); }
void TCoreHttpCommandServer::OnAddGroup(TCoreCMDReader& reader, TCMDWriter&) { AddListItem(CoreGroupList, reader); }
void TCoreHttpCommandServer::OnEditGroup(TCoreCMDReader& reader, TCMDWriter&) { UpdateListItem(CoreGroupList, reader); }

// Rule addresses that name the group match any address, not inverted; other groups lose their
// entries that name it.
void TCoreHttpCommandServer::OnDelGroup(TCoreCMDReader& reader, TCMDWriter&) {
  const uint32_t id = ReadID(reader);
  const TReferenceWriters writers;
  const auto refersToGroup = [id](const TCoreGroupItem& group) {
    return group.ID() != id && group.Items.IndexOfGroup(id) >= 0;
  };
  const auto dropEntries = [id](TCoreGroupItem& group) {
    for (int i; (i = group.Items.IndexOfGroup(id)) >= 0;) group.Items.Delete(i);
  };
  const std::vector<std::unique_ptr<TCoreGroupItem>> groups = ChangedCopies(CoreGroupList, refersToGroup, dropEntries);
  DeleteReferredItem(
      CoreGroupList, id,
      [id](const TCoreRuleItem& rule) { return NamesGroup(rule.SrcAddr, id) || NamesGroup(rule.DstAddr, id); },
      [id](TCoreRuleItem& rule) {
        for (TRuleAddr* addr : {&rule.SrcAddr, &rule.DstAddr}) {
          if (!NamesGroup(*addr, id)) continue;
          addr->AddrType = TRuleAddrType::atAny;
          addr->Inverted = false;
        }
      },
      {[&] { CoreGroupList.WriteUpdates(Pointers(groups)); },
       [&] {
         for (const auto& group : groups) CoreGroupList.ApplyChange(group->ID(), dropEntries);
       }});
}

// ---- Quotas ---------------------------------------------------------------------------------

void TCoreHttpCommandServer::OnGetQuotas(TCoreCMDReader&, TCMDWriter& writer) { WriteListItems(CoreQuotaList, writer); }
void TCoreHttpCommandServer::OnAddQuota(TCoreCMDReader& reader, TCMDWriter&) { AddListItem(CoreQuotaList, reader); }

void TCoreHttpCommandServer::OnEditQuota(TCoreCMDReader& reader, TCMDWriter&) {
  TCoreRuleList& rules = Rules();
  UpdateListItem(CoreQuotaList, reader);
  rules.UpdateQuotas(true);
}

// Rules on the quota go to their fixed rate (the values they held); the quota's boosts go
// with it.
void TCoreHttpCommandServer::OnDelQuota(TCoreCMDReader& reader, TCMDWriter&) {
  const uint32_t id = ReadID(reader);
  const TReferenceWriters writers;
  DeleteReferredItem(
      CoreQuotaList, id,
      [id](const TCoreRuleItem& rule) { return rule.RateType == TRuleRateType::rtQuota && rule.QuotaID == id; },
      [](TCoreRuleItem& rule) { rule.RateType = TRuleRateType::rtValue; },
      {[id] { CoreQuotaBoostDict.WriteDeleteBoostsOf(TQuotaBoostOwner::boQuota, id); },
       [id] { CoreQuotaBoostDict.ForgetBoostsOf(TQuotaBoostOwner::boQuota, id); }});
}

// ---- Adapters and bridges ---------------------------------------------------------------------

void TCoreHttpCommandServer::OnGetAdapters(TCoreCMDReader&, TCMDWriter& writer) {
  WriteListItems(CoreAdapterList, writer);
}
void TCoreHttpCommandServer::OnGetBridges(TCoreCMDReader&, TCMDWriter& writer) { WriteListItems(CoreBridgeList, writer); }
void TCoreHttpCommandServer::OnAddBridge(TCoreCMDReader& reader, TCMDWriter&) { AddListItem(CoreBridgeList, reader); }
void TCoreHttpCommandServer::OnEditBridge(TCoreCMDReader& reader, TCMDWriter&) { UpdateListItem(CoreBridgeList, reader); }
void TCoreHttpCommandServer::OnDelBridge(TCoreCMDReader& reader, TCMDWriter&) { DeleteListItem(CoreBridgeList, reader); }

// ---- Schedules --------------------------------------------------------------------------------

void TCoreHttpCommandServer::OnGetSchedules(TCoreCMDReader&, TCMDWriter& writer) {
  WriteListItems(CoreScheduleList, writer);
}

void TCoreHttpCommandServer::OnAddSchedule(TCoreCMDReader& reader, TCMDWriter&) {
  [[maybe_unused]] TCoreRuleList& rules = Rules();
  AddListItem(CoreScheduleList, reader);
  rules.UpdateRuleActivity();
}

void TCoreHttpCommandServer::OnEditSchedule(TCoreCMDReader& reader, TCMDWriter&) {
  [[maybe_unused]] TCoreRuleList& rules = Rules();
  UpdateListItem(CoreScheduleList, reader);
  rules.UpdateRuleActivity();
}

// Rules on the schedule are no longer scheduled; they keep the ID and their current state.
void TCoreHttpCommandServer::OnDelSchedule(TCoreCMDReader& reader, TCMDWriter&) {
  const uint32_t id = ReadID(reader);
  const TReferenceWriters writers;
  DeleteReferredItem(
      CoreScheduleList, id, [id](const TCoreRuleItem& rule) { return rule.Scheduled && rule.ScheduleID == id; },
      [](TCoreRuleItem& rule) { rule.Scheduled = false; });
}

// ---- Mappings ---------------------------------------------------------------------------------

void TCoreHttpCommandServer::OnGetMappings(TCoreCMDReader&, TCMDWriter& writer) {
  WriteListItems(CoreMappingList, writer);
}
void TCoreHttpCommandServer::OnAddMapping(TCoreCMDReader& reader, TCMDWriter&) { AddListItem(CoreMappingList, reader); }
void TCoreHttpCommandServer::OnEditMapping(TCoreCMDReader& reader, TCMDWriter&) {
  UpdateListItem(CoreMappingList, reader);
}

void TCoreHttpCommandServer::OnDelMapping(TCoreCMDReader& reader, TCMDWriter&) {
  const uint32_t id = ReadID(reader);
  const TReferenceWriters writers;
  DeleteReferredItem(
      CoreMappingList, id, [id](const TCoreRuleItem& rule) { return rule.Mapped && rule.MappingID == id; },
      [](TCoreRuleItem& rule) { rule.Mapped = false; });
}

// ---- Notification templates -------------------------------------------------------------------

void TCoreHttpCommandServer::OnGetNotifications(TCoreCMDReader&, TCMDWriter& writer) {
  WriteListItems(CoreNotificationList, writer);
}
void TCoreHttpCommandServer::OnAddNotification(TCoreCMDReader& reader, TCMDWriter&) {
  AddListItem(CoreNotificationList, reader);
}
void TCoreHttpCommandServer::OnEditNotification(TCoreCMDReader& reader, TCMDWriter&) {
  UpdateListItem(CoreNotificationList, reader);
}

void TCoreHttpCommandServer::OnDelNotification(TCoreCMDReader& reader, TCMDWriter&) {
  const uint32_t id = ReadID(reader);
  const TReferenceWriters writers;
  DeleteReferredItem(
      CoreNotificationList, id,
      [id](const TCoreRuleItem& rule) {
        for (uint32_t n : rule.Notifications)
          if (n == id) return true;
        return false;
      },
      [id](TCoreRuleItem& rule) {
        while (rule.Notifications.Contains(id)) rule.Notifications.Remove(id);
      });
}

// ---- Web files ----------------------------------------------------------------------------------

void TCoreHttpCommandServer::OnGetWebFiles(TCoreCMDReader&, TCMDWriter& writer) {
  WriteListItems(CoreWebFileList, writer);
}
void TCoreHttpCommandServer::OnAddWebFile(TCoreCMDReader& reader, TCMDWriter&) { AddListItem(CoreWebFileList, reader); }
void TCoreHttpCommandServer::OnEditWebFile(TCoreCMDReader& reader, TCMDWriter&) {
  UpdateListItem(CoreWebFileList, reader);
}
void TCoreHttpCommandServer::OnDelWebFile(TCoreCMDReader& reader, TCMDWriter&) {
  DeleteListItem(CoreWebFileList, reader);
}
