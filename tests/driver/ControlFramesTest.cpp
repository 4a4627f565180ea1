/*
 * Checks the split of Ethernet frames into control and bulk in two forms: the function
 * IsControlFrame and the socket filter programs from ControlFrameFilter. One table of built frames
 * with their expected class feeds the tests, which use each frame whole and cut at every length.
 * The filters run in the kernel on socket pairs, and their result must match the function's for
 * the table as well as for recorded captures. A frame must be kept by exactly one of the two
 * filters, so that none is lost or delivered twice.
 */
#include "ControlFrames.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "FilterFrames.h"

namespace {

using filtertest::TIpFrame;
using TBytes = std::vector<uint8_t>;

// The combined values are sums of TCP flag bits with ACK (0x10): 0x08 + 0x10 = 0x18 and 0x02 +
// 0x10 = 0x12.
constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH_ACK = 0x18, SYN_ACK = 0x12;

TBytes Arp() {
  // 14 bytes of Ethernet header and 28 of ARP. The body stays zero because the type 0x0806 at
  // bytes 12 and 13 is enough to decide.
  TBytes f(42, 0);
  f[0] = 0xFF, f[12] = 0x08, f[13] = 0x06;
  return f;
}

// The frame with tags inserted after the source address (TPID 0x8100 or 0x88A8).
TBytes Tagged(TBytes f, std::initializer_list<uint16_t> tpids) {
  // Each tag takes 4 bytes, the TPID and then 0x0005 for VLAN 5, with the first in the list
  // outermost. The original type field moves back by 4 for each: with two tags it stands at byte
  // 20 instead of 12.
  TBytes tags;
  for (uint16_t t : tpids) tags.insert(tags.end(), {uint8_t(t >> 8), uint8_t(t), 0x00, 0x05});
  f.insert(f.begin() + 12, tags.begin(), tags.end());
  return f;
}

bool Control(const TBytes& f) { return IsControlFrame(f.data(), uint32_t(f.size())); }

struct TCase {
  const char* Name;
  TBytes Frame;
  bool Control;
};

// Some rows expect bulk in spite of a SYN. A header length of 6 words moves the place where TCP is
// looked for from byte 34 to 14 + 24 = 38, a later fragment has no TCP header at its start, and a
// third tag is one more than is looked through.
std::vector<TCase> Cases() {
  return {
      {"ARP", Arp(), true},
      {"ARP in a VLAN", Tagged(Arp(), {0x8100}), true},
      {"TCP SYN", TIpFrame::Ipv4("10.0.0.1", "10.0.0.2", 6).TcpFlags(SYN).Bytes(), true},
      {"TCP SYN ACK", TIpFrame::Ipv4("10.0.0.1", "10.0.0.2", 6).TcpFlags(SYN_ACK).Bytes(), true},
      {"TCP FIN", TIpFrame::Ipv4("10.0.0.1", "10.0.0.2", 6).TcpFlags(FIN | 0x10).Bytes(), true},
      {"TCP RST", TIpFrame::Ipv4("10.0.0.1", "10.0.0.2", 6).TcpFlags(RST).Bytes(), true},
      {"TCP data", TIpFrame::Ipv4("10.0.0.1", "10.0.0.2", 6).TcpFlags(PSH_ACK).Bytes(), false},
      {"TCP header found by the IPv4 header length",
       TIpFrame::Ipv4("10.0.0.1", "10.0.0.2", 6).Ihl(6).TcpFlags(SYN).Bytes(), false},
      {"TCP SYN in two tags", Tagged(TIpFrame::Ipv4("10.0.0.1", "10.0.0.2", 6).TcpFlags(SYN).Bytes(), {0x88A8, 0x8100}),
       true},
      {"TCP SYN in three tags",
       Tagged(TIpFrame::Ipv4("10.0.0.1", "10.0.0.2", 6).TcpFlags(SYN).Bytes(), {0x88A8, 0x8100, 0x8100}), false},
      {"later IPv4 fragment", TIpFrame::Ipv4("10.0.0.1", "10.0.0.2", 6).TcpFlags(SYN).Fragment(8, false, 7).Bytes(),
       false},
      {"first IPv4 fragment", TIpFrame::Ipv4("10.0.0.1", "10.0.0.2", 6).TcpFlags(SYN).Fragment(0, true, 7).Bytes(),
       true},
      {"UDP", TIpFrame::Ipv4("10.0.0.1", "10.0.0.2", 17).Bytes(), false},
      {"ICMP echo", TIpFrame::Ipv4("10.0.0.1", "10.0.0.2", 1).Icmp(8, 0).Bytes(), false},
      {"ICMP unreachable", TIpFrame::Ipv4("10.0.0.1", "10.0.0.2", 1).Icmp(3, 4).Bytes(), true},
      {"ICMP time exceeded", TIpFrame::Ipv4("10.0.0.1", "10.0.0.2", 1).Icmp(11, 0).Bytes(), true},
      {"IPv6 TCP RST", TIpFrame::Ipv6("fe80::1", "fe80::2", 6).TcpFlags(RST).Bytes(), true},
      {"IPv6 TCP data", TIpFrame::Ipv6("fe80::1", "fe80::2", 6).TcpFlags(PSH_ACK).Bytes(), false},
      {"IPv6 SYN behind hop-by-hop and fragment",
       TIpFrame::Ipv6("fe80::1", "fe80::2", 6).TcpFlags(SYN).HopByHop().Fragment(0, true, 9).Bytes(), true},
      {"later IPv6 fragment", TIpFrame::Ipv6("fe80::1", "fe80::2", 6).TcpFlags(SYN).Fragment(16, false, 9).Bytes(),
       false},
      {"neighbour solicitation", TIpFrame::Ipv6("fe80::1", "ff02::1:ff00:2", 58).Icmp(135, 0).HopByHop().Bytes(),
       true},
      {"router advertisement", TIpFrame::Ipv6("fe80::1", "ff02::1", 58).Icmp(134, 0).Bytes(), true},
      {"packet too big", TIpFrame::Ipv6("fe80::1", "fe80::2", 58).Icmp(2, 0).Bytes(), true},
      {"ICMPv6 echo", TIpFrame::Ipv6("fe80::1", "fe80::2", 58).Icmp(128, 0).Bytes(), false},
  };
}

TEST(ControlFrames, AreArpTcpConnectionControlIcmpErrorsAndNeighbourDiscovery) {
  for (const TCase& c : Cases()) EXPECT_EQ(Control(c.Frame), c.Control) << c.Name;
}

TEST(ControlFrames, CutFramesAreReadWithinTheirLength) {
  // Each frame cut at every length into a buffer of exactly that size: the sanitizers see any
  // read past it. Cut short of the field that decides, an IP frame counts as bulk.
  for (const TCase& c : Cases()) {
    for (size_t n = 0; n < c.Frame.size(); ++n) {
      // An empty cut still gets one byte, so the pointer is valid while the length passed on is 0.
      std::unique_ptr<uint8_t[]> cut(new uint8_t[n ? n : 1]);
      std::memcpy(cut.get(), c.Frame.data(), n);
      const bool control = IsControlFrame(cut.get(), uint32_t(n));
      // The check goes one way only: a cut may turn a control frame into bulk, but must not make a
      // bulk frame look like control.
      if (control) {
        EXPECT_TRUE(c.Control) << c.Name << " cut to " << n;
      }
    }
  }
  EXPECT_FALSE(IsControlFrame(nullptr, 0));
  // A TCP header cut before its flags.
  TBytes syn = TIpFrame::Ipv4("10.0.0.1", "10.0.0.2", 6).TcpFlags(SYN).Bytes();
  // The flags are byte 13 of the TCP header, which is byte 14 + 20 + 13 = 47 of the frame. With 47
  // bytes the last one is number 46, so the flags are missing; one byte more brings them in.
  EXPECT_FALSE(IsControlFrame(syn.data(), 14 + 20 + 13));
  EXPECT_TRUE(IsControlFrame(syn.data(), 14 + 20 + 14));
}

// The two filter programs run by the kernel, on datagram sockets whose datagrams are the
// frames (a packet socket runs them the same way on what an interface receives).
class TKernelSort {
 public:
  TKernelSort() {
    for (int kind = 0; kind < 2; ++kind) {
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, FPairs[kind]), 0);
      std::vector<sock_filter> program = ControlFrameFilter(kind == 0);
      EXPECT_LE(program.size(), size_t(BPF_MAXINSNS));
      sock_fprog f{uint16_t(program.size()), program.data()};
      // The filter sits on the receiving end of the pair. The kernel copies the program when it is
      // attached, so the vector may go at the end of the pass.
      EXPECT_EQ(setsockopt(FPairs[kind][1], SOL_SOCKET, SO_ATTACH_FILTER, &f, sizeof f), 0) << strerror(errno);
    }
  }
  ~TKernelSort() {
    for (auto& p : FPairs) close(p[0]), close(p[1]);
  }
  // Which programs kept the frame whole: control, bulk.
  std::pair<bool, bool> Sort(const uint8_t* frame, size_t length) {
    bool kept[2];
    for (int kind = 0; kind < 2; ++kind) {
      // A frame that the filter drops still counts as sent in full, so only the receiving end can
      // tell whether it was kept.
      EXPECT_EQ(send(FPairs[kind][0], frame, length, 0), ssize_t(length)) << strerror(errno) << " " << length;
      uint8_t back[4096];
      // The socket does not block, so a dropped frame gives -1 at once. That also tells it from an
      // empty frame that was kept, which gives 0. Reading straight after each send leaves the
      // queue empty for the next frame.
      const ssize_t n = recv(FPairs[kind][1], back, sizeof back, 0);
      kept[kind] = n == ssize_t(length);
      EXPECT_TRUE(n < 0 || kept[kind]) << "a program cut the frame to " << n;
    }
    return {kept[0], kept[1]};
  }

 private:
  int FPairs[2][2];
};

TEST(ControlFrames, TheKernelSortsEachFrameIntoOneSocketAsTheHostWould) {
  TKernelSort kernel;
  for (const TCase& c : Cases()) {
    // Here the range includes the whole frame as well as length 0, so the empty frame must also
    // land in exactly one socket.
    for (size_t n = 0; n <= c.Frame.size(); ++n) {
      const auto [control, bulk] = kernel.Sort(c.Frame.data(), n);
      ASSERT_NE(control, bulk) << c.Name << " cut to " << n;
      ASSERT_EQ(control, IsControlFrame(c.Frame.data(), uint32_t(n))) << c.Name << " cut to " << n;
    }
  }
}

// Every Ethernet frame of the shared captures, whole: the kernel's sort and the host's test agree.
TEST(ControlFrames, RealCapturesAreSortedAsTheHostSortsThem) {
  const std::filesystem::path dir = std::filesystem::path(LM_TESTDATA_DIR) / "ndpi" / "pcap";
  if (!std::filesystem::is_directory(dir)) GTEST_SKIP() << dir << " is absent";
  TKernelSort kernel;
  size_t frames = 0, control = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(entry.path().c_str(), err);
    // Files that libpcap cannot open are passed over, as are captures with another link type,
    // because both sorts expect an Ethernet header.
    if (!p) continue;
    if (pcap_datalink(p) == DLT_EN10MB) {
      pcap_pkthdr* h;
      const u_char* data;
      while (pcap_next_ex(p, &h, &data) == 1) {
        // Frames that the capture itself cut short are left out, and the limit keeps each one well
        // inside the 4096-byte receive buffer of Sort.
        if (h->caplen != h->len || h->caplen > 2048) continue;
        const bool host = IsControlFrame(data, h->caplen);
        const auto [inControl, inBulk] = kernel.Sort(data, h->caplen);
        ASSERT_NE(inControl, inBulk) << entry.path() << " frame " << frames;
        ASSERT_EQ(inControl, host) << entry.path() << " frame " << frames;
        ++frames;
        control += host;
      }
    }
    pcap_close(p);
  }
  // The lower bounds keep the test from passing when hardly anything was compared, for instance
  // because no capture could be opened.
  EXPECT_GT(frames, 10000u);
  EXPECT_GT(control, 100u);
}

}  // namespace
