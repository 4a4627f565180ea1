// Stand-ins for the kernel facilities of FilterKernel.h, used only while the driver's NDIS-like
// layer is not part of the build.
#include "FilterKernel.h"

#ifdef LM_FILTER_KERNEL_STANDIN

#include <chrono>
#include <cstdlib>
#include <map>

namespace {
std::atomic<long> gFaults[static_cast<int>(TNdisFault::Count)];

// A count of 3 lets two calls through and fails the third: the value falls from 3 to 0, and the
// call that takes it from 1 to 0 reports the hit. At 0 the fault is off. A lost exchange reloads
// v, so two threads do not spend the same count.
bool FaultHit(TNdisFault kind) {
  auto& f = gFaults[static_cast<int>(kind)];
  long v = f.load();
  while (v > 0) {
    if (f.compare_exchange_weak(v, v - 1)) return v == 1;
  }
  return false;
}

// Each block carries its tag in front, so a free with the wrong tag is caught.
struct TPoolHeader {
  uint32_t Tag;
  uint32_t Magic;
  size_t Size;
};
constexpr uint32_t POOL_MAGIC = 0x4C4F4F50;

std::mutex gTagLock;
// The map is built on first use; callers hold gTagLock while they touch it.
std::map<uint32_t, long>& TagCounts() {
  static std::map<uint32_t, long> counts;
  return counts;
}

std::atomic<int64_t (*)()> gClock{nullptr};
}  // namespace

void NdisInjectFault(TNdisFault kind, long afterCalls) { gFaults[static_cast<int>(kind)].store(afterCalls); }

void NdisClearFaults() {
  for (auto& f : gFaults) f.store(0);
}

void* ExAllocatePoolZero(size_t size, uint32_t tag) {
  if (FaultHit(TNdisFault::PoolAlloc)) return nullptr;
  auto* h = static_cast<TPoolHeader*>(std::calloc(1, sizeof(TPoolHeader) + size));
  if (!h) return nullptr;
  h->Tag = tag;
  h->Magic = POOL_MAGIC;
  h->Size = size;
  std::lock_guard<std::mutex> g(gTagLock);
  ++TagCounts()[tag];
  // The caller's pointer starts right behind the header, and ExFreePoolWithTag steps back by the
  // same size to find it.
  return h + 1;
}

void ExFreePoolWithTag(void* p, uint32_t tag) {
  if (!p) return;
  auto* h = static_cast<TPoolHeader*>(p) - 1;
  if (h->Magic != POOL_MAGIC || h->Tag != tag) std::abort();  // a wrong free is a driver bug
  h->Magic = 0;
  {
    std::lock_guard<std::mutex> g(gTagLock);
    --TagCounts()[tag];
  }
  std::free(h);
}

long NdisPoolOutstanding(uint32_t tag) {
  std::lock_guard<std::mutex> g(gTagLock);
  auto it = TagCounts().find(tag);
  // Uses find rather than the index operator, so that asking for an unused tag adds no entry.
  return it == TagCounts().end() ? 0 : it->second;
}

void ExInitializeNPagedLookasideList(NPAGED_LOOKASIDE_LIST* l, size_t size, uint32_t tag) {
  l->Size = size;
  l->Tag = tag;
}

void* ExAllocateFromNPagedLookasideList(NPAGED_LOOKASIDE_LIST* l) { return ExAllocatePoolZero(l->Size, l->Tag); }

void ExFreeToNPagedLookasideList(NPAGED_LOOKASIDE_LIST* l, void* p) { ExFreePoolWithTag(p, l->Tag); }

void ExDeleteNPagedLookasideList(NPAGED_LOOKASIDE_LIST* l) { l->Size = 0; }

int64_t KeQuerySystemTime() {
  // A test clock replaces the whole result, so it must count 100 ns units since 1601 as well.
  if (auto c = gClock.load()) return c();
  constexpr int64_t SINCE_1601_TO_1970 = 116444736000000000LL;  // 100 ns units
  auto since1970 = std::chrono::system_clock::now().time_since_epoch();
  return SINCE_1601_TO_1970 + std::chrono::duration_cast<std::chrono::nanoseconds>(since1970).count() / 100;
}

void NdisSetTestClock(int64_t (*now)()) { gClock.store(now); }

uint32_t SecondsSince1980() {
  constexpr int64_t SINCE_1601_TO_1980 = 119600064000000000LL;  // 100 ns units
  // A clock 25,000,000 units past the 1980 base gives 2; the started third second is cut off.
  return static_cast<uint32_t>((KeQuerySystemTime() - SINCE_1601_TO_1980) / 10000000);
}

#endif
