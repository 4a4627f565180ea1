/*
 * Checks a dictionary that keeps its entries in ascending key order and addresses them by index,
 * and a variant that owns its object values. One test drives it at random beside a std::map, while
 * the others run fixed sequences with exact expectations. Effects are observed through two logs: a
 * subclass records notifications, and tracked objects note their ids in a vector when freed.
 * Clearing and destruction go from the highest key down, so the expected logs follow key order,
 * not insertion order.
 */
#include "Core.FastMap.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "IPUtil.h"
#include "TrackedObject.h"

namespace {

// Records every notification as "+v" or "-v".
class TRecordingDictionary : public TFastDictionary<uint32_t, int> {
 public:
  std::vector<std::string> Events;

 protected:
  void Notify(const int& value, TCollectionNotification action) override {
    // Any action other than cnAdded is logged as a removal.
    Events.push_back((action == TCollectionNotification::cnAdded ? "+" : "-") +
                     std::to_string(value));
  }
};

}  // namespace

// Random adds, sets and removals against a model: keys stay unique and ascending in unsigned
// order (the top bit included), and every key finds its value.
TEST(FastDictionary, MatchesAnOrderedModel) {
  std::mt19937_64 random(7);
  TFastDictionary<uint64_t, uint64_t> dict;
  std::map<uint64_t, uint64_t> model;
  for (int step = 0; step < 4000; ++step) {
    // Only 600 keys are possible, so 4000 steps often hit present ones. Key 5 with the top bit set
    // must sort after 299; a signed comparison would put it first.
    const uint64_t key = random() % 300 | (random() % 2 ? 0x8000000000000000ull : 0);
    const uint64_t value = random();
    switch (random() % 3) {
      case 0:
        if (model.count(key)) {
          EXPECT_THROW(dict.Add(key, value), EListError);
        } else {
          dict.Add(key, value);
          model[key] = value;
        }
        break;
      case 1:
        dict.SetItem(key, value);
        model[key] = value;
        break;
      default:
        dict.Remove(key);
        model.erase(key);
    }
  }
  // Fatal on mismatch, because the loop below indexes the dictionary up to the model's size.
  ASSERT_EQ(dict.Count(), static_cast<int>(model.size()));
  int i = 0;
  for (const auto& [key, value] : model) {
    EXPECT_EQ(dict.Keys(i), key);
    EXPECT_EQ(dict.Values(i), value);
    EXPECT_EQ(dict.Find(key), i);
    EXPECT_EQ(dict.GetItem(key), value);
    ++i;
  }
  // 12345 cannot have been generated: keys are below 300 or have the top bit set.
  EXPECT_EQ(dict.IndexOf(12345), -1);
}

TEST(FastDictionary, AbsentKeyGivesZeroRecordOrNull) {
  TFastDictionary<uint64_t, TIPAddr> records;
  records.SetItem(1, StrToIPAddr("192.0.2.1"));
  const TIPAddr absent = records.GetItem(2);
  const TIPAddr zero{};
  EXPECT_EQ(std::memcmp(&absent, &zero, sizeof zero), 0);
  EXPECT_EQ(IPAddrToStr(records.GetItem(1)), "192.0.2.1");
  TFastDictionary<uint32_t, std::string*> objects;
  EXPECT_EQ(objects.GetItem(1), nullptr);
}

// SetItem on a present key: removal of the old value, then addition of the new; on an absent
// key: inserted silently. Delete and Clear report removals, Clear last first.
TEST(FastDictionary, NotificationOrder) {
  TRecordingDictionary dict;
  dict.SetItem(2, 20);
  dict.Add(1, 10);
  dict.SetItem(2, 21);
  dict.Add(3, 30);
  dict.Remove(1);
  dict.Remove(1);
  dict.Clear();
  dict.Clear();
  // The first SetItem, the second Remove and the second Clear leave no event. Clear meets keys 2
  // and 3, hence -30 before -21.
  EXPECT_EQ(dict.Events, (std::vector<std::string>{"+10", "-20", "+21", "+30", "-10", "-30", "-21"}));
}

TEST(FastDictionary, DuplicateAndOutOfRangeChangeNothing) {
  TRecordingDictionary dict;
  dict.Add(1, 10);
  EXPECT_THROW(dict.Add(1, 11), EListError);
  try {
    // With one entry only index 0 is valid, so 1 is the first index past the end.
    dict.Delete(1);
    FAIL();
  } catch (const EArgumentOutOfRangeException& e) {
    EXPECT_STREQ(e.what(), "Argument out of range");
  }
  EXPECT_THROW(dict.Delete(-1), EArgumentOutOfRangeException);
  EXPECT_EQ(dict.Count(), 1);
  EXPECT_EQ(dict.GetItem(1), 10);
  EXPECT_EQ(dict.Events, (std::vector<std::string>{"+10"}));
}

TEST(FastObjectDictionary, SetItemFreesTheReplacedValueOnly) {
  // Declared outside the dictionary's scope, so it outlives the values that log their release into
  // it.
  std::vector<int> freed;
  {
    TFastObjectDictionary<uint32_t, TTracked> dict;
    dict.SetItem(1, new TTracked(1, freed));
    dict.SetItem(1, std::make_unique<TTracked>(2, freed));
    EXPECT_EQ(freed, (std::vector<int>{1}));
    // The object the key already holds: kept, not freed.
    TTracked* held = dict.GetItem(1);
    dict.SetItem(1, held);
    EXPECT_EQ(freed, (std::vector<int>{1}));
    EXPECT_EQ(dict.GetItem(1)->Id, 2);
    dict.Add(5, new TTracked(5, freed));
    dict.Add(3, new TTracked(3, freed));
  }
  // Keys 1, 3, 5 hold ids 2, 3, 5 at destruction, giving 5, 3, 2 after the replaced 1.
  EXPECT_EQ(freed, (std::vector<int>{1, 5, 3, 2}));
}

TEST(FastObjectDictionary, ClearFreesEachValueOnceLastFirst) {
  std::vector<int> freed;
  TFastObjectDictionary<uint64_t, TTracked> dict;
  for (int id : {4, 2, 9}) dict.Add(static_cast<uint64_t>(id), new TTracked(id, freed));
  // Delete takes an index, not a key: among 2, 4, 9, key 4 is at index 1.
  dict.Delete(dict.Find(4));
  dict.Clear();
  dict.Clear();
  EXPECT_EQ(freed, (std::vector<int>{4, 9, 2}));
  EXPECT_EQ(dict.Count(), 0);
}
