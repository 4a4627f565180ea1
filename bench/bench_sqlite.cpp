// The database's batch paths: many rows through one prepared statement in one transaction,
// as the usage and log flushes write them, and reading rows back by column name.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "Core.DB.h"

namespace {

// Times two uses of a TCoreDB: upserting 1000 hour rows per iteration, and scanning 1000 stream
// rows. Each benchmark builds its own TBenchDB, which seeds one rule and streams 1 to 1000 in a
// new temporary folder and deletes that folder at the end. The open query is state of the TCoreDB
// object, so both loops hold TDBLockGuard from OpenQuery through FreeQuery.
struct TBenchDB {
  std::string Folder;
  std::unique_ptr<TCoreDB> DB;
  TBenchDB() {
    char pattern[] = "/tmp/lm-bench-sqlite-XXXXXX";
    Folder = mkdtemp(pattern);
    DB = std::make_unique<TCoreDB>(Folder + "/Lumora.DB");
    DB->Open();
    TDBLockGuard lock(*DB);
    DB->ExecSQL(
        "INSERT INTO RULE (ID, NAME, POS, DIRECTION, PROTOCOL, RATE_TYPE, RATE_IN, RATE_OUT, MAPPING_PORT_TYPE, "
        "ADAPTER_ID, SRC_ADDR_TYPE, DST_ADDR_TYPE, SRC_PORT_TYPE, DST_PORT_TYPE, TRACKING, TIME_PENALTY_THRESHOLD, "
        "TIME_PENALTY_REDUCTION, SIZE_PENALTY_THRESHOLD, SIZE_PENALTY_REDUCTION, CONN_PENALTY_THRESHOLD, "
        "CONN_PENALTY_REDUCTION, MATCH_HWADDR_TYPE, MATCH_IPHEAD_TYPE) "
        "VALUES (1, 'R', 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)");
    DB->BeginTrans();
    DB->OpenQuery("INSERT INTO STREAM (ID, RULE_ID, ADDR_TYPE, ADDR_VALUE) VALUES (:ID, 1, 2, :ADDR)");
    for (int i = 1; i <= 1000; ++i) {
      DB->SetParamByNameAsInt("ID", i);
      // Splitting i by 256 keeps each octet in range and each address distinct: 1000 gives
      // 10.0.3.232.
      DB->SetParamByNameAsString("ADDR", "10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
      DB->Exec();
    }
    DB->FreeQuery();
    DB->CommitTrans();
  }
  ~TBenchDB() {
    // Members are destroyed only after this body, so without the reset the database would still be
    // open while its folder is removed.
    DB.reset();
    std::filesystem::remove_all(Folder);
  }
};

// One flush: an hour row per stream, written as an upsert.
void BM_UsageFlushBatch(benchmark::State& state) {
  TBenchDB b;
  TCoreDB& db = *b.DB;
  const TDateTime day = Date();
  int hour = 0;
  for (auto _ : state) {
    TDBLockGuard lock(db);
    db.BeginTrans();
    db.OpenQuery(
        "INSERT INTO HOUR_USAGE (STREAM_ID, DAY, HOUR, RECV_BYTES, SEND_BYTES) VALUES (:STREAM_ID, :DAY, :HOUR, "
        ":RECV_BYTES, :SEND_BYTES) ON CONFLICT(STREAM_ID, DAY, HOUR) DO UPDATE SET RECV_BYTES = RECV_BYTES + "
        "excluded.RECV_BYTES, SEND_BYTES = SEND_BYTES + excluded.SEND_BYTES");
    // DAY and HOUR are bound once per batch; the loop rebinds only the other three, relying on
    // bound values surviving Exec.
    db.SetParamByNameAsDate("DAY", day);
    // Iterations 1 to 24 insert new rows; from the 25th the hour wraps to 0 and the upsert adds to
    // existing rows, so the table stops growing at 24,000.
    db.SetParamByNameAsInt("HOUR", hour++ % 24);
    for (int i = 1; i <= 1000; ++i) {
      db.SetParamByNameAsInt64("STREAM_ID", i);
      db.SetParamByNameAsInt64("RECV_BYTES", 1500);
      db.SetParamByNameAsInt64("SEND_BYTES", 60);
      db.Exec();
    }
    db.FreeQuery();
    db.CommitTrans();
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_UsageFlushBatch)->Unit(benchmark::kMillisecond);

// Loading the streams: every row read by column name.
void BM_ReadRowsByName(benchmark::State& state) {
  TBenchDB b;
  TCoreDB& db = *b.DB;
  for (auto _ : state) {
    TDBLockGuard lock(db);
    db.OpenQuery("SELECT ID, RULE_ID, ADDR_TYPE, ADDR_VALUE FROM STREAM");
    int64_t sum = 0;
    while (db.Next()) {
      sum += db.GetFieldByNameAsInt64("ID") + db.GetFieldByNameAsInt("ADDR_TYPE");
      benchmark::DoNotOptimize(db.GetFieldByNameAsString("ADDR_VALUE"));
    }
    db.FreeQuery();
    benchmark::DoNotOptimize(sum);
  }
  // The 1000 is the number of streams the TBenchDB constructor inserts; change them together.
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ReadRowsByName)->Unit(benchmark::kMicrosecond);

}  // namespace
