// The kernel facilities that the static filter table and its caches use: statuses, pool
// tags, lookaside lists with failure injection, spin and reader/writer locks, list entries
// and the driver's clock. They come from the driver's NDIS-like layer (ndis/Ndis.h) when it is
// part of the build; until then the small stand-ins below, with the same names and meaning,
// take its place. This header is the one place to change when that layer changes.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <shared_mutex>

#if __has_include("ndis/Ndis.h")
#include "ndis/Ndis.h"
#else
#define LM_FILTER_KERNEL_STANDIN 1

using NTSTATUS = int32_t;
constexpr NTSTATUS St(uint32_t v) { return static_cast<NTSTATUS>(v); }
constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_UNSUCCESSFUL = St(0xC0000001);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = St(0xC000000D);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = St(0xC000009A);
constexpr NTSTATUS NDIS_STATUS_NOT_RECOGNIZED = 0x00010001;
inline bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }

constexpr uint32_t PoolTag(const char (&t)[5]) {
  return uint32_t(uint8_t(t[0])) | uint32_t(uint8_t(t[1])) << 8 | uint32_t(uint8_t(t[2])) << 16 |
         uint32_t(uint8_t(t[3])) << 24;
}

void* ExAllocatePoolZero(size_t size, uint32_t tag);  // zeroed; nullptr when none is left
void ExFreePoolWithTag(void* p, uint32_t tag);
long NdisPoolOutstanding(uint32_t tag);  // blocks of a tag not yet freed

struct NPAGED_LOOKASIDE_LIST {
  size_t Size = 0;
  uint32_t Tag = 0;
};
void ExInitializeNPagedLookasideList(NPAGED_LOOKASIDE_LIST* l, size_t size, uint32_t tag);
void* ExAllocateFromNPagedLookasideList(NPAGED_LOOKASIDE_LIST* l);
void ExFreeToNPagedLookasideList(NPAGED_LOOKASIDE_LIST* l, void* p);
void ExDeleteNPagedLookasideList(NPAGED_LOOKASIDE_LIST* l);

struct NDIS_SPIN_LOCK {
  std::mutex M;
};
struct NDIS_RW_LOCK_EX {
  std::shared_mutex M;
};

struct LIST_ENTRY {
  LIST_ENTRY* Flink;
  LIST_ENTRY* Blink;
};
inline void InitializeListHead(LIST_ENTRY* h) { h->Flink = h->Blink = h; }
inline bool IsListEmpty(const LIST_ENTRY* h) { return h->Flink == h; }
inline void RemoveEntryList(LIST_ENTRY* e) {
  e->Blink->Flink = e->Flink;
  e->Flink->Blink = e->Blink;
  e->Flink = e->Blink = e;
}
inline LIST_ENTRY* RemoveHeadList(LIST_ENTRY* h) {
  LIST_ENTRY* e = h->Flink;
  RemoveEntryList(e);
  return e;
}
inline void InsertTailList(LIST_ENTRY* h, LIST_ENTRY* e) {
  e->Flink = h;
  e->Blink = h->Blink;
  h->Blink->Flink = e;
  h->Blink = e;
}
inline void InsertHeadList(LIST_ENTRY* h, LIST_ENTRY* e) {
  e->Flink = h->Flink;
  e->Blink = h;
  h->Flink->Blink = e;
  h->Flink = e;
}
#define CONTAINING_RECORD(address, type, field) \
  (reinterpret_cast<type*>(reinterpret_cast<char*>(address) - offsetof(type, field)))

// 100 ns units since 1601-01-01 UTC; tests inject the clock.
int64_t KeQuerySystemTime();
void NdisSetTestClock(int64_t (*now)());  // nullptr: the real clock

// Failure injection for tests: the n-th next call of a kind fails (0 = none).
enum class TNdisFault { PoolAlloc, Count };
void NdisInjectFault(TNdisFault kind, long afterCalls);
void NdisClearFaults();
#endif

// The driver's clock: whole seconds since 1980-01-01 00:00 UTC, truncated to 32 bits.
uint32_t SecondsSince1980();

// Scoped holds of the two lock kinds.
class TSharedHold {
 public:
  explicit TSharedHold(NDIS_RW_LOCK_EX& l) : FLock(l) { FLock.M.lock_shared(); }
  ~TSharedHold() { FLock.M.unlock_shared(); }
  TSharedHold(const TSharedHold&) = delete;
  TSharedHold& operator=(const TSharedHold&) = delete;

 private:
  NDIS_RW_LOCK_EX& FLock;
};

class TExclusiveHold {
 public:
  explicit TExclusiveHold(NDIS_RW_LOCK_EX& l) : FLock(l) { FLock.M.lock(); }
  ~TExclusiveHold() { FLock.M.unlock(); }
  TExclusiveHold(const TExclusiveHold&) = delete;
  TExclusiveHold& operator=(const TExclusiveHold&) = delete;

 private:
  NDIS_RW_LOCK_EX& FLock;
};

class TSpinHold {
 public:
  explicit TSpinHold(NDIS_SPIN_LOCK& l) : FLock(l) { FLock.M.lock(); }
  ~TSpinHold() { FLock.M.unlock(); }
  TSpinHold(const TSpinHold&) = delete;
  TSpinHold& operator=(const TSpinHold&) = delete;

 private:
  NDIS_SPIN_LOCK& FLock;
};

// Atomic access to 32- and 64-bit fields that live inside packed records.
inline uint32_t AtomicLoad32(const void* p) {
  return __atomic_load_n(static_cast<const uint32_t*>(p), __ATOMIC_RELAXED);
}
inline void AtomicStore32(void* p, uint32_t v) { __atomic_store_n(static_cast<uint32_t*>(p), v, __ATOMIC_RELAXED); }
inline uint64_t AtomicLoad64(const void* p) {
  return __atomic_load_n(static_cast<const uint64_t*>(p), __ATOMIC_RELAXED);
}
inline void AtomicAdd64(void* p, uint64_t v) { __atomic_fetch_add(static_cast<uint64_t*>(p), v, __ATOMIC_RELAXED); }
inline uint64_t AtomicExchange64(void* p, uint64_t v) {
  return __atomic_exchange_n(static_cast<uint64_t*>(p), v, __ATOMIC_RELAXED);
}
