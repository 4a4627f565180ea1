// Watches the interfaces of the network namespace through rtnetlink (RTMGRP_LINK): reports
// interfaces appearing and disappearing and changes of their carrier and MTU; on request also
// changes of their addresses and routes. Its handle is pollable; Read handles what is waiting.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "LinkInfo.h"

class TNetlinkSocket;

// ConfigChanged: an address or a route of the interface appeared or went (once per interface
// for the notifications read together, after their link changes).
enum class TLinkEventKind { Added, Removed, CarrierChanged, MTUChanged, ConfigChanged };

struct TLinkEvent {
  TLinkEventKind Kind;
  TLinkInfo Link;  // the interface as it is now (as it was, for Removed)
  // ConfigChanged: the address and route notifications of the interface, in the order read
  // (none when notifications were lost).
  std::vector<std::vector<uint8_t>> Messages = {};
};

using TLinkEventSink = std::function<void(const TLinkEvent&)>;

class TLinkWatch {
 public:
  TLinkWatch();
  ~TLinkWatch();

  // Subscribes and reads the present interfaces, which are reported as Added; with
  // configuration, address and route changes are reported too. Raises ELinuxError.
  void Open(const TLinkEventSink& sink, bool configuration = false);
  void Close();
  // Readable when notifications wait.
  int Handle() const;
  // Handles every waiting notification. When the kernel dropped notifications (the socket's
  // buffer ran over), the interfaces are read whole again and the differences reported, so
  // no appearance or disappearance is lost; with configuration, every interface is then
  // reported as ConfigChanged, since which ones changed is not known.
  void Read();

  // The interfaces as last reported, by index.
  const std::map<int, TLinkInfo>& Links() const { return FLinks; }

 private:
  void Apply(const TLinkInfo& link, bool present);
  void Resync();

  std::unique_ptr<TNetlinkSocket> FSocket;
  std::map<int, TLinkInfo> FLinks;
  TLinkEventSink FSink;
  bool FConfiguration = false;
};
