/*
 * Drives the hash table on its own, then the flow cache and the fragment tracking through whole
 * classified frames. Two observations carry most of the cache tests: the entry counts, kept apart
 * for IPv4 and IPv6, and the match counters of the rules, which stay still when a verdict comes
 * from an entry instead of the table. Time is the variable gSeconds, which the tests move by hand
 * to age entries. Each fixture switches on one of the two features, and tests that combine them
 * switch on the other. Allocation faults are picked by number, so those tests depend on the order
 * in which the code allocates.
 */
#include "FlowCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "FilterFrames.h"
#include "HashTable.h"

using namespace filtertest;

namespace {

// ---------------------------------------------------------------------------------------------
// The hash table, with every key in one bucket so the chain order shows.

struct TItem {
  uint32_t Key;
};
// The chain test walks Buckets[7] itself, so this value and that index must change together.
uint32_t SameBucket(const void*) { return 7; }
// Three-way order with the sought key first. Comparing instead of subtracting keeps the sign right
// for unsigned keys, where 1 - 2 would wrap to a large number.
int CompareItems(const void* key, const void* item) {
  uint32_t a = static_cast<const TItem*>(key)->Key, b = static_cast<const TItem*>(item)->Key;
  return a < b ? -1 : a > b ? 1 : 0;
}
// Items and the table's own memory carry one tag and nodes another, so the outstanding counts can
// be asked for each kind.
void* Allocate(void*, size_t size) { return ExAllocatePoolZero(size, PoolTag("Test")); }
void Free(void*, void* p) { ExFreePoolWithTag(p, PoolTag("Test")); }
HASH_NODE* AllocateNode(void*) { return static_cast<HASH_NODE*>(ExAllocatePoolZero(sizeof(HASH_NODE), PoolTag("Node"))); }
void FreeNode(void*, HASH_NODE* n) { ExFreePoolWithTag(n, PoolTag("Node")); }
// Stands in for a real release: the items are locals of the test, so the callback only counts how
// often the table lets one go.
void CountFreed(void* context, void*) { ++*static_cast<int*>(context); }
bool IsEven(const void* item, const void*) { return static_cast<const TItem*>(item)->Key % 2 == 0; }

// The table hands back the very addresses it was given, so the vector must not grow while the
// table holds its items.
TEST(HashTable, ChainsStaySortedAndFindInsertRemovePurge) {
  HASH_TABLE* t = CreateHashTable({SameBucket, CompareItems, Allocate, Free, AllocateNode, FreeNode, nullptr});
  ASSERT_NE(t, nullptr);
  std::vector<TItem> items = {{5}, {1}, {9}, {3}, {7}, {2}};
  for (TItem& i : items) EXPECT_EQ(HashInsert(t, &i), HASH_INSERTED);
  TItem again{9};
  // Same key at another address: the insert is refused, and the lookup of 9 below must still
  // return the element of the vector, not this one.
  EXPECT_EQ(HashInsert(t, &again), HASH_EXISTS);
  std::vector<uint32_t> chain;
  for (HASH_NODE* n = t->Buckets[7]; n; n = n->Next) chain.push_back(static_cast<TItem*>(n->Item)->Key);
  EXPECT_EQ(chain, (std::vector<uint32_t>{9, 7, 5, 3, 2, 1}));  // descending
  // Takes the tail of the chain, its neighbour and the head.
  for (uint32_t k : {1u, 2u, 9u}) {
    TItem key{k};
    EXPECT_EQ(HashFind(t, &key), &*std::find_if(items.begin(), items.end(), [&](TItem& i) { return i.Key == k; }));
  }
  // 4 would stand between 5 and 3, so this miss happens in the middle of the chain and not at its
  // end.
  TItem absent{4};
  EXPECT_EQ(HashFind(t, &absent), nullptr);
  EXPECT_EQ(HashRemove(t, &absent, nullptr, nullptr), HASH_NOT_FOUND);
  int freed = 0;
  TItem three{3};
  EXPECT_EQ(HashRemove(t, &three, CountFreed, &freed), HASH_REMOVED);
  EXPECT_EQ(freed, 1);
  // The chain is now 9, 7, 5, 2, 1, so one item is even; freed goes from 1 to 2 and four items
  // stay.
  EXPECT_EQ(HashPurge(t, IsEven, nullptr, CountFreed, &freed), 1u);  // 2
  EXPECT_EQ(t->Count, 4u);
  // The next allocation fails, which for an insert is the node. Item 11 never enters the table, so
  // it must not be counted when the table is destroyed.
  NdisInjectFault(TNdisFault::PoolAlloc, 1);
  TItem eleven{11};
  EXPECT_EQ(HashInsert(t, &eleven), HASH_NO_NODE);
  NdisClearFaults();
  DestroyHashTable(t, CountFreed, &freed);
  // One removed, one purged and the four that were left: 1 + 1 + 4.
  EXPECT_EQ(freed, 6);
  EXPECT_EQ(NdisPoolOutstanding(PoolTag("Node")) + NdisPoolOutstanding(PoolTag("Test")), 0);

  NdisInjectFault(TNdisFault::PoolAlloc, 2);  // the bucket array
  EXPECT_EQ(CreateHashTable({SameBucket, CompareItems, Allocate, Free, AllocateNode, FreeNode, nullptr}), nullptr);
  NdisClearFaults();
  // The allocation before the bucket array had succeeded, so zero here shows that the failed
  // creation gave it back.
  EXPECT_EQ(NdisPoolOutstanding(PoolTag("Test")), 0);
}

// ---------------------------------------------------------------------------------------------
// The flow cache.

class FlowCache : public TFilterFixture {
 protected:
  void SetUp() override {
    TFilterFixture::SetUp();
    SetFlowCache(1);
  }
};

TEST_F(FlowCache, BothDirectionsOfAFlowShareOneEntry) {
  for (bool v6 : {false, true}) {
    SetTable({Rule(FILTER_ACTION_PASS), Rule(FILTER_ACTION_DROP)});
    const char* local = v6 ? "2001:db8::2" : "10.0.0.2";
    const char* remote = v6 ? "2001:db8::1" : "192.0.2.1";
    auto make = v6 ? TIpFrame::Ipv6 : TIpFrame::Ipv4;
    TIpFrame out = make(local, remote, IP_PROTOCOL_TCP).Ports(5000, 80);
    TIpFrame in = make(remote, local, IP_PROTOCOL_TCP).Ports(80, 5000).Incoming();
    // 99 is no position in this table of two rules, so a 0 afterwards must have been written by
    // the call. It is set again before the reply for the same reason.
    uint32_t index = 99;
    EXPECT_EQ(Classify(out, ADAPTER_A, &index), FILTER_ACTION_PASS);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(FlowEntryCount(v6 ? 6 : 4), 1u);
    index = 99;
    EXPECT_EQ(Classify(in, ADAPTER_A, &index), FILTER_ACTION_PASS);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(FlowEntryCount(v6 ? 6 : 4), 1u);
    FilterRule stats = Rules()[0];
    EXPECT_EQ(stats.PacketsOut, 1u);  // the reply came from the cache, not the table
    EXPECT_EQ(stats.PacketsIn, 0u);
    // Another port is another flow.
    Classify(make(local, remote, IP_PROTOCOL_TCP).Ports(5001, 80));
    EXPECT_EQ(FlowEntryCount(v6 ? 6 : 4), 2u);
  }
}

TEST_F(FlowCache, VerdictsWithoutAMatchAreCachedToo) {
  TIpFrame f = TIpFrame::Ipv4("10.0.0.2", "192.0.2.1", IP_PROTOCOL_UDP).Ports(5000, 53);
  // Starts as a valid position, so FILTER_INDEX_NONE has to come from the call.
  uint32_t index = 0;
  EXPECT_EQ(Classify(f, ADAPTER_A, &index), FILTER_NO_DECISION);  // empty table
  EXPECT_EQ(index, FILTER_INDEX_NONE);
  EXPECT_EQ(FlowEntryCount(4), 1u);
}

TEST_F(FlowCache, OnlyTcpAndUdpFlowsAreCached) {
  SetTable({Rule(FILTER_ACTION_DROP)});
  TIpFrame echo = TIpFrame::Ipv4("10.0.0.2", "192.0.2.1", IP_PROTOCOL_ICMP);
  TIpFrame later = TIpFrame::Ipv4("10.0.0.2", "192.0.2.1", IP_PROTOCOL_UDP).Fragment(100, true, 3);
  TIpFrame cut = TIpFrame::Ipv4("10.0.0.2", "192.0.2.1", IP_PROTOCOL_TCP);
  // The second round is the one that would be answered from an entry if the first had left any.
  // Three frames in two rounds make the 6 matches below.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(Classify(echo), FILTER_ACTION_DROP);
    EXPECT_EQ(Classify(later), FILTER_ACTION_DROP);
    // 44 bytes: 14 of Ethernet, 20 of IPv4 and 10 of TCP. The port fields lie in the first 4 bytes
    // of a TCP header and so are present, yet an incomplete header must not give a key.
    auto b = cut.Record(14 + 20 + 10);  // its TCP header is cut: no ports for a key
    EXPECT_EQ(ClassifyPacket(ADAPTER_A, b.get()), FILTER_ACTION_DROP);
  }
  EXPECT_EQ(Matched(0), 6u);  // every frame went to the table
  EXPECT_EQ(FlowEntryCount(4), 0u);
}

TEST_F(FlowCache, IdlePurgeKeeps15SecondsAndRemoves16) {
  SetTable({Rule(FILTER_ACTION_PASS)});
  auto flow = [](uint16_t port) { return TIpFrame::Ipv4("10.0.0.2", "192.0.2.1", IP_PROTOCOL_UDP).Ports(port, 53); };
  // All times are offsets from the current clock, so the test doesn't depend on where gSeconds
  // stands when it begins.
  uint32_t start = gSeconds;
  Classify(flow(1));
  gSeconds = start + 15;
  Classify(flow(2));  // a miss purges: flow 1 idle for 15 seconds stays
  EXPECT_EQ(FlowEntryCount(4), 2u);
  gSeconds = start + 16;
  Classify(flow(3));  // flow 1 idle for 16 seconds goes
  // Two again, but now flows 2 and 3: the purge took one entry and the miss added one.
  EXPECT_EQ(FlowEntryCount(4), 2u);
  EXPECT_EQ(Matched(0), 3u);
  Classify(flow(1));
  EXPECT_EQ(Matched(0), 4u);  // flow 1 was evaluated again

  // Without a miss nothing is purged: an old entry still serves, and its use refreshes it.
  gSeconds = start + 1000;
  Classify(flow(2));
  EXPECT_EQ(Matched(0), 4u);
  gSeconds = start + 1010;
  Classify(flow(9));  // flows 1 and 3 are idle for 994 seconds, flow 2 for 10
  EXPECT_EQ(FlowEntryCount(4), 2u);
  Classify(flow(2));
  // The fifth match belongs to flow 9. Flow 2 was refreshed at 1000, survived the purge at 1010
  // and is still served from its entry.
  EXPECT_EQ(Matched(0), 5u);
}

TEST_F(FlowCache, SwitchingOffKeepsTheEntriesForLater) {
  SetTable({Rule(FILTER_ACTION_DROP)});
  TIpFrame f = TIpFrame::Ipv6("2001:db8::2", "2001:db8::1", IP_PROTOCOL_UDP);
  Classify(f);
  SetFlowCache(0);
  // Both frames reach the table although an entry for the flow exists, which brings the matches
  // from 1 to 3. After switching on again that entry answers and the count stays at 3.
  Classify(f), Classify(f);
  EXPECT_EQ(Matched(0), 3u);
  EXPECT_EQ(FlowEntryCount(6), 1u);
  SetFlowCache(1);
  Classify(f);
  EXPECT_EQ(Matched(0), 3u);
}

TEST_F(FlowCache, ANewTableIsAskedAtOnce) {
  SetTable({Rule(FILTER_ACTION_DROP)});
  TIpFrame f = TIpFrame::Ipv4("10.0.0.2", "192.0.2.1", IP_PROTOCOL_TCP).Ports(5000, 80);
  EXPECT_EQ(Classify(f), FILTER_ACTION_DROP);
  // The flow already has an entry that says drop. The new table must win at once, without waiting
  // for that entry to age.
  SetTable({Rule(FILTER_ACTION_PASS)});
  EXPECT_EQ(Classify(f), FILTER_ACTION_PASS);
}

TEST_F(FlowCache, AVerdictWithoutMemoryForAnEntryIsStillGiven) {
  SetTable({Rule(FILTER_ACTION_DROP)});
  NdisInjectFault(TNdisFault::PoolAlloc, 1);  // the entry
  EXPECT_EQ(Classify(TIpFrame::Ipv4("10.0.0.2", "192.0.2.1", IP_PROTOCOL_TCP)), FILTER_ACTION_DROP);
  EXPECT_EQ(FlowEntryCount(4), 0u);
  // The entry itself is allocated this time and only its node fails. The same flow misses again
  // because the first failure left nothing behind.
  NdisInjectFault(TNdisFault::PoolAlloc, 2);  // the node
  EXPECT_EQ(Classify(TIpFrame::Ipv4("10.0.0.2", "192.0.2.1", IP_PROTOCOL_TCP)), FILTER_ACTION_DROP);
  EXPECT_EQ(FlowEntryCount(4), 0u);
}

// ---------------------------------------------------------------------------------------------
// Fragment tracking.

class Fragments : public TFilterFixture {
 protected:
  void SetUp() override {
    TFilterFixture::SetUp();
    SetFragmentTracking(1);
  }
  // Rule 2 drops the packets to port 80; later fragments have no ports.
  static void DropPort80AtPosition2() {
    // Position 3 passes whatever has no matching port. A later fragment judged by the table
    // therefore passes, and a drop with index 2 can only be the verdict of its first fragment.
    SetTable({PortRule(FILTER_ACTION_PASS, 22, 22), PortRule(FILTER_ACTION_PASS, 443, 443), PortRule(FILTER_ACTION_DROP, 80, 80),
              Rule(FILTER_ACTION_PASS)});
  }
  static TIpFrame Packet(bool v6) {
    return v6 ? TIpFrame::Ipv6("2001:db8::2", "2001:db8::1", IP_PROTOCOL_UDP).Ports(5000, 80)
              : TIpFrame::Ipv4("10.0.0.2", "192.0.2.1", IP_PROTOCOL_UDP).Ports(5000, 80);
  }
};

TEST_F(Fragments, LaterFragmentsTakeTheFirstOnesVerdict) {
  for (bool v6 : {false, true}) {
    // Loaded anew for each family so that the match counters start from zero; the IPv4 pass ends
    // with more than one match on rule 2.
    DropPort80AtPosition2();
    uint32_t family = v6 ? 6 : 4;
    uint32_t index = 0;
    EXPECT_EQ(Classify(TIpFrame(Packet(v6)).Fragment(0, true, 77), ADAPTER_A, &index), FILTER_ACTION_DROP);
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(FragmentEntryCount(family), 1u);
    // Cleared so that the 2 expected next is written by this call and not left over from the first
    // fragment.
    index = 0;
    EXPECT_EQ(Classify(TIpFrame(Packet(v6)).Fragment(185, true, 77), ADAPTER_A, &index), FILTER_ACTION_DROP);
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(Classify(TIpFrame(Packet(v6)).Fragment(370, false, 77), ADAPTER_A, &index), FILTER_ACTION_DROP);
    EXPECT_EQ(index, 2u);
    EXPECT_EQ(FragmentEntryCount(family), 0u);  // the last one removed the entry
    EXPECT_EQ(Matched(2), 1u);  // the later fragments did not walk the rules
    EXPECT_EQ(Matched(3), 0u);
    // Without its first fragment a later one is evaluated by the table: no ports, rule 3.
    EXPECT_EQ(Classify(TIpFrame(Packet(v6)).Fragment(185, false, 77), ADAPTER_A, &index), FILTER_ACTION_PASS);
    EXPECT_EQ(index, 3u);
    // Another identification is another packet.
    Classify(TIpFrame(Packet(v6)).Fragment(0, true, 78));
    EXPECT_EQ(Classify(TIpFrame(Packet(v6)).Fragment(185, false, 79)), FILTER_ACTION_PASS);
    // The entry is that of identification 78. The fragment numbered 79 found no first fragment and
    // made no entry of its own.
    EXPECT_EQ(FragmentEntryCount(family), 1u);
  }
}

TEST_F(Fragments, AFirstFragmentWithoutAMatchLeavesTheLaterOnesToTheTable) {
  TIpFrame first = TIpFrame::Ipv4("10.0.0.2", "192.0.2.1", IP_PROTOCOL_UDP).Ports(5000, 81).Fragment(0, true, 5);
  FilterRule other = Rule(FILTER_ACTION_PASS);
  other.ValidLayers = FILTER_LAYER_LINK;  // no match for the first fragment
  other.LinkType = FILTER_LINK_ETHERNET;
  other.LinkValidFields = FILTER_LINK_ETHER_TYPE;
  other.EtherType = ETHERTYPE_IPV6;
  SetTable({other});
  EXPECT_EQ(Classify(first), FILTER_NO_DECISION);
  // The unmatched rule stays in front so that the catch-all sits at position 1. Had the later
  // fragment inherited the first one's result, it would come back as FILTER_NO_DECISION.
  SetTable({other, Rule(FILTER_ACTION_DROP)});
  uint32_t index = 0;
  EXPECT_EQ(Classify(TIpFrame(first).Fragment(10, false, 5), ADAPTER_A, &index), FILTER_ACTION_DROP);
  EXPECT_EQ(index, 1u);
}

// Offset 0 with no more fragments is handled like a first fragment and makes an entry, but no
// later fragment follows to remove it. Only a purge can, and it uses the same limit as the flow
// cache: 15 seconds idle stays, 16 goes.
TEST_F(Fragments, AnUnfragmentedIpv6PacketWithAFragmentHeaderStaysUntilItAgesOut) {
  SetTable({Rule(FILTER_ACTION_DROP)});
  uint32_t start = gSeconds;
  Classify(TIpFrame(Packet(true)).Fragment(0, false, 1));
  EXPECT_EQ(FragmentEntryCount(6), 1u);
  gSeconds = start + 15;
  Classify(TIpFrame(Packet(true)).Fragment(0, false, 2));
  EXPECT_EQ(FragmentEntryCount(6), 2u);
  gSeconds = start + 16;
  Classify(TIpFrame(Packet(true)).Fragment(0, false, 3));
  EXPECT_EQ(FragmentEntryCount(6), 2u);  // the first went after 16 seconds
  // An IPv4 frame purges the IPv4 table only; an unfragmented one makes no entry.
  Classify(TIpFrame(Packet(false)).Fragment(0, true, 1));
  // The IPv4 entry is now idle for 24 seconds, the two IPv6 entries for 25 and 24. All are past
  // the limit, yet only the family of the arriving frame is purged.
  gSeconds = start + 40;
  Classify(Packet(false));
  EXPECT_EQ(FragmentEntryCount(4), 0u);
  EXPECT_EQ(FragmentEntryCount(6), 2u);
}

TEST_F(Fragments, SwitchedOffTheTableDecidesEveryFragment) {
  DropPort80AtPosition2();
  Classify(TIpFrame(Packet(false)).Fragment(0, true, 9));
  SetFragmentTracking(0);
  // This is a last fragment, which would remove the entry if tracking were on. Switched off it
  // neither uses nor removes it, so the same fragment is dropped once tracking is back.
  EXPECT_EQ(Classify(TIpFrame(Packet(false)).Fragment(185, false, 9)), FILTER_ACTION_PASS);
  EXPECT_EQ(FragmentEntryCount(4), 1u);  // switching off keeps the entries
  SetFragmentTracking(1);
  EXPECT_EQ(Classify(TIpFrame(Packet(false)).Fragment(185, false, 9)), FILTER_ACTION_DROP);
}

TEST_F(Fragments, WorkWithTheFlowCache) {
  DropPort80AtPosition2();
  SetFlowCache(1);
  EXPECT_EQ(Classify(TIpFrame(Packet(false)).Fragment(0, true, 4)), FILTER_ACTION_DROP);  // a miss: the table
  EXPECT_EQ(Classify(TIpFrame(Packet(false)).Fragment(185, false, 4)), FILTER_ACTION_DROP);
  // The one flow entry comes from the first fragment. The later one has no ports for a key, and as
  // the last fragment it removed the fragment entry.
  EXPECT_EQ(FlowEntryCount(4), 1u);
  EXPECT_EQ(FragmentEntryCount(4), 0u);
}

// Classification on several processors while the table and the switches change.
TEST_F(FlowCache, ClassifiesWhileTheTableChanges) {
  SetTable({Rule(FILTER_ACTION_PASS)});
  SetFragmentTracking(1);
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([w, &stop] {
      std::vector<std::unique_ptr<INTERMEDIATE_BUFFER>> frames;
      for (uint16_t p = 0; p < 16; ++p) {
        // Neighbouring workers overlap in ports: worker 0 uses 1000 to 1015, worker 1 uses 1001 to
        // 1016. They therefore look up, insert and refresh the same flows at the same time.
        frames.push_back(TIpFrame::Ipv4("10.0.0.2", "192.0.2.1", IP_PROTOCOL_TCP).Ports(uint16_t(1000 + p + w), 80).Record());
        // Even identifications are first fragments and odd ones later fragments. No worker sends a
        // first fragment with an odd number, so those go to the table.
        frames.push_back(TIpFrame::Ipv6("2001:db8::2", "2001:db8::1", IP_PROTOCOL_UDP).Fragment(p % 2 ? 8 : 0, true, p).Record());
      }
      while (!stop.load())
        for (auto& f : frames) {
          uint32_t v = ClassifyPacket(ADAPTER_A, f.get());
          // Which verdict is right depends on the moment, so any of the three is accepted; another
          // value would mean a damaged result.
          EXPECT_TRUE(v == FILTER_ACTION_PASS || v == FILTER_ACTION_DROP || v == FILTER_NO_DECISION) << v;
        }
    });
  }
  for (int i = 0; i < 300; ++i) {
    SetTable({Rule(i % 2 ? FILTER_ACTION_DROP : FILTER_ACTION_PASS), PortRule(FILTER_ACTION_DROP, 80, 80)});
    InsertFilter(1, Rule(FILTER_ACTION_PASS));
    DeleteFilter(0);
    SetFlowCache(i % 3);
    SetFragmentTracking(i % 5);
    // Every seventh round jumps 20 seconds, past the idle limit, so purges really remove entries
    // while other threads use them.
    gSeconds += i % 7 == 0 ? 20 : 1;
    // Two rules set, one inserted and one deleted leave two, well within the room for eight.
    std::vector<uint8_t> out(FilterTableSize(8));
    uint32_t reply;
    GetFilterTable(out.data(), uint32_t(out.size()), i % 2 == 0, &reply);
    if (i % 50 == 0) ResetFilterTable();
  }
  stop.store(true);
  for (auto& t : workers) t.join();
}

}  // namespace
