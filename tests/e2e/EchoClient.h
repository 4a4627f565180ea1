// A client of the driver through liborvapi.so, as the service's packet threads are: it sets
// mode 3 on an adapter, reads its frames in batches on the packet event and sends each on its
// way (or drops them all). For the end-to-end tests and the benchmark harness.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "Events.h"
#include "orvapi.h"

// What a client does with the frames it reads.
enum class TClientAction { Echo, Drop };

// Reads the adapter's frames on its packet event in batches until one comes short, and sends
// each on its way, or drops them, until stop is set. Sets mode 3 first; counts the frames
// read in 'frames'. Each frame read goes to onFrame first, when one is given.
inline void RunClient(HANDLE driver, ADAPTER_HANDLE adapter, TClientAction action, const std::atomic<bool>& stop,
               std::atomic<uint64_t>& frames, const std::function<void(INTERMEDIATE_BUFFER&)>& onFrame = {}) {
  constexpr uint32_t N = 256;
  TEvent packets;
  std::vector<INTERMEDIATE_BUFFER> buffers(N);
  std::vector<uint8_t> readBytes(PacketBatchRequestSize(N)), upBytes(readBytes.size()), downBytes(readBytes.size());
  auto* read = reinterpret_cast<PacketBatchRequest*>(readBytes.data());
  auto* up = reinterpret_cast<PacketBatchRequest*>(upBytes.data());
  auto* down = reinterpret_cast<PacketBatchRequest*>(downBytes.data());
  read->AdapterHandle = up->AdapterHandle = down->AdapterHandle = adapter;
  for (uint32_t i = 0; i < N; ++i) read->Buffers[i] = reinterpret_cast<uintptr_t>(&buffers[i]);
  AdapterModeRecord mode{adapter, MODE_SEND_REDIRECT | MODE_RECV_REDIRECT};
  if (!SetPacketEvent(driver, adapter, &packets) || !SetAdapterMode(driver, &mode)) return;
  while (!stop.load()) {
    packets.WaitFor(100);
    // A batch short of N took the last frame waiting; the event tells of the next ones.
    for (bool more = true; more;) {
      read->Requested = N;
      read->Done = 0;
      if (!ReadPackets(driver, read)) break;
      more = read->Done == N;
      frames += read->Done;
      if (onFrame)
        for (uint32_t i = 0; i < read->Done; ++i) onFrame(buffers[i]);
      if (action == TClientAction::Drop) continue;
      up->Requested = down->Requested = 0;
      for (uint32_t i = 0; i < read->Done; ++i) {
        PacketBatchRequest* to = buffers[i].Direction == PACKET_FLAG_ON_SEND ? down : up;
        to->Buffers[to->Requested++] = read->Buffers[i];
      }
      if (down->Requested) SendPacketsToAdapter(driver, down);
      if (up->Requested) SendPacketsToMstcp(driver, up);
    }
  }
}

// Starts orvdrv (at 'path') in the calling thread's network namespace for the interfaces,
// with its TAP devices named lmtap0, lmtap1, ...; its process id, or -1. Its log goes to the
// file logPath when one is given (appended), else to this process's stderr.
inline pid_t SpawnOrvdrv(const char* path, const std::vector<std::string>& interfaces, const std::string& logPath = {}) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  if (!logPath.empty()) {
    const int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || dup2(fd, 2) < 0) _exit(126);
  }
  std::vector<const char*> args = {path, "-f", "--tap", "lmtap%d"};
  for (const auto& i : interfaces) args.push_back(i.c_str());
  args.push_back(nullptr);
  execv(path, const_cast<char* const*>(args.data()));
  _exit(127);
}

// A handle of the driver once orvdrv serves its socket and has attached to 'adapters'
// adapters; nullptr when that does not happen within the time limit.
inline HANDLE WaitForDriver(uint32_t adapters, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  HANDLE driver = nullptr;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!driver) driver = OpenFilterDriver("ORVDRV");
    AdapterListRecord list{};
    if (driver && GetTcpipBoundAdaptersInfo(driver, &list) && list.Count == adapters) return driver;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (driver) CloseFilterDriver(driver);
  return nullptr;
}
