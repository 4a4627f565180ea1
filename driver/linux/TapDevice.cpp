/*
 * Creates a TAP device through /dev/net/tun and moves whole Ethernet frames between it and the
 * caller, one read or write per frame. The device lives as long as its descriptor is open, so Open
 * stores the descriptor before it configures the link, and Close then undoes a half-finished Open
 * too. Receive fills the slots of one buffer, which the next Receive overwrites.
 */
#include "TapDevice.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "LinkInfo.h"
#include "Netlink.h"

namespace {

// One read returns one frame; a larger buffer than any frame we accept shows longer ones.
constexpr size_t kReadBuffer = 2048;
// 4 MB in segments of 1460 bytes is about 2,873 frames, which fit below this limit.
constexpr uint32_t kQueueFrames = 4096;

}  // namespace

TTapDevice::TTapDevice() : FBuffer(new uint8_t[TPacketSocket::BatchSize * kReadBuffer]) {}

TTapDevice::~TTapDevice() {
  Close();
  delete[] FBuffer;
}

void TTapDevice::Close() {
  if (FFd >= 0) close(FFd);
  FFd = -1;
  FIndex = 0;
  FName.clear();
}

void TTapDevice::Open(const std::string& name, const uint8_t mac[6], uint32_t mtu) {
  Close();
  if (name.empty() || name.size() >= IFNAMSIZ) throw ELinuxError("Invalid TAP device name \"" + name + "\"");
  const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) RaiseLinuxError("Cannot open /dev/net/tun", errno);
  // Zeroed, so the copied name, at most 15 of the 16 bytes, stays null-terminated.
  ifreq ifr{};
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    const int err = errno;
    close(fd);
    RaiseLinuxError("Cannot create the TAP device " + name, err);
  }
  FFd = fd;
  // The kernel writes back the name it chose: the template "orv%d" may come back as "orv0".
  FName.assign(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ));
  try {
    const auto info = QueryLink(FName);
    if (!info) throw ELinuxError("The TAP device " + FName + " vanished");
    FIndex = info->Index;
    SetLinkAddress(FIndex, mac);
    SetLinkMTU(FIndex, mtu > 1500 ? 1500 : mtu);
    // The device drops what its queue cannot take while we read: room for what one TCP
    // connection may have in flight towards it (4 MB by default), so a stream is slowed by
    // the stack rather than cut.
    SetLinkTxQueueLength(FIndex, kQueueFrames);
    SetLinkUp(FIndex, true);
  } catch (...) {
    Close();
    throw;
  }
}

unsigned TTapDevice::Receive(TFrameSink sink, void* context) {
  unsigned n = 0;
  for (; n < TPacketSocket::BatchSize; ++n) {
    uint8_t* slot = FBuffer + n * kReadBuffer;
    const ssize_t r = read(FFd, slot, kReadBuffer);
    if (r < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) break;
      RaiseLinuxError("Cannot read from the TAP device " + FName, errno);
    }
    if (static_cast<size_t>(r) > MAX_ETHER_FRAME) {
      // The frame still uses up its slot and counts in the result: 64 reads with one long frame
      // return 64 though the sink got 63, so ReadBatches sees a full batch and looks for more
      // without waiting.
      ++FReceived.Oversize;
      continue;
    }
    ++FReceived.Frames;
    sink(context, slot, static_cast<uint32_t>(r));
  }
  return n;
}

unsigned TTapDevice::Send(const TFrameRef* frames, unsigned count) {
  unsigned sent = 0;
  for (unsigned i = 0; i < count; ++i) {
    ssize_t w;
    do {
      w = write(FFd, frames[i].Data, frames[i].Length);
    } while (w < 0 && errno == EINTR);
    if (w < 0) {
      ++FSent.Errors;
      continue;
    }
    ++FSent.Frames;
    ++sent;
  }
  return sent;
}

void TTapDevice::SetCarrier(bool up) {
  int on = up ? 1 : 0;
  if (FFd >= 0 && ioctl(FFd, TUNSETCARRIER, &on) != 0)
    RaiseLinuxError("Cannot set the carrier of the TAP device " + FName, errno);
}
