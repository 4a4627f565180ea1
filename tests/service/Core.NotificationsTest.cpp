// Notice templates: the placeholders of each notice type, the rounding of the quota shares,
// and the list over table NOTIFICATION.
#include "Core.Notifications.h"

#include <gtest/gtest.h>

#include "DBFixture.h"
#include "XMLTestUtil.h"

namespace {

// The sample that the template cases fill from. No path is set, so {WEBINFO_PATH} fills to
// nothing. UsedShare 0.333 shows as 33% used and, from the remaining 0.667, 67% left.
TRateNoticeValues Values() {
  TRateNoticeValues v;
  v.OldRate = "1.00 MB/s";
  v.NewRate = "128 kB/s";
  v.QuotaTotal = "10.0 GB";
  v.UsedShare = 0.333;
  v.WebInfoHost = "gateway";
  v.RuleName = "Office";
  v.StreamAddr = "192.168.1.20";
  return v;
}

}  // namespace

TEST(NotificationTemplates, EachPlaceholderOfARateNotice) {
  struct {
    const char* Body;
    const char* Filled;
  } cases[] = {
      {"{OLD_RATE}", "1.00 MB/s"},
      {"{NEW_RATE}", "128 kB/s"},
      {"{QUOTA_TOTAL}", "10.0 GB"},
      {"{QUOTA_USED}", "33%"},
      {"{QUOTA_LEFT}", "67%"},
      {"{WEBINFO_HOST}", "gateway"},
      {"{WEBINFO_PATH}", ""},
      {"{RULE_NAME}", "Office"},
      {"{STREAM_ADDR}", "192.168.1.20"},
      // Twice, case, words it does not know, and braces that form no placeholder.
      {"{RULE_NAME} and {RULE_NAME}", "Office and Office"},
      {"{rule_name} {Rule_Name}", "{rule_name} {Rule_Name}"},
      {"{QUOTA_BOOST} {UNKNOWN} {}", "{QUOTA_BOOST} {UNKNOWN} {}"},
      {"{{RULE_NAME}}", "{Office}"},
      {"{RULE_NAME", "{RULE_NAME"},
      {"{OLD_RATE}{NEW_RATE}", "1.00 MB/s128 kB/s"},
      {"", ""},
      {"Rate of {RULE_NAME} [{STREAM_ADDR}] went from {OLD_RATE} to {NEW_RATE}: {QUOTA_USED} of {QUOTA_TOTAL} "
       "used, {QUOTA_LEFT} left. See http://{WEBINFO_HOST}/{WEBINFO_PATH}",
       "Rate of Office [192.168.1.20] went from 1.00 MB/s to 128 kB/s: 33% of 10.0 GB used, 67% left. See "
       "http://gateway/"},
  };
  // The template body is printed on a failure, since the cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(FillRateNotice(c.Body, Values()), c.Filled) << c.Body;
}

// The body is filled in one pass: text that came from a value is not searched for placeholders
// again. Replacing one placeholder after another over the whole text would turn the rule name's
// {STREAM_ADDR} into "---".
TEST(NotificationTemplates, ValuesArePutInAsTheyStand) {
  TRateNoticeValues v = Values();
  v.RuleName = "{STREAM_ADDR} {OLD_RATE}";
  v.StreamAddr = "---";
  EXPECT_EQ(FillRateNotice("{RULE_NAME}/{STREAM_ADDR}", v), "{STREAM_ADDR} {OLD_RATE}/---");
}

// The counterpart of the {QUOTA_BOOST} case above: each kind of notice leaves the other's
// placeholders in the text as written.
TEST(NotificationTemplates, ABoostNoticeKnowsOnlyItsVolume) {
  EXPECT_EQ(FillBoostNotice("Added {QUOTA_BOOST} to {RULE_NAME} at {NEW_RATE}; {QUOTA_BOOST}", "5.00 GB"),
            "Added 5.00 GB to {RULE_NAME} at {NEW_RATE}; 5.00 GB");
}

// Eighths are exact in binary, so they give true ties: 0.125 is 12.5 and goes down to the even 12,
// while the 87.5 left goes up to 88. For 0.375 it is the reverse, 37.5 to 38 and 62.5 to 62. Used
// may pass 100%, but left stops at 0%. A share just outside the range shows as 0% without a minus
// sign.
TEST(NotificationTemplates, QuotaSharesRoundHalfToEven) {
  struct {
    double Share;
    const char* Used;
    const char* Left;
  } cases[] = {
      {1.25, "125%", "0%"},  {0.333, "33%", "67%"}, {0.125, "12%", "88%"}, {0.375, "38%", "62%"},
      {0.0, "0%", "100%"},   {1.0, "100%", "0%"},   {0.5, "50%", "50%"},   {1.0000001, "100%", "0%"},
      {0.994, "99%", "1%"},  {-0.001, "0%", "100%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QuotaUsedText(c.Share), c.Used) << c.Share;
    EXPECT_EQ(QuotaLeftText(c.Share), c.Left) << c.Share;
  }
}

namespace {

class NotificationList : public CoreDBTest {
 protected:
  // The item is not stored yet; the test hands its ownership to List.AddItem. The fixed name
  // "notice" is what the last check of the test compares with.
  std::unique_ptr<TCoreNotificationItem> Template(TNotificationType type, std::string subject, std::string body) {
    auto item = std::make_unique<TCoreNotificationItem>();
    item->SetName("notice");
    item->NotificationType = type;
    item->Subject = std::move(subject);
    item->BodyText = std::move(body);
    return item;
  }
  TCoreNotificationList List;
};

}  // namespace

TEST_F(NotificationList, StoresLoadsAndRefusesEmptyTexts) {
  List.AddItem(Template(TNotificationType::ntQuotaExceeded, "Quota of {RULE_NAME}", "Used {QUOTA_USED}\r\nBye"));
  List.AddItem(Template(TNotificationType::ntBoostAdded, "Boost", "{QUOTA_BOOST}"));
  // The refusal comes from the database as an ESQLiteException. The count of 2 below shows that
  // the list keeps no item whose insert failed.
  EXPECT_THROW(List.AddItem(Template(TNotificationType::ntRateChanged, "", "body")), ESQLiteException);
  EXPECT_THROW(List.AddItem(Template(TNotificationType::ntRateChanged, "subject", "")), ESQLiteException);
  EXPECT_EQ(List.Count(), 2);
  // The type is stored as its number, 1 for ntQuotaExceeded and 3 for ntBoostAdded, and the line
  // break within the body is kept as it is.
  EXPECT_EQ(Query("SELECT ID, NAME, NOTIFICATION_TYPE, SUBJECT, BODY_TEXT FROM NOTIFICATION ORDER BY ID"),
            (std::vector<std::string>{"1|notice|1|Quota of {RULE_NAME}|Used {QUOTA_USED}\r\nBye",
                                      "2|notice|3|Boost|{QUOTA_BOOST}"}));

  // A second list, so the values below come from the table and not from the items added above.
  TCoreNotificationList loaded;
  loaded.LoadAll();
  ASSERT_EQ(loaded.Count(), 2);
  const TCoreNotificationItem* first = loaded.GetByID(1);
  EXPECT_EQ(first->NotificationType, TNotificationType::ntQuotaExceeded);
  EXPECT_EQ(first->Subject, "Quota of {RULE_NAME}");
  EXPECT_EQ(first->BodyText, "Used {QUOTA_USED}\r\nBye");
  EXPECT_EQ(loaded.GetByID(2)->NotificationType, TNotificationType::ntBoostAdded);

  // An edit to an empty body is refused and the template stays as it was.
  TTestReader reader("<root><item><id>2</id><name>b</name><notificationtype>3</notificationtype>"
                     "<subject>Boost</subject><bodytext></bodytext></item></root>");
  reader->OpenNode("item");
  EXPECT_THROW(loaded.LockedUpdateFromXML(*reader), ESQLiteException);
  EXPECT_EQ(loaded.GetByID(2)->BodyText, "{QUOTA_BOOST}");
  // The name "b" in the same element was acceptable, yet it is not taken either: the update
  // applies whole or not at all.
  EXPECT_EQ(loaded.GetByID(2)->Name(), "notice");
}
