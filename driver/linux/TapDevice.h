// The upper edge of a bound interface: a TAP device that stands for the interface towards
// the host's protocol stack. It carries the interface's MAC address and MTU; frames the
// stack sends through it are read here, frames written here reach the stack as received.
#pragma once

#include <cstdint>
#include <string>

#include "PacketSocket.h"

class TTapDevice {
 public:
  TTapDevice();
  ~TTapDevice();
  TTapDevice(const TTapDevice&) = delete;
  TTapDevice& operator=(const TTapDevice&) = delete;

  // Creates the device (name: a name or a template with "%d"), gives it the MAC address and
  // MTU (at most 1500: frames are at most 1514 bytes) and sets it up. Raises ELinuxError.
  void Open(const std::string& name, const uint8_t mac[6], uint32_t mtu);
  // Removes the device; the kernel drops its addresses and routes with it.
  void Close();
  bool IsOpen() const { return FFd >= 0; }
  int Handle() const { return FFd; }
  const std::string& Name() const { return FName; }
  int Index() const { return FIndex; }

  // Reads at most one batch of frames without blocking and hands each to sink; returns the
  // number read (0: nothing waiting). The frames stay valid until the next call.
  unsigned Receive(TFrameSink sink, void* context);
  // One source of frames, for ReadBatches.
  unsigned Sources() const { return 1; }
  int Source(unsigned) const { return FFd; }
  unsigned Receive(unsigned, TFrameSink sink, void* context) { return Receive(sink, context); }
  // Writes the frames to the stack; returns the number it took.
  unsigned Send(const TFrameRef* frames, unsigned count);
  // The device's carrier follows the bound interface's.
  void SetCarrier(bool up);

  const TEdgeCounters& Received() const { return FReceived; }
  const TEdgeCounters& Sent() const { return FSent; }

 private:
  int FFd = -1;
  int FIndex = 0;
  std::string FName;
  TEdgeCounters FReceived, FSent;
  uint8_t* FBuffer;
};
