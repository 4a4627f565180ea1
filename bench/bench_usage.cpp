// The periodic duties of a per-address rule whose streams all counted bytes: the usage flush
// and the quota evaluation of such a rule on a per-day quota (each holds the rule list's lock,
// and so every frame, only while it works on the streams in memory, not while it reads or
// writes the database), and what a frame waits meanwhile; and the live usage while new peers
// arrive. Each works on a database file in a
// folder of its own.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "../tests/engine/RuleTestUtil.h"
#include "Core.DB.h"
#include "Core.QuotaBoosts.h"
#include "Core.Quotas.h"
#include "Core.Rule.Usage.h"
#include "Core.Rule.h"

namespace {

// A rule with count peer streams, stored in a fresh database.
class TUsageBench {
 public:
  TUsageBench(int count, bool quota) {
    char folder[] = "/tmp/lm-bench-usage-XXXXXX";
    FFolder = mkdtemp(folder);
    FDB = std::make_unique<TCoreDB>(FFolder + "/Lumora.DB");
    FDB->Open();
    CoreDB = FDB.get();
    auto rule = TestRule(0);
    rule->SetName("bench");
    rule->Tracking = TRuleTracking::rtSrcIPAddr;
    if (quota) {
      auto q = std::make_unique<TCoreQuotaItem>();
      q->SetName("daily");
      q->InitialRate.SetIn(100000);
      q->InitialRate.SetOut(100000);
      q->ReducedRate.SetIn(1000);
      q->ReducedRate.SetOut(1000);
      q->Threshold.SetIn(100);
      q->Threshold.SetOut(100);
      q->Period = TQuotaPeriod::qpPerDay;
      rule->RateType = TRuleRateType::rtQuota;
      rule->QuotaID = CoreQuotaList.LockedAddItem(std::move(q))->ID();
    }
    Rule = List.LockedAddItem(std::move(rule));
    {
      // The list's token timer walks the streams under the lock.
      TLockGuard<TContainerLock> guard(List);
      for (int i = 0; i < count; ++i) Rule->GetStream(Peer(static_cast<uint32_t>(i)));
    }
    FNextPeer = static_cast<uint32_t>(count);
    // The first flush stores the streams' rows, in one transaction.
    List.FlushUsage();
  }

  ~TUsageBench() {
    {
      TLockGuard<TContainerLock> guard(List);
      List.Clear();
    }
    CoreQuotaList.Clear();
    CoreDB = nullptr;
    FDB.reset();
    std::filesystem::remove_all(FFolder);
  }

  void Count() {
    TLockGuard<TContainerLock> guard(List);
    for (TCoreRuleStreamItem* stream : Rule->Streams().All()) {
      stream->AddRecvBytes(1500);
      stream->AddSendBytes(60);
    }
  }

  // count peers not seen before, each with a frame in the last second and no row yet.
  void AddActivePeers(int count) {
    TLockGuard<TContainerLock> guard(List);
    for (int i = 0; i < count; ++i) {
      TCoreRuleStreamItem* stream = Rule->GetStream(Peer(FNextPeer++));
      stream->CoreRecvSamples().Tick();
      stream->AddRecvBytes(1500);
      stream->CoreRecvSamples().Tick();
    }
  }

  TCoreRuleList List;
  TCoreRuleItem* Rule = nullptr;

 private:
  // A received frame of peer 10.x.y.z, number i.
  static TFrameInfo Peer(uint32_t i) {
    TFrameInfo f{};
    f.Flags.Include(TFrameFlag::ffIP);
    f.Direction = 2;
    f.SrcAddr = MakeIPv4Addr(__builtin_bswap32(0x0A000000u | i));
    f.DstAddr = StrToIPAddr("192.168.1.1");
    return f;
  }

  uint32_t FNextPeer = 0;
  std::string FFolder;
  std::unique_ptr<TCoreDB> FDB;
};

// One flush of every stream's bytes, on a day that already has their hour rows.
void BM_FlushUsage(benchmark::State& state) {
  TUsageBench bench(static_cast<int>(state.range(0)), false);
  for (auto _ : state) {
    state.PauseTiming();
    bench.Count();
    state.ResumeTiming();
    bench.List.FlushUsage();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FlushUsage)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The live usage as a console polls it while peers arrive: 10 new busy streams before each
// answer, which stores them first (their rows alone, no counts) so that each row carries its
// stream's ID; beside count streams that have rows. A whole usage flush of every stream
// before each answer would cost BM_FlushUsage of as many streams.
void BM_LiveUsageWithNewStreams(benchmark::State& state) {
  TUsageBench bench(static_cast<int>(state.range(0)), false);
  for (auto _ : state) {
    state.PauseTiming();
    bench.AddActivePeers(10);
    state.ResumeTiming();
    TCoreLiveUsageList list;
    int64_t in = 0, out = 0;
    bench.List.GetLiveUsage(list, in, out);
    benchmark::DoNotOptimize(list.Count());
  }
}
BENCHMARK(BM_LiveUsageWithNewStreams)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// What a frame waits for the rule list's lock while job runs again and again (after each
// Count): max_wait_us is the longest wait seen, runs the runs of the job.
template <class Job>
void FrameWaitWhile(benchmark::State& state, TUsageBench& bench, Job job) {
  TCoreRuleStreamItem* stream = bench.Rule->Streams().All().front();
  std::atomic<bool> stop{false};
  std::atomic<int> runs{0};
  std::thread worker([&] {
    while (!stop) {
      bench.Count();
      job();
      ++runs;
    }
  });
  int64_t longest = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    {
      TLockGuard<TContainerLock> guard(bench.List);
      stream->AddRecvBytes(60);
    }
    longest = std::max<int64_t>(longest, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             std::chrono::steady_clock::now() - start)
                                             .count());
  }
  stop = true;
  worker.join();
  state.counters["max_wait_us"] = double(longest) / 1000;
  state.counters["runs"] = runs.load();
}

// While flushes of every stream's bytes run one after another: a flush holds the lock only to
// take and to settle the counts, not while it writes.
void BM_FrameWhileFlushing(benchmark::State& state) {
  TUsageBench bench(static_cast<int>(state.range(0)), false);
  FrameWaitWhile(state, bench, [&] { bench.List.FlushUsageNow(); });
}
BENCHMARK(BM_FrameWhileFlushing)->Arg(1000)->Arg(10000)->MinTime(3)->UseRealTime();

// While quota evaluations of every stream run one after another: an evaluation holds the lock
// to note the streams and to set their rates, not while it reads the stored usage.
void BM_FrameWhileEvaluatingQuotas(benchmark::State& state) {
  TUsageBench bench(static_cast<int>(state.range(0)), true);
  bench.Count();
  bench.List.FlushUsage();
  FrameWaitWhile(state, bench, [&] { bench.List.UpdateQuotas(false); });
}
BENCHMARK(BM_FrameWhileEvaluatingQuotas)->Arg(1000)->Arg(10000)->MinTime(3)->UseRealTime();

// One quota evaluation of every stream against today's stored usage, without notices.
void BM_UpdateQuotas(benchmark::State& state) {
  TUsageBench bench(static_cast<int>(state.range(0)), true);
  bench.Count();
  bench.List.FlushUsage();
  for (auto _ : state) bench.List.UpdateQuotas(false);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UpdateQuotas)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
