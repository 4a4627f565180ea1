// Lookups and insertions of the keyed containers and the cache on the sizes the packet path
// sees, and the record queue that carries driver buffers to the sender threads.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "AssocList.h"
#include "Core.Types.h"
#include "DriverRecords.h"

namespace {

// Fills each container with known keys and then times one operation in a loop, stepping through
// those keys and wrapping at the end. The dictionary and both cache cases draw their keys from
// RandomKeys, the list uses multiples of 7, and the queue moves copies of a single zeroed record.
// The purge case alone rebuilds its container in every iteration, with timing paused, and relies
// on the fixed lifetime of TBenchItem to decide what has expired.
class TBenchItem : public TCoreGenericCacheItem {
 public:
  uint32_t GetLifetime() const override { return 30; }
};

// The fixed seed yields the same keys on every run, which keeps results comparable. Duplicates are
// not filtered out.
std::vector<uint32_t> RandomKeys(std::size_t count) {
  std::mt19937 random(1);
  std::vector<uint32_t> keys(count);
  for (auto& key : keys) key = static_cast<uint32_t>(random());
  return keys;
}

void BM_FastDictionaryFind(benchmark::State& state) {
  const auto keys = RandomKeys(static_cast<std::size_t>(state.range(0)));
  TFastDictionary<uint32_t, uint64_t> dict;
  for (uint32_t key : keys) dict.SetItem(key, key);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dict.GetItem(keys[i]));
    if (++i == keys.size()) i = 0;
  }
}
BENCHMARK(BM_FastDictionaryFind)->Arg(16)->Arg(1024)->Arg(65536);

void BM_AssocListIndexOfSmall(benchmark::State& state) {
  TAssocList<uint32_t, void*> list;
  for (uint32_t key = 0; key < static_cast<uint32_t>(state.range(0)); ++key) list.Add(key * 7, nullptr);
  uint32_t key = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(list.IndexOf(key));
    // Visits the stored keys in insertion order, so every lookup is a hit. With 5 entries the key
    // runs 0, 7, 14, 21, 28, and then 35 % 35 brings it back to 0.
    key = (key + 7) % (static_cast<uint32_t>(state.range(0)) * 7);
  }
}
BENCHMARK(BM_AssocListIndexOfSmall)->Arg(5)->Arg(6)->Arg(32);

// A hit on a warm cache, the per-frame case: lock, find, touch, unlock.
void BM_CacheGetOrCreateHit(benchmark::State& state) {
  const auto keys = RandomKeys(static_cast<std::size_t>(state.range(0)));
  TCoreGenericAssocCache<uint32_t, TBenchItem> cache;
  for (uint32_t key : keys) cache.GetOrCreate(key);
  std::size_t i = 0;
  for (auto _ : state) {
    cache.Lock();
    cache.GetOrCreate(keys[i])->Touch();
    cache.Unlock();
    if (++i == keys.size()) i = 0;
  }
}
BENCHMARK(BM_CacheGetOrCreateHit)->Arg(1024)->Arg(65536);

// Purge of a cache in which every other entry has expired.
void BM_CachePurgeHalf(benchmark::State& state) {
  const auto keys = RandomKeys(static_cast<std::size_t>(state.range(0)));
  std::unique_ptr<TCoreGenericAssocCache<uint32_t, TBenchItem>> cache;
  for (auto _ : state) {
    state.PauseTiming();
    // Assigning the new cache destroys the one from the previous iteration, which therefore has to
    // happen while timing is paused.
    cache = std::make_unique<TCoreGenericAssocCache<uint32_t, TBenchItem>>();
    SetCoreTimerTick(0);
    for (uint32_t key : keys) cache->GetOrCreate(key);
    // Entries are created at tick 0 and every second one is touched at tick 40. With a lifetime of
    // 30 the untouched ones are 40 ticks old and expired, while the touched ones are fresh.
    SetCoreTimerTick(40);
    for (int k = 0; k < cache->Count(); k += 2) cache->Values(k)->Touch();
    state.ResumeTiming();
    cache->Purge();
  }
}
BENCHMARK(BM_CachePurgeHalf)->Arg(65536);

void BM_RecordQueueBatch(benchmark::State& state) {
  TLockableGenericQueue<INTERMEDIATE_BUFFER> queue;
  static INTERMEDIATE_BUFFER record{}, out{};
  for (auto _ : state) {
    for (int i = 0; i < 256; ++i) queue.Enqueue(record);
    // Takes out exactly what was put in, so the queue is empty again when the next iteration
    // starts and never holds more than 256 records.
    for (int i = 0; i < 256; ++i) out = queue.Dequeue();
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * 256);
}
BENCHMARK(BM_RecordQueueBatch);

}  // namespace
