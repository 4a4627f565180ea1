// Arbitrary bytes as a frame of either direction through the whole per-frame path
// (ProcessFrame: names, restore, FindRule, charging, the pass path) over a list of shaping
// rules that use every charging feature: penalties of time, size and connections (a boost
// among them and a reduction to zero), flood padding, a wide throttle, a Combined rule, a
// blocked one and per-address streams, at rates low enough that queues fill. Now and then the
// buckets are refilled, time passes, a dequeue run releases what waits, the settings change
// and the connection tables are purged. No adapter has a sender: passed frames go nowhere.
#include <cstring>
#include <memory>

#include "../engine/RuleTestUtil.h"
#include "Core.Dequeue.h"
#include "Core.Rule.h"
#include "Core.Settings.h"
#include "Core.Thread.h"
#include "Core.Timer.Tick.h"

namespace {

void Penalty(TRulePenalty& p, uint32_t threshold, uint32_t reduction) {
  p.Enabled = true;
  p.Threshold = threshold;
  p.Reduction = reduction;
}

TCoreRuleList& Rules() {
  static TCoreRuleList* list = [] {
    TCoreRuleList::StreamLimit = 64;
    CoreSettings.SetMaxQueueSize(16);
    auto* l = new TCoreRuleList();
    TLockGuard<TContainerLock> guard(*l);
    uint32_t id = 0;
    auto blocked = TestRule(++id, TRuleRateValue::Blocked, TRuleRateValue::Blocked);
    blocked->Protocol = TRuleProtocol::rpIPv4ICMP;
    l->Add(std::move(blocked));
    auto penalised = TestRule(++id, 3000, 2000);
    penalised->Protocol = TRuleProtocol::rpIPv4TCP;
    penalised->Tracking = TRuleTracking::rtSrcIPAddr;
    Penalty(penalised->TimePenalty, 2, 50);
    Penalty(penalised->SizePenalty, 0, 25);
    Penalty(penalised->ConnPenalty, 3, 150);
    penalised->FloodPenalty = true;
    l->Add(std::move(penalised));
    auto zero = TestRule(++id, 5000, 5000);
    zero->Protocol = TRuleProtocol::rpIPv4UDP;
    Penalty(zero->ConnPenalty, 2, 0);
    zero->WideThrottle.DPIMask = 0xFFF;
    zero->WideThrottle.Reduction = 10;
    zero->WideThrottle.Duration = 5;
    l->Add(std::move(zero));
    auto combined = TestRule(++id, 1514, 4000);
    combined->Combined = true;
    combined->Tracking = TRuleTracking::rtDstHWAddr;
    combined->FloodPenalty = true;
    l->Add(std::move(combined));
    return l;
  }();
  return *list;
}

TDequeueThread& Dequeue() {
  // Never started: the runs call DequeueAll themselves.
  static TDequeueThread* thread = new TDequeueThread;
  return *thread;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static INTERMEDIATE_BUFFER buffer;
  static uint32_t runs = 0;
  CoreRuleList = &Rules();
  const size_t n = size < MAX_ETHER_FRAME ? size : MAX_ETHER_FRAME;
  std::memset(buffer.Frame, 0, 64);
  std::memcpy(buffer.Frame, data, n);
  buffer.Length = static_cast<uint32_t>(n);
  buffer.Direction = (n & 1) != 0 ? PACKET_FLAG_ON_SEND : PACKET_FLAG_ON_RECEIVE;
  buffer.Flags = 0;
  ProcessFrame(0x77, 3, ZeroHWAddr, buffer, (n & 2) != 0);

  if (++runs % 64 == 0) {
    TLockGuard<TContainerLock> guard(*CoreRuleList);
    for (TCoreRuleItem* rule : *CoreRuleList) rule->AddTokens(100);
    SetCoreTimerTick(CoreTimerTick() + 1);
    const uint32_t setting = runs / 64;
    CoreSettings.SetFloodThreshold(int32_t(setting % 7 == 0 ? 0 : 60 + setting % 1500));
    CoreSettings.SetFloodPadding(int32_t(setting % 5 == 0 ? 1600 : setting % 1514));
    CoreSettings.SetDontQueueACK((setting & 1) != 0);
    Dequeue().DequeueAll();
  }
  if (runs % 4096 == 0) CoreRuleList->PurgeConnections();
  return 0;
}
