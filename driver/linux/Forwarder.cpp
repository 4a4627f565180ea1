#include "Forwarder.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Netlink.h"

struct TForwarder::TBatch {
  uint8_t Frames[TPacketSocket::BatchSize][MAX_ETHER_FRAME];
  TFrameRef Refs[TPacketSocket::BatchSize];
  unsigned Count = 0;
};

TForwarder::TForwarder() : FBatch(new TBatch) {
  FStopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FStopEvent < 0) {
    delete FBatch;
    RaiseLinuxError("Cannot create an event", errno);
  }
}

TForwarder::~TForwarder() {
  try {
    Unbind();
  } catch (...) {
  }
  close(FStopEvent);
  delete FBatch;
}

void TForwarder::Bind(const std::string& interfaceName, const std::string& tapName) {
  Unbind();
  try {
    FClaim.Claim(interfaceName);
    // A forwarder that died while bound left the interface without its configuration.
    TIPConfigMove::Recover(interfaceName);
    TOffloadSwitch::Recover(interfaceName);
    const auto info = QueryLink(interfaceName);
    if (!info) throw ELinuxError("No interface " + interfaceName);
    if (!info->IsEthernet()) throw ELinuxError("The interface " + interfaceName + " is not an Ethernet interface");
    FInterface = *info;
    FInterfaceGone = false;
    FOffloads.Disable(interfaceName);
    FTap.Open(tapName, info->Address, info->MTU);
    FTap.SetCarrier(info->Carrier);
    FLower.Open(info->Index);
    FWatch.Open([this](const TLinkEvent& e) {
      if (e.Link.Index != FInterface.Index) return;
      if (e.Kind == TLinkEventKind::Removed) FInterfaceGone = true;
      if (e.Kind == TLinkEventKind::CarrierChanged) FTap.SetCarrier(e.Link.Carrier);
    });
    const auto tap = QueryLink(FTap.Index());
    if (!tap) throw ELinuxError("The TAP device " + FTap.Name() + " vanished");
    FIPConfig.Take(FInterface, *tap);
  } catch (...) {
    Unbind();
    throw;
  }
}

void TForwarder::Unbind() {
  // Every step runs even when one before failed; the first failure is raised at the end.
  std::string firstError;
  auto step = [&](auto&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      if (firstError.empty()) firstError = e.what();
    }
  };
  step([&] { FIPConfig.Release(); });
  step([&] { FWatch.Close(); });
  step([&] { FLower.Close(); });
  step([&] { FTap.Close(); });
  step([&] { FOffloads.Restore(); });
  FClaim.Release();
  FInterface = {};
  if (!firstError.empty()) throw ELinuxError(firstError);
}

void TForwarder::Stop() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(FStopEvent, &one, sizeof one);
}

void TForwarder::ToTap(void* self, const uint8_t* frame, uint32_t length) {
  auto* f = static_cast<TForwarder*>(self);
  if (!f->FPassing.load(std::memory_order_relaxed)) return;
  const TFrameRef ref{frame, length};
  f->FTap.Send(&ref, 1);
}

void TForwarder::ToBatch(void* self, const uint8_t* frame, uint32_t length) {
  auto* f = static_cast<TForwarder*>(self);
  if (!f->FPassing.load(std::memory_order_relaxed)) return;
  TBatch& b = *f->FBatch;
  std::memcpy(b.Frames[b.Count], frame, length);
  b.Refs[b.Count] = {b.Frames[b.Count], length};
  ++b.Count;
}

void TForwarder::Run() {
  if (!FTap.IsOpen()) throw ELinuxError("Nothing is bound");
  pollfd fds[4] = {{FLower.Handle(), POLLIN, 0}, {FTap.Handle(), POLLIN, 0}, {FWatch.Handle(), POLLIN, 0},
                   {FStopEvent, POLLIN, 0}};
  for (;;) {
    const int r = poll(fds, 4, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      RaiseLinuxError("Cannot wait for frames", errno);
    }
    if (fds[3].revents) {
      uint64_t v;
      [[maybe_unused]] ssize_t n = read(FStopEvent, &v, sizeof v);
      return;
    }
    // A few batches each way per pass, so neither direction starves the other.
    for (int pass = 0; pass < 4; ++pass) {
      unsigned moved = FLower.Receive(&ToTap, this);
      FBatch->Count = 0;
      const unsigned fromTap = FTap.Receive(&ToBatch, this);
      if (FBatch->Count) FLower.Send(FBatch->Refs, FBatch->Count);
      moved += fromTap;
      if (moved == 0) break;
    }
    if (fds[2].revents) {
      FWatch.Read();
      if (FInterfaceGone) return;
    }
  }
}
