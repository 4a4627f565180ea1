#include "Core.WebInfo.h"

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

// One object of "rule" for a stream. The caller holds the settings and rule list locks.
void FillStream(TJSONValue& object, const TCoreRuleItem& rule, const TCoreRuleStreamItem& stream) {
  object["name"] = StreamName(rule, stream);
  object["rate"] =
      CoreSettings.FormatRate(rule.RateType == TRuleRateType::rtQuota ? stream.GetRate() : rule.RateValue);
  AddSizes(object, stream.RecvBytes, stream.SendBytes);
  TJSONValue& perday = AddArray(object, "perday");
  TCoreUsageUngroupedList days;
  days.Load(rule.ID(), stream.ID(), false, TDate());
  for (const TCoreUsageUngroupedItem* day : days) {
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
