/*
 * Answers TCP and UDP frames of known flows from stored verdicts and runs the filter table for the
 * rest. CachedClassify builds a key that is the same for both directions; Classify looks it up
 * under the shared lock and, on a miss, evaluates the table and stores the result under the
 * exclusive lock. Entries do not tell which rules gave them, so a table change needs
 * PurgeFlowCaches afterwards.
 */
#include "FlowCache.h"

#include <cstring>

#include "HashTable.h"

namespace {

constexpr uint32_t TAG_FTCC = PoolTag("FTCC");
constexpr uint32_t MAX_IDLE_SECONDS = 15;

// Addresses and ports as they stand in the headers (network order).
struct IPV4_FLOW {
  uint8_t Local[4];
  uint8_t Remote[4];
  uint8_t LocalPort[2];
  uint8_t RemotePort[2];
  uint8_t Protocol;
  uint8_t Zero[3];
  // The fields above are the key, which Classify copies as one block; a new key field belongs
  // above this one.
  uint32_t LastUse;
  uint32_t Verdict;
  uint32_t Position;
};
struct IPV6_FLOW {
  uint8_t Local[16];
  uint8_t Remote[16];
  uint8_t LocalPort[2];
  uint8_t RemotePort[2];
  uint8_t Protocol;
  uint8_t Zero;
  uint8_t Unused[2];
  uint32_t LastUse;
  uint32_t Verdict;
  uint32_t Position;
};
static_assert(sizeof(IPV4_FLOW) == 28 && sizeof(IPV6_FLOW) == 52);
static_assert(offsetof(IPV4_FLOW, LastUse) == 16 && offsetof(IPV6_FLOW, LastUse) == 40);

// Local, remote, local port, remote port, protocol.
constexpr KEY_FIELD V4_FIELDS[] = {{0, 4}, {4, 4}, {8, 2}, {10, 2}, {12, 1}};
constexpr KEY_FIELD V6_FIELDS[] = {{0, 2},  {2, 2},  {4, 2},  {6, 2},  {8, 2},  {10, 2}, {12, 2},
                                   {14, 2}, {16, 2}, {18, 2}, {20, 2}, {22, 2}, {24, 2}, {26, 2},
                                   {28, 2}, {30, 2}, {32, 2}, {34, 2}, {36, 1}};

uint32_t HashV4(const void* key) {
  auto* k = static_cast<const IPV4_FLOW*>(key);
  return ReadLe(k->Local, 4) ^ ReadLe(k->Remote, 4) ^ ReadLe(k->LocalPort, 2) ^ ReadLe(k->RemotePort, 2) ^
         k->Protocol;
}
uint32_t HashV6(const void* key) {
  auto* k = static_cast<const IPV6_FLOW*>(key);
  return XorWords(k->Remote) << 16 ^ XorWords(k->Local) ^ ReadLe(k->LocalPort, 2) ^ ReadLe(k->RemotePort, 2) ^
         k->Protocol;
}
int CompareV4(const void* key, const void* item) { return CompareKeyFields(key, item, V4_FIELDS, std::size(V4_FIELDS)); }
int CompareV6(const void* key, const void* item) { return CompareKeyFields(key, item, V6_FIELDS, std::size(V6_FIELDS)); }

struct FLOW_CACHE {
  NDIS_RW_LOCK_EX Lock;  // both tables; lookups shared, changes exclusive
  FAMILY_TABLES Tables;
  std::atomic<uint32_t> On{0};
  bool Created = false;
};
FLOW_CACHE Cache;

// Fills the key of a flow from the frame: local is the source of an outgoing frame.
template <class Flow, size_t AddressSize>
void FillKey(Flow& key, const INTERMEDIATE_BUFFER& b, const uint8_t* source, const uint8_t* destination,
             const FRAME_HEADERS& h) {
  // A frame sent from port 50000 to 443 gives LocalPort 50000; its reply, from 443 to 50000, takes
  // LocalPort from offset 2 and gives 50000 too.
  bool outgoing = b.Direction == PACKET_FLAG_ON_SEND;
  std::memcpy(key.Local, outgoing ? source : destination, AddressSize);
  std::memcpy(key.Remote, outgoing ? destination : source, AddressSize);
  std::memcpy(key.LocalPort, h.Transport + (outgoing ? 0 : 2), 2);
  std::memcpy(key.RemotePort, h.Transport + (outgoing ? 2 : 0), 2);
  key.Protocol = h.Protocol;
}

template <class Flow>
uint32_t Classify(uint32_t family, const Flow& key, uint64_t adapterHandle, INTERMEDIATE_BUFFER* b,
                  const FRAME_HEADERS& h) {
  uint32_t now = FilterNow();
  {
    TSharedHold hold(Cache.Lock);
    if (auto* e = static_cast<Flow*>(HashFind(Cache.Tables.Tables[family], &key))) {
      // Other processors may refresh the same entry under the shared lock, so the store is atomic;
      // the hold keeps the entry from being freed meanwhile.
      AtomicStore32(&e->LastUse, now);
      b->FilterIndex = e->Position;
      return e->Verdict;
    }
  }
  // A miss: another processor may insert the same flow meanwhile; the insert then finds it.
  TExclusiveHold hold(Cache.Lock);
  // Evaluating inside the exclusive hold keeps PurgeFlowCaches from running between evaluation and
  // insert; otherwise a verdict of the old rules could enter the emptied table and stay.
  uint32_t verdict = EvaluateFilterTable(adapterHandle, b, h);
  // Only a miss purges: an entry idle for 40 seconds that no purge has removed still answers the
  // next frame, which makes it fresh again.
  PurgeIdleItems(Cache.Tables, family, now, MAX_IDLE_SECONDS);
  // Without memory the frame still gets its verdict; the flow is just not stored.
  if (auto* e = static_cast<Flow*>(AllocateFamilyItem(Cache.Tables, family))) {
    std::memcpy(e, &key, offsetof(Flow, LastUse));
    e->LastUse = now;
    e->Verdict = verdict;
    e->Position = b->FilterIndex;
    InsertFamilyItem(Cache.Tables, family, e);  // frees e unless inserted
  }
  return verdict;
}

}  // namespace

NTSTATUS CreateFlowCache() {
  Cache.On.store(0);
  NTSTATUS status = CreateFamilyTables(Cache.Tables, TAG_FTCC,
                                       {sizeof(IPV4_FLOW), offsetof(IPV4_FLOW, LastUse), HashV4, CompareV4},
                                       {sizeof(IPV6_FLOW), offsetof(IPV6_FLOW, LastUse), HashV6, CompareV6});
  Cache.Created = NT_SUCCESS(status);
  return status;
}

// Takes no lock, so no classification may still be running.
void DestroyFlowCache() {
  if (!Cache.Created) return;
  Cache.On.store(0);
  DestroyFamilyTables(Cache.Tables);
  Cache.Created = false;
}

bool FlowCacheOn() { return Cache.On.load() != 0; }

void SetFlowCache(uint32_t value) { Cache.On.store(value); }

uint32_t CachedClassify(uint64_t adapterHandle, INTERMEDIATE_BUFFER* b) {
  FRAME_HEADERS h;
  LocateHeaders(*b, h);
  // Later fragments have no transport header and ICMP has no ports, so both go to the table each
  // time.
  bool ports = h.Transport && (h.Protocol == IP_PROTOCOL_TCP || h.Protocol == IP_PROTOCOL_UDP);
  if (ports && h.Ipv4) {
    IPV4_FLOW key{};
    FillKey<IPV4_FLOW, 4>(key, *b, h.Ipv4 + 12, h.Ipv4 + 16, h);
    return Classify(FAMILY_V4, key, adapterHandle, b, h);
  }
  if (ports && h.Ipv6) {
    IPV6_FLOW key{};
    FillKey<IPV6_FLOW, 16>(key, *b, h.Ipv6 + 8, h.Ipv6 + 24, h);
    return Classify(FAMILY_V6, key, adapterHandle, b, h);
  }
  return EvaluateFilterTable(adapterHandle, b, h);
}

// Works while the cache is off as well: the entries outlive SetFlowCache(0), and old verdicts
// would come back when it is turned on again.
void PurgeFlowCaches() {
  if (!Cache.Created) return;
  TExclusiveHold hold(Cache.Lock);
  EmptyFamilyTables(Cache.Tables);
}

uint32_t FlowEntryCount(uint32_t family) {
  TSharedHold hold(Cache.Lock);
  return Cache.Tables.Tables[family == 6 ? FAMILY_V6 : FAMILY_V4]->Count;
}
