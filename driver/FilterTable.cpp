/*
 * Decides the fate of packet records by an ordered list of rules in which the first match wins,
 * and serves the control requests that change or read that list. ClassifyPacket goes through the
 * flow cache or straight to EvaluateFilterTable, which locates the headers, asks the fragment
 * tracker and then walks the rules. Evaluation and reads hold Table.Lock shared, changes hold it
 * exclusively, so the counters that evaluation updates need atomic operations. Changes to the
 * rules purge the flow caches afterwards, because cached verdicts came from the former rules.
 * CreateFilterTable must succeed before rules can be stored.
 */
#include "FilterTable.h"

#include <cstring>

#include "Driver.h"
#include "FlowCache.h"
#include "FragmentTracker.h"

namespace {

constexpr uint32_t IPV4_HEADER_SIZE = 20;
constexpr uint32_t IPV6_HEADER_SIZE = 40;
constexpr uint32_t IPV6_FRAGMENT_HEADER_SIZE = 8;

// A stored rule: two list links, then the rule exactly as received.
struct FILTER_ENTRY {
  LIST_ENTRY Link;
  FilterRule Rule;
};
static_assert(sizeof(FILTER_ENTRY) == 200);
// The counters are updated with 64-bit atomic operations, so they must be aligned.
static_assert((offsetof(FILTER_ENTRY, Rule) + offsetof(FilterRule, PacketsIn)) % 8 == 0);

struct STATIC_FILTER_TABLE {
  NDIS_RW_LOCK_EX Lock;  // evaluation and reads shared, changes exclusive
  NPAGED_LOOKASIDE_LIST Entries;
  LIST_ENTRY Rules;  // position 0 first
  // Equals the length of Rules; the two change together under the exclusive lock.
  uint32_t Count = 0;
  bool Created = false;
};
STATIC_FILTER_TABLE Table;
// The last clock reading in seconds, shared so that users of FilterNow need not query the clock
// per packet. It guards no other data, so relaxed order is enough.
std::atomic<uint32_t> Now{0};

// Reads byte by byte, so p needs no alignment: 0x01 0xBB gives 443.
uint16_t ReadBe16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// ---------------------------------------------------------------------------------------------
// Headers.

// The header behind an IPv4 header, or nullptr for a later fragment and for a header length
// that is below 20 bytes or leaves the packet.
const uint8_t* Ipv4Payload(const uint8_t* ip, uint32_t length) {
  // The low four bits count 32-bit words: a first byte of 0x45 gives 5 * 4 = 20 bytes.
  uint32_t headerLength = (ip[0] & 0x0Fu) * 4;
  // The mask removes the three flag bits and leaves the fragment offset. A first fragment has
  // offset 0 and so still yields its payload.
  bool laterFragment = (ReadBe16(ip + 6) & 0x1FFF) != 0;
  // A header that fills the packet exactly is accepted, and the result then points at its end; the
  // caller has to check how many bytes follow.
  if (laterFragment || headerLength < IPV4_HEADER_SIZE || headerLength > length) return nullptr;
  return ip + headerLength;
}

// Bytes of an upper-layer header that must be present before its fields are read; 0 when the
// table reads nothing of that protocol in this family.
uint32_t TransportHeaderSize(uint8_t protocol, bool ipv6) {
  switch (protocol) {
    // Twenty bytes cover the flags at byte 13, which TransportMatches reads.
    case IP_PROTOCOL_TCP: return 20;
    case IP_PROTOCOL_UDP: return 8;
    case IP_PROTOCOL_ICMP: return ipv6 ? 0 : 4;
    case IP_PROTOCOL_ICMPV6: return ipv6 ? 4 : 0;
    default: return 0;
  }
}

// ---------------------------------------------------------------------------------------------
// Matching.

bool InRange(uint32_t value, uint32_t from, uint32_t to) { return from <= value && value <= to; }

// Form 1: address and mask; form 2: inclusive range, compared as big-endian numbers; any
// other form is not tested.
bool AddressMatches(uint32_t form, const uint8_t* address, const uint8_t* maskOrEnd, const uint8_t* packet,
                    size_t size) {
  if (form == FILTER_ADDRESS_MASK) {
    for (size_t i = 0; i < size; ++i)
      if ((address[i] & maskOrEnd[i]) != (packet[i] & maskOrEnd[i])) return false;
    return true;
  }
  if (form == FILTER_ADDRESS_RANGE)
    return std::memcmp(address, packet, size) <= 0 && std::memcmp(packet, maskOrEnd, size) <= 0;
  return true;
}

bool LinkMatches(const FilterRule& r, const FRAME_HEADERS& h) {
  if (r.LinkType != FILTER_LINK_ETHERNET) return true;
  uint32_t fields = r.LinkValidFields;
  // A frame below 14 bytes has no complete link header to compare, so it matches only a rule that
  // asks for none of the three fields.
  if (!h.HasEtherType) return (fields & (FILTER_LINK_SRC_MAC | FILTER_LINK_DST_MAC | FILTER_LINK_ETHER_TYPE)) == 0;
  if ((fields & FILTER_LINK_SRC_MAC) && std::memcmp(r.SourceMac, h.Frame + 6, 6) != 0) return false;
  if ((fields & FILTER_LINK_DST_MAC) && std::memcmp(r.DestinationMac, h.Frame, 6) != 0) return false;
  // h.EtherType was converted from network order, so the rule must hold the plain number, 0x0800
  // for IPv4.
  if ((fields & FILTER_LINK_ETHER_TYPE) && r.EtherType != h.EtherType) return false;
  return true;
}

template <class Part>
bool NetworkPartMatches(const Part& p, uint32_t fields, const uint8_t* source, const uint8_t* destination,
                        uint8_t protocol) {
  // The size follows the address field of the part, so one body serves both IPv4 and IPv6 rules.
  constexpr size_t size = sizeof p.SourceAddress;
  if ((fields & FILTER_NETWORK_SRC_ADDR) && !AddressMatches(p.SourceForm, p.SourceAddress, p.SourceMask, source, size))
    return false;
  if ((fields & FILTER_NETWORK_DST_ADDR) &&
      !AddressMatches(p.DestinationForm, p.DestinationAddress, p.DestinationMask, destination, size))
    return false;
  return !(fields & FILTER_NETWORK_PROTOCOL) || p.Protocol == protocol;
}

// The source and destination addresses lie at bytes 12 and 16 of an IPv4 header and at 8 and 24 of
// an IPv6 header. A rule for one family fails on a frame without that header; a rule with another
// network type tests nothing here.
bool NetworkMatches(const FilterRule& r, const FRAME_HEADERS& h) {
  if (r.NetworkType == FILTER_NETWORK_IPV4)
    return h.Ipv4 && NetworkPartMatches(r.IPv4, r.NetworkValidFields, h.Ipv4 + 12, h.Ipv4 + 16, h.Protocol);
  if (r.NetworkType == FILTER_NETWORK_IPV6)
    return h.Ipv6 && NetworkPartMatches(r.IPv6, r.NetworkValidFields, h.Ipv6 + 8, h.Ipv6 + 24, h.Protocol);
  return true;
}

bool TransportMatches(const FilterRule& r, const FRAME_HEADERS& h) {
  uint32_t fields = r.TransportValidFields;
  const uint8_t* t = h.Transport;
  if (r.TransportType == FILTER_TRANSPORT_TCP_UDP) {
    // Without a readable transport header the rule cannot match. That includes later fragments,
    // which is why EvaluateFilterTable asks the fragment tracker before it walks the rules.
    if (!t || (h.Protocol != IP_PROTOCOL_TCP && h.Protocol != IP_PROTOCOL_UDP)) return false;
    if ((fields & FILTER_TRANSPORT_SRC_PORT) && !InRange(ReadBe16(t), r.SourcePortFrom, r.SourcePortTo)) return false;
    if ((fields & FILTER_TRANSPORT_DST_PORT) && !InRange(ReadBe16(t + 2), r.DestinationPortFrom, r.DestinationPortTo))
      return false;
    // The flags byte must be equal, not merely contain the rule's bits: a rule with SYN (0x02)
    // does not match SYN and ACK (0x12). UDP frames pass this test, since they have no flags.
    return !(fields & FILTER_TRANSPORT_TCP_FLAGS) || h.Protocol != IP_PROTOCOL_TCP || t[13] == r.TcpFlags;
  }
  if (r.TransportType == FILTER_TRANSPORT_ICMP) {
    if (!t || h.Protocol != (h.Ipv6 ? IP_PROTOCOL_ICMPV6 : IP_PROTOCOL_ICMP)) return false;
    // For ICMP the source-port bit selects the type test and the destination-port bit the code
    // test.
    if ((fields & FILTER_TRANSPORT_SRC_PORT) && !InRange(t[0], IcmpTypeFrom(r), IcmpTypeTo(r))) return false;
    return !(fields & FILTER_TRANSPORT_DST_PORT) || InRange(t[1], IcmpCodeFrom(r), IcmpCodeTo(r));
  }
  return true;
}

// Adapter handle 0 stands for every adapter. A rule without a direction bit in common with the
// packet cannot match, so one with no direction flags matches nothing. Layers not marked valid are
// not tested, and those that are must all agree.
bool RuleMatches(const FilterRule& r, uint64_t adapterHandle, const INTERMEDIATE_BUFFER& b, const FRAME_HEADERS& h) {
  if (r.AdapterHandle != 0 && r.AdapterHandle != adapterHandle) return false;
  if ((r.DirectionFlags & b.Direction) == 0) return false;
  uint32_t layers = r.ValidLayers;
  return (!(layers & FILTER_LAYER_LINK) || LinkMatches(r, h)) &&
         (!(layers & FILTER_LAYER_NETWORK) || NetworkMatches(r, h)) &&
         (!(layers & FILTER_LAYER_TRANSPORT) || TransportMatches(r, h));
}

// Counts a matching frame in the rule's statistics; the lock is held shared, so atomically.
void CountFrame(FilterRule& r, const INTERMEDIATE_BUFFER& b) {
  auto* base = reinterpret_cast<uint8_t*>(&r);
  // A direction other than receive is counted as out. The byte counters grow by the record's
  // length, which includes the Ethernet header.
  bool in = b.Direction == PACKET_FLAG_ON_RECEIVE;
  AtomicAdd64(base + (in ? offsetof(FilterRule, PacketsIn) : offsetof(FilterRule, PacketsOut)), 1);
  AtomicAdd64(base + (in ? offsetof(FilterRule, BytesIn) : offsetof(FilterRule, BytesOut)), b.Length);
}

// ---------------------------------------------------------------------------------------------
// The list of entries.

FILTER_ENTRY* NewEntry(const void* rule) {
  auto* e = static_cast<FILTER_ENTRY*>(ExAllocateFromNPagedLookasideList(&Table.Entries));
  if (e) std::memcpy(&e->Rule, rule, sizeof(FilterRule));
  return e;
}

void FreeEntry(FILTER_ENTRY* e) { ExFreeToNPagedLookasideList(&Table.Entries, e); }

void FreeEntries(LIST_ENTRY* list) {
  while (!IsListEmpty(list)) FreeEntry(CONTAINING_RECORD(RemoveHeadList(list), FILTER_ENTRY, Link));
}

// Moves every entry of from to the empty list to.
void MoveEntries(LIST_ENTRY* from, LIST_ENTRY* to) {
  InitializeListHead(to);
  // An empty head points at itself; copying its links would leave the new head pointing at the old
  // one.
  if (IsListEmpty(from)) return;
  to->Flink = from->Flink;
  to->Blink = from->Blink;
  to->Flink->Blink = to;
  to->Blink->Flink = to;
  InitializeListHead(from);
}

// The entry at a position below the count.
LIST_ENTRY* EntryAt(uint32_t position) {
  LIST_ENTRY* e = Table.Rules.Flink;
  while (position--) e = e->Flink;
  return e;
}

enum class TPlace { Front, Back, At };

// The entry is allocated before the lock is taken and, if the position turns out too high, freed
// after it is released. With 3 rules, position 1 puts the new rule between the first two, 3
// appends it and 4 fails.
NTSTATUS PlaceRule(const FilterRule& rule, TPlace where, uint32_t position) {
  if (!Table.Created) return STATUS_UNSUCCESSFUL;
  FILTER_ENTRY* e = NewEntry(&rule);
  if (!e) return STATUS_UNSUCCESSFUL;
  {
    TExclusiveHold hold(Table.Lock);
    // Front and back become positions only under the lock, since Count may change before it is
    // held.
    if (where == TPlace::Front) position = 0;
    if (where == TPlace::Back) position = Table.Count;
    if (position <= Table.Count) {
      // In front of the entry now at the position, so the new rule takes that position.
      InsertTailList(position == Table.Count ? &Table.Rules : EntryAt(position), &e->Link);
      ++Table.Count;
      // Ownership has passed to the list; an entry still held after the block was not linked and
      // has to be freed.
      e = nullptr;
    }
  }
  if (e) {
    FreeEntry(e);
    return STATUS_UNSUCCESSFUL;
  }
  PurgeFlowCaches();
  return STATUS_SUCCESS;
}

// Copies a stored rule out; the statistics are read (and with reset, taken) atomically.
void CopyRuleOut(uint8_t* to, FilterRule& r, bool reset, uint32_t now) {
  auto* from = reinterpret_cast<uint8_t*>(&r);
  constexpr size_t resetTime = offsetof(FilterRule, ResetTime);
  constexpr size_t counters = offsetof(FilterRule, PacketsIn);
  constexpr size_t rest = offsetof(FilterRule, LinkType);
  std::memcpy(to, from, resetTime);
  uint32_t time = AtomicLoad32(from + resetTime);
  std::memcpy(to + resetTime, &time, 4);
  // The copy carries the former reset time, the start of the period its counters cover; the new
  // time applies to the next one.
  if (reset) AtomicStore32(from + resetTime, now);
  // Walks the 8-byte counters that fill the space from PacketsIn up to LinkType. The exchange
  // reads and clears in one step, so a frame counted meanwhile lands either in this copy or in the
  // next period.
  for (size_t at = counters; at < rest; at += 8) {
    uint64_t v = reset ? AtomicExchange64(from + at, 0) : AtomicLoad64(from + at);
    std::memcpy(to + at, &v, 8);
  }
  std::memcpy(to + rest, from + rest, sizeof(FilterRule) - rest);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void LocateHeaders(const INTERMEDIATE_BUFFER& b, FRAME_HEADERS& h) {
  h = FRAME_HEADERS{};
  h.Frame = b.Frame;
  // The cap bounds the reads that follow, whatever length the record carries.
  h.Length = b.Length < MAX_ETHER_FRAME ? b.Length : MAX_ETHER_FRAME;
  if (h.Length < ETHER_HEADER_SIZE) return;
  h.HasEtherType = true;
  h.EtherType = ReadBe16(b.Frame + 12);
  const uint8_t* ip = b.Frame + ETHER_HEADER_SIZE;
  uint32_t ipLength = h.Length - ETHER_HEADER_SIZE;
  const uint8_t* upper = nullptr;
  if (h.EtherType == ETHERTYPE_IPV4) {
    if (ipLength < IPV4_HEADER_SIZE) return;
    h.Ipv4 = ip;
    h.Protocol = ip[9];
    upper = Ipv4Payload(ip, ipLength);
  } else if (h.EtherType == ETHERTYPE_IPV6) {
    if (ipLength < IPV6_HEADER_SIZE) return;
    h.Ipv6 = ip;
    upper = FindTransportHeader(ip, ipLength, &h.Protocol, &h.Ipv6Fragment);
  } else {
    return;
  }
  uint32_t size = TransportHeaderSize(h.Protocol, h.Ipv6 != nullptr);
  // Checks what is left behind the upper header: a 42-byte UDP frame has 42 - 34 = 8 bytes there,
  // just enough. A shorter rest leaves Transport null while Protocol stays set for the network
  // test.
  if (upper && size && uint32_t(b.Frame + h.Length - upper) >= size) h.Transport = upper;
}

// Follows the chain of IPv6 extension headers to the upper protocol. Protocol and fragment header
// are reported even when the result is nullptr, so a later fragment can still be tracked and
// matched by protocol.
const uint8_t* FindTransportHeader(const uint8_t* packet, uint32_t length, uint8_t* protocol,
                                   const uint8_t** fragment) {
  *protocol = 0;
  *fragment = nullptr;
  if (length == 0) return nullptr;
  uint32_t version = packet[0] >> 4;
  if (version == 4) {
    if (length < IPV4_HEADER_SIZE) return nullptr;
    *protocol = packet[9];
    return Ipv4Payload(packet, length);
  }
  if (version != 6 || length < IPV6_HEADER_SIZE) return nullptr;
  uint8_t next = packet[6];
  uint32_t position = IPV6_HEADER_SIZE;
  // The first test keeps the unsigned subtraction from wrapping when an extension header claims
  // more than the packet holds.
  while (position <= length && length - position >= 4) {
    const uint8_t* header = packet + position;
    if (next == 0 || next == 43 || next == 60) {  // hop-by-hop, routing, destination options
      next = header[0];
      // The length byte counts 8-byte units beyond the first: 0 means 8 bytes, 1 means 16. A
      // hop-by-hop header with 0 moves the position from 40 to 48.
      position += (header[1] + 1u) * 8;
    } else if (next == IP_PROTOCOL_IPV6_FRAGMENT) {
      if (length - position < IPV6_FRAGMENT_HEADER_SIZE) break;  // the packet ends inside it
      *fragment = header;
      *protocol = header[0];
      // The offset is the upper 13 bits. Only at offset 0 does the upper header follow; later
      // fragments carry data there.
      return (ReadBe16(header + 2) >> 3) == 0 ? header + IPV6_FRAGMENT_HEADER_SIZE : nullptr;
    } else {
      *protocol = next;
      return header;
    }
  }
  *protocol = next;
  return nullptr;
}

NTSTATUS CreateFilterTable() {
  if (!NT_SUCCESS(CreateFlowCache())) return STATUS_UNSUCCESSFUL;
  if (!NT_SUCCESS(CreateFragmentTracker())) {
    DestroyFlowCache();
    return STATUS_UNSUCCESSFUL;
  }
  ExInitializeNPagedLookasideList(&Table.Entries, sizeof(FILTER_ENTRY), TAG_NTFT);
  InitializeListHead(&Table.Rules);
  Table.Count = 0;
  Table.Created = true;
  return STATUS_SUCCESS;
}

// The rules are reset first, because that step still uses the fragment tracker and the flow cache
// released below. Those two are released even when Created is false.
void DestroyFilterTable() {
  if (Table.Created) {
    ResetFilterTable();
    ExDeleteNPagedLookasideList(&Table.Entries);
    Table.Created = false;
  }
  DestroyFragmentTracker();
  DestroyFlowCache();
}

uint32_t EvaluateFilterTable(uint64_t adapterHandle, INTERMEDIATE_BUFFER* b) {
  FRAME_HEADERS h;
  LocateHeaders(*b, h);
  return EvaluateFilterTable(adapterHandle, b, h);
}

uint32_t EvaluateFilterTable(uint64_t adapterHandle, INTERMEDIATE_BUFFER* b, const FRAME_HEADERS& h) {
  // Held until the verdict is recorded, so ResetFilterTable cannot empty the fragment tables
  // between the tracker's lookup and RecordFragmentVerdict.
  TSharedHold hold(Table.Lock);
  if (Table.Count == 0) return FILTER_NO_DECISION;
  FRAGMENT_TICKET ticket;
  // The tracker may not run for this packet, yet the ticket goes to RecordFragmentVerdict on a
  // match either way, so Family needs a defined value.
  ticket.Family = 0;
  if (FragmentTrackingOn()) {
    uint32_t verdict = 0;
    if (h.Ipv4)
      verdict = TrackIpv4Fragment(b, h.Ipv4, &ticket);
    else if (h.Ipv6Fragment)
      verdict = TrackIpv6Fragment(b, h.Ipv6, h.Ipv6Fragment, &ticket);
    if (verdict != 0) return verdict;  // a later fragment: the first one's verdict
  }
  uint32_t position = 0;
  for (LIST_ENTRY* l = Table.Rules.Flink; l != &Table.Rules; l = l->Flink, ++position) {
    FilterRule& r = CONTAINING_RECORD(l, FILTER_ENTRY, Link)->Rule;
    if (!RuleMatches(r, adapterHandle, *b, h)) continue;
    CountFrame(r, *b);
    b->FilterIndex = position;
    RecordFragmentVerdict(ticket, r.Action, position);
    // A matching rule with action 0 still ends the walk: the result is no decision and the rules
    // after it are not asked.
    return r.Action == 0 ? FILTER_NO_DECISION : r.Action;
  }
  return FILTER_NO_DECISION;
}

uint32_t ClassifyPacket(uint64_t adapterHandle, INTERMEDIATE_BUFFER* b) {
  // Read once, so that the clock refresh and the chosen path agree even if the setting changes
  // meanwhile. With both features off the clock is not queried.
  bool flows = FlowCacheOn();
  if (flows || FragmentTrackingOn()) RefreshFilterNow();
  return flows ? CachedClassify(adapterHandle, b) : EvaluateFilterTable(adapterHandle, b);
}

uint32_t ClassifyPacket(AdapterContext* a, INTERMEDIATE_BUFFER* b) {
  return ClassifyPacket(AdapterHandleOf(a), b);
}

uint32_t FilterNow() { return Now.load(std::memory_order_relaxed); }

uint32_t RefreshFilterNow() {
  uint32_t now = SecondsSince1980();
  Now.store(now, std::memory_order_relaxed);
  return now;
}

NTSTATUS SetFilterTable(const uint8_t* table, uint32_t inLength) {
  // The smallest table is one header and one rule, 8 + 184 = 192 bytes; a count of 2 needs 376.
  if (inLength < FilterTableSize(1)) return STATUS_UNSUCCESSFUL;
  uint32_t count;
  std::memcpy(&count, table, 4);
  // 8 + 184 * count in 64 bits cannot overflow.
  if (count == 0 || FilterTableSize(0) + uint64_t(sizeof(FilterRule)) * count > inLength) return STATUS_UNSUCCESSFUL;
  if (!Table.Created) return STATUS_UNSUCCESSFUL;
  // The new entries are made before the lock is taken; a failure leaves an empty table.
  LIST_ENTRY fresh, old;
  InitializeListHead(&fresh);
  NTSTATUS status = STATUS_SUCCESS;
  for (uint32_t i = 0; i < count; ++i) {
    FILTER_ENTRY* e = NewEntry(table + FilterTableSize(i));
    if (!e) {
      // The entries made so far go back and leave fresh empty, so the exchange below installs an
      // empty list that fits the count of 0.
      FreeEntries(&fresh);
      status = STATUS_INSUFFICIENT_RESOURCES;
      break;
    }
    InsertTailList(&fresh, &e->Link);
  }
  {
    // Both moves happen under one hold, so an evaluation sees either the former rules or the new
    // ones, not a mix. The former entries are freed after the lock is released.
    TExclusiveHold hold(Table.Lock);
    MoveEntries(&Table.Rules, &old);
    MoveEntries(&fresh, &Table.Rules);
    Table.Count = NT_SUCCESS(status) ? count : 0;
  }
  FreeEntries(&old);
  PurgeFlowCaches();
  return status;
}

// Returns to the starting state: besides dropping the rules it switches off fragment tracking and
// the flow cache, which a client must then turn on again.
void ResetFilterTable() {
  if (!Table.Created) return;
  LIST_ENTRY old;
  {
    TExclusiveHold hold(Table.Lock);
    MoveEntries(&Table.Rules, &old);
    Table.Count = 0;
    // Done under the exclusive lock because evaluation uses the tracker under the shared one;
    // otherwise a verdict of a removed rule could be recorded after the tables were emptied.
    SetFragmentTracking(0);
    EmptyFragmentTables();
  }
  FreeEntries(&old);
  SetFlowCache(0);
  PurgeFlowCaches();
}

NTSTATUS AddFilterFront(const FilterRule& rule) { return PlaceRule(rule, TPlace::Front, 0); }

NTSTATUS AddFilterBack(const FilterRule& rule) { return PlaceRule(rule, TPlace::Back, 0); }

NTSTATUS InsertFilter(uint32_t position, const FilterRule& rule) { return PlaceRule(rule, TPlace::At, position); }

NTSTATUS DeleteFilter(uint32_t position) {
  FILTER_ENTRY* gone;
  {
    TExclusiveHold hold(Table.Lock);
    // This also covers an empty table and one that was not created, whose count is 0. After a
    // delete the later rules move down: with 1 removed, former position 2 becomes 1.
    if (position >= Table.Count) return STATUS_UNSUCCESSFUL;
    LIST_ENTRY* l = EntryAt(position);
    RemoveEntryList(l);
    --Table.Count;
    gone = CONTAINING_RECORD(l, FILTER_ENTRY, Link);
  }
  FreeEntry(gone);
  PurgeFlowCaches();
  return STATUS_SUCCESS;
}

uint32_t GetFilterCount() {
  TSharedHold hold(Table.Lock);
  return Table.Count;
}

// The shared lock is enough even with a reset, since the statistics are taken atomically. A buffer
// that is too small is refused before anything is copied, so no counters are lost. On success the
// reply length is the whole buffer, zeroed behind the last rule.
NTSTATUS GetFilterTable(uint8_t* out, uint32_t outLength, bool resetStatistics, uint32_t* reply) {
  uint32_t now = resetStatistics ? RefreshFilterNow() : 0;
  TSharedHold hold(Table.Lock);
  uint32_t count = Table.Count;
  if (count > 0 && outLength < FilterTableSize(count)) return STATUS_UNSUCCESSFUL;
  std::memset(out, 0, outLength);  // nothing of the buffer's earlier content goes out
  // Skipped for an empty table, whose buffer passed no size check and may be shorter than 4 bytes.
  if (count > 0) std::memcpy(out, &count, 4);
  uint32_t position = 0;
  for (LIST_ENTRY* l = count ? Table.Rules.Flink : &Table.Rules; l != &Table.Rules; l = l->Flink, ++position)
    CopyRuleOut(out + FilterTableSize(position), CONTAINING_RECORD(l, FILTER_ENTRY, Link)->Rule, resetStatistics, now);
  *reply = outLength;
  return STATUS_SUCCESS;
}

NTSTATUS FilterTableControl(uint32_t code, uint8_t* buffer, uint32_t inLength, uint32_t outLength,
                            uint32_t* reply) {
  *reply = 0;
  // Records are read into locals once, after their length is checked.
  uint32_t value = 0;
  // Short input leaves value at 0, which is also a valid position, so the cases that use it check
  // the length again; otherwise an empty delete request would remove the first rule.
  if (inLength >= 4) std::memcpy(&value, buffer, 4);
  FilterRule rule;
  switch (code) {
    case IOCTL_PF_SET_FILTER_TABLE:
      return SetFilterTable(buffer, inLength);
    case IOCTL_PF_RESET_FILTER_TABLE:
      ResetFilterTable();
      return STATUS_SUCCESS;
    case IOCTL_PF_GET_FILTER_COUNT: {
      if (outLength < 4) return STATUS_UNSUCCESSFUL;
      uint32_t count = GetFilterCount();
      std::memcpy(buffer, &count, 4);
      *reply = 4;
      return STATUS_SUCCESS;
    }
    case IOCTL_PF_GET_FILTER_TABLE:
    case IOCTL_PF_GET_FILTER_TABLE_RESET_STATS:
      return GetFilterTable(buffer, outLength, code == IOCTL_PF_GET_FILTER_TABLE_RESET_STATS, reply);
    case IOCTL_PF_ADD_FILTER_FRONT:
    case IOCTL_PF_ADD_FILTER_BACK:
      if (inLength < sizeof rule) return STATUS_UNSUCCESSFUL;
      std::memcpy(&rule, buffer, sizeof rule);
      return code == IOCTL_PF_ADD_FILTER_FRONT ? AddFilterFront(rule) : AddFilterBack(rule);
    case IOCTL_PF_DELETE_FILTER:
      if (inLength < 4) return STATUS_UNSUCCESSFUL;
      return DeleteFilter(value);
    case IOCTL_PF_INSERT_FILTER:
      if (inLength < sizeof(FilterInsertRecord)) return STATUS_UNSUCCESSFUL;
      // The record's first four bytes, already in value, are the position.
      std::memcpy(&rule, buffer + offsetof(FilterInsertRecord, Rule), sizeof rule);
      return InsertFilter(value, rule);
    case IOCTL_PF_SET_FLOW_CACHE:
      if (inLength < 4) return STATUS_UNSUCCESSFUL;
      SetFlowCache(value);
      return STATUS_SUCCESS;
    case IOCTL_PF_SET_FRAGMENT_TRACKING:
      if (inLength < 4) return STATUS_UNSUCCESSFUL;
      SetFragmentTracking(value);
      return STATUS_SUCCESS;
    default:
      // Differs from the plain failure status, so the caller can tell an unknown code from a
      // request that failed.
      return NDIS_STATUS_NOT_RECOGNIZED;
  }
}
