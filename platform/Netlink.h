// A small rtnetlink client: requests with acknowledgement, dumps, and
// message building and reading with every length checked.
#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "SysUtils.h"

// A failure of a Linux facility; the message names the operation and the system's reason.
LM_DECLARE_EXCEPTION(ELinuxError, Exception);

// "what: reason" for the error number err.
std::string SystemErrorText(const std::string& what, int err);
[[noreturn]] void RaiseLinuxError(const std::string& what, int err);

// A netlink message under construction: header, fixed part, then attributes.
class TNetlinkMessage {
 public:
  TNetlinkMessage(uint16_t type, uint16_t flags);
  // Appends the fixed part (ifinfomsg, ifaddrmsg, rtmsg...) right after the header; the
  // reference is valid until the next attribute is added.
  template <class T>
  T& Fixed() {
    Append(nullptr, NLMSG_ALIGN(sizeof(T)));
    return *reinterpret_cast<T*>(FBuffer.data() + NLMSG_HDRLEN);
  }
  void Attr(uint16_t type, const void* data, size_t length);
  void AttrU32(uint16_t type, uint32_t value) { Attr(type, &value, sizeof value); }
  void AttrString(uint16_t type, const std::string& s) { Attr(type, s.c_str(), s.size() + 1); }
  // Appends raw bytes as they stand (attributes copied from another message).
  void Append(const void* data, size_t length);
  // Nested attributes: Begin returns the nest's offset, End closes it.
  size_t BeginNest(uint16_t type);
  void EndNest(size_t offset);
  nlmsghdr* Header() { return reinterpret_cast<nlmsghdr*>(FBuffer.data()); }

 private:
  std::vector<uint8_t> FBuffer;
};

// The attributes of a message or a nest, each checked to lie inside the given bytes.
class TAttrReader {
 public:
  TAttrReader(const void* data, size_t length);
  // The attribute's payload, or nullptr when absent or shorter than minLength.
  const void* Find(uint16_t type, size_t minLength = 0, size_t* length = nullptr) const;
  bool U32(uint16_t type, uint32_t& value) const;
  bool String(uint16_t type, std::string& value) const;
  // Every attribute in order.
  void ForEach(const std::function<void(const rtattr*)>& visit) const;

 private:
  const uint8_t* FData;
  size_t FLength;
};

// Attributes that follow the fixed part T of a message; empty when the message is too short.
template <class T>
TAttrReader AttributesOf(const nlmsghdr* h) {
  const size_t fixed = NLMSG_ALIGN(sizeof(T));
  if (h->nlmsg_len < NLMSG_HDRLEN + fixed) return TAttrReader(nullptr, 0);
  return TAttrReader(reinterpret_cast<const uint8_t*>(NLMSG_DATA(h)) + fixed,
                     h->nlmsg_len - NLMSG_HDRLEN - fixed);
}

// The fixed part T of a message, or nullptr when the message is too short for it.
template <class T>
const T* FixedOf(const nlmsghdr* h) {
  return h->nlmsg_len >= NLMSG_HDRLEN + sizeof(T) ? reinterpret_cast<const T*>(NLMSG_DATA(h)) : nullptr;
}

class TNetlinkSocket {
 public:
  // Opens a route socket in the calling thread's network namespace; groups subscribes to
  // multicast groups (RTMGRP_*). Raises ELinuxError.
  explicit TNetlinkSocket(uint32_t groups = 0);
  ~TNetlinkSocket();
  TNetlinkSocket(const TNetlinkSocket&) = delete;
  TNetlinkSocket& operator=(const TNetlinkSocket&) = delete;

  int Handle() const { return FFd; }
  // Sends a request and waits for the kernel's acknowledgement: 0, or the negative errno.
  // Reply messages before the acknowledgement (the answer of a query) go to visit.
  int Request(TNetlinkMessage& message, const std::function<void(const nlmsghdr*)>& visit = {});
  // Sends a dump request and hands each reply message to visit. Raises ELinuxError.
  void Dump(TNetlinkMessage& message, const std::function<void(const nlmsghdr*)>& visit);
  // Reads what is waiting without blocking and hands each message to visit. Returns false
  // when the kernel dropped notifications (its buffer ran over), so the caller can read the
  // whole state again. Raises ELinuxError on other failures.
  bool ReadPending(const std::function<void(const nlmsghdr*)>& visit);

 private:
  void Send(TNetlinkMessage& message);
  // Receives one datagram and walks its messages; returns false at the end of the reply.
  bool ReceiveReply(uint32_t seq, const std::function<void(const nlmsghdr*)>& visit, int& error);

  int FFd = -1;
  uint32_t FSeq = 0;
  std::vector<uint8_t> FBuffer;
};
