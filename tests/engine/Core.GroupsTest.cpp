#include "Core.Groups.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../shared/DBFixture.h"
#include "Core.DNS.h"

namespace {

std::unique_ptr<TGroupAddrItem> Entry(TRuleAddrType type, const std::string& text, bool inverted = false) {
  auto e = std::make_unique<TGroupAddrItem>();
  e->AddrType = type;
  e->SetAsString(text);
  e->Inverted = inverted;
  return e;
}

std::unique_ptr<TCoreGroupItem> Group(const std::string& name, std::vector<std::unique_ptr<TGroupAddrItem>> entries) {
  auto g = std::make_unique<TCoreGroupItem>();
  g->SetName(name);
  for (auto& e : entries) g->Items.Add(std::move(e));
  return g;
}

std::vector<std::unique_ptr<TGroupAddrItem>> Addresses(int count, int first = 1) {
  std::vector<std::unique_ptr<TGroupAddrItem>> entries;
  for (int i = 0; i < count; ++i)
    entries.push_back(Entry(TRuleAddrType::atSingleIPv4, "10.0.0." + std::to_string(first + i)));
  return entries;
}

// The address test of rule matching, as far as these tests need it: single IPv4 addresses,
// groups and domain names; it counts its calls.
struct TMatcher {
  TCoreGroupList& List;
  TCoreDNSCache* Names = nullptr;
  int Calls = 0;

  bool Address(const TRuleAddr& a, const TIPAddr& addr, const THWAddr& hw) {
    ++Calls;
    switch (a.AddrType) {
      case TRuleAddrType::atSingleIPv4: return IPAddrEquals(a.GetIPAddr(), addr) != a.Inverted;
      case TRuleAddrType::atGroup:
        return List.MatchGroup(a.GetGroupID(), addr, hw, a.Inverted,
                               [&](const TGroupAddrItem& e) { return Address(e, addr, hw); });
      case TRuleAddrType::atDomainName: return Names->MatchDomain(addr, a.GetDomainName(), a.Inverted);
      default: return a.Inverted;
    }
  }
  bool Group(uint32_t id, const std::string& ip, bool inverted = false) {
    TRuleAddr a;
    a.AddrType = TRuleAddrType::atGroup;
    a.SetAsString(std::to_string(id));
    a.Inverted = inverted;
    return Address(a, StrToIPAddr(ip), ZeroHWAddr);
  }
};

class GroupsTest : public CoreDBTest {
 protected:
  TCoreGroupList List;
  TMatcher M{List};
};

TEST_F(GroupsTest, EntriesReloadOrderedByTypeThenText) {
  std::vector<std::unique_ptr<TGroupAddrItem>> entries;
  entries.push_back(Entry(TRuleAddrType::atSingleIPv4, "10.0.0.9", true));
  entries.push_back(Entry(TRuleAddrType::atSingleHW, "0A0B0C0D0E0F"));
  entries.push_back(Entry(TRuleAddrType::atSingleIPv4, "10.0.0.1"));
  entries.back()->Comment = "gateway";
  auto* g = List.AddItem(Group("office", std::move(entries)));
  g->Cleanup = true;
  List.UpdateItems({g});
  EXPECT_EQ(Query("SELECT ADDR_TYPE, ADDR_VALUE, INVERTED, COMMENT, GROUP_ID FROM ADDR_GROUP_ENTRY ORDER BY ROWID"),
            (std::vector<std::string>{"2|10.0.0.9|1|~|" + std::to_string(g->ID()), "6|0A0B0C0D0E0F|0|~|" + std::to_string(g->ID()),
                                      "2|10.0.0.1|0|gateway|" + std::to_string(g->ID())}));

  TCoreGroupList reloaded;
  reloaded.LoadAll();
  ASSERT_EQ(reloaded.Count(), 1);
  const TCoreGroupItem* r = reloaded.Items(0);
  EXPECT_TRUE(r->Cleanup);
  ASSERT_EQ(r->Items.Count(), 3);
  EXPECT_EQ(r->Items.Items(0)->GetAsString(), "10.0.0.1");
  EXPECT_EQ(r->Items.Items(0)->Comment, "gateway");
  EXPECT_EQ(r->Items.Items(1)->GetAsString(), "10.0.0.9");
  EXPECT_TRUE(r->Items.Items(1)->Inverted);
  EXPECT_EQ(r->Items.Items(2)->AddrType, TRuleAddrType::atSingleHW);
  EXPECT_EQ(r->Items.Items(2)->GetAsString(), "0A0B0C0D0E0F");
}

TEST_F(GroupsTest, DeletingAGroupDeletesItsEntries) {
  auto* a = List.AddItem(Group("a", Addresses(2)));
  List.AddItem(Group("b", Addresses(1)));
  List.DeleteByID(a->ID());
  EXPECT_EQ(Query("SELECT COUNT(*) FROM ADDR_GROUP_ENTRY"), (std::vector<std::string>{"1"}));
}

// An entry the table refuses (a domain name without text) rolls the whole change back.
TEST_F(GroupsTest, AFailingSaveRollsTheGroupBack) {
  std::vector<std::unique_ptr<TGroupAddrItem>> entries = Addresses(1);
  entries.push_back(Entry(TRuleAddrType::atDomainName, ""));
  EXPECT_THROW(List.AddItem(Group("bad", std::move(entries))), ESQLiteException);
  EXPECT_EQ(List.Count(), 0);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM ADDR_GROUP"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(Query("SELECT COUNT(*) FROM ADDR_GROUP_ENTRY"), (std::vector<std::string>{"0"}));
}

// A stored entry whose group is gone ends the load with the look-up error and an empty list.
TEST_F(GroupsTest, AnEntryOfNoGroupEndsTheLoad) {
  List.AddItem(Group("a", Addresses(1)));
  Exec("PRAGMA foreign_keys = OFF");
  Exec("INSERT INTO ADDR_GROUP_ENTRY (ADDR_TYPE, ADDR_VALUE, INVERTED, GROUP_ID) VALUES (2, '10.9.9.9', 0, 999)");
  Exec("PRAGMA foreign_keys = ON");
  TCoreGroupList reloaded;
  try {
    reloaded.LoadAll();
    FAIL() << "load succeeded";
  } catch (const ESoftException& e) {
    EXPECT_STREQ(e.what(), "Object for this action was not found");
  }
  EXPECT_EQ(reloaded.Count(), 0);
}

TEST_F(GroupsTest, UsesDomainNamesFollowsEveryChange) {
  auto* plain = List.AddItem(Group("plain", Addresses(2)));
  EXPECT_FALSE(List.UsesDomainNames());
  std::vector<std::unique_ptr<TGroupAddrItem>> entries;
  entries.push_back(Entry(TRuleAddrType::atDomainName, "example.com"));
  auto* named = List.AddItem(Group("named", std::move(entries)));
  EXPECT_TRUE(List.UsesDomainNames());

  TCoreGroupList reloaded;
  reloaded.LoadAll();
  EXPECT_TRUE(reloaded.UsesDomainNames());

  named->Items.Clear();
  named->Items.Add(Entry(TRuleAddrType::atSingleIPv4, "10.1.1.1"));
  List.UpdateItems({named});
  EXPECT_FALSE(List.UsesDomainNames());
  plain->Items.Add(Entry(TRuleAddrType::atDomainName, "example.org"));
  List.UpdateItems({plain});
  EXPECT_TRUE(List.UsesDomainNames());
  List.DeleteByID(plain->ID());
  EXPECT_FALSE(List.UsesDomainNames());
}

TEST_F(GroupsTest, OnlyGroupsOfMoreThanFiveEntriesUseTheCache) {
  auto* five = List.AddItem(Group("five", Addresses(5)));
  auto* six = List.AddItem(Group("six", Addresses(6)));
  SetCoreTimerTick(100);
  EXPECT_TRUE(M.Group(five->ID(), "10.0.0.5"));
  EXPECT_FALSE(M.Group(five->ID(), "10.0.0.99"));
  EXPECT_EQ(five->MatchCache().Count(), 0);
  EXPECT_TRUE(M.Group(six->ID(), "10.0.0.6"));
  EXPECT_FALSE(M.Group(six->ID(), "10.0.0.99"));
  EXPECT_EQ(six->MatchCache().Count(), 2);
  // The key: HashBuffer of the address record exclusive-or HashBuffer of the MAC.
  const TIPAddr addr = StrToIPAddr("10.0.0.6");
  const uint32_t key = HashBuffer(&addr, 20) ^ HashBuffer(ZeroHWAddr.FValue.data(), 6);
  ASSERT_NE(six->MatchCache().GetItem(key), nullptr);
  EXPECT_EQ(six->MatchCache().GetItem(key)->FEntryIndex, 5);
}

// A remembered result serves only within its tick: a hit re-tests the one entry and does not
// touch the cache entry, so the next tick scans again; the purge frees an entry 30 ticks after
// the scan that last touched it.
TEST_F(GroupsTest, CacheServesWithinTheTickAndIsPurgedAfter30) {
  auto* g = List.AddItem(Group("g", Addresses(8)));
  SetCoreTimerTick(200);
  M.Calls = 0;
  EXPECT_TRUE(M.Group(g->ID(), "10.0.0.8"));
  EXPECT_EQ(M.Calls, 1 + 8);  // the group address, then a scan of all 8
  M.Calls = 0;
  EXPECT_TRUE(M.Group(g->ID(), "10.0.0.8"));
  EXPECT_EQ(M.Calls, 1 + 1);  // the remembered entry only
  M.Calls = 0;
  EXPECT_FALSE(M.Group(g->ID(), "10.0.0.99"));
  EXPECT_FALSE(M.Group(g->ID(), "10.0.0.99"));
  EXPECT_EQ(M.Calls, 2 + 8);  // "no entry" is remembered too

  SetCoreTimerTick(201);
  M.Calls = 0;
  EXPECT_TRUE(M.Group(g->ID(), "10.0.0.8"));
  EXPECT_EQ(M.Calls, 1 + 8);  // scanned again, which touches the entry at 201

  SetCoreTimerTick(230);
  List.PurgeMatchCaches();
  EXPECT_EQ(g->MatchCache().Count(), 1);  // 10.0.0.99 was last touched at 200
  SetCoreTimerTick(231);
  List.PurgeMatchCaches();
  EXPECT_EQ(g->MatchCache().Count(), 0);
}

TEST_F(GroupsTest, EditingAGroupEmptiesItsCache) {
  auto* g = List.AddItem(Group("g", Addresses(6)));
  SetCoreTimerTick(300);
  EXPECT_TRUE(M.Group(g->ID(), "10.0.0.3"));
  EXPECT_EQ(g->MatchCache().Count(), 1);
  g->Items.Delete(2);  // 10.0.0.3 leaves; in this tick the stale entry would still say 2
  g->Items.Add(Entry(TRuleAddrType::atSingleIPv4, "10.0.0.50"));
  List.UpdateItems({g});
  EXPECT_EQ(g->MatchCache().Count(), 0);
  EXPECT_FALSE(M.Group(g->ID(), "10.0.0.3"));
  EXPECT_TRUE(M.Group(g->ID(), "10.0.0.50"));
}

TEST_F(GroupsTest, InvertedAndUnknownGroups) {
  auto* g = List.AddItem(Group("g", Addresses(2)));
  EXPECT_FALSE(M.Group(g->ID(), "10.0.0.1", true));
  EXPECT_TRUE(M.Group(g->ID(), "10.0.0.7", true));
  // A group the list does not hold has no members.
  EXPECT_FALSE(M.Group(4242, "10.0.0.1"));
  EXPECT_TRUE(M.Group(4242, "10.0.0.1", true));
}

// A group that contains itself, directly or through another group, is tested to an end: the
// group reached again counts as a group without members.
TEST_F(GroupsTest, AGroupThatContainsItselfEnds) {
  for (int size : {2, 7}) {  // scanned and cached groups alike
    auto* a = List.AddItem(Group("a", Addresses(size, 1)));
    auto* b = List.AddItem(Group("b", Addresses(size, 100)));
    a->Items.Add(Entry(TRuleAddrType::atGroup, std::to_string(a->ID())));        // itself
    a->Items.Add(Entry(TRuleAddrType::atGroup, std::to_string(b->ID())));        // b, which holds a
    b->Items.Add(Entry(TRuleAddrType::atGroup, std::to_string(a->ID())));
    b->Items.Add(Entry(TRuleAddrType::atGroup, std::to_string(a->ID()), true));  // not a: true when a fails
    List.UpdateItems({a, b});
    SetCoreTimerTick(400 + size);
    EXPECT_TRUE(M.Group(a->ID(), "10.0.0.1"));
    EXPECT_TRUE(M.Group(a->ID(), "10.0.0.100"));  // through b
    EXPECT_TRUE(M.Group(b->ID(), "10.0.0.1"));    // through a
    // An address in neither: b's inverted entry names a, which is on the path and so has no
    // members, so "not a" holds and b, and through it a, match.
    EXPECT_TRUE(M.Group(a->ID(), "192.0.2.1"));
    List.DeleteAll();
  }
}

// Groups nested deeper than the limit count as groups without members, whatever their entries.
TEST_F(GroupsTest, NestingIsBounded) {
  std::vector<TCoreGroupItem*> chain;
  for (int i = 0; i <= TCoreGroupList::MaxNesting; ++i) chain.push_back(List.AddItem(Group("g", Addresses(1, 1))));
  for (int i = 0; i < TCoreGroupList::MaxNesting; ++i) {
    chain[i]->Items.Clear();
    chain[i]->Items.Add(Entry(TRuleAddrType::atGroup, std::to_string(chain[i + 1]->ID())));
  }
  List.UpdateItems(chain);
  // The last group holds 10.0.0.1 and lies at depth MaxNesting + 1 from the first.
  EXPECT_FALSE(M.Group(chain[0]->ID(), "10.0.0.1"));
  EXPECT_TRUE(M.Group(chain[1]->ID(), "10.0.0.1"));
}

// One group remembers a bounded number of addresses; a flood of new ones frees the idlest half.
TEST_F(GroupsTest, TheCacheStaysBounded) {
  auto* g = List.AddItem(Group("g", Addresses(6)));
  SetCoreTimerTick(500);
  TIPAddr addr = StrToIPAddr("172.16.0.0");
  for (uint32_t i = 0; i < static_cast<uint32_t>(TCoreGroupItem::MaxCachedAddresses) + 10; ++i) {
    addr.V4Addr = ByteSwap32(0xAC100000u + i);
    if (i == static_cast<uint32_t>(TCoreGroupItem::MaxCachedAddresses) / 2) SetCoreTimerTick(501);
    List.MatchGroup(g->ID(), addr, ZeroHWAddr, false, [](const TGroupAddrItem&) { return false; });
  }
  EXPECT_LE(g->MatchCache().Count(), TCoreGroupItem::MaxCachedAddresses);
  // What stays was touched at 501.
  for (int i = 0; i < g->MatchCache().Count(); ++i) EXPECT_EQ(g->MatchCache().Values(i)->GetIdleTime(), 0u);
}

}  // namespace
