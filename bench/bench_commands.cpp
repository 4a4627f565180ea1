// Costs of the command server: one command served in this process (login, envelope, dispatch,
// answer) and over loopback HTTP, and the load of 100 consoles sending commands at once for
// 30 s (LM_BENCH_LOAD_SECONDS changes the time), reported with its errors, latencies and the
// process's memory before and after.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "AdminClient.h"
#include "Base64.h"
#include "Core.Main.CommandServer.h"
#include "Core.Settings.h"

namespace {

constexpr const char* Password = "Bench-Pw-1";
// The cheap command of the load test, until the rule commands exist.
constexpr TXMLCommand LoadCommand = TXMLCommand::XmlGetSettings;

void SetPassword() {
  TLockGuard<TCoreSettings> lock(CoreSettings);
  CoreSettings.UserPassword = Password;
}

// Resident memory of this process in KiB.
long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

}  // namespace

static void BM_CommandInProcess(benchmark::State& state) {
  SetPassword();
  TCoreHttpCommandServer server;
  TCoreHttpRawRequest raw;
  raw.Method = "POST";
  raw.URI = "/";
  raw.Authorization = "Basic " + EncodeBase64(std::string("admin:") + Password);
  raw.Body = TAdminClient::Envelope(LoadCommand);
  if (state.range(0) != 0) raw.AcceptEncoding = "gzip";
  for (auto _ : state) {
    TCoreHttpRawResponse answer = server.ServeRequest(raw);
    if (answer.Status != 200) state.SkipWithError("not 200");
    benchmark::DoNotOptimize(answer);
  }
  state.SetItemsProcessed(state.iterations());
}
// Plain, and with a gzip answer.
BENCHMARK(BM_CommandInProcess)->Arg(0)->Arg(1);

static void BM_CommandOverHttp(benchmark::State& state) {
  SetPassword();
  TCoreHttpCommandServer server;
  server.SetPort(0);
  server.Start();
  TAdminClient admin(server.GetBoundPorts().at(0), "admin", Password);
  admin.SetAcceptGzip(state.range(0) != 0);
  for (auto _ : state) {
    if (!admin.Call(LoadCommand).Ok()) state.SkipWithError("command failed");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CommandOverHttp)->Arg(0)->Arg(1)->UseRealTime();

// 100 clients, each on its own kept-alive connection, as fast as the server answers.
static void BM_Load100Clients(benchmark::State& state) {
  SetPassword();
  curl_global_init(CURL_GLOBAL_ALL);
  const char* env = std::getenv("LM_BENCH_LOAD_SECONDS");
  const int seconds = env != nullptr ? std::max(1, std::atoi(env)) : 30;
  constexpr int Clients = 100;
  TCoreHttpCommandServer server;
  server.SetPort(0);
  server.Start();
  const uint16_t port = server.GetBoundPorts().at(0);

  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::atomic<long> errors{0};
    std::vector<std::vector<float>> latencies(Clients);
    std::vector<std::thread> threads;
    long rssWarm = 0;
    const auto begin = std::chrono::steady_clock::now();
    for (int i = 0; i < Clients; ++i) {
      threads.emplace_back([&, i] {
        TAdminClient admin(port, "admin", Password);
        latencies[i].reserve(1 << 16);
        while (!stop.load(std::memory_order_relaxed)) {
          const auto t0 = std::chrono::steady_clock::now();
          const bool ok = admin.Call(LoadCommand).Ok();
          const auto t1 = std::chrono::steady_clock::now();
          if (!ok) ++errors;
          latencies[i].push_back(std::chrono::duration<float, std::milli>(t1 - t0).count());
        }
      });
    }
    // Memory once every connection is up and warm, and at the end.
    std::this_thread::sleep_for(std::chrono::seconds(std::min(seconds, 3)));
    rssWarm = ResidentKiB();
    std::this_thread::sleep_until(begin + std::chrono::seconds(seconds));
    const long rssEnd = ResidentKiB();
    stop = true;
    for (auto& t : threads) t.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();

    std::vector<float> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    auto at = [&](double q) { return all.empty() ? 0.0 : double(all[std::min(all.size() - 1, size_t(q * all.size()))]); };
    state.counters["requests"] = double(all.size());
    state.counters["requests_per_s"] = double(all.size()) / elapsed;
    state.counters["errors"] = double(errors.load());
    state.counters["p50_ms"] = at(0.5);
    state.counters["p99_ms"] = at(0.99);
    state.counters["max_ms"] = all.empty() ? 0.0 : double(all.back());
    state.counters["rss_warm_MiB"] = rssWarm / 1024.0;
    state.counters["rss_end_MiB"] = rssEnd / 1024.0;
  }
}
BENCHMARK(BM_Load100Clients)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
