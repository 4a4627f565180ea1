// Costs of the waits that the packet, sender and dequeue threads make per batch: a signal
// and its wait on one thread, a wake-up of another thread, and a posted message.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "Events.h"
#include "Messages.h"

static void BM_SetAndWaitAny(benchmark::State& state) {
  TEvent work, stop;
  for (auto _ : state) {
    work.SetEvent();
    benchmark::DoNotOptimize(WaitAny({&work, &stop}, INFINITE));
  }
}
BENCHMARK(BM_SetAndWaitAny);

// Round trip: this thread signals a waiting worker, which signals back.
static void BM_WakeAnotherThread(benchmark::State& state) {
  TEvent ping, pong, stop;
  std::thread worker([&] {
    while (WaitAny({&ping, &stop}, INFINITE) == WAIT_OBJECT_0) pong.SetEvent();
  });
  for (auto _ : state) {
    ping.SetEvent();
    pong.WaitFor(INFINITE);
  }
  stop.SetEvent();
  worker.join();
}
BENCHMARK(BM_WakeAnotherThread)->UseRealTime();

static void BM_PostAndPeekMessage(benchmark::State& state) {
  CreateMessageQueue();
  const TThreadID self = GetCurrentThreadId();
  TMessage msg;
  for (auto _ : state) {
    PostThreadMessage(self, WM_USER + 1);
    benchmark::DoNotOptimize(MsgWaitAny({}, INFINITE));
    PeekMessage(msg, true);
  }
}
BENCHMARK(BM_PostAndPeekMessage);
