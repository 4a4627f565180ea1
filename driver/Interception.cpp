// The packet path: frames of the send and receive paths copied into packet records, a
// verdict per frame from the adapter mode, and delivery to the adapter's user queue.
#include <algorithm>
#include <cstring>

#include "Driver.h"

namespace {

bool IsRawIp(uint32_t medium) { return medium == NDIS_MEDIUM_WIRELESS_WAN || medium == NDIS_MEDIUM_IP; }

// Copies a net buffer into the record; false when it cannot be copied.
bool CopyNetBuffer(bool raw, NET_BUFFER* nb, INTERMEDIATE_BUFFER* b) {
  b->Length = 0;
  if (!nb->CurrentMdl || nb->DataLength == 0) return false;
  uint32_t written = 0;
  uint32_t room = MAX_ETHER_FRAME;
  if (raw) {
    std::memset(b->Frame, 0, ETHER_HEADER_SIZE);
    written = ETHER_HEADER_SIZE;
  }
  MDL* mdl = nb->CurrentMdl;
  uint32_t offset = nb->CurrentMdlOffset;
  if (offset >= mdl->ByteCount) return false;
  uint32_t left = nb->DataLength;
  while (left > 0 && written < room) {
    if (!mdl) return false;
    uint8_t* va = MmGetSystemAddressForMdlSafe(mdl);
    if (!va) return false;
    uint32_t n = std::min({room - written, mdl->ByteCount - offset, left});
    std::memcpy(b->Frame + written, va + offset, n);
    written += n;
    left -= n;
    mdl = mdl->Next;
    offset = 0;
  }
  b->Length = written;
  return true;
}

INTERMEDIATE_BUFFER* TakeRecord() {
  if (INTERMEDIATE_BUFFER* b = AllocCounted()) return b;
  INTERMEDIATE_BUFFER* b = AllocReserve();
  if (b) b->FromReserve = 1;
  return b;
}

void ReleaseList(LIST_ENTRY* list) {
  while (!IsListEmpty(list)) ReleaseBuffer(RecordOf(RemoveHeadList(list)));
}

// Takes and fills a record per net buffer; false when the pool ran dry (records released).
bool CopyList(AdapterContext* a, NET_BUFFER_LIST* nbl, uint32_t direction, LIST_ENTRY* records, bool checkSize) {
  bool raw = IsRawIp(a->Medium);
  for (NET_BUFFER* nb = nbl->FirstNetBuffer; nb; nb = nb->Next) {
    if (checkSize && nb->DataLength > MAX_ETHER_FRAME) {
      ReleaseList(records);
      a->OffloadParameters.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
      a->OffloadParameters.RscIPv4 = a->OffloadParameters.RscIPv6 = 1;
      DisableOffloads(a);
      return false;
    }
    INTERMEDIATE_BUFFER* b = TakeRecord();
    if (!b) {
      ReleaseList(records);
      return false;
    }
    if (!CopyNetBuffer(raw, nb, b)) {
      ReleaseBuffer(b);
      continue;
    }
    if (raw && b->Length > ETHER_HEADER_SIZE) std::memcpy(b->Frame + 12, &nbl->NetBufferListFrameType, 2);
    b->Ieee8021QInfo = static_cast<uint32_t>(nbl->Ieee8021QNetBufferListInfo);
    b->Direction = direction;
    InsertTailList(records, RecordLink(b));
  }
  return true;
}

uint32_t SendVerdict(AdapterContext* a, INTERMEDIATE_BUFFER* b) {
  uint32_t mode = a->Mode.load();
  uint32_t verdict = (mode & MODE_SEND_COPY) ? VERDICT_COPY : VERDICT_PASS;
  if (mode & (MODE_SEND_REDIRECT | MODE_SEND_COPY)) {
    uint32_t c = ClassifyPacket(a, b);
    if (c == VERDICT_PASS || c == VERDICT_DROP)
      verdict = c;
    else if (mode & MODE_SEND_REDIRECT)
      verdict = VERDICT_REDIRECT;
  }
  return verdict;
}

uint32_t ReceiveVerdict(AdapterContext* a, INTERMEDIATE_BUFFER* b) {
  uint32_t mode = a->Mode.load();
  b->Direction = PACKET_FLAG_ON_RECEIVE;
  if (mode & (MODE_RECV_REDIRECT | MODE_RECV_COPY)) {
    uint32_t c = ClassifyPacket(a, b);
    if (c == VERDICT_PASS || c == VERDICT_DROP) return c;
  }
  if (mode & MODE_RECV_REDIRECT) return VERDICT_REDIRECT;
  if ((mode & MODE_RECV_OTHER_HOSTS) && b->Length >= 6 && !(b->Frame[0] & 1) &&
      std::memcmp(b->Frame, a->MacAddress, 6) != 0)
    return VERDICT_REDIRECT_OTHER_HOST;
  if (mode & MODE_RECV_COPY) return VERDICT_COPY;
  return VERDICT_PASS;
}

// Sorts the records of one list: 1 when the list goes on as it came, 0 when it is consumed.
int Dispose(AdapterContext* a, LIST_ENTRY* records, bool up) {
  bool passAll = true;
  for (LIST_ENTRY* e = records->Flink; e != records; e = e->Flink) {
    uint32_t v = RecordOf(e)->Verdict;
    if (v != VERDICT_PASS && v != VERDICT_COPY) passAll = false;
  }
  LIST_ENTRY deliver;
  InitializeListHead(&deliver);
  while (!IsListEmpty(records)) {
    INTERMEDIATE_BUFFER* b = RecordOf(RemoveHeadList(records));
    uint32_t v = b->Verdict;
    bool toUser = v == VERDICT_REDIRECT || v == VERDICT_COPY || (up && v == VERDICT_REDIRECT_OTHER_HOST);
    bool reinject = !passAll && (v == VERDICT_PASS || v == VERDICT_COPY);
    if (reinject) up ? IndicateBuffer(a, b) : SendBuffer(a, b);
    if (toUser && !b->FromReserve)
      InsertTailList(&deliver, RecordLink(b));
    else
      ReleaseBuffer(b);
  }
  DeliverFrames(a, &deliver);
  return passAll ? 1 : 0;
}

int ProcessSendNbl(AdapterContext* a, NET_BUFFER_LIST* nbl) {
  if (a->Mode.load() == 0 || !nbl->FirstNetBuffer) return 1;
  LIST_ENTRY records;
  InitializeListHead(&records);
  if (!CopyList(a, nbl, PACKET_FLAG_ON_SEND, &records, false)) return 0;
  for (LIST_ENTRY* e = records.Flink; e != &records; e = e->Flink) RecordOf(e)->Verdict = SendVerdict(a, RecordOf(e));
  return Dispose(a, &records, false);
}

int ProcessReceiveNbl(AdapterContext* a, NET_BUFFER_LIST* nbl) {
  uint32_t mode = a->Mode.load();
  if (mode == 0) return 1;
  bool loopback = nbl->NblFlags & NDIS_NBL_FLAGS_IS_LOOPBACK_PACKET;
  if (loopback && !(mode & MODE_LOOPBACK)) return 1;
  if (!nbl->FirstNetBuffer) return 0;
  if (loopback && !IsRawIp(a->Medium) && (mode & MODE_DROP_UNICAST_LOOPBACK)) {
    NET_BUFFER* nb = nbl->FirstNetBuffer;
    MDL* mdl = nb->CurrentMdl;
    uint8_t* va = mdl ? MmGetSystemAddressForMdlSafe(mdl) : nullptr;
    // Without a readable destination address in the first descriptor the frame is kept.
    if (va && mdl->ByteCount >= nb->CurrentMdlOffset + ETHER_HEADER_SIZE &&
        (!(va[nb->CurrentMdlOffset] & 1) || a->Medium == NDIS_MEDIUM_WAN))
      return 0;
  }
  LIST_ENTRY records;
  InitializeListHead(&records);
  if (!CopyList(a, nbl, PACKET_FLAG_ON_RECEIVE, &records, true)) return 0;
  for (LIST_ENTRY* e = records.Flink; e != &records; e = e->Flink)
    RecordOf(e)->Verdict = ReceiveVerdict(a, RecordOf(e));
  return Dispose(a, &records, true);
}

}  // namespace

void FilterSendNetBufferLists(NDIS_HANDLE context, NET_BUFFER_LIST* nbl, NDIS_PORT_NUMBER port, uint32_t flags) {
  auto* a = static_cast<AdapterContext*>(context);
  uint32_t completeFlags = (flags & NDIS_SEND_FLAGS_DISPATCH_LEVEL) ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL : 0;
  if (a->State.load() != ADAPTER_STATE_RUNNING) {
    for (NET_BUFFER_LIST* l = nbl; l; l = l->Next) l->Status = NDIS_STATUS_PAUSED;
    NdisFSendNetBufferListsComplete(a->FilterHandle, nbl, completeFlags);
    return;
  }
  while (nbl) {
    NET_BUFFER_LIST* next = nbl->Next;
    nbl->Next = nullptr;
    if (ProcessSendNbl(a, nbl))
      NdisFSendNetBufferLists(a->FilterHandle, nbl, port, flags);
    else
      NdisFSendNetBufferListsComplete(a->FilterHandle, nbl, completeFlags);
    nbl = next;
  }
}

void FilterReceiveNetBufferLists(NDIS_HANDLE context, NET_BUFFER_LIST* nbl, NDIS_PORT_NUMBER port, uint32_t,
                                 uint32_t flags) {
  auto* a = static_cast<AdapterContext*>(context);
  bool resources = flags & NDIS_RECEIVE_FLAGS_RESOURCES;
  uint32_t returnFlags = (flags & NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL) ? NDIS_RETURN_FLAGS_DISPATCH_LEVEL : 0;
  if (a->State.load() != ADAPTER_STATE_RUNNING) {
    if (!resources) NdisFReturnNetBufferLists(a->FilterHandle, nbl, returnFlags);
    return;
  }
  if (resources) {
    for (NET_BUFFER_LIST* l = nbl; l; l = l->Next) {
      if (!ProcessReceiveNbl(a, l)) continue;
      NET_BUFFER_LIST* next = l->Next;
      l->Next = nullptr;
      NdisFIndicateReceiveNetBufferLists(a->FilterHandle, l, port, 1, flags);
      l->Next = next;
    }
    return;
  }
  NET_BUFFER_LIST* head = nullptr;
  NET_BUFFER_LIST* tail = nullptr;
  uint32_t count = 0;
  while (nbl) {
    NET_BUFFER_LIST* next = nbl->Next;
    nbl->Next = nullptr;
    if (ProcessReceiveNbl(a, nbl)) {
      (tail ? tail->Next : head) = nbl;
      tail = nbl;
      ++count;
    } else {
      NdisFReturnNetBufferLists(a->FilterHandle, nbl, returnFlags);
    }
    nbl = next;
  }
  if (head) NdisFIndicateReceiveNetBufferLists(a->FilterHandle, head, port, count, flags);
}

void DeliverFrames(AdapterContext* a, LIST_ENTRY* records) {
  if (IsListEmpty(records)) return;
  TSpinGuard q(a->UserQueueLock);
  while (!IsListEmpty(records)) {
    InsertTailList(&a->UserQueue, RemoveHeadList(records));
    ++a->QueueLength;
  }
  if (a->PacketEvent) KeSetEvent(a->PacketEvent);
}

INTERMEDIATE_BUFFER* TakeQueuedRecord(AdapterContext* a) {
  TSpinGuard q(a->UserQueueLock);
  if (IsListEmpty(&a->UserQueue)) return nullptr;
  --a->QueueLength;
  return RecordOf(RemoveHeadList(&a->UserQueue));
}

void FlushUserQueue(AdapterContext* a) {
  TSpinGuard q(a->UserQueueLock);
  while (!IsListEmpty(&a->UserQueue)) ReleaseCounted(RecordOf(RemoveHeadList(&a->UserQueue)));
  a->QueueLength = 0;
}
