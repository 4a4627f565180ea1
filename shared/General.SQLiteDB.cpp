/*
 * Wraps one SQLite connection in typed calls for running SQL, binding parameters, reading columns,
 * backing up, restoring and reopening a replaced file. A query runs from OpenQuery through the
 * parameter setters and Next or Exec to FreeQuery; all share one prepared statement, so a second
 * OpenQuery ends the first. Failing SQLite codes become exceptions that IsDatabaseOutage can sort.
 * The main connection gets its collations and case functions before the schema upgrade runs. A
 * per-thread deadline bounds both SQLite's busy wait and the wait for a TBoundedLock, while
 * TSQLiteDBEx demands that the calling thread holds its lock.
 */
#include "General.SQLiteDB.h"

#include <fcntl.h>
#include <locale.h>
#include <sqlite3.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string_view>
#include <thread>
#include <utility>

namespace {

// ---- Error texts -------------------------------------------------------------------------

[[noreturn]] void RaiseError(int Result, const char* Message) {
  std::string text = TSQLiteDB::ErrorText(Result);
  if (Message != nullptr) text += std::string(": ") + Message;
  // The low byte of an extended SQLite code is its primary code, for example 517 & 0xFF = 5
  // (SQLITE_BUSY). IsDatabaseOutage compares against primary codes, so the exception has to carry
  // that one.
  throw ESQLiteException(text, Result & 0xFF);
}

// sqlite3_exec and sqlite3_get_table hand back their own message, which the caller frees.
[[noreturn]] void RaiseOwnedError(int Result, char* Message) {
  // RaiseError throws, so the message must be copied and freed before the call. The flag keeps a
  // null message apart from an empty one, since RaiseError adds the colon for any non-null text.
  std::string copy = Message != nullptr ? Message : "";
  bool had = Message != nullptr;
  sqlite3_free(Message);
  RaiseError(Result, had ? copy.c_str() : nullptr);
}

bool IsSuccess(int Result) { return Result == SQLITE_OK || Result == SQLITE_ROW || Result == SQLITE_DONE; }

// The message is the one the connection holds at this moment, so the result has to be checked
// before another call on the same handle replaces it.
void CheckOn(sqlite3* Handle, int Result) {
  if (!IsSuccess(Result)) RaiseError(Result, sqlite3_errmsg(Handle));
}

void ExecOn(sqlite3* Handle, const std::string& SQL) {
  char* message = nullptr;
  int rc = sqlite3_exec(Handle, SQL.c_str(), nullptr, nullptr, &message);
  if (!IsSuccess(rc)) RaiseOwnedError(rc, message);
  sqlite3_free(message);
}

// ---- UTF-8 and wide characters -------------------------------------------------------------

// Decodes UTF-8; a byte that does not start a valid sequence becomes U+FFFD.
std::wstring Utf8ToWide(const unsigned char* s, size_t n) {
  std::wstring out;
  out.reserve(n);
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else {
      // The lead byte gives the number of continuation bytes. C0, C1 and F5 to FF can start no
      // valid sequence and get 0, as does a stray continuation byte; such a byte becomes one
      // U+FFFD and decoding goes on at the next byte.
      size_t need = c >= 0xC2 && c <= 0xDF ? 1 : c >= 0xE0 && c <= 0xEF ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : 0;
      if (need != 0 && i + need < n) {
        // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or
        // three continuation bytes. For C3 A4, v starts as 3 and becomes (3 << 6) | 0x24 = 0xE4.
        uint32_t v = c & (0x3F >> need);
        bool ok = true;
        for (size_t k = 1; k <= need; ++k) {
          unsigned char t = s[i + k];
          if ((t & 0xC0) != 0x80) {
            ok = false;
            break;
          }
          v = (v << 6) | (t & 0x3F);
        }
        // The smallest code point that needs each length, indexed by the count of continuation
        // bytes. Overlong forms such as E0 80 80 fall below it and are refused, as are surrogates
        // and values above 0x10FFFF.
        static const uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        if (ok && v >= minimum[need] && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) {
          cp = v;
          len = need + 1;
        }
      }
    }
    out.push_back(static_cast<wchar_t>(cp));
    i += len;
  }
  return out;
}

// Surrogates and values beyond 0x10FFFF are replaced by U+FFFD, so the output is well-formed
// UTF-8. As an example of the three-byte branch, 0x20AC gives E2 82 AC.
std::string WideToUtf8(const std::wstring& w) {
  std::string out;
  out.reserve(w.size());
  for (wchar_t wc : w) {
    uint32_t cp = static_cast<uint32_t>(wc);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// ---- Locale-aware collations and case mapping --------------------------------------------

// The user's default locale (LANG, LC_ALL, ...) for collation and case mapping. Where that is
// the plain C locale, which maps the case of ASCII letters only, C.UTF-8 serves instead: its
// collation is the same code point order, and it maps the case of every letter.
locale_t UserLocale() {
  // The static is set up once, on first use, and the locale is kept for the life of the process; a
  // later change of the environment has no effect on collation or case mapping.
  static const locale_t locale = [] {
    const int mask = LC_COLLATE_MASK | LC_CTYPE_MASK;
    locale_t l = newlocale(mask, "", static_cast<locale_t>(nullptr));
    // 0xE4 is a lower-case letter outside ASCII. A locale that leaves it unchanged maps too little
    // and is freed in favour of the fallback.
    if (l != static_cast<locale_t>(nullptr) && towupper_l(0xE4, l) != 0xE4) return l;
    if (l != static_cast<locale_t>(nullptr)) freelocale(l);
    l = newlocale(mask, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr)) l = newlocale(mask, "C", static_cast<locale_t>(nullptr));
    return l;
  }();
  return locale;
}

std::wstring MapCase(std::wstring w, bool Upper) {
  locale_t l = UserLocale();
  for (wchar_t& c : w) c = static_cast<wchar_t>(Upper ? towupper_l(c, l) : towlower_l(c, l));
  return w;
}

// Compares two wide texts by the locale's collation; embedded NUL characters split a text
// into pieces that are compared one after the other.
int CollateWide(const std::wstring& a, const std::wstring& b) {
  // wcscoll_l stops at a NUL, which is why the offsets move on piece by piece. Where the pieces so
  // far are equal, the text that ends first sorts first: "a" comes before "a", NUL, "b", because
  // ea is then npos and -1 is returned.
  locale_t l = UserLocale();
  size_t pa = 0, pb = 0;
  for (;;) {
    int r = wcscoll_l(a.c_str() + pa, b.c_str() + pb, l);
    if (r != 0) return r < 0 ? -1 : 1;
    size_t ea = a.find(L'\0', pa), eb = b.find(L'\0', pb);
    if (ea == std::wstring::npos || eb == std::wstring::npos) {
      if (ea == eb) return 0;
      return ea == std::wstring::npos ? -1 : 1;
    }
    pa = ea + 1;
    pb = eb + 1;
  }
}

// SQLite passes lengths and no terminator, so both texts are decoded by length. NoCase is the
// pointer given at registration and only its being null matters; when it is set, both sides are
// lowered before the comparison.
int CompareUser(void* NoCase, int n1, const void* s1, int n2, const void* s2) {
  std::wstring a = Utf8ToWide(static_cast<const unsigned char*>(s1), static_cast<size_t>(n1));
  std::wstring b = Utf8ToWide(static_cast<const unsigned char*>(s2), static_cast<size_t>(n2));
  if (NoCase != nullptr) {
    a = MapCase(std::move(a), false);
    b = MapCase(std::move(b), false);
  }
  return CollateWide(a, b);
}

void RegisterCollations(sqlite3* Handle) {
  // SQLite keeps this address for as long as the collation is registered, so the variable has to
  // be static. A connection that touches an index or query using USER or USERNOCASE must have them
  // registered first, or SQLite reports an unknown collation.
  static int noCase = 1;
  CheckOn(Handle, sqlite3_create_collation(Handle, "USER", SQLITE_UTF8, nullptr, CompareUser));
  CheckOn(Handle, sqlite3_create_collation(Handle, "USERNOCASE", SQLITE_UTF8, &noCase, CompareUser));
}

// Serves both uupper and ulower; a non-null user data pointer selects upper case. A NULL argument
// yields an empty text, not NULL. The byte count is read after sqlite3_value_text, because that
// call may convert the value and change its size.
void CaseFunction(sqlite3_context* Context, int, sqlite3_value** Args) {
  const unsigned char* text = sqlite3_value_text(Args[0]);
  std::string result;
  if (text != nullptr) {
    std::wstring w = Utf8ToWide(text, static_cast<size_t>(sqlite3_value_bytes(Args[0])));
    result = WideToUtf8(MapCase(std::move(w), sqlite3_user_data(Context) != nullptr));
  }
  // The result is a local string, so SQLITE_TRANSIENT is needed to make SQLite take its own copy
  // before this function returns.
  sqlite3_result_text64(Context, result.data(), result.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void RegisterFunctions(sqlite3* Handle) {
  static int upper = 1;
  // SQLITE_DETERMINISTIC promises the same result for the same argument, which lets SQLite
  // evaluate a constant call once and accept the functions in index expressions.
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
  CheckOn(Handle, sqlite3_create_function(Handle, "uupper", 1, flags, &upper, CaseFunction, nullptr, nullptr));
  CheckOn(Handle, sqlite3_create_function(Handle, "ulower", 1, flags, nullptr, CaseFunction, nullptr, nullptr));
}

// ---- Files -------------------------------------------------------------------------------

bool FileExists(const std::string& Path) { return access(Path.c_str(), F_OK) == 0; }

// Names that SQLite opens as something other than a file of that name.
bool IsPlainFileName(const std::string& Path) {
  // True for the names that are left after the special ones: the empty name, the in-memory name
  // and URIs. Searching backwards from position 0 can match only at the start, so it is a prefix
  // test.
  return !Path.empty() && Path != ":memory:" && Path.rfind("file:", 0) != 0;
}

// A database file holds usage per address, the event log and the mail settings: it is made for
// its owner only, and one made readable by others before loses that. SQLite gives its journal
// and WAL files the mode of the database file.
void MakeOwnerOnly(const std::string& Path) {
  if (!IsPlainFileName(Path)) return;
  // O_EXCL makes creation and the existence test one step, and the mode applies from the first
  // moment, so the file is at no time open to others. SQLite takes the resulting empty file for a
  // new database.
  const int fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    close(fd);
    return;
  }
  // Only a regular file that already existed and has group or other bits is changed. Mode 0644 has
  // 044 under the mask 077 and becomes 0600; mode 0600 is left alone.
  struct stat st {};
  // A file of another owner or a folder fails later, when SQLite opens it.
  if (errno == EEXIST && stat(Path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
    chmod(Path.c_str(), st.st_mode & 07700);
}

// Copies Source over Dest (given the access mode Mode) and flushes Dest to the disk; 0 or the
// error number.
int CopyFileDurably(const std::string& Source, const std::string& Dest, mode_t Mode) {
  int in = open(Source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  int out = open(Dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, Mode);
  if (out < 0) {
    int e = errno;
    close(in);
    return e;
  }
  // The mode given to open counts only for a new file and is cut by the umask; fchmod gives
  // exactly Mode, also to a file that was there before.
  int error = fchmod(out, Mode) != 0 ? errno : 0;
  char buf[65536];
  while (error == 0) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      break;
    }
    if (n == 0) break;
    // A write may take fewer bytes than asked, so the rest is offered again from where it stopped.
    // After an error the inner loop ends here and the outer one through its error test.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(out, buf + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        error = errno;
        break;
      }
      done += w;
    }
  }
  // Data can still fail to reach the disk after every write has succeeded, so fsync and close are
  // checked too. The first error is kept. After a failure a partial Dest stays behind, and
  // removing it is left to the caller.
  if (error == 0 && fsync(out) != 0) error = errno;
  if (close(out) != 0 && error == 0) error = errno;
  close(in);
  return error;
}

// A rename or a new link lasts through a power failure only once the folder itself is flushed. The
// folder of "a.db" is ".", of "/a.db" it is "/", and of "/var/x/a.db" it is "/var/x". Failures are
// ignored, as the file is already in place.
void SyncFolderOf(const std::string& Path) {
  size_t slash = Path.rfind('/');
  std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : Path.substr(0, slash);
  int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    fsync(fd);
    close(fd);
  }
}

// The files that SQLite keeps beside a database: its rollback journal, or in WAL mode its log
// and shared-memory index.
void RemoveCompanionFiles(const std::string& Path) {
  // Files that do not exist are passed over, since unlink's result is not looked at. A leftover
  // journal matters: SQLite would play it back into whatever database next stands at this path.
  for (const char* suffix : {"-journal", "-wal", "-shm"}) unlink((Path + suffix).c_str());
}

void RemoveDatabaseFile(const std::string& Path) {
  unlink(Path.c_str());
  RemoveCompanionFiles(Path);
}

// A connection that closes itself at the end of a scope.
struct TConnection {
  sqlite3* Handle = nullptr;
  // Closing a null handle does nothing, so code that closes the connection itself sets Handle to
  // null afterwards to keep it from being closed twice.
  ~TConnection() { sqlite3_close_v2(Handle); }
};

// The single text cell of a query on another connection.
std::string QueryCell(sqlite3* Handle, const char* SQL) {
  char** table = nullptr;
  int rows = 0, cols = 0;
  char* message = nullptr;
  int rc = sqlite3_get_table(Handle, SQL, &table, &rows, &cols, &message);
  if (!IsSuccess(rc)) RaiseOwnedError(rc, message);
  // sqlite3_get_table puts the column names first, so the first value is at index cols; with one
  // column, index 0 is the name and index 1 the value. No row and a NULL cell both give an empty
  // text.
  std::string cell = rows > 0 && cols > 0 && table[cols] != nullptr ? table[cols] : "";
  sqlite3_free_table(table);
  return cell;
}

// Text that starts with no number gives 0, and so does a value outside int. strtoll stops at its
// own limits on overflow, which are outside int as well, so even longer digit strings end in 0.
int ToInt(const std::string& Text) {
  char* end = nullptr;
  long long v = std::strtoll(Text.c_str(), &end, 10);
  return v < INT_MIN || v > INT_MAX ? 0 : static_cast<int>(v);
}

}  // namespace

// Tells failures of the file, the disk or a lock from errors in the SQL or the data. Exceptions of
// other types give false.
bool IsDatabaseOutage(const std::exception& e) {
  const auto* error = dynamic_cast<const ESQLiteException*>(&e);
  if (error == nullptr) return false;
  switch (error->ResultCode()) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN: return true;
    default: return false;
  }
}

// ---- Dates -------------------------------------------------------------------------------

std::string DateToText(TDateTime Value, bool WithTime) {
  // Beyond these bounds the value names no calendar day (year 1 to 9999, with some room).
  if (!std::isfinite(Value.Value) || std::fabs(Value.Value) > 3.0e6)
    throw EConvertError("Invalid date-time value");
  // The fixed widths give texts of 19 or 10 characters, the two lengths that TextToDate takes.
  // They also make text order match date order for four-digit years, so SQL can compare and sort
  // the stored texts.
  TDateParts p = DecodeDateTime(Value);
  char buf[64];
  if (WithTime)
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.Year, p.Month, p.Day, p.Hour, p.Minute,
                  p.Second);
  else
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", p.Year, p.Month, p.Day);
  return buf;
}

// Reads the digits at fixed positions and does not look at the separators, so a T between date and
// time passes too. A wrong length, a non-digit or parts that form no real date give 0, which a
// caller cannot tell from a stored zero date.
TDateTime TextToDate(std::string_view Text) {
  if (Text.size() != 19 && Text.size() != 10) return TDateTime(0);
  auto field = [&](size_t pos, size_t len, int& value) {
    value = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (Text[i] < '0' || Text[i] > '9') return false;
      value = value * 10 + (Text[i] - '0');
    }
    return true;
  };
  TDateParts p;
  p.Hour = p.Minute = p.Second = 0;
  bool ok = field(0, 4, p.Year) && field(5, 2, p.Month) && field(8, 2, p.Day);
  if (ok && Text.size() == 19) ok = field(11, 2, p.Hour) && field(14, 2, p.Minute) && field(17, 2, p.Second);
  TDateTime result;
  if (!ok || !TryEncodeDateTime(p, result)) return TDateTime(0);
  return result;
}

// ---- TSQLiteDB ---------------------------------------------------------------------------

TSQLiteDB::TSQLiteDB(std::string FileName) : FFileName(std::move(FileName)) {}

TSQLiteDB::~TSQLiteDB() {
  FreeResultSet();
  CloseQuietly();
}

std::string TSQLiteDB::ErrorText(int Code) {
  // The index is SQLite's primary result code, from 0 (SQLITE_OK) to 23 (SQLITE_AUTH), so the
  // order of the texts must not change and a new one can go only at the end.
  static const char* const texts[] = {
      "Successful result",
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
      "Authorization denied",
  };
  if (Code >= 0 && Code < static_cast<int>(std::size(texts))) return texts[Code];
  if (Code == SQLITE_ROW) return "sqlite_step() has another row ready";
  if (Code == SQLITE_DONE) return "sqlite_step() has finished executing";
  return Format("Unknown DB error (%d)", Code);
}

void TSQLiteDB::CheckResult(int Result) { CheckOn(FDBHandle, Result); }

// Raises a clear error in place of handing a null handle to SQLite; Statement does the same for
// the open query.
sqlite3* TSQLiteDB::Connection() const {
  if (FDBHandle == nullptr) RaiseError(SQLITE_MISUSE, "the database is not open");
  return FDBHandle;
}

sqlite3_stmt* TSQLiteDB::Statement() const {
  if (FPrepStmt == nullptr) RaiseError(SQLITE_MISUSE, "no query is open");
  return FPrepStmt;
}

void TSQLiteDB::Open() {
  if (FDBHandle == nullptr) OpenConnection();
}

void TSQLiteDB::OpenConnection() { OpenConnection(FFileName); }

// Overwrites FDBHandle without closing it, so a caller must have closed or set aside the former
// connection. On failure everything is released and FDBHandle is null again.
void TSQLiteDB::OpenConnection(const std::string& Path) {
  MakeOwnerOnly(Path);
  // A failed open usually still yields a handle, which holds the message and has to be closed.
  // That is why the result is checked inside the try block and not here.
  int rc = sqlite3_open_v2(Path.c_str(), &FDBHandle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  struct stat st {};
  // The device is remembered for FileReplaced, which compares it with the device found at the path
  // later.
  FFileDevice = stat(Path.c_str(), &st) == 0 ? st.st_dev : 0;
  try {
    CheckResult(rc);
    // Collations and functions come before the upgrade, whose statements may touch tables or
    // indexes that use them.
    RegisterCollations(FDBHandle);
    RegisterFunctions(FDBHandle);
    UpgradeSchema();
  } catch (...) {
    CloseQuietly();
    throw;
  }
}

void TSQLiteDB::Close() {
  if (FDBHandle == nullptr) return;
  // sqlite3_close refuses with SQLITE_BUSY while a statement is still open. The exception then
  // leaves FDBHandle as it was, so the connection stays usable. CloseQuietly instead finalises the
  // statement first and reports nothing.
  CheckResult(sqlite3_close(FDBHandle));
  FDBHandle = nullptr;
  FInTransaction = false;
}

void TSQLiteDB::CloseQuietly() noexcept {
  sqlite3_finalize(FPrepStmt);
  FPrepStmt = nullptr;
  FColumns.clear();
  sqlite3_close_v2(FDBHandle);
  FDBHandle = nullptr;
  FInTransaction = false;
}

void TSQLiteDB::FreeResultSet() noexcept {
  // The table from FetchTable is memory of its own, independent of the connection, so it has to be
  // freed separately and stays readable after Close.
  sqlite3_free_table(FResultSet);
  FResultSet = nullptr;
  FResultCells = 0;
}

void TSQLiteDB::SetBusyTimeout(int TimeOutMs) {
  sqlite3* handle = Connection();
  FBusyTimeoutMs.store(std::max(TimeOutMs, 0), std::memory_order_relaxed);
  // SQLite keeps this object's address for the handler, which reads the time-out anew at each
  // call. With zero or less there is no handler, and a locked database fails at once with
  // SQLITE_BUSY.
  CheckResult(sqlite3_busy_handler(handle, TimeOutMs > 0 ? BusyHandler : nullptr, this));
}

// SQLite's own busy wait, in its steps, up to the busy time-out from the first call of one
// wait, or sooner to the calling thread's deadline or when its client has gone.
int TSQLiteDB::BusyHandler(void* self, int count) {
  // Waits in milliseconds by attempt, the last one repeated. The first eleven add up to 228, so
  // with a time-out of 300 the twelfth wait is cut from 100 to about 72 and the next call gives
  // up.
  static constexpr int Delays[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  thread_local db_wait::TClock::time_point since;
  const auto now = db_wait::TClock::now();
  // SQLite passes 0 on the first call of a wait, which restarts the clock. The start is kept per
  // thread, so waits on different threads do not disturb each other.
  if (count == 0) since = now;
  db_wait::NoteBusy();
  auto deadline = since + std::chrono::milliseconds(static_cast<TSQLiteDB*>(self)->BusyTimeout());
  if (const db_wait::TDeadline* bound = db_wait::Current()) {
    // Returning 0 makes the SQLite call fail with SQLITE_BUSY, and returning 1 makes it try again.
    // NoteBusy has run by now, so even a thread that does not wait marks the database as busy for
    // KnownBusy.
    if (!bound->BusyWait || (bound->Gone && bound->Gone())) return 0;
    deadline = std::min(deadline, bound->Deadline);
  }
  if (now >= deadline) return 0;
  const auto delay = std::chrono::milliseconds(Delays[std::min<size_t>(count, std::size(Delays) - 1)]);
  std::this_thread::sleep_for(std::min<db_wait::TClock::duration>(delay, deadline - now));
  return 1;
}

// Runs without the CheckAccess test, which ExecSQL puts in front of it.
void TSQLiteDB::ExecChecked(const std::string& SQL) { ExecOn(Connection(), SQL); }

void TSQLiteDB::ExecSQL(const std::string& SQL) {
  CheckAccess();
  ExecChecked(SQL);
}

void TSQLiteDB::FetchTable(const std::string& SQL) {
  CheckAccess();
  // The former table goes first, so after a failing query GetResultSet gives empty texts and not
  // the old data.
  FreeResultSet();
  char** table = nullptr;
  int rows = 0, cols = 0;
  char* message = nullptr;
  int rc = sqlite3_get_table(Connection(), SQL.c_str(), &table, &rows, &cols, &message);
  if (!IsSuccess(rc)) RaiseOwnedError(rc, message);
  FResultSet = table;
  // The extra row is for the column names. Two rows of three columns make 9 cells: 0 to 2 hold the
  // names and the values start at 3.
  FResultCells = (rows + 1) * cols;
}

std::string TSQLiteDB::GetResultSet(int Index) const {
  if (FResultSet == nullptr || Index < 0 || Index >= FResultCells || FResultSet[Index] == nullptr) return "";
  return FResultSet[Index];
}

void TSQLiteDB::BeginTrans() {
  ExecSQL("BEGIN");
  // The flag changes only after the statement has succeeded, here and in the two methods below.
  // When COMMIT fails, FInTransaction therefore stays true and the caller can commit again or roll
  // back.
  FInTransaction = true;
}

void TSQLiteDB::CommitTrans() {
  ExecSQL("COMMIT");
  FInTransaction = false;
}

void TSQLiteDB::RollbackTrans() {
  ExecSQL("ROLLBACK");
  FInTransaction = false;
}

int TSQLiteDB::GetVersion() {
  // This replaces the table of an earlier FetchTable. Cell 0 is the column name and cell 1 the
  // number.
  FetchTable("PRAGMA user_version");
  return ToInt(GetResultSet(1));
}

void TSQLiteDB::SetVersion(int Value) { ExecSQL(Format("PRAGMA user_version = %d", Value)); }

int TSQLiteDB::RowsAffected() {
  CheckAccess();
  return sqlite3_changes(Connection());
}

int64_t TSQLiteDB::LastInsertRowId() {
  CheckAccess();
  return sqlite3_last_insert_rowid(Connection());
}

// ---- The open query ----------------------------------------------------------------------

void TSQLiteDB::OpenQuery(const std::string& SQL) {
  CheckAccess();
  // A query left open is finalised rather than leaked: its statement would keep the
  // connection from closing.
  if (FPrepStmt != nullptr) {
    sqlite3_finalize(FPrepStmt);
    FPrepStmt = nullptr;
    FColumns.clear();
  }
  // Only the first statement in SQL is compiled. A text that is empty or holds just a comment
  // succeeds with a null statement; there are then no columns, Next gives false and Exec raises.
  CheckResult(sqlite3_prepare_v2(Connection(), SQL.c_str(), static_cast<int>(std::min<size_t>(SQL.size(), INT_MAX)),
                                 &FPrepStmt, nullptr));
  int count = sqlite3_column_count(FPrepStmt);
  for (int i = 0; i < count; ++i) {
    const char* name = sqlite3_column_name(FPrepStmt, i);
    FColumns.emplace_back(name != nullptr ? name : "");
  }
}

namespace {

// Lets a statement being prepared select and read, nothing else.
int AuthorizeReading(void*, int Action, const char*, const char*, const char*, const char*) {
  switch (Action) {
    case SQLITE_SELECT:
    case SQLITE_READ:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE: return SQLITE_OK;
    default: return SQLITE_DENY;
  }
}

}  // namespace

void TSQLiteDB::OpenReadOnlyQuery(const std::string& SQL) {
  CheckAccess();
  sqlite3* handle = Connection();
  // The authorizer belongs to the whole connection, so it has to be taken off on both the normal
  // and the failing path; left in place, it would refuse every later write through this object.
  CheckOn(handle, sqlite3_set_authorizer(handle, AuthorizeReading, nullptr));
  try {
    OpenQuery(SQL);
  } catch (...) {
    sqlite3_set_authorizer(handle, nullptr, nullptr);
    throw;
  }
  sqlite3_set_authorizer(handle, nullptr, nullptr);
  // A second test on the compiled statement itself, for what the authorizer let through. The
  // statement is null for an empty SQL text, which is why that is tested first.
  if (FPrepStmt != nullptr && !sqlite3_stmt_readonly(FPrepStmt)) {
    sqlite3_finalize(FPrepStmt);
    FPrepStmt = nullptr;
    FColumns.clear();
    RaiseError(SQLITE_READONLY, "the query would change the database");
  }
}

bool TSQLiteDB::Next() {
  CheckAccess();
  // The end of the rows and an error both give false. FreeQuery tells them apart: finalising
  // returns the code of the failed step and CheckResult raises it, so a loop over Next should end
  // with FreeQuery.
  return FPrepStmt != nullptr && sqlite3_step(FPrepStmt) == SQLITE_ROW;
}

void TSQLiteDB::Exec() {
  CheckAccess();
  sqlite3_stmt* statement = Statement();
  int rc = sqlite3_step(statement);
  if (!IsSuccess(rc)) {
    // The message is copied before the reset, as the text belongs to the connection and later
    // calls may replace it. The reset makes the statement ready to run again; bound parameters
    // keep their values until set anew.
    std::string message = sqlite3_errmsg(FDBHandle);
    sqlite3_reset(statement);
    RaiseError(rc, message.c_str());
  }
  CheckResult(sqlite3_reset(statement));
}

void TSQLiteDB::Reset() {
  CheckAccess();
  CheckResult(sqlite3_reset(Statement()));
}

void TSQLiteDB::FreeQuery() {
  CheckAccess();
  int rc = sqlite3_finalize(FPrepStmt);
  // The fields are cleared before the result is checked, so an exception leaves no pointer to a
  // finalised statement behind. With no query open, finalising null succeeds and the call does
  // nothing.
  FPrepStmt = nullptr;
  FColumns.clear();
  CheckResult(rc);
}

// ---- Parameters --------------------------------------------------------------------------

int TSQLiteDB::ParamIndex(const std::string& ParamName) {
  // SQL writes a parameter as :Name, while callers give the bare name. Parameters count from 1, so
  // 0 stands for an unknown name or no open query, and the binding that follows raises an error
  // for it.
  return FPrepStmt != nullptr ? sqlite3_bind_parameter_index(FPrepStmt, (":" + ParamName).c_str()) : 0;
}

void TSQLiteDB::SetParamAsInt(int Index, int32_t Value) {
  CheckAccess();
  CheckResult(sqlite3_bind_int(Statement(), Index, Value));
}

void TSQLiteDB::SetParamAsInt64(int Index, int64_t Value) {
  CheckAccess();
  CheckResult(sqlite3_bind_int64(Statement(), Index, Value));
}

void TSQLiteDB::SetParamAsBool(int Index, bool Value) { SetParamAsInt(Index, Value ? 1 : 0); }

void TSQLiteDB::SetParamAsDouble(int Index, double Value) {
  CheckAccess();
  CheckResult(sqlite3_bind_double(Statement(), Index, Value));
}

// find gives the largest size_t when there is no NUL, so the minimum is then the full size; "ab",
// NUL, "cd" binds the two bytes "ab". With FNullEmptyStrings set, a text of length 0 is stored as
// NULL.
void TSQLiteDB::BindText(int Index, const std::string& Value) {
  // Texts end at their first NUL character.
  size_t length = std::min(Value.find('\0'), Value.size());
  if (length == 0 && FNullEmptyStrings)
    CheckResult(sqlite3_bind_null(Statement(), Index));
  else
    CheckResult(sqlite3_bind_text64(Statement(), Index, Value.data(), length, SQLITE_TRANSIENT, SQLITE_UTF8));
}

void TSQLiteDB::SetParamAsString(int Index, const std::string& Value) {
  CheckAccess();
  BindText(Index, Value);
}

// An empty blob is stored as NULL whatever FNullEmptyStrings says. GetFieldAsBlob returns NULL as
// an empty value, so it reads back the same.
void TSQLiteDB::BindBlob(int Index, const TBytes& Value) {
  if (Value.empty())
    CheckResult(sqlite3_bind_null(Statement(), Index));
  else
    CheckResult(sqlite3_bind_blob64(Statement(), Index, Value.data(), Value.size(), SQLITE_TRANSIENT));
}

void TSQLiteDB::SetParamAsBlob(int Index, const TBytes& Value) {
  CheckAccess();
  BindBlob(Index, Value);
}

// With FNullZeroDateTime set, the zero date is stored as NULL, which GetFieldAsDateTime turns back
// into 0. Otherwise the date is stored as text in the form TextToDate reads.
void TSQLiteDB::BindDate(int Index, TDateTime Value, bool WithTime) {
  if (FNullZeroDateTime && Value.Value == 0)
    CheckResult(sqlite3_bind_null(Statement(), Index));
  else
    BindText(Index, DateToText(Value, WithTime));
}

void TSQLiteDB::SetParamAsDate(int Index, TDateTime Value) {
  CheckAccess();
  BindDate(Index, Value, false);
}

void TSQLiteDB::SetParamAsDateTime(int Index, TDateTime Value) {
  CheckAccess();
  BindDate(Index, Value, true);
}

void TSQLiteDB::ParamSetNull(int Index) {
  CheckAccess();
  CheckResult(sqlite3_bind_null(Statement(), Index));
}

// The setters by name look the index up on each call. In a loop over many rows, calling ParamIndex
// once and using the setters by index saves that search.
void TSQLiteDB::SetParamByNameAsInt(const std::string& ParamName, int32_t Value) {
  SetParamAsInt(ParamIndex(ParamName), Value);
}
void TSQLiteDB::SetParamByNameAsInt64(const std::string& ParamName, int64_t Value) {
  SetParamAsInt64(ParamIndex(ParamName), Value);
}
void TSQLiteDB::SetParamByNameAsBool(const std::string& ParamName, bool Value) {
  SetParamAsBool(ParamIndex(ParamName), Value);
}
void TSQLiteDB::SetParamByNameAsString(const std::string& ParamName, const std::string& Value) {
  SetParamAsString(ParamIndex(ParamName), Value);
}
void TSQLiteDB::SetParamByNameAsBlob(const std::string& ParamName, const TBytes& Value) {
  SetParamAsBlob(ParamIndex(ParamName), Value);
}
void TSQLiteDB::SetParamByNameAsDate(const std::string& ParamName, TDateTime Value) {
  SetParamAsDate(ParamIndex(ParamName), Value);
}
void TSQLiteDB::SetParamByNameAsDateTime(const std::string& ParamName, TDateTime Value) {
  SetParamAsDateTime(ParamIndex(ParamName), Value);
}
void TSQLiteDB::ParamByNameSetNull(const std::string& ParamName) { ParamSetNull(ParamIndex(ParamName)); }

// ---- Columns -----------------------------------------------------------------------------

int TSQLiteDB::FieldIndex(const std::string& FieldName) const {
  for (size_t i = 0; i < FColumns.size(); ++i)
    if (strcasecmp(FColumns[i].c_str(), FieldName.c_str()) == 0) return static_cast<int>(i);
  return -1;
}

bool TSQLiteDB::HasValue(int Index) const {
  // sqlite3_data_count is 0 unless the last step delivered a row. Before the first Next and after
  // the last row the getters therefore give their defaults. Fields count from 0, unlike
  // parameters.
  return FPrepStmt != nullptr && Index >= 0 && Index < sqlite3_data_count(FPrepStmt);
}

int32_t TSQLiteDB::GetFieldAsInt(int Index) {
  CheckAccess();
  return HasValue(Index) ? sqlite3_column_int(FPrepStmt, Index) : 0;
}

int64_t TSQLiteDB::GetFieldAsInt64(int Index) {
  CheckAccess();
  return HasValue(Index) ? sqlite3_column_int64(FPrepStmt, Index) : 0;
}

bool TSQLiteDB::GetFieldAsBool(int Index) { return GetFieldAsInt(Index) != 0; }

double TSQLiteDB::GetFieldAsDouble(int Index) {
  CheckAccess();
  return HasValue(Index) ? sqlite3_column_double(FPrepStmt, Index) : 0.0;
}

std::string TSQLiteDB::GetFieldAsString(int Index) {
  CheckAccess();
  if (!HasValue(Index)) return "";
  const unsigned char* text = sqlite3_column_text(FPrepStmt, Index);
  if (text == nullptr) return "";
  // The length is asked for after the text, since fetching the text may convert the value and
  // change its size. Taking the length also keeps NUL characters inside the text.
  return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(FPrepStmt, Index)));
}

TBytes TSQLiteDB::GetFieldAsBlob(int Index) {
  CheckAccess();
  if (!HasValue(Index)) return {};
  const auto* data = static_cast<const uint8_t*>(sqlite3_column_blob(FPrepStmt, Index));
  int size = sqlite3_column_bytes(FPrepStmt, Index);
  // SQLite gives a null pointer for NULL and for a blob of length zero; both come back empty.
  if (data == nullptr || size <= 0) return {};
  return TBytes(data, data + size);
}

TDateTime TSQLiteDB::GetFieldAsDateTime(int Index) {
  if (GetFieldIsNull(Index)) return TDateTime(0);
  return TextToDate(GetFieldAsString(Index));
}

TDate TSQLiteDB::GetFieldAsDate(int Index) { return DateOf(GetFieldAsDateTime(Index)); }

bool TSQLiteDB::GetFieldIsNull(int Index) {
  CheckAccess();
  // A column that does not exist and a query without a current row count as null too.
  return !HasValue(Index) || sqlite3_column_type(FPrepStmt, Index) == SQLITE_NULL;
}

int32_t TSQLiteDB::GetFieldByNameAsInt(const std::string& FieldName) { return GetFieldAsInt(FieldIndex(FieldName)); }
int64_t TSQLiteDB::GetFieldByNameAsInt64(const std::string& FieldName) {
  return GetFieldAsInt64(FieldIndex(FieldName));
}
bool TSQLiteDB::GetFieldByNameAsBool(const std::string& FieldName) { return GetFieldAsBool(FieldIndex(FieldName)); }
std::string TSQLiteDB::GetFieldByNameAsString(const std::string& FieldName) {
  return GetFieldAsString(FieldIndex(FieldName));
}
TBytes TSQLiteDB::GetFieldByNameAsBlob(const std::string& FieldName) { return GetFieldAsBlob(FieldIndex(FieldName)); }
TDate TSQLiteDB::GetFieldByNameAsDate(const std::string& FieldName) { return GetFieldAsDate(FieldIndex(FieldName)); }
TDateTime TSQLiteDB::GetFieldByNameAsDateTime(const std::string& FieldName) {
  return GetFieldAsDateTime(FieldIndex(FieldName));
}
bool TSQLiteDB::GetFieldByNameIsNull(const std::string& FieldName) { return GetFieldIsNull(FieldIndex(FieldName)); }

// ---- Backup and restore ------------------------------------------------------------------

void TSQLiteDB::CreateBackup(const std::string& FileName, bool Vacuum) { BackupInto(FileName, Vacuum); }

void TSQLiteDB::BackupInto(const std::string& FileName, bool Vacuum) {
  sqlite3* source = Connection();
  // Has to be noted before MakeOwnerOnly, which creates the file. After a failure only a file made
  // by this call is removed; one that was there before is kept.
  const bool existed = FileExists(FileName);
  TConnection dest;
  try {
    MakeOwnerOnly(FileName);
    CheckOn(dest.Handle,
            sqlite3_open_v2(FileName.c_str(), &dest.Handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr));
    // VACUUM rebuilds the indexes of the copy and so needs the collations they use.
    RegisterCollations(dest.Handle);
    sqlite3_backup* backup = sqlite3_backup_init(dest.Handle, "main", source, "main");
    if (backup == nullptr) RaiseError(sqlite3_errcode(dest.Handle), sqlite3_errmsg(dest.Handle));
    // A step of -1 copies all pages in one call. Only SQLITE_DONE means a complete copy, so
    // SQLITE_OK is reported as busy. The backup is finished before the result is looked at,
    // because the destination cannot be closed while it runs.
    int rc = sqlite3_backup_step(backup, -1);
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE) RaiseError(rc == SQLITE_OK ? SQLITE_BUSY : rc, sqlite3_errmsg(dest.Handle));
    if (Vacuum) ExecOn(dest.Handle, "VACUUM");
    // Closed here and not left to the destructor, so that a failing close is reported and the new
    // file is discarded.
    CheckOn(dest.Handle, sqlite3_close(dest.Handle));
    dest.Handle = nullptr;
  } catch (...) {
    // The connection is closed before the file and its companions are deleted.
    sqlite3_close_v2(dest.Handle);
    dest.Handle = nullptr;
    if (!existed) RemoveDatabaseFile(FileName);
    throw;
  }
}

void TSQLiteDB::ValidateRestore(const std::string& Candidate) {
  TConnection c;
  CheckOn(c.Handle, sqlite3_open_v2(Candidate.c_str(), &c.Handle, SQLITE_OPEN_READONLY, nullptr));
  RegisterCollations(c.Handle);
  // A sound file gives one row, "ok"; otherwise the first cell describes the first problem and
  // becomes the error message.
  std::string check = QueryCell(c.Handle, "PRAGMA quick_check");
  if (check != "ok") RaiseError(SQLITE_CORRUPT, check.c_str());
  int version = ToInt(QueryCell(c.Handle, "PRAGMA user_version"));
  if (version < 0 || version > MaxSchemaVersion())
    throw ESQLiteException(Format("Unsupported database version (%d)", version));
  // An empty file is a valid but empty database; taking it would throw every table away.
  if (ToInt(QueryCell(c.Handle, "SELECT count(*) FROM sqlite_master")) == 0)
    throw ESQLiteException("The backup holds no database tables");
  // So would a sound database of some other program.
  for (const std::string& table : RequiredTables()) {
    // The comparison is case-sensitive, so RequiredTables has to give each name as its CREATE
    // TABLE statement wrote it.
    const std::string sql = "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '" + table + "'";
    if (ToInt(QueryCell(c.Handle, sql.c_str())) == 0)
      throw ESQLiteException("The backup is not a database of this system (no table " + table + ")");
  }
}

// Works in stages: copy, validate, upgrade the copy, swap it in, open it. Up to the swap the live
// file is untouched, and after a failed swap or a refused file the former database is put back and
// opened again.
void TSQLiteDB::RestoreBackup(const std::string& FileName) {
  // Raises if the database is not open, before any file is touched.
  Connection();
  // Both names lie in the folder of the database, so on the same file system, where rename can
  // replace the live file in one step.
  const std::string candidate = FFileName + "-restore";
  const std::string previous = FFileName + "-previous";
  // The restored file keeps the access mode of the one it replaces.
  struct stat live {};
  const mode_t mode = stat(FFileName.c_str(), &live) == 0 ? (live.st_mode & 07777) : 0600;
  // What is validated is the copy that later takes the database's place.
  if (int error = CopyFileDurably(FileName, candidate, mode); error != 0) {
    RemoveDatabaseFile(candidate);
    RaiseLastOSError(error);
  }
  try {
    ValidateRestore(candidate);
    // A statement left open makes Close raise here; the candidate is then dropped and the live
    // connection goes on. Once Close has succeeded, each failure path has to open a connection
    // again.
    Close();
  } catch (...) {
    RemoveDatabaseFile(candidate);
    throw;
  }
  // The copy is upgraded where it lies, so that the live file is replaced only by a database
  // that opens: a failing upgrade (or the end of the process during it) leaves the live file.
  // Its upgrade also leaves WAL mode, whose files then go.
  try {
    // Opening runs UpgradeSchema on the candidate, and closing it completes its journal work
    // before its companion files are removed.
    OpenConnection(candidate);
    Close();
    RemoveCompanionFiles(candidate);
  } catch (...) {
    CloseQuietly();
    RemoveDatabaseFile(candidate);
    OpenConnection();
    throw;
  }
  // The old file stays under a second name until the new one has opened.
  unlink(previous.c_str());
  // The hard link gives the old file a second name without copying it. Where linking fails, a full
  // copy is made instead. Only with the old file secured does rename replace the live one.
  int error = 0;
  if (link(FFileName.c_str(), previous.c_str()) != 0) error = CopyFileDurably(FFileName, previous, mode);
  if (error == 0 && rename(candidate.c_str(), FFileName.c_str()) != 0) error = errno;
  if (error != 0) {
    RemoveDatabaseFile(candidate);
    unlink(previous.c_str());
    OpenConnection();
    RaiseLastOSError(error);
  }
  SyncFolderOf(FFileName);
  try {
    OpenConnection();
  } catch (...) {
    // A journal left now belongs to the refused file and must never meet the old one.
    RemoveCompanionFiles(FFileName);
    // The rename puts the old file back over the refused one. The closing throw still reports the
    // failure of the restored file, not one from this reopening.
    if (rename(previous.c_str(), FFileName.c_str()) == 0) {
      SyncFolderOf(FFileName);
      try {
        OpenConnection();
      } catch (...) {
        // The first failure is the one worth reporting.
      }
    }
    throw;
  }
  unlink(previous.c_str());
}

// ---- A file replaced under the open connection -----------------------------------------------

bool TSQLiteDB::FileReplaced() {
  CheckAccess();
  int moved = 0;
  // SQLite reports here that the file it has open is no longer the one at its path, because it was
  // renamed, deleted or replaced. The device comparison below adds the case of another file system
  // appearing at the path.
  if (sqlite3_file_control(Connection(), "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved != 0)
    return true;
  struct stat st {};
  return IsPlainFileName(FFileName) && stat(FFileName.c_str(), &st) == 0 && st.st_dev != FFileDevice;
}

TSQLiteDB::TFileReplacement TSQLiteDB::ReopenIfReplaced() {
  // With no new replacement, this hands over one that ReopenBeforeWriting has kept back, and
  // clears it so that it is reported once.
  if (!FileReplaced()) return std::exchange(FUnreported, TFileReplacement::frNone);
  TFileReplacement result = TFileReplacement::frOpened;
  // A failure here is the file's, not the program's: the old connection goes on, and the
  // caller tries again later.
  const auto unableToOpen = [](const std::exception& e) {
    return ESQLiteException(ErrorText(SQLITE_CANTOPEN) + ": " + e.what(), SQLITE_CANTOPEN);
  };
  struct stat st {};
  // When stat fails for a reason other than a missing file, st stays all zero and the next test is
  // false. The path is then opened as it is, and that failure is what the caller sees.
  const bool missing = stat(FFileName.c_str(), &st) != 0 && errno == ENOENT;
  if (missing || (S_ISREG(st.st_mode) && st.st_size == 0)) {
    // The open database is copied into the path: beside it, then put in place at once. A
    // journal left at the path belongs to no file that will be there.
    const std::string copy = FFileName + "-recovered";
    // A copy left from an earlier attempt has to go first, or BackupInto would treat it as a file
    // of someone else's and keep it after a failure.
    RemoveDatabaseFile(copy);
    try {
      BackupInto(copy, false);
    } catch (const std::exception& e) {
      RemoveDatabaseFile(copy);
      throw unableToOpen(e);
    }
    RemoveCompanionFiles(FFileName);
    // A file that someone puts at a missing path meanwhile is theirs, and is opened instead.
    const bool placed = missing ? link(copy.c_str(), FFileName.c_str()) == 0
                                : rename(copy.c_str(), FFileName.c_str()) == 0;
    // errno is saved at once, since the unlink calls in the next line may change it. After a link,
    // removing the copy takes away just the extra name; after a rename that name is already gone.
    const int error = errno;
    RemoveDatabaseFile(copy);
    if (placed) {
      SyncFolderOf(FFileName);
      result = TFileReplacement::frRecreated;
    } else if (error != EEXIST) {
      throw ESQLiteException(ErrorText(SQLITE_CANTOPEN) + ": " + std::strerror(error), SQLITE_CANTOPEN);
    }
  }
  // Nothing of the caller's is open at this level; a statement left open would keep the old
  // connection from closing.
  sqlite3_finalize(FPrepStmt);
  FPrepStmt = nullptr;
  FColumns.clear();
  // The former connection is kept aside until the new one has opened. OpenConnection leaves
  // FDBHandle null when it fails, so the old handle can simply be put back.
  sqlite3* former = FDBHandle;
  FDBHandle = nullptr;
  try {
    OpenConnection();
  } catch (const std::exception& e) {
    FDBHandle = former;
    throw unableToOpen(e);
  }
  sqlite3_close_v2(former);
  // A transaction belongs to its connection, so none is open on the new one.
  FInTransaction = false;
  // std::max picks the higher enum value, so the order in which TFileReplacement lists its values
  // decides which event is reported.
  return std::max(result, std::exchange(FUnreported, TFileReplacement::frNone));
}

TSQLiteDB::TFileReplacement TSQLiteDB::ReopenBeforeWriting() {
  // Only what happens now is returned; an earlier replacement not yet reported stays so.
  const TFileReplacement earlier = std::exchange(FUnreported, TFileReplacement::frNone);
  TFileReplacement now = TFileReplacement::frNone;
  try {
    now = ReopenIfReplaced();
  } catch (...) {
    FUnreported = earlier;
    throw;
  }
  // What happened now is returned and also kept, so the next ReopenIfReplaced still reports it to
  // its own caller.
  FUnreported = std::max(earlier, now);
  return now;
}

// True when the path holds something that ReopenIfReplaced would open. For a missing or empty
// file, which it would recreate from the open connection, this gives false. Nothing is changed
// here.
bool TSQLiteDB::OtherFileInPlace() {
  if (!FileReplaced()) return false;
  struct stat st {};
  return stat(FFileName.c_str(), &st) == 0 && !(S_ISREG(st.st_mode) && st.st_size == 0);
}

// ---- How long a thread may wait ------------------------------------------------------------

namespace db_wait {

namespace {

// The innermost deadline of this thread. Each TDeadline points to the one before it, so they form
// a stack and have to end in reverse order, on the thread that made them.
thread_local const TDeadline* CurrentDeadline = nullptr;
// Threads now queued in TBoundedLock::Enter under a deadline; threads without one are not counted.
std::atomic<int> WaitingNow{0};
std::atomic<int64_t> BusyAt{0};  // TClock's count when SQLite last reported busy; 0 never

}  // namespace

TDeadline::TDeadline(TClock::time_point deadline, std::function<bool()> gone, bool busyWait)
    : FOuter(CurrentDeadline), Deadline(deadline), Gone(std::move(gone)), BusyWait(busyWait) {
  CurrentDeadline = this;
}

namespace {

// One second from now, or the current deadline if that is sooner, so a short wait cannot extend
// the outer one: with 300 ms left it is 300 ms, with 5 s left it is 1 s.
TClock::time_point ShortDeadline() {
  const TClock::time_point soon = TClock::now() + std::chrono::seconds(1);
  return CurrentDeadline != nullptr ? std::min(soon, CurrentDeadline->Deadline) : soon;
}

}  // namespace

// The arguments read the outer deadline before FDeadline makes itself the current one. The false
// turns SQLite's busy wait off, while waiting for the lock may still take until the short
// deadline.
TShortWait::TShortWait()
    : FDeadline(ShortDeadline(), CurrentDeadline != nullptr ? CurrentDeadline->Gone : std::function<bool()>(), false) {}

TDeadline::~TDeadline() { CurrentDeadline = FOuter; }

const TDeadline* Current() noexcept { return CurrentDeadline; }

// While this object lives, the thread has no deadline: TBoundedLock waits as long as it takes, the
// busy handler keeps to its own time-out and CheckClient does nothing.
TUnbounded::TUnbounded() : FSaved(CurrentDeadline) { CurrentDeadline = nullptr; }

TUnbounded::~TUnbounded() { CurrentDeadline = FSaved; }

// Raises the same code as a busy SQLite call, so callers and IsDatabaseOutage treat a lock not
// obtained in time as a busy database.
void RaiseBusy() { RaiseError(SQLITE_BUSY, sqlite3_errstr(SQLITE_BUSY)); }

void CheckClient() {
  const TDeadline* bound = CurrentDeadline;
  if (bound != nullptr && bound->Gone && bound->Gone()) throw Exception("The command's client has gone");
}

int Waiters() noexcept { return WaitingNow.load(std::memory_order_relaxed); }

bool KnownBusy() noexcept {
  // A busy report counts for one second. A stale value does no more than shift a decision about
  // queueing, so relaxed ordering is enough.
  const int64_t at = BusyAt.load(std::memory_order_relaxed);
  return at != 0 && TClock::now() - TClock::time_point(TClock::duration(at)) < std::chrono::seconds(1);
}

void NoteBusy() noexcept { BusyAt.store(TClock::now().time_since_epoch().count(), std::memory_order_relaxed); }

}  // namespace db_wait

// ---- TBoundedLock ----------------------------------------------------------------------------

void TBoundedLock::Enter() {
  // Asked before the lock is taken, since afterwards the answer would be true in any case. The
  // order check likewise comes before the thread can block on the lock.
  const bool reentrant = FCriticalSection.HeldByCurrentThread();
  lock_order::CheckTake(FLevel, reentrant);
  if (!FCriticalSection.TryEnter()) {
    const db_wait::TDeadline* bound = db_wait::Current();
    if (bound == nullptr) {
      FCriticalSection.Enter();
    } else {
      // Beyond the bound of waiters the database is known busy: those that wait already will
      // have it first, and this one would most likely wait for nothing.
      if (db_wait::WaitingNow.fetch_add(1, std::memory_order_relaxed) >= db_wait::MaxWaiters && db_wait::KnownBusy()) {
        // fetch_add has already counted this thread, so it is taken out again before the
        // exception. It returns the count before adding: with MaxWaiters threads already queued,
        // the next one is refused, but only if the database was busy within the last second.
        db_wait::WaitingNow.fetch_sub(1, std::memory_order_relaxed);
        db_wait::RaiseBusy();
      }
      const bool got = FCriticalSection.TryEnterUntil(bound->Deadline);
      db_wait::WaitingNow.fetch_sub(1, std::memory_order_relaxed);
      if (!got) db_wait::RaiseBusy();
      // The client may have gone while the thread was waiting. The lock is given back before the
      // exception, and as Entered has not been called yet, there is no Left to match.
      if (bound->Gone && bound->Gone()) {
        FCriticalSection.Leave();
        throw Exception("The command's client has gone");
      }
    }
  }
  lock_order::Entered(FLevel);
}

bool TBoundedLock::TryEnter() {
  // An attempt that does not block cannot end in a deadlock, so CheckTake is not asked here.
  if (!FCriticalSection.TryEnter()) return false;
  lock_order::Entered(FLevel);
  return true;
}

void TBoundedLock::Leave() {
  if (!FCriticalSection.HeldByCurrentThread()) throw Exception("Unlock without Lock");
  FCriticalSection.Leave();
  lock_order::Left(FLevel);
}

// ---- TSQLiteDBEx -------------------------------------------------------------------------

void TSQLiteDBEx::Lock() {
  FCriticalSection.Enter();
  // Counted after the lock is held, while Unlock counts down before leaving, so both changes of a
  // matched pair happen under the lock.
  ++FLockCount;
}

void TSQLiteDBEx::Unlock() {
  --FLockCount;
  // Leaving a lock that the thread does not hold would break the lock itself; the count
  // keeps the imbalance for CheckAccess to report.
  if (FCriticalSection.HeldByCurrentThread()) FCriticalSection.Leave();
}

void TSQLiteDBEx::CreateBackup(const std::string& FileName, bool Vacuum) {
  // The lock is held for the whole backup, so other threads that use this object wait until the
  // copy is complete.
  TLockGuard<TSQLiteDBEx> lock(*this);
  TSQLiteDB::CreateBackup(FileName, Vacuum);
}

TSQLiteDB::TFileReplacement TSQLiteDBEx::ReopenIfReplaced() {
  CheckAccess();
  // A count above 1 means that an outer call on this thread also holds the lock and may have a
  // query or transaction open, which reopening would end. The check is then left to a later call
  // at the outermost level.
  if (FCriticalSection.LockCount() != 1) return TFileReplacement::frNone;
  return TSQLiteDB::ReopenIfReplaced();
}

// The base class calls this before it uses the connection. The query, parameters and result set
// are shared by all threads, so a whole sequence of calls has to run inside one Lock and Unlock
// pair.
void TSQLiteDBEx::CheckAccess() {
  if (FLockCount.load() < 0) throw ESQLiteException("Database locking is not balanced");
  if (!FCriticalSection.HeldByCurrentThread()) throw ESQLiteException("Database access requires locking");
}
