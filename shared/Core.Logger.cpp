#include "Core.Logger.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "EventLog.h"

TCoreLogger* CoreLogger = nullptr;

TCoreLogger::TCoreLogger() {
  // A leaf: taken under any lock (the database's too) only to queue an entry or take the
  // queue out, never while anything else is waited for.
  FItems.LeaveLockOrder();
  FCopier = std::thread([copies = FCopies] { CopyLoop(copies); });
}

TCoreLogger::~TCoreLogger() {
  try {
    Flush();
  } catch (...) {
    // What could not be written is lost with the logger; its copies are in the system log.
  }
  bool ended;
  {
    std::unique_lock<std::mutex> guard(FCopies->Lock);
    FCopies->Stop = true;
    FCopies->Wake.notify_one();
    ended = FCopies->Written.wait_for(guard, std::chrono::milliseconds(CopyWaitLimit), [&] { return FCopies->Ended; });
  }
  // A thread that the system log holds keeps the copies (they are shared) and ends once it is
  // let go; nothing of the logger is left for it to touch.
  if (ended)
    FCopier.join();
  else
    FCopier.detach();
}

void TCoreLogger::Log(std::string msg, TLogItemSeverity severity) {
  CopyToSystemLog(msg, severity);
  auto item = std::make_unique<TCoreLogItem>(std::move(msg), severity);
  TLockGuard<TLoggerItemList> guard(FItems);
  FItems.Enqueue(std::move(item));
  DropOverflow();
}

void TCoreLogger::CopyToSystemLog(const std::string& msg, TLogItemSeverity severity) {
  TCopies& c = *FCopies;
  bool wake;
  {
    std::lock_guard<std::mutex> guard(c.Lock);
    wake = c.Items.empty();
    c.Items.push_back({msg, severity});
    ++c.CopiesQueued;
    // A system log that takes nothing for long does not make the copies grow without bound.
    if (c.Items.size() > size_t(MaxQueuedItems)) {
      c.Items.pop_front();
      ++c.CopiesDropped;
      ++c.CopiesWritten;
    }
  }
  // A thread that is busy writing finds the new copy without being woken.
  if (wake) c.Wake.notify_one();
}

void TCoreLogger::CopyLoop(const std::shared_ptr<TCopies>& shared) {
  TCopies& c = *shared;
  std::unique_lock<std::mutex> guard(c.Lock);
  for (;;) {
    c.Wake.wait(guard, [&] { return c.Stop || !c.Items.empty(); });
    if (c.Items.empty()) break;  // stopped, and every copy written
    std::deque<TCopies::TCopy> copies;
    copies.swap(c.Items);
    const int64_t dropped = c.CopiesDropped;
    c.CopiesDropped = 0;
    guard.unlock();
    if (dropped > 0)
      ReportToSystemLog(Format("%d log entries were not copied to the system log, which did not take them", dropped),
                        TLogItemSeverity::isWarning);
    for (const TCopies::TCopy& copy : copies) ReportToSystemLog(copy.Msg, copy.Severity);
    guard.lock();
    c.CopiesWritten += copies.size();
    c.Written.notify_all();
  }
  c.Ended = true;
  c.Written.notify_all();
}

bool TCoreLogger::FlushSystemLog(int limit) {
  TCopies& c = *FCopies;
  std::unique_lock<std::mutex> guard(c.Lock);
  const uint64_t wanted = c.CopiesQueued;
  const auto written = [&] { return c.CopiesWritten >= wanted; };
  if (limit < 0) {
    c.Written.wait(guard, written);
    return true;
  }
  return c.Written.wait_for(guard, std::chrono::milliseconds(limit), written);
}

void TCoreLogger::DropOverflow() {
  // A critical entry ends the process once it is stored, so it is never dropped: it moves
  // behind the others, keeping its time stamp.
  for (int kept = 0; FItems.Count() > MaxQueuedItems && kept < FItems.Count();) {
    if (FItems.Peek()->Severity == TLogItemSeverity::isCritical) {
      FItems.Enqueue(FItems.Extract());
      ++kept;
    } else {
      FItems.Dequeue();
      ++FDropped;
    }
  }
}

int TCoreLogger::LockedCount() {
  TLockGuard<TLoggerItemList> guard(FItems);
  return FItems.Count();
}

void TCoreLogger::Requeue(std::vector<std::unique_ptr<TCoreLogItem>>& items, size_t from) {
  TLockGuard<TLoggerItemList> guard(FItems);
  std::vector<std::unique_ptr<TCoreLogItem>> later;
  while (FItems.Count() > 0) later.push_back(FItems.Extract());
  for (size_t i = from; i < items.size(); ++i) FItems.Enqueue(std::move(items[i]));
  for (auto& item : later) FItems.Enqueue(std::move(item));
  DropOverflow();
}

void TCoreLogger::Flush() {
  std::unique_lock<std::timed_mutex> flushing(FFlushLock, std::defer_lock);
  if (const db_wait::TDeadline* bound = db_wait::Current()) {
    if (!flushing.try_lock_until(bound->Deadline)) db_wait::RaiseBusy();
  } else {
    flushing.lock();
  }
  std::vector<std::unique_ptr<TCoreLogItem>> batch;
  int64_t dropped = 0;
  {
    TLockGuard<TLoggerItemList> guard(FItems);
    batch.reserve(FItems.Count() + 1);
    // What was dropped is older than anything still queued: its count comes first.
    dropped = FDropped;
    FDropped = 0;
    // The system log has every one of them: the notice is the table's only.
    if (dropped > 0)
      batch.push_back(std::make_unique<TCoreLogItem>(
          Format("%d log entries were dropped while the event log could not be written", dropped),
          TLogItemSeverity::isWarning));
    while (FItems.Count() > 0) batch.push_back(FItems.Extract());
  }
  if (batch.empty()) return;

  bool critical = false;
  size_t failed = batch.size();
  try {
    TCoreDB& db = managed_detail::Database();
    TDBLockGuard lock(db);
    TKeepEmptyStrings keep(db);
    RunAtomically(db, [&] {
      managed_detail::TQueryGuard query(db);
      db.OpenQuery("INSERT INTO EVENT (MESSAGE_TEXT, MESSAGE_TIME, MESSAGE_TYPE) VALUES (?, ?, ?)");
      for (size_t i = 0; i < batch.size(); ++i) {
        const TCoreLogItem& item = *batch[i];
        const bool isCritical = item.Severity == TLogItemSeverity::isCritical;
        db.SetParamAsString(1, item.Msg);
        db.SetParamAsDateTime(2, item.TimeStamp);
        db.SetParamAsInt(3, static_cast<int32_t>(isCritical ? TLogItemSeverity::isError : item.Severity));
        failed = i;
        db.Exec();
        failed = batch.size();
        if (isCritical) {
          critical = true;
          db.SetParamAsString(1, SRestartNotice);
          db.SetParamAsDateTime(2, Now());
          db.SetParamAsInt(3, static_cast<int32_t>(TLogItemSeverity::isError));
          db.Exec();
        }
      }
      query.Free();
    });
  } catch (const std::exception& e) {
    FFailing = true;
    KeepFailedBatch(batch, dropped, failed, failed < batch.size() && !IsDatabaseOutage(e));
    throw;
  } catch (...) {
    FFailing = true;
    KeepFailedBatch(batch, dropped, failed, false);
    throw;
  }
  FFailing = false;
  if (critical) {
    // The copies first, as far as the system log takes them soon.
    FlushSystemLog(CopyWaitLimit);
    std::_Exit(CriticalExitCode);
  }
}

void TCoreLogger::KeepFailedBatch(std::vector<std::unique_ptr<TCoreLogItem>>& batch, int64_t dropped, size_t failed,
                                  bool entryAtFault) {
  // The batch was rolled back. An entry whose own row the working database refused would be
  // refused again: it is dropped (its copy is in the system log). Every other entry, a
  // critical one too, goes back to the queue.
  const size_t first = dropped > 0 ? 1 : 0;
  if (entryAtFault) batch[failed].reset();
  std::vector<std::unique_ptr<TCoreLogItem>> kept;
  // The count goes back to the counter, whose notice the next flush writes afresh.
  for (size_t i = first; i < batch.size(); ++i)
    if (batch[i]) kept.push_back(std::move(batch[i]));
  {
    TLockGuard<TLoggerItemList> guard(FItems);
    FDropped += dropped;
  }
  Requeue(kept, 0);
}

void TCoreLogger::GetLog(TCoreLogList& list, uint8_t mask) {
  // The entries stay queued (and are in the system log); what the table holds is read all the
  // same.
  // While the last flush failed, this one waits for no other program and little for the
  // locks: it fails soon while the database stays unavailable.
  const bool wasFailing = FFailing;
  try {
    std::optional<db_wait::TShortWait> shortWait;
    if (wasFailing) shortWait.emplace();
    Flush();
  } catch (const std::exception& e) {
    if (!wasFailing) LogError(std::string("The event log could not be written before it was read: ") + e.what());
  }
  std::vector<std::string> lines{"SELECT * FROM EVENT"};
  if (mask != 0) {
    lines.push_back("WHERE");
    for (int bit = 0; bit < 8; ++bit) {
      if ((mask & (1u << bit)) == 0) continue;
      lines.push_back("MESSAGE_TYPE = " + std::to_string(bit));
      lines.push_back("OR");
    }
    lines.pop_back();
  }
  lines.push_back("ORDER BY ID");

  TCoreDB& db = managed_detail::Database();
  TDBLockGuard lock(db);
  managed_detail::TQueryGuard query(db);
  db.OpenQuery(managed_detail::JoinLines(lines));
  while (db.Next()) {
    auto item = std::make_unique<TCoreLogItem>();
    item->SetID(static_cast<uint32_t>(db.GetFieldByNameAsInt64("ID")));
    item->Msg = db.GetFieldByNameAsString("MESSAGE_TEXT");
    item->TimeStamp = db.GetFieldByNameAsDateTime("MESSAGE_TIME");
    item->Severity = static_cast<TLogItemSeverity>(db.GetFieldByNameAsInt("MESSAGE_TYPE"));
    list.Add(std::move(item));
  }
  query.Free();
}

void TCoreLogger::EraseLog() {
  TCoreDB& db = managed_detail::Database();
  TDBLockGuard lock(db);
  db.ExecSQL("DELETE FROM EVENT");
}

void ReportToSystemLog(const std::string& msg, TLogItemSeverity severity) {
  TEventLogType type = TEventLogType::eltError;
  if (severity == TLogItemSeverity::isWarning) type = TEventLogType::eltWarning;
  if (severity == TLogItemSeverity::isInfo) type = TEventLogType::eltInformation;
  ReportEvent(LoggerEventSource, type, 0, 0, msg);
}

void LogThreadFailure(const std::exception& e) {
  std::string text = ExceptionClassName(e) + " " + e.what();
  if (CoreLogger != nullptr)
    CoreLogger->LogCritical(std::move(text));
  else
    std::fprintf(stderr, "%s\n", text.c_str());
}
