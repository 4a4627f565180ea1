// The packet-buffer pool with its counted share and reserve, frame lists built from packet
// records, re-injection of one frame, of batches and across adapters, and the completion of
// the driver's own frame lists.
#include <algorithm>
#include <cstring>
#include <memory>

#include "Driver.h"

namespace {
bool IsRawIp(uint32_t medium) { return medium == NDIS_MEDIUM_WIRELESS_WAN || medium == NDIS_MEDIUM_IP; }

void InitRecord(INTERMEDIATE_BUFFER* b) {
  std::memset(b, 0, INTERMEDIATE_HEADER_SIZE);
  b->FilterIndex = FILTER_INDEX_NONE;
}
}  // namespace

NTSTATUS CreatePool() {
  PacketBufferPool& p = Globals.Pool;
  p.Count = PACKET_POOL_BASE * (Globals.PoolSize ? std::min<uint32_t>(Globals.PoolSize, 10) : 1);
  p.Taken = 0;
  InitializeListHead(&p.Free);
  TSpinGuard g(p.Lock);
  for (uint32_t i = 0; i < p.Count; ++i) {
    auto* b = static_cast<INTERMEDIATE_BUFFER*>(ExAllocatePoolZero(sizeof(INTERMEDIATE_BUFFER), TAG_OVRD));
    if (!b) {
      while (!IsListEmpty(&p.Free)) ExFreePoolWithTag(RecordOf(RemoveHeadList(&p.Free)), TAG_OVRD);
      return STATUS_UNSUCCESSFUL;
    }
    InsertTailList(&p.Free, RecordLink(b));
  }
  p.Created = true;
  return STATUS_SUCCESS;
}

void FreePool() {
  PacketBufferPool& p = Globals.Pool;
  if (!p.Created) return;
  TSpinGuard g(p.Lock);
  while (!IsListEmpty(&p.Free)) ExFreePoolWithTag(RecordOf(RemoveHeadList(&p.Free)), TAG_OVRD);
  p.Created = false;
}

INTERMEDIATE_BUFFER* AllocCounted() {
  PacketBufferPool& p = Globals.Pool;
  INTERMEDIATE_BUFFER* b = nullptr;
  {
    TSpinGuard g(p.Lock);
    if (p.Count - p.Taken >= p.Count / 10 && !IsListEmpty(&p.Free)) {
      b = RecordOf(RemoveHeadList(&p.Free));
      ++p.Taken;
    }
  }
  if (b) InitRecord(b);
  return b;
}

uint32_t CountedRecordsFree() {
  PacketBufferPool& p = Globals.Pool;
  TSpinGuard g(p.Lock);
  const uint32_t limit = p.Count - p.Count / 10 + 1;  // the counted share
  return p.Taken < limit ? limit - p.Taken : 0;
}

INTERMEDIATE_BUFFER* AllocReserve() {
  PacketBufferPool& p = Globals.Pool;
  INTERMEDIATE_BUFFER* b = nullptr;
  {
    TSpinGuard g(p.Lock);
    if (!IsListEmpty(&p.Free)) b = RecordOf(RemoveHeadList(&p.Free));
  }
  if (b) InitRecord(b);
  return b;
}

void ReleaseCounted(INTERMEDIATE_BUFFER* b) {
  PacketBufferPool& p = Globals.Pool;
  TSpinGuard g(p.Lock);
  InsertTailList(&p.Free, RecordLink(b));
  --p.Taken;
}

void ReleaseReserve(INTERMEDIATE_BUFFER* b) {
  PacketBufferPool& p = Globals.Pool;
  TSpinGuard g(p.Lock);
  InsertTailList(&p.Free, RecordLink(b));
}

void ReleaseBuffer(INTERMEDIATE_BUFFER* b) {
  if (b->FromReserve)
    ReleaseReserve(b);
  else
    ReleaseCounted(b);
}

NET_BUFFER_LIST* BuildNblFromBuffer(const INTERMEDIATE_BUFFER* b, AdapterContext* a) {
  uint32_t length = std::min(b->Length, MAX_ETHER_FRAME);
  const uint8_t* frame = b->Frame;
  bool raw = IsRawIp(a->Medium);
  if (raw) {
    if (length < ETHER_HEADER_SIZE + 1) return nullptr;
    frame += ETHER_HEADER_SIZE;
    length -= ETHER_HEADER_SIZE;
  }
  NET_BUFFER_LIST* nbl = NdisAllocateNetBufferList(Globals.NblPool);
  if (!nbl) return nullptr;
  NET_BUFFER* nb = nbl->FirstNetBuffer;
  nb->CurrentMdlOffset = 0;
  nb->DataOffset = 0;
  nb->DataLength = length;
  nbl->SourceHandle = a->FilterHandle;
  uint8_t* data = MmGetSystemAddressForMdlSafe(nb->MdlChain);
  if (!data) {
    NdisFreeNetBufferList(nbl);
    return nullptr;
  }
  std::memcpy(data, frame, length);
  nb->MdlChain->ByteCount = length;
  if (raw) {
    uint16_t type;
    std::memcpy(&type, b->Frame + 12, 2);  // network order, as stored
    nbl->NetBufferListFrameType = type;
    if (b->Frame[12] == 0x08 && b->Frame[13] == 0x00) nbl->NblFlags |= NDIS_NBL_FLAGS_IS_IPV4;
    if (b->Frame[12] == 0x86 && b->Frame[13] == 0xDD) nbl->NblFlags |= NDIS_NBL_FLAGS_IS_IPV6;
  }
  return nbl;
}

namespace {
void FreeDriverNbl(NET_BUFFER_LIST* nbl) {
  nbl->FirstNetBuffer->MdlChain->ByteCount = MAX_ETHER_FRAME;
  NdisFreeNetBufferList(nbl);
}

bool IsDriverNbl(const NET_BUFFER_LIST* nbl) { return Globals.NblPool && nbl->NdisPoolHandle == Globals.NblPool; }

// A chain of frame lists built for one adapter.
struct TChain {
  NET_BUFFER_LIST* Head = nullptr;
  NET_BUFFER_LIST* Tail = nullptr;
  uint32_t Count = 0;
  void Append(NET_BUFFER_LIST* nbl) {
    nbl->Next = nullptr;
    (Tail ? Tail->Next : Head) = nbl;
    Tail = nbl;
    ++Count;
  }
  // Frees lists built but not handed to NDIS.
  void Free() {
    while (Head) {
      NET_BUFFER_LIST* next = Head->Next;
      FreeDriverNbl(Head);
      Head = next;
    }
    Tail = nullptr;
    Count = 0;
  }
};

// Builds the list of one caller record for the adapter; none when it is refused.
NET_BUFFER_LIST* BuildReinjected(AdapterContext* a, const INTERMEDIATE_BUFFER* b, bool up) {
  // An empty frame is refused in both directions: there is nothing to hand on.
  if (b->Length == 0 || b->Length > MAX_ETHER_FRAME) return nullptr;
  NET_BUFFER_LIST* nbl = BuildNblFromBuffer(b, a);
  if (!nbl) return nullptr;
  if (up) nbl->Status = NDIS_STATUS_SUCCESS;
  nbl->Ieee8021QNetBufferListInfo = b->Ieee8021QInfo;
  return nbl;
}

void HandChain(AdapterContext* a, TChain& chain, bool up) {
  if (!chain.Head) return;
  if (up) {
    a->OutstandingIndications.fetch_add(int32_t(chain.Count));
    NdisFIndicateReceiveNetBufferLists(a->FilterHandle, chain.Head, 0, chain.Count, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
  } else {
    a->OutstandingSends.fetch_add(int32_t(chain.Count));
    NdisFSendNetBufferLists(a->FilterHandle, chain.Head, 0, 0);
  }
  chain = TChain();
}

NDIS_STATUS ReinjectOne(AdapterContext* a, const INTERMEDIATE_BUFFER* b, bool up) {
  if (a->State.load() != ADAPTER_STATE_RUNNING) return NDIS_STATUS_NOT_ACCEPTED;
  NET_BUFFER_LIST* nbl = BuildReinjected(a, b, up);
  if (!nbl) return NDIS_STATUS_BUFFER_OVERFLOW;
  TChain chain;
  chain.Append(nbl);
  HandChain(a, chain, up);
  return NDIS_STATUS_SUCCESS;
}

// Reads one caller record into the driver's copy: its fixed part, then the frame bytes it
// says it holds (the length is taken once, from the driver's copy).
bool ReadCallerRecord(IO_CALLER* caller, uint64_t address, INTERMEDIATE_BUFFER* to) {
  if (!caller->Probe(address, sizeof(INTERMEDIATE_BUFFER), false) ||
      !caller->Read(address, to, INTERMEDIATE_HEADER_SIZE))
    return false;
  return caller->Read(address + INTERMEDIATE_HEADER_SIZE, to->Frame, std::min(to->Length, MAX_ETHER_FRAME));
}
}  // namespace

NDIS_STATUS IndicateBuffer(AdapterContext* a, const INTERMEDIATE_BUFFER* b) { return ReinjectOne(a, b, true); }

NDIS_STATUS SendBuffer(AdapterContext* a, const INTERMEDIATE_BUFFER* b) { return ReinjectOne(a, b, false); }

NTSTATUS SendBatch(AdapterContext* a, IO_CALLER* caller, const uint64_t* addresses, uint32_t count, bool up) {
  if (a->State.load() != ADAPTER_STATE_RUNNING) return NDIS_STATUS_NOT_ACCEPTED;
  NTSTATUS result = STATUS_SUCCESS;
  INTERMEDIATE_BUFFER record;  // the driver's copy of each caller record in turn
  TChain chain;
  for (uint32_t i = 0; i < count; ++i) {
    if (!ReadCallerRecord(caller, addresses[i], &record)) {
      chain.Free();
      return STATUS_UNSUCCESSFUL;
    }
    if (NET_BUFFER_LIST* nbl = BuildReinjected(a, &record, up))
      chain.Append(nbl);
    else
      result = NDIS_STATUS_BUFFER_OVERFLOW;
  }
  HandChain(a, chain, up);
  return result;
}

NTSTATUS SendAny(IO_CALLER* caller, uint64_t array, uint32_t count, uint32_t* done, bool up) {
  constexpr uint32_t MAX_ADAPTERS = 32;
  struct TSeen {
    uint64_t Handle;
    AdapterContext* Adapter;
    TChain Chain;
  } seen[MAX_ADAPTERS];
  uint32_t seenCount = 0;
  NTSTATUS result = STATUS_SUCCESS;
  *done = 0;
  INTERMEDIATE_BUFFER record;
  bool fault = false;
  for (uint32_t i = 0; i < count && !fault; ++i) {
    uint64_t address;
    if (!caller->Probe(array + 8ull * i, 8, false) || !caller->Read(array + 8ull * i, &address, 8) ||
        !ReadCallerRecord(caller, address, &record)) {
      fault = true;
      break;
    }
    uint64_t handle = record.Link.Flink;
    TSeen* entry = nullptr;
    for (uint32_t k = 0; k < seenCount; ++k)
      if (seen[k].Handle == handle) entry = &seen[k];
    if (!entry) {
      AdapterContext* a = LookupAdapter(handle);
      if (!a) continue;
      if (seenCount == MAX_ADAPTERS) {
        // Frames for further adapters are refused, not lost silently.
        ReleaseAdapter(a);
        result = NDIS_STATUS_NOT_ACCEPTED;
        continue;
      }
      entry = &seen[seenCount++];
      entry->Handle = handle;
      entry->Adapter = a;
    }
    if (entry->Adapter->State.load() != ADAPTER_STATE_RUNNING) {
      result = NDIS_STATUS_NOT_ACCEPTED;
      continue;
    }
    if (NET_BUFFER_LIST* nbl = BuildReinjected(entry->Adapter, &record, up)) {
      entry->Chain.Append(nbl);
      ++*done;
    } else {
      result = NDIS_STATUS_BUFFER_OVERFLOW;
    }
  }
  for (uint32_t k = 0; k < seenCount; ++k) {
    if (fault)
      seen[k].Chain.Free();
    else
      HandChain(seen[k].Adapter, seen[k].Chain, up);
    ReleaseAdapter(seen[k].Adapter);
  }
  if (fault) {
    *done = 0;
    return STATUS_UNSUCCESSFUL;
  }
  return result;
}

void FilterSendNetBufferListsComplete(NDIS_HANDLE context, NET_BUFFER_LIST* nbl, uint32_t flags) {
  auto* a = static_cast<AdapterContext*>(context);
  while (nbl) {
    NET_BUFFER_LIST* next = nbl->Next;
    nbl->Next = nullptr;
    if (IsDriverNbl(nbl) && nbl->SourceHandle == a->FilterHandle) {
      FreeDriverNbl(nbl);
      a->OutstandingSends.fetch_sub(1);
    } else {
      NdisFSendNetBufferListsComplete(a->FilterHandle, nbl, flags);
    }
    nbl = next;
  }
}

void FilterReturnNetBufferLists(NDIS_HANDLE context, NET_BUFFER_LIST* nbl, uint32_t flags) {
  auto* a = static_cast<AdapterContext*>(context);
  while (nbl) {
    NET_BUFFER_LIST* next = nbl->Next;
    nbl->Next = nullptr;
    if (IsDriverNbl(nbl)) {
      FreeDriverNbl(nbl);
      a->OutstandingIndications.fetch_sub(1);
    } else {
      NdisFReturnNetBufferLists(a->FilterHandle, nbl, flags);
    }
    nbl = next;
  }
}
