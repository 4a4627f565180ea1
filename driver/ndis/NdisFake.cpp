/*
 * Drives an attached filter module from both sides and records what it passes on. Frames become
 * net buffer lists that go into the module, and the edge overrides copy what comes out before they
 * complete, return or hold it. Lists built here end in FreeOwn, reached from the completion and
 * return overrides or right after a receive with the resources flag. FLock guards the records and
 * the held queues, while calls into the module are made outside it, so the filter may call back at
 * once. Attach must succeed before anything is injected, because the injecting methods hand
 * FModule on.
 */
#include "NdisFake.h"

#include "AdapterName.h"

#include <algorithm>
#include <cstring>

namespace {

NET_BUFFER* NewNetBuffer(const TFrame& frame) {
  auto* nb = new NET_BUFFER{};
  auto* mdl = new MDL{};
  // An empty frame still gets one byte of storage, while ByteCount and DataLength stay 0.
  mdl->MappedSystemVa = new uint8_t[frame.size() ? frame.size() : 1];
  if (!frame.empty()) std::memcpy(mdl->MappedSystemVa, frame.data(), frame.size());
  mdl->ByteCount = uint32_t(frame.size());
  nb->MdlChain = nb->CurrentMdl = mdl;
  nb->DataLength = uint32_t(frame.size());
  return nb;
}

// Walks from MdlChain rather than CurrentMdl, so descriptors in front of the current position are
// freed too. Each next pointer is read before its node is deleted.
void DeleteNetBuffers(NET_BUFFER* nb) {
  while (nb) {
    NET_BUFFER* next = nb->Next;
    for (MDL* m = nb->MdlChain; m;) {
      MDL* nextMdl = m->Next;
      delete[] m->MappedSystemVa;
      delete m;
      m = nextMdl;
    }
    delete nb;
    nb = next;
  }
}
}  // namespace

// Gathers DataLength bytes from CurrentMdl on; the offset counts in the first descriptor only.
// With DataLength 60, offset 14 and a first descriptor of 34 bytes, it takes 20 bytes there and
// the other 40 from the start of the next. If the chain ends early, the frame is shorter than
// DataLength.
TFrame FrameOf(NET_BUFFER* nb) {
  TFrame frame;
  uint32_t left = nb->DataLength;
  uint32_t offset = nb->CurrentMdlOffset;
  for (MDL* m = nb->CurrentMdl; m && left; m = m->Next, offset = 0) {
    uint32_t n = std::min(left, m->ByteCount - std::min(offset, m->ByteCount));
    frame.insert(frame.end(), m->MappedSystemVa + offset, m->MappedSystemVa + offset + n);
    left -= n;
  }
  return frame;
}

TFakeAdapter::TFakeAdapter(std::string name, uint32_t medium, std::vector<uint8_t> mac)
    : Name(std::move(name)), Medium(medium), Mac(std::move(mac)) {
  NET_BUFFER_LIST_POOL_PARAMETERS p{PoolTag("Fake"), 0, true};
  FPool = NdisAllocateNetBufferListPool(this, &p);
}

// A module that is still attached is detached first, because the lists it may hand back during
// that were allocated from the pool freed here.
TFakeAdapter::~TFakeAdapter() {
  if (FModule) Detach();
  NdisFreeNetBufferListPool(FPool);
}

bool TFakeAdapter::Attach(uint32_t restartMtu, NDIS_OFFLOAD* offload) {
  NDIS_FILTER_ATTACH_PARAMETERS p{};
  p.MiniportMediaType = Medium;
  p.FilterModuleGuidName = "{" + Name + "}-module";
  p.BaseMiniportInstanceName = Name;
  p.BaseMiniportName = AdapterInternalName(Name);
  p.BaseMiniportIfIndex = 1;
  // The copy stops at 32 bytes, however long the configured address is.
  std::memcpy(p.CurrentMacAddress, Mac.data(), std::min<size_t>(Mac.size(), 32));
  p.MacAddressLength = uint16_t(Mac.size());
  p.DefaultOffloadConfiguration = offload;
  // The attributes live in a member and are passed by address, so what they hold after the call
  // can be read from LastRestart. With an MTU of 0 the filter gets a null pointer instead.
  LastRestart = {restartMtu, 0};
  NDIS_FILTER_RESTART_PARAMETERS restart{restartMtu ? &LastRestart : nullptr};
  FModule = NdisAttachModule(this, &p, &restart);
  return FModule != nullptr;
}

void TFakeAdapter::Pause() { NdisPauseModule(FModule); }

void TFakeAdapter::Restart(uint32_t restartMtu) {
  LastRestart = {restartMtu, 0};
  NDIS_FILTER_RESTART_PARAMETERS restart{restartMtu ? &LastRestart : nullptr};
  NdisRestartModule(FModule, &restart);
}

// Clearing FModule makes Attached() false and keeps the destructor from detaching a second time.
void TFakeAdapter::Detach() {
  NdisDetachModule(FModule);
  FModule = nullptr;
}

// Builds one list from frames[first] up to, but not including, frames[first + count]; the caller
// keeps that range inside the vector. A count of 0 gives a list without net buffers.
NET_BUFFER_LIST* TFakeAdapter::BuildList(const std::vector<TFrame>& frames, size_t first, size_t count) {
  NET_BUFFER_LIST* nbl = NdisAllocateNetBufferList(FPool);
  // The pool's own buffer is not used: the fake's lists carry buffers of their own.
  nbl->FirstNetBuffer = nullptr;
  // Capture compares this owner with the fake to tell its own lists from those the filter made.
  nbl->Owner = this;
  NET_BUFFER** tail = &nbl->FirstNetBuffer;
  for (size_t i = first; i < first + count; ++i) {
    *tail = NewNetBuffer(frames[i]);
    tail = &(*tail)->Next;
  }
  // Runs once the buffers are linked, so the hook sees the complete list.
  if (Shape) Shape(nbl);
  return nbl;
}

// The net buffers come from new, not from the pool, so they are deleted before the list itself
// goes back.
void TFakeAdapter::FreeOwn(NET_BUFFER_LIST* nbl) {
  DeleteNetBuffers(nbl->FirstNetBuffer);
  NdisFreeNetBufferList(nbl);
}

namespace {
// Links the results of build(0) to build(lists - 1) in order through a pointer to the last link,
// so the first list needs no special case. Each result must be a single non-null list, since its
// Next becomes the place for the following one. Zero lists give a null chain.
template <class F>
NET_BUFFER_LIST* Chain(size_t lists, F build) {
  NET_BUFFER_LIST* head = nullptr;
  NET_BUFFER_LIST** tail = &head;
  for (size_t i = 0; i < lists; ++i) {
    *tail = build(i);
    tail = &(*tail)->Next;
  }
  return head;
}
}  // namespace

// Nothing is freed here: the lists come back through SendCompleteUp, perhaps before this call
// returns.
void TFakeAdapter::SendFromProtocols(const std::vector<TFrame>& frames, bool oneList, uint32_t flags) {
  NET_BUFFER_LIST* chain = oneList ? BuildList(frames, 0, frames.size())
                                   : Chain(frames.size(), [&](size_t i) { return BuildList(frames, i, 1); });
  NdisModuleSend(FModule, chain, 0, flags);
}

void TFakeAdapter::ReceiveFromNetwork(const std::vector<TFrame>& frames, bool oneList, uint32_t flags,
                                      uint32_t nblFlags) {
  size_t lists = oneList ? 1 : frames.size();
  NET_BUFFER_LIST* chain = Chain(lists, [&](size_t i) {
    NET_BUFFER_LIST* nbl = oneList ? BuildList(frames, 0, frames.size()) : BuildList(frames, i, 1);
    // Set after BuildList has run Shape, so this value replaces any NblFlags the hook chose.
    nbl->NblFlags = nblFlags;
    return nbl;
  });
  NdisModuleReceive(FModule, chain, 0, uint32_t(lists), flags);
  if (flags & NDIS_RECEIVE_FLAGS_RESOURCES) {
    // The lists stay the fake's own: the filter had them only for the call.
    while (chain) {
      NET_BUFFER_LIST* next = chain->Next;
      FreeOwn(chain);
      chain = next;
    }
  }
}

// Copies the chain's contents, so the record stays valid after the lists are freed. Frames is flat
// while the other vectors have one entry per list: two lists with 3 and 1 net buffers give 4
// frames and 2 flag entries. Count is left at 0 for IndicateUp to fill.
TFakeDelivery TFakeAdapter::Capture(NET_BUFFER_LIST* chain, uint32_t flags) {
  TFakeDelivery d;
  d.Flags = flags;
  for (NET_BUFFER_LIST* l = chain; l; l = l->Next) {
    for (NET_BUFFER* nb = l->FirstNetBuffer; nb; nb = nb->Next) d.Frames.push_back(FrameOf(nb));
    d.NblFlags.push_back(l->NblFlags);
    d.FrameTypes.push_back(l->NetBufferListFrameType);
    d.Ieee8021Q.push_back(l->Ieee8021QNetBufferListInfo);
    d.FromFake.push_back(l->Owner == this);
  }
  return d;
}

std::vector<TFrame> TFakeAdapter::WireFrames() const {
  std::lock_guard<std::recursive_mutex> g(FLock);
  std::vector<TFrame> all;
  for (auto& d : Wire) all.insert(all.end(), d.Frames.begin(), d.Frames.end());
  return all;
}

std::vector<TFrame> TFakeAdapter::StackFrames() const {
  std::lock_guard<std::recursive_mutex> g(FLock);
  std::vector<TFrame> all;
  for (auto& d : Stack) all.insert(all.end(), d.Frames.begin(), d.Frames.end());
  return all;
}

// The chain is captured before it is completed, because completion gives it back to the filter,
// which may free it.
void TFakeAdapter::SendDown(NET_BUFFER_LIST* chain, NDIS_PORT_NUMBER, uint32_t flags) {
  {
    std::lock_guard<std::recursive_mutex> g(FLock);
    Wire.push_back(Capture(chain, flags));
    if (HoldSends) {
      FHeldSends.push_back(chain);
      return;
    }
  }
  for (NET_BUFFER_LIST* l = chain; l; l = l->Next) l->Status = NDIS_STATUS_SUCCESS;
  NdisModuleSendComplete(FModule, chain, 0);
}

// Empties the queue by a swap under the lock. The caller then completes the taken chains unlocked,
// and a chain held meanwhile waits for the next round.
std::vector<NET_BUFFER_LIST*> TFakeAdapter::TakeHeld(std::vector<NET_BUFFER_LIST*>& held) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  std::vector<NET_BUFFER_LIST*> taken;
  taken.swap(held);
  return taken;
}

void TFakeAdapter::CompleteHeldSends() {
  for (auto* chain : TakeHeld(FHeldSends)) NdisModuleSendComplete(FModule, chain, 0);
}

void TFakeAdapter::SendCompleteUp(NET_BUFFER_LIST* chain, uint32_t) {
  while (chain) {
    NET_BUFFER_LIST* next = chain->Next;
    {
      std::lock_guard<std::recursive_mutex> g(FLock);
      // The status is copied out before FreeOwn releases the list that carries it.
      SendsCompleted.push_back(chain->Status);
    }
    FreeOwn(chain);
    chain = next;
  }
}

// With the resources flag the chain is neither held nor returned, even when HoldIndications is
// set: its sender takes it back as soon as this call ends.
void TFakeAdapter::IndicateUp(NET_BUFFER_LIST* chain, NDIS_PORT_NUMBER, uint32_t count, uint32_t flags) {
  {
    std::lock_guard<std::recursive_mutex> g(FLock);
    TFakeDelivery d = Capture(chain, flags);
    d.Count = count;
    Stack.push_back(std::move(d));
    if (flags & NDIS_RECEIVE_FLAGS_RESOURCES) return;  // the lists are lent for the call only
    if (HoldIndications) {
      FHeldIndications.push_back(chain);
      return;
    }
  }
  NdisModuleReturn(FModule, chain, 0);
}

void TFakeAdapter::ReturnHeldIndications() {
  for (auto* chain : TakeHeld(FHeldIndications)) NdisModuleReturn(FModule, chain, 0);
}

void TFakeAdapter::ReturnDown(NET_BUFFER_LIST* chain, uint32_t) {
  while (chain) {
    NET_BUFFER_LIST* next = chain->Next;
    {
      std::lock_guard<std::recursive_mutex> g(FLock);
      ++ReceivesReturned;
    }
    FreeOwn(chain);
    chain = next;
  }
}

// Answers from the tables and is called with FLock held. An entry in OidFailures wins over a
// stored value, for sets as well as queries.
NDIS_STATUS TFakeAdapter::Answer(NDIS_OID_REQUEST* r) {
  auto failure = OidFailures.find(r->DATA.Oid);
  if (failure != OidFailures.end()) return failure->second;
  auto* buffer = static_cast<uint8_t*>(r->DATA.InformationBuffer);
  switch (r->RequestType) {
    case NdisRequestQueryInformation: {
      auto it = OidValues.find(r->DATA.Oid);
      if (it == OidValues.end()) return NDIS_STATUS_NOT_SUPPORTED;
      // A value that does not fit is not copied in part: a 6-byte value for a 4-byte buffer
      // reports BytesNeeded 6 and leaves the buffer alone.
      if (it->second.size() > r->DATA.InformationBufferLength) {
        r->DATA.BytesNeeded = uint32_t(it->second.size());
        return NDIS_STATUS_BUFFER_OVERFLOW;
      }
      if (!it->second.empty()) std::memcpy(buffer, it->second.data(), it->second.size());
      r->DATA.BytesWritten = uint32_t(it->second.size());
      return NDIS_STATUS_SUCCESS;
    }
    case NdisRequestSetInformation:
      // A set replaces the stored value, so a later query of the same OID reads it back.
      OidValues[r->DATA.Oid].assign(buffer, buffer + r->DATA.InformationBufferLength);
      r->DATA.BytesRead = r->DATA.InformationBufferLength;
      return NDIS_STATUS_SUCCESS;
    default:
      r->DATA.BytesWritten = 0;
      return NDIS_STATUS_SUCCESS;
  }
}

NDIS_STATUS TFakeAdapter::OidDown(NDIS_OID_REQUEST* r) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  auto* buffer = static_cast<uint8_t*>(r->DATA.InformationBuffer);
  // The request is logged before it is held or answered, so Data shows the buffer as it arrived,
  // not the reply.
  OidsSeen.push_back({r->RequestType, r->DATA.Oid,
                      buffer ? std::vector<uint8_t>(buffer, buffer + r->DATA.InformationBufferLength)
                             : std::vector<uint8_t>()});
  if (HoldOids) {
    FHeldOids.push_back(r);
    return NDIS_STATUS_PENDING;
  }
  return Answer(r);
}

size_t TFakeAdapter::HeldOids() const {
  std::lock_guard<std::recursive_mutex> g(FLock);
  return FHeldOids.size();
}

// With a success status each request is answered from the tables as they are now, so its final
// status may still be a failure. Any other status is passed on without touching the buffer.
void TFakeAdapter::CompleteHeldOids(NDIS_STATUS status) {
  std::vector<NDIS_OID_REQUEST*> held;
  {
    std::lock_guard<std::recursive_mutex> g(FLock);
    held.swap(FHeldOids);
  }
  for (auto* r : held) {
    NDIS_STATUS s = status;
    if (s == NDIS_STATUS_SUCCESS) {
      std::lock_guard<std::recursive_mutex> g(FLock);
      s = Answer(r);
    }
    NdisModuleOidComplete(FModule, r, s);
  }
}

// Pulls each held request with this id out of the queue under the lock and completes it as aborted
// afterwards. An id that matches nothing is still recorded in Cancels.
void TFakeAdapter::CancelOidDown(void* requestId) {
  std::vector<NDIS_OID_REQUEST*> cancelled;
  {
    std::lock_guard<std::recursive_mutex> g(FLock);
    Cancels.push_back(requestId);
    for (auto it = FHeldOids.begin(); it != FHeldOids.end();) {
      if ((*it)->RequestId == requestId) {
        cancelled.push_back(*it);
        it = FHeldOids.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto* r : cancelled) NdisModuleOidComplete(FModule, r, NDIS_STATUS_REQUEST_ABORTED);
}

NDIS_STATUS TFakeAdapter::ProtocolOid(NDIS_OID_REQUEST* request) { return NdisModuleOidRequest(FModule, request); }

void TFakeAdapter::OidCompleteUp(NDIS_OID_REQUEST* request, NDIS_STATUS status) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  ProtocolOidsCompleted.emplace_back(request, status);
}

void TFakeAdapter::IndicateStatus(NDIS_STATUS code, void* buffer, uint32_t size) {
  NDIS_STATUS_INDICATION s{};
  s.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, 1, sizeof s};
  s.StatusCode = code;
  s.StatusBuffer = buffer;
  s.StatusBufferSize = size;
  NdisModuleStatus(FModule, &s);
}

void TFakeAdapter::StatusUp(NDIS_STATUS_INDICATION* s) {
  std::lock_guard<std::recursive_mutex> g(FLock);
  auto* b = static_cast<uint8_t*>(s->StatusBuffer);
  // The bytes are copied, since the buffer belongs to whoever indicated the status and may be gone
  // after the call.
  StatusesUp.push_back({s->StatusCode, b ? std::vector<uint8_t>(b, b + s->StatusBufferSize) : std::vector<uint8_t>()});
}
