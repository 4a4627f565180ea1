// The hash table under the flow cache and the fragment tracker: 256 buckets, each a chain of
// nodes kept in descending order of the item compare routine, so a lookup stops early. A key's
// bucket is the XOR of its 32-bit hash's four bytes.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "FilterKernel.h"

constexpr uint32_t HASH_BUCKETS = 256;

struct HASH_NODE {
  void* Item;
  HASH_NODE* Next;
};
static_assert(sizeof(HASH_NODE) == 16);

// The routines a table works with; Context is handed to each allocation routine.
struct HASH_TABLE_ROUTINES {
  uint32_t (*Hash)(const void* key);
  // < 0, 0, > 0 as the key compares below, equal to or above the item.
  int (*Compare)(const void* key, const void* item);
  void* (*Allocate)(void* context, size_t size);  // the table's own memory
  void (*Free)(void* context, void* p);
  HASH_NODE* (*AllocateNode)(void* context);
  void (*FreeNode)(void* context, HASH_NODE* node);
  void* Context;
};

struct HASH_TABLE {
  HASH_TABLE_ROUTINES Routines;
  HASH_NODE** Buckets;  // HASH_BUCKETS chain heads (2048 bytes)
  uint32_t Count;
};

using HASH_FREE_ITEM = void (*)(void* context, void* item);
using HASH_PREDICATE = bool (*)(const void* item, const void* argument);

// Results of HashInsert and HashRemove.
constexpr int HASH_INSERTED = 0;
constexpr int HASH_NO_NODE = 1;
constexpr int HASH_EXISTS = 2;
constexpr int HASH_REMOVED = 0;
constexpr int HASH_NOT_FOUND = 3;

// A new empty table, or nullptr when its memory cannot be allocated.
HASH_TABLE* CreateHashTable(const HASH_TABLE_ROUTINES& routines);
// Frees every item with freeItem (when given), every node and the table.
void DestroyHashTable(HASH_TABLE* table, HASH_FREE_ITEM freeItem, void* freeContext);
void* HashFind(const HASH_TABLE* table, const void* key);
// Links the item, which is its own key.
int HashInsert(HASH_TABLE* table, void* item);
int HashRemove(HASH_TABLE* table, const void* key, HASH_FREE_ITEM freeItem, void* freeContext);
// Removes every item the predicate holds for (every item when it is nullptr); the number removed.
uint32_t HashPurge(HASH_TABLE* table, HASH_PREDICATE predicate, const void* argument, HASH_FREE_ITEM freeItem,
                   void* freeContext);

// ---------------------------------------------------------------------------------------------
// An IPv4 and an IPv6 table whose nodes and items come from lookaside lists of one pool tag,
// with the last purge time of each; the flow cache and the fragment tracker are built on it.

constexpr uint32_t FAMILY_V4 = 0;
constexpr uint32_t FAMILY_V6 = 1;

// How a family's items are hashed, compared and aged.
struct FAMILY_ITEM_KIND {
  size_t Size;
  size_t LastUseOffset;  // of the 32-bit last-use time, seconds since 1980
  uint32_t (*Hash)(const void* key);
  int (*Compare)(const void* key, const void* item);
};

struct FAMILY_TABLES {
  uint32_t Tag;
  NPAGED_LOOKASIDE_LIST Nodes;
  NPAGED_LOOKASIDE_LIST Items[2];
  HASH_TABLE* Tables[2];
  FAMILY_ITEM_KIND Kinds[2];
  uint32_t LastPurge[2];
};

// Lookaside lists and both tables; on failure whatever was made is deleted again.
NTSTATUS CreateFamilyTables(FAMILY_TABLES& t, uint32_t tag, const FAMILY_ITEM_KIND& v4, const FAMILY_ITEM_KIND& v6);
void DestroyFamilyTables(FAMILY_TABLES& t);
// A zeroed item of the family, or nullptr.
void* AllocateFamilyItem(FAMILY_TABLES& t, uint32_t family);
void FreeFamilyItem(FAMILY_TABLES& t, uint32_t family, void* item);
// Links a new item; when it cannot be linked (an equal one is there, or no node) the item is
// freed. The HashInsert result.
int InsertFamilyItem(FAMILY_TABLES& t, uint32_t family, void* item);
int RemoveFamilyItem(FAMILY_TABLES& t, uint32_t family, const void* key);
// Removes every item of both tables.
void EmptyFamilyTables(FAMILY_TABLES& t);
// At most once per second of the clock: removes the family's items idle for more than
// maxIdle seconds (now - last use, unsigned 32-bit).
void PurgeIdleItems(FAMILY_TABLES& t, uint32_t family, uint32_t now, uint32_t maxIdle);

// Key fields as the compare routines read them: unsigned, little-endian (the host's order).
static_assert(std::endian::native == std::endian::little);
inline uint32_t ReadLe(const uint8_t* p, unsigned width) {
  switch (width) {
    case 4: {
      uint32_t v;
      std::memcpy(&v, p, 4);
      return v;
    }
    case 2: {
      uint16_t v;
      std::memcpy(&v, p, 2);
      return v;
    }
    default:
      return p[0];
  }
}
// XOR of the eight 16-bit little-endian words of an IPv6 address.
inline uint32_t XorWords(const uint8_t* address) {
  uint32_t v = 0;
  for (unsigned i = 0; i < 16; i += 2) v ^= ReadLe(address + i, 2);
  return v;
}
// One field of a key: offset and width (1, 2 or 4 bytes).
struct KEY_FIELD {
  uint8_t Offset;
  uint8_t Width;
};
// Field by field, the first difference deciding.
int CompareKeyFields(const void* a, const void* b, const KEY_FIELD* fields, size_t count);
