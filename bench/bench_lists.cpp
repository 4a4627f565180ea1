// The ID lookup of the configuration lists, which every edit command and the engine's
// references between lists use, and the cost of queuing a log entry on a busy path.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "Common.Types.Lists.h"
#include "Core.Logger.h"

namespace {

class TBenchItem : public TManagedItem {
  LM_REMOTABLE(TBenchItem, TManagedItem)

 private:
  static void PublishProperties(TPropertyBuilder<TBenchItem>&) {}
};

void BM_ManagedListGetByID(benchmark::State& state) {
  const auto count = static_cast<uint32_t>(state.range(0));
  TManagedList<TBenchItem> list;
  for (uint32_t id = 1; id <= count; ++id) {
    auto item = std::make_unique<TBenchItem>();
    item->SetID(id * 3);
    list.Add(std::move(item));
  }
  uint32_t id = 0;
  for (auto _ : state) {
    id = id % count + 1;
    benchmark::DoNotOptimize(list.GetByID(id * 3));
  }
}
BENCHMARK(BM_ManagedListGetByID)->Arg(5)->Arg(6)->Arg(100)->Arg(10000);

// Log only queues; a fresh logger every 4096 entries keeps the queue at the size that one
// second of a busy service leaves for the flush.
void BM_LoggerLog(benchmark::State& state) {
  auto logger = std::make_unique<TCoreLogger>();
  int64_t n = 0;
  for (auto _ : state) {
    logger->LogInfo("Stream 10.0.0.1 of rule LAN changed its rate");
    if (++n % 4096 == 0) {
      state.PauseTiming();
      // Without a database the final flush fails and the entries are freed with the logger.
      logger = std::make_unique<TCoreLogger>();
      state.ResumeTiming();
    }
  }
}
BENCHMARK(BM_LoggerLog);

}  // namespace
