#include "Core.Logger.h"

#include <cstdio>
#include <cstdlib>

TCoreLogger* CoreLogger = nullptr;

TCoreLogger::~TCoreLogger() {
  try {
    Flush();
  } catch (...) {
    // What could not be written is lost with the logger.
  }
}

void TCoreLogger::Log(std::string msg, TLogItemSeverity severity) {
  auto item = std::make_unique<TCoreLogItem>(std::move(msg), severity);
  TLockGuard<TLoggerItemList> guard(FItems);
  FItems.Enqueue(std::move(item));
  DropOverflow();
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
  std::lock_guard<std::mutex> flushing(FFlushLock);
  std::vector<std::unique_ptr<TCoreLogItem>> batch;
  int64_t dropped = 0;
  {
    TLockGuard<TLoggerItemList> guard(FItems);
    batch.reserve(FItems.Count() + 1);
    // What was dropped is older than anything still queued: its count comes first.
    dropped = FDropped;
    FDropped = 0;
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
  } catch (...) {
    // The batch was rolled back: every entry goes back to the queue but the one whose row
    // failed, which would fail again; so does a critical entry, which ends the process once
    // it is stored.
    if (failed < batch.size()) batch[failed].reset();
    std::vector<std::unique_ptr<TCoreLogItem>> kept;
    // The count goes back to the counter, whose notice the next flush writes afresh.
    for (size_t i = dropped > 0 ? 1 : 0; i < batch.size(); ++i)
      if (batch[i]) kept.push_back(std::move(batch[i]));
    {
      TLockGuard<TLoggerItemList> guard(FItems);
      FDropped += dropped;
    }
    Requeue(kept, 0);
    throw;
  }
  if (critical) std::_Exit(CriticalExitCode);
}

void TCoreLogger::GetLog(TCoreLogList& list, uint8_t mask) {
  Flush();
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

void LogThreadFailure(const std::exception& e) {
  std::string text = ExceptionClassName(e) + " " + e.what();
  if (CoreLogger != nullptr)
    CoreLogger->LogCritical(std::move(text));
  else
    std::fprintf(stderr, "%s\n", text.c_str());
}
