// One interface bound with its two edges: the packet socket on the interface (lower edge)
// and the TAP device that stands for it towards the host's stack (upper edge), with the
// interface's offloads off and its IP configuration moved onto the TAP device. The bare
// forwarder and the orvdrv host bind interfaces through it.
#pragma once

#include <string>

#include "IPConfig.h"
#include "Offloads.h"
#include "PacketSocket.h"
#include "TapDevice.h"

class TBoundInterface {
 public:
  TBoundInterface() = default;
  ~TBoundInterface();  // unbinds, ignoring failures
  TBoundInterface(const TBoundInterface&) = delete;
  TBoundInterface& operator=(const TBoundInterface&) = delete;

  // Binds the interface in the calling thread's network namespace: offloads off, a TAP
  // device (tapName, may hold "%d") with its MAC address and MTU, the packet socket, and the
  // IP configuration moved onto the TAP device. What a host that died while bound left is
  // given back first. With splitControl the packet socket sorts control frames into a
  // socket of their own (TPacketSocket::Open). Raises ELinuxError, leaving nothing bound,
  // also when another process binds the interface.
  void Bind(const std::string& interfaceName, const std::string& tapName, bool splitControl = false);
  // Gives everything back in reverse order; every step runs, the first failure is raised.
  void Unbind();
  bool Bound() const { return FTap.IsOpen(); }

  const TLinkInfo& Interface() const { return FInterface; }
  TTapDevice& Tap() { return FTap; }
  const TTapDevice& Tap() const { return FTap; }
  TPacketSocket& Lower() { return FLower; }
  const TPacketSocket& Lower() const { return FLower; }
  const TIPConfigMove& IPConfig() const { return FIPConfig; }
  const TOffloadSwitch& Offloads() const { return FOffloads; }

 private:
  TLinkInfo FInterface;
  TInterfaceClaim FClaim;
  TOffloadSwitch FOffloads;
  TTapDevice FTap;
  TPacketSocket FLower;
  TIPConfigMove FIPConfig;
};
