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
#include "Core.Frame.h"
#include "Core.Rule.Charge.h"
#include "Core.Types.h"
#include "DriverRecords.h"
#include "IPUtil.h"

// The hardware packet filter bit of promiscuous reception.
constexpr uint32_t HW_FILTER_PROMISCUOUS = 0x20;

// The road of one frame from a packet thread (or a bridge turning it around) to the frame
// sender: names read from DNS replies and TLS greetings, the port-mapping translation of a
// reply undone, then, under the rule list's lock, the first matching rule and the charging of
// its stream. A passed frame goes on through SendProcessedFrame; a queued one waits for the
// dequeue thread; a dropped one is lost. AdapterMAC is ZeroHWAddr for a bridged frame.
void ProcessFrame(uint64_t AdapterHandle, uint32_t AdapterID, const THWAddr& AdapterMAC, INTERMEDIATE_BUFFER& Buffer,
                  bool Bridged);

// The pass path of a frame that the rules let through (RuleIndex -1: none matched, RuleID the
// matched rule's ID), after the rule list's lock is released or from the dequeue thread: a
// bridged frame goes straight to its adapter's sender; any other is redirected by a port
// mapping of its rule, bridged when it was received on a bridged adapter, and sent.
void SendProcessedFrame(const TFrameRoute& Route, INTERMEDIATE_BUFFER& Buffer, int32_t RuleIndex, uint32_t RuleID);

// DNS replies (UDP, port 53 on either side) and TLS greetings (TCP to port 443) feed the DNS
// cache; the frame is not changed.
void ReadFrameNames(const TFrameInfo& Info, const INTERMEDIATE_BUFFER& Buffer);

// Traffic to or from the command server's port: ports present and either one CommandPortNo.
bool IsCommandTraffic(const TFrameInfo& Info);
// A bare TCP acknowledgement: ACK set (other flags do not matter) and a frame of 54 to 74
// bytes for IPv4, 74 to 94 for IPv6, an 802.1Q tag counting in the length.
bool IsPureAck(uint32_t Length, const TFrameInfo& Info);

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
