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
    FBound.Bind(interfaceName, tapName);
    FInterfaceGone = false;
    FWatch.Open([this](const TLinkEvent& e) {
      if (e.Link.Index != FBound.Interface().Index) return;
      if (e.Kind == TLinkEventKind::Removed) FInterfaceGone = true;
      if (e.Kind == TLinkEventKind::CarrierChanged) FBound.Tap().SetCarrier(e.Link.Carrier);
    });
  } catch (...) {
    Unbind();
    throw;
  }
}

void TForwarder::Unbind() {
  FWatch.Close();
  FBound.Unbind();
}

void TForwarder::Stop() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(FStopEvent, &one, sizeof one);
}

void TForwarder::ToTap(void* self, const uint8_t* frame, uint32_t length) {
  auto* f = static_cast<TForwarder*>(self);
  if (!f->FPassing.load(std::memory_order_relaxed)) return;
  const TFrameRef ref{frame, length};
  f->FBound.Tap().Send(&ref, 1);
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
  if (!FBound.Bound()) throw ELinuxError("Nothing is bound");
  TPacketSocket& lower = FBound.Lower();
  TTapDevice& tap = FBound.Tap();
  pollfd fds[4] = {{lower.Handle(), POLLIN, 0}, {tap.Handle(), POLLIN, 0}, {FWatch.Handle(), POLLIN, 0},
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
      unsigned moved = lower.Receive(&ToTap, this);
      FBatch->Count = 0;
      const unsigned fromTap = tap.Receive(&ToBatch, this);
      if (FBatch->Count) lower.Send(FBatch->Refs, FBatch->Count);
      moved += fromTap;
      if (moved == 0) break;
    }
    if (fds[2].revents) {
      FWatch.Read();
      if (FInterfaceGone) return;
    }
  }
}
