/*
 * Sums address words and ports into one connection key; since addition ignores order, a frame from
 * port 50000 to 443 and its answer both add 50443 to the same address sum.
 */
#include "Core.ConnTrack.h"

#include <endian.h>

#include <cstring>

namespace {

uint32_t Word(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return le32toh(v);
}

}  // namespace

uint32_t ConnectionKey(const TFrameInfo& info) {
  const TIPAddr& s = info.SrcAddr;
  const TIPAddr& d = info.DstAddr;
  uint32_t key = 0;
  if (s.Ver == TAddrType::atIPv4 && d.Ver == TAddrType::atIPv4) {
    key = Word(reinterpret_cast<const uint8_t*>(&s.V4Addr)) + Word(reinterpret_cast<const uint8_t*>(&d.V4Addr));
  } else if (s.Ver == TAddrType::atIPv6 && d.Ver == TAddrType::atIPv6) {
    for (int i = 0; i < 16; i += 4) key += Word(s.V6Addr.s6_bytes + i) + Word(d.V6Addr.s6_bytes + i);
  }
  return key + info.SrcPort + info.DstPort;
}
