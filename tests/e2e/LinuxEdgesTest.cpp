// The Linux edges of the driver host, each on its own, in two namespaces joined by a veth
// pair: the packet socket, the TAP device, offload switching, the link watch and the
// adapters' internal names.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <regex>
#include <set>
#include <thread>

#include "LinkWatch.h"
#include "Netlink.h"
#include "Netns.h"
#include "Offloads.h"
#include "PacketSocket.h"
#include "TapDevice.h"

namespace {

using TBytes = std::vector<uint8_t>;
constexpr uint16_t kTestType = 0x88B5;  // local experimental EtherType

// Each test gets a fresh namespace pair. The test thread works inside A, and whatever must happen
// at B's end goes through Ns->InB. Frame, SendFromB and Collect fit together: numbered frames go
// in at B, and the same byte vectors are expected out at A.
class LinuxEdges : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here also skips the test body, but TearDown still runs, with Ns null, which reset()
    // accepts.
    if (const std::string why = NamespacesUnavailable(); !why.empty()) GTEST_SKIP() << why;
    Ns = std::make_unique<TNamespacePair>();
    Ns->EnterA();
    // These are snapshots from set-up. Tests that look at changing state such as carrier or
    // promiscuity must query the link again.
    A = *QueryLink("vetha");
    Ns->InB([&] { B = *QueryLink("vethb"); });
  }
  void TearDown() override { Ns.reset(); }

  // A test frame from B to A: an optional tag (TPID, TCI), then kTestType and a numbered
  // payload, length bytes in all.
  TBytes Frame(uint32_t length, uint32_t number, uint16_t tpid = 0, uint16_t tci = 0) const {
    // Length counts the headers too and is not checked: an untagged frame needs at least 18 bytes
    // (12 + 2 + 4), a tagged one 22.
    TBytes f(length, 0);
    std::memcpy(f.data(), A.Address, 6);
    std::memcpy(f.data() + 6, B.Address, 6);
    size_t at = 12;
    if (tpid) {
      f[at++] = uint8_t(tpid >> 8), f[at++] = uint8_t(tpid), f[at++] = uint8_t(tci >> 8), f[at++] = uint8_t(tci);
    }
    f[at++] = kTestType >> 8, f[at++] = kTestType & 0xFF;
    f[at++] = uint8_t(number >> 24), f[at++] = uint8_t(number >> 16), f[at++] = uint8_t(number >> 8),
    f[at++] = uint8_t(number);
    // The filler depends on both position and number, so comparing whole frames exposes shifted,
    // truncated or mixed-up payloads. Byte 18 of frame 1 is 18 * 7 + 1 = 127.
    for (; at < length; ++at) f[at] = uint8_t(at * 7 + number);
    return f;
  }

  static bool IsTestFrame(const TBytes& f) {
    // Looks for the type at offsets 12, 16 and 20, so up to two tags are stepped over. With 0x8100
    // at 12, the next look is at 16, behind the 4-byte tag. Any other type ends the search, which
    // leaves out the stack's own traffic.
    for (size_t at = 12; at + 2 <= f.size() && at <= 20; at += 4) {
      const uint16_t type = uint16_t(f[at] << 8 | f[at + 1]);
      if (type == kTestType) return true;
      if (type != 0x8100 && type != 0x88A8) return false;
    }
    return false;
  }

  // Sends the frames from B's end of the pair.
  void SendFromB(const std::vector<TBytes>& frames) {
    Ns->InB([&] {
      // A socket belongs to the namespace it is created in, so it has to be opened inside InB.
      TPacketSocket s;
      s.Open(B.Index);
      // The references point into the caller's frames, which must stay unchanged until Send
      // returns.
      std::vector<TFrameRef> refs;
      for (const auto& f : frames) refs.push_back({f.data(), uint32_t(f.size())});
      EXPECT_EQ(s.Send(refs.data(), unsigned(refs.size())), refs.size());
    });
  }

  // Test frames that a socket receives until count arrived or a second passed.
  static std::vector<TBytes> Collect(TPacketSocket& s, size_t count) {
    std::vector<TBytes> got;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    // The short poll lets the deadline be checked about every 50 ms. At the deadline the result
    // may hold fewer frames than count, and a batch may bring more. When nothing is expected, the
    // call lasts the full second.
    while (got.size() < count && std::chrono::steady_clock::now() < until) {
      pollfd p{s.Handle(), POLLIN, 0};
      poll(&p, 1, 50);
      s.Receive(
          [](void* ctx, const uint8_t* frame, uint32_t length) {
            TBytes f(frame, frame + length);
            if (IsTestFrame(f)) static_cast<std::vector<TBytes>*>(ctx)->push_back(std::move(f));
          },
          &got);
    }
    return got;
  }

  std::unique_ptr<TNamespacePair> Ns;
  TLinkInfo A, B;
};

// Split, the packet socket keeps control frames in a buffer of their own: a flood of bulk
// frames that overflows its buffer delays and drops none of them.
TEST_F(LinuxEdges, ASplitPacketSocketKeepsControlFramesApartFromTheFlood) {
  TPacketSocket s;
  // The flood is 2000 * 1514 bytes, about 3 MB, against a buffer of 256 KiB, and nothing is read
  // until all of it has been sent.
  s.Open(A.Index, 256 << 10, true);
  ASSERT_EQ(s.Sources(), 2u);
  std::vector<TBytes> frames, arps;
  for (uint32_t i = 0; i < 2000; ++i) {
    frames.push_back(Frame(1514, i));
    // Picks i = 50, 150, ... 1950, so 20 control frames are spread through the flood rather than
    // sent before it.
    if (i % 100 == 50) {
      TBytes arp = Frame(60, i);
      // Turns the test frame into ARP by its EtherType alone. The number in its payload stays, so
      // each one can be told apart and their order checked.
      arp[12] = 0x08, arp[13] = 0x06;
      frames.push_back(arp);
      arps.push_back(arp);
    }
  }
  SendFromB(frames);
  std::vector<TBytes> control, bulk;
  auto take = [](void* ctx, const uint8_t* frame, uint32_t length) {
    static_cast<std::vector<TBytes>*>(ctx)->emplace_back(frame, frame + length);
  };
  // Source 0 is the control buffer and source 1 the bulk one. Each is read until Receive returns
  // 0.
  while (s.Receive(0, take, &control) != 0) {
  }
  while (s.Receive(1, take, &bulk) != 0) {
  }
  // The stack's own control frames (neighbour solicitations of address set-up) aside.
  std::erase_if(control, [&](const TBytes& f) { return std::find(arps.begin(), arps.end(), f) == arps.end(); });
  EXPECT_EQ(control, arps);
  const size_t flood = size_t(std::count_if(bulk.begin(), bulk.end(), IsTestFrame));  // the stack's own frames aside
  EXPECT_GT(flood, 0u);
  // Fewer than 2000 proves that the bulk buffer did overflow; without that the control result
  // would show nothing.
  EXPECT_LT(flood, 2000u);
  EXPECT_EQ(s.TakeKernelDrops(true), 0u);
  // At least, not exactly, because frames of the stack may be dropped as well. If 300 flood frames
  // arrive, 1700 or more drops must be counted.
  EXPECT_GE(s.TakeKernelDrops(false), 2000u - flood);
}

TEST_F(LinuxEdges, PacketSocketReceivesBatchesInOrderAndNeverItsOwnFrames) {
  TPacketSocket s;
  s.Open(A.Index);
  std::vector<TBytes> frames;
  // Short and full-size frames alternate, 60 bytes for even numbers and 1514 for odd, so a length
  // carried over from a neighbouring frame in a batch would show.
  for (uint32_t i = 0; i < 300; ++i) frames.push_back(Frame(i % 2 ? 1514 : 60, i));
  SendFromB(frames);
  EXPECT_EQ(Collect(s, frames.size()), frames);

  // What A sends reaches B and does not come back in at A.
  TBytes out = Frame(100, 7);
  // Frame() addresses A from B; exchanging the two addresses makes it a frame from A to B.
  std::swap_ranges(out.begin(), out.begin() + 6, out.begin() + 6);
  TPacketSocket b;
  // Must be open before the send, or the frame would pass unseen. The socket stays in B's
  // namespace even though it is read from A.
  Ns->InB([&] { b.Open(B.Index); });
  const TFrameRef ref{out.data(), uint32_t(out.size())};
  EXPECT_EQ(s.Send(&ref, 1), 1u);
  EXPECT_EQ(Collect(b, 1), std::vector<TBytes>{out});
  // Linux also shows outgoing frames to packet sockets, so the socket has to keep its own out.
  // This check waits the full second.
  EXPECT_TRUE(Collect(s, 1).empty());
}

TEST_F(LinuxEdges, VlanTagsTakenOutByTheKernelArePutBack) {
  TPacketSocket s;
  s.Open(A.Index);
  // The tags differ in TPID, priority and VLAN: 0x2005 is priority 1, VLAN 5, and 0xE00A is
  // priority 7, VLAN 10. The untagged last frame must not inherit a tag from the one before it.
  const std::vector<TBytes> frames = {Frame(64, 1, 0x8100, 0x2005), Frame(1514, 2, 0x8100, 0xE00A),
                                      Frame(200, 3, 0x88A8, 0x0123), Frame(80, 4)};
  SendFromB(frames);
  EXPECT_EQ(Collect(s, frames.size()), frames);
}

// The UDP checksum of an IPv4 or IPv6 frame is right.
bool UdpChecksumRight(const TBytes& f) {
  if (f.size() < 14) return false;
  const uint16_t type = uint16_t(f[12] << 8 | f[13]);
  uint64_t sum = 0;
  auto add = [&](size_t from, size_t n) {
    // Adds big-endian 16-bit words. An odd last byte counts as the high half of a word padded with
    // zero.
    for (size_t i = 0; i < n; i += 2) sum += uint32_t(f[from + i]) << 8 | (i + 1 < n ? f[from + i + 1] : 0);
  };
  size_t udp;
  if (type == 0x0800 && f.size() >= 34 && f[23] == 17) {
    // The low four bits give the header length in 32-bit words: 0x45 means 5 * 4 = 20 bytes, so
    // UDP starts at 34.
    udp = 14 + (f[14] & 0x0F) * 4u;
    // The IPv4 source and destination addresses, the first part of the pseudo-header.
    add(26, 8);
  } else if (type == 0x86DD && f.size() >= 62 && f[20] == 17) {
    udp = 54;
    add(22, 32);
  } else {
    return false;
  }
  // Runs to the end of the frame instead of using the UDP length field, so the frame must carry no
  // padding. One byte of payload over IPv4 makes a frame of 43 bytes and a length of 9.
  const size_t len = f.size() - udp;
  sum += 17 + len;
  add(udp, len);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  // The checksum field itself was added in, so a right checksum folds to all ones.
  return sum == 0xFFFF;
}

TEST_F(LinuxEdges, ChecksumsLeftToTheCardByAVirtualPeerAreFilledIn) {
  TPacketSocket s;
  s.Open(A.Index);
  std::vector<TBytes> got;
  for (const char* to : {"10.201.0.1", "fd00:201::1"}) {
    const bool v6 = std::strchr(to, ':') != nullptr;
    // Several sizes, odd ones among them; B's end leaves its checksums to the card.
    Ns->InB([&] {
      const int u = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_storage ss{};
      socklen_t sl;
      if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6, a->sin6_port = htons(9), inet_pton(AF_INET6, to, &a->sin6_addr);
        sl = sizeof *a;
      } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET, a->sin_port = htons(9), inet_pton(AF_INET, to, &a->sin_addr);
        sl = sizeof *a;
      }
      // Five sizes for each of two address families give the ten frames waited for below. They
      // queue in the socket until the loop reads them.
      for (size_t n : {1, 2, 17, 600, 1001}) {
        std::vector<char> payload(n, char(n));
        for (int tries = 0; tries < 20; ++tries, usleep(50000))  // the first may wait for ARP or ND
          if (sendto(u, payload.data(), n, 0, reinterpret_cast<sockaddr*>(&ss), sl) == ssize_t(n)) break;
      }
      close(u);
    });
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (got.size() < 10 && std::chrono::steady_clock::now() < until) {
    pollfd p{s.Handle(), POLLIN, 0};
    poll(&p, 1, 50);
    s.Receive(
        [](void* ctx, const uint8_t* frame, uint32_t length) {
          const TBytes f(frame, frame + length);
          const uint16_t type = uint16_t(f[12] << 8 | f[13]);
          // Leaves out ARP and neighbour discovery, which share the link with the datagrams.
          const bool udp = (type == 0x0800 && f[23] == 17) || (type == 0x86DD && f[20] == 17);
          if (udp) static_cast<std::vector<TBytes>*>(ctx)->push_back(f);
        },
        &got);
  }
  ASSERT_GE(got.size(), 10u);
  for (const auto& f : got) EXPECT_TRUE(UdpChecksumRight(f)) << "frame of " << f.size() << " bytes";
  EXPECT_EQ(s.Received().Errors, 0u);
}

TEST_F(LinuxEdges, FramesLongerThan1514AreCountedAndDropped) {
  // Both ends need the larger MTU, or the long frames would be refused or dropped on the link
  // before the socket could count them.
  ASSERT_EQ(Sh("ip -n " + Ns->A() + " link set vetha mtu 4000"), 0);
  ASSERT_EQ(Sh("ip -n " + Ns->B() + " link set vethb mtu 4000"), 0);
  TPacketSocket s;
  s.Open(A.Index);
  // A tagged frame whose tag the kernel took out counts with its tag back in: 1518 bytes.
  SendFromB({Frame(1515, 1), Frame(3000, 2), Frame(1518, 3, 0x8100, 5), Frame(1514, 4), Frame(1514, 5, 0x8100, 5)});
  EXPECT_EQ(Collect(s, 2), (std::vector<TBytes>{Frame(1514, 4), Frame(1514, 5, 0x8100, 5)}));
  EXPECT_EQ(s.Received().Oversize, 3u);
}

TEST_F(LinuxEdges, SendSkipsFramesTheKernelRefuses) {
  TPacketSocket s;
  s.Open(A.Index);
  const TBytes ok = Frame(100, 1), tooLong = Frame(3000, 2);
  // The MTU is still 1500 here, so the kernel refuses the middle frame. The one behind it must
  // still go out: two sent, one error.
  const TFrameRef refs[] = {{ok.data(), 100}, {tooLong.data(), 3000}, {ok.data(), 100}};
  EXPECT_EQ(s.Send(refs, 3), 2u);
  EXPECT_EQ(s.Sent().Errors, 1u);
}

TEST_F(LinuxEdges, PromiscuousModeIsAMembershipOfTheSocket) {
  auto promisc = [&] { return QueryLink(A.Index)->Promiscuity > 0; };
  EXPECT_FALSE(promisc());
  EXPECT_EQ(CurrentPacketFilter(*QueryLink(A.Index)),
            NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST | NDIS_PACKET_TYPE_BROADCAST);
  {
    TPacketSocket s;
    s.Open(A.Index);
    ASSERT_TRUE(s.SetPacketFilter(NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_PROMISCUOUS));
    EXPECT_TRUE(promisc());
    EXPECT_TRUE(CurrentPacketFilter(*QueryLink(A.Index)) & NDIS_PACKET_TYPE_PROMISCUOUS);
    ASSERT_TRUE(s.SetPacketFilter(NDIS_PACKET_TYPE_DIRECTED));
    EXPECT_FALSE(promisc());
    // Promiscuous again on purpose, so that the socket is closed while it still holds the
    // membership.
    ASSERT_TRUE(s.SetPacketFilter(NDIS_PACKET_TYPE_PROMISCUOUS | NDIS_PACKET_TYPE_ALL_MULTICAST));
    EXPECT_EQ(s.PacketFilter(), NDIS_PACKET_TYPE_PROMISCUOUS | NDIS_PACKET_TYPE_ALL_MULTICAST);
  }
  // A socket that goes away (a crashed host too) leaves no promiscuous interface behind.
  EXPECT_FALSE(promisc());
}

TEST_F(LinuxEdges, InterfaceFactsComeFromTheKernel) {
  EXPECT_EQ(QueryLink(A.Index)->Name, "vetha");
  EXPECT_EQ(A.MTU, 1500u);
  EXPECT_TRUE(A.IsEthernet());
  EXPECT_TRUE(A.Carrier);
  EXPECT_FALSE(QueryLink("nosuchif0").has_value());
  // Longer than the 15 characters Linux allows in an interface name: this has to give no result,
  // not a match on a shortened name.
  EXPECT_FALSE(QueryLink(std::string(40, 'x')).has_value());
  // A veth end loses its carrier when its peer goes down.
  ASSERT_EQ(Sh("ip -n " + Ns->B() + " link set vethb down"), 0);
  EXPECT_FALSE(QueryLink(A.Index)->Carrier);
}

TEST_F(LinuxEdges, TapDeviceCarriesTheInterfaceAddressAndMtu) {
  TTapDevice tap;
  // The kernel replaces %d with a free number, so the real name is read back from the device. The
  // 9000 asked for is expected to end up as 1500, which with the 14-byte Ethernet header makes
  // 1514-byte frames.
  tap.Open("lmtap%d", A.Address, 9000);
  const auto info = QueryLink(tap.Index());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Name, tap.Name());
  EXPECT_TRUE(info->IsTap);
  EXPECT_EQ(0, std::memcmp(info->Address, A.Address, 6));
  EXPECT_EQ(info->MTU, 1500u);
  EXPECT_TRUE(info->Flags & IFF_UP);
  tap.SetCarrier(false);
  EXPECT_FALSE(QueryLink(tap.Index())->Carrier);
  tap.SetCarrier(true);
  EXPECT_TRUE(QueryLink(tap.Index())->Carrier);
  const int index = tap.Index();
  tap.Close();
  EXPECT_FALSE(QueryLink(index));
  // Not a valid interface name: it contains slashes and is 17 characters long.
  EXPECT_THROW(tap.Open("a/b/c/d/e/f/g/h/i", A.Address, 1500), ELinuxError);
}

TEST_F(LinuxEdges, OffloadsGoOffWhileBoundAndComeBackAfter) {
  const auto before = TOffloadSwitch::ActiveOffloads("vetha");
  // Makes sure there is something to switch off; with no offload active the checks below would
  // pass without proving anything.
  ASSERT_NE(std::find(before.begin(), before.end(), "tx-checksum-ip-generic"), before.end());
  {
    TOffloadSwitch sw;
    sw.Disable("vetha");
    EXPECT_TRUE(sw.StillOn().empty());
    EXPECT_TRUE(TOffloadSwitch::ActiveOffloads("vetha").empty());
    sw.Restore();
    EXPECT_EQ(TOffloadSwitch::ActiveOffloads("vetha"), before);
    // Switched off once more after Restore, so that the destructor has work of its own to do.
    sw.Disable("vetha");
  }
  // The destructor restores too.
  EXPECT_EQ(TOffloadSwitch::ActiveOffloads("vetha"), before);
  TOffloadSwitch sw;
  EXPECT_THROW(sw.Disable("nosuchif0"), ELinuxError);
}

TEST_F(LinuxEdges, LinkWatchReportsInterfacesComingAndGoingCarrierMtuAndConfiguration) {
  std::vector<TLinkEvent> events;
  TLinkWatch watch;
  watch.Open([&](const TLinkEvent& e) { events.push_back(e); }, true);
  ASSERT_EQ(events.size(), 2u);  // lo and vetha
  events.clear();
  // Events are delivered by Read on this thread and pile up in the vector, so a predicate sees
  // everything since the clear, not just the latest event.
  auto waitFor = [&](auto pred) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!pred() && std::chrono::steady_clock::now() < until) {
      pollfd p{watch.Handle(), POLLIN, 0};
      poll(&p, 1, 50);
      watch.Read();
    }
    return pred();
  };
  auto seen = [&](TLinkEventKind kind, const std::string& name, bool carrier = false) {
    // The arguments are captured by copy because the returned predicate outlives this call.
    // Carrier is compared for CarrierChanged events only.
    return [&, kind, name, carrier] {
      for (const auto& e : events)
        if (e.Kind == kind && e.Link.Name == name && (kind != TLinkEventKind::CarrierChanged || e.Link.Carrier == carrier))
          return true;
      return false;
    };
  };
  ASSERT_EQ(Sh("ip -n " + Ns->A() + " link add lmw0 type veth peer name lmw1"), 0);
  EXPECT_TRUE(waitFor(seen(TLinkEventKind::Added, "lmw0")));
  EXPECT_TRUE(waitFor(seen(TLinkEventKind::Added, "lmw1")));
  ASSERT_EQ(Sh("ip -n " + Ns->A() + " link set lmw0 up"), 0);
  // A veth has carrier only when both ends are up, so lmw0 gets its carrier from this step.
  ASSERT_EQ(Sh("ip -n " + Ns->A() + " link set lmw1 up"), 0);
  EXPECT_TRUE(waitFor(seen(TLinkEventKind::CarrierChanged, "lmw0", true)));
  ASSERT_EQ(Sh("ip -n " + Ns->B() + " link set vethb down"), 0);
  EXPECT_TRUE(waitFor(seen(TLinkEventKind::CarrierChanged, "vetha", false)));
  ASSERT_EQ(Sh("ip -n " + Ns->A() + " link set lmw0 mtu 1400"), 0);
  EXPECT_TRUE(waitFor([&] {
    return std::any_of(events.begin(), events.end(), [](const TLinkEvent& e) {
      return e.Kind == TLinkEventKind::MTUChanged && e.Link.Name == "lmw0" && e.Link.MTU == 1400;
    });
  }));
  // Address and route changes come with their notifications.
  auto notified = [&](const std::string& name, uint16_t type) {
    // Each message starts with its netlink header, whose type tells an address change from a route
    // change.
    return [&, name, type] {
      for (const auto& e : events)
        if (e.Kind == TLinkEventKind::ConfigChanged && e.Link.Name == name)
          for (const auto& m : e.Messages)
            if (reinterpret_cast<const nlmsghdr*>(m.data())->nlmsg_type == type) return true;
      return false;
    };
  };
  ASSERT_EQ(Sh("ip -n " + Ns->A() + " addr add 10.77.0.1/24 dev lmw0"), 0);
  EXPECT_TRUE(waitFor(notified("lmw0", RTM_NEWADDR)));
  ASSERT_EQ(Sh("ip -n " + Ns->A() + " route add 10.78.0.0/24 dev lmw0"), 0);
  EXPECT_TRUE(waitFor(notified("lmw0", RTM_NEWROUTE)));
  ASSERT_EQ(Sh("ip -n " + Ns->A() + " addr del 10.77.0.1/24 dev lmw0"), 0);
  EXPECT_TRUE(waitFor(notified("lmw0", RTM_DELADDR)));
  // lmw0's address is told for lmw0 alone (lmw1 may meanwhile get its own IPv6 link-local one).
  EXPECT_FALSE([&] {
    for (const auto& e : events)
      if (e.Kind == TLinkEventKind::ConfigChanged && e.Link.Name == "lmw1")
        for (const auto& m : e.Messages) {
          const auto* header = reinterpret_cast<const nlmsghdr*>(m.data());
          if (header->nlmsg_type == RTM_NEWADDR && static_cast<const ifaddrmsg*>(NLMSG_DATA(header))->ifa_family == AF_INET)
            return true;
        }
    return false;
  }());
  // A rename is reported as the old name going and the new one coming.
  ASSERT_EQ(Sh("ip -n " + Ns->A() + " link set lmw0 name lmw9"), 0);
  EXPECT_TRUE(waitFor(seen(TLinkEventKind::Removed, "lmw0")));
  EXPECT_TRUE(waitFor(seen(TLinkEventKind::Added, "lmw9")));
  // Deleting one end of a veth pair removes the other too, so only lo and vetha remain.
  ASSERT_EQ(Sh("ip -n " + Ns->A() + " link del lmw9"), 0);
  EXPECT_TRUE(waitFor(seen(TLinkEventKind::Removed, "lmw1")));
  EXPECT_EQ(watch.Links().size(), 2u);
}

TEST_F(LinuxEdges, LinkWatchLosesNoInterfaceWhenNotificationsOverflow) {
  std::set<std::string> present;
  std::set<std::string> configured;
  TLinkWatch watch;
  watch.Open(
      [&](const TLinkEvent& e) {
        if (e.Kind == TLinkEventKind::Added) present.insert(e.Link.Name);
        if (e.Kind == TLinkEventKind::Removed) present.erase(e.Link.Name);
        if (e.Kind == TLinkEventKind::ConfigChanged) configured.insert(e.Link.Name);
      },
      true);
  // A tiny buffer that forty new interfaces overrun before anything is read.
  int tiny = 1;
  // The kernel raises the size to its own minimum, which is still far too small for the
  // notifications that follow.
  ASSERT_EQ(setsockopt(watch.Handle(), SOL_SOCKET, SO_RCVBUFFORCE, &tiny, sizeof tiny), 0);
  std::string batch;
  for (int i = 0; i < 20; ++i)
    batch += "link add lmo" + std::to_string(i) + "a type veth peer name lmo" + std::to_string(i) + "b\n";
  ASSERT_EQ(Sh("printf '" + batch + "' | ip -n " + Ns->A() + " -batch -"), 0);
  // Takes lmo0b with it, leaving 38 of the 40 new interfaces. Its notification may be lost as
  // well, so the watch must not go on listing the pair.
  ASSERT_EQ(Sh("ip -n " + Ns->A() + " link del lmo0a"), 0);
  // This single Read has to bring the watch up to date in spite of the lost notifications.
  watch.Read();
  EXPECT_EQ(present.size(), 2u + 38u);
  EXPECT_FALSE(present.count("lmo0a"));
  EXPECT_TRUE(present.count("lmo19b"));
  EXPECT_EQ(watch.Links().size(), present.size());
  // Which interfaces' addresses changed is lost with the notifications: each is reported.
  EXPECT_EQ(configured, present);
}

TEST(InternalName, IsAStableDevicePathWithAGuid) {
  const std::string n = InternalName("eth0");
  // The fixed 5 and the 8, 9, A or B are the version and variant digits of a name-based GUID.
  EXPECT_TRUE(std::regex_match(n, std::regex(R"(\\DEVICE\\\{[0-9A-F]{8}-[0-9A-F]{4}-5[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\})")))
      << n;
  // Fixed for ever: adapter IDs stored in databases are hashes of it.
  EXPECT_EQ(n, InternalName("eth0"));
  EXPECT_NE(n, InternalName("eth1"));
  // A trailing space counts: names are not trimmed before they are hashed.
  EXPECT_NE(InternalName("enp3s0"), InternalName("enp3s0 "));
  // 15 characters is the longest interface name; strictly less leaves room for the terminating
  // zero.
  EXPECT_LT(InternalName(std::string(15, 'z')).size(), size_t(ADAPTER_NAME_SIZE));
}

TEST_F(LinuxEdges, InternalNameLeadsBackToItsInterface) {
  // A hash cannot be turned back into a name, so the answer depends on the interfaces of the
  // current namespace. No match gives an empty string.
  EXPECT_EQ(InterfaceOfInternalName(InternalName("vetha")), "vetha");
  EXPECT_EQ(InterfaceOfInternalName(InternalName("vethb")), "");  // in the other namespace
}

}  // namespace
