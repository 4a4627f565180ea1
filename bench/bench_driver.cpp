// Frames through the driver and the API library: a batch of 256 received frames read by user
// mode and handed back up, over the in-process host and over the socket.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "ControlSocket.h"
#include "Driver.h"
#include "InProcessHost.h"
#include "NdisFake.h"
#include "orvapi.h"

namespace {

// Times a batch of 256 frames on its way up: the fake adapter receives them, ReadPackets fetches
// them into user buffers, and SendPacketsToMstcp hands the same buffers back. The argument selects
// the transport, and the API calls are identical over both. The driver, the adapter and the
// transport must be in place before the driver is opened; the teardown closes the handle first and
// unloads the driver last.
void RoundTrip(benchmark::State& state) {
  bool socket = state.range(0) != 0;
  setenv("LM_ROOT", ("/tmp/lm-bench-" + std::to_string(getpid())).c_str(), 1);
  int driverObject = 0;
  DriverEntry(&driverObject, "ORVDRV");
  auto adapter = std::make_unique<TFakeAdapter>("A");
  adapter->Attach();
  std::unique_ptr<TControlSocketServer> server;
  if (socket) {
    server = std::make_unique<TControlSocketServer>("ORVDRV");
    server->Start();
  } else {
    OrvSetLocalDevice(InProcessDeviceOps());
  }
  HANDLE driver = OpenFilterDriver("ORVDRV");
  ADAPTER_HANDLE handle = reinterpret_cast<uintptr_t>(adapter->Module()->Context);
  AdapterModeRecord mode{handle, MODE_RECV_REDIRECT};
  SetAdapterMode(driver, &mode);

  constexpr uint32_t N = 256;
  std::vector<TFrame> frames(N, TFrame(1514, 0x5A));
  std::vector<INTERMEDIATE_BUFFER> buffers(N);
  // The request has a variable size that depends on N, hence the raw bytes viewed through a cast
  // pointer.
  std::vector<uint8_t> bytes(PacketBatchRequestSize(N));
  auto* request = reinterpret_cast<PacketBatchRequest*>(bytes.data());
  for (auto _ : state) {
    adapter->Stack.clear();
    adapter->ReceiveFromNetwork(frames);
    request->AdapterHandle = handle;
    request->Requested = N;
    // The request carries plain addresses, so the buffers vector must not be resized while
    // requests use it.
    for (uint32_t i = 0; i < N; ++i) request->Buffers[i] = reinterpret_cast<uintptr_t>(&buffers[i]);
    ReadPackets(driver, request);
    // Hands back only as many frames as were read. This overwrites the requested count, which is
    // why each iteration sets it to N again.
    request->Requested = request->Done;
    SendPacketsToMstcp(driver, request);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * N);
  CloseFilterDriver(driver);
  server.reset();
  OrvSetLocalDevice(nullptr);
  adapter.reset();
  DriverUnload(&driverObject);
}
BENCHMARK(RoundTrip)->Arg(0)->Arg(1)->ArgName("socket")->Unit(benchmark::kMicrosecond);

}  // namespace
