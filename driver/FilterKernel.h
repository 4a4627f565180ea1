// What the static filter table and its caches use of the driver's NDIS-like layer, with scoped
// holds of its reader/writer locks and atomic access to fields inside packed records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ndis/Ndis.h"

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
