// Charging frames: the decision of the packet path once a frame's rule and stream are known,
// and the penalty and throttle factors that scale a stream's rate per frame.
#include "Core.Rule.Charge.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "Core.DPI.h"
#include "Core.Main.h"
#include "Core.Settings.h"
#include "Core.Thread.h"
#include "Core.Timer.Tick.h"

const TStreamDirection TStreamDirection::Received{
    &TCoreRuleStreamItem::GetTokensIn,   &TCoreRuleStreamItem::GetInBudget,    &TCoreRuleStreamItem::AddRecvBytes,
    &TCoreRuleStreamItem::ConsumeIn,     &TCoreRuleStreamItem::SpendInBudget, &TCoreRuleStreamItem::InQueue};
const TStreamDirection TStreamDirection::Sent{
    &TCoreRuleStreamItem::GetTokensOut,  &TCoreRuleStreamItem::GetOutBudget,   &TCoreRuleStreamItem::AddSendBytes,
    &TCoreRuleStreamItem::ConsumeOut,    &TCoreRuleStreamItem::SpendOutBudget, &TCoreRuleStreamItem::OutQueue};

namespace {

constexpr uint32_t MaxFrameLength = MAX_ETHER_FRAME;
// A factor this close to zero drops the frame.
constexpr double ZeroFactor = 1e-12;

bool InFrameRange(int32_t value) { return value >= 1 && value <= int32_t(MaxFrameLength); }

// A percentage as a factor.
double Percent(uint32_t value) { return value / 100.0; }

}  // namespace

uint32_t AccountedSize(const TCoreRuleItem& rule, uint32_t length) {
  if (!rule.FloodPenalty) return length;
  const int32_t threshold = CoreSettings.FloodThreshold();
  const int32_t padding = CoreSettings.FloodPadding();
  if (!InFrameRange(threshold) || !InFrameRange(padding) || length > uint32_t(threshold)) return length;
  return std::min(length + uint32_t(padding), MaxFrameLength);
}

uint32_t FrameCost(uint32_t accounted, double factor) {
  // A frame passes only when the bucket covers its cost, so the cost fits the bucket; the
  // clamp keeps the conversion defined whatever the factor.
  const double cost = std::trunc(accounted / factor);
  return cost >= double(INT32_MAX) || std::isnan(cost) ? uint32_t(INT32_MAX) : uint32_t(std::max(cost, 0.0));
}

void TCoreRuleStreamItem::GetPenaltyFactor(uint32_t length, uint32_t key, double& factor) {
  TCoreRuleConnTrackItem* connection = Connections().GetOrCreateBounded(key, MaxStreamConnections);
  connection->Add(length);
  const TRulePenalty& time = FRule->TimePenalty;
  const TRulePenalty& size = FRule->SizePenalty;
  const TRulePenalty& conns = FRule->ConnPenalty;
  const uint32_t t = time.Enabled && connection->GetAge() > time.Threshold ? time.Reduction : 100;
  const uint32_t s = size.Enabled && connection->FBytes > uint64_t(size.Threshold) << 20 ? size.Reduction : 100;
  const uint32_t c = conns.Enabled && uint32_t(ConnCount()) > conns.Threshold ? conns.Reduction : 100;
  // A boost wins over every reduction; among reductions the strongest wins.
  const uint32_t boost = std::max({t, s, c});
  factor = Percent(boost > 100 ? boost : std::min({t, s, c}));
}

void TCoreRuleStreamItem::GetThrottleFactor(const TFrameInfo& info, const INTERMEDIATE_BUFFER& buffer,
                                            TFrameInspection& inspection, double& factor) {
  const TWideThrottle& throttle = FRule->WideThrottle;
  const uint32_t now = CoreTimerTick();
  // The frame's inspection is the one that matching made: the frame counts once in its flow.
  const uint8_t protocol = inspection.Protocol(info, buffer);
  if (TDPIEngine::InGroups(protocol, throttle.DPIMask) && CoreSettings.IsActiveDPIProtocol(protocol))
    FThrottleTick = now;
  if (FThrottleTick == 0 || now - FThrottleTick >= throttle.Duration) return;
  const double w = Percent(throttle.Reduction);
  factor = factor > 1.0 || throttle.Reduction > 100 ? std::max(factor, w) : std::min(factor, w);
}

TChargeResult ChargeFrame(TCoreRuleStreamItem& stream, const TFrameInfo& info, const INTERMEDIATE_BUFFER& buffer,
                          const TFrameRoute& route, int32_t ruleIndex, TFrameInspection& inspection) {
  const int32_t rate = stream.GetRate().In();
  const bool command = IsCommandTraffic(info);
  if (rate == TRuleRateValue::Blocked && !command) return TChargeResult::crDrop;

  const TStreamDirection& direction = TStreamDirection::Of(buffer);
  const uint32_t length = buffer.Length;
  const uint32_t accounted = AccountedSize(*stream.Rule(), length);
  const bool hasPorts = info.Flags.Contains(TFrameFlag::ffPorts);
  const bool penalties = stream.HasPenalties();

  const bool passNow = rate == TRuleRateValue::Unlimited || command ||
                       (CoreSettings.DontQueueACK() && IsPureAck(length, info));
  // The connection table: always for a rule with penalties (a frame that passes here still
  // belongs to its connection; GetPenaltyFactor records the others), else only while someone
  // watches live usage, for its connection counts.
  if (hasPorts && (penalties ? passNow
                             : CoreTimerTick() - Core::Main::LastRealTimeUsageTick.load(std::memory_order_relaxed) < 60))
    stream.Connections().GetOrCreateBounded(ConnectionKey(info), MaxStreamConnections)->Add(length);

  if (passNow) {
    (stream.*direction.AddBytes)(length);
    return TChargeResult::crPass;
  }

  double factor = 1.0;
  if (hasPorts) {
    if (penalties) stream.GetPenaltyFactor(length, ConnectionKey(info), factor);
    if (stream.IsThrottled()) stream.GetThrottleFactor(info, buffer, inspection, factor);
    if (std::fabs(factor) <= ZeroFactor) return TChargeResult::crDrop;
  }

  // A frame never overtakes those already waiting in its direction.
  TCoreRuleQueue& queue = (stream.*direction.Queue)();
  if (queue.Empty() && TokensSuffice((stream.*direction.GetTokens)(), factor, accounted)) {
    (stream.*direction.AddBytes)(length);
    (stream.*direction.Consume)(FrameCost(accounted, factor));
    return TChargeResult::crPass;
  }
  if (queue.Count() > CoreSettings.MaxQueueSize()) return TChargeResult::crDrop;
  TCoreRuleQueueItem item;
  item.Buffer = buffer;
  item.AdapterHandle = route.AdapterHandle;
  item.Factor = factor;
  item.AdapterID = route.AdapterID;
  item.RuleIndex = ruleIndex;
  item.HWAddr = route.HWAddr;
  item.Bridged = route.Bridged;
  queue.Enqueue(item);
  return TChargeResult::crQueued;
}
