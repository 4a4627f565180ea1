// Frames of a given length for the shaping tests, benchmark and fuzz target: TCP, UDP or ICMP
// over IPv4 or IPv6, optionally 802.1Q-tagged, padded with payload to the length asked for.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "Core.Frame.h"
#include "DriverRecords.h"
#include "IPUtil.h"

struct TShapingFrame {
  uint8_t Protocol = 17;  // 6 TCP, 17 UDP, anything else: no ports
  bool IPv6 = false;
  bool Vlan = false;
  uint32_t Direction = PACKET_FLAG_ON_RECEIVE;
  std::string Src = "10.0.0.1", Dst = "10.0.0.2";
  uint16_t SrcPort = 40000, DstPort = 5001;
  uint8_t TCPFlags = 0x18;  // PSH ACK
  std::string SrcMAC = "02:00:00:00:00:0a", DstMAC = "02:00:00:00:00:01";
  uint32_t Length = 1514;  // whole frame, headers included; at least the headers
  uint8_t Tag = 0;         // the payload's first byte, to tell frames apart

  INTERMEDIATE_BUFFER Buffer() const {
    std::vector<uint8_t> f;
    const auto put16 = [&](uint32_t v) { f.insert(f.end(), {uint8_t(v >> 8), uint8_t(v)}); };
    const THWAddr dst = HWAddrFromStr(DstMAC), src = HWAddrFromStr(SrcMAC);
    f.insert(f.end(), dst.FValue.begin(), dst.FValue.end());
    f.insert(f.end(), src.FValue.begin(), src.FValue.end());
    if (Vlan) f.insert(f.end(), {0x81, 0x00, 0x00, 0x07});
    const size_t ip = f.size() + 2;
    const size_t ipHeader = IPv6 ? 40 : 20;
    const size_t l4 = Protocol == 6 ? 20 : 8;
    const size_t total = std::max<size_t>(Length, ip + ipHeader + l4);
    const TIPAddr a = StrToIPAddr(Src), b = StrToIPAddr(Dst);
    if (!IPv6) {
      put16(0x0800);
      f.insert(f.end(), {0x45, 0});
      put16(uint32_t(total - ip));
      f.insert(f.end(), {0, 1, 0x40, 0, 64, Protocol, 0, 0});
      const auto* pa = reinterpret_cast<const uint8_t*>(&a.V4Addr);
      const auto* pb = reinterpret_cast<const uint8_t*>(&b.V4Addr);
      f.insert(f.end(), pa, pa + 4);
      f.insert(f.end(), pb, pb + 4);
    } else {
      put16(0x86DD);
      f.insert(f.end(), {0x60, 0, 0, 0});
      put16(uint32_t(total - ip - 40));
      f.insert(f.end(), {Protocol, 64});
      f.insert(f.end(), a.V6Addr.s6_bytes, a.V6Addr.s6_bytes + 16);
      f.insert(f.end(), b.V6Addr.s6_bytes, b.V6Addr.s6_bytes + 16);
    }
    const size_t at = f.size();
    f.resize(at + l4, 0);
    if (Protocol == 6 || Protocol == 17) {
      f[at] = uint8_t(SrcPort >> 8), f[at + 1] = uint8_t(SrcPort);
      f[at + 2] = uint8_t(DstPort >> 8), f[at + 3] = uint8_t(DstPort);
      if (Protocol == 6) f[at + 12] = 0x50, f[at + 13] = TCPFlags;
      if (Protocol == 17) f[at + 4] = uint8_t((total - at) >> 8), f[at + 5] = uint8_t(total - at);
    }
    f.resize(total, 0);
    if (total > at + l4) f[at + l4] = Tag;
    INTERMEDIATE_BUFFER b2;
    std::memset(&b2, 0, sizeof b2);
    b2.Direction = Direction;
    b2.Length = uint32_t(std::min<size_t>(total, MAX_ETHER_FRAME));
    std::memcpy(b2.Frame, f.data(), b2.Length);
    return b2;
  }

  TFrameInfo Info(uint32_t adapterID = 0) const {
    TFrameInfo info = ParseFrame(Buffer());
    info.AdapterID = adapterID;
    return info;
  }
};

// The payload tag of a frame built above (its first payload byte).
inline uint8_t FrameTag(const uint8_t* frame, uint32_t length) {
  INTERMEDIATE_BUFFER b;
  std::memset(&b, 0, sizeof b);
  b.Length = std::min<uint32_t>(length, MAX_ETHER_FRAME);
  std::memcpy(b.Frame, frame, b.Length);
  const TFrameInfo info = ParseFrame(b);
  return info.PayloadOffset < b.Length ? b.Frame[info.PayloadOffset] : 0;
}
