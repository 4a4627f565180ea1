// The frame descriptor: the parsed form of the Ethernet frame inside a driver packet record,
// and the writer that puts a changed descriptor back with fresh checksums.
#pragma once

#include <cstddef>
#include <cstdint>

#include "DriverRecords.h"
#include "IPUtil.h"
#include "Sets.h"

enum class TFrameFlag : uint8_t { ffIP = 0, ffPorts = 1 };
using TFrameFlags = TSet<TFrameFlag, uint8_t>;

constexpr uint16_t ETHERTYPE_IPV4_NET = 0x0008;  // 08 00 as held in memory
constexpr uint16_t ETHERTYPE_IPV6_NET = 0xDD86;  // 86 DD as held in memory
constexpr uint16_t ETHERTYPE_ARP_NET = 0x0608;            // 08 06
constexpr uint16_t ETHERTYPE_PPPOE_DISC_NET = 0x6388;     // 88 63, PPPoE discovery
constexpr uint16_t ETHERTYPE_PPPOE_SESSION_NET = 0x6488;  // 88 64, PPPoE session

// Fields from Flags to DstPort are the match part: one block without implicit padding whose
// spare bytes are always zero, hashed whole by the rule-lookup cache.
struct TFrameInfo {
  TFrameFlags Flags;
  uint8_t Spare1[3];
  uint32_t AdapterID;
  uint32_t Direction;
  THWAddr SrcHWAddr;
  THWAddr DstHWAddr;
  uint16_t EtherType;  // network byte order
  uint16_t VlanID;
  uint8_t Protocol;
  uint8_t Spare2[3];
  TIPAddr SrcAddr;
  TIPAddr DstAddr;
  uint16_t SrcPort;
  uint16_t DstPort;
  // Outside the match part.
  uint8_t TCPFlags;
  uint8_t TOS;
  uint8_t TTL;
  uint8_t Spare3;
  uint16_t PayloadOffset;

  const void* MatchPart() const { return &Flags; }
};

constexpr size_t FrameMatchPartSize = offsetof(TFrameInfo, DstPort) + sizeof(uint16_t);
static_assert(offsetof(TFrameInfo, SrcAddr) == 32 && FrameMatchPartSize == 76,
              "the match part must stay one block without padding");

TFrameInfo ParseFrame(const INTERMEDIATE_BUFFER& buffer);
void UpdateFrame(INTERMEDIATE_BUFFER& buffer, const TFrameInfo& info);

// RFC 1071 checksum of length bytes, starting from a partial sum.
uint16_t InternetChecksum(const void* data, uint16_t length, uint32_t initialSum);
// TCP or UDP checksum of header and payload with the IPv4 or IPv6 pseudo header (none when
// the two addresses are of different families).
uint16_t TransportChecksum(const void* header, const TIPAddr& src, const TIPAddr& dst, uint16_t length,
                           uint8_t protocol);
