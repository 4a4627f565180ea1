// Storage and array algorithms shared by the keyed containers (TAssocList, TFastDictionary):
// two parallel arrays, keys strictly ascending, found by binary search without hashing and
// without a node per entry.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

#include "Collections.h"

template <class K, class V>
class TSortedKeyArrays {
 public:
  using TKey = K;
  using TValue = V;

  TSortedKeyArrays(const TSortedKeyArrays&) = delete;
  TSortedKeyArrays& operator=(const TSortedKeyArrays&) = delete;
  // Values that an owning container frees are freed by the most-derived destructor, which
  // clears without virtual dispatch; this one frees only the arrays.
  virtual ~TSortedKeyArrays() = default;

  int Count() const noexcept { return static_cast<int>(FKeys.size()); }
  int Capacity() const noexcept { return static_cast<int>(FKeys.capacity()); }
  const K& Keys(int index) const {
    CheckIndex(index);
    return FKeys[index];
  }
  const V& Values(int index) const {
    CheckIndex(index);
    return FValues[index];
  }

  // Resizes both arrays to capacity; nothing happens when it equals the capacity or is below
  // the count.
  void SetCapacity(int capacity) {
    if (capacity == Capacity() || capacity < Count()) return;
    if (capacity > Capacity()) {
      FKeys.reserve(capacity);
      FValues.reserve(capacity);
      return;
    }
    std::vector<K> keys;
    std::vector<V> values;
    keys.reserve(capacity);
    values.reserve(capacity);
    keys.assign(FKeys.begin(), FKeys.end());
    values.assign(FValues.begin(), FValues.end());
    FKeys.swap(keys);
    FValues.swap(values);
  }

  // Inserts at the sorted position, then notifies the addition. A present key raises
  // EListError and changes nothing.
  void Add(const K& key, const V& value) {
    const int index = InsertNew(key, value);
    Notify(FValues[index], TCollectionNotification::cnAdded);
  }

  // Notifies the removal of every entry, last first; the capacity stays. An entry leaves the
  // arrays once its notification has returned, so a notification that raises leaves the
  // entries not yet notified in place.
  void Clear() {
    while (!FKeys.empty()) {
      Notify(FValues.back(), TCollectionNotification::cnRemoved);
      FKeys.pop_back();
      FValues.pop_back();
    }
  }

 protected:
  explicit TSortedKeyArrays(int capacity) {
    if (capacity > 0) SetCapacity(capacity);
  }

  // Called for every added and removed value.
  virtual void Notify(const V& /*value*/, TCollectionNotification /*action*/) {}

  // The first index whose key is not less than key (the count when every key is smaller).
  int FindInsertIndex(const K& key) const {
    return static_cast<int>(std::lower_bound(FKeys.begin(), FKeys.end(), key) - FKeys.begin());
  }

  int BinaryIndexOf(const K& key) const {
    const int index = FindInsertIndex(key);
    return index < Count() && FKeys[index] == key ? index : -1;
  }

  void CheckIndex(int index) const {
    if (index < 0 || index >= Count()) throw EArgumentOutOfRangeException(SArgumentOutOfRange);
  }

  // Grows by a quarter above 64 entries, by 4 below 9, else by 16.
  void Grow() {
    const std::size_t capacity = FKeys.capacity();
    const std::size_t delta = capacity > 64 ? capacity / 4 : capacity < 9 ? 4 : 16;
    FKeys.reserve(capacity + delta);
    FValues.reserve(capacity + delta);
  }

  // Stores key and value at index, moving the entries from index on up by one place.
  void InsertAt(int index, const K& key, const V& value) {
    if (FKeys.size() == FKeys.capacity() || FValues.size() == FValues.capacity()) Grow();
    FKeys.insert(FKeys.begin() + index, key);
    try {
      FValues.insert(FValues.begin() + index, value);
    } catch (...) {
      FKeys.erase(FKeys.begin() + index);
      throw;
    }
  }

  // Inserts a key that must not be present yet, without a notification; returns its index.
  int InsertNew(const K& key, const V& value) {
    const int index = FindInsertIndex(key);
    if (index < Count() && FKeys[index] == key) throw EListError(SDuplicatesNotAllowed);
    InsertAt(index, key, value);
    return index;
  }

  // Notifies the removal while the entry is still in place, then closes the gap.
  void DeleteAt(int index) {
    CheckIndex(index);
    Notify(FValues[index], TCollectionNotification::cnRemoved);
    FKeys.erase(FKeys.begin() + index);
    FValues.erase(FValues.begin() + index);
  }

  // Clearing for destructors: release runs for every entry, last first, and must not raise.
  template <class F>
  void ClearNoThrow(F&& release) noexcept {
    while (!FKeys.empty()) {
      release(FValues.back());
      FKeys.pop_back();
      FValues.pop_back();
    }
  }

  // Keeps, in key order, the entries whose value keep accepts; keep may free what it rejects.
  template <class F>
  void Compact(F&& keep) {
    std::size_t kept = 0;
    std::size_t i = 0;
    try {
      for (; i < FKeys.size(); ++i) {
        if (!keep(FValues[i])) continue;
        FKeys[kept] = FKeys[i];
        FValues[kept] = FValues[i];
        ++kept;
      }
    } catch (...) {
      // The entries not yet looked at stay, after those already kept.
      for (; i < FKeys.size(); ++i, ++kept) {
        FKeys[kept] = FKeys[i];
        FValues[kept] = FValues[i];
      }
      FKeys.resize(kept);
      FValues.resize(kept);
      throw;
    }
    FKeys.resize(kept);
    FValues.resize(kept);
  }

  // The value under key, or a value-initialised V (null object, all-zero record).
  V ValueAt(int index) const { return index >= 0 ? FValues[index] : V{}; }

  std::vector<K> FKeys;
  std::vector<V> FValues;
};

// What an owning container adds to its base: it frees each value on removal, on clear and on
// destruction. Values come in as raw pointers or unique_ptr; the container owns a value from
// the moment it is stored, and a failed Add (a present key) leaves it with the caller.
template <class Base, class T>
class TKeyedObjectOwner : public Base {
 public:
  explicit TKeyedObjectOwner(int capacity, bool ownsObjects)
      : Base(capacity), FOwnsObjects(ownsObjects) {}
  ~TKeyedObjectOwner() override {
    this->ClearNoThrow([this](T* value) {
      try {
        Base::Notify(value, TCollectionNotification::cnRemoved);
      } catch (...) {
        // The entry goes in any case; its value must not leak.
      }
      if (FOwnsObjects) delete value;
    });
  }

  bool OwnsObjects() const noexcept { return FOwnsObjects; }

  using Base::Add;
  // Takes the object over when it is stored; on a present key the caller keeps it.
  void Add(const typename Base::TKey& key, std::unique_ptr<T>&& value) {
    const int index = this->InsertNew(key, value.get());
    value.release();
    this->Notify(this->FValues[index], TCollectionNotification::cnAdded);
  }

 protected:
  void Notify(T* const& value, TCollectionNotification action) override {
    Base::Notify(value, action);
    if (action == TCollectionNotification::cnRemoved && FOwnsObjects) delete value;
  }

 private:
  const bool FOwnsObjects;
};
