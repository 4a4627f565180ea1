// The daily database maintenance on a database without expired rows: the dated deletions and
// the group clean-up, which runs with the group list's lock held. The group's single-address
// entries are all carried by streams, so every run finds the same rows.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "Core.DB.h"
#include "Core.Groups.h"
#include "Core.Maintenance.h"
#include "Core.Settings.h"

namespace {

std::string Address(int i) {
  return "10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255);
}

// state.range(0) streams, state.range(1) entries in one group with Cleanup set.
void BM_MaintenanceGroupCleanup(benchmark::State& state) {
  char pattern[] = "/tmp/lm-bench-maintenance-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  setenv("LM_ROOT", folder.c_str(), 1);
  {
    TCoreDB db(folder + "/Lumora.DB");
    db.Open();
    CoreDB = &db;
    const int streams = static_cast<int>(state.range(0)), entries = static_cast<int>(state.range(1));
    {
      TDBLockGuard lock(db);
      // The streams' rule need not exist for this.
      db.ExecSQL("PRAGMA foreign_keys = OFF");
      RunAtomically(db, [&] {
        db.ExecSQL("INSERT INTO ADDR_GROUP (ID, NAME, CLEANUP_ENABLED) VALUES (1, 'g', 1)");
        db.OpenQuery("INSERT INTO STREAM (RULE_ID, ADDR_TYPE, ADDR_VALUE) VALUES (1, 0, ?)");
        for (int i = 0; i < streams; ++i) {
          db.SetParamAsString(1, Address(i));
          db.Exec();
          db.Reset();
        }
        db.OpenQuery("INSERT INTO ADDR_GROUP_ENTRY (ADDR_TYPE, ADDR_VALUE, INVERTED, GROUP_ID) VALUES (2, ?, 0, 1)");
        for (int i = 0; i < entries; ++i) {
          db.SetParamAsString(1, Address(i * (streams / entries)));
          db.Exec();
          db.Reset();
        }
        db.FreeQuery();
      });
    }
    CoreGroupList.LoadAll();
    CoreSettings.DBKeepRecords = TDBKeepRecords::krOneMonth;
    for (auto _ : state) MaintainCoreDatabase();
    CoreGroupList.Clear();
    CoreDB = nullptr;
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_MaintenanceGroupCleanup)->Args({10000, 1000})->Args({200000, 2000})->Unit(benchmark::kMillisecond);

}  // namespace
