// Adapter requests passed through and issued by the driver, status indications with the WAN
// links they report, offload reports, the events of user mode and the driver's clock.
#include <algorithm>
#include <cstring>

#include "Driver.h"

namespace {

// All internal requests share this id, so a single cancel call addresses every one of them.
constexpr uintptr_t INTERNAL_REQUEST_ID = 0x52544C46;  // "FLTR" in memory order

// Only queries and sets are refused; a method request with the same OID passes. FilterOidRequest
// answers a refused one itself and the adapter never sees it.
bool IsRefusedOid(const NDIS_OID_REQUEST* r) {
  if (r->RequestType != NdisRequestQueryInformation && r->RequestType != NdisRequestSetInformation) return false;
  NDIS_OID oid = r->DATA.Oid;
  return oid == OID_OFFLOAD_ENCAPSULATION || (oid >= 0xFC01020B && oid <= 0xFC01020F) || oid == 0xFC030201;
}

// Keeps a request that was not passed down from reporting stale byte counts. Types above
// NdisRequestMethod are left alone, as in CopyCounts.
void ClearCounts(NDIS_OID_REQUEST* r) {
  if (r->RequestType == NdisRequestMethod) {
    r->DATA.BytesWritten = r->DATA.BytesRead = r->DATA.BytesNeeded = 0;
  } else if (r->RequestType < NdisRequestMethod) {
    r->DATA.BytesWritten = r->DATA.BytesRead = r->DATA.BytesNeeded = 0;
  }
}

// The clone works on the original's information buffer, so only the counts have to be carried
// back; a method request also returns its output length.
void CopyCounts(NDIS_OID_REQUEST* to, const NDIS_OID_REQUEST* from) {
  if (to->RequestType == NdisRequestMethod) {
    to->DATA.OutputBufferLength = from->DATA.OutputBufferLength;
    to->DATA.BytesWritten = from->DATA.BytesWritten;
    to->DATA.BytesRead = from->DATA.BytesRead;
    to->DATA.BytesNeeded = from->DATA.BytesNeeded;
  } else if (to->RequestType < NdisRequestMethod) {
    to->DATA.BytesWritten = from->DATA.BytesWritten;
    to->DATA.BytesRead = from->DATA.BytesRead;
    to->DATA.BytesNeeded = from->DATA.BytesNeeded;
  }
}

// A value less a decrement, 0 instead of wrapping when the decrement is larger.
uint32_t LessDecrement(uint32_t value) { return value > Globals.MTUDecrement ? value - Globals.MTUDecrement : 0; }

// Adjusts or records what a successful request answered.
void PostProcess(AdapterContext* a, NDIS_OID_REQUEST* r) {
  auto* buffer = static_cast<uint8_t*>(r->DATA.InformationBuffer);
  uint32_t length = r->DATA.InformationBufferLength;
  // Without a buffer there is no answer to adjust. The lengths tested below likewise leave an
  // answer too short for its value untouched.
  if (!buffer) return;
  if (r->RequestType == NdisRequestQueryInformation) {
    uint32_t value;
    switch (r->DATA.Oid) {
      case OID_GEN_MAXIMUM_FRAME_SIZE:
        if (length < 4) return;
        std::memcpy(&value, buffer, 4);
        value = std::min<uint32_t>(value, 1500);
        // The adapter context keeps the capped value before the decrement, while the requester
        // sees the reduced one: with a decrement of 50, an answer of 9000 stores 1500 and reports
        // 1450.
        a->Mtu = value;
        value = LessDecrement(value);
        std::memcpy(buffer, &value, 4);
        return;
      case OID_GEN_MAXIMUM_TOTAL_SIZE:
        if (length < 4) return;
        std::memcpy(&value, buffer, 4);
        // Capped first and reduced after, so the decrement always takes effect even when the
        // adapter reports more than a record holds.
        value = LessDecrement(std::min<uint32_t>(value, MAX_ETHER_FRAME));
        std::memcpy(buffer, &value, 4);
        return;
      case OID_802_3_CURRENT_ADDRESS:
        // ReceiveVerdict compares destination addresses with this copy to tell frames for other
        // hosts.
        if (length >= 6) std::memcpy(a->MacAddress, buffer, 6);
        return;
    }
  } else if (r->RequestType == NdisRequestSetInformation && r->DATA.Oid == OID_GEN_CURRENT_PACKET_FILTER) {
    // SetAdapterEvent swaps the event and drops its reference under the same lock, so the event
    // cannot go away between the test and the signal.
    TSpinGuard q(a->UserQueueLock);
    if (a->HwFilterEvent) KeSetEvent(a->HwFilterEvent);
  }
}

void FreeInternal(INTERNAL_REQUEST* block) { ExFreePoolWithTag(block, TAG_OVRD); }

// Completes an internal request: the control request it carries gets its status and reply.
void FinishInternal(AdapterContext* a, INTERNAL_REQUEST* block, NDIS_STATUS status) {
  {
    // Unlinked before anything else, so CancelInternalOids no longer counts a request that is
    // already finished.
    TSpinGuard g(a->InternalRequestLock);
    RemoveEntryList(&block->Link);
  }
  if (IRP* irp = block->Irp) {
    // The Length field of the reply has two meanings: the status code after a failure, otherwise
    // the bytes written by a query or read by any other type.
    uint32_t length = status != NDIS_STATUS_SUCCESS ? uint32_t(status)
                      : block->Request.RequestType == NdisRequestQueryInformation
                          ? block->Request.DATA.BytesWritten
                          : block->Request.DATA.BytesRead;
    std::memcpy(irp->SystemBuffer + offsetof(AdapterOidRequest, Length), &length, 4);
    irp->IoStatus.Status = status;
    // The whole input structure goes back to the caller, because the reply was written into the
    // same system buffer.
    irp->IoStatus.Information = irp->InputBufferLength;
    IoCompleteRequest(irp);
  }
  // Freed last, since the request type and counts above are read from the block.
  FreeInternal(block);
}

void ClearOffloadCapture(uint8_t* config, uint16_t revision, bool flagsWord);

}  // namespace

// Passes a clone down and lets FilterOidRequestComplete finish the original. Once a clone exists
// the result is always pending, even when the adapter answers at once; a refusal or failed clone
// is answered directly with zeroed counts.
NDIS_STATUS FilterOidRequest(NDIS_HANDLE context, NDIS_OID_REQUEST* request) {
  auto* a = static_cast<AdapterContext*>(context);
  NDIS_STATUS status = NDIS_STATUS_NOT_SUPPORTED;
  NDIS_OID_REQUEST* clone = nullptr;
  if (!IsRefusedOid(request)) status = NdisAllocateCloneOidRequest(a->FilterHandle, request, TAG_FTND, &clone);
  if (status != NDIS_STATUS_SUCCESS) {
    ClearCounts(request);
    return status;
  }
  // The completion finds the original through this field; in an internal request it is null, which
  // tells the two kinds apart.
  clone->SourceReserved[0] = request;
  // With the same id on the clone, a cancel call for the original's id reaches the request that is
  // really outstanding.
  clone->RequestId = request->RequestId;
  {
    // Recorded before the clone goes down, because the completion may run inside NdisFOidRequest
    // and must find the field already set to clear it.
    TSpinGuard g(a->PassThroughLock);
    a->PendingPassThrough = clone;
  }
  status = NdisFOidRequest(a->FilterHandle, clone);
  // An immediate answer takes the same path as a late one. When the status is pending, the clone
  // may already have been freed and must not be touched.
  if (status != NDIS_STATUS_PENDING) FilterOidRequestComplete(a, clone, status);
  return NDIS_STATUS_PENDING;
}

void FilterOidRequestComplete(NDIS_HANDLE context, NDIS_OID_REQUEST* request, NDIS_STATUS status) {
  auto* a = static_cast<AdapterContext*>(context);
  auto* original = static_cast<NDIS_OID_REQUEST*>(request->SourceReserved[0]);
  // Internal blocks come from zeroed pool and never set this field, so null means the request is
  // embedded in an INTERNAL_REQUEST.
  if (!original) {
    if (status == NDIS_STATUS_SUCCESS) PostProcess(a, request);
    FinishInternal(a, CONTAINING_RECORD(request, INTERNAL_REQUEST, Request), status);
    return;
  }
  {
    TSpinGuard g(a->PassThroughLock);
    // Cleared only if it still names this clone, so that a different pending request is not
    // forgotten.
    if (a->PendingPassThrough == request) a->PendingPassThrough = nullptr;
  }
  // Counts first, then the adjustment of the answer, then the clone is freed; completing the
  // original comes last because it hands the request back and it may not be touched afterwards.
  CopyCounts(original, request);
  if (status == NDIS_STATUS_SUCCESS) PostProcess(a, original);
  NdisFreeCloneOidRequest(a->FilterHandle, request);
  NdisFOidRequestComplete(a->FilterHandle, original, status);
}

void FilterCancelOidRequest(NDIS_HANDLE context, void* requestId) {
  auto* a = static_cast<AdapterContext*>(context);
  NdisAcquireSpinLock(&a->PassThroughLock);
  NDIS_OID_REQUEST* pending = a->PendingPassThrough;
  auto* original = pending ? static_cast<NDIS_OID_REQUEST*>(pending->SourceReserved[0]) : nullptr;
  // The original can be read here because its completion must take this lock to clear
  // PendingPassThrough before it gives the original back.
  if (original && original->RequestId == requestId) {
    // Released before the cancel call, as the request may complete within it and the completion
    // takes the same lock.
    NdisReleaseSpinLock(&a->PassThroughLock);
    NdisFCancelOidRequest(a->FilterHandle, requestId);
    return;
  }
  NdisReleaseSpinLock(&a->PassThroughLock);
}

// Sends a request of the driver's own, optionally on behalf of a control request. A pending one is
// finished by FilterOidRequestComplete; one answered at once is cleaned up here, with its status
// returned and the IRP not completed. The buffer must stay valid until the request is done.
NDIS_STATUS IssueInternalOid(AdapterContext* a, IRP* irp, NDIS_REQUEST_TYPE type, NDIS_OID oid, void* buffer,
                             uint32_t length, uint32_t outputLength) {
  auto* block = static_cast<INTERNAL_REQUEST*>(ExAllocatePoolZero(sizeof(INTERNAL_REQUEST), TAG_OVRD));
  if (!block) return STATUS_INVALID_PARAMETER;
  block->Internal = true;
  block->Irp = irp;
  NDIS_OID_REQUEST& r = block->Request;
  r.Header = {NDIS_OBJECT_TYPE_OID_REQUEST, 1, 236};
  r.RequestType = type;
  {
    // Listed before it is issued, because the completion may run inside the call and unlinks the
    // block unconditionally.
    TSpinGuard g(a->InternalRequestLock);
    InsertTailList(&a->InternalRequests, &block->Link);
  }
  // Marked before the request goes down, since the completion may finish the IRP before
  // NdisFOidRequest returns.
  if (irp) IoMarkIrpPending(irp);
  r.DATA.Oid = oid;
  r.DATA.InformationBuffer = buffer;
  r.DATA.InformationBufferLength = length;
  if (type == NdisRequestMethod) {
    r.DATA.OutputBufferLength = outputLength;
    r.DATA.MethodId = 0;
  }
  r.RequestId = reinterpret_cast<void*>(INTERNAL_REQUEST_ID);
  NDIS_STATUS status = NdisFOidRequest(a->FilterHandle, &r);
  // From here the block belongs to the completion and may already be freed.
  if (status == NDIS_STATUS_PENDING) return status;
  // A request answered at once is adjusted like one that completes later.
  if (status == NDIS_STATUS_SUCCESS) PostProcess(a, &r);
  {
    // No completion call follows an immediate answer, so the unlinking and freeing that
    // FinishInternal does otherwise happen here.
    TSpinGuard g(a->InternalRequestLock);
    RemoveEntryList(&block->Link);
  }
  FreeInternal(block);
  return status;
}

// Only asks for cancellation and does not wait; each block is still unlinked and freed by its own
// completion.
void CancelInternalOids(AdapterContext* a) {
  bool any;
  {
    TSpinGuard g(a->InternalRequestLock);
    any = !IsListEmpty(&a->InternalRequests);
  }
  // Cancelled outside the lock: the adapter may complete the requests within the call.
  if (any) NdisFCancelOidRequest(a->FilterHandle, reinterpret_cast<void*>(INTERNAL_REQUEST_ID));
}

void DisableOffloads(AdapterContext* a) {
  NDIS_OFFLOAD_PARAMETERS& p = a->OffloadParameters;
  // The type marks a prepared block: DisableOffloadsAtAttach and StopCoalescing set it, and
  // without it nothing is sent.
  if (p.Header.Type != NDIS_OBJECT_TYPE_DEFAULT) return;
  p.Header.Revision = 3;
  p.Header.Size = 26;
  p.Flags = 1;  // no registry update
  // The parameters live in the adapter context rather than on the stack because the request may
  // complete after this returns. Its status is not used.
  IssueInternalOid(a, nullptr, NdisRequestSetInformation, OID_TCP_OFFLOAD_PARAMETERS, &p, OFFLOAD_PARAMETERS_SIZE, 0);
}

namespace {
// Clears in an offload configuration what the protocols must not use, by its revision;
// 'block' (when given) gets the matching switch-off requests.
void ClearOffloads(NDIS_OFFLOAD* o, uint16_t revision, NDIS_OFFLOAD_PARAMETERS* block) {
  // Takes the field as a member pointer, so one helper serves all switches and does nothing when
  // only a report is being cleared. Fields never asked for stay zero, which NDIS reads as no
  // change.
  auto ask = [&](uint8_t NDIS_OFFLOAD_PARAMETERS::*field, uint8_t value) {
    if (block) block->*field = value;
  };
  // An offload in either direction clears both and asks for the IP, TCP and UDP checksums
  // together.
  if (o->IPv4Transmit.Encapsulation || o->IPv4Receive.Encapsulation) {
    o->IPv4Transmit = o->IPv4Receive = NDIS_CHECKSUM_PART{0, 0};
    ask(&NDIS_OFFLOAD_PARAMETERS::IPv4Checksum, 1);
    ask(&NDIS_OFFLOAD_PARAMETERS::TCPIPv4Checksum, 1);
    ask(&NDIS_OFFLOAD_PARAMETERS::UDPIPv4Checksum, 1);
  }
  if (o->IPv6Transmit.Encapsulation || o->IPv6Receive.Encapsulation) {
    o->IPv6Transmit = o->IPv6Receive = NDIS_CHECKSUM_PART{0, 0};
    ask(&NDIS_OFFLOAD_PARAMETERS::TCPIPv6Checksum, 1);
    ask(&NDIS_OFFLOAD_PARAMETERS::UDPIPv6Checksum, 1);
  }
  if (o->LsoV1.Encapsulation) {
    o->LsoV1.Encapsulation = 0;
    ask(&NDIS_OFFLOAD_PARAMETERS::LsoV1, 1);
  }
  if (o->LsoV2IPv4.Encapsulation) {
    o->LsoV2IPv4.Encapsulation = 0;
    ask(&NDIS_OFFLOAD_PARAMETERS::LsoV2IPv4, 1);
  }
  if (o->LsoV2IPv6.Encapsulation) {
    o->LsoV2IPv6.Encapsulation = 0;
    ask(&NDIS_OFFLOAD_PARAMETERS::LsoV2IPv6, 1);
  }
  if (o->IPsecV1.Encapsulation) {
    o->IPsecV1.Encapsulation = o->IPsecV1.AhEspCombined = o->IPsecV1.TransportTunnelCombined = 0;
    o->IPsecV1.IPv4Options = o->IPsecV1.Flags = 0;
    ask(&NDIS_OFFLOAD_PARAMETERS::IPsecV1, 1);
  }
  // Later revisions add fields at the end of the structure, so each is touched only when the
  // revision says it is there; a revision 1 report ends before these.
  if (revision >= 2 && (o->IPsecV2.Encapsulation || o->IPsecV2.Tunnel)) {
    std::memset(&o->IPsecV2, 0, sizeof o->IPsecV2);
    ask(&NDIS_OFFLOAD_PARAMETERS::IPsecV2, 1);
    ask(&NDIS_OFFLOAD_PARAMETERS::IPsecV2IPv4, 1);
  }
  if (revision >= 3) {
    if (o->Rsc.IPv4Enabled) ask(&NDIS_OFFLOAD_PARAMETERS::RscIPv4, 1);
    if (o->Rsc.IPv6Enabled) ask(&NDIS_OFFLOAD_PARAMETERS::RscIPv6, 1);
    // Both flags are cleared only after the two tests above have read them.
    if (o->Rsc.IPv4Enabled || o->Rsc.IPv6Enabled) o->Rsc.IPv4Enabled = o->Rsc.IPv6Enabled = 0;
    if (o->Gre.Bits || o->Gre.MaxHeaderSizeSupported) {
      o->Gre.Bits = o->Gre.MaxHeaderSizeSupported = 0;
      // This field uses 2 for off, unlike the others, which use 1.
      ask(&NDIS_OFFLOAD_PARAMETERS::EncapsulatedPacketTaskOffload, 2);
    }
  }
  if (revision >= 4) {
    std::memset(&o->Vxlan, 0, sizeof o->Vxlan);
    o->EncapsulationTypes = 0;
  }
}

// Cleans a copied report without asking the adapter for anything, hence the null block.
void ClearOffloadCapture(uint8_t* config, uint16_t revision, bool flagsWord) {
  auto* o = reinterpret_cast<NDIS_OFFLOAD*>(config);
  ClearOffloads(o, revision, nullptr);
  if (flagsWord) o->Flags = 0;
}
}  // namespace

// Clears the given configuration in place and, in the same pass, collects the switch-offs for what
// it had reported; the request then turns those off on the adapter. The configuration must not be
// null.
void DisableOffloadsAtAttach(AdapterContext* a, void* offloadConfiguration) {
  auto* o = static_cast<NDIS_OFFLOAD*>(offloadConfiguration);
  // Zeroed first, so no switch from an earlier use is sent again.
  std::memset(&a->OffloadParameters, 0, sizeof a->OffloadParameters);
  a->OffloadParameters.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  ClearOffloads(o, o->Header.Revision, &a->OffloadParameters);
  DisableOffloads(a);
}

void ReindicateOffloadConfig(AdapterContext* a) {
  // Runs at most once for an adapter, and only after FilterStatus has captured a report to repeat.
  if (!a->OffloadCaptured || a->OffloadReindicated) return;
  a->OffloadReindicated = true;
  NDIS_STATUS_INDICATION s{};
  s.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, 1, sizeof(NDIS_STATUS_INDICATION)};
  s.SourceHandle = a->FilterHandle;
  s.StatusCode = NDIS_STATUS_TASK_OFFLOAD_CURRENT_CONFIG;
  s.StatusBuffer = a->OffloadCapture;
  s.StatusBufferSize = std::min<uint32_t>(reinterpret_cast<NDIS_OFFLOAD*>(a->OffloadCapture)->Header.Size,
                                          OFFLOAD_CAPTURE_SIZE);
  NdisFIndicateStatus(a->FilterHandle, &s);
}

void SignalEvent(KEVENT* e) {
  if (e) KeSetEvent(e);
}

// The lock is held while signalling, so SetDriverEvent cannot drop the reference to the event in
// between.
void SignalDriverEvent(KEVENT* DRIVER_GLOBALS::*which) {
  TSpinGuard g(Globals.EventLock);
  SignalEvent(Globals.*which);
}

namespace {
void AddWanLink(AdapterContext* a, const NDIS_WAN_LINE_UP* up) {
  // Bytes 2 to 5 of the local address identify a link: 00 00 0A 00 00 05 and 20 41 0A 00 00 05
  // count as the same one.
  auto sameLink = [&](WAN_LINK_ENTRY* w) { return std::memcmp(w->Record.LocalAddress + 2, up->LocalAddress + 2, 4) == 0; };
  auto findLink = [&]() {
    for (LIST_ENTRY* e = a->WanLinks.Flink; e != &a->WanLinks; e = e->Flink)
      if (sameLink(CONTAINING_RECORD(e, WAN_LINK_ENTRY, Link))) return true;
    return false;
  };
  {
    // A first look saves the allocation for a known link. The lock is then dropped while the entry
    // is built, which is why the search is repeated before linking.
    TSpinGuard g(a->WanLock);
    if (findLink()) return;
  }
  auto* w = static_cast<WAN_LINK_ENTRY*>(ExAllocatePoolZero(sizeof(WAN_LINK_ENTRY), TAG_OVRD));
  if (!w) return;
  w->Record.LinkSpeed = up->LinkSpeed;
  w->Record.MaximumTotalSize = up->MaximumTotalSize;
  std::memcpy(w->Record.RemoteAddress, up->RemoteAddress, 6);
  std::memcpy(w->Record.LocalAddress, up->LocalAddress, 6);
  w->Record.ProtocolBufferLength = up->ProtocolBufferLength;
  // A longer protocol buffer is cut to the record's size; a shorter one leaves zeros behind it
  // from the zeroed pool.
  if (up->ProtocolBuffer)
    std::memcpy(w->Record.ProtocolBuffer, up->ProtocolBuffer,
                std::min(up->ProtocolBufferLength, WAN_LINK_PROTOCOL_BUFFER_SIZE));
  TSpinGuard g(a->WanLock);
  if (findLink()) {
    ExFreePoolWithTag(w, TAG_OVRD);  // another line-up of the same link came first
    return;
  }
  InsertTailList(&a->WanLinks, &w->Link);
}

// Matches both addresses in full, all six bytes each, and removes the first entry found. It is
// freed under the lock, so GetWanLinks cannot be copying it.
void RemoveWanLink(AdapterContext* a, const NDIS_WAN_LINE_DOWN* down) {
  TSpinGuard g(a->WanLock);
  for (LIST_ENTRY* e = a->WanLinks.Flink; e != &a->WanLinks; e = e->Flink) {
    auto* w = CONTAINING_RECORD(e, WAN_LINK_ENTRY, Link);
    if (std::memcmp(w->Record.RemoteAddress, down->RemoteAddress, 6) == 0 &&
        std::memcmp(w->Record.LocalAddress, down->LocalAddress, 6) == 0) {
      RemoveEntryList(e);
      ExFreePoolWithTag(w, TAG_OVRD);
      return;
    }
  }
}
}  // namespace

// Adjusts some indications before the protocols above see them and keeps the WAN and offload state
// they carry. A case that breaks is forwarded by the call at the end; one that returns has already
// forwarded its own, so each indication goes up once.
void FilterStatus(NDIS_HANDLE context, NDIS_STATUS_INDICATION* s) {
  auto* a = static_cast<AdapterContext*>(context);
  auto* buffer = static_cast<uint8_t*>(s->StatusBuffer);
  // A null buffer counts as size 0, so every size test below fails and the indication passes on
  // unchanged.
  uint32_t size = buffer ? s->StatusBufferSize : 0;
  switch (s->StatusCode) {
    case NDIS_STATUS_WAN_LINE_UP: {
      if (size < sizeof(NDIS_WAN_LINE_UP)) break;
      auto* up = reinterpret_cast<NDIS_WAN_LINE_UP*>(buffer);
      std::memcpy(a->WanRemoteAddress, up->RemoteAddress, 6);
      a->WanLinkSpeed = up->LinkSpeed;
      // Reduced in the indication itself, so the protocols above use the smaller size; AddWanLink
      // later records this reduced value too.
      up->MaximumTotalSize = LessDecrement(up->MaximumTotalSize);
      SignalDriverEvent(&DRIVER_GLOBALS::WanEvent);
      NdisFIndicateStatus(a->FilterHandle, s);
      // Read only after the indication has returned, so the stored address and the link entry hold
      // what the buffer contains at that point.
      std::memcpy(a->WanLocalAddress, up->LocalAddress, 6);
      AddWanLink(a, up);
      return;
    }
    case NDIS_STATUS_WAN_LINE_DOWN: {
      if (size < sizeof(NDIS_WAN_LINE_DOWN)) break;
      std::memset(a->WanRemoteAddress, 0, 6);
      std::memset(a->WanLocalAddress, 0, 6);
      // The link leaves the list before the event is set, so a woken reader no longer finds it.
      RemoveWanLink(a, reinterpret_cast<NDIS_WAN_LINE_DOWN*>(buffer));
      SignalDriverEvent(&DRIVER_GLOBALS::WanEvent);
      break;
    }
    case NDIS_STATUS_TASK_OFFLOAD_CURRENT_CONFIG:
    case NDIS_STATUS_TASK_OFFLOAD_HARDWARE_CAPABILITIES: {
      if (size < NDIS_SIZEOF_OFFLOAD_REVISION_1) break;
      auto* reported = reinterpret_cast<NDIS_OFFLOAD*>(buffer);
      // The copy never reads past the indication's buffer, whatever its header claims.
      uint32_t n = std::min<uint32_t>({uint32_t(reported->Header.Size), OFFLOAD_CAPTURE_SIZE, size});
      // A report shorter than the previous one must not leave old bytes behind it.
      std::memset(a->OffloadCapture, 0, OFFLOAD_CAPTURE_SIZE);
      std::memcpy(a->OffloadCapture, buffer, n);
      // The copy's header has to agree with the bytes really copied, as ReindicateOffloadConfig
      // takes its size from there.
      reinterpret_cast<NDIS_OFFLOAD*>(a->OffloadCapture)->Header.Size = uint16_t(n);
      ClearOffloadCapture(a->OffloadCapture, reported->Header.Revision, true);
      a->OffloadCaptured = true;
      // The protocols get the cleared copy; the reporter's own buffer is not modified.
      s->StatusBuffer = a->OffloadCapture;
      s->StatusBufferSize = n;
      break;
    }
    case NDIS_STATUS_OFFLOAD_ENCASPULATION_CHANGE:
      // A shorter report is forwarded as it came; 28 bytes cover both fields written here.
      if (size < 28) break;
      {
        uint32_t off = 2;  // the IPv4 and IPv6 enabled fields: set off
        std::memcpy(buffer + 4, &off, 4);
        std::memcpy(buffer + 16, &off, 4);
      }
      break;
    case NDIS_STATUS_TCP_CONNECTION_OFFLOAD_HARDWARE_CAPABILITIES:
      if (size < 28) break;
      {
        uint32_t zero = 0, bits;
        std::memcpy(buffer + 4, &zero, 4);
        std::memcpy(&bits, buffer + 8, 4);
        // Only the low eight bits are cleared and the rest is kept: 0x00000305 becomes 0x00000300.
        bits &= ~0xFFu;
        std::memcpy(buffer + 8, &bits, 4);
      }
      break;
    case NDIS_STATUS_WWAN_CONTEXT_STATE: {
      if (size < sizeof(NDIS_WWAN_CONTEXT_STATE)) break;
      NDIS_WWAN_CONTEXT_STATE state;
      // Worked on as a copy, since the fields are needed again after the indication has gone up.
      std::memcpy(&state, buffer, sizeof state);
      if (state.ActivationState == 1) {
        SignalDriverEvent(&DRIVER_GLOBALS::WanEvent);
        NdisFIndicateStatus(a->FilterHandle, s);
        if (state.Status == 0) {
          // The id fills bytes 2 to 5 of the local address and leaves the first two alone. The
          // event is set again because the first signal came before this value was stored.
          std::memcpy(a->WanLocalAddress + 2, &state.ConnectionId, 4);
          SignalDriverEvent(&DRIVER_GLOBALS::WanEvent);
        }
        return;
      }
      if (state.ActivationState == 3 && state.Status == 0) {
        std::memset(a->WanLocalAddress, 0, 6);
        SignalDriverEvent(&DRIVER_GLOBALS::WanEvent);
      }
      break;
    }
    default:
      break;
  }
  NdisFIndicateStatus(a->FilterHandle, s);
}

void FreeWanLinks(AdapterContext* a) {
  TSpinGuard g(a->WanLock);
  while (!IsListEmpty(&a->WanLinks))
    ExFreePoolWithTag(CONTAINING_RECORD(RemoveHeadList(&a->WanLinks), WAN_LINK_ENTRY, Link), TAG_OVRD);
}

// Copies the records out under the lock, so no entry can be freed midway. Links beyond
// WAN_LINK_MAX are left out, and unused slots are zero.
void GetWanLinks(AdapterContext* a, WanLinkList* out) {
  std::memset(out, 0, sizeof *out);
  TSpinGuard g(a->WanLock);
  uint32_t n = 0;
  for (LIST_ENTRY* e = a->WanLinks.Flink; e != &a->WanLinks && n < WAN_LINK_MAX; e = e->Flink)
    out->Links[n++] = CONTAINING_RECORD(e, WAN_LINK_ENTRY, Link)->Record;
  out->Count = n;
}

uint32_t SecondsSince1980() {
  constexpr int64_t SINCE_1601_TO_1980 = 119600064000000000LL;  // 100 ns units
  // Ten million units of 100 ns make a second, so one day of 864000000000 units gives 86400. The
  // unsigned 32-bit result lasts about 136 years, into 2116.
  return static_cast<uint32_t>((KeQuerySystemTime() - SINCE_1601_TO_1980) / 10000000);
}

// Replaces one of the adapter's events. A zero handle removes the old event, and so does a handle
// that cannot be referenced, whose error is returned.
NTSTATUS SetAdapterEvent(AdapterContext* a, IO_CALLER* caller, uint64_t handle, KEVENT* AdapterContext::*which) {
  KEVENT* event = nullptr;
  NTSTATUS status = handle ? caller->ReferenceEvent(handle, &event) : STATUS_SUCCESS;
  if (!NT_SUCCESS(status)) event = nullptr;
  // The handle is resolved before the lock is taken; the swap happens under it because
  // DeliverFrames and PostProcess signal these events while holding it.
  TSpinGuard q(a->UserQueueLock);
  ObDereferenceObject(a->*which);
  a->*which = event;
  return status;
}

// Works like SetAdapterEvent for the driver-wide events, under the lock that SignalDriverEvent
// holds.
NTSTATUS SetDriverEvent(IO_CALLER* caller, uint64_t handle, KEVENT* DRIVER_GLOBALS::*which) {
  KEVENT* event = nullptr;
  NTSTATUS status = handle ? caller->ReferenceEvent(handle, &event) : STATUS_SUCCESS;
  if (!NT_SUCCESS(status)) event = nullptr;
  TSpinGuard g(Globals.EventLock);
  ObDereferenceObject(Globals.*which);
  Globals.*which = event;
  return status;
}

void ReleaseDriverEvents() {
  TSpinGuard g(Globals.EventLock);
  ObDereferenceObject(Globals.AdapterListEvent);
  ObDereferenceObject(Globals.WanEvent);
  // Cleared under the same lock, so a later SignalDriverEvent finds null and does nothing.
  Globals.AdapterListEvent = Globals.WanEvent = nullptr;
}
