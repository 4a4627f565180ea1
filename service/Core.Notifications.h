// E-mail notice templates: their list over table NOTIFICATION, and the filling of a template's
// body with the values of one notice. Placeholders are words in braces, matched exactly and
// case-sensitively, replaced in the body only (never in the subject); a brace word that the
// notice's type does not know stays as it is.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Common.Notifications.h"
#include "Core.Types.h"

class TCoreNotificationItem : public TCommonNotificationItem {
  LM_REMOTABLE(TCoreNotificationItem, TCommonNotificationItem)

 private:
  static void PublishProperties(TPropertyBuilder<TCoreNotificationItem>&) {}
};

// The templates in the order of their IDs, with the list's own lock (after quotas, quota
// boosts, schedules and mappings in the lock order). An empty subject or body is stored as
// NULL, which the table refuses: adding or updating such a template fails and leaves the list
// as it was.
class TCoreNotificationList : public TCoreManagedObjectList<TCoreNotificationItem> {
 public:
  TCoreNotificationList() { SetLockRank(lock_order::TListRank::lrNotifications); }

 protected:
  std::string GetTableName() const override { return "NOTIFICATION"; }
  void GetFieldList(std::vector<std::string>& fields) const override;
  void BindParams(const TCoreNotificationItem& item) override;
  std::unique_ptr<TCoreNotificationItem> LoadItem() override;
};

// The one list, alive for the whole process; loaded with the other lists by the engine.
extern TCoreNotificationList CoreNotificationList;

// The values of a rate-change, quota-exceeded or quota-reset notice, as texts except the share.
struct TRateNoticeValues {
  std::string OldRate;     // {OLD_RATE}: the rate before the change, as rate text
  std::string NewRate;     // {NEW_RATE}: the new rate, as rate text
  std::string QuotaTotal;  // {QUOTA_TOTAL}: the quota's threshold text, boosts not added
  double UsedShare = 0;    // {QUOTA_USED} and {QUOTA_LEFT}: the used share of the quota
  std::string WebInfoHost; // {WEBINFO_HOST}: the computer's network name
  std::string RuleName;    // {RULE_NAME}
  std::string StreamAddr;  // {STREAM_ADDR}: the stream's address text, "---" for a rule's single stream
};

// The share times 100, rounded to the nearest whole number (a half to the even neighbour),
// followed by "%": 1.25 gives "125%".
std::string QuotaUsedText(double share);
// What is left of the quota the same way: "0%" once the share is above 1.
std::string QuotaLeftText(double share);

// The body with every placeholder of the given pairs replaced by its value, in one pass, so a
// value is put in as it stands even when it holds placeholder text itself.
std::string FillPlaceholders(std::string_view body, const std::vector<std::pair<std::string_view, std::string>>& values);
// A rate-change, quota-exceeded or quota-reset body: {OLD_RATE}, {NEW_RATE}, {QUOTA_TOTAL},
// {QUOTA_USED}, {QUOTA_LEFT}, {WEBINFO_HOST}, {WEBINFO_PATH} (always empty: a notice carries no
// login data), {RULE_NAME} and {STREAM_ADDR}.
std::string FillRateNotice(std::string_view body, const TRateNoticeValues& values);
// A boost body: {QUOTA_BOOST}, the added volume's threshold text.
std::string FillBoostNotice(std::string_view body, const std::string& boost);
