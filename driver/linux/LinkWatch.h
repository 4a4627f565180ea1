// Watches the interfaces of the network namespace through rtnetlink (RTMGRP_LINK): reports
// interfaces appearing and disappearing and changes of their carrier. Its handle is
// pollable; Read handles what is waiting.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include "LinkInfo.h"

class TNetlinkSocket;

enum class TLinkEventKind { Added, Removed, CarrierChanged };

struct TLinkEvent {
  TLinkEventKind Kind;
  TLinkInfo Link;  // the interface as it is now (as it was, for Removed)
};

using TLinkEventSink = std::function<void(const TLinkEvent&)>;

class TLinkWatch {
 public:
  TLinkWatch();
  ~TLinkWatch();

  // Subscribes and reads the present interfaces, which are reported as Added. Raises
  // ELinuxError.
  void Open(const TLinkEventSink& sink);
  void Close();
  // Readable when notifications wait.
  int Handle() const;
  // Handles every waiting notification. When the kernel dropped notifications (the socket's
  // buffer ran over), the interfaces are read whole again and the differences reported, so
  // no appearance or disappearance is lost.
  void Read();

  // The interfaces as last reported, by index.
  const std::map<int, TLinkInfo>& Links() const { return FLinks; }

 private:
  void Apply(const TLinkInfo& link, bool present);
  void Resync();

  std::unique_ptr<TNetlinkSocket> FSocket;
  std::map<int, TLinkInfo> FLinks;
  TLinkEventSink FSink;
};
