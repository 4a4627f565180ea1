// Binds one interface with its lower edge (packet socket) and upper edge (TAP device) and
// forwards frames between them with no driver in between: the bare packet path, for tests
// and benchmarks, and the program orvfwd.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "BoundInterface.h"
#include "LinkWatch.h"

class TForwarder {
 public:
  TForwarder();
  ~TForwarder();  // unbinds, ignoring failures

  // Binds the interface in the calling thread's network namespace: offloads off, a TAP
  // device (tapName, may hold "%d") with its MAC address and MTU, the packet socket, and the
  // IP configuration moved onto the TAP device. Raises ELinuxError, leaving nothing bound,
  // also when another process binds the interface.
  void Bind(const std::string& interfaceName, const std::string& tapName = "orv%d");
  // Gives everything back in reverse order.
  void Unbind();

  // Forwards until Stop, with a thread per direction; the TAP device follows the interface's
  // carrier, MTU, and the addresses and routes given to it (each change told to the notice
  // sink). Returns when stopped or when the interface disappeared. Raises ELinuxError on a
  // failed edge.
  void Run();
  // Where Run tells what it changed to follow the interface, and what it could not.
  void SetNoticeSink(std::function<void(const std::string&)> sink) { FNotice = std::move(sink); }
  // Thread-safe: makes Run return.
  void Stop();
  // While false, frames are read from both edges and dropped (a driver that drops them all).
  void SetPassing(bool passing) { FPassing.store(passing, std::memory_order_relaxed); }

  const TLinkInfo& Interface() const { return FBound.Interface(); }
  const TTapDevice& Tap() const { return FBound.Tap(); }
  const TPacketSocket& Lower() const { return FBound.Lower(); }
  const TIPConfigMove& IPConfig() const { return FBound.IPConfig(); }
  const TOffloadSwitch& Offloads() const { return FBound.Offloads(); }

 private:
  TBoundInterface FBound;
  void OnLink(const TLinkEvent& e);
  void Notice(const std::string& text) {
    if (FNotice) FNotice(text);
  }

  TLinkWatch FWatch;
  std::function<void(const std::string&)> FNotice;
  bool FInterfaceGone = false;
  int FStopEvent = -1;
  int FHalt = -1;  // ends the threads of Run
  std::atomic<bool> FPassing{true};
};
