// The remotable lists of Common.Types: owning lists of remotable items that travel as one XML
// element each, the identified lists with their index from ID to item, and the keyed list of
// items held under their hash.
//
// XML form: the list element holds one child per item, in list order (key order for the keyed
// list), each named after the list element without its last character ("items" -> "item",
// "filterlist" -> "filterlis"). On reading, the children are taken by position whatever their
// names.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "AssocList.h"
#include "Common.Types.h"
#include "ObjectList.h"

inline constexpr const char* SObjectNotFound = "Object for this action was not found";

namespace lists_detail {

// The element name of one item: the list's name without its last character.
inline std::string ItemElementName(const std::string& listName) {
  return listName.empty() ? listName : listName.substr(0, listName.size() - 1);
}

// Writes the items of a range as the list element.
template <class Range>
void SaveItems(const Range& items, TXMLWriter& writer, const std::string& name) {
  TXMLNodeGuard guard(writer);
  writer.OpenNode(name);
  const std::string itemName = ItemElementName(name);
  for (const auto* item : items) {
    TXMLNodeGuard itemGuard(writer);
    writer.OpenNode(itemName);
    item->SaveToXML(writer);
  }
}

// Reads the children of the list element by position: create(), load, then store(item).
template <class Create, class Store>
void LoadItems(TXMLReader& reader, const std::string& name, Create create, Store store) {
  TXMLNodeGuard guard(reader);
  reader.OpenNode(name);
  const int count = reader.GetNodeCount();
  for (int i = 0; i < count; ++i) {
    TXMLNodeGuard itemGuard(reader);
    reader.OpenNodeByIndex(i);
    auto item = create();
    item->LoadFromXML(reader);
    store(std::move(item));
  }
}

// New items made by create(), each a copy of the range's item at its place.
template <class Range, class Create>
auto CopyItems(const Range& items, Create create) {
  std::vector<decltype(create())> copies;
  for (const auto* item : items) {
    copies.push_back(create());
    copies.back()->Assign(*item);
  }
  return copies;
}

}  // namespace lists_detail

// An owning list of remotable items in insertion order, with its XML form.
template <class T>
class TRemotableList : public TObjectList<T>, public IXMLSaveLoad {
  static_assert(std::is_base_of_v<TRemotable, T> && std::is_default_constructible_v<T>);

 public:
  // Writes the list element with one child per item; the writer's current element stays.
  void SaveToXML(TXMLWriter& writer, const std::string& name) const override {
    lists_detail::SaveItems(*this, writer, name);
  }
  // Empties the list, then appends one new item per child of the list element. A missing list
  // element raises 'Node "%s" is not found'; an item that fails to load is freed and its error
  // raised, the items before it staying in the list.
  void LoadFromXML(TXMLReader& reader, const std::string& name) override {
    this->Clear();
    lists_detail::LoadItems(
        reader, name, [] { return std::make_unique<T>(); },
        [this](std::unique_ptr<T> item) { this->Add(std::move(item)); });
  }
  // Replaces the items with copies of source's (TRemotable::Assign), in its order. When an
  // item cannot be copied the list stays as it was.
  void AssignItems(const TRemotableList& source) {
    if (&source == this) return;
    std::vector<std::unique_ptr<T>> copies = lists_detail::CopyItems(source, [] { return std::make_unique<T>(); });
    this->Clear();
    for (auto& copy : copies) this->Add(std::move(copy));
  }
};

// A remotable list of identified items with an index from ID to item. The index holds every
// item whose ID was not 0 when it was added (or re-indexed), never an item with ID 0, and only
// entries that point to an item of this list.
template <class T>
class TIdentifiedList : public TRemotableList<T> {
  static_assert(std::is_base_of_v<TIdentifiedItem, T>);

 public:
  // The item with that ID: through the index above 5 items, by a scan up to 5. Raises
  // ESoftException "Object for this action was not found" when there is none.
  T* GetByID(uint32_t id) const {
    T* item = FindByID(id);
    if (item == nullptr) RaiseSoftError(SObjectNotFound);
    return item;
  }

  // The same look-up for paths where an absent ID is no error: null when there is none.
  T* FindByID(uint32_t id) const {
    if (this->Count() > 5) return FIndex.GetItem(id);
    for (T* item : *this)
      if (item->ID() == id) return item;
    return nullptr;
  }

  // The position of the first item with that ID, by a scan; raises "Object for this action was
  // not found" when there is none.
  int IndexOfID(uint32_t id) const {
    for (int i = 0; i < this->Count(); ++i)
      if (this->Items(i)->ID() == id) return i;
    RaiseSoftError(SObjectNotFound);
  }

  // Indexes every item, in list order, whose ID is not 0 and not in the index yet: the items
  // that received their IDs after they were added.
  void Reindex() {
    for (T* item : *this)
      if (item->ID() != 0 && FIndex.IndexOf(item->ID()) < 0) FIndex.Add(item->ID(), item);
  }

 protected:
  // Added: the ID enters the index ("Duplicates not allowed" when another item has it; the item
  // then stays in the list, unindexed). Removed or extracted: the item leaves the index.
  void Notify(T* item, TCollectionNotification action) override {
    if (item->ID() != 0) {
      if (action == TCollectionNotification::cnAdded)
        FIndex.Add(item->ID(), item);
      else
        Unindex(item);
    }
    TRemotableList<T>::Notify(item, action);
  }

  // Drops the item's index entry, if the entry under its ID is this item's: an item that a
  // duplicate ID kept out of the index never removes the entry of the item that holds the ID.
  void Unindex(const T* item) {
    const int index = FIndex.IndexOf(item->ID());
    if (index >= 0 && FIndex.Values(index) == item) FIndex.RemoveAt(index);
  }

 private:
  TAssocList<uint32_t, T*> FIndex;
};

// An identified list of managed items; it adds nothing.
template <class T>
class TManagedList : public TIdentifiedList<T> {
  static_assert(std::is_base_of_v<TManagedItem, T>);
};

// An owning keyed list of items held under their hash, in ascending key order, with the same
// XML form as the remotable list.
template <class T>
class TRemotableAssocList : public TAssocObjectList<uint32_t, T>, public IXMLSaveLoad {
  static_assert(std::is_base_of_v<TRemotable, T> && std::is_base_of_v<IHashable, T>);

 public:
  // A new, empty item for LoadFromXML; a subclass may create it otherwise.
  virtual std::unique_ptr<T> CreateItem() { return std::make_unique<T>(); }

  void SaveToXML(TXMLWriter& writer, const std::string& name) const override {
    std::vector<const T*> items;
    items.reserve(this->Count());
    for (int i = 0; i < this->Count(); ++i) items.push_back(this->Values(i));
    lists_detail::SaveItems(items, writer, name);
  }
  // Empties the list, then adds one new item per child under the item's hash. A hash already
  // present raises "Duplicates not allowed" and the new item is discarded.
  void LoadFromXML(TXMLReader& reader, const std::string& name) override {
    this->Clear();
    lists_detail::LoadItems(
        reader, name, [this] { return CreateItem(); },
        [this](std::unique_ptr<T> item) {
          const uint32_t key = item->GetHash();
          this->Add(key, std::move(item));
        });
  }
  // Replaces the items with copies of source's, each under its own hash. When an item cannot
  // be copied the list stays as it was.
  void AssignItems(const TRemotableAssocList& source) {
    if (&source == this) return;
    std::vector<const T*> items;
    items.reserve(source.Count());
    for (int i = 0; i < source.Count(); ++i) items.push_back(source.Values(i));
    std::vector<std::unique_ptr<T>> copies = lists_detail::CopyItems(items, [this] { return CreateItem(); });
    this->Clear();
    for (auto& copy : copies) {
      const uint32_t key = copy->GetHash();
      this->Add(key, std::move(copy));
    }
  }
};
