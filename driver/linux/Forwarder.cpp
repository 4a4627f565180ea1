/*
 * Copies frames both ways between a bound interface's packet socket and its TAP device, one thread
 * per direction, while the thread that called Run waits for link changes and for the stop event.
 * Bind has to come first, or Run throws. FStopEvent wakes the waiting thread, which then signals
 * FHalt to end both copying threads and joins them. The first exception of either thread is kept
 * and rethrown after that.
 */
#include "Forwarder.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "Netlink.h"

TForwarder::TForwarder() {
  FStopEvent = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FStopEvent < 0) RaiseLinuxError("Cannot create an event", errno);
  FHalt = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FHalt < 0) {
    // The destructor does not run for a constructor that throws, so the first event is closed
    // here.
    close(FStopEvent);
    RaiseLinuxError("Cannot create an event", errno);
  }
}

TForwarder::~TForwarder() {
  try {
    Unbind();
  } catch (...) {
  }
  close(FStopEvent);
  close(FHalt);
}

void TForwarder::Bind(const std::string& interfaceName, const std::string& tapName) {
  Unbind();
  try {
    // Watched first: what changes while it is bound is waiting for Run then.
    FWatch.Open([this](const TLinkEvent& e) { OnLink(e); }, true);
    FBound.Bind(interfaceName, tapName);
    FInterfaceGone = false;
  } catch (...) {
    Unbind();
    throw;
  }
}

void TForwarder::OnLink(const TLinkEvent& e) {
  if (!FBound.Bound()) return;
  const std::string& name = FBound.Interface().Name;
  const bool interface = e.Link.Index == FBound.Interface().Index;
  try {
    switch (e.Kind) {
      case TLinkEventKind::Removed:
        if (interface) FInterfaceGone = true;
        break;
      case TLinkEventKind::CarrierChanged:
        if (interface) FBound.Tap().SetCarrier(e.Link.Carrier);
        break;
      case TLinkEventKind::MTUChanged:
        if (interface)
          if (const uint32_t mtu = FBound.FollowMTU(0))
            Notice(Format("MTU of %s is %u: %s follows at %u", name, e.Link.MTU, FBound.Tap().Name(), mtu));
        break;
      case TLinkEventKind::ConfigChanged:
        // Changes on the TAP device count too: following them also renews the record of what the
        // TAP device holds.
        if (interface || e.Link.Index == FBound.Tap().Index()) {
          const TIPConfigMove::TFollowed f = FBound.FollowConfig(e.Messages);
          for (const std::string& m : f.Moved) Notice(name + ": " + m);
          for (const std::string& m : f.Failed) Notice(name + ": " + m + " stays on the interface");
        }
        break;
      case TLinkEventKind::Added:
        break;
    }
  } catch (const std::exception& x) {
    // A change that cannot be followed is only reported; forwarding goes on.
    Notice(name + " not followed: " + x.what());
  }
}

void TForwarder::Unbind() {
  FWatch.Close();
  FBound.Unbind();
}

void TForwarder::Stop() {
  // The event keeps its count until Run reads it, so a Stop that comes before Run makes Run return
  // at once.
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(FStopEvent, &one, sizeof one);
}

void TForwarder::Run() {
  if (!FBound.Bound()) throw ELinuxError("Nothing is bound");
  uint64_t v;
  // Clears the signal an earlier Run left in FHalt, which would end the new threads.
  while (read(FHalt, &v, sizeof v) > 0) {
  }
  // One thread per direction, each waiting for its own edge only.
  std::exception_ptr failure;
  std::mutex failureLock;
  auto direction = [&](auto* from, auto* to) {
    return std::thread([this, from, to, &failure, &failureLock] {
      try {
        ReadBatches(*from, FHalt, [&](TFrameBatch& b) {
          if (FPassing.load(std::memory_order_relaxed)) to->Send(b.Frames, b.Count);
        });
      } catch (...) {
        std::lock_guard<std::mutex> g(failureLock);
        if (!failure) failure = std::current_exception();
        // Wakes the waiting thread, so that the other direction is ended as well.
        Stop();
      }
    });
  };
  std::thread in = direction(&FBound.Lower(), &FBound.Tap());
  std::thread out = direction(&FBound.Tap(), &FBound.Lower());
  pollfd fds[2] = {{FWatch.Handle(), POLLIN, 0}, {FStopEvent, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) {
      [[maybe_unused]] ssize_t n = read(FStopEvent, &v, sizeof v);
      break;
    }
    if (fds[0].revents) {
      FWatch.Read();
      // OnLink sets this during Read, on this same thread, so it needs no lock.
      if (FInterfaceGone) break;
    }
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(FHalt, &one, sizeof one);
  // Both threads use the locals failure and failureLock, so they must end before Run leaves.
  in.join();
  out.join();
  if (failure) std::rethrow_exception(failure);
}
