// The service's event log: any thread queues entries at little cost; the timer's flush writes
// them into the table EVENT; the log command reads them back by type and erases them. Every
// entry is also copied to the system log (and so to the terminal of a run in the foreground)
// at once, by a thread of its own, whatever the database does. A critical entry is stored as
// an error followed by the restart notice, and the process then ends with exit code 31.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "Common.Logger.h"
#include "Common.Types.Lists.h"
#include "Core.Types.h"

class TCoreLogItem : public TCommonLogItem {
 public:
  using TCommonLogItem::TCommonLogItem;
};

class TCoreLogList : public TRemotableList<TCoreLogItem> {};

inline constexpr const char* SRestartNotice = "Internal error occured and service will be restarted";
inline constexpr int CriticalExitCode = 31;
// The event source under which the entries go to the system log.
inline constexpr const char* LoggerEventSource = "LMService";

class TCoreLogger {
 public:
  using TLoggerItemList = TLockableGenericObjectQueue<TCoreLogItem>;

  // The most entries that wait for the database: while it cannot be written, the oldest are
  // dropped beyond this, counted, and the count is logged once writing works again.
  static constexpr int MaxQueuedItems = 10000;
  // How long the end of the logger, and the end of the process after a critical entry, wait
  // for the copies on their way to the system log, in milliseconds.
  static constexpr int CopyWaitLimit = 2000;

  // Starts the thread that copies the entries to the system log.
  TCoreLogger();
  // Writes what is still queued; a failure is swallowed (a destructor does not raise). Then
  // waits for the copies for the system log, at most CopyWaitLimit: a system log that takes
  // nothing (a stuck syslog, a stopped terminal) does not hold the engine's stop up. A copying
  // thread still held then is left to end on its own, with the copies that it still has.
  ~TCoreLogger();
  TCoreLogger(const TCoreLogger&) = delete;
  TCoreLogger& operator=(const TCoreLogger&) = delete;

  // Queues an entry stamped with the current time, and its copy for the system log; never
  // touches the database or waits for the system log. Beyond MaxQueuedItems the oldest entry
  // is dropped (a critical one is kept, behind the others).
  void Log(std::string msg, TLogItemSeverity severity);
  void LogError(std::string msg) { Log(std::move(msg), TLogItemSeverity::isError); }
  void LogWarning(std::string msg) { Log(std::move(msg), TLogItemSeverity::isWarning); }
  void LogInfo(std::string msg) { Log(std::move(msg), TLogItemSeverity::isInfo); }
  void LogCritical(std::string msg) { Log(std::move(msg), TLogItemSeverity::isCritical); }
  template <class... A>
  void LogErrorFmt(std::string_view fmt, const A&... args) {
    LogError(Format(fmt, args...));
  }
  template <class... A>
  void LogWarningFmt(std::string_view fmt, const A&... args) {
    LogWarning(Format(fmt, args...));
  }
  template <class... A>
  void LogInfoFmt(std::string_view fmt, const A&... args) {
    LogInfo(Format(fmt, args...));
  }

  // Writes every queued entry to EVENT in the order of logging, in one transaction. The queue
  // is taken out under its lock and written outside it, so Log never waits for the database.
  // When the write fails, every entry goes back to the front of the queue and the error is
  // raised. Only an entry whose own row the database refuses, while the database works, is
  // dropped (its copy is in the system log). After a stored batch that held a critical entry
  // the process ends at once with exit code 31, once the system log has its copies (or after
  // two seconds).
  void Flush();
  // Waits until every entry logged so far has been copied to the system log, at most 'limit'
  // milliseconds (negative: no limit); whether they were.
  bool FlushSystemLog(int limit = -1);
  // Flushes, then appends the stored entries whose type bit is set in mask (0: every entry),
  // in the order of their IDs. A flush that fails does not fail the read: the failure is
  // logged (once while the log cannot be written) and the table read as it is. While the
  // last flush failed, the flush waits for no other program and little for the locks
  // (db_wait::TShortWait).
  void GetLog(TCoreLogList& list, uint8_t mask);
  // Deletes every stored entry; queued ones reach the table with the next flush.
  void EraseLog();

  // Entries queued and not yet written.
  int QueuedCount() { return LockedCount(); }

 private:
  int LockedCount();
  // Puts entries that were taken out but not written back in front of those queued since.
  void Requeue(std::vector<std::unique_ptr<TCoreLogItem>>& items, size_t from);
  // Drops the oldest entries beyond MaxQueuedItems; called with the queue's lock held.
  void DropOverflow();
  // Puts a batch that could not be stored back in the queue; failed is the index of the entry
  // whose row was refused, or the batch's size.
  void KeepFailedBatch(std::vector<std::unique_ptr<TCoreLogItem>>& batch, int64_t dropped, size_t failed,
                       bool entryAtFault);
  // Hands an entry's copy to the copying thread.
  void CopyToSystemLog(const std::string& msg, TLogItemSeverity severity);

  TLoggerItemList FItems;
  // Entries dropped since the last stored batch; guarded by the queue's lock.
  int64_t FDropped = 0;
  // One flush at a time, so that batches reach the table in the order of logging. A command
  // waits for it no longer than its deadline for the database.
  std::timed_mutex FFlushLock;
  // The last flush that reached the database failed.
  std::atomic<bool> FFailing{false};

  // The copies for the system log, oldest first, shared with the copying thread, which may
  // outlive the logger (see ~TCoreLogger). Leaf lock.
  struct TCopies {
    struct TCopy {
      std::string Msg;
      TLogItemSeverity Severity;
    };
    std::mutex Lock;
    std::condition_variable Wake;     // copies wait, or the logger ends
    std::condition_variable Written;  // CopiesWritten grew, or the thread ended
    std::deque<TCopy> Items;
    uint64_t CopiesQueued = 0, CopiesWritten = 0;  // counted alike, dropped ones included
    int64_t CopiesDropped = 0;                     // not yet told
    bool Stop = false;
    bool Ended = false;
  };
  static void CopyLoop(const std::shared_ptr<TCopies>& copies);
  const std::shared_ptr<TCopies> FCopies = std::make_shared<TCopies>();
  std::thread FCopier;
};

// Sends an entry to the system log under LoggerEventSource.
void ReportToSystemLog(const std::string& msg, TLogItemSeverity severity);

// The running engine's logger; null while the engine is not running.
extern TCoreLogger* CoreLogger;

// Logs the exception that ended a worker thread: its class name, a blank and its message, at
// the critical level (on stderr while no logger runs).
void LogThreadFailure(const std::exception& e);
