// Port mapping cost per frame: what every frame pays while a mapping exists (a received frame
// of an unmapped rule, a sent frame with no translation), what a redirected connection's
// frames pay, and a flood of new clients against a full translation cache.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "Core.Frame.h"
#include "Core.HWMap.h"
#include "Core.Mappings.h"
#include "../tests/engine/MappingRules.h"

namespace {

const THWAddr AdapterMAC{{0x02, 0, 0, 0, 0, 0x01}};

// A TCP frame of 64 bytes between two IPv4 end points, with valid sums.
INTERMEDIATE_BUFFER TcpFrame(const char* src, uint16_t sport, const char* dst, uint16_t dport, uint32_t direction) {
  INTERMEDIATE_BUFFER b;
  std::memset(&b, 0, sizeof b);
  b.Direction = direction;
  b.Length = 64;
  uint8_t* f = b.Frame;
  f[12] = 0x08, f[13] = 0x00;
  f[14] = 0x45, f[17] = 50, f[20] = 0x40, f[22] = 64, f[23] = 6;
  f[46] = 0x50, f[47] = 0x18;
  TFrameInfo fi = ParseFrame(b);
  fi.SrcAddr = StrToIPAddr(src);
  fi.DstAddr = StrToIPAddr(dst);
  fi.SrcPort = sport;
  fi.DstPort = dport;
  UpdateFrame(b, fi);
  return b;
}

// A fresh copy of a frame, as a packet thread reads each frame anew.
void Refill(INTERMEDIATE_BUFFER& b, const INTERMEDIATE_BUFFER& frame) {
  std::memcpy(b.Frame, frame.Frame, frame.Length);
  b.Direction = frame.Direction;
  b.Length = frame.Length;
}

// A list with one redirect mapping, and rules 1 (mapped, port 80) and 2 (not mapped).
struct TSetUp {
  TSetUp() {
    TLockGuard<TContainerLock> guard(HWMap);
    HWMap.Clear();
    HWMap.Add(THWMap::MakeKey(AdapterMAC.FValue.data(), TAddrType::atIPv4), StrToIPAddr("10.0.0.1"));
    auto item = std::make_unique<TCoreMappingItem>();
    item->SetID(1);
    item->MappingType = TMappingType::mtRedirectURL;
    TLockGuard<TContainerLock> own(List);
    List.Add(std::move(item));
    Rules.Add(1, 1, "80");
    Rules.Add(2, 0, "");
  }
  TCoreMappingList List;
  TTestRuleList Rules;
};

void BM_RedirectUnmappedRule(benchmark::State& state) {
  TSetUp s;
  const INTERMEDIATE_BUFFER frame = TcpFrame("192.168.1.10", 40000, "93.184.216.34", 80, PACKET_FLAG_ON_RECEIVE);
  INTERMEDIATE_BUFFER b = frame;
  for (auto _ : state) {
    s.List.RedirectFrame(AdapterMAC, s.Rules, 1, 2, b);
    benchmark::DoNotOptimize(b.Frame[0]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RedirectUnmappedRule);

void BM_RedirectMappedConnection(benchmark::State& state) {
  TSetUp s;
  const INTERMEDIATE_BUFFER frame = TcpFrame("192.168.1.10", 40000, "93.184.216.34", 80, PACKET_FLAG_ON_RECEIVE);
  INTERMEDIATE_BUFFER b;
  for (auto _ : state) {
    Refill(b, frame);
    s.List.RedirectFrame(AdapterMAC, s.Rules, 0, 1, b);
    benchmark::DoNotOptimize(b.Frame[0]);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RedirectMappedConnection);

// Every sent frame with ports, with state.range(0) translations of other clients cached.
void BM_RestoreNoTranslation(benchmark::State& state) {
  TSetUp s;
  for (int i = 0; i < state.range(0); ++i) {
    INTERMEDIATE_BUFFER c = TcpFrame("192.168.2.10", uint16_t(1024 + i), "93.184.216.34", 80, PACKET_FLAG_ON_RECEIVE);
    s.List.RedirectFrame(AdapterMAC, s.Rules, 0, 1, c);
  }
  INTERMEDIATE_BUFFER b = TcpFrame("10.0.0.1", 443, "192.168.1.10", 40000, PACKET_FLAG_ON_SEND);
  for (auto _ : state) {
    TFrameInfo fi = ParseFrame(b);
    s.List.RestoreFrame(fi, b);
    benchmark::DoNotOptimize(fi);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RestoreNoTranslation)->Arg(0)->Arg(16384);

void BM_RestoreReply(benchmark::State& state) {
  TSetUp s;
  INTERMEDIATE_BUFFER c = TcpFrame("192.168.1.10", 40000, "93.184.216.34", 80, PACKET_FLAG_ON_RECEIVE);
  s.List.RedirectFrame(AdapterMAC, s.Rules, 0, 1, c);
  const uint16_t port = s.List.GetByID(1)->RedirectPort();
  const INTERMEDIATE_BUFFER reply = TcpFrame("10.0.0.1", port, "192.168.1.10", 40000, PACKET_FLAG_ON_SEND);
  INTERMEDIATE_BUFFER b;
  for (auto _ : state) {
    Refill(b, reply);
    TFrameInfo fi = ParseFrame(b);
    s.List.RestoreFrame(fi, b);
    benchmark::DoNotOptimize(fi);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RestoreReply);

// Each frame a new client (a flood of forged addresses): the cache stays at its limit,
// dropping its idlest half whenever it is full.
void BM_RedirectNewClientsFullCache(benchmark::State& state) {
  TSetUp s;
  INTERMEDIATE_BUFFER frame = TcpFrame("192.168.1.10", 40000, "93.184.216.34", 80, PACKET_FLAG_ON_RECEIVE);
  INTERMEDIATE_BUFFER b;
  uint32_t client = 0;
  for (auto _ : state) {
    ++client;
    std::memcpy(frame.Frame + 26, &client, 4);  // source address (sums need not hold here)
    Refill(b, frame);
    s.List.RedirectFrame(AdapterMAC, s.Rules, 0, 1, b);
    benchmark::DoNotOptimize(b.Frame[0]);
  }
  state.SetItemsProcessed(state.iterations());
  TLockGuard<TContainerLock> guard(s.List.Cache());
  state.counters["cached"] = s.List.Cache().Count();
}
BENCHMARK(BM_RedirectNewClientsFullCache);

}  // namespace
