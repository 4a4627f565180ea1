// Streams: token buckets, counters, samples, minute history, host-name retries, the connection
// table, and how a rule finds or creates the stream of a frame.
#include <algorithm>
#include <atomic>
#include <cassert>
#include <climits>
#include <cstring>

#include "Core.Logger.h"
#include "Core.Quotas.h"
#include "Core.Rule.h"
#include "Core.Timer.Tick.h"
#include "DateUtils.h"

// A rule finds the stream of a frame by hashing the peer's address, and that stream then carries
// the bytes and tokens charged to the peer. Bytes enter through AddRecvBytes and AddSendBytes,
// wait as pending, become unwritten in TakePending and leave through Written. Tokens run apart
// from this: ConsumeIn and ConsumeOut take them, while AddTokens refills them on each tick and
// drives the samples once a second. SetRule must come before the rate, token and penalty methods,
// which read through FRule unchecked.
const TIPAddr ZeroIPAddr = MakeIPv4Addr(0);
// Key of the rule's common stream. It must stay below ZeroIPAddr: constants of one file are
// initialised in order, and the hash reads that address.
const uint32_t ZeroIPAddrKey = HashBuffer(&ZeroIPAddr, sizeof ZeroIPAddr);

namespace {

// Floor of each bucket's cap. At a rate of 1000 and factor 1, a bucket capped at 1000 could not
// pay for a frame of 1514, which would then wait for good.
constexpr int32_t MaxFrameTokens = 1514;

int32_t ClampToInt32(int64_t value) {
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// A bucket gains its increment up to its cap; a bucket above the cap drops to it.
void Refill(int32_t& bucket, int64_t increment, int64_t cap) {
  // Summed in 64 bits so that a large bucket cannot wrap. With increment 200 and cap 1514, a
  // bucket of 1400 ends at 1514 and one of -300 climbs to -100.
  bucket = ClampToInt32(std::min<int64_t>(int64_t(bucket) + increment, cap));
}

// The bucket may go below zero: 500 less 1514 leaves -1014, a debt that later refills pay off
// first.
void Take(int32_t& bucket, uint32_t count) { bucket = ClampToInt32(int64_t(bucket) - count); }

void LogError(const std::string& message) {
  if (CoreLogger != nullptr) CoreLogger->LogError(message);
}

// Constructors add 1 to what they fetch, so serials start at 1. Relaxed order is enough, since
// only uniqueness matters.
std::atomic<uint64_t> StreamSerials{0};

}  // namespace

// ---- TCoreRealTimeSamples ----------------------------------------------------------------

void TCoreRealTimeSamples::Tick() noexcept {
  // The first tick only sets the baseline. With totals of 5000 and then 8000, the second tick
  // stores 3000 as the newest sample, at the end of the array.
  if (FSeconds > 0) {
    std::memmove(&FSamples[0], &FSamples[1], (SampleCount - 1) * sizeof FSamples[0]);
    FSamples[SampleCount - 1] = static_cast<int64_t>(FTotal - FLastTotal);
  }
  FLastTotal = FTotal;
  ++FSeconds;
}

// ---- TCoreRuleStreamItem -----------------------------------------------------------------

TCoreRuleStreamItem::TCoreRuleStreamItem()
    : TCommonRuleStreamItem(&CoreSamples), FSerial(StreamSerials.fetch_add(1, std::memory_order_relaxed) + 1) {}
TCoreRuleStreamItem::TCoreRuleStreamItem(const TIPAddr& addr)
    : TCommonRuleStreamItem(addr, &CoreSamples), FSerial(StreamSerials.fetch_add(1, std::memory_order_relaxed) + 1) {}
TCoreRuleStreamItem::TCoreRuleStreamItem(const THWAddr& addr)
    : TCommonRuleStreamItem(addr, &CoreSamples), FSerial(StreamSerials.fetch_add(1, std::memory_order_relaxed) + 1) {}
TCoreRuleStreamItem::~TCoreRuleStreamItem() = default;

void TCoreRuleStreamItem::SetRule(TCoreRuleItem* rule) {
  FRule = rule;
  RateValue.SetIn(rule->RateValue.In());
  RateValue.SetOut(rule->RateValue.Out());
}

// Only quota rules use the stream's own copy; for others an edited rule rate applies at once, with
// no stream touched.
const TRuleRateValue& TCoreRuleStreamItem::GetRate() const noexcept {
  return FRule->RateType == TRuleRateType::rtQuota ? RateValue : FRule->RateValue;
}

int32_t TCoreRuleStreamItem::GetTokensIn() const noexcept { return FRule->Combined ? FTokensCombined : FTokensIn; }
int32_t TCoreRuleStreamItem::GetTokensOut() const noexcept { return FRule->Combined ? FTokensCombined : FTokensOut; }

void TCoreRuleStreamItem::ConsumeIn(uint32_t count) noexcept {
  // AddTokens refills nothing while the rate is unlimited, so taking tokens here would pile up a
  // debt that bites once a limit is set.
  if (!IsLimited(GetRate())) return;
  Take(FRule->Combined ? FTokensCombined : FTokensIn, count);
}

void TCoreRuleStreamItem::ConsumeOut(uint32_t count) noexcept {
  if (!IsLimited(GetRate())) return;
  Take(FRule->Combined ? FTokensCombined : FTokensOut, count);
}

void TCoreRuleStreamItem::AddRecvBytes(uint32_t bytes) noexcept {
  RecvBytes += bytes;
  FPendingRecv += bytes;
  CoreRecvSamples().Add(bytes);
}

void TCoreRuleStreamItem::AddSendBytes(uint32_t bytes) noexcept {
  SendBytes += bytes;
  FPendingSend += bytes;
  CoreSendSamples().Add(bytes);
}

// A rate of R bytes per second gains R div (1000 div period) per tick, held at the larger of R
// and a full frame. The two halves of a Combined rate are summed in 64 bits.
TTokenRefill TTokenRefill::For(const TRuleRateValue& rate, bool combined, uint32_t period) noexcept {
  TTokenRefill r;
  r.Limited = TCoreRuleStreamItem::IsLimited(rate);
  if (!r.Limited) return r;
  // The inner max guards against division by zero, the outer one against periods above 1000, which
  // would give 0 ticks. A period of 10 gives 100 ticks, so a rate of 100000 gains 1000 per tick.
  const int64_t ticksPerSecond = std::max<uint32_t>(1, 1000 / std::max<uint32_t>(1, period));
  const auto set = [&](int64_t bytesPerSecond, int64_t& increment, int64_t& cap) {
    increment = bytesPerSecond / ticksPerSecond;
    cap = std::max<int64_t>(bytesPerSecond, MaxFrameTokens);
  };
  set(rate.In(), r.In, r.CapIn);
  set(rate.Out(), r.Out, r.CapOut);
  // The shared bucket runs at the mean of both rates: 600000 in and 400000 out give 500000.
  if (combined) set((int64_t(rate.In()) + rate.Out()) / 2, r.Combined, r.CapCombined);
  return r;
}

bool TCoreRuleStreamItem::RuleCombined() const noexcept { return FRule->Combined; }

void TCoreRuleStreamItem::AddTokens(uint32_t period, const TTokenRefill& refill) {
  if (refill.Limited) {
    Refill(FTokensIn, refill.In, refill.CapIn);
    Refill(FTokensOut, refill.Out, refill.CapOut);
    if (FRule->Combined) Refill(FTokensCombined, refill.Combined, refill.CapCombined);
  }
  // Outside the test for a limit, because unlimited streams need their samples too. With a period
  // of 10 the block below runs on every hundredth call.
  FElapsed = ClampToInt32(int64_t(FElapsed) + period);
  if (FElapsed >= 1000) {
    UpdateLastActive();
    CoreRecvSamples().Tick();
    CoreSendSamples().Tick();
    FElapsed = 0;
  }
}

bool TCoreRuleStreamItem::HasPenalties() const noexcept {
  return FRule->TimePenalty.Enabled || FRule->SizePenalty.Enabled || FRule->ConnPenalty.Enabled;
}

bool TCoreRuleStreamItem::IsThrottled() const noexcept { return FRule->WideThrottle.DPIMask != 0; }

void TCoreRuleStreamItem::CommitPending() {
  // Must precede the zeroing, as the history is fed from the pending counts.
  UpdateMinuteHistory();
  FPendingRecv = 0;
  FPendingSend = 0;
}

void TCoreRuleStreamItem::TakePending() {
  // Added, not assigned: bytes of an earlier take may still await their write.
  FUnwrittenRecv += FPendingRecv;
  FUnwrittenSend += FPendingSend;
  CommitPending();
}

// Subtracts only what was written, so bytes taken meanwhile stay: 800 taken, then 200 more, and
// Written with 800 leaves 200.
void TCoreRuleStreamItem::Written(int64_t recv, int64_t send) noexcept {
  // Only bytes taken and not yet written can have been written: more is a settle done twice,
  // which would leave bytes counted twice or lost.
  if (recv < 0 || send < 0 || recv > FUnwrittenRecv || send > FUnwrittenSend) {
    assert(!"a flush settled bytes that its stream did not hold");
    LogError(Format("Usage of stream %u settled twice (%d and %d bytes written, %d and %d held)", ID(), recv, send,
                    FUnwrittenRecv, FUnwrittenSend));
    // Where assert is compiled out, the counts are held to what exists: 700 settled against 500
    // held takes 500 and leaves 0.
    recv = std::clamp<int64_t>(recv, 0, FUnwrittenRecv);
    send = std::clamp<int64_t>(send, 0, FUnwrittenSend);
  }
  FUnwrittenRecv -= recv;
  FUnwrittenSend -= send;
}

void TCoreRuleStreamItem::UpdateMinuteHistory() {
  if (FRule == nullptr || FRule->RateType != TRuleRateType::rtQuota) return;
  UpdateMinuteHistory(static_cast<uint16_t>(DecodeDateTime(Now()).Minute));
}

void TCoreRuleStreamItem::UpdateMinuteHistory(uint16_t minute) {
  if (FRule == nullptr || FRule->RateType != TRuleRateType::rtQuota) return;
  // An all-zero history stays all zero when nothing is pending: it is made only once there is
  // something to keep.
  if (FHistory == nullptr) {
    if (FPendingRecv == 0 && FPendingSend == 0) {
      FMinute = minute;
      return;
    }
    FHistory = std::make_unique<TMinuteHistory>();
  }
  // Slot 0 is the newest. With slots 700 and 300 and 50 pending, the same minute gives 750, 300; a
  // new one gives 50, 700, 300 and drops the oldest slot.
  if (minute == FMinute) {
    FHistory->Recv[0] += FPendingRecv;
    FHistory->Send[0] += FPendingSend;
    return;
  }
  std::memmove(&FHistory->Recv[1], &FHistory->Recv[0], (HistoryMinutes - 1) * sizeof(int64_t));
  std::memmove(&FHistory->Send[1], &FHistory->Send[0], (HistoryMinutes - 1) * sizeof(int64_t));
  FHistory->Recv[0] = FPendingRecv;
  FHistory->Send[0] = FPendingSend;
  FMinute = minute;
}

void TCoreRuleStreamItem::UpdateLastActive() {
  if (CoreRecvSamples().HasActivity() || CoreSendSamples().HasActivity()) LastActive = Date();
}

// The argument is a slot, 0 being the newest, not a minute of the clock.
int64_t TCoreRuleStreamItem::RecvHistory(int minute) const noexcept {
  return FHistory != nullptr && minute >= 0 && minute < HistoryMinutes ? FHistory->Recv[minute] : 0;
}

int64_t TCoreRuleStreamItem::SendHistory(int minute) const noexcept {
  return FHistory != nullptr && minute >= 0 && minute < HistoryMinutes ? FHistory->Send[minute] : 0;
}

void TCoreRuleStreamItem::SetHostName(const std::string& name) {
  // An empty name is stamped too, so that NeedsHostName spaces out the retries.
  HostName = name;
  FHostNameTick = CoreTimerTick();
}

bool TCoreRuleStreamItem::NeedsHostName() const {
  if (AddrType == TCommonRuleStreamAddrType::atHWAddr || IsZeroIPAddr(GetIPAddr())) return false;
  if (FHostNameTick == 0) return true;
  // Unsigned subtraction survives a wrap of the tick: 5 less 4294967290 gives 11.
  const uint32_t elapsed = CoreTimerTick() - FHostNameTick;
  return HostName.empty() ? elapsed > 3600 : elapsed > 86400;
}

// Creates the table on first use. Don't keep the reference across PurgeConnections, which frees a
// table left empty.
TCoreRuleConnTrackCache& TCoreRuleStreamItem::Connections() {
  if (FConnections == nullptr) FConnections = std::make_unique<TCoreRuleConnTrackCache>();
  return *FConnections;
}

int TCoreRuleStreamItem::ConnCount() const noexcept { return FConnections != nullptr ? FConnections->Count() : 0; }

void TCoreRuleStreamItem::PurgeConnections() {
  if (FConnections == nullptr) return;
  FConnections->Purge();
  if (FConnections->Count() == 0) FConnections.reset();
}

// ---- TCoreRuleStreamList -------------------------------------------------------------------

std::unique_ptr<TCoreRuleStreamItem> TCoreRuleStreamList::CreateItem() {
  auto item = std::make_unique<TCoreRuleStreamItem>();
  item->SetRule(FRule);
  return item;
}

// ---- Finding a frame's stream --------------------------------------------------------------

TCoreRuleStreamItem* TCoreRuleItem::GetStream(const TFrameInfo& info) {
  // The peer seen through the adapter: the source of a received frame, the destination of a
  // sent one.
  const bool received = info.Direction == 2;
  const bool hasIP = info.Flags.Contains(TFrameFlag::ffIP);
  const TIPAddr* addr = &ZeroIPAddr;
  const THWAddr* hwAddr = nullptr;
  if (hasIP) {
    // Source and destination tracking act alike: the frame's direction picks the peer.
    switch (Tracking) {
      case TRuleTracking::rtSrcIPAddr:
      case TRuleTracking::rtDstIPAddr: addr = received ? &info.SrcAddr : &info.DstAddr; break;
      case TRuleTracking::rtSrcHWAddr:
      case TRuleTracking::rtDstHWAddr: hwAddr = received ? &info.SrcHWAddr : &info.DstHWAddr; break;
      default: break;
    }
  }
  uint32_t key = hwAddr != nullptr ? HashBuffer(hwAddr, sizeof *hwAddr)
                 : addr == &ZeroIPAddr ? ZeroIPAddrKey
                                       : HashBuffer(addr, sizeof *addr);
  int index = FStreams.IndexOf(key);
  if (index >= 0) return FStreams.Values(index);

  // The common stream is exempt from the limit, so a rule can hold StreamLimit + 1 streams.
  if (key != ZeroIPAddrKey) {
    if (FStreams.Count() >= TCoreRuleList::StreamLimit) {
      if (!FStreamLimitLogged) {
        FStreamLimitLogged = true;
        LogError(Format("Rule \"%s\" has reached its limit of %d streams; traffic of further addresses is counted "
                        "in the rule's common stream",
                        Name(), TCoreRuleList::StreamLimit));
      }
      addr = &ZeroIPAddr;
      // Cleared as well, or the common stream would be built below with a hardware address.
      hwAddr = nullptr;
      key = ZeroIPAddrKey;
      index = FStreams.IndexOf(key);
      if (index >= 0) return FStreams.Values(index);
    } else {
      // Re-arms the message, so reaching the limit again is logged again.
      FStreamLimitLogged = false;
    }
  }

  auto stream = hwAddr != nullptr ? std::make_unique<TCoreRuleStreamItem>(*hwAddr)
                                  : std::make_unique<TCoreRuleStreamItem>(*addr);
  // Must come before GetInitialRate, whose result it would otherwise overwrite with the rule's
  // rate.
  stream->SetRule(this);
  // A new stream has used nothing of its quota yet: it runs at the rate that the quota gives
  // then, not at the rule's own rate until the next evaluation.
  if (RateType == TRuleRateType::rtQuota) CoreQuotaList.GetInitialRate(QuotaID, stream->RateValue);
  // Taken before the move, which leaves the unique_ptr empty; the list owns the stream from then
  // on.
  TCoreRuleStreamItem* created = stream.get();
  FStreams.Add(key, std::move(stream));
  return created;
}
