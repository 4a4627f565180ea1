// TAssocList: a sorted keyed array with an optional change event, and its owning variant
// TAssocObjectList. Not locked: used by one thread at a time or under its holder's lock.
#pragma once

#include <functional>

#include "SortedKeyArrays.h"

template <class K, class V>
class TAssocList : public TSortedKeyArrays<K, V> {
 public:
  using TNotifyEvent =
      std::function<void(TAssocList& sender, const V& value, TCollectionNotification action)>;

  explicit TAssocList(int capacity = 0) : TSortedKeyArrays<K, V>(capacity) {}
  // Reports the removal of every entry to the event, last first.
  ~TAssocList() override {
    this->ClearNoThrow([this](const V& value) {
      try {
        TAssocList::Notify(value, TCollectionNotification::cnRemoved);
      } catch (...) {
        // A destructor does not raise.
      }
    });
  }

  // A scan below 6 entries, where it is cheaper than a search; a binary search above.
  int IndexOf(const K& key) const {
    if (this->Count() >= 6) return this->BinaryIndexOf(key);
    for (int i = 0; i < this->Count(); ++i)
      if (this->FKeys[i] == key) return i;
    return -1;
  }

  // The value under key, or a null value when absent.
  V GetItem(const K& key) const { return this->ValueAt(IndexOf(key)); }

  // An absent key is no error.
  void Remove(const K& key) {
    const int index = IndexOf(key);
    if (index >= 0) RemoveAt(index);
  }

  // An index outside the entries raises EArgumentOutOfRangeException.
  void RemoveAt(int index) { this->DeleteAt(index); }

  const TNotifyEvent& OnNotify() const noexcept { return FOnNotify; }
  void SetOnNotify(TNotifyEvent event) { FOnNotify = std::move(event); }

 protected:
  void Notify(const V& value, TCollectionNotification action) override {
    if (FOnNotify) FOnNotify(*this, value, action);
  }

 private:
  TNotifyEvent FOnNotify;
};

// Owns its values (T objects): frees each one after its removal has been notified.
template <class K, class T>
class TAssocObjectList : public TKeyedObjectOwner<TAssocList<K, T*>, T> {
 public:
  explicit TAssocObjectList(int capacity = 0, bool ownsObjects = true)
      : TKeyedObjectOwner<TAssocList<K, T*>, T>(capacity, ownsObjects) {}
};
