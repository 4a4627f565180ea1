// The connection table of a stream: one entry per live connection, keyed so that both
// directions of a connection meet in one entry, freed 5 ticks after the connection's last frame.
// Its entry count is the stream's number of live connections.
#pragma once

#include <cstdint>

#include "Core.DPI.h"
#include "Core.Frame.h"
#include "Core.Types.h"

class TCoreRuleConnTrackItem : public TCoreGenericCacheItem {
 public:
  uint32_t GetLifetime() const override { return 5; }

  // Touches the entry and counts the bytes.
  void Add(uint32_t bytes) noexcept {
    Touch();
    FBytes += bytes;
  }

  uint64_t FBytes = 0;  // bytes seen on the connection
};

using TCoreRuleConnTrackCache = TCoreGenericAssocCache<uint32_t, TCoreRuleConnTrackItem>;

// The connection key of a frame with ports, wrapping: the two IPv4 addresses, or the eight
// 32-bit words of two IPv6 addresses (each 4 bytes in memory order read little-endian), or
// nothing for mixed families; plus both ports. Both directions give the same key. It is the
// inspection's flow key.
inline uint32_t ConnectionKey(const TFrameInfo& info) { return TDPIEngine::FlowKey(info); }
