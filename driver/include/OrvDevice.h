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
#include <algorithm>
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

// This process's id, kept for the copies below (a forked child learns its own).
inline pid_t OrvSelf() {
  static std::atomic<pid_t> self{0};
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { self.store(getpid()); });
    self.store(getpid());
    return true;
  }();
  (void)registered;
  return self.load(std::memory_order_relaxed);
}

// Copies between a buffer and an address of this process without crashing on a bad address:
// the kernel makes the copy and reports a fault as failure.
inline bool OrvSelfCopy(uint64_t address, void* buffer, size_t length, bool toAddress) {
  if (length == 0) return true;
  iovec local{buffer, length};
  iovec remote{reinterpret_cast<void*>(address), length};
  ssize_t n = toAddress ? process_vm_writev(OrvSelf(), &local, 1, &remote, 1, 0)
                        : process_vm_readv(OrvSelf(), &local, 1, &remote, 1, 0);
  return n == static_cast<ssize_t>(length);
}

// Sends the whole message, part after part as the socket takes it; descriptors go with the
// first part. False when the socket fails.
inline bool OrvSendAll(int fd, msghdr& m) {
  while (m.msg_iovlen > 0) {
    ssize_t n = sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    m.msg_control = nullptr;
    m.msg_controllen = 0;
    while (m.msg_iovlen > 0 && size_t(n) >= m.msg_iov->iov_len) {
      n -= ssize_t(m.msg_iov->iov_len);
      ++m.msg_iov;
      --m.msg_iovlen;
    }
    if (m.msg_iovlen > 0) {
      m.msg_iov->iov_base = static_cast<uint8_t*>(m.msg_iov->iov_base) + n;
      m.msg_iov->iov_len -= size_t(n);
    }
  }
  return true;
}

// Messages on the socket, little-endian, packed. A request is an OrvRequestHeader, the input
// bytes, then HandleCount 8-byte event or section handles, one per descriptor passed with the
// request (SCM_RIGHTS, in the same order). A reply is an OrvReplyHeader and OutputLength
// bytes. Caller addresses in the records point into the caller's channel: memory both
// processes map (a sealed memfd the caller hands over once, with the request
// ORV_CHANNEL_CODE), where the records the driver reads and writes lie; any other address
// faults, as an unmapped one would.
#pragma pack(push, 1)
struct OrvRequestHeader {
  uint32_t Magic;
  uint32_t Code;
  uint64_t Id;
  uint32_t InputLength;
  uint32_t OutputLength;
  uint32_t HandleCount;
};

struct OrvReplyHeader {
  uint32_t Magic;
  int32_t Status;
  uint64_t Id;
  uint32_t OutputLength;
};

// The input of ORV_CHANNEL_CODE; its one handle names the memfd.
struct OrvChannelRecord {
  uint64_t Address;  // where the caller maps the memfd
  uint64_t Length;   // bytes mapped, from the start of the memfd
};
#pragma pack(pop)

constexpr uint32_t ORV_REQUEST_MAGIC = 0x5152564F;  // "OVRQ"
constexpr uint32_t ORV_REPLY_MAGIC = 0x5052564F;    // "OVRP"
// Not an I/O-control code (those have device type 0x8300): maps the caller's channel. Once
// per connection; the reply carries no bytes.
constexpr uint32_t ORV_CHANNEL_CODE = 0x4F52;
constexpr uint64_t ORV_MAX_CHANNEL = 64u << 20;

// Bounds that every request and reply keeps; a message outside them ends the connection.
constexpr uint32_t ORV_MAX_LENGTH = 16u << 20;  // input, output
constexpr uint32_t ORV_MAX_HANDLES = 4;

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

  // Drops the next n bytes of the stream; false as Read.
  bool Skip(size_t n) {
    uint8_t scratch[512];
    while (n > 0) {
      const size_t take = std::min(n, sizeof scratch);
      if (!Read(scratch, take)) return false;
      n -= take;
    }
    return true;
  }

  std::deque<int> Fds;  // descriptors received and not yet taken
  static constexpr size_t MAX_FDS = 64;

 private:
  static constexpr size_t BUFFER_SIZE = 64 * 1024;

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
