/*
 * Carries notification texts between database rows and items, and fills the placeholders in such
 * texts. The list's three methods must agree on the column names. The notice functions keep no
 * state: each pairs its placeholders with values and leaves the substitution to FillPlaceholders.
 */
#include "Core.Notifications.h"

#include <cmath>
#include <cstdio>

#include "Core.DB.h"

TCoreNotificationList CoreNotificationList;

void TCoreNotificationList::GetFieldList(std::vector<std::string>& fields) const {
  fields.push_back("NOTIFICATION_TYPE");
  fields.push_back("SUBJECT");
  fields.push_back("BODY_TEXT");
}

void TCoreNotificationList::BindParams(const TCoreNotificationItem& item) {
  TCoreManagedObjectList::BindParams(item);
  TCoreDB& db = managed_detail::Database();
  db.SetParamByNameAsInt("NOTIFICATION_TYPE", static_cast<int32_t>(item.NotificationType));
  db.SetParamByNameAsString("SUBJECT", item.Subject);
  db.SetParamByNameAsString("BODY_TEXT", item.BodyText);
}

std::unique_ptr<TCoreNotificationItem> TCoreNotificationList::LoadItem() {
  auto item = TCoreManagedObjectList::LoadItem();
  TCoreDB& db = managed_detail::Database();
  // The table stores the enumerators' numbers, so renumbering them would change the meaning of
  // saved rows.
  item->NotificationType = static_cast<TNotificationType>(db.GetFieldByNameAsInt("NOTIFICATION_TYPE"));
  item->Subject = db.GetFieldByNameAsString("SUBJECT");
  item->BodyText = db.GetFieldByNameAsString("BODY_TEXT");
  return item;
}

namespace {

// A percentage rounded half to even ("%.0f" of a whole number prints it exactly); a negative
// zero prints as 0.
std::string Percent(double value) {
  char text[400];
  std::snprintf(text, sizeof text, "%.0f%%", std::nearbyint(value) + 0.0);
  return text;
}

}  // namespace

std::string QuotaUsedText(double share) { return Percent(share * 100); }

// Usage beyond the quota leaves 0%, not a negative figure: a share of 1.25 reads 125% used and 0%
// left.
std::string QuotaLeftText(double share) { return share > 1 ? "0%" : Percent((1 - share) * 100); }

// Works in one pass: inserted values are not searched again, so braces in a rule name stay
// literal, and a brace that starts no listed placeholder is copied as it stands. Placeholders must
// begin with '{', as no other position is tried.
std::string FillPlaceholders(std::string_view body, const std::vector<std::pair<std::string_view, std::string>>& values) {
  std::string filled;
  filled.reserve(body.size());
  size_t done = 0;
  for (size_t brace = body.find('{'); brace != std::string_view::npos; brace = body.find('{', brace + 1)) {
    for (const auto& [placeholder, value] : values) {
      if (body.compare(brace, placeholder.size(), placeholder) != 0) continue;
      filled.append(body, done, brace - done);
      filled += value;
      done = brace + placeholder.size();
      // The loop resumes at brace + 1, which is done, so adjacent placeholders are both found:
      // after "{A}" at 0, done is 3 and brace 2.
      brace = done - 1;
      break;
    }
  }
  filled.append(body, done);
  return filled;
}

std::string FillRateNotice(std::string_view body, const TRateNoticeValues& values) {
  return FillPlaceholders(body, {{"{OLD_RATE}", values.OldRate},
                                 {"{NEW_RATE}", values.NewRate},
                                 {"{QUOTA_TOTAL}", values.QuotaTotal},
                                 {"{QUOTA_USED}", QuotaUsedText(values.UsedShare)},
                                 {"{QUOTA_LEFT}", QuotaLeftText(values.UsedShare)},
                                 {"{WEBINFO_HOST}", values.WebInfoHost},
                                 {"{WEBINFO_PATH}", std::string()},
                                 {"{RULE_NAME}", values.RuleName},
                                 {"{STREAM_ADDR}", values.StreamAddr}});
}

// Rate placeholders in a boost body are not listed here and stay as written.
std::string FillBoostNotice(std::string_view body, const std::string& boost) {
  return FillPlaceholders(body, {{"{QUOTA_BOOST}", boost}});
}
