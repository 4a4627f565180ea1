// Received frames delivered for user mode: into a shared section that a reader empties, and
// into the user queue that a batch read empties, 256 frames of 1514 bytes per round.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Driver.h"
#include "NdisFake.h"
#include "NdisIo.h"

namespace {

constexpr uint32_t N = 256;

// Argument 0 reads through the queue, 1 through the section; both copy the frames into the same
// buffers, so the two times compare like with like.
void Deliver(benchmark::State& state) {
  bool sections = state.range(0) != 0;
  int driverObject = 0;
  DriverEntry(&driverObject, "ORVDRV");
  auto adapter = std::make_unique<TFakeAdapter>("A");
  adapter->Attach();
  auto file = TDeviceFile::Open("ORVDRV");
  TLocalCaller caller;
  // The adapter is named to the driver by its module context's address as an integer, taken once
  // the adapter is attached.
  ADAPTER_HANDLE handle = reinterpret_cast<uintptr_t>(adapter->Module()->Context);
  AdapterModeRecord mode{handle, MODE_RECV_REDIRECT};
  file->Control(&caller, IOCTL_PF_SET_ADAPTER_MODE, &mode, sizeof mode, 0);

  // Two 32-bit words (8 bytes) come first, then room for N frame buffers, enough for a whole
  // round.
  uint32_t size = 8 + N * sizeof(INTERMEDIATE_BUFFER);
  int fd = memfd_create("section", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  // The size is set before the seal, which from then on forbids shrinking; a mapped page therefore
  // cannot lose its backing and raise SIGBUS on access.
  if (ftruncate(fd, size) != 0 || fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK) != 0) state.SkipWithError("no memfd");
  auto* view = static_cast<uint8_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
  if (sections) {
    SharedSectionRecord r{uint64_t(fd), size};
    if (file->Control(&caller, IOCTL_PF_INIT_SHARED_SECTION, &r, sizeof r, 0).Status != STATUS_SUCCESS)
      state.SkipWithError("no section");
  }
  std::vector<TFrame> frames(N, TFrame(1514, 0x5A));
  std::vector<INTERMEDIATE_BUFFER> buffers(N);
  std::vector<uint8_t> bytes(PacketBatchRequestSize(N));
  auto* request = reinterpret_cast<PacketBatchRequest*>(bytes.data());
  auto* words = reinterpret_cast<uint32_t*>(view);
  for (auto _ : state) {
    adapter->Stack.clear();
    adapter->ReceiveFromNetwork(frames);
    if (sections) {
      // Word 1 is held at 1 while the reader copies. The low 16 bits of word 0 give the number of
      // frames, so a full round reads as 256. The count is zeroed before word 1 is released, so
      // the next delivery starts from an empty section.
      __atomic_store_n(&words[1], 1u, __ATOMIC_SEQ_CST);
      uint32_t n = __atomic_load_n(&words[0], __ATOMIC_SEQ_CST) & 0xFFFF;
      std::memcpy(buffers.data(), view + 8, size_t(n) * sizeof(INTERMEDIATE_BUFFER));
      __atomic_store_n(&words[0], 0u, __ATOMIC_SEQ_CST);
      __atomic_store_n(&words[1], 0u, __ATOMIC_SEQ_CST);
    } else {
      request->AdapterHandle = handle;
      request->Requested = N;
      // The request carries the addresses of the caller's buffers as integers, one per frame
      // wanted, and is filled in again before each read.
      for (uint32_t i = 0; i < N; ++i) request->Buffers[i] = reinterpret_cast<uintptr_t>(&buffers[i]);
      file->Control(&caller, IOCTL_PF_READ_BATCH, bytes.data(), uint32_t(bytes.size()), uint32_t(bytes.size()));
    }
    benchmark::DoNotOptimize(buffers.data());
  }
  // Counts N frames per round as given, not the number actually read.
  state.SetItemsProcessed(int64_t(state.iterations()) * N);
  // Teardown runs against the setup: the file goes before the memory it was given, and the adapter
  // before the driver is unloaded.
  file.reset();
  munmap(view, size);
  close(fd);
  adapter.reset();
  DriverUnload(&driverObject);
}
BENCHMARK(Deliver)->Arg(0)->Arg(1)->ArgName("sections")->Unit(benchmark::kMicrosecond);

}  // namespace
