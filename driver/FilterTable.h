// The static filter table: an ordered list of FilterRules that the driver evaluates for each
// frame before the adapter mode decides; the first matching rule gives the action and counts
// the frame. Its changes empty the flow cache (FlowCache.h); first fragments record their
// verdict for the later ones (FragmentTracker.h). Plain functions with status results.
//
// Lock order: flow-cache lock, then table lock, then fragment-tracker lock.
#pragma once

#include <cstdint>

#include "DriverRecords.h"
#include "FilterKernel.h"

struct AdapterContext;

// Results of an evaluation besides the rule actions 1 (pass) and 2 (drop).
constexpr uint32_t FILTER_NO_DECISION = 3;

constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr uint16_t ETHERTYPE_IPV6 = 0x86DD;
constexpr uint8_t IP_PROTOCOL_ICMP = 1;
constexpr uint8_t IP_PROTOCOL_TCP = 6;
constexpr uint8_t IP_PROTOCOL_UDP = 17;
constexpr uint8_t IP_PROTOCOL_IPV6_FRAGMENT = 44;
constexpr uint8_t IP_PROTOCOL_ICMPV6 = 58;

// The headers of a frame. Each pointer is set only when the whole header lies within the
// frame's Length, so nothing behind them reads past the frame.
struct FRAME_HEADERS {
  const uint8_t* Frame;
  uint32_t Length;            // valid bytes: the record's Length, at most MAX_ETHER_FRAME
  bool HasEtherType;          // the 14-byte Ethernet header is present
  uint16_t EtherType;         // host order
  const uint8_t* Ipv4;        // 20-byte IPv4 header of an EtherType 0x0800 frame
  const uint8_t* Ipv6;        // 40-byte IPv6 header of an EtherType 0x86DD frame
  uint8_t Protocol;           // IPv4 protocol byte, or the IPv6 upper-layer protocol
  const uint8_t* Transport;   // TCP (20), UDP (8) or ICMP of the frame's family (4), else none
  const uint8_t* Ipv6Fragment;  // the IPv6 fragment header (8 bytes), when there is one
};

// Locates the headers of a record's frame.
void LocateHeaders(const INTERMEDIATE_BUFFER& b, FRAME_HEADERS& h);

// The upper-layer header of an IP packet of the given length, or nullptr; protocol and the
// IPv6 fragment header (or nullptr) are set. A later fragment has no upper-layer header.
const uint8_t* FindTransportHeader(const uint8_t* packet, uint32_t length, uint8_t* protocol,
                                   const uint8_t** fragment);

// Creates the flow cache, the fragment tracker and the empty table, in this order; on failure
// nothing is left and the result is STATUS_UNSUCCESSFUL.
NTSTATUS CreateFilterTable();
// Empties the table, turns the caches off and frees the three.
void DestroyFilterTable();

// 1 pass, 2 drop, or the matching rule's other Action; 3 when no rule decides. Sets
// FilterIndex on a match.
uint32_t EvaluateFilterTable(uint64_t adapterHandle, INTERMEDIATE_BUFFER* b);
uint32_t EvaluateFilterTable(uint64_t adapterHandle, INTERMEDIATE_BUFFER* b, const FRAME_HEADERS& h);
// The packet path's classification: refreshes the clock while a cache is on, then asks the
// flow cache when it is on, else the table. The adapter handle is the context's address.
uint32_t ClassifyPacket(uint64_t adapterHandle, INTERMEDIATE_BUFFER* b);
uint32_t ClassifyPacket(AdapterContext* a, INTERMEDIATE_BUFFER* b);

// The driver's time in seconds since 1980 as the caches see it, and its refresh.
uint32_t FilterNow();
uint32_t RefreshFilterNow();

// Table changes and reads. Each change empties the flow caches afterwards.
NTSTATUS SetFilterTable(const uint8_t* table, uint32_t inLength);
void ResetFilterTable();  // also turns both caches off and empties them
NTSTATUS AddFilterFront(const FilterRule& rule);
NTSTATUS AddFilterBack(const FilterRule& rule);
NTSTATUS DeleteFilter(uint32_t position);
NTSTATUS InsertFilter(uint32_t position, const FilterRule& rule);
uint32_t GetFilterCount();
// The table with its statistics into out; every byte of out that no rule fills is zero.
NTSTATUS GetFilterTable(uint8_t* out, uint32_t outLength, bool resetStatistics, uint32_t* reply);

// The table and cache codes of the control device, on the request's system buffer; reply is
// the number of bytes to return. NDIS_STATUS_NOT_RECOGNIZED for any other code.
NTSTATUS FilterTableControl(uint32_t code, uint8_t* buffer, uint32_t inLength, uint32_t outLength,
                            uint32_t* reply);
