// The static filter table: its rules in order and the codes that change and read it. The
// evaluation of frames against it and its flow and fragment caches build on this table.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "Driver.h"

namespace {

struct FILTER_ENTRY {
  LIST_ENTRY Link;
  FilterRule Rule;
};
static_assert(sizeof(FILTER_ENTRY) == 200);

struct FILTER_TABLE_STATE {
  NPAGED_LOOKASIDE_LIST Entries;
  NDIS_RW_LOCK_EX Lock;
  LIST_ENTRY Rules;
  uint32_t Count = 0;
  std::atomic<uint32_t> FlowCacheOn{0};
  std::atomic<uint32_t> FragmentTrackingOn{0};
  bool Created = false;
};
FILTER_TABLE_STATE Table;

FILTER_ENTRY* NewEntry(const void* rule) {
  auto* e = static_cast<FILTER_ENTRY*>(ExAllocateFromNPagedLookasideList(&Table.Entries));
  if (e) std::memcpy(&e->Rule, rule, sizeof(FilterRule));
  return e;
}

void FreeEntries() {
  while (!IsListEmpty(&Table.Rules))
    ExFreeToNPagedLookasideList(&Table.Entries, CONTAINING_RECORD(RemoveHeadList(&Table.Rules), FILTER_ENTRY, Link));
  Table.Count = 0;
}

// The entry at a position (< count).
LIST_ENTRY* EntryAt(uint32_t position) {
  LIST_ENTRY* e = Table.Rules.Flink;
  while (position--) e = e->Flink;
  return e;
}

// Every change of the table empties the flow caches, which hold verdicts of the old table.
void PurgeFlowCaches() {}

NTSTATUS SetTable(const uint8_t* buffer, uint32_t inLength) {
  uint32_t count;
  std::memcpy(&count, buffer, 4);
  // 8 + 184 * count computed in 64 bits cannot overflow.
  if (count == 0 || FilterTableSize(0) + uint64_t(sizeof(FilterRule)) * count > inLength) return STATUS_UNSUCCESSFUL;
  NTSTATUS status = STATUS_SUCCESS;
  {
    std::unique_lock<std::shared_mutex> g(Table.Lock.M);
    FreeEntries();
    for (uint32_t i = 0; i < count; ++i) {
      FILTER_ENTRY* e = NewEntry(buffer + FilterTableSize(i));
      if (!e) {
        FreeEntries();
        status = STATUS_INSUFFICIENT_RESOURCES;
        break;
      }
      InsertTailList(&Table.Rules, &e->Link);
      ++Table.Count;
    }
  }
  PurgeFlowCaches();
  return status;
}

NTSTATUS GetTable(uint8_t* buffer, uint32_t outLength, bool resetStats, uint32_t* reply) {
  uint32_t now = resetStats ? SecondsSince1980() : 0;
  std::shared_lock<std::shared_mutex> g(Table.Lock.M);
  if (Table.Count == 0) {
    if (outLength >= 4) std::memset(buffer, 0, 4);
    *reply = outLength;
    return STATUS_SUCCESS;
  }
  if (outLength < FilterTableSize(Table.Count)) return STATUS_UNSUCCESSFUL;
  std::memset(buffer, 0, outLength);
  std::memcpy(buffer, &Table.Count, 4);
  uint32_t position = 0;
  for (LIST_ENTRY* l = Table.Rules.Flink; l != &Table.Rules; l = l->Flink, ++position) {
    FilterRule& r = CONTAINING_RECORD(l, FILTER_ENTRY, Link)->Rule;
    std::memcpy(buffer + FilterTableSize(position), &r, sizeof r);
    if (resetStats) {
      r.ResetTime = now;
      r.PacketsIn = r.BytesIn = r.PacketsOut = r.BytesOut = 0;
    }
  }
  *reply = outLength;
  return STATUS_SUCCESS;
}

enum class TWhere { Front, Back, At };

NTSTATUS InsertAt(uint32_t position, const void* rule, TWhere where) {
  FILTER_ENTRY* e = NewEntry(rule);
  if (!e) return STATUS_UNSUCCESSFUL;
  {
    std::unique_lock<std::shared_mutex> g(Table.Lock.M);
    if (where == TWhere::Front) position = 0;
    if (where == TWhere::Back) position = Table.Count;
    if (position > Table.Count) {
      g.unlock();
      ExFreeToNPagedLookasideList(&Table.Entries, e);
      return STATUS_UNSUCCESSFUL;
    }
    // In front of the entry now at the position (the head itself when appending).
    LIST_ENTRY* at = position == Table.Count ? &Table.Rules : EntryAt(position);
    InsertTailList(at, &e->Link);
    ++Table.Count;
  }
  PurgeFlowCaches();
  return STATUS_SUCCESS;
}

NTSTATUS DeleteAt(uint32_t position) {
  {
    std::unique_lock<std::shared_mutex> g(Table.Lock.M);
    if (position >= Table.Count) return STATUS_UNSUCCESSFUL;
    LIST_ENTRY* l = EntryAt(position);
    RemoveEntryList(l);
    ExFreeToNPagedLookasideList(&Table.Entries, CONTAINING_RECORD(l, FILTER_ENTRY, Link));
    --Table.Count;
  }
  PurgeFlowCaches();
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS CreateFilterTable() {
  ExInitializeNPagedLookasideList(&Table.Entries, sizeof(FILTER_ENTRY), TAG_NTFT);
  InitializeListHead(&Table.Rules);
  Table.Count = 0;
  Table.FlowCacheOn.store(0);
  Table.FragmentTrackingOn.store(0);
  Table.Created = true;
  return STATUS_SUCCESS;
}

void DestroyFilterTable() {
  if (!Table.Created) return;
  Table.FragmentTrackingOn.store(0);
  {
    std::unique_lock<std::shared_mutex> g(Table.Lock.M);
    FreeEntries();
  }
  ExDeleteNPagedLookasideList(&Table.Entries);
  Table.Created = false;
}

void ResetFilterTable() {
  if (!Table.Created) return;
  {
    std::unique_lock<std::shared_mutex> g(Table.Lock.M);
    FreeEntries();
    Table.FragmentTrackingOn.store(0);
  }
  Table.FlowCacheOn.store(0);
  PurgeFlowCaches();
}

uint32_t ClassifyPacket(AdapterContext*, INTERMEDIATE_BUFFER*) {
  // No rule decides until the table's evaluation is in place.
  return 3;
}

NTSTATUS FilterTableControl(uint32_t code, uint8_t* buffer, uint32_t inLength, uint32_t outLength, uint32_t* reply) {
  uint32_t value = 0;
  if (inLength >= 4) std::memcpy(&value, buffer, 4);
  switch (code) {
    case IOCTL_PF_SET_FILTER_TABLE:
      return SetTable(buffer, inLength);
    case IOCTL_PF_RESET_FILTER_TABLE:
      ResetFilterTable();
      return STATUS_SUCCESS;
    case IOCTL_PF_GET_FILTER_COUNT: {
      std::shared_lock<std::shared_mutex> g(Table.Lock.M);
      std::memcpy(buffer, &Table.Count, 4);
      *reply = 4;
      return STATUS_SUCCESS;
    }
    case IOCTL_PF_GET_FILTER_TABLE:
      return GetTable(buffer, outLength, false, reply);
    case IOCTL_PF_GET_FILTER_TABLE_RESET_STATS:
      return GetTable(buffer, outLength, true, reply);
    case IOCTL_PF_ADD_FILTER_FRONT:
      return InsertAt(0, buffer, TWhere::Front);
    case IOCTL_PF_ADD_FILTER_BACK:
      return InsertAt(0, buffer, TWhere::Back);
    case IOCTL_PF_DELETE_FILTER:
      return DeleteAt(value);
    case IOCTL_PF_INSERT_FILTER:
      return InsertAt(value, buffer + 4, TWhere::At);
    case IOCTL_PF_SET_FLOW_CACHE:
      Table.FlowCacheOn.store(value);
      return STATUS_SUCCESS;
    case IOCTL_PF_SET_FRAGMENT_TRACKING:
      Table.FragmentTrackingOn.store(value);
      return STATUS_SUCCESS;
    default:
      return NDIS_STATUS_NOT_RECOGNIZED;
  }
}
