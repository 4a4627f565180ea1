// The rows of a query through a read-only connection of its own, for tests that read a
// database while a service process or an engine writes to it: opening it as the service does
// would bring its schema up to date and race the writer. Each row is its columns joined with
// "|" (NULL as empty); no rows while the file or the table is not there, or stays busy.
#pragma once

#include <sqlite3.h>

#include <string>
#include <vector>

inline std::vector<std::string> ReadOnlyRows(const std::string& file, const char* sql, int busyMs = 2000) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, busyMs);
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &query, nullptr) == SQLITE_OK) {
      while (sqlite3_step(query) == SQLITE_ROW) {
        std::string row;
        for (int i = 0; i < sqlite3_column_count(query); ++i) {
          const unsigned char* text = sqlite3_column_text(query, i);
          if (i > 0) row += '|';
          if (text != nullptr) row += reinterpret_cast<const char*>(text);
        }
        rows.push_back(row);
      }
    }
    sqlite3_finalize(query);
  }
  sqlite3_close(db);
  return rows;
}
