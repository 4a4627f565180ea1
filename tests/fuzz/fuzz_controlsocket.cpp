// A hostile client of the driver's control socket: arbitrary bytes on one connection, after a
// channel handed over or not, against a driver in this process with an adapter that queues the
// frames it receives; the channel holds eight records of that adapter from offset 0 and an
// array of their addresses at offset 20000. Input: a first byte (bit 0: hand over a sealed channel first; bit 1:
// frames arrive while the connection is served), then the bytes sent. The server must neither
// crash nor hang, and once the connection ended nothing may be left taken: no packet record,
// no mapped channel.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ControlSocket.h"
#include "FuzzFolder.h"
#include "Driver.h"
#include "NdisFake.h"
#include "OrvDevice.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

constexpr uint64_t CHANNEL_ADDRESS = 0x7000000000ull;
constexpr size_t CHANNEL_SIZE = 64 * 1024;

struct TWorld {
  int DriverObject = 0;
  std::unique_ptr<TFakeAdapter> Adapter;
  std::unique_ptr<TControlSocketServer> Server;
  int Memfd = -1;

  TWorld() {
    setenv("LM_ROOT", FuzzFolder("fuzz_controlsocket").c_str(), 1);
    NdisSetRegistryValue(DRIVER_PARAMETERS_KEY, "StartupMode", REG_DWORD, MODE_RECV_REDIRECT | MODE_SEND_REDIRECT);
    Check(DriverEntry(&DriverObject, "ORVDRV") == STATUS_SUCCESS);
    Adapter = std::make_unique<TFakeAdapter>("A");
    Check(Adapter->Attach());
    Server = std::make_unique<TControlSocketServer>("ORVDRV");
    Check(Server->Start());
    Memfd = memfd_create("channel", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    Check(Memfd >= 0 && ftruncate(Memfd, CHANNEL_SIZE) == 0 && fcntl(Memfd, F_ADD_SEALS, F_SEAL_SHRINK) == 0);
    // Records of the adapter's at the start of the channel, for cross-adapter sends to find.
    auto* view = static_cast<uint8_t*>(mmap(nullptr, CHANNEL_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, Memfd, 0));
    Check(view != MAP_FAILED);
    for (size_t i = 0; i < 8; ++i) {
      INTERMEDIATE_BUFFER b{};
      b.Link.Flink = reinterpret_cast<uintptr_t>(Adapter->Module()->Context);
      b.Length = 60;
      std::memcpy(view + i * sizeof b, &b, sizeof b);
    }
    // And an array of their addresses at 20000.
    for (uint64_t i = 0; i < 8; ++i) {
      const uint64_t address = CHANNEL_ADDRESS + i * sizeof(INTERMEDIATE_BUFFER);
      std::memcpy(view + 20000 + 8 * i, &address, 8);
    }
    munmap(view, CHANNEL_SIZE);
  }
};

// libFuzzer's -timeout watchdog raises SIGALRM now and then, without SA_RESTART: a blocking
// call of this client may end early with EINTR, and a receive with part of its bytes.
int Connect(const std::string& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  int r;
  do {
    r = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (r != 0 && errno == EINTR);
  Check(r == 0);
  return fd;
}

// Repeats io (a send or receive of what is left after done bytes) until size bytes went.
template <class Io>
void Whole(size_t size, Io io) {
  for (size_t done = 0; done < size;) {
    const ssize_t n = io(done);
    if (n < 0 && errno == EINTR) continue;
    Check(n > 0);
    done += size_t(n);
  }
}

void SendAll(int fd, const uint8_t* data, size_t size) {
  Whole(size, [&](size_t done) { return send(fd, data + done, size - done, MSG_NOSIGNAL); });
}

void ReceiveAll(int fd, void* data, size_t size) {
  auto* p = static_cast<uint8_t*>(data);
  Whole(size, [&](size_t done) { return recv(fd, p + done, size - done, MSG_WAITALL); });
}

// Hands the channel over and reads the answer, whatever it is.
void HandOver(int fd, int memfd) {
  OrvChannelRecord record{CHANNEL_ADDRESS, CHANNEL_SIZE};
  OrvRequestHeader h{ORV_REQUEST_MAGIC, ORV_CHANNEL_CODE, 0, sizeof record, 0, 1};
  uint64_t handle = uint64_t(memfd);
  uint8_t bytes[sizeof h + sizeof record + 8];
  std::memcpy(bytes, &h, sizeof h);
  std::memcpy(bytes + sizeof h, &record, sizeof record);
  std::memcpy(bytes + sizeof h + sizeof record, &handle, 8);
  iovec io{bytes, sizeof bytes};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  m.msg_control = control;
  m.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&m);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &memfd, sizeof memfd);
  ssize_t n;
  do {
    n = sendmsg(fd, &m, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  // The descriptor went with the first byte; the rest may follow on its own.
  Check(n > 0);
  SendAll(fd, bytes + n, sizeof bytes - size_t(n));
  OrvReplyHeader reply;
  ReceiveAll(fd, &reply, sizeof reply);
}

void AskVersion(int fd) {
  OrvRequestHeader h{ORV_REQUEST_MAGIC, IOCTL_PF_GET_VERSION, 0, 0, 4, 0};
  SendAll(fd, reinterpret_cast<const uint8_t*>(&h), sizeof h);
  uint8_t reply[sizeof(OrvReplyHeader) + 4];
  ReceiveAll(fd, reply, sizeof reply);
}

// Sends the bytes while taking whatever comes back, until the server ends the stream or it
// stops taking and answering for a while.
void Exchange(int fd, const uint8_t* data, size_t size) {
  size_t sent = 0;
  bool writing = true;
  std::vector<uint8_t> sink(1 << 16);
  for (int idle = 0; idle < 50;) {
    if (writing && sent == size) {
      shutdown(fd, SHUT_WR);
      writing = false;
    }
    pollfd p{fd, short(POLLIN | (writing ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 20) <= 0) {
      ++idle;
      continue;
    }
    if (p.revents & POLLIN) {
      const ssize_t n = recv(fd, sink.data(), sink.size(), MSG_DONTWAIT);
      if (n == 0) return;
      if (n < 0 && errno != EAGAIN) return;
    }
    if (writing && (p.revents & POLLOUT)) {
      const ssize_t n = send(fd, data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent += size_t(n);
      if (n < 0 && errno != EAGAIN) writing = false;
    }
    if (p.revents & (POLLHUP | POLLERR)) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TWorld world;
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const int fd = Connect(world.Server->Path());
  // A first answer shows the connection served, so its end can be waited for below.
  if (flags & 1)
    HandOver(fd, world.Memfd);
  else
    AskVersion(fd);
  std::thread frames;
  if (flags & 2)
    frames = std::thread([] {
      std::vector<uint8_t> frame(60, 0x5A);
      world.Adapter->ReceiveFromNetwork({frame, frame, frame});
    });
  Exchange(fd, data + 1, size - 1);
  if (frames.joinable()) frames.join();
  close(fd);
  // The connection's end closes its handle: the last one, which resets what it set up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (world.Server->Connections() != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  Check(world.Server->Connections() == 0);
  // Frames that came after the handle's end wait in the queue (the start-up mode queues
  // them); nothing else may hold a record.
  auto* adapter = static_cast<AdapterContext*>(world.Adapter->Module()->Context);
  FlushUserQueue(adapter);
  Check(Globals.Pool.Taken == 0);
  Check(NdisPoolOutstanding(SECTION_MDL_TAG) == 0);
  return 0;
}
