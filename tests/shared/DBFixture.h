// A core database of its own per test, installed as CoreDB for the test's duration.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Core.DB.h"
#include "Core.Logger.h"
#include "DBTestUtil.h"

// The messages the logger holds, taken out of it in order.
inline std::vector<std::string> TakeLogMessages(TCoreLogger& logger) {
  TCoreLogList log;
  logger.GetLog(log, 0);
  logger.EraseLog();
  std::vector<std::string> lines;
  for (const TCoreLogItem* item : log) lines.push_back(item->Msg);
  return lines;
}

class CoreDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Folder = TestFolder();
    DB = std::make_unique<TCoreDB>(Folder + "/Lumora.DB");
    DB->Open();
    CoreDB = DB.get();
  }
  void TearDown() override {
    CoreDB = nullptr;
    DB.reset();
  }
  // Runs a statement under the database lock.
  void Exec(const std::string& sql) {
    TDBLockGuard lock(*DB);
    DB->ExecSQL(sql);
  }
  std::vector<std::string> Query(const std::string& sql) {
    TDBLockGuard lock(*DB);
    return Rows(*DB, sql);
  }

  std::string Folder;
  std::unique_ptr<TCoreDB> DB;
};

// What a child process of a death test runs on: its own connection to the test's database and
// a logger, installed as CoreDB and CoreLogger.
struct TChildEngine {
  explicit TChildEngine(const std::string& fileName) : DB(fileName) {
    DB.Open();
    CoreDB = &DB;
    CoreLogger = &Logger;
  }
  TCoreDB DB;
  TCoreLogger Logger;
};
