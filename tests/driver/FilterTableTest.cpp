/*
 * Checks how packet records are matched against an ordered list of rules, how matches are counted,
 * and what edits, resets and failed allocations do to the list and its caches. The fixture tests
 * load rules, mostly through SetTable, and hand frames built by TIpFrame to the classifier,
 * reading the verdict, the rule index and the stored counters. Two plain tests call the header
 * walker and the table creation without the fixture. The last test takes the same rules through
 * the device's control codes and a fake adapter. The table and caches are reached without a
 * handle, so tests share them and depend on creation and destruction around each one.
 */
#include "FilterTable.h"

#include <gtest/gtest.h>

#include <functional>

#include "DriverHarness.h"
#include "FilterFrames.h"

using namespace filtertest;

namespace {

class FilterTable : public TFilterFixture {};

TEST_F(FilterTable, EmptyTableDecidesNothing) {
  // Starts at 0, a valid position, so that finding none afterwards proves no rule was recorded.
  uint32_t index = 0;
  EXPECT_EQ(Classify(TIpFrame::Ipv4("10.0.0.1", "10.0.0.2", IP_PROTOCOL_TCP), ADAPTER_A, &index), FILTER_NO_DECISION);
  EXPECT_EQ(index, FILTER_INDEX_NONE);
}

TEST_F(FilterTable, AdapterAndDirectionSelectTheRule) {
  // A rule with neither direction bit matches nothing, even when its adapter fits, as the last
  // case shows.
  struct Case {
    uint64_t RuleAdapter;
    uint32_t RuleDirections;
    uint64_t FrameAdapter;
    bool Incoming;
    bool Matches;
  } cases[] = {
      {0, FILTER_DIRECTION_OUT, ADAPTER_B, false, true},        // adapter 0: any
      {ADAPTER_A, FILTER_DIRECTION_OUT, ADAPTER_A, false, true},
      {ADAPTER_A, FILTER_DIRECTION_OUT, ADAPTER_B, false, false},
      {0, FILTER_DIRECTION_OUT, ADAPTER_A, true, false},
      {0, FILTER_DIRECTION_IN, ADAPTER_A, true, true},
      {0, FILTER_DIRECTION_IN, ADAPTER_A, false, false},
      {0, 0, ADAPTER_A, false, false},
  };
  for (const Case& c : cases) {
    FilterRule r = Rule(FILTER_ACTION_DROP);  // ValidLayers 0: every frame of its adapter and direction
    r.AdapterHandle = c.RuleAdapter;
    r.DirectionFlags = c.RuleDirections;
    // Replaces the whole table, so no rule of an earlier case can answer for this one.
    SetTable({r});
    TIpFrame f = TIpFrame::Ipv4("10.0.0.1", "10.0.0.2", IP_PROTOCOL_UDP);
    if (c.Incoming) f.Incoming();
    EXPECT_EQ(Classify(f, c.FrameAdapter), c.Matches ? FILTER_ACTION_DROP : FILTER_NO_DECISION)
        << c.RuleAdapter << " " << c.RuleDirections << " " << c.FrameAdapter << " " << c.Incoming;
  }
}

TEST_F(FilterTable, AddressesByMaskAndInclusiveRange) {
  struct Case {
    bool V6;
    uint32_t Form;
    const char* From;
    const char* To;
    const char* Source;
    bool Matches;
  } cases[] = {
      {false, FILTER_ADDRESS_RANGE, "10.0.0.0", "10.255.255.255", "10.1.2.3", true},
      {false, FILTER_ADDRESS_RANGE, "10.0.0.0", "10.255.255.255", "10.255.255.255", true},
      {false, FILTER_ADDRESS_RANGE, "10.0.0.0", "10.255.255.255", "10.0.0.0", true},
      {false, FILTER_ADDRESS_RANGE, "10.0.0.0", "10.255.255.255", "11.0.0.0", false},
      {false, FILTER_ADDRESS_RANGE, "10.0.0.0", "10.255.255.255", "9.255.255.255", false},
      {false, FILTER_ADDRESS_RANGE, "192.168.0.0", "192.168.255.255", "8.8.8.8", false},
      {false, FILTER_ADDRESS_MASK, "192.168.1.0", "255.255.255.0", "192.168.1.77", true},
      {false, FILTER_ADDRESS_MASK, "192.168.1.0", "255.255.255.0", "192.168.2.1", false},
      {false, FILTER_ADDRESS_MASK, "0.0.0.0", "0.0.0.0", "8.8.8.8", true},
      {false, 7, "1.1.1.1", "1.1.1.1", "8.8.8.8", true},  // any other form is not tested
      {true, FILTER_ADDRESS_RANGE, "2001:db8::5:0", "2001:db8::6:3", "2001:db8::5:ffff", true},
      {true, FILTER_ADDRESS_RANGE, "2001:db8::5:0", "2001:db8::6:3", "2001:db8::6:1", true},
      {true, FILTER_ADDRESS_RANGE, "2001:db8::5:0", "2001:db8::6:3", "2001:db8::6:3", true},
      {true, FILTER_ADDRESS_RANGE, "2001:db8::5:0", "2001:db8::6:3", "2001:db8::6:4", false},
      {true, FILTER_ADDRESS_RANGE, "2001:db8::5:0", "2001:db8::6:3", "2001:db8::4:ffff", false},
      {true, FILTER_ADDRESS_MASK, "fe80::", "ffff:ffff:ffff:ffff::", "fe80::1234:5678", true},
      {true, FILTER_ADDRESS_MASK, "fe80::", "ffff:ffff:ffff:ffff::", "fe81::1", false},
  };
  for (const Case& c : cases) {
    SetTable({c.V6 ? Ipv6Rule(FILTER_ACTION_DROP, c.Form, c.From, c.To) : Ipv4Rule(FILTER_ACTION_DROP, c.Form, c.From, c.To)});
    TIpFrame frame = c.V6 ? TIpFrame::Ipv6(c.Source, "2001:db8::1", IP_PROTOCOL_TCP)
                        : TIpFrame::Ipv4(c.Source, "1.2.3.4", IP_PROTOCOL_UDP);
    EXPECT_EQ(Classify(frame), c.Matches ? FILTER_ACTION_DROP : FILTER_NO_DECISION)
        << c.From << "-" << c.To << " " << c.Source;
    // A frame of the other family never matches.
    TIpFrame other = c.V6 ? TIpFrame::Ipv4("10.1.2.3", "1.2.3.4", IP_PROTOCOL_UDP) : TIpFrame::Ipv6("::1", "::2", IP_PROTOCOL_UDP);
    // This holds even for the rules that accept any IPv4 source, the zero mask and the untested
    // form: the family is a condition of its own.
    EXPECT_EQ(Classify(other), FILTER_NO_DECISION);
  }
  // The destination is tested by its own fields.
  FilterRule r = Rule(FILTER_ACTION_PASS);
  r.ValidLayers = FILTER_LAYER_NETWORK;
  r.NetworkType = FILTER_NETWORK_IPV4;
  r.NetworkValidFields = FILTER_NETWORK_DST_ADDR;
  r.IPv4.DestinationForm = FILTER_ADDRESS_RANGE;
  std::memcpy(r.IPv4.DestinationAddress, Address("172.16.0.0").data(), 4);
  std::memcpy(r.IPv4.DestinationMask, Address("172.31.255.255").data(), 4);
  SetTable({r});
  EXPECT_EQ(Classify(TIpFrame::Ipv4("8.8.8.8", "172.20.1.1", IP_PROTOCOL_UDP)), FILTER_ACTION_PASS);
  EXPECT_EQ(Classify(TIpFrame::Ipv4("172.20.1.1", "8.8.8.8", IP_PROTOCOL_UDP)), FILTER_NO_DECISION);
}

TEST_F(FilterTable, ProtocolIsTheUpperLayerBehindExtensionHeaders) {
  FilterRule v4 = Rule(FILTER_ACTION_PASS);
  v4.ValidLayers = FILTER_LAYER_NETWORK;
  v4.NetworkType = FILTER_NETWORK_IPV4;
  v4.NetworkValidFields = FILTER_NETWORK_PROTOCOL;
  v4.IPv4.Protocol = IP_PROTOCOL_UDP;
  FilterRule v6 = Rule(FILTER_ACTION_DROP);
  v6.ValidLayers = FILTER_LAYER_NETWORK;
  v6.NetworkType = FILTER_NETWORK_IPV6;
  v6.NetworkValidFields = FILTER_NETWORK_PROTOCOL;
  v6.IPv6.Protocol = IP_PROTOCOL_TCP;
  // The rules have different actions, so the verdict also tells which of them matched. In the IPv6
  // frames the fixed header names hop-by-hop, not TCP or UDP; the protocol is found only by
  // stepping over that header.
  SetTable({v4, v6});
  EXPECT_EQ(Classify(TIpFrame::Ipv4("1.1.1.1", "2.2.2.2", IP_PROTOCOL_UDP)), FILTER_ACTION_PASS);
  EXPECT_EQ(Classify(TIpFrame::Ipv4("1.1.1.1", "2.2.2.2", IP_PROTOCOL_TCP)), FILTER_NO_DECISION);
  EXPECT_EQ(Classify(TIpFrame::Ipv6("::1", "::2", IP_PROTOCOL_TCP).HopByHop()), FILTER_ACTION_DROP);
  EXPECT_EQ(Classify(TIpFrame::Ipv6("::1", "::2", IP_PROTOCOL_UDP).HopByHop()), FILTER_NO_DECISION);
}

TEST_F(FilterTable, PortsFlagsAndIcmp) {
  FilterRule tcp = PortRule(FILTER_ACTION_DROP, 80, 443);
  tcp.TransportValidFields |= FILTER_TRANSPORT_SRC_PORT | FILTER_TRANSPORT_TCP_FLAGS;
  // Both ends of a range belong to it: 1000 and 2000 match as source ports, 999 does not; 80 and
  // 443 match as destination ports, 444 does not.
  tcp.SourcePortFrom = 1000, tcp.SourcePortTo = 2000;
  // Having SYN set is not enough: a frame with 0x12, SYN and ACK, does not match. For UDP the flag
  // condition is passed over.
  tcp.TcpFlags = 0x02;  // SYN
  SetTable({tcp});
  struct Case {
    TIpFrame Frame;
    uint32_t Verdict;
  } cases[] = {
      {TIpFrame::Ipv4("1.1.1.1", "2.2.2.2", IP_PROTOCOL_TCP).Ports(1000, 80).TcpFlags(0x02), FILTER_ACTION_DROP},
      {TIpFrame::Ipv4("1.1.1.1", "2.2.2.2", IP_PROTOCOL_TCP).Ports(2000, 443).TcpFlags(0x02), FILTER_ACTION_DROP},
      {TIpFrame::Ipv4("1.1.1.1", "2.2.2.2", IP_PROTOCOL_TCP).Ports(1000, 80).TcpFlags(0x12), FILTER_NO_DECISION},
      {TIpFrame::Ipv4("1.1.1.1", "2.2.2.2", IP_PROTOCOL_TCP).Ports(999, 80).TcpFlags(0x02), FILTER_NO_DECISION},
      {TIpFrame::Ipv4("1.1.1.1", "2.2.2.2", IP_PROTOCOL_TCP).Ports(1000, 444).TcpFlags(0x02), FILTER_NO_DECISION},
      // UDP: the ports alone; ICMP never matches a TCP/UDP rule.
      {TIpFrame::Ipv4("1.1.1.1", "2.2.2.2", IP_PROTOCOL_UDP).Ports(1500, 100), FILTER_ACTION_DROP},
      {TIpFrame::Ipv6("::1", "::2", IP_PROTOCOL_UDP).Ports(1500, 100), FILTER_ACTION_DROP},
      {TIpFrame::Ipv4("1.1.1.1", "2.2.2.2", IP_PROTOCOL_ICMP), FILTER_NO_DECISION},
  };
  for (Case& c : cases) EXPECT_EQ(Classify(c.Frame), c.Verdict);

  FilterRule icmp = Rule(FILTER_ACTION_PASS);
  icmp.ValidLayers = FILTER_LAYER_TRANSPORT;
  icmp.TransportType = FILTER_TRANSPORT_ICMP;
  // For ICMP the same two bits are set, but the port fields are read as four single bytes: type
  // from, type to, code from, code to. Both ranges must hold: type 8 with code 2 fails on the
  // code, type 0 with code 0 on the type.
  icmp.TransportValidFields = FILTER_TRANSPORT_SRC_PORT | FILTER_TRANSPORT_DST_PORT;
  auto* bytes = reinterpret_cast<uint8_t*>(&icmp);
  bytes[172] = 3, bytes[173] = 8, bytes[174] = 0, bytes[175] = 1;  // types 3..8, codes 0..1
  SetTable({icmp});
  EXPECT_EQ(Classify(TIpFrame::Ipv4("1.1.1.1", "2.2.2.2", IP_PROTOCOL_ICMP).Icmp(8, 0)), FILTER_ACTION_PASS);
  EXPECT_EQ(Classify(TIpFrame::Ipv4("1.1.1.1", "2.2.2.2", IP_PROTOCOL_ICMP).Icmp(3, 1)), FILTER_ACTION_PASS);
  EXPECT_EQ(Classify(TIpFrame::Ipv4("1.1.1.1", "2.2.2.2", IP_PROTOCOL_ICMP).Icmp(0, 0)), FILTER_NO_DECISION);
  EXPECT_EQ(Classify(TIpFrame::Ipv4("1.1.1.1", "2.2.2.2", IP_PROTOCOL_ICMP).Icmp(8, 2)), FILTER_NO_DECISION);
  EXPECT_EQ(Classify(TIpFrame::Ipv6("::1", "::2", IP_PROTOCOL_ICMPV6).Icmp(4, 0)), FILTER_ACTION_PASS);
  // Each family has its own ICMP; TCP is no ICMP.
  EXPECT_EQ(Classify(TIpFrame::Ipv6("::1", "::2", IP_PROTOCOL_ICMP).Icmp(4, 0)), FILTER_NO_DECISION);
  EXPECT_EQ(Classify(TIpFrame::Ipv4("1.1.1.1", "2.2.2.2", IP_PROTOCOL_TCP)), FILTER_NO_DECISION);
}

TEST_F(FilterTable, LinkPartByMacAndEtherType) {
  FilterRule r = Rule(FILTER_ACTION_DROP);
  r.ValidLayers = FILTER_LAYER_LINK;
  r.LinkType = FILTER_LINK_ETHERNET;
  // All chosen fields must agree. The IPv4 frame has the same source MAC and fails on its
  // EtherType alone.
  r.LinkValidFields = FILTER_LINK_ETHER_TYPE | FILTER_LINK_SRC_MAC;
  r.EtherType = ETHERTYPE_IPV6;
  const uint8_t source[6] = {0x02, 0, 0, 0, 0, 0x02};
  std::memcpy(r.SourceMac, source, 6);
  SetTable({r});
  EXPECT_EQ(Classify(TIpFrame::Ipv6("::1", "::2", IP_PROTOCOL_UDP)), FILTER_ACTION_DROP);
  EXPECT_EQ(Classify(TIpFrame::Ipv4("1.1.1.1", "2.2.2.2", IP_PROTOCOL_UDP)), FILTER_NO_DECISION);
  // The rule's own destination MAC is still zero from Rule(), so testing it makes the rule fail.
  r.LinkValidFields = FILTER_LINK_DST_MAC;  // the frame's destination is 02:00:00:00:00:01
  SetTable({r});
  EXPECT_EQ(Classify(TIpFrame::Ipv4("1.1.1.1", "2.2.2.2", IP_PROTOCOL_UDP)), FILTER_NO_DECISION);
  r.LinkType = 0;  // not Ethernet: the link part matches
  SetTable({r});
  EXPECT_EQ(Classify(TIpFrame::Ipv4("1.1.1.1", "2.2.2.2", IP_PROTOCOL_UDP)), FILTER_ACTION_DROP);
}

TEST_F(FilterTable, FirstMatchDecidesCountsAndSetsIndex) {
  // An action of 0 yields the same verdict as no match at all, so the index has to tell them
  // apart. The frame to port 80 passes over the rule for 22 and stops at position 1, although the
  // drop rule at position 2 would match it too. Port 81 goes on to position 2.
  FilterRule noDecision = PortRule(0, 80, 80);
  SetTable({PortRule(FILTER_ACTION_PASS, 22, 22), noDecision, Rule(FILTER_ACTION_DROP)});
  uint32_t index = 0;
  EXPECT_EQ(Classify(TIpFrame::Ipv4("1.1.1.1", "2.2.2.2", IP_PROTOCOL_TCP).Ports(5, 80), ADAPTER_A, &index),
            FILTER_NO_DECISION);
  EXPECT_EQ(index, 1u);  // Action 0 still counts and sets the index
  EXPECT_EQ(Classify(TIpFrame::Ipv4("1.1.1.1", "2.2.2.2", IP_PROTOCOL_TCP).Ports(5, 81), ADAPTER_A, &index),
            FILTER_ACTION_DROP);
  EXPECT_EQ(index, 2u);
  // Any other Action is returned as it stands.
  SetTable({Rule(7)});
  EXPECT_EQ(Classify(TIpFrame::Ipv4("1.1.1.1", "2.2.2.2", IP_PROTOCOL_TCP)), 7u);
}

TEST_F(FilterTable, StatisticsCountByDirectionAndResetOnRead) {
  SetTable({Rule(FILTER_ACTION_PASS)});
  TIpFrame out = TIpFrame::Ipv4("1.1.1.1", "2.2.2.2", IP_PROTOCOL_TCP);
  TIpFrame in = TIpFrame::Ipv4("2.2.2.2", "1.1.1.1", IP_PROTOCOL_TCP).Incoming();
  // 14 + 20 + 20 = 54 bytes for this TCP frame; the reply frame has the same size.
  uint32_t length = out.Record()->Length;
  Classify(out), Classify(out), Classify(in);
  // Moves the clock away from the fixture's start value, so the reset time below can only come
  // from the reset itself.
  gSeconds = 2000000;
  FilterRule before = Rules(true)[0];  // the reply carries the counts up to the reset
  EXPECT_EQ(before.PacketsOut, 2u);
  EXPECT_EQ(before.BytesOut, 2u * length);
  EXPECT_EQ(before.PacketsIn, 1u);
  EXPECT_EQ(before.BytesIn, length);
  EXPECT_EQ(before.ResetTime, 0u);
  // Read without a reset, so this sees what the previous call left: cleared counters and the time
  // they were cleared.
  FilterRule after = Rules()[0];
  EXPECT_EQ(after.PacketsOut + after.BytesOut + after.PacketsIn + after.BytesIn, 0u);
  EXPECT_EQ(after.ResetTime, 2000000u);
  EXPECT_EQ(FilterNow(), 2000000u);
}

TEST_F(FilterTable, InsertAtEveryPositionAndDelete) {
  // The mark is harmless because ValidLayers is 0 and no frame is classified here; the field
  // merely travels with the rule.
  auto tagged = [](uint16_t id) {
    FilterRule r = Rule(FILTER_ACTION_PASS);
    r.SourcePortFrom = id;  // a mark to tell the rules apart
    return r;
  };
  auto order = [] {
    std::vector<uint16_t> ids;
    for (const FilterRule& r : Rules()) ids.push_back(r.SourcePortFrom);
    return ids;
  };
  // Position 3 equals the count and is still valid: it appends. The expected order comes from the
  // same insertion into a plain vector.
  for (uint32_t position = 0; position <= 3; ++position) {
    SetTable({tagged(1), tagged(2), tagged(3)});
    ASSERT_EQ(InsertFilter(position, tagged(9)), STATUS_SUCCESS);
    std::vector<uint16_t> expected = {1, 2, 3};
    expected.insert(expected.begin() + position, 9);
    EXPECT_EQ(order(), expected) << position;
  }
  SetTable({tagged(1), tagged(2), tagged(3)});
  EXPECT_EQ(InsertFilter(4, tagged(9)), STATUS_UNSUCCESSFUL);  // count + 1
  EXPECT_EQ(order(), (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_EQ(AddFilterFront(tagged(0)), STATUS_SUCCESS);
  EXPECT_EQ(AddFilterBack(tagged(4)), STATUS_SUCCESS);
  EXPECT_EQ(order(), (std::vector<uint16_t>{0, 1, 2, 3, 4}));
  // Positions shift after each deletion. Without the first rule the list is 1, 2, 3, 4, so
  // position 3 holds the mark 4. Once that is gone, position 3 equals the count, and a deletion
  // there is refused, unlike an insertion.
  EXPECT_EQ(DeleteFilter(0), STATUS_SUCCESS);
  EXPECT_EQ(DeleteFilter(3), STATUS_SUCCESS);
  EXPECT_EQ(DeleteFilter(3), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(order(), (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_EQ(GetFilterCount(), 3u);
  ResetFilterTable();
  EXPECT_EQ(InsertFilter(0, tagged(5)), STATUS_SUCCESS);  // position = count = 0
  EXPECT_EQ(order(), (std::vector<uint16_t>{5}));
}

TEST_F(FilterTable, GetFilterTableNeedsRoomAndZeroesWhatNoRuleFills) {
  SetTable({Rule(FILTER_ACTION_PASS), Rule(FILTER_ACTION_DROP)});
  // The filler makes any byte the call leaves unwritten show up as 0xCC.
  std::vector<uint8_t> out(400, 0xCC);
  uint32_t reply = 99;
  // Two rules need 8 + 2 * 184 = 376 bytes; one byte less is refused.
  EXPECT_EQ(GetFilterTable(out.data(), 375, false, &reply), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(GetFilterTable(out.data(), 376, false, &reply), STATUS_SUCCESS);
  EXPECT_EQ(reply, 376u);
  // The reply covers the whole output length, not just the part with rules, so the 24 bytes behind
  // the last rule must be cleared as well.
  EXPECT_EQ(GetFilterTable(out.data(), 400, false, &reply), STATUS_SUCCESS);
  EXPECT_EQ(reply, 400u);
  uint32_t count;
  std::memcpy(&count, out.data(), 4);
  EXPECT_EQ(count, 2u);
  // Bytes 4 to 7 are the padding between the count and the first rule.
  for (size_t i : {4, 5, 6, 7}) EXPECT_EQ(out[i], 0) << i;
  for (size_t i = 376; i < 400; ++i) EXPECT_EQ(out[i], 0) << i;
  FilterRule second;
  std::memcpy(&second, out.data() + 192, sizeof second);
  EXPECT_EQ(second.Action, FILTER_ACTION_DROP);

  ResetFilterTable();
  std::fill(out.begin(), out.end(), 0xCC);
  // With no rules there is no minimum size: even 3 bytes, too few for the count, are accepted and
  // zeroed.
  EXPECT_EQ(GetFilterTable(out.data(), 3, false, &reply), STATUS_SUCCESS);
  EXPECT_EQ(reply, 3u);
  EXPECT_EQ(out[0] | out[1] | out[2], 0);
  EXPECT_EQ(GetFilterTable(out.data(), 16, false, &reply), STATUS_SUCCESS);
  EXPECT_EQ(reply, 16u);
  for (size_t i = 0; i < 16; ++i) EXPECT_EQ(out[i], 0) << i;
}

TEST_F(FilterTable, SetFilterTableChecksItsLengthAndLeavesAnEmptyTableWhenMemoryRunsOut) {
  std::vector<uint8_t> t(FilterTableSize(3), 0);
  // Writes the count into the buffer but passes the length separately, so the two can contradict
  // each other. The buffer itself has room for three rules, 560 bytes.
  auto control = [&](uint32_t count, uint32_t length) {
    std::memcpy(t.data(), &count, 4);
    uint32_t reply = 0;
    return FilterTableControl(IOCTL_PF_SET_FILTER_TABLE, t.data(), length, 0, &reply);
  };
  // A count of zero is refused even with room for a rule; emptying the table is done by a reset
  // instead.
  EXPECT_EQ(control(0, 192), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(control(1, 191), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(control(2, 375), STATUS_UNSUCCESSFUL);
  // In 32 bits this size would wrap to 4294967120 and still be refused as too long. The next count
  // is the sharper test: 184 * 0x20000000 is an exact multiple of 2^32, so a wrapped size of 8
  // would pass the length check and admit half a billion rules.
  EXPECT_EQ(control(0xFFFFFFFF, uint32_t(t.size())), STATUS_UNSUCCESSFUL);  // 8 + 184 * count overflows 32 bits
  EXPECT_EQ(control(0x20000000, uint32_t(t.size())), STATUS_UNSUCCESSFUL);  // 8 + 184 * count wraps to 8
  EXPECT_EQ(control(1, 192), STATUS_SUCCESS);
  EXPECT_EQ(GetFilterCount(), 1u);

  // The table held one rule before. A count of 0 after the failure shows that neither that rule
  // nor the first new entry was kept.
  NdisInjectFault(TNdisFault::PoolAlloc, 2);  // the second new entry
  EXPECT_EQ(control(3, uint32_t(t.size())), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(GetFilterCount(), 0u);
  // A failed add or insert leaves the table as it was.
  SetTable({Rule(FILTER_ACTION_PASS)});
  // These edits need an entry of their own. They report a plain failure, where replacing the table
  // reports insufficient resources.
  NdisInjectFault(TNdisFault::PoolAlloc, 1);
  EXPECT_EQ(AddFilterBack(Rule(FILTER_ACTION_DROP)), STATUS_UNSUCCESSFUL);
  NdisInjectFault(TNdisFault::PoolAlloc, 1);
  EXPECT_EQ(InsertFilter(0, Rule(FILTER_ACTION_DROP)), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(GetFilterCount(), 1u);
}

TEST_F(FilterTable, ControlCodesReadTheirRecordsAndCheckLengths) {
  // Large enough for the longest record used here, a 4-byte position followed by a 184-byte rule:
  // 188 bytes. The same buffer serves as input and output.
  std::vector<uint8_t> buffer(4 + sizeof(FilterRule), 0);
  uint32_t reply = 0;
  FilterRule r = Rule(FILTER_ACTION_DROP);
  std::memcpy(buffer.data(), &r, sizeof r);
  EXPECT_EQ(FilterTableControl(IOCTL_PF_ADD_FILTER_BACK, buffer.data(), 183, 0, &reply), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(FilterTableControl(IOCTL_PF_ADD_FILTER_BACK, buffer.data(), 184, 0, &reply), STATUS_SUCCESS);
  r.Action = FILTER_ACTION_PASS;
  std::memcpy(buffer.data(), &r, sizeof r);
  EXPECT_EQ(FilterTableControl(IOCTL_PF_ADD_FILTER_FRONT, buffer.data(), 184, 0, &reply), STATUS_SUCCESS);
  // The list now holds the pass rule and then the drop rule, so position 1 lands between them.
  uint32_t position = 1;
  std::memcpy(buffer.data(), &position, 4);
  r.Action = 5;
  std::memcpy(buffer.data() + 4, &r, sizeof r);
  EXPECT_EQ(FilterTableControl(IOCTL_PF_INSERT_FILTER, buffer.data(), 187, 0, &reply), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(FilterTableControl(IOCTL_PF_INSERT_FILTER, buffer.data(), 188, 0, &reply), STATUS_SUCCESS);
  std::vector<FilterRule> rules = Rules();
  ASSERT_EQ(rules.size(), 3u);
  EXPECT_EQ(rules[0].Action, FILTER_ACTION_PASS);
  EXPECT_EQ(rules[1].Action, 5u);
  EXPECT_EQ(rules[2].Action, FILTER_ACTION_DROP);

  // The count is returned in 4 bytes, which the output length has to allow for. It overwrites the
  // start of the buffer, so the position for the deletion must be written afterwards.
  EXPECT_EQ(FilterTableControl(IOCTL_PF_GET_FILTER_COUNT, buffer.data(), 0, 3, &reply), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(FilterTableControl(IOCTL_PF_GET_FILTER_COUNT, buffer.data(), 0, 4, &reply), STATUS_SUCCESS);
  EXPECT_EQ(reply, 4u);
  EXPECT_EQ(buffer[0], 3);
  position = 2;
  std::memcpy(buffer.data(), &position, 4);
  EXPECT_EQ(FilterTableControl(IOCTL_PF_DELETE_FILTER, buffer.data(), 3, 0, &reply), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(FilterTableControl(IOCTL_PF_DELETE_FILTER, buffer.data(), 4, 0, &reply), STATUS_SUCCESS);
  EXPECT_EQ(GetFilterCount(), 2u);

  uint32_t on = 1;
  std::memcpy(buffer.data(), &on, 4);
  EXPECT_EQ(FilterTableControl(IOCTL_PF_SET_FLOW_CACHE, buffer.data(), 4, 0, &reply), STATUS_SUCCESS);
  EXPECT_EQ(FilterTableControl(IOCTL_PF_SET_FRAGMENT_TRACKING, buffer.data(), 4, 0, &reply), STATUS_SUCCESS);
  EXPECT_TRUE(FlowCacheOn());
  EXPECT_TRUE(FragmentTrackingOn());
  // The reset needs no input. Besides the rules it also turns off the two switches set just above.
  EXPECT_EQ(FilterTableControl(IOCTL_PF_RESET_FILTER_TABLE, buffer.data(), 0, 0, &reply), STATUS_SUCCESS);
  EXPECT_FALSE(FlowCacheOn());
  EXPECT_FALSE(FragmentTrackingOn());
  EXPECT_EQ(GetFilterCount(), 0u);
  // A code that is not one of the table's gets its own status, distinct from a refused request.
  EXPECT_EQ(FilterTableControl(0x83002144, buffer.data(), 0, 0, &reply), NDIS_STATUS_NOT_RECOGNIZED);
}

// Every change of the table empties the flow caches: their verdicts came from the old table.
TEST_F(FilterTable, EveryChangePurgesTheFlowCaches) {
  std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"set", [] { SetTable({Rule(FILTER_ACTION_PASS)}); }},
      {"front", [] { AddFilterFront(Rule(FILTER_ACTION_PASS)); }},
      {"back", [] { AddFilterBack(Rule(FILTER_ACTION_PASS)); }},
      {"insert", [] { InsertFilter(1, Rule(FILTER_ACTION_PASS)); }},
      {"delete", [] { DeleteFilter(0); }},
  };
  for (auto& [name, change] : changes) {
    // Two rules make insertion at 1 and deletion at 0 valid, so each change really succeeds. The
    // cache is filled only after this call, since setting the table would purge it.
    SetTable({Rule(FILTER_ACTION_PASS), Rule(FILTER_ACTION_DROP)});
    SetFlowCache(1);
    Classify(TIpFrame::Ipv4("10.0.0.2", "192.0.2.1", IP_PROTOCOL_TCP).Ports(5000, 80));
    Classify(TIpFrame::Ipv6("2001:db8::2", "2001:db8::1", IP_PROTOCOL_UDP));
    // One flow per family. Without this check an empty cache would make the purge check below pass
    // for no reason.
    ASSERT_EQ(FlowEntryCount(4) + FlowEntryCount(6), 2u) << name;
    change();
    EXPECT_EQ(FlowEntryCount(4) + FlowEntryCount(6), 0u) << name;
  }
  // A refused change leaves the cache alone.
  Classify(TIpFrame::Ipv4("10.0.0.2", "192.0.2.1", IP_PROTOCOL_TCP).Ports(5000, 80));
  // The last round left one rule and the cache switched on, so the frame above was remembered.
  // Position 99 does not exist, and the refused deletion must not cost that entry.
  EXPECT_EQ(DeleteFilter(99), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(FlowEntryCount(4), 1u);
}

TEST_F(FilterTable, ResetTurnsBothCachesOffAndEmptiesThem) {
  SetTable({Rule(FILTER_ACTION_DROP)});
  SetFlowCache(1);
  SetFragmentTracking(1);
  // A first fragment still has its ports, so it leaves a flow entry as well as a fragment entry.
  // Together with the plain TCP frame below that makes two IPv4 flows, but only one fragment entry
  // per family.
  Classify(TIpFrame::Ipv4("10.0.0.2", "192.0.2.1", IP_PROTOCOL_UDP).Fragment(0, true, 7));
  Classify(TIpFrame::Ipv6("2001:db8::2", "2001:db8::1", IP_PROTOCOL_UDP).Fragment(0, true, 7));
  Classify(TIpFrame::Ipv4("10.0.0.2", "192.0.2.1", IP_PROTOCOL_TCP));
  EXPECT_EQ(FragmentEntryCount(4) + FragmentEntryCount(6), 2u);
  EXPECT_EQ(FlowEntryCount(4), 2u);
  ResetFilterTable();
  EXPECT_FALSE(FlowCacheOn());
  EXPECT_FALSE(FragmentTrackingOn());
  EXPECT_EQ(FragmentEntryCount(4) + FragmentEntryCount(6) + FlowEntryCount(4) + FlowEntryCount(6), 0u);
}

// Headers are read only where the frame's Length holds them.
TEST_F(FilterTable, HeadersAreReadOnlyWithinTheFrame) {
  FilterRule ports = PortRule(FILTER_ACTION_DROP, 80, 80);
  // A zero mask accepts any address, so these two rules depend only on whether the IP header can
  // be read.
  FilterRule v4 = Ipv4Rule(FILTER_ACTION_DROP, FILTER_ADDRESS_MASK, "0.0.0.0", "0.0.0.0");
  FilterRule v6 = Ipv6Rule(FILTER_ACTION_DROP, FILTER_ADDRESS_MASK, "::", "::");
  FilterRule link = Rule(FILTER_ACTION_DROP);
  link.ValidLayers = FILTER_LAYER_LINK;
  link.LinkType = FILTER_LINK_ETHERNET;
  link.LinkValidFields = FILTER_LINK_ETHER_TYPE;
  link.EtherType = ETHERTYPE_IPV4;
  TIpFrame tcp4 = TIpFrame::Ipv4("1.1.1.1", "2.2.2.2", IP_PROTOCOL_TCP).Ports(5, 80);
  TIpFrame udp6 = TIpFrame::Ipv6("::1", "::2", IP_PROTOCOL_UDP).Ports(5, 80);
  struct Case {
    const char* Name;
    FilterRule Rule;
    // Records cut by Length still contain the full frame behind it, so a read beyond Length would
    // find a matching header and give the wrong verdict.
    std::unique_ptr<INTERMEDIATE_BUFFER> Record;
    uint32_t Verdict;
  };
  // The sums are Ethernet 14, IPv4 20 or IPv6 40, then TCP 20 or UDP 8. The destination port lies
  // in the first 4 bytes of the TCP header, yet 19 bytes of it are not enough: the whole header
  // must be present. A rule with no layers needs no header and matches even an empty frame. A
  // header length of 15 words claims 60 bytes, more than the 40 after the Ethernet header. Copies
  // of tcp4 and udp6 are changed because the setters alter the object they are called on.
  Case cases[] = {
      {"whole TCP header", ports, tcp4.Record(14 + 20 + 20), FILTER_ACTION_DROP},
      {"TCP header cut", ports, tcp4.Record(14 + 20 + 19), FILTER_NO_DECISION},
      {"UDP header cut", ports, udp6.Record(14 + 40 + 7), FILTER_NO_DECISION},
      {"whole UDP header", ports, udp6.Record(14 + 40 + 8), FILTER_ACTION_DROP},
      {"IPv4 header cut", v4, tcp4.Record(14 + 19), FILTER_NO_DECISION},
      {"IPv4 header whole", v4, tcp4.Record(14 + 20), FILTER_ACTION_DROP},
      {"IPv6 header cut", v6, udp6.Record(14 + 39), FILTER_NO_DECISION},
      {"no Ethernet header", link, tcp4.Record(13), FILTER_NO_DECISION},
      {"no Ethernet header, IPv6 rule", v6, udp6.Record(4), FILTER_NO_DECISION},
      {"empty frame", Rule(FILTER_ACTION_DROP), tcp4.Record(0), FILTER_ACTION_DROP},
      {"Length beyond the record", ports, tcp4.Record(0xFFFFFFF0), FILTER_ACTION_DROP},
      {"IPv4 header length below 20", ports, TIpFrame(tcp4).Ihl(4).Record(), FILTER_NO_DECISION},
      {"IPv4 header length beyond the frame", ports, TIpFrame(tcp4).Ihl(15).Record(), FILTER_NO_DECISION},
      // A later fragment carries no transport header, whatever its first bytes look like.
      {"later IPv4 fragment", ports, TIpFrame(tcp4).Fragment(8, true, 1).Record(), FILTER_NO_DECISION},
      {"later IPv6 fragment", ports, TIpFrame(udp6).Fragment(8, false, 1).Record(), FILTER_NO_DECISION},
      {"first IPv6 fragment", ports, TIpFrame(udp6).Fragment(0, true, 1).Record(), FILTER_ACTION_DROP},
      {"later IPv4 fragment, network rule", v4, TIpFrame(tcp4).Fragment(8, true, 1).Record(), FILTER_ACTION_DROP},
  };
  for (Case& c : cases) {
    SetTable({c.Rule});
    EXPECT_EQ(ClassifyPacket(ADAPTER_A, c.Record.get()), c.Verdict) << c.Name;
  }
}

TEST(FindTransportHeader, WalksTheIpv6ExtensionHeaders) {
  struct Case {
    const char* Name;
    std::vector<uint8_t> Frame;
    // Cutting 20 + 3 removes the TCP header and leaves 5 of the 8 fragment header bytes; 20 + 5
    // leaves 3 of the hop-by-hop header. In both cases the protocol reported is that of the header
    // that could not be read. A later fragment instead reports TCP and its fragment header, but no
    // upper-layer header.
    uint32_t Cut;  // bytes taken off the end of the packet
    uint8_t Protocol;
    int Offset;  // of the upper-layer header in the packet, -1 none
    bool Fragment;
  };
  TIpFrame tcp = TIpFrame::Ipv6("::1", "::2", IP_PROTOCOL_TCP);
  Case cases[] = {
      {"plain", tcp.Bytes(), 0, IP_PROTOCOL_TCP, 40, false},
      {"hop-by-hop", TIpFrame(tcp).HopByHop().Bytes(), 0, IP_PROTOCOL_TCP, 48, false},
      {"first fragment", TIpFrame(tcp).HopByHop().Fragment(0, true, 5).Bytes(), 0, IP_PROTOCOL_TCP, 56, true},
      {"later fragment", TIpFrame(tcp).Fragment(3, false, 5).Bytes(), 0, IP_PROTOCOL_TCP, -1, true},
      {"fragment header cut", TIpFrame(tcp).Fragment(0, true, 5).Bytes(), 20 + 3, IP_PROTOCOL_IPV6_FRAGMENT, -1, false},
      {"extension cut", TIpFrame(tcp).HopByHop().Bytes(), 20 + 5, 0, -1, false},
      {"IPv4", TIpFrame::Ipv4("1.1.1.1", "2.2.2.2", IP_PROTOCOL_UDP).Bytes(), 0, IP_PROTOCOL_UDP, 20, false},
  };
  for (Case& c : cases) {
    // The walker expects the IP header first, so the 14 Ethernet bytes are skipped here and left
    // out of the length.
    const uint8_t* packet = c.Frame.data() + 14;
    uint32_t length = uint32_t(c.Frame.size() - 14 - c.Cut);
    // A value no case expects, so a protocol that was never written is noticed.
    uint8_t protocol = 0xEE;
    const uint8_t* fragment = nullptr;
    const uint8_t* upper = FindTransportHeader(packet, length, &protocol, &fragment);
    EXPECT_EQ(protocol, c.Protocol) << c.Name;
    EXPECT_EQ(upper ? int(upper - packet) : -1, c.Offset) << c.Name;
    EXPECT_EQ(fragment != nullptr, c.Fragment) << c.Name;
  }
  // The version nibble is 5, neither IPv4 nor IPv6: no header is found and the protocol is set to
  // 0.
  uint8_t other[40] = {0x50};
  uint8_t protocol = 0xEE;
  const uint8_t* fragment = nullptr;
  EXPECT_EQ(FindTransportHeader(other, sizeof other, &protocol, &fragment), nullptr);
  EXPECT_EQ(protocol, 0);
}

TEST(FilterTableLifecycle, FailedCreationLeavesNothingBehind) {
  // Each allocation of the creation fails in turn; afterwards it succeeds.
  for (long n = 1;; ++n) {
    NdisInjectFault(TNdisFault::PoolAlloc, n);
    NTSTATUS status = CreateFilterTable();
    // Cleared before the status is examined, since a fault that was not reached would stay armed
    // for later allocations.
    NdisClearFaults();
    if (status == STATUS_SUCCESS) {
      EXPECT_GT(n, 4);  // two tables of two allocations each for both caches
      DestroyFilterTable();
      break;
    }
    EXPECT_EQ(status, STATUS_UNSUCCESSFUL);
    // No destroy call comes before this check: a failed creation has to free what it had already
    // allocated.
    for (uint32_t tag : {PoolTag("FTCC"), PoolTag("NTFG")}) EXPECT_EQ(NdisPoolOutstanding(tag), 0) << n;
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Through the control device and a fake adapter.

namespace {

class FilterTableThroughDevice : public DriverTest {};

TEST_F(FilterTableThroughDevice, LanRulePassesItsTrafficAndCountsIt) {
  TFakeAdapter& a = Attach("A");
  // Redirecting both directions sends frames that no rule decides to the reader instead of letting
  // them through.
  ASSERT_TRUE(SetMode(a, MODE_SEND_REDIRECT | MODE_RECV_REDIRECT));
  FilterRule lan = Ipv4Rule(FILTER_ACTION_PASS, FILTER_ADDRESS_RANGE, "10.0.0.0", "10.255.255.255");
  lan.NetworkValidFields |= FILTER_NETWORK_DST_ADDR;
  lan.IPv4.DestinationForm = FILTER_ADDRESS_RANGE;
  std::memcpy(lan.IPv4.DestinationAddress, lan.IPv4.SourceAddress, 4);
  std::memcpy(lan.IPv4.DestinationMask, lan.IPv4.SourceMask, 4);
  std::vector<uint8_t> table(FilterTableSize(1));
  table[0] = 1;
  std::memcpy(table.data() + 8, &lan, sizeof lan);
  // The device refuses a short table with an invalid parameter status, where the direct call above
  // returned unsuccessful.
  ASSERT_EQ(Ioctl(IOCTL_PF_SET_FILTER_TABLE, table.data(), 191, 0).Status, STATUS_INVALID_PARAMETER);
  ASSERT_EQ(Ioctl(IOCTL_PF_SET_FILTER_TABLE, table.data(), 192, 0).Status, STATUS_SUCCESS);
  uint32_t on = 1;
  ASSERT_EQ(Ioctl(IOCTL_PF_SET_FLOW_CACHE, on).Status, STATUS_SUCCESS);
  ASSERT_EQ(Ioctl(IOCTL_PF_SET_FRAGMENT_TRACKING, on).Status, STATUS_SUCCESS);

  TFrame inside = TIpFrame::Ipv4("10.1.1.1", "10.2.2.2", IP_PROTOCOL_TCP).Incoming().Bytes();
  TFrame outside = TIpFrame::Ipv4("8.8.8.8", "10.2.2.2", IP_PROTOCOL_TCP).Incoming().Bytes();
  a.ReceiveFromNetwork({inside, outside, inside});
  // The two inside frames match the pass rule and reach the stack. The outside frame has only its
  // destination in range, so the adapter's mode decides and it waits for the reader with no rule
  // index.
  EXPECT_EQ(a.StackFrames(), (std::vector<TFrame>{inside, inside}));
  std::vector<std::unique_ptr<INTERMEDIATE_BUFFER>> read;
  EXPECT_EQ(ReadBatch(a, 8, &read), std::vector<TFrame>{outside});
  EXPECT_EQ(read[0]->Verdict, VERDICT_REDIRECT);
  EXPECT_EQ(read[0]->FilterIndex, FILTER_INDEX_NONE);

  // The second frame of the LAN flow came from the flow cache: one count.
  EXPECT_EQ(Ioctl(IOCTL_PF_GET_FILTER_TABLE, nullptr, 0, 191).Status, STATUS_INVALID_PARAMETER);
  // One rule takes 192 bytes, so the last 8 of the 200 must come back as zeros.
  TIoResult got = Ioctl(IOCTL_PF_GET_FILTER_TABLE_RESET_STATS, nullptr, 0, 200);
  ASSERT_EQ(got.Status, STATUS_SUCCESS);
  ASSERT_EQ(got.Output.size(), 200u);
  FilterRule stored;
  std::memcpy(&stored, got.Output.data() + 8, sizeof stored);
  EXPECT_EQ(stored.PacketsIn, 1u);
  EXPECT_EQ(stored.BytesIn, inside.size());
  EXPECT_EQ(std::vector<uint8_t>(got.Output.begin() + 192, got.Output.end()), std::vector<uint8_t>(8, 0));

  // Closing the last handle empties the table and turns both caches off.
  File.reset();
  EXPECT_FALSE(FlowCacheOn());
  EXPECT_FALSE(FragmentTrackingOn());
  EXPECT_EQ(GetFilterCount(), 0u);
  // Opened again so that the fixture holds a device handle when the test ends.
  File = TDeviceFile::Open("ORVDRV");
}

}  // namespace
