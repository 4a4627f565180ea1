#include "DriverHost.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "ControlSocket.h"
#include "Driver.h"
#include "ControlFrames.h"
#include "Netlink.h"
#include "OrvDevice.h"
#include "Registry.h"
#include "SysUtils.h"

namespace {

constexpr NDIS_OID OID_802_3_PERMANENT_ADDRESS = 0x01010101;
constexpr NDIS_OID OID_GEN_MEDIA_CONNECT_STATUS = 0x00010114;
constexpr NDIS_STATUS NDIS_STATUS_BUFFER_TOO_SHORT = St(0xC0010016);
constexpr NDIS_STATUS NDIS_STATUS_MEDIA_CONNECT = 0x4001000B;
constexpr NDIS_STATUS NDIS_STATUS_MEDIA_DISCONNECT = 0x4001000C;
constexpr uint32_t MEDIA_CONNECTED = 0, MEDIA_DISCONNECTED = 1;

int NewEvent() {
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) RaiseLinuxError("Cannot create an event", errno);
  return fd;
}

void SignalFd(int fd) {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(fd, &one, sizeof one);
}

// The frames of a chain in batches of TFrameRef. A frame whose bytes lie in one descriptor
// is referenced where it is; one spread over several is gathered into a scratch slot.
class TFrameGather {
 public:
  template <class F>
  static void ForEach(NET_BUFFER_LIST* chain, F flush) {
    TFrameGather g;
    for (NET_BUFFER_LIST* l = chain; l; l = l->Next)
      for (NET_BUFFER* nb = l->FirstNetBuffer; nb; nb = nb->Next) {
        if (g.Add(nb) && g.FCount == TPacketSocket::BatchSize) g.Flush(flush);
      }
    g.Flush(flush);
  }

 private:
  bool Add(NET_BUFFER* nb) {
    MDL* m = nb->CurrentMdl;
    const uint32_t length = nb->DataLength;
    if (!m || length == 0 || length > MAX_ETHER_FRAME) return false;
    uint8_t* va = MmGetSystemAddressForMdlSafe(m);
    if (!va) return false;
    if (nb->CurrentMdlOffset <= m->ByteCount && length <= m->ByteCount - nb->CurrentMdlOffset) {
      FRefs[FCount++] = {va + nb->CurrentMdlOffset, length};
      return true;
    }
    uint8_t* to = FScratch[FCount];
    uint32_t done = 0, offset = nb->CurrentMdlOffset;
    for (; m && done < length; m = m->Next, offset = 0) {
      uint8_t* from = MmGetSystemAddressForMdlSafe(m);
      if (!from || offset > m->ByteCount) return false;
      const uint32_t n = std::min(length - done, m->ByteCount - offset);
      std::memcpy(to + done, from + offset, n);
      done += n;
    }
    if (done != length) return false;
    FRefs[FCount++] = {to, length};
    return true;
  }
  template <class F>
  void Flush(F& flush) {
    if (FCount) flush(FRefs, FCount);
    FCount = 0;
  }

  TFrameRef FRefs[TPacketSocket::BatchSize];
  unsigned FCount = 0;
  uint8_t FScratch[TPacketSocket::BatchSize][MAX_ETHER_FRAME];
};

}  // namespace

// The frames of one read from an edge as one frame list with a net buffer per frame; the
// buffers describe the edge's own slots, valid until its next read. The list is lent to the
// filter for the call only.
struct THostAdapter::TBatch {
  NET_BUFFER_LIST List;
  NET_BUFFER Buffers[TFrameBatch::Capacity];
  MDL Mdls[TFrameBatch::Capacity];
  void* Owner = nullptr;

  NET_BUFFER_LIST* Build(const TFrameBatch& frames) {
    const unsigned n = frames.Count;
    for (unsigned i = 0; i < n; ++i) {
      const TFrameRef& f = frames.Frames[i];
      Mdls[i] = {nullptr, const_cast<uint8_t*>(f.Data), f.Length, false};
      Buffers[i] = {i + 1 < n ? &Buffers[i + 1] : nullptr, &Mdls[i], &Mdls[i], 0, f.Length, 0};
    }
    List = {};
    List.FirstNetBuffer = &Buffers[0];
    List.Owner = Owner;
    return &List;
  }
};

THostAdapter::THostAdapter(THostLog log)
    : FLog(std::move(log)), FIn(std::make_unique<TBatch>()), FOut(std::make_unique<TBatch>()) {
  FIn->Owner = FOut->Owner = this;
  FStopEvent = NewEvent();
}

THostAdapter::~THostAdapter() {
  try {
    Stop();
  } catch (...) {
  }
  close(FStopEvent);
}

void THostAdapter::Start(const std::string& interfaceName, const std::string& tapName) {
  Stop();
  FBound.Bind(interfaceName, tapName, true);
  try {
    // The MTU the driver reports to the protocols, less its MTUDecrement: the host's stack
    // sends through the TAP device no larger packets than that. Set before the adapter is
    // attached, and so seen by clients.
    FBound.FollowMTU(Globals.MTUDecrement);
    const TLinkInfo& link = FBound.Interface();
    const std::string internalName = InternalName(interfaceName);
    NDIS_FILTER_ATTACH_PARAMETERS p{};
    p.MiniportMediaType = NDIS_MEDIUM_802_3;
    p.FilterModuleGuidName = internalName + "-ORVDRV";
    p.BaseMiniportInstanceName = interfaceName;
    p.BaseMiniportName = internalName;
    p.BaseMiniportIfIndex = uint32_t(link.Index);
    std::memcpy(p.CurrentMacAddress, link.Address, 6);
    p.MacAddressLength = 6;
    NDIS_RESTART_GENERAL_ATTRIBUTES general{link.MTU, 0};
    NDIS_FILTER_RESTART_PARAMETERS restart{&general};
    FModule = NdisAttachModule(this, &p, &restart);
    if (!FModule) throw ELinuxError("The driver did not attach to " + interfaceName);
    FContext = static_cast<AdapterContext*>(FModule->Context);
    uint64_t v;
    while (read(FStopEvent, &v, sizeof v) > 0) {
    }
    FPoolDrops = 0;
    FKernelDrops = FKernelControlDrops = FDriverDrops = FTapDrops = 0;
    // The driver's own lists: written, then given back to it.
    FUp.Start([this](NET_BUFFER_LIST* chain) {
      WriteUp(chain);
      NdisModuleReturn(FModule, chain, 0);
    });
    FDown.Start([this](NET_BUFFER_LIST* chain) {
      WriteDown(chain);
      NdisModuleSendComplete(FModule, chain, 0);
    });
    FReceiver = std::thread([this] {
      Run(FBound.Lower(), *FIn, [this](NET_BUFFER_LIST* l) { NdisModuleReceive(FModule, l, 0, 1, NDIS_RECEIVE_FLAGS_RESOURCES); });
    });
    try {
      // Sent down or consumed, the list comes back completed before the call returns.
      FTransmitter = std::thread([this] {
        Run(FBound.Tap(), *FOut, [this](NET_BUFFER_LIST* l) { NdisModuleSend(FModule, l, 0, 0); });
      });
    } catch (...) {
      SignalFd(FStopEvent);
      FReceiver.join();
      throw;
    }
  } catch (...) {
    if (FModule) NdisDetachModule(FModule);
    FUp.Stop();
    FDown.Stop();
    FModule = nullptr;
    FContext = nullptr;
    try {
      FBound.Unbind();
    } catch (...) {
    }
    throw;
  }
}

void THostAdapter::Stop() {
  if (FReceiver.joinable() || FTransmitter.joinable()) {
    SignalFd(FStopEvent);
    if (FReceiver.joinable()) FReceiver.join();
    if (FTransmitter.joinable()) FTransmitter.join();
  }
  // What the kernel still holds is dropped with the sockets, as by any closed socket.
  // Detaching pauses first: the filter waits until its own frames and lookups are done.
  if (FModule) {
    Drops();  // the driver's count goes with its context
    NdisDetachModule(FModule);  // waits for its lists, which the writers give back
  }
  FUp.Stop();
  FDown.Stop();
  FModule = nullptr;
  FContext = nullptr;
  FBound.Unbind();
}

void THostAdapter::SetCarrier(bool up) {
  if (!FModule) return;
  FBound.Tap().SetCarrier(up);
  NDIS_STATUS_INDICATION s{};
  s.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION, 1, sizeof s};
  s.StatusCode = up ? NDIS_STATUS_MEDIA_CONNECT : NDIS_STATUS_MEDIA_DISCONNECT;
  NdisModuleStatus(FModule, &s);
}

uint32_t THostAdapter::FollowMTU() { return FBound.FollowMTU(Globals.MTUDecrement); }

THostAdapter::TDrops THostAdapter::Drops() {
  TDrops d;
  d.Oversize = FBound.Lower().Received().Oversize + FBound.Tap().Received().Oversize;
  {
    std::lock_guard<std::mutex> g(FLowerLock);
    FKernelDrops += FBound.Lower().TakeKernelDrops(false);
    FKernelControlDrops += FBound.Lower().TakeKernelDrops(true);
    d.Kernel = FKernelDrops;
    d.KernelControl = FKernelControlDrops;
  }
  d.Pool = FPoolDrops.load();
  try {
    if (FBound.Tap().IsOpen())
      if (const auto stats = QueryLinkStats(FBound.Tap().Index())) FTapDrops = stats->tx_dropped + stats->rx_dropped;
  } catch (const ELinuxError&) {
    // the count read last stands
  }
  d.Tap = FTapDrops;
  if (FModule && !FModule->Detached.load()) FDriverDrops = FContext->Dropped.load();
  d.Driver = FDriverDrops;
  return d;
}

// In the modes that queue frames for a client, bulk frames may take the counted packet
// records down to a margin only; the margin is kept for control frames.
void THostAdapter::AdmitByPool(TFrameBatch& batch) {
  if (!FContext || FModule->Detached.load() || FContext->Mode.load(std::memory_order_relaxed) == 0) return;
  const uint32_t margin = Globals.Pool.Count / 8;
  const uint32_t free = CountedRecordsFree();
  if (free >= batch.Count + margin) return;
  uint32_t room = free > margin ? free - margin : 0;
  unsigned kept = 0;
  for (unsigned i = 0; i < batch.Count; ++i) {
    const TFrameRef& f = batch.Frames[i];
    if (IsControlFrame(f.Data, f.Length) || (room > 0 && room--)) {
      batch.Frames[kept++] = f;
    } else {
      FPoolDrops.fetch_add(1, std::memory_order_relaxed);
    }
  }
  batch.Count = kept;
}

// One direction: each batch the edge reads goes to the filter, as far as the pool admits it.
template <class Edge, class Hand>
void THostAdapter::Run(Edge& edge, TBatch& batch, Hand hand) {
  try {
    ReadBatches(edge, FStopEvent, [&](TFrameBatch& frames) {
      AdmitByPool(frames);
      if (frames.Count) hand(batch.Build(frames));
    });
  } catch (const std::exception& e) {
    FLog(LOG_ERR, "Frames of " + FBound.Interface().Name + " stopped: " + e.what());
  }
}

void THostAdapter::SendDown(NET_BUFFER_LIST* chain, NDIS_PORT_NUMBER, uint32_t) {
  if (chain->Owner != this) return FDown.Push(chain);
  // A list of the transmitting thread: sent before the call returns.
  WriteDown(chain);
  NdisModuleSendComplete(FModule, chain, 0);
}

void THostAdapter::WriteDown(NET_BUFFER_LIST* chain) {
  {
    std::lock_guard<std::mutex> g(FLowerLock);
    TFrameGather::ForEach(chain, [&](const TFrameRef* refs, unsigned n) { FBound.Lower().Send(refs, n); });
  }
  // A frame the kernel refused is lost on the wire; the list itself was sent.
  for (NET_BUFFER_LIST* l = chain; l; l = l->Next) l->Status = NDIS_STATUS_SUCCESS;
}

void THostAdapter::WriteUp(NET_BUFFER_LIST* chain) {
  std::lock_guard<std::mutex> g(FTapLock);
  TFrameGather::ForEach(chain, [&](const TFrameRef* refs, unsigned n) { FBound.Tap().Send(refs, n); });
}

void THostAdapter::SendCompleteUp(NET_BUFFER_LIST*, uint32_t) {
  // The transmitting thread's own list: its frames are reused by its next read.
}

void THostAdapter::IndicateUp(NET_BUFFER_LIST* chain, NDIS_PORT_NUMBER, uint32_t, uint32_t flags) {
  if (chain->Owner != this) return FUp.Push(chain);
  // A list the receiving thread lent for the call: written before the call returns.
  WriteUp(chain);
  if (!(flags & NDIS_RECEIVE_FLAGS_RESOURCES)) NdisModuleReturn(FModule, chain, 0);
}

void THostAdapter::ReturnDown(NET_BUFFER_LIST*, uint32_t) {
  // The receiving thread lends its lists for the call only; none comes back later.
}

void TListWriter::Start(TWrite write) {
  Stop();
  FWrite = std::move(write);
  FStopping = false;
  FThread = std::thread([this] { Run(); });
}

void TListWriter::Stop() {
  if (!FThread.joinable()) return;
  {
    std::lock_guard<std::mutex> g(FLock);
    FStopping = true;
  }
  FChanged.notify_all();
  FThread.join();
}

void TListWriter::Push(NET_BUFFER_LIST* chain) {
  unsigned lists = 0;
  NET_BUFFER_LIST* last = chain;
  for (NET_BUFFER_LIST* l = chain; l; l = l->Next) ++lists, last = l;
  std::unique_lock<std::mutex> g(FLock);
  FChanged.wait(g, [&] { return FWaiting < Limit || FStopping; });
  (FTail ? FTail->Next : FHead) = chain;
  FTail = last;
  FWaiting += lists;
  g.unlock();
  FChanged.notify_all();
}

void TListWriter::Run() {
  std::unique_lock<std::mutex> g(FLock);
  for (;;) {
    FChanged.wait(g, [&] { return FHead || FStopping; });
    if (!FHead) return;  // stopping with nothing left
    NET_BUFFER_LIST* chain = FHead;
    FHead = FTail = nullptr;
    FWaiting = 0;
    g.unlock();
    FChanged.notify_all();
    FWrite(chain);
    g.lock();
  }
}

NDIS_STATUS THostAdapter::OidDown(NDIS_OID_REQUEST* r) {
  try {
    if (r->RequestType == NdisRequestQueryInformation) return Query(r);
    if (r->RequestType == NdisRequestSetInformation) return Set(r);
  } catch (const std::exception& e) {
    FLog(LOG_WARNING, "Adapter request on " + FBound.Interface().Name + " failed: " + e.what());
    return NDIS_STATUS_FAILURE;
  }
  return NDIS_STATUS_NOT_SUPPORTED;
}

NDIS_STATUS THostAdapter::Query(NDIS_OID_REQUEST* r) {
  const auto link = QueryLink(FBound.Interface().Index);
  if (!link) return NDIS_STATUS_FAILURE;
  uint32_t value = 0;
  const void* data = &value;
  uint32_t size = 4;
  switch (r->DATA.Oid) {
    case OID_GEN_CURRENT_PACKET_FILTER:
      value = CurrentPacketFilter(*link);
      break;
    case OID_GEN_MAXIMUM_FRAME_SIZE:
      value = link->MTU;
      break;
    case OID_GEN_MAXIMUM_TOTAL_SIZE:
      value = link->MTU + 14;
      break;
    case OID_GEN_MEDIA_CONNECT_STATUS:
      value = link->Carrier ? MEDIA_CONNECTED : MEDIA_DISCONNECTED;
      break;
    case OID_802_3_CURRENT_ADDRESS:
      data = link->Address;
      size = 6;
      break;
    case OID_802_3_PERMANENT_ADDRESS: {
      static const uint8_t none[6] = {};
      // A virtual device has no permanent address: its current one stands for it.
      data = std::memcmp(link->PermanentAddress, none, 6) ? link->PermanentAddress : link->Address;
      size = 6;
      break;
    }
    default:
      return NDIS_STATUS_NOT_SUPPORTED;
  }
  if (!r->DATA.InformationBuffer || r->DATA.InformationBufferLength < size) {
    r->DATA.BytesNeeded = size;
    return NDIS_STATUS_BUFFER_TOO_SHORT;
  }
  std::memcpy(r->DATA.InformationBuffer, data, size);
  r->DATA.BytesWritten = size;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS THostAdapter::Set(NDIS_OID_REQUEST* r) {
  switch (r->DATA.Oid) {
    case OID_GEN_CURRENT_PACKET_FILTER: {
      if (!r->DATA.InformationBuffer || r->DATA.InformationBufferLength < 4) {
        r->DATA.BytesNeeded = 4;
        return NDIS_STATUS_BUFFER_TOO_SHORT;
      }
      uint32_t filter;
      std::memcpy(&filter, r->DATA.InformationBuffer, 4);
      bool ok;
      {
        std::lock_guard<std::mutex> g(FLowerLock);
        ok = FBound.Lower().SetPacketFilter(filter);
      }
      if (!ok) return NDIS_STATUS_FAILURE;
      r->DATA.BytesRead = 4;
      return NDIS_STATUS_SUCCESS;
    }
    case OID_TCP_OFFLOAD_PARAMETERS:
      // Offloads that change frames are off through ethtool for as long as the interface is
      // bound; a request to switch them off finds them off.
      r->DATA.BytesRead = r->DATA.InformationBufferLength;
      return NDIS_STATUS_SUCCESS;
    default:
      return NDIS_STATUS_NOT_SUPPORTED;
  }
}

void THostAdapter::OidCompleteUp(NDIS_OID_REQUEST*, NDIS_STATUS) {
  // No protocol above the filter issues requests of its own.
}

void THostAdapter::CancelOidDown(void*) {
  // Requests are answered before OidDown returns; none is ever pending.
}

void THostAdapter::StatusUp(NDIS_STATUS_INDICATION*) {
  // The host's stack learns the link state from the TAP device's carrier.
}

// ---------------------------------------------------------------------------------------------

const char* const TDriverHost::ParametersKey = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\ORVDRV\\Parameters";

TDriverHost::TDriverHost(THostLog log) : FLog(std::move(log)), FStopEvent(NewEvent()) {}

TDriverHost::~TDriverHost() {
  Shutdown();
  close(FStopEvent);
}

namespace {

// The names of a list separated by commas or blanks.
std::vector<std::string> SplitNames(const std::string& text) {
  std::vector<std::string> names;
  std::string name;
  for (char c : text + ",") {
    if (c == ',' || c == ' ' || c == '\t') {
      if (!name.empty()) names.push_back(name);
      name.clear();
    } else {
      name += c;
    }
  }
  return names;
}

// True when a host already serves the control socket.
bool SocketServed(const std::string& path) {
  sockaddr_un address{};
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const bool served = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return served;
}

}  // namespace

void TDriverHost::Start(const std::vector<std::string>& interfaces, const std::string& tapName) {
  if (FStarted) return;
  const std::string socketPath = OrvSocketPath("ORVDRV");
  if (SocketServed(socketPath)) throw ELinuxError("Another host serves " + socketPath);
  // The driver reads its values through the NDIS-like layer: they are copied there from the
  // registry file, a value of another type as such, so the driver leaves it at 0.
  const TRegistryText registry = TRegistry().Load();
  NdisClearRegistry();
  for (const char* name : {"MTUDecrement", "StartupMode", "PoolSize"}) {
    const TRegValue<uint32_t> v = registry.ReadInteger(ParametersKey, name);
    if (v.OK())
      NdisSetRegistryValue(DRIVER_PARAMETERS_KEY, name, REG_DWORD, v.Value);
    else if (v.Status == TRegStatus::rsWrongType)
      NdisSetRegistryValue(DRIVER_PARAMETERS_KEY, name, REG_SZ, 0);
  }
  FWanted.clear();
  const TRegValue<std::string> named = registry.ReadString(ParametersKey, "Adapters");
  if (named.OK())
    for (const std::string& n : SplitNames(named.Value)) FWanted.insert(n);
  for (const std::string& n : interfaces) FWanted.insert(n);
  FTapName = tapName;

  const NTSTATUS status = DriverEntry(&FDriverObject, "ORVDRV");
  if (!NT_SUCCESS(status)) throw ELinuxError(Format("The driver did not start (status %x)", uint32_t(status)));
  FStarted = true;
  // What the driver writes to the system's event log (a client refused an adapter) goes to
  // the host's log.
  NdisSetEventLogSink([log = FLog](const std::string& text) { log(LOG_WARNING, text); });
  try {
    FServer = std::make_unique<TControlSocketServer>("ORVDRV");
    if (!FServer->Start(socketPath)) RaiseLinuxError("Cannot serve " + socketPath, errno);
    FLog(LOG_INFO, "Serving the driver on " + socketPath);
    if (FWanted.empty()) FLog(LOG_WARNING, "No interface to filter is named");
    // Interfaces present now are reported at once and bound.
    FWatch.Open([this](const TLinkEvent& e) { OnLink(e); }, true);
  } catch (...) {
    Shutdown();
    throw;
  }
}

void TDriverHost::Run() {
  pollfd fds[2] = {{FWatch.Handle(), POLLIN, 0}, {FStopEvent, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      RaiseLinuxError("Cannot wait for interface changes", errno);
    }
    if (fds[1].revents) {
      uint64_t v;
      [[maybe_unused]] ssize_t n = read(FStopEvent, &v, sizeof v);
      return;
    }
    if (fds[0].revents) FWatch.Read();
  }
}

void TDriverHost::Stop() { SignalFd(FStopEvent); }

void TDriverHost::Shutdown() {
  if (!FStarted) return;
  // Closing the handles returns every adapter to its start-up mode first.
  FServer.reset();
  FWatch.Close();
  std::vector<std::string> names = Bound();
  for (const std::string& n : names) Detach(n);
  DriverUnload(&FDriverObject);
  NdisSetEventLogSink(nullptr);
  FStarted = false;
}

std::vector<std::string> TDriverHost::Bound() const {
  std::lock_guard<std::mutex> g(FLock);
  std::vector<std::string> names;
  for (const auto& [name, adapter] : FAdapters) names.push_back(name);
  return names;
}

void TDriverHost::OnLink(const TLinkEvent& e) {
  const std::string& name = e.Link.Name;
  bool bound;
  {
    std::lock_guard<std::mutex> g(FLock);
    bound = FAdapters.count(name) != 0;
  }
  switch (e.Kind) {
    case TLinkEventKind::Added:
      if (!bound && FWanted.count(name)) Attach(name);
      break;
    case TLinkEventKind::Removed:
      if (bound) Detach(name);
      break;
    case TLinkEventKind::CarrierChanged:
      if (bound) {
        std::lock_guard<std::mutex> g(FLock);
        try {
          FAdapters[name]->SetCarrier(e.Link.Carrier);
        } catch (const std::exception& x) {
          FLog(LOG_WARNING, "Carrier of " + name + " not followed: " + x.what());
        }
      }
      break;
    case TLinkEventKind::MTUChanged:
      if (bound) {
        std::lock_guard<std::mutex> g(FLock);
        THostAdapter& adapter = *FAdapters[name];
        try {
          if (const uint32_t mtu = adapter.FollowMTU())
            FLog(LOG_INFO, Format("MTU of %s is %u: %s follows at %u", name, e.Link.MTU, adapter.Bound().Tap().Name(), mtu));
        } catch (const std::exception& x) {
          FLog(LOG_WARNING, "MTU of " + name + " not followed: " + x.what());
        }
      }
      break;
    case TLinkEventKind::ConfigChanged: {
      // Addresses or routes of a bound interface, or of its TAP device, changed.
      std::lock_guard<std::mutex> g(FLock);
      for (const auto& [interface, adapter] : FAdapters) {
        const TBoundInterface& b = adapter->Bound();
        if (b.Interface().Index != e.Link.Index && b.Tap().Index() != e.Link.Index) continue;
        try {
          const TIPConfigMove::TFollowed f = adapter->FollowConfig(e.Messages);
          for (const std::string& m : f.Moved) FLog(LOG_INFO, interface + ": " + m);
          for (const std::string& m : f.Failed) FLog(LOG_WARNING, interface + ": " + m + " stays on the interface");
        } catch (const std::exception& x) {
          FLog(LOG_WARNING, "Addresses of " + interface + " not followed: " + x.what());
        }
      }
      break;
    }
  }
}

void TDriverHost::Attach(const std::string& name) {
  auto adapter = std::make_unique<THostAdapter>(FLog);
  try {
    adapter->Start(name, FTapName);
  } catch (const std::exception& e) {
    FLog(LOG_ERR, "Cannot filter " + name + ": " + e.what());
    return;
  }
  const TIPConfigMove& config = adapter->Bound().IPConfig();
  const std::string& tap = adapter->Bound().Tap().Name();
  if (!config.FromRecord().empty()) {
    std::string given;
    for (const std::string& r : config.FromRecord()) given += (given.empty() ? "" : ", ") + r;
    FLog(LOG_INFO, name + ": " + tap + " gets back what the record of an earlier bind holds: " + given);
  }
  for (const std::string& f : config.Failures()) FLog(LOG_WARNING, name + ": " + f + " stays on the interface");
  for (const std::string& o : adapter->Bound().Offloads().StillOn())
    FLog(LOG_WARNING, name + ": offload " + o + " stays on");
  FLog(LOG_INFO, "Filtering " + name + " as " + InternalName(name) + " through " + tap);
  std::lock_guard<std::mutex> g(FLock);
  FAdapters[name] = std::move(adapter);
}

void TDriverHost::Detach(const std::string& name) {
  std::unique_ptr<THostAdapter> adapter;
  {
    std::lock_guard<std::mutex> g(FLock);
    auto it = FAdapters.find(name);
    if (it == FAdapters.end()) return;
    adapter = std::move(it->second);
    FAdapters.erase(it);
  }
  try {
    adapter->Stop();
  } catch (const std::exception& e) {
    FLog(LOG_WARNING, "Unbinding " + name + ": " + e.what());
  }
  const THostAdapter::TDrops d = adapter->Drops();
  std::string dropped;
  if (d.Oversize) dropped += Format(", %u frames too long dropped", uint32_t(d.Oversize));
  if (d.Pool) dropped += Format(", %u bulk frames dropped while the packet pool ran short", uint32_t(d.Pool));
  if (d.Driver) dropped += Format(", %u frames for the client dropped by the driver (no packet record)", uint32_t(d.Driver));
  if (d.Kernel) dropped += Format(", %u bulk frames dropped by the kernel (socket buffer full)", uint32_t(d.Kernel));
  if (d.Tap) dropped += Format(", %u frames dropped by the TAP device (queue full)", uint32_t(d.Tap));
  if (d.KernelControl)
    dropped += Format(", %u control frames dropped by the kernel (socket buffer full)", uint32_t(d.KernelControl));
  FLog(LOG_INFO, "No longer filtering " + name + dropped);
  if (adapter->Bound().IPConfig().Kept())
    FLog(LOG_INFO, name + " went away: its addresses and routes are kept for its return");
}
