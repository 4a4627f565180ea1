// Charging a frame to the stream of its rule, under the rule list's lock: the frame is dropped,
// passed at once and counted, or queued on its stream until the buckets allow it. Penalties
// and the wide throttle scale the stream's rate per frame by a factor; flood padding makes
// small frames count for more tokens. The dequeue thread releases queued frames with the same
// accounted size, factor and cost.
#pragma once

#include <cstdint>

#include "Core.Rule.h"

enum class TChargeResult : uint8_t { crPass, crDrop, crQueued };

// Where a frame goes once it passes: the adapter it came through and whether a bridge turned
// it around. A queued frame keeps it in its queue record.
struct TFrameRoute {
  uint64_t AdapterHandle;
  uint32_t AdapterID;
  THWAddr HWAddr;
  bool Bridged;
};

// One direction of a stream: its bucket, budget, counter and queue.
struct TStreamDirection {
  int32_t (TCoreRuleStreamItem::*GetTokens)() const noexcept;
  int32_t (TCoreRuleStreamItem::*GetBudget)() const noexcept;
  void (TCoreRuleStreamItem::*AddBytes)(uint32_t) noexcept;
  void (TCoreRuleStreamItem::*Consume)(uint32_t) noexcept;
  void (TCoreRuleStreamItem::*SpendBudget)(int32_t) noexcept;
  TCoreRuleQueue& (TCoreRuleStreamItem::*Queue)() noexcept;

  // Received frames (Direction 2) and sent ones (any other).
  static const TStreamDirection Received, Sent;
  static const TStreamDirection& Of(const INTERMEDIATE_BUFFER& buffer) noexcept {
    return buffer.Direction == PACKET_FLAG_ON_RECEIVE ? Received : Sent;
  }
};

// Connections a stream's table holds at most; a new one beyond it first frees the expired
// entries, then the idlest half, so forged ports cannot grow the table without bound.
constexpr int MaxStreamConnections = 16384;

// The length against which tokens count a frame of the rule: the frame length, or, for a rule
// with the flood penalty while FloodThreshold and FloodPadding both lie in 1..1514, a frame
// of at most FloodThreshold bytes padded by FloodPadding, to at most 1514.
uint32_t AccountedSize(const TCoreRuleItem& rule, uint32_t length);
// The tokens a frame of an accounted size takes at a factor: the size divided by the factor,
// truncated toward zero.
uint32_t FrameCost(uint32_t accounted, double factor);
// Whether the bucket holds enough for a frame at a factor: tokens x factor >= accounted.
inline bool TokensSuffice(int32_t tokens, double factor, uint32_t accounted) {
  return double(tokens) * factor - double(accounted) >= 0;
}

// The charging step of a frame whose rule (at ruleIndex) and stream FindRule found; the
// inspection is the one FindRule made of the frame.
TChargeResult ChargeFrame(TCoreRuleStreamItem& stream, const TFrameInfo& info, const INTERMEDIATE_BUFFER& buffer,
                          const TFrameRoute& route, int32_t ruleIndex, TFrameInspection& inspection);
