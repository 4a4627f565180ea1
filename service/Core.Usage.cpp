/*
 * Turns the filters of a usage query into one SELECT and its rows into list items. Both Load
 * methods have the rule list write its pending counts first, then run LoadRows with a reader that
 * knows the item's columns. LoadStored runs the same query without that flush. The flush comes
 * before LoadRows takes the database lock, which is then held until the last row has been read.
 */
#include "Core.Usage.h"

#include <memory>

#include "Core.DB.h"
#include "Core.Rule.h"
#include "Core.Types.h"

namespace Core::Usage {

std::vector<std::string> UsageSQL(bool grouped, uint32_t ruleID, uint32_t streamID, bool singleDay) {
  std::vector<std::string> sql;
  if (grouped) {
    // The sums run over the streams of a day, so a grouped row has no STREAM_ID to read.
    sql = {"SELECT DAY_USAGE.DAY,", "SUM(DAY_USAGE.RECV_BYTES) AS RECV_BYTES,", "SUM(DAY_USAGE.SEND_BYTES) AS SEND_BYTES"};
  } else {
    sql = {"SELECT DAY_USAGE.STREAM_ID, DAY_USAGE.DAY,", "DAY_USAGE.RECV_BYTES, DAY_USAGE.SEND_BYTES"};
  }
  // The join supplies RULE_ID for the filter; usage rows whose stream is not in STREAM drop out.
  sql.push_back("FROM DAY_USAGE INNER JOIN STREAM");
  sql.push_back("ON DAY_USAGE.STREAM_ID = STREAM.ID");
  if (ruleID != 0) {
    sql.push_back("WHERE STREAM.RULE_ID = " + std::to_string(ruleID));
    // With rule 7, stream 3 and a single day the conditions become STREAM.RULE_ID = 7 AND
    // DAY_USAGE.DAY = :DAY AND STREAM.ID = 3.
    if (singleDay) sql.push_back("AND DAY_USAGE.DAY = :DAY");
  } else if (singleDay) {
    sql.push_back("WHERE DAY_USAGE.DAY = :DAY");
  }
  // Without a WHERE line before it, this extends the join condition, to the same effect.
  if (streamID != 0) sql.push_back("AND STREAM.ID = " + std::to_string(streamID));
  if (grouped) sql.push_back("GROUP BY DAY_USAGE.DAY");
  return sql;
}

}  // namespace Core::Usage

namespace {

// The pending byte counts of every stream go to the usage tables first, so that the answer
// holds the traffic up to now.
void FlushPendingUsage() {
  if (CoreRuleList != nullptr) CoreRuleList->FlushUsageLogged();
}

// Runs the query and appends one item per row, read by read(item).
template <class Item, class Read>
void LoadRows(TRemotableList<Item>& list, bool grouped, uint32_t ruleID, uint32_t streamID, bool singleDay, TDate day, Read read) {
  TCoreDB& db = managed_detail::Database();
  TDBLockGuard lock(db);
  managed_detail::TQueryGuard query(db);
  db.OpenQuery(managed_detail::JoinLines(Core::Usage::UsageSQL(grouped, ruleID, streamID, singleDay)));
  // The statement names :DAY only when singleDay is set, so the parameter is bound under the same
  // condition.
  if (singleDay) db.SetParamByNameAsDate("DAY", day);
  while (db.Next()) {
    auto item = std::make_unique<Item>();
    read(db, *item);
    // Added only once filled: if reading a row throws, that item is freed and the rows before it
    // stay in the list.
    list.Add(std::move(item));
  }
  query.Free();
}

}  // namespace

void TCoreUsageGroupedList::Load(uint32_t ruleID, uint32_t streamID, bool singleDay, TDate day) {
  FlushPendingUsage();
  LoadRows(*this, true, ruleID, streamID, singleDay, day, [](TCoreDB& db, TCoreUsageGroupedItem& item) {
    item.Day = db.GetFieldByNameAsDate("DAY");
    item.RecvBytes = static_cast<uint64_t>(db.GetFieldByNameAsInt64("RECV_BYTES"));
    item.SendBytes = static_cast<uint64_t>(db.GetFieldByNameAsInt64("SEND_BYTES"));
  });
}

void TCoreUsageUngroupedList::Load(uint32_t ruleID, uint32_t streamID, bool singleDay, TDate day) {
  FlushPendingUsage();
  LoadStored(ruleID, streamID, singleDay, day);
}

void TCoreUsageUngroupedList::LoadStored(uint32_t ruleID, uint32_t streamID, bool singleDay, TDate day) {
  LoadRows(*this, false, ruleID, streamID, singleDay, day, [](TCoreDB& db, TCoreUsageUngroupedItem& item) {
    item.Day = db.GetFieldByNameAsDate("DAY");
    item.RecvBytes = static_cast<uint64_t>(db.GetFieldByNameAsInt64("RECV_BYTES"));
    item.SendBytes = static_cast<uint64_t>(db.GetFieldByNameAsInt64("SEND_BYTES"));
    item.StreamID = static_cast<uint32_t>(db.GetFieldByNameAsInt64("STREAM_ID"));
  });
}
