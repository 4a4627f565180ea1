// The control device: create, close and cleanup, and the I/O-control dispatch with the
// length checks of every code.
#include <algorithm>
#include <cstring>
#include <memory>

#include "Driver.h"

namespace {

struct TCodeLengths {
  uint32_t Code;
  uint32_t Input;   // least input length
  uint32_t Output;  // least output length
};

// Least lengths of every code of the code switch.
constexpr TCodeLengths CODE_LENGTHS[] = {
    {IOCTL_PF_GET_VERSION, 0, 4},
    {IOCTL_PF_GET_ADAPTER_LIST, 0, sizeof(AdapterListRecord)},
    {IOCTL_PF_SEND_TO_ADAPTER, sizeof(PacketRequest), 0},
    {IOCTL_PF_SEND_TO_PROTOCOLS, sizeof(PacketRequest), 0},
    {IOCTL_PF_READ_PACKET, sizeof(PacketRequest), sizeof(PacketRequest)},
    {IOCTL_PF_SET_ADAPTER_MODE, sizeof(AdapterModeRecord), 0},
    {IOCTL_PF_FLUSH_ADAPTER_QUEUE, 8, 0},
    {IOCTL_PF_SET_PACKET_EVENT, sizeof(AdapterEventRecord), 0},
    {IOCTL_PF_SET_WAN_EVENT, sizeof(EventRecord), 0},
    {IOCTL_PF_SET_ADAPTER_LIST_EVENT, sizeof(EventRecord), 0},
    {IOCTL_PF_GET_QUEUE_LENGTH, 8, 4},
    {IOCTL_PF_GET_ADAPTER_MODE, sizeof(AdapterModeRecord), sizeof(AdapterModeRecord)},
    {IOCTL_PF_SET_FILTER_TABLE, FilterTableSize(1), 0},
    {IOCTL_PF_RESET_FILTER_TABLE, 0, 0},
    {IOCTL_PF_GET_FILTER_COUNT, 0, 4},
    {IOCTL_PF_GET_FILTER_TABLE, 0, 0},
    {IOCTL_PF_GET_FILTER_TABLE_RESET_STATS, 0, 0},
    {IOCTL_PF_GET_WAN_LINKS, 8, sizeof(WanLinkList)},
    {IOCTL_PF_SEND_BATCH_TO_ADAPTER, PacketBatchRequestSize(1), 0},
    {IOCTL_PF_SEND_BATCH_TO_PROTOCOLS, PacketBatchRequestSize(1), 0},
    {IOCTL_PF_READ_BATCH, PacketBatchRequestSize(1), 0},  // and the output at least the input
    {IOCTL_PF_SET_HW_FILTER_EVENT, sizeof(AdapterEventRecord), 0},
    {IOCTL_PF_READ_BATCH_ANY_ADAPTER, sizeof(AnyAdapterBatchRequest), sizeof(AnyAdapterBatchRequest)},
    {IOCTL_PF_SEND_ANY_TO_ADAPTER, sizeof(AnyAdapterBatchRequest), sizeof(AnyAdapterBatchRequest)},
    {IOCTL_PF_SEND_ANY_TO_PROTOCOLS, sizeof(AnyAdapterBatchRequest), sizeof(AnyAdapterBatchRequest)},
    {IOCTL_PF_GET_POOL_SIZE, 0, 4},
    {IOCTL_PF_ADD_FILTER_FRONT, sizeof(FilterRule), 0},
    {IOCTL_PF_ADD_FILTER_BACK, sizeof(FilterRule), 0},
    {IOCTL_PF_DELETE_FILTER, 4, 0},
    {IOCTL_PF_INSERT_FILTER, sizeof(FilterInsertRecord), 0},
    {IOCTL_PF_SET_FLOW_CACHE, 4, 0},
    {IOCTL_PF_SET_FRAGMENT_TRACKING, 4, 0},
};

const TCodeLengths* FindCode(uint32_t code) {
  for (const auto& c : CODE_LENGTHS)
    if (c.Code == code) return &c;
  return nullptr;
}

template <class T>
T ReadAt(const uint8_t* buffer, size_t offset) {
  T v;
  std::memcpy(&v, buffer + offset, sizeof v);
  return v;
}

template <class T>
void WriteAt(uint8_t* buffer, size_t offset, T v) {
  std::memcpy(buffer + offset, &v, sizeof v);
}

// Holds the reference that LookupAdapter took.
class TAdapterRef {
 public:
  explicit TAdapterRef(uint64_t handle) : FAdapter(LookupAdapter(handle)) {}
  ~TAdapterRef() {
    if (FAdapter) ReleaseAdapter(FAdapter);
  }
  TAdapterRef(const TAdapterRef&) = delete;
  TAdapterRef& operator=(const TAdapterRef&) = delete;
  AdapterContext* operator->() const { return FAdapter; }
  AdapterContext* Get() const { return FAdapter; }
  explicit operator bool() const { return FAdapter != nullptr; }

 private:
  AdapterContext* FAdapter;
};

// Copies a queued record to the caller's buffer. The list links are the driver's own
// pointers and carry no information for the caller, so they are not handed out.
bool WriteRecordToCaller(IO_CALLER* caller, uint64_t address, INTERMEDIATE_BUFFER* b, uint64_t linkValue) {
  if (!caller->Probe(address, sizeof(INTERMEDIATE_BUFFER), true)) return false;
  LIST_LINK saved = b->Link;
  b->Link.Flink = static_cast<uintptr_t>(linkValue);
  b->Link.Blink = 0;
  bool ok = caller->Write(address, b, INTERMEDIATE_HEADER_SIZE + std::min(b->Length, MAX_ETHER_FRAME));
  b->Link = saved;
  return ok;
}

NTSTATUS ReadPacket(IRP* irp, uint32_t* reply) {
  uint8_t* buffer = irp->SystemBuffer;
  TAdapterRef a(ReadAt<uint64_t>(buffer, 0));
  if (!a) return NDIS_STATUS_ADAPTER_NOT_FOUND;
  if (NTSTATUS held = HoldUserChannel(a.Get(), irp->FileObject, false); held != STATUS_SUCCESS) return held;
  INTERMEDIATE_BUFFER* b = TakeQueuedRecord(a.Get());
  if (!b) return STATUS_UNSUCCESSFUL;
  bool ok = WriteRecordToCaller(irp->Caller, ReadAt<uint64_t>(buffer, 8), b, 0);
  ReleaseCounted(b);  // on a fault the frame is lost
  if (!ok) return STATUS_UNSUCCESSFUL;
  *reply = sizeof(PacketRequest);
  return STATUS_SUCCESS;
}

NTSTATUS ReadBatch(IRP* irp, uint32_t* reply) {
  if (irp->OutputBufferLength < irp->InputBufferLength) return STATUS_UNSUCCESSFUL;
  uint8_t* buffer = irp->SystemBuffer;
  TAdapterRef a(ReadAt<uint64_t>(buffer, 0));
  if (!a) return NDIS_STATUS_ADAPTER_NOT_FOUND;
  if (NTSTATUS held = HoldUserChannel(a.Get(), irp->FileObject, false); held != STATUS_SUCCESS) return held;
  uint32_t requested = ReadAt<uint32_t>(buffer, 8);
  uint32_t present = (irp->InputBufferLength - PacketBatchRequestSize(0)) / 8;
  uint32_t n = std::min(requested, present);
  uint32_t done = 0;
  NTSTATUS status = STATUS_SUCCESS;
  WriteAt<uint32_t>(buffer, 12, 0);
  while (done < n) {
    INTERMEDIATE_BUFFER* b = TakeQueuedRecord(a.Get());
    if (!b) break;
    bool ok = WriteRecordToCaller(irp->Caller, ReadAt<uint64_t>(buffer, PacketBatchRequestSize(done)), b, 0);
    ReleaseCounted(b);
    if (!ok) {
      status = STATUS_UNSUCCESSFUL;
      break;
    }
    ++done;
  }
  WriteAt<uint32_t>(buffer, 12, done);
  if (!NT_SUCCESS(status) || done == 0) return STATUS_UNSUCCESSFUL;
  *reply = irp->InputBufferLength;
  return STATUS_SUCCESS;
}

NTSTATUS ReadBatchAnyAdapter(IRP* irp, uint32_t* reply) {
  uint8_t* buffer = irp->SystemBuffer;
  uint64_t array = ReadAt<uint64_t>(buffer, 0);
  uint32_t requested = ReadAt<uint32_t>(buffer, 8);
  uint32_t done = 0;
  NTSTATUS status = STATUS_SUCCESS;
  // The whole address array is probed first, so a count beyond it takes no frame.
  if (!irp->Caller->Probe(array, 8ull * requested, false)) return STATUS_UNSUCCESSFUL;
  AdapterContext* a = requested ? FirstAdapterWithFrames() : nullptr;
  while (a) {
    // The frames of an adapter that another handle holds are its client's.
    while (done < requested && !HeldByOther(a, irp->FileObject)) {
      uint64_t address;
      if (!irp->Caller->Probe(array + 8ull * done, 8, false) || !irp->Caller->Read(array + 8ull * done, &address, 8)) {
        status = STATUS_UNSUCCESSFUL;
        break;
      }
      INTERMEDIATE_BUFFER* b = TakeQueuedRecord(a);
      if (!b) break;
      bool ok = WriteRecordToCaller(irp->Caller, address, b, AdapterHandleOf(a));
      ReleaseCounted(b);
      if (!ok) {
        status = STATUS_UNSUCCESSFUL;
        break;
      }
      ++done;
    }
    AdapterContext* next = NT_SUCCESS(status) && done < requested ? NextAdapterWithFrames(a) : nullptr;
    ReleaseAdapter(a);
    a = next;
  }
  WriteAt<uint32_t>(buffer, 8, done);
  if (!NT_SUCCESS(status) || done == 0) return STATUS_UNSUCCESSFUL;
  *reply = sizeof(AnyAdapterBatchRequest);
  return STATUS_SUCCESS;
}

NTSTATUS SendOne(IRP* irp, bool up) {
  uint8_t* buffer = irp->SystemBuffer;
  TAdapterRef a(ReadAt<uint64_t>(buffer, 0));
  if (!a) return NDIS_STATUS_ADAPTER_NOT_FOUND;
  // The caller's record is copied once; every check and the frame use the copy.
  auto record = std::make_unique<INTERMEDIATE_BUFFER>();
  uint64_t address = ReadAt<uint64_t>(buffer, 8);
  if (!irp->Caller->Probe(address, sizeof(INTERMEDIATE_BUFFER), false) ||
      !irp->Caller->Read(address, record.get(), sizeof(INTERMEDIATE_BUFFER)))
    return STATUS_UNSUCCESSFUL;
  if (record->Length > MAX_ETHER_FRAME) return STATUS_UNSUCCESSFUL;
  // A frame refused here (the adapter left the running state, for example) is not re-injected.
  if (up)
    IndicateBuffer(a.Get(), record.get());
  else
    SendBuffer(a.Get(), record.get());
  return STATUS_SUCCESS;
}

NTSTATUS SendBatchRequest(IRP* irp, bool up) {
  uint8_t* buffer = irp->SystemBuffer;
  TAdapterRef a(ReadAt<uint64_t>(buffer, 0));
  if (!a) return NDIS_STATUS_ADAPTER_NOT_FOUND;
  uint32_t present = (irp->InputBufferLength - PacketBatchRequestSize(0)) / 8;
  uint32_t n = std::min(ReadAt<uint32_t>(buffer, 8), present);
  std::unique_ptr<uint64_t[]> addresses(new uint64_t[n ? n : 1]);
  std::memcpy(addresses.get(), buffer + PacketBatchRequestSize(0), 8ull * n);
  return SendBatch(a.Get(), irp->Caller, addresses.get(), n, up);
}

NTSTATUS SendAnyRequest(IRP* irp, bool up, uint32_t* reply) {
  uint8_t* buffer = irp->SystemBuffer;
  uint32_t done = 0;
  NTSTATUS status = SendAny(irp->Caller, ReadAt<uint64_t>(buffer, 0), ReadAt<uint32_t>(buffer, 8), &done, up);
  WriteAt<uint32_t>(buffer, 8, done);
  if (status != STATUS_SUCCESS) return status;
  *reply = sizeof(AnyAdapterBatchRequest);
  return STATUS_SUCCESS;
}

NTSTATUS AdapterEvent(IRP* irp, KEVENT* AdapterContext::*which) {
  uint8_t* buffer = irp->SystemBuffer;
  TAdapterRef a(ReadAt<uint64_t>(buffer, 0));
  if (!a) return NDIS_STATUS_NOT_RECOGNIZED;
  if (NTSTATUS held = HoldUserChannel(a.Get(), irp->FileObject, true); held != STATUS_SUCCESS) return held;
  return SetAdapterEvent(a.Get(), irp->Caller, ReadAt<uint64_t>(buffer, 8), which);
}

// The code switch: a status (0 = success) and the reply length.
NTSTATUS CodeSwitch(IRP* irp, uint32_t* reply) {
  const TCodeLengths* lengths = FindCode(irp->IoControlCode);
  if (!lengths) return NDIS_STATUS_NOT_RECOGNIZED;
  if (irp->InputBufferLength < lengths->Input || irp->OutputBufferLength < lengths->Output) return STATUS_UNSUCCESSFUL;
  uint8_t* buffer = irp->SystemBuffer;
  switch (irp->IoControlCode) {
    case IOCTL_PF_GET_VERSION:
      WriteAt<uint32_t>(buffer, 0, PF_DRIVER_VERSION);
      *reply = 4;
      return STATUS_SUCCESS;
    case IOCTL_PF_GET_ADAPTER_LIST:
      std::memset(buffer, 0, sizeof(AdapterListRecord));
      FillAdapterList(reinterpret_cast<AdapterListRecord*>(buffer));
      *reply = sizeof(AdapterListRecord);
      return STATUS_SUCCESS;
    case IOCTL_PF_SEND_TO_ADAPTER:
      return SendOne(irp, false);
    case IOCTL_PF_SEND_TO_PROTOCOLS:
      return SendOne(irp, true);
    case IOCTL_PF_READ_PACKET:
      return ReadPacket(irp, reply);
    case IOCTL_PF_SET_ADAPTER_MODE: {
      TAdapterRef a(ReadAt<uint64_t>(buffer, 0));
      if (!a) return NDIS_STATUS_ADAPTER_NOT_FOUND;
      if (NTSTATUS held = HoldUserChannel(a.Get(), irp->FileObject, true); held != STATUS_SUCCESS) return held;
      a->Mode.store(ReadAt<uint32_t>(buffer, 8));
      return STATUS_SUCCESS;
    }
    case IOCTL_PF_GET_ADAPTER_MODE: {
      TAdapterRef a(ReadAt<uint64_t>(buffer, 0));
      if (!a) return NDIS_STATUS_ADAPTER_NOT_FOUND;
      WriteAt<uint32_t>(buffer, 8, a->Mode.load());
      *reply = sizeof(AdapterModeRecord);
      return STATUS_SUCCESS;
    }
    case IOCTL_PF_FLUSH_ADAPTER_QUEUE: {
      TAdapterRef a(ReadAt<uint64_t>(buffer, 0));
      if (!a) return NDIS_STATUS_ADAPTER_NOT_FOUND;
      if (NTSTATUS held = HoldUserChannel(a.Get(), irp->FileObject, false); held != STATUS_SUCCESS) return held;
      FlushUserQueue(a.Get());
      return STATUS_SUCCESS;
    }
    case IOCTL_PF_GET_QUEUE_LENGTH: {
      TAdapterRef a(ReadAt<uint64_t>(buffer, 0));
      if (!a) return NDIS_STATUS_ADAPTER_NOT_FOUND;
      uint32_t length;
      {
        TSpinGuard q(a->UserQueueLock);
        length = a->QueueLength;
      }
      WriteAt<uint32_t>(buffer, 0, length);
      *reply = 4;
      return STATUS_SUCCESS;
    }
    case IOCTL_PF_SET_PACKET_EVENT:
      return AdapterEvent(irp, &AdapterContext::PacketEvent);
    case IOCTL_PF_SET_HW_FILTER_EVENT:
      return AdapterEvent(irp, &AdapterContext::HwFilterEvent);
    case IOCTL_PF_SET_WAN_EVENT:
      return SetDriverEvent(irp->Caller, ReadAt<uint64_t>(buffer, 0), &DRIVER_GLOBALS::WanEvent);
    case IOCTL_PF_SET_ADAPTER_LIST_EVENT:
      return SetDriverEvent(irp->Caller, ReadAt<uint64_t>(buffer, 0), &DRIVER_GLOBALS::AdapterListEvent);
    case IOCTL_PF_GET_WAN_LINKS: {
      TAdapterRef a(ReadAt<uint64_t>(buffer, 0));
      if (!a) return NDIS_STATUS_ADAPTER_NOT_FOUND;
      GetWanLinks(a.Get(), reinterpret_cast<WanLinkList*>(buffer));
      *reply = sizeof(WanLinkList);
      return STATUS_SUCCESS;
    }
    case IOCTL_PF_SEND_BATCH_TO_ADAPTER:
      return SendBatchRequest(irp, false);
    case IOCTL_PF_SEND_BATCH_TO_PROTOCOLS:
      return SendBatchRequest(irp, true);
    case IOCTL_PF_READ_BATCH:
      return ReadBatch(irp, reply);
    case IOCTL_PF_READ_BATCH_ANY_ADAPTER:
      return ReadBatchAnyAdapter(irp, reply);
    case IOCTL_PF_SEND_ANY_TO_ADAPTER:
      return SendAnyRequest(irp, false, reply);
    case IOCTL_PF_SEND_ANY_TO_PROTOCOLS:
      return SendAnyRequest(irp, true, reply);
    case IOCTL_PF_GET_POOL_SIZE:
      WriteAt<uint32_t>(buffer, 0, Globals.Pool.Count);
      *reply = 4;
      return STATUS_SUCCESS;
    default:
      return FilterTableControl(irp->IoControlCode, buffer, irp->InputBufferLength, irp->OutputBufferLength, reply);
  }
}

void Complete(IRP* irp, NTSTATUS status, uint64_t information) {
  irp->IoStatus.Status = status;
  irp->IoStatus.Information = information;
  IoCompleteRequest(irp);
}

NTSTATUS DispatchOid(IRP* irp) {
  uint8_t* buffer = irp->SystemBuffer;
  uint32_t length = irp->InputBufferLength;
  if (!buffer || length <= ADAPTER_OID_HEADER_SIZE || irp->OutputBufferLength != length) {
    Complete(irp, STATUS_INVALID_PARAMETER, 0);
    return STATUS_INVALID_PARAMETER;
  }
  AdapterContext* a = LookupAdapter(ReadAt<uint64_t>(buffer, 0));
  uint64_t dataLength = ReadAt<uint32_t>(buffer, 12);
  if (!a || dataLength + ADAPTER_OID_HEADER_SIZE > length) {
    if (a) ReleaseAdapter(a);
    Complete(irp, STATUS_INVALID_PARAMETER, 0);
    return STATUS_INVALID_PARAMETER;
  }
  IoMarkIrpPending(irp);
  bool set = irp->IoControlCode == IOCTL_PF_OID_SET;
  NDIS_STATUS status =
      IssueInternalOid(a, irp, set ? NdisRequestSetInformation : NdisRequestQueryInformation,
                       ReadAt<uint32_t>(buffer, 8), buffer + ADAPTER_OID_HEADER_SIZE, uint32_t(dataLength), 0);
  ReleaseAdapter(a);
  if (status != NDIS_STATUS_PENDING) Complete(irp, status, status == NDIS_STATUS_SUCCESS ? length : 0);
  return STATUS_PENDING;
}

}  // namespace

NTSTATUS DispatchCreateClose(DEVICE_OBJECT*, IRP* irp) {
  {
    // A close's count and the reset it leads to are one step against a create: a handle
    // opened meanwhile never has its mode, events or rules wiped after it set them.
    TSpinGuard g(Globals.HandleLock);
    if (irp->MajorFunction == IRP_MJ_CREATE) Globals.OpenHandles.fetch_add(1);
    if (irp->MajorFunction == IRP_MJ_CLOSE) {
      ReleaseSharedSections(irp->FileObject);
      ResetHeldChannels(irp->FileObject);
      Globals.OpenHandles.fetch_sub(1);
    }
    if (Globals.OpenHandles.load() == 0) {
      ResetAllUserChannels();
      ResetFilterTable();
    }
  }
  Complete(irp, STATUS_SUCCESS, 0);
  return STATUS_SUCCESS;
}

NTSTATUS DispatchDeviceControl(DEVICE_OBJECT*, IRP* irp) {
  if (!irp->FileObject) {
    Complete(irp, STATUS_UNSUCCESSFUL, 0);
    return STATUS_UNSUCCESSFUL;
  }
  uint32_t code = irp->IoControlCode;
  if (code == IOCTL_PF_OID_SET || code == IOCTL_PF_OID_QUERY) return DispatchOid(irp);
  if (code == IOCTL_PF_INIT_SHARED_SECTION || code == IOCTL_PF_ADD_SHARED_SECTION) {
    NTSTATUS status = code == IOCTL_PF_INIT_SHARED_SECTION ? InitSharedSection(irp) : AddSharedSection(irp);
    Complete(irp, status, 0);
    return status;
  }
  uint32_t reply = 0;
  NTSTATUS status = CodeSwitch(irp, &reply);
  if (status != STATUS_SUCCESS) {
    // Every failure alike, a channel held by another handle too (the event log tells that).
    Complete(irp, STATUS_INVALID_PARAMETER, 0);
    return STATUS_INVALID_PARAMETER;
  }
  Complete(irp, STATUS_SUCCESS, reply);
  return STATUS_SUCCESS;
}
