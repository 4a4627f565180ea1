#include "Core.Frame.h"

#include <cstring>

namespace {

constexpr uint32_t FrameArea = MAX_ETHER_FRAME;
constexpr uint8_t IPPROTO_TCP_ = 6;
constexpr uint8_t IPPROTO_UDP_ = 17;

// End of the valid bytes: Length, but never past the frame area.
uint32_t FrameEnd(const INTERMEDIATE_BUFFER& b) { return b.Length < FrameArea ? b.Length : FrameArea; }

// A header is visited when it starts at or before the end of the frame and the fields that
// are read or written at fixed offsets lie inside the frame area.
bool Visit(uint32_t offset, uint32_t end, uint32_t fixedBytes) {
  return offset <= end && offset + fixedBytes <= FrameArea;
}

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
// A checksum as computed is stored as a little-endian word.
void PutSum(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// Partial sum of little-endian 16-bit words, not folded.
uint64_t PartialSum(const uint8_t* p, size_t n, uint64_t sum) {
  while (n >= 4) {
    sum += static_cast<uint32_t>(p[0] | p[1] << 8) + static_cast<uint32_t>(p[2] | p[3] << 8);
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    sum += static_cast<uint32_t>(p[0] | p[1] << 8);
    p += 2;
    n -= 2;
  }
  if (n) sum += p[0];
  return sum;
}

uint16_t Fold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// RFC 1624: the checksum stored at p (as computed, a little-endian word) after the summed bytes
// before became after, both n bytes long and lying at even offsets within the summed data.
void AdjustSum(uint8_t* p, const uint8_t* before, const uint8_t* after, size_t n) {
  const auto stored = static_cast<uint16_t>(p[0] | p[1] << 8);
  const auto removed = static_cast<uint16_t>(~Fold(PartialSum(before, n, 0)));
  const uint64_t sum = uint64_t{static_cast<uint16_t>(~stored)} + removed + Fold(PartialSum(after, n, 0));
  PutSum(p, static_cast<uint16_t>(~Fold(sum)));
}

}  // namespace

TFrameInfo ParseFrame(const INTERMEDIATE_BUFFER& buffer) {
  TFrameInfo info;
  std::memset(static_cast<void*>(&info), 0, sizeof info);
  info.Direction = buffer.Direction;
  const uint8_t* f = buffer.Frame;
  const uint32_t end = FrameEnd(buffer);

  std::memcpy(info.DstHWAddr.FValue.data(), f, 6);
  std::memcpy(info.SrcHWAddr.FValue.data(), f + 6, 6);
  uint32_t offset;
  if (IsVLANTagged(f)) {
    std::memcpy(&info.EtherType, f + 16, 2);
    info.VlanID = GetVLANID(f);
    offset = 18;
  } else {
    std::memcpy(&info.EtherType, f + 12, 2);
    offset = 14;
  }

  if (info.EtherType == ETHERTYPE_IPV4_NET) {
    if (!Visit(offset, end, 20)) return info;
    const uint8_t* ip = f + offset;
    info.Protocol = ip[9];
    uint32_t a;
    std::memcpy(&a, ip + 12, 4);
    info.SrcAddr = MakeIPv4Addr(a);
    std::memcpy(&a, ip + 16, 4);
    info.DstAddr = MakeIPv4Addr(a);
    info.TOS = ip[1];
    info.TTL = ip[8];
    info.Flags.Include(TFrameFlag::ffIP);
    offset += (ip[0] & 0x0F) * 4u;
  } else if (info.EtherType == ETHERTYPE_IPV6_NET) {
    if (!Visit(offset, end, 40)) return info;
    const uint8_t* ip = f + offset;
    info.Protocol = ip[6];
    info.SrcAddr = MakeIPv6Addr(ip + 8);
    info.DstAddr = MakeIPv6Addr(ip + 24);
    info.TOS = static_cast<uint8_t>((ip[0] & 0x0F) << 4 | ip[1] >> 4);
    info.TTL = ip[7];
    info.Flags.Include(TFrameFlag::ffIP);
    offset += 40;
  }

  if (info.Protocol == IPPROTO_TCP_) {
    if (!Visit(offset, end, 14)) return info;
    const uint8_t* t = f + offset;
    info.SrcPort = Get16(t);
    info.DstPort = Get16(t + 2);
    info.Flags.Include(TFrameFlag::ffPorts);
    info.TCPFlags = t[13];
    info.PayloadOffset = static_cast<uint16_t>(offset + (t[12] >> 4) * 4u);
  } else if (info.Protocol == IPPROTO_UDP_) {
    if (!Visit(offset, end, 8)) return info;
    const uint8_t* u = f + offset;
    info.SrcPort = Get16(u);
    info.DstPort = Get16(u + 2);
    info.PayloadOffset = static_cast<uint16_t>(offset + 8);
    info.Flags.Include(TFrameFlag::ffPorts);
  }
  return info;
}

void UpdateFrame(INTERMEDIATE_BUFFER& buffer, const TFrameInfo& info) {
  buffer.Direction = info.Direction;
  uint8_t* f = buffer.Frame;
  const uint32_t end = FrameEnd(buffer);

  std::memcpy(f + 6, info.SrcHWAddr.FValue.data(), 6);
  std::memcpy(f, info.DstHWAddr.FValue.data(), 6);
  uint32_t offset;
  if (IsVLANTagged(f)) {
    std::memcpy(f + 16, &info.EtherType, 2);
    offset = 18;
  } else {
    std::memcpy(f + 12, &info.EtherType, 2);
    offset = 14;
  }

  int32_t payload = 0;
  // An IPv4 fragment: its first one holds the transport header but not the whole datagram that
  // the transport checksum covers; a later one holds no transport header at all.
  bool firstFragment = false, laterFragment = false;
  // The pseudo-header fields of the first fragment as found: addresses, a zero, the protocol.
  uint8_t pseudoBefore[10] = {};
  if (info.Flags.Contains(TFrameFlag::ffIP)) {
    if (info.EtherType == ETHERTYPE_IPV4_NET) {
      if (!Visit(offset, end, 20)) return;
      uint8_t* ip = f + offset;
      const uint32_t headerLength = (ip[0] & 0x0F) * 4u;
      payload = static_cast<int32_t>(Get16(ip + 2)) - static_cast<int32_t>(headerLength);
      const uint16_t fragment = Get16(ip + 6);
      laterFragment = (fragment & 0x1FFF) != 0;
      firstFragment = !laterFragment && (fragment & 0x2000) != 0;
      std::memcpy(pseudoBefore, ip + 12, 8);
      pseudoBefore[9] = ip[9];
      ip[9] = info.Protocol;
      std::memcpy(ip + 12, &info.SrcAddr.V4Addr, 4);
      std::memcpy(ip + 16, &info.DstAddr.V4Addr, 4);
      ip[1] = info.TOS;
      ip[8] = info.TTL;
      ip[10] = ip[11] = 0;
      const uint32_t held = end - offset;
      PutSum(ip + 10, InternetChecksum(ip, static_cast<uint16_t>(headerLength < held ? headerLength : held), 0));
      offset += headerLength;
    } else if (info.EtherType == ETHERTYPE_IPV6_NET) {
      if (!Visit(offset, end, 40)) return;
      uint8_t* ip = f + offset;
      payload = Get16(ip + 4);
      ip[6] = info.Protocol;
      std::memcpy(ip + 8, info.SrcAddr.V6Addr.s6_bytes, 16);
      std::memcpy(ip + 24, info.DstAddr.V6Addr.s6_bytes, 16);
      ip[0] = static_cast<uint8_t>((ip[0] & 0xF0) | info.TOS >> 4);
      ip[1] = static_cast<uint8_t>((ip[1] & 0x0F) | (info.TOS & 0x0F) << 4);
      ip[7] = info.TTL;
      offset += 40;
    }
  }
  // A later fragment's first bytes are payload, not ports: nothing of them is written.
  if (!info.Flags.Contains(TFrameFlag::ffPorts) || laterFragment) return;
  if (payload < 0) payload = 0;

  const uint32_t fixed = info.Protocol == IPPROTO_TCP_ ? 18 : 8;
  if (!Visit(offset, end, fixed)) return;
  // Sum no byte past the end of the frame, whatever the IP header claims.
  if (static_cast<uint32_t>(payload) > end - offset) payload = static_cast<int32_t>(end - offset);
  uint8_t* t = f + offset;
  if (firstFragment) {
    // The checksum covers the whole datagram: adjust it for the fields that change, when the
    // fragment holds it at all; a UDP datagram sent without a checksum keeps none.
    if (info.Protocol != IPPROTO_TCP_ && info.Protocol != IPPROTO_UDP_) return;
    if (static_cast<uint32_t>(payload) < fixed) return;
    const bool tcp = info.Protocol == IPPROTO_TCP_;
    uint8_t before[16], after[16];
    std::memcpy(before, pseudoBefore, 10);
    std::memcpy(before + 10, t, 4);
    std::memcpy(after, &info.SrcAddr.V4Addr, 4);
    std::memcpy(after + 4, &info.DstAddr.V4Addr, 4);
    after[8] = 0;
    after[9] = info.Protocol;
    Put16(after + 10, info.SrcPort);
    Put16(after + 12, info.DstPort);
    size_t n = 14;
    if (tcp) {
      before[14] = t[12], before[15] = t[13];
      after[14] = t[12], after[15] = info.TCPFlags;
      n = 16;
    }
    Put16(t, info.SrcPort);
    Put16(t + 2, info.DstPort);
    if (tcp) t[13] = info.TCPFlags;
    uint8_t* sum = t + (tcp ? 16 : 6);
    if (std::memcmp(before, after, n) == 0 || (!tcp && sum[0] == 0 && sum[1] == 0)) return;
    AdjustSum(sum, before, after, n);
    if (!tcp && sum[0] == 0 && sum[1] == 0) sum[0] = sum[1] = 0xFF;
    return;
  }
  if (info.Protocol == IPPROTO_TCP_) {
    Put16(t, info.SrcPort);
    Put16(t + 2, info.DstPort);
    t[13] = info.TCPFlags;
    t[16] = t[17] = 0;
    PutSum(t + 16, TransportChecksum(t, info.SrcAddr, info.DstAddr, static_cast<uint16_t>(payload), IPPROTO_TCP_));
  } else if (info.Protocol == IPPROTO_UDP_) {
    Put16(t, info.SrcPort);
    Put16(t + 2, info.DstPort);
    t[6] = t[7] = 0;
    uint16_t sum = TransportChecksum(t, info.SrcAddr, info.DstAddr, static_cast<uint16_t>(payload), IPPROTO_UDP_);
    PutSum(t + 6, sum == 0 ? 0xFFFF : sum);
  }
}

uint16_t InternetChecksum(const void* data, uint16_t length, uint32_t initialSum) {
  return static_cast<uint16_t>(~Fold(PartialSum(static_cast<const uint8_t*>(data), length, initialSum)));
}

uint16_t TransportChecksum(const void* header, const TIPAddr& src, const TIPAddr& dst, uint16_t length,
                           uint8_t protocol) {
  uint64_t initial = 0;
  if (src.Ver == TAddrType::atIPv4 && dst.Ver == TAddrType::atIPv4) {
    uint8_t pseudo[12];
    std::memcpy(pseudo, &src.V4Addr, 4);
    std::memcpy(pseudo + 4, &dst.V4Addr, 4);
    pseudo[8] = 0;
    pseudo[9] = protocol;
    Put16(pseudo + 10, length);
    initial = PartialSum(pseudo, sizeof pseudo, 0);
  } else if (src.Ver == TAddrType::atIPv6 && dst.Ver == TAddrType::atIPv6) {
    uint8_t pseudo[40];
    std::memcpy(pseudo, src.V6Addr.s6_bytes, 16);
    std::memcpy(pseudo + 16, dst.V6Addr.s6_bytes, 16);
    pseudo[32] = pseudo[33] = 0;
    Put16(pseudo + 34, length);
    pseudo[36] = pseudo[37] = pseudo[38] = 0;
    pseudo[39] = protocol;
    initial = PartialSum(pseudo, sizeof pseudo, 0);
  }
  return InternetChecksum(header, length, static_cast<uint32_t>(initial));
}
