// The packet threads: one per filtered adapter. Each tells the driver to divert both
// directions of its adapter to the service, reads the queued frames in batches of up to 256
// when the driver signals them, and hands each to ProcessFrame. It switches its adapter to
// promiscuous reception while the adapter is in a bridge, and gives the adapter back as it
// found it when it ends.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "Core.Adapters.h"
#include "Core.Types.h"
#include "DriverRecords.h"
#include "IPUtil.h"

// The hardware packet filter bit of promiscuous reception.
constexpr uint32_t HW_FILTER_PROMISCUOUS = 0x20;

// The road of one frame from a packet thread (or a bridge turning it around) to the frame
// sender. For now every frame passes unchanged.
void ProcessFrame(uint64_t AdapterHandle, uint32_t AdapterID, const THWAddr& AdapterMAC, INTERMEDIATE_BUFFER& Buffer,
                  bool Bridged);

class TCoreThread : public TWaitableThread {
 public:
  static constexpr uint32_t BatchSize = 256;
  // Tries at reading the hardware filter at start, and the wait after each failed one.
  static constexpr int SaveFilterTries = 10;
  static constexpr uint32_t SaveFilterRetryMs = 1000;
  // How the thread waits between those tries; tests shorten it.
  static inline void (*RetryDelay)(uint32_t Milliseconds) = nullptr;

  // Saves the adapter's hardware filter, builds the read request, registers the thread and
  // starts the adapter's sender threads; on the creating thread, before the thread runs (made
  // with StartThread).
  explicit TCoreThread(const TCoreAdapterItem& Adapter);
  // Unregisters, frees the sender threads and restores the hardware filter; the thread has
  // been stopped by then (TThreadPtr).
  ~TCoreThread() override;

  const TCoreAdapterItem& Adapter() const { return *FAdapter; }
  // The hardware filter saved at start, 0 when it could not be read.
  uint32_t SavedFilter() const { return FSavedFilter; }

 protected:
  void Execute() override;

 private:
  void ReadAdapterPackets();
  void ProcessThreadMessages();
  void ApplyBridging();
  void SaveHardwareFilter();
  void RestoreHardwareFilter();
  void RegisterThread();
  void UnregisterThread();
  PacketBatchRequest* ReadRequest() { return reinterpret_cast<PacketBatchRequest*>(FReadRequest.data()); }

  std::unique_ptr<TCoreAdapterItem> FAdapter;
  std::vector<INTERMEDIATE_BUFFER> FBuffers;
  std::vector<uint8_t> FReadRequest;
  TEvent FPacketEvent;
  uint32_t FSavedFilter = 0;
  bool FPromiscuous = false;
};
