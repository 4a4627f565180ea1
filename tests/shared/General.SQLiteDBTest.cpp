/*
 * Tests the SQLite connection class on real files in an empty folder per test. The fixture opens a
 * TTestDB, whose UpgradeSchema makes the table T, and keeps the connection's lock for the length
 * of the test, since access without it raises. A test that needs another thread to get in gives
 * the lock back and takes it again before TearDown releases it. Statements follow one path:
 * OpenQuery, set parameters, Exec or Next, then FreeQuery, which also reports a failed step. Later
 * tests cover backups, file permissions, telling outages from faults, and a database file replaced
 * while it is open.
 */
#include "General.SQLiteDB.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <thread>

#include "DBTestUtil.h"

namespace {

// A connection with one table of every kind of column.
class TTestDB : public TSQLiteDBEx {
 public:
  using TSQLiteDBEx::TSQLiteDBEx;
  // Counts the runs of UpgradeSchema, which shows that each successful Open goes through it.
  int Openings = 0;

 protected:
  void UpgradeSchema() override {
    ++Openings;
    // SetUp opens the database before it takes the lock, so the schema step needs a lock of its
    // own; when the caller already holds one, this simply nests.
    TDBLockGuard lock(*this);
    // IF NOT EXISTS matters because this runs again when an existing file is opened.
    ExecSQL("CREATE TABLE IF NOT EXISTS T (ID INTEGER PRIMARY KEY, S TEXT, N INTEGER, R REAL, B BLOB, D DATE)");
  }
};

class SQLiteDB : public ::testing::Test {
 protected:
  void SetUp() override {
    Folder = TestFolder();
    DB = std::make_unique<TTestDB>(Folder + "/test.db");
    DB->Open();
    DB->Lock();
  }
  // Gives back the lock from SetUp, so each test has to end with exactly one lock held by this
  // thread.
  void TearDown() override {
    if (DB) DB->Unlock();
  }
  void Insert(const std::string& s, int64_t n) {
    // ID is left out, so SQLite numbers the rows itself, from 1 in an empty table; R, B and D stay
    // NULL.
    DB->OpenQuery("INSERT INTO T (S, N) VALUES (:S, :N)");
    DB->SetParamByNameAsString("S", s);
    DB->SetParamByNameAsInt64("N", n);
    DB->Exec();
    DB->FreeQuery();
  }
  std::string Folder;
  std::unique_ptr<TTestDB> DB;
};

}  // namespace

TEST(SQLiteErrors, TextOfEveryResultCode) {
  const char* texts[] = {"Successful result",
                         "SQL error or missing database",
                         "An internal logic error in SQLite",
                         "Access permission denied",
                         "Callback routine requested an abort",
                         "The database file is locked",
                         "A table in the database is locked",
                         "A malloc() failed",
                         "Attempt to write a readonly database",
                         "Operation terminated by sqlite_interrupt()",
                         "Disk I/O error occurred",
                         "The database disk image is malformed",
                         "(Internal Only) Table or record not found",
                         "Insertion failed because database is full",
                         "Unable to open the database file",
                         "Database lock protocol error",
                         "(Internal Only) Database table is empty",
                         "The database schema changed",
                         "Too much data for one row of a table",
                         "Abort due to constraint violation",
                         "Data type mismatch",
                         "Library used incorrectly",
                         "Used OS features not supported on host",
                         "Authorization denied"};
  // The position in the array is the result code.
  for (int code = 0; code < 24; ++code) EXPECT_EQ(TSQLiteDB::ErrorText(code), texts[code]) << code;
  EXPECT_EQ(TSQLiteDB::ErrorText(100), "sqlite_step() has another row ready");
  EXPECT_EQ(TSQLiteDB::ErrorText(101), "sqlite_step() has finished executing");
  // Codes without a text of their own, negative ones included, give a fallback that contains the
  // number.
  EXPECT_EQ(TSQLiteDB::ErrorText(24), "Unknown DB error (24)");
  EXPECT_EQ(TSQLiteDB::ErrorText(26), "Unknown DB error (26)");
  EXPECT_EQ(TSQLiteDB::ErrorText(-1), "Unknown DB error (-1)");
}

TEST(SQLiteDates, TextForms) {
  // The 800 milliseconds are cut off, not rounded up to 14:07:10.
  EXPECT_EQ(DateToText(EncodeDateTime(2024, 3, 5, 14, 7, 9, 800), true), "2024-03-05 14:07:09");
  EXPECT_EQ(DateToText(EncodeDateTime(2024, 3, 5, 14, 7, 9, 800), false), "2024-03-05");
  EXPECT_EQ(DateToText(TDateTime(0), true), "1899-12-30 00:00:00");
  EXPECT_EQ(DateToText(EncodeDate(1, 1, 1), false), "0001-01-01");
  // A huge value and NaN have no calendar date; they raise instead of giving a wrong text.
  EXPECT_THROW(DateToText(TDateTime(1e300), true), EConvertError);
  EXPECT_THROW(DateToText(TDateTime(std::nan("")), false), EConvertError);

  const TDateTime full = EncodeDateTime(2024, 3, 5, 14, 7, 9, 0);
  struct {
    const char* text;
    TDateTime value;
  } cases[] = {
      {"2024-03-05 14:07:09", full},
      {"2024-03-05T14:07:09", full},  // separators are not looked at
      {"2024/03/05 14.07.09", full},
      {"2024-03-05", EncodeDate(2024, 3, 5)},
      {"2024-02-30", TDateTime(0)},  // no such day
      {"2024-03-05 14:07", TDateTime(0)},
      {"2024-03-05 24:00:00", TDateTime(0)},
      {"2024-3-5 14:07:09", TDateTime(0)},
      {"20x4-03-05", TDateTime(0)},
      {"0000-01-01", TDateTime(0)},
      {"", TDateTime(0)},
  };
  // Text that cannot be read gives TDateTime(0) without raising. A caller cannot tell that from a
  // stored 1899-12-30, which has the same value.
  for (const auto& c : cases) EXPECT_EQ(TextToDate(c.text), c.value) << c.text;
}

TEST_F(SQLiteDB, AccessNeedsTheLock) {
  DB->Unlock();
  EXPECT_EQ(RaisedText<ESQLiteException>([&] { DB->ExecSQL("SELECT 1"); }), "Database access requires locking");
  EXPECT_EQ(RaisedText<ESQLiteException>([&] { DB->GetFieldAsInt(0); }), "Database access requires locking");
  DB->Lock();
  DB->Lock();
  DB->Unlock();
  EXPECT_NO_THROW(DB->ExecSQL("SELECT 1"));

  // Another thread gets no access while this one holds the lock.
  std::string other;
  // The call does not wait for the lock: it sees that its own thread lacks it and raises. The join
  // makes it safe to read the text afterwards.
  std::thread([&] { other = RaisedText<ESQLiteException>([&] { DB->GetVersion(); }); }).join();
  EXPECT_EQ(other, "Database access requires locking");

  DB->Unlock();
  DB->Unlock();  // one more than taken
  EXPECT_EQ(RaisedText<ESQLiteException>([&] { DB->ExecSQL("SELECT 1"); }), "Database locking is not balanced");
  // Two locks: one makes up for the surplus Unlock, the other is the one TearDown gives back.
  DB->Lock();
  DB->Lock();
  EXPECT_NO_THROW(DB->ExecSQL("SELECT 1"));
}

TEST_F(SQLiteDB, ParametersAndColumns) {
  const TDateTime when = EncodeDateTime(2024, 3, 5, 14, 7, 9, 800);
  // Zero bytes at both ends show that a blob keeps its full length, unlike a text.
  const TBytes blob = {0, 1, 2, 0xFF, 0};
  DB->OpenQuery("INSERT INTO T (ID, S, N, R, B, D) VALUES (:ID, :S, :N, :R, :B, :D)");
  DB->SetParamByNameAsInt("ID", 1);
  DB->SetParamByNameAsString("S", "Grüße");
  // Needs more than 32 bits, so a cut to int on the way in or out would show.
  DB->SetParamByNameAsInt64("N", INT64_C(0x7FFFFFFFFFFF));
  // Parameters count from 1, so :R is number 4; result columns count from 0.
  DB->SetParamAsDouble(4, 2.5);
  DB->SetParamByNameAsBlob("B", blob);
  DB->SetParamByNameAsDateTime("D", when);
  DB->Exec();
  // The statement stays ready for the next row.
  DB->SetParamByNameAsInt("ID", 2);
  DB->SetParamByNameAsString("S", "");
  DB->SetParamByNameAsBool("N", true);
  DB->ParamSetNull(4);
  // An empty blob is stored as NULL even by default, while the empty string above stays an empty
  // text.
  DB->SetParamByNameAsBlob("B", {});
  DB->SetParamByNameAsDate("D", when);
  DB->Exec();
  DB->SetParamByNameAsInt("ID", 3);
  DB->SetParamByNameAsString("S", std::string("ab\0cd", 5));  // a text ends at NUL
  DB->SetParamByNameAsInt("N", 2);
  // R, B and D were not set again, so row 3 repeats the values bound for row 2: NULL, NULL and
  // 2024-03-05. A caller that reuses a statement has to set each parameter that should differ.
  DB->Exec();
  DB->FreeQuery();
  EXPECT_EQ(Rows(*DB, "SELECT ID, S, typeof(S), N, R, quote(B), D FROM T ORDER BY ID"),
            (std::vector<std::string>{"1|Grüße|text|140737488355327|2.5|X'000102FF00'|2024-03-05 14:07:09",
                                      "2||text|1|~|NULL|2024-03-05", "3|ab|text|2|~|NULL|2024-03-05"}));

  DB->OpenQuery("SELECT ID, S AS Message_Text, N, R, B, D FROM T ORDER BY ID");
  EXPECT_EQ(DB->Columns(), (std::vector<std::string>{"ID", "Message_Text", "N", "R", "B", "D"}));
  // Before the first Next a field reads as if it were NULL, rather than raising.
  EXPECT_EQ(DB->GetFieldAsInt(0), 0);  // no row yet
  EXPECT_TRUE(DB->GetFieldIsNull(0));
  ASSERT_TRUE(DB->Next());
  EXPECT_EQ(DB->GetFieldByNameAsString("message_text"), "Grüße");  // names without case
  EXPECT_EQ(DB->GetFieldByNameAsInt64("n"), INT64_C(0x7FFFFFFFFFFF));
  EXPECT_EQ(DB->GetFieldAsDouble(3), 2.5);
  EXPECT_EQ(DB->GetFieldByNameAsBlob("B"), blob);
  // The milliseconds were lost when the value was stored as text, so 14:07:09.800 comes back as
  // 14:07:09.
  EXPECT_EQ(DB->GetFieldByNameAsDateTime("D"), EncodeDateTime(2024, 3, 5, 14, 7, 9, 0));
  EXPECT_EQ(DB->GetFieldByNameAsDate("D"), EncodeDate(2024, 3, 5));  // cut to the day
  // Names and positions that the result lacks give neutral values.
  for (int index : {-1, 6, 1000}) {
    // The six columns are 0 to 5, so 6 is the first position past the end.
    EXPECT_EQ(DB->GetFieldAsInt(index), 0);
    EXPECT_EQ(DB->GetFieldAsString(index), "");
    EXPECT_TRUE(DB->GetFieldAsBlob(index).empty());
    EXPECT_TRUE(DB->GetFieldIsNull(index));
  }
  EXPECT_EQ(DB->GetFieldByNameAsInt("NOPE"), 0);
  EXPECT_EQ(DB->GetFieldByNameAsInt64("NOPE"), 0);
  EXPECT_FALSE(DB->GetFieldByNameAsBool("NOPE"));
  EXPECT_EQ(DB->GetFieldByNameAsString("NOPE"), "");
  EXPECT_TRUE(DB->GetFieldByNameAsBlob("NOPE").empty());
  EXPECT_EQ(DB->GetFieldByNameAsDateTime("NOPE"), TDateTime(0));
  EXPECT_TRUE(DB->GetFieldByNameIsNull("NOPE"));
  ASSERT_TRUE(DB->Next());
  EXPECT_TRUE(DB->GetFieldByNameAsBool("N"));
  // Code that must tell an empty text from NULL has to ask GetFieldByNameIsNull: both read as "".
  EXPECT_FALSE(DB->GetFieldByNameIsNull("message_text"));  // empty, not NULL
  EXPECT_EQ(DB->GetFieldAsDouble(3), 0.0);
  ASSERT_TRUE(DB->Next());
  EXPECT_TRUE(DB->GetFieldByNameAsBool("N"));  // 2 reads as true
  EXPECT_FALSE(DB->Next());
  DB->FreeQuery();
  EXPECT_TRUE(DB->Columns().empty());
}

TEST_F(SQLiteDB, NullRules) {
  DB->SetNullEmptyStrings(true);
  // Plain ? parameters are numbered from left to right, starting at 1.
  DB->OpenQuery("INSERT INTO T (ID, S, B, D) VALUES (?, ?, ?, ?)");
  DB->SetParamAsInt(1, 1);
  DB->SetParamAsString(2, "");
  DB->SetParamAsBlob(3, {});
  // SetNullZeroDateTime is still off here, so a zero date is stored as the text 1899-12-30
  // 00:00:00.
  DB->SetParamAsDateTime(4, TDateTime(0));
  DB->Exec();
  // Works on the query that is already open, from the next value that is set. Parameters 2 and 3
  // keep their NULLs from the first row.
  DB->SetNullZeroDateTime(true);
  DB->SetParamAsInt(1, 2);
  DB->SetParamAsDate(4, TDateTime(0));
  DB->Exec();
  DB->FreeQuery();
  EXPECT_EQ(Rows(*DB, "SELECT S, B, D FROM T ORDER BY ID"),
            (std::vector<std::string>{"~|~|1899-12-30 00:00:00", "~|~|~"}));
  DB->OpenQuery("SELECT S, D FROM T WHERE ID = 2");
  ASSERT_TRUE(DB->Next());
  // A stored NULL reads as an empty text, and the zero date likewise comes back as TDateTime(0),
  // so the round trip loses nothing for callers that treat them alike.
  EXPECT_EQ(DB->GetFieldAsString(0), "");
  EXPECT_TRUE(DB->GetFieldIsNull(0));
  EXPECT_EQ(DB->GetFieldAsDateTime(1), TDateTime(0));
  DB->FreeQuery();
}

TEST_F(SQLiteDB, MissingNamedParameter) {
  DB->OpenQuery("INSERT INTO T (S) VALUES (:S)");
  // SQLite gives position 0 for a name it does not find, and positions start at 1; hence the range
  // error instead of a silently ignored value.
  EXPECT_EQ(RaisedText<ESQLiteException>([&] { DB->SetParamByNameAsString("NAME", "x"); }),
            "Unknown DB error (25): column index out of range");
  EXPECT_EQ(RaisedText<ESQLiteException>([&] { DB->SetParamAsInt(2, 1); }),
            "Unknown DB error (25): column index out of range");
  DB->FreeQuery();
  // Without an open query nothing can be bound, and nothing crashes.
  const std::string noQuery = "Library used incorrectly: no query is open";
  EXPECT_EQ(RaisedText<ESQLiteException>([&] { DB->SetParamByNameAsInt("S", 1); }), noQuery);
  EXPECT_EQ(RaisedText<ESQLiteException>([&] { DB->Exec(); }), noQuery);
  EXPECT_EQ(RaisedText<ESQLiteException>([&] { DB->Reset(); }), noQuery);
  // Next and FreeQuery are quiet without a query, so clean-up code may call them at any time;
  // setting a parameter, Exec and Reset raise.
  EXPECT_FALSE(DB->Next());
  EXPECT_NO_THROW(DB->FreeQuery());
}

TEST_F(SQLiteDB, FailingStepEndsTheLoopAndFreeQueryReportsIt) {
  Insert("a", 1);
  // abs() of the smallest 64-bit integer does not fit in 64 bits, so SQLite fails on the second
  // row, after the first has been delivered.
  Insert("b", INT64_MIN);
  DB->OpenQuery("SELECT S, abs(N) AS A FROM T ORDER BY ID");
  int rows = 0;
  while (DB->Next()) ++rows;
  // Next returns false for a failed step just as it does at the end of the rows. A loop that skips
  // FreeQuery would take the partial result for a complete one.
  EXPECT_EQ(rows, 1);
  EXPECT_EQ(RaisedText<ESQLiteException>([&] { DB->FreeQuery(); }), "SQL error or missing database: integer overflow");
  // FreeQuery lets go of the statement even when it raises, so the next OpenQuery starts afresh.
  EXPECT_TRUE(DB->Columns().empty());
  DB->OpenQuery("SELECT N FROM T");
  EXPECT_EQ(DB->Columns(), std::vector<std::string>{"N"});
  DB->FreeQuery();
  // A second OpenQuery without FreeQuery replaces the first instead of piling up.
  DB->OpenQuery("SELECT S FROM T");
  DB->OpenQuery("SELECT ID FROM T");
  EXPECT_EQ(DB->Columns(), std::vector<std::string>{"ID"});
  DB->FreeQuery();
  EXPECT_THROW(DB->OpenQuery("SELEKT 1"), ESQLiteException);
  // A statement that fails to compile leaves no query open and no columns from an earlier one.
  EXPECT_TRUE(DB->Columns().empty());
}

TEST_F(SQLiteDB, TransactionsAndBatches) {
  DB->BeginTrans();
  EXPECT_TRUE(DB->InTransaction());
  // The refused second BeginTrans leaves the first transaction running; the inserts and the
  // rollback below rely on that.
  EXPECT_EQ(RaisedText<ESQLiteException>([&] { DB->BeginTrans(); }),
            "SQL error or missing database: cannot start a transaction within a transaction");
  DB->OpenQuery("INSERT INTO T (ID, S) VALUES (:ID, :S)");
  for (int i = 1; i <= 3; ++i) {
    DB->SetParamByNameAsInt("ID", i * 10);
    DB->SetParamByNameAsString("S", "row");
    DB->Exec();
    // ID is an INTEGER PRIMARY KEY, which in SQLite is the row id itself, so the last row id is
    // the ID just written.
    EXPECT_EQ(DB->LastInsertRowId(), i * 10);
    EXPECT_EQ(DB->RowsAffected(), 1);
  }
  // A failing row raises and leaves the statement usable.
  DB->SetParamByNameAsInt("ID", 10);
  EXPECT_EQ(RaisedText<ESQLiteException>([&] { DB->Exec(); }),
            "Abort due to constraint violation: UNIQUE constraint failed: T.ID");
  // Same statement again after the error, with no Reset by the caller; S still holds "row".
  DB->SetParamByNameAsInt("ID", 40);
  DB->Exec();
  DB->FreeQuery();
  DB->RollbackTrans();
  EXPECT_FALSE(DB->InTransaction());
  // Rows 10, 20, 30 and 40 are all gone, including the one written after the failed insert.
  EXPECT_EQ(Cell(*DB, "SELECT count(*) FROM T"), "0");

  DB->BeginTrans();
  Insert("kept", 1);
  DB->CommitTrans();
  EXPECT_FALSE(DB->InTransaction());
  EXPECT_EQ(Cell(*DB, "SELECT S FROM T"), "kept");
  DB->ExecSQL("UPDATE T SET N = 5; UPDATE T SET N = N + 1");  // several statements
  EXPECT_EQ(Cell(*DB, "SELECT N FROM T"), "6");
  EXPECT_EQ(RaisedText<ESQLiteException>([&] { DB->ExecSQL("INSERT INTO NOPE VALUES (1)"); }),
            "SQL error or missing database: no such table: NOPE");
}

TEST_F(SQLiteDB, FetchTableAndVersion) {
  // The fixture's UpgradeSchema sets no version, so a new file reads 0.
  EXPECT_EQ(DB->GetVersion(), 0);
  DB->SetVersion(7);
  EXPECT_EQ(DB->GetVersion(), 7);
  Insert("a", 1);
  Insert(std::string(), 2);
  DB->FetchTable("SELECT S, N FROM T ORDER BY ID");
  // The result is one flat list with the column names first. With two columns, 0 and 1 are names,
  // 2 and 3 the first row, 4 and 5 the second, so cell index = (row + 1) * 2 + column.
  EXPECT_EQ(DB->GetResultSet(0), "S");
  EXPECT_EQ(DB->GetResultSet(1), "N");
  EXPECT_EQ(DB->GetResultSet(2), "a");
  EXPECT_EQ(DB->GetResultSet(5), "2");
  for (int outside : {-1, 6, 1 << 30}) EXPECT_EQ(DB->GetResultSet(outside), "");
  EXPECT_THROW(DB->FetchTable("SELECT * FROM NOPE"), ESQLiteException);
  // A failed fetch also drops the former result, so stale cells cannot be taken for new ones.
  EXPECT_EQ(DB->GetResultSet(0), "");
}

TEST_F(SQLiteDB, CollationsAndCaseFunctions) {
  for (const char* s : {"b", "B", "a", "A", "ä", "c"}) Insert(s, 0);
  // Case aside, a comes before b; ties keep the insertion order.
  std::vector<std::string> sorted = Rows(*DB, "SELECT S FROM T ORDER BY S COLLATE USERNOCASE, ID");
  ASSERT_EQ(sorted.size(), 6u);
  // Just the first four are compared, which leaves the place of ä relative to c open.
  EXPECT_EQ(std::vector<std::string>(sorted.begin(), sorted.begin() + 4),
            (std::vector<std::string>{"a", "A", "b", "B"}));
  // The collation also decides equality: USERNOCASE matches a and A, USER matches A alone, and ä
  // equals neither under both.
  EXPECT_EQ(Cell(*DB, "SELECT count(*) FROM T WHERE S = 'A' COLLATE USERNOCASE"), "2");
  EXPECT_EQ(Cell(*DB, "SELECT count(*) FROM T WHERE S = 'A' COLLATE USER"), "1");
  // ß stays as it is when mapped to upper case. NULL goes in but does not come out: uupper(NULL)
  // IS NULL gives 0, and ulower(NULL) is an empty text, not the "~" that Rows shows for NULL.
  EXPECT_EQ(Cell(*DB, "SELECT uupper('grüße ä'), ulower('ÄBC'), uupper(NULL) IS NULL, ulower(NULL)"),
            "GRÜßE Ä|äbc|0|");
  EXPECT_EQ(Cell(*DB, "SELECT uupper('ω€😀x'), ulower('ΩX')"), "Ω€😀X|ωx");  // two to four bytes a letter
  // Bytes that are not UTF-8 are compared and mapped without harm.
  EXPECT_EQ(Cell(*DB, "SELECT hex(uupper(x'61FF62')), CAST(x'FF' AS TEXT) < 'a' COLLATE USER"), "41EFBFBD42|0");
}

TEST_F(SQLiteDB, NotADatabase) {
  const std::string path = Folder + "/junk.db";
  WriteFile(path, std::string(4096, 'x'));
  TTestDB junk(path);
  EXPECT_EQ(RaisedText<ESQLiteException>([&] { junk.Open(); }), "Unknown DB error (26): file is not a database");
  // A failed Open must not leave a half-open connection behind.
  EXPECT_FALSE(junk.Active());
  // Open creates a missing file but not the folders above it.
  TTestDB nowhere(Folder + "/missing/folder/x.db");
  EXPECT_EQ(RaisedText<ESQLiteException>([&] { nowhere.Open(); }),
            "Unable to open the database file: unable to open database file");
}

TEST_F(SQLiteDB, CloseWithAnOpenQueryFailsAndKeepsTheConnection) {
  DB->OpenQuery("SELECT 1");
  // Closing would pull the connection away from under the running query, so it is refused until
  // FreeQuery.
  EXPECT_THROW(DB->Close(), ESQLiteException);
  EXPECT_TRUE(DB->Active());
  DB->FreeQuery();
  DB->Close();
  EXPECT_FALSE(DB->Active());
  // Without a connection every operation raises, and none of them crashes.
  const std::string closed = "Library used incorrectly: the database is not open";
  // The lock is still held here, so this is the error about the connection, not the one about
  // locking.
  EXPECT_EQ(RaisedText<ESQLiteException>([&] { DB->ExecSQL("SELECT 1"); }), closed);
  EXPECT_EQ(RaisedText<ESQLiteException>([&] { DB->FetchTable("SELECT 1"); }), closed);
  EXPECT_EQ(RaisedText<ESQLiteException>([&] { DB->OpenQuery("SELECT 1"); }), closed);
  EXPECT_EQ(RaisedText<ESQLiteException>([&] { DB->RowsAffected(); }), closed);
  EXPECT_EQ(RaisedText<ESQLiteException>([&] { DB->SetBusyTimeout(1); }), closed);
  EXPECT_EQ(RaisedText<ESQLiteException>([&] { DB->CreateBackup(Folder + "/b.db", false); }), closed);
  EXPECT_EQ(RaisedText<ESQLiteException>([&] { DB->RestoreBackup(Folder + "/test.db"); }), closed);
  EXPECT_FALSE(DB->Next());
  EXPECT_EQ(DB->GetFieldAsString(0), "");
  // The lock taken in SetUp outlives Close and Open, so TearDown still balances. The second
  // opening runs UpgradeSchema again.
  DB->Open();
  EXPECT_EQ(DB->Openings, 2);
}

TEST_F(SQLiteDB, BackupCopiesAndReportsFailure) {
  Insert("saved", 1);
  const std::string copy = Folder + "/copy.db";
  DB->CreateBackup(copy, true);
  TTestDB other(copy);
  other.Open();
  // Each connection has a lock of its own; holding the fixture's gives no access to this one.
  TDBLockGuard lock(other);
  EXPECT_EQ(Cell(other, "SELECT S FROM T"), "saved");

  const std::string nowhere = Folder + "/missing/copy.db";
  EXPECT_EQ(RaisedText<ESQLiteException>([&] { DB->CreateBackup(nowhere, false); }),
            "Unable to open the database file: unable to open database file");
  // A destination that is not a database is refused, and is not replaced by a half copy.
  const std::string junk = Folder + "/junk.db";
  WriteFile(junk, std::string(4096, 'x'));
  EXPECT_THROW(DB->CreateBackup(junk, false), ESQLiteException);
  // Compared as a bool, so a failure does not print 4096 bytes.
  EXPECT_TRUE(ReadFile(junk) == std::string(4096, 'x'));
}

// A backup taken while another thread is inside a write transaction (as the log flush is every
// second) waits for it instead of failing with a locked database, and holds what it committed.
TEST_F(SQLiteDB, BackupDuringAWriteWaitsForIt) {
  const std::string copy = Folder + "/copy.db";
  // Without this the writer could never take the lock, and the wait for the writing flag would not
  // end.
  DB->Unlock();  // the fixture's
  std::atomic<bool> writing{false};
  std::thread writer([&] {
    TDBLockGuard lock(*DB);
    DB->BeginTrans();
    DB->ExecSQL("INSERT INTO T (S, N) VALUES ('during', 2)");
    // Set after the insert but before the commit, so the backup below starts in the middle of the
    // transaction.
    writing = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    DB->CommitTrans();
  });
  while (!writing) std::this_thread::yield();
  // Called without the lock held by this thread. The writer still has it for about 200 ms, which
  // is longer than the start of the backup needs.
  EXPECT_NO_THROW(DB->CreateBackup(copy, false));
  writer.join();
  DB->Lock();
  TTestDB other(copy);
  other.Open();
  TDBLockGuard lock(other);
  // The row was committed after CreateBackup was called, so finding it in the copy proves that the
  // backup waited.
  EXPECT_EQ(Cell(other, "SELECT S FROM T"), "during");
}

namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  // A missing file gives 0, which matches none of the expected modes, so the checks fail for it
  // too. The mask 0777 drops the file type and keeps the permission bits.
  return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

}  // namespace

// The database holds what other local users must not read: the file, its journal, its WAL
// files and a backup are made for the owner only, and a file readable by others before loses
// that when it is opened.
TEST_F(SQLiteDB, FilesAreForTheOwnerOnly) {
  // With this mask a plainly created file would get 0644, so the 0600 of the files made from here
  // on has to come from the class. The mask belongs to the whole process and is put back at the
  // end.
  const mode_t former = umask(022);
  EXPECT_EQ(ModeOf(DB->FileName()), 0600u);
  DB->BeginTrans();
  Insert("in a transaction", 1);
  // In SQLite's default mode the rollback journal exists just while a write transaction is open,
  // so it has to be looked at before the commit.
  EXPECT_EQ(ModeOf(DB->FileName() + "-journal"), 0600u);
  DB->CommitTrans();

  TTestDB wal(Folder + "/wal.db");
  wal.Open();
  {
    TDBLockGuard lock(wal);
    // Switches this connection to write-ahead logging; the insert that follows makes sure that the
    // -wal and -shm files exist. They are checked while the connection is open, since SQLite
    // normally removes them when the last one closes.
    wal.ExecSQL("PRAGMA journal_mode = WAL");
    wal.ExecSQL("INSERT INTO T (S) VALUES ('x')");
    EXPECT_EQ(ModeOf(wal.FileName() + "-wal"), 0600u);
    EXPECT_EQ(ModeOf(wal.FileName() + "-shm"), 0600u);
  }
  DB->CreateBackup(Folder + "/backup.db", true);
  EXPECT_EQ(ModeOf(Folder + "/backup.db"), 0600u);

  const std::string shared = Folder + "/shared.db";
  std::filesystem::copy_file(Folder + "/backup.db", shared);
  // Explicitly opened up to group and others, as the copy may have taken over the 0600 of the
  // backup.
  chmod(shared.c_str(), 0644);
  TTestDB old(shared);
  old.Open();
  EXPECT_EQ(ModeOf(shared), 0600u);
  umask(former);
}

// A database that cannot be used for now (another connection's lock, a read-only or full
// database, an I/O error, a file that cannot be opened) is told apart from faults of the
// program and of what it writes.
TEST_F(SQLiteDB, OutagesAreToldApartFromFaults) {
  Insert("row", 1);
  // Returns a copy of the exception, so that it can be judged after the action, or null when
  // nothing was raised. Only ESQLiteException is caught; any other type ends the test as an error.
  const auto raised = [](const std::function<void()>& action) -> std::unique_ptr<std::exception> {
    try {
      action();
    } catch (const ESQLiteException& e) {
      return std::make_unique<ESQLiteException>(e);
    }
    return nullptr;
  };
  std::unique_ptr<std::exception> busy;
  {
    // Holds the file exclusively until the end of this block, so the read-only case after it no
    // longer meets the lock.
    TDatabaseHolder other(DB->FileName());
    // A short wait, so that the insert gives up after about 50 ms while the holder is still there.
    DB->SetBusyTimeout(50);
    busy = raised([&] { Insert("busy", 2); });
  }
  // Makes SQLite refuse writes on this connection as if the database were read-only, with no
  // change to the file's permissions. It is switched off again so that the later cases fail for
  // their own reasons.
  DB->ExecSQL("PRAGMA query_only = 1");
  const auto readOnly = raised([&] { Insert("read-only", 3); });
  DB->ExecSQL("PRAGMA query_only = 0");
  // ID 1 is taken by the row inserted at the start.
  const auto constraint = raised([&] { DB->ExecSQL("INSERT INTO T (ID) VALUES (1)"); });
  const auto syntax = raised([&] { DB->ExecSQL("SELEKT 1"); });
  DB->Unlock();
  const auto unlocked = raised([&] { DB->ExecSQL("SELECT 1"); });
  DB->Lock();

  struct {
    const char* Name;
    const std::exception* Error;
    bool Outage;
  } cases[] = {{"busy", busy.get(), true},          {"read-only", readOnly.get(), true},
               {"constraint", constraint.get(), false}, {"syntax", syntax.get(), false},
               {"lock not held", unlocked.get(), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Null means that the action raised nothing; the ASSERT stops before it is dereferenced.
    ASSERT_NE(c.Error, nullptr);
    EXPECT_EQ(IsDatabaseOutage(*c.Error), c.Outage) << c.Error->what();
  }
  // Conditions that are hard to bring about in a test are checked through the code stored in the
  // exception.
  for (int code : {SQLITE_LOCKED, SQLITE_IOERR, SQLITE_FULL, SQLITE_CANTOPEN})
    EXPECT_TRUE(IsDatabaseOutage(ESQLiteException("x", code))) << code;
  // A damaged file is not an outage: waiting does not mend it. An exception that does not come
  // from the database is none either.
  EXPECT_FALSE(IsDatabaseOutage(ESQLiteException("x", SQLITE_CORRUPT)));
  EXPECT_FALSE(IsDatabaseOutage(std::runtime_error("x")));
}

// A file deleted or replaced under the open connection: a missing or empty file gets the open
// database's content, any other database is opened as it is, a file that is no database leaves
// the old connection in use; nothing is reopened while an outer caller holds the lock.
TEST_F(SQLiteDB, AFileReplacedUnderTheConnectionIsOpenedAnew) {
  using R = TSQLiteDB::TFileReplacement;
  const std::string other = Folder + "/other.db";
  {
    TTestDB db(other);
    db.Open();
    TDBLockGuard lock(db);
    db.ExecSQL("INSERT INTO T (S) VALUES ('other')");
  }
  struct {
    const char* Name;
    std::function<void(const std::string&)> Change;
    R Result;
    const char* Rows;  // what the connection reads afterwards
  } cases[] = {
      {"untouched", [](const std::string&) {}, R::frNone, "live"},
      {"deleted", [](const std::string& p) { unlink(p.c_str()); }, R::frRecreated, "live"},
      {"emptied", [](const std::string& p) { unlink(p.c_str()), WriteFile(p, ""); }, R::frRecreated, "live"},
      {"replaced",
       [&](const std::string& p) {
         // Unlinking first matters: the open connection keeps the old file, which has lost its
         // name, while the copy becomes a different file at the same path. Copying over the old
         // one would be refused, since copy_file does not overwrite by default.
         unlink(p.c_str());
         std::filesystem::copy_file(other, p);
       },
       R::frOpened, "other"},
  };
  // Gives each case a file of its own, so one replacement cannot affect the next.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TTestDB db(Folder + "/live" + std::to_string(++n) + ".db");
    db.Open();
    // Exactly one lock is held here, which ReopenIfReplaced accepts; with a second one it would do
    // nothing.
    TDBLockGuard lock(db);
    db.ExecSQL("INSERT INTO T (S) VALUES ('live')");
    c.Change(db.FileName());
    // FileReplaced just reports and changes nothing, so the call after it still finds the
    // replacement and acts on it.
    EXPECT_EQ(db.FileReplaced(), c.Result != R::frNone);
    EXPECT_EQ(db.ReopenIfReplaced(), c.Result);
    // After reopening, the connection belongs to the file now at the path, so the same change is
    // not reported twice.
    EXPECT_FALSE(db.FileReplaced());
    // For a deleted or emptied file the content has to come from the old connection, which can
    // still read its unlinked file; for a replaced one the old rows are given up.
    EXPECT_EQ(Cell(db, "SELECT group_concat(S) FROM T"), c.Rows);
    // What is written now is in the file at the path, which is its owner's only.
    db.ExecSQL("INSERT INTO T (S) VALUES ('later')");
    // A second connection goes by the path, so it would miss "later" if the first were still
    // writing to the unlinked file. The "deleted" case reads "live,later", the "replaced" case
    // "other,later".
    TTestDB reader(db.FileName());
    reader.Open();
    TDBLockGuard readerLock(reader);
    EXPECT_EQ(Cell(reader, "SELECT group_concat(S) FROM T"), std::string(c.Rows) + ",later");
    EXPECT_EQ(ModeOf(db.FileName()), 0600u);
    // No file of this name may be left beside the database once the reopening is done.
    EXPECT_FALSE(std::filesystem::exists(db.FileName() + "-recovered"));
  }

  // No database at the path: the connection stays, and the file is opened once it is one.
  TTestDB db(Folder + "/junk.db");
  db.Open();
  TDBLockGuard lock(db);
  db.ExecSQL("INSERT INTO T (S) VALUES ('kept')");
  unlink(db.FileName().c_str());
  WriteFile(db.FileName(), std::string(4096, 'x'));
  try {
    db.ReopenIfReplaced();
    // Reached just when ReopenIfReplaced returns normally; the test then goes on and checks the
    // content all the same.
    ADD_FAILURE() << "nothing raised";
  } catch (const ESQLiteException& e) {
    // Classed as an outage, so a caller can treat it as passing and try again later, as the end of
    // this test does.
    EXPECT_TRUE(IsDatabaseOutage(e)) << e.what();
    // rfind with start 0 can match only at the beginning, so this checks the prefix and leaves the
    // rest of the text open.
    EXPECT_EQ(std::string(e.what()).rfind("Unable to open the database file: ", 0), 0u) << e.what();
  }
  // Read through the old connection, whose file lives on without a name for as long as it is open.
  EXPECT_EQ(Cell(db, "SELECT S FROM T"), "kept");
  // The foreign file is left as it was found, not overwritten with the content of the connection.
  EXPECT_TRUE(ReadFile(db.FileName()) == std::string(4096, 'x'));
  // An outer caller holds the lock too: it may hold a query, so nothing changes now.
  unlink(db.FileName().c_str());
  std::filesystem::copy_file(other, db.FileName());
  {
    TDBLockGuard again(db);
    // The nested guard makes this the second lock of the thread. The result is frNone although the
    // file was replaced, so frNone can also mean "not now".
    EXPECT_EQ(db.ReopenIfReplaced(), R::frNone);
  }
  // Back to one lock, the same call now opens the file; the replacement had not been forgotten in
  // between.
  EXPECT_EQ(db.ReopenIfReplaced(), R::frOpened);
  // The file is a database with content of its own, so it is taken as it is, and "kept" is not
  // carried over.
  EXPECT_EQ(Cell(db, "SELECT S FROM T"), "other");
}
