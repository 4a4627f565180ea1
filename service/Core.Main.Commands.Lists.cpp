// The commands on configuration lists: rules, address groups, quotas, adapters, bridges,
// schedules, mappings, notification templates and web files. They work on the live lists, so
// a change is in force as soon as the handler has stored it.
#include <memory>
#include <string>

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
  list.LockedAddItem(LoadNewItem<T>(reader));
}

template <class T>
void DeleteListItem(TCoreManagedObjectList<T>& list, const TXMLReader& reader) {
  list.LockedDeleteByID(ReadID(reader));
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

// Changes and stores, one transaction each, the items for which refers holds; the caller holds
// the list's lock. An item whose store fails gets its former values back in memory and the
// error goes on; the items stored before it stay changed.
template <class T, class Refers, class Change>
void ChangeReferring(TCoreManagedObjectList<T>& list, Refers refers, Change change) {
  for (int i = 0; i < list.Count(); ++i) {
    T* item = list.Items(i);
    if (!refers(*item)) continue;
    const uint32_t id = item->ID();
    const std::string before = managed_detail::Snapshot(*item);
    try {
      change(*item);
      list.UpdateItems({item});
    } catch (...) {
      try {
        managed_detail::Restore(*item, before);
      } catch (...) {
        // The store's error is the one to report.
      }
      item->SetID(id);
      throw;
    }
  }
}

// The delete of an item that rules refer to: under the rule-list lock, then the item list's,
// change refers' rules by change, run further, then delete the item.
template <class T, class Refers, class Change, class Further>
void DeleteReferredItem(TCoreManagedObjectList<T>& list, uint32_t id, Refers refers, Change change, Further further) {
  TCoreRuleList& rules = Rules();
  TLockGuard<TContainerLock> rulesLock(rules);
  TLockGuard<TContainerLock> listLock(list);
  ChangeReferring(rules, refers, change);
  further();
  list.DeleteByID(id);
}

template <class T, class Refers, class Change>
void DeleteReferredItem(TCoreManagedObjectList<T>& list, uint32_t id, Refers refers, Change change) {
  DeleteReferredItem(list, id, refers, change, [] {});
}

bool NamesGroup(const TRuleAddr& addr, uint32_t groupID) {
  return addr.AddrType == TRuleAddrType::atGroup && addr.GetGroupID() == groupID;
}

// A rule that a command stores names only groups that exist: "Object for this action was not
// found" otherwise. The caller holds the rule list's lock, which a group delete needs too, so
// a group found here stays until the rule is stored. (Rules loaded from the database are not
// checked: they load before the groups.)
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
  rules.FlushUsageLogged();
  WriteListItems(rules, writer);
}

// A rule whose "id" is not 0 goes before the rule of that ID: it is appended and stored, then
// moved into that place; when the move fails it is deleted again.
void TCoreHttpCommandServer::OnAddRule(TCoreCMDReader& reader, TCMDWriter&) {
  TCoreRuleList& rules = Rules();
  std::unique_ptr<TCoreRuleItem> rule = LoadNewItem<TCoreRuleItem>(reader);
  const uint32_t target = rule->ID();
  TLockGuard<TContainerLock> lock(rules);
  CheckRuleGroups(*rule);
  if (target == 0) {
    rules.AddItem(std::move(rule));
    return;
  }
  rule->SetID(0);
  const uint32_t id = rules.AddItem(std::move(rule))->ID();
  try {
    rules.MoveRule(id, target);
  } catch (...) {
    try {
      rules.DeleteByID(id);
    } catch (...) {
      // The move's error is the one to report.
    }
    throw;
  }
}

// The rule's new values are read once beforehand to check the groups they name; the quotas
// and activity follow outside the rule list's lock, which comes after the settings lock.
void TCoreHttpCommandServer::OnEditRule(TCoreCMDReader& reader, TCMDWriter&) {
  TCoreRuleList& rules = Rules();
  {
    TLockGuard<TContainerLock> lock(rules);
    CheckRuleGroups(*LoadNewItem<TCommonRuleItem>(reader));
    UpdateListItem(rules, reader);
  }
  rules.UpdateQuotas(true);
  rules.UpdateRuleActivity();
}

// The rule's quota boosts go only once the rule itself is gone: a delete that fails leaves
// them, and a rule that is deleted leaves none behind.
void TCoreHttpCommandServer::OnDelRule(TCoreCMDReader& reader, TCMDWriter&) {
  TCoreRuleList& rules = Rules();
  const uint32_t id = ReadID(reader);
  TLockGuard<TContainerLock> lock(rules);
  rules.GetByID(id);
  rules.DeleteByID(id);
  CoreQuotaBoostDict.DeleteBoostsOfLocked(TQuotaBoostOwner::boRule, id);
}

void TCoreHttpCommandServer::OnMoveRule(TCoreCMDReader& reader, TCMDWriter&) {
  Rules().MoveRuleLocked(ReadID(reader, "sid"), ReadID(reader, "tid"));
}

// The table's boosts go with their rules' rows, so the boosts in memory are read again: a new
// rule that gets a freed ID must not find the boosts of the rule that had it.
void TCoreHttpCommandServer::OnDelAllRules(TCoreCMDReader&, TCMDWriter&) {
  TCoreRuleList& rules = Rules();
  TLockGuard<TContainerLock> lock(rules);
  rules.DeleteAll();
  CoreQuotaBoostDict.LoadBoostsLocked();
}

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
      [id] {
        ChangeReferring(
            CoreGroupList,
            [id](const TCoreGroupItem& group) { return group.ID() != id && group.Items.IndexOfGroup(id) >= 0; },
            [id](TCoreGroupItem& group) {
              for (int i; (i = group.Items.IndexOfGroup(id)) >= 0;) group.Items.Delete(i);
            });
      });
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
  TCoreRuleList& rules = Rules();
  TLockGuard<TContainerLock> rulesLock(rules);
  TLockGuard<TContainerLock> quotasLock(CoreQuotaList);
  {
    TLockGuard<TContainerLock> boostsLock(CoreQuotaBoostDict);
    ChangeReferring(
        rules,
        [id](const TCoreRuleItem& rule) { return rule.RateType == TRuleRateType::rtQuota && rule.QuotaID == id; },
        [](TCoreRuleItem& rule) { rule.RateType = TRuleRateType::rtValue; });
    CoreQuotaBoostDict.DeleteBoostsOf(TQuotaBoostOwner::boQuota, id);
  }
  CoreQuotaList.DeleteByID(id);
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
