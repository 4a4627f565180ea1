// The packet filter driver: driver-wide state, the per-adapter context and the routines that
// the driver's modules share. Plain structures and functions with status results.
#pragma once

#include "DriverRecords.h"
#include "Ndis.h"

constexpr uint32_t TAG_FILT = PoolTag("Filt");  // adapter contexts
constexpr uint32_t TAG_OVRD = PoolTag("OvRd");  // packet records, WAN links, internal requests
constexpr uint32_t TAG_FTND = PoolTag("FTnd");  // OID request clones
constexpr uint32_t TAG_NTFT = PoolTag("NTFT");  // filter rules

constexpr uint32_t ADAPTER_STATE_ATTACHING = 0;
constexpr uint32_t ADAPTER_STATE_PAUSING = 2;
constexpr uint32_t ADAPTER_STATE_PAUSED = 3;
constexpr uint32_t ADAPTER_STATE_RUNNING = 6;

constexpr uint32_t PACKET_POOL_BASE = 2048;
constexpr uint32_t INTERMEDIATE_HEADER_SIZE = offsetof(INTERMEDIATE_BUFFER, Frame);  // 52
constexpr uint32_t ETHER_HEADER_SIZE = 14;

constexpr uint32_t OFFLOAD_CAPTURE_SIZE = 180;
constexpr uint32_t OFFLOAD_PARAMETERS_SIZE = 32;

// The adapter's offload-parameters block, in the form of NDIS_OFFLOAD_PARAMETERS.
#pragma pack(push, 1)
struct NDIS_OFFLOAD_PARAMETERS {
  NDIS_OBJECT_HEADER Header;
  uint8_t IPv4Checksum, TCPIPv4Checksum, UDPIPv4Checksum, TCPIPv6Checksum, UDPIPv6Checksum;
  uint8_t LsoV1, IPsecV1, LsoV2IPv4, LsoV2IPv6, TcpConnectionIPv4, TcpConnectionIPv6;
  uint8_t Reserved;
  uint32_t Flags;
  uint8_t IPsecV2, IPsecV2IPv4, RscIPv4, RscIPv6;
  uint8_t EncapsulatedPacketTaskOffload, EncapsulationTypes;
  uint8_t Padding[6];
};
#pragma pack(pop)
static_assert(sizeof(NDIS_OFFLOAD_PARAMETERS) == OFFLOAD_PARAMETERS_SIZE);

struct WAN_LINK_ENTRY {
  LIST_ENTRY Link;
  WanLinkRecord Record;
};

// A request of the driver's own in flight (288 bytes in the driver's pool).
struct INTERNAL_REQUEST {
  LIST_ENTRY Link;
  NDIS_OID_REQUEST Request;
  bool Internal;
  IRP* Irp;  // the control request to complete, or none
};

struct AdapterContext {
  LIST_ENTRY Link;
  NDIS_HANDLE FilterHandle;
  std::string ModuleName, FriendlyName, MiniportName;
  uint32_t IfIndex;
  NDIS_SPIN_LOCK PassThroughLock;
  NDIS_OID_REQUEST* PendingPassThrough;
  std::atomic<uint32_t> State;
  std::atomic<int32_t> OutstandingIndications;
  std::atomic<int32_t> OutstandingSends;
  std::atomic<int32_t> References;
  NDIS_SPIN_LOCK InternalRequestLock;
  LIST_ENTRY InternalRequests;
  char InternalName[ADAPTER_NAME_SIZE];
  uint8_t WanRemoteAddress[6];
  uint8_t WanLocalAddress[6];
  uint32_t WanLinkSpeed;
  NDIS_SPIN_LOCK WanLock;
  LIST_ENTRY WanLinks;
  uint8_t MacAddress[6];
  uint32_t Medium;
  uint32_t Mtu;
  bool OffloadCaptured;
  bool OffloadReindicated;
  alignas(8) uint8_t OffloadCapture[OFFLOAD_CAPTURE_SIZE];
  NDIS_OFFLOAD_PARAMETERS OffloadParameters;
  NDIS_SPIN_LOCK UserQueueLock;
  LIST_ENTRY UserQueue;
  std::atomic<uint32_t> Mode;
  uint32_t QueueLength;
  KEVENT* PacketEvent;
  KEVENT* HwFilterEvent;
  // Frames for user mode that the driver dropped: no packet record left (whole lists, and
  // frames that got only a reserve record), or no room in the shared sections.
  std::atomic<uint64_t> Dropped;
  // The handle (its file object's Id) that holds the user channel: mode, events and queue;
  // 0 while none does. HolderProcess is the process that opened it.
  std::atomic<uint64_t> Holder;
  std::atomic<uint32_t> HolderProcess;
  // The last handle whose request the holder's channel refused and the event log was told of.
  std::atomic<uint64_t> RefusalLogged;
};

// The static filter table's driver-wide part (owned by the table's module).
struct FILTER_TABLE_STATE;

struct PacketBufferPool {
  NDIS_SPIN_LOCK Lock;
  LIST_ENTRY Free;
  uint32_t Count;  // N
  uint32_t Taken;  // counted records out
  bool Created;
};

// One shared section of the reader: its locked pages, the driver's mapping and its slots.
constexpr uint32_t SHARED_SECTION_MAX = 16;
struct SHARED_SECTION {
  SECTION_MDL* Descriptor;
  uint8_t* Address;
  uint32_t Slots;
};

struct DRIVER_GLOBALS {
  void* DriverObject;
  uint32_t MTUDecrement;
  uint32_t StartupMode;
  uint32_t PoolSize;
  NDIS_HANDLE FilterDriverHandle;
  DEVICE_OBJECT* ControlDevice;
  NDIS_HANDLE ControlDeviceHandle;
  NDIS_NBL_POOL* NblPool;
  NDIS_SPIN_LOCK AdapterListLock;
  LIST_ENTRY AdapterList;
  std::atomic<int32_t> OpenHandles;
  NDIS_SPIN_LOCK HandleLock;  // create against a close with its reset; before every other lock
  NDIS_SPIN_LOCK EventLock;
  KEVENT* AdapterListEvent;
  KEVENT* WanEvent;
  PacketBufferPool Pool;
  // Shared sections: the file object that owns them, the highest index handed out and the
  // sections by index (guarded by the adapter-list lock).
  std::atomic<FILE_OBJECT*> SectionOwner;
  std::atomic<uint32_t> LastSection;
  SHARED_SECTION Sections[SHARED_SECTION_MAX];
  bool Loaded;
};

extern DRIVER_GLOBALS Globals;

// The driver's service name, under which its parameters live in the registry.
constexpr const char* DRIVER_PARAMETERS_KEY = "ORVDRV\\Parameters";

// Start and stop.
NTSTATUS DriverEntry(void* driverObject, const char* registryPath);
void DriverUnload(void* driverObject);

// Adapter list (DriverEntry.cpp).
AdapterContext* LookupAdapter(uint64_t handle);
inline void ReleaseAdapter(AdapterContext* a) { a->References.fetch_sub(1); }
AdapterContext* FirstAdapterWithFrames();
AdapterContext* NextAdapterWithFrames(AdapterContext* after);
void FillAdapterList(AdapterListRecord* record);
void ResetUserChannel(AdapterContext* a);
void ResetAllUserChannels();
// The user channel of an adapter belongs to the first handle that sets its mode or one of its
// events, until that handle closes: two clients never take each other's frames or replace
// each other's events. Another handle's request that would change the channel or take its
// frames is refused with STATUS_DEVICE_BUSY, which the device completes as every failed
// request (STATUS_INVALID_PARAMETER); the event log is told which adapter was refused to
// which process and which process holds it, once for each refused handle. 'take' makes the
// handle the holder when there is none.
NTSTATUS HoldUserChannel(AdapterContext* a, const FILE_OBJECT* file, bool take);
// Whether another handle than this one holds the adapter's channel.
inline bool HeldByOther(const AdapterContext* a, const FILE_OBJECT* file) {
  const uint64_t holder = a->Holder.load();
  return holder != 0 && holder != file->Id;
}
// Resets the channels that the closing handle held, so that they pass again while other
// handles stay open.
void ResetHeldChannels(const FILE_OBJECT* file);
inline uint64_t AdapterHandleOf(const AdapterContext* a) { return reinterpret_cast<uintptr_t>(a); }

// Control device (Control.cpp).
NTSTATUS DispatchCreateClose(DEVICE_OBJECT* device, IRP* irp);
NTSTATUS DispatchDeviceControl(DEVICE_OBJECT* device, IRP* irp);

// Buffer pool and re-injection (BufferPool.cpp).
NTSTATUS CreatePool();
void FreePool();
INTERMEDIATE_BUFFER* AllocCounted();
INTERMEDIATE_BUFFER* AllocReserve();
void ReleaseCounted(INTERMEDIATE_BUFFER* b);
void ReleaseReserve(INTERMEDIATE_BUFFER* b);
// Counted allocations that would succeed now.
uint32_t CountedRecordsFree();
// Releases a record the way it was taken.
void ReleaseBuffer(INTERMEDIATE_BUFFER* b);
NET_BUFFER_LIST* BuildNblFromBuffer(const INTERMEDIATE_BUFFER* b, AdapterContext* a);
NDIS_STATUS IndicateBuffer(AdapterContext* a, const INTERMEDIATE_BUFFER* b);
NDIS_STATUS SendBuffer(AdapterContext* a, const INTERMEDIATE_BUFFER* b);
NTSTATUS SendBatch(AdapterContext* a, IO_CALLER* caller, const uint64_t* addresses, uint32_t count, bool up);
NTSTATUS SendAny(IO_CALLER* caller, uint64_t array, uint32_t count, uint32_t* done, bool up);
void FilterSendNetBufferListsComplete(NDIS_HANDLE context, NET_BUFFER_LIST* nbl, uint32_t flags);
void FilterReturnNetBufferLists(NDIS_HANDLE context, NET_BUFFER_LIST* nbl, uint32_t flags);

// The packet path (Interception.cpp).
void FilterSendNetBufferLists(NDIS_HANDLE context, NET_BUFFER_LIST* nbl, NDIS_PORT_NUMBER port, uint32_t flags);
void FilterReceiveNetBufferLists(NDIS_HANDLE context, NET_BUFFER_LIST* nbl, NDIS_PORT_NUMBER port, uint32_t count,
                                 uint32_t flags);
void DeliverFrames(AdapterContext* a, LIST_ENTRY* records);
// Takes the oldest queued record, or nullptr.
INTERMEDIATE_BUFFER* TakeQueuedRecord(AdapterContext* a);
void FlushUserQueue(AdapterContext* a);

// Shared sections (SharedSection.cpp).
NTSTATUS InitSharedSection(IRP* irp);
NTSTATUS AddSharedSection(IRP* irp);
// Releases every section when the file object owns them.
void ReleaseSharedSections(FILE_OBJECT* file);
// Releases every section whoever owns them (unload).
void ReleaseAllSharedSections();
inline bool SharedSectionsOwned() { return Globals.SectionOwner.load() != nullptr; }
// Writes records into the sections' free slots, under the adapter-list lock; the records
// written go back to the pool, the others stay in the list.
void WriteToSections(AdapterContext* a, LIST_ENTRY* records);

// Adapter requests, WAN links and events (Oid.cpp).
NDIS_STATUS FilterOidRequest(NDIS_HANDLE context, NDIS_OID_REQUEST* request);
void FilterOidRequestComplete(NDIS_HANDLE context, NDIS_OID_REQUEST* request, NDIS_STATUS status);
void FilterCancelOidRequest(NDIS_HANDLE context, void* requestId);
NDIS_STATUS IssueInternalOid(AdapterContext* a, IRP* irp, NDIS_REQUEST_TYPE type, NDIS_OID oid, void* buffer,
                             uint32_t length, uint32_t outputLength);
void CancelInternalOids(AdapterContext* a);
void DisableOffloads(AdapterContext* a);
void DisableOffloadsAtAttach(AdapterContext* a, void* offloadConfiguration);
void ReindicateOffloadConfig(AdapterContext* a);
void FilterStatus(NDIS_HANDLE context, NDIS_STATUS_INDICATION* indication);
void FreeWanLinks(AdapterContext* a);
void SignalEvent(KEVENT* e);
void SignalDriverEvent(KEVENT* DRIVER_GLOBALS::*which);
uint32_t SecondsSince1980();
NTSTATUS SetAdapterEvent(AdapterContext* a, IO_CALLER* caller, uint64_t handle, KEVENT* AdapterContext::*which);
NTSTATUS SetDriverEvent(IO_CALLER* caller, uint64_t handle, KEVENT* DRIVER_GLOBALS::*which);
void ReleaseDriverEvents();
void GetWanLinks(AdapterContext* a, WanLinkList* out);

// Static filter table (FilterTable.cpp).
NTSTATUS CreateFilterTable();
void DestroyFilterTable();
NTSTATUS FilterTableControl(uint32_t code, uint8_t* buffer, uint32_t inLength, uint32_t outLength,
                            uint32_t* reply);
void ResetFilterTable();
// 1 pass, 2 drop, anything else: the adapter mode decides.
uint32_t ClassifyPacket(AdapterContext* a, INTERMEDIATE_BUFFER* b);

// A packet record's Link field serves as the list entry while the driver holds it.
inline LIST_ENTRY* RecordLink(INTERMEDIATE_BUFFER* b) { return reinterpret_cast<LIST_ENTRY*>(&b->Link); }
inline INTERMEDIATE_BUFFER* RecordOf(LIST_ENTRY* e) { return reinterpret_cast<INTERMEDIATE_BUFFER*>(e); }
