// Helpers of the database tests: a clean folder per test under $LM_ROOT, query results as
// text rows, and checks of raised texts.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "General.SQLiteDB.h"

// $LM_ROOT/db-tests/<suite>.<test>, empty.
inline std::string TestFolder() {
  const char* root = std::getenv("LM_ROOT");
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string dir = std::string(root != nullptr ? root : "/tmp") + "/db-tests/" + info->test_suite_name() + "." +
                    info->name();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every row of a query, its columns joined by '|' (NULL shows as "~"). The caller holds the lock.
inline std::vector<std::string> Rows(TSQLiteDB& db, const std::string& sql) {
  std::vector<std::string> rows;
  db.OpenQuery(sql);
  size_t count = db.Columns().size();
  while (db.Next()) {
    std::string row;
    for (size_t i = 0; i < count; ++i) {
      if (i != 0) row += '|';
      int c = static_cast<int>(i);
      row += db.GetFieldIsNull(c) ? "~" : db.GetFieldAsString(c);
    }
    rows.push_back(row);
  }
  db.FreeQuery();
  return rows;
}

inline std::string Cell(TSQLiteDB& db, const std::string& sql) {
  std::vector<std::string> rows = Rows(db, sql);
  return rows.empty() ? "" : rows[0];
}

// The text that Action raises as an exception of type E, or a failure when it raises nothing.
template <class E>
std::string RaisedText(const std::function<void()>& action) {
  try {
    action();
  } catch (const E& e) {
    return e.what();
  }
  ADD_FAILURE() << "nothing raised";
  return "";
}

// Another connection that holds a database exclusively, as another program may: every other
// connection waits for it (or fails busy) until it lets go: on Release, after the delay given
// to ReleaseAfter, or at its end.
class TDatabaseHolder {
 public:
  explicit TDatabaseHolder(const std::string& fileName) {
    EXPECT_EQ(sqlite3_open(fileName.c_str(), &FDB), SQLITE_OK);
    // A writer inside a transaction at that moment is waited for.
    sqlite3_busy_timeout(FDB, 10000);
    FHeld = sqlite3_exec(FDB, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    EXPECT_TRUE(FHeld) << sqlite3_errmsg(FDB);
  }
  ~TDatabaseHolder() {
    if (FReleaser.joinable()) FReleaser.join();
    Release();
    sqlite3_close(FDB);
  }
  TDatabaseHolder(const TDatabaseHolder&) = delete;
  TDatabaseHolder& operator=(const TDatabaseHolder&) = delete;

  void Release() {
    std::lock_guard<std::mutex> guard(FLock);
    if (FHeld) {
      EXPECT_EQ(sqlite3_exec(FDB, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(FDB);
    }
    FHeld = false;
  }
  // Lets go from a thread of its own once delay has passed.
  void ReleaseAfter(std::chrono::milliseconds delay) {
    FReleaser = std::thread([this, delay] {
      std::this_thread::sleep_for(delay);
      Release();
    });
  }

 private:
  sqlite3* FDB = nullptr;
  std::mutex FLock;
  bool FHeld = false;
  std::thread FReleaser;
};
