// Driver start and stop, filter registration, the adapter life cycle and the adapter list.
#include <algorithm>
#include <cstring>
#include <new>

#include "Driver.h"

// Static storage starts this zeroed, so Loaded is false before the first DriverEntry, whose
// opening check relies on it.
DRIVER_GLOBALS Globals;

namespace {

// NDIS calls this from inside NdisFRegisterFilterDriver, so the driver handle must already stand
// in Globals at that moment. The context is the driver object that DriverEntry passed as second
// argument.
NDIS_STATUS FilterSetOptions(NDIS_HANDLE driverHandle, NDIS_HANDLE driverContext) {
  if (driverHandle != Globals.FilterDriverHandle || driverContext != Globals.DriverObject)
    return NDIS_STATUS_INVALID_PARAMETER;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS FilterSetModuleOptions(NDIS_HANDLE) { return NDIS_STATUS_SUCCESS; }

// The context was built by placement new in pool memory, so its destructor has to run by hand
// before the block goes back; without it the strings' own memory would leak.
void FreeContext(AdapterContext* a) {
  a->~AdapterContext();
  ExFreePoolWithTag(a, TAG_FILT);
}

// Builds the context, hands it to NDIS and links it only when the fields that a list walk reads
// are filled in. Fields not assigned here, such as the counters, the holder and the event
// pointers, start at zero.
NDIS_STATUS FilterAttach(NDIS_HANDLE ndisFilterHandle, NDIS_HANDLE driverContext, NDIS_FILTER_ATTACH_PARAMETERS* p) {
  if (driverContext != Globals.DriverObject) return NDIS_STATUS_INVALID_PARAMETER;
  void* memory = ExAllocatePoolZero(sizeof(AdapterContext), TAG_FILT);
  if (!memory) return NDIS_STATUS_RESOURCES;
  auto* a = new (memory) AdapterContext();
  a->Medium = p->MiniportMediaType;
  a->ModuleName = p->FilterModuleGuidName;
  a->FriendlyName = p->BaseMiniportInstanceName;
  a->MiniportName = p->BaseMiniportName;
  // The internal name keeps at least one NUL at its end.
  std::memcpy(a->InternalName, p->BaseMiniportName.data(),
              std::min<size_t>(p->BaseMiniportName.size(), ADAPTER_NAME_SIZE - 1));
  InitializeListHead(&a->InternalRequests);
  InitializeListHead(&a->WanLinks);
  InitializeListHead(&a->UserQueue);
  InitializeListHead(&a->Link);
  size_t macLength = std::min<size_t>(p->MacAddressLength, 6);
  // An Ethernet address goes to MacAddress, that of another medium to WanLocalAddress.
  // FillAdapterList makes the same choice, so the two must change together. An address shorter
  // than 6 bytes leaves the rest zero.
  std::memcpy(a->Medium == NDIS_MEDIUM_802_3 ? a->MacAddress : a->WanLocalAddress, p->CurrentMacAddress, macLength);
  a->IfIndex = p->BaseMiniportIfIndex;
  a->FilterHandle = ndisFilterHandle;

  NDIS_FILTER_ATTRIBUTES attributes{{NDIS_OBJECT_TYPE_DEFAULT, 1, sizeof(NDIS_FILTER_ATTRIBUTES)}, 0};
  // The pointer given here comes back as the context argument of the per-adapter handlers below,
  // which cast it without a check.
  NDIS_STATUS status = NdisFSetAttributes(ndisFilterHandle, a, &attributes);
  if (status != NDIS_STATUS_SUCCESS) {
    // The context is not linked yet, so no list walk can hold a reference and the block can go at
    // once.
    FreeContext(a);
    return status;
  }
  // LookupAdapter refuses the adapter until FilterRestart sets RUNNING, although FillAdapterList
  // already reports it once it is linked.
  a->State.store(ADAPTER_STATE_PAUSED);
  a->Mtu = 1500;
  a->QueueLength = 0;
  a->Mode.store(Globals.StartupMode);
  {
    TSpinGuard g(Globals.AdapterListLock);
    InsertHeadList(&Globals.AdapterList, &a->Link);
  }
  if (p->DefaultOffloadConfiguration) DisableOffloadsAtAttach(a, p->DefaultOffloadConfiguration);
  return NDIS_STATUS_SUCCESS;
}

// Holds the lock for one look only, so that requests can leave the list while FilterPause sleeps.
bool InternalRequestsEmpty(AdapterContext* a) {
  TSpinGuard g(a->InternalRequestLock);
  return IsListEmpty(&a->InternalRequests);
}

// The state leaves RUNNING before the counters are read. LookupAdapter counts its reference first
// and reads the state second, so either it sees the change and backs out, or the loop here sees
// its reference and waits.
NDIS_STATUS FilterPause(NDIS_HANDLE context, NDIS_FILTER_PAUSE_PARAMETERS*) {
  auto* a = static_cast<AdapterContext*>(context);
  a->State.store(ADAPTER_STATE_PAUSING);
  CancelInternalOids(a);
  // Sends, indications and references are checked together: a lookup that raced with the
  // state change may still hand a frame on after the counters were seen at zero one by one.
  for (;;) {
    // Sends and indications are read a second time because the holder of a reference may start one
    // after the first read and then drop its reference; the later read still finds it.
    if (a->OutstandingSends.load() == 0 && a->OutstandingIndications.load() == 0 && a->References.load() == 0 &&
        InternalRequestsEmpty(a) && a->OutstandingSends.load() == 0 && a->OutstandingIndications.load() == 0)
      break;
    NdisMSleep(30);
  }
  a->State.store(ADAPTER_STATE_PAUSED);
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS FilterRestart(NDIS_HANDLE context, NDIS_FILTER_RESTART_PARAMETERS* p) {
  auto* a = static_cast<AdapterContext*>(context);
  if (p && p->RestartAttributes) {
    NDIS_RESTART_GENERAL_ATTRIBUTES* general = p->RestartAttributes;
    // An MTU of 9000 is cut to 1500 here. With a decrement of 40, Mtu keeps 1500 for the adapter
    // list while the restart attributes carry 1460.
    uint32_t mtu = std::min<uint32_t>(general->MtuSize, 1500);
    a->Mtu = mtu;
    general->LookaheadSize = 128;
    // A decrement larger than the MTU reports 0 instead of wrapping to a huge size.
    general->MtuSize = mtu > Globals.MTUDecrement ? mtu - Globals.MTUDecrement : 0;
  }
  ReindicateOffloadConfig(a);
  // The context starts zeroed, so the header type matches only once the block has been filled in.
  if (a->OffloadParameters.Header.Type == NDIS_OBJECT_TYPE_DEFAULT) DisableOffloads(a);
  // Last step of the set-up: from this store on LookupAdapter hands the adapter out, and the
  // release order makes the fields written above visible to a thread that reads RUNNING.
  a->State.store(ADAPTER_STATE_RUNNING, std::memory_order_release);
  SignalDriverEvent(&DRIVER_GLOBALS::AdapterListEvent);
  return NDIS_STATUS_SUCCESS;
}

// Unlinking comes first so that no walk can take a new reference; the wait then lets the old ones
// drain, and only after it are the events, links and memory released. A reference that is not
// given back keeps this loop waiting.
void FilterDetach(NDIS_HANDLE context) {
  auto* a = static_cast<AdapterContext*>(context);
  {
    TSpinGuard g(Globals.AdapterListLock);
    RemoveEntryList(&a->Link);
  }
  // A lookup that found the context just before it left the list may still hold it.
  while (a->References.load() != 0) NdisMSleep(30);
  ResetUserChannel(a);
  FreeWanLinks(a);
  FreeContext(a);
  // Signalled once the adapter is out of the list, so that a woken reader no longer finds it
  // there.
  SignalDriverEvent(&DRIVER_GLOBALS::AdapterListEvent);
}

void FilterCancelSendNetBufferLists(NDIS_HANDLE context, void* cancelId) {
  NdisFCancelSendNetBufferLists(static_cast<AdapterContext*>(context)->FilterHandle, cancelId);
}

void FilterDevicePnPEventNotify(NDIS_HANDLE context, void* event) {
  NdisFDevicePnPEventNotify(static_cast<AdapterContext*>(context)->FilterHandle, event);
}

NDIS_STATUS FilterNetPnPEvent(NDIS_HANDLE context, void* event) {
  return NdisFNetPnPEvent(static_cast<AdapterContext*>(context)->FilterHandle, event);
}

// Zero is the default for a value that the registry does not supply. This has to run before
// registration, because FilterAttach copies StartupMode into the adapter and FilterRestart
// subtracts MTUDecrement.
void ReadRegistry() {
  Globals.MTUDecrement = Globals.StartupMode = Globals.PoolSize = 0;
  RtlQueryRegistryDword(DRIVER_PARAMETERS_KEY, "MTUDecrement", &Globals.MTUDecrement);
  RtlQueryRegistryDword(DRIVER_PARAMETERS_KEY, "StartupMode", &Globals.StartupMode);
  RtlQueryRegistryDword(DRIVER_PARAMETERS_KEY, "PoolSize", &Globals.PoolSize);
}

}  // namespace

// Builds table, buffer pool, filter registration, packet list pool and control device in that
// order. A failure takes down the parts already built, so a new part needs its release added to
// the failure paths after it.
NTSTATUS DriverEntry(void* driverObject, const char*) {
  if (Globals.Loaded) return STATUS_UNSUCCESSFUL;
  Globals.DriverObject = driverObject;
  Globals.FilterDriverHandle = nullptr;
  Globals.ControlDevice = nullptr;
  Globals.ControlDeviceHandle = nullptr;
  Globals.NblPool = nullptr;
  Globals.OpenHandles.store(0);
  Globals.AdapterListEvent = Globals.WanEvent = nullptr;

  NTSTATUS status = CreateFilterTable();  // with the flow cache and the fragment tracker
  if (!NT_SUCCESS(status)) return status;
  ReadRegistry();
  if (!NT_SUCCESS(CreatePool())) {
    DestroyFilterTable();
    return STATUS_UNSUCCESSFUL;
  }

  // Has to precede registration: NDIS may attach adapters as soon as the driver is registered, and
  // FilterAttach links them into this list.
  InitializeListHead(&Globals.AdapterList);
  NDIS_FILTER_DRIVER_CHARACTERISTICS chars{};
  chars.Header = {NDIS_OBJECT_TYPE_DEFAULT, 2, sizeof(NDIS_FILTER_DRIVER_CHARACTERISTICS)};
  chars.MajorNdisVersion = 6;
  chars.MinorNdisVersion = 50;
  chars.MajorDriverVersion = 3;
  chars.MinorDriverVersion = 1;
  chars.Flags = 0;
  chars.FriendlyName = "Orvanta NDIS LightWeight Filter";
  chars.UniqueName = "{94984500-29AA-43F4-80AE-521C0ED42834}";
  chars.ServiceName = "ORVDRV";
  chars.SetOptionsHandler = FilterSetOptions;
  chars.SetFilterModuleOptionsHandler = FilterSetModuleOptions;
  chars.AttachHandler = FilterAttach;
  chars.DetachHandler = FilterDetach;
  chars.RestartHandler = FilterRestart;
  chars.PauseHandler = FilterPause;
  chars.SendNetBufferListsHandler = FilterSendNetBufferLists;
  chars.SendNetBufferListsCompleteHandler = FilterSendNetBufferListsComplete;
  chars.CancelSendNetBufferListsHandler = FilterCancelSendNetBufferLists;
  chars.ReceiveNetBufferListsHandler = FilterReceiveNetBufferLists;
  chars.ReturnNetBufferListsHandler = FilterReturnNetBufferLists;
  chars.OidRequestHandler = FilterOidRequest;
  chars.OidRequestCompleteHandler = FilterOidRequestComplete;
  chars.CancelOidRequestHandler = FilterCancelOidRequest;
  chars.DevicePnPEventNotifyHandler = FilterDevicePnPEventNotify;
  chars.NetPnPEventHandler = FilterNetPnPEvent;
  chars.StatusHandler = FilterStatus;
  status = NdisFRegisterFilterDriver(driverObject, driverObject, &chars, &Globals.FilterDriverHandle);
  if (status != NDIS_STATUS_SUCCESS) {
    FreePool();
    DestroyFilterTable();
    return status;
  }

  NET_BUFFER_LIST_POOL_PARAMETERS poolParameters{TAG_OVRD, MAX_ETHER_FRAME, true};
  Globals.NblPool = NdisAllocateNetBufferListPool(Globals.FilterDriverHandle, &poolParameters);
  if (!Globals.NblPool) {
    NdisFDeregisterFilterDriver(Globals.FilterDriverHandle);
    FreePool();
    DestroyFilterTable();
    return STATUS_UNSUCCESSFUL;
  }

  DRIVER_DISPATCH functions[IRP_MJ_MAXIMUM_FUNCTION + 1] = {};
  functions[IRP_MJ_CREATE] = functions[IRP_MJ_CLOSE] = functions[IRP_MJ_CLEANUP] = DispatchCreateClose;
  functions[IRP_MJ_DEVICE_CONTROL] = functions[IRP_MJ_INTERNAL_DEVICE_CONTROL] = DispatchDeviceControl;
  NDIS_DEVICE_OBJECT_ATTRIBUTES device{"\\Device\\ORVDRV", "\\DosDevices\\ORVDRV", functions, 16};
  // The control device comes last, so that a client can open it only when the table, the pools and
  // the filter registration exist.
  status = NdisRegisterDeviceEx(Globals.FilterDriverHandle, &device, &Globals.ControlDevice,
                                &Globals.ControlDeviceHandle);
  if (status != NDIS_STATUS_SUCCESS) {
    NdisFDeregisterFilterDriver(Globals.FilterDriverHandle);
    NdisFreeNetBufferListPool(Globals.NblPool);
    Globals.NblPool = nullptr;
    FreePool();
    DestroyFilterTable();
    return status;
  }
  auto* extension = static_cast<uint8_t*>(Globals.ControlDevice->DeviceExtension);
  // Of the 16 bytes of the extension the tag takes 0 to 3; the handle sits at its natural
  // alignment in 8 to 15 on a 64-bit system.
  std::memcpy(extension, "RDTF", 4);
  std::memcpy(extension + 8, &Globals.FilterDriverHandle, sizeof(void*));
  // Set only after full success. DriverUnload returns at once while it is false, since a failed
  // start has already undone its own parts.
  Globals.Loaded = true;
  return STATUS_SUCCESS;
}

// The device goes first so that no new request arrives, then the registration, which detaches the
// adapters, and only then the pools behind their frames. The channels are reset before FreePool
// because their queues may hold records of that pool.
void DriverUnload(void*) {
  if (!Globals.Loaded) return;
  if (Globals.ControlDeviceHandle) NdisDeregisterDeviceEx(Globals.ControlDeviceHandle);
  Globals.ControlDevice = nullptr;
  Globals.ControlDeviceHandle = nullptr;
  NdisFDeregisterFilterDriver(Globals.FilterDriverHandle);
  NdisFreeNetBufferListPool(Globals.NblPool);
  Globals.NblPool = nullptr;
  ReleaseAllSharedSections();
  ResetAllUserChannels();
  FreePool();
  ResetFilterTable();
  DestroyFilterTable();
  ReleaseDriverEvents();
  Globals.Loaded = false;
}

// The handle is only a number from the caller, so it is compared with the contexts in the list and
// not dereferenced. On success the caller owns one reference and must give it back with
// ReleaseAdapter; until then pause and detach wait.
AdapterContext* LookupAdapter(uint64_t handle) {
  if (handle == 0) return nullptr;
  TSpinGuard g(Globals.AdapterListLock);
  for (LIST_ENTRY* e = Globals.AdapterList.Flink; e != &Globals.AdapterList; e = e->Flink) {
    auto* a = CONTAINING_RECORD(e, AdapterContext, Link);
    if (AdapterHandleOf(a) != handle) continue;
    // Counted before the state is read. In the other order a pause could find no references
    // between the two steps and finish while this caller goes on to use the adapter.
    a->References.fetch_add(1);
    if (a->State.load() != ADAPTER_STATE_RUNNING) {
      a->References.fetch_sub(1);
      return nullptr;
    }
    return a;
  }
  return nullptr;
}

namespace {
// The caller holds the adapter-list lock and the queue lock is taken inside it, an order that
// other code must keep. The reference is counted before either is released, so a detach cannot
// free the result. The state is not tested: a paused adapter with queued frames is returned too.
AdapterContext* AdapterWithFramesFrom(LIST_ENTRY* start) {
  for (LIST_ENTRY* e = start; e != &Globals.AdapterList; e = e->Flink) {
    auto* a = CONTAINING_RECORD(e, AdapterContext, Link);
    TSpinGuard q(a->UserQueueLock);
    if (a->QueueLength != 0) {
      a->References.fetch_add(1);
      return a;
    }
  }
  return nullptr;
}
}  // namespace

AdapterContext* FirstAdapterWithFrames() {
  TSpinGuard g(Globals.AdapterListLock);
  return AdapterWithFramesFrom(Globals.AdapterList.Flink);
}

// The reference on 'after' is not released here; that stays with the caller, as does the one on
// the result. Behind the last adapter the walk starts at the list head itself and gives nullptr.
AdapterContext* NextAdapterWithFrames(AdapterContext* after) {
  // The caller's reference keeps 'after' allocated, not linked: a detach that came meanwhile
  // unlinked it (its links then point at itself), and the walk starts again from the head.
  TSpinGuard g(Globals.AdapterListLock);
  const bool linked = after->Link.Flink != &after->Link;
  return AdapterWithFramesFrom(linked ? after->Link.Flink : Globals.AdapterList.Flink);
}

// Collects into a zeroed temporary, so the caller's record is written in one copy after the spin
// lock is released and slots beyond Count are zero. If the allocation fails, the record stays as
// it was. Adapters beyond ADAPTER_LIST_SIZE are left out.
void FillAdapterList(AdapterListRecord* record) {
  auto* temp = static_cast<AdapterListRecord*>(ExAllocatePoolZero(sizeof(AdapterListRecord), TAG_OVRD));
  if (!temp) return;
  {
    TSpinGuard g(Globals.AdapterListLock);
    uint32_t n = 0;
    for (LIST_ENTRY* e = Globals.AdapterList.Flink; e != &Globals.AdapterList && n < ADAPTER_LIST_SIZE;
         e = e->Flink, ++n) {
      auto* a = CONTAINING_RECORD(e, AdapterContext, Link);
      std::memcpy(temp->InternalNames[n], a->InternalName, ADAPTER_NAME_SIZE);
      temp->Handles[n] = AdapterHandleOf(a);
      temp->Medium[n] = a->Medium;
      std::memcpy(temp->CurrentAddress[n], a->Medium == NDIS_MEDIUM_802_3 ? a->MacAddress : a->WanLocalAddress, 6);
      temp->MTU[n] = static_cast<uint16_t>(a->Mtu);
    }
    temp->Count = n;
  }
  std::memcpy(record, temp, sizeof *record);
  ExFreePoolWithTag(temp, TAG_OVRD);
}

// The mode goes back first, so that frames arriving during the flush are already judged by the
// startup mode. The event pointers are released and cleared under one hold of the queue lock, so
// code that reads them under it does not meet a released event.
void ResetUserChannel(AdapterContext* a) {
  a->Mode.store(Globals.StartupMode);
  FlushUserQueue(a);
  TSpinGuard q(a->UserQueueLock);
  ObDereferenceObject(a->PacketEvent);
  ObDereferenceObject(a->HwFilterEvent);
  a->PacketEvent = a->HwFilterEvent = nullptr;
}

namespace {
// The channel is free again.
void ReleaseHolder(AdapterContext* a) {
  a->HolderProcess.store(0);
  a->RefusalLogged.store(0);
  a->Holder.store(0);
}

// A zero can show up for a real holder: a handle that has just won the exchange in HoldUserChannel
// stores its process id one step later.
std::string ProcessText(uint32_t pid) { return pid != 0 ? "process " + std::to_string(pid) : "a process not known"; }
}  // namespace

void ResetAllUserChannels() {
  TSpinGuard g(Globals.AdapterListLock);
  for (LIST_ENTRY* e = Globals.AdapterList.Flink; e != &Globals.AdapterList; e = e->Flink) {
    auto* a = CONTAINING_RECORD(e, AdapterContext, Link);
    ResetUserChannel(a);
    ReleaseHolder(a);
  }
}

// With 'take' the exchange claims a free channel in one step, so of two racing handles one wins. A
// failed exchange loads the present holder into the local: with holder 7, handle 7 passes and
// handle 9 gets STATUS_DEVICE_BUSY. Without 'take' a free channel is allowed and stays free.
NTSTATUS HoldUserChannel(AdapterContext* a, const FILE_OBJECT* file, bool take) {
  uint64_t holder = 0;
  if (take && a->Holder.compare_exchange_strong(holder, file->Id)) {
    a->HolderProcess.store(file->ProcessId);
    return STATUS_SUCCESS;
  }
  if (!take) holder = a->Holder.load();
  if (holder == 0 || holder == file->Id) return STATUS_SUCCESS;
  // A client that tries again and again is told of once.
  if (a->RefusalLogged.exchange(file->Id) != file->Id) {
    const std::string& name = a->FriendlyName.empty() ? a->ModuleName : a->FriendlyName;
    NdisWriteEventLogEntry("Adapter " + name + " refused to " + ProcessText(file->ProcessId) + ": " +
                           ProcessText(a->HolderProcess.load()) +
                           " filters it (its mode, events and frames belong to the handle that set them up "
                           "first, until that handle closes)");
  }
  return STATUS_DEVICE_BUSY;
}

void ResetHeldChannels(const FILE_OBJECT* file) {
  TSpinGuard g(Globals.AdapterListLock);
  for (LIST_ENTRY* e = Globals.AdapterList.Flink; e != &Globals.AdapterList; e = e->Flink) {
    auto* a = CONTAINING_RECORD(e, AdapterContext, Link);
    if (a->Holder.load() != file->Id) continue;
    // Free again only once it is reset: a new holder's set-up is never wiped.
    ResetUserChannel(a);
    ReleaseHolder(a);
  }
}
