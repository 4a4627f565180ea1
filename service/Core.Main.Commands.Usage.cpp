// The commands on usage: the daily history, quota usage, live usage and quota boosts.
#include <algorithm>
#include <memory>
#include <vector>

#include "Collections.h"
#include "Common.QuotaBoosts.h"
#include "Core.Mailer.h"
#include "Core.Main.CommandServer.h"
#include "Core.Notifications.h"
#include "Core.QuotaBoosts.h"
#include "Core.Quotas.h"
#include "Core.Rule.Usage.h"
#include "Core.Rule.h"
#include "Core.Settings.h"
#include "Core.Usage.h"

namespace {

// Reads "id", "limit" and "day" and writes the rows of the list's query as "items".
template <class List>
void WriteUsage(TCoreCMDReader& reader, TCMDWriter& writer) {
  List list;
  const uint32_t ruleID = reader.ReadCardinal("id");
  const bool singleDay = reader.ReadBoolean("limit");
  const TDate day = reader.ReadDate("day");
  list.Load(ruleID, 0, singleDay, day);
  list.SaveToXML(writer, "items");
}

// The rule list of the running engine; "Object for this action was not found" while there is
// none, as for a rule that does not exist.
TCoreRuleList& RuleList() {
  if (CoreRuleList == nullptr) RaiseSoftError(SObjectNotFound);
  return *CoreRuleList;
}

// The boost "item" of the request.
std::unique_ptr<TQuotaBoostItem> ReadBoost(TCoreCMDReader& reader) {
  auto boost = std::make_unique<TQuotaBoostItem>();
  TXMLNodeGuard node(reader);
  reader.OpenNode("item");
  boost->LoadFromXML(reader);
  return boost;
}

// Mails the rule's boost-added notices, while mail is enabled, with {QUOTA_BOOST} filled in.
void SendBoostNotices(uint32_t ruleID, const TVolumeThreshold& threshold) {
  TLockGuard<TCoreSettings> settings(CoreSettings);
  TLockGuard<TContainerLock> rules(RuleList());
  TLockGuard<TContainerLock> quotas(CoreQuotaList);
  TLockGuard<TContainerLock> boosts(CoreQuotaBoostDict);
  TLockGuard<TContainerLock> notices(CoreNotificationList);
  const TCoreRuleItem& rule = *CoreRuleList->GetByID(ruleID);
  for (const uint32_t id : rule.Notifications) {
    const TCoreNotificationItem& notice = *CoreNotificationList.GetByID(id);
    // As for the rate notices: a notice without a recipient could only be refused, and its
    // tries would pause all other mail.
    if (notice.NotificationType != TNotificationType::ntBoostAdded || !CoreSettings.Email.Enabled ||
        SplitRecipients(rule.UserEmail).empty())
      continue;
    const std::string body = FillBoostNotice(notice.BodyText, CoreSettings.FormatThreshold(threshold));
    if (CoreMailer != nullptr) CoreMailer->Enqueue(rule.UserEmail, notice.Subject, body);
  }
}

}  // namespace

void TCoreHttpCommandServer::OnGetUsageGrouped(TCoreCMDReader& reader, TCMDWriter& writer) {
  WriteUsage<TCoreUsageGroupedList>(reader, writer);
}

void TCoreHttpCommandServer::OnGetUsageUngrouped(TCoreCMDReader& reader, TCMDWriter& writer) {
  WriteUsage<TCoreUsageUngroupedList>(reader, writer);
}

// The quota state of every stream of the rule "id", evaluated now with notices, exactly as the
// periodic evaluation does (the rates that follow are applied); empty for a rule without quota.
// Each row carries its stream's ID: a stream that has no row yet is stored first, or left out.
void TCoreHttpCommandServer::OnGetQuotaUsage(TCoreCMDReader& reader, TCMDWriter& writer) {
  const uint32_t id = reader.ReadCardinal("id");
  TCoreQuotaStreamUsageList list;
  RuleList().UpdateQuotaState(id, list);
  list.SaveToXML(writer, "items");
}

// The streams with traffic in the last 30 seconds, busiest first, at most "items" of them,
// each with the ID of its row (a new stream is stored first, or left out until it can be);
// "in" and "out" total every such stream, also those cut off or left out.
void TCoreHttpCommandServer::OnGetRealTimeUsage(TCoreCMDReader& reader, TCMDWriter& writer) {
  const int32_t limit = reader.ReadInteger("items");
  TCoreLiveUsageList list;
  int64_t totalIn = 0, totalOut = 0;
  RuleList().GetLiveUsage(list, totalIn, totalOut);

  struct TRow {
    uint64_t Sum;
    std::unique_ptr<TCoreLiveUsageItem> Item;
  };
  std::vector<TRow> rows;
  rows.reserve(static_cast<size_t>(list.Count()));
  while (list.Count() > 0) {
    TCoreLiveUsageItem* first = list.First();
    const uint64_t sum = static_cast<uint64_t>(first->RecvSamples.GetAverage()) +
                         static_cast<uint64_t>(first->SendSamples.GetAverage());
    rows.push_back({sum, list.Extract(first)});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const TRow& a, const TRow& b) { return a.Sum > b.Sum; });
  // Keeping fewer than none is a range the list cannot remove.
  if (limit < 0) throw EArgumentOutOfRangeException(SArgumentOutOfRange);
  if (static_cast<size_t>(limit) < rows.size()) rows.resize(static_cast<size_t>(limit));
  for (TRow& row : rows) list.Add(std::move(row.Item));

  list.SaveToXML(writer, "items");
  writer.WriteInt64("in", totalIn);
  writer.WriteInt64("out", totalOut);
}

// The boosts of the key "id" ("rule,quota"), newest first; none: an empty "items".
void TCoreHttpCommandServer::OnGetQuotaBoosts(TCoreCMDReader& reader, TCMDWriter& writer) {
  TLockGuard<TContainerLock> lock(CoreQuotaBoostDict);
  const uint64_t key = ParseQuotaBoostKey(reader.ReadString("id"));
  if (const TQuotaBoostList* boosts = CoreQuotaBoostDict.GetItem(key); boosts != nullptr) {
    boosts->SaveToXML(writer, "items");
  } else {
    TQuotaBoostList().SaveToXML(writer, "items");
  }
}

// Adds the boost "item" to the key "id" as of now, evaluates the quotas with notices, then
// mails the rule's boost notices.
void TCoreHttpCommandServer::OnAddQuotaBoost(TCoreCMDReader& reader, TCMDWriter&) {
  const uint64_t key = ParseQuotaBoostKey(reader.ReadString("id"));
  std::unique_ptr<TQuotaBoostItem> boost = ReadBoost(reader);
  TVolumeThreshold threshold;
  threshold.Assign(boost->Threshold);
  CoreQuotaBoostDict.AddBoost(key, std::move(boost));
  RuleList().UpdateQuotas(true);
  SendBoostNotices(static_cast<uint32_t>(key), threshold);
}

// Removes the boost of the key "id" with the Effective of "item", then evaluates the quotas.
void TCoreHttpCommandServer::OnDelQuotaBoost(TCoreCMDReader& reader, TCMDWriter&) {
  const uint64_t key = ParseQuotaBoostKey(reader.ReadString("id"));
  const std::unique_ptr<TQuotaBoostItem> boost = ReadBoost(reader);
  CoreQuotaBoostDict.RemoveBoost(key, *boost);
  RuleList().UpdateQuotas(true);
}
