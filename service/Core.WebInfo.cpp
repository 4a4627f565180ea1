#include "Core.WebInfo.h"

#include "Core.QuotaBoosts.h"
#include "Core.Quotas.h"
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

// The quota object of a stream and its usage in the quota's current period.
void FillQuota(TJSONValue& object, const TCoreRuleItem& rule, const TCoreRuleStreamItem& stream,
               const TCoreQuotaItem& quota) {
  TJSONValue& state = AddObject(object, "quota");
  TVolumeThreshold boost;
  quota.GetBoostThreshold(rule.ID(), boost);
  state["name"] = quota.Name();
  state["type"] = quota.BoostedToString(boost);
  state["expire"] = quota.GetResetText();
  state["used"] = std::to_string(stream.QuotaUsage) + "%";
  // The counts not yet stored, completed by what the tables hold for the period.
  TCoreQuotaStreamUsageList usage;
  auto row = std::make_unique<TCoreQuotaStreamUsageItem>();
  row->SetID(stream.ID());
  row->FStream = const_cast<TCoreRuleStreamItem*>(&stream);
  row->RecvBytes = static_cast<uint64_t>(stream.PendingRecv());
  row->SendBytes = static_cast<uint64_t>(stream.PendingSend());
  TCoreQuotaStreamUsageItem& counted = *row;
  usage.Add(std::move(row));
  quota.GetPeriodUsage(usage);
  AddSizes(object, counted.RecvBytes, counted.SendBytes);
}

// One object of "rule" for a stream. The caller holds the settings, rule list, quota list and
// boost dictionary locks.
void FillStream(TJSONValue& object, const TCoreRuleItem& rule, const TCoreRuleStreamItem& stream) {
  object["name"] = StreamName(rule, stream);
  object["rate"] =
      CoreSettings.FormatRate(rule.RateType == TRuleRateType::rtQuota ? stream.GetRate() : rule.RateValue);
  const TCoreQuotaItem* quota = rule.QuotaID != 0 ? CoreQuotaList.GetByID(rule.QuotaID) : nullptr;
  if (quota != nullptr)
    FillQuota(object, rule, stream, *quota);
  else
    AddSizes(object, stream.RecvBytes, stream.SendBytes);
  if (quota != nullptr && (quota->Period == TQuotaPeriod::qpPerHour || quota->Period == TQuotaPeriod::qpPerMin)) return;
  TJSONValue& perday = AddArray(object, "perday");
  TCoreUsageUngroupedList days;
  days.Load(rule.ID(), stream.ID(), false, TDate());
  for (const TCoreUsageUngroupedItem* day : days) {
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

bool TCoreHttpWebInfo::IsPage(const TCoreHttpRequest& request) { return request.Document == "/"; }

void TCoreHttpWebInfo::FillPage(TCoreHttpRequest& request, TCoreHttpResponse&, TWebTemplate& page) {
  TLockGuard<TCoreSettings> settingsLock(CoreSettings);
  if (CoreRuleList == nullptr) RaiseHttpError(503, "Service Unavailable");
  TLockGuard<TContainerLock> rulesLock(*CoreRuleList);
  TLockGuard<TContainerLock> quotasLock(CoreQuotaList);
  TLockGuard<TContainerLock> boostsLock(CoreQuotaBoostDict);
  for (const TStringList* lines : {&CoreSettings.WebPageHeader, &CoreSettings.WebPageUsage, &CoreSettings.WebPageFooter})
    for (const std::string& line : *lines) page.Add(line);
  TJSONValue& rules = AddArray(page.Data, "rule");
  for (const TCoreRuleItem* rule : *CoreRuleList) {
    if (rule->Name() != request.UserName || !rule->CheckUserPassword(request.Password)) continue;
    for (const TCoreRuleStreamItem* stream : rule->Streams().All()) {
      if (rule->Tracking != TRuleTracking::rtNone && !StreamMatchesClient(request.RemoteIP, *stream)) continue;
      FillStream(AddObject(rules), *rule, *stream);
    }
  }
}
