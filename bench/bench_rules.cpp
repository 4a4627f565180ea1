// The rule engine's per-frame and per-stream costs: FindRule over lists of 1, 5, 6 and 50 rules
// with the matching rule last (the lookup cache serves lists of more than 5), a flood of new
// flows that miss the cache, frames of many peers of a per-address rule, the memory that an
// idle stream holds, and the token timer's refill of every stream.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../tests/engine/RuleTestUtil.h"
#include "Core.Rule.h"

namespace {

// Every peer address of the benchmarks: 10.x.y.z from a counter.
TIPAddr PeerAddr(uint32_t n) { return MakeIPv4Addr(__builtin_bswap32(0x0A000000u | (n & 0xFFFFFF))); }

// A received TCP frame from a peer to 192.168.1.1:443.
TFrameInfo TcpFrame(uint32_t peer, uint16_t srcPort = 40000) {
  TFrameInfo f{};
  f.Flags.Include(TFrameFlag::ffIP);
  f.Flags.Include(TFrameFlag::ffPorts);
  f.AdapterID = 7;
  f.Direction = 2;
  f.SrcHWAddr = HWAddrFromStr("02:00:00:00:00:01");
  f.DstHWAddr = HWAddrFromStr("02:00:00:00:00:02");
  f.EtherType = ETHERTYPE_IPV4_NET;
  f.Protocol = 6;
  f.SrcAddr = PeerAddr(peer);
  f.DstAddr = StrToIPAddr("192.168.1.1");
  f.SrcPort = srcPort;
  f.DstPort = 443;
  f.TOS = 0;
  f.TTL = 64;
  return f;
}

std::unique_ptr<TCoreRuleItem> Rule(uint32_t id, TRuleProtocol protocol, uint16_t dstPort,
                                    TRuleTracking tracking = TRuleTracking::rtNone) {
  auto r = TestRule(id);
  r->Protocol = protocol;
  r->Tracking = tracking;
  r->DstPort.SetPortType(TRulePortType::ptSpecific);
  r->DstPort.SetAsString(std::to_string(dstPort));
  return r;
}

// count rules: all but the last test TCP to another port (so each fails late, on the port), the
// last one takes the frame. Without a database the streams are only kept in memory.
void FillRules(TCoreRuleList& list, int count, TRuleTracking tracking = TRuleTracking::rtNone) {
  for (int i = 1; i < count; ++i) list.Add(Rule(static_cast<uint32_t>(i), TRuleProtocol::rpIPv4TCP, 1000 + i));
  list.Add(Rule(static_cast<uint32_t>(count), TRuleProtocol::rpIPv4TCP, 443, tracking));
}

void BM_FindRule(benchmark::State& state) {
  TCoreRuleList list;
  TLockGuard<TContainerLock> guard(list);
  FillRules(list, static_cast<int>(state.range(0)));
  const TFrameInfo frame = TcpFrame(1);
  INTERMEDIATE_BUFFER buffer{};
  TCoreRuleStreamItem* stream = nullptr;
  for (auto _ : state) benchmark::DoNotOptimize(list.FindRule(frame, buffer, stream));
  if (list.FindRule(frame, buffer, stream) != state.range(0) - 1) state.SkipWithError("wrong rule");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindRule)->Arg(1)->Arg(5)->Arg(6)->Arg(50);

// Every frame a new flow: a miss, a scan of all rules and a new cache entry (the cache stays
// within its bound).
void BM_FindRuleNewFlows(benchmark::State& state) {
  TCoreRuleList list;
  TLockGuard<TContainerLock> guard(list);
  FillRules(list, static_cast<int>(state.range(0)));
  INTERMEDIATE_BUFFER buffer{};
  TCoreRuleStreamItem* stream = nullptr;
  uint32_t n = 0;
  for (auto _ : state) {
    ++n;
    const TFrameInfo frame = TcpFrame(n, static_cast<uint16_t>(n >> 16));
    benchmark::DoNotOptimize(list.FindRule(frame, buffer, stream));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["cache_entries"] = list.RuleCache().Count();
}
BENCHMARK(BM_FindRuleNewFlows)->Arg(6)->Arg(50);

// A per-address rule last in a list of 50, with range(0) peers known: frames cycle through the
// peers, so each is a cache hit and a stream lookup among that many streams.
void BM_PerAddressStreams(benchmark::State& state) {
  const auto peers = static_cast<uint32_t>(state.range(0));
  TCoreRuleList list;
  TLockGuard<TContainerLock> guard(list);
  FillRules(list, 50, TRuleTracking::rtSrcIPAddr);
  INTERMEDIATE_BUFFER buffer{};
  TCoreRuleStreamItem* stream = nullptr;
  std::vector<TFrameInfo> frames;
  for (uint32_t i = 0; i < peers; ++i) frames.push_back(TcpFrame(i));
  for (const TFrameInfo& f : frames) list.FindRule(f, buffer, stream);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(list.FindRule(frames[i], buffer, stream));
    if (++i == frames.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["streams"] = list.Items(49)->Streams().Count();
}
BENCHMARK(BM_PerAddressStreams)->Arg(100)->Arg(10000)->Arg(60000);

long ResidentBytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return resident * 4096;
}

// 100 000 idle streams of two per-address rules (each rule stays below its stream limit): the
// heap and resident memory they take, per stream, and what one refill tick of all of them costs
// (the token timer's lock hold, every 10 ms).
void BM_IdleStreams(benchmark::State& state) {
  constexpr uint32_t Streams = 100000;
  for (auto _ : state) {
    const size_t heapBefore = mallinfo2().uordblks;
    const long rssBefore = ResidentBytes();
    TCoreRuleList list;
    TLockGuard<TContainerLock> guard(list);
    list.Add(Rule(1, TRuleProtocol::rpAny, 443, TRuleTracking::rtSrcIPAddr));
    list.Add(Rule(2, TRuleProtocol::rpAny, 443, TRuleTracking::rtSrcIPAddr));
    for (uint32_t i = 0; i < Streams; ++i) list.Items(static_cast<int>(i % 2))->GetStream(TcpFrame(i));
    const double heap = static_cast<double>(mallinfo2().uordblks - heapBefore);
    const double rss = static_cast<double>(ResidentBytes() - rssBefore);
    const auto start = std::chrono::steady_clock::now();
    // One second of ticks, so the once-a-second work of every stream is in the mean.
    constexpr int Refills = 100;
    for (int r = 0; r < Refills; ++r)
      for (TCoreRuleItem* rule : list) rule->AddTokens(10);
    const double refill = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.counters["heap_bytes_per_stream"] = heap / Streams;
    state.counters["rss_bytes_per_stream"] = rss / Streams;
    state.counters["rss_MB_100k_streams"] = rss / 1e6;
    state.counters["refill_ms_100k_streams"] = refill / Refills;
    state.counters["sizeof_stream"] = sizeof(TCoreRuleStreamItem);
  }
}
BENCHMARK(BM_IdleStreams)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
