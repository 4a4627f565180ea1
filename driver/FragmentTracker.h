// Fragment tracking: the verdict that the static filter table gave the first fragment of a
// fragmented IP packet serves its later fragments, which carry no transport header. One table
// per IP family under one spin lock; entries age out 15 seconds after they were made.
#pragma once

#include <cstdint>

#include "DriverRecords.h"
#include "FilterKernel.h"

#pragma pack(push, 1)
struct IPV4_FRAGMENT_KEY {
  uint8_t Source[4];
  uint8_t Destination[4];
  uint8_t Protocol;
  uint8_t Zero;
  uint8_t Identification[2];
};
struct IPV6_FRAGMENT_KEY {
  uint8_t Source[16];
  uint8_t Destination[16];
  uint8_t NextHeader;  // the IPv6 header's
  uint8_t Zero[3];
  uint8_t Identification[4];  // the fragment header's
};
#pragma pack(pop)
static_assert(sizeof(IPV4_FRAGMENT_KEY) == 12 && sizeof(IPV6_FRAGMENT_KEY) == 40);

// What the table needs to record a first fragment's verdict: the key of its entry.
struct FRAGMENT_TICKET {
  uint32_t Family;  // 0 no entry, 4 or 6
  union {
    IPV4_FRAGMENT_KEY V4;
    IPV6_FRAGMENT_KEY V6;
  };
};

NTSTATUS CreateFragmentTracker();
void DestroyFragmentTracker();

bool FragmentTrackingOn();
void SetFragmentTracking(uint32_t value);  // nonzero: on; the tables keep their entries
// Empties both tables; runs under the table lock when the table is reset.
void EmptyFragmentTables();

// Called by the table's evaluation for an IPv4 frame (ip: its 20-byte header) and for an IPv6
// frame with a fragment header. A first fragment gets an entry, named by the ticket; for a
// later fragment of a tracked packet the record's FilterIndex is set from the entry and the
// entry's verdict returned (0 when none was recorded or the packet is not tracked).
uint32_t TrackIpv4Fragment(INTERMEDIATE_BUFFER* b, const uint8_t* ip, FRAGMENT_TICKET* ticket);
uint32_t TrackIpv6Fragment(INTERMEDIATE_BUFFER* b, const uint8_t* ip, const uint8_t* fragment,
                           FRAGMENT_TICKET* ticket);
// Writes the rule's Action and position into the first fragment's entry, while tracking is on
// and the entry is still there.
void RecordFragmentVerdict(const FRAGMENT_TICKET& ticket, uint32_t action, uint32_t position);

// Entries in the two tables (for tests).
uint32_t FragmentEntryCount(uint32_t family);
