// Costs of the waits that the packet, sender and dequeue threads make per batch: a signal
// and its wait on one thread, a wake-up of another thread, and a posted message.
#include <benchmark/benchmark.h>

#include <unistd.h>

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

// The watch thread's wait: an event, two descriptors and the stop event, in one poll.
static void BM_WaitAnyObjectWithDescriptors(benchmark::State& state) {
  TEvent list, stop;
  int v4[2], v6[2];
  if (pipe(v4) != 0 || pipe(v6) != 0) return state.SkipWithError("pipe");
  for (auto _ : state) {
    list.SetEvent();
    benchmark::DoNotOptimize(
        WaitAnyObject({&list, TWaitObject::Readable(v4[0]), TWaitObject::Readable(v6[0]), &stop}, INFINITE));
  }
  for (int fd : {v4[0], v4[1], v6[0], v6[1]}) close(fd);
}
BENCHMARK(BM_WaitAnyObjectWithDescriptors);
