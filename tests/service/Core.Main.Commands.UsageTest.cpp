// The commands on live usage, quota usage and quota boosts, the usage history's flush, and the
// usage page of quota rules, over real HTTP against a rule list, quota list and boost
// dictionary of the test's own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "../shared/HttpTestClient.h"
#include "AdminClient.h"
#include "Core.Mailer.h"
#include "Core.Main.CommandServer.h"
#include "Core.Notifications.h"
#include "Core.QuotaBoosts.h"
#include "Core.Quotas.h"
#include "Core.Rule.Usage.h"
#include "Core.Rule.h"
#include "Core.Settings.h"
#include "Core.Usage.h"
#include "Core.WebInfo.h"
#include "RuleListFixture.h"
#include "SharedTestUtils.h"
#include "SmtpTestServer.h"

using C = TXMLCommand;
using L = TLimitedEnabled;

namespace {

constexpr const char* FullPassword = "Full-Pw-1";
constexpr const char* LimitedPassword = "Lim-Pw-2";

class UsageCommandsTest : public RuleListFixture {
 protected:
  void SetUp() override {
    RuleListFixture::SetUp();
    {
      TLockGuard<TCoreSettings> lock(CoreSettings);
      CoreSettings.UserPassword = FullPassword;
      CoreSettings.LimitedPassword = LimitedPassword;
      CoreSettings.LimitedEnabledSet = {};
    }
    Server = std::make_unique<TCoreHttpCommandServer>();
    Server->SetPort(0);
    Server->Start();
    Port = Server->GetBoundPorts().at(0);
  }
  void TearDown() override {
    Server.reset();
    CoreQuotaList.Clear();
    CoreQuotaBoostDict.Clear();
    CoreNotificationList.Clear();
    RuleListFixture::TearDown();
  }

  // A stored rule with the user password "Pw", under the quota when quotaID is not 0.
  TCoreRuleItem* QuotaRule(const std::string& name, TRuleTracking tracking = TRuleTracking::rtSrcIPAddr,
                           uint32_t quotaID = 0) {
    auto rule = TestRule(0);
    rule->SetName(name);
    rule->UserPassword = "Pw";
    rule->Tracking = tracking;
    if (quotaID != 0) {
      rule->RateType = TRuleRateType::rtQuota;
      rule->QuotaID = quotaID;
    }
    return Rules->LockedAddItem(std::move(rule));
  }
  // A quota of 100:100 MiB per period that drops the rate from 1000 to 100 bytes/s.
  static TCoreQuotaItem* AddQuota(TQuotaPeriod period) {
    auto quota = std::make_unique<TCoreQuotaItem>();
    quota->SetName("q<uota>");
    quota->InitialRate.SetIn(1000);
    quota->InitialRate.SetOut(1000);
    quota->ReducedRate.SetIn(100);
    quota->ReducedRate.SetOut(100);
    quota->Threshold.SetIn(100);
    quota->Threshold.SetOut(100);
    quota->Period = period;
    quota->Hours = 1;
    quota->Minutes = 10;
    return CoreQuotaList.LockedAddItem(std::move(quota));
  }

  std::unique_ptr<TCoreHttpCommandServer> Server;
  uint16_t Port = 0;
};

// The usage page on a port of its own, showing the test's rule list.
struct TTestUsagePage {
  TTestUsagePage() {
    Server.SetPort(0);
    Server.Start();
    Server.AttachEngine();
    Port = Server.GetBoundPorts().at(0);
  }
  ~TTestUsagePage() { Server.DetachEngine(); }
  // The page of the rule user with the password "Pw".
  THttpReply Get(const std::string& user, const std::string& path = "/?output=json") const {
    THttpClient http(Port);
    return http.Send(THttpCall("GET", path).Basic(user + ":Pw"));
  }

  TCoreHttpWebInfo Server;
  uint16_t Port = 0;
};

}  // namespace

// 25 busy streams, new ones, and a quiet one: limit 10 gives the 10 busiest, largest first,
// each with the ID of its stream's row, stored for the answer, and totals over all 25; limit
// 0 only the totals; a negative limit fails.
TEST_F(UsageCommandsTest, RealTimeUsageBusiestFirstWithTotalsOverAll) {
  TCoreRuleItem* rule = QuotaRule("live");
  int64_t sumIn = 0, sumOut = 0;
  std::vector<const TCoreRuleStreamItem*> byLoad;  // busiest first
  {
    TLockGuard<TContainerLock> lock(*Rules);
    for (int i = 1; i <= 25; ++i) {
      TCoreRuleStreamItem* s = rule->GetStream(FrameFrom("10.0.1." + std::to_string(i)));
      // Load grows with (i * 7) % 25, so list order and load order differ.
      const int64_t load = ((i * 7) % 25 + 1) * 30;
      s->RecvSamples->Samples().fill(load);
      s->SendSamples->Samples()[29] = 30 * i;  // average i
      sumIn += load;
      sumOut += i;
    }
    rule->GetStream(FrameFrom("10.0.2.1"));  // all samples zero
    std::vector<std::pair<int64_t, const TCoreRuleStreamItem*>> loads;
    for (const TCoreRuleStreamItem* s : rule->Streams().All())
      if (s->RecvSamples->GetAverage() != 0)
        loads.push_back({s->RecvSamples->GetAverage() + s->SendSamples->GetAverage(), s});
    std::sort(loads.rbegin(), loads.rend());
    for (const auto& l : loads) byLoad.push_back(l.second);
  }
  ASSERT_EQ(byLoad.size(), 25u);

  TAdminClient limited(Port, "admin", LimitedPassword);
  auto ask = [&](int32_t limit) {
    return limited.Call(C::XmlGetRealTimeUsage, [limit](TXMLWriter& w) { w.WriteInteger("items", limit); });
  };
  TAdminAnswer a = ask(10);
  ASSERT_TRUE(a.Ok()) << a.Describe();
  TCoreLiveUsageList rows;
  TAdminClient::ReadItems(a, rows);
  ASSERT_EQ(rows.Count(), 10);
  for (int i = 0; i < 10; ++i) {
    const TCoreRuleStreamItem* stream = byLoad[static_cast<size_t>(i)];
    EXPECT_EQ(rows.Items(i)->ID(), stream->ID()) << i;
    EXPECT_EQ(Query("SELECT ADDR_VALUE FROM STREAM WHERE ID = " + std::to_string(rows.Items(i)->ID())),
              std::vector<std::string>{stream->GetAddrData()})
        << i;
  }
  EXPECT_EQ(a.Reader().ReadInt64("in"), sumIn);
  EXPECT_EQ(a.Reader().ReadInt64("out"), sumOut);

  a = ask(0);
  TAdminClient::ReadItems(a, rows);
  EXPECT_EQ(rows.Count(), 0);
  EXPECT_EQ(a.Reader().ReadInt64("in"), sumIn);

  a = ask(100);
  TAdminClient::ReadItems(a, rows);
  EXPECT_EQ(rows.Count(), 25);

  a = ask(-1);
  EXPECT_FALSE(a.Status);
  EXPECT_EQ(a.Message, "Argument out of range");
}

// The quota state of a rule's streams, evaluated on request with its rates applied; a rule
// without a quota has none; an unknown rule fails.
TEST_F(UsageCommandsTest, QuotaUsageEvaluatesTheRule) {
  TCoreQuotaItem* quota = AddQuota(TQuotaPeriod::qpPerDay);
  TCoreRuleItem* rule = QuotaRule("quota", TRuleTracking::rtSrcIPAddr, quota->ID());
  TCoreRuleStreamItem* heavy = Stream(rule, "10.0.0.1");
  Stream(rule, "10.0.0.2");
  {
    TLockGuard<TContainerLock> lock(*Rules);
    // Beyond the 100 MiB threshold, not stored yet.
    for (int i = 0; i < 110; ++i) heavy->AddRecvBytes(1 << 20);
  }
  TCoreRuleStreamItem* fresh = nullptr;
  {
    TLockGuard<TContainerLock> lock(*Rules);
    fresh = rule->GetStream(FrameFrom("10.0.0.4"));  // no row yet: stored for the answer
  }
  TCoreRuleItem* plain = QuotaRule("plain");
  Stream(plain, "10.0.0.3");

  TAdminClient limited(Port, "admin", LimitedPassword);
  auto ask = [&](uint32_t id) { return limited.Call(C::XmlGetQuotaUsage, [id](TXMLWriter& w) { w.WriteCardinal("id", id); }); };
  TAdminAnswer a = ask(rule->ID());
  ASSERT_TRUE(a.Ok()) << a.Describe();
  TCoreQuotaStreamUsageList rows;
  TAdminClient::ReadItems(a, rows);
  ASSERT_EQ(rows.Count(), 3);
  ASSERT_NE(fresh->ID(), 0u);
  EXPECT_NE(rows.FindByID(fresh->ID()), nullptr);
  const TCoreQuotaStreamUsageItem* row = rows.FindByID(heavy->ID());
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->RecvBytes, uint64_t(110) << 20);
  EXPECT_GT(row->UsedValue, 1.0);
  {
    TLockGuard<TContainerLock> lock(*Rules);
    EXPECT_EQ(heavy->RateValue.In(), 100) << "the reduced rate is in force";
  }

  a = ask(plain->ID());
  TAdminClient::ReadItems(a, rows);
  EXPECT_EQ(rows.Count(), 0);
  EXPECT_EQ(ask(999).Message, SObjectNotFound);
}

// Boosts: added as of now (a limited session needs the boost right), listed newest first,
// mailed to the rule's user with {QUOTA_BOOST} filled in while mail is enabled, removed again.
TEST_F(UsageCommandsTest, QuotaBoostsAddListNoticeRemove) {
  TSmtpTestServer smtp({});
  auto mailer = StartThread<TCoreMailer>(20u);
  CoreMailer = mailer.get();
  TEmailSettings mail;
  mail.Enabled = true;
  mail.ServName = "127.0.0.1:" + std::to_string(smtp.Port());
  mail.FromAddr = "lumora@example.com";
  mailer->SetSettings(mail);
  {
    TLockGuard<TCoreSettings> lock(CoreSettings);
    CoreSettings.Email.Enabled = true;
  }
  auto notice = std::make_unique<TCoreNotificationItem>();
  notice->SetName("boost");
  notice->NotificationType = TNotificationType::ntBoostAdded;
  notice->Subject = "Boost {QUOTA_BOOST}";
  notice->BodyText = "You got {QUOTA_BOOST} more.";
  const uint32_t noticeID = CoreNotificationList.LockedAddItem(std::move(notice))->ID();

  TCoreQuotaItem* quota = AddQuota(TQuotaPeriod::qpPerDay);
  auto r = TestRule(0);
  r->SetName("boosted");
  r->RateType = TRuleRateType::rtQuota;
  r->QuotaID = quota->ID();
  r->UserEmail = "user@example.com";
  r->Notifications.Add(noticeID);
  TCoreRuleItem* rule = Rules->LockedAddItem(std::move(r));
  const std::string key = std::to_string(rule->ID()) + "," + std::to_string(quota->ID());

  TAdminClient limited(Port, "admin", LimitedPassword);
  TQuotaBoostItem boost;
  boost.Threshold.SetIn(50);
  boost.Threshold.SetOut(25);
  boost.Comment = "exam week";
  auto add = [&](TAdminClient& client, const std::string& k) {
    return client.Call(C::XmlAddQuotaBoost, [&](TXMLWriter& w) {
      w.WriteString("id", k);
      TAdminClient::WriteItem(w, boost);
    });
  };
  EXPECT_EQ(add(limited, key).Message, SForbiddenInLimitedSession);
  {
    TLockGuard<TCoreSettings> lock(CoreSettings);
    CoreSettings.LimitedEnabledSet = {L::leQuotaBoost};
  }
  TAdminAnswer a = add(limited, key);
  ASSERT_TRUE(a.Ok()) << a.Describe();
  const nlohmann::json message = smtp.WaitEvent("message");
  ASSERT_FALSE(message.is_null());
  EXPECT_EQ(message["recipients"], nlohmann::json({"user@example.com"}));
  std::string threshold;
  {
    TLockGuard<TCoreSettings> lock(CoreSettings);
    threshold = CoreSettings.FormatThreshold(boost.Threshold);
  }
  const std::string data = message["data"].get<std::string>();
  EXPECT_NE(data.find("You got " + threshold + " more."), std::string::npos) << data;
  EXPECT_NE(data.find("Subject: Boost {QUOTA_BOOST}"), std::string::npos) << "the subject stays as it is";

  a = limited.Run(C::XmlGetQuotaBoosts, [&](TXMLWriter& w) { w.WriteString("id", key); });
  TQuotaBoostList listed;
  TAdminClient::ReadItems(a, listed);
  ASSERT_EQ(listed.Count(), 1);
  EXPECT_EQ(listed.Items(0)->Comment, "exam week");
  EXPECT_EQ(Query("SELECT COUNT(*) FROM QUOTA_BOOST"), std::vector<std::string>{"1"});

  // A rule without a mail address gets no boost notice: it could only be refused, and its
  // tries would hold up all other mail.
  auto u = TestRule(0);
  u->SetName("unmailed");
  u->RateType = TRuleRateType::rtQuota;
  u->QuotaID = quota->ID();
  u->Notifications.Add(noticeID);
  const uint32_t unmailed = Rules->LockedAddItem(std::move(u))->ID();
  a = add(limited, std::to_string(unmailed) + "," + std::to_string(quota->ID()));
  ASSERT_TRUE(a.Ok()) << a.Describe();
  EXPECT_EQ(mailer->QueuedCount(), 0);

  // Mail off: the boost is added, nothing mailed. (Boosts are told apart by their second.)
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  {
    TLockGuard<TCoreSettings> lock(CoreSettings);
    CoreSettings.Email.Enabled = false;
  }
  a = add(limited, key);
  ASSERT_TRUE(a.Ok()) << a.Describe();
  EXPECT_TRUE(smtp.WaitEvent("message", 1500, 1).is_null());

  // A key of nothing: empty; a key that is no key: the conversion error.
  a = limited.Run(C::XmlGetQuotaBoosts, [&](TXMLWriter& w) { w.WriteString("id", "77,88"); });
  EXPECT_NE(a.Body.find("<items/>"), std::string::npos);
  EXPECT_FALSE(limited.Call(C::XmlGetQuotaBoosts, [&](TXMLWriter& w) { w.WriteString("id", "x"); }).Status);

  // Removal by Effective.
  a = limited.Run(C::XmlGetQuotaBoosts, [&](TXMLWriter& w) { w.WriteString("id", key); });
  TAdminClient::ReadItems(a, listed);
  ASSERT_EQ(listed.Count(), 2);
  for (const TQuotaBoostItem* b : listed)
    limited.Run(C::XmlDelQuotaBoost, [&](TXMLWriter& w) {
      w.WriteString("id", key);
      TAdminClient::WriteItem(w, *b);
    });
  EXPECT_EQ(Query("SELECT COUNT(*) FROM QUOTA_BOOST WHERE RULE_ID = " + std::to_string(rule->ID())),
            std::vector<std::string>{"0"});
  CoreMailer = nullptr;
}

// Traffic counted a moment before the query is in the history: the pending counts are flushed
// first.
TEST_F(UsageCommandsTest, UsageHistoryIncludesPendingTraffic) {
  TCoreRuleItem* rule = QuotaRule("fresh");
  TCoreRuleStreamItem* s = Stream(rule, "10.0.0.1");
  {
    TLockGuard<TContainerLock> lock(*Rules);
    s->AddRecvBytes(1234);
    s->AddSendBytes(99);
  }
  TAdminClient full(Port, "admin", FullPassword);
  TAdminAnswer a = full.Run(C::XmlGetUsageGrouped, [&](TXMLWriter& w) {
    w.WriteCardinal("id", rule->ID());
    w.WriteBoolean("limit", true);
    w.WriteDate("day", Date());
  });
  TCoreUsageGroupedList rows;
  TAdminClient::ReadItems(a, rows);
  ASSERT_EQ(rows.Count(), 1);
  EXPECT_EQ(rows.Items(0)->RecvBytes, 1234u);
  EXPECT_EQ(rows.Items(0)->SendBytes, 99u);
}

// While usage cannot be written (a full or read-only disk), the reads still answer: the rules
// and streams from memory, the usage history from the tables as they are; the failed write is
// logged, and the bytes are written once it works again.
TEST_F(UsageCommandsTest, ReadsAnswerWhileUsageCannotBeWritten) {
  TCoreRuleItem* rule = QuotaRule("outage");
  TCoreRuleStreamItem* s = Stream(rule, "10.0.0.1", 1000);
  Rules->FlushUsage();
  Stream(rule, "10.0.0.1", 234);
  Exec("CREATE TRIGGER REFUSE BEFORE INSERT ON HOUR_USAGE BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  TAdminClient full(Port, "admin", FullPassword);
  const auto usage = [&] {
    TAdminAnswer a = full.Run(C::XmlGetUsageUngrouped, [&](TXMLWriter& w) {
      w.WriteCardinal("id", rule->ID());
      w.WriteBoolean("limit", false);
      w.WriteDate("day", Date());
    });
    TCoreUsageUngroupedList rows;
    TAdminClient::ReadItems(a, rows);
    return rows.Count() == 1 ? rows.Items(0)->RecvBytes : 0;
  };
  EXPECT_EQ(usage(), 1000u);
  TAdminAnswer a = full.Call(C::XmlGetRules);
  EXPECT_TRUE(a.Ok()) << a.Describe();
  EXPECT_NE(a.Body.find("outage"), std::string::npos);
  a = full.Call(C::XmlGetStreams, [&](TXMLWriter& w) { w.WriteCardinal("id", rule->ID()); });
  EXPECT_TRUE(a.Ok()) << a.Describe();
  EXPECT_NE(a.Body.find("1234"), std::string::npos) << a.Body;
  const std::vector<std::string> log = TakeLog();
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [](const std::string& line) {
    return line == "Usage could not be written: Abort due to constraint violation: database or disk is full";
  })) << ::testing::PrintToString(log);
  Exec("DROP TRIGGER REFUSE");
  EXPECT_EQ(usage(), 1234u);
  EXPECT_EQ(s->UnstoredRecv(), 0);
}

// A database that cannot be written for a while is told once by the reads that write the usage
// first, however many reads come meanwhile, and told again for an outage after it worked: a
// console's reads during a full disk filled the log with a line each.
TEST_F(UsageCommandsTest, ReadsTellAnOutageOnce) {
  TCoreRuleItem* rule = QuotaRule("outage");
  TAdminClient full(Port, "admin", FullPassword);
  const auto read = [&] {
    EXPECT_TRUE(full.Call(C::XmlGetRules).Ok());
    EXPECT_TRUE(full.Call(C::XmlGetStreams, [&](TXMLWriter& w) { w.WriteCardinal("id", rule->ID()); }).Ok());
  };
  const std::string failed =
      "Usage could not be written: Attempt to write a readonly database: attempt to write a readonly database";
  std::vector<std::string> log;
  for (int outage = 0; outage < 2; ++outage) {
    Stream(rule, "10.0.0.1", 1000);
    Exec("PRAGMA query_only = 1");
    for (int i = 0; i < 5; ++i) read();
    Exec("PRAGMA query_only = 0");
    read();
    const std::vector<std::string> taken = TakeLog();
    log.insert(log.end(), taken.begin(), taken.end());
  }
  EXPECT_EQ(log, (std::vector<std::string>{failed, failed}));
  EXPECT_EQ(Query("SELECT SUM(RECV_BYTES) FROM HOUR_USAGE")[0], "2000");
}

// The usage page of quota rules: the quota object in its key order with every value a text,
// the period's usage, today's day alone for a daily quota, no "perday" for hourly and
// per-minute quotas; a quota that is gone fails the page.
TEST_F(UsageCommandsTest, UsagePageOfQuotaRules) {
  TTestUsagePage page;
  auto get = [&](const std::string& user) { return page.Get(user); };

  TCoreQuotaItem* daily = AddQuota(TQuotaPeriod::qpPerDay);
  TCoreQuotaItem* hourly = AddQuota(TQuotaPeriod::qpPerHour);
  TCoreQuotaItem* perMinute = AddQuota(TQuotaPeriod::qpPerMin);
  TCoreRuleItem* d = QuotaRule("d", TRuleTracking::rtNone, daily->ID());
  TCoreRuleStreamItem* s = Stream(d, "10.0.0.1");
  Exec("INSERT INTO DAY_USAGE (STREAM_ID, DAY, RECV_BYTES, SEND_BYTES) VALUES (" + std::to_string(s->ID()) +
       ", '2020-01-01', 5, 5)");
  {
    TLockGuard<TContainerLock> lock(*Rules);
    s->AddRecvBytes(3000);
    s->AddSendBytes(1000);
  }
  Rules->UpdateQuotas(false);

  THttpReply reply = get("d");
  ASSERT_EQ(reply.Status, 200) << reply.Body;
  const TJSONValue data = TJSONValue::parse(reply.Body);
  ASSERT_EQ(data["rule"].size(), 1u);
  const TJSONValue& object = data["rule"][0];
  EXPECT_EQ(Keys(object), (std::vector<std::string>{"name", "rate", "quota", "recv", "send", "total", "perday"}));
  EXPECT_EQ(Keys(object["quota"]), (std::vector<std::string>{"name", "type", "expire", "used"}));
  for (const auto& [k, v] : object["quota"].items()) EXPECT_TRUE(v.is_string()) << k;
  EXPECT_EQ(object["quota"]["name"], "q<uota>");
  EXPECT_EQ(object["quota"]["used"], "0%");
  {
    TLockGuard<TCoreSettings> lock(CoreSettings);
    EXPECT_EQ(object["rate"], CoreSettings.FormatRate(daily->InitialRate));
    EXPECT_EQ(object["recv"], CoreSettings.FormatSize(3000)) << "what the day's period holds";
    EXPECT_EQ(object["total"], CoreSettings.FormatSize(4000));
  }
  // The stored day of 2020 is outside the period; today is flushed by the query.
  ASSERT_EQ(object["perday"].size(), 1u) << object.dump();
  {
    TLockGuard<TCoreSettings> lock(CoreSettings);
    EXPECT_EQ(object["perday"][0]["date"], CoreSettings.FormatDate(Date()));
  }

  for (TCoreQuotaItem* q : {hourly, perMinute}) {
    TCoreRuleItem* r = QuotaRule("p" + std::to_string(q->ID()), TRuleTracking::rtNone, q->ID());
    Stream(r, "10.0.0.1");
    reply = get(r->Name());
    ASSERT_EQ(reply.Status, 200) << reply.Body;
    const TJSONValue other = TJSONValue::parse(reply.Body);
    ASSERT_EQ(other["rule"].size(), 1u);
    EXPECT_FALSE(other["rule"][0].contains("perday")) << other.dump();
    EXPECT_TRUE(other["rule"][0].contains("quota"));
  }

  // The HTML escapes the quota's name too.
  THttpReply html = page.Get("d", "/");
  EXPECT_NE(html.Body.find("q&lt;uota&gt;"), std::string::npos);

  {
    // Gone from memory (as a reload with a broken table would leave it).
    TLockGuard<TContainerLock> lock(CoreQuotaList);
    CoreQuotaList.Remove(daily);
  }
  EXPECT_EQ(get("d").Status, 500);
}

// The page reads the usage tables without holding flushes off, so that a page that waits for
// the database holds up no flush: a flush asked for while the page reads takes its counts at
// once, and once it has moved them into the tables the page reads again and counts each byte
// once. Forced: another program takes the database as the page's own flush has written, so
// that the page's read waits, and lets it go once the other flush has taken its counts.
TEST_F(UsageCommandsTest, AFlushGoesOnWhileThePageReadsAndThePageCountsEachByteOnce) {
  DB->SetBusyTimeout(5000);
  TTestUsagePage page;
  TCoreRuleItem* rule = QuotaRule("d", TRuleTracking::rtNone, AddQuota(TQuotaPeriod::qpPerDay)->ID());
  TCoreRuleStreamItem* stream = Stream(rule, "10.0.0.1", 3000);
  std::optional<TDatabaseHolder> other;
  std::atomic<bool> pageFlushed{false}, flushWaited{false};
  std::atomic<std::thread::id> flusher;
  TCoreRuleList::Seams.Written = [&, first = true]() mutable {
    if (!std::exchange(first, false)) return;
    other.emplace(Folder + "/Lumora.DB");
    pageFlushed = true;
  };
  TCoreRuleList::Seams.Taken = [&, calls = 0]() mutable {
    if (++calls == 2) other->Release();
  };
  TCoreRuleList::Seams.HoldWaits = [&] {
    if (std::this_thread::get_id() == flusher) flushWaited = true;
  };
  THttpReply reply;
  std::thread asker([&] { reply = page.Get("d"); });
  ASSERT_TRUE(Eventually([&] { return pageFlushed.load(); }));
  {
    TLockGuard<TContainerLock> lock(*Rules);
    stream->AddRecvBytes(500);
  }
  std::thread flush([&] {
    flusher = std::this_thread::get_id();
    Rules->FlushUsage();
  });
  flush.join();
  asker.join();
  TCoreRuleList::Seams = {};
  EXPECT_FALSE(flushWaited) << "the flush waited for the page";
  ASSERT_EQ(reply.Status, 200) << reply.Body;
  const TJSONValue object = TJSONValue::parse(reply.Body)["rule"][0];
  EXPECT_EQ(object["recv"], Size(3500));
  EXPECT_EQ(object["perday"][0]["recv"], Size(3500));
}

// While another program holds the database beyond the busy time-out, the page waits for it
// (its flush fails, then its reads, and the GET with them), yet frames take the rule list's
// lock at once all the while. Once the database is free the page shows every byte.
TEST_F(UsageCommandsTest, FramesGoOnWhileThePageWaitsForTheDatabase) {
  DB->SetBusyTimeout(1000);
  TTestUsagePage page;
  TCoreRuleItem* rule = QuotaRule("d", TRuleTracking::rtNone, AddQuota(TQuotaPeriod::qpPerDay)->ID());
  TCoreRuleStreamItem* stream = Stream(rule, "10.0.0.1", 3000);

  long status = 0;
  std::chrono::steady_clock::duration longest{};
  uint64_t counted = 3000;
  {
    TDatabaseHolder other(Folder + "/Lumora.DB");
    std::atomic<bool> answered{false};
    std::thread asker([&] {
      status = page.Get("d").Status;
      answered = true;
    });
    while (!answered) {
      const auto asked = std::chrono::steady_clock::now();
      {
        TLockGuard<TContainerLock> lock(*Rules);
        longest = std::max(longest, std::chrono::steady_clock::now() - asked);
        stream->AddRecvBytes(10);
        counted += 10;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    asker.join();
  }
  EXPECT_EQ(status, 500) << "the page's reads failed";
  EXPECT_LT(longest, std::chrono::milliseconds(500)) << "a frame waited for the page";

  const THttpReply reply = page.Get("d");
  ASSERT_EQ(reply.Status, 200) << reply.Body;
  const TJSONValue object = TJSONValue::parse(reply.Body)["rule"][0];
  EXPECT_EQ(object["recv"], Size(counted));
  ASSERT_EQ(object["perday"].size(), 1u) << object.dump();
  EXPECT_EQ(object["perday"][0]["recv"], Size(counted));
}

// While the page or a quota evaluation waits for a database that another program holds, logins
// and the commands that answer from memory go on: both held the settings lock, which every
// login takes, while they read, so a console stalled for the whole outage.
TEST_F(UsageCommandsTest, LoginsGoOnWhileThePageOrAQuotaEvaluationWaitsForTheDatabase) {
  // Long enough that the page or the evaluation cannot end while the other program holds on.
  DB->SetBusyTimeout(60000);
  TTestUsagePage page;
  TCoreRuleItem* rule = QuotaRule("d", TRuleTracking::rtNone, AddQuota(TQuotaPeriod::qpPerDay)->ID());
  Stream(rule, "10.0.0.1", 3000);
  Rules->FlushUsage();
  const std::pair<const char*, std::function<bool()>> waiting[] = {
      {"page", [&] { return page.Get("d").Status == 200; }},
      {"quota usage",
       [&] {
         return TAdminClient(Port, "admin", FullPassword)
             .Call(C::XmlGetQuotaUsage, [&](TXMLWriter& w) { w.WriteCardinal("id", rule->ID()); })
             .Ok();
       }},
  };
  for (const auto& [name, ask] : waiting) {
    SCOPED_TRACE(name);
    TDatabaseHolder other(Folder + "/Lumora.DB");
    std::atomic<bool> answered{false};
    bool ok = false;
    std::thread asker([&] {
      ok = ask();
      answered = true;
    });
    // Logins and commands go on while the other request waits: had they to wait for it, the
    // first that came after it reached the database would be answered only once it ended.
    TAdminClient console(Port, "admin", FullPassword);
    for (int i = 0; i < 20; ++i) {
      TAdminClient login(Port, "admin", FullPassword);
      EXPECT_TRUE(login.Call(C::XmlGetRealTimeUsage, [](TXMLWriter& w) { w.WriteInteger("items", 10); }).Ok());
      EXPECT_TRUE(console.Call(C::XmlGetSettings).Ok());
    }
    EXPECT_FALSE(answered) << "the database was not waited for";
    other.Release();
    asker.join();
    EXPECT_TRUE(ok) << "not answered once the database was free";
  }
}

// While usage cannot be written, the page of a stream that has no row yet counts the bytes that
// the failed flushes took, and shows no days: not those of the rule's other streams.
TEST_F(UsageCommandsTest, UsagePageOfAStreamNotStoredYet) {
  TTestUsagePage page;
  TCoreRuleItem* rule = QuotaRule("d", TRuleTracking::rtSrcIPAddr, AddQuota(TQuotaPeriod::qpPerDay)->ID());
  TCoreRuleStreamItem* neighbour = Stream(rule, "10.0.0.5");
  Exec("INSERT INTO DAY_USAGE (STREAM_ID, DAY, RECV_BYTES, SEND_BYTES) VALUES (" + std::to_string(neighbour->ID()) +
       ", '" + Query("SELECT date('now', 'localtime')")[0] + "', 5000, 5000)");
  Exec("CREATE TRIGGER REFUSE BEFORE INSERT ON HOUR_USAGE BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
  {
    TLockGuard<TContainerLock> lock(*Rules);
    rule->GetStream(FrameFrom("127.0.0.1"))->AddRecvBytes(3000);
  }
  EXPECT_ANY_THROW(Rules->FlushUsageNow());  // the periodic flush, which fails
  const THttpReply reply = page.Get("d");
  ASSERT_EQ(reply.Status, 200) << reply.Body;
  const TJSONValue rules = TJSONValue::parse(reply.Body)["rule"];
  ASSERT_EQ(rules.size(), 1u) << rules.dump();
  EXPECT_EQ(rules[0]["name"], "d [127.0.0.1]");
  EXPECT_EQ(rules[0]["recv"], Size(3000));
  EXPECT_EQ(rules[0]["perday"].size(), 0u) << rules.dump();
}
