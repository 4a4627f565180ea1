// The static filter table and its flow cache on the packet path: a frame that passes the
// service's LAN rules without a match (every rule walked), and a frame of a cached flow.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "FilterTable.h"
#include "FlowCache.h"

namespace {

// One pass rule per LAN range, as the service installs them: any adapter, both directions,
// source and destination each a range.
FilterRule LanRule(uint8_t first) {
  FilterRule r;
  std::memset(&r, 0, sizeof r);
  r.DirectionFlags = FILTER_DIRECTION_OUT | FILTER_DIRECTION_IN;
  r.Action = FILTER_ACTION_PASS;
  r.ValidLayers = FILTER_LAYER_NETWORK;
  r.NetworkType = FILTER_NETWORK_IPV4;
  r.NetworkValidFields = FILTER_NETWORK_SRC_ADDR | FILTER_NETWORK_DST_ADDR;
  r.IPv4.SourceForm = r.IPv4.DestinationForm = FILTER_ADDRESS_RANGE;
  const uint8_t from[4] = {first, 0, 0, 0}, to[4] = {first, 255, 255, 255};
  std::memcpy(r.IPv4.SourceAddress, from, 4), std::memcpy(r.IPv4.SourceMask, to, 4);
  std::memcpy(r.IPv4.DestinationAddress, from, 4), std::memcpy(r.IPv4.DestinationMask, to, 4);
  return r;
}

void SetLanTable(uint32_t count) {
  std::vector<uint8_t> table(FilterTableSize(count));
  std::memcpy(table.data(), &count, 4);
  for (uint32_t i = 0; i < count; ++i) {
    FilterRule r = LanRule(uint8_t(10 + i));
    std::memcpy(table.data() + FilterTableSize(i), &r, sizeof r);
  }
  SetFilterTable(table.data(), uint32_t(table.size()));
}

// A TCP segment from 192.0.2.1:port to 198.51.100.7:443.
std::unique_ptr<INTERMEDIATE_BUFFER> Segment(uint16_t port) {
  auto b = std::make_unique<INTERMEDIATE_BUFFER>();
  std::memset(b.get(), 0, sizeof *b);
  const uint8_t frame[54] = {2, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 2, 0x08, 0x00,
                             0x45, 0, 0, 40, 0, 1, 0x40, 0, 64, 6, 0, 0, 192, 0, 2, 1, 198, 51, 100, 7,
                             uint8_t(port >> 8), uint8_t(port), 1, 187, 0, 0, 0, 0, 0, 0, 0, 0, 0x50, 0x10};
  std::memcpy(b->Frame, frame, sizeof frame);
  b->Length = 54;
  b->Direction = PACKET_FLAG_ON_SEND;
  return b;
}

void EvaluateWithoutMatch(benchmark::State& state) {
  CreateFilterTable();
  SetLanTable(uint32_t(state.range(0)));
  auto b = Segment(40000);
  for (auto _ : state) benchmark::DoNotOptimize(ClassifyPacket(uint64_t(1), b.get()));
  DestroyFilterTable();
}
BENCHMARK(EvaluateWithoutMatch)->Arg(1)->Arg(16)->Arg(64);

void CachedFlow(benchmark::State& state) {
  CreateFilterTable();
  SetLanTable(16);
  SetFlowCache(1);
  std::vector<std::unique_ptr<INTERMEDIATE_BUFFER>> flows;
  for (int64_t i = 0; i < state.range(0); ++i) {
    flows.push_back(Segment(uint16_t(1024 + i)));
    ClassifyPacket(uint64_t(1), flows.back().get());
  }
  size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ClassifyPacket(uint64_t(1), flows[next].get()));
    next = next + 1 == flows.size() ? 0 : next + 1;
  }
  DestroyFilterTable();
}
BENCHMARK(CachedFlow)->Arg(1)->Arg(1000)->Arg(20000);

}  // namespace
