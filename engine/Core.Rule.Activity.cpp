// Activation of scheduled rules, quota evaluation of every quota rule, and the notices of the
// rate changes that it makes.
#include "Core.Rule.Activity.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "Core.DB.h"
#include "Core.Logger.h"
#include "Core.Mailer.h"
#include "Core.Notifications.h"
#include "Core.QuotaBoosts.h"
#include "Core.Quotas.h"
#include "Core.Rule.Notes.h"
#include "Core.Rule.h"
#include "Core.Schedules.h"
#include "Core.Settings.h"
#include "IPUtil.h"

namespace {

void LogError(const std::string& message) {
  if (CoreLogger != nullptr) CoreLogger->LogError(message);
}

void LogInfo(const std::string& message) {
  if (CoreLogger != nullptr) CoreLogger->LogInfo(message);
}

// The used share in whole percent, half to even, held within the column's 32 bits.
uint32_t QuotaPercent(double share) {
  const double percent = std::nearbyint(share * 100);
  if (!(percent > 0)) return 0;
  return percent >= double(std::numeric_limits<uint32_t>::max()) ? std::numeric_limits<uint32_t>::max()
                                                                  : static_cast<uint32_t>(percent);
}

void CopyRate(TRuleRateValue& target, const TRuleRateValue& source) {
  target.SetIn(source.In());
  target.SetOut(source.Out());
}

// The rows of one read-only query as notice text, or the error's message.
std::string QueryText(TCoreDB& db, const std::string& sql) {
  try {
    managed_detail::TQueryGuard query(db);
    db.OpenReadOnlyQuery(sql);
    std::string text;
    while (db.Next()) {
      for (size_t i = 0; i < db.Columns().size(); ++i)
        text += db.Columns()[i] + " " + db.GetFieldAsString(static_cast<int>(i)) + "\r\n";
      text += "\r\n";
    }
    query.Free();
    return text;
  } catch (const std::exception& e) {
    return e.what();
  }
}

}  // namespace

// ---- Activation ------------------------------------------------------------------------------

bool IsRuleValid(const TCommonRuleItem& rule, TDateTime now) {
  switch (rule.ValidityType) {
    case TRuleValidityType::vtAlways: return true;
    case TRuleValidityType::vtBefore: return rule.ValidityDate > now;
    case TRuleValidityType::vtAfter: return now >= rule.ValidityDate;
    case TRuleValidityType::vtMonthly: {
      // The day of the month; a number beyond the month's days means its last day, and one
      // below 1 (or none at all) no day.
      const double value = rule.ValidityDate.Value;
      if (!(value >= 1)) return false;
      const int day = value >= 32 ? 32 : static_cast<int>(value);
      const TDateParts p = DecodeDateTime(now);
      return p.Day == std::min(day, DaysInMonth(p.Year, p.Month));
    }
  }
  return false;
}

void TCoreRuleList::UpdateRuleActivityAt(TDateTime now) {
  TLockGuard<TContainerLock> rules(*this);
  TLockGuard<TContainerLock> schedules(CoreScheduleList);
  CoreScheduleList.UpdateAllActive(now);
  for (TCoreRuleItem* rule : *this) {
    if (!rule->Scheduled) continue;
    const TCoreScheduleItem* schedule = CoreScheduleList.FindByID(rule->ScheduleID);
    SetRuleActive(*rule, IsRuleValid(*rule, now) && schedule != nullptr && schedule->Active);
  }
}

// ---- Quotas -----------------------------------------------------------------------------------

namespace {

// One quota rule between the steps of an evaluation.
struct TQuotaRead {
  uint32_t RuleID = 0;
  uint32_t QuotaID = 0;
  // A copy of the rule's quota, whose period was read; none when the list did not hold it.
  std::unique_ptr<TCoreQuotaItem> Quota;
  // The rule's streams in key order, each noted with its row of Stored, which gets what the
  // usage tables hold of the stream in the period.
  TStreamNotes<const TCoreQuotaStreamUsageItem*> Streams;
  TCoreQuotaStreamUsageList Stored;
  // Why the read failed; empty when it did not.
  std::string Error;
};

void LogEvaluationFailure(const TCoreRuleItem& rule, const std::string& message) {
  // One rule's failure (a quota that is gone, a busy database) leaves its streams as they
  // were; the others are still evaluated, and the next run tries again.
  LogError(Format("Quota evaluation of rule \"%s\" failed: %s", rule.Name(), message));
}

}  // namespace

void TCoreRuleList::UpdateQuotas(bool notify, TDateTime now) {
  try {
    EvaluateQuotas(0, notify, now, nullptr);
  } catch (const ESQLiteException& e) {
    // A command's evaluation after its change, whose wait for the hold on flushes ran out of
    // the command's time: the change stands, and the timer's evaluation follows within 30 s.
    if (!IsDatabaseOutage(e)) throw;
  }
}

void TCoreRuleList::UpdateQuotaState(uint32_t id, TCoreQuotaStreamUsageList& list, TDateTime now) {
  EvaluateQuotas(id, true, now, &list);
}

void TCoreRuleList::EvaluateQuotas(uint32_t id, bool notify, TDateTime now, TCoreQuotaStreamUsageList* rows,
                                   bool raiseOutage) {
  // The hold on flushes lasts from the notes to the rates, so that a stream's bytes are
  // neither missed nor counted twice when a flush writes them between the read and the rates.
  // The settings lock, which comes after it, is taken for the rates alone: logins and the
  // driver's return take it too, and do not wait for the database. Frames take neither.
  TFlushHold flushes = HoldFlushes();
  // A stream shown in the rows of the quota-usage command carries its row's ID: a new one is
  // stored first, and one that cannot be is evaluated but left out of the rows.
  if (rows != nullptr) StoreNewStreams();
  const auto rulesToEvaluate = [&] {
    std::vector<TCoreRuleItem*> evaluated;
    if (id != 0) {
      evaluated.push_back(GetByID(id));
    } else {
      for (TCoreRuleItem* rule : *this) evaluated.push_back(rule);
    }
    return evaluated;
  };

  // A deque: the rows' lists cannot move.
  std::deque<TQuotaRead> reads;
  std::exception_ptr outage;
  {
    TLockGuard<TContainerLock> rules(*this);
    TLockGuard<TContainerLock> quotas(CoreQuotaList);
    for (const TCoreRuleItem* rule : rulesToEvaluate()) {
      if (rule->RateType != TRuleRateType::rtQuota) continue;
      TQuotaRead& read = reads.emplace_back();
      read.RuleID = rule->ID();
      read.QuotaID = rule->QuotaID;
      if (const TCoreQuotaItem* quota = CoreQuotaList.FindByID(rule->QuotaID); quota != nullptr) {
        read.Quota = std::make_unique<TCoreQuotaItem>();
        read.Quota->Assign(*quota);
      }
      for (const TCoreRuleStreamItem* stream : rule->FStreams.All()) {
        auto row = std::make_unique<TCoreQuotaStreamUsageItem>();
        row->SetID(stream->ID());
        read.Streams.Note(*this, *rule, *stream) = row.get();
        read.Stored.Add(std::move(row));
      }
    }
  }

  // Without the rule list's, the quota list's and the boosts' locks: frames go on while the
  // database is busy.
  for (TQuotaRead& read : reads) {
    if (read.Quota == nullptr || !read.Quota->ReadsUsageTables()) continue;
    try {
      read.Quota->GetPeriodUsage(read.Stored, now);
    } catch (const std::exception& e) {
      if (id != 0) throw;
      read.Error = e.what();
      if (raiseOutage && IsDatabaseOutage(e) && !outage) outage = std::current_exception();
    }
  }

  // The notices of the changes are made once every lock is released: their queries wait for
  // the database.
  std::vector<TRuleNotice> notices;
  {
    TLockGuard<TCoreSettings> settings(CoreSettings);
    TLockGuard<TContainerLock> rules(*this);
    TLockGuard<TContainerLock> quotas(CoreQuotaList);
    TLockGuard<TContainerLock> boosts(CoreQuotaBoostDict);
    TCoreQuotaStreamUsageList list;
    for (TCoreRuleItem* rule : rulesToEvaluate()) {
      if (rule->RateType != TRuleRateType::rtQuota) {
        for (TCoreRuleStreamItem* stream : rule->FStreams.All()) stream->QuotaUsage = 0;
        continue;
      }
      const auto read = std::find_if(reads.begin(), reads.end(), [&](const TQuotaRead& r) { return r.RuleID == rule->ID(); });
      // A rule that took a quota meanwhile is evaluated after its change.
      if (read == reads.end()) continue;
      if (!read->Error.empty()) {
        if (!outage) LogEvaluationFailure(*rule, read->Error);
        continue;
      }
      try {
        const TCoreQuotaItem& quota = *CoreQuotaList.GetByID(rule->QuotaID);
        // A quota changed meanwhile counts another period than the one read.
        if (rule->QuotaID != read->QuotaID || read->Quota == nullptr || !quota.SamePeriod(*read->Quota)) continue;
        TCoreQuotaStreamUsageList& evaluated = rows != nullptr ? *rows : list;
        evaluated.Clear();
        using TNotes = decltype(read->Streams);
        read->Streams.ForEachFound(*this, TNotes::TFind::fSameRow, [&](TCoreRuleStreamItem& stream, TNotes::TNote& note) {
          auto row = std::make_unique<TCoreQuotaStreamUsageItem>();
          row->SetID(stream.ID());
          row->FStream = &stream;
          row->RecvBytes = note.Data->RecvBytes;
          row->SendBytes = note.Data->SendBytes;
          evaluated.Add(std::move(row));
        });
        rule->UpdateQuotaState(evaluated, quota, notify, now, notices);
        if (rows != nullptr)
          for (int i = rows->Count() - 1; i >= 0; --i)
            if (rows->Items(i)->ID() == 0) rows->Delete(i);
      } catch (const std::exception& e) {
        if (id != 0) throw;
        LogEvaluationFailure(*rule, e.what());
      }
    }
  }
  flushes.unlock();
  SendRateNotices(notices);
  if (outage) std::rethrow_exception(outage);
}

void TCoreRuleItem::UpdateQuotaState(TCoreQuotaStreamUsageList& list, const TCoreQuotaItem& quota, bool notify,
                                     TDateTime now, std::vector<TRuleNotice>& notices) {
  CopyRate(RateValue, quota.InitialRate);
  quota.AddStreamUsage(list);
  TVolumeThreshold boost;
  quota.GetBoostThreshold(ID(), boost, now);
  quota.SetRates(list, boost);
  for (const TCoreQuotaStreamUsageItem* row : list) {
    TCoreRuleStreamItem& stream = *row->FStream;
    if (notify && !stream.RateValue.Equals(row->RateValue)) LogRateChange(quota, *row, notices);
    CopyRate(stream.RateValue, row->RateValue);
    stream.QuotaUsage = QuotaPercent(row->UsedValue);
  }
}

// ---- Notices ----------------------------------------------------------------------------------

void TCoreRuleItem::LogRateChange(const TCoreQuotaItem& quota, const TCoreQuotaStreamUsageItem& row,
                                  std::vector<TRuleNotice>& notices) {
  const TCoreRuleStreamItem& stream = *row.FStream;
  const std::string oldRate = CoreSettings.FormatRate(stream.RateValue);
  const std::string newRate = CoreSettings.FormatRate(row.RateValue);
  if (stream.IsAddrUnspecified())
    LogInfo(Format("Rate limit changed for %s from %s to %s", Name(), oldRate, newRate));
  else
    LogInfo(Format("Rate limit changed for %s [%s] from %s to %s", Name(), stream.ToString(), oldRate, newRate));
  NoteRuleNotifications(quota, row, notices);
}

void TCoreRuleItem::NoteRuleNotifications(const TCoreQuotaItem& quota, const TCoreQuotaStreamUsageItem& row,
                                          std::vector<TRuleNotice>& notices) {
  const TCoreRuleStreamItem& stream = *row.FStream;
  TLockGuard<TContainerLock> guard(CoreNotificationList);
  for (const uint32_t id : Notifications) {
    try {
      const TCoreNotificationItem& notice = *CoreNotificationList.GetByID(id);
      bool applies = false;
      switch (notice.NotificationType) {
        case TNotificationType::ntRateChanged: applies = true; break;
        case TNotificationType::ntQuotaExceeded: applies = row.RateValue.Equals(quota.ReducedRate); break;
        case TNotificationType::ntQuotaReset: applies = row.RateValue.Equals(quota.InitialRate); break;
        default: break;  // boost notices belong to the boost command
      }
      // A notice without any recipient could only be refused, and its tries would pause the
      // mail of every other notice.
      if (!applies || !CoreSettings.Email.Enabled || SplitRecipients(UserEmail).empty()) continue;
      notices.push_back(TRuleNotice{.ID = id,
                                    .RuleName = Name(),
                                    .Recipient = UserEmail,
                                    .Subject = notice.Subject,
                                    .Template = notice.BodyText,
                                    .Values = TRateNoticeValues{.OldRate = CoreSettings.FormatRate(stream.RateValue),
                                                                .NewRate = CoreSettings.FormatRate(row.RateValue),
                                                                .QuotaTotal = quota.GetThresholdText(),
                                                                .UsedShare = row.UsedValue,
                                                                .WebInfoHost = GetLocalComputerName(),
                                                                .RuleName = Name(),
                                                                .StreamAddr = stream.ToString()}});
    } catch (const std::exception& e) {
      LogError(Format("Notice %u of rule \"%s\" was not sent: %s", id, Name(), e.what()));
    }
  }
}

void SendRateNotices(const std::vector<TRuleNotice>& notices) {
  for (const TRuleNotice& notice : notices) {
    try {
      // The queries run on the template's own text, before any value is put in.
      std::string body = notice.Template;
      ExpandQueries(body);
      body = FillRateNotice(body, notice.Values);
      if (CoreMailer != nullptr) CoreMailer->Enqueue(notice.Recipient, notice.Subject, body);
    } catch (const std::exception& e) {
      LogError(Format("Notice %u of rule \"%s\" was not sent: %s", notice.ID, notice.RuleName, e.what()));
    }
  }
}

void ExpandQueries(std::string& body) {
  // The fragments as the body holds them, between a back-quote that opens and one that closes;
  // an unclosed last one stays text.
  struct TFragment {
    size_t Open, Close;
  };
  std::vector<TFragment> fragments;
  size_t open = std::string::npos;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '`') continue;
    if (open == std::string::npos) {
      open = i;
    } else {
      fragments.push_back({open, i});
      open = std::string::npos;
    }
  }
  if (fragments.empty()) return;

  // Each distinct fragment runs once.
  std::vector<std::pair<std::string, std::string>> results;
  {
    TCoreDB& db = managed_detail::Database();
    TDBLockGuard lock(db);
    for (const TFragment& f : fragments) {
      std::string sql = body.substr(f.Open + 1, f.Close - f.Open - 1);
      const bool known = std::any_of(results.begin(), results.end(), [&](const auto& r) { return r.first == sql; });
      if (!known) {
        std::string text = QueryText(db, sql);
        results.emplace_back(std::move(sql), std::move(text));
      }
    }
  }
  std::string expanded;
  size_t done = 0;
  for (const TFragment& f : fragments) {
    expanded.append(body, done, f.Open - done);
    const std::string_view sql(body.data() + f.Open + 1, f.Close - f.Open - 1);
    for (const auto& [fragment, text] : results)
      if (fragment == sql) {
        expanded += text;
        break;
      }
    done = f.Close + 1;
  }
  expanded.append(body, done);
  body = std::move(expanded);
}
