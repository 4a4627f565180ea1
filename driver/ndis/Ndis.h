// A small NDIS-like layer under the packet filter driver: statuses, pool memory, locks,
// interlocked counters, frame lists with their pools, OID requests, status indications, the
// filter registration with its attach/pause/restart/detach calls, the control device with
// its I/O requests, events referenced by handle, registry values and access to the caller's
// buffers. The edges below it (adapters and their protocol stacks) are NdisFake.h in tests
// and real interfaces in the orvdrv process.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>

using NTSTATUS = int32_t;
using NDIS_STATUS = int32_t;
using NDIS_HANDLE = void*;
using NDIS_PORT_NUMBER = uint32_t;
using NDIS_OID = uint32_t;
using ULONG = uint32_t;

constexpr NTSTATUS St(uint32_t v) { return static_cast<NTSTATUS>(v); }

constexpr NTSTATUS STATUS_SUCCESS = 0;
constexpr NTSTATUS STATUS_PENDING = 0x103;
constexpr NTSTATUS STATUS_DEVICE_BUSY = St(0x80000011);
constexpr NTSTATUS STATUS_UNSUCCESSFUL = St(0xC0000001);
constexpr NTSTATUS STATUS_ACCESS_VIOLATION = St(0xC0000005);
constexpr NTSTATUS STATUS_INVALID_HANDLE = St(0xC0000008);
constexpr NTSTATUS STATUS_INVALID_PARAMETER = St(0xC000000D);
constexpr NTSTATUS STATUS_OBJECT_TYPE_MISMATCH = St(0xC0000024);
constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = St(0xC000009A);
constexpr NTSTATUS STATUS_NOT_SUPPORTED = St(0xC00000BB);
constexpr NTSTATUS STATUS_ADDRESS_ALREADY_EXISTS = St(0xC000020A);
constexpr NTSTATUS STATUS_CANCELLED = St(0xC0000120);
constexpr NTSTATUS STATUS_NO_SUCH_DEVICE = St(0xC000000E);
constexpr NTSTATUS STATUS_NDIS_PAUSED = St(0xC023002A);

constexpr NDIS_STATUS NDIS_STATUS_SUCCESS = 0;
constexpr NDIS_STATUS NDIS_STATUS_PENDING = STATUS_PENDING;
constexpr NDIS_STATUS NDIS_STATUS_NOT_RECOGNIZED = 0x00010001;
constexpr NDIS_STATUS NDIS_STATUS_NOT_ACCEPTED = 0x00010003;
constexpr NDIS_STATUS NDIS_STATUS_BUFFER_OVERFLOW = St(0x80000005);
constexpr NDIS_STATUS NDIS_STATUS_FAILURE = STATUS_UNSUCCESSFUL;
constexpr NDIS_STATUS NDIS_STATUS_RESOURCES = STATUS_INSUFFICIENT_RESOURCES;
constexpr NDIS_STATUS NDIS_STATUS_NOT_SUPPORTED = STATUS_NOT_SUPPORTED;
constexpr NDIS_STATUS NDIS_STATUS_INVALID_PARAMETER = STATUS_INVALID_PARAMETER;
constexpr NDIS_STATUS NDIS_STATUS_ADAPTER_NOT_FOUND = St(0xC0010006);
constexpr NDIS_STATUS NDIS_STATUS_REQUEST_ABORTED = St(0xC001000C);
constexpr NDIS_STATUS NDIS_STATUS_PAUSED = STATUS_NDIS_PAUSED;

inline bool NT_SUCCESS(NTSTATUS s) { return s >= 0; }

// ---------------------------------------------------------------------------------------------
// Pool memory, tracked per tag so tests see what a failure left behind.

constexpr uint32_t PoolTag(const char (&t)[5]) {
  return uint32_t(uint8_t(t[0])) | uint32_t(uint8_t(t[1])) << 8 | uint32_t(uint8_t(t[2])) << 16 |
         uint32_t(uint8_t(t[3])) << 24;
}

void* ExAllocatePoolZero(size_t size, uint32_t tag);  // zeroed; nullptr when none is left
void ExFreePoolWithTag(void* p, uint32_t tag);
void ExFreePool(void* p);  // whatever its tag
// Blocks of a tag allocated and not yet freed.
long NdisPoolOutstanding(uint32_t tag);

// Fixed-size blocks of one tag.
struct NPAGED_LOOKASIDE_LIST {
  size_t Size = 0;
  uint32_t Tag = 0;
};
void ExInitializeNPagedLookasideList(NPAGED_LOOKASIDE_LIST* l, size_t size, uint32_t tag);
void* ExAllocateFromNPagedLookasideList(NPAGED_LOOKASIDE_LIST* l);
void ExFreeToNPagedLookasideList(NPAGED_LOOKASIDE_LIST* l, void* p);
void ExDeleteNPagedLookasideList(NPAGED_LOOKASIDE_LIST* l);

// ---------------------------------------------------------------------------------------------
// Locks and lists.

struct NDIS_SPIN_LOCK {
  std::mutex M;
};
inline void NdisAcquireSpinLock(NDIS_SPIN_LOCK* l) { l->M.lock(); }
inline void NdisReleaseSpinLock(NDIS_SPIN_LOCK* l) { l->M.unlock(); }

struct NDIS_RW_LOCK_EX {
  std::shared_mutex M;
};

// Holds a spin lock for a scope.
class TSpinGuard {
 public:
  explicit TSpinGuard(NDIS_SPIN_LOCK& l) : FLock(l) { FLock.M.lock(); }
  ~TSpinGuard() { FLock.M.unlock(); }
  TSpinGuard(const TSpinGuard&) = delete;
  TSpinGuard& operator=(const TSpinGuard&) = delete;

 private:
  NDIS_SPIN_LOCK& FLock;
};

// Doubly linked list entry, circular with a head.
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

// ---------------------------------------------------------------------------------------------
// Time and delays; tests inject both so waits and ages run fast.

// 100 ns units since 1601-01-01 UTC.
int64_t KeQuerySystemTime();
// Sleeps about the given milliseconds (the injected delay when one is set).
void NdisMSleep(uint32_t milliseconds);
void NdisSetTestClock(int64_t (*now)());  // nullptr: the real clock
void NdisSetTestDelay(void (*delay)(uint32_t));  // nullptr: a real sleep

// ---------------------------------------------------------------------------------------------
// Frame lists.

struct MDL {
  MDL* Next;
  uint8_t* MappedSystemVa;
  uint32_t ByteCount;
  bool Unmappable;  // a fake's way to make the mapping fail
};
// The descriptor's system address, or nullptr when it cannot be mapped.
inline uint8_t* MmGetSystemAddressForMdlSafe(MDL* m) { return m->Unmappable ? nullptr : m->MappedSystemVa; }

struct NET_BUFFER {
  NET_BUFFER* Next;
  MDL* MdlChain;
  MDL* CurrentMdl;
  uint32_t CurrentMdlOffset;
  uint32_t DataLength;
  uint32_t DataOffset;
};

constexpr uint32_t NDIS_NBL_FLAGS_IS_IPV4 = 0x200;
constexpr uint32_t NDIS_NBL_FLAGS_IS_IPV6 = 0x400;
constexpr uint32_t NDIS_NBL_FLAGS_IS_LOOPBACK_PACKET = 0x8000;

struct NDIS_NBL_POOL;

struct NET_BUFFER_LIST {
  NET_BUFFER_LIST* Next;
  NET_BUFFER* FirstNetBuffer;
  NDIS_HANDLE SourceHandle;
  NDIS_NBL_POOL* NdisPoolHandle;
  uint32_t NblFlags;
  NDIS_STATUS Status;
  uint16_t NetBufferListFrameType;  // network order
  uint64_t Ieee8021QNetBufferListInfo;
  void* Owner;  // the edge that built the list
};

struct NET_BUFFER_LIST_POOL_PARAMETERS {
  uint32_t PoolTag;
  uint32_t DataSize;
  bool fAllocateNetBuffer;
};
NDIS_NBL_POOL* NdisAllocateNetBufferListPool(NDIS_HANDLE owner, const NET_BUFFER_LIST_POOL_PARAMETERS* p);
void NdisFreeNetBufferListPool(NDIS_NBL_POOL* pool);
// A list with one net buffer and one DataSize data area described by one descriptor.
NET_BUFFER_LIST* NdisAllocateNetBufferList(NDIS_NBL_POOL* pool);
void NdisFreeNetBufferList(NET_BUFFER_LIST* nbl);
// Lists of a pool handed out and not yet freed.
long NdisNblPoolOutstanding(NDIS_NBL_POOL* pool);

// ---------------------------------------------------------------------------------------------
// OID requests and status indications.

constexpr NDIS_OID OID_GEN_MAXIMUM_FRAME_SIZE = 0x00010106;
constexpr NDIS_OID OID_GEN_CURRENT_PACKET_FILTER = 0x0001010E;
constexpr NDIS_OID OID_GEN_MAXIMUM_TOTAL_SIZE = 0x00010111;
constexpr NDIS_OID OID_802_3_CURRENT_ADDRESS = 0x01010102;
constexpr NDIS_OID OID_OFFLOAD_ENCAPSULATION = 0x0101010A;
constexpr NDIS_OID OID_TCP_OFFLOAD_PARAMETERS = 0xFC01020C;
constexpr NDIS_OID OID_TCP_OFFLOAD_HARDWARE_CAPABILITIES = 0xFC01020F;

enum NDIS_REQUEST_TYPE : uint32_t {
  NdisRequestQueryInformation = 0,
  NdisRequestSetInformation = 1,
  NdisRequestQueryStatistics = 2,
  NdisRequestMethod = 12,
};

struct NDIS_OBJECT_HEADER {
  uint8_t Type;
  uint8_t Revision;
  uint16_t Size;
};

struct NDIS_OID_REQUEST {
  NDIS_OBJECT_HEADER Header;
  NDIS_REQUEST_TYPE RequestType;
  NDIS_PORT_NUMBER PortNumber;
  void* RequestId;
  NDIS_HANDLE RequestHandle;
  struct {
    NDIS_OID Oid;
    uint32_t MethodId;
    void* InformationBuffer;
    uint32_t InformationBufferLength;  // query and set: buffer length; method: input length
    uint32_t OutputBufferLength;       // method only
    uint32_t BytesWritten;             // query and method
    uint32_t BytesRead;                // set and method
    uint32_t BytesNeeded;
  } DATA;
  void* SourceReserved[2];  // a clone remembers the protocol's request here
};

constexpr uint8_t NDIS_OBJECT_TYPE_DEFAULT = 0x80;
constexpr uint8_t NDIS_OBJECT_TYPE_OID_REQUEST = 0x96;
constexpr uint8_t NDIS_OBJECT_TYPE_STATUS_INDICATION = 0x98;

NDIS_STATUS NdisAllocateCloneOidRequest(NDIS_HANDLE filter, NDIS_OID_REQUEST* request, uint32_t tag,
                                        NDIS_OID_REQUEST** clone);
void NdisFreeCloneOidRequest(NDIS_HANDLE filter, NDIS_OID_REQUEST* clone);

struct NDIS_STATUS_INDICATION {
  NDIS_OBJECT_HEADER Header;
  NDIS_HANDLE SourceHandle;
  NDIS_PORT_NUMBER PortNumber;
  NDIS_STATUS StatusCode;
  uint32_t Flags;
  void* StatusBuffer;
  uint32_t StatusBufferSize;
};

// Offload configuration reported by an adapter (the form of NDIS_OFFLOAD). Revision 1 ends
// at 112 bytes, 2 at 144, 3 at 156, 4 at 180.
struct NDIS_CHECKSUM_PART {
  uint32_t Encapsulation;
  uint32_t Bits;  // the capability bits, two per capability
};
struct NDIS_OFFLOAD {
  NDIS_OBJECT_HEADER Header;
  NDIS_CHECKSUM_PART IPv4Transmit, IPv4Receive, IPv6Transmit, IPv6Receive;
  struct {
    uint32_t Encapsulation, MaxOffLoadSize, MinSegmentCount, Bits;
  } LsoV1;
  struct {
    uint32_t Encapsulation, AhEspCombined, TransportTunnelCombined, IPv4Options, Flags, IPv4AH, IPv4ESP;
  } IPsecV1;
  struct {
    uint32_t Encapsulation, MaxOffLoadSize, MinSegmentCount;
  } LsoV2IPv4;
  struct {
    uint32_t Encapsulation, MaxOffLoadSize, MinSegmentCount, Bits;
  } LsoV2IPv6;
  uint32_t Flags;
  struct {
    uint32_t Encapsulation;
    uint8_t IPv6Supported, IPv4Options, IPv6NonIPsecExtensionHeaders, Ah, Esp, AhEspCombined, Transport, Tunnel,
        TransportTunnelCombined, LsoSupported, ExtendedSequenceNumbers, Reserved;
    uint32_t UdpEsp, AuthenticationAlgorithms, EncryptionAlgorithms, SaOffloadCapacity;
  } IPsecV2;
  struct {
    uint8_t IPv4Enabled, IPv6Enabled, Reserved[2];
  } Rsc;
  struct {
    uint32_t MaxHeaderSizeSupported, Bits;
  } Gre;
  struct {
    uint32_t TransmitChecksum, ReceiveChecksum, LsoV2, Rss, Flags;
  } Vxlan;
  uint32_t EncapsulationTypes;
};
constexpr uint16_t NDIS_SIZEOF_OFFLOAD_REVISION_1 = 112;
constexpr uint16_t NDIS_SIZEOF_OFFLOAD_REVISION_2 = 144;
constexpr uint16_t NDIS_SIZEOF_OFFLOAD_REVISION_3 = 156;
constexpr uint16_t NDIS_SIZEOF_OFFLOAD_REVISION_4 = 180;
static_assert(offsetof(NDIS_OFFLOAD, Flags) == 108 && offsetof(NDIS_OFFLOAD, IPsecV2) == 112);
static_assert(offsetof(NDIS_OFFLOAD, Rsc) == 144 && sizeof(NDIS_OFFLOAD) == 180);

// WAN and mobile-broadband status buffers.
struct NDIS_WAN_LINE_UP {
  uint32_t LinkSpeed;
  uint32_t MaximumTotalSize;
  uint32_t Quality;
  uint16_t SendWindow;
  uint8_t RemoteAddress[6];
  uint8_t LocalAddress[6];
  uint32_t ProtocolBufferLength;
  const uint8_t* ProtocolBuffer;
};
struct NDIS_WAN_LINE_DOWN {
  uint8_t RemoteAddress[6];
  uint8_t LocalAddress[6];
};
struct NDIS_WWAN_CONTEXT_STATE {
  uint32_t Status;
  uint32_t ConnectionId;
  uint32_t ActivationState;
};

constexpr NDIS_STATUS NDIS_STATUS_WAN_LINE_UP = 0x40010008;
constexpr NDIS_STATUS NDIS_STATUS_WAN_LINE_DOWN = 0x40010009;
constexpr NDIS_STATUS NDIS_STATUS_TASK_OFFLOAD_CURRENT_CONFIG = 0x40020006;
constexpr NDIS_STATUS NDIS_STATUS_TASK_OFFLOAD_HARDWARE_CAPABILITIES = 0x40020007;
constexpr NDIS_STATUS NDIS_STATUS_OFFLOAD_ENCASPULATION_CHANGE = 0x40020008;
constexpr NDIS_STATUS NDIS_STATUS_TCP_CONNECTION_OFFLOAD_HARDWARE_CAPABILITIES = 0x4002000B;
constexpr NDIS_STATUS NDIS_STATUS_WWAN_CONTEXT_STATE = 0x4004100B;

// ---------------------------------------------------------------------------------------------
// Filter registration and the calls between a filter module and NDIS.

constexpr uint32_t NDIS_MEDIUM_802_3 = 0;
constexpr uint32_t NDIS_MEDIUM_WAN = 3;
constexpr uint32_t NDIS_MEDIUM_WIRELESS_WAN = 9;
constexpr uint32_t NDIS_MEDIUM_IP = 19;

constexpr uint32_t NDIS_SEND_FLAGS_DISPATCH_LEVEL = 0x1;
constexpr uint32_t NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL = 0x1;
constexpr uint32_t NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL = 0x1;
constexpr uint32_t NDIS_RECEIVE_FLAGS_RESOURCES = 0x2;
constexpr uint32_t NDIS_RETURN_FLAGS_DISPATCH_LEVEL = 0x1;

struct NDIS_FILTER_ATTACH_PARAMETERS {
  uint32_t MiniportMediaType;
  std::string FilterModuleGuidName;
  std::string BaseMiniportInstanceName;
  std::string BaseMiniportName;
  uint32_t BaseMiniportIfIndex;
  uint8_t CurrentMacAddress[32];
  uint16_t MacAddressLength;
  void* DefaultOffloadConfiguration;  // an NDIS_OFFLOAD, or nullptr
};

struct NDIS_RESTART_GENERAL_ATTRIBUTES {
  uint32_t MtuSize;
  uint32_t LookaheadSize;
};

struct NDIS_FILTER_RESTART_PARAMETERS {
  NDIS_RESTART_GENERAL_ATTRIBUTES* RestartAttributes;  // nullptr when none are given
};

struct NDIS_FILTER_PAUSE_PARAMETERS {
  uint32_t PauseReason;
};

struct NDIS_FILTER_DRIVER_CHARACTERISTICS {
  NDIS_OBJECT_HEADER Header;
  uint8_t MajorNdisVersion, MinorNdisVersion, MajorDriverVersion, MinorDriverVersion;
  uint32_t Flags;
  std::string FriendlyName, UniqueName, ServiceName;
  NDIS_STATUS (*SetOptionsHandler)(NDIS_HANDLE driverHandle, NDIS_HANDLE driverContext);
  NDIS_STATUS (*SetFilterModuleOptionsHandler)(NDIS_HANDLE context);
  NDIS_STATUS (*AttachHandler)(NDIS_HANDLE ndisFilterHandle, NDIS_HANDLE driverContext,
                               NDIS_FILTER_ATTACH_PARAMETERS* p);
  void (*DetachHandler)(NDIS_HANDLE context);
  NDIS_STATUS (*RestartHandler)(NDIS_HANDLE context, NDIS_FILTER_RESTART_PARAMETERS* p);
  NDIS_STATUS (*PauseHandler)(NDIS_HANDLE context, NDIS_FILTER_PAUSE_PARAMETERS* p);
  void (*SendNetBufferListsHandler)(NDIS_HANDLE context, NET_BUFFER_LIST* nbl, NDIS_PORT_NUMBER port,
                                    uint32_t flags);
  void (*SendNetBufferListsCompleteHandler)(NDIS_HANDLE context, NET_BUFFER_LIST* nbl, uint32_t flags);
  void (*CancelSendNetBufferListsHandler)(NDIS_HANDLE context, void* cancelId);
  void (*ReceiveNetBufferListsHandler)(NDIS_HANDLE context, NET_BUFFER_LIST* nbl, NDIS_PORT_NUMBER port,
                                       uint32_t count, uint32_t flags);
  void (*ReturnNetBufferListsHandler)(NDIS_HANDLE context, NET_BUFFER_LIST* nbl, uint32_t flags);
  NDIS_STATUS (*OidRequestHandler)(NDIS_HANDLE context, NDIS_OID_REQUEST* request);
  void (*OidRequestCompleteHandler)(NDIS_HANDLE context, NDIS_OID_REQUEST* request, NDIS_STATUS status);
  void (*CancelOidRequestHandler)(NDIS_HANDLE context, void* requestId);
  void (*DevicePnPEventNotifyHandler)(NDIS_HANDLE context, void* event);
  NDIS_STATUS (*NetPnPEventHandler)(NDIS_HANDLE context, void* event);
  void (*StatusHandler)(NDIS_HANDLE context, NDIS_STATUS_INDICATION* indication);
};

NDIS_STATUS NdisFRegisterFilterDriver(void* driverObject, NDIS_HANDLE driverContext,
                                      const NDIS_FILTER_DRIVER_CHARACTERISTICS* chars, NDIS_HANDLE* driverHandle);
void NdisFDeregisterFilterDriver(NDIS_HANDLE driverHandle);

struct NDIS_FILTER_ATTRIBUTES {
  NDIS_OBJECT_HEADER Header;
  uint32_t Flags;
};
NDIS_STATUS NdisFSetAttributes(NDIS_HANDLE ndisFilterHandle, NDIS_HANDLE context, NDIS_FILTER_ATTRIBUTES* a);

void NdisFSendNetBufferLists(NDIS_HANDLE filter, NET_BUFFER_LIST* nbl, NDIS_PORT_NUMBER port, uint32_t flags);
void NdisFSendNetBufferListsComplete(NDIS_HANDLE filter, NET_BUFFER_LIST* nbl, uint32_t flags);
void NdisFIndicateReceiveNetBufferLists(NDIS_HANDLE filter, NET_BUFFER_LIST* nbl, NDIS_PORT_NUMBER port,
                                        uint32_t count, uint32_t flags);
void NdisFReturnNetBufferLists(NDIS_HANDLE filter, NET_BUFFER_LIST* nbl, uint32_t flags);
NDIS_STATUS NdisFOidRequest(NDIS_HANDLE filter, NDIS_OID_REQUEST* request);
void NdisFOidRequestComplete(NDIS_HANDLE filter, NDIS_OID_REQUEST* request, NDIS_STATUS status);
void NdisFCancelOidRequest(NDIS_HANDLE filter, void* requestId);
void NdisFIndicateStatus(NDIS_HANDLE filter, NDIS_STATUS_INDICATION* indication);
void NdisFCancelSendNetBufferLists(NDIS_HANDLE filter, void* cancelId);
void NdisFDevicePnPEventNotify(NDIS_HANDLE filter, void* event);
NDIS_STATUS NdisFNetPnPEvent(NDIS_HANDLE filter, void* event);

// ---------------------------------------------------------------------------------------------
// Events referenced by handle. The object holds an eventfd; setting it wakes the waiter.

struct KEVENT {
  std::atomic<int> References;
  int Fd;
};
void KeSetEvent(KEVENT* e);
void ObDereferenceObject(KEVENT* e);

// ---------------------------------------------------------------------------------------------
// The control device, its requests and the caller they come from.

// The address space and handles of the process that sent a request. Every access to a caller
// address goes through it and reports a fault instead of touching memory it must not.
struct IO_CALLER {
  virtual ~IO_CALLER() = default;
  // False when [address, address + length) is not the caller's to read or write.
  virtual bool Probe(uint64_t address, size_t length, bool forWrite) = 0;
  virtual bool Read(uint64_t address, void* to, size_t length) = 0;
  virtual bool Write(uint64_t address, const void* from, size_t length) = 0;
  // A new reference to the caller's event named by the handle.
  virtual NTSTATUS ReferenceEvent(uint64_t handle, KEVENT** event) = 0;
  // A new descriptor of the caller's shared memory (a memfd) named by the handle.
  virtual NTSTATUS ReferenceSection(uint64_t handle, int* fd) = 0;
};

// A caller's shared memory that the driver locks and maps to fill it directly. The caller
// names a memfd sealed against shrinking (F_SEAL_SHRINK), so no page of the mapping can go
// away under the driver.
struct SECTION_MDL {
  int Fd;                   // the driver's reference while locked, else -1
  uint32_t ByteCount;       // bytes the driver maps and may touch
  uint8_t* MappedSystemVa;  // the driver's mapping, or nullptr
};
constexpr uint32_t SECTION_MDL_TAG = PoolTag("Mdl ");
// A descriptor for 'length' bytes of a caller's section; nullptr when none is left.
SECTION_MDL* IoAllocateSectionMdl(uint32_t length);
// Unlocks the section when it is locked, then frees the descriptor.
void IoFreeSectionMdl(SECTION_MDL* m);
// Locks the caller's section for writing: a memfd of the caller, open for reading and
// writing, sealed against shrinking and not against writes, at least ByteCount bytes long.
// Otherwise the status of the fault (STATUS_INVALID_HANDLE, STATUS_ACCESS_VIOLATION).
NTSTATUS MmProbeAndLockSection(SECTION_MDL* m, IO_CALLER* caller, uint64_t handle);
// Maps a locked section shared into the driver; nullptr when it cannot be mapped.
uint8_t* MmMapLockedSection(SECTION_MDL* m);
// Unmaps the section and drops the reference.
void MmUnlockSection(SECTION_MDL* m);

struct FILE_OBJECT {
  uint64_t Id;
  uint32_t ProcessId;  // the process that opened the handle (0: not known)
};

struct IRP;
using IO_COMPLETION = void (*)(IRP* irp, void* context);

constexpr uint8_t IRP_MJ_CREATE = 0x00;
constexpr uint8_t IRP_MJ_CLOSE = 0x02;
constexpr uint8_t IRP_MJ_DEVICE_CONTROL = 0x0E;
constexpr uint8_t IRP_MJ_INTERNAL_DEVICE_CONTROL = 0x0F;
constexpr uint8_t IRP_MJ_CLEANUP = 0x12;
constexpr uint8_t IRP_MJ_MAXIMUM_FUNCTION = 0x1B;

struct IRP {
  uint8_t MajorFunction;
  FILE_OBJECT* FileObject;
  uint32_t IoControlCode;
  uint8_t* SystemBuffer;  // max(input, output) bytes, the input at its start
  uint32_t InputBufferLength;
  uint32_t OutputBufferLength;
  struct {
    NTSTATUS Status;
    uint64_t Information;
  } IoStatus;
  IO_CALLER* Caller;
  std::atomic<bool> Pending;
  IO_COMPLETION Completion;
  void* CompletionContext;
};
inline void IoMarkIrpPending(IRP* irp) { irp->Pending.store(true); }
// Hands the finished request back to the host that sent it.
inline void IoCompleteRequest(IRP* irp) { irp->Completion(irp, irp->CompletionContext); }

struct DEVICE_OBJECT;
using DRIVER_DISPATCH = NTSTATUS (*)(DEVICE_OBJECT* device, IRP* irp);

struct DEVICE_OBJECT {
  std::string Name, SymbolicName;
  DRIVER_DISPATCH MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
  void* DeviceExtension;
  size_t ExtensionSize;
  // Requests hold Gate shared while they reach the driver; deregistration holds it
  // exclusive, so a device whose driver has gone takes no more requests. The object stays
  // while handles are open.
  std::shared_mutex Gate;
  bool Deleted = false;
  int OpenFiles = 0;
};

struct NDIS_DEVICE_OBJECT_ATTRIBUTES {
  std::string DeviceName, SymbolicName;
  DRIVER_DISPATCH* MajorFunctions;  // IRP_MJ_MAXIMUM_FUNCTION + 1 entries; nullptr: left to NDIS
  size_t ExtensionSize;
};
NDIS_STATUS NdisRegisterDeviceEx(NDIS_HANDLE driverHandle, NDIS_DEVICE_OBJECT_ATTRIBUTES* a,
                                 DEVICE_OBJECT** device, NDIS_HANDLE* deviceHandle);
void NdisDeregisterDeviceEx(NDIS_HANDLE deviceHandle);
// The registered control device with this link name ("ORVDRV"), or nullptr.
DEVICE_OBJECT* IoFindDevice(const std::string& linkName);
// The device with this link name with one more open handle on it, or nullptr.
DEVICE_OBJECT* IoOpenDevice(const std::string& linkName);
// One handle fewer; the last frees a device that was deregistered meanwhile.
void IoCloseDevice(DEVICE_OBJECT* device);

// ---------------------------------------------------------------------------------------------
// Registry values under the driver's key; typed, so a value of another type is not a DWORD.

constexpr uint32_t REG_SZ = 1;
constexpr uint32_t REG_DWORD = 4;
// The value "Name" of the key "Service\\Sub"; false when absent or not a REG_DWORD.
bool RtlQueryRegistryDword(const std::string& key, const std::string& name, uint32_t* value);
// Sets or removes (type 0) a value; used by hosts and tests.
void NdisSetRegistryValue(const std::string& key, const std::string& name, uint32_t type, uint32_t dword,
                          const std::string& text = "");
void NdisClearRegistry();

// ---------------------------------------------------------------------------------------------
// The driver's entries in the system's event log: each goes to the sink that the host set
// (orvdrv: its log), and is dropped while none is set.

using NDIS_EVENT_LOG_SINK = std::function<void(const std::string& text)>;
void NdisSetEventLogSink(NDIS_EVENT_LOG_SINK sink);
void NdisWriteEventLogEntry(const std::string& text);

// ---------------------------------------------------------------------------------------------
// Failure injection for tests: the n-th next call of a kind fails (0 = none).

enum class TNdisFault {
  PoolAlloc,
  NblPool,
  NblAlloc,
  RegisterFilter,
  RegisterDevice,
  SetAttributes,
  CloneOid,
  MapSection,
  Count
};
void NdisInjectFault(TNdisFault kind, long afterCalls);
void NdisClearFaults();
bool NdisFaultHit(TNdisFault kind);

// ---------------------------------------------------------------------------------------------
// The adapter under a filter module and the protocols above it, as the host provides them.

struct NDIS_FILTER_EDGE {
  virtual ~NDIS_FILTER_EDGE() = default;
  virtual void SendDown(NET_BUFFER_LIST* chain, NDIS_PORT_NUMBER port, uint32_t flags) = 0;
  virtual void SendCompleteUp(NET_BUFFER_LIST* chain, uint32_t flags) = 0;
  virtual void IndicateUp(NET_BUFFER_LIST* chain, NDIS_PORT_NUMBER port, uint32_t count, uint32_t flags) = 0;
  virtual void ReturnDown(NET_BUFFER_LIST* chain, uint32_t flags) = 0;
  virtual NDIS_STATUS OidDown(NDIS_OID_REQUEST* request) = 0;
  virtual void OidCompleteUp(NDIS_OID_REQUEST* request, NDIS_STATUS status) = 0;
  virtual void CancelOidDown(void* requestId) = 0;
  virtual void StatusUp(NDIS_STATUS_INDICATION* indication) = 0;
};

// One filter module: NDIS's handle of the filter on one adapter.
struct NDIS_FILTER_MODULE {
  NDIS_FILTER_EDGE* Edge;
  NDIS_HANDLE Context;  // the filter's context, set by NdisFSetAttributes
  bool Running;
  // The filter deregistered while the module was attached: it was paused and detached then,
  // and from then on the module hands everything straight between its two edges, as NDIS
  // does for an adapter without the filter.
  std::atomic<bool> Detached{false};
  std::atomic<int> Calls{0};  // calls into the filter in progress
};

// Binds the filter to an adapter: attach, then restart. nullptr when no filter is registered
// or the attach fails.
NDIS_FILTER_MODULE* NdisAttachModule(NDIS_FILTER_EDGE* edge, NDIS_FILTER_ATTACH_PARAMETERS* p,
                                     NDIS_FILTER_RESTART_PARAMETERS* restart);
NDIS_STATUS NdisPauseModule(NDIS_FILTER_MODULE* m);
NDIS_STATUS NdisRestartModule(NDIS_FILTER_MODULE* m, NDIS_FILTER_RESTART_PARAMETERS* restart);
// Pause (when running), then detach; frees the module. Deregistering the filter detaches
// every module still attached (the edge still frees it here).
void NdisDetachModule(NDIS_FILTER_MODULE* m);
// What the edges hand to the filter.
void NdisModuleSend(NDIS_FILTER_MODULE* m, NET_BUFFER_LIST* chain, NDIS_PORT_NUMBER port, uint32_t flags);
void NdisModuleSendComplete(NDIS_FILTER_MODULE* m, NET_BUFFER_LIST* chain, uint32_t flags);
void NdisModuleReceive(NDIS_FILTER_MODULE* m, NET_BUFFER_LIST* chain, NDIS_PORT_NUMBER port, uint32_t count,
                       uint32_t flags);
void NdisModuleReturn(NDIS_FILTER_MODULE* m, NET_BUFFER_LIST* chain, uint32_t flags);
NDIS_STATUS NdisModuleOidRequest(NDIS_FILTER_MODULE* m, NDIS_OID_REQUEST* request);
void NdisModuleOidComplete(NDIS_FILTER_MODULE* m, NDIS_OID_REQUEST* request, NDIS_STATUS status);
void NdisModuleStatus(NDIS_FILTER_MODULE* m, NDIS_STATUS_INDICATION* indication);
// Whether a filter driver is registered.
bool NdisFilterRegistered();
