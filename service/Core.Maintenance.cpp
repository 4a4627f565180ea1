#include "Core.Maintenance.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "Core.DB.h"
#include "Core.Groups.h"
#include "Core.Logger.h"
#include "Core.QuotaBoosts.h"
#include "Core.Rule.h"
#include "Core.Settings.h"

std::optional<TDate> MaintenanceCutOff(TDBKeepRecords keep, TDate today) {
  const auto monthsBack = [today](int months) { return DateOf(IncMonth(today, -months)); };
  switch (keep) {
    case TDBKeepRecords::krOneDay: return TDate(today.Value - 1);
    case TDBKeepRecords::krOneWeek: return TDate(today.Value - 7);
    case TDBKeepRecords::krOneMonth: return monthsBack(1);
    case TDBKeepRecords::krThreeMonths: return monthsBack(3);
    case TDBKeepRecords::krSixMonths: return monthsBack(6);
    case TDBKeepRecords::krOneYear: return monthsBack(12);
    default: return std::nullopt;
  }
}

namespace {

// Runs a statement whose one parameter is the cut-off day under the database lock; the rows
// it deleted. Dated columns hold "yyyy-mm-dd..." text, so every row of the cut-off day itself
// compares as not less and stays.
int64_t DeleteBefore(TCoreDB& db, const char* sql, const char* param, TDate cutOff) {
  TDBLockGuard lock(db);
  managed_detail::TQueryGuard query(db);
  db.OpenQuery(sql);
  db.SetParamByNameAsDate(param, cutOff);
  db.Exec();
  const int64_t deleted = db.RowsAffected();
  query.Free();
  return deleted;
}

// Removes the streams without usage rows. A stream that counts bytes after its row went
// keeps them: the rule list keeps it when it reloads its streams, and the next flush stores
// its row again.
int64_t DeleteStreamsWithoutUsage(TCoreDB& db) {
  TDBLockGuard lock(db);
  db.ExecSQL("DELETE FROM STREAM WHERE NOT EXISTS (SELECT * FROM DAY_USAGE WHERE STREAM_ID = STREAM.ID)");
  return db.RowsAffected();
}

// The stream address kind that carries the same address as a group entry's kind.
struct TEntryStreamKind {
  TRuleAddrType Entry;
  TCommonRuleStreamAddrType Stream;
};
constexpr TEntryStreamKind CleanedEntryKinds[] = {
    {TRuleAddrType::atSingleHW, TCommonRuleStreamAddrType::atHWAddr},
    {TRuleAddrType::atSingleIPv4, TCommonRuleStreamAddrType::atIPAddr},
    {TRuleAddrType::atSingleIPv6, TCommonRuleStreamAddrType::atIPAddr},
};

// Deletes, from every group whose Cleanup is set, the single-address entries that no stream of
// the matching kind carries; reloads the groups when any went. The entries deleted. The caller
// holds the group list's writer lock, so the groups do not change meanwhile; the list's own
// lock is not held while the database is waited for.
int64_t CleanUpGroups(TCoreDB& db) {
  std::vector<uint32_t> cleaned;
  {
    TLockGuard<TContainerLock> groups(CoreGroupList);
    for (const TCoreGroupItem* group : CoreGroupList)
      if (group->Cleanup) cleaned.push_back(group->ID());
  }
  int64_t deleted = 0;
  {
    TDBLockGuard lock(db);
    managed_detail::TQueryGuard query(db);
    // The streams' values of a kind are read once per statement into a temporary index: a
    // correlated test would scan every stream for every entry (minutes on large tables, with
    // the group list's lock held). No stream value is NULL, so NOT IN means "carried by none".
    db.OpenQuery(
        "DELETE FROM ADDR_GROUP_ENTRY WHERE ADDR_TYPE = ? AND ADDR_VALUE NOT IN (SELECT ADDR_VALUE FROM STREAM "
        "WHERE ADDR_TYPE = ?) AND GROUP_ID = ?");
    for (const uint32_t group : cleaned) {
      db.SetParamAsInt64(3, group);
      for (const TEntryStreamKind& kind : CleanedEntryKinds) {
        db.SetParamAsInt(1, static_cast<int32_t>(kind.Entry));
        db.SetParamAsInt(2, static_cast<int32_t>(kind.Stream));
        db.Exec();
        deleted += db.RowsAffected();
        db.Reset();
      }
    }
    query.Free();
  }
  if (deleted != 0) CoreGroupList.LoadAll();
  return deleted;
}

}  // namespace

void MaintainCoreDatabase() { MaintainCoreDatabaseAt(Now()); }

void MaintainCoreDatabaseAt(TDateTime now) {
  TCoreDB& db = managed_detail::Database();
  int64_t records = 0;
  {
    // The writer lock (the run changes the rules' streams, the groups, the boosts), then the
    // hold on flushes, under which the flush below runs; the settings lock only to read the
    // keep period. No list lock is held while the database is waited for.
    TCoreRuleList* rules = CoreRuleList;
    const TLockGuard<TWriterLock> writer(ConfigurationWriterLock());
    TFlushHold flushes;
    if (rules != nullptr) flushes = rules->HoldFlushes();
    TDBKeepRecords keep;
    {
      TLockGuard<TCoreSettings> settings(CoreSettings);
      keep = CoreSettings.DBKeepRecords;
    }
    const std::optional<TDate> cutOff = MaintenanceCutOff(keep, DateOf(now));
    if (!cutOff) return;
    records += DeleteBefore(db, "DELETE FROM HOUR_USAGE WHERE DAY < :DAY", "DAY", *cutOff);
    records += DeleteBefore(db, "DELETE FROM DAY_USAGE WHERE DAY < :DAY", "DAY", *cutOff);
    if (records != 0) {
      // Counts not yet written would otherwise leave their stream without a usage row. The
      // flush writes without the rule list's lock, so frames go on meanwhile.
      if (rules != nullptr) rules->FlushUsage(now);
      records += DeleteStreamsWithoutUsage(db);
    }
    records += DeleteBefore(db, "DELETE FROM QUOTA_BOOST WHERE EFFECTIVE < :EFFECTIVE", "EFFECTIVE", *cutOff);
    CleanUpGroups(db);
    if (records != 0) {
      // Streams whose rows went are dropped, unless they hold bytes not yet written.
      if (rules != nullptr) rules->ReloadStreams();
      CoreQuotaBoostDict.LoadBoosts();
    }
    records += DeleteBefore(db, "DELETE FROM EVENT WHERE MESSAGE_TIME < :MESSAGE_TIME", "MESSAGE_TIME", *cutOff);
  }
  if (records == 0) return;
  if (CoreRuleList != nullptr) CoreRuleList->UpdateQuotas(false, now);
  if (CoreLogger != nullptr) CoreLogger->LogInfoFmt("Database maintenance complete (%d records deleted)", records);
}
