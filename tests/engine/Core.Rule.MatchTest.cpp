// Rule matching and the lookup cache, on hand-made frames for the tests of each condition and on
// real captures where names and inspection decide.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../shared/DBFixture.h"
#include "Captures.h"
#include "Core.DNS.h"
#include "Core.DPI.h"
#include "Core.Groups.h"
#include "Core.Rule.h"
#include "Core.Settings.h"
#include "RuleTestUtil.h"

namespace {

constexpr uint32_t Sent = 1, Received = 2;

// An Ethernet frame parsed as the packet threads parse it.
struct TTestFrame {
  INTERMEDIATE_BUFFER Buffer{};
  TFrameInfo Info{};

  void Parse() {
    Info = ParseFrame(Buffer);
    Info.AdapterID = 7;
  }
};

enum class TKind { tcp4, udp4, icmp4, gre4, esp4, tcp6, udp6, icmp6, proto1v6, arp, pppoeDisc, pppoeSession, vlanTcp4 };

struct TFrameShape {
  TKind Kind = TKind::tcp4;
  uint32_t Direction = Received;
  std::string Src = "10.0.0.1", Dst = "10.0.0.2";
  uint16_t SrcPort = 40000, DstPort = 443;
  uint8_t TOS = 0, TTL = 64;
  std::string SrcMAC = "020000000001", DstMAC = "020000000002";
};

TTestFrame MakeFrame(const TFrameShape& s) {
  std::vector<uint8_t> f;
  const THWAddr dst = HWAddrFromStr(s.DstMAC), src = HWAddrFromStr(s.SrcMAC);
  f.insert(f.end(), dst.FValue.begin(), dst.FValue.end());
  f.insert(f.end(), src.FValue.begin(), src.FValue.end());
  const auto put16 = [&](uint16_t v) { f.insert(f.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}); };
  const bool v6 = s.Kind == TKind::tcp6 || s.Kind == TKind::udp6 || s.Kind == TKind::icmp6 || s.Kind == TKind::proto1v6;
  uint8_t protocol = 6;
  switch (s.Kind) {
    case TKind::udp4:
    case TKind::udp6: protocol = 17; break;
    case TKind::icmp4:
    case TKind::proto1v6: protocol = 1; break;
    case TKind::gre4: protocol = 47; break;
    case TKind::esp4: protocol = 50; break;
    case TKind::icmp6: protocol = 58; break;
    default: break;
  }
  if (s.Kind == TKind::arp || s.Kind == TKind::pppoeDisc || s.Kind == TKind::pppoeSession) {
    put16(s.Kind == TKind::arp ? 0x0806 : s.Kind == TKind::pppoeDisc ? 0x8863 : 0x8864);
    f.resize(f.size() + 28, 0x01);
  } else {
    if (s.Kind == TKind::vlanTcp4) f.insert(f.end(), {0x81, 0x00, 0x00, 0x05});
    const std::vector<uint8_t> l4 = protocol == 6    ? std::vector<uint8_t>(20, 0)
                                    : protocol == 17 ? std::vector<uint8_t>(8, 0)
                                                     : std::vector<uint8_t>(8, 0x11);
    const TIPAddr a = StrToIPAddr(s.Src), b = StrToIPAddr(s.Dst);
    if (!v6) {
      put16(0x0800);
      f.insert(f.end(), {0x45, s.TOS});
      put16(static_cast<uint16_t>(20 + l4.size()));
      f.insert(f.end(), {0, 1, 0, 0, s.TTL, protocol, 0, 0});
      const auto* pa = reinterpret_cast<const uint8_t*>(&a.V4Addr);
      const auto* pb = reinterpret_cast<const uint8_t*>(&b.V4Addr);
      f.insert(f.end(), pa, pa + 4);
      f.insert(f.end(), pb, pb + 4);
    } else {
      put16(0x86DD);
      f.insert(f.end(), {static_cast<uint8_t>(0x60 | s.TOS >> 4), static_cast<uint8_t>(s.TOS << 4), 0, 0});
      put16(static_cast<uint16_t>(l4.size()));
      f.insert(f.end(), {protocol, s.TTL});
      f.insert(f.end(), a.V6Addr.s6_bytes, a.V6Addr.s6_bytes + 16);
      f.insert(f.end(), b.V6Addr.s6_bytes, b.V6Addr.s6_bytes + 16);
    }
    const size_t at = f.size();
    f.insert(f.end(), l4.begin(), l4.end());
    if (protocol == 6 || protocol == 17) {
      f[at] = static_cast<uint8_t>(s.SrcPort >> 8);
      f[at + 1] = static_cast<uint8_t>(s.SrcPort);
      f[at + 2] = static_cast<uint8_t>(s.DstPort >> 8);
      f[at + 3] = static_cast<uint8_t>(s.DstPort);
      if (protocol == 6) f[at + 12] = 0x50;
    }
  }
  TTestFrame t;
  std::memcpy(t.Buffer.Frame, f.data(), f.size());
  t.Buffer.Length = static_cast<uint32_t>(f.size());
  t.Buffer.Direction = s.Direction;
  t.Parse();
  return t;
}

TTestFrame MakeFrame(TKind kind) {
  TFrameShape s;
  s.Kind = kind;
  if (kind == TKind::tcp6 || kind == TKind::udp6 || kind == TKind::icmp6 || kind == TKind::proto1v6) {
    s.Src = "2001:db8::1";
    s.Dst = "2001:db8::2";
  }
  return MakeFrame(s);
}

std::unique_ptr<TCoreRuleItem> Rule(uint32_t id) { return TestRule(id); }

// A rule that no frame of these tests meets, for filling the list up to the cache's size.
std::unique_ptr<TCoreRuleItem> NeverRule(uint32_t id) {
  auto r = Rule(id);
  r->Protocol = TRuleProtocol::rpIPv4GRE;
  return r;
}

TDPIEngine& Engine() {
  static TDPIEngine engine;
  return engine;
}

class RuleMatch : public ::testing::Test {
 protected:
  void SetUp() override {
    DPIEngine = &Engine();
    {
      // Flows seen by earlier tests start over.
      TLockGuard<TDPIEngine::TDPIHashTable> guard(Engine().Flows());
      Engine().Flows().Clear();
    }
    SetCoreTimerTick(5000);
    CoreDNSCache.Clear();
    CoreGroupList.Clear();
    CoreSettings.SetActiveDPIMaskSource([] { return 0xFFFu; });
    CoreSettings.UpdateActiveDPIProtocols();
    List = std::make_unique<TCoreRuleList>();
    List->Lock();
  }
  void TearDown() override {
    List->Unlock();
    List.reset();
    CoreGroupList.Clear();
    CoreDNSCache.Clear();
    CoreSettings.SetActiveDPIMaskSource(nullptr);
    CoreSettings.UpdateActiveDPIProtocols();
  }

  TCoreRuleItem* Add(std::unique_ptr<TCoreRuleItem> rule) {
    TCoreRuleItem* added = rule.get();
    List->Add(std::move(rule));
    return added;
  }
  void Fill(int count) {
    for (int i = 0; i < count; ++i) Add(NeverRule(100 + static_cast<uint32_t>(i)));
  }
  // The frame is matched where a packet thread's batch holds it: the second record of an
  // array of packed records, whose fields are not aligned.
  int32_t Find(const TTestFrame& f) {
    alignas(8) INTERMEDIATE_BUFFER batch[2];
    std::memcpy(&batch[1], &f.Buffer, sizeof f.Buffer);
    TCoreRuleStreamItem* stream = nullptr;
    return List->FindRule(f.Info, batch[1], stream);
  }
  // The test that FindRule makes of each rule, with an inspection of its own.
  bool Matches(TCoreRuleItem& rule, const TTestFrame& f) {
    TCoreRuleStreamItem* stream = nullptr;
    TFrameInspection inspection;
    return rule.MatchFrame(f.Info, f.Buffer, stream, inspection) == TRuleMatchResult::mrMatch;
  }

  std::unique_ptr<TCoreRuleList> List;
};

// ---- Single conditions ---------------------------------------------------------------------

TEST_F(RuleMatch, ProtocolCodes) {
  using P = TRuleProtocol;
  const std::map<TKind, std::vector<P>> accepted = {
      {TKind::tcp4, {P::rpAny, P::rpIPv4Based, P::rpIPv4TCP, P::rpIPv4TCPUDP}},
      {TKind::vlanTcp4, {P::rpAny, P::rpIPv4Based, P::rpIPv4TCP, P::rpIPv4TCPUDP}},
      {TKind::udp4, {P::rpAny, P::rpIPv4Based, P::rpIPv4UDP, P::rpIPv4TCPUDP}},
      {TKind::icmp4, {P::rpAny, P::rpIPv4Based, P::rpIPv4ICMP}},
      {TKind::gre4, {P::rpAny, P::rpIPv4Based, P::rpIPv4GRE}},
      {TKind::esp4, {P::rpAny, P::rpIPv4Based, P::rpIPv4AHESP}},
      {TKind::tcp6, {P::rpAny, P::rpIPv6Based, P::rpIPv6TCP, P::rpIPv6TCPUDP}},
      {TKind::udp6, {P::rpAny, P::rpIPv6Based, P::rpIPv6UDP, P::rpIPv6TCPUDP}},
      {TKind::icmp6, {P::rpAny, P::rpIPv6Based, P::rpIPv6ICMP}},
      {TKind::proto1v6, {P::rpAny, P::rpIPv6Based}},
      {TKind::arp, {P::rpAny, P::rpARP}},
      {TKind::pppoeDisc, {P::rpAny, P::rpPPPPoE}},
      {TKind::pppoeSession, {P::rpAny, P::rpPPPPoE}},
  };
  for (const auto& [kind, protocols] : accepted) {
    const TTestFrame f = MakeFrame(kind);
    for (int p = 0; p <= 17; ++p) {
      auto rule = Rule(1);
      rule->Protocol = static_cast<P>(p);
      const bool expected = std::find(protocols.begin(), protocols.end(), rule->Protocol) != protocols.end();
      EXPECT_EQ(Matches(*rule, f), expected) << "frame kind " << static_cast<int>(kind) << ", protocol " << p;
    }
  }
}

struct TAddrCase {
  TRuleAddrType Type;
  std::string Text;
  bool Inverted;
  std::string Addr;
  bool Expected;
};

TEST_F(RuleMatch, AddressConditions) {
  CoreLocalAddrList.Lock();
  CoreLocalAddrList.assign({StrToIPAddr("192.168.1.1"), StrToIPAddr("fe80::1")});
  CoreLocalAddrList.Unlock();
  auto group = std::make_unique<TCoreGroupItem>();
  group->SetID(40);
  const std::pair<TRuleAddrType, const char*> entries[] = {{TRuleAddrType::atRangeIPv4, "10.1.0.0,10.1.0.255"},
                                                            {TRuleAddrType::atSingleIPv4, "10.2.0.9"}};
  for (const auto& [type, text] : entries) {
    auto entry = std::make_unique<TGroupAddrItem>();
    SetAddr(*entry, type, text);
    group->Items.Add(std::move(entry));
  }
  CoreGroupList.Add(std::move(group));
  using A = TRuleAddrType;
  const std::vector<TAddrCase> cases = {
      {A::atAny, "", false, "10.0.0.1", true},
      {A::atAny, "", true, "10.0.0.1", true},  // Inverted is ignored
      {A::atLocalHost, "", false, "192.168.1.1", true},
      {A::atLocalHost, "", false, "fe80::1", true},
      {A::atLocalHost, "", true, "192.168.1.2", true},
      {A::atSingleIPv4, "10.0.0.1", false, "10.0.0.1", true},
      {A::atSingleIPv4, "10.0.0.1", true, "10.0.0.1", false},
      {A::atSingleIPv4, "10.0.0.1", false, "::ffff:10.0.0.1", false},
      {A::atSingleIPv6, "2001:db8::1", false, "2001:db8::1", true},
      {A::atRangeIPv4, "10.0.0.5,10.0.0.9", false, "10.0.0.9", true},
      {A::atRangeIPv4, "10.0.0.5,10.0.0.9", false, "10.0.0.10", false},
      {A::atRangeIPv6, "2001:db8::,2001:db8::ff", false, "2001:db8::80", true},
      {A::atRangeIPv6, "2001:db8::,2001:db8::ff", true, "2001:db8::100", true},
      {A::atGroup, "40", false, "10.1.0.77", true},
      {A::atGroup, "40", false, "10.2.0.9", true},
      {A::atGroup, "40", false, "10.2.0.8", false},
      {A::atGroup, "40", true, "10.2.0.8", true},
      {A::atGroup, "41", false, "10.1.0.77", false},  // a missing group has no members
      {A::atGroup, "41", true, "10.1.0.77", true},
      {A::atDomainName, "example.com", false, "10.0.0.1", false},  // no name known
      {A::atDomainName, "example.com", true, "10.0.0.1", true},
  };
  for (const TAddrCase& c : cases) {
    TRuleAddr cond;
    SetAddr(cond, c.Type, c.Text, c.Inverted);
    EXPECT_EQ(TCoreRuleItem::MatchAddress(cond, StrToIPAddr(c.Addr), ZeroHWAddr), c.Expected)
        << static_cast<int>(c.Type) << " " << c.Text << (c.Inverted ? " inverted" : "") << " against " << c.Addr;
  }
  TRuleAddr mac;
  SetAddr(mac, A::atSingleHW, "020000000001");
  EXPECT_TRUE(TCoreRuleItem::MatchAddress(mac, StrToIPAddr("10.0.0.1"), HWAddrFromStr("020000000001")));
  EXPECT_FALSE(TCoreRuleItem::MatchAddress(mac, StrToIPAddr("10.0.0.1"), HWAddrFromStr("020000000002")));
  CoreLocalAddrList.Lock();
  CoreLocalAddrList.clear();
  CoreLocalAddrList.Unlock();
}

TEST_F(RuleMatch, PortConditions) {
  TRulePort any;
  EXPECT_TRUE(TCoreRuleItem::MatchPort(any, 1));
  any.Inverted = true;
  EXPECT_TRUE(TCoreRuleItem::MatchPort(any, 1));
  TRulePort ports;
  ports.SetPortType(TRulePortType::ptSpecific);
  ports.SetAsString("80,443,8000-8080");
  EXPECT_TRUE(TCoreRuleItem::MatchPort(ports, 8042));
  EXPECT_FALSE(TCoreRuleItem::MatchPort(ports, 8081));
  ports.Inverted = true;
  EXPECT_FALSE(TCoreRuleItem::MatchPort(ports, 443));
  EXPECT_TRUE(TCoreRuleItem::MatchPort(ports, 22));
}

// A rule of either direction takes a frame from its address and a frame to it; a rule of one
// direction only the frame of that direction from it.
TEST_F(RuleMatch, EitherDirectionTriesTheSidesSwapped) {
  TFrameShape from;
  from.Src = "10.0.0.1";
  from.Dst = "10.9.9.9";
  TFrameShape to = from;
  to.Direction = Sent;
  std::swap(to.Src, to.Dst);
  std::swap(to.SrcPort, to.DstPort);
  const TTestFrame in = MakeFrame(from), out = MakeFrame(to);
  auto rule = Rule(1);
  SetAddr(rule->SrcAddr, TRuleAddrType::atSingleIPv4, "10.0.0.1");
  rule->SrcPort.SetPortType(TRulePortType::ptSpecific);
  rule->SrcPort.SetAsString("40000");
  EXPECT_TRUE(Matches(*rule, in));
  EXPECT_TRUE(Matches(*rule, out));
  rule->Direction = TRuleDirection::rdIn;
  EXPECT_TRUE(Matches(*rule, in));
  EXPECT_FALSE(Matches(*rule, out));
  TFrameShape fromSent = from;
  fromSent.Direction = Sent;
  EXPECT_FALSE(Matches(*rule, MakeFrame(fromSent)));
  rule->Direction = TRuleDirection::rdOut;
  EXPECT_TRUE(Matches(*rule, MakeFrame(fromSent)));
  EXPECT_FALSE(Matches(*rule, out));  // its source is not 10.0.0.1
  // The adapter.
  rule->Direction = TRuleDirection::rdAny;
  rule->AdapterID = 8;
  EXPECT_FALSE(Matches(*rule, in));
  rule->AdapterID = 7;
  EXPECT_TRUE(Matches(*rule, in));
}

TEST_F(RuleMatch, FramesWithoutIPMatchOnWhatTheyCarry) {
  const TTestFrame arp = MakeFrame(TKind::arp);
  auto rule = Rule(1);
  SetAddr(rule->SrcAddr, TRuleAddrType::atSingleIPv4, "10.0.0.1");
  SetAddr(rule->DstAddr, TRuleAddrType::atDomainName, "example.com");
  rule->DstPort.SetPortType(TRulePortType::ptSpecific);
  rule->DstPort.SetAsString("443");
  EXPECT_TRUE(Matches(*rule, arp));
  rule->HWAddrMatch.Kind = TRuleHWAddrMatchKind::mkEnabled;
  rule->HWAddrMatch.SetValue("020000000002");
  EXPECT_TRUE(Matches(*rule, arp));
  rule->IPHeadMatch.Kind = TRuleIPHeadMatchKind::mkProtocol;
  rule->IPHeadMatch.Value = 0;
  EXPECT_FALSE(Matches(*rule, arp));
  rule->IPHeadMatch.Kind = TRuleIPHeadMatchKind::mkNoIPHead;
  rule->DPIMask = 0xFFF;
  EXPECT_FALSE(Matches(*rule, arp));
  // Ports only where the frame has them: ICMP passes a port condition.
  auto icmp = Rule(2);
  icmp->Direction = TRuleDirection::rdIn;
  icmp->DstPort.SetPortType(TRulePortType::ptSpecific);
  icmp->DstPort.SetAsString("443");
  icmp->DstPort.Inverted = true;
  EXPECT_TRUE(Matches(*icmp, MakeFrame(TKind::icmp4)));
  EXPECT_FALSE(Matches(*icmp, MakeFrame(TKind::tcp4)));
}

TEST_F(RuleMatch, HeaderFieldsAndMACAddresses) {
  TFrameShape shape;
  shape.TOS = 0xB8;
  shape.TTL = 60;
  auto rule = Rule(1);
  rule->IPHeadMatch.Kind = TRuleIPHeadMatchKind::mkDiffServ;
  rule->IPHeadMatch.Value = 46;
  EXPECT_TRUE(Matches(*rule, MakeFrame(shape)));
  shape.Kind = TKind::tcp6;
  shape.Src = "2001:db8::1";
  shape.Dst = "2001:db8::2";
  EXPECT_TRUE(Matches(*rule, MakeFrame(shape)));  // the traffic class
  rule->IPHeadMatch.Kind = TRuleIPHeadMatchKind::mkHopLimit;
  rule->IPHeadMatch.Value = 60;
  EXPECT_TRUE(Matches(*rule, MakeFrame(shape)));
  rule->IPHeadMatch.Kind = TRuleIPHeadMatchKind::mkProtocol;
  EXPECT_FALSE(Matches(*rule, MakeFrame(shape)));
  rule->IPHeadMatch.Value = 6;
  EXPECT_TRUE(Matches(*rule, MakeFrame(shape)));
  shape.TOS = 0xB4;
  rule->IPHeadMatch.Kind = TRuleIPHeadMatchKind::mkDiffServ;
  rule->IPHeadMatch.Value = 46;
  EXPECT_FALSE(Matches(*rule, MakeFrame(shape)));

  auto mac = Rule(2);
  mac->HWAddrMatch.Kind = TRuleHWAddrMatchKind::mkEnabled;
  mac->HWAddrMatch.SetValue("0A0000000001");
  TFrameShape a;
  a.SrcMAC = "0A0000000001";
  TFrameShape b;
  b.DstMAC = "0A0000000001";
  EXPECT_TRUE(Matches(*mac, MakeFrame(a)));
  EXPECT_TRUE(Matches(*mac, MakeFrame(b)));
  EXPECT_FALSE(Matches(*mac, MakeFrame(TFrameShape{})));
}

TEST_F(RuleMatch, ASuspendedRuleStepsAside) {
  auto suspended = Rule(1);
  suspended->RateValue.SetIn(TRuleRateValue::Suspended);
  suspended->RateValue.SetOut(TRuleRateValue::Suspended);
  Add(std::move(suspended));
  Add(Rule(2));
  EXPECT_EQ(Find(MakeFrame(TKind::tcp4)), 1);
  EXPECT_EQ(List->Items(0)->Streams().Count(), 0);
  EXPECT_EQ(Find(MakeFrame(TKind::tcp4)), 1);
}

class RuleMatchStored : public CoreDBTest {};

// A quota rule whose stream for the frame is suspended does not take the frame; the stream is
// made all the same, and stored by the next flush.
TEST_F(RuleMatchStored, ASuspendedQuotaStreamStepsAsideAndIsStored) {
  Exec("INSERT INTO QUOTA (ID, NAME, INITIAL_RATE_IN, INITIAL_RATE_OUT, REDUCED_RATE_IN, REDUCED_RATE_OUT, "
       "THRESHOLD_IN, THRESHOLD_OUT, SMOOTH_DROP, PERIOD, HOURS, COUNT_METHOD) VALUES (1, 'q', 9, 9, 1, 1, 5, 5, 0, 2, "
       "1, 0)");
  TCoreRuleList list;
  auto quota = Rule(0);
  quota->RateType = TRuleRateType::rtQuota;
  quota->QuotaID = 1;
  quota->Tracking = TRuleTracking::rtSrcIPAddr;
  TCoreRuleItem* q = list.AddItem(std::move(quota));
  list.AddItem(Rule(0));
  {
    TLockGuard<TContainerLock> guard(list);
    TTestFrame f = MakeFrame(TKind::tcp4);
    TCoreRuleStreamItem* stream = nullptr;
    ASSERT_EQ(list.FindRule(f.Info, f.Buffer, stream), 0);
    stream->RateValue.SetIn(TRuleRateValue::Suspended);
    stream->RateValue.SetOut(TRuleRateValue::Suspended);
    TFrameShape other;
    other.Src = "10.0.0.3";
    TTestFrame g = MakeFrame(other);
    EXPECT_EQ(list.FindRule(f.Info, f.Buffer, stream), 1);
    EXPECT_EQ(list.FindRule(g.Info, g.Buffer, stream), 0);
    EXPECT_EQ(q->Streams().Count(), 2);
  }
  list.FlushUsage();
  EXPECT_EQ(Query("SELECT ADDR_VALUE FROM STREAM WHERE RULE_ID = " + std::to_string(q->ID()) + " ORDER BY ADDR_VALUE"),
            (std::vector<std::string>{"10.0.0.1", "10.0.0.3"}));
}

// ---- The lookup cache ------------------------------------------------------------------------

TEST_F(RuleMatch, TheCacheServesListsOfMoreThanFiveRules) {
  Fill(4);
  TCoreRuleItem* target = Add(Rule(1));
  const TTestFrame f = MakeFrame(TKind::tcp4);
  EXPECT_EQ(Find(f), 4);
  EXPECT_EQ(List->RuleCache().Count(), 0);

  Add(Rule(2));
  EXPECT_EQ(Find(f), 4);
  ASSERT_EQ(List->RuleCache().Count(), 1);
  // The later frames of the flow hit the entry: a change that the list was not told of goes
  // unseen by them, while a new flow is scanned.
  List->Items(0)->Protocol = TRuleProtocol::rpAny;
  EXPECT_EQ(Find(f), 4);
  TFrameShape other;
  other.SrcPort = 40001;
  EXPECT_EQ(Find(MakeFrame(other)), 0);
  List->ClearRuleCache();
  EXPECT_EQ(Find(f), 0);
  List->Items(0)->Protocol = TRuleProtocol::rpIPv4GRE;
  List->ClearRuleCache();

  // A hit needs the rule to match still; otherwise the scan goes on (and replaces the entry).
  EXPECT_EQ(Find(f), 4);
  target->Direction = TRuleDirection::rdOut;
  EXPECT_EQ(Find(f), 5);
  EXPECT_EQ(List->RuleCache().GetItem(HashBuffer(f.Info.MatchPart(), FrameMatchPartSize))->FRuleIndex, 5);
  // A miss is not remembered.
  List->ClearRuleCache();
  target->Enabled = false;
  List->Items(5)->Enabled = false;
  EXPECT_EQ(Find(f), -1);
  EXPECT_EQ(List->RuleCache().Count(), 0);
}

TEST_F(RuleMatch, AnEntryWhoseRuleMovedOrWentIsNotUsed) {
  Fill(6);
  Add(Rule(1));
  Add(Rule(2));
  const TTestFrame f = MakeFrame(TKind::tcp4);
  EXPECT_EQ(Find(f), 6);
  // Rule 1 moves to the top: the entry's index now holds another rule.
  List->MoveItem(6, 0);
  List->Items(0)->Enabled = false;
  EXPECT_EQ(Find(f), 7);
  // The list shrinks below the entry's index.
  List->Delete(7);
  List->Items(6)->Protocol = TRuleProtocol::rpAny;
  EXPECT_EQ(Find(f), 6);
}

TEST_F(RuleMatch, SwitchingARuleOnClearsTheCache) {
  Fill(5);
  TCoreRuleItem* scheduled = Add(Rule(1));
  Add(Rule(2));
  scheduled->Enabled = false;
  const TTestFrame f = MakeFrame(TKind::tcp4);
  EXPECT_EQ(Find(f), 6);
  EXPECT_EQ(List->RuleCache().Count(), 1);
  EXPECT_TRUE(List->SetRuleActive(*scheduled, true));
  EXPECT_FALSE(List->SetRuleActive(*scheduled, true));
  EXPECT_EQ(Find(f), 5);
}

// A flow that the cache sent past a group rule meets that rule once an edit of the group takes
// its address in, and leaves it again once the group is deleted. Packet threads matching beside
// group edits never wait for each other for ever: the edit, applied under the group lock, does
// not wait for the cache's lock, which matching holds while it takes the group lock.
TEST_F(RuleMatchStored, EditingAGroupEmptiesTheLookupCache) {
  CoreGroupList.Clear();
  auto group = std::make_unique<TCoreGroupItem>();
  group->SetName("g");
  auto entry = std::make_unique<TGroupAddrItem>();
  SetAddr(*entry, TRuleAddrType::atSingleIPv4, "10.0.0.9");
  group->Items.Add(std::move(entry));
  TCoreGroupItem* g = CoreGroupList.LockedAddItem(std::move(group));

  TCoreRuleList list;
  // The running engine's list, for whatever a group change does to it.
  struct TRunning {
    explicit TRunning(TCoreRuleList* l) { CoreRuleList = l; }
    ~TRunning() { CoreRuleList = nullptr; }
  } running(&list);
  auto grouped = Rule(1);
  SetAddr(grouped->SrcAddr, TRuleAddrType::atGroup, std::to_string(g->ID()));
  list.Add(std::move(grouped));
  for (uint32_t i = 0; i < 5; ++i) list.Add(NeverRule(100 + i));
  list.Add(Rule(2));
  const TTestFrame f = MakeFrame(TKind::tcp4);  // from 10.0.0.1
  auto find = [&] {
    TLockGuard<TContainerLock> guard(list);
    TCoreRuleStreamItem* stream = nullptr;
    return list.FindRule(f.Info, f.Buffer, stream);
  };
  auto edit = [&](bool join) {
    std::unique_ptr<TCoreGroupItem> edited = CoreGroupList.CopyOf(g->ID());
    if (join) {
      auto e = std::make_unique<TGroupAddrItem>();
      SetAddr(*e, TRuleAddrType::atSingleIPv4, "10.0.0.1");
      edited->Items.Add(std::move(e));
    } else {
      edited->Items.Clear();
    }
    CoreGroupList.UpdateItems({edited.get()});
  };

  ASSERT_EQ(find(), 6);
  ASSERT_EQ(list.RuleCache().Count(), 1);
  edit(true);
  EXPECT_EQ(find(), 0);
  CoreGroupList.LockedDeleteByID(g->ID());
  EXPECT_EQ(find(), 6);

  // Edits under the group lock beside matching under the rule lock.
  group = std::make_unique<TCoreGroupItem>();
  group->SetName("h");
  g = CoreGroupList.LockedAddItem(std::move(group));
  list.Items(0)->SrcAddr.SetAsString(std::to_string(g->ID()));
  list.ClearRuleCache();
  std::atomic<bool> stop{false};
  std::atomic<int> edits{0};
  std::thread editor([&] {
    for (int n = 0; !stop; ++n) {
      edit(n % 2 == 0);
      ++edits;
    }
  });
  int inGroup = 0, past = 0, other = 0;
  for (int n = 0; n < 20000 || edits < 20; ++n) {
    const int32_t index = find();
    (index == 0 ? inGroup : index == 6 ? past : other)++;
  }
  stop = true;
  editor.join();
  EXPECT_GT(inGroup, 0);
  EXPECT_GT(past, 0);
  EXPECT_EQ(other, 0);
  CoreGroupList.Clear();
}

// The TOS byte is not part of the key: a rule on it that failed for one frame must still see
// the next frame of the flow.
TEST_F(RuleMatch, ARuleOnTheTOSIsNotPassedByForGood) {
  Fill(5);
  auto dscp = Rule(1);
  dscp->IPHeadMatch.Kind = TRuleIPHeadMatchKind::mkDiffServ;
  dscp->IPHeadMatch.Value = 46;
  Add(std::move(dscp));
  Add(Rule(2));
  TFrameShape plain, expedited;
  expedited.TOS = 0xB8;
  EXPECT_EQ(Find(MakeFrame(plain)), 6);
  EXPECT_EQ(Find(MakeFrame(expedited)), 5);
  EXPECT_EQ(Find(MakeFrame(plain)), 6);
  // Only the expedited frame's result was remembered: its rule failed on nothing that varies.
  EXPECT_EQ(List->RuleCache().Count(), 1);
}

TEST_F(RuleMatch, TheCacheStaysWithinItsBound) {
  Fill(6);
  Add(Rule(1));
  TFrameShape s;
  for (int i = 0; i < TCoreRuleList::MaxCachedKeys + 100; ++i) {
    s.SrcPort = static_cast<uint16_t>(i);
    s.Src = i < 65536 ? "10.0.0.1" : "10.0.0.2";
    ASSERT_EQ(Find(MakeFrame(s)), 6);
  }
  EXPECT_LE(List->RuleCache().Count(), TCoreRuleList::MaxCachedKeys);
}

// ---- Real traffic ---------------------------------------------------------------------------------

// The frames of one TCP flow of a capture, in capture order: the client's as sent, the server's
// as received.
std::vector<TTestFrame> FlowFrames(const std::string& file, uint16_t clientPort, uint16_t serverPort) {
  std::vector<TTestFrame> frames;
  captures::ForEachFrame(file, [&](const uint8_t* data, uint32_t length) {
    TTestFrame t;
    std::memcpy(t.Buffer.Frame, data, length);
    t.Buffer.Length = length;
    t.Buffer.Direction = Sent;
    t.Parse();
    if (!t.Info.Flags.Contains(TFrameFlag::ffPorts) || t.Info.Protocol != 6) return;
    if (t.Info.SrcPort == clientPort && t.Info.DstPort == serverPort) {
      frames.push_back(t);
    } else if (t.Info.SrcPort == serverPort && t.Info.DstPort == clientPort) {
      t.Buffer.Direction = Received;
      t.Parse();
      frames.push_back(t);
    }
  });
  return frames;
}

// Whether the inspection looks at the frame at all: bare acknowledgements, for example, match no
// inspection group even once their flow's protocol is known.
bool CarriesPayload(const TTestFrame& f) { return f.Info.PayloadOffset + 14u < f.Buffer.Length; }

// The packets that the inspection counted in the frame's flow.
int64_t InspectedPackets(const TTestFrame& f) {
  TLockGuard<TDPIEngine::TDPIHashTable> guard(Engine().Flows());
  const TDPIEngine::TDPIConnection* flow = Engine().Flows().GetItem(TDPIEngine::FlowKey(f.Info));
  return flow != nullptr ? static_cast<int64_t>(flow->FPacketCount) : -1;
}

// What the packet path does before it looks at the rules: it reads names from DNS replies and
// TLS greetings.
void ReadNames(const TTestFrame& f) {
  const TFrameInfo& i = f.Info;
  if (!i.Flags.Contains(TFrameFlag::ffPorts)) return;
  const uint8_t* payload = f.Buffer.Frame + i.PayloadOffset;
  const int32_t length = static_cast<int32_t>(f.Buffer.Length) - i.PayloadOffset;
  if (i.Protocol == 17 && (i.SrcPort == 53 || i.DstPort == 53)) CoreDNSCache.ProcessDNSReply(payload, length);
  if (i.Protocol == 6 && i.DstPort == 443) CoreDNSCache.ProcessTLSHello(i, payload, length);
}

#define REQUIRE_CAPTURES() \
  if (!captures::Present()) GTEST_SKIP() << "the shared captures are absent: " << captures::Folder()

// A TLS flow of netflix.pcap whose protocol the inspection knows from its 4th packet (the
// client's greeting) on: the inspection rule takes the flow's frames from then on, although a
// later rule took its first packets.
TEST_F(RuleMatch, AnInspectionRuleTakesAFlowOnceItsProtocolIsKnown) {
  REQUIRE_CAPTURES();
  const std::vector<TTestFrame> frames = FlowFrames("netflix.pcap", 53105, 443);
  ASSERT_GE(frames.size(), 10u);
  Fill(5);
  auto streaming = Rule(1);
  streaming->DPIMask = 0x020;  // Streaming
  Add(std::move(streaming));
  Add(Rule(2));
  for (size_t i = 0; i < frames.size(); ++i)
    EXPECT_EQ(Find(frames[i]), i >= 3 && CarriesPayload(frames[i]) ? 5 : 6) << "packet " << i + 1;
  EXPECT_EQ(InspectedPackets(frames[0]), std::count_if(frames.begin(), frames.end(), CarriesPayload));
}

TEST_F(RuleMatch, EveryRuleAskingAboutAFrameSharesOneInspection) {
  REQUIRE_CAPTURES();
  const std::vector<TTestFrame> frames = FlowFrames("netflix.pcap", 53114, 443);
  ASSERT_GE(frames.size(), 6u);
  auto mail = Rule(1);
  mail->DPIMask = 0x008;
  Add(std::move(mail));
  auto streaming = Rule(2);
  streaming->DPIMask = 0x020;
  Add(std::move(streaming));
  for (size_t i = 0; i < frames.size(); ++i)
    EXPECT_EQ(Find(frames[i]), i >= 3 && CarriesPayload(frames[i]) ? 1 : -1) << "packet " << i + 1;
  // Each inspected frame counted once in its flow, though two rules asked about it.
  EXPECT_EQ(InspectedPackets(frames[0]), std::count_if(frames.begin(), frames.end(), CarriesPayload));
  // A protocol that the settings do not keep active matches no group. (The timer job runs
  // without the list's lock, which comes after the settings lock.)
  CoreSettings.SetActiveDPIMaskSource([] { return 0x008u; });
  List->Unlock();
  CoreSettings.UpdateActiveDPIProtocols();
  List->Lock();
  EXPECT_EQ(Find(frames[3]), -1);
}

// Names learnt from the capture's DNS answers and TLS greetings: every frame of a flow whose
// server is known by a netflix.com name from the moment it is known matches the name's rule,
// whatever rule took the flow's earlier frames.
TEST_F(RuleMatch, ADomainRuleTakesFlowsOnceTheirNameIsKnown) {
  REQUIRE_CAPTURES();
  Fill(5);
  auto netflix = Rule(1);
  SetAddr(netflix->DstAddr, TRuleAddrType::atDomainName, "netflix.com");
  Add(std::move(netflix));
  Add(Rule(2));
  int named = 0, before = 0, wrong = 0;
  captures::ForEachFrame("netflix.pcap", [&](const uint8_t* data, uint32_t length) {
    TTestFrame t;
    std::memcpy(t.Buffer.Frame, data, length);
    t.Buffer.Length = length;
    t.Buffer.Direction = Sent;
    t.Parse();
    if (!t.Info.Flags.Contains(TFrameFlag::ffIP)) return;
    ReadNames(t);
    const bool known = CoreDNSCache.MatchDomain(t.Info.DstAddr, List->Items(5)->DstAddr.GetDomainName(), false) ||
                       CoreDNSCache.MatchDomain(t.Info.SrcAddr, List->Items(5)->DstAddr.GetDomainName(), false);
    const int32_t index = Find(t);
    if (known) {
      ++named;
      if (index != 5) ++wrong;
    } else {
      ++before;
      if (index != 6) ++wrong;
    }
  });
  EXPECT_GT(named, 500);
  EXPECT_GT(before, 0);
  EXPECT_EQ(wrong, 0);
}

}  // namespace

// Packet threads matching while the token timer refills, the administrator edits and reloads
// the list and the timer jobs purge: every path takes its locks in order and none waits for
// ever.
TEST_F(RuleMatchStored, MatchingAlongsideEditsRefillsAndPurges) {
  auto list = std::make_unique<TCoreRuleList>();
  for (uint32_t i = 0; i < 8; ++i) {
    auto r = Rule(0);
    r->Tracking = TRuleTracking::rtSrcIPAddr;
    r->SrcPort.SetPortType(TRulePortType::ptSpecific);
    r->SrcPort.SetAsString(std::to_string(40000 + i * 8) + "-" + std::to_string(40007 + i * 8));
    list->LockedAddItem(std::move(r));
  }
  std::atomic<bool> stop{false};
  std::atomic<int64_t> matched{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      TFrameShape s;
      for (uint32_t n = 0; !stop; ++n) {
        s.SrcPort = static_cast<uint16_t>(40000 + n % 64);
        s.Src = "10.0." + std::to_string(t) + "." + std::to_string(n % 200);
        const TTestFrame f = MakeFrame(s);
        TLockGuard<TContainerLock> guard(*list);
        TCoreRuleStreamItem* stream = nullptr;
        if (list->FindRule(f.Info, f.Buffer, stream) >= 0) {
          stream->AddRecvBytes(f.Buffer.Length);
          ++matched;
        }
      }
    });
  }
  threads.emplace_back([&] {
    while (!stop) {
      list->PurgeRuleCache();
      list->PurgeConnections();
      SetCoreTimerTick(CoreTimerTick() + 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // At least 20 rounds, and on until the packet threads have had their turns.
  for (int round = 0; round < 20; ++round) {
    const uint32_t first = [&] {
      TLockGuard<TContainerLock> guard(*list);
      return list->Items(0)->ID();
    }();
    list->MoveRuleLocked(first, [&] {
      TLockGuard<TContainerLock> guard(*list);
      return list->Items(list->Count() - 1)->ID();
    }());
    list->SetAllEnabled(round % 4 != 1);
    list->LoadAll();
  }
  // The edits took the lock most of the time: the packet threads go on a little without them.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  stop = true;
  for (std::thread& t : threads) t.join();
  EXPECT_GT(matched.load(), 0);
  TLockGuard<TContainerLock> guard(*list);
  EXPECT_EQ(list->Count(), 8);
}
