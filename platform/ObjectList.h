// TObjectList: the run-time's generic owning list of objects, in insertion order, that reports
// every addition, extraction and removal to its virtual Notify and frees each object after its
// removal has been reported.
#pragma once

#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "Collections.h"

template <class T>
class TObjectList {
 public:
  TObjectList() = default;
  TObjectList(const TObjectList&) = delete;
  TObjectList& operator=(const TObjectList&) = delete;
  // Frees the objects without notifications: no virtual call runs from a destructor. A
  // subclass whose Notify must see the final removals calls Clear in its own destructor.
  virtual ~TObjectList() = default;

  int Count() const noexcept { return static_cast<int>(FItems.size()); }
  T* Items(int index) const { return FItems[CheckIndex(index)].get(); }
  T* operator[](int index) const { return Items(index); }
  T* First() const { return Items(0); }
  T* Last() const { return Items(Count() - 1); }

  // Iterates the objects as T*.
  class TIterator {
   public:
    explicit TIterator(typename std::vector<std::unique_ptr<T>>::const_iterator it) : FIt(it) {}
    T* operator*() const { return FIt->get(); }
    TIterator& operator++() {
      ++FIt;
      return *this;
    }
    bool operator==(const TIterator& other) const { return FIt == other.FIt; }

   private:
    typename std::vector<std::unique_ptr<T>>::const_iterator FIt;
  };
  TIterator begin() const { return TIterator(FItems.begin()); }
  TIterator end() const { return TIterator(FItems.end()); }

  // Appends the object and reports it. The list holds the object from the moment it is
  // stored, also when the report raises.
  int Add(std::unique_ptr<T> item) {
    T* added = item.get();
    FItems.push_back(std::move(item));
    Notify(added, TCollectionNotification::cnAdded);
    return Count() - 1;
  }
  void Insert(int index, std::unique_ptr<T> item) {
    if (index < 0 || index > Count()) throw EArgumentOutOfRangeException(SArgumentOutOfRange);
    T* added = item.get();
    FItems.insert(FItems.begin() + index, std::move(item));
    Notify(added, TCollectionNotification::cnAdded);
  }

  int IndexOf(const T* item) const {
    for (int i = 0; i < Count(); ++i)
      if (FItems[i].get() == item) return i;
    return -1;
  }

  // Takes the object out, reports its removal, then frees it, also when the report raises.
  void Delete(int index) {
    std::unique_ptr<T> item = TakeOut(index);
    Notify(item.get(), TCollectionNotification::cnRemoved);
  }
  // Deletes the object if it is in the list; returns its former index or -1.
  int Remove(const T* item) {
    const int index = IndexOf(item);
    if (index >= 0) Delete(index);
    return index;
  }
  // Takes the object out without freeing it; the caller owns it.
  std::unique_ptr<T> Extract(const T* item) {
    const int index = IndexOf(item);
    if (index < 0) return nullptr;
    std::unique_ptr<T> taken = TakeOut(index);
    Notify(taken.get(), TCollectionNotification::cnExtracted);
    return taken;
  }

  // Empties the list, reporting each object's removal in list order. Every object is freed;
  // when a report raises, the others are still reported and the first error is raised after.
  void Clear() {
    std::vector<std::unique_ptr<T>> items;
    items.swap(FItems);
    std::exception_ptr error;
    for (auto& item : items) {
      try {
        Notify(item.get(), TCollectionNotification::cnRemoved);
      } catch (...) {
        if (!error) error = std::current_exception();
      }
    }
    if (error) std::rethrow_exception(error);
  }

  // Moves the object at curIndex to newIndex, without notifications.
  void Move(int curIndex, int newIndex) {
    CheckIndex(curIndex);
    CheckIndex(newIndex);
    if (curIndex == newIndex) return;
    std::unique_ptr<T> item = std::move(FItems[curIndex]);
    FItems.erase(FItems.begin() + curIndex);
    FItems.insert(FItems.begin() + newIndex, std::move(item));
  }

 protected:
  // Reports a change; the object is still alive during a removal report.
  virtual void Notify(T* /*item*/, TCollectionNotification /*action*/) {}

  int CheckIndex(int index) const {
    if (index < 0 || index >= Count()) throw EArgumentOutOfRangeException(SArgumentOutOfRange);
    return index;
  }

 private:
  std::unique_ptr<T> TakeOut(int index) {
    std::unique_ptr<T> item = std::move(FItems[CheckIndex(index)]);
    FItems.erase(FItems.begin() + index);
    return item;
  }
  std::vector<std::unique_ptr<T>> FItems;
};
