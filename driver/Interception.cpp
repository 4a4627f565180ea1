// The packet path: frames of the send and receive paths copied into packet records, a
// verdict per frame from the adapter mode, and delivery to the adapter's user queue.
#include <algorithm>
#include <cstring>

#include "Driver.h"

namespace {

bool IsRawIp(uint32_t medium) { return medium == NDIS_MEDIUM_WIRELESS_WAN || medium == NDIS_MEDIUM_IP; }

// Copies up to 'room' bytes of a net buffer's data from its current descriptor and offset.
// The bytes copied; -1 when a descriptor cannot be mapped, the offset lies outside the
// first one, or the descriptors end before the data.
int64_t ReadNetBuffer(NET_BUFFER* nb, uint8_t* to, uint32_t room) {
  MDL* mdl = nb->CurrentMdl;
  uint32_t offset = nb->CurrentMdlOffset;
  if (!mdl || offset >= mdl->ByteCount) return -1;
  uint32_t left = nb->DataLength;
  uint32_t written = 0;
  while (left > 0 && written < room) {
    if (!mdl) return -1;
    uint8_t* va = MmGetSystemAddressForMdlSafe(mdl);
    if (!va) return -1;
    uint32_t n = std::min({room - written, mdl->ByteCount - offset, left});
    std::memcpy(to + written, va + offset, n);
    written += n;
    left -= n;
    mdl = mdl->Next;
    offset = 0;
  }
  return written;
}

// Copies a net buffer into the record, cut to what a record holds; false when it cannot be
// copied. On raw-IP media 14 zero bytes stand in front for the Ethernet header.
bool CopyNetBuffer(bool raw, NET_BUFFER* nb, INTERMEDIATE_BUFFER* b) {
  b->Length = 0;
  if (!nb->CurrentMdl || nb->DataLength == 0) return false;
  uint32_t header = raw ? ETHER_HEADER_SIZE : 0;
  std::memset(b->Frame, 0, header);
  int64_t n = ReadNetBuffer(nb, b->Frame + header, MAX_ETHER_FRAME - header);
  if (n < 0) return false;
  b->Length = header + uint32_t(n);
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

// A list dropped for want of packet records: every frame of it is counted.
void DropList(AdapterContext* a, NET_BUFFER_LIST* nbl, LIST_ENTRY* records) {
  ReleaseList(records);
  uint64_t frames = 0;
  for (NET_BUFFER* nb = nbl->FirstNetBuffer; nb; nb = nb->Next) ++frames;
  a->Dropped.fetch_add(frames, std::memory_order_relaxed);
}

enum class TCopied { Record, Skipped, NoRecord };

// Takes a record for one net buffer of the list and copies its frame: Record with *out set,
// Skipped when the frame cannot be copied (the record went back), NoRecord when the pool
// has none left.
TCopied CopyFrame(AdapterContext* a, NET_BUFFER_LIST* nbl, NET_BUFFER* nb, uint32_t direction,
                  INTERMEDIATE_BUFFER** out) {
  INTERMEDIATE_BUFFER* b = TakeRecord();
  if (!b) return TCopied::NoRecord;
  bool raw = IsRawIp(a->Medium);
  if (!CopyNetBuffer(raw, nb, b)) {
    ReleaseBuffer(b);
    return TCopied::Skipped;
  }
  if (raw && b->Length > ETHER_HEADER_SIZE) std::memcpy(b->Frame + 12, &nbl->NetBufferListFrameType, 2);
  b->Ieee8021QInfo = static_cast<uint32_t>(nbl->Ieee8021QNetBufferListInfo);
  b->Direction = direction;
  *out = b;
  return TCopied::Record;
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
    if (toUser && !b->FromReserve) {
      InsertTailList(&deliver, RecordLink(b));
    } else {
      if (toUser) a->Dropped.fetch_add(1, std::memory_order_relaxed);  // a reserve record is not queued
      ReleaseBuffer(b);
    }
  }
  DeliverFrames(a, &deliver);
  return passAll ? 1 : 0;
}

int ProcessSendNbl(AdapterContext* a, NET_BUFFER_LIST* nbl) {
  if (a->Mode.load() == 0 || !nbl->FirstNetBuffer) return 1;
  LIST_ENTRY records;
  InitializeListHead(&records);
  for (NET_BUFFER* nb = nbl->FirstNetBuffer; nb; nb = nb->Next) {
    INTERMEDIATE_BUFFER* b = nullptr;
    TCopied c = CopyFrame(a, nbl, nb, PACKET_FLAG_ON_SEND, &b);
    if (c == TCopied::NoRecord) {
      DropList(a, nbl, &records);
      return 0;
    }
    if (c == TCopied::Record) InsertTailList(&records, RecordLink(b));
  }
  for (LIST_ENTRY* e = records.Flink; e != &records; e = e->Flink) RecordOf(e)->Verdict = SendVerdict(a, RecordOf(e));
  return Dispose(a, &records, false);
}

// A looped-back frame that MODE_DROP_UNICAST_LOOPBACK drops: every one on a WAN medium, on
// other media one whose destination address is unicast. A frame whose destination address
// cannot be read is not dropped here; it is intercepted like any other.
bool DropLoopback(AdapterContext* a, NET_BUFFER* nb) {
  if (a->Medium == NDIS_MEDIUM_WAN) return true;
  uint8_t destination[6];
  return ReadNetBuffer(nb, destination, sizeof destination) == int64_t(sizeof destination) && !(destination[0] & 1);
}

// Receive segment coalescing off on the adapter, after a frame too long for a record.
void StopCoalescing(AdapterContext* a) {
  NDIS_OFFLOAD_PARAMETERS& p = a->OffloadParameters;
  p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  p.RscIPv4 = p.RscIPv6 = 1;  // disabled
  DisableOffloads(a);
}

int ProcessReceiveNbl(AdapterContext* a, NET_BUFFER_LIST* nbl) {
  uint32_t mode = a->Mode.load();
  if (mode == 0) return 1;
  bool loopback = nbl->NblFlags & NDIS_NBL_FLAGS_IS_LOOPBACK_PACKET;
  if (loopback && !(mode & MODE_LOOPBACK)) return 1;
  if (!nbl->FirstNetBuffer) return 0;
  bool raw = IsRawIp(a->Medium);
  if (loopback && !raw && (mode & MODE_DROP_UNICAST_LOOPBACK) && DropLoopback(a, nbl->FirstNetBuffer)) return 0;
  // A received frame is never cut: one longer than a record holds (1500 bytes of IP packet
  // on raw-IP media) drops the list.
  uint32_t longest = raw ? MAX_ETHER_FRAME - ETHER_HEADER_SIZE : MAX_ETHER_FRAME;
  LIST_ENTRY records;
  InitializeListHead(&records);
  for (NET_BUFFER* nb = nbl->FirstNetBuffer; nb; nb = nb->Next) {
    if (nb->DataLength > longest) {
      ReleaseList(&records);
      StopCoalescing(a);
      return 0;
    }
    INTERMEDIATE_BUFFER* b = nullptr;
    TCopied c = CopyFrame(a, nbl, nb, PACKET_FLAG_ON_RECEIVE, &b);
    if (c == TCopied::NoRecord) {
      DropList(a, nbl, &records);
      return 0;
    }
    if (c == TCopied::Skipped) continue;
    b->Verdict = ReceiveVerdict(a, b);
    InsertTailList(&records, RecordLink(b));
  }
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
  if (SharedSectionsOwned()) {
    // While a reader owns sections no frame goes to a user queue; those without room are lost.
    {
      TSpinGuard g(Globals.AdapterListLock);
      WriteToSections(a, records);
    }
    for (LIST_ENTRY* e = records->Flink; e != records; e = e->Flink) a->Dropped.fetch_add(1, std::memory_order_relaxed);
    ReleaseList(records);
    TSpinGuard q(a->UserQueueLock);
    if (a->PacketEvent) KeSetEvent(a->PacketEvent);
    return;
  }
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
