// Managed lists against a small table of their own.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "Core.Types.h"
#include "DBFixture.h"
#include "ParkedWriters.h"
#include "SharedTestUtils.h"
#include "XMLTestUtil.h"

namespace {

class TTestItem : public TManagedItem {
  LM_REMOTABLE(TTestItem, TManagedItem)

 public:
  int32_t Value = 0;

 private:
  static void PublishProperties(TPropertyBuilder<TTestItem>& b) { b.Add("Value", &TTestItem::Value); }
};

std::unique_ptr<TTestItem> Item(const std::string& name, int32_t value = 0, uint32_t id = 0) {
  auto item = std::make_unique<TTestItem>();
  item->SetName(name);
  item->Value = value;
  item->SetID(id);
  return item;
}

const char* kKinds[] = {"added", "removed", "extracted", "updated", "moved"};

// A list over TESTITEM (ID, NAME, VALUE >= 0) that records its hooks.
class TTestList : public TCoreManagedObjectList<TTestItem> {
 public:
  explicit TTestList(std::vector<std::string>& log) : FLog(log) {}
  // The hooks see the final removals.
  ~TTestList() override { Clear(); }

  bool FailAfterInsert = false;
  bool FailAfterUpdate = false;
  std::string FailLoadOf;
  // The item whose removal the change hook refuses.
  std::string FailRemovalOf;
  using TCoreManagedObjectList::GetTableName;

 protected:
  std::string GetTableName() const override { return "TESTITEM"; }
  void GetFieldList(std::vector<std::string>& fields) const override {
    fields.push_back("VALUE");
    fields.push_back("POS");
  }
  void BindParams(const TTestItem& item) override {
    TCoreManagedObjectList::BindParams(item);
    CoreDB->SetParamByNameAsInt("VALUE", item.Value);
    // Like the rule list's POS, a column bound from list state: the index of the live item
    // (of which item may be a copy), the end for a new one.
    int pos = Count();
    for (int i = 0; i < Count(); ++i)
      if (Items(i)->ID() == item.ID()) pos = i;
    CoreDB->SetParamByNameAsInt("POS", pos);
  }
  std::unique_ptr<TTestItem> LoadItem() override {
    auto item = TCoreManagedObjectList::LoadItem();
    item->Value = CoreDB->GetFieldByNameAsInt("VALUE");
    if (item->Name() == FailLoadOf) throw EConvertError("bad row");
    return item;
  }
  void ItemChanged(TTestItem* item, TItemChangeKind kind) override {
    FLog.push_back(std::string(kKinds[static_cast<int>(kind)]) + " " + item->Name());
    if (kind == TItemChangeKind::ickRemoved && item->Name() == FailRemovalOf) throw EConvertError("hook refused");
  }
  void AfterInsert(const std::vector<TTestItem*>& items) override {
    FLog.push_back("after insert " + std::to_string(items.size()));
    if (FailAfterInsert) throw EConvertError("insert hook failed");
  }
  void AfterUpdate(const std::vector<TTestItem*>& items) override {
    FLog.push_back("after update " + items[0]->Name());
    if (FailAfterUpdate) throw EConvertError("update hook failed");
  }
  void AfterLoad() override {
    FLog.push_back("after load");
    TCoreManagedObjectList::AfterLoad();
  }
  void AfterDelete() override {
    FLog.push_back("after delete");
    TCoreManagedObjectList::AfterDelete();
  }
  void Changed() override { FLog.push_back("changed"); }

 private:
  std::vector<std::string>& FLog;
};

// A list with no columns of its own.
class TNameList : public TCoreManagedObjectList<TTestItem> {
 protected:
  std::string GetTableName() const override { return "NAMEONLY"; }
};

// What the lock-order checks report (a wait under a lock, a list lock out of rank) while it is
// in scope, in place of their default report.
class TReportedViolations {
 public:
  TReportedViolations() : FFormer(lock_order::Violation) {
    Messages().clear();
    lock_order::Violation = [](const std::string& message) { Messages().push_back(message); };
  }
  ~TReportedViolations() { lock_order::Violation = FFormer; }
  static std::vector<std::string>& Messages() {
    static std::vector<std::string> messages;
    return messages;
  }

 private:
  void (*const FFormer)(const std::string&);
};

class ManagedList : public CoreDBTest {
 protected:
  void SetUp() override {
    CoreDBTest::SetUp();
    Exec("CREATE TABLE TESTITEM (ID INTEGER PRIMARY KEY NOT NULL, NAME TEXT NOT NULL, "
         "VALUE INTEGER NOT NULL CHECK (VALUE >= 0), POS INTEGER)");
    List = std::make_unique<TTestList>(Log);
  }
  void TearDown() override {
    List.reset();
    CoreDBTest::TearDown();
  }
  std::vector<std::string> Table() { return Query("SELECT ID, NAME, VALUE FROM TESTITEM ORDER BY ID"); }
  std::vector<std::string> Positions() { return Query("SELECT NAME, POS FROM TESTITEM ORDER BY ID"); }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (TTestItem* item : *List) names.push_back(item->Name() + "=" + std::to_string(item->ID()));
    return names;
  }
  void AddThree() {
    for (const char* name : {"A", "B", "C"}) List->AddItem(Item(name, 1));
    Log.clear();
  }
  // The update request of one item.
  void Update(const std::string& itemXML) {
    TTestReader reader("<root><item>" + itemXML + "</item></root>");
    reader->OpenNode("item");
    List->LockedUpdateFromXML(*reader);
  }

  std::vector<std::string> Log;
  std::unique_ptr<TTestList> List;
};

}  // namespace

TEST_F(ManagedList, LoadAllOfAnEmptyTableStillRunsTheHook) {
  List->LoadAll();
  EXPECT_EQ(List->Count(), 0);
  EXPECT_EQ(Log, (std::vector<std::string>{"after load", "changed"}));
}

TEST_F(ManagedList, AddItemTakesTheRowIDAndLoadAllReadsTheTableBack) {
  TTestItem* a = List->LockedAddItem(Item("A", 5));
  EXPECT_EQ(a->ID(), 1u);
  // The row first, then the list.
  EXPECT_EQ(Log, (std::vector<std::string>{"after insert 1", "added A", "changed"}));
  for (int i = 0; i < 6; ++i) List->AddItem(Item("n" + std::to_string(i), i));
  EXPECT_EQ(List->GetByID(7)->Name(), "n5");
  EXPECT_EQ(Table().front(), "1|A|5");

  Exec("INSERT INTO TESTITEM (NAME, VALUE) VALUES ('outside', 9)");
  Log.clear();
  List->LoadAll();
  ASSERT_EQ(List->Count(), 8);
  EXPECT_EQ(Log.front(), "removed A");
  EXPECT_EQ(List->GetByID(8)->Value, 9);
  EXPECT_EQ(List->GetByID(1)->Name(), "A");

  TNameList names;
  Exec("CREATE TABLE NAMEONLY (ID INTEGER PRIMARY KEY NOT NULL, NAME TEXT)");
  EXPECT_EQ(names.GetFieldNames(), std::vector<std::string>{"NAME"});
  names.AddItem(Item("solo"));
  EXPECT_EQ(Query("SELECT ID, NAME FROM NAMEONLY"), std::vector<std::string>{"1|solo"});
}

TEST_F(ManagedList, AddItemDropsAnIDThatTheItemBroughtAlong) {
  for (int i = 0; i < 6; ++i) List->AddItem(Item("n" + std::to_string(i)));
  // A client's item that names an existing ID and one that names a free one.
  TTestItem* copy = List->AddItem(Item("copy", 0, 3));
  TTestItem* other = List->AddItem(Item("other", 0, 99));
  EXPECT_EQ(copy->ID(), 7u);
  EXPECT_EQ(other->ID(), 8u);
  EXPECT_EQ(List->GetByID(3)->Name(), "n2");
  EXPECT_THROW(List->GetByID(99), ESoftException);
  List->DeleteByID(7);
  EXPECT_EQ(List->GetByID(3)->Name(), "n2");
}

TEST_F(ManagedList, FailingAddLeavesListAndTableAsBefore) {
  AddThree();
  EXPECT_THROW(List->LockedAddItem(Item("bad", -1)), ESQLiteException);
  // The item never joined the list.
  EXPECT_TRUE(Log.empty());
  EXPECT_EQ(Names(), (std::vector<std::string>{"A=1", "B=2", "C=3"}));
  EXPECT_EQ(Table().size(), 3u);
  EXPECT_EQ(List->LockCount(), 0);
  EXPECT_EQ(DB->InTransaction(), false);

  // A hook failing after the row was written rolls the row back too.
  List->FailAfterInsert = true;
  EXPECT_THROW(List->AddItem(Item("D", 1)), EConvertError);
  EXPECT_EQ(Table().size(), 3u);
  EXPECT_EQ(List->Count(), 3);
}

TEST_F(ManagedList, RolledBackInsertLeavesNoIDs) {
  std::vector<std::unique_ptr<TTestItem>> items;
  items.push_back(Item("good", 1));
  items.push_back(Item("bad", -1));
  EXPECT_THROW(List->InsertItems({items[0].get(), items[1].get()}), ESQLiteException);
  EXPECT_EQ(items[0]->ID(), 0u);
  EXPECT_EQ(items[1]->ID(), 0u);
  EXPECT_TRUE(Table().empty());
}

// Copies are stored, then the live items take their values; a failure changes neither.
TEST_F(ManagedList, UpdateItemsStoresEveryRowThenAppliesIt) {
  AddThree();
  std::unique_ptr<TTestItem> a = List->CopyOf(1), c = List->CopyOf(3);
  a->Value = 10;
  c->SetName("C2");
  List->UpdateItems({a.get(), c.get()});
  EXPECT_EQ(Table(), (std::vector<std::string>{"1|A|10", "2|B|1", "3|C2|1"}));
  EXPECT_EQ(Names(), (std::vector<std::string>{"A=1", "B=2", "C2=3"}));
  EXPECT_EQ(List->GetByID(1)->Value, 10);
  EXPECT_EQ(Log, (std::vector<std::string>{"after update A", "updated A", "changed", "updated C2", "changed"}));

  a->Value = -1;  // refused by the table
  c->SetName("C3");
  EXPECT_THROW(List->UpdateItems({c.get(), a.get()}), ESQLiteException);
  EXPECT_EQ(Table(), (std::vector<std::string>{"1|A|10", "2|B|1", "3|C2|1"}));
  EXPECT_EQ(Names(), (std::vector<std::string>{"A=1", "B=2", "C2=3"}));
}

TEST_F(ManagedList, UpdateFromXML) {
  AddThree();
  Update("<id>2</id><name>B2</name><value>7</value>");
  EXPECT_EQ(List->GetByID(2)->Name(), "B2");
  EXPECT_EQ(Table()[1], "2|B2|7");
  EXPECT_EQ(Log, (std::vector<std::string>{"after update B2", "updated B2", "changed"}));
  EXPECT_EQ(List->LockCount(), 0);

  EXPECT_EQ(MessageOf<ESoftException>([&] { Update("<id>9</id><name>X</name>"); }),
            "Object for this action was not found");
}

TEST_F(ManagedList, UpdateFromXMLBindsTheLiveItem) {
  AddThree();
  EXPECT_EQ(Positions(), (std::vector<std::string>{"A|0", "B|1", "C|2"}));
  Update("<id>2</id><name>B2</name><value>7</value>");
  Update("<id>3</id><name>C2</name><value>8</value>");
  EXPECT_EQ(Positions(), (std::vector<std::string>{"A|0", "B2|1", "C2|2"}));
  {
    TLockGuard<TContainerLock> lock(*List);
    List->MoveItem(2, 0);
  }
  Update("<id>3</id><name>C3</name><value>8</value>");
  EXPECT_EQ(Query("SELECT POS FROM TESTITEM WHERE ID = 3"), std::vector<std::string>{"0"});
}

TEST_F(ManagedList, FailedUpdateLeavesTheLiveItemAndItsRow) {
  AddThree();
  TTestItem* b = List->GetByID(2);
  // A value that does not parse, one that the table refuses, and a hook that fails.
  EXPECT_THROW(Update("<id>2</id><name>B2</name><value>x</value>"), EConvertError);
  EXPECT_THROW(Update("<id>2</id><name>B2</name><value>-3</value>"), ESQLiteException);
  List->FailAfterUpdate = true;
  EXPECT_THROW(Update("<id>2</id><name>B2</name><value>4</value>"), EConvertError);
  EXPECT_EQ(b->Name(), "B");
  EXPECT_EQ(b->Value, 1);
  EXPECT_EQ(b->ID(), 2u);
  EXPECT_EQ(Table()[1], "2|B|1");
  for (const auto& entry : Log) EXPECT_NE(entry, "updated B2");
  EXPECT_EQ(List->LockCount(), 0);
}

TEST_F(ManagedList, DeleteByIDAndDeleteAll) {
  AddThree();
  List->LockedDeleteByID(2);
  EXPECT_EQ(Log, (std::vector<std::string>{"removed B", "after delete", "changed"}));
  EXPECT_EQ(Names(), (std::vector<std::string>{"A=1", "C=3"}));
  EXPECT_EQ(Table().size(), 2u);

  Log.clear();
  EXPECT_EQ(MessageOf<ESoftException>([&] { List->DeleteByID(2); }), "Object for this action was not found");
  EXPECT_TRUE(Log.empty());
  EXPECT_EQ(List->Count(), 2);

  List->LockedDeleteAll();
  EXPECT_EQ(List->Count(), 0);
  EXPECT_TRUE(Table().empty());
  EXPECT_EQ(Log, (std::vector<std::string>{"removed A", "removed C", "after delete", "changed"}));
}

TEST_F(ManagedList, MoveItemReportsTheMovedItem) {
  AddThree();
  List->MoveItem(0, 2);
  EXPECT_EQ(Names(), (std::vector<std::string>{"B=2", "C=3", "A=1"}));
  EXPECT_EQ(Log, std::vector<std::string>{"moved A"});
  EXPECT_THROW(List->MoveItem(0, 3), EArgumentOutOfRangeException);
  EXPECT_EQ(List->GetByID(1)->Name(), "A");
}

// The table is read whole before the list changes: a row that fails to load leaves the list
// as it was.
TEST_F(ManagedList, FailedLoadAllLeavesTheListAsItWas) {
  AddThree();
  Exec("UPDATE TESTITEM SET VALUE = 2");
  List->FailLoadOf = "B";
  EXPECT_THROW(List->LoadAll(), EConvertError);
  EXPECT_EQ(Names(), (std::vector<std::string>{"A=1", "B=2", "C=3"}));
  EXPECT_EQ(List->GetByID(1)->Value, 1);
  EXPECT_TRUE(Log.empty());
  EXPECT_EQ(DB->Columns().size(), 0u);
  List->FailLoadOf.clear();
  List->LoadAll();
  EXPECT_EQ(List->GetByID(1)->Value, 2);
}

// A change hook that raises on a removal: the item is freed all the same, so its index entry
// must go too, or a later lookup would reach freed memory.
TEST_F(ManagedList, RemovalHookThatRaisesStillUnindexes) {
  struct {
    const char* name;
    std::function<void(TTestList&)> run;
    std::vector<std::string> left;
  } cases[] = {
      {"DeleteByID", [](TTestList& l) { l.DeleteByID(3); }, {"A", "B", "D", "E", "F", "G"}},
      {"LockedDeleteByID", [](TTestList& l) { l.LockedDeleteByID(3); }, {"A", "B", "D", "E", "F", "G"}},
      {"DeleteAll", [](TTestList& l) { l.DeleteAll(); }, {}},
      {"LockedDeleteAll", [](TTestList& l) { l.LockedDeleteAll(); }, {}},
      {"LoadAll", [](TTestList& l) { l.LoadAll(); }, {"A", "B", "C", "D", "E", "F", "G"}},
      // The row is refused (VALUE < 0) and the clean-up's removal raises too.
      {"failed AddItem",
       [](TTestList& l) {
         l.FailRemovalOf = "bad";
         l.AddItem(Item("bad", -1, 3));
       },
       {"A", "B", "C", "D", "E", "F", "G"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM TESTITEM");
    List = std::make_unique<TTestList>(Log);
    for (const char* name : {"A", "B", "C", "D", "E", "F", "G"}) List->AddItem(Item(name, 1));
    List->FailRemovalOf = "C";
    EXPECT_ANY_THROW(c.run(*List));
    List->FailRemovalOf.clear();
    std::vector<std::string> left;
    for (TTestItem* item : *List) left.push_back(item->Name());
    EXPECT_EQ(left, c.left);
    // Refill past five items so that lookups go through the index; the table may hand the
    // freed IDs out again.
    Exec("DELETE FROM TESTITEM WHERE NAME = 'C'");
    while (List->Count() < 8) List->AddItem(Item("new", 1));
    for (uint32_t id = 1; id <= 10; ++id) {
      const int at = [&] {
        for (int i = 0; i < List->Count(); ++i)
          if (List->Items(i)->ID() == id) return i;
        return -1;
      }();
      if (at < 0)
        EXPECT_THROW(List->GetByID(id), ESoftException) << id;
      else
        EXPECT_EQ(List->GetByID(id), List->Items(at)) << id;
    }
  }
}

TEST_F(ManagedList, DestructionReportsTheRemovals) {
  AddThree();
  List.reset();
  EXPECT_EQ(Log, (std::vector<std::string>{"removed A", "removed B", "removed C"}));
}

// Every change writes while readers go on: parked inside its database work, the writer holds
// no list lock, and the list still shows what it held before; once written, the change is in.
TEST_F(ManagedList, ChangesWriteWithoutTheListLockAndApplyOnceWritten) {
  struct TCase {
    const char* Name;
    std::function<void(TTestList&)> Change;
    std::vector<std::string> After;
  } cases[] = {
      {"add", [](TTestList& l) { l.AddItem(Item("D", 1)); }, {"A=1", "B=2", "C=3", "D=4"}},
      {"update", [this](TTestList&) { Update("<id>2</id><name>B2</name><value>1</value>"); }, {"A=1", "B2=2", "C=3"}},
      {"delete", [](TTestList& l) { l.DeleteByID(2); }, {"A=1", "C=3"}},
      {"delete all", [](TTestList& l) { l.DeleteAll(); }, {}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    Exec("DELETE FROM TESTITEM");
    List = std::make_unique<TTestList>(Log);
    AddThree();
    std::thread writer;
    {
      TParkedWriters parked;
      writer = std::thread([&] { c.Change(*List); });
      ASSERT_EQ(parked.WaitForWriter(), "TESTITEM");
      {
        TLockGuard<TContainerLock> lock(*List);
        EXPECT_EQ(Names(), (std::vector<std::string>{"A=1", "B=2", "C=3"}));
      }
      parked.Release();
      writer.join();
    }
    EXPECT_EQ(Names(), c.After);
    EXPECT_EQ(Table().size(), c.After.size());
  }
}

// A writer waits for the list's lock only to apply what it has written: the row is in the
// table while a reader holds the list, and the list takes it once the reader lets go.
TEST_F(ManagedList, AWriterAppliesUnderTheListLock) {
  AddThree();
  List->Lock();
  std::atomic<bool> added{false};
  std::thread writer([&] {
    List->AddItem(Item("D", 1));
    added = true;
  });
  EXPECT_TRUE(Eventually([&] { return Table().size() == 4; }));
  EXPECT_EQ(List->Count(), 3);
  EXPECT_FALSE(added);
  List->Unlock();
  writer.join();
  EXPECT_EQ(List->Count(), 4);
}

// Every lock of the order refuses to be taken while the thread holds a later one, before it
// can deadlock; a lock the thread holds already may be taken again, and locks of one level
// (the lists and caches) do not refuse each other (their ranks are reported, see below).
TEST_F(ManagedList, LocksRefuseToBeTakenOutOfOrder) {
  using L = lock_order::TLevel;
  TWriterLock& writer = ConfigurationWriterLock();
  TBoundedLock flushes(L::lvFlushes), settings(L::lvSettings);
  TContainerLock otherList;
  otherList.SetLockRank(lock_order::TListRank::lrRules);
  struct TLocks {
    std::function<void()> Lock, Unlock;
  };
  const std::vector<std::pair<const char*, TLocks>> order = {
      {"writer", {[&] { writer.Lock(); }, [&] { writer.Unlock(); }}},
      {"flushes", {[&] { flushes.Enter(); }, [&] { flushes.Leave(); }}},
      {"settings", {[&] { settings.Enter(); }, [&] { settings.Leave(); }}},
      {"list", {[&] { List->Lock(); }, [&] { List->Unlock(); }}},
      {"database", {[&] { CoreDB->Lock(); }, [&] { CoreDB->Unlock(); }}},
  };
  for (size_t held = 0; held < order.size(); ++held) {
    for (size_t taken = 0; taken < order.size(); ++taken) {
      SCOPED_TRACE(std::string(order[held].first) + " held, " + order[taken].first + " taken");
      order[held].second.Lock();
      if (taken < held) {
        EXPECT_THROW(order[taken].second.Lock(), ELockOrderError);
      } else {
        EXPECT_NO_THROW(order[taken].second.Lock());
        order[taken].second.Unlock();
      }
      // Taken again by its holder, whatever it holds besides.
      order[held].second.Lock();
      order[held].second.Unlock();
      order[held].second.Unlock();
      EXPECT_EQ(lock_order::HeldTotal(), 0);
    }
  }
  {
    TLockGuard<TContainerLock> other(otherList);
    TLockGuard<TContainerLock> list(*List);
    TLockGuard<TContainerLock> again(*List);
    EXPECT_THROW(List->AddItem(Item("under the list lock")), ELockOrderError);
  }
  EXPECT_TRUE(Table().empty());
}

// Within the list level, a lock taken while the thread holds another of its rank or a later
// one is reported (not raised), naming both; a lock that the thread holds already may be taken
// again whatever it holds besides. Containers are leaves unless their owner ranks them.
TEST_F(ManagedList, ListLocksAreReportedOutOfRank) {
  using R = lock_order::TListRank;
  std::vector<std::unique_ptr<TContainerLock>> ranked;
  for (int rank = 0; rank < lock_order::ListRankCount; ++rank) {
    ranked.push_back(std::make_unique<TContainerLock>());
    ranked.back()->SetLockRank(static_cast<R>(rank));
  }
  TReportedViolations reported;
  auto& messages = TReportedViolations::Messages();
  for (int held = 0; held < lock_order::ListRankCount; ++held) {
    for (int taken = 0; taken < lock_order::ListRankCount; ++taken) {
      SCOPED_TRACE("rank " + std::to_string(held) + " held, rank " + std::to_string(taken) + " taken");
      messages.clear();
      TLockGuard<TContainerLock> outer(*ranked[held]);
      if (held != taken) {
        TLockGuard<TContainerLock> inner(*ranked[taken]);
        TLockGuard<TContainerLock> again(*ranked[held]);
      }
      EXPECT_EQ(messages.size(), taken < held ? 1u : 0u);
    }
  }
  EXPECT_EQ(lock_order::HeldTotal(), 0);

  messages.clear();
  {
    TLockGuard<TContainerLock> cache(*ranked[static_cast<int>(R::lrRuleCache)]);
    TLockGuard<TContainerLock> groups(*ranked[static_cast<int>(R::lrGroups)]);
    TLockGuard<TContainerLock> leaf(*List);
  }
  EXPECT_TRUE(messages.empty());
  {
    TLockGuard<TContainerLock> groups(*ranked[static_cast<int>(R::lrGroups)]);
    TLockGuard<TContainerLock> rules(*ranked[static_cast<int>(R::lrRules)]);
  }
  {
    TContainerLock otherLeaf;
    TLockGuard<TContainerLock> leaf(*List);
    TLockGuard<TContainerLock> other(otherLeaf);
  }
  {
    TLockGuard<TContainerLock> rules(*ranked[static_cast<int>(R::lrRules)]);
    {
      TLockGuard<TContainerLock> groups(*ranked[static_cast<int>(R::lrGroups)]);
    }
    TLockGuard<TContainerLock> cache(*ranked[static_cast<int>(R::lrRuleCache)]);
  }
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "Lock order: the rule list taken while holding the group list");
  EXPECT_EQ(messages[1],
            "Lock order: a cache or other leaf container taken while holding another lock of its rank, a cache "
            "or other leaf container");
  // The database lock above the list level still refuses every rank.
  {
    TDBLockGuard db(*CoreDB);
    EXPECT_THROW(ranked[0]->Lock(), ELockOrderError);
  }
  EXPECT_EQ(lock_order::HeldTotal(), 0);
}

// A wait for another thread under any lock of the order is reported; work queued under them
// runs, in order, once the thread has released the last of them, and at once without them.
TEST_F(ManagedList, WaitsForOtherThreadsRunOnceNoLockIsHeld) {
  std::vector<std::string>& reported = TReportedViolations::Messages();
  std::optional<TReportedViolations> reporting(std::in_place);
  std::vector<int> ran;
  {
    TLockGuard<TWriterLock> writer(ConfigurationWriterLock());
    lock_order::CheckMayWait("A test's wait");
    TLockGuard<TContainerLock> list(*List);
    lock_order::RunUnlocked([&] {
      ran.push_back(1);
      lock_order::CheckMayWait("The queued work's wait");
    });
    lock_order::RunUnlocked([&] { ran.push_back(2); });
    {
      TLockGuard<TContainerLock> again(*List);
    }
    EXPECT_TRUE(ran.empty());
  }
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  lock_order::RunUnlocked([&] { ran.push_back(3); });
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
  lock_order::CheckMayWait("An unlocked wait");
  reporting.reset();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_NE(reported[0].find("A test's wait"), std::string::npos);
  EXPECT_NE(reported[0].find("writer lock"), std::string::npos);
}
