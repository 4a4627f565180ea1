/*
 * Fills a map from adapter MAC and IP version to an address, and reads it back through the same
 * MakeKey.
 */
#include "Core.HWMap.h"

#include <netinet/in.h>

THWMap HWMap;

// MAC bytes 1 to 6 give 0x060504030201 in the low 48 bits. The version above them lets one adapter
// have an IPv4 and an IPv6 entry side by side.
uint64_t THWMap::MakeKey(const uint8_t* MAC, TAddrType Ver) {
  uint64_t key = static_cast<uint64_t>(Ver) << 48;
  for (int i = 0; i < 6; ++i) key |= static_cast<uint64_t>(MAC[i]) << (8 * i);
  return key;
}

void THWMap::Refresh() { Refresh(AdapterAddressList()); }

void THWMap::Refresh(const std::vector<TAdapterAddresses>& Adapters) {
  Clear();
  for (const TAdapterAddresses& adapter : Adapters) {
    if (adapter.PhysicalAddressLength == 0) continue;
    for (const sockaddr_storage& s : adapter.Unicast) {
      TIPAddr addr;
      if (s.ss_family == AF_INET)
        addr = MakeIPv4Addr(reinterpret_cast<const sockaddr_in&>(s).sin_addr.s_addr);
      else if (s.ss_family == AF_INET6)
        addr = MakeIPv6Addr(reinterpret_cast<const sockaddr_in6&>(s).sin6_addr.s6_addr);
      else
        continue;
      const uint64_t key = MakeKey(adapter.PhysicalAddress, addr.Ver);
      if (IndexOf(key) < 0) Add(key, addr);
    }
  }
}

TIPAddr THWMap::Lookup(const THWAddr& MAC, TAddrType Ver) const {
  const int index = IndexOf(MakeKey(MAC.FValue.data(), Ver));
  if (index >= 0) return Values(index);
  // A missing entry is no error, but the cleared address may have another version than Ver, which
  // the caller must allow for.
  TIPAddr none;
  ClearIPAddr(none);
  return none;
}
