/*
 * Checks a list that keeps its values sorted by key, and the variant that holds pointers and can
 * own the objects behind them. The plain list is watched through its notifications, which a
 * recorder turns into short strings with the count at that moment. The owning list is watched
 * through objects that note their id in a shared vector when destroyed, so both the order and the
 * moment of freeing can be compared.
 */
#include "AssocList.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "TrackedObject.h"

namespace {

template <class L>
std::vector<uint32_t> KeysOf(const L& list) {
  std::vector<uint32_t> keys;
  for (int i = 0; i < list.Count(); ++i) keys.push_back(list.Keys(i));
  return keys;
}

// "+v" for an added value, "-v" for a removed one, plus the count seen at that moment.
struct TRecorder {
  std::vector<std::string> Events;
  // The handler keeps a pointer to this recorder, and the list also notifies from its destructor.
  // The recorder must therefore outlive the list, which is why the tests declare it first.
  void Attach(TAssocList<uint32_t, int>& list) {
    list.SetOnNotify([this](TAssocList<uint32_t, int>& sender, const int& value,
                            TCollectionNotification action) {
      Events.push_back((action == TCollectionNotification::cnAdded ? "+" : "-") +
                       std::to_string(value) + "/" + std::to_string(sender.Count()));
    });
  }
};

}  // namespace

TEST(AssocList, KeepsKeysAscendingAndRefusesDuplicates) {
  TAssocList<uint32_t, int> list;
  list.Add(5, 50);
  list.Add(1, 10);
  list.Add(3, 30);
  EXPECT_EQ(KeysOf(list), (std::vector<uint32_t>{1, 3, 5}));
  EXPECT_EQ(list.Values(0), 10);
  EXPECT_EQ(list.Values(2), 50);
  try {
    list.Add(3, 99);
    FAIL() << "duplicate accepted";
  } catch (const EListError& e) {
    EXPECT_STREQ(e.what(), "Duplicates not allowed");
    EXPECT_STREQ(e.ClassName(), "EListError");
  }
  EXPECT_EQ(list.Count(), 3);
  // The refused Add must leave the old value, 30 and not 99.
  EXPECT_EQ(list.GetItem(3), 30);
}

// Below 6 entries the list scans, from 6 on it searches; both must agree everywhere.
TEST(AssocList, IndexOfByScanAndBySearch) {
  // The sizes lie on both sides of the change at 6, with an empty list and a large one besides.
  for (int size : {0, 1, 5, 6, 7, 100}) {
    TAssocList<uint32_t, int> list;
    // Keys are added from the highest down, so each goes in at the front: size 5 adds 50, 40, 30,
    // 20, 10, and key 10 ends at index 0.
    for (int i = 0; i < size; ++i) list.Add(static_cast<uint32_t>(10 * (size - i)), i);
    for (int i = 0; i < size; ++i) {
      EXPECT_EQ(list.IndexOf(static_cast<uint32_t>(10 * (i + 1))), i) << size;
      // These keys fall between two entries or, for the last i, just behind the final one.
      EXPECT_EQ(list.IndexOf(static_cast<uint32_t>(10 * (i + 1) + 5)), -1) << size;
    }
    EXPECT_EQ(list.IndexOf(0), -1) << size;
    // The greatest key of the type; a signed comparison would take it for -1 and place it before
    // all others.
    EXPECT_EQ(list.IndexOf(0xFFFFFFFFu), -1) << size;
  }
}

TEST(AssocList, AbsentKeyGivesNullValue) {
  TAssocList<uint32_t, std::string*> objects;
  // An absent key gives the same null as a stored null pointer would; only IndexOf tells them
  // apart.
  EXPECT_EQ(objects.GetItem(7), nullptr);
  struct TRecord {
    uint32_t A;
    uint64_t B;
  };
  TAssocList<uint32_t, TRecord> records;
  records.Add(1, TRecord{1, 2});
  const TRecord absent = records.GetItem(2);
  EXPECT_EQ(absent.A, 0u);
  EXPECT_EQ(absent.B, 0u);
}

// Removal is reported while the entry is still in place; Clear reports last entry first.
TEST(AssocList, NotificationOrder) {
  TRecorder recorder;
  TAssocList<uint32_t, int> list;
  recorder.Attach(list);
  list.Add(2, 20);
  list.Add(1, 10);
  list.Add(3, 30);
  list.Remove(2);
  // An absent key is passed over without an error or an event.
  list.Remove(99);
  list.Add(4, 40);
  list.Clear();
  list.Clear();
  // An addition counts the new entry and a removal still counts the old one. Removing key 2 from
  // three entries gives "-20/3"; after key 4 is added there are three again, which Clear reports
  // as 3, 2, 1. The second Clear adds nothing.
  EXPECT_EQ(recorder.Events, (std::vector<std::string>{"+20/1", "+10/2", "+30/3", "-20/3",
                                                       "+40/3", "-40/3", "-30/2", "-10/1"}));
  EXPECT_EQ(list.Count(), 0);
  // Clear drops the entries but keeps the storage for later use.
  EXPECT_GT(list.Capacity(), 0);
}

TEST(AssocList, RemoveAtOutsideTheEntriesChangesNothing) {
  TRecorder recorder;
  TAssocList<uint32_t, int> list;
  list.Add(1, 10);
  list.Add(2, 20);
  // Attached after the two additions, so the recorder stays empty unless RemoveAt reports
  // something.
  recorder.Attach(list);
  // 2 is the first index past the end of two entries.
  for (int index : {2, -1, 1000}) {
    try {
      list.RemoveAt(index);
      FAIL() << index;
    } catch (const EArgumentOutOfRangeException& e) {
      EXPECT_STREQ(e.what(), "Argument out of range");
    }
  }
  EXPECT_THROW(list.Keys(2), EArgumentOutOfRangeException);
  EXPECT_EQ(list.Count(), 2);
  EXPECT_TRUE(recorder.Events.empty());
}

TEST(AssocList, DestructionReportsEveryRemoval) {
  TRecorder recorder;
  {
    TAssocList<uint32_t, int> list(4);
    recorder.Attach(list);
    list.Add(1, 10);
    list.Add(2, 20);
  }
  EXPECT_EQ(recorder.Events, (std::vector<std::string>{"+10/1", "+20/2", "-20/2", "-10/1"}));
}

TEST(AssocList, SetCapacityKeepsEntries) {
  TAssocList<uint32_t, int> list(10);
  EXPECT_EQ(list.Capacity(), 10);
  for (uint32_t k = 1; k <= 8; ++k) list.Add(k, static_cast<int>(k));
  list.SetCapacity(5);  // below the count: nothing
  EXPECT_EQ(list.Capacity(), 10);
  // Exactly the count is allowed. The list is then full, so the next Add has to make it grow
  // again.
  list.SetCapacity(8);
  EXPECT_EQ(list.Capacity(), 8);
  list.Add(9, 9);
  EXPECT_EQ(KeysOf(list), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(AssocObjectList, FreesOnRemovalClearAndDestruction) {
  std::vector<int> freed;
  {
    TAssocObjectList<uint32_t, TTracked> list;
    for (int id = 1; id <= 5; ++id) list.Add(static_cast<uint32_t>(id), new TTracked(id, freed));
    list.Remove(2);
    EXPECT_EQ(freed, (std::vector<int>{2}));
    // With key 2 gone, index 0 holds key 1.
    list.RemoveAt(0);
    EXPECT_EQ(freed, (std::vector<int>{2, 1}));
    list.Clear();
    EXPECT_EQ(freed, (std::vector<int>{2, 1, 5, 4, 3}));
    list.Clear();
    // Left in the list on purpose, so that the destructor has something to free.
    list.Add(7, std::make_unique<TTracked>(7, freed));
  }
  EXPECT_EQ(freed, (std::vector<int>{2, 1, 5, 4, 3, 7}));
}

TEST(AssocObjectList, FailedAddLeavesTheObjectWithTheCaller) {
  std::vector<int> freed;
  TAssocObjectList<uint32_t, TTracked> list;
  list.Add(1, std::make_unique<TTracked>(1, freed));
  auto second = std::make_unique<TTracked>(2, freed);
  EXPECT_THROW(list.Add(1, std::move(second)), EListError);
  // Looking at the pointer after std::move is intended: the move is only a cast, and an Add that
  // throws must not have taken the object. Otherwise it would be freed and the caller left with
  // null.
  ASSERT_NE(second, nullptr);
  EXPECT_TRUE(freed.empty());
  EXPECT_EQ(list.GetItem(1)->Id, 1);
}

TEST(AssocObjectList, RemovalNotifiedBeforeTheValueIsFreed) {
  std::vector<int> freed;
  std::vector<std::string> seen;
  {
    TAssocObjectList<uint32_t, TTracked> list;
    list.SetOnNotify([&](TAssocList<uint32_t, TTracked*>&, TTracked* const& value,
                         TCollectionNotification action) {
      // The handler reads the object's Id, which it could not do if the object were freed first.
      // For the second object one is already freed, by Remove, hence "2 freed 1".
      if (action == TCollectionNotification::cnRemoved)
        seen.push_back(std::to_string(value->Id) + " freed " + std::to_string(freed.size()));
    });
    list.Add(1, new TTracked(1, freed));
    list.Add(2, new TTracked(2, freed));
    list.Remove(1);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1 freed 0", "2 freed 1"}));
  EXPECT_EQ(freed, (std::vector<int>{1, 2}));
}

TEST(AssocObjectList, NotOwningNeverFrees) {
  std::vector<int> freed;
  // These objects live on the stack, so a delete by the list would be an error in itself.
  TTracked a(1, freed), b(2, freed);
  {
    TAssocObjectList<uint32_t, TTracked> list(0, false);
    list.Add(1, &a);
    list.Add(2, &b);
    list.Remove(1);
    list.Clear();
    // Puts an entry back so that the destructor, too, is seen to leave it alone.
    list.Add(2, &b);
  }
  // Checked while both objects still live, because their own destructors will write to freed.
  EXPECT_TRUE(freed.empty());
}
