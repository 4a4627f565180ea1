// Frame codec cost per frame: the parse that every diverted frame goes through, and the
// rewrite that mapped frames get.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "Core.Frame.h"

namespace {

// Builds one IPv4 TCP frame and times ParseFrame reading it and UpdateFrame writing a changed port
// back into it. The frame is made once, outside the timed loops, with its checksum fields left
// zero. Running at 64 and 1514 bytes shows how far the cost depends on length.
std::unique_ptr<INTERMEDIATE_BUFFER> MakeTcpFrame(uint32_t length) {
  auto b = std::make_unique<INTERMEDIATE_BUFFER>();
  std::memset(b.get(), 0, sizeof *b);
  b->Direction = PACKET_FLAG_ON_RECEIVE;
  b->Length = length;
  uint8_t* f = b->Frame;
  f[12] = 0x08, f[13] = 0x00;
  uint8_t* ip = f + 14;
  ip[0] = 0x45;
  // The IP total length leaves out the 14-byte Ethernet header and is stored high byte first: 1514
  // gives 1500, bytes 0x05 and 0xDC.
  uint16_t total = static_cast<uint16_t>(length - 14);
  ip[2] = static_cast<uint8_t>(total >> 8), ip[3] = static_cast<uint8_t>(total);
  ip[8] = 64, ip[9] = 6;
  ip[12] = 10, ip[15] = 1, ip[16] = 10, ip[19] = 2;
  uint8_t* tcp = ip + 20;
  tcp[0] = 0xC3, tcp[1] = 0x50, tcp[2] = 0x01, tcp[3] = 0xBB, tcp[12] = 0x50, tcp[13] = 0x18;
  return b;
}

void BM_ParseFrame(benchmark::State& state) {
  auto b = MakeTcpFrame(static_cast<uint32_t>(state.range(0)));
  for (auto _ : state) {
    TFrameInfo info = ParseFrame(*b);
    benchmark::DoNotOptimize(info);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseFrame)->Arg(64)->Arg(1514);

void BM_UpdateFrame(benchmark::State& state) {
  auto b = MakeTcpFrame(static_cast<uint32_t>(state.range(0)));
  TFrameInfo info = ParseFrame(*b);
  for (auto _ : state) {
    // Alternates the port between 443 and 442, so every call has a real change to write.
    info.DstPort ^= 1;
    UpdateFrame(*b, info);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UpdateFrame)->Arg(64)->Arg(1514);

}  // namespace
