// Usage accounting: the streams' pending bytes written to HOUR_USAGE every 30 seconds, the day's
// DAY_USAGE rows recomputed from them, and the live usage of the last 30 seconds.
#include "Core.Rule.Usage.h"

#include <exception>
#include <string>
#include <vector>

#include "Core.DB.h"
#include "Core.Logger.h"
#include "Core.Main.h"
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

// What a flush writes of one stream: taken under the rule list's lock, written without it,
// and settled under the lock again with the stream that it came from, if that is still there.
struct TUsageEntry {
  uint32_t RuleID = 0;
  uint32_t Key = 0;
  uint64_t Serial = 0;
  // The stream's ID when taken; after the write the ID of its row (0: it has none).
  uint32_t StreamID = 0;
  TCommonRuleStreamAddrType AddrType = TCommonRuleStreamAddrType::atIPAddr;
  std::string AddrData;
  int64_t Recv = 0;
  int64_t Send = 0;
};

bool HasBytes(const TUsageEntry& entry) { return entry.Recv != 0 || entry.Send != 0; }

void BindStreamRow(TCoreDB& db, const TUsageEntry& entry) {
  db.SetParamByNameAsInt64("RULE_ID", entry.RuleID);
  db.SetParamByNameAsInt("ADDR_TYPE", static_cast<int32_t>(entry.AddrType));
  db.SetParamByNameAsString("ADDR_VALUE", entry.AddrData);
}

// Gives every entry the ID of the STREAM row of its rule and address: the one it had while
// that row is still its own, else the row of its rule and address, else a row stored now,
// under the ID it had when that is free. No row is stored again for a stream whose row a
// reset may have deleted (mayStore false), nor for a rule that has no row; such an entry ends
// with ID 0. A row that cannot be stored (its own error) leaves the entry without ID and its
// error in errors; any other error ends the flush.
void ResolveStreamRows(TCoreDB& db, std::vector<TUsageEntry>& entries, bool mayStore, std::vector<std::string>& errors) {
  managed_detail::TQueryGuard query(db);
  std::vector<TUsageEntry*> unresolved;
  db.OpenQuery("SELECT RULE_ID, ADDR_TYPE, ADDR_VALUE FROM STREAM WHERE ID = :ID");
  for (TUsageEntry& entry : entries) {
    if (entry.StreamID != 0) {
      db.SetParamByNameAsInt64("ID", entry.StreamID);
      const bool own = db.Next() && static_cast<uint32_t>(db.GetFieldAsInt64(0)) == entry.RuleID &&
                       db.GetFieldAsInt(1) == static_cast<int32_t>(entry.AddrType) &&
                       db.GetFieldAsString(2) == entry.AddrData;
      db.Reset();
      if (own) continue;
    }
    unresolved.push_back(&entry);
  }
  if (unresolved.empty()) {
    query.Free();
    return;
  }
  std::vector<uint32_t> formerIDs;
  formerIDs.reserve(unresolved.size());
  db.OpenQuery("SELECT ID FROM STREAM WHERE RULE_ID = :RULE_ID AND ADDR_TYPE = :ADDR_TYPE AND ADDR_VALUE = :ADDR_VALUE");
  for (TUsageEntry* entry : unresolved) {
    formerIDs.push_back(entry->StreamID);
    BindStreamRow(db, *entry);
    entry->StreamID = db.Next() ? static_cast<uint32_t>(db.GetFieldAsInt64(0)) : 0;
    db.Reset();
  }
  query.Free();
  if (!mayStore) return;
  for (size_t i = 0; i < unresolved.size(); ++i) {
    TUsageEntry& entry = *unresolved[i];
    if (entry.StreamID != 0) continue;
    // Each row in a savepoint of its own: its failure undoes it alone. When the failure ended
    // the transaction, the rollback to the savepoint fails and ends the flush.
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
        BindStreamRow(db, entry);
        db.Exec();
        const bool stored = db.RowsAffected() > 0;
        db.FreeQuery();
        if (stored) {
          entry.StreamID = static_cast<uint32_t>(db.LastInsertRowId());
          break;
        }
        if (id == 0) break;  // the rule has no row
      }
      db.ExecSQL("RELEASE STORE_STREAM");
    } catch (const ESQLiteException& e) {
      db.FreeQuery();
      // A database that cannot be written fails every stream alike: the flush ends.
      if (IsDatabaseOutage(e)) throw;
      errors.emplace_back(e.what());
      db.ExecSQL("ROLLBACK TO STORE_STREAM");
      db.ExecSQL("RELEASE STORE_STREAM");
      entry.StreamID = 0;
    }
  }
}

}  // namespace

void TCoreRuleList::FlushUsage(TDateTime now) {
  // A caller that holds the list's lock flushes only when no flush is under way, and then
  // holds the lock throughout.
  const std::unique_lock<std::recursive_mutex> flushing = HoldFlushes();
  if (!flushing.owns_lock()) return;
  // Taken under the lock: the bytes of every stream not yet written, and every stream without
  // a row. The pending bytes go into the minute history now; a failed write gives nothing
  // back there, since they were counted in that minute all the same.
  std::vector<TUsageEntry> entries;
  uint32_t resets = 0;
  {
    TLockGuard<TContainerLock> guard(*this);
    resets = FStreamResets.load(std::memory_order_relaxed);
    for (const TCoreRuleItem* rule : *this) {
      for (TCoreRuleStreamItem* stream : rule->FStreams.All()) {
        stream->TakePending();
        if (stream->ID() != 0 && stream->UnwrittenRecv() == 0 && stream->UnwrittenSend() == 0) continue;
        entries.push_back(TUsageEntry{.RuleID = rule->ID(),
                                      .Key = stream->GetHash(),
                                      .Serial = stream->Serial(),
                                      .StreamID = stream->ID(),
                                      .AddrType = stream->AddrType,
                                      .AddrData = stream->GetAddrData(),
                                      .Recv = stream->UnwrittenRecv(),
                                      .Send = stream->UnwrittenSend()});
      }
    }
  }

  // Written without the rule list's lock, in one transaction: a commit per row would cost a
  // disk write per active stream. When anything fails nothing is written.
  const TDateParts parts = DecodeDateTime(now);
  const TDate day = EncodeDate(parts.Year, parts.Month, parts.Day);
  std::vector<std::string> errors;
  std::exception_ptr failure;
  {
    TCoreDB& db = managed_detail::Database();
    TDBLockGuard lock(db);
    try {
      RunAtomically(db, [&] {
        // A reset that deleted rows since the counts were taken must not see them stored again.
        const bool mayStore = FStreamResets.load(std::memory_order_relaxed) == resets;
        ResolveStreamRows(db, entries, mayStore, errors);
        managed_detail::TQueryGuard query(db);
        db.OpenQuery(UpsertHourUsage);
        db.SetParamByNameAsDate("DAY", day);
        db.SetParamByNameAsInt("HOUR", parts.Hour);
        for (const TUsageEntry& entry : entries) {
          if (entry.StreamID == 0 || !HasBytes(entry)) continue;
          db.SetParamByNameAsInt64("STREAM_ID", entry.StreamID);
          db.SetParamByNameAsInt64("RECV_BYTES", entry.Recv);
          db.SetParamByNameAsInt64("SEND_BYTES", entry.Send);
          db.Exec();
        }
        db.OpenQuery(RecomputeDayUsage);
        db.SetParamByNameAsDate("DAY", day);
        db.Exec();
        query.Free();
      });
    } catch (...) {
      failure = std::current_exception();
    }
  }
  for (const std::string& error : errors)
    if (CoreLogger != nullptr) CoreLogger->LogError(error);

  // Settled with the streams that are still there: what was written leaves them, and a
  // stored row gives its ID. A stream that went meanwhile (reset, deleted rule) takes its
  // bytes with it; after a failure every stream keeps all of its bytes.
  if (failure) std::rethrow_exception(failure);
  FFlushOutageLogged.store(false, std::memory_order_relaxed);
  TLockGuard<TContainerLock> guard(*this);
  for (const TUsageEntry& entry : entries) {
    if (entry.StreamID == 0) continue;
    TCoreRuleStreamItem* stream = FindStream(entry.RuleID, entry.Key, entry.Serial);
    if (stream == nullptr) continue;
    stream->Written(entry.Recv, entry.Send);
    stream->SetID(entry.StreamID);
  }
}

std::unique_lock<std::recursive_mutex> TCoreRuleList::HoldFlushes() {
  std::unique_lock<std::recursive_mutex> hold(FFlushLock, std::defer_lock);
  if (LockCount() == 0)
    hold.lock();
  else
    (void)hold.try_lock();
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

void TCoreRuleList::FlushUsageLocked() { FlushUsage(); }

bool TCoreRuleList::FlushUsageLogged() noexcept {
  try {
    FlushUsage();
    return true;
  } catch (const std::exception& e) {
    // The bytes stay with their streams for the next flush. A database that cannot be written
    // for a while is told once, not by every read that flushes first until it works again.
    if (IsDatabaseOutage(e) && FFlushOutageLogged.exchange(true, std::memory_order_relaxed)) return false;
    if (CoreLogger != nullptr) CoreLogger->LogError(Format("Usage could not be written: %s", e.what()));
  }
  return false;
}

void TCoreRuleList::GetLiveUsage(TCoreLiveUsageList& list, int64_t& totalIn, int64_t& totalOut) {
  totalIn = 0;
  totalOut = 0;
  {
    TLockGuard<TContainerLock> guard(*this);
    for (const TCoreRuleItem* rule : *this) {
      for (const TCoreRuleStreamItem* stream : rule->FStreams.All()) {
        const int64_t recv = stream->RecvSamples->GetAverage();
        const int64_t send = stream->SendSamples->GetAverage();
        if (recv == 0 && send == 0) continue;
        totalIn += recv;
        totalOut += send;
        auto item = std::make_unique<TCoreLiveUsageItem>();
        item->SetID(stream->ID());
        item->ConnCount = static_cast<uint32_t>(stream->ConnCount());
        item->RecvSamples.Samples() = stream->RecvSamples->Samples();
        item->SendSamples.Samples() = stream->SendSamples->Samples();
        list.Add(std::move(item));
      }
    }
  }
  Core::Main::LastRealTimeUsageTick = CoreTimerTick();
}
