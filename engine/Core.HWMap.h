// The hardware address map: for an adapter's MAC address and an IP version, the first address
// of that version the system has configured on the adapter. Port mappings use it to address
// redirected frames to the host itself.
#pragma once

#include <cstdint>
#include <vector>

#include "Core.Types.h"
#include "IPUtil.h"
#include "Network.h"

class THWMap : public TLockableAssocList<uint64_t, TIPAddr> {
 public:
  // The map's key: the six MAC bytes little-endian (the first byte lowest), the IP version in
  // bits 48..55.
  static uint64_t MakeKey(const uint8_t* MAC, TAddrType Ver);

  // Rebuilds the map from the system's adapter addresses. The caller holds the lock.
  void Refresh();
  // Rebuilds the map from the given adapters: those without a physical address are left out;
  // each (MAC, version) keeps the first address of that version in the adapters' order.
  void Refresh(const std::vector<TAdapterAddresses>& Adapters);
  // The stored address, or a cleared one (0.0.0.0). The caller holds the lock.
  TIPAddr Lookup(const THWAddr& MAC, TAddrType Ver) const;
};

extern THWMap HWMap;
