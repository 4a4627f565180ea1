// How the packet-filter API library reaches the driver's control device: a device in this
// process (a table of operations that the host registers), or the orvdrv process over a Unix
// stream socket. This header fixes the operations table and the socket's messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "Paths.h"

// A control device in this process. Control returns the request's status; on a status that
// is not an error, *returned bytes of the reply are in 'out'. Addresses in the records are
// the caller's own pointers and event handles its own eventfd descriptors.
struct TOrvDeviceOps {
  void* (*Open)(const char* name);  // an open handle, or nullptr
  void (*Close)(void* file);
  int32_t (*Control)(void* file, uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                     uint32_t* returned);
};

// The socket of a device name: $LM_ROOT/run/<name in lower case>.sock; empty for a name that
// is not 1 to 32 letters and digits, so no name can lead elsewhere.
inline std::string OrvSocketPath(const std::string& deviceName) {
  if (deviceName.empty() || deviceName.size() > 32) return "";
  std::string lower;
  for (char c : deviceName) {
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9')) return "";
    lower += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  return MachinePath("run/" + lower + ".sock");
}

// Copies between a buffer and an address of this process without crashing on a bad address:
// the kernel makes the copy and reports a fault as failure.
inline bool OrvSelfCopy(uint64_t address, void* buffer, size_t length, bool toAddress) {
  static std::atomic<pid_t> self{0};
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { self.store(getpid()); });  // a forked child learns its own
    self.store(getpid());
    return true;
  }();
  (void)registered;
  if (length == 0) return true;
  iovec local{buffer, length};
  iovec remote{reinterpret_cast<void*>(address), length};
  ssize_t n = toAddress ? process_vm_writev(self.load(std::memory_order_relaxed), &local, 1, &remote, 1, 0)
                        : process_vm_readv(self.load(std::memory_order_relaxed), &local, 1, &remote, 1, 0);
  return n == static_cast<ssize_t>(length);
}

// Messages on the socket, little-endian, packed. A request is an OrvRequestHeader, the input
// bytes, then SegmentCount segments (each an OrvSegment, followed by its bytes when it is to
// be read, DataLength of them), then HandleCount 8-byte event handles, one per descriptor passed with the
// request (SCM_RIGHTS, in the same order). A reply is an OrvReplyHeader, OutputLength bytes,
// then SegmentCount written parts (an OrvSegment and its bytes).
#pragma pack(push, 1)
struct OrvRequestHeader {
  uint32_t Magic;
  uint32_t Code;
  uint64_t Id;
  uint32_t InputLength;
  uint32_t OutputLength;
  uint32_t SegmentCount;
  uint32_t HandleCount;
};

struct OrvSegment {
  uint64_t Address;  // caller address
  uint32_t Length;
  uint32_t Flags;       // ORV_SEGMENT_READ: bytes follow; ORV_SEGMENT_WRITE: the driver may write it
  uint32_t DataLength;  // bytes that follow (at most Length); the rest of the segment reads as zero
};

struct OrvReplyHeader {
  uint32_t Magic;
  int32_t Status;
  uint64_t Id;
  uint32_t OutputLength;
  uint32_t SegmentCount;
};
#pragma pack(pop)

constexpr uint32_t ORV_REQUEST_MAGIC = 0x5152564F;  // "OVRQ"
constexpr uint32_t ORV_REPLY_MAGIC = 0x5052564F;    // "OVRP"
constexpr uint32_t ORV_SEGMENT_READ = 1;
constexpr uint32_t ORV_SEGMENT_WRITE = 2;

// Bounds that every request and reply keeps; a message outside them ends the connection.
constexpr uint32_t ORV_MAX_LENGTH = 16u << 20;    // input, output, one segment
constexpr uint32_t ORV_MAX_SEGMENTS = 65536;
constexpr uint64_t ORV_MAX_SEGMENT_BYTES = 64u << 20;  // all segments of one request
constexpr uint32_t ORV_MAX_HANDLES = 4;
// Send buffer of either end: room for a batch of 256 packet records and more.
constexpr int ORV_SOCKET_BUFFER = 2 << 20;

// Reads a socket's stream in large chunks, keeping the descriptors that arrive with it in
// order. Both ends use it: the library for replies, the host for requests.
class TOrvStreamReader {
 public:
  // 'stop' (or -1): a descriptor whose readability ends every wait.
  TOrvStreamReader(int fd, int stop) : FFd(fd), FStop(stop), FBuffer(BUFFER_SIZE) {}
  ~TOrvStreamReader() {
    for (int fd : Fds) close(fd);
  }
  TOrvStreamReader(const TOrvStreamReader&) = delete;
  TOrvStreamReader& operator=(const TOrvStreamReader&) = delete;

  // Exactly n bytes; false at the end of the stream, on an error or on stop.
  bool Read(void* to, size_t n) {
    auto* p = static_cast<uint8_t*>(to);
    while (n > 0) {
      if (FBegin == FEnd) {
        // A large read goes straight to its place; a small one fills the buffer.
        ssize_t got = n >= FBuffer.size() ? Receive(p, n) : Receive(FBuffer.data(), FBuffer.size());
        if (got <= 0) return false;
        if (n >= FBuffer.size()) {
          p += got;
          n -= size_t(got);
          continue;
        }
        FBegin = 0;
        FEnd = size_t(got);
      }
      size_t take = std::min(n, FEnd - FBegin);
      std::memcpy(p, FBuffer.data() + FBegin, take);
      FBegin += take;
      p += take;
      n -= take;
    }
    return true;
  }

  std::deque<int> Fds;  // descriptors received and not yet taken
  static constexpr size_t MAX_FDS = 64;

 private:
  static constexpr size_t BUFFER_SIZE = 256 * 1024;

  ssize_t Receive(void* to, size_t n) {
    for (;;) {
      if (FStop >= 0) {
        pollfd p[2] = {{FFd, POLLIN, 0}, {FStop, POLLIN, 0}};
        int ready = poll(p, 2, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0 || (p[1].revents & POLLIN)) return -1;
      }
      iovec io{to, n};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 16)];
      msghdr m{};
      m.msg_iov = &io;
      m.msg_iovlen = 1;
      m.msg_control = control;
      m.msg_controllen = sizeof control;
      ssize_t got = recvmsg(FFd, &m, MSG_CMSG_CLOEXEC);
      if (got < 0 && errno == EINTR) continue;
      for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
          int fd;
          std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
          Fds.push_back(fd);
        }
      }
      // Descriptors beyond what any request may carry end the stream.
      if ((m.msg_flags & MSG_CTRUNC) || Fds.size() > MAX_FDS) return -1;
      return got;
    }
  }

  int FFd, FStop;
  std::vector<uint8_t> FBuffer;
  size_t FBegin = 0, FEnd = 0;
};
