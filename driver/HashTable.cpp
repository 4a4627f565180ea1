/*
 * Keeps items in bucketed, ordered chains and wraps two such tables, one per IP family, around
 * shared lookaside lists. PlaceOf walks a key's chain to where the key belongs, and find, insert
 * and remove act on the link it returns; every removal ends in Unlink. The family layer passes its
 * FAMILY_TABLES as context to the allocation routines. No routine here takes a lock, so callers
 * must serialise changes to a table.
 */
#include "HashTable.h"

#include <cstring>

namespace {

// The hash's four bytes folded into one: its low byte alone holds only the first byte of each
// address and the high byte of each port, so the flows of one host would share a few buckets.
HASH_NODE** BucketOf(const HASH_TABLE* table, const void* key) {
  // For example 0x12345678 gives 0x12 ^ 0x34 ^ 0x56 ^ 0x78 = 0x08, bucket 8; the modulo by 256
  // discards the higher bits.
  uint32_t h = table->Routines.Hash(key);
  return &table->Buckets[(h ^ h >> 8 ^ h >> 16 ^ h >> 24) % HASH_BUCKETS];
}

// The link that points at the first node whose item does not compare greater than the key.
HASH_NODE** PlaceOf(const HASH_TABLE* table, const void* key) {
  // In a chain of 9, 5, 2, keys 5 and 6 both stop at the link to 5, so inserting 6 there gives 9,
  // 6, 5, 2 and keeps the order.
  HASH_NODE** link = BucketOf(table, key);
  while (*link && table->Routines.Compare(key, (*link)->Item) < 0) link = &(*link)->Next;
  return link;
}

// Takes the link rather than the node, so a chain head and a middle node are removed alike;
// afterwards *link is the successor.
void Unlink(HASH_TABLE* table, HASH_NODE** link, HASH_FREE_ITEM freeItem, void* freeContext) {
  HASH_NODE* node = *link;
  *link = node->Next;
  if (freeItem) freeItem(freeContext, node->Item);
  table->Routines.FreeNode(table->Routines.Context, node);
  --table->Count;
}

}  // namespace

// The routines are copied, but Context stays a pointer, so what it points to must outlive the
// table.
HASH_TABLE* CreateHashTable(const HASH_TABLE_ROUTINES& routines) {
  auto* table = static_cast<HASH_TABLE*>(routines.Allocate(routines.Context, sizeof(HASH_TABLE)));
  if (!table) return nullptr;
  auto* buckets = static_cast<HASH_NODE**>(routines.Allocate(routines.Context, HASH_BUCKETS * sizeof(HASH_NODE*)));
  if (!buckets) {
    routines.Free(routines.Context, table);
    return nullptr;
  }
  std::memset(buckets, 0, HASH_BUCKETS * sizeof(HASH_NODE*));
  table->Routines = routines;
  table->Buckets = buckets;
  table->Count = 0;
  return table;
}

// Accepts nullptr, which lets DestroyFamilyTables run after a creation that stopped halfway.
void DestroyHashTable(HASH_TABLE* table, HASH_FREE_ITEM freeItem, void* freeContext) {
  if (!table) return;
  HashPurge(table, nullptr, nullptr, freeItem, freeContext);
  table->Routines.Free(table->Routines.Context, table->Buckets);
  table->Routines.Free(table->Routines.Context, table);
}

// PlaceOf has passed all greater items, so the one it stops at is the only possible match.
void* HashFind(const HASH_TABLE* table, const void* key) {
  HASH_NODE* node = *PlaceOf(table, key);
  return node && table->Routines.Compare(key, node->Item) == 0 ? node->Item : nullptr;
}

int HashInsert(HASH_TABLE* table, void* item) {
  HASH_NODE** link = PlaceOf(table, item);
  // Tested before a node is allocated, so a duplicate costs none. On either failure the item stays
  // the caller's.
  if (*link && table->Routines.Compare(item, (*link)->Item) == 0) return HASH_EXISTS;
  HASH_NODE* node = table->Routines.AllocateNode(table->Routines.Context);
  if (!node) return HASH_NO_NODE;
  node->Item = item;
  node->Next = *link;
  *link = node;
  ++table->Count;
  return HASH_INSERTED;
}

int HashRemove(HASH_TABLE* table, const void* key, HASH_FREE_ITEM freeItem, void* freeContext) {
  HASH_NODE** link = PlaceOf(table, key);
  if (!*link || table->Routines.Compare(key, (*link)->Item) != 0) return HASH_NOT_FOUND;
  Unlink(table, link, freeItem, freeContext);
  return HASH_REMOVED;
}

uint32_t HashPurge(HASH_TABLE* table, HASH_PREDICATE predicate, const void* argument, HASH_FREE_ITEM freeItem,
                   void* freeContext) {
  uint32_t removed = 0;
  if (table->Count == 0) return 0;
  for (uint32_t b = 0; b < HASH_BUCKETS; ++b) {
    HASH_NODE** link = &table->Buckets[b];
    while (*link) {
      if (!predicate || predicate((*link)->Item, argument)) {
        // The link is not advanced: Unlink has put the next node there, and stepping on would skip
        // it.
        Unlink(table, link, freeItem, freeContext);
        ++removed;
      } else {
        link = &(*link)->Next;
      }
    }
  }
  return removed;
}

// ---------------------------------------------------------------------------------------------

namespace {

void* PoolAllocate(void* context, size_t size) {
  return ExAllocatePoolZero(size, static_cast<FAMILY_TABLES*>(context)->Tag);
}
void PoolFree(void* context, void* p) { ExFreePoolWithTag(p, static_cast<FAMILY_TABLES*>(context)->Tag); }
HASH_NODE* NodeAllocate(void* context) {
  return static_cast<HASH_NODE*>(ExAllocateFromNPagedLookasideList(&static_cast<FAMILY_TABLES*>(context)->Nodes));
}
void NodeFree(void* context, HASH_NODE* node) {
  ExFreeToNPagedLookasideList(&static_cast<FAMILY_TABLES*>(context)->Nodes, node);
}
// A HASH_FREE_ITEM is not told the family, so each family has its own routine.
void FreeV4Item(void* context, void* item) {
  ExFreeToNPagedLookasideList(&static_cast<FAMILY_TABLES*>(context)->Items[FAMILY_V4], item);
}
void FreeV6Item(void* context, void* item) {
  ExFreeToNPagedLookasideList(&static_cast<FAMILY_TABLES*>(context)->Items[FAMILY_V6], item);
}
HASH_FREE_ITEM ItemFreer(uint32_t family) { return family == FAMILY_V4 ? FreeV4Item : FreeV6Item; }

struct IDLE_TEST {
  uint32_t Now;
  uint32_t MaxIdle;
  size_t LastUseOffset;
};
// An item exactly at the limit stays: with MaxIdle 15 and Now 100, a last use at 85 is kept and
// one at 84 is removed.
bool IsIdle(const void* item, const void* argument) {
  auto* t = static_cast<const IDLE_TEST*>(argument);
  return t->Now - AtomicLoad32(static_cast<const uint8_t*>(item) + t->LastUseOffset) > t->MaxIdle;
}

}  // namespace

// The tables keep &t as their context, so t must not move while they live.
NTSTATUS CreateFamilyTables(FAMILY_TABLES& t, uint32_t tag, const FAMILY_ITEM_KIND& v4, const FAMILY_ITEM_KIND& v6) {
  t.Tag = tag;
  t.Kinds[FAMILY_V4] = v4;
  t.Kinds[FAMILY_V6] = v6;
  t.LastPurge[FAMILY_V4] = t.LastPurge[FAMILY_V6] = 0;
  // Null tables and initialised lists come before the first table is made, because
  // DestroyFamilyTables works through all of them on failure.
  t.Tables[FAMILY_V4] = t.Tables[FAMILY_V6] = nullptr;
  ExInitializeNPagedLookasideList(&t.Nodes, sizeof(HASH_NODE), tag);
  for (uint32_t f : {FAMILY_V4, FAMILY_V6}) ExInitializeNPagedLookasideList(&t.Items[f], t.Kinds[f].Size, tag);
  for (uint32_t f : {FAMILY_V4, FAMILY_V6}) {
    HASH_TABLE_ROUTINES r{t.Kinds[f].Hash, t.Kinds[f].Compare, PoolAllocate, PoolFree, NodeAllocate, NodeFree, &t};
    t.Tables[f] = CreateHashTable(r);
    if (!t.Tables[f]) {
      DestroyFamilyTables(t);
      return STATUS_UNSUCCESSFUL;
    }
  }
  return STATUS_SUCCESS;
}

// Each table goes before its lists, since destroying it returns items and nodes to them; the node
// list serves both families and goes last.
void DestroyFamilyTables(FAMILY_TABLES& t) {
  for (uint32_t f : {FAMILY_V4, FAMILY_V6}) {
    DestroyHashTable(t.Tables[f], ItemFreer(f), &t);
    t.Tables[f] = nullptr;
    ExDeleteNPagedLookasideList(&t.Items[f]);
  }
  ExDeleteNPagedLookasideList(&t.Nodes);
}

void* AllocateFamilyItem(FAMILY_TABLES& t, uint32_t family) {
  return ExAllocateFromNPagedLookasideList(&t.Items[family]);
}

void FreeFamilyItem(FAMILY_TABLES& t, uint32_t family, void* item) { ItemFreer(family)(&t, item); }

int InsertFamilyItem(FAMILY_TABLES& t, uint32_t family, void* item) {
  int result = HashInsert(t.Tables[family], item);
  if (result != HASH_INSERTED) FreeFamilyItem(t, family, item);
  return result;
}

int RemoveFamilyItem(FAMILY_TABLES& t, uint32_t family, const void* key) {
  return HashRemove(t.Tables[family], key, ItemFreer(family), &t);
}

void EmptyFamilyTables(FAMILY_TABLES& t) {
  for (uint32_t f : {FAMILY_V4, FAMILY_V6}) HashPurge(t.Tables[f], nullptr, nullptr, ItemFreer(f), &t);
}

void PurgeIdleItems(FAMILY_TABLES& t, uint32_t family, uint32_t now, uint32_t maxIdle) {
  // Each family has its own time, so purging one does not put off the other. A clock that stands
  // still or has gone back skips the walk.
  if (!(t.LastPurge[family] < now)) return;
  t.LastPurge[family] = now;
  IDLE_TEST test{now, maxIdle, t.Kinds[family].LastUseOffset};
  HashPurge(t.Tables[family], IsIdle, &test, ItemFreer(family), &t);
}

int CompareKeyFields(const void* a, const void* b, const KEY_FIELD* fields, size_t count) {
  auto* pa = static_cast<const uint8_t*>(a);
  auto* pb = static_cast<const uint8_t*>(b);
  for (size_t i = 0; i < count; ++i) {
    uint32_t va = ReadLe(pa + fields[i].Offset, fields[i].Width);
    uint32_t vb = ReadLe(pb + fields[i].Offset, fields[i].Width);
    // Compared rather than subtracted, as a 32-bit difference may not fit an int. Bytes 00 01 read
    // as 256 and rank above 01 00, read as 1; the chains need only a consistent order.
    if (va != vb) return va < vb ? -1 : 1;
  }
  return 0;
}
