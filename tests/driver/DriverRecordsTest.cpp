/*
 * Pins the byte layout of the driver's rule record and the sizes of its buffers. Rule fields are
 * written by name and read back by raw offset, and the other way round for ICMP, so a field that
 * moves or grows fails here.
 */
#include "DriverRecords.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

TEST(DriverRecords, FilterRuleAddressesSitWhereThePeerExpectsThem) {
  FilterRule r;
  std::memset(&r, 0, sizeof r);
  auto* bytes = reinterpret_cast<uint8_t*>(&r);
  r.NetworkType = FILTER_NETWORK_IPV4;
  std::memset(r.IPv4.SourceAddress, 0x11, 4);
  std::memset(r.IPv4.DestinationMask, 0x22, 4);
  r.IPv4.Protocol = 6;
  // Index 111 is the last byte of the 4-byte mask, so the protocol follows directly at 112.
  EXPECT_EQ(bytes[92], 0x11);
  EXPECT_EQ(bytes[111], 0x22);
  EXPECT_EQ(bytes[112], 6);

  std::memset(&r, 0, sizeof r);
  r.NetworkType = FILTER_NETWORK_IPV6;
  std::memset(r.IPv6.SourceAddress, 0x33, 16);
  std::memset(r.IPv6.DestinationMask, 0x44, 16);
  r.IPv6.Protocol = 17;
  EXPECT_EQ(bytes[92], 0x33);
  EXPECT_EQ(bytes[159], 0x44);
  EXPECT_EQ(bytes[160], 17);

  // ICMP reads the port fields as single bytes.
  std::memset(&r, 0, sizeof r);
  bytes[172] = 8, bytes[173] = 9, bytes[174] = 0, bytes[175] = 3;
  EXPECT_EQ(IcmpTypeFrom(r), 8);
  EXPECT_EQ(IcmpTypeTo(r), 9);
  EXPECT_EQ(IcmpCodeFrom(r), 0);
  EXPECT_EQ(IcmpCodeTo(r), 3);
}

TEST(DriverRecords, TableAndBatchSizes) {
  EXPECT_EQ(FilterTableSize(1), 192u);
  EXPECT_EQ(FilterTableSize(3), 8u + 3 * 184);
  EXPECT_EQ(PacketBatchRequestSize(256), 2064u);
  auto buffer = std::make_unique<INTERMEDIATE_BUFFER>();
  EXPECT_EQ(sizeof buffer->Frame, 1514u);  // a 1514-byte frame fills the area exactly
}
