// Independent checks of rewritten frames: checksums summed the textbook way, and IPv4
// datagrams put together from their fragments as a receiving host does.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Core.Frame.h"

// Independent checksum: big-endian words, folded, complemented; 0 over data with a correct sum.
inline uint16_t ReferenceSum(const std::vector<uint8_t>& data) {
  uint32_t sum = 0;
  for (size_t i = 0; i < data.size(); i += 2)
    sum += static_cast<uint32_t>(data[i] << 8) | (i + 1 < data.size() ? data[i + 1] : 0);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

inline uint16_t Get16Test(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

inline std::vector<uint8_t> Slice(const INTERMEDIATE_BUFFER& b, size_t from, size_t n) {
  return std::vector<uint8_t>(b.Frame + from, b.Frame + from + n);
}

// Verifies the IPv4 header sum and, when the whole segment is present, the transport sum;
// neither can hold where the header or segment is too short to hold its own checksum.
inline void ExpectValidSums(const INTERMEDIATE_BUFFER& b, const TFrameInfo& fi) {
  size_t ip = IsVLANTagged(b.Frame) ? 18 : 14;
  size_t transport, length;
  std::vector<uint8_t> pseudo;
  if (fi.EtherType == ETHERTYPE_IPV4_NET) {
    size_t hl = (b.Frame[ip] & 0xF) * 4u;
    if (hl < 20 || ip + hl > b.Length) return;
    EXPECT_EQ(ReferenceSum(Slice(b, ip, hl)), 0) << "IPv4 header";
    transport = ip + hl;
    length = ((b.Frame[ip + 2] << 8) | b.Frame[ip + 3]) - hl;
    pseudo.assign(b.Frame + ip + 12, b.Frame + ip + 20);
    pseudo.insert(pseudo.end(), {0, fi.Protocol, uint8_t(length >> 8), uint8_t(length)});
  } else {
    transport = ip + 40;
    length = (b.Frame[ip + 4] << 8) | b.Frame[ip + 5];
    pseudo.assign(b.Frame + ip + 8, b.Frame + ip + 40);
    pseudo.insert(pseudo.end(), {0, 0, uint8_t(length >> 8), uint8_t(length), 0, 0, 0, fi.Protocol});
  }
  if (!fi.Flags.Contains(TFrameFlag::ffPorts) || transport + length > b.Length) return;
  if (length < (fi.Protocol == 6 ? 18u : 8u)) return;
  std::vector<uint8_t> all = pseudo;
  auto seg = Slice(b, transport, length);
  all.insert(all.end(), seg.begin(), seg.end());
  EXPECT_EQ(ReferenceSum(all), 0) << "transport";
}

// IPv4 datagrams put together from their TCP and UDP fragments, as a receiving host does.
class TReassembly {
 public:
  struct TDatagram {
    uint8_t Protocol = 0;
    uint8_t Addresses[8] = {};  // source and destination as the fragments carry them
    std::vector<uint8_t> Bytes;  // the transport header and payload
  };

  // Takes a frame; returns the datagram that it completes, if any.
  std::optional<TDatagram> Add(const INTERMEDIATE_BUFFER& b) {
    const size_t ip = IsVLANTagged(b.Frame) ? 18 : 14;
    const uint8_t* h = b.Frame + ip;
    if (ip + 20 > b.Length || b.Frame[ip - 2] != 0x08 || b.Frame[ip - 1] != 0x00 || (h[9] != 6 && h[9] != 17))
      return std::nullopt;
    const size_t hl = (h[0] & 0xFu) * 4u, total = static_cast<size_t>(h[2] << 8 | h[3]);
    const uint16_t field = static_cast<uint16_t>(h[6] << 8 | h[7]);
    if ((field & 0x3FFF) == 0 || hl < 20 || total < hl || ip + total > b.Length) return std::nullopt;
    const size_t offset = (field & 0x1FFFu) * 8u, length = total - hl;
    std::string key(reinterpret_cast<const char*>(h + 12), 8);
    key.append(reinterpret_cast<const char*>(h + 4), 2).push_back(static_cast<char>(h[9]));
    TPending& d = FPending[key];
    if (d.Done || offset + length > 65535) return std::nullopt;
    d.Datagram.Protocol = h[9];
    std::memcpy(d.Datagram.Addresses, h + 12, 8);
    if (d.Datagram.Bytes.size() < offset + length) {
      d.Datagram.Bytes.resize(offset + length);
      d.Have.resize(offset + length);
    }
    std::memcpy(&d.Datagram.Bytes[offset], h + hl, length);
    std::fill(d.Have.begin() + static_cast<std::ptrdiff_t>(offset),
              d.Have.begin() + static_cast<std::ptrdiff_t>(offset + length), true);
    if ((field & 0x2000) == 0) d.End = offset + length;
    if (d.End == 0 || d.Have.size() < d.End ||
        std::find(d.Have.begin(), d.Have.begin() + static_cast<std::ptrdiff_t>(d.End), false) !=
            d.Have.begin() + static_cast<std::ptrdiff_t>(d.End))
      return std::nullopt;
    d.Done = true;
    d.Datagram.Bytes.resize(d.End);
    return d.Datagram;
  }

  // The datagram's transport checksum is right (one with a zero UDP checksum has none).
  static bool SumValid(const TDatagram& d) {
    std::vector<uint8_t> all(d.Addresses, d.Addresses + 8);
    const size_t n = d.Bytes.size();
    all.insert(all.end(), {0, d.Protocol, uint8_t(n >> 8), uint8_t(n)});
    all.insert(all.end(), d.Bytes.begin(), d.Bytes.end());
    return ReferenceSum(all) == 0;
  }
  static bool Sumless(const TDatagram& d) { return d.Protocol == 17 && d.Bytes[6] == 0 && d.Bytes[7] == 0; }

 private:
  struct TPending {
    TDatagram Datagram;
    std::vector<bool> Have;
    size_t End = 0;  // known once the last fragment is seen
    bool Done = false;
  };
  std::map<std::string, TPending> FPending;
};

