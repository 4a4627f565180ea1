/*
 * Provides in user space the NDIS and kernel calls that a packet filter driver makes, for one
 * registered filter at a time. Traffic, OID requests and status enter a module through the
 * NdisModule calls, which run the filter's handlers; the filter passes them on with the NdisF
 * calls, which go to the module's edge. Once the filter is detached from a module, the NdisModule
 * calls go straight to that edge. Memory counts, the control device, registry values and the event
 * log are process-wide, each under its own lock. Injected faults make chosen calls fail on demand.
 */
#include "Ndis.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <thread>
#include <vector>

// ---------------------------------------------------------------------------------------------
// Failure injection.

namespace {
// One countdown per kind of fault; 0 means that no failure is pending.
std::atomic<long> gFaults[static_cast<int>(TNdisFault::Count)];
}

void NdisInjectFault(TNdisFault kind, long afterCalls) { gFaults[static_cast<int>(kind)].store(afterCalls); }

void NdisClearFaults() {
  for (auto& f : gFaults) f.store(0);
}

// Counts one call and tells whether it is the one to fail. With afterCalls = 3 the first two calls
// lower the countdown to 2 and 1 and pass, the third takes it to 0 and fails, and later calls pass
// again. The exchange lets one thread alone take the step from 1 to 0, so an injected fault hits
// once even when threads race; a failed exchange reloads v and tries again.
bool NdisFaultHit(TNdisFault kind) {
  auto& f = gFaults[static_cast<int>(kind)];
  long v = f.load();
  while (v > 0) {
    if (f.compare_exchange_weak(v, v - 1)) return v == 1;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Pool memory. Each block carries its size and tag in front, so frees are checked.

namespace {
// Lies directly in front of the memory the caller gets, so stepping back one header from the
// caller's pointer finds it.
struct TPoolHeader {
  uint32_t Tag;
  uint32_t Magic;
  size_t Size;
};
constexpr uint32_t POOL_MAGIC = 0x4C4F4F50;

std::mutex gTagLock;
// Blocks allocated and not yet freed, by tag. The caller holds gTagLock. The map is built on first
// use, so it is ready even for a call made while other globals are being constructed.
std::map<uint32_t, long>& TagCounts() {
  static std::map<uint32_t, long> counts;
  return counts;
}
}  // namespace

void* ExAllocatePoolZero(size_t size, uint32_t tag) {
  if (NdisFaultHit(TNdisFault::PoolAlloc)) return nullptr;
  auto* h = static_cast<TPoolHeader*>(std::calloc(1, sizeof(TPoolHeader) + size));
  if (!h) return nullptr;
  h->Tag = tag;
  h->Magic = POOL_MAGIC;
  h->Size = size;
  {
    std::lock_guard<std::mutex> g(gTagLock);
    ++TagCounts()[tag];
  }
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

void ExFreePool(void* p) {
  // The tag comes from the block's own header, so here only the magic number can reveal a wrong
  // pointer.
  if (p) ExFreePoolWithTag(p, (static_cast<TPoolHeader*>(p) - 1)->Tag);
}

// A tag that was never used counts as 0. Frame lists that a pool keeps for reuse still count here,
// since their blocks go back to pool memory only when the list pool is freed.
long NdisPoolOutstanding(uint32_t tag) {
  std::lock_guard<std::mutex> g(gTagLock);
  auto it = TagCounts().find(tag);
  return it == TagCounts().end() ? 0 : it->second;
}

void ExInitializeNPagedLookasideList(NPAGED_LOOKASIDE_LIST* l, size_t size, uint32_t tag) {
  l->Size = size;
  l->Tag = tag;
}

// Nothing is cached: each allocation is a pool allocation of the list's size, so it counts under
// the list's tag and an injected PoolAlloc fault hits it too.
void* ExAllocateFromNPagedLookasideList(NPAGED_LOOKASIDE_LIST* l) { return ExAllocatePoolZero(l->Size, l->Tag); }

void ExFreeToNPagedLookasideList(NPAGED_LOOKASIDE_LIST* l, void* p) { ExFreePoolWithTag(p, l->Tag); }

void ExDeleteNPagedLookasideList(NPAGED_LOOKASIDE_LIST* l) { l->Size = 0; }

// ---------------------------------------------------------------------------------------------
// Time.

namespace {
// Replacements for the clock and the sleep; null means the real ones.
std::atomic<int64_t (*)()> gClock{nullptr};
std::atomic<void (*)(uint32_t)> gDelay{nullptr};
}  // namespace

int64_t KeQuerySystemTime() {
  if (auto c = gClock.load()) return c();
  // 1601-01-01 to 1970-01-01 in 100 ns units.
  constexpr int64_t EPOCH_DIFF = 116444736000000000LL;
  auto since1970 = std::chrono::system_clock::now().time_since_epoch();
  // The result counts 100 ns units since 1601: one second after the start of 1970 it is
  // 116444736000000000 + 10000000.
  return EPOCH_DIFF + std::chrono::duration_cast<std::chrono::nanoseconds>(since1970).count() / 100;
}

void NdisMSleep(uint32_t milliseconds) {
  if (auto d = gDelay.load()) return d(milliseconds);
  std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

void NdisSetTestClock(int64_t (*now)()) { gClock.store(now); }
void NdisSetTestDelay(void (*delay)(uint32_t)) { gDelay.store(delay); }

// ---------------------------------------------------------------------------------------------
// Frame-list pools: each list is one block with its net buffer, descriptor and data area;
// freed lists are kept for the next allocation.

struct NDIS_NBL_POOL {
  uint32_t Tag;
  uint32_t DataSize;
  std::mutex Lock;
  std::vector<NET_BUFFER_LIST*> Free;
  // Lists handed out and not yet given back; those waiting in Free are not counted.
  std::atomic<long> Outstanding{0};
};

namespace {
struct TNblBlock {
  // Must stay the first member: a pointer to the list is cast back to the block, and is also the
  // pointer that frees it.
  NET_BUFFER_LIST Nbl;
  NET_BUFFER Nb;
  MDL Mdl;
  // the data area follows
};

// Brings a new or reused block to the same starting state, with list, net buffer and descriptor
// linked to each other and to the data area behind them. The data area itself is not cleared, so a
// reused block still holds the bytes of its last frame.
void ResetNbl(TNblBlock* b, NDIS_NBL_POOL* pool) {
  std::memset(&b->Nbl, 0, sizeof b->Nbl);
  std::memset(&b->Nb, 0, sizeof b->Nb);
  b->Mdl.Next = nullptr;
  b->Mdl.MappedSystemVa = reinterpret_cast<uint8_t*>(b + 1);
  b->Mdl.ByteCount = pool->DataSize;
  b->Mdl.Unmappable = false;
  b->Nb.MdlChain = b->Nb.CurrentMdl = &b->Mdl;
  b->Nbl.FirstNetBuffer = &b->Nb;
  b->Nbl.NdisPoolHandle = pool;
}
}  // namespace

NDIS_NBL_POOL* NdisAllocateNetBufferListPool(NDIS_HANDLE, const NET_BUFFER_LIST_POOL_PARAMETERS* p) {
  if (NdisFaultHit(TNdisFault::NblPool)) return nullptr;
  auto* pool = new (std::nothrow) NDIS_NBL_POOL;
  if (!pool) return nullptr;
  pool->Tag = p->PoolTag;
  pool->DataSize = p->DataSize;
  return pool;
}

// Frees the lists that were given back, then the pool. Every list must be back by then: one still
// in use would not be freed, and its pool handle would point to freed memory.
void NdisFreeNetBufferListPool(NDIS_NBL_POOL* pool) {
  if (!pool) return;
  for (auto* nbl : pool->Free) ExFreePoolWithTag(nbl, pool->Tag);
  delete pool;
}

NET_BUFFER_LIST* NdisAllocateNetBufferList(NDIS_NBL_POOL* pool) {
  if (NdisFaultHit(TNdisFault::NblAlloc)) return nullptr;
  TNblBlock* b = nullptr;
  {
    std::lock_guard<std::mutex> g(pool->Lock);
    if (!pool->Free.empty()) {
      b = reinterpret_cast<TNblBlock*>(pool->Free.back());
      pool->Free.pop_back();
    }
  }
  // Reached with an empty free list only, so a PoolAlloc fault does not touch an allocation served
  // from a kept list. The pool's lock is already released.
  if (!b) b = static_cast<TNblBlock*>(ExAllocatePoolZero(sizeof(TNblBlock) + pool->DataSize, pool->Tag));
  if (!b) return nullptr;
  ResetNbl(b, pool);
  pool->Outstanding.fetch_add(1);
  return &b->Nbl;
}

// Takes back this one list, not a chain; the block stays allocated for the next caller.
void NdisFreeNetBufferList(NET_BUFFER_LIST* nbl) {
  NDIS_NBL_POOL* pool = nbl->NdisPoolHandle;
  pool->Outstanding.fetch_sub(1);
  std::lock_guard<std::mutex> g(pool->Lock);
  pool->Free.push_back(nbl);
}

long NdisNblPoolOutstanding(NDIS_NBL_POOL* pool) { return pool->Outstanding.load(); }

// ---------------------------------------------------------------------------------------------
// OID request clones.

NDIS_STATUS NdisAllocateCloneOidRequest(NDIS_HANDLE, NDIS_OID_REQUEST* request, uint32_t tag,
                                        NDIS_OID_REQUEST** clone) {
  if (NdisFaultHit(TNdisFault::CloneOid)) return NDIS_STATUS_RESOURCES;
  auto* c = static_cast<NDIS_OID_REQUEST*>(ExAllocatePoolZero(sizeof(NDIS_OID_REQUEST), tag));
  if (!c) return NDIS_STATUS_RESOURCES;
  *c = *request;
  // The copy brought along the original request's reserved pointers; the clone must start with
  // none of its own.
  c->SourceReserved[0] = c->SourceReserved[1] = nullptr;
  *clone = c;
  return NDIS_STATUS_SUCCESS;
}

void NdisFreeCloneOidRequest(NDIS_HANDLE, NDIS_OID_REQUEST* clone) {
  ExFreePool(clone);
}

// ---------------------------------------------------------------------------------------------
// Filter registration and the module calls.

namespace {
struct TNdisFilterDriver {
  bool Registered = false;
  void* DriverObject = nullptr;
  NDIS_HANDLE DriverContext = nullptr;
  NDIS_FILTER_DRIVER_CHARACTERISTICS Chars{};
  std::mutex Lock;  // Modules
  std::set<NDIS_FILTER_MODULE*> Modules;  // attached
};
// The address of this object is the driver handle that registration gives out.
TNdisFilterDriver gFilter;

// Pauses and detaches the filter from an attached module that leaves the filter's set.
void DetachFilter(NDIS_FILTER_MODULE* m) {
  // The pause must come before Detached is set, because NdisPauseModule does nothing on a detached
  // module. The detach handler comes last, when no call is left that could still use the module's
  // context. Detaching from inside a call on the same module would wait for itself forever.
  NdisPauseModule(m);
  // Calls that reached the filter before finish there; later ones pass it by.
  m->Detached.store(true);
  while (m->Calls.load() != 0) std::this_thread::yield();
  gFilter.Chars.DetachHandler(m->Context);
}

// A call into the filter on the module, or, once the filter is detached from it, the call
// NDIS makes without the filter.
template <class ToFilter, class PassBy>
auto ModuleCall(NDIS_FILTER_MODULE* m, ToFilter toFilter, PassBy passBy) {
  struct TCall {
    NDIS_FILTER_MODULE* M;
    // Runs after the chosen call has returned, and also when it throws, so the wait in
    // DetachFilter always sees the call end.
    ~TCall() { M->Calls.fetch_sub(1); }
  } call{m};
  // Counted before Detached is read. In the other order a thread could read false, DetachFilter
  // could then find a count of 0 and run the detach handler, and the thread would enter the filter
  // with a context that is already given up. This way either the detaching thread sees the call or
  // the call sees Detached.
  m->Calls.fetch_add(1);
  return m->Detached.load() ? passBy() : toFilter();
}
}  // namespace

NDIS_STATUS NdisFRegisterFilterDriver(void* driverObject, NDIS_HANDLE driverContext,
                                      const NDIS_FILTER_DRIVER_CHARACTERISTICS* chars, NDIS_HANDLE* driverHandle) {
  if (NdisFaultHit(TNdisFault::RegisterFilter) || gFilter.Registered) return NDIS_STATUS_FAILURE;
  gFilter.Registered = true;
  gFilter.DriverObject = driverObject;
  gFilter.DriverContext = driverContext;
  // Copied, so the caller's structure need not outlive the call.
  gFilter.Chars = *chars;
  *driverHandle = &gFilter;
  return NDIS_STATUS_SUCCESS;
}

void NdisFDeregisterFilterDriver(NDIS_HANDLE driverHandle) {
  if (driverHandle != &gFilter) return;
  // Every module still attached is detached first, as NDIS does.
  for (;;) {
    NDIS_FILTER_MODULE* m;
    {
      std::lock_guard<std::mutex> g(gFilter.Lock);
      if (gFilter.Modules.empty()) break;
      m = *gFilter.Modules.begin();
      // Whoever takes a module out of the set detaches it. The lock is let go first, since
      // detaching runs filter handlers and waits for calls to end. The module object stays,
      // passing traffic by the filter, until NdisDetachModule deletes it.
      gFilter.Modules.erase(gFilter.Modules.begin());
    }
    DetachFilter(m);
  }
  gFilter.Registered = false;
}

bool NdisFilterRegistered() { return gFilter.Registered; }

NDIS_STATUS NdisFSetAttributes(NDIS_HANDLE ndisFilterHandle, NDIS_HANDLE context, NDIS_FILTER_ATTRIBUTES*) {
  if (NdisFaultHit(TNdisFault::SetAttributes)) return NDIS_STATUS_FAILURE;
  // The filter handle is the module that the attach handler was given; the context set here goes
  // to each handler called for that module later.
  static_cast<NDIS_FILTER_MODULE*>(ndisFilterHandle)->Context = context;
  return NDIS_STATUS_SUCCESS;
}

NDIS_FILTER_MODULE* NdisAttachModule(NDIS_FILTER_EDGE* edge, NDIS_FILTER_ATTACH_PARAMETERS* p,
                                     NDIS_FILTER_RESTART_PARAMETERS* restart) {
  if (!gFilter.Registered) return nullptr;
  // The context stays null until the attach handler sets it through NdisFSetAttributes.
  auto* m = new NDIS_FILTER_MODULE{edge, nullptr, false};
  if (gFilter.Chars.AttachHandler(m, gFilter.DriverContext, p) != NDIS_STATUS_SUCCESS) {
    delete m;
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> g(gFilter.Lock);
    gFilter.Modules.insert(m);
  }
  // A failed restart does not undo the attach: the module is returned all the same, with Running
  // false.
  NdisRestartModule(m, restart);
  return m;
}

NDIS_STATUS NdisPauseModule(NDIS_FILTER_MODULE* m) {
  if (!m->Running || m->Detached.load()) return NDIS_STATUS_SUCCESS;
  NDIS_FILTER_PAUSE_PARAMETERS p{0};
  NDIS_STATUS s = gFilter.Chars.PauseHandler(m->Context, &p);
  // Cleared whatever the handler returned, so a second pause does not reach the filter again.
  m->Running = false;
  return s;
}

NDIS_STATUS NdisRestartModule(NDIS_FILTER_MODULE* m, NDIS_FILTER_RESTART_PARAMETERS* restart) {
  if (m->Detached.load()) return NDIS_STATUS_SUCCESS;
  NDIS_FILTER_RESTART_PARAMETERS none{nullptr};
  // The handler gets a valid parameter block even when the caller has none to give.
  NDIS_STATUS s = gFilter.Chars.RestartHandler(m->Context, restart ? restart : &none);
  m->Running = s == NDIS_STATUS_SUCCESS;
  return s;
}

void NdisDetachModule(NDIS_FILTER_MODULE* m) {
  bool attached;
  {
    std::lock_guard<std::mutex> g(gFilter.Lock);
    // False when deregistration already took the module out and detached it; then only the object
    // is left to delete.
    attached = gFilter.Modules.erase(m) != 0;
  }
  if (attached) DetachFilter(m);
  delete m;
}

// This call and the ones below it carry events from NDIS into the filter. Their second branch
// hands the same arguments to the edge, in the direction in which the filter would have passed
// them on.
void NdisModuleSend(NDIS_FILTER_MODULE* m, NET_BUFFER_LIST* chain, NDIS_PORT_NUMBER port, uint32_t flags) {
  ModuleCall(
      m, [&] { gFilter.Chars.SendNetBufferListsHandler(m->Context, chain, port, flags); },
      [&] { m->Edge->SendDown(chain, port, flags); });
}
void NdisModuleSendComplete(NDIS_FILTER_MODULE* m, NET_BUFFER_LIST* chain, uint32_t flags) {
  ModuleCall(
      m, [&] { gFilter.Chars.SendNetBufferListsCompleteHandler(m->Context, chain, flags); },
      [&] { m->Edge->SendCompleteUp(chain, flags); });
}
void NdisModuleReceive(NDIS_FILTER_MODULE* m, NET_BUFFER_LIST* chain, NDIS_PORT_NUMBER port, uint32_t count,
                       uint32_t flags) {
  ModuleCall(
      m, [&] { gFilter.Chars.ReceiveNetBufferListsHandler(m->Context, chain, port, count, flags); },
      [&] { m->Edge->IndicateUp(chain, port, count, flags); });
}
void NdisModuleReturn(NDIS_FILTER_MODULE* m, NET_BUFFER_LIST* chain, uint32_t flags) {
  ModuleCall(
      m, [&] { gFilter.Chars.ReturnNetBufferListsHandler(m->Context, chain, flags); },
      [&] { m->Edge->ReturnDown(chain, flags); });
}
NDIS_STATUS NdisModuleOidRequest(NDIS_FILTER_MODULE* m, NDIS_OID_REQUEST* request) {
  return ModuleCall(
      m, [&] { return gFilter.Chars.OidRequestHandler(m->Context, request); },
      [&] { return m->Edge->OidDown(request); });
}
void NdisModuleOidComplete(NDIS_FILTER_MODULE* m, NDIS_OID_REQUEST* request, NDIS_STATUS status) {
  ModuleCall(
      m, [&] { gFilter.Chars.OidRequestCompleteHandler(m->Context, request, status); },
      [&] { m->Edge->OidCompleteUp(request, status); });
}
void NdisModuleStatus(NDIS_FILTER_MODULE* m, NDIS_STATUS_INDICATION* indication) {
  ModuleCall(
      m, [&] { gFilter.Chars.StatusHandler(m->Context, indication); },
      [&] { m->Edge->StatusUp(indication); });
}

namespace {
// The handle that the filter holds is the module itself. The calls below do not look at Detached,
// so the filter can still reach the edge while it is being paused and detached.
NDIS_FILTER_EDGE* EdgeOf(NDIS_HANDLE filter) { return static_cast<NDIS_FILTER_MODULE*>(filter)->Edge; }
}  // namespace

void NdisFSendNetBufferLists(NDIS_HANDLE filter, NET_BUFFER_LIST* nbl, NDIS_PORT_NUMBER port, uint32_t flags) {
  EdgeOf(filter)->SendDown(nbl, port, flags);
}
void NdisFSendNetBufferListsComplete(NDIS_HANDLE filter, NET_BUFFER_LIST* nbl, uint32_t flags) {
  EdgeOf(filter)->SendCompleteUp(nbl, flags);
}
void NdisFIndicateReceiveNetBufferLists(NDIS_HANDLE filter, NET_BUFFER_LIST* nbl, NDIS_PORT_NUMBER port,
                                        uint32_t count, uint32_t flags) {
  EdgeOf(filter)->IndicateUp(nbl, port, count, flags);
}
void NdisFReturnNetBufferLists(NDIS_HANDLE filter, NET_BUFFER_LIST* nbl, uint32_t flags) {
  EdgeOf(filter)->ReturnDown(nbl, flags);
}
NDIS_STATUS NdisFOidRequest(NDIS_HANDLE filter, NDIS_OID_REQUEST* request) { return EdgeOf(filter)->OidDown(request); }
void NdisFOidRequestComplete(NDIS_HANDLE filter, NDIS_OID_REQUEST* request, NDIS_STATUS status) {
  EdgeOf(filter)->OidCompleteUp(request, status);
}
void NdisFCancelOidRequest(NDIS_HANDLE filter, void* requestId) { EdgeOf(filter)->CancelOidDown(requestId); }
void NdisFIndicateStatus(NDIS_HANDLE filter, NDIS_STATUS_INDICATION* indication) {
  EdgeOf(filter)->StatusUp(indication);
}
// These have no effect here; the last one just reports success.
void NdisFCancelSendNetBufferLists(NDIS_HANDLE, void*) {}
void NdisFDevicePnPEventNotify(NDIS_HANDLE, void*) {}
NDIS_STATUS NdisFNetPnPEvent(NDIS_HANDLE, void*) { return NDIS_STATUS_SUCCESS; }

// ---------------------------------------------------------------------------------------------
// Events.

void KeSetEvent(KEVENT* e) {
  uint64_t one = 1;
  // A full counter already wakes the waiter; nothing else can fail on an eventfd.
  [[maybe_unused]] ssize_t n = write(e->Fd, &one, sizeof one);
}

void ObDereferenceObject(KEVENT* e) {
  // fetch_sub returns the count before the decrement, so 1 means that this was the last reference:
  // from 2, the first call keeps the event and the second closes it.
  if (e && e->References.fetch_sub(1) == 1) {
    close(e->Fd);
    delete e;
  }
}

// ---------------------------------------------------------------------------------------------
// The control device.

namespace {
std::mutex gDeviceLock;
std::map<std::string, DEVICE_OBJECT*>& Devices() {
  static std::map<std::string, DEVICE_OBJECT*> devices;
  return devices;
}

// The part after the last backslash, which is the key in Devices: "\DosDevices\Sample" gives
// "Sample". A name without a backslash is used whole.
std::string LinkName(const std::string& symbolic) {
  auto pos = symbolic.find_last_of('\\');
  return pos == std::string::npos ? symbolic : symbolic.substr(pos + 1);
}
}  // namespace

NDIS_STATUS NdisRegisterDeviceEx(NDIS_HANDLE, NDIS_DEVICE_OBJECT_ATTRIBUTES* a, DEVICE_OBJECT** device,
                                 NDIS_HANDLE* deviceHandle) {
  if (NdisFaultHit(TNdisFault::RegisterDevice)) return NDIS_STATUS_FAILURE;
  std::lock_guard<std::mutex> g(gDeviceLock);
  std::string link = LinkName(a->SymbolicName);
  // Checked under the same lock that covers the insertion below, so two registrations cannot both
  // take one name.
  if (Devices().count(link)) return STATUS_ADDRESS_ALREADY_EXISTS;
  auto* d = new DEVICE_OBJECT{};
  d->Name = a->DeviceName;
  d->SymbolicName = a->SymbolicName;
  for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) d->MajorFunction[i] = a->MajorFunctions[i];
  d->ExtensionSize = a->ExtensionSize;
  // At least one byte, because calloc may return null for a size of 0.
  d->DeviceExtension = std::calloc(1, a->ExtensionSize ? a->ExtensionSize : 1);
  Devices()[link] = d;
  *device = d;
  *deviceHandle = d;
  return NDIS_STATUS_SUCCESS;
}

namespace {
void FreeDevice(DEVICE_OBJECT* d) {
  std::free(d->DeviceExtension);
  delete d;
}
}  // namespace

void NdisDeregisterDeviceEx(NDIS_HANDLE deviceHandle) {
  auto* d = static_cast<DEVICE_OBJECT*>(deviceHandle);
  if (!d) return;
  {
    // The gate is released at the end of this block, before the device can be freed: a mutex must
    // not be destroyed while it is held.
    std::unique_lock<std::shared_mutex> gate(d->Gate);  // waits for requests in the driver
    d->Deleted = true;
  }
  std::lock_guard<std::mutex> g(gDeviceLock);
  Devices().erase(LinkName(d->SymbolicName));
  // Open files still point to the device, so it is not freed here while there are some.
  if (d->OpenFiles == 0) FreeDevice(d);
}

DEVICE_OBJECT* IoOpenDevice(const std::string& linkName) {
  std::lock_guard<std::mutex> g(gDeviceLock);
  auto it = Devices().find(linkName);
  if (it == Devices().end()) return nullptr;
  // Each successful open needs one IoCloseDevice.
  ++it->second->OpenFiles;
  return it->second;
}

void IoCloseDevice(DEVICE_OBJECT* d) {
  std::lock_guard<std::mutex> g(gDeviceLock);
  if (--d->OpenFiles == 0 && d->Deleted) FreeDevice(d);
}

// Looks the device up without counting a file, so the pointer does not keep the device alive.
DEVICE_OBJECT* IoFindDevice(const std::string& linkName) {
  std::lock_guard<std::mutex> g(gDeviceLock);
  auto it = Devices().find(linkName);
  return it == Devices().end() ? nullptr : it->second;
}

// ---------------------------------------------------------------------------------------------
// Registry values.

namespace {
struct TRegValue {
  uint32_t Type;
  uint32_t Dword;
  std::string Text;
};
std::mutex gRegLock;
std::map<std::string, TRegValue>& Registry() {
  static std::map<std::string, TRegValue> values;
  return values;
}
// Lower-cases the joined path, so lookups ignore case: key "Params" and name "Mtu" give
// "params\mtu". The lambda takes unsigned char because tolower is undefined for negative values.
std::string RegKey(const std::string& key, const std::string& name) {
  std::string k = key + "\\" + name;
  std::transform(k.begin(), k.end(), k.begin(), [](unsigned char c) { return std::tolower(c); });
  return k;
}
}  // namespace

// A missing value and one of another type both give false and leave *value as it was, so a caller
// can put its default there first.
bool RtlQueryRegistryDword(const std::string& key, const std::string& name, uint32_t* value) {
  std::lock_guard<std::mutex> g(gRegLock);
  auto it = Registry().find(RegKey(key, name));
  if (it == Registry().end() || it->second.Type != REG_DWORD) return false;
  *value = it->second.Dword;
  return true;
}

void NdisSetRegistryValue(const std::string& key, const std::string& name, uint32_t type, uint32_t dword,
                          const std::string& text) {
  std::lock_guard<std::mutex> g(gRegLock);
  // Type 0 deletes the value; deleting one that is not there does nothing.
  if (type == 0)
    Registry().erase(RegKey(key, name));
  else
    Registry()[RegKey(key, name)] = TRegValue{type, dword, text};
}

void NdisClearRegistry() {
  std::lock_guard<std::mutex> g(gRegLock);
  Registry().clear();
}

// ---------------------------------------------------------------------------------------------
// The event log.

namespace {
std::mutex gEventLogLock;
std::shared_ptr<const NDIS_EVENT_LOG_SINK> gEventLogSink;  // guarded by gEventLogLock
}  // namespace

void NdisSetEventLogSink(NDIS_EVENT_LOG_SINK sink) {
  // An empty sink becomes a null pointer, which switches the log off.
  auto next = sink ? std::make_shared<const NDIS_EVENT_LOG_SINK>(std::move(sink)) : nullptr;
  std::lock_guard<std::mutex> g(gEventLogLock);
  gEventLogSink = std::move(next);
}

void NdisWriteEventLogEntry(const std::string& text) {
  // The copied pointer keeps the sink alive through the call even if another thread replaces it
  // meanwhile. So a replaced sink may still be running after NdisSetEventLogSink has returned, and
  // two threads may be in one sink at once.
  std::shared_ptr<const NDIS_EVENT_LOG_SINK> sink;
  {
    std::lock_guard<std::mutex> g(gEventLogLock);
    sink = gEventLogSink;
  }
  // Outside the lock: a sink that takes its time holds up no other entry's caller.
  if (sink) (*sink)(text);
}
