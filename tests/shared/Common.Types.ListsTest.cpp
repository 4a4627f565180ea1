/*
 * Exercises the remotable lists with small item types: XML loading and saving, lookup by ID or
 * hash, ownership, and the notifications sent on each change. Items enter through Add or
 * LoadFromXML and belong to the list until they are extracted. Lookup by ID scans a list of up to
 * five items and uses an index above that, so many item counts here are picked to land on one side
 * of that limit. The live-item counter on the test item shows whether items are freed.
 */
#include "Common.Types.Lists.h"

#include <gtest/gtest.h>

#include <vector>

#include "SharedTestUtils.h"
#include "XMLTestUtil.h"

namespace {

class TTestItem : public TManagedItem {
  LM_REMOTABLE(TTestItem, TManagedItem)

 public:
  int32_t Value = 0;
  // Constructor and destructor keep this balanced, so tests compare it with an earlier reading
  // instead of an absolute number.
  static inline int Alive = 0;
  TTestItem() { ++Alive; }
  ~TTestItem() override { --Alive; }

 private:
  static void PublishProperties(TPropertyBuilder<TTestItem>& b) { b.Add("Value", &TTestItem::Value); }
};

// A keyed item: its hash is its value.
class THashedItem : public TRemotable, public IHashable {
  LM_REMOTABLE(THashedItem, TRemotable)

 public:
  // Returned unchanged as the hash, so a test decides sort order and collisions simply by choosing
  // keys.
  uint32_t Key = 0;
  std::string Text;
  uint32_t GetHash() const override { return Key; }

 private:
  static void PublishProperties(TPropertyBuilder<THashedItem>& b) {
    b.Add("Key", &THashedItem::Key).Add("Text", &THashedItem::Text);
  }
};

std::unique_ptr<TTestItem> Item(uint32_t id, const std::string& name, int32_t value = 0) {
  auto item = std::make_unique<TTestItem>();
  item->SetID(id);
  item->SetName(name);
  item->Value = value;
  return item;
}

// A list that records what it was told.
class TRecordingList : public TManagedList<TTestItem> {
 public:
  std::vector<std::string> Log;

 protected:
  // The action value indexes the table, so the table must follow the order of the enum. The item's
  // name is read here, so a removed item must still be alive when its notification arrives.
  // Logging comes first, so the entry stands even if the base call throws.
  void Notify(TTestItem* item, TCollectionNotification action) override {
    static const char* kinds[] = {"added", "extracted", "removed"};
    Log.push_back(std::string(kinds[static_cast<int>(action)]) + " " + item->Name());
    TManagedList<TTestItem>::Notify(item, action);
  }
};

}  // namespace

TEST(TRemotableList, XMLRoundTripWithShortenedItemNames) {
  TManagedList<TTestItem> list;
  list.Add(Item(3, "LAN", 7));
  list.Add(Item(9, "WAN", -1));
  const std::string xml = ListXML(list, "items");
  EXPECT_EQ(xml,
            "<root><items><item><id>3</id><name>LAN</name><value>7</value></item>"
            "<item><id>9</id><name>WAN</name><value>-1</value></item></items></root>");
  // Shortened by one character, not singularised.
  EXPECT_NE(ListXML(list, "entries").find("<entrie><id>3</id>"), std::string::npos);
  EXPECT_NE(ListXML(list, "filterlist").find("<filterlis>"), std::string::npos);

  TManagedList<TTestItem> copy;
  // Loading replaces the contents instead of appending, so this item must be gone afterwards.
  copy.Add(Item(1, "replaced"));
  TTestReader reader(xml);
  copy.LoadFromXML(*reader, "items");
  ASSERT_EQ(copy.Count(), 2);
  EXPECT_EQ(copy[0]->Name(), "LAN");
  EXPECT_EQ(copy[1]->Value, -1);
  EXPECT_EQ(copy.GetByID(9), copy[1]);
}

TEST(TRemotableList, EmptyListsAndChildrenByPosition) {
  TRemotableList<TTestItem> list;
  EXPECT_EQ(ListXML(list, "items"), "<root><items/></root>");

  list.Add(Item(1, "x"));
  TTestReader empty("<root><items/></root>");
  list.LoadFromXML(*empty, "items");
  EXPECT_EQ(list.Count(), 0);

  // Element names inside the list are ignored on loading. Each child is an item, whatever its tag.
  TTestReader named("<root><items><a><name>A</name></a><zzz><name>B</name></zzz></items></root>");
  list.LoadFromXML(*named, "items");
  ASSERT_EQ(list.Count(), 2);
  EXPECT_EQ(list[1]->Name(), "B");
}

TEST(TRemotableList, LoadErrors) {
  TRemotableList<TTestItem> list;
  list.Add(Item(1, "old"));
  TTestReader missing("<root><other/></root>");
  EXPECT_EQ(MessageOf<EStreamError>([&] { list.LoadFromXML(*missing, "items"); }), "Node \"items\" is not found");
  // The list is emptied before the node is looked up, so a failed load does not bring the old item
  // back.
  EXPECT_EQ(list.Count(), 0);

  // The second item does not parse: the first stays, the failed one is freed, the reader's
  // current element is back where it was.
  const int alive = TTestItem::Alive;
  // The value after the list belongs to the root. Reading 5 from it later proves that the reader
  // left the failed item and the list.
  TTestReader bad("<root><items><item><value>1</value></item><item><value>x</value></item></items><value>5</value></root>");
  EXPECT_THROW(list.LoadFromXML(*bad, "items"), EConvertError);
  EXPECT_EQ(list.Count(), 1);
  EXPECT_EQ(TTestItem::Alive, alive + 1);
  EXPECT_EQ(bad->ReadInteger("value"), 5);
}

TEST(TIdentifiedList, GetByIDByScanAndByIndex) {
  TManagedList<TTestItem> list;
  for (uint32_t id = 1; id <= 6; ++id) list.Add(Item(id * 10, "n" + std::to_string(id)));
  // Six items: the index.
  EXPECT_EQ(list.GetByID(40)->Name(), "n4");
  EXPECT_EQ(MessageOf<ESoftException>([&] { list.GetByID(45); }), "Object for this action was not found");
  // Removes ID 10 and shifts the rest down one place, so ID 60 moves from position 5 to 4.
  list.Delete(0);
  // Five: the scan, with the same answers.
  EXPECT_EQ(list.GetByID(40)->Name(), "n4");
  EXPECT_EQ(MessageOf<ESoftException>([&] { list.GetByID(10); }), "Object for this action was not found");
  EXPECT_EQ(list.IndexOfID(60), 4);
  EXPECT_EQ(MessageOf<ESoftException>([&] { list.IndexOfID(7); }), "Object for this action was not found");
  TManagedList<TTestItem> empty;
  EXPECT_THROW(empty.GetByID(0), ESoftException);
}

TEST(TIdentifiedList, ItemsGivenTheirIDLater) {
  // With the late item the lists hold 4 and 7 items, one below the limit and one above it.
  for (int others : {3, 6}) {
    TManagedList<TTestItem> list;
    for (int i = 1; i <= others; ++i) list.Add(Item(i, "o"));
    // Add returns the position of the new item, which gives a pointer to it after ownership has
    // passed to the list.
    TTestItem* late = list[list.Add(Item(0, "late"))];
    late->SetID(100);
    if (others + 1 > 5) {
      // The index does not know it until Reindex.
      EXPECT_THROW(list.GetByID(100), ESoftException) << others;
      list.Reindex();
    }
    EXPECT_EQ(list.GetByID(100), late) << others;
  }
  // ID 0: the scan finds the first unstored item, the index never does.
  TManagedList<TTestItem> list;
  list.Add(Item(0, "new"));
  EXPECT_EQ(list.GetByID(0)->Name(), "new");
  // Five more items make six, which switches the lookup from scan to index.
  for (int i = 1; i <= 5; ++i) list.Add(Item(i, "o"));
  EXPECT_THROW(list.GetByID(0), ESoftException);
}

TEST(TIdentifiedList, DuplicateIDStaysOutOfTheIndex) {
  TRecordingList list;
  for (uint32_t id = 1; id <= 6; ++id) list.Add(Item(id, "n" + std::to_string(id)));
  // The exception comes after the item has joined the list, so the count is 7 and the list owns
  // the duplicate at position 6.
  EXPECT_EQ(MessageOf<EListError>([&] { list.Add(Item(3, "dup")); }), "Duplicates not allowed");
  ASSERT_EQ(list.Count(), 7);
  EXPECT_EQ(list.GetByID(3)->Name(), "n3");
  // Removing the duplicate leaves the entry of the item that holds the ID.
  list.Delete(6);
  EXPECT_EQ(list.GetByID(3)->Name(), "n3");
  EXPECT_EQ(list.Log.back(), "removed dup");

  // Loading a list with a duplicate ID raises and keeps what was read.
  TTestReader reader("<root><items><item><id>4</id></item><item><id>4</id></item></items></root>");
  EXPECT_THROW(list.LoadFromXML(*reader, "items"), EListError);
  // Both items remain, since the second was parsed and added before the duplicate was reported. An
  // item that fails to parse is dropped instead.
  EXPECT_EQ(list.Count(), 2);
}

TEST(TIdentifiedList, NotificationsAndIndexFollowEveryChange) {
  TRecordingList list;
  for (uint32_t id = 1; id <= 7; ++id) list.Add(Item(id, "n" + std::to_string(id)));
  // Extract hands ownership to the caller, so the item outlives its place in the list and is
  // reported as extracted, not removed.
  std::unique_ptr<TTestItem> taken = list.Extract(list.GetByID(2));
  ASSERT_TRUE(taken);
  EXPECT_EQ(list.Log.back(), "extracted n2");
  EXPECT_THROW(list.GetByID(2), ESoftException);
  // After ID 2 has left, the order is 1, 3, 4, 5, 6, 7, so Remove returns 3, the position ID 5
  // had. Five items remain.
  EXPECT_EQ(list.Remove(list.GetByID(5)), 3);
  EXPECT_EQ(list.Log.back(), "removed n5");
  EXPECT_THROW(list.GetByID(5), ESoftException);
  // Moving changes no membership.
  list.Log.clear();
  list.Move(0, 4);
  EXPECT_TRUE(list.Log.empty());
  EXPECT_EQ(list[4]->Name(), "n1");
  // Position 5 equals the count and is out of range, because a move cannot append.
  EXPECT_THROW(list.Move(0, 5), EArgumentOutOfRangeException);
  const int alive = TTestItem::Alive;
  list.Clear();
  EXPECT_EQ(list.Log.size(), 5u);
  // The move put n1 last, so clearing from the front starts with n3. The extracted n2 is still
  // held by the test, so the live count falls by exactly five.
  EXPECT_EQ(list.Log.front(), "removed n3");
  EXPECT_EQ(TTestItem::Alive, alive - 5);
  EXPECT_THROW(list.GetByID(7), ESoftException);
}

TEST(TRemotableAssocList, KeyOrderAndDuplicateHashes) {
  TRemotableAssocList<THashedItem> list;
  // The keys arrive as 30, 10, 20 and are written back as 10, 20, 30: the list keeps hash order,
  // not document order.
  TTestReader reader(
      "<root><streams><s><key>30</key><text>c</text></s><s><key>10</key><text>a</text></s>"
      "<s><key>20</key><text>b</text></s></streams></root>");
  list.LoadFromXML(*reader, "streams");
  ASSERT_EQ(list.Count(), 3);
  EXPECT_EQ(list.GetItem(20)->Text, "b");
  EXPECT_EQ(ListXML(list, "streams"),
            "<root><streams><stream><key>10</key><text>a</text></stream><stream><key>20</key><text>b</text></stream>"
            "<stream><key>30</key><text>c</text></stream></streams></root>");

  TTestReader dup("<root><s><i><key>5</key><text>first</text></i><i><key>5</key><text>second</text></i></s></root>");
  EXPECT_EQ(MessageOf<EListError>([&] { list.LoadFromXML(*dup, "s"); }), "Duplicates not allowed");
  // Unlike the list with IDs, this one rejects the duplicate itself, so only the first item is
  // kept.
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.GetItem(5)->Text, "first");
}
