// The per-frame cost of the packet path: ProcessFrame on one thread (parse, restore check,
// FindRule over 50 rules with the frame's rule last, charging against the stream's bucket, the
// mapping check and the copy into a sender queue), for frames of 100 and 1514 bytes; beside it
// the charging step alone and a dequeue run releasing 1000 queued frames.
#include <benchmark/benchmark.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "../tests/engine/RuleTestUtil.h"
#include "../tests/engine/ShapingFrames.h"
#include "Core.Dequeue.h"
#include "Core.Main.h"
#include "Core.Rule.Charge.h"
#include "Core.Rule.h"
#include "Core.Sender.h"
#include "Core.Settings.h"
#include "Core.Thread.h"
#include "Core.Timer.Tick.h"
#include "orvapi.h"

namespace {

constexpr uint64_t Handle = 0x5151;

// 49 rules for TCP to other ports, then the frames' rule at (nearly) 2 GB/s.
void FillRules(TCoreRuleList& list) {
  TLockGuard<TContainerLock> guard(list);
  for (int i = 1; i <= 50; ++i) {
    auto r = TestRule(uint32_t(i), INT32_MAX, INT32_MAX);
    r->Protocol = TRuleProtocol::rpIPv4TCP;
    r->DstPort.SetPortType(TRulePortType::ptSpecific);
    r->DstPort.SetAsString(std::to_string(i == 50 ? 443 : 1000 + i));
    list.Add(std::move(r));
  }
}

TShapingFrame BenchFrame(uint32_t length) {
  TShapingFrame f;
  f.Protocol = 6, f.DstPort = 443, f.Length = length;
  return f;
}

// A driver in this process that takes every batch after 20 microseconds, as a driver call
// takes its time: the sender threads wait in it rather than spin on their queues' locks.
void* OpenDevice(const char*) {
  static int device;
  return &device;
}
void CloseDevice(void*) {}
int32_t TakeBatch(void*, uint32_t, const void*, uint32_t, void*, uint32_t, uint32_t* returned) {
  std::this_thread::sleep_for(std::chrono::microseconds(20));
  if (returned) *returned = 0;
  return 0;
}
const TOrvDeviceOps BenchDevice{&OpenDevice, &CloseDevice, &TakeBatch};

// The rule list, its engine-wide pointer and a sender pair for the benchmark's driver: the
// measured thread copies into the sender queue as the packet threads do.
struct TPath {
  explicit TPath(bool sender = true) {
    // Nobody has watched live usage for long: no connection tracking.
    SetCoreTimerTick(100000);
    OrvSetLocalDevice(&BenchDevice);
    Core::Main::DriverHandle = OpenFilterDriver("BENCH");
    CoreSettings.SetMaxQueueSize(500);
    CoreSettings.SetDontQueueACK(true);
    FillRules(List);
    CoreRuleList = &List;
    if (sender) CoreFrameSender.AddAdapter(Handle);
  }
  ~TPath() {
    CoreFrameSender.RemoveAll();
    CloseFilterDriver(Core::Main::DriverHandle.exchange(nullptr));
    OrvSetLocalDevice(nullptr);
    CoreRuleList = nullptr;
  }
  // Fills the buckets of every stream of the last rule; with empty set, first empties its
  // queues (of the frame that made the stream, before any tokens).
  void Refill(bool empty = false) {
    TLockGuard<TContainerLock> guard(List);
    for (TCoreRuleStreamItem* s : List.Items(49)->Streams().All()) {
      if (empty) s->InQueue().Clear(), s->OutQueue().Clear();
      s->AddTokens(1000);
    }
  }
  TCoreRuleList List;
};

// Arguments: the frame length, and whether the adapter has a sender pair (without one the
// passed frame is dropped where it would be copied into the sender queue).
void BM_ProcessFrame(benchmark::State& state) {
  TPath path(state.range(1) != 0);
  const INTERMEDIATE_BUFFER original = BenchFrame(uint32_t(state.range(0))).Buffer();
  INTERMEDIATE_BUFFER buffer = original;
  const THWAddr mac = HWAddrFromStr("02:00:00:00:00:01");
  ProcessFrame(Handle, 7, mac, buffer, false);
  path.Refill(true);
  uint32_t n = 0;
  for (auto _ : state) {
    buffer.Length = original.Length;
    ProcessFrame(Handle, 7, mac, buffer, false);
    // A full bucket holds more than a thousand frames of any size here.
    if (++n % 1000 == 0) path.Refill();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
  TLockGuard<TContainerLock> guard(path.List);
  const TCoreRuleStreamItem& s = *path.List.Items(49)->Streams().All()[0];
  state.counters["passed"] = double(s.RecvBytes) / double(state.range(0)) / double(state.iterations());
}
BENCHMARK(BM_ProcessFrame)->Args({100, 1})->Args({1514, 1})->Args({1514, 0});

// The charging step alone, the lock taken per frame as the packet path takes it.
void BM_ChargeFrame(benchmark::State& state) {
  TPath path;
  const INTERMEDIATE_BUFFER buffer = BenchFrame(1514).Buffer();
  TFrameInfo info = ParseFrame(buffer);
  info.AdapterID = 7;
  TCoreRuleStreamItem* stream = nullptr;
  {
    TLockGuard<TContainerLock> guard(path.List);
    path.List.FindRule(info, buffer, stream);
  }
  const TFrameRoute route{Handle, 7, ZeroHWAddr, false};
  uint32_t n = 0;
  for (auto _ : state) {
    TLockGuard<TContainerLock> guard(path.List);
    TFrameInspection inspection;
    benchmark::DoNotOptimize(ChargeFrame(*stream, info, buffer, route, 49, inspection));
    if (++n % 1000 == 0) stream->AddTokens(1000);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChargeFrame);

// A dequeue run releasing 1000 queued full-size frames of one stream into a sender queue.
void BM_DequeueAll(benchmark::State& state) {
  TPath path;
  TThreadPtr<TDequeueThread> dequeue(new TDequeueThread);
  TShapingFrame f = BenchFrame(1514);
  TCoreRuleQueueItem item{};
  item.Buffer = f.Buffer();
  item.AdapterHandle = Handle;
  item.AdapterID = 7;
  item.Factor = 1.0;
  item.RuleIndex = 49;
  TFrameInfo info = ParseFrame(item.Buffer);
  info.AdapterID = 7;
  TCoreRuleStreamItem* stream = nullptr;
  {
    TLockGuard<TContainerLock> guard(path.List);
    path.List.FindRule(info, item.Buffer, stream);
  }
  for (auto _ : state) {
    state.PauseTiming();
    {
      TLockGuard<TContainerLock> guard(path.List);
      for (int i = 0; i < 1000; ++i) stream->InQueue().Enqueue(item);
      stream->AddTokens(1000);
    }
    state.ResumeTiming();
    dequeue->DequeueAll();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 1000);
}
BENCHMARK(BM_DequeueAll);

}  // namespace
