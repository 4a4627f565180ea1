// A connection to the control socket that speaks its messages by hand, for what the library
// would never send: malformed requests, channels of every kind, addresses outside them.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "OrvDevice.h"

struct TRawReply {
  bool Arrived = false;
  int32_t Status = 0;
  uint64_t Id = 0;
  std::vector<uint8_t> Output;
};

// A connected socket, or -1.
inline int RawConnect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Sends bytes as they stand, with descriptors on the first byte.
inline bool RawSend(int fd, const std::vector<uint8_t>& bytes, const std::vector<int>& fds = {}) {
  iovec io{const_cast<uint8_t*>(bytes.data()), bytes.size()};
  msghdr m{};
  m.msg_iov = &io;
  m.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)] = {};
  if (!fds.empty()) {
    m.msg_control = control;
    m.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(c), fds.data(), sizeof(int) * fds.size());
  }
  return sendmsg(fd, &m, MSG_NOSIGNAL) == ssize_t(bytes.size());
}

// The next reply on the connection; Arrived is false when none came.
inline TRawReply RawReceive(int fd) {
  TRawReply r;
  OrvReplyHeader h{};
  if (recv(fd, &h, sizeof h, MSG_WAITALL) != ssize_t(sizeof h) || h.Magic != ORV_REPLY_MAGIC) return r;
  r.Output.resize(h.OutputLength);
  if (h.OutputLength && recv(fd, r.Output.data(), r.Output.size(), MSG_WAITALL) != ssize_t(r.Output.size())) return r;
  r.Arrived = true;
  r.Status = h.Status;
  r.Id = h.Id;
  return r;
}

// One request with its handles (each sent as the descriptor of the same number) and its reply.
inline TRawReply RawRequest(int fd, uint32_t code, const void* input, uint32_t inLength, uint32_t outLength,
                            const std::vector<int>& descriptors = {}, const std::vector<uint64_t>& handles = {}) {
  OrvRequestHeader h{ORV_REQUEST_MAGIC, code, 1, inLength, outLength, uint32_t(handles.size())};
  std::vector<uint8_t> bytes(sizeof h);
  std::memcpy(bytes.data(), &h, sizeof h);
  bytes.insert(bytes.end(), static_cast<const uint8_t*>(input), static_cast<const uint8_t*>(input) + inLength);
  for (uint64_t handle : handles)
    bytes.insert(bytes.end(), reinterpret_cast<uint8_t*>(&handle), reinterpret_cast<uint8_t*>(&handle) + 8);
  if (!RawSend(fd, bytes, descriptors)) return {};
  return RawReceive(fd);
}
