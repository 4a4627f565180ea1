/*
 * Checks which Ethernet frames count as control traffic and how a bounded queue favours them over
 * bulk. One list of sample frames serves both the classification test and the test that cuts each
 * frame at every length. The queue tests write a running number into each frame, so the popped
 * numbers show order and loss. A reader takes the size, looks at the frames by position and only
 * then pops them; the last test does this on one thread while another pushes.
 */
#include "FrameQueue.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "FilterFrames.h"

namespace {

using filtertest::TIpFrame;
using TBytes = std::vector<uint8_t>;

// The combined values add ACK (0x10): 0x18 is PSH 0x08 with ACK, 0x12 is SYN 0x02 with ACK.
constexpr uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH_ACK = 0x18, SYN_ACK = 0x12;

// 14 bytes of Ethernet header and 28 of ARP, with EtherType 0x0806 at offset 12. The other fields
// stay zero apart from the first destination byte.
TBytes Arp() {
  TBytes f(42, 0);
  f[0] = 0xFF, f[12] = 0x08, f[13] = 0x06;
  return f;
}

// The frame with tags inserted after the source address (TPID 0x8100 or 0x88A8).
TBytes Tagged(TBytes f, std::initializer_list<uint16_t> tpids) {
  TBytes tags;
  // Four bytes a tag: the TPID in network order, then VLAN 5. The first TPID listed ends up
  // outermost, and the original EtherType moves behind the last tag.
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

// Some cases mark limits. Two VLAN tags are looked through, but a third makes the frame bulk. With
// Ihl(6) the TCP header is sought 24 bytes into the packet, where this SYN is not found. A first
// fragment still holds its TCP flags and is judged by them; a later one is bulk.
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

TEST(FrameQueueTest, ControlFramesAreArpTcpConnectionControlIcmpErrorsAndNeighbourDiscovery) {
  for (const TCase& c : Cases()) EXPECT_EQ(Control(c.Frame), c.Control) << c.Name;
}

TEST(FrameQueueTest, CutFramesAreReadWithinTheirLength) {
  // Each frame cut at every length into a buffer of exactly that size: the sanitizers see any
  // read past it. Cut short of the field that decides, an IP frame counts as bulk.
  for (const TCase& c : Cases()) {
    for (size_t n = 0; n < c.Frame.size(); ++n) {
      // Length 0 still gets a one-byte buffer, so the pointer is a real one; the null pointer with
      // length 0 has its own check below.
      std::unique_ptr<uint8_t[]> cut(new uint8_t[n ? n : 1]);
      std::memcpy(cut.get(), c.Frame.data(), n);
      const bool control = IsControlFrame(cut.get(), uint32_t(n));
      // Checked in one direction only: a cut may turn a control frame into bulk, but must not turn
      // a bulk frame into control.
      if (control) {
        EXPECT_TRUE(c.Control) << c.Name << " cut to " << n;
      }
    }
  }
  EXPECT_FALSE(IsControlFrame(nullptr, 0));
  // A TCP header cut before its flags.
  TBytes syn = TIpFrame::Ipv4("10.0.0.1", "10.0.0.2", 6).TcpFlags(SYN).Bytes();
  // The flags are byte 13 of the TCP header, counted from 0. With 13 bytes of it they are missing,
  // with 14 they are the last byte present.
  EXPECT_FALSE(IsControlFrame(syn.data(), 14 + 20 + 13));
  EXPECT_TRUE(IsControlFrame(syn.data(), 14 + 20 + 14));
}

// Frames numbered in their last four bytes: a UDP frame (bulk) or a TCP SYN (control).
TBytes Numbered(uint32_t n, bool control) {
  TBytes f = control ? TIpFrame::Ipv4("10.0.0.1", "10.0.0.2", 6).TcpFlags(SYN).Bytes()
                     : TIpFrame::Ipv4("10.0.0.1", "10.0.0.2", 17).Bytes();
  // Appended behind the finished packet in big-endian order, so the headers that decide between
  // control and bulk stay as they were.
  f.insert(f.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
  return f;
}

// Needs at least four bytes; the frames made by Numbered have them.
uint32_t NumberOf(const uint8_t* f, uint32_t length) {
  return uint32_t(f[length - 4]) << 24 | uint32_t(f[length - 3]) << 16 | uint32_t(f[length - 2]) << 8 | f[length - 1];
}

// Leaves out the third argument, so the policy that holds bulk to BulkLimit applies. Passing false
// there turns it off.
bool Push(TFrameQueue& q, const TBytes& f) { return q.Push(f.data(), uint32_t(f.size())); }

std::vector<uint32_t> PopAll(TFrameQueue& q) {
  std::vector<uint32_t> numbers;
  // Taken once, so frames pushed during the loop stay for the next call. The pop comes last
  // because it gives the slots back to the writer, which may then overwrite them.
  const unsigned n = q.Size();
  for (unsigned i = 0; i < n; ++i) {
    uint32_t length;
    const uint8_t* f = q.Frame(i, length);
    numbers.push_back(NumberOf(f, length));
  }
  q.Pop(n);
  return numbers;
}

TEST(FrameQueueTest, OverTheLimitBulkIsDroppedControlKeptInOrder) {
  TFrameQueue q;
  uint32_t n = 0;
  std::vector<uint32_t> expected;
  for (; n < TFrameQueue::BulkLimit; ++n) {
    ASSERT_TRUE(Push(q, Numbered(n, false)));
    expected.push_back(n);
  }
  // Past the limit, bulk and control alternate: only control is taken.
  for (unsigned i = 0; i < 100; ++i, ++n) {
    const bool control = i % 2 == 1;
    // Odd rounds are control and are taken, even rounds are bulk and are refused: 50 of each in
    // 100.
    EXPECT_EQ(Push(q, Numbered(n, control)), control) << i;
    if (control) expected.push_back(n);
  }
  EXPECT_EQ(q.DroppedBulk(), 50u);
  EXPECT_EQ(q.DroppedControl(), 0u);
  // Control fills the rest of the room; beyond it control too is dropped.
  while (q.Size() < TFrameQueue::Capacity) {
    ASSERT_TRUE(Push(q, Numbered(n, true)));
    expected.push_back(n++);
  }
  // With every slot taken, one control and one bulk frame are refused, which brings the counts to
  // 1 and 51.
  EXPECT_FALSE(Push(q, Numbered(n++, true)));
  EXPECT_FALSE(Push(q, Numbered(n++, false)));
  EXPECT_EQ(q.DroppedControl(), 1u);
  EXPECT_EQ(q.DroppedBulk(), 51u);
  EXPECT_EQ(PopAll(q), expected);
  // Emptied, the queue takes bulk again, and keeps counting across the wrap of its slots.
  EXPECT_TRUE(Push(q, Numbered(n, false)));
  EXPECT_EQ(PopAll(q), std::vector<uint32_t>{n});
}

TEST(FrameQueueTest, WithoutThePolicyOnlyAFullQueueDrops) {
  TFrameQueue q;
  std::vector<uint32_t> expected;
  for (uint32_t n = 0; n < TFrameQueue::Capacity; ++n) {
    const TBytes f = Numbered(n, false);
    // With the policy off, bulk may fill every slot up to Capacity and not just BulkLimit. Refused
    // frames are still counted by kind.
    ASSERT_TRUE(q.Push(f.data(), uint32_t(f.size()), false)) << n;
    expected.push_back(n);
  }
  const TBytes bulk = Numbered(7777, false), control = Numbered(8888, true);
  EXPECT_FALSE(q.Push(bulk.data(), uint32_t(bulk.size()), false));
  EXPECT_FALSE(q.Push(control.data(), uint32_t(control.size()), false));
  EXPECT_EQ(q.DroppedBulk(), 1u);
  EXPECT_EQ(q.DroppedControl(), 1u);
  EXPECT_EQ(PopAll(q), expected);
}

TEST(FrameQueueTest, FramesLongerThanARecordAreRefused) {
  TFrameQueue q;
  TBytes big(MAX_ETHER_FRAME + 1, 0);
  EXPECT_FALSE(Push(q, big));
  // The limit itself is included: MAX_ETHER_FRAME bytes fit, one more is refused.
  big.resize(MAX_ETHER_FRAME);
  EXPECT_TRUE(Push(q, big));
  uint32_t length;
  q.Frame(0, length);
  EXPECT_EQ(length, uint32_t(MAX_ETHER_FRAME));
}

TEST(FrameQueueTest, OneReaderOneWriterKeepOrderAndLoseNothingUncounted) {
  TFrameQueue q;
  constexpr uint32_t N = 200000;
  std::atomic<bool> done{false};
  std::vector<uint32_t> seen;
  std::thread consumer([&] {
    for (;;) {
      // Must be read before the queue is emptied. Read afterwards, frames pushed between an empty
      // pop and the flag would be left behind, and the sum below would not add up.
      const bool last = done.load();
      const std::vector<uint32_t> got = PopAll(q);
      seen.insert(seen.end(), got.begin(), got.end());
      if (last && got.empty()) return;
    }
  });
  uint32_t taken = 0;
  // Every seventh frame is control. How many are refused depends on the timing of the two threads,
  // so only the totals are checked.
  for (uint32_t n = 0; n < N; ++n) taken += Push(q, Numbered(n, n % 7 == 0)) ? 1 : 0;
  done = true;
  consumer.join();
  // Reading the vector here needs the join above, since the consumer thread fills it without a
  // lock.
  ASSERT_EQ(seen.size(), taken);
  EXPECT_EQ(taken + q.DroppedBulk() + q.DroppedControl(), N);
  // Strictly rising numbers rule out both reordering and a frame delivered twice, while gaps from
  // refused frames are allowed.
  for (size_t i = 1; i < seen.size(); ++i) ASSERT_LT(seen[i - 1], seen[i]) << i;
}

}  // namespace
