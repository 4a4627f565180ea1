// Frames, rules and a fixture for the tests of the static filter table and its caches.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "FilterTable.h"
#include "FlowCache.h"
#include "FragmentTracker.h"

namespace filtertest {

constexpr uint64_t ADAPTER_A = 0x1000;
constexpr uint64_t ADAPTER_B = 0x2000;

// Returns 4 bytes for IPv4 text and 16 for IPv6 text, in network byte order. Text that is neither
// fails the test but still yields 16 bytes.
inline std::vector<uint8_t> Address(const char* text) {
  std::vector<uint8_t> a(16);
  if (inet_pton(AF_INET, text, a.data()) == 1) {
    a.resize(4);
    return a;
  }
  EXPECT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
  return a;
}

// Builds an Ethernet frame with an IPv4 or IPv6 packet into a packet record.
class TIpFrame {
 public:
  static TIpFrame Ipv4(const char* source, const char* destination, uint8_t protocol) {
    return TIpFrame(false, source, destination, protocol);
  }
  static TIpFrame Ipv6(const char* source, const char* destination, uint8_t protocol) {
    return TIpFrame(true, source, destination, protocol);
  }
  // The setters return the frame itself so that calls chain. Ports reach the bytes only for TCP
  // and UDP.
  TIpFrame& Ports(uint16_t source, uint16_t destination) {
    FSourcePort = source, FDestinationPort = destination;
    return *this;
  }
  TIpFrame& TcpFlags(uint8_t flags) {
    FTcpFlags = flags;
    return *this;
  }
  TIpFrame& Icmp(uint8_t type, uint8_t code) {
    FIcmpType = type, FIcmpCode = code;
    return *this;
  }
  // IPv4: the flags-and-offset field; IPv6: a fragment header in front of the upper layer.
  TIpFrame& Fragment(uint16_t offset, bool more, uint32_t id) {
    // The offset counts units of 8 bytes, as in the headers: 3 stands for byte 24.
    FFragmented = true, FOffset = offset, FMore = more, FId = id;
    return *this;
  }
  TIpFrame& HopByHop() {
    FHopByHop = true;
    return *this;
  }
  TIpFrame& Incoming() {
    FDirection = PACKET_FLAG_ON_RECEIVE;
    return *this;
  }
  // Changes only the header length nibble. The header written stays 20 bytes long, so 4 or 15
  // gives a header whose stated size is wrong.
  TIpFrame& Ihl(uint8_t words) {
    FIhl = words;
    return *this;
  }

  // Builds the frame anew on each call: Ethernet header, IP header, any IPv6 extension headers,
  // then the upper layer. Checksums stay zero.
  std::vector<uint8_t> Bytes() const {
    std::vector<uint8_t> f = {0x02, 0, 0, 0, 0, 0x01, 0x02, 0, 0, 0, 0, 0x02};
    f.push_back(FV6 ? 0x86 : 0x08);
    f.push_back(FV6 ? 0xDD : 0x00);
    std::vector<uint8_t> upper = Upper();
    if (!FV6) {
      size_t at = f.size();
      f.resize(at + 20);
      uint8_t* ip = f.data() + at;
      ip[0] = uint8_t(0x40 | FIhl);
      uint16_t total = htons(uint16_t(20 + upper.size()));
      std::memcpy(ip + 2, &total, 2);
      // The IPv4 identification has 16 bits, so the upper half of the id is dropped here; the IPv6
      // fragment header keeps all 32.
      ip[4] = uint8_t(FId >> 8), ip[5] = uint8_t(FId);
      // 0x2000 is the more-fragments bit above a 13-bit offset: offset 8 with more to come gives
      // 0x2008.
      uint16_t flags = uint16_t((FMore ? 0x2000 : 0) | (FOffset & 0x1FFF));
      ip[6] = uint8_t(flags >> 8), ip[7] = uint8_t(flags);
      ip[8] = 64;
      ip[9] = FProtocol;
      std::memcpy(ip + 12, FSource.data(), 4);
      std::memcpy(ip + 16, FDestination.data(), 4);
    } else {
      std::vector<uint8_t> ext;
      uint8_t first = FProtocol;
      if (FFragmented) {
        // IPv6 keeps the offset in the upper 13 bits and the more flag in bit 0: offset 8 with
        // more to come gives 0x41.
        uint16_t field = uint16_t(FOffset << 3 | (FMore ? 1 : 0));
        ext.insert(ext.begin(), {FProtocol, 0, uint8_t(field >> 8), uint8_t(field), uint8_t(FId >> 24),
                                 uint8_t(FId >> 16), uint8_t(FId >> 8), uint8_t(FId)});
        first = IP_PROTOCOL_IPV6_FRAGMENT;
      }
      // Extension headers are built from the inside out, because each begins with the protocol of
      // what follows it. Hop-by-hop must be the outermost, so it takes over the current value of
      // first and leaves its own number, 0, for the IPv6 header.
      if (FHopByHop) {
        ext.insert(ext.begin(), {first, 0, 1, 4, 0, 0, 0, 0});
        first = 0;
      }
      size_t at = f.size();
      f.resize(at + 40);
      uint8_t* ip = f.data() + at;
      ip[0] = 0x60;
      // The IPv6 payload length counts the extension headers but not the 40-byte fixed header.
      uint16_t payload = htons(uint16_t(ext.size() + upper.size()));
      std::memcpy(ip + 4, &payload, 2);
      ip[6] = first;
      ip[7] = 64;
      std::memcpy(ip + 8, FSource.data(), 16);
      std::memcpy(ip + 24, FDestination.data(), 16);
      f.insert(f.end(), ext.begin(), ext.end());
    }
    f.insert(f.end(), upper.begin(), upper.end());
    return f;
  }

  // A record of the frame; length cuts it (the bytes behind stay in the record).
  std::unique_ptr<INTERMEDIATE_BUFFER> Record(uint32_t length = UINT32_MAX) const {
    auto b = std::make_unique<INTERMEDIATE_BUFFER>();
    std::memset(b.get(), 0, sizeof *b);
    std::vector<uint8_t> f = Bytes();
    // The whole frame is copied even when length is shorter. A reader that ignores Length would
    // find valid headers behind the cut, and the test would notice the match.
    std::memcpy(b->Frame, f.data(), f.size());
    b->Length = length == UINT32_MAX ? uint32_t(f.size()) : length;
    b->Direction = FDirection;
    // Starts at none, so any other index after classification was set by it.
    b->FilterIndex = FILTER_INDEX_NONE;
    return b;
  }

 private:
  TIpFrame(bool v6, const char* source, const char* destination, uint8_t protocol)
      : FV6(v6), FSource(Address(source)), FDestination(Address(destination)), FProtocol(protocol) {}

  std::vector<uint8_t> Upper() const {
    std::vector<uint8_t> u;
    if (FProtocol == IP_PROTOCOL_TCP) {
      u.assign(20, 0);
      // Data offset 5, in 32-bit words: a 20-byte header without options.
      u[12] = 0x50;
      u[13] = FTcpFlags;
    } else if (FProtocol == IP_PROTOCOL_UDP) {
      u.assign(8, 0);
    } else {
      // Any protocol other than TCP and UDP gets an 8-byte header of ICMP shape.
      u.assign(8, 0);
      u[0] = FIcmpType, u[1] = FIcmpCode;
      return u;
    }
    u[0] = uint8_t(FSourcePort >> 8), u[1] = uint8_t(FSourcePort);
    u[2] = uint8_t(FDestinationPort >> 8), u[3] = uint8_t(FDestinationPort);
    return u;
  }

  bool FV6;
  std::vector<uint8_t> FSource, FDestination;
  uint8_t FProtocol;
  uint16_t FSourcePort = 1234, FDestinationPort = 80;
  // ACK and PSH, so a TCP frame is no SYN unless a test asks for one.
  uint8_t FTcpFlags = 0x18;
  uint8_t FIcmpType = 8, FIcmpCode = 0;
  bool FFragmented = false, FMore = false, FHopByHop = false;
  uint16_t FOffset = 0;
  uint32_t FId = 0x1234;
  uint8_t FIhl = 5;
  uint32_t FDirection = PACKET_FLAG_ON_SEND;
};

// A zeroed rule for both directions and every adapter.
inline FilterRule Rule(uint32_t action) {
  FilterRule r;
  std::memset(&r, 0, sizeof r);
  r.DirectionFlags = FILTER_DIRECTION_OUT | FILTER_DIRECTION_IN;
  r.Action = action;
  return r;
}

// A network rule on the source address of one family.
template <class Part>
FilterRule AddressRule(uint32_t action, uint32_t networkType, Part FilterRule::*part, uint32_t form, const char* source,
                       const char* sourceMaskOrEnd) {
  // The member pointer picks the IPv4 or IPv6 part, and the size of its arrays sets how much is
  // copied. The address text must be of the same family: IPv4 text gives 4 bytes, too few for a
  // 16-byte copy.
  FilterRule r = Rule(action);
  r.ValidLayers = FILTER_LAYER_NETWORK;
  r.NetworkType = networkType;
  r.NetworkValidFields = FILTER_NETWORK_SRC_ADDR;
  Part& p = r.*part;
  p.SourceForm = form;
  std::memcpy(p.SourceAddress, Address(source).data(), sizeof p.SourceAddress);
  std::memcpy(p.SourceMask, Address(sourceMaskOrEnd).data(), sizeof p.SourceMask);
  return r;
}
inline FilterRule Ipv4Rule(uint32_t action, uint32_t form, const char* source, const char* sourceMaskOrEnd) {
  return AddressRule(action, FILTER_NETWORK_IPV4, &FilterRule::IPv4, form, source, sourceMaskOrEnd);
}
inline FilterRule Ipv6Rule(uint32_t action, uint32_t form, const char* source, const char* sourceMaskOrEnd) {
  return AddressRule(action, FILTER_NETWORK_IPV6, &FilterRule::IPv6, form, source, sourceMaskOrEnd);
}

inline FilterRule PortRule(uint32_t action, uint16_t destinationFrom, uint16_t destinationTo) {
  FilterRule r = Rule(action);
  r.ValidLayers = FILTER_LAYER_TRANSPORT;
  r.TransportType = FILTER_TRANSPORT_TCP_UDP;
  r.TransportValidFields = FILTER_TRANSPORT_DST_PORT;
  // The source range is filled in, but its valid bit is not set; a caller who wants it tested must
  // add the bit.
  r.SourcePortFrom = 0, r.SourcePortTo = 0xFFFF;
  r.DestinationPortFrom = destinationFrom, r.DestinationPortTo = destinationTo;
  return r;
}

// The injected clock: seconds since 1980.
inline std::atomic<uint32_t> gSeconds{1000000};
// The constant is 1980-01-01 in units of 100 ns since 1601, the scale of Windows system time; one
// second adds 10,000,000.
inline int64_t TestClock() { return 119600064000000000LL + int64_t(gSeconds) * 10000000; }

// The driver's table and caches, created for each test and checked for leaks after it.
class TFilterFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    gSeconds = 1000000;
    NdisSetTestClock(TestClock);
    ASSERT_EQ(CreateFilterTable(), STATUS_SUCCESS);
  }
  void TearDown() override {
    // The table goes first, since the pool counts below must be zero afterwards. Clearing the
    // faults keeps one that never fired from reaching the next test.
    DestroyFilterTable();
    NdisClearFaults();
    NdisSetTestClock(nullptr);
    for (uint32_t tag : {PoolTag("NTFT"), PoolTag("FTCC"), PoolTag("NTFG")}) EXPECT_EQ(NdisPoolOutstanding(tag), 0) << tag;
  }

  // Replaces the table with these rules.
  static void SetTable(const std::vector<FilterRule>& rules) {
    // The buffer holds a 4-byte count, 4 bytes of padding, then rules of 184 bytes.
    // FilterTableSize(i) therefore doubles as the offset of rule i: 8, 192, 376.
    std::vector<uint8_t> t(FilterTableSize(rules.size()));
    uint32_t count = uint32_t(rules.size());
    std::memcpy(t.data(), &count, 4);
    for (size_t i = 0; i < rules.size(); ++i) std::memcpy(t.data() + FilterTableSize(i), &rules[i], sizeof(FilterRule));
    // A fatal assertion here leaves only this helper; the calling test runs on.
    ASSERT_EQ(SetFilterTable(t.data(), uint32_t(t.size())), STATUS_SUCCESS);
  }

  // The stored rules with their statistics.
  static std::vector<FilterRule> Rules(bool reset = false) {
    std::vector<uint8_t> out(FilterTableSize(GetFilterCount()));
    uint32_t reply = 0;
    EXPECT_EQ(GetFilterTable(out.data(), uint32_t(out.size()), reset, &reply), STATUS_SUCCESS);
    std::vector<FilterRule> rules(GetFilterCount());
    for (size_t i = 0; i < rules.size(); ++i) std::memcpy(&rules[i], out.data() + FilterTableSize(i), sizeof(FilterRule));
    return rules;
  }

  static uint64_t Matched(size_t position) {
    FilterRule r = Rules()[position];
    return r.PacketsIn + r.PacketsOut;
  }

  static uint32_t Classify(const TIpFrame& frame, uint64_t adapter = ADAPTER_A, uint32_t* index = nullptr) {
    auto b = frame.Record();
    uint32_t verdict = ClassifyPacket(adapter, b.get());
    if (index) *index = b->FilterIndex;
    return verdict;
  }
};

}  // namespace filtertest
