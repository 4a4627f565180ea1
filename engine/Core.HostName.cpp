#include "Core.HostName.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstring>

#include "Common.Error.h"
#include "Core.Logger.h"
#include "Core.Rule.h"
#include "Events.h"

TCoreHostNameResolver* CoreHostNameResolver = nullptr;

namespace {

// Whether text is addr written as numbers: the system's own text of it, or any text that
// reads back as the same address (the C library writes some IPv6 addresses otherwise).
bool IsNumericFormOf(const std::string& text, const TIPAddr& addr) {
  if (text == IPAddrToStr(addr)) return true;
  uint8_t bytes[16];
  switch (addr.Ver) {
    case TAddrType::atIPv4:
      return inet_pton(AF_INET, text.c_str(), bytes) == 1 && std::memcmp(bytes, &addr.V4Addr, 4) == 0;
    case TAddrType::atIPv6:
      return inet_pton(AF_INET6, text.c_str(), bytes) == 1 && std::memcmp(bytes, addr.V6Addr.s6_bytes, 16) == 0;
  }
  return false;
}

}  // namespace

std::string TCoreHostNameResolver::LookUpHostName(const TIPAddr& addr) {
  std::string name;
  if (!IPAddrToHostName(addr, name) || IsNumericFormOf(name, addr)) name.clear();
  return name;
}

template <class F>
void TCoreHostNameResolver::ForEachNamelessStream(F&& visit) {
  TCoreRuleList* rules = CoreRuleList;
  if (rules == nullptr) return;
  TLockGuard<TContainerLock> guard(*rules);
  for (TCoreRuleItem* rule : *rules) {
    if (rule->Tracking != TRuleTracking::rtSrcIPAddr && rule->Tracking != TRuleTracking::rtDstIPAddr) continue;
    for (TCoreRuleStreamItem* stream : rule->Streams().All())
      if (stream->NeedsHostName()) visit(*stream);
  }
}

void TCoreHostNameResolver::UpdateNames() {
  // An address that several streams share is queued once per stream.
  TIPAddrQueue queue;
  ForEachNamelessStream([&](TCoreRuleStreamItem& stream) { queue.push_back(stream.GetIPAddr()); });
  while (!queue.empty()) {
    // The wait comes before each lookup, so lookups are at least this far apart; a stop (or a
    // failed wait) ends the update.
    if (WaitAny({&FTerminateEvent}, LookupInterval) != WAIT_TIMEOUT) break;
    const TIPAddr addr = queue.front();
    queue.pop_front();
    const std::string name = LookUpHostName(addr);
    // The empty name is stored as well, so the stream is not asked again for an hour.
    ForEachNamelessStream([&](TCoreRuleStreamItem& stream) {
      if (IPAddrEquals(stream.GetIPAddr(), addr)) stream.SetHostName(name);
    });
  }
}

void TCoreHostNameResolver::Execute() {
  try {
    while (!Terminated()) {
      const uint32_t result = WaitAny({&FTerminateEvent}, UpdateInterval);
      if (result == WAIT_OBJECT_0) break;
      if (result != WAIT_TIMEOUT) RaiseHardError(WaitErrorMessage(result));
      UpdateNames();
    }
  } catch (const std::exception& e) {
    LogThreadFailure(e);
  }
}
