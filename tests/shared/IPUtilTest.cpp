/*
 * Checks address helpers by turning text into IPv4, IPv6 and hardware addresses and comparing what
 * comes back as text, raw bytes, integer keys or socket structures. The tests share no state: each
 * builds its own values, mostly from tables of input and expected output. Failing input matters as
 * much as good input, since the out parameters are checked after a failed parse too. The last two
 * tests depend on the host: one uses its name lookup and neighbour cache, the other needs the
 * right to create a network namespace and is skipped without it.
 */
#include "IPUtil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <thread>
#include <cstring>
#include <cstdlib>
#include <cerrno>
#include <sched.h>

#include "SysUtils.h"

namespace {

std::string V6(const std::string& text) { return IPv6ToStr(IPv6FromStr(text)); }

// Dumps the whole object, not just the address part, so stray bytes anywhere in it show up in a
// comparison.
std::string Bytes(const TIPAddr& a) {
  std::string s;
  for (size_t i = 0; i < sizeof a; ++i) s += Format("%.2x", reinterpret_cast<const uint8_t*>(&a)[i]);
  return s;
}

}  // namespace

TEST(IPUtil, IPv4Text) {
  struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"10.1", "10.0.0.1"},  // two-part form
      {"192.168.0.1", "192.168.0.1"},
      {"0x7f.1", "127.0.0.1"},
      {"010.0.0.1", "8.0.0.1"},  // octal
      {"1.2.3.x", "255.255.255.255"},
      {"255.255.255.255", "255.255.255.255"},
  };
  // Dotted text that does not parse raises nothing: 1.2.3.x gives the same value as the real text
  // 255.255.255.255.
  for (const auto& c : cases) {
    TIPAddr a = StrToIPAddr(c.text);
    EXPECT_EQ(a.Ver, TAddrType::atIPv4) << c.text;
    EXPECT_EQ(IPAddrToStr(a), c.shown) << c.text;
  }
  // Twenty bytes: four zeros, the address in network order (0A 00 00 01), then twelve unused bytes
  // that must be zero.
  EXPECT_EQ(Bytes(StrToIPAddr("10.0.0.1")), "000000000A000001000000000000000000000000");
}

TEST(IPUtil, UnrecognisedTextRaises) {
  try {
    StrToIPAddr("localhost");
    // Reached only when nothing was thrown.
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Unrecoginised IP address format (localhost)");
  }
  EXPECT_THROW(StrToIPAddr(""), EConvertError);
}

TEST(IPUtil, IPv6Parse) {
  struct {
    const char* text;
    bool ok;
    const char* shown;
  } cases[] = {
      {"::1", true, "::1"},
      {":1", true, "::1"},
      {"fe80:", true, "fe80::"},
      {"fe80::", true, "fe80::"},
      {"fc00:", true, "fc00::"},
      {"1:2:3", true, "1:2:3::"},
      {"1::2::3", true, "1::3"},
      {"1:2:3:4:5:6:7::", true, "1:2:3:4:5:6:7::"},
      {"1:2:3:4:5:6:7:8", true, "1:2:3:4:5:6:7:8"},
      {"12345::", true, "2345::"},  // low 16 bits of a long group
      {"FE80::ABCD", true, "fe80::abcd"},
      {"  fe80 :: 1  ", true, "fe80::1"},  // blanks around the text and the colons
      {"", false, "::"},
      {"   ", false, "::"},
      {"1:2:3:4:5:6:7:8:9", false, "::"},
      {"::ffff:1.2.3.4", false, "::"},
      {"1:2:zz::", false, "1:2::"},  // the groups before the failure stay
      {"123456789::", false, "::"},  // more than 32 bits
  };
  for (const auto& c : cases) {
    // Left uninitialised on purpose of the check: the expected "::" on failing rows holds only if
    // StrToIPv6 writes all sixteen bytes itself.
    TIn6_addr a;
    EXPECT_EQ(StrToIPv6(c.text, a), c.ok) << c.text;
    EXPECT_EQ(IPv6ToStr(a), c.shown) << c.text;
  }
  // Text that StrToIPv6 rejects does not raise here, unlike "localhost"; it yields the all-zero
  // IPv6 address.
  TIPAddr mapped = StrToIPAddr("::ffff:1.2.3.4");
  EXPECT_EQ(mapped.Ver, TAddrType::atIPv6);
  EXPECT_TRUE(IsZeroIPAddr(mapped));
}

TEST(IPUtil, IPv6Format) {
  EXPECT_EQ(V6("0:0:0:0:0:0:0:0"), "::");
  EXPECT_EQ(V6("0:0:0:0:0:0:0:1"), "::1");
  EXPECT_EQ(V6("fe80:0:0:0:1:0:0:1"), "fe80::1:0:0:1");
  EXPECT_EQ(V6("1:0:0:1:0:0:0:1"), "1:0:0:1::1");      // the longer run wins
  EXPECT_EQ(V6("1:0:0:1:0:0:1:1"), "1::1:0:0:1:1");    // the first of two equal runs
  EXPECT_EQ(V6("1:2:3:4:5:6:7:0"), "1:2:3:4:5:6:7::");  // a single zero group counts
  EXPECT_EQ(V6("0:2:3:4:5:6:7:8"), "::2:3:4:5:6:7:8");
  // The four trailing zero groups beat the single one at the third place, which is written out as
  // 0.
  EXPECT_EQ(V6("2001:db8:0:1:0:0:0:0"), "2001:db8:0:1::");
}

TEST(IPUtil, IPv6FormattedTextReadsBack) {
  // Every pattern of zero and nonzero groups.
  for (int mask = 0; mask < 256; ++mask) {
    TIn6_addr a{};
    // Bit g of mask makes group g nonzero, with a value that tells its position: mask 5 gives
    // 1ab:0:3ab::, so a group read back into the wrong place is caught.
    for (int g = 0; g < 8; ++g)
      if (mask & (1 << g)) a.s6_bytes[2 * g] = static_cast<uint8_t>(g + 1), a.s6_bytes[2 * g + 1] = 0xab;
    TIn6_addr back;
    ASSERT_TRUE(StrToIPv6(IPv6ToStr(a), back)) << IPv6ToStr(a);
    EXPECT_EQ(std::memcmp(&a, &back, 16), 0) << IPv6ToStr(a);
  }
}

TEST(IPUtil, CompareAndRange) {
  TIPAddr a = StrToIPAddr("10.0.0.5"), lo = StrToIPAddr("10.0.0.1"), hi = StrToIPAddr("10.0.1.0");
  EXPECT_TRUE(IPAddrInRange(a, lo, hi));
  EXPECT_TRUE(IPAddrInRange(lo, lo, hi));
  EXPECT_TRUE(IPAddrInRange(hi, lo, hi));
  EXPECT_FALSE(IPAddrInRange(StrToIPAddr("10.0.1.1"), lo, hi));
  EXPECT_FALSE(IPAddrInRange(a, hi, lo));  // reversed bounds hold nothing
  EXPECT_TRUE(IPAddrInRange(StrToIPAddr("9.255.255.255"), StrToIPAddr("9.0.0.0"), StrToIPAddr("10.0.0.0")));
  EXPECT_FALSE(IPAddrInRange(a, StrToIPAddr("::"), StrToIPAddr("ffff::")));
  EXPECT_TRUE(IPAddrInRange(StrToIPAddr("fe80::1"), StrToIPAddr("fe80::"),
                            StrToIPAddr("febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff")));
  EXPECT_FALSE(IPAddrInRange(StrToIPAddr("fec0::"), StrToIPAddr("fe80::"),
                             StrToIPAddr("febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff")));
  // The low 64 bits count only when the high 64 bits are equal.
  EXPECT_TRUE(IPAddrInRange(StrToIPAddr("1::ffff"), StrToIPAddr("1::1"), StrToIPAddr("1:0:0:1::")));

  EXPECT_TRUE(IPAddrEquals(StrToIPAddr("10.1"), StrToIPAddr("10.0.0.1")));
  // Both are all zero bytes; only the version tells them apart.
  EXPECT_FALSE(IPAddrEquals(StrToIPAddr("0.0.0.0"), StrToIPAddr("::")));
  // An address of unknown version equals nothing, not even itself, is not zero and has no text.
  TIPAddr odd = a;
  odd.Ver = static_cast<TAddrType>(7);
  EXPECT_FALSE(IPAddrEquals(odd, odd));
  EXPECT_FALSE(IsZeroIPAddr(odd));
  EXPECT_EQ(IPAddrToStr(odd), "");
  EXPECT_TRUE(IsZeroIPAddr(StrToIPAddr("0.0.0.0")));
  EXPECT_TRUE(IsZeroIPAddr(StrToIPAddr("::")));
}

TEST(IPUtil, HardwareAddresses) {
  for (const char* text : {"00-1A-2B-3C-4D-5E", "00:1a:2b:3c:4d:5e", "001A2B3C4D5E"}) {
    THWAddr a;
    ASSERT_TRUE(StrToHWAddr(text, a)) << text;
    EXPECT_EQ(HWAddrToHex(a), "001A2B3C4D5E");
    EXPECT_EQ(HWAddrToStr(a, ':'), "00:1A:2B:3C:4D:5E");
    EXPECT_EQ(HWAddrToStr(a, '-'), "00-1A-2B-3C-4D-5E");
    EXPECT_EQ(HWAddrToStr(a, '.'), "001A2B3C4D5E");
    // The first byte is the most significant of the 48 bits, so keys sort like the hex text.
    EXPECT_EQ(HWAddrToKey(a), 0x001A2B3C4D5Eull);
  }
  THWAddr a;
  EXPECT_FALSE(StrToHWAddr("0:1A:2B:3C:4D:5E", a));
  EXPECT_TRUE(HWAddrEquals(a, ZeroHWAddr));
  EXPECT_FALSE(StrToHWAddr("00:1A:2B:3C:4D:ZZ", a));
  EXPECT_EQ(HWAddrToHex(a), "001A2B3C4D00");  // the bytes before the failure stay
  EXPECT_EQ(HWAddrToKey(HWAddrFromStr("FF:FF:FF:FF:FF:FF")), 0xFFFFFFFFFFFFull);
  EXPECT_EQ(HWAddrToKey(HWAddrFromStr("01:02:03:04:05:06")), 0x010203040506ull);
  // The index counts from zero in text order, so 5 is the last byte.
  EXPECT_EQ(GetHWAddrByte(HWAddrFromStr("01:02:03:04:05:06"), 5), 6);
}

TEST(IPUtil, SwapsAndVlan) {
  EXPECT_EQ(ByteSwap16(0x1234), 0x3412);
  EXPECT_EQ(ByteSwap32(0x12345678u), 0x78563412u);
  // Room for a 14-byte Ethernet header and a 4-byte VLAN tag; a tagged frame has 0x8100 at bytes
  // 12 and 13.
  uint8_t eth[18] = {};
  EXPECT_FALSE(IsVLANTagged(eth));
  eth[12] = 0x81, eth[13] = 0x00;
  // Priority 5 sits above the 12-bit VLAN number: 0xA000 + 100 = 0xA064. GetVLANID must mask the
  // upper bits, or it would return 41060.
  uint16_t tci = (5 << 13) | 100;
  eth[14] = static_cast<uint8_t>(tci >> 8), eth[15] = static_cast<uint8_t>(tci);
  EXPECT_TRUE(IsVLANTagged(eth));
  EXPECT_EQ(GetVLANID(eth), 100);
}

TEST(IPUtil, SockInfo) {
  TSockInfo v4(StrToIPAddr("192.168.0.1"), 8701);
  // Stops the test on a wrong size, because the lines below read through the pointer, which is
  // null for an unknown version.
  ASSERT_EQ(v4.SockSize(), 16u);
  auto* in = reinterpret_cast<const sockaddr_in*>(v4.SockAddr());
  EXPECT_EQ(in->sin_family, AF_INET);
  EXPECT_EQ(ntohs(in->sin_port), 8701);
  EXPECT_EQ(in->sin_addr.s_addr, inet_addr("192.168.0.1"));
  TSockInfo v6(StrToIPAddr("::1"), 80);
  EXPECT_EQ(v6.SockSize(), 28u);
  EXPECT_EQ(v6.SockAddr()->sa_family, AF_INET6);
  TIPAddr odd = StrToIPAddr("::1");
  odd.Ver = static_cast<TAddrType>(9);
  TSockInfo none(odd, 1);
  EXPECT_EQ(none.SockSize(), 0u);
  EXPECT_EQ(none.SockAddr(), nullptr);
}

TEST(IPUtil, Lookups) {
  // Loopback always resolves to some name; the numeric text counts as success.
  std::string name;
  EXPECT_TRUE(IPAddrToHostName(StrToIPAddr("127.0.0.1"), name));
  EXPECT_FALSE(name.empty());

  std::string computer = GetLocalComputerName();
  EXPECT_FALSE(computer.empty());
  EXPECT_LE(computer.size(), 15u);

  // No neighbour entry for an address nobody uses; the bytes stay zero.
  THWAddr hw = HWAddrFromStr("01:02:03:04:05:06");
  EXPECT_FALSE(ResolveHWAddr(StrToIPAddr("192.0.2.254"), hw));
  EXPECT_TRUE(HWAddrEquals(hw, ZeroHWAddr));

  TIPAddrList list;
  list.push_back(StrToIPAddr("1.2.3.4"));
  list.GetLocal(true, false);
  for (const TIPAddr& a : list) EXPECT_EQ(a.Ver, TAddrType::atIPv4);
  // With both flags off the list ends up empty, so GetLocal replaces the old content instead of
  // adding to it.
  list.GetLocal(false, false);
  EXPECT_TRUE(list.empty());
}

// The neighbour cache of a namespace of its own, with an entry in each state: every state that
// carries a link-layer address gives the MAC (idle hosts sit in STALE, DELAY or PROBE), the
// others none.
TEST(IPUtil, ResolveHWAddrTakesEveryStateWithALinkLayerAddress) {
  struct {
    const char* address;
    const char* state;
    const char* mac;  // nullptr: not resolved
  } cases[] = {
      {"192.0.2.1", "permanent", "020000000001"}, {"192.0.2.2", "reachable", "020000000002"},
      {"192.0.2.3", "stale", "020000000003"},     {"192.0.2.4", "delay", "020000000004"},
      {"192.0.2.5", "probe", "020000000005"},     {"192.0.2.6", "incomplete", nullptr},
      {"192.0.2.7", "failed", nullptr},           {"2001:db8::3", "stale", "020000000033"},
      {"2001:db8::6", "incomplete", nullptr},
  };
  std::string skipped;
  // unshare moves only the calling thread, so the rest of the test process keeps its own network.
  // The namespace goes away with the thread, taking the links and entries along.
  std::thread inside([&] {
    // Only this thread, and the commands it starts, move to the new namespace.
    if (unshare(CLONE_NEWNET) != 0) {
      skipped = std::string("no network namespace: ") + std::strerror(errno);
      return;
    }
    // Both ends of the veth pair must be up for lmva to have a carrier. The commands are chained
    // with &&, so one failure fails the whole script.
    std::string script = "ip link add lmva type veth peer name lmvb && ip link set lmva up && ip link set lmvb up";
    for (const auto& c : cases) {
      script += std::string(" && ip neigh add ") + c.address + " dev lmva nud " + c.state;
      if (c.mac) script += " lladdr " + HWAddrToStr(HWAddrFromStr(c.mac), ':');
    }
    // The shell is started from this thread and inherits its namespace. A failed ASSERT leaves
    // only the lambda; the test body goes on to join.
    ASSERT_EQ(std::system(script.c_str()), 0) << script;
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.address) + " " + c.state);
      // Starts as a different address, so a lookup that reports success without filling in hw
      // fails the comparison below.
      THWAddr hw = HWAddrFromStr("0A0B0C0D0E0F");
      EXPECT_EQ(ResolveHWAddr(StrToIPAddr(c.address), hw), c.mac != nullptr);
      if (c.mac) {
        EXPECT_EQ(HWAddrToHex(hw), c.mac);
      }
    }
  });
  // The lambda uses cases and skipped by reference, so it must finish before skipped is read or
  // either goes out of scope.
  inside.join();
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}
