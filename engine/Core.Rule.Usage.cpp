// Usage accounting: the streams' pending bytes written to HOUR_USAGE every 30 seconds, the day's
// DAY_USAGE rows recomputed from them, and the live usage of the last 30 seconds.
#include "Core.Rule.Usage.h"

#include <sqlite3.h>

#include <cassert>
#include <exception>
#include <string>
#include <vector>

#include "Core.DB.h"
#include "Core.Logger.h"
#include "Core.Main.h"
#include "Core.Rule.Notes.h"
#include "Core.Rule.h"
#include "Core.Timer.Tick.h"

namespace {

const char* const UpsertHourUsage =
    "INSERT INTO HOUR_USAGE (STREAM_ID, DAY, HOUR, RECV_BYTES, SEND_BYTES) VALUES (:STREAM_ID, :DAY, :HOUR, "
    ":RECV_BYTES, :SEND_BYTES) ON CONFLICT(STREAM_ID, DAY, HOUR) DO UPDATE SET RECV_BYTES = RECV_BYTES + "
    "excluded.RECV_BYTES, SEND_BYTES = SEND_BYTES + excluded.SEND_BYTES";
const char* const RecomputeDayUsage =
    "INSERT OR REPLACE INTO DAY_USAGE (STREAM_ID, DAY, RECV_BYTES, SEND_BYTES) SELECT STREAM_ID, DAY, "
    "SUM(RECV_BYTES), SUM(SEND_BYTES) FROM HOUR_USAGE WHERE DAY = :DAY GROUP BY 1, 2";

// What a write stores of one stream: its address, for its row to be found or stored, and the
// bytes taken but not yet written.
struct TUsageRow {
  TCommonRuleStreamAddrType AddrType = TCommonRuleStreamAddrType::atIPAddr;
  std::string AddrData;
  int64_t Recv = 0;
  int64_t Send = 0;
  // The stream's ID when noted; after the write the ID of its row (0: it has none).
  uint32_t RowID = 0;
};

using TUsageNotes = TStreamNotes<TUsageRow>;

bool HasBytes(const TUsageRow& row) { return row.Recv != 0 || row.Send != 0; }

void BindStreamRow(TCoreDB& db, uint32_t ruleID, const TUsageRow& row) {
  db.SetParamByNameAsInt64("RULE_ID", ruleID);
  db.SetParamByNameAsInt("ADDR_TYPE", static_cast<int32_t>(row.AddrType));
  db.SetParamByNameAsString("ADDR_VALUE", row.AddrData);
}

// Gives every noted stream the ID of the STREAM row of its rule and address: the one it had
// while that row is still its own, else the row of its rule and address, else a row stored now,
// under the ID it had when that is free. No row is stored for a rule that has no row; such a
// stream ends with ID 0. A row that cannot be stored (its own error) leaves the stream without
// ID and its error in errors; any other error ends the write.
void ResolveStreamRows(TCoreDB& db, TUsageNotes& notes, std::vector<std::string>& errors) {
  managed_detail::TQueryGuard query(db);
  std::vector<TUsageNotes::TNote*> unresolved;
  db.OpenQuery("SELECT RULE_ID, ADDR_TYPE, ADDR_VALUE FROM STREAM WHERE ID = :ID");
  for (TUsageNotes::TNote& note : notes) {
    if (note.Data.RowID != 0) {
      db.SetParamByNameAsInt64("ID", note.Data.RowID);
      const bool own = db.Next() && static_cast<uint32_t>(db.GetFieldAsInt64(0)) == note.Stream.RuleID &&
                       db.GetFieldAsInt(1) == static_cast<int32_t>(note.Data.AddrType) &&
                       db.GetFieldAsString(2) == note.Data.AddrData;
      db.Reset();
      if (own) continue;
    }
    unresolved.push_back(&note);
  }
  if (unresolved.empty()) {
    query.Free();
    return;
  }
  std::vector<uint32_t> formerIDs;
  formerIDs.reserve(unresolved.size());
  db.OpenQuery("SELECT ID FROM STREAM WHERE RULE_ID = :RULE_ID AND ADDR_TYPE = :ADDR_TYPE AND ADDR_VALUE = :ADDR_VALUE");
  for (TUsageNotes::TNote* note : unresolved) {
    formerIDs.push_back(note->Data.RowID);
    BindStreamRow(db, note->Stream.RuleID, note->Data);
    note->Data.RowID = db.Next() ? static_cast<uint32_t>(db.GetFieldAsInt64(0)) : 0;
    db.Reset();
  }
  query.Free();
  for (size_t i = 0; i < unresolved.size(); ++i) {
    TUsageNotes::TNote& note = *unresolved[i];
    if (note.Data.RowID != 0) continue;
    // Each row in a savepoint of its own: its failure undoes it alone. When the failure ended
    // the transaction, the rollback to the savepoint fails and ends the write.
    db.ExecSQL("SAVEPOINT STORE_STREAM");
    try {
      // The former ID when it is free, else a new one.
      for (const uint32_t id : {formerIDs[i], 0u}) {
        db.OpenQuery(
            "INSERT OR IGNORE INTO STREAM (ID, RULE_ID, ADDR_TYPE, ADDR_VALUE) SELECT :ID, :RULE_ID, :ADDR_TYPE, "
            ":ADDR_VALUE WHERE EXISTS (SELECT * FROM RULE WHERE ID = :RULE_ID)");
        if (id != 0)
          db.SetParamByNameAsInt64("ID", id);
        else
          db.ParamByNameSetNull("ID");
        BindStreamRow(db, note.Stream.RuleID, note.Data);
        db.Exec();
        const bool stored = db.RowsAffected() > 0;
        db.FreeQuery();
        if (stored) {
          note.Data.RowID = static_cast<uint32_t>(db.LastInsertRowId());
          break;
        }
        if (id == 0) break;  // the rule has no row
      }
      db.ExecSQL("RELEASE STORE_STREAM");
    } catch (const ESQLiteException& e) {
      db.FreeQuery();
      // A database that cannot be written fails every stream alike: the write ends.
      if (IsDatabaseOutage(e)) throw;
      errors.emplace_back(e.what());
      db.ExecSQL("ROLLBACK TO STORE_STREAM");
      db.ExecSQL("RELEASE STORE_STREAM");
      note.Data.RowID = 0;
    }
  }
}

// The rows of the noted streams, and with counts their bytes into the hour row of now and the
// day's DAY_USAGE rows recomputed, in one transaction: a commit per row would cost a disk write
// per active stream. When anything fails nothing is written.
void WriteRows(TCoreDB& db, TUsageNotes& notes, bool counts, TDateTime now, std::vector<std::string>& errors) {
  RunAtomically(db, [&] {
    ResolveStreamRows(db, notes, errors);
    if (!counts) return;
    const TDateParts parts = DecodeDateTime(now);
    const TDate day = EncodeDate(parts.Year, parts.Month, parts.Day);
    managed_detail::TQueryGuard query(db);
    db.OpenQuery(UpsertHourUsage);
    db.SetParamByNameAsDate("DAY", day);
    db.SetParamByNameAsInt("HOUR", parts.Hour);
    for (const TUsageNotes::TNote& note : notes) {
      if (note.Data.RowID == 0 || !HasBytes(note.Data)) continue;
      db.SetParamByNameAsInt64("STREAM_ID", note.Data.RowID);
      db.SetParamByNameAsInt64("RECV_BYTES", note.Data.Recv);
      db.SetParamByNameAsInt64("SEND_BYTES", note.Data.Send);
      db.Exec();
    }
    db.OpenQuery(RecomputeDayUsage);
    db.SetParamByNameAsDate("DAY", day);
    db.Exec();
    query.Free();
  });
}

void LogError(const std::string& message) {
  if (CoreLogger != nullptr) CoreLogger->LogError(message);
}

}  // namespace

void TCoreRuleList::FlushUsage(TDateTime now) { WriteUsage(true, now); }

void TCoreRuleList::WriteUsage(bool counts, TDateTime now) {
  const TFlushHold flushing = HoldFlushes();
  // Taken under the lock: with counts the bytes of every stream not yet written, and every
  // stream without a row. The pending bytes go into the minute history now; a failed write
  // gives nothing back there, since they were counted in that minute all the same.
  TUsageNotes notes;
  {
    TLockGuard<TContainerLock> guard(*this);
    for (const TCoreRuleItem* rule : *this) {
      for (TCoreRuleStreamItem* stream : rule->FStreams.All()) {
        if (counts) stream->TakePending();
        const bool unwritten = counts && (stream->UnwrittenRecv() != 0 || stream->UnwrittenSend() != 0);
        if (stream->ID() != 0 && !unwritten) continue;
        TUsageRow& row = notes.Note(*this, *rule, *stream);
        row.AddrType = stream->AddrType;
        row.AddrData = stream->GetAddrData();
        row.Recv = counts ? stream->UnwrittenRecv() : 0;
        row.Send = counts ? stream->UnwrittenSend() : 0;
        row.RowID = stream->ID();
      }
    }
    // Until the settle the tables may hold bytes that the streams hold too.
    if (counts) ++FFlushGeneration;
  }
  if (Seams.Taken) Seams.Taken();

  // Written without the rule list's lock.
  std::vector<std::string> errors;
  std::exception_ptr failure;
  if (counts || !notes.Empty()) {
    try {
      TCoreDB& db = managed_detail::Database();
      TDBLockGuard lock(db);
      // Another file put in place of the database is opened first: what is written goes into
      // it, and no journal of the file that went lands beside it.
      db.ReopenBeforeWriting();
      for (int attempt = 1;; ++attempt) {
        errors.clear();
        WriteRows(db, notes, counts, now, errors);
        if (Seams.Written) Seams.Written();
        // Replaced by another file while this wrote: the rows went into the file that is gone,
        // so they are written again into the new one. (A deleted or emptied file is written
        // anew from the open database, which holds these rows.)
        if (!db.OtherFileInPlace()) break;
        if (attempt == 3)
          throw ESQLiteException(TSQLiteDB::ErrorText(SQLITE_CANTOPEN) + ": the database file was replaced while it was written",
                                 SQLITE_CANTOPEN);
        db.ReopenBeforeWriting();
      }
    } catch (...) {
      failure = std::current_exception();
    }
  }
  for (const std::string& error : errors) LogError(error);

  // Settled with the streams that are still there: what was written leaves them, and a stored
  // row gives its ID. A stream that went meanwhile (reset, deleted rule) takes its bytes with
  // it; after a failure every stream keeps all of its bytes.
  {
    TLockGuard<TContainerLock> guard(*this);
    if (counts) ++FFlushGeneration;
    if (!failure) {
      notes.ForEachFound(*this, TUsageNotes::TFind::fSameObject, [](TCoreRuleStreamItem& stream, TUsageNotes::TNote& note) {
        if (note.Data.RowID == 0) return;
        stream.Written(note.Data.Recv, note.Data.Send);
        stream.SetID(note.Data.RowID);
      });
    }
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      if (IsDatabaseOutage(e)) FDatabaseDown.store(true, std::memory_order_relaxed);
      throw;
    }
  }
  if (counts || !notes.Empty()) FDatabaseDown.store(false, std::memory_order_relaxed);
  if (counts) FFlushOutageLogged.store(false, std::memory_order_relaxed);
}

TFlushHold TCoreRuleList::HoldFlushes() {
  // A flush under way settles under the list's lock: a holder of that lock waiting for the
  // flush would wait for ever.
  if (LockCount() != 0) {
    assert(!"usage flushes held under the rule list's lock");
    throw Exception("Usage flushes held under the rule list's lock");
  }
  lock_order::CheckTake(lock_order::TLevel::lvFlushes, FFlushLock.HeldByCurrentThread());
  TFlushHold hold(FFlushLock, std::try_to_lock);
  if (!hold.owns_lock()) {
    if (Seams.HoldWaits) Seams.HoldWaits();
    hold.lock();
  }
  return hold;
}

TCoreRuleStreamItem* TCoreRuleList::FindStream(uint32_t ruleID, uint32_t key, uint64_t serial) const {
  const TCoreRuleItem* rule = FindByID(ruleID);
  if (rule == nullptr) return nullptr;
  const int index = rule->FStreams.IndexOf(key);
  if (index < 0) return nullptr;
  TCoreRuleStreamItem* stream = rule->FStreams.Values(index);
  return stream->Serial() == serial ? stream : nullptr;
}

TCoreRuleStreamItem* TCoreRuleList::FindNoted(const TNotedStream& noted) const {
  TCoreRuleStreamItem* stream = FindStream(noted.RuleID, noted.Key, noted.Serial);
  return stream != nullptr && stream->ID() == noted.ID ? stream : nullptr;
}

bool TCoreRuleList::FlushUsageLogged() noexcept { return WriteUsageLogged(true); }

bool TCoreRuleList::StoreNewStreams() noexcept {
  if (FDatabaseDown.load(std::memory_order_relaxed)) return false;
  if (LockCount() != 0) {
    assert(!"streams stored under the rule list's lock");
    return false;
  }
  // A flush under way stores them itself; a reset, a quota evaluation or a page under way
  // would make the answer wait for the database.
  const TFlushHold hold(FFlushLock, std::try_to_lock);
  return hold.owns_lock() && WriteUsageLogged(false);
}

bool TCoreRuleList::FlushUsageBeforeAnswer() noexcept {
  if (!FDatabaseDown.load(std::memory_order_relaxed)) return FlushUsageLogged();
  try {
    const db_wait::TShortWait bound;
    return FlushUsageLogged();
  } catch (...) {
    return false;
  }
}

void TCoreRuleList::RecoverFromOutage() noexcept {
  if (!FDatabaseDown.load(std::memory_order_relaxed) || LockCount() != 0) return;
  // A flush or another holder under way tells for itself.
  const TFlushHold hold(FFlushLock, std::try_to_lock);
  if (!hold.owns_lock()) return;
  try {
    // Not a moment's wait: the database lock held by another thread, or the file by another
    // program, means the database is not back yet.
    const db_wait::TDeadline now(db_wait::TClock::now());
    {
      // A write that changes nothing, yet needs what a write needs.
      TCoreDB& db = managed_detail::Database();
      TDBLockGuard lock(db);
      RunAtomically(db, [&db] { db.ExecSQL("UPDATE CONFIG SET PARAM_VALUE = PARAM_VALUE WHERE 0"); });
    }
    FDatabaseDown.store(false, std::memory_order_relaxed);
    WriteUsageLogged(false);
  } catch (...) {
    // Still unavailable: tried again at the next tick.
  }
}

bool TCoreRuleList::WriteUsageLogged(bool counts) noexcept {
  try {
    WriteUsage(counts, Now());
    return true;
  } catch (const std::exception& e) {
    // The bytes stay with their streams for the next flush. A database that cannot be written
    // for a while is told once, not by every read that flushes first until it works again.
    if (IsDatabaseOutage(e) && FFlushOutageLogged.exchange(true, std::memory_order_relaxed)) return false;
    LogError(Format(counts ? "Usage could not be written: %s" : "New streams could not be stored: %s", e.what()));
  }
  return false;
}

void TCoreRuleList::GetLiveUsage(TCoreLiveUsageList& list, int64_t& totalIn, int64_t& totalOut) {
  for (int pass = 1;; ++pass) {
    totalIn = 0;
    totalOut = 0;
    list.Clear();
    // A busy stream without a row: it is stored before the answer, or left out of its rows.
    bool unstored = false;
    {
      TLockGuard<TContainerLock> guard(*this);
      for (const TCoreRuleItem* rule : *this) {
        for (const TCoreRuleStreamItem* stream : rule->FStreams.All()) {
          const int64_t recv = stream->RecvSamples->GetAverage();
          const int64_t send = stream->SendSamples->GetAverage();
          if (recv == 0 && send == 0) continue;
          totalIn += recv;
          totalOut += send;
          if (stream->ID() == 0) {
            unstored = true;
            continue;
          }
          auto item = std::make_unique<TCoreLiveUsageItem>();
          item->SetID(stream->ID());
          item->ConnCount = static_cast<uint32_t>(stream->ConnCount());
          item->RecvSamples.Samples() = stream->RecvSamples->Samples();
          item->SendSamples.Samples() = stream->SendSamples->Samples();
          list.Add(std::move(item));
        }
      }
    }
    if (!unstored || pass == 2 || !StoreNewStreams()) break;
  }
  Core::Main::LastRealTimeUsageTick = CoreTimerTick();
}

// ---- Resets ------------------------------------------------------------------------------------

template <class Matches>
void TCoreRuleList::ResetStreams(const std::string& where, Matches matches) {
  const TFlushHold hold = HoldFlushes();
  {
    TCoreDB& db = managed_detail::Database();
    TDBLockGuard lock(db);
    db.ExecSQL("DELETE FROM STREAM" + where);
  }
  if (Seams.ResetRowsDeleted) Seams.ResetRowsDeleted();
  TLockGuard<TContainerLock> guard(*this);
  for (TCoreRuleItem* rule : *this) matches(*rule, rule->FStreams);
}

void TCoreRuleList::ResetRuleStreams(uint32_t ruleID) {
  ResetStreams(ruleID == 0 ? std::string() : " WHERE RULE_ID = " + std::to_string(ruleID),
               [ruleID](const TCoreRuleItem& rule, TCoreRuleStreamList& streams) {
                 if (ruleID == 0 || rule.ID() == ruleID) streams.Clear();
               });
}

void TCoreRuleList::ResetStream(uint32_t streamID) {
  ResetStreams(streamID == 0 ? std::string() : " WHERE ID = " + std::to_string(streamID),
               [streamID](const TCoreRuleItem&, TCoreRuleStreamList& streams) {
                 if (streamID == 0) {
                   streams.Clear();
                   return;
                 }
                 // A stream without a row has ID 0 and is never the one named.
                 for (int i = 0; i < streams.Count(); ++i) {
                   if (streams.Values(i)->ID() == streamID) {
                     streams.RemoveAt(i);
                     return;
                   }
                 }
               });
}
