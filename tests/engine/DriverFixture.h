// The driver in this process with fake adapters, reached through the packet-filter API
// library as the engine reaches it: by direct calls, or over the control socket. For the API
// library's tests and the engine's.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ControlSocket.h"
#include "Driver.h"
#include "InProcessHost.h"
#include "NdisFake.h"
#include "orvapi.h"
#include "ProcessRoot.h"

enum class THost { InProcess, Socket };

// One request that reached the in-process control device through the recorder.
struct TDriverCall {
  uint32_t Code;
  uint64_t Adapter;  // the handle the request names first (0 when it has none)
  bool OK;
  uint32_t Count;    // batch reads: frames read; batch sends: frames offered
};

// The in-process control device with a recorder in front: it notes every request, refuses the
// codes it is told to refuse (as the driver refuses a request), holds the codes it is told to
// hold until they are released, and lets a test edit replies.
class TDriverRecorder {
 public:
  static TDriverRecorder& Instance() {
    static TDriverRecorder recorder;
    return recorder;
  }
  static const TOrvDeviceOps* Ops() {
    static const TOrvDeviceOps ops{&Open, &Close, &Control};
    return &ops;
  }

  // Forgets the calls, refusals and edits; releases what is held.
  void Reset() {
    std::lock_guard<std::mutex> lock(FLock);
    FCalls.clear();
    FRefused.clear();
    FHeld.clear();
    FEdit = nullptr;
    FChanged.notify_all();
  }
  void Refuse(uint32_t code, bool refuse = true) {
    std::lock_guard<std::mutex> lock(FLock);
    if (refuse)
      FRefused.insert(code);
    else
      FRefused.erase(code);
  }
  void Hold(uint32_t code) {
    std::lock_guard<std::mutex> lock(FLock);
    FHeld.insert(code);
  }
  void Release() {
    std::lock_guard<std::mutex> lock(FLock);
    FHeld.clear();
    FChanged.notify_all();
  }
  // Requests waiting in a hold.
  int Waiting() {
    std::lock_guard<std::mutex> lock(FLock);
    return FWaiting;
  }
  // Changes the reply of a successful request (code, reply bytes).
  void Edit(std::function<void(uint32_t, uint8_t*)> edit) {
    std::lock_guard<std::mutex> lock(FLock);
    FEdit = std::move(edit);
  }

  std::vector<TDriverCall> Calls(uint32_t code) {
    std::lock_guard<std::mutex> lock(FLock);
    std::vector<TDriverCall> calls;
    for (const auto& c : FCalls)
      if (c.Code == code) calls.push_back(c);
    return calls;
  }
  // The counts of the successful calls of a code, in order.
  std::vector<uint32_t> Counts(uint32_t code) {
    std::vector<uint32_t> counts;
    for (const auto& c : Calls(code))
      if (c.OK) counts.push_back(c.Count);
    return counts;
  }

 private:
  static void* Open(const char* name) { return InProcessDeviceOps()->Open(name); }
  static void Close(void* file) { InProcessDeviceOps()->Close(file); }
  static int32_t Control(void* file, uint32_t code, const void* in, uint32_t inLength, void* out,
                         uint32_t outLength, uint32_t* returned) {
    TDriverRecorder& r = Instance();
    bool refused;
    {
      std::unique_lock<std::mutex> lock(r.FLock);
      if (r.FHeld.count(code) != 0) {
        ++r.FWaiting;
        r.FChanged.wait(lock, [&] { return r.FHeld.count(code) == 0; });
        --r.FWaiting;
      }
      refused = r.FRefused.count(code) != 0;
    }
    constexpr int32_t STATUS_REFUSED = int32_t(0xC0000001);
    const int32_t status =
        refused ? STATUS_REFUSED : InProcessDeviceOps()->Control(file, code, in, inLength, out, outLength, returned);
    std::lock_guard<std::mutex> lock(r.FLock);
    if (status == 0 && r.FEdit && out) r.FEdit(code, static_cast<uint8_t*>(out));
    TDriverCall call{code, 0, status == 0, 0};
    if (inLength >= 8) std::memcpy(&call.Adapter, in, 8);
    if (code == IOCTL_PF_READ_BATCH && status == 0 && out) std::memcpy(&call.Count, static_cast<uint8_t*>(out) + 12, 4);
    if ((code == IOCTL_PF_SEND_BATCH_TO_ADAPTER || code == IOCTL_PF_SEND_BATCH_TO_PROTOCOLS) && inLength >= 12)
      std::memcpy(&call.Count, static_cast<const uint8_t*>(in) + 8, 4);
    r.FCalls.push_back(call);
    return status;
  }

  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<TDriverCall> FCalls;
  std::set<uint32_t> FRefused, FHeld;
  int FWaiting = 0;
  std::function<void(uint32_t, uint8_t*)> FEdit;
};

class TDriverFixture {
 public:
  // The adapter request that reads and sets the hardware packet filter.
  static constexpr NDIS_OID OID_GEN_CURRENT_PACKET_FILTER = 0x0001010E;
  // Directed, multicast and broadcast: what an adapter's filter holds before anyone asks.
  static constexpr uint32_t DefaultHwFilter = 0x0B;

  // Loads the driver and opens Driver through the host (in process: through the recorder when
  // asked). A fatal failure when that fails.
  void StartDriver(THost host, bool record = false) {
    // CTest may run the programs' tests side by side: each process gets a root of its own,
    // so their sockets do not meet.
    static const std::string root = MakeProcessRoot("");
    ASSERT_FALSE(root.empty());
    NdisSetTestDelay(FastDelay);
    ASSERT_EQ(DriverEntry(&FDriverObject, "ORVDRV"), STATUS_SUCCESS);
    FLoaded = true;
    if (host == THost::InProcess) {
      OrvSetLocalDevice(record ? TDriverRecorder::Ops() : InProcessDeviceOps());
    } else {
      OrvSetLocalDevice(nullptr);
      Server = std::make_unique<TControlSocketServer>("ORVDRV");
      ASSERT_TRUE(Server->Start()) << strerror(errno);
    }
    Driver = OpenFilterDriver("ORVDRV");
    ASSERT_NE(Driver, nullptr);
  }

  // The socket host as a new process of the driver's host: a new server on the same socket,
  // after the old one stopped (its process ended), which ended every connection.
  void RestartServer() {
    Server = std::make_unique<TControlSocketServer>("ORVDRV");
    ASSERT_TRUE(Server->Start()) << strerror(errno);
  }

  // Closes the handle (which releases its events), stops the host, detaches the adapters and
  // unloads the driver; no packet buffer may be left taken.
  void StopDriver() {
    if (Driver) CloseFilterDriver(Driver);
    Driver = nullptr;
    Server.reset();
    OrvSetLocalDevice(nullptr);
    Adapters.clear();
    if (!FLoaded) return;
    FLoaded = false;
    DriverUnload(&FDriverObject);
    NdisSetTestDelay(nullptr);
    EXPECT_EQ(NdisPoolOutstanding(TAG_OVRD), 0);
  }

  // A fake adapter, attached unless told otherwise, whose hardware packet filter reads back
  // as filter. The fixture owns it until StopDriver.
  TFakeAdapter* AddAdapter(const std::string& name, std::vector<uint8_t> mac = {2, 0, 0, 0, 0, 1},
                           bool attach = true, uint32_t filter = DefaultHwFilter) {
    Adapters.push_back(std::make_unique<TFakeAdapter>(name, NDIS_MEDIUM_802_3, std::move(mac)));
    TFakeAdapter* a = Adapters.back().get();
    a->OidValues[OID_GEN_CURRENT_PACKET_FILTER] = FilterBytes(filter);
    if (attach) {
      EXPECT_TRUE(a->Attach());
    }
    return a;
  }

  static std::vector<uint8_t> FilterBytes(uint32_t filter) {
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &filter, 4);
    return bytes;
  }
  // The filter the adapter was last set to (or given).
  static uint32_t HwFilterOf(TFakeAdapter& a) {
    uint32_t filter = 0;
    const auto& bytes = a.OidValues[OID_GEN_CURRENT_PACKET_FILTER];
    std::memcpy(&filter, bytes.data(), std::min<size_t>(bytes.size(), 4));
    return filter;
  }
  static ADAPTER_HANDLE HandleOf(TFakeAdapter& a) { return reinterpret_cast<uintptr_t>(a.Module()->Context); }
  static AdapterContext* ContextOf(TFakeAdapter& a) { return static_cast<AdapterContext*>(a.Module()->Context); }

  HANDLE Driver = nullptr;
  std::unique_ptr<TControlSocketServer> Server;
  std::vector<std::unique_ptr<TFakeAdapter>> Adapters;

 private:
  static void FastDelay(uint32_t) { std::this_thread::yield(); }

  int FDriverObject = 0;
  bool FLoaded = false;
};
