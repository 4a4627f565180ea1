// Usage accounting: the streams' pending bytes written to HOUR_USAGE every 30 seconds, the day's
// DAY_USAGE rows recomputed from them, and the live usage of the last 30 seconds.
#include "Core.Rule.Usage.h"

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

bool HasPending(const TCoreRuleStreamItem& stream) { return stream.PendingRecv() != 0 || stream.PendingSend() != 0; }

}  // namespace

void TCoreRuleList::FlushUsage(TDateTime now) {
  // A stream whose row could not be stored when it was made has no ID, which its usage rows
  // need: it is stored now. One that still cannot be keeps its bytes for a later flush and
  // holds up no other stream.
  for (TCoreRuleItem* rule : *this)
    for (TCoreRuleStreamItem* stream : rule->FStreams.All()) {
      if (stream->ID() != 0 || !HasPending(*stream)) continue;
      try {
        rule->StoreStream(*stream);
      } catch (const std::exception& e) {
        if (CoreLogger != nullptr) CoreLogger->LogError(e.what());
      }
    }

  // The date and the hour of one reading of the clock.
  const TDateParts parts = DecodeDateTime(now);
  const TDate day = EncodeDate(parts.Year, parts.Month, parts.Day);
  TCoreDB& db = managed_detail::Database();
  TDBLockGuard lock(db);
  // One transaction for the whole flush: a commit per row would hold the rule list, and with
  // it every frame, for a disk write per active stream. When anything fails nothing is
  // written and every stream keeps its pending bytes for the next flush.
  RunAtomically(db, [&] {
    managed_detail::TQueryGuard query(db);
    db.OpenQuery(UpsertHourUsage);
    db.SetParamByNameAsDate("DAY", day);
    db.SetParamByNameAsInt("HOUR", parts.Hour);
    for (const TCoreRuleItem* rule : *this) {
      for (const TCoreRuleStreamItem* stream : rule->FStreams.All()) {
        if (stream->ID() == 0 || !HasPending(*stream)) continue;
        db.SetParamByNameAsInt64("STREAM_ID", stream->ID());
        db.SetParamByNameAsInt64("RECV_BYTES", stream->PendingRecv());
        db.SetParamByNameAsInt64("SEND_BYTES", stream->PendingSend());
        db.Exec();
      }
    }
    db.OpenQuery(RecomputeDayUsage);
    db.SetParamByNameAsDate("DAY", day);
    db.Exec();
    query.Free();
  });
  // Written: the pending bytes go into the minute history and start again from 0.
  for (TCoreRuleItem* rule : *this)
    for (TCoreRuleStreamItem* stream : rule->FStreams.All())
      if (stream->ID() != 0 || !HasPending(*stream)) stream->CommitPending();
}

void TCoreRuleList::FlushUsageLocked() {
  TLockGuard<TContainerLock> guard(*this);
  FlushUsage();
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
