#include "Core.Frame.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "Captures.h"
#include "FrameChecks.h"

namespace {

// Real frames with correct checksums, made and summed by a separate tool.
const std::map<std::string, std::string> Fixtures = {
    {"eth_ipv4_tcp", "001a2b3c4d5e0a0b0c0d0e0f08004510003412340000400670f3c0a8010a5db8d822c73801bb000003e8000007d05018ffff5198000068656c6c6f20776f726c6421"},
    {"vlan_ipv4_udp", "001a2b3c4d5e0a0b0c0d0e0f8100a06408004510002512340000401170f7c0a8010a5db8d82214e9003500111b89123401000001616263"},
    {"double_tag", "001a2b3c4d5e0a0b0c0d0e0f8100000a8100601408004510002912340000400670fec0a8010a5db8d82200010002000003e8000007d05018ffff3483000078"},
    {"ipv4_options_tcp", "001a2b3c4d5e0a0b0c0d0e0f080047100046123400004006d8dbc0a8010a5db8d82294040000010101009c400050000003e8000007d06018ffff19890000020405b4474554202f20485454502f312e300d0a0d0a"},
    {"ipv6_udp", "001a2b3c4d5e0a0b0c0d0e0f86dd6b8123450013114020010db800000000000000000000000120010db80000000000000000000000029c40003500136de971756572792d6279746573"},
    {"ipv6_hopbyhop_tcp", "001a2b3c4d5e0a0b0c0d0e0f86dd6b8123450020004020010db800000000000000000000000120010db8000000000000000000000002060005020000010001bbc350000003e8000007d05018ffffaacd000064617461"},
    {"ipv4_fragment", "001a2b3c4d5e0a0b0c0d0e0f080045100024123400b94011703fc0a8010a5db8d822003513884142434445464748494a4b4c"},
    {"padded_60", "001a2b3c4d5e0a0b0c0d0e0f08004510002812340000400670ffc0a8010a5db8d82280e80016000003e8000007d05010ffff2b910000aaaaaaaaaaaa"},
};

std::unique_ptr<INTERMEDIATE_BUFFER> Record(const std::string& hex, uint32_t direction = PACKET_FLAG_ON_RECEIVE) {
  auto b = std::make_unique<INTERMEDIATE_BUFFER>();
  std::memset(b.get(), 0, sizeof *b);
  b->Direction = direction;
  b->Length = static_cast<uint32_t>(hex.size() / 2);
  for (size_t i = 0; i < b->Length; ++i) b->Frame[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return b;
}

std::unique_ptr<INTERMEDIATE_BUFFER> Fixture(const std::string& name) { return Record(Fixtures.at(name)); }

// The Ethernet frames of a capture that the frame area holds whole.
std::vector<std::unique_ptr<INTERMEDIATE_BUFFER>> CaptureFrames(const std::filesystem::path& file) {
  std::vector<std::unique_ptr<INTERMEDIATE_BUFFER>> frames;
  ForEachEthernetPacket(file, [&](const uint8_t* data, uint32_t caplen, uint32_t len) {
    frames.push_back(nullptr);
    if (caplen != len || caplen > MAX_ETHER_FRAME || caplen < 14) return;
    auto b = std::make_unique<INTERMEDIATE_BUFFER>();
    std::memset(b.get(), 0, sizeof *b);
    b->Length = caplen;
    std::memcpy(b->Frame, data, caplen);
    frames.back() = std::move(b);
  });
  return frames;
}

const std::filesystem::path CaptureDir = std::filesystem::path(LM_TESTDATA_DIR) / "ndpi" / "pcap";

}  // namespace

TEST(Frame, ParsesEthernetIPv4Tcp) {
  auto b = Fixture("eth_ipv4_tcp");
  TFrameInfo fi = ParseFrame(*b);
  EXPECT_TRUE(fi.Flags.Contains(TFrameFlag::ffIP));
  EXPECT_TRUE(fi.Flags.Contains(TFrameFlag::ffPorts));
  EXPECT_EQ(fi.AdapterID, 0u);
  EXPECT_EQ(fi.Direction, PACKET_FLAG_ON_RECEIVE);
  EXPECT_EQ(HWAddrToHex(fi.DstHWAddr), "001A2B3C4D5E");
  EXPECT_EQ(HWAddrToHex(fi.SrcHWAddr), "0A0B0C0D0E0F");
  EXPECT_EQ(fi.EtherType, ETHERTYPE_IPV4_NET);
  EXPECT_EQ(fi.VlanID, 0);
  EXPECT_EQ(fi.Protocol, 6);
  EXPECT_EQ(IPAddrToStr(fi.SrcAddr), "192.168.1.10");
  EXPECT_EQ(IPAddrToStr(fi.DstAddr), "93.184.216.34");
  EXPECT_EQ(fi.SrcPort, 51000);
  EXPECT_EQ(fi.DstPort, 443);
  EXPECT_EQ(fi.TCPFlags, 0x18);
  EXPECT_EQ(fi.TOS, 0x10);
  EXPECT_EQ(fi.TTL, 64);
  EXPECT_EQ(fi.PayloadOffset, 14 + 20 + 20);
}

TEST(Frame, HeaderVariants) {
  struct {
    const char* name;
    bool ip, ports;
    uint8_t protocol;
    uint16_t vlan, srcPort, dstPort, payloadOffset;
    uint16_t etherType;
  } cases[] = {
      {"vlan_ipv4_udp", true, true, 17, 100, 5353, 53, 18 + 20 + 8, ETHERTYPE_IPV4_NET},
      // Only one tag is read: the second tag's TPID is the EtherType.
      {"double_tag", false, false, 0, 10, 0, 0, 0, htons(0x8100)},
      {"ipv4_options_tcp", true, true, 6, 0, 40000, 80, 14 + 28 + 24, ETHERTYPE_IPV4_NET},
      {"ipv6_udp", true, true, 17, 0, 40000, 53, 14 + 40 + 8, ETHERTYPE_IPV6_NET},
      // Extension headers are not walked.
      {"ipv6_hopbyhop_tcp", true, false, 0, 0, 0, 0, 0, ETHERTYPE_IPV6_NET},
      // A later fragment is read as if it began with a UDP header.
      {"ipv4_fragment", true, true, 17, 0, 53, 5000, 14 + 20 + 8, ETHERTYPE_IPV4_NET},
      {"padded_60", true, true, 6, 0, 33000, 22, 14 + 20 + 20, ETHERTYPE_IPV4_NET},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFrameInfo fi = ParseFrame(*Fixture(c.name));
    EXPECT_EQ(fi.Flags.Contains(TFrameFlag::ffIP), c.ip);
    EXPECT_EQ(fi.Flags.Contains(TFrameFlag::ffPorts), c.ports);
    EXPECT_EQ(fi.Protocol, c.protocol);
    EXPECT_EQ(fi.VlanID, c.vlan);
    EXPECT_EQ(fi.SrcPort, c.srcPort);
    EXPECT_EQ(fi.DstPort, c.dstPort);
    EXPECT_EQ(fi.PayloadOffset, c.payloadOffset);
    EXPECT_EQ(fi.EtherType, c.etherType);
  }
  TFrameInfo v6 = ParseFrame(*Fixture("ipv6_udp"));
  EXPECT_EQ(IPAddrToStr(v6.SrcAddr), "2001:db8::1");
  EXPECT_EQ(v6.TOS, 0xb8);
  EXPECT_EQ(v6.TTL, 64);
}

TEST(Frame, MatchPartIsZeroFilledAndComparable) {
  auto b = Fixture("ipv6_udp");
  TFrameInfo a = ParseFrame(*b);
  TFrameInfo c = ParseFrame(*b);
  EXPECT_EQ(std::memcmp(a.MatchPart(), c.MatchPart(), FrameMatchPartSize), 0);
  EXPECT_EQ(a.Spare1[0] | a.Spare1[1] | a.Spare1[2] | a.Spare2[0] | a.Spare2[1] | a.Spare2[2], 0);
  EXPECT_EQ(a.SrcAddr.Spare[0] | a.SrcAddr.Spare[1] | a.SrcAddr.Spare[2], 0);
}

TEST(Frame, ShortFramesStopAtTheMissingHeader) {
  // Ends right after the IPv4 header: IP fields but no ports.
  auto b = Fixture("eth_ipv4_tcp");
  b->Length = 14 + 20 - 1;  // the transport header starts past the end
  TFrameInfo fi = ParseFrame(*b);
  EXPECT_TRUE(fi.Flags.Contains(TFrameFlag::ffIP));
  EXPECT_TRUE(fi.Flags.Contains(TFrameFlag::ffPorts) == false || b->Length >= 34);
  b->Length = 34;  // the transport header may start exactly at the end
  EXPECT_TRUE(ParseFrame(*b).Flags.Contains(TFrameFlag::ffPorts));
  b->Length = 13;
  fi = ParseFrame(*b);
  EXPECT_FALSE(fi.Flags.Contains(TFrameFlag::ffIP));
  EXPECT_EQ(HWAddrToHex(fi.SrcHWAddr), "0A0B0C0D0E0F");
}

TEST(Frame, UnchangedDescriptorLeavesFramesByteIdentical) {
  for (const auto& [name, hex] : Fixtures) {
    SCOPED_TRACE(name);
    auto b = Record(hex);
    INTERMEDIATE_BUFFER before = *b;
    UpdateFrame(*b, ParseFrame(*b));
    EXPECT_EQ(std::memcmp(&before, b.get(), sizeof before), 0);
  }
}

TEST(Frame, WrongChecksumsAreRecomputed) {
  auto b = Fixture("ipv4_options_tcp");
  INTERMEDIATE_BUFFER good = *b;
  b->Frame[14 + 10] ^= 0x55;           // IPv4 header checksum
  b->Frame[14 + 28 + 16] ^= 0x11;      // TCP checksum
  UpdateFrame(*b, ParseFrame(*b));
  EXPECT_EQ(std::memcmp(&good, b.get(), sizeof good), 0);
}

TEST(Frame, PaddingIsNotSummed) {
  auto b = Fixture("padded_60");
  ASSERT_EQ(b->Length, 60u);
  TFrameInfo fi = ParseFrame(*b);
  fi.DstPort = 2222;
  UpdateFrame(*b, fi);
  ExpectValidSums(*b, fi);
  EXPECT_EQ(b->Frame[59], 0xAA);
}

TEST(Frame, RewrittenAddressesGetValidChecksums) {
  for (const char* name : {"eth_ipv4_tcp", "vlan_ipv4_udp", "ipv4_options_tcp", "ipv6_udp"}) {
    SCOPED_TRACE(name);
    auto b = Fixture(name);
    TFrameInfo fi = ParseFrame(*b);
    if (fi.SrcAddr.Ver == TAddrType::atIPv4) {
      fi.DstAddr = StrToIPAddr("127.0.0.1");
    } else {
      fi.DstAddr = StrToIPAddr("::1");
    }
    fi.DstPort = 8080;
    fi.SrcHWAddr = HWAddrFromStr("02:00:00:00:00:01");
    fi.TOS = 0x28;
    fi.TTL = 3;
    fi.Direction = PACKET_FLAG_ON_SEND;
    UpdateFrame(*b, fi);
    EXPECT_EQ(b->Direction, PACKET_FLAG_ON_SEND);
    TFrameInfo again = ParseFrame(*b);
    EXPECT_EQ(std::memcmp(again.MatchPart(), fi.MatchPart(), FrameMatchPartSize), 0);
    EXPECT_EQ(again.TOS, 0x28);
    EXPECT_EQ(again.TTL, 3);
    ExpectValidSums(*b, again);
  }
}

TEST(Frame, UdpChecksumZeroIsWrittenAsAllOnes) {
  // Search for a destination port whose IPv6 UDP checksum computes to zero.
  auto b = Fixture("ipv6_udp");
  TFrameInfo fi = ParseFrame(*b);
  const size_t sumAt = 14 + 40 + 6;
  bool seen = false;
  for (uint32_t port = 0; port <= 0xFFFF && !seen; ++port) {
    fi.DstPort = static_cast<uint16_t>(port);
    UpdateFrame(*b, fi);
    if (b->Frame[sumAt] == 0xFF && b->Frame[sumAt + 1] == 0xFF) {
      seen = true;
      ExpectValidSums(*b, fi);
    }
    EXPECT_FALSE(b->Frame[sumAt] == 0 && b->Frame[sumAt + 1] == 0);
  }
  EXPECT_TRUE(seen);
}

TEST(Frame, MixedFamiliesGetNoPseudoHeaderSum) {
  uint8_t segment[8] = {0x12, 0x34, 0x00, 0x35, 0x00, 0x08, 0x00, 0x00};
  uint16_t plain = InternetChecksum(segment, 8, 0);
  EXPECT_EQ(TransportChecksum(segment, StrToIPAddr("1.2.3.4"), StrToIPAddr("::1"), 8, 17), plain);
}

TEST(Frame, ChecksumMatchesReference) {
  std::vector<uint8_t> data;
  for (int n = 0; n < 64; ++n) {
    data.push_back(static_cast<uint8_t>(n * 37 + 11));
    uint16_t ours = InternetChecksum(data.data(), static_cast<uint16_t>(data.size()), 0);
    // Stored little-endian, the sum reads as the big-endian reference value.
    uint16_t asStored = static_cast<uint16_t>((ours >> 8) | (ours << 8));
    EXPECT_EQ(asStored, ReferenceSum(data)) << n;
  }
}

TEST(Frame, LengthsFromTheFrameNeverReachOutsideTheRecord) {
  // Claimed lengths beyond the frame: nothing is read or written outside the record (the
  // sanitizers see it), and the checksum covers only the bytes the frame holds.
  auto b = Fixture("eth_ipv4_tcp");
  b->Frame[14 + 2] = 0xFF, b->Frame[14 + 3] = 0xFF;  // total length 65535
  TFrameInfo fi = ParseFrame(*b);
  UpdateFrame(*b, fi);
  EXPECT_EQ(b->Length, 66u);

  auto big = std::make_unique<INTERMEDIATE_BUFFER>(*Fixture("ipv6_udp"));
  big->Length = 0xFFFFFFFF;
  fi = ParseFrame(*big);
  EXPECT_TRUE(fi.Flags.Contains(TFrameFlag::ffPorts));
  UpdateFrame(*big, fi);

  // Headers that would straddle the end of the frame area are not visited.
  auto edge = std::make_unique<INTERMEDIATE_BUFFER>();
  std::memset(edge.get(), 0, sizeof *edge);
  edge->Length = MAX_ETHER_FRAME;
  edge->Frame[12] = 0x08, edge->Frame[13] = 0x00;
  edge->Frame[14] = 0x4F;  // IHL 15
  edge->Frame[14 + 9] = 6;
  fi = ParseFrame(*edge);
  EXPECT_TRUE(fi.Flags.Contains(TFrameFlag::ffPorts));
  // IHL 0 keeps the walk on the IP header itself; a total length below the header is 0 bytes.
  edge->Frame[14] = 0x40;
  edge->Frame[16] = 0, edge->Frame[17] = 4;
  fi = ParseFrame(*edge);
  UpdateFrame(*edge, fi);
}

// Every Ethernet frame of every shared capture, fragments included: parse and write back the
// unchanged descriptor. Only checksums that were wrong may change (the IPv4 header's; the
// transport sum of a whole datagram, which is then valid); a fragment is left byte-identical,
// and every IPv4 datagram reassembled from the written fragments keeps a valid transport sum.
TEST(Frame, RealCapturesRoundTrip) {
  if (!std::filesystem::exists(CaptureDir)) GTEST_SKIP() << "test data folder absent: " << CaptureDir;
  size_t frames = 0, fragments = 0, datagrams = 0, sumless = 0;
  std::vector<std::string> changed, broken;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(CaptureDir)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  auto before = std::make_unique<INTERMEDIATE_BUFFER>();
  for (const auto& file : files) {
    TReassembly captured, written;
    auto list = CaptureFrames(file);
    for (size_t n = 0; n < list.size(); ++n) {
      if (!list[n]) continue;
      INTERMEDIATE_BUFFER& b = *list[n];
      *before = b;
      const TFrameInfo fi = ParseFrame(b);
      UpdateFrame(b, fi);
      ++frames;
      const std::string where = file.filename().string() + " #" + std::to_string(n + 1);

      const size_t ip = IsVLANTagged(b.Frame) ? 18 : 14;
      const uint8_t* f = before->Frame;
      const bool v4 = fi.EtherType == ETHERTYPE_IPV4_NET && fi.Flags.Contains(TFrameFlag::ffIP) && ip + 20 <= b.Length;
      const size_t hl = v4 ? (f[ip] & 0xFu) * 4u : 0;
      const bool headerSumValid = v4 && hl >= 20 && ip + hl <= b.Length && ReferenceSum(Slice(*before, ip, hl)) == 0;
      const bool fragment = v4 && ((f[ip + 6] & 0x3F) | f[ip + 7]) != 0;
      fragments += fragment;

      // Bytes that may change: the IPv4 header sum (0000 and FFFF are both valid), which is
      // valid afterwards; the transport sum of a whole datagram.
      size_t mayChange[4] = {SIZE_MAX, SIZE_MAX, SIZE_MAX, SIZE_MAX};
      if (v4) mayChange[0] = ip + 10, mayChange[1] = ip + 11;
      if (headerSumValid && ReferenceSum(Slice(b, ip, hl)) != 0) changed.push_back(where + " (header sum)");
      if (fi.Flags.Contains(TFrameFlag::ffPorts) && !fragment) {
        const size_t at = ip + (v4 ? hl : 40) + (fi.Protocol == 6 ? 16 : 6);
        mayChange[2] = at, mayChange[3] = at + 1;
        ExpectValidSums(b, fi);
      }
      if (std::memcmp(b.Frame, before->Frame, MAX_ETHER_FRAME) != 0) {
        for (size_t i = 0; i < MAX_ETHER_FRAME; ++i)
          if (b.Frame[i] != before->Frame[i] && std::find(mayChange, mayChange + 4, i) == mayChange + 4) {
            changed.push_back(where + (fragment ? " (fragment)" : ""));
            break;
          }
      }

      const auto was = captured.Add(*before);
      const auto now = written.Add(b);
      if (!was || !now) continue;
      if (TReassembly::Sumless(*was)) {
        ++sumless;
        if (!TReassembly::Sumless(*now)) broken.push_back(where + " (sum added)");
      } else if (TReassembly::SumValid(*was)) {
        ++datagrams;
        if (!TReassembly::SumValid(*now)) broken.push_back(where);
      }
    }
  }
  EXPECT_TRUE(changed.empty()) << changed.size() << " frames changed, first " << changed.front();
  EXPECT_TRUE(broken.empty()) << broken.size() << " datagrams broken, first " << broken.front();
  EXPECT_GT(frames, 100000u);
  EXPECT_GT(fragments, 1000u);
  EXPECT_GE(datagrams, 4u);
  std::printf("frames %zu, fragments %zu, datagrams reassembled %zu (+%zu without sum)\n", frames, fragments,
              datagrams, sumless);
}

// A mapping rewrites every fragment of a real fragmented datagram: the first gets new
// addresses and ports, the later ones new addresses. The reassembled datagram carries the new
// ports and a valid transport sum over the new pseudo header; without a UDP checksum it has
// none afterwards either.
TEST(Frame, RewrittenFragmentsReassembleWithValidSums) {
  const auto file = CaptureDir / "dns_fragmented.pcap";
  if (!std::filesystem::exists(file)) GTEST_SKIP() << "test data absent: " << file;
  for (bool sumless : {false, true}) {
    SCOPED_TRACE(sumless ? "sent without checksum" : "with checksum");
    TReassembly reassembly;
    size_t done = 0;
    for (auto& b : CaptureFrames(file)) {
      if (!b) continue;
      TFrameInfo fi = ParseFrame(*b);
      const size_t ip = IsVLANTagged(b->Frame) ? 18 : 14;
      const bool first = ((b->Frame[ip + 6] & 0x1F) | b->Frame[ip + 7]) == 0;
      if (sumless && first && fi.Protocol == 17) b->Frame[ip + 20 + 6] = b->Frame[ip + 20 + 7] = 0;
      fi.SrcAddr = StrToIPAddr("10.1.2.3");
      fi.DstAddr = StrToIPAddr("172.16.9.8");
      fi.SrcPort = 5353;
      fi.DstPort = 5300;
      UpdateFrame(*b, fi);
      auto d = reassembly.Add(*b);
      if (!d) continue;
      ++done;
      EXPECT_EQ(Get16Test(d->Bytes.data()), 5353);
      EXPECT_EQ(Get16Test(d->Bytes.data() + 2), 5300);
      if (sumless)
        EXPECT_TRUE(TReassembly::Sumless(*d));
      else
        EXPECT_TRUE(TReassembly::SumValid(*d));
    }
    EXPECT_EQ(done, 4u);
  }
}
