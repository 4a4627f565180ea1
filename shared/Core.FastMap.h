// TFastDictionary: a sorted keyed array over unsigned 32- or 64-bit keys, found by binary
// search at every size; TFastObjectDictionary owns its values. Not locked: see Core.Types for
// the lockable variants.
#pragma once

#include <cstdint>
#include <type_traits>

#include "SortedKeyArrays.h"

template <class K, class V>
class TFastDictionary : public TSortedKeyArrays<K, V> {
  static_assert(std::is_unsigned_v<K> && (sizeof(K) == 4 || sizeof(K) == 8),
                "keys are 32-bit or 64-bit unsigned integers");

 public:
  explicit TFastDictionary(int capacity = 0) : TSortedKeyArrays<K, V>(capacity) {}

  int IndexOf(const K& key) const { return this->BinaryIndexOf(key); }
  int Find(const K& key) const { return this->BinaryIndexOf(key); }

  // The value under key; when absent a null object or an all-zero record.
  V GetItem(const K& key) const { return this->ValueAt(IndexOf(key)); }

  // A present key: the old value's removal is notified, the new value stored and its addition
  // notified; storing the object that the key already holds changes nothing. An absent key:
  // inserted without a notification.
  void SetItem(const K& key, const V& value) {
    const int index = IndexOf(key);
    if (index < 0) {
      this->InsertAt(this->FindInsertIndex(key), key, value);
      return;
    }
    if constexpr (std::is_pointer_v<V>) {
      if (this->FValues[index] == value) return;
    }
    this->Notify(this->FValues[index], TCollectionNotification::cnRemoved);
    this->FValues[index] = value;
    this->Notify(this->FValues[index], TCollectionNotification::cnAdded);
  }

  // An absent key is no error.
  void Remove(const K& key) {
    const int index = IndexOf(key);
    if (index >= 0) Delete(index);
  }

  // An index outside the entries raises EArgumentOutOfRangeException.
  void Delete(int index) { this->DeleteAt(index); }
};

// Owns its values (T objects) and frees each one on removal, on clear and on destruction.
template <class K, class T>
class TFastObjectDictionary : public TKeyedObjectOwner<TFastDictionary<K, T*>, T> {
  using TBase = TKeyedObjectOwner<TFastDictionary<K, T*>, T>;

 public:
  explicit TFastObjectDictionary(int capacity = 0, bool ownsObjects = true)
      : TBase(capacity, ownsObjects) {}

  using TBase::SetItem;
  // Takes the object over once it is stored; if storing fails the caller keeps it.
  void SetItem(const K& key, std::unique_ptr<T>&& value) {
    TBase::SetItem(key, value.get());
    value.release();
  }
};
