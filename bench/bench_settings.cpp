// The settings store's paths: what the packet path reads per frame (the active inspection
// protocols), a notice's body filled, and the whole settings table saved and loaded.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "Core.DB.h"
#include "Core.Notifications.h"
#include "Core.Settings.h"

namespace {

void BM_ActiveDPIProtocolsCopy(benchmark::State& state) {
  static TCoreSettings settings;
  if (state.thread_index() == 0) {
    settings.SetActiveDPIMaskSource([] { return 0x200u | 0x010u; });
    settings.UpdateActiveDPIProtocols();
  }
  for (auto _ : state) benchmark::DoNotOptimize(settings.ActiveDPIProtocols());
}
BENCHMARK(BM_ActiveDPIProtocolsCopy)->Threads(1)->Threads(4);

void BM_IsActiveDPIProtocol(benchmark::State& state) {
  TCoreSettings settings;
  settings.SetActiveDPIMaskSource([] { return 0x200u; });
  settings.UpdateActiveDPIProtocols();
  int id = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(settings.IsActiveDPIProtocol(id));
    id = (id + 37) & 255;
  }
}
BENCHMARK(BM_IsActiveDPIProtocol);

// Readers while the timer job republishes the set as fast as it can (it runs once a second).
void BM_ActiveDPIProtocolsCopyUnderUpdates(benchmark::State& state) {
  TCoreSettings settings;
  std::atomic<uint32_t> mask{1};
  settings.SetActiveDPIMaskSource([&] { return mask.load(); });
  std::atomic<bool> done{false};
  std::thread writer([&] {
    while (!done) {
      mask = mask == 1 ? 0x200 : 1;
      settings.UpdateActiveDPIProtocols();
    }
  });
  for (auto _ : state) benchmark::DoNotOptimize(settings.ActiveDPIProtocols());
  done = true;
  writer.join();
}
BENCHMARK(BM_ActiveDPIProtocolsCopyUnderUpdates);

void BM_FillRateNotice(benchmark::State& state) {
  const std::string body =
      "Hello,\r\n\r\nthe rate of {RULE_NAME} for {STREAM_ADDR} changed from {OLD_RATE} to {NEW_RATE}.\r\n"
      "You have used {QUOTA_USED} of your quota of {QUOTA_TOTAL}; {QUOTA_LEFT} is left.\r\n"
      "Your usage: http://{WEBINFO_HOST}/{WEBINFO_PATH}\r\n\r\n{Regards}, the {network} team\r\n";
  TRateNoticeValues values;
  values.OldRate = "1.00 MB/s";
  values.NewRate = "128 kB/s";
  values.QuotaTotal = "10.0 GB";
  values.UsedShare = 0.8125;
  values.WebInfoHost = "gateway";
  values.RuleName = "Office";
  values.StreamAddr = "192.168.1.20";
  for (auto _ : state) benchmark::DoNotOptimize(FillRateNotice(body, values));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_FillRateNotice);

// A save (one transaction, passwords encrypted) and a load of every key with 100 LAN ranges.
void BM_SettingsSaveLoad(benchmark::State& state) {
  char pattern[] = "/tmp/lm-bench-settings-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  setenv("LM_ROOT", folder.c_str(), 1);
  TCoreDB db(folder + "/Lumora.DB");
  db.Open();
  CoreDB = &db;
  TCoreSettings settings;
  settings.UserPassword = "user";
  settings.LimitedPassword = "limited";
  settings.Email.AuthPass = "mail";
  for (int i = 0; i < 100; ++i)
    settings.FilterList.AddUnique("10." + std::to_string(i) + ".0.0-10." + std::to_string(i) + ".255.255");
  TLockGuard<TCoreSettings> lock(settings);
  for (auto _ : state) {
    settings.Save();
    settings.Load();
  }
  CoreDB = nullptr;
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_SettingsSaveLoad)->Unit(benchmark::kMillisecond);

}  // namespace
