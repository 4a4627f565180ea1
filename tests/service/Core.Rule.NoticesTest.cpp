// Rate-change notices of quota rules, from the quota evaluation through the mail queue to an
// SMTP server on loopback: which templates apply, what their bodies become, and when nothing
// is sent.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "../engine/UsageFixture.h"
#include "Core.Mailer.h"
#include "Core.Settings.h"
#include "DBTestUtil.h"
#include "SharedTestUtils.h"
#include "MailTextDecode.h"
#include "SmtpTestServer.h"

namespace {

constexpr int64_t MiB = 1 << 20;

// Polls only when the test says so.
class TPolledMailer : public TCoreMailer {
 public:
  TPolledMailer() : TCoreMailer(INFINITE) {}
  using TCoreMailer::ProcessQueue;
};

class RateNotices : public UsageTest {
 protected:
  void SetUp() override {
    UsageTest::SetUp();
    Server = std::make_unique<TSmtpTestServer>(std::vector<std::string>{});
    Mailer = StartThread<TPolledMailer>();
    TEmailSettings settings;
    settings.Enabled = true;
    settings.ServName = "127.0.0.1:" + std::to_string(Server->Port());
    settings.FromAddr = "lumora@example.com";
    Mailer->SetSettings(settings);
    CoreMailer = Mailer.get();
    CoreSettings.Email.Enabled = true;
  }
  void TearDown() override {
    CoreSettings.Email.Enabled = false;
    CoreMailer = nullptr;
    Mailer.reset();
    Server.reset();
    UsageTest::TearDown();
  }

  uint32_t Template(TNotificationType type, const std::string& subject, const std::string& body) {
    auto item = std::make_unique<TCoreNotificationItem>();
    item->SetName(subject);
    item->NotificationType = type;
    item->Subject = subject;
    item->BodyText = body;
    return CoreNotificationList.LockedAddItem(std::move(item))->ID();
  }

  // A stored quota rule of the quota, mailing user@example.com the notices of the templates.
  TCoreRuleItem* QuotaRule(const std::string& name, const TCoreQuotaItem& quota, std::initializer_list<uint32_t> notices,
                           const std::string& password = "") {
    auto r = std::make_unique<TCoreRuleItem>();
    r->SetName(name);
    r->UserPassword = password;
    r->Enabled = true;
    r->RateType = TRuleRateType::rtQuota;
    r->QuotaID = quota.ID();
    r->UserEmail = "user@example.com";
    for (uint32_t id : notices) r->Notifications.Add(id);
    return List->LockedAddItem(std::move(r));
  }

  // The subjects of the next count messages, sorted, and the body of the one with subject.
  std::vector<std::string> Delivered(size_t count, const std::string& subject = "", std::string* body = nullptr) {
    Mailer->ProcessQueue();
    const std::vector<nlohmann::json> messages = Server->Events("message", Seen + count);
    std::vector<std::string> subjects;
    for (size_t i = Seen; i < messages.size(); ++i) {
      const TParsedMessage parsed = ParseMessage(messages[i]["data"].get<std::string>()).value_or(TParsedMessage{});
      EXPECT_EQ(messages[i]["recipients"], nlohmann::json::array({"user@example.com"}));
      subjects.push_back(parsed.Header("Subject"));
      if (body != nullptr && subjects.back() == subject)
        *body = parsed.Header("Content-Transfer-Encoding") == "quoted-printable"
                    ? DecodeQuotedPrintable(parsed.Body).value_or("(bad quoted-printable)")
                    : parsed.Body;
    }
    Seen = messages.size();
    std::sort(subjects.begin(), subjects.end());
    return subjects;
  }

  std::unique_ptr<TSmtpTestServer> Server;
  TThreadPtr<TPolledMailer> Mailer;
  size_t Seen = 0;
};

TEST_F(RateNotices, TheTemplatesThatApplyAreMailedFilledAfterTheirQueries) {
  const uint32_t changed = Template(TNotificationType::ntRateChanged, "changed",
                                    "{RULE_NAME} {STREAM_ADDR}: {OLD_RATE} -> {NEW_RATE}, used {QUOTA_USED}, "
                                    "left {QUOTA_LEFT} of {QUOTA_TOTAL}.\r\n`SELECT NAME FROM RULE`"
                                    "`DELETE FROM NOTIFICATION`\r\npath:{WEBINFO_PATH}.");
  const uint32_t exceeded = Template(TNotificationType::ntQuotaExceeded, "exceeded", "over");
  const uint32_t reset = Template(TNotificationType::ntQuotaReset, "reset", "back");
  const uint32_t boost = Template(TNotificationType::ntBoostAdded, "boost", "more");

  TCoreQuotaItem* q = DailyQuota();

  // Quotes and back-quotes in a name reach no query: values go in after the queries ran.
  TCoreRuleItem* rule = QuotaRule("O'Brien `DELETE FROM RULE`", *q, {changed, exceeded, reset, boost}, "secret");
  rule->Notifications.Add(9999);  // a template that is gone: logged, the others still go
  TCoreRuleStreamItem* stream = StreamOf(*rule);
  const std::string initial = CoreSettings.FormatRate(q->InitialRate);
  const std::string reduced = CoreSettings.FormatRate(q->ReducedRate);

  // A new stream runs at the quota's initial rate; at 1.2 of the quota it drops to the reduced one.
  stream->AddRecvBytes(120 * MiB);
  List->UpdateQuotas(true);
  std::string body;
  EXPECT_EQ(Delivered(2, "changed", &body), (std::vector<std::string>{"changed", "exceeded"}));
  EXPECT_EQ(body.substr(0, body.find("\r\n")),
            "O'Brien `DELETE FROM RULE` ---: " + initial + " -> " + reduced + ", used 120%, left 0% of " +
                q->GetThresholdText() + ".");
  EXPECT_NE(body.find("\r\nNAME O'Brien `DELETE FROM RULE`\r\n\r\n"), std::string::npos) << body;
  EXPECT_EQ(body.find("secret"), std::string::npos);
  EXPECT_EQ(body.find("DELETE FROM NOTIFICATION"), std::string::npos) << body;  // its error instead
  EXPECT_NE(body.find("\r\npath:."), std::string::npos) << body;
  EXPECT_EQ(Query("SELECT COUNT(*) FROM RULE")[0], "1");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM NOTIFICATION")[0], "4");
  std::vector<std::string> log = TakeLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "Rate limit changed for O'Brien `DELETE FROM RULE` from " + initial + " to " + reduced);
  EXPECT_NE(log[1].find("9999"), std::string::npos) << log[1];

  // The same rate again: nothing logged, nothing sent.
  List->UpdateQuotas(true);
  EXPECT_EQ(Mailer->QueuedCount(), 0);

  // A larger quota brings the initial rate back.
  q->Threshold.SetIn(1000);
  List->UpdateQuotas(true);
  EXPECT_EQ(Delivered(2), (std::vector<std::string>{"changed", "reset"}));
  TakeLog();

  // With mail off the change is logged and nothing is queued.
  CoreSettings.Email.Enabled = false;
  q->Threshold.SetIn(100);
  List->UpdateQuotas(true);
  EXPECT_EQ(Mailer->QueuedCount(), 0);
  log = TakeLog();
  ASSERT_EQ(log.size(), 2u);  // and the template that is gone
  EXPECT_EQ(log[0], "Rate limit changed for O'Brien `DELETE FROM RULE` from " + initial + " to " + reduced);
  EXPECT_TRUE(Server->Events("message").size() == Seen);
}


// A notice's queries wait for a database that another program holds, and frames do not wait
// with them: the rates are set and the rule list is free while the notice is still being made.
TEST_F(RateNotices, ANoticeWaitingForTheDatabaseHoldsNoFrame) {
  const uint32_t changed = Template(TNotificationType::ntRateChanged, "changed", "`SELECT COUNT(*) AS N FROM RULE`");
  TCoreQuotaItem* q = DailyQuota();
  q->Period = TQuotaPeriod::qpPerMin;  // evaluated from memory: only the notice reads the tables
  TCoreRuleItem* rule = QuotaRule("r", *q, {changed});
  TCoreRuleStreamItem* stream = StreamOf(*rule);
  stream->AddRecvBytes(120 * MiB);

  DB->SetBusyTimeout(60000);
  auto other = std::make_unique<TDatabaseHolder>(Folder + "/Lumora.DB");
  auto evaluation = std::async(std::launch::async, [&] { List->UpdateQuotas(true); });
  // What a frame does: take the rule list's lock and read its stream's rate.
  const auto reduced = [&] {
    TLockGuard<TContainerLock> lock(*List);
    return stream->RateValue.In() == 100;
  };
  ASSERT_TRUE(Eventually(reduced, 20000));
  EXPECT_EQ(evaluation.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the notice did not wait";
  EXPECT_EQ(Mailer->QueuedCount(), 0);
  other.reset();
  evaluation.get();
  std::string body;
  EXPECT_EQ(Delivered(1, "changed", &body), std::vector<std::string>{"changed"});
  EXPECT_EQ(body, "N 1\r\n\r\n");
}

}  // namespace
