// The service's only path to SQLite: one connection per object, one open query at a time,
// parameters and columns by position or by name, dates as local-time text, every failure as
// an ESQLiteException with a readable text, transactions, the schema version, online backup
// and a validated restore.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "DateUtils.h"
#include "LockOrder.h"
#include "SyncObjs.h"
#include "SysUtils.h"

struct sqlite3;
struct sqlite3_stmt;

using TBytes = std::vector<uint8_t>;

// A database failure. ResultCode is SQLite's primary result code of the failed call, 0 for the
// wrapper's own checks.
class ESQLiteException : public Exception {
 public:
  explicit ESQLiteException(std::string message, int resultCode = 0)
      : Exception(std::move(message)), FResultCode(resultCode) {}
  const char* ClassName() const noexcept override { return "ESQLiteException"; }
  int ResultCode() const noexcept { return FResultCode; }

 private:
  int FResultCode;
};

// True for a database that cannot be used for the time being (busy or locked by another
// connection, full, read-only, an I/O error, a file that cannot be opened), as opposed to a
// fault of the program or of the data it writes.
bool IsDatabaseOutage(const std::exception& e);

// ---- How long a thread may wait for the database ---------------------------------------------
//
// A command bounds its whole wait for the database (the configuration's writer lock, the hold
// on usage flushes, the database lock and SQLite's busy wait together) by one deadline, set when
// its request arrived; past it, the command fails with the message of a busy database and has
// changed nothing. Threads without a deadline (the timer's jobs, the packet path) wait as
// before: for the locks without limit, and for SQLite up to the connection's busy time-out.
namespace db_wait {

using TClock = std::chrono::steady_clock;

// The most threads with a deadline that wait for one of those locks at once while the database
// is known to be busy: a further one fails at once, so that waiting commands leave the command
// server's workers to the answers that need no write.
inline constexpr int MaxWaiters = 8;

// The calling thread's deadline for a scope; gone, when set, tells whether the client of the
// command has gone, which ends the wait too (a command whose client has gone is not run).
// Without busyWait a statement does not wait for another connection at all.
class TDeadline {
 public:
  explicit TDeadline(TClock::time_point deadline, std::function<bool()> gone = {}, bool busyWait = true);
  ~TDeadline();
  TDeadline(const TDeadline&) = delete;
  TDeadline& operator=(const TDeadline&) = delete;

 private:
  const TDeadline* FOuter;

 public:
  const TClock::time_point Deadline;
  const std::function<bool()> Gone;
  const bool BusyWait;
};

// A bound for work that is worth little while the database is known to be unavailable (the
// write before an answer): no wait for another connection, and for the locks at most a second
// (less when the thread's own deadline comes sooner).
class TShortWait {
 public:
  TShortWait();

 private:
  TDeadline FDeadline;
};

// Lifts the calling thread's deadline for a scope: for work that must run to its end once it
// has begun (the reload that follows a restore).
class TUnbounded {
 public:
  TUnbounded();
  ~TUnbounded();
  TUnbounded(const TUnbounded&) = delete;
  TUnbounded& operator=(const TUnbounded&) = delete;

 private:
  const TDeadline* FSaved;
};

// The calling thread's innermost deadline; null when it has none.
const TDeadline* Current() noexcept;
// Raises what a wait past its deadline raises: ESQLiteException "The database file is locked:
// database is locked" (SQLITE_BUSY).
[[noreturn]] void RaiseBusy();
// Raises when the calling thread's client has gone.
void CheckClient();
// Threads with a deadline waiting now; whether SQLite reported the database busy within the
// last second.
int Waiters() noexcept;
bool KnownBusy() noexcept;
void NoteBusy() noexcept;

}  // namespace db_wait

// A re-entrant lock that takes its place in the lock order, whose wait is bounded by the
// calling thread's deadline (db_wait): without one it waits as long as it takes.
class TBoundedLock {
 public:
  explicit TBoundedLock(lock_order::TLevel level) noexcept : FLevel(level) {}
  TBoundedLock(const TBoundedLock&) = delete;
  TBoundedLock& operator=(const TBoundedLock&) = delete;

  void Enter();
  void Leave();
  // Takes the lock only when that needs no wait.
  bool TryEnter();
  // The names of the standard library's locks, for std::unique_lock.
  void lock() { Enter(); }
  void unlock() { Leave(); }
  bool try_lock() { return TryEnter(); }

  int LockCount() const { return FCriticalSection.LockCount(); }
  bool HeldByCurrentThread() const { return FCriticalSection.HeldByCurrentThread(); }

 private:
  const lock_order::TLevel FLevel;
  TTimedCriticalSection FCriticalSection;
};

// "yyyy-mm-dd" for a date, "yyyy-mm-dd hh:nn:ss" for a date-time; the fraction of the second
// is dropped.
std::string DateToText(TDateTime Value, bool WithTime);
// Reads the two forms above by their length (19 or 10 characters; the separators are not
// looked at); anything else, or a field that does not make a valid date or time, gives 0.
TDateTime TextToDate(std::string_view Text);

class TSQLiteDB {
 public:
  explicit TSQLiteDB(std::string FileName);
  virtual ~TSQLiteDB();
  TSQLiteDB(const TSQLiteDB&) = delete;
  TSQLiteDB& operator=(const TSQLiteDB&) = delete;

  // Second step of construction: opens the file (created when missing), registers the
  // collations and functions and runs UpgradeSchema. On failure the connection is closed again.
  virtual void Open();
  // Closes the connection; raises when SQLite refuses (an open query, for example).
  void Close();
  bool Active() const { return FDBHandle != nullptr; }

  enum class TFileReplacement { frNone, frRecreated, frOpened };
  // True when the file at FileName is no longer the open one: deleted, or another file put in
  // its place.
  bool FileReplaced();
  // When the file at FileName is no longer the open one, opens the path anew: a path without
  // a file, or with an empty one, first gets a copy of the open database (frRecreated), so
  // nothing stored is lost; any other file is opened as it is (frOpened). The old connection
  // stays open until the new one has opened, and stays in use when that fails
  // (ESQLiteException with "Unable to open the database file"). Run under the lock, with no
  // query or transaction of the caller's open.
  // A replacement that ReopenBeforeWriting made is reported by the next call here too, so
  // that the caller that watches the file learns of it.
  virtual TFileReplacement ReopenIfReplaced();
  // ReopenIfReplaced for a writer that must not write into a file that is no longer at the
  // path: what it reopens is returned and kept for the next ReopenIfReplaced to report.
  TFileReplacement ReopenBeforeWriting();
  // Another file is at FileName in place of the open one: not merely a missing or empty path,
  // which ReopenIfReplaced fills from the open database. Under the lock.
  bool OtherFileInPlace();

  // The text of a primary SQLite result code.
  static std::string ErrorText(int Code);

  // How long a statement waits for a database that another connection holds, at most: its
  // busy wait ends sooner at the calling thread's deadline (db_wait), or when its client goes.
  void SetBusyTimeout(int TimeOutMs);
  int BusyTimeout() const { return FBusyTimeoutMs.load(std::memory_order_relaxed); }

  // Whole statements.
  void ExecSQL(const std::string& SQL);
  void FetchTable(const std::string& SQL);
  // Cell Index of the last FetchTable counted flat, the column names first; NULL and indexes
  // outside the table give "".
  std::string GetResultSet(int Index) const;
  void BeginTrans();
  void CommitTrans();
  void RollbackTrans();
  int GetVersion();
  void SetVersion(int Value);
  int RowsAffected();
  int64_t LastInsertRowId();

  // The open query.
  void OpenQuery(const std::string& SQL);
  // The same for text that must only read: a statement that would write, change the
  // connection (transactions, ATTACH, PRAGMA) or do anything but select is refused with
  // ESQLiteException, and no query is open afterwards.
  void OpenReadOnlyQuery(const std::string& SQL);
  bool Next();
  void Exec();
  void Reset();
  void FreeQuery();

  // Parameters: Index counts from 1; ParamName is written without the colon.
  void SetParamAsInt(int Index, int32_t Value);
  void SetParamAsInt64(int Index, int64_t Value);
  void SetParamAsBool(int Index, bool Value);
  void SetParamAsDouble(int Index, double Value);
  void SetParamAsString(int Index, const std::string& Value);
  void SetParamAsBlob(int Index, const TBytes& Value);
  void SetParamAsDate(int Index, TDateTime Value);
  void SetParamAsDateTime(int Index, TDateTime Value);
  void ParamSetNull(int Index);
  void SetParamByNameAsInt(const std::string& ParamName, int32_t Value);
  void SetParamByNameAsInt64(const std::string& ParamName, int64_t Value);
  void SetParamByNameAsBool(const std::string& ParamName, bool Value);
  void SetParamByNameAsString(const std::string& ParamName, const std::string& Value);
  void SetParamByNameAsBlob(const std::string& ParamName, const TBytes& Value);
  void SetParamByNameAsDate(const std::string& ParamName, TDateTime Value);
  void SetParamByNameAsDateTime(const std::string& ParamName, TDateTime Value);
  void ParamByNameSetNull(const std::string& ParamName);

  // Columns of the current row: Index counts from 0; a name is found without regard to case.
  // An absent column, a NULL or no current row gives 0, false, "" or an empty array.
  int32_t GetFieldAsInt(int Index);
  int64_t GetFieldAsInt64(int Index);
  bool GetFieldAsBool(int Index);
  double GetFieldAsDouble(int Index);
  std::string GetFieldAsString(int Index);
  TBytes GetFieldAsBlob(int Index);
  TDate GetFieldAsDate(int Index);
  TDateTime GetFieldAsDateTime(int Index);
  bool GetFieldIsNull(int Index);
  int32_t GetFieldByNameAsInt(const std::string& FieldName);
  int64_t GetFieldByNameAsInt64(const std::string& FieldName);
  bool GetFieldByNameAsBool(const std::string& FieldName);
  std::string GetFieldByNameAsString(const std::string& FieldName);
  TBytes GetFieldByNameAsBlob(const std::string& FieldName);
  TDate GetFieldByNameAsDate(const std::string& FieldName);
  TDateTime GetFieldByNameAsDateTime(const std::string& FieldName);
  bool GetFieldByNameIsNull(const std::string& FieldName);

  // Copies the database into FileName through SQLite's online backup, compacting the copy when
  // Vacuum is set. Raises on any failure; a file that it created is removed again then.
  virtual void CreateBackup(const std::string& FileName, bool Vacuum);
  // Replaces the database with the file FileName once a copy of it has proved to be a sound
  // database that holds RequiredTables, of a version that UpgradeSchema can handle, and has
  // been upgraded; the old file stays in place when anything fails, and is open again
  // afterwards.
  void RestoreBackup(const std::string& FileName);

  const std::string& FileName() const { return FFileName; }
  bool InTransaction() const { return FInTransaction; }
  const std::vector<std::string>& Columns() const { return FColumns; }
  bool NullEmptyStrings() const { return FNullEmptyStrings; }
  void SetNullEmptyStrings(bool Value) { FNullEmptyStrings = Value; }
  bool NullZeroDateTime() const { return FNullZeroDateTime; }
  void SetNullZeroDateTime(bool Value) { FNullZeroDateTime = Value; }

 protected:
  // Called first by every data operation.
  virtual void CheckAccess() {}
  // Called after every opening of the connection.
  virtual void UpgradeSchema() = 0;
  // The newest schema version that UpgradeSchema accepts from a restored file.
  virtual int MaxSchemaVersion() const { return INT_MAX; }
  // The tables that a restored file must hold to be a database of this program.
  virtual std::vector<std::string> RequiredTables() const { return {}; }

 private:
  // The open connection; raises when there is none.
  sqlite3* Connection() const;
  // The open query's statement; raises when there is none.
  sqlite3_stmt* Statement() const;
  void OpenConnection();
  // Opens Path as the connection, with the same set-up and UpgradeSchema.
  void OpenConnection(const std::string& Path);
  // Copies the open database into FileName, created for the owner only when missing.
  void BackupInto(const std::string& FileName, bool Vacuum);
  void CloseQuietly() noexcept;
  void FreeResultSet() noexcept;
  void CheckResult(int Result);
  void ExecChecked(const std::string& SQL);
  void ValidateRestore(const std::string& Candidate);
  int ParamIndex(const std::string& ParamName);
  int FieldIndex(const std::string& FieldName) const;
  // True when Index names a column of a ready row.
  bool HasValue(int Index) const;
  void BindText(int Index, const std::string& Value);
  void BindBlob(int Index, const TBytes& Value);
  void BindDate(int Index, TDateTime Value, bool WithTime);

  char** FResultSet = nullptr;
  int FResultCells = 0;
  sqlite3_stmt* FPrepStmt = nullptr;
  std::vector<std::string> FColumns;
  sqlite3* FDBHandle = nullptr;
  bool FInTransaction = false;
  std::string FFileName;
  bool FNullEmptyStrings = false;
  bool FNullZeroDateTime = false;
  // The device of the file that the connection opened: SQLite tells a file replaced on the
  // same file system by its inode.
  uint64_t FFileDevice = 0;
  // A replacement made by ReopenBeforeWriting and not yet reported by ReopenIfReplaced.
  TFileReplacement FUnreported = TFileReplacement::frNone;
  std::atomic<int> FBusyTimeoutMs{0};
  static int BusyHandler(void* self, int count);
};

// Adds the database lock: every data operation needs the calling thread to hold it.
class TSQLiteDBEx : public TSQLiteDB {
 public:
  using TSQLiteDB::TSQLiteDB;

  void Lock();
  void Unlock();
  // The names that TLockGuard uses.
  void Enter() { Lock(); }
  void Leave() { Unlock(); }

  // Under the database lock: a backup started while another thread is inside a write
  // transaction would fail with a locked database, so it waits for that transaction instead.
  void CreateBackup(const std::string& FileName, bool Vacuum) override;
  // Only by the lock's one holder: with the lock taken more than once by the calling thread,
  // an outer caller may hold a query or a transaction, and nothing is reopened.
  TFileReplacement ReopenIfReplaced() override;

 protected:
  void CheckAccess() override;

 private:
  std::atomic<int> FLockCount{0};
  TBoundedLock FCriticalSection{lock_order::TLevel::lvDatabase};
};

// Holds the database lock for a scope.
using TDBLockGuard = TLockGuard<TSQLiteDBEx>;
