/*
 * Gives the later fragments of an IP datagram the verdict of its first one, since they carry no
 * upper-layer header. A first fragment makes an entry without a verdict and fills the caller's
 * ticket; RecordFragmentVerdict later uses that ticket to store the verdict and rule position.
 * Later fragments read both, and the last one removes the entry. A result of 0 means that no
 * verdict is known. One spin lock covers both tables but is not held between making an entry and
 * recording its verdict.
 */
#include "FragmentTracker.h"

#include <cstring>

#include "FilterTable.h"
#include "HashTable.h"

namespace {

constexpr uint32_t TAG_NTFG = PoolTag("NTFG");
constexpr uint32_t MAX_IDLE_SECONDS = 15;
constexpr uint32_t POSITION_NONE = 0xFFFFFFFF;

struct IPV4_FRAGMENT {
  // Key stays first: the offsets in V4_FIELDS are applied to bare keys and to whole entries alike.
  IPV4_FRAGMENT_KEY Key;
  uint32_t Verdict;
  uint32_t Position;
  // Set when the entry is made; later fragments do not refresh it. With a first fragment at second
  // 100, the entry is due for removal after second 115, even if fragments still arrive.
  uint32_t LastUse;
};
struct IPV6_FRAGMENT {
  IPV6_FRAGMENT_KEY Key;
  uint32_t Verdict;
  uint32_t Position;
  uint32_t LastUse;
};
static_assert(sizeof(IPV4_FRAGMENT) == 24 && sizeof(IPV6_FRAGMENT) == 52);

// Source, destination, protocol, identification.
constexpr KEY_FIELD V4_FIELDS[] = {{0, 4}, {4, 4}, {8, 1}, {10, 2}};
constexpr KEY_FIELD V6_FIELDS[] = {{0, 2},  {2, 2},  {4, 2},  {6, 2},  {8, 2},  {10, 2}, {12, 2},
                                   {14, 2}, {16, 2}, {18, 2}, {20, 2}, {22, 2}, {24, 2}, {26, 2},
                                   {28, 2}, {30, 2}, {32, 1}, {36, 4}};

uint32_t HashV4(const void* key) {
  auto* k = static_cast<const IPV4_FRAGMENT_KEY*>(key);
  return ReadLe(k->Identification, 2) ^ k->Protocol ^ ReadLe(k->Destination, 4) ^ ReadLe(k->Source, 4);
}
uint32_t HashV6(const void* key) {
  auto* k = static_cast<const IPV6_FRAGMENT_KEY*>(key);
  return XorWords(k->Destination) << 16 ^ k->NextHeader ^ XorWords(k->Source) ^ ReadLe(k->Identification, 4);
}
int CompareV4(const void* key, const void* item) { return CompareKeyFields(key, item, V4_FIELDS, std::size(V4_FIELDS)); }
int CompareV6(const void* key, const void* item) { return CompareKeyFields(key, item, V6_FIELDS, std::size(V6_FIELDS)); }

struct FRAGMENT_TRACKER {
  NDIS_SPIN_LOCK Lock;  // both tables and their purge times; always exclusive
  FAMILY_TABLES Tables;
  std::atomic<uint32_t> On{0};
  bool Created = false;
};
FRAGMENT_TRACKER Tracker;

// The part shared by both families, under the tracker's lock: purge, then make the entry of
// a first fragment or serve a later one.
template <class Entry, class Key>
uint32_t Track(uint32_t family, const Key& key, bool first, bool last, INTERMEDIATE_BUFFER* b,
               FRAGMENT_TICKET* ticket, Key FRAGMENT_TICKET::*slot) {
  uint32_t now = FilterNow();
  TSpinGuard hold(Tracker.Lock);
  PurgeIdleItems(Tracker.Tables, family, now, MAX_IDLE_SECONDS);
  if (first) {
    auto* e = static_cast<Entry*>(AllocateFamilyItem(Tracker.Tables, family));
    if (!e) return 0;
    e->Key = key;
    e->LastUse = now;
    e->Verdict = 0;
    e->Position = POSITION_NONE;
    int result = InsertFamilyItem(Tracker.Tables, family, e);  // frees e unless inserted
    // If the key is already in the table, its entry stays and the ticket is still filled, so the
    // new verdict replaces the old one.
    if (result == HASH_NO_NODE) return 0;
    ticket->Family = family == FAMILY_V4 ? 4 : 6;
    ticket->*slot = key;
    return 0;
  }
  auto* e = static_cast<Entry*>(HashFind(Tracker.Tables.Tables[family], &key));
  if (!e) return 0;
  // Until the first fragment's verdict is recorded, this gives POSITION_NONE, and the result is 0.
  b->FilterIndex = e->Position;
  uint32_t verdict = e->Verdict;
  // The verdict is read before this, as the entry is gone afterwards. A fragment that arrives
  // after the last one finds nothing and gets 0.
  if (last) RemoveFamilyItem(Tracker.Tables, family, &key);
  return verdict;
}

// Under the tracker's lock: the entry, when it is still there, takes the verdict.
template <class Entry, class Key>
void Record(uint32_t family, const Key& key, uint32_t action, uint32_t position) {
  // The lock was free since the entry was made, so a purge or a last fragment may have removed it;
  // hence the search by key instead of a kept pointer.
  if (auto* e = static_cast<Entry*>(HashFind(Tracker.Tables.Tables[family], &key))) {
    e->Verdict = action;
    e->Position = position;
  }
}

}  // namespace

NTSTATUS CreateFragmentTracker() {
  Tracker.On.store(0);
  NTSTATUS status = CreateFamilyTables(Tracker.Tables, TAG_NTFG,
                                       {sizeof(IPV4_FRAGMENT), offsetof(IPV4_FRAGMENT, LastUse), HashV4, CompareV4},
                                       {sizeof(IPV6_FRAGMENT), offsetof(IPV6_FRAGMENT, LastUse), HashV6, CompareV6});
  Tracker.Created = NT_SUCCESS(status);
  return status;
}

void DestroyFragmentTracker() {
  if (!Tracker.Created) return;
  Tracker.On.store(0);
  DestroyFamilyTables(Tracker.Tables);
  Tracker.Created = false;
}

bool FragmentTrackingOn() { return Tracker.On.load() != 0; }

void SetFragmentTracking(uint32_t value) { Tracker.On.store(value); }

void EmptyFragmentTables() {
  TSpinGuard hold(Tracker.Lock);
  EmptyFamilyTables(Tracker.Tables);
}

uint32_t TrackIpv4Fragment(INTERMEDIATE_BUFFER* b, const uint8_t* ip, FRAGMENT_TICKET* ticket) {
  IPV4_FRAGMENT_KEY key{};
  std::memcpy(key.Source, ip + 12, 4);
  std::memcpy(key.Destination, ip + 16, 4);
  key.Protocol = ip[9];
  std::memcpy(key.Identification, ip + 4, 2);
  // 0x2000 is a first fragment, 0x00B9 a last one at 185 * 8 = 1480 bytes, and 0x4000,
  // don't-fragment alone, is a whole packet.
  uint32_t flagsOffset = uint32_t(ip[6]) << 8 | ip[7];
  uint32_t offset = flagsOffset & 0x1FFF;
  bool more = (flagsOffset & 0x2000) != 0;
  if (offset == 0 && !more) {  // not fragmented: only the purge
    // Whole packets purge too, so unfinished datagrams age out even when no more fragments come.
    uint32_t now = FilterNow();
    TSpinGuard hold(Tracker.Lock);
    PurgeIdleItems(Tracker.Tables, FAMILY_V4, now, MAX_IDLE_SECONDS);
    return 0;
  }
  return Track<IPV4_FRAGMENT>(FAMILY_V4, key, offset == 0, !more, b, ticket, &FRAGMENT_TICKET::V4);
}

uint32_t TrackIpv6Fragment(INTERMEDIATE_BUFFER* b, const uint8_t* ip, const uint8_t* fragment,
                           FRAGMENT_TICKET* ticket) {
  IPV6_FRAGMENT_KEY key{};
  std::memcpy(key.Source, ip + 8, 16);
  std::memcpy(key.Destination, ip + 24, 16);
  // The next header of the fixed header, 44 when the fragment header follows it directly, not the
  // upper-layer protocol.
  key.NextHeader = ip[6];
  std::memcpy(key.Identification, fragment + 4, 4);
  uint32_t offsetFlags = uint32_t(fragment[2]) << 8 | fragment[3];
  // The offset counts 8-byte units: 0x05A9 gives 181, or 1448 bytes, with more fragments to come.
  uint32_t offset = offsetFlags >> 3;
  bool more = (offsetFlags & 1) != 0;
  // Every fragment at offset 0 counts as a first one, whatever M says.
  return Track<IPV6_FRAGMENT>(FAMILY_V6, key, offset == 0, !more, b, ticket, &FRAGMENT_TICKET::V6);
}

void RecordFragmentVerdict(const FRAGMENT_TICKET& ticket, uint32_t action, uint32_t position) {
  // Track leaves Family alone unless a first fragment got an entry, so a ticket must start with
  // Family 0.
  if (ticket.Family == 0 || !FragmentTrackingOn()) return;
  TSpinGuard hold(Tracker.Lock);
  if (ticket.Family == 4)
    Record<IPV4_FRAGMENT>(FAMILY_V4, ticket.V4, action, position);
  else
    Record<IPV6_FRAGMENT>(FAMILY_V6, ticket.V6, action, position);
}

uint32_t FragmentEntryCount(uint32_t family) {
  TSpinGuard hold(Tracker.Lock);
  return Tracker.Tables.Tables[family == 6 ? FAMILY_V6 : FAMILY_V4]->Count;
}
