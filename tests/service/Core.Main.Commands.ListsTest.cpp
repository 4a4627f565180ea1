// The commands on configuration lists over real HTTP, through the administration test client,
// against the live lists and the database: each list's commands, rule placement, the deletes
// of items that rules refer to, failures that must leave nothing half-done, and limited
// sessions against the real handlers.
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "AdminClient.h"
#include "Common.Types.Lists.h"
#include "Core.Adapters.h"
#include "Core.Bridges.h"
#include "Core.Groups.h"
#include "Core.Main.CommandServer.h"
#include "Core.Mappings.h"
#include "Core.Notifications.h"
#include "Core.QuotaBoosts.h"
#include "Core.Quotas.h"
#include "Core.Rule.h"
#include "Core.Schedules.h"
#include "Core.Settings.h"
#include "Core.WebFiles.h"
#include "DBFixture.h"
#include "ParkedWriters.h"
#include "SharedTestUtils.h"
#include "XMLTestUtil.h"

using C = TXMLCommand;

namespace {

constexpr const char* FullPassword = "Full-Pw-1";
constexpr const char* LimitedPassword = "Lim-Pw-2";

template <class T>
void ClearList(TCoreManagedObjectList<T>& list) {
  TLockGuard<TContainerLock> lock(list);
  list.Clear();
}

void ClearProcessLists() {
  ClearList(CoreGroupList);
  ClearList(CoreBridgeList);
  ClearList(CoreAdapterList);
  ClearList(CoreScheduleList);
  ClearList(CoreMappingList);
  ClearList(CoreNotificationList);
  ClearList(CoreWebFileList);
  ClearList(CoreQuotaList);
  TLockGuard<TContainerLock> lock(CoreQuotaBoostDict);
  CoreQuotaBoostDict.Clear();
}

// A payload of "item" with obj, and of one integer.
std::function<void(TXMLWriter&)> Item(const TRemotable& obj) {
  return [&obj](TXMLWriter& w) { TAdminClient::WriteItem(w, obj); };
}
std::function<void(TXMLWriter&)> Int(const char* name, int32_t value) {
  return [name, value](TXMLWriter& w) { w.WriteInteger(name, value); };
}

// The text at a path under every "items/item" of an answer, in order.
std::vector<std::string> ItemValues(const TAdminAnswer& a, const char* child = "name") {
  pugi::xml_document doc;
  std::vector<std::string> values;
  if (!doc.load_string(a.Body.c_str())) return {"(not XML)"};
  for (pugi::xml_node item : doc.document_element().child("items").children("item"))
    values.push_back(item.first_element_by_path(child).text().get());
  return values;
}

template <class T>
std::unique_ptr<T> Named(const std::string& name) {
  auto item = std::make_unique<T>();
  item->SetName(name);
  return item;
}

std::unique_ptr<TCoreRuleItem> NewRule(const std::string& name) {
  auto r = std::make_unique<TCoreRuleItem>();
  r->SetName(name);
  r->Enabled = true;
  r->RateValue.SetIn(1000);
  r->RateValue.SetOut(2000);
  return r;
}

void SetAddr(TRuleAddr& addr, TRuleAddrType type, const std::string& text, bool inverted = false) {
  addr.AddrType = type;
  addr.SetAsString(text);
  addr.Inverted = inverted;
}

class ListCommandsTest : public CoreDBTest {
 protected:
  void SetUp() override {
    CoreDBTest::SetUp();
    CoreLogger = &Logger;
    {
      TLockGuard<TCoreSettings> lock(CoreSettings);
      Saved.Assign(CoreSettings);
      CoreSettings.UserPassword = FullPassword;
      CoreSettings.LimitedPassword = LimitedPassword;
      CoreSettings.LimitedEnabledSet = {};
    }
    ClearProcessLists();
    Rules = std::make_unique<TCoreRuleList>();
    CoreRuleList = Rules.get();
    Server = std::make_unique<TCoreHttpCommandServer>();
    Server->SetPort(0);
    Server->Start();
    Admin = std::make_unique<TAdminClient>(Server->GetBoundPorts().at(0), "admin", FullPassword);
  }
  void TearDown() override {
    Admin.reset();
    Server.reset();
    CoreRuleList = nullptr;
    Rules.reset();
    ClearProcessLists();
    {
      TLockGuard<TCoreSettings> lock(CoreSettings);
      CoreSettings.Assign(Saved);
    }
    CoreLogger = nullptr;
    CoreDBTest::TearDown();
  }

  TAdminAnswer Call(C command, const std::function<void(TXMLWriter&)>& payload = {}) {
    return Admin->Call(command, payload);
  }
  TAdminAnswer Run(C command, const std::function<void(TXMLWriter&)>& payload = {}) {
    TAdminAnswer a = Admin->Call(command, payload);
    EXPECT_TRUE(a.Ok()) << XMLCommandName(command) << ": " << a.Describe();
    return a;
  }
  TCoreRuleItem* AddRule(std::unique_ptr<TCoreRuleItem> rule) { return Rules->LockedAddItem(std::move(rule)); }
  // The rules as the database holds them, in their order.
  std::unique_ptr<TCoreRuleList> StoredRules() {
    auto list = std::make_unique<TCoreRuleList>();
    list->LoadAll();
    return list;
  }
  std::vector<std::string> RuleNames() { return ItemValues(Run(C::XmlGetRules)); }
  // The rules in memory, in their order: name, ID and state, without a read that flushes.
  std::vector<std::string> LiveRules() {
    TLockGuard<TContainerLock> lock(*Rules);
    std::vector<std::string> rules;
    for (const TCoreRuleItem* r : *Rules)
      rules.push_back(r->Name() + "#" + std::to_string(r->ID()) + (r->Enabled ? " on " : " off ") +
                      r->RateValue.GetAsString() + (r->Scheduled ? " scheduled" : ""));
    return rules;
  }
  // Sends command from a client of its own; once its writer is parked inside its database work,
  // runs during, then lets the writer meet another program's exclusive lock, which it fails
  // on. The command's answer.
  TAdminAnswer FailUnderLock(C command, const std::function<void(TXMLWriter&)>& payload,
                             const std::function<void()>& during = {}) {
    {
      TDBLockGuard lock(*DB);
      DB->SetBusyTimeout(100);
    }
    TAdminAnswer answer;
    {
      TParkedWriters parked;
      std::thread console([&] {
        TAdminClient admin(Server->GetBoundPorts().at(0), "admin", FullPassword);
        answer = admin.Call(command, payload);
      });
      EXPECT_NE(parked.WaitForWriter(), "") << XMLCommandName(command) << " wrote nothing";
      if (during) during();
      TDatabaseHolder other(Folder + "/Lumora.DB");
      parked.Release();
      console.join();
    }
    TDBLockGuard lock(*DB);
    DB->SetBusyTimeout(10000);
    return answer;
  }
  std::vector<std::string> StoredRuleNames() { return Query("SELECT NAME FROM RULE ORDER BY POS"); }
  // A list's rules in their order, each as name#ID.
  static std::vector<std::string> Order(TCoreRuleList& list) {
    TLockGuard<TContainerLock> lock(list);
    std::vector<std::string> rules;
    for (const TCoreRuleItem* r : list) rules.push_back(r->Name() + "#" + std::to_string(r->ID()));
    return rules;
  }
  // A restart reads the rules in their running order, and the table's positions are the
  // rules' indexes, one each.
  void ExpectARestartKeepsTheOrder() {
    const std::vector<std::string> running = Order(*Rules);
    EXPECT_EQ(Order(*StoredRules()), running);
    std::vector<std::string> positions;
    for (size_t i = 0; i < running.size(); ++i) positions.push_back(std::to_string(i));
    EXPECT_EQ(Query("SELECT POS FROM RULE ORDER BY POS"), positions);
  }
  size_t Rows(const std::string& table) { return std::stoul(Query("SELECT COUNT(*) FROM " + table).at(0)); }

  TCoreLogger Logger;
  TCoreSettings Saved;
  std::unique_ptr<TCoreRuleList> Rules;
  std::unique_ptr<TCoreHttpCommandServer> Server;
  std::unique_ptr<TAdminClient> Admin;
};

}  // namespace

// Each list's get, add, edit and delete: what is added is stored with the ID the database
// gave it and read back in the next get; an edit finds its item by the "id" inside "item";
// unknown IDs and a missing "item" fail clearly and change nothing.
TEST_F(ListCommandsTest, EachListAddsEditsReadsAndDeletes) {
  struct TCase {
    const char* Table;
    C Get, Add, Edit, Del;
    std::function<std::unique_ptr<TManagedItem>()> Make;
  } cases[] = {
      {"ADDR_GROUP", C::XmlGetGroups, C::XmlAddGroup, C::XmlEditGroup, C::XmlDelGroup,
       [] {
         auto g = std::make_unique<TCoreGroupItem>();
         auto e = std::make_unique<TGroupAddrItem>();
         SetAddr(*e, TRuleAddrType::atSingleIPv4, "10.1.2.3");
         e->Comment = "host";
         g->Items.Add(std::move(e));
         return g;
       }},
      {"BRIDGE", C::XmlGetBridges, C::XmlAddBridge, C::XmlEditBridge, C::XmlDelBridge,
       [] {
         auto b = std::make_unique<TCoreBridgeItem>();
         b->SrcAdapterID = 11;
         b->DstAdapterID = 0xFFFFFFF0;
         return b;
       }},
      {"SCHEDULE", C::XmlGetSchedules, C::XmlAddSchedule, C::XmlEditSchedule, C::XmlDelSchedule,
       [] {
         auto s = std::make_unique<TCoreScheduleItem>();
         s->SetDay(1, std::string(24, '1'));
         return s;
       }},
      {"MAPPING", C::XmlGetMappings, C::XmlAddMapping, C::XmlEditMapping, C::XmlDelMapping,
       [] {
         auto m = std::make_unique<TCoreMappingItem>();
         m->MappingType = TMappingType::mtRedirectURL;
         m->SetRedirectURL("http://portal.test/");
         return m;
       }},
      {"NOTIFICATION", C::XmlGetNotifications, C::XmlAddNotification, C::XmlEditNotification,
       C::XmlDelNotification,
       [] {
         auto n = std::make_unique<TCoreNotificationItem>();
         n->Subject = "Over";
         n->BodyText = "{RULE_NAME} <is> over";
         return n;
       }},
      {"WEBFILE", C::XmlGetWebFiles, C::XmlAddWebFile, C::XmlEditWebFile, C::XmlDelWebFile,
       [] {
         auto f = std::make_unique<TCoreWebFileItem>();
         f->Bytes = TBytes{0, 1, 0xFF, '<'};
         return f;
       }},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Table);
    auto first = c.Make();
    first->SetName("first");
    first->SetID(777);  // an ID that comes along is the database's to give
    auto second = c.Make();
    second->SetName("second & more");
    Run(c.Add, Item(*first));
    Run(c.Add, Item(*second));
    TAdminAnswer a = Run(c.Get);
    EXPECT_EQ(ItemValues(a), (std::vector<std::string>{"first", "second & more"}));
    const std::vector<std::string> ids = ItemValues(a, "id");
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(Query(std::string("SELECT ID FROM ") + c.Table + " ORDER BY ID"), ids);
    // Everything else comes back as it went.
    auto back = c.Make();
    {
      TCMDReader& reader = a.Reader();
      TXMLNodeGuard node(reader);
      reader.OpenNode("items");
      reader.OpenNodeByIndex(0);
      back->LoadFromXML(reader);
    }
    first->SetID(back->ID());
    EXPECT_EQ(managed_detail::Snapshot(*back), managed_detail::Snapshot(*first));

    // Edit by the "id" inside "item".
    first->SetName("renamed");
    Run(c.Edit, Item(*first));
    EXPECT_EQ(ItemValues(Run(c.Get)), (std::vector<std::string>{"renamed", "second & more"}));
    EXPECT_EQ(Query(std::string("SELECT NAME FROM ") + c.Table + " WHERE ID = " + ids[0]).at(0), "renamed");

    // Failures change nothing.
    auto stranger = c.Make();
    stranger->SetID(999999);
    stranger->SetName("stranger");
    EXPECT_EQ(Call(c.Edit, Item(*stranger)).Message, SObjectNotFound);
    EXPECT_EQ(Call(c.Del, Int("id", 999999)).Message, SObjectNotFound);
    EXPECT_EQ(Call(c.Del).Message, SObjectNotFound);
    EXPECT_EQ(Call(c.Add).Message, "Node \"item\" is not found");
    EXPECT_EQ(Call(c.Edit).Message, "Node \"item\" is not found");
    EXPECT_EQ(ItemValues(Run(c.Get)), (std::vector<std::string>{"renamed", "second & more"}));
    EXPECT_EQ(Rows(c.Table), 2u);

    Run(c.Del, Int("id", std::stoi(ids[1])));
    EXPECT_EQ(ItemValues(Run(c.Get)), (std::vector<std::string>{"renamed"}));
    EXPECT_EQ(Query(std::string("SELECT NAME FROM ") + c.Table), (std::vector<std::string>{"renamed"}));
  }
}

// An item that does not load, or that the database refuses, leaves its list as it was; an
// update that fails leaves both the live item and its row as they were.
TEST_F(ListCommandsTest, ItemsThatFailToLoadOrStoreLeaveNothingBehind) {
  TCoreNotificationItem n;
  n.SetName("n");
  n.Subject = "s";
  n.BodyText = "b";
  Run(C::XmlAddNotification, Item(n));
  const std::string id = Query("SELECT ID FROM NOTIFICATION").at(0);

  // An empty body is stored as NULL, which the table refuses.
  n.BodyText.clear();
  TAdminAnswer a = Call(C::XmlAddNotification, Item(n));
  EXPECT_FALSE(a.Status);
  EXPECT_FALSE(a.Message.empty());
  n.SetID(static_cast<uint32_t>(std::stoul(id)));
  n.SetName("changed");
  a = Call(C::XmlEditNotification, Item(n));
  EXPECT_FALSE(a.Status);
  EXPECT_EQ(ItemValues(Run(C::XmlGetNotifications)), (std::vector<std::string>{"n"}));
  EXPECT_EQ(ItemValues(Run(C::XmlGetNotifications), "bodytext"), (std::vector<std::string>{"b"}));
  EXPECT_EQ(Query("SELECT NAME || BODY_TEXT FROM NOTIFICATION"), (std::vector<std::string>{"nb"}));

  // A value that does not parse.
  const std::string bad = "<item><name>r</name><enabled>yes</enabled></item>";
  a = Admin->Post("<root>" + bad + "<command>XmlAddRule</command><status/></root>");
  EXPECT_EQ(a.Message, "\"yes\" is not a valid ISO boolean.");
  a = Admin->Post("<root><item><name>g</name><items><item><addrtype>2</addrtype><asstring>nonsense</asstring>"
                  "</item></items></item><command>XmlAddGroup</command><status/></root>");
  EXPECT_EQ(a.Message, "Unrecoginised IP address format (nonsense)");
  EXPECT_EQ(Rows("RULE") + Rows("ADDR_GROUP") + Rows("ADDR_GROUP_ENTRY"), 0u);
  EXPECT_EQ(Rules->Count() + CoreGroupList.Count(), 0);
}

// A rule whose values their types cannot hold as given, or whose address names a group that
// does not exist, is refused by an add and by an edit; nothing is stored, in memory or in the
// table. A rule naming a group that exists is taken.
TEST_F(ListCommandsTest, RulesThatCannotBeStoredAsGivenAreRefused) {
  auto g = std::make_unique<TCoreGroupItem>();
  g->SetName("g");
  const std::string group = std::to_string(CoreGroupList.LockedAddItem(std::move(g))->ID());
  AddRule(NewRule("kept"));
  const uint32_t kept = Rules->Items(0)->ID();
  const std::string keptBefore = managed_detail::Snapshot(*Rules->Items(0));
  auto stored = [&] { return managed_detail::Snapshot(*StoredRules()->Items(0)); };
  const std::string storedBefore = stored();

  auto groupAddr = [](const std::string& id) { return "<inverted>0</inverted><addrtype>7</addrtype><asstring>" + id + "</asstring>"; };
  struct TCase {
    std::string Element, Text, Error;  // Error empty: taken
  } cases[] = {
      {"protocol", "255", "255 is out of range"},
      {"protocol", "-1", "-1 is out of range"},
      {"direction", "9", "9 is out of range"},
      {"tracking", "77", "77 is out of range"},
      {"validitytype", "9", "9 is out of range"},
      {"ratetype", "2", "2 is out of range"},
      {"timepenalty", "<enabled>1</enabled><threshold>-1</threshold><reduction>50</reduction>", "-1 is out of range"},
      {"ipheadmatch", "<kind>1</kind><value>256</value>", "256 is out of range"},
      {"srcaddr", groupAddr("99999"), SObjectNotFound},
      {"dstaddr", groupAddr("4294967296"), "'4294967296' is not a valid integer value"},
      {"srcaddr", "<inverted>0</inverted><addrtype>9</addrtype><asstring/>", "9 is out of range"},
      {"dstaddr", groupAddr(group), ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Element + " " + c.Text);
    for (C command : {C::XmlAddRule, C::XmlEditRule}) {
      auto rule = NewRule("changed");
      rule->SetID(command == C::XmlEditRule ? kept : 0);
      const std::string item = WithContent(ItemElement(*rule), c.Element, c.Text);
      TAdminAnswer a = Admin->Post("<root>" + item + "<command>" + std::string(XMLCommandName(command)) +
                                   "</command><status/></root>");
      if (c.Error.empty()) {
        EXPECT_TRUE(a.Ok()) << a.Describe();
        continue;
      }
      EXPECT_EQ(a.Message, c.Error);
      EXPECT_EQ(Rules->Count(), 1);
      EXPECT_EQ(Rows("RULE"), 1u);
      EXPECT_EQ(managed_detail::Snapshot(*Rules->Items(0)), keptBefore);
      EXPECT_EQ(stored(), storedBefore);
    }
  }
  // The rule naming the group was added and the kept rule now names it too.
  EXPECT_EQ(Rows("RULE"), 2u);
  EXPECT_EQ(Query("SELECT DST_ADDR_VALUE FROM RULE ORDER BY ID"), (std::vector<std::string>{group, group}));
}

// What the table holds loads whatever a command would refuse: a rule stored earlier still
// loads with a group that is gone and a protocol beyond its type.
TEST_F(ListCommandsTest, RulesStoredEarlierStillLoad) {
  auto rule = NewRule("earlier");
  SetAddr(rule->SrcAddr, TRuleAddrType::atGroup, "99999");
  AddRule(std::move(rule));
  Exec("UPDATE RULE SET PROTOCOL = 255");
  std::unique_ptr<TCoreRuleList> loaded = StoredRules();
  ASSERT_EQ(loaded->Count(), 1);
  EXPECT_EQ(loaded->Items(0)->SrcAddr.GetGroupID(), 99999u);
  EXPECT_EQ(static_cast<int>(loaded->Items(0)->Protocol), 255);
}

// A rule with "id" 0 goes last; with the ID of a rule it takes that rule's place, which moves
// one down, and every position is stored; with an ID that names no rule, or when the move
// cannot be stored, no new rule is left behind.
TEST_F(ListCommandsTest, AddRuleAppendsOrInsertsBeforeTheNamedRule) {
  for (const char* name : {"one", "two", "three"}) Run(C::XmlAddRule, Item(*NewRule(name)));
  EXPECT_EQ(RuleNames(), (std::vector<std::string>{"one", "two", "three"}));
  const uint32_t third = Rules->Items(2)->ID();

  auto inserted = NewRule("new third");
  inserted->SetID(third);
  Run(C::XmlAddRule, Item(*inserted));
  const std::vector<std::string> expected{"one", "two", "new third", "three"};
  EXPECT_EQ(RuleNames(), expected);
  EXPECT_EQ(StoredRuleNames(), expected);
  EXPECT_EQ(Rules->Items(3)->ID(), third);
  EXPECT_NE(Rules->Items(2)->ID(), third);
  EXPECT_EQ(Query("SELECT COUNT(DISTINCT POS) FROM RULE").at(0), "4");

  auto lost = NewRule("lost");
  lost->SetID(999);
  TAdminAnswer a = Call(C::XmlAddRule, Item(*lost));
  EXPECT_EQ(a.Message, SObjectNotFound);
  EXPECT_EQ(RuleNames(), expected);
  EXPECT_EQ(StoredRuleNames(), expected);

  // The positions cannot be stored: the rule added for the move goes again.
  Exec("CREATE TRIGGER no_moves BEFORE UPDATE OF POS ON RULE BEGIN SELECT RAISE(ABORT, 'moves refused'); END");
  auto first = NewRule("new first");
  first->SetID(Rules->Items(0)->ID());
  a = Call(C::XmlAddRule, Item(*first));
  EXPECT_FALSE(a.Status);
  EXPECT_NE(a.Message.find("moves refused"), std::string::npos) << a.Message;
  EXPECT_EQ(RuleNames(), expected);
  EXPECT_EQ(StoredRuleNames(), expected);
}

// Edit, move, enable/disable, delete and delete-all, each stored and seen in the next read.
TEST_F(ListCommandsTest, RuleCommandsAreStoredAndSeenInTheNextRead) {
  for (const char* name : {"a", "b", "c"}) Run(C::XmlAddRule, Item(*NewRule(name)));
  const uint32_t a = Rules->Items(0)->ID(), b = Rules->Items(1)->ID(), c = Rules->Items(2)->ID();

  auto edited = NewRule("b2");
  edited->SetID(b);
  edited->RateValue.SetIn(5000);
  Run(C::XmlEditRule, Item(*edited));
  EXPECT_EQ(RuleNames(), (std::vector<std::string>{"a", "b2", "c"}));
  EXPECT_EQ(ItemValues(Run(C::XmlGetRules), "ratevalue/asstring"), (std::vector<std::string>{"1000:2000", "5000:2000", "1000:2000"}));

  Run(C::XmlMoveRule, [&](TXMLWriter& w) {
    w.WriteInteger("sid", static_cast<int32_t>(c));
    w.WriteInteger("tid", static_cast<int32_t>(a));
  });
  EXPECT_EQ(RuleNames(), (std::vector<std::string>{"c", "a", "b2"}));
  EXPECT_EQ(StoredRuleNames(), (std::vector<std::string>{"c", "a", "b2"}));
  EXPECT_EQ(Call(C::XmlMoveRule, Int("sid", static_cast<int32_t>(c))).Message, SObjectNotFound);

  Run(C::XmlEnableDisableRules, [](TXMLWriter& w) { w.WriteBoolean("enabled", false); });
  EXPECT_EQ(ItemValues(Run(C::XmlGetRules), "enabled"), (std::vector<std::string>(3, "0")));
  EXPECT_EQ(Query("SELECT SUM(ENABLED) FROM RULE").at(0), "0");

  EXPECT_EQ(Call(C::XmlDelRule, Int("id", 4242)).Message, SObjectNotFound);
  Run(C::XmlDelRule, Int("id", static_cast<int32_t>(a)));
  EXPECT_EQ(RuleNames(), (std::vector<std::string>{"c", "b2"}));
  EXPECT_EQ(StoredRuleNames(), (std::vector<std::string>{"c", "b2"}));

  Run(C::XmlDelAllRules);
  EXPECT_TRUE(RuleNames().empty());
  EXPECT_EQ(Rows("RULE"), 0u);
}

// Deleting what rules refer to changes only the referring switches (the IDs stay), stores
// each changed rule, and leaves rules that do not refer as they were; a group also leaves the
// other groups that include it.
TEST_F(ListCommandsTest, DeletesOfReferredItemsChangeOnlyTheReferringSwitches) {
  auto addGroup = [](const std::string& name, std::vector<std::pair<TRuleAddrType, std::string>> entries) {
    auto g = std::make_unique<TCoreGroupItem>();
    g->SetName(name);
    for (const auto& [type, text] : entries) {
      auto e = std::make_unique<TGroupAddrItem>();
      SetAddr(*e, type, text);
      g->Items.Add(std::move(e));
    }
    return CoreGroupList.LockedAddItem(std::move(g))->ID();
  };
  const uint32_t hosts = addGroup("hosts", {{TRuleAddrType::atSingleIPv4, "10.0.0.1"}});
  const std::string hostsText = std::to_string(hosts);
  const uint32_t outer = addGroup("outer", {{TRuleAddrType::atGroup, hostsText},
                                            {TRuleAddrType::atSingleIPv4, "10.0.0.2"},
                                            {TRuleAddrType::atGroup, hostsText}});
  const uint32_t other = addGroup("other", {{TRuleAddrType::atSingleIPv4, "10.0.0.3"}});
  const uint32_t sched = CoreScheduleList.LockedAddItem(Named<TCoreScheduleItem>("s"))->ID();
  const uint32_t map = CoreMappingList.LockedAddItem(Named<TCoreMappingItem>("m"))->ID();
  uint32_t notes[2];
  for (uint32_t& n : notes) {
    auto item = Named<TCoreNotificationItem>("n");
    item->Subject = item->BodyText = "x";
    n = CoreNotificationList.LockedAddItem(std::move(item))->ID();
  }

  auto refers = NewRule("refers");
  SetAddr(refers->SrcAddr, TRuleAddrType::atGroup, hostsText, true);
  SetAddr(refers->DstAddr, TRuleAddrType::atGroup, hostsText, true);
  refers->Scheduled = refers->Mapped = true;
  refers->ScheduleID = sched;
  refers->MappingID = map;
  refers->Notifications.Add(notes[0]);
  refers->Notifications.Add(notes[1]);
  auto bystander = NewRule("bystander");
  SetAddr(bystander->DstAddr, TRuleAddrType::atGroup, std::to_string(other), true);
  bystander->ScheduleID = sched;  // switched off already
  bystander->MappingID = map;
  bystander->Notifications.Add(notes[1]);
  AddRule(std::move(refers));
  AddRule(std::move(bystander));
  auto snapshotOf = [](const TCoreRuleItem& r) { return managed_detail::Snapshot(r); };
  const std::string bystanderBefore = snapshotOf(*Rules->Items(1));

  Run(C::XmlDelGroup, Int("id", static_cast<int32_t>(hosts)));
  Run(C::XmlDelSchedule, Int("id", static_cast<int32_t>(sched)));
  Run(C::XmlDelMapping, Int("id", static_cast<int32_t>(map)));
  Run(C::XmlDelNotification, Int("id", static_cast<int32_t>(notes[0])));

  // Read back over HTTP, and from the database (which keeps a switched-off rule's ID as NULL).
  TRemotableList<TCoreRuleItem> read;
  TAdminAnswer a = Run(C::XmlGetRules);
  TAdminClient::ReadItems(a, read);
  auto stored = StoredRules();
  using TRules = const TRemotableList<TCoreRuleItem>*;
  for (TRules list : {static_cast<TRules>(&read), static_cast<TRules>(stored.get())}) {
    ASSERT_EQ(list->Count(), 2);
    const TCoreRuleItem& r = *list->Items(0);
    for (const TRuleAddr* addr : {&r.SrcAddr, &r.DstAddr}) {
      EXPECT_EQ(addr->AddrType, TRuleAddrType::atAny);
      EXPECT_FALSE(addr->Inverted);
    }
    EXPECT_FALSE(r.Scheduled);
    EXPECT_FALSE(r.Mapped);
    EXPECT_EQ(r.Notifications.GetAsString(), std::to_string(notes[1]));
    EXPECT_EQ(list->Items(1)->DstAddr.GetGroupID(), other);
  }
  EXPECT_EQ(read.Items(0)->ScheduleID, sched);
  EXPECT_EQ(read.Items(0)->MappingID, map);
  EXPECT_EQ(snapshotOf(*read.Items(1)), bystanderBefore);
  // The rule that named the group now matches any destination.
  EXPECT_TRUE(TCoreRuleItem::MatchAddress(Rules->Items(0)->DstAddr, StrToIPAddr("192.0.2.7"), THWAddr{}));

  // The including group lost both entries and kept its own address, stored; the others stay.
  TCoreGroupList groups;
  groups.LoadAll();
  ASSERT_EQ(groups.Count(), 2);
  const TCoreGroupItem* outerGroup = groups.GetByID(outer);
  ASSERT_EQ(outerGroup->Items.Count(), 1);
  EXPECT_EQ(outerGroup->Items.Items(0)->GetAsString(), "10.0.0.2");
  EXPECT_EQ(CoreGroupList.GetByID(outer)->Items.Count(), 1);
  EXPECT_EQ(groups.GetByID(other)->Items.Count(), 1);

  EXPECT_EQ(Rows("SCHEDULE") + Rows("MAPPING"), 0u);
  EXPECT_EQ(Rows("NOTIFICATION"), 1u);
  EXPECT_EQ(Query("SELECT COUNT(*) FROM ADDR_GROUP WHERE ID = " + hostsText).at(0), "0");
}

// A reference delete whose store fails for one rule changes nothing: the rules stored before
// it are rolled back with it, memory keeps every rule as it was, and the item stays.
TEST_F(ListCommandsTest, AReferenceDeleteThatFailsChangesNothing) {
  const uint32_t sched = CoreScheduleList.LockedAddItem(Named<TCoreScheduleItem>("s"))->ID();
  for (const char* name : {"first", "second"}) {
    auto r = NewRule(name);
    r->Scheduled = true;
    r->ScheduleID = sched;
    AddRule(std::move(r));
  }
  Exec("CREATE TRIGGER no_second BEFORE UPDATE ON RULE WHEN NEW.NAME = 'second' BEGIN SELECT RAISE(ABORT, "
       "'second refused'); END");
  TAdminAnswer a = Call(C::XmlDelSchedule, Int("id", static_cast<int32_t>(sched)));
  EXPECT_FALSE(a.Status);
  EXPECT_NE(a.Message.find("second refused"), std::string::npos) << a.Message;
  EXPECT_EQ(ItemValues(Run(C::XmlGetRules), "scheduled"), (std::vector<std::string>{"1", "1"}));
  EXPECT_EQ(Query("SELECT SCHEDULED FROM RULE ORDER BY POS"), (std::vector<std::string>{"1", "1"}));
  EXPECT_EQ(ItemValues(Run(C::XmlGetSchedules), "id"), (std::vector<std::string>{std::to_string(sched)}));
  EXPECT_EQ(Call(C::XmlDelSchedule, Int("id", 4242)).Message, SObjectNotFound);
}

TEST_F(ListCommandsTest, AdaptersAreReadOnlyAndRulesNeedTheEngine) {
  auto adapter = std::make_unique<TCoreAdapterItem>();
  adapter->SetID(AdapterIDOf("eth7"));
  adapter->SetName("eth7");
  adapter->MTU = 1500;
  {
    TLockGuard<TContainerLock> lock(CoreAdapterList);
    CoreAdapterList.Add(std::move(adapter));
  }
  TAdminAnswer a = Run(C::XmlGetAdapters);
  EXPECT_EQ(ItemValues(a), (std::vector<std::string>{"eth7"}));
  EXPECT_EQ(ItemValues(a, "mtu"), (std::vector<std::string>{"1500"}));

  // With the engine stopped the rule commands fail clearly; the other lists still answer.
  CoreRuleList = nullptr;
  for (C c : {C::XmlGetRules, C::XmlAddRule, C::XmlDelAllRules, C::XmlDelSchedule}) {
    a = Call(c, Item(*NewRule("r")));
    EXPECT_EQ(a.Message, "The engine is not running") << XMLCommandName(c);
  }
  EXPECT_TRUE(Call(C::XmlGetGroups).Ok());
  CoreRuleList = Rules.get();
}

// A limited session against the real handlers: what its rights refuse changes nothing; what
// they allow runs.
TEST_F(ListCommandsTest, LimitedSessionsChangeOnlyWhatTheirRightsAllow) {
  Run(C::XmlAddRule, Item(*NewRule("kept")));
  auto g = std::make_unique<TCoreGroupItem>();
  g->SetName("g");
  CoreGroupList.LockedAddItem(std::move(g));
  const int32_t rule = static_cast<int32_t>(Rules->Items(0)->ID());
  const int32_t group = static_cast<int32_t>(CoreGroupList.Items(0)->ID());
  TAdminClient limited(Server->GetBoundPorts().at(0), "admin", LimitedPassword);
  auto tables = [&] {
    std::vector<std::string> rows = Query("SELECT NAME || ENABLED FROM RULE");
    for (const std::string& name : Query("SELECT NAME FROM ADDR_GROUP")) rows.push_back(name);
    rows.push_back(std::to_string(Rows("BRIDGE") + Rows("SCHEDULE") + Rows("MAPPING") + Rows("NOTIFICATION") +
                                  Rows("WEBFILE")));
    return rows;
  };
  const auto before = tables();
  auto renamed = NewRule("renamed");
  renamed->SetID(static_cast<uint32_t>(rule));
  TCoreGroupItem newGroup;
  newGroup.SetName("new");
  struct TCase {
    C Command;
    std::function<void(TXMLWriter&)> Payload;
  } refused[] = {
      {C::XmlAddRule, Item(*renamed)},           {C::XmlEditRule, Item(*renamed)},
      {C::XmlDelRule, Int("id", rule)},          {C::XmlDelAllRules, {}},
      {C::XmlEnableDisableRules, {}},            {C::XmlAddGroup, Item(newGroup)},
      {C::XmlDelGroup, Int("id", group)},        {C::XmlAddBridge, Item(newGroup)},
      {C::XmlAddSchedule, Item(newGroup)},       {C::XmlAddMapping, Item(newGroup)},
      {C::XmlAddNotification, Item(newGroup)},   {C::XmlAddWebFile, Item(newGroup)},
  };
  for (const TCase& c : refused) {
    SCOPED_TRACE(XMLCommandName(c.Command));
    EXPECT_EQ(limited.Call(c.Command, c.Payload).Message, SForbiddenInLimitedSession);
  }
  EXPECT_EQ(tables(), before);

  // Reads run, and so do the rule commands the rights name.
  EXPECT_EQ(ItemValues(limited.Run(C::XmlGetRules)), (std::vector<std::string>{"kept"}));
  {
    TLockGuard<TCoreSettings> lock(CoreSettings);
    CoreSettings.LimitedEnabledSet = {TLimitedEnabled::leRuleEdit};
  }
  limited.Run(C::XmlEditRule, Item(*renamed));
  EXPECT_EQ(StoredRuleNames(), (std::vector<std::string>{"renamed"}));
  EXPECT_EQ(limited.Call(C::XmlDelRule, Int("id", rule)).Message, SForbiddenInLimitedSession);
}

// Consoles at work at once: rules inserted before others, moved and deleted, groups that rules
// and other groups name deleted, and reads in between. Every command ends (no lock waits on
// another for good), and the live lists end up as the database holds them.
TEST_F(ListCommandsTest, ConcurrentConsolesKeepTheListsAndTheDatabaseInStep) {
  for (const char* name : {"base 1", "base 2"}) Run(C::XmlAddRule, Item(*NewRule(name)));
  const uint16_t port = Server->GetBoundPorts().at(0);
  std::atomic<int> unexpected{0};
  auto console = [&](int seat) {
    TAdminClient admin(port, "admin", FullPassword);
    for (int i = 0; i < 25; ++i) {
      // The first rule's ID as this console last saw it; it may be gone by the time it is used.
      const std::vector<std::string> ids = ItemValues(admin.Call(C::XmlGetRules), "id");
      const int32_t someRule = ids.empty() ? 0 : std::stoi(ids[static_cast<size_t>(i) % ids.size()]);
      TAdminAnswer a;
      switch ((seat + i) % 5) {
        case 0: {
          auto r = NewRule("seat " + std::to_string(seat));
          r->SetID(static_cast<uint32_t>(someRule));
          a = admin.Call(C::XmlAddRule, Item(*r));
          break;
        }
        case 1: {
          TCoreGroupItem g;
          g.SetName("g");
          auto e = std::make_unique<TGroupAddrItem>();
          SetAddr(*e, TRuleAddrType::atGroup, "1");
          g.Items.Add(std::move(e));
          a = admin.Call(C::XmlAddGroup, Item(g));
          break;
        }
        case 2: {
          const std::vector<std::string> groups = ItemValues(admin.Call(C::XmlGetGroups), "id");
          a = admin.Call(C::XmlDelGroup, Int("id", groups.empty() ? 1 : std::stoi(groups.front())));
          break;
        }
        case 3:
          a = admin.Call(C::XmlMoveRule, [&](TXMLWriter& w) {
            w.WriteInteger("sid", someRule);
            w.WriteInteger("tid", std::stoi(ids.empty() ? "0" : ids.back()));
          });
          break;
        default:
          a = admin.Call(C::XmlDelRule, Int("id", someRule));
      }
      // Only a race with another console's delete may fail a command.
      if (a.HttpStatus != 200 || (!a.Status && a.Message != SObjectNotFound)) ++unexpected;
    }
  };
  std::vector<std::thread> seats;
  for (int seat = 0; seat < 6; ++seat) seats.emplace_back(console, seat);
  for (auto& t : seats) t.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(RuleNames(), StoredRuleNames());
  ExpectARestartKeepsTheOrder();
  EXPECT_EQ(ItemValues(Run(C::XmlGetGroups), "id"), Query("SELECT ID FROM ADDR_GROUP ORDER BY ID"));
}

// Rules keep their order across a restart after every command that changes them, and across a
// reload (R), after which the commands go on from what was read. Steps: +X adds X at the end,
// +X<Y before Y; -X deletes X, * every rule; X>Y moves X to Y's place; ~X edits X; on and off
// enable or disable every rule; lock makes the table refuse every change of a position, unlock
// lifts that; a step with a leading ? fails and changes nothing.
TEST_F(ListCommandsTest, RulesKeepTheirOrderAcrossARestartAfterEveryCommand) {
  const struct {
    std::vector<std::string> Steps;
    std::vector<std::string> Expected;
  } cases[] = {
      {{"+A", "+B", "+C", "-A", "-B", "+D"}, {"C", "D"}},
      {{"+A", "+B", "+C", "-B", "+D<C", "+E<A", "-C"}, {"E", "A", "D"}},
      {{"+A", "+B", "+C", "C>A", "-B", "+D", "A>D"}, {"C", "D", "A"}},
      {{"+A", "+B", "+C", "~B", "-A", "off", "+D<B", "on", "-C", "+E"}, {"D", "B", "E"}},
      {{"+A", "+B", "+C", "*", "+D", "+E<D", "-D", "+F"}, {"E", "F"}},
      {{"+A", "+B", "+C", "-A", "R", "+D", "R", "-B", "+E<C", "R"}, {"E", "C", "D"}},
      {{"+A", "+B", "?+X<Q", "?-Q", "?A>Q", "-A", "+C"}, {"B", "C"}},
      // Only what moves is written: a change that moves nothing goes through the lock.
      {{"+A", "+B", "+C", "lock", "?-A", "?+D<A", "?C>A", "-C", "+D", "~A", "off", "unlock", "-A", "+E<B"},
       {"E", "B", "D"}},
  };
  const auto idOf = [&](const std::string& name) {
    for (const std::string& r : Order(*Rules))
      if (r.substr(0, r.find('#')) == name) return std::stoi(r.substr(r.find('#') + 1));
    return 4242;
  };
  const auto payload = [&](const std::string& step) -> std::pair<C, std::function<void(TXMLWriter&)>> {
    if (step == "*") return {C::XmlDelAllRules, {}};
    if (step == "on" || step == "off")
      return {C::XmlEnableDisableRules, [on = step == "on"](TXMLWriter& w) { w.WriteBoolean("enabled", on); }};
    if (step[0] == '-') return {C::XmlDelRule, Int("id", idOf(step.substr(1)))};
    if (const size_t to = step.find('>'); to != std::string::npos)
      return {C::XmlMoveRule, [sid = idOf(step.substr(0, to)), tid = idOf(step.substr(to + 1))](TXMLWriter& w) {
                w.WriteInteger("sid", sid);
                w.WriteInteger("tid", tid);
              }};
    const size_t before = step.find('<');
    std::shared_ptr<TCoreRuleItem> rule = NewRule(step.substr(1, before == std::string::npos ? before : before - 1));
    if (step[0] == '~') {
      rule->SetID(static_cast<uint32_t>(idOf(rule->Name())));
      rule->RateValue.SetIn(5000);
      return {C::XmlEditRule, [rule](TXMLWriter& w) { TAdminClient::WriteItem(w, *rule); }};
    }
    if (before != std::string::npos) rule->SetID(static_cast<uint32_t>(idOf(step.substr(before + 1))));
    return {C::XmlAddRule, [rule](TXMLWriter& w) { TAdminClient::WriteItem(w, *rule); }};
  };
  for (const auto& c : cases) {
    Run(C::XmlDelAllRules);
    for (const std::string& step : c.Steps) {
      SCOPED_TRACE(step);
      if (step == "R") {
        Rules->LoadAll();
      } else if (step == "lock") {
        Exec("CREATE TRIGGER no_moves BEFORE UPDATE OF POS ON RULE WHEN NEW.POS <> OLD.POS "
             "BEGIN SELECT RAISE(ABORT, 'moves refused'); END");
      } else if (step == "unlock") {
        Exec("DROP TRIGGER no_moves");
      } else {
        const bool fails = step[0] == '?';
        const std::vector<std::string> before = Order(*Rules);
        const auto [command, body] = payload(fails ? step.substr(1) : step);
        const TAdminAnswer a = Call(command, body);
        EXPECT_EQ(a.Ok(), !fails) << a.Describe();
        if (fails) {
          EXPECT_EQ(Order(*Rules), before);
        }
      }
      ExpectARestartKeepsTheOrder();
    }
    std::vector<std::string> names;
    for (const std::string& r : Order(*Rules)) names.push_back(r.substr(0, r.find('#')));
    EXPECT_EQ(names, c.Expected);
  }
}

// Three consoles at once, each adding rules at the end and deleting the oldest: the order that
// a restart reads is the running one.
TEST_F(ListCommandsTest, ConsolesAddingAndDeletingTheOldestKeepTheOrderAcrossARestart) {
  const uint16_t port = Server->GetBoundPorts().at(0);
  std::atomic<int> unexpected{0};
  auto console = [&](int seat) {
    TAdminClient admin(port, "admin", FullPassword);
    for (int i = 0; i < 30; ++i) {
      TAdminAnswer a = admin.Call(C::XmlAddRule, Item(*NewRule(std::to_string(seat) + "." + std::to_string(i))));
      if (!a.Ok()) ++unexpected;
      if (i % 3 != 2) continue;
      const std::vector<std::string> ids = ItemValues(admin.Call(C::XmlGetRules), "id");
      a = admin.Call(C::XmlDelRule, Int("id", ids.empty() ? 0 : std::stoi(ids.front())));
      // Another console may have deleted the same rule first.
      if (!a.Ok() && a.Message != SObjectNotFound) ++unexpected;
    }
  };
  std::vector<std::thread> seats;
  for (int seat = 0; seat < 3; ++seat) seats.emplace_back(console, seat);
  for (auto& t : seats) t.join();
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_GE(Rules->Count(), 60);
  ExpectARestartKeepsTheOrder();
}

// A table that holds one position for several rules (an older version wrote such tables) loads
// in a stable order, by position and then ID, and the next command of any kind that stores
// rules puts every position right.
TEST_F(ListCommandsTest, DuplicatePositionsLoadInAStableOrderAndTheNextWritePutsThemRight) {
  // The rules name a group and a notification, whose deletes store them.
  uint32_t groupID = 0, noteID = 0;
  const struct {
    const char* Name;
    std::function<void()> Command;
  } writes[] = {
      {"edit", [&] {
         auto r = NewRule("c");
         r->SetID(Rules->Items(0)->ID());
         Run(C::XmlEditRule, Item(*r));
       }},
      {"enable", [&] { Run(C::XmlEnableDisableRules, [](TXMLWriter& w) { w.WriteBoolean("enabled", true); }); }},
      {"add", [&] { Run(C::XmlAddRule, Item(*NewRule("e"))); }},
      {"add before", [&] {
         auto r = NewRule("e");
         r->SetID(Rules->Items(2)->ID());
         Run(C::XmlAddRule, Item(*r));
       }},
      {"delete", [&] { Run(C::XmlDelRule, Int("id", static_cast<int32_t>(Rules->Items(3)->ID()))); }},
      {"move", [&] {
         Run(C::XmlMoveRule, [&](TXMLWriter& w) {
           w.WriteInteger("sid", static_cast<int32_t>(Rules->Items(3)->ID()));
           w.WriteInteger("tid", static_cast<int32_t>(Rules->Items(2)->ID()));
         });
       }},
      {"group delete", [&] { Run(C::XmlDelGroup, Int("id", static_cast<int32_t>(groupID))); }},
      {"notification delete", [&] { Run(C::XmlDelNotification, Int("id", static_cast<int32_t>(noteID))); }},
  };
  for (const auto& write : writes) {
    SCOPED_TRACE(write.Name);
    Run(C::XmlDelAllRules);
    auto group = Named<TCoreGroupItem>("g");
    auto entry = std::make_unique<TGroupAddrItem>();
    SetAddr(*entry, TRuleAddrType::atSingleIPv4, "10.0.0.1");
    group->Items.Add(std::move(entry));
    groupID = CoreGroupList.LockedAddItem(std::move(group))->ID();
    auto note = Named<TCoreNotificationItem>("n");
    note->Subject = note->BodyText = "x";
    noteID = CoreNotificationList.LockedAddItem(std::move(note))->ID();
    for (const char* name : {"a", "b", "c", "d"}) {
      auto r = NewRule(name);
      SetAddr(r->DstAddr, TRuleAddrType::atGroup, std::to_string(groupID));
      r->Notifications.Add(noteID);
      Run(C::XmlAddRule, Item(*r));
    }
    const std::vector<std::string> ids = Query("SELECT ID FROM RULE ORDER BY ID");
    // d and c share position 0, b and a position 7.
    Exec("UPDATE RULE SET POS = CASE NAME WHEN 'd' THEN 0 WHEN 'c' THEN 0 ELSE 7 END");
    Rules->LoadAll();
    const std::vector<std::string> loaded = Order(*Rules);
    EXPECT_EQ(loaded, (std::vector<std::string>{"c#" + ids[2], "d#" + ids[3], "a#" + ids[0], "b#" + ids[1]}));
    EXPECT_EQ(Order(*StoredRules()), loaded);
    write.Command();
    ExpectARestartKeepsTheOrder();
  }
}


// ---- Quotas, boosts and the follow-ups that evaluate rules ------------------------------------

namespace {

std::unique_ptr<TQuotaBoostItem> Boost(int32_t mib) {
  auto b = std::make_unique<TQuotaBoostItem>();
  b->Threshold.SetIn(mib);
  b->Threshold.SetOut(mib);
  return b;
}

std::unique_ptr<TCoreQuotaItem> Quota(const std::string& name) {
  auto q = Named<TCoreQuotaItem>(name);
  q->InitialRate.SetAsString("7000:8000");
  q->ReducedRate.SetAsString("100");
  q->Threshold.SetAsString("500");
  return q;
}

}  // namespace

TEST_F(ListCommandsTest, QuotaCommandsAndTheDeleteOfAQuota) {
  TCoreQuotaItem& quota = *Quota("daily").release();
  std::unique_ptr<TCoreQuotaItem> owner(&quota);
  Run(C::XmlAddQuota, Item(quota));
  Run(C::XmlAddQuota, Item(*Quota("other")));
  const std::vector<std::string> ids = ItemValues(Run(C::XmlGetQuotas), "id");
  ASSERT_EQ(ids.size(), 2u);
  const uint32_t q = static_cast<uint32_t>(std::stoul(ids[0])), other = static_cast<uint32_t>(std::stoul(ids[1]));

  auto onQuota = NewRule("on quota");
  onQuota->RateType = TRuleRateType::rtQuota;
  onQuota->QuotaID = q;
  auto onOther = NewRule("on other");
  onOther->RateType = TRuleRateType::rtQuota;
  onOther->QuotaID = other;
  const uint32_t r1 = AddRule(std::move(onQuota))->ID(), r2 = AddRule(std::move(onOther))->ID();

  // An edit re-evaluates the quotas at once: each rule takes its quota's initial rate.
  quota.SetID(q);
  quota.InitialRate.SetAsString("9000");
  Run(C::XmlEditQuota, Item(quota));
  EXPECT_EQ(ItemValues(Run(C::XmlGetRules), "ratevalue/asstring"), (std::vector<std::string>{"9000", "7000:8000"}));

  CoreQuotaBoostDict.AddBoost(MakeQuotaBoostKey(r1, q), Boost(10));
  CoreQuotaBoostDict.AddBoost(MakeQuotaBoostKey(r2, other), Boost(20));
  Run(C::XmlDelQuota, Int("id", static_cast<int32_t>(q)));

  // The rule on it runs at the rate it held, fixed; the other rule and its boost stay.
  TAdminAnswer a = Run(C::XmlGetRules);
  EXPECT_EQ(ItemValues(a, "ratetype"), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(ItemValues(a, "ratevalue/asstring"), (std::vector<std::string>{"9000", "7000:8000"}));
  EXPECT_EQ(ItemValues(a, "quotaid"), (std::vector<std::string>{ids[0], ids[1]}));
  EXPECT_EQ(Query("SELECT RATE_TYPE FROM RULE ORDER BY POS"), (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(ItemValues(Run(C::XmlGetQuotas)), (std::vector<std::string>{"other"}));
  EXPECT_EQ(Query("SELECT RULE_ID FROM QUOTA_BOOST"), (std::vector<std::string>{std::to_string(r2)}));
  TLockGuard<TContainerLock> lock(CoreQuotaBoostDict);
  EXPECT_EQ(CoreQuotaBoostDict.GetList(MakeQuotaBoostKey(r1, q)).Count(), 0);
  EXPECT_EQ(CoreQuotaBoostDict.GetList(MakeQuotaBoostKey(r2, other)).Count(), 1);
}

// A rule's boosts go with the rule and only then: a delete that fails keeps them. Deleting
// every rule leaves no boost behind in memory either, so a new rule that gets a freed ID
// starts without any.
TEST_F(ListCommandsTest, RuleDeletesTakeTheirBoostsOnlyWithTheRule) {
  const uint32_t q = CoreQuotaList.LockedAddItem(Quota("q"))->ID();
  std::vector<uint32_t> rules;
  for (const char* name : {"a", "b"}) {
    auto r = NewRule(name);
    r->RateType = TRuleRateType::rtQuota;
    r->QuotaID = q;
    rules.push_back(AddRule(std::move(r))->ID());
    CoreQuotaBoostDict.AddBoost(MakeQuotaBoostKey(rules.back(), q), Boost(5));
  }
  auto boostsOf = [&](uint32_t rule) {
    TLockGuard<TContainerLock> lock(CoreQuotaBoostDict);
    return CoreQuotaBoostDict.GetList(MakeQuotaBoostKey(rule, q)).Count();
  };

  EXPECT_EQ(Call(C::XmlDelRule, Int("id", 4242)).Message, SObjectNotFound);
  EXPECT_EQ(Rows("QUOTA_BOOST"), 2u);

  Run(C::XmlDelRule, Int("id", static_cast<int32_t>(rules[0])));
  EXPECT_EQ(Query("SELECT RULE_ID FROM QUOTA_BOOST"), (std::vector<std::string>{std::to_string(rules[1])}));
  EXPECT_EQ(boostsOf(rules[0]), 0);
  EXPECT_EQ(boostsOf(rules[1]), 1);

  Run(C::XmlDelAllRules);
  EXPECT_EQ(Rows("QUOTA_BOOST"), 0u);
  EXPECT_EQ(boostsOf(rules[1]), 0);
  Run(C::XmlAddRule, Item(*NewRule("new")));
  EXPECT_EQ(boostsOf(Rules->Items(0)->ID()), 0);
}

// Schedules switch the rules on them at once when they are added or edited.
TEST_F(ListCommandsTest, ScheduleChangesSwitchTheirRulesAtOnce) {
  TCoreScheduleItem always;
  always.SetName("always");
  for (int day = 1; day <= 7; ++day) always.SetDay(day, std::string(24, '1'));
  Run(C::XmlAddSchedule, Item(always));
  always.SetID(CoreScheduleList.Items(0)->ID());
  auto r = NewRule("scheduled");
  r->Enabled = false;
  r->Scheduled = true;
  r->ScheduleID = always.ID();
  AddRule(std::move(r));
  Run(C::XmlEditSchedule, Item(always));
  EXPECT_EQ(ItemValues(Run(C::XmlGetRules), "enabled"), (std::vector<std::string>{"1"}));

  TCoreScheduleItem never;
  never.SetID(always.ID());
  never.SetName("never");
  Run(C::XmlEditSchedule, Item(never));
  EXPECT_EQ(ItemValues(Run(C::XmlGetRules), "enabled"), (std::vector<std::string>{"0"}));
}

// A read of the rules writes the usage counted so far first.
TEST_F(ListCommandsTest, GetRulesWritesPendingUsageFirst) {
  TCoreRuleItem* rule = AddRule(NewRule("counted"));
  TFrameInfo frame{};
  frame.Flags.Include(TFrameFlag::ffIP);
  frame.Direction = 2;
  frame.SrcAddr = StrToIPAddr("10.0.0.1");
  frame.DstAddr = StrToIPAddr("10.0.0.2");
  {
    TLockGuard<TContainerLock> lock(*Rules);
    rule->GetStream(frame)->AddRecvBytes(1234);
  }
  EXPECT_EQ(Query("SELECT COUNT(*) FROM HOUR_USAGE").at(0), "0");
  Run(C::XmlGetRules);
  EXPECT_EQ(Query("SELECT SUM(RECV_BYTES) FROM HOUR_USAGE").at(0), "1234");
}

// Every rule command writes without holding up frames: parked inside its database work, it
// holds no lock that a frame takes, and the frame meets the rules as they were. When the write
// then fails (another program holds the database), the command answers the failure and the
// rules are as they were, in memory and in the table.
TEST_F(ListCommandsTest, RuleCommandsNeverHoldFramesAndAFailedOneChangesNothing) {
  for (const char* name : {"a", "b", "c"}) Run(C::XmlAddRule, Item(*NewRule(name)));
  const int32_t a = static_cast<int32_t>(Rules->Items(0)->ID()), b = static_cast<int32_t>(Rules->Items(1)->ID()),
                c = static_cast<int32_t>(Rules->Items(2)->ID());
  const uint32_t quota = CoreQuotaList.LockedAddItem(Quota("q"))->ID();
  auto edited = NewRule("b2");
  edited->SetID(static_cast<uint32_t>(b));
  edited->RateType = TRuleRateType::rtQuota;
  edited->QuotaID = quota;
  auto inserted = NewRule("new");
  inserted->SetID(static_cast<uint32_t>(b));
  const auto appended = NewRule("d");
  const auto move = [&](TXMLWriter& w) {
    w.WriteInteger("sid", c);
    w.WriteInteger("tid", a);
  };
  struct TCase {
    const char* Name;
    C Command;
    std::function<void(TXMLWriter&)> Payload;
  } cases[] = {
      {"add", C::XmlAddRule, Item(*appended)},
      {"insert", C::XmlAddRule, Item(*inserted)},
      {"edit", C::XmlEditRule, Item(*edited)},
      {"move", C::XmlMoveRule, move},
      {"disable", C::XmlEnableDisableRules, [](TXMLWriter& w) { w.WriteBoolean("enabled", false); }},
      {"delete", C::XmlDelRule, Int("id", a)},
      {"delete all", C::XmlDelAllRules, {}},
  };
  TFrameInfo frame{};
  frame.Flags.Include(TFrameFlag::ffIP);
  frame.Direction = 2;
  frame.SrcAddr = StrToIPAddr("10.0.0.1");
  frame.DstAddr = StrToIPAddr("10.0.0.2");
  const INTERMEDIATE_BUFFER buffer{};
  const std::vector<std::string> live = LiveRules(), stored = StoredRuleNames();
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Name);
    const TAdminAnswer answer = FailUnderLock(test.Command, test.Payload, [&] {
      // A packet thread's match, on a thread of its own so that a lock held would show as a wait.
      std::future<int32_t> match = std::async(std::launch::async, [&] {
        TLockGuard<TContainerLock> lock(*Rules);
        TCoreRuleStreamItem* stream = nullptr;
        return Rules->FindRule(frame, buffer, stream);
      });
      ASSERT_EQ(match.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the frame waited";
      EXPECT_EQ(match.get(), 0);
      EXPECT_EQ(LiveRules(), live);
    });
    EXPECT_EQ(answer.HttpStatus, 200);
    EXPECT_FALSE(answer.Status);
    EXPECT_EQ(LiveRules(), live);
    EXPECT_EQ(StoredRuleNames(), stored);
  }
  // The same commands work once the database is free.
  Run(C::XmlEditRule, Item(*edited));
  Run(C::XmlMoveRule, move);
  EXPECT_EQ(StoredRuleNames(), (std::vector<std::string>{"c", "a", "b2"}));
  EXPECT_EQ(LiveRules().back(), "b2#" + std::to_string(b) + " on 7000:8000");
}

// Every other configuration command that fails for the database leaves its list, and the
// settings, as the database has them.
TEST_F(ListCommandsTest, AConfigurationCommandThatFailsChangesNothing) {
  TCoreGroupItem group;
  group.SetName("g");
  Run(C::XmlAddGroup, Item(group));
  group.SetID(CoreGroupList.Items(0)->ID());
  TCoreQuotaItem quota;
  {
    const TCoreQuotaItem* live = CoreQuotaList.LockedAddItem(Quota("q"));
    quota.Assign(*live);
    quota.SetID(live->ID());
  }
  const std::string key = std::to_string(AddRule(NewRule("r"))->ID()) + "," + std::to_string(quota.ID());
  TCoreSettings settings;
  {
    TLockGuard<TCoreSettings> lock(CoreSettings);
    settings.TakeOver(CoreSettings);
  }
  settings.RecvLabel = "changed";
  TQuotaBoostItem boost;
  boost.Threshold.SetAsString("5");
  const auto state = [&] {
    std::vector<std::string> lists{ItemXML(CoreSettings)};
    for (C get : {C::XmlGetGroups, C::XmlGetQuotas, C::XmlGetBridges, C::XmlGetSchedules, C::XmlGetMappings,
                  C::XmlGetNotifications, C::XmlGetWebFiles})
      lists.push_back(Run(get).Body);
    lists.push_back(Run(C::XmlGetQuotaBoosts, [&](TXMLWriter& w) { w.WriteString("id", key); }).Body);
    lists.push_back(Run(C::XmlGetRules).Body);
    return lists;
  };
  const std::vector<std::string> before = state();
  const std::vector<std::string> tables = Query("SELECT COUNT(*) FROM ADDR_GROUP UNION ALL SELECT COUNT(*) FROM QUOTA "
                                                "UNION ALL SELECT COUNT(*) FROM QUOTA_BOOST UNION ALL SELECT "
                                                "GROUP_CONCAT(PARAM_VALUE) FROM CONFIG");
  group.SetName("renamed");
  quota.SetName("renamed");
  const auto bridge = Named<TCoreBridgeItem>("b");
  const auto schedule = Named<TCoreScheduleItem>("s");
  const auto mapping = Named<TCoreMappingItem>("m");
  const auto webFile = Named<TCoreWebFileItem>("w");
  struct TCase {
    C Command;
    std::function<void(TXMLWriter&)> Payload;
  } cases[] = {
      {C::XmlAddGroup, Item(group)},
      {C::XmlEditGroup, Item(group)},
      {C::XmlDelGroup, Int("id", static_cast<int32_t>(group.ID()))},
      {C::XmlEditQuota, Item(quota)},
      {C::XmlDelQuota, Int("id", static_cast<int32_t>(quota.ID()))},
      {C::XmlAddBridge, Item(*bridge)},
      {C::XmlAddSchedule, Item(*schedule)},
      {C::XmlAddMapping, Item(*mapping)},
      {C::XmlAddWebFile, Item(*webFile)},
      {C::XmlSetSettings, Item(settings)},
      {C::XmlAddQuotaBoost,
       [&](TXMLWriter& w) {
         w.WriteString("id", key);
         TAdminClient::WriteItem(w, boost);
       }},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(XMLCommandName(test.Command));
    const TAdminAnswer answer = FailUnderLock(test.Command, test.Payload);
    EXPECT_EQ(answer.HttpStatus, 200);
    EXPECT_FALSE(answer.Status);
    EXPECT_EQ(state(), before);
  }
  EXPECT_EQ(Query("SELECT COUNT(*) FROM ADDR_GROUP UNION ALL SELECT COUNT(*) FROM QUOTA UNION ALL SELECT COUNT(*) "
                  "FROM QUOTA_BOOST UNION ALL SELECT GROUP_CONCAT(PARAM_VALUE) FROM CONFIG"),
            tables);
}

// Writers parked on a database that another program holds take few of the workers: beyond a
// bound they fail at once with the database's message, so another console's XmlGetSettings is
// answered while the first of them still wait (they wait up to the busy time-out from their
// arrival). Every writer is answered, and what was stored is what was acknowledged.
TEST_F(ListCommandsTest, WritersWaitingForTheDatabaseLeaveTheWorkersToReaders) {
  constexpr int Writers = 70;  // more than the server's workers
  const uint16_t port = Server->GetBoundPorts().at(0);
  std::vector<TAdminAnswer> answers(Writers);
  std::atomic<int> answered{0}, expired{0};
  std::vector<std::thread> consoles;
  {
    TDatabaseHolder other(DB->FileName());
    for (int i = 0; i < Writers; ++i) {
      consoles.emplace_back([&, i] {
        // One address each: the server admits few connections of one address.
        TAdminClient admin(port, "admin", FullPassword, TAdminClient::TLogin::Basic,
                           "127.0.1." + std::to_string(i + 1));
        const auto group = Named<TCoreGroupItem>("g" + std::to_string(i));
        const auto sent = std::chrono::steady_clock::now();
        answers[i] = admin.Call(C::XmlAddGroup, Item(*group));
        // Refused at once, or failed only once its wait for the database ran out.
        if (!answers[i].Status && std::chrono::steady_clock::now() - sent > std::chrono::milliseconds(TCoreDB::BusyTimeoutMs / 2))
          ++expired;
        ++answered;
      });
    }
    // Every writer has come: one holds the writer lock and waits for SQLite, the others wait
    // for it or were refused (or, were they not, would hold the server's 64 workers).
    ASSERT_TRUE(Eventually([&] { return db_wait::Waiters() + answered >= Writers - 1 || db_wait::Waiters() >= 63; },
                           20000));
    const TAdminAnswer settings = Call(C::XmlGetSettings);
    EXPECT_TRUE(settings.Ok()) << settings.Describe();
    EXPECT_EQ(expired.load(), 0) << "the settings came only once writers had given up";
    EXPECT_GE(db_wait::Waiters(), 1);
  }
  for (std::thread& console : consoles) console.join();
  std::vector<std::string> acknowledged;
  for (int i = 0; i < Writers; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(answers[i].HttpStatus, 200);
    if (answers[i].Status)
      acknowledged.push_back("g" + std::to_string(i));
    else
      EXPECT_EQ(answers[i].Message, "The database file is locked: database is locked");
  }
  EXPECT_FALSE(acknowledged.empty());
  EXPECT_LT(acknowledged.size(), size_t(Writers));
  std::sort(acknowledged.begin(), acknowledged.end());
  EXPECT_EQ(Query("SELECT NAME FROM ADDR_GROUP ORDER BY NAME"), acknowledged);
  std::vector<std::string> live;
  {
    TLockGuard<TContainerLock> lock(CoreGroupList);
    for (const TCoreGroupItem* group : CoreGroupList) live.push_back(group->Name());
  }
  std::sort(live.begin(), live.end());
  EXPECT_EQ(live, acknowledged);
}
