/*
 * Turns the bytes that streams used in a quota's period into the rates they get, and loads and
 * stores the quotas themselves. ApplyQuota first adds up each row's usage, from the day table, the
 * hour table or the streams' minute history according to the period, and then compares it with the
 * threshold plus boost to set the row's rates. The usage methods add to what a row already holds,
 * so a row counted twice counts double. The list also keeps a copy of the initial rates under a
 * mutex of its own, so that they can be looked up without the list's lock.
 */
#include "Core.Quotas.h"

#include <algorithm>
#include <cmath>

#include "Core.DB.h"
#include "Core.QuotaBoosts.h"
#include "Core.Rule.h"
#include "Core.Settings.h"

TCoreQuotaList CoreQuotaList;

namespace {

constexpr int64_t MsPerHour = 3600000;

// A moment as whole milliseconds, so that bounds compare exactly.
int64_t Ms(TDateTime t) { return std::llround(t.Value * MSecsPerDay); }

// The casts lose nothing here: the values are the quota's own rates or lie between them, since
// SmoothRate gets shares of at most 1.
void SetRate(TRuleRateValue& rate, int64_t in, int64_t out) {
  rate.SetIn(static_cast<int32_t>(in));
  rate.SetOut(static_cast<int32_t>(out));
}

// The used share of a direction. A limit of no bytes or less counts as one byte: any use
// beyond a byte exceeds it, and the share never divides by zero.
double Share(uint64_t used, int64_t limit) { return double(used) / double(std::max<int64_t>(limit, 1)); }

// The statement's sums for each row's stream, added to the row; the caller has prepared it,
// bound everything but STREAM_ID and holds the database lock. NULL sums add 0.
void SumUsage(TCoreDB& db, TCoreQuotaStreamUsageList& list) {
  for (TCoreQuotaStreamUsageItem* row : list) {
    db.SetParamByNameAsInt64("STREAM_ID", row->ID());
    // A sum without GROUP BY returns one row even when no usage row matches; its columns are then
    // NULL.
    if (db.Next()) {
      row->RecvBytes += static_cast<uint64_t>(db.GetFieldByNameAsInt64("RECV_BYTES"));
      row->SendBytes += static_cast<uint64_t>(db.GetFieldByNameAsInt64("SEND_BYTES"));
    }
    // Readies the statement for the next stream. Only STREAM_ID is bound again, so the other
    // parameters must outlast the reset.
    db.Reset();
  }
}

// Ends in FROM, so that each query appends its table and conditions. The aliases are the names
// that SumUsage reads.
const char* const SumColumns = "SELECT SUM(RECV_BYTES) AS RECV_BYTES, SUM(SEND_BYTES) AS SEND_BYTES FROM ";

}  // namespace

// ---- TCoreQuotaItem --------------------------------------------------------------------------

const TCommonSettings& TCoreQuotaItem::GetSettings() const { return CoreSettings; }

// 0 counts as 1 hour and 30 as 24. GetHoursUsage depends on the upper limit, since it steps back
// over one midnight at most.
uint32_t TCoreQuotaItem::EffectiveHours() const { return std::clamp<uint32_t>(Hours, 1, 24); }

// Capped at the length of the minute history, which GetMinutesUsage indexes with it. 0 stays 0 and
// adds nothing.
uint32_t TCoreQuotaItem::EffectiveMinutes() const { return std::min<uint32_t>(Minutes, TCoreRuleStreamItem::HistoryMinutes); }

// A boost counts while the moment it took effect lies in the quota's current period, so it lapses
// when the period moves on. Without boosts the threshold is 0 in both directions. The method walks
// the shared list and writes its Active flags but takes no lock itself, so it needs the
// dictionary's lock held around it.
void TCoreQuotaItem::GetBoostThreshold(uint32_t ruleID, TVolumeThreshold& threshold, TDateTime now) const {
  threshold.SetIn(0);
  threshold.SetOut(0);
  TQuotaBoostList* boosts = CoreQuotaBoostDict.GetItem(MakeQuotaBoostKey(ruleID, ID()));
  if (boosts == nullptr) return;
  for (TQuotaBoostItem* boost : *boosts) boost->Active = IsInPeriod(boost->Effective, now);
  boosts->GetActiveThreshold(threshold);
}

// Lowers the rate from initial to reduced in ten equal steps as the share grows from 0 to 1. With
// 1000 and 200 a step is 80: a share of 0.5 gives 600, while 0.04 rounds to 0 and still gives
// 1000.
int64_t TCoreQuotaItem::SmoothRate(int64_t initial, int64_t reduced, double share) {
  const double step = double(initial - reduced) / 10.0;
  // The share to one decimal place, as the division by 0.1 computes it: 0.95 gives 0.9.
  const double rounded = std::trunc(share / 0.1 + 0.5) * 0.1;
  const double rate = std::nearbyint(double(initial) - rounded * 10 * step);
  // The clamp comes before the cast because converting a double beyond the 64-bit range is
  // undefined. The result never falls below reduced, so an initial rate lower than that yields the
  // reduced rate.
  return std::max<int64_t>(static_cast<int64_t>(std::clamp(rate, -9.0e18, 9.0e18)), reduced);
}

// The usage must be complete before the rates are set. Bytes already in the rows, such as those
// from AddStreamUsage, count too.
void TCoreQuotaItem::ApplyQuota(TCoreQuotaStreamUsageList& list, const TVolumeThreshold& boost, TDateTime now) const {
  GetPeriodUsage(list, now);
  SetRates(list, boost);
}

void TCoreQuotaItem::SetRates(TCoreQuotaStreamUsageList& list, const TVolumeThreshold& boost) const {
  // In 64 bits: a threshold and a boost of up to 2^31 MiB each.
  const int64_t limitIn = Threshold.GetInBytes() + boost.GetInBytes();
  const int64_t limitOut = Threshold.GetOutBytes() + boost.GetOutBytes();
  const bool sum = CountMethod == TQuotaCountMethod::qcSum;
  for (TCoreQuotaStreamUsageItem* row : list) {
    const double recv = Share(row->RecvBytes, limitIn);
    const double send = Share(row->SendBytes, limitOut);
    // Say 60 of 100 MiB were received and 100 of 200 MiB sent, shares of 0.6 and 0.5. Summed they
    // make 1.1 and exceed the quota; otherwise the larger one, 0.6, decides and the stream stays
    // within it.
    row->UsedValue = sum ? recv + send : std::max(recv, send);
    // Strictly above: a stream exactly at its limit still has the initial rate, unless SmoothDrop
    // has already brought it down to the reduced one.
    if (row->UsedValue > 1) {
      SetRate(row->RateValue, ReducedRate.In(), ReducedRate.Out());
    } else if (!SmoothDrop) {
      SetRate(row->RateValue, InitialRate.In(), InitialRate.Out());
    } else {
      // When the directions are summed, both slow down by the joint share; otherwise each follows
      // its own. Shares of 0.6 and 0.5 between 1000 and 200 give 520 in and 600 out.
      SetRate(row->RateValue, SmoothRate(InitialRate.In(), ReducedRate.In(), sum ? row->UsedValue : recv),
              SmoothRate(InitialRate.Out(), ReducedRate.Out(), sum ? row->UsedValue : send));
    }
  }
}

void TCoreQuotaItem::GetPeriodUsage(TCoreQuotaStreamUsageList& list, TDateTime now) const {
  const TDate today = DateOf(now);
  // There is no default case: a stored period that matches no enumerator leaves the rows as they
  // are.
  switch (Period) {
    case TQuotaPeriod::qpPerHour: GetHoursUsage(list, now); break;
    case TQuotaPeriod::qpPerDay: GetDayUsage(list, today, today); break;
    case TQuotaPeriod::qpPerWeek: {
      const TPeriodBounds bounds = GetWeekBounds(today);
      GetDayUsage(list, bounds.Start, bounds.End);
      break;
    }
    case TQuotaPeriod::qpPerMonth: {
      const TPeriodBounds bounds = GetMonthBounds(today);
      GetDayUsage(list, bounds.Start, bounds.End);
      break;
    }
    case TQuotaPeriod::qpIndefinite: GetTotalUsage(list); break;
    case TQuotaPeriod::qpPerMin: GetMinutesUsage(list); break;
  }
}

void TCoreQuotaItem::GetDayUsage(TCoreQuotaStreamUsageList& list, TDate first, TDate last) const {
  TCoreDB& db = managed_detail::Database();
  // The open statement belongs to the database object, so the lock is held from OpenQuery until
  // the last row has been summed.
  TDBLockGuard lock(db);
  managed_detail::TQueryGuard query(db);
  // BETWEEN includes both ends, which is why a daily quota passes today as first and last.
  db.OpenQuery(std::string(SumColumns) + "DAY_USAGE WHERE STREAM_ID = :STREAM_ID AND DAY BETWEEN :DAY_FROM AND :DAY_TO");
  db.SetParamByNameAsDate("DAY_FROM", first);
  db.SetParamByNameAsDate("DAY_TO", last);
  SumUsage(db, list);
  query.Free();
}

void TCoreQuotaItem::GetHoursUsage(TCoreQuotaStreamUsageList& list, TDateTime now) const {
  // The window's first hour, counted back from the current one; at most 23 hours back, so it
  // lies today or yesterday.
  const TDate today = DateOf(now);
  const int hour = DecodeDateTime(now).Hour;
  // The current hour is part of the window, hence the minus 1. At 02:20 with 5 hours this gives
  // -2, which becomes 22 o'clock yesterday: hours 22 and 23 of yesterday and 0 to 2 of today.
  int lowHour = hour - int(EffectiveHours() - 1);
  TDate lowDay = today;
  if (lowHour < 0) {
    lowHour += 24;
    lowDay = TDate(today.Value - 1);
  }
  TCoreDB& db = managed_detail::Database();
  TDBLockGuard lock(db);
  managed_detail::TQueryGuard query(db);
  // Within one day a row must meet both bounds, so they are joined by AND; OR would let in every
  // hour of that day. Across midnight a row belongs to one day or the other, and AND would match
  // nothing.
  db.OpenQuery(std::string(SumColumns) +
               "HOUR_USAGE WHERE STREAM_ID = :STREAM_ID AND ((DAY = :DAY_LOW AND HOUR >= :HOUR_LOW) " +
               (lowDay == today ? "AND" : "OR") + " (DAY = :DAY_HIGH AND HOUR <= :HOUR_HIGH))");
  db.SetParamByNameAsDate("DAY_LOW", lowDay);
  db.SetParamByNameAsInt("HOUR_LOW", lowHour);
  db.SetParamByNameAsDate("DAY_HIGH", today);
  db.SetParamByNameAsInt("HOUR_HIGH", hour);
  SumUsage(db, list);
  query.Free();
}

void TCoreQuotaItem::GetTotalUsage(TCoreQuotaStreamUsageList& list) const {
  TCoreDB& db = managed_detail::Database();
  TDBLockGuard lock(db);
  managed_detail::TQueryGuard query(db);
  // No date condition: an indefinite quota counts every stored day of the stream.
  db.OpenQuery(std::string(SumColumns) + "DAY_USAGE WHERE STREAM_ID = :STREAM_ID");
  SumUsage(db, list);
  query.Free();
}

void TCoreQuotaItem::GetMinutesUsage(TCoreQuotaStreamUsageList& list) const {
  const int minutes = static_cast<int>(EffectiveMinutes());
  for (TCoreQuotaStreamUsageItem* row : list) {
    // A row without a stream has no minute history and keeps the bytes it has.
    if (row->FStream == nullptr) continue;
    for (int i = 0; i < minutes; ++i) {
      row->RecvBytes += static_cast<uint64_t>(row->FStream->RecvHistory(i));
      row->SendBytes += static_cast<uint64_t>(row->FStream->SendHistory(i));
    }
  }
}

// Adds the bytes that the streams themselves hold. Every row must have a stream here. In the
// per-minute case the history is added as well, so such rows go on to SetRates; ApplyQuota would
// count the history a second time.
void TCoreQuotaItem::AddStreamUsage(TCoreQuotaStreamUsageList& list) const {
  // The minute history holds the bytes that a flush took already, written or not.
  const bool perMinute = !ReadsUsageTables();
  for (TCoreQuotaStreamUsageItem* row : list) {
    const TCoreRuleStreamItem& stream = *row->FStream;
    row->RecvBytes += static_cast<uint64_t>(perMinute ? stream.PendingRecv() : stream.UnstoredRecv());
    row->SendBytes += static_cast<uint64_t>(perMinute ? stream.PendingSend() : stream.UnstoredSend());
  }
  if (perMinute) GetMinutesUsage(list);
}

// Compares every period field, even those the period does not use: two daily quotas with different
// Hours are not the same. A true answer means that both cover the same stretch of time.
bool TCoreQuotaItem::SamePeriod(const TCoreQuotaItem& other) const noexcept {
  return Period == other.Period && Hours == other.Hours && Minutes == other.Minutes &&
         WeekBeginsOn == other.WeekBeginsOn && MonthBeginsOn == other.MonthBeginsOn;
}

bool TCoreQuotaItem::IsInPeriod(TDateTime t, TDateTime now) const {
  const TDate today = DateOf(now);
  const TDate day = DateOf(t);
  switch (Period) {
    case TQuotaPeriod::qpPerHour: {
      // The start of the current hour; the window ends an hour after it. At 14:20 with 3 hours it
      // runs from 12:00 up to but not including 15:00, the same hours that GetHoursUsage sums.
      const int64_t hourStart = Ms(today) + DecodeDateTime(now).Hour * MsPerHour;
      const int64_t at = Ms(t);
      return at >= hourStart - int64_t(EffectiveHours() - 1) * MsPerHour && at < hourStart + MsPerHour;
    }
    case TQuotaPeriod::qpPerDay: return day == today;
    case TQuotaPeriod::qpPerWeek: {
      const TPeriodBounds bounds = GetWeekBounds(today);
      return day >= bounds.Start && day <= bounds.End;
    }
    case TQuotaPeriod::qpPerMonth: {
      const TPeriodBounds bounds = GetMonthBounds(today);
      return day >= bounds.Start && day <= bounds.End;
    }
    case TQuotaPeriod::qpIndefinite: return true;
    case TQuotaPeriod::qpPerMin: {
      const int64_t at = Ms(t);
      // Both ends count: at 14:20 with 10 minutes, 14:10 to 14:20 is inside and later moments are
      // not. Minutes is widened first, because the product would wrap in 32 bits from 71583
      // minutes on.
      return at >= Ms(now) - int64_t(Minutes) * 60000 && at <= Ms(now);
    }
  }
  // Reached only with a period outside the enumeration; no boost is active then.
  return false;
}

// ---- TCoreQuotaList ------------------------------------------------------------------------

namespace {

// These names serve as both columns and parameters, so a new field has to be added here, in
// BindParams and in LoadItem alike.
const char* const QuotaColumns[] = {"INITIAL_RATE_IN", "INITIAL_RATE_OUT", "REDUCED_RATE_IN", "REDUCED_RATE_OUT",
                                    "THRESHOLD_IN",    "THRESHOLD_OUT",    "SMOOTH_DROP",     "PERIOD",
                                    "HOURS",           "MINUTES",          "WEEK_BEGINS",     "MONTH_BEGINS",
                                    "COUNT_METHOD"};

// Builds the column names from the prefix: THRESHOLD reads THRESHOLD_IN and THRESHOLD_OUT.
// BindPair does the same for the parameters.
void LoadPair(TCoreDB& db, const std::string& prefix, TIOValuePair& pair) {
  pair.SetIn(db.GetFieldByNameAsInt(prefix + "_IN"));
  pair.SetOut(db.GetFieldByNameAsInt(prefix + "_OUT"));
}

void BindPair(TCoreDB& db, const std::string& prefix, const TIOValuePair& pair) {
  db.SetParamByNameAsInt(prefix + "_IN", pair.In());
  db.SetParamByNameAsInt(prefix + "_OUT", pair.Out());
}

}  // namespace

void TCoreQuotaList::GetFieldList(std::vector<std::string>& fields) const {
  // Appended, so that names already in the list stay.
  fields.insert(fields.end(), std::begin(QuotaColumns), std::end(QuotaColumns));
}

void TCoreQuotaList::BindParams(const TCoreQuotaItem& item) {
  TCoreManagedObjectList::BindParams(item);
  TCoreDB& db = managed_detail::Database();
  BindPair(db, "INITIAL_RATE", item.InitialRate);
  BindPair(db, "REDUCED_RATE", item.ReducedRate);
  BindPair(db, "THRESHOLD", item.Threshold);
  db.SetParamByNameAsBool("SMOOTH_DROP", item.SmoothDrop);
  db.SetParamByNameAsInt("PERIOD", static_cast<int32_t>(item.Period));
  // Hours and Minutes are unsigned 32-bit values, so they go through 64 bits here and in LoadItem;
  // larger ones would otherwise turn negative.
  db.SetParamByNameAsInt64("HOURS", item.Hours);
  db.SetParamByNameAsInt64("MINUTES", item.Minutes);
  db.SetParamByNameAsInt("WEEK_BEGINS", item.WeekBeginsOn);
  db.SetParamByNameAsInt("MONTH_BEGINS", item.MonthBeginsOn);
  db.SetParamByNameAsInt("COUNT_METHOD", static_cast<int32_t>(item.CountMethod));
}

std::unique_ptr<TCoreQuotaItem> TCoreQuotaList::LoadItem() {
  auto item = TCoreManagedObjectList::LoadItem();
  TCoreDB& db = managed_detail::Database();
  LoadPair(db, "INITIAL_RATE", item->InitialRate);
  LoadPair(db, "REDUCED_RATE", item->ReducedRate);
  LoadPair(db, "THRESHOLD", item->Threshold);
  item->SmoothDrop = db.GetFieldByNameAsBool("SMOOTH_DROP");
  // Ordinals are cut to their width, as XML reads them; unknown ones count nothing.
  item->Period = static_cast<TQuotaPeriod>(static_cast<uint8_t>(db.GetFieldByNameAsInt("PERIOD")));
  item->Hours = static_cast<uint32_t>(db.GetFieldByNameAsInt64("HOURS"));
  item->Minutes = static_cast<uint32_t>(db.GetFieldByNameAsInt64("MINUTES"));
  item->WeekBeginsOn = static_cast<uint8_t>(db.GetFieldByNameAsInt("WEEK_BEGINS"));
  item->MonthBeginsOn = static_cast<uint8_t>(db.GetFieldByNameAsInt("MONTH_BEGINS"));
  item->CountMethod = static_cast<TQuotaCountMethod>(static_cast<uint8_t>(db.GetFieldByNameAsInt("COUNT_METHOD")));
  return item;
}

// Takes only the mutex of the copied rates and never touches the list's items. For an unknown
// quota it returns false and leaves rate unchanged.
bool TCoreQuotaList::GetInitialRate(uint32_t id, TRuleRateValue& rate) const {
  std::lock_guard<std::mutex> guard(FRatesLock);
  for (const auto& [quotaID, initial] : FInitialRates) {
    if (quotaID != id) continue;
    rate.SetIn(initial.first);
    rate.SetOut(initial.second);
    return true;
  }
  return false;
}

// Rebuilds the whole copy of the initial rates. The new vector is filled before the mutex is
// taken, so GetInitialRate waits only for the move and sees either the old rates or the new ones,
// never a mixture.
void TCoreQuotaList::Changed() {
  TCoreManagedObjectList::Changed();
  std::vector<std::pair<uint32_t, std::pair<int32_t, int32_t>>> rates;
  rates.reserve(static_cast<size_t>(Count()));
  for (const TCoreQuotaItem* quota : *this) rates.push_back({quota->ID(), {quota->InitialRate.In(), quota->InitialRate.Out()}});
  std::lock_guard<std::mutex> guard(FRatesLock);
  FInitialRates = std::move(rates);
}

void TCoreQuotaList::ItemChanged(TCoreQuotaItem* item, TItemChangeKind kind) {
  TCoreManagedObjectList::ItemChanged(item, kind);
  // A quota that leaves the list gives no rate any more; additions and updates are taken in
  // by Changed once they are stored.
  if (kind != TItemChangeKind::ickRemoved && kind != TItemChangeKind::ickExtracted) return;
  std::lock_guard<std::mutex> guard(FRatesLock);
  // Removes just this quota's entry at once, without waiting for the next rebuild by Changed.
  std::erase_if(FInitialRates, [id = item->ID()](const auto& entry) { return entry.first == id; });
}
