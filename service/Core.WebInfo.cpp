#include "Core.WebInfo.h"

#include <deque>
#include <memory>
#include <mutex>

#include "Core.Logger.h"
#include "Core.QuotaBoosts.h"
#include "Core.Quotas.h"
#include "Core.Rule.Notes.h"
#include "Core.Rule.h"
#include "Core.Settings.h"
#include "Core.Usage.h"
#include "IPUtil.h"

TCoreHttpWebInfo CoreHttpWebInfo;

namespace {

// The stream's name on the page: the rule's, with the stream's address in brackets when it has
// one.
std::string StreamName(const TCoreRuleItem& rule, const TCoreRuleStreamItem& stream) {
  if (stream.IsAddrUnspecified()) return rule.Name();
  return rule.Name() + " [" + stream.GetAddrData() + "]";
}

void AddSizes(TJSONValue& object, uint64_t recv, uint64_t send) {
  object["recv"] = CoreSettings.FormatSize(recv);
  object["send"] = CoreSettings.FormatSize(send);
  object["total"] = CoreSettings.FormatSize(recv + send);
}

// What the page shows of a stream besides the stream itself: its rule's quota with the
// stream's stored usage in the quota's period, and its stored days, read without the locks.
struct TShownStream {
  uint32_t QuotaID = 0;
  // A copy of the rule's quota, whose period was read.
  std::unique_ptr<TCoreQuotaItem> Quota;
  // One row: the stream's stored usage in the quota's period.
  TCoreQuotaStreamUsageList Stored;
  TCoreUsageUngroupedList Days;

  // Per-day usage is shown but for quotas per hour or per minute.
  bool ShowsDays() const {
    return Quota == nullptr || (Quota->Period != TQuotaPeriod::qpPerHour && Quota->Period != TQuotaPeriod::qpPerMin);
  }
};

using TShownNotes = TStreamNotes<TShownStream>;

// The quota object of a stream and its usage in the quota's current period: what the tables
// held, completed by what the stream counted beyond them.
void FillQuota(TJSONValue& object, const TCoreRuleItem& rule, const TCoreRuleStreamItem& stream,
               const TCoreQuotaItem& quota, const TShownStream& shown) {
  TJSONValue& state = AddObject(object, "quota");
  TVolumeThreshold boost;
  quota.GetBoostThreshold(rule.ID(), boost);
  state["name"] = quota.Name();
  state["type"] = quota.BoostedToString(boost);
  state["expire"] = quota.GetResetText();
  state["used"] = std::to_string(stream.QuotaUsage) + "%";
  TCoreQuotaStreamUsageList usage;
  auto row = std::make_unique<TCoreQuotaStreamUsageItem>();
  row->SetID(stream.ID());
  row->FStream = const_cast<TCoreRuleStreamItem*>(&stream);
  row->RecvBytes = shown.Stored.Items(0)->RecvBytes;
  row->SendBytes = shown.Stored.Items(0)->SendBytes;
  TCoreQuotaStreamUsageItem& counted = *row;
  usage.Add(std::move(row));
  quota.AddStreamUsage(usage);
  AddSizes(object, counted.RecvBytes, counted.SendBytes);
}

// One object of "rule" for a stream. The caller holds the settings, rule list, quota list and
// boost dictionary locks.
void FillStream(TJSONValue& object, const TCoreRuleItem& rule, const TCoreRuleStreamItem& stream,
                const TCoreQuotaItem* quota, const TShownStream& shown) {
  object["name"] = StreamName(rule, stream);
  object["rate"] =
      CoreSettings.FormatRate(rule.RateType == TRuleRateType::rtQuota ? stream.GetRate() : rule.RateValue);
  if (quota != nullptr)
    FillQuota(object, rule, stream, *quota, shown);
  else
    AddSizes(object, stream.RecvBytes, stream.SendBytes);
  if (!shown.ShowsDays()) return;
  TJSONValue& perday = AddArray(object, "perday");
  for (const TCoreUsageUngroupedItem* day : shown.Days) {
    if (quota != nullptr && !quota->IsInPeriod(day->Day)) continue;
    TJSONValue& entry = AddObject(perday);
    entry["date"] = CoreSettings.FormatDate(day->Day);
    AddSizes(entry, day->RecvBytes, day->SendBytes);
  }
}

}  // namespace

TCoreHttpWebInfo::TCoreHttpWebInfo() {
  SetAllowedMethods({TCoreHttpMethod::hmGet});
  SetLoginMethods({TCoreHttpMethod::hmGet});
}

TCoreHttpWebInfo::~TCoreHttpWebInfo() { Stop(); }

bool TCoreHttpWebInfo::StreamMatchesClient(const std::string& clientAddr, const TCoreRuleStreamItem& stream) {
  TIPAddr client;
  try {
    client = StrToIPAddr(clientAddr);
  } catch (const std::exception&) {
    return false;
  }
  if (stream.AddrType == TCommonRuleStreamAddrType::atHWAddr) {
    THWAddr hwAddr;
    return ResolveHWAddr(client, hwAddr) && HWAddrEquals(hwAddr, stream.GetHWAddr());
  }
  return IPAddrEquals(client, stream.GetIPAddr());
}

bool TCoreHttpWebInfo::AuthorizeGet(const std::string& user, const std::string& password, int32_t& userLevel) {
  TEngineUse use(*this);
  if (CoreRuleList == nullptr) return false;
  TLockGuard<TContainerLock> lock(*CoreRuleList);
  for (const TCoreRuleItem* rule : *CoreRuleList) {
    if (rule->Name() == user && rule->CheckUserPassword(password)) {
      userLevel = 0;
      return true;
    }
  }
  return false;
}

void TCoreHttpWebInfo::LoginsFailed(const std::string& address, uint32_t count) {
  try {
    TEngineUse use(*this);
    if (CoreLogger == nullptr) return;
    if (address.empty()) {
      CoreLogger->LogWarningFmt("Failed logins on the usage page from further addresses: %d within a minute", count);
    } else {
      CoreLogger->LogWarningFmt("Failed logins on the usage page from %s: %d within a minute", address, count);
    }
  } catch (const ECoreHttpException&) {
    // The engine, and with it the log, is gone.
  }
}

bool TCoreHttpWebInfo::IsPage(const TCoreHttpRequest& request) { return request.Document == "/"; }

void TCoreHttpWebInfo::FillPage(TCoreHttpRequest& request, TCoreHttpResponse&, TWebTemplate& page) {
  TCoreRuleList* rules = CoreRuleList;
  if (rules == nullptr) RaiseHttpError(503, "Service Unavailable");
  const auto admits = [&](const TCoreRuleItem& rule) {
    return rule.Name() == request.UserName && rule.CheckUserPassword(request.Password);
  };
  // The counts up to now go to the tables first. Then the page is made in three steps, so that
  // no frame waits for the database: the streams to show are noted under the locks, what the
  // tables hold of them is read without the rule list's, quota list's and boosts' locks (nor
  // the settings lock, which logins take), and the page is filled under them and the settings
  // lock from the streams that are still there. Nor are flushes held off while the tables are
  // read, so that a page waiting for the database holds up no flush of the timer: a flush
  // that moved counts into the tables meanwhile makes the page read again, and the last try
  // holds flushes off throughout.
  rules->FlushUsageLogged();
  constexpr int Tries = 3;
  for (int attempt = 1;; ++attempt) {
    TFlushHold flushes;
    if (attempt == Tries) flushes = rules->HoldFlushes();
    TShownNotes shown;
    {
      TLockGuard<TContainerLock> rulesLock(*rules);
      TLockGuard<TContainerLock> quotasLock(CoreQuotaList);
      for (const TCoreRuleItem* rule : *rules) {
        if (!admits(*rule)) continue;
        for (const TCoreRuleStreamItem* stream : rule->Streams().All()) {
          if (rule->Tracking != TRuleTracking::rtNone && !StreamMatchesClient(request.RemoteIP, *stream)) continue;
          TShownStream& s = shown.Note(*rules, *rule, *stream);
          s.QuotaID = rule->QuotaID;
          if (rule->QuotaID != 0) {
            s.Quota = std::make_unique<TCoreQuotaItem>();
            s.Quota->Assign(*CoreQuotaList.GetByID(rule->QuotaID));
            auto row = std::make_unique<TCoreQuotaStreamUsageItem>();
            row->SetID(stream->ID());
            s.Stored.Add(std::move(row));
          }
        }
      }
    }
    for (TShownNotes::TNote& note : shown) {
      // A stream not stored yet has nothing in the tables; its ID 0 would ask for the days of
      // every stream of the rule.
      if (note.Stream.ID == 0) continue;
      TShownStream& s = note.Data;
      if (s.Quota != nullptr && s.Quota->ReadsUsageTables()) s.Quota->GetPeriodUsage(s.Stored);
      if (s.ShowsDays()) s.Days.LoadStored(note.Stream.RuleID, note.Stream.ID, false, TDate());
    }

    TLockGuard<TCoreSettings> settingsLock(CoreSettings);
    TLockGuard<TContainerLock> rulesLock(*rules);
    TLockGuard<TContainerLock> quotasLock(CoreQuotaList);
    TLockGuard<TContainerLock> boostsLock(CoreQuotaBoostDict);
    if (!shown.TablesUnmoved(*rules) && !flushes.owns_lock()) continue;
    for (const TStringList* lines : {&CoreSettings.WebPageHeader, &CoreSettings.WebPageUsage, &CoreSettings.WebPageFooter})
      for (const std::string& line : *lines) page.Add(line);
    TJSONValue& objects = AddArray(page.Data, "rule");
    shown.ForEachFound(*rules, TShownNotes::TFind::fSameRow, [&](TCoreRuleStreamItem& stream, TShownNotes::TNote& note) {
      // Shown as it is now, unless its rule's login or quota changed meanwhile.
      const TShownStream& s = note.Data;
      const TCoreRuleItem* rule = stream.Rule();
      if (!admits(*rule) || rule->QuotaID != s.QuotaID) return;
      const TCoreQuotaItem* quota = s.QuotaID != 0 ? CoreQuotaList.GetByID(s.QuotaID) : nullptr;
      if (quota != nullptr && !quota->SamePeriod(*s.Quota)) return;
      FillStream(AddObject(objects), *rule, stream, quota, s);
    });
    return;
  }
}
