// The packet filter driver hosted as the process orvdrv: the driver started with its registry
// values, each named interface bound as an adapter under the NDIS-like layer (the packet
// socket as the miniport below the filter, the TAP device as the protocols above it), the
// adapter requests answered from the real interface, interfaces followed as they come and go,
// and the control device served on its Unix socket.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "BoundInterface.h"
#include "LinkWatch.h"
#include "Ndis.h"

struct AdapterContext;

// Where the host's messages go: syslog, and stderr when run in the foreground.
using THostLog = std::function<void(int priority, const std::string& text)>;

// Frame lists of the driver's own (frames it re-injects, for a client above all) taken to an
// edge by a thread of their own: the driver's call returns once the lists are queued, so a
// client's request is answered as soon as the driver has its frames, and the writing goes on
// beside the client's next request. At most Limit lists wait; a caller waits for room.
class TListWriter {
 public:
  static constexpr unsigned Limit = 4096;
  // Writes a chain to the edge and gives it back to the driver.
  using TWrite = std::function<void(NET_BUFFER_LIST* chain)>;
  ~TListWriter() { Stop(); }
  void Start(TWrite write);
  // Returns once every list queued was written.
  void Stop();
  void Push(NET_BUFFER_LIST* chain);

 private:
  void Run();
  TWrite FWrite;
  std::mutex FLock;
  std::condition_variable FChanged;
  NET_BUFFER_LIST* FHead = nullptr;
  NET_BUFFER_LIST* FTail = nullptr;
  unsigned FWaiting = 0;
  bool FStopping = false;
  std::thread FThread;
};

// One bound interface as an adapter of the driver, with a thread per direction: the receiving
// thread hands the frames of the packet socket to the filter (which indicates those it passes
// up through the TAP device), the transmitting thread hands the frames of the TAP device to
// the filter (which sends those it passes out of the interface). Each thread reads only what
// poll reported ready. Control frames (ARP, TCP connection control, ICMP errors, neighbour
// discovery) are kept under overload in every mode: the kernel sorts the interface's frames
// into two packet sockets, and the control frames' socket is read first, so a full buffer of
// bulk frames delays and drops none of them. In the modes that queue frames for a client, the
// packet pool is the limit: when it runs short, bulk frames are dropped here, counted, and the
// rest of the pool is kept for control frames. The lists these threads lend the filter go on
// at once and come back before the filter returns; the driver's own lists, re-injected frames,
// are written by a TListWriter each way.
class THostAdapter : public NDIS_FILTER_EDGE {
 public:
  explicit THostAdapter(THostLog log);
  ~THostAdapter() override;  // Stop, ignoring failures
  THostAdapter(const THostAdapter&) = delete;
  THostAdapter& operator=(const THostAdapter&) = delete;

  // Binds the interface, attaches the driver to it and starts the threads. Raises
  // ELinuxError, leaving nothing bound or attached.
  void Start(const std::string& interfaceName, const std::string& tapName);
  // Stops the threads, detaches the driver (which waits for what it has outstanding) and
  // gives the interface everything back. Raises ELinuxError with the first failure of
  // unbinding.
  void Stop();

  // The interface's carrier: the TAP device follows it and the filter is told.
  void SetCarrier(bool up);
  // The interface's MTU: the TAP device follows it, less the driver's MTUDecrement
  // (TBoundInterface::FollowMTU). Returns the TAP device's new MTU, or 0 when it stays.
  uint32_t FollowMTU();
  // Addresses and routes that appeared on the interface go to the TAP device
  // (TIPConfigMove::Follow).
  TIPConfigMove::TFollowed FollowConfig(const std::vector<std::vector<uint8_t>>& notifications) {
    return FBound.FollowConfig(notifications);
  }

  const TBoundInterface& Bound() const { return FBound; }

  // Frames dropped since the start, by where.
  struct TDrops {
    uint64_t Oversize = 0;  // longer than a packet record holds
    uint64_t Kernel = 0;         // bulk frames, in the packet socket's buffer, which was full
    uint64_t KernelControl = 0;  // control frames, in their own socket's buffer
    uint64_t Pool = 0;      // bulk frames the host dropped while the packet pool ran short
    uint64_t Driver = 0;    // frames for the client that the driver dropped (no record left)
    uint64_t Tap = 0;       // by the TAP device: its queue of the stack's frames was full, or
                            // the stack took no more of the frames written to it
  };
  TDrops Drops();

  // NDIS_FILTER_EDGE: what the filter hands to the adapter and to the protocols.
  void SendDown(NET_BUFFER_LIST* chain, NDIS_PORT_NUMBER port, uint32_t flags) override;
  void SendCompleteUp(NET_BUFFER_LIST* chain, uint32_t flags) override;
  void IndicateUp(NET_BUFFER_LIST* chain, NDIS_PORT_NUMBER port, uint32_t count, uint32_t flags) override;
  void ReturnDown(NET_BUFFER_LIST* chain, uint32_t flags) override;
  NDIS_STATUS OidDown(NDIS_OID_REQUEST* request) override;
  void OidCompleteUp(NDIS_OID_REQUEST* request, NDIS_STATUS status) override;
  void CancelOidDown(void* requestId) override;
  void StatusUp(NDIS_STATUS_INDICATION* indication) override;

 private:
  struct TBatch;
  template <class Edge, class Hand>
  void Run(Edge& edge, TBatch& batch, Hand hand);
  void AdmitByPool(TFrameBatch& batch);
  // The frames of a chain to the TAP device, to the interface.
  void WriteUp(NET_BUFFER_LIST* chain);
  void WriteDown(NET_BUFFER_LIST* chain);
  NDIS_STATUS Query(NDIS_OID_REQUEST* r);
  NDIS_STATUS Set(NDIS_OID_REQUEST* r);

  THostLog FLog;
  TBoundInterface FBound;
  NDIS_FILTER_MODULE* FModule = nullptr;
  AdapterContext* FContext = nullptr;  // the driver's context of the module, while attached
  std::unique_ptr<TBatch> FIn, FOut;   // frames on their way to the filter, each way
  std::mutex FLowerLock;  // the packet socket's sends, settings and statistics (one thread receives)
  std::mutex FTapLock;    // writes to the TAP device
  std::thread FReceiver, FTransmitter;
  TListWriter FUp, FDown;  // the driver's own lists to the TAP device and to the interface
  int FStopEvent = -1;
  std::atomic<uint64_t> FPoolDrops{0};
  uint64_t FKernelDrops = 0, FKernelControlDrops = 0;  // taken from the sockets' statistics so far
  uint64_t FDriverDrops = 0;  // read from the driver's context so far
  uint64_t FTapDrops = 0;     // the TAP device's own count, read while it exists
};

class TDriverHost {
 public:
  explicit TDriverHost(THostLog log);
  ~TDriverHost();  // Shutdown
  TDriverHost(const TDriverHost&) = delete;
  TDriverHost& operator=(const TDriverHost&) = delete;

  // The driver's registry values: "MTUDecrement", "StartupMode", "PoolSize" (REG_DWORD) and
  // "Adapters" (REG_SZ, interface names separated by commas or blanks) under the driver's
  // "Parameters" key of the registry file.
  static const char* const ParametersKey;

  // Starts the driver with the registry's values and serves its control device; the
  // adapters to filter are those the registry names and those given. TAP devices are named
  // after tapName ("%d" for a number). Raises Exception when the driver cannot start.
  void Start(const std::vector<std::string>& interfaces, const std::string& tapName = "orv%d");
  // Follows the interfaces until Stop: binds the named ones as they appear, unbinds them as
  // they go, and keeps their TAP devices in step with their carrier, MTU, addresses and
  // routes. Raises ELinuxError when the interfaces cannot be watched.
  void Run();
  // Thread-safe and safe in a signal handler: makes Run return (at once when it comes
  // earlier).
  void Stop();
  // Closes the control device (which returns every adapter to its start-up mode), detaches
  // and unbinds every adapter and unloads the driver.
  void Shutdown();

  // The interfaces bound now.
  std::vector<std::string> Bound() const;

 private:
  void OnLink(const TLinkEvent& e);
  void Attach(const std::string& name);
  void Detach(const std::string& name);

  THostLog FLog;
  std::set<std::string> FWanted;
  std::string FTapName;
  std::map<std::string, std::unique_ptr<THostAdapter>> FAdapters;
  mutable std::mutex FLock;  // FAdapters
  std::unique_ptr<class TControlSocketServer> FServer;
  TLinkWatch FWatch;
  int FStopEvent;
  int FDriverObject = 0;
  bool FStarted = false;
};
