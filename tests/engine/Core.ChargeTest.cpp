// Charging frames and the dequeue thread, under the rule list's lock held by the test so that
// the token timer adds nothing behind its back: the accounted size, the penalty and throttle
// factors, what passes, queues and drops, and how queued frames leave, over the in-process
// driver's fake adapters.
#include "Core.Rule.Charge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <vector>

#include "Core.DNS.h"
#include "Core.Dequeue.h"
#include "Core.Main.h"
#include "Core.Sender.h"
#include "Core.Settings.h"
#include "Core.Timer.Tick.h"
#include "EngineFixture.h"
#include "RuleTestUtil.h"
#include "ShapingFrames.h"

namespace {

constexpr uint32_t Sent = PACKET_FLAG_ON_SEND, Received = PACKET_FLAG_ON_RECEIVE;

// The tags of the frames in the order they reached one side of an adapter.
std::vector<uint8_t> Tags(const std::vector<TFrame>& frames) {
  std::vector<uint8_t> tags;
  for (const TFrame& f : frames) tags.push_back(FrameTag(f.data(), uint32_t(f.size())));
  return tags;
}

class ShapingTest : public EngineTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EngineTest::SetUp());
    A = AddAdapter("A", {2, 0, 0, 0, 0, 1});
    B = AddAdapter("B", {2, 0, 0, 0, 0, 2});
    SetCoreTimerTick(5000);
    Core::Main::LastRealTimeUsageTick = 0;
    CoreSettings.SetMaxQueueSize(500);
    CoreSettings.SetDontQueueACK(true);
    CoreSettings.SetFloodThreshold(0);
    CoreSettings.SetFloodPadding(0);
    List = std::make_unique<TCoreRuleList>();
    CoreRuleList = List.get();
  }
  void TearDown() override {
    Threads.clear();
    CoreFrameSender.RemoveAll();
    CoreRuleList = nullptr;
    List.reset();
    EngineTest::TearDown();
  }

  TCoreRuleItem* AddRule(std::unique_ptr<TCoreRuleItem> rule) {
    TLockGuard<TContainerLock> guard(*List);
    TCoreRuleItem* added = rule.get();
    List->Add(std::move(rule));
    return added;
  }
  void AddPair(TFakeAdapter& a) { CoreFrameSender.AddAdapter(HandleOf(a)); }
  // Starts the adapter's packet thread and waits until it reads the adapter's frames.
  void StartFiltering(TFakeAdapter& a) {
    StartThreadFor(a);
    ASSERT_TRUE(Eventually([&] { return ContextOf(a)->Mode.load() == (MODE_SEND_REDIRECT | MODE_RECV_REDIRECT); }));
  }
  TFrameRoute Route(TFakeAdapter& a) { return {HandleOf(a), IDOf(a), HWAddrFromStr(a.Name == "A" ? "02:00:00:00:00:01" : "02:00:00:00:00:02"), false}; }

  // The packet path's charging of one frame received or sent on A, with the stream it met.
  TChargeResult Charge(const TShapingFrame& f, TCoreRuleStreamItem** stream = nullptr) {
    INTERMEDIATE_BUFFER buffer = f.Buffer();
    TFrameInfo info = ParseFrame(buffer);
    info.AdapterID = IDOf(*A);
    TLockGuard<TContainerLock> guard(*List);
    TCoreRuleStreamItem* s = nullptr;
    TFrameInspection inspection;
    const int32_t index = List->FindRule(info, buffer, s, inspection);
    if (index < 0) return TChargeResult::crPass;
    if (stream) *stream = s;
    return ChargeFrame(*s, info, buffer, Route(*A), index, inspection);
  }

  std::unique_ptr<TCoreRuleList> List;
  TFakeAdapter *A = nullptr, *B = nullptr;
};

// The tests below hold the list's lock from start to end: the token timer waits.
class Charging : public ShapingTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ShapingTest::SetUp());
    List->Lock();
  }
  void TearDown() override {
    List->Unlock();
    ShapingTest::TearDown();
  }
  // The stream of the rule's frames, made by a first frame that an empty bucket queues, then
  // taken off again.
  TCoreRuleStreamItem& StreamOf(TCoreRuleItem& /*rule*/, const TShapingFrame& f) {
    TCoreRuleStreamItem* s = nullptr;
    Charge(f, &s);
    EXPECT_NE(s, nullptr);
    s->InQueue().Clear();
    s->OutQueue().Clear();
    return *s;
  }
  // A dequeue thread that never runs its loop: the test calls DequeueAll itself.
  TThreadPtr<TDequeueThread> Dequeue{new TDequeueThread};
};

// ---- Accounted size, cost and the frame tests --------------------------------------------------

TEST_F(Charging, FloodPaddingCountsSmallFramesOfFloodRulesForMore) {
  struct Case {
    bool Flood;
    int32_t Threshold, Padding;
    uint32_t Length, Accounted;
  } cases[] = {
      {true, 100, 400, 60, 460},   {true, 100, 400, 100, 500},  {true, 100, 400, 101, 101},
      {true, 100, 1500, 60, 1514}, {true, 0, 400, 60, 60},       {true, 100, 0, 60, 60},
      {true, 1515, 400, 60, 60},   {true, 100, 1515, 60, 60},    {true, -5, 400, 60, 60},
      {false, 100, 400, 60, 60},   {true, 1514, 1514, 1514, 1514},
  };
  TCoreRuleItem rule;
  for (const Case& c : cases) {
    rule.FloodPenalty = c.Flood;
    CoreSettings.SetFloodThreshold(c.Threshold);
    CoreSettings.SetFloodPadding(c.Padding);
    EXPECT_EQ(AccountedSize(rule, c.Length), c.Accounted) << c.Threshold << " " << c.Padding << " " << c.Length;
  }
  EXPECT_EQ(FrameCost(1000, 0.5), 2000u);
  EXPECT_EQ(FrameCost(1000, 3.0), 333u);
  EXPECT_EQ(FrameCost(1514, 1.5), 1009u);
  // A factor just above the dropping threshold: a cost no bucket holds, not an overflow.
  EXPECT_EQ(FrameCost(1514, 1e-11), uint32_t(INT32_MAX));
  EXPECT_FALSE(TokensSuffice(INT32_MAX, 1e-11, 1514));
  EXPECT_TRUE(TokensSuffice(2000, 0.5, 1000));
  EXPECT_FALSE(TokensSuffice(1999, 0.5, 1000));
}

TEST_F(Charging, PureAcksAndCommandTraffic) {
  struct Case {
    bool IPv6, Vlan;
    uint8_t Flags;
    uint32_t Length;
    bool Ack;
  } cases[] = {
      {false, false, 0x10, 54, true},  {false, false, 0x18, 74, true},  {false, false, 0x10, 75, false},
      {false, false, 0x02, 54, false}, {false, false, 0x12, 60, true},  {true, false, 0x10, 60, false},
      {true, false, 0x10, 74, true},   {true, false, 0x10, 94, true},   {true, false, 0x10, 95, false},
      {false, true, 0x10, 58, true},   {false, true, 0x10, 78, false},
  };
  for (const Case& c : cases) {
    TShapingFrame f;
    f.Protocol = 6, f.IPv6 = c.IPv6, f.Vlan = c.Vlan, f.TCPFlags = c.Flags, f.Length = c.Length;
    if (c.IPv6) f.Src = "fd00::1", f.Dst = "fd00::2";
    EXPECT_EQ(IsPureAck(c.Length, f.Info()), c.Ack) << c.IPv6 << c.Vlan << " " << int(c.Flags) << " " << c.Length;
  }
  TShapingFrame udp;
  EXPECT_FALSE(IsPureAck(60, udp.Info()));

  Core::Main::CommandPortNo = 8701;
  TShapingFrame f;
  f.DstPort = 8701;
  EXPECT_TRUE(IsCommandTraffic(f.Info()));
  f.Protocol = 6, f.DstPort = 80, f.SrcPort = 8701;
  EXPECT_TRUE(IsCommandTraffic(f.Info()));
  f.SrcPort = 8702;
  EXPECT_FALSE(IsCommandTraffic(f.Info()));
  f.Protocol = 1;  // no ports
  EXPECT_FALSE(IsCommandTraffic(f.Info()));
}

// ---- The charging step -------------------------------------------------------------------------

TEST_F(Charging, ABlockedStreamDropsAllButCommandTrafficWhichPassesCounted) {
  AddRule(TestRule(1, TRuleRateValue::Blocked, TRuleRateValue::Blocked));
  Core::Main::CommandPortNo = 8701;
  TShapingFrame other, command;
  command.Protocol = 6, command.SrcPort = 8701, command.Length = 300;
  TCoreRuleStreamItem* stream = nullptr;
  EXPECT_EQ(Charge(other, &stream), TChargeResult::crDrop);
  EXPECT_EQ(Charge(command), TChargeResult::crPass);
  command.Direction = Sent;
  EXPECT_EQ(Charge(command), TChargeResult::crPass);
  EXPECT_EQ(stream->RecvBytes, 300);
  EXPECT_EQ(stream->SendBytes, 300);
}

TEST_F(Charging, TokensPassFramesAndAFullOrWaitingQueueHoldsThemBack) {
  AddRule(TestRule(1, 3000, 1514));
  TShapingFrame f;
  f.Length = 1000;
  TCoreRuleStreamItem& s = StreamOf(*List->Items(0), f);
  s.AddTokens(1000);
  EXPECT_EQ(s.GetTokensIn(), 3000);
  EXPECT_EQ(Charge(f), TChargeResult::crPass);
  EXPECT_EQ(Charge(f), TChargeResult::crPass);
  EXPECT_EQ(Charge(f), TChargeResult::crPass);
  EXPECT_EQ(s.GetTokensIn(), 0);
  EXPECT_EQ(s.RecvBytes, 3000);
  EXPECT_EQ(Charge(f), TChargeResult::crQueued);
  EXPECT_EQ(s.RecvBytes, 3000);  // counted when released
  // A frame never overtakes one waiting in its direction, even with tokens.
  s.AddTokens(1000);
  EXPECT_EQ(Charge(f), TChargeResult::crQueued);
  EXPECT_EQ(s.InQueue().Count(), 2);
  // The other direction has its own queue and bucket.
  f.Direction = Sent;
  EXPECT_EQ(Charge(f), TChargeResult::crPass);
  EXPECT_EQ(s.GetTokensOut(), 1514 - 1000);

  // MaxQueueSize 500: a queue holds 501 frames, then drops.
  f.Direction = Received;
  while (s.InQueue().Count() < 501) ASSERT_EQ(Charge(f), TChargeResult::crQueued);
  EXPECT_EQ(Charge(f), TChargeResult::crDrop);
  EXPECT_EQ(s.InQueue().Count(), 501);
  // The queued copy keeps where the frame goes.
  const TCoreRuleQueueItem& head = s.InQueue().Peek();
  EXPECT_EQ(head.AdapterHandle, HandleOf(*A));
  EXPECT_EQ(head.AdapterID, IDOf(*A));
  EXPECT_EQ(head.RuleIndex, 0);
  EXPECT_EQ(head.Factor, 1.0);
  EXPECT_FALSE(head.Bridged);
  EXPECT_EQ(head.Buffer.Length, 1000u);
}

TEST_F(Charging, UnlimitedStreamsAndBareAcksPassAtOnce) {
  AddRule(TestRule(1, TRuleRateValue::Unlimited, TRuleRateValue::Unlimited));
  TShapingFrame f;
  TCoreRuleStreamItem* s = nullptr;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Charge(f, &s), TChargeResult::crPass);
  EXPECT_EQ(s->RecvBytes, 3 * 1514);

  List->Items(0)->RateValue.SetIn(1000);
  List->Items(0)->RateValue.SetOut(1000);
  TShapingFrame ack;
  ack.Protocol = 6, ack.TCPFlags = 0x10, ack.Length = 60, ack.SrcPort = 41000;
  TCoreRuleStreamItem* limited = nullptr;
  EXPECT_EQ(Charge(ack, &limited), TChargeResult::crPass);
  EXPECT_EQ(limited->GetTokensIn(), 0);
  CoreSettings.SetDontQueueACK(false);
  EXPECT_EQ(Charge(ack), TChargeResult::crQueued);
}

TEST_F(Charging, PenaltiesSetTheFactorByTheStrongestReductionOrTheLargestBoost) {
  TCoreRuleItem* r = AddRule(TestRule(1));
  TShapingFrame f;
  TCoreRuleStreamItem& s = StreamOf(*r, f);
  const auto factor = [&](uint32_t key, uint32_t length = 100) {
    double value = 7.0;
    s.GetPenaltyFactor(length, key, value);
    return value;
  };
  // Nothing enabled: 1.0 (the factor passed in is overwritten); the entry is made and counted.
  EXPECT_EQ(factor(1), 1.0);
  EXPECT_EQ(s.Connections().GetItem(1)->FBytes, 100u);

  r->TimePenalty.Enabled = true, r->TimePenalty.Threshold = 60, r->TimePenalty.Reduction = 50;
  SetCoreTimerTick(5060);
  EXPECT_EQ(factor(1), 1.0);  // 60 ticks old: not above the threshold
  SetCoreTimerTick(5061);
  EXPECT_EQ(factor(1), 0.5);
  EXPECT_EQ(factor(2), 1.0);  // a new connection

  r->SizePenalty.Enabled = true, r->SizePenalty.Threshold = 1, r->SizePenalty.Reduction = 25;
  EXPECT_EQ(factor(3, 1 << 20), 1.0);  // exactly 1 MiB: not above
  EXPECT_EQ(factor(3, 1), 0.25);
  EXPECT_EQ(factor(1), 0.5);

  r->ConnPenalty.Enabled = true, r->ConnPenalty.Threshold = 3, r->ConnPenalty.Reduction = 150;
  EXPECT_EQ(factor(1), 0.5);  // three connections: not above
  EXPECT_EQ(factor(4), 1.5);  // a fourth: the boost wins over both reductions
  EXPECT_EQ(factor(1), 1.5);

  r->ConnPenalty.Reduction = 0;
  EXPECT_EQ(factor(1), 0.0);
  // The frame of a connection whose factor is 0 is dropped; one without ports is not.
  r->TimePenalty.Enabled = r->SizePenalty.Enabled = false;
  s.AddTokens(1000);
  EXPECT_EQ(Charge(f), TChargeResult::crDrop);
  TShapingFrame icmp;
  icmp.Protocol = 1, icmp.Length = 100;
  EXPECT_EQ(Charge(icmp), TChargeResult::crPass);
  EXPECT_EQ(s.GetTokensIn(), 100000 - 100);
}

TEST_F(Charging, APenaltyFactorScalesTheTokensAFrameNeedsAndCosts) {
  auto rule = TestRule(1, 3000, 3000);
  rule->TimePenalty.Enabled = true, rule->TimePenalty.Threshold = 0, rule->TimePenalty.Reduction = 50;
  AddRule(std::move(rule));
  TShapingFrame f;
  f.Length = 1000;
  TCoreRuleStreamItem& s = StreamOf(*List->Items(0), f);
  SetCoreTimerTick(5001);  // the connection is older than 0 ticks from now on
  s.AddTokens(1000);
  EXPECT_EQ(Charge(f), TChargeResult::crPass);  // 3000 x 0.5 >= 1000, costs 2000
  EXPECT_EQ(s.GetTokensIn(), 1000);
  EXPECT_EQ(Charge(f), TChargeResult::crQueued);
  EXPECT_EQ(s.InQueue().Peek().Factor, 0.5);
  EXPECT_EQ(s.RecvBytes, 1000);
}

TEST_F(Charging, PenaltyRulesTrackEveryConnectionOthersOnlyWhileLiveUsageIsWatched) {
  TCoreRuleItem* r = AddRule(TestRule(1, TRuleRateValue::Unlimited, TRuleRateValue::Unlimited));
  TShapingFrame f;
  TCoreRuleStreamItem* s = nullptr;
  Charge(f, &s);
  EXPECT_EQ(s->ConnCount(), 0);
  Core::Main::LastRealTimeUsageTick = 5000 - 59;
  Charge(f);
  EXPECT_EQ(s->ConnCount(), 1);
  Core::Main::LastRealTimeUsageTick = 5000 - 60;
  f.SrcPort = 1;
  Charge(f);
  EXPECT_EQ(s->ConnCount(), 1);
  // A penalty rule counts a connection whose frames pass at once too.
  r->ConnPenalty.Enabled = true, r->ConnPenalty.Threshold = 100, r->ConnPenalty.Reduction = 50;
  Charge(f);
  EXPECT_EQ(s->ConnCount(), 2);
  EXPECT_EQ(s->Connections().GetItem(ConnectionKey(f.Info()))->FBytes, 1514u);
  f.Protocol = 1;
  Charge(f);
  EXPECT_EQ(s->ConnCount(), 2);
}

TEST_F(Charging, AWideThrottleHoldsForItsDurationAfterTheLastRecognisedFrame) {
  auto rule = TestRule(1);
  rule->WideThrottle.DPIMask = 1, rule->WideThrottle.Reduction = 25, rule->WideThrottle.Duration = 60;
  TCoreRuleItem* r = AddRule(std::move(rule));
  TShapingFrame f;
  TCoreRuleStreamItem& s = StreamOf(*r, f);
  INTERMEDIATE_BUFFER buffer = f.Buffer();
  const TFrameInfo info = f.Info();
  const auto factor = [&](double start) {
    TFrameInspection inspection;
    s.GetThrottleFactor(info, buffer, inspection, start);
    return start;
  };
  EXPECT_EQ(factor(1.0), 1.0);  // never recognised
  s.SetThrottleTick(5000);
  SetCoreTimerTick(5059);
  EXPECT_EQ(factor(1.0), 0.25);
  EXPECT_EQ(factor(0.1), 0.1);  // the stronger reduction stays
  EXPECT_EQ(factor(1.5), 1.5);  // a boost stays
  r->WideThrottle.Reduction = 200;
  EXPECT_EQ(factor(0.5), 2.0);  // a throttle boost wins
  SetCoreTimerTick(5060);
  EXPECT_EQ(factor(0.5), 0.5);
}

// ---- The dequeue thread ---------------------------------------------------------------------------

TEST_F(Charging, ACombinedRuleSharesItsTokensBetweenTheDirectionsFrameByFrame) {
  auto rule = TestRule(1, 10 * 1514, 10 * 1514);
  rule->Combined = true;
  AddRule(std::move(rule));
  AddPair(*A);
  TShapingFrame f;
  TCoreRuleStreamItem& s = StreamOf(*List->Items(0), f);
  for (uint8_t i = 0; i < 10; ++i) {
    f.Tag = i, f.Direction = Received;
    ASSERT_EQ(Charge(f), TChargeResult::crQueued);
    f.Tag = uint8_t(100 + i), f.Direction = Sent;
    ASSERT_EQ(Charge(f), TChargeResult::crQueued);
  }
  s.AddTokens(1000);
  Dequeue->DequeueAll();
  EXPECT_EQ(s.InQueue().Count(), 5);
  EXPECT_EQ(s.OutQueue().Count(), 5);
  EXPECT_EQ(s.RecvBytes, 5 * 1514);
  EXPECT_EQ(s.SendBytes, 5 * 1514);
  EXPECT_EQ(s.GetTokensIn(), 0);
  ASSERT_TRUE(Eventually([&] { return A->StackFrames().size() == 5 && A->WireFrames().size() == 5; }));
  EXPECT_EQ(Tags(A->StackFrames()), (std::vector<uint8_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(Tags(A->WireFrames()), (std::vector<uint8_t>{100, 101, 102, 103, 104}));

  // Tokens for one frame: this (second) run serves the received direction first, the next
  // one the sent direction.
  List->Items(0)->RateValue.SetIn(1514);
  List->Items(0)->RateValue.SetOut(1514);
  s.SetRule(List->Items(0));
  s.AddTokens(1000);
  Dequeue->DequeueAll();
  EXPECT_EQ(s.InQueue().Count(), 4);
  EXPECT_EQ(s.OutQueue().Count(), 5);
  s.AddTokens(1000);
  Dequeue->DequeueAll();
  EXPECT_EQ(s.InQueue().Count(), 4);
  EXPECT_EQ(s.OutQueue().Count(), 4);
  EXPECT_EQ(Dequeue->PassCount(), 3u);
}

TEST_F(Charging, StreamsTakeTurnsOneFullFramePerPassInRuleAndStreamOrder) {
  auto perAddress = TestRule(1, 1 << 20, 1 << 20);
  perAddress->Tracking = TRuleTracking::rtSrcIPAddr;
  AddRule(std::move(perAddress));
  AddRule(TestRule(2, 1 << 20, 1 << 20));
  AddPair(*A);
  // Rule 1 (a stream per source address) takes UDP, rule 2 TCP.
  List->Items(0)->Protocol = TRuleProtocol::rpIPv4UDP;
  List->Items(1)->Protocol = TRuleProtocol::rpIPv4TCP;
  TShapingFrame x, y, other;
  x.Src = "10.0.0.1", y.Src = "10.0.0.2";
  other.Protocol = 6;
  TCoreRuleStreamItem *sx = nullptr, *sy = nullptr;
  TCoreRuleStreamItem* so = nullptr;
  for (uint8_t i = 0; i < 3; ++i) {
    x.Tag = uint8_t(10 + i), y.Tag = uint8_t(20 + i), other.Tag = uint8_t(30 + i);
    ASSERT_EQ(Charge(x, &sx), TChargeResult::crQueued);
    ASSERT_EQ(Charge(y, &sy), TChargeResult::crQueued);
    ASSERT_EQ(Charge(other, &so), TChargeResult::crQueued);
  }
  ASSERT_NE(sx, sy);
  for (TCoreRuleStreamItem* s : {sx, sy, so}) s->AddTokens(1000);
  Dequeue->DequeueAll();
  ASSERT_TRUE(Eventually([&] { return A->StackFrames().size() == 9; }));
  // Streams of a rule in key order: 10.0.0.1 before 10.0.0.2.
  EXPECT_EQ(Tags(A->StackFrames()), (std::vector<uint8_t>{10, 20, 30, 11, 21, 31, 12, 22, 32}));
}

TEST_F(Charging, AStreamMadeUnlimitedIsEmptiedWithoutTokensAndABlockedOneLosesItsQueue) {
  TCoreRuleItem* r = AddRule(TestRule(1, 1000, 1000));
  AddPair(*A);
  TShapingFrame f;
  f.Length = 700;
  TCoreRuleStreamItem& s = StreamOf(*r, f);
  for (uint8_t i = 0; i < 6; ++i) {
    f.Tag = i;
    ASSERT_EQ(Charge(f), TChargeResult::crQueued);
  }
  r->RateValue.SetIn(TRuleRateValue::Unlimited);
  r->RateValue.SetOut(TRuleRateValue::Unlimited);
  s.SetRule(r);
  Dequeue->DequeueAll();
  EXPECT_TRUE(s.InQueue().Empty());
  EXPECT_EQ(s.RecvBytes, 6 * 700);
  ASSERT_TRUE(Eventually([&] { return A->StackFrames().size() == 6; }));
  EXPECT_EQ(Tags(A->StackFrames()), (std::vector<uint8_t>{0, 1, 2, 3, 4, 5}));

  // Frames that wait while their stream becomes blocked (or suspended) are dropped, not
  // released with tokens left over nor kept for ever.
  f.Length = 1514;
  r->RateValue.SetIn(1000);
  r->RateValue.SetOut(1000);
  s.AddTokens(1000);  // short of a full frame
  for (int32_t rate : {TRuleRateValue::Blocked, TRuleRateValue::Suspended}) {
    r->RateValue.SetIn(1000);
    r->RateValue.SetOut(1000);
    for (uint32_t direction : {Received, Received, Sent}) {
      f.Direction = direction;
      ASSERT_EQ(Charge(f), TChargeResult::crQueued);
    }
    r->RateValue.SetIn(rate);
    r->RateValue.SetOut(rate);
    Dequeue->DequeueAll();
    EXPECT_TRUE(s.InQueue().Empty() && s.OutQueue().Empty()) << rate;
  }
  EXPECT_EQ(s.RecvBytes, 6 * 700);
  EXPECT_EQ(s.SendBytes, 0);
}

TEST_F(Charging, AHalfFactorFrameNeedsAndCostsTwiceItsSizeAndABridgedOneLeavesOnItsAdapter) {
  TCoreRuleItem* r = AddRule(TestRule(1, 3028, 3028));
  AddPair(*A);
  AddPair(*B);
  TShapingFrame f;
  TCoreRuleStreamItem& s = StreamOf(*r, f);
  TCoreRuleQueueItem item{};
  item.Buffer = f.Buffer();
  item.AdapterHandle = HandleOf(*A);
  item.AdapterID = IDOf(*A);
  item.Factor = 0.5;
  s.InQueue().Enqueue(item);
  s.AddTokens(500);  // 1514
  Dequeue->DequeueAll();
  EXPECT_EQ(s.InQueue().Count(), 1);
  s.AddTokens(500);  // 3028
  Dequeue->DequeueAll();
  EXPECT_TRUE(s.InQueue().Empty());
  EXPECT_EQ(s.GetTokensIn(), 0);
  EXPECT_EQ(s.RecvBytes, 1514);
  ASSERT_TRUE(Eventually([&] { return A->StackFrames().size() == 1; }));

  // A bridged frame: straight to its adapter's sender, no mapping, no second bridging.
  f.Direction = Sent, f.Tag = 9;
  item.Buffer = f.Buffer();
  item.AdapterHandle = HandleOf(*B);
  item.AdapterID = IDOf(*B);
  item.HWAddr = ZeroHWAddr;
  item.Factor = 1.0;
  item.Bridged = true;
  s.OutQueue().Enqueue(item);
  s.AddTokens(500);
  Dequeue->DequeueAll();
  ASSERT_TRUE(Eventually([&] { return B->WireFrames().size() == 1; }));
  EXPECT_EQ(Tags(B->WireFrames()), std::vector<uint8_t>{9});
  EXPECT_EQ(s.SendBytes, 1514);
}

// ---- The whole path, packet threads and the dequeue thread running --------------------------------

class FramePath : public ShapingTest {};

TEST_F(FramePath, ABridgedFrameIsChargedOnBothAdaptersAndQueuedOnesLeaveOnThePartner) {
  AddBridge(IDOf(*A), IDOf(*B));
  // A's rule lets received frames through; B's rule shapes what it sends.
  auto in = TestRule(1, TRuleRateValue::Unlimited, TRuleRateValue::Unlimited);
  in->AdapterID = IDOf(*A);
  in->Direction = TRuleDirection::rdIn;
  auto out = TestRule(2, 3000, 3000);
  out->AdapterID = IDOf(*B);
  out->Direction = TRuleDirection::rdOut;
  AddRule(std::move(in));
  AddRule(std::move(out));
  ASSERT_NO_FATAL_FAILURE(StartFiltering(*A));
  ASSERT_NO_FATAL_FAILURE(StartFiltering(*B));
  auto dequeue = StartThread<TDequeueThread>();
  // For another host: only across, shaped at 3000 bytes a second on B.
  std::vector<TFrame> frames;
  for (uint8_t i = 0; i < 6; ++i) {
    TShapingFrame f;
    f.DstMAC = "02:00:00:00:00:77", f.Length = 1000, f.Tag = i;
    INTERMEDIATE_BUFFER b = f.Buffer();
    frames.emplace_back(b.Frame, b.Frame + b.Length);
  }
  A->ReceiveFromNetwork(frames);
  ASSERT_TRUE(Eventually([&] { return B->WireFrames().size() == 6; }));
  EXPECT_EQ(B->WireFrames(), frames);
  EXPECT_TRUE(A->Stack.empty());
  TLockGuard<TContainerLock> guard(*List);
  EXPECT_EQ(List->Items(0)->Streams().Values(0)->RecvBytes, 6000);
  EXPECT_EQ(List->Items(1)->Streams().Values(0)->SendBytes, 6000);
}

// The bridge decision for frames received on A, then on B; no rule.
TEST_F(FramePath, ABridgeKeepsOwnFramesLocalSendsOthersAcrossAndGroupAddressesBoth) {
  AddBridge(IDOf(*A), IDOf(*B));
  ASSERT_NO_FATAL_FAILURE(StartFiltering(*A));
  ASSERT_NO_FATAL_FAILURE(StartFiltering(*B));
  const auto frame = [](const char* dst, uint8_t tag) {
    TShapingFrame f;
    f.DstMAC = dst, f.Length = 100, f.Tag = tag;
    const INTERMEDIATE_BUFFER b = f.Buffer();
    return TFrame(b.Frame, b.Frame + b.Length);
  };
  const TFrame own = frame("02:00:00:00:00:01", 1), other = frame("02:00:00:00:00:77", 2),
               broadcast = frame("ff:ff:ff:ff:ff:ff", 3), multicast = frame("01:00:5e:00:00:01", 4),
               solicitedNode = frame("33:33:ff:00:00:01", 5), forA = frame("02:00:00:00:00:01", 6);
  A->ReceiveFromNetwork({own, other, broadcast, multicast, solicitedNode});
  B->ReceiveFromNetwork({forA});
  ASSERT_TRUE(Eventually([&] { return A->StackFrames().size() == 4 && B->WireFrames().size() == 4; }));
  ASSERT_TRUE(Eventually([&] { return A->WireFrames().size() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(A->StackFrames(), (std::vector<TFrame>{own, broadcast, multicast, solicitedNode}));
  EXPECT_EQ(B->WireFrames(), (std::vector<TFrame>{other, broadcast, multicast, solicitedNode}));
  EXPECT_EQ(A->WireFrames(), std::vector<TFrame>{forA});
  EXPECT_TRUE(B->Stack.empty());

  // Without a packet thread on B a turned-around frame is lost; a broadcast still goes up A.
  StopThread(Threads.back().get());
  A->ReceiveFromNetwork({other, broadcast});
  ASSERT_TRUE(Eventually([&] { return A->StackFrames().size() == 5; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(B->WireFrames().size(), 4u);
}

// Real multicast of the captures received on a bridged adapter: neighbour solicitations to
// solicited-node addresses, IPv4 and IPv6 multicast. Each reaches this host's stack, so it can
// answer, and goes across unchanged, in order.
TEST_F(FramePath, RealMulticastOnABridgeReachesThisHostAndThePartner) {
  if (CaptureFolder().empty()) GTEST_SKIP() << "test data folder absent";
  std::vector<TFrame> group;
  for (const char* file : {"iphone.pcap", "android.pcap", "1kxun.pcap", "wechat.pcap"})
    for (const TFrame& f : CaptureFrames(CaptureFolder() / file))
      if ((f[0] & 1) != 0 && group.size() < 200) group.push_back(f);
  const auto solicitation = [](const TFrame& f) {
    return f.size() > 54 && f[0] == 0x33 && f[2] == 0xFF && f[12] == 0x86 && f[13] == 0xDD && f[20] == 58 && f[54] == 135;
  };
  ASSERT_GE(std::count_if(group.begin(), group.end(), solicitation), 2);
  ASSERT_GE(std::count_if(group.begin(), group.end(), [](const TFrame& f) { return f[0] == 0x01 && f[2] == 0x5E; }), 20);
  AddBridge(IDOf(*A), IDOf(*B));
  ASSERT_NO_FATAL_FAILURE(StartFiltering(*A));
  ASSERT_NO_FATAL_FAILURE(StartFiltering(*B));
  A->ReceiveFromNetwork(group);
  ASSERT_TRUE(Eventually([&] { return A->StackFrames().size() == group.size() && B->WireFrames().size() == group.size(); }))
      << A->StackFrames().size() << " up, " << B->WireFrames().size() << " across, of " << group.size();
  EXPECT_TRUE(A->StackFrames() == group);
  EXPECT_TRUE(B->WireFrames() == group);
}

// A browser's greeting of more than 512 bytes (a real one, from the captures) teaches the
// packet path its server's name before the rules look at it: a rule that blocks the server's
// domain drops the greeting and what follows it, not what came before.
TEST_F(FramePath, ALongGreetingTeachesADomainRuleItsServer) {
  if (CaptureFolder().empty()) GTEST_SKIP() << "test data folder absent";
  // The client's frames of the first flow whose greeting is longer than 512 bytes.
  std::vector<TFrame> flow;
  size_t greeting = 0;
  INTERMEDIATE_BUFFER b{};
  for (const TFrame& f : CaptureFrames(CaptureFolder() / "chrome.pcap")) {
    b.Length = uint32_t(f.size());
    std::memcpy(b.Frame, f.data(), f.size());
    const TFrameInfo fi = ParseFrame(b);
    if (fi.Protocol != 6 || fi.DstPort != 443) continue;
    const uint8_t* payload = b.Frame + fi.PayloadOffset;
    const bool isGreeting = f.size() > size_t(fi.PayloadOffset) + 512 && payload[0] == 22 && payload[5] == 1;
    if (flow.empty() && !(fi.TCPFlags & 0x02)) continue;  // from a SYN on
    if (!flow.empty() && std::memcmp(f.data() + 26, flow[0].data() + 26, 12) != 0) continue;  // its addresses and ports
    flow.push_back(f);
    if (isGreeting && greeting == 0) greeting = flow.size() - 1;
    if (greeting != 0 && flow.size() > greeting + 3) break;
    if (greeting == 0 && flow.size() > 3) flow.clear();  // no greeting right after the handshake
  }
  ASSERT_GT(greeting, 0u);
  ASSERT_EQ(flow.size(), greeting + 4);
  auto rule = TestRule(1, TRuleRateValue::Blocked, TRuleRateValue::Blocked);
  SetAddr(rule->DstAddr, TRuleAddrType::atDomainName, "iit.cnr.it");
  List->LockedAddItem(std::move(rule));  // stored, so the list knows it uses domain names
  ASSERT_NO_FATAL_FAILURE(StartFiltering(*A));
  A->SendFromProtocols(flow);
  ASSERT_TRUE(Eventually([&] { return A->WireFrames().size() >= greeting; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(A->WireFrames(), std::vector<TFrame>(flow.begin(), flow.begin() + long(greeting)));
  TLockGuard<TCoreDNSCache> guard(CoreDNSCache);
  CoreDNSCache.Clear();
}

TEST_F(FramePath, ABlockedRuleLetsOnlyCommandTrafficThrough) {
  Core::Main::CommandPortNo = 8701;
  AddRule(TestRule(1, TRuleRateValue::Blocked, TRuleRateValue::Blocked));
  ASSERT_NO_FATAL_FAILURE(StartFiltering(*A));
  std::vector<TFrame> frames;
  for (uint16_t port : {80, 8701, 443, 8701}) {
    TShapingFrame f;
    f.Protocol = 6, f.DstPort = port, f.Length = 100, f.Tag = uint8_t(port);
    INTERMEDIATE_BUFFER b = f.Buffer();
    frames.emplace_back(b.Frame, b.Frame + b.Length);
  }
  A->ReceiveFromNetwork(frames);
  ASSERT_TRUE(Eventually([&] { return A->StackFrames().size() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(A->StackFrames(), (std::vector<TFrame>{frames[1], frames[3]}));
}

// Received UDP offered at twice the rule's rate for three seconds: what goes up the stack from
// the first second on is the rate, within a tenth.
TEST_F(FramePath, OfferedTwiceTheRateDeliversTheRate) {
  constexpr int32_t Rate = 200000;
  CoreSettings.SetMaxQueueSize(50);
  AddRule(TestRule(1, Rate, Rate));
  ASSERT_NO_FATAL_FAILURE(StartFiltering(*A));
  auto dequeue = StartThread<TDequeueThread>();
  TShapingFrame f;
  const INTERMEDIATE_BUFFER b = f.Buffer();
  const TFrame frame(b.Frame, b.Frame + b.Length);
  const auto bytesUp = [&] { return A->StackFrames().size() * frame.size(); };
  const auto start = std::chrono::steady_clock::now();
  size_t atOneSecond = 0;
  double sent = 0;
  for (;;) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (elapsed >= 3.0) break;
    if (atOneSecond == 0 && elapsed >= 1.0) atOneSecond = bytesUp() + 1;
    while (sent < elapsed * 2 * Rate) {
      A->ReceiveFromNetwork({frame});
      sent += double(frame.size());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const double delivered = double(bytesUp() - (atOneSecond - 1)) / 2.0;
  EXPECT_GT(delivered, 0.9 * Rate);
  EXPECT_LT(delivered, 1.1 * Rate);
}

}  // namespace
