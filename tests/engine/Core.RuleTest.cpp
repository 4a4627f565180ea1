// The rule list's table, its streams and their buckets, counters and queues.
#include "Core.Rule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "../shared/DBFixture.h"
#include "../shared/XMLTestUtil.h"
#include "Core.Timer.Tick.h"
#include "DataProtection.h"
#include "RuleTestUtil.h"

namespace {

// Makes a rule that no list holds yet. Rates default to 1000 in both directions, and a test that
// stores the rule takes its ID from what Add returns.
std::unique_ptr<TCoreRuleItem> Rule(const std::string& name, int32_t rateIn = 1000, int32_t rateOut = 1000) {
  auto r = TestRule(0, rateIn, rateOut);
  r->SetName(name);
  return r;
}

// A parsed frame as far as streams need it: direction, addresses, MACs.
TFrameInfo Frame(uint32_t direction, const std::string& src, const std::string& dst, bool ip = true) {
  // Value-initialised, so that fields a test does not set, such as the ports, do not hold stray
  // stack contents.
  TFrameInfo f{};
  // The addresses are filled in even without this flag. A frame lacking it is not tracked by
  // address and lands in the rule's common stream.
  if (ip) f.Flags.Include(TFrameFlag::ffIP);
  f.Direction = direction;
  f.SrcAddr = StrToIPAddr(src);
  f.DstAddr = StrToIPAddr(dst);
  // Both MACs are fixed whatever the direction, so a test that needs a reply from the same machine
  // has to swap them itself.
  f.SrcHWAddr = HWAddrFromStr("02:00:00:00:00:01");
  f.DstHWAddr = HWAddrFromStr("02:00:00:00:00:02");
  return f;
}

// Values of TFrameInfo::Direction. GetStream uses the direction to tell which end of a frame is
// the peer: the source of a received one, the destination of a sent one.
constexpr uint32_t Sent = 1, Received = 2;

// Gives each test a database with the rows that rules refer to, a logger it can read back and an
// empty rule list.
class RuleListTest : public CoreDBTest {
 protected:
  void SetUp() override {
    CoreDBTest::SetUp();
    // The global points at the fixture's own logger, so that Logged() sees what the list and its
    // rules report.
    CoreLogger = &Logger;
    List = std::make_unique<TCoreRuleList>();
    // What rules refer to.
    Exec("INSERT INTO QUOTA (ID, NAME, INITIAL_RATE_IN, INITIAL_RATE_OUT, REDUCED_RATE_IN, REDUCED_RATE_OUT, "
         "THRESHOLD_IN, THRESHOLD_OUT, SMOOTH_DROP, PERIOD, HOURS, COUNT_METHOD) VALUES (7, 'q', 9, 9, 1, 1, 5, 5, 0, "
         "2, 1, 0)");
    const std::string day(24, '1');
    Exec("INSERT INTO SCHEDULE (ID, NAME, MON, TUE, WED, THU, FRI, SAT, SUN) VALUES (3, 's', '" + day + "', '" + day +
         "', '" + day + "', '" + day + "', '" + day + "', '" + day + "', '" + day + "')");
    Exec("INSERT INTO MAPPING (ID, NAME, MAPPING_TYPE, LOCAL_PORT) VALUES (5, 'm', 0, 8080)");
    // Two notifications, so that one link can be removed while the other stays. ID 99 is left out
    // on purpose: linking to it has to fail.
    for (int id : {9, 10})
      Exec("INSERT INTO NOTIFICATION (ID, NAME, NOTIFICATION_TYPE, SUBJECT, BODY_TEXT) VALUES (" + std::to_string(id) +
           ", 'n', 0, 's', 'b')");
  }
  void TearDown() override {
    // StreamLimit is static and outlives the fixture. Without this reset a test that lowers it
    // would bound the streams of the tests after it.
    TCoreRuleList::StreamLimit = TCoreRuleList::MaxStreamsPerRule;
    // The list goes first, while the logger and the database are still there, because its token
    // timer works in the background. CoreLogger is cleared next, as it points at a member of this
    // object.
    List.reset();
    CoreLogger = nullptr;
    CoreDBTest::TearDown();
  }

  // The list takes ownership. The returned pointer is the live rule inside it and is good only
  // while the list keeps that rule.
  TCoreRuleItem* Add(std::unique_ptr<TCoreRuleItem> rule) { return List->LockedAddItem(std::move(rule)); }

  // Loads a second, independent list from the same database. What it shows was really stored and
  // is not just remembered by List.
  std::unique_ptr<TCoreRuleList> Reload() {
    auto list = std::make_unique<TCoreRuleList>();
    list->LoadAll();
    return list;
  }

  // Copies the message texts out, so that tests can compare, search and count them without holding
  // on to log items.
  std::vector<std::string> Logged() {
    TCoreLogList log;
    Logger.GetLog(log, 0);
    std::vector<std::string> lines;
    for (const TCoreLogItem* item : log) lines.push_back(item->Msg);
    return lines;
  }

  // Declared before List, so it is destroyed after it even when TearDown has not reset the list.
  TCoreLogger Logger;
  std::unique_ptr<TCoreRuleList> List;
};

// ---- The table ---------------------------------------------------------------------------------

TEST_F(RuleListTest, EveryPropertyRoundTripsThroughTheTable) {
  auto r = Rule("full", 3000, 1000);
  r->Combined = true;
  r->Direction = TRuleDirection::rdIn;
  r->Protocol = TRuleProtocol::rpIPv4TCP;
  r->RateType = TRuleRateType::rtQuota;
  // The IDs 7, 3 and 5 here and below are those of the quota, schedule and mapping that SetUp
  // inserts.
  r->QuotaID = 7;
  r->Scheduled = true;
  r->ScheduleID = 3;
  r->Mapped = true;
  r->MappingID = 5;
  r->MappingPort.SetPortType(TRulePortType::ptSpecific);
  r->MappingPort.SetAsString("80,8080");
  r->MappingPort.Inverted = true;
  r->AdapterID = 0xFFFFFFF0;  // beyond a signed 32-bit column value
  r->SrcAddr.AddrType = TRuleAddrType::atRangeIPv4;
  r->SrcAddr.SetAsString("10.0.0.1,10.0.0.9");
  r->DstAddr.AddrType = TRuleAddrType::atDomainName;
  r->DstAddr.SetAsString("example.com");
  r->SrcPort.SetPortType(TRulePortType::ptSpecific);
  r->SrcPort.SetAsString("1000-1010,2000");
  r->DstPort.SetPortType(TRulePortType::ptSpecific);
  r->DstPort.SetAsString("443");
  r->DstPort.Inverted = true;
  r->Tracking = TRuleTracking::rtDstHWAddr;
  r->HWAddrMatch.Kind = TRuleHWAddrMatchKind::mkEnabled;
  r->HWAddrMatch.SetValue("0A1B2C3D4E5F");
  r->IPHeadMatch.Kind = TRuleIPHeadMatchKind::mkDiffServ;
  r->IPHeadMatch.Value = 46;
  r->TimePenalty.Enabled = true;
  r->TimePenalty.Threshold = 60;
  r->TimePenalty.Reduction = 50;
  // Above 2147483647, so the threshold is lost or turns negative if it passes through a signed
  // 32-bit value on its way to or from the column.
  r->SizePenalty.Threshold = 4000000000u;
  r->SizePenalty.Reduction = 25;
  r->ConnPenalty.Enabled = true;
  r->ConnPenalty.Threshold = 10;
  r->ConnPenalty.Reduction = 150;
  r->FloodPenalty = true;
  r->DPIMask = 0x811;
  r->UserPassword = "s3cret";
  r->UserEmail = "user@example.com";
  r->Notifications.Add(9);
  r->Notifications.Add(10);
  r->ValidityType = TRuleValidityType::vtBefore;
  r->ValidityDate = EncodeDateTime(2027, 1, 2, 3, 4, 5, 0);
  r->WideThrottle.DPIMask = 0x1;
  r->WideThrottle.Reduction = 30;
  r->WideThrottle.Duration = 120;
  // Taken after Add, because the XML carries the ID and the rule has its final one only once it is
  // stored.
  const std::string expected = ItemXML(*Add(std::move(r)));

  auto loaded = Reload();
  ASSERT_EQ(loaded->Count(), 1);
  EXPECT_EQ(ItemXML(*loaded->Items(0)), expected);
  // The password is not kept in the clear.
  const std::string stored = Query("SELECT USER_PASSWORD FROM RULE")[0];
  EXPECT_TRUE(IsProtectedText(stored));
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
}

// Columns that are NULL unless their flag or kind asks for them, and what loading makes of them.
TEST_F(RuleListTest, ConditionalColumnsAndTheirDefaults) {
  // The values below are set while the flag or kind that would use them stays off, so none of them
  // may reach the table.
  auto r = Rule("plain");
  r->QuotaID = 7;  // rtValue: not stored
  r->ScheduleID = 3;
  r->MappingID = 5;
  r->HWAddrMatch.SetValue("0A1B2C3D4E5F");
  r->IPHeadMatch.Value = 46;
  r->ValidityDate = EncodeDateTime(2020, 1, 1, 0, 0, 0, 0);  // vtAlways: not stored
  Add(std::move(r));
  auto monthly = Rule("monthly");
  monthly->ValidityType = TRuleValidityType::vtMonthly;
  // For this validity type the field holds the plain number 31, not a calendar date. It has to be
  // stored as the integer 31 and come back as 31.0.
  monthly->ValidityDate = TDateTime(31.0);
  Add(std::move(monthly));

  // Query joins the columns of a row with '|' and shows NULL as '~'. FLAGS is 0, not NULL, when
  // nothing is inverted, and typeof shows that the monthly value is no date text.
  EXPECT_EQ(Query("SELECT QUOTA_ID, SCHEDULE_ID, MAPPING_ID, MATCH_HWADDR_VALUE, MATCH_IPHEAD_VALUE, VALIDITY_DATE, "
                  "FLAGS, typeof(VALIDITY_DATE) FROM RULE ORDER BY POS"),
            (std::vector<std::string>{"~|~|~|~|~|~|0|null", "~|~|~|~|~|31|0|integer"}));
  auto loaded = Reload();
  const TCoreRuleItem& p = *loaded->Items(0);
  EXPECT_EQ(p.QuotaID, 0u);
  EXPECT_EQ(p.ScheduleID, 0u);
  EXPECT_EQ(p.MappingID, 0u);
  EXPECT_EQ(p.HWAddrMatch.GetHWAddr().FValue, ZeroHWAddr.FValue);
  EXPECT_EQ(p.IPHeadMatch.Value, 0);
  // A missing date becomes today, where the IDs and match values above become zero.
  EXPECT_EQ(p.ValidityDate.Value, static_cast<TDateTime>(Date()).Value);
  EXPECT_EQ(loaded->Items(1)->ValidityDate.Value, 31.0);
}

TEST_F(RuleListTest, FlagsHoldTheInvertedConditions) {
  auto r = Rule("inverted");
  r->SrcAddr.AddrType = TRuleAddrType::atSingleIPv4;
  r->SrcAddr.SetAsString("10.0.0.1");
  r->SrcAddr.Inverted = true;
  r->DstAddr.AddrType = TRuleAddrType::atSingleIPv4;
  r->DstAddr.SetAsString("10.0.0.2");
  r->DstAddr.Inverted = true;
  const uint32_t id = Add(std::move(r))->ID();
  // Two inverted addresses make 6, that is the bits 2 and 4 together.
  EXPECT_EQ(Query("SELECT FLAGS FROM RULE")[0], "6");
  // 56 is 8 + 16 + 32, one bit for each of the three port conditions, with the address bits clear.
  // The ports get a type and a value as well, so that each has a condition to invert.
  Exec("UPDATE RULE SET FLAGS = 56, SRC_PORT_TYPE = 1, SRC_PORT = '1', DST_PORT_TYPE = 1, DST_PORT = '2', "
       "MAPPING_PORT_TYPE = 1, MAPPING_PORT = '3' WHERE ID = " +
       std::to_string(id));
  // Copies the row under the next ID and position with 6 in the place of FLAGS. The INSERT names
  // no columns, so the SELECT must follow the table's column order, and a column added to RULE has
  // to be added here at the same place.
  Exec("INSERT INTO RULE SELECT ID + 1, NAME, POS + 1, ENABLED, COMBINED, DIRECTION, PROTOCOL, RATE_TYPE, RATE_IN, "
       "RATE_OUT, QUOTA_ID, SCHEDULED, SCHEDULE_ID, MAPPED, MAPPING_ID, MAPPING_PORT_TYPE, MAPPING_PORT, ADAPTER_ID, "
       "SRC_ADDR_TYPE, SRC_ADDR_VALUE, DST_ADDR_TYPE, DST_ADDR_VALUE, SRC_PORT_TYPE, DST_PORT_TYPE, SRC_PORT, DST_PORT, "
       "TRACKING, TIME_PENALTY_ENABLED, TIME_PENALTY_THRESHOLD, TIME_PENALTY_REDUCTION, SIZE_PENALTY_ENABLED, "
       "SIZE_PENALTY_THRESHOLD, SIZE_PENALTY_REDUCTION, CONN_PENALTY_ENABLED, CONN_PENALTY_THRESHOLD, "
       "CONN_PENALTY_REDUCTION, FLOOD_PENALTY_ENABLED, MATCH_HWADDR_TYPE, MATCH_HWADDR_VALUE, MATCH_IPHEAD_TYPE, "
       "MATCH_IPHEAD_VALUE, DPI_MASK, USER_PASSWORD, USER_EMAIL, 6, VALIDITY_TYPE, VALIDITY_DATE, THROTTLE_MASK, "
       "THROTTLE_REDUCTION, THROTTLE_DURATION FROM RULE");
  auto loaded = Reload();
  ASSERT_EQ(loaded->Count(), 2);
  const TCoreRuleItem& ports = *loaded->Items(0);
  EXPECT_FALSE(ports.SrcAddr.Inverted);
  EXPECT_FALSE(ports.DstAddr.Inverted);
  EXPECT_TRUE(ports.SrcPort.Inverted && ports.DstPort.Inverted && ports.MappingPort.Inverted);
  const TCoreRuleItem& six = *loaded->Items(1);
  // The copy has the same port types and ports as the first rule, so the difference in its
  // inverted conditions comes from FLAGS alone.
  EXPECT_TRUE(six.SrcAddr.Inverted && six.DstAddr.Inverted);
  EXPECT_FALSE(six.SrcPort.Inverted || six.DstPort.Inverted || six.MappingPort.Inverted);
}

// A password stored before protection is read as it stands and protected at the next write; one
// that cannot be decrypted never becomes the empty password that opens the usage page.
TEST_F(RuleListTest, StoredPasswords) {
  // Both rules are stored in the usual way first. Their passwords are then overwritten directly in
  // the table, past the code that protects them.
  const uint32_t clear = Add(Rule("clear"))->ID();
  const uint32_t broken = Add(Rule("broken"))->ID();
  Exec("UPDATE RULE SET USER_PASSWORD = 'old' WHERE ID = " + std::to_string(clear));
  Exec("UPDATE RULE SET USER_PASSWORD = '$lmdp1$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA' WHERE ID = " +
       std::to_string(broken));

  auto loaded = Reload();
  TCoreRuleItem* c = loaded->GetByID(clear);
  TCoreRuleItem* b = loaded->GetByID(broken);
  EXPECT_EQ(c->UserPassword, "old");
  EXPECT_TRUE(c->CheckUserPassword("old"));
  EXPECT_EQ(b->UserPassword, "");
  // UserPassword is empty both when none was set and when decrypting failed. This state tells the
  // two apart, and it is why even an empty login is refused.
  EXPECT_TRUE(b->UserPasswordUnusable());
  EXPECT_FALSE(b->CheckUserPassword(""));
  EXPECT_FALSE(b->CheckUserPassword("old"));
  const std::vector<std::string> log = Logged();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "The user password of rule \"broken\" cannot be decrypted; the rule admits no login until a new "
                      "password is set"),
            log.end());

  // Rewriting both: the clear one is protected now, the broken one stays as it was stored.
  loaded->UpdateItems({c, b});
  // Sorted by ID, so the rule added first, "clear", is rows[0] and "broken" is rows[1].
  const std::vector<std::string> rows = Query("SELECT USER_PASSWORD FROM RULE ORDER BY ID");
  EXPECT_TRUE(IsProtectedText(rows[0]));
  EXPECT_EQ(UnprotectText(rows[0]), "old");
  // Writing the rule back must not replace the stored text with the empty password held in memory,
  // or the next load would take the rule for one without a password.
  EXPECT_EQ(rows[1], "$lmdp1$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");
  EXPECT_FALSE(Reload()->GetByID(broken)->CheckUserPassword(""));

  // A new password replaces it.
  b->UserPassword = "new";
  // The new password counts at once in memory. The update below makes it last.
  EXPECT_TRUE(b->CheckUserPassword("new"));
  loaded->UpdateItems({b});
  EXPECT_TRUE(Reload()->GetByID(broken)->CheckUserPassword("new"));
}

// The administrator's edit: the rule's XML read into the live rule and stored, with its links.
TEST_F(RuleListTest, AnEditFromXMLIsStored) {
  // The edit is built as a separate rule that borrows the live rule's ID. The XML carries that ID,
  // which is how the list finds the rule to change.
  TCoreRuleItem* rule = Add(Rule("edited"));
  auto edited = Rule("renamed", 5000, 2000);
  edited->SetID(rule->ID());
  edited->Notifications.Add(10);
  edited->SrcAddr.AddrType = TRuleAddrType::atDomainName;
  edited->SrcAddr.SetAsString("example.org");
  TTestReader reader(ItemXML(*edited));
  // The reader has to stand inside the item node before the list reads the rule from it.
  reader->OpenNode("item");
  List->LockedUpdateFromXML(*reader);
  // Compares the live rule with the stored one, so an edit that reached only one of them fails
  // here.
  EXPECT_EQ(ItemXML(*Reload()->Items(0)), ItemXML(*rule));
  EXPECT_EQ(Query("SELECT NAME || ' ' || RATE_IN || ':' || RATE_OUT FROM RULE")[0], "renamed 5000:2000");
  EXPECT_EQ(Query("SELECT NOTIFICATION_ID FROM RULE_NOTIFICATION"), (std::vector<std::string>{"10"}));
  // The new source address is a domain name, so the list's answer has to be brought up to date by
  // an edit too, not just by adding a rule.
  EXPECT_TRUE(List->UsesDomainNames());
}

TEST_F(RuleListTest, NotificationLinksFollowTheRule) {
  auto r = Rule("notified");
  r->Notifications.Add(9);
  r->Notifications.Add(10);
  TCoreRuleItem* rule = Add(std::move(r));
  EXPECT_EQ(Query("SELECT NOTIFICATION_ID FROM RULE_NOTIFICATION ORDER BY 1"), (std::vector<std::string>{"9", "10"}));
  rule->Notifications.Remove(9);
  // The update brings the link rows in line with the rule's current set, so the row for 9 has to
  // be deleted.
  List->UpdateItems({rule});
  EXPECT_EQ(Query("SELECT NOTIFICATION_ID FROM RULE_NOTIFICATION"), (std::vector<std::string>{"10"}));
  EXPECT_EQ(Reload()->Items(0)->Notifications.GetAsString(), "10");
  // A link that fails rolls the whole update back.
  rule->Notifications.Add(99);
  rule->SetName("renamed");
  // No notification 99 exists, so storing the link throws. The name was changed along with it and
  // must not stay behind in the table, so rule and links have to share one transaction.
  EXPECT_THROW(List->UpdateItems({rule}), ESQLiteException);
  EXPECT_EQ(Query("SELECT NAME FROM RULE"), (std::vector<std::string>{"notified"}));
  EXPECT_EQ(Query("SELECT NOTIFICATION_ID FROM RULE_NOTIFICATION"), (std::vector<std::string>{"10"}));
}

TEST_F(RuleListTest, MovingRewritesEveryPosition) {
  std::vector<uint32_t> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(Add(Rule("r" + std::to_string(i)))->ID());
  // The rule takes the place of the target: r4 goes to position 1, r1 to r3 each move down by one,
  // and r0 and r5 stay where they are.
  List->MoveRuleLocked(ids[4], ids[1]);
  EXPECT_EQ(Query("SELECT NAME || ':' || POS FROM RULE ORDER BY POS"),
            (std::vector<std::string>{"r0:0", "r4:1", "r1:2", "r2:3", "r3:4", "r5:5"}));
  EXPECT_EQ(List->Items(1)->ID(), ids[4]);

  // An unknown ID changes nothing.
  EXPECT_THROW(List->MoveRuleLocked(ids[0], 999), ESoftException);
  // The moved rule exists and only the target is unknown, so both IDs have to be looked up before
  // the order is touched.
  EXPECT_EQ(List->Items(0)->ID(), ids[0]);

  // A store that fails changes nothing: the table is rolled back and the list keeps its order.
  Exec("CREATE TRIGGER NO_POS BEFORE UPDATE OF POS ON RULE WHEN NEW.NAME = 'r5' BEGIN SELECT RAISE(ABORT, 'no'); END");
  // Moving r5 to the front gives every rule a new position. The trigger refuses only that of r5,
  // so positions already written for others must be rolled back.
  EXPECT_THROW(List->MoveRuleLocked(ids[5], ids[0]), ESQLiteException);
  EXPECT_EQ(List->Items(0)->ID(), ids[0]);
  EXPECT_EQ(List->Items(5)->ID(), ids[5]);
  EXPECT_EQ(Query("SELECT NAME FROM RULE ORDER BY POS")[0], "r0");
}

TEST_F(RuleListTest, StreamsAndTheirUsageLoadAfterTheRules) {
  const uint32_t id = Add(Rule("tracked"))->ID();
  // Of the five rows below, address type 0 holds IP addresses and type 1 a MAC. Rows 13 and 14
  // spell the same IPv6 address in two ways.
  const std::string rule = std::to_string(id);
  Exec("INSERT INTO STREAM (ID, RULE_ID, ADDR_TYPE, ADDR_VALUE) VALUES (11, " + rule + ", 0, '10.0.0.5'), (12, " +
       rule + ", 1, '0A1B2C3D4E5F'), (13, " + rule + ", 0, '::1'), (14, " + rule + ", 0, '0::1'), (15, " + rule +
       ", 0, 'nonsense')");
  Exec("INSERT INTO DAY_USAGE (STREAM_ID, DAY, RECV_BYTES, SEND_BYTES) VALUES (11, '2026-01-03', 100, 7), (11, "
       "'2026-01-01', 50, 3), (11, '2026-02-10', 1, 1)");

  auto loaded = Reload();
  const TCoreRuleStreamList& streams = loaded->Items(0)->Streams();
  ASSERT_EQ(streams.Count(), 3);  // the second ::1 and the bad address are left out
  const TIPAddr addr = StrToIPAddr("10.0.0.5");
  // Streams are keyed by the hash of the raw address, so a lookup has to hash a whole TIPAddr in
  // the same way.
  const TCoreRuleStreamItem* used = streams.GetItem(HashBuffer(&addr, sizeof addr));
  ASSERT_NE(used, nullptr);
  EXPECT_EQ(used->ID(), 11u);
  // The three days are summed: 100 + 50 + 1 received, and 7 + 3 + 1 sent. The first and last day
  // become SinceDate and LastActive, although the rows were not inserted in date order.
  EXPECT_EQ(used->RecvBytes, 151u);
  EXPECT_EQ(used->SendBytes, 11u);
  EXPECT_EQ(used->SinceDate.Value, static_cast<TDateTime>(EncodeDate(2026, 1, 1)).Value);
  EXPECT_EQ(used->LastActive.Value, static_cast<TDateTime>(EncodeDate(2026, 2, 10)).Value);
  EXPECT_EQ(used->Rule(), loaded->Items(0));
  const THWAddr mac = HWAddrFromStr("0A1B2C3D4E5F");
  const TCoreRuleStreamItem* idle = streams.GetItem(HashBuffer(&mac, sizeof mac));
  ASSERT_NE(idle, nullptr);
  EXPECT_EQ(idle->RecvBytes + idle->SendBytes, 0u);
  // A stream without any usage rows counts from today.
  EXPECT_EQ(idle->SinceDate.Value, Date().Value);
  const std::vector<std::string> log = Logged();
  EXPECT_EQ(std::count(log.begin(), log.end(), "Duplicates not allowed"), 1);
  // One message for the duplicate and one for the address that cannot be read. The other rows load
  // without a word.
  EXPECT_EQ(log.size(), 2u);
}

TEST_F(RuleListTest, DomainNamesAndInspectionOfTheRules) {
  auto named = Rule("named");
  named->SrcAddr.AddrType = TRuleAddrType::atDomainName;
  named->SrcAddr.SetAsString("example.com");
  named->DPIMask = 0x10;
  auto throttled = Rule("throttled");
  // The mask of the wide throttle counts towards the list's active mask, just as the rule's own
  // DPIMask does.
  throttled->WideThrottle.DPIMask = 0x1;
  auto off = Rule("off");
  off->Enabled = false;
  off->DPIMask = 0x800;
  EXPECT_FALSE(List->UsesDomainNames());
  const uint32_t namedID = Add(std::move(named))->ID();
  Add(std::move(throttled));
  Add(std::move(off));
  EXPECT_TRUE(List->UsesDomainNames());
  // 0x10 from the first rule and 0x1 from the throttle make 0x11. The 0x800 of the disabled rule
  // stays out until SetAllEnabled brings it in below.
  EXPECT_EQ(List->GetActiveDPIMask(), 0x11u);
  List->SetAllEnabled(true);
  EXPECT_EQ(List->GetActiveDPIMask(), 0x811u);
  // SetAllEnabled writes the table as well as the live rules.
  EXPECT_EQ(Query("SELECT ENABLED FROM RULE WHERE NAME = 'off'")[0], "1");
  List->LockedDeleteByID(namedID);
  // The deleted rule was the only one with a domain name, so deleting has to work this out afresh.
  EXPECT_FALSE(List->UsesDomainNames());
}

// ---- Streams -----------------------------------------------------------------------------------

TEST_F(RuleListTest, FramesOfOnePeerShareAStreamWhateverTheirDirection) {
  for (TRuleTracking tracking : {TRuleTracking::rtSrcIPAddr, TRuleTracking::rtDstIPAddr}) {
    SCOPED_TRACE(static_cast<int>(tracking));
    auto r = Rule("per address");
    r->Tracking = tracking;
    TCoreRuleItem* rule = Add(std::move(r));
    // Declared outside the block because it is read again after the flush. The block ends the
    // lock, which FlushUsage has to take for itself.
    TCoreRuleStreamItem* in = nullptr;
    {
      // Streams are made and read under the list's lock, which the token timer takes too.
      TLockGuard<TContainerLock> guard(*List);
      in = rule->GetStream(Frame(Received, "192.168.1.5", "10.0.0.1"));
      TCoreRuleStreamItem* out = rule->GetStream(Frame(Sent, "10.0.0.1", "192.168.1.5"));
      EXPECT_EQ(in, out);
      EXPECT_EQ(in->GetAddrData(), "192.168.1.5");
      // A frame without an IP header goes to the rule's single stream.
      TCoreRuleStreamItem* plain = rule->GetStream(Frame(Received, "0.0.0.0", "0.0.0.0", false));
      EXPECT_EQ(plain->ToString(), "---");
      // One stream for the peer and one for frames that have no address to go by.
      EXPECT_EQ(rule->Streams().Count(), 2);
      // New streams are stored by the next flush.
      EXPECT_EQ(in->ID(), 0u);
    }
    List->FlushUsage();
    EXPECT_NE(in->ID(), 0u);
    // The common stream is stored like an IP stream with the address 0.0.0.0. The rows come in the
    // order in which the streams were made.
    EXPECT_EQ(Query("SELECT ADDR_TYPE || ' ' || ADDR_VALUE FROM STREAM WHERE RULE_ID = " + std::to_string(rule->ID()) +
                    " ORDER BY ID"),
              (std::vector<std::string>{"0 192.168.1.5", "0 0.0.0.0"}));
  }
  auto byMAC = Rule("per MAC");
  byMAC->Tracking = TRuleTracking::rtSrcHWAddr;
  TCoreRuleItem* rule = Add(std::move(byMAC));
  TLockGuard<TContainerLock> guard(*List);
  TCoreRuleStreamItem* in = rule->GetStream(Frame(Received, "10.0.0.2", "10.0.0.1"));
  EXPECT_EQ(in->GetAddrData(), "020000000001");
  TFrameInfo out = Frame(Sent, "10.0.0.1", "10.0.0.2");
  // Frame sets the same MACs for both directions. Swapped, the peer's address is the destination,
  // as in a real answer to it.
  std::swap(out.SrcHWAddr, out.DstHWAddr);
  EXPECT_EQ(rule->GetStream(out), in);
}

TEST_F(RuleListTest, ANewStreamTakesTheRowThatExistsAlready) {
  // The rule has no tracking set, so whatever the frame's addresses are, it uses the common
  // stream, whose row has the address 0.0.0.0.
  TCoreRuleItem* rule = Add(Rule("rows"));
  // Streams are made and read under the list's lock, which the token timer takes too.
  TLockGuard<TContainerLock> guard(*List);
  Exec("INSERT INTO STREAM (ID, RULE_ID, ADDR_TYPE, ADDR_VALUE) VALUES (77, " + std::to_string(rule->ID()) +
       ", 0, '0.0.0.0')");
  TCoreRuleStreamItem* stream = rule->GetStream(Frame(Received, "10.0.0.1", "10.0.0.2"));
  // A flush takes the list's lock itself, and never runs under it.
  List->Unlock();
  List->FlushUsage();
  // Taken again so that the guard gives up a lock that is really held when it goes out of scope.
  List->Lock();
  // The flush finds the row by rule and address and adopts its ID instead of inserting a second
  // one.
  EXPECT_EQ(stream->ID(), 77u);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM STREAM")[0], "1");
}

// The packet path makes streams without the database: it never waits for it.
TEST_F(RuleListTest, ANewStreamIsMadeWithoutTheDatabase) {
  TCoreRuleItem* rule = Add(Rule("unstored"));
  // Streams are made and read under the list's lock, which the token timer takes too.
  TLockGuard<TContainerLock> guard(*List);
  // With no database set, making the stream can neither query nor insert. An ID of 0 marks it as
  // not stored yet.
  CoreDB = nullptr;
  TCoreRuleStreamItem* stream = rule->GetStream(Frame(Received, "10.0.0.1", "10.0.0.2"));
  // Put back before the guard and TearDown run, since the list expects a database again from here
  // on.
  CoreDB = DB.get();
  EXPECT_EQ(stream->ID(), 0u);
  EXPECT_EQ(rule->Streams().Count(), 1);
  EXPECT_TRUE(Logged().empty());
}

// New peers beyond the limit share the rule's single stream; the limit is logged once each time
// the rule reaches it.
TEST_F(RuleListTest, StreamsOfARuleAreBounded) {
  TCoreRuleList::StreamLimit = 3;
  auto r = Rule("bounded");
  r->Tracking = TRuleTracking::rtSrcIPAddr;
  TCoreRuleItem* rule = Add(std::move(r));
  // Streams are made and read under the list's lock, which the token timer takes too.
  TLockGuard<TContainerLock> guard(*List);
  // Three peers fill the limit exactly. None of them is turned away and nothing is logged yet.
  for (int i = 1; i <= 3; ++i) rule->GetStream(Frame(Received, "10.0.0." + std::to_string(i), "10.9.9.9"));
  TCoreRuleStreamItem* spill = rule->GetStream(Frame(Received, "10.0.0.4", "10.9.9.9"));
  EXPECT_TRUE(spill->IsAddrUnspecified());
  EXPECT_EQ(rule->GetStream(Frame(Received, "10.0.0.5", "10.9.9.9")), spill);
  // Three peers and the common stream, which is made on top of the limit.
  EXPECT_EQ(rule->Streams().Count(), 4);
  // Known peers keep their streams.
  EXPECT_EQ(rule->GetStream(Frame(Received, "10.0.0.2", "10.9.9.9"))->GetAddrData(), "10.0.0.2");

  rule->Streams().Remove(HashBuffer(&spill->GetIPAddr(), sizeof(TIPAddr)));
  rule->Streams().Remove(rule->GetStream(Frame(Received, "10.0.0.1", "10.9.9.9"))->GetHash());
  EXPECT_EQ(rule->GetStream(Frame(Received, "10.0.0.6", "10.9.9.9"))->GetAddrData(), "10.0.0.6");
  rule->GetStream(Frame(Received, "10.0.0.7", "10.9.9.9"));
  const std::string limit =
      "Rule \"bounded\" has reached its limit of 3 streams; traffic of further addresses is counted in the rule's "
      "common stream";
  EXPECT_EQ(Logged(), (std::vector<std::string>{limit, limit}));
}

TEST_F(RuleListTest, TheTokenTimerRefillsAndSignals) {
  TCoreRuleItem* rule = Add(Rule("timed", 100000, 100000));
  // Opened by the name the list uses, so the test waits on the same event that the timer signals.
  std::shared_ptr<TEvent> tokens = CreateNamedEvent(TCoreRuleList::TokensEventName, false, false);
  TCoreRuleStreamItem* stream = nullptr;
  {
    TLockGuard<TContainerLock> guard(*List);
    stream = rule->GetStream(Frame(Received, "10.0.0.1", "10.0.0.2"));
  }
  ASSERT_EQ(tokens->WaitFor(5000), TWaitResult::wrSignaled);
  // The first signal may come from a tick before the stream existed. The second follows a tick
  // that has filled its bucket.
  ASSERT_EQ(tokens->WaitFor(5000), TWaitResult::wrSignaled);
  TLockGuard<TContainerLock> guard(*List);
  // 100000 bytes a second over 10 ms are 1000 tokens a tick. A timer with a longer period adds
  // more, hence at least.
  EXPECT_GE(stream->GetTokensIn(), 1000);
  // The list asks for 10 ms but gets the system's shortest period where that is longer.
  EXPECT_EQ(List->TokenTimer().Period(), std::max<uint32_t>(MinimumTimerPeriod(), 10));
}

// ---- Buckets, counters and samples, without a database ------------------------------------

struct TBucketCase {
  const char* Name;
  int32_t In, Out;
  bool Combined;
  // The number of 10 ms periods to run before the buckets are read.
  int Ticks;
  int32_t TokensIn, TokensOut;
};

class Buckets : public ::testing::TestWithParam<TBucketCase> {};

TEST_P(Buckets, RefillPerPeriodAndCap) {
  const TBucketCase& c = GetParam();
  auto rule = Rule("r", c.In, c.Out);
  rule->Combined = c.Combined;
  // Declared after the rule and so destroyed before it, because the stream works with the rule it
  // was given.
  TCoreRuleStreamItem stream(ZeroIPAddr);
  stream.SetRule(rule.get());
  for (int i = 0; i < c.Ticks; ++i) stream.AddTokens(10);
  EXPECT_EQ(stream.GetTokensIn(), c.TokensIn);
  EXPECT_EQ(stream.GetTokensOut(), c.TokensOut);
}

// A tick adds rate * 10 / 1000 in whole numbers, so 99 adds 0 each time and never builds up. The
// cap is the rate, but at least 1514: a rate of 1000 fills to 1514 and one of 100000 to 100000. A
// combined rule has one bucket of the mean, (3000 + 1000) / 2 = 2000, or 20 a tick. Summing two
// rates of 2147483600 overflows 32 bits. Rates of 0, -1 and -2 leave the buckets empty.
INSTANTIATE_TEST_SUITE_P(
    Rates, Buckets,
    ::testing::Values(TBucketCase{"slow_one_tick", 1000, 1000, false, 1, 10, 10},
                      TBucketCase{"slow_fills_to_a_frame", 1000, 1000, false, 500, 1514, 1514},
                      TBucketCase{"fast_one_tick", 100000, 100000, false, 1, 1000, 1000},
                      TBucketCase{"fast_fills_to_the_rate", 100000, 100000, false, 500, 100000, 100000},
                      TBucketCase{"below_100_adds_nothing", 99, 99, false, 500, 0, 0},
                      TBucketCase{"split", 2000, 500, false, 3, 60, 15},
                      TBucketCase{"combined_one_bucket_of_the_mean", 3000, 1000, true, 1, 20, 20},
                      TBucketCase{"combined_mean_in_64_bits", 2147483600, 2147483600, true, 1, 21474836, 21474836},
                      TBucketCase{"unlimited", 0, 0, false, 100, 0, 0},
                      TBucketCase{"blocked", -1, -1, false, 100, 0, 0},
                      TBucketCase{"suspended", -2, -2, false, 100, 0, 0}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(RuleStream, ConsumingDrawsOnTheBucketOfTheRate) {
  auto rule = Rule("r", 3000, 1000);
  rule->Combined = true;
  TCoreRuleStreamItem stream(ZeroIPAddr);
  stream.SetRule(rule.get());
  stream.AddTokens(10);
  stream.ConsumeIn(15);
  // The mean rate of 2000 gave 20 tokens. 15 taken for incoming traffic leave 5 for outgoing,
  // since both draw on one bucket.
  EXPECT_EQ(stream.GetTokensOut(), 5);
  // A bucket above its cap is cut once the rate is lowered.
  rule->Combined = false;
  rule->RateValue.SetIn(100000);
  // 200 ticks of 1000 would make 200000, so the bucket stands at its cap of 100000 when the rate
  // drops to 2000.
  for (int i = 0; i < 200; ++i) stream.AddTokens(10);
  rule->RateValue.SetIn(2000);
  stream.AddTokens(10);
  EXPECT_EQ(stream.GetTokensIn(), 2000);
  // Unlimited: consuming leaves the buckets alone.
  rule->RateValue.SetIn(0);
  rule->RateValue.SetOut(0);
  stream.ConsumeIn(500);
  EXPECT_EQ(stream.GetTokensIn(), 2000);
  // A quota rule uses the stream's rate.
  rule->RateType = TRuleRateType::rtQuota;
  // The rule's own rate is still 0, which is unlimited, so a blocked result can only come from the
  // stream.
  stream.RateValue.SetIn(-1);
  EXPECT_TRUE(stream.GetRate().IsBlocked());
}

TEST(RuleStream, SamplesTickOncePerSecond) {
  auto rule = Rule("r");
  TCoreRuleStreamItem stream(ZeroIPAddr);
  stream.SetRule(rule.get());
  const auto second = [&] {
    // 100 periods of 10 ms add up to one second, after which the samples tick once.
    for (int i = 0; i < 100; ++i) stream.AddTokens(10);
  };
  stream.AddRecvBytes(500);
  second();  // the first tick records the total only
  EXPECT_EQ(stream.RecvSamples->GetAsString(), "");
  stream.AddRecvBytes(3000);
  stream.AddSendBytes(40);
  second();
  EXPECT_EQ(stream.RecvSamples->GetAsString(), "3000");
  EXPECT_EQ(stream.SendSamples->GetAsString(), "40");
  second();
  // A second without traffic is recorded as 0 and not skipped, so the samples keep their place in
  // time.
  EXPECT_EQ(stream.RecvSamples->GetAsString(), "3000,0");
  // The first 500 bytes never became a sample but do count in the total. They are pending too, as
  // nothing has been committed.
  EXPECT_EQ(stream.RecvBytes, 3500u);
  EXPECT_EQ(stream.PendingRecv(), 3500);
  EXPECT_EQ(stream.CoreRecvSamples().Seconds(), 3u);
  // A period that does not divide a second: the excess over 1000 ms is dropped.
  for (int i = 0; i < 7; ++i) stream.AddTokens(150);
  // Seven periods are 1050 ms and cause one tick. The six that follow make 900 ms, too little for
  // another.
  EXPECT_EQ(stream.CoreRecvSamples().Seconds(), 4u);
  for (int i = 0; i < 6; ++i) stream.AddTokens(150);
  EXPECT_EQ(stream.CoreRecvSamples().Seconds(), 4u);
}

TEST(RuleStream, LastActiveFollowsTrafficBetweenTicks) {
  auto rule = Rule("r");
  TCoreRuleStreamItem stream(ZeroIPAddr);
  stream.SetRule(rule.get());
  // An old date, so that a change to today is plain to see.
  stream.LastActive = TDate(1.0);
  stream.AddRecvBytes(10);
  // The tick records the total of 10 bytes, and UpdateLastActive compares the current total with
  // the one recorded.
  stream.CoreRecvSamples().Tick();
  stream.UpdateLastActive();  // the total has not grown since the tick
  EXPECT_EQ(stream.LastActive.Value, 1.0);
  stream.AddRecvBytes(10);
  stream.UpdateLastActive();
  EXPECT_EQ(stream.LastActive.Value, Date().Value);
}

TEST(RuleStream, MinuteHistoryOfQuotaStreams) {
  auto rule = Rule("r");
  TCoreRuleStreamItem stream(ZeroIPAddr);
  stream.SetRule(rule.get());
  stream.AddRecvBytes(100);
  // The rule's rate type is not quota here, so the call returns without recording anything.
  stream.UpdateMinuteHistory(5);
  EXPECT_EQ(stream.RecvHistory(0), 0);  // not a quota rule
  rule->RateType = TRuleRateType::rtQuota;
  stream.UpdateMinuteHistory(5);
  // Each call adds all that is pending, here 100 bytes, and does not clear it. Two calls without a
  // commit between them therefore make 200.
  stream.UpdateMinuteHistory(5);
  EXPECT_EQ(stream.RecvHistory(0), 200);  // the same minute grows
  stream.AddSendBytes(7);
  stream.UpdateMinuteHistory(9);  // minutes later: one place only
  // The new minute starts with the 100 bytes still pending, and the 200 of minute 5 move to place
  // 1. The gap of four minutes leaves no empty places.
  EXPECT_EQ(stream.RecvHistory(0), 100);
  EXPECT_EQ(stream.RecvHistory(1), 200);
  EXPECT_EQ(stream.SendHistory(0), 7);
  // Committing clears what is pending.
  stream.CommitPending();
  EXPECT_EQ(stream.PendingRecv(), 0);
}

TEST(RuleStream, HostNameRetries) {
  // One stream of each kind: a MAC, the common stream and an IP peer. Only the last has an address
  // that a name can be looked up for.
  TCoreRuleStreamItem mac(HWAddrFromStr("020000000001"));
  TCoreRuleStreamItem zero(ZeroIPAddr);
  TCoreRuleStreamItem peer(StrToIPAddr("10.0.0.1"));
  EXPECT_FALSE(mac.NeedsHostName());
  EXPECT_FALSE(zero.NeedsHostName());
  EXPECT_TRUE(peer.NeedsHostName());
  SetCoreTimerTick(1000);
  // An empty name means that the lookup found nothing. It is tried again once more than 3600 ticks
  // have passed: not yet at 4600, but at 4601.
  peer.SetHostName("");
  SetCoreTimerTick(4600);
  EXPECT_FALSE(peer.NeedsHostName());
  SetCoreTimerTick(4601);
  EXPECT_TRUE(peer.NeedsHostName());
  // A name that was found is kept longer and looked up again after more than 86400 ticks.
  peer.SetHostName("host.example");
  SetCoreTimerTick(4601 + 86400);
  EXPECT_FALSE(peer.NeedsHostName());
  SetCoreTimerTick(4602 + 86400);
  EXPECT_TRUE(peer.NeedsHostName());
}

TEST(RuleStream, ConnectionsAreKeyedBothWaysAndPurged) {
  TFrameInfo out = Frame(Sent, "10.0.0.1", "10.0.0.2");
  out.SrcPort = 40000;
  out.DstPort = 443;
  TFrameInfo back = Frame(Received, "10.0.0.2", "10.0.0.1");
  back.SrcPort = 443;
  back.DstPort = 40000;
  EXPECT_EQ(ConnectionKey(out), ConnectionKey(back));
  EXPECT_EQ(ConnectionKey(out), 0x0100000Au + 0x0200000Au + 40000u + 443u);
  TFrameInfo mixed = out;
  mixed.DstAddr = StrToIPAddr("::1");
  // With one IPv4 and one IPv6 address only the ports count: 40000 + 443.
  EXPECT_EQ(ConnectionKey(mixed), 40443u);

  auto rule = Rule("r");
  TCoreRuleStreamItem stream(ZeroIPAddr);
  stream.SetRule(rule.get());
  EXPECT_EQ(stream.ConnCount(), 0);
  SetCoreTimerTick(100);
  stream.Connections().GetOrCreate(ConnectionKey(out))->Add(60);
  SetCoreTimerTick(102);
  stream.Connections().GetOrCreate(ConnectionKey(back))->Add(1500);
  // The answer has the same key, so it is added to the existing entry: 60 + 1500 bytes.
  EXPECT_EQ(stream.ConnCount(), 1);
  EXPECT_EQ(stream.Connections().GetItem(ConnectionKey(out))->FBytes, 1560u);
  SetCoreTimerTick(106);
  stream.PurgeConnections();
  // Age counts from the last frame at tick 102, not from the first at 100. At 106 the entry has
  // been idle for 4 ticks and stays; at 107 it has reached 5 and goes.
  EXPECT_EQ(stream.ConnCount(), 1);
  SetCoreTimerTick(107);
  stream.PurgeConnections();
  EXPECT_EQ(stream.ConnCount(), 0);
}

// ---- Queues ------------------------------------------------------------------------------------

TEST(RuleQueue, FirstInFirstOutAcrossBlocks) {
  TCoreRuleQueue queue;
  EXPECT_THROW(queue.Peek(), EListError);
  // One item is filled anew for each Enqueue. The queue has to copy it, or all entries would show
  // the values written last.
  auto item = std::make_unique<TCoreRuleQueueItem>();
  // The second round shows that a queue emptied once can be filled again and starts clean.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 20; ++i) {
      item->Buffer.Length = static_cast<uint32_t>(i);
      item->RuleIndex = round;
      queue.Enqueue(*item);
    }
    for (int i = 0; i < 20; ++i) {
      // An assertion that ends the test, because Peek below throws if the queue is shorter than
      // expected.
      ASSERT_EQ(queue.Count(), 20 - i);
      EXPECT_EQ(queue.Peek().Buffer.Length, static_cast<uint32_t>(i));
      EXPECT_EQ(queue.Peek().RuleIndex, round);
      // Peek gives access to the front entry and Dequeue removes it, so an entry has to be read
      // before it is dequeued.
      queue.Dequeue();
    }
    EXPECT_TRUE(queue.Empty());
    EXPECT_THROW(queue.Dequeue(), EListError);
  }
  // A stream frees what is still queued.
  auto rule = Rule("r");
  TCoreRuleStreamItem stream(ZeroIPAddr);
  stream.SetRule(rule.get());
  for (int i = 0; i < 9; ++i) stream.InQueue().Enqueue(*item);
  EXPECT_EQ(stream.InQueue().Count(), 9);
}

}  // namespace
