/*
 * Builds route netlink requests, exchanges them with the kernel and walks the attributes of what
 * comes back. A caller fills a message, then hands it to Request for a single operation or to Dump
 * for a listing; both stamp a sequence number through Send and loop on ReceiveReply until the
 * closing message. ReadPending instead drains notifications without blocking. The receiving
 * methods share one buffer per socket, so a visited message is valid only during its visit, and
 * the visitor must not receive on the same socket.
 */
#include "Netlink.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

std::string SystemErrorText(const std::string& what, int err) {
  return what + ": " + std::strerror(err);
}

void RaiseLinuxError(const std::string& what, int err) { throw ELinuxError(SystemErrorText(what, err)); }

TNetlinkMessage::TNetlinkMessage(uint16_t type, uint16_t flags) : FBuffer(NLMSG_HDRLEN, 0) {
  nlmsghdr* h = Header();
  h->nlmsg_len = NLMSG_HDRLEN;
  h->nlmsg_type = type;
  h->nlmsg_flags = NLM_F_REQUEST | flags;
}

// Pads with zeros to the 4-byte netlink alignment and keeps nlmsg_len equal to the buffer's size,
// which Send relies on. Growing may move the buffer, so a pointer from Header() does not outlive
// this call.
void TNetlinkMessage::Append(const void* data, size_t length) {
  const size_t at = FBuffer.size();
  FBuffer.resize(at + NLMSG_ALIGN(length), 0);
  if (data != nullptr) std::memcpy(FBuffer.data() + at, data, length);
  Header()->nlmsg_len = static_cast<uint32_t>(FBuffer.size());
}

// rta_len leaves out the padding: a 5-byte payload gives rta_len 9, while the buffer grows by 4 +
// 8 = 12.
void TNetlinkMessage::Attr(uint16_t type, const void* data, size_t length) {
  rtattr a{};
  a.rta_len = static_cast<unsigned short>(RTA_LENGTH(length));
  a.rta_type = type;
  Append(&a, sizeof a);
  Append(data, length);
}

// Returns an offset, not a pointer, because later appends may move the buffer.
size_t TNetlinkMessage::BeginNest(uint16_t type) {
  const size_t at = FBuffer.size();
  Attr(type | NLA_F_NESTED, nullptr, 0);
  return at;
}

// Call after the last inner attribute, inner nests first: the length runs to the buffer's present
// end. A nest holding one 4-byte attribute gets 4 + 8 = 12.
void TNetlinkMessage::EndNest(size_t offset) {
  reinterpret_cast<rtattr*>(FBuffer.data() + offset)->rta_len =
      static_cast<unsigned short>(FBuffer.size() - offset);
}

TAttrReader::TAttrReader(const void* data, size_t length)
    : FData(static_cast<const uint8_t*>(data)), FLength(data ? length : 0) {}

void TAttrReader::ForEach(const std::function<void(const rtattr*)>& visit) const {
  size_t at = 0;
  while (at + sizeof(rtattr) <= FLength) {
    const auto* a = reinterpret_cast<const rtattr*>(FData + at);
    // A length below the header's would stall the walk, and one past the end would read outside
    // the data.
    if (a->rta_len < sizeof(rtattr) || a->rta_len > FLength - at) return;
    visit(a);
    // Aligning may step past FLength when the last attribute has no padding; the loop condition
    // then ends the walk before FLength - at can wrap.
    at += RTA_ALIGN(a->rta_len);
  }
}

const void* TAttrReader::Find(uint16_t type, size_t minLength, size_t* length) const {
  const void* found = nullptr;
  ForEach([&](const rtattr* a) {
    // The first match wins. The mask strips the nested and byte-order flags, so type must be given
    // without them.
    if (found == nullptr && (a->rta_type & NLA_TYPE_MASK) == type && RTA_PAYLOAD(a) >= minLength) {
      found = RTA_DATA(a);
      if (length) *length = RTA_PAYLOAD(a);
    }
  });
  return found;
}

bool TAttrReader::U32(uint16_t type, uint32_t& value) const {
  const void* p = Find(type, sizeof value);
  if (p) std::memcpy(&value, p, sizeof value);
  return p != nullptr;
}

bool TAttrReader::String(uint16_t type, std::string& value) const {
  size_t n = 0;
  const char* p = static_cast<const char*>(Find(type, 0, &n));
  if (!p) return false;
  // The payload may or may not end in a zero byte; strnlen copes with both.
  value.assign(p, strnlen(p, n));
  return true;
}

TNetlinkSocket::TNetlinkSocket(uint32_t groups) : FBuffer(64 * 1024) {
  FFd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (FFd < 0) RaiseLinuxError("Cannot open a route netlink socket", errno);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (bind(FFd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    // close may overwrite errno, and the destructor does not run when a constructor throws.
    const int err = errno;
    close(FFd);
    RaiseLinuxError("Cannot bind a route netlink socket", err);
  }
  // Extended acknowledgements give the kernel's own reason text; harmless when absent.
  int one = 1;
  setsockopt(FFd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
}

TNetlinkSocket::~TNetlinkSocket() {
  if (FFd >= 0) close(FFd);
}

void TNetlinkSocket::Send(TNetlinkMessage& message) {
  nlmsghdr* h = message.Header();
  h->nlmsg_seq = ++FSeq;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t n;
  do {
    n = sendto(FFd, h, h->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
  } while (n < 0 && errno == EINTR);
  if (n < 0) RaiseLinuxError("Cannot send a netlink request", errno);
}

// True means that more replies are due. False means the exchange has ended, with error 0 for an
// acknowledgement or a negative errno for a refusal.
bool TNetlinkSocket::ReceiveReply(uint32_t seq, const std::function<void(const nlmsghdr*)>& visit, int& error) {
  ssize_t n;
  do {
    n = recv(FFd, FBuffer.data(), FBuffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) RaiseLinuxError("Cannot read a netlink reply", errno);
  size_t left = static_cast<size_t>(n);
  for (auto* h = reinterpret_cast<const nlmsghdr*>(FBuffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
    // Notifications of subscribed groups may arrive between the replies; they are not ours.
    if (h->nlmsg_seq != seq) continue;
    if (h->nlmsg_type == NLMSG_DONE) return false;
    if (h->nlmsg_type == NLMSG_ERROR) {
      const auto* e = FixedOf<nlmsgerr>(h);
      error = e ? e->error : -EPROTO;
      return false;
    }
    visit(h);
  }
  return true;
}

int TNetlinkSocket::Request(TNetlinkMessage& message, const std::function<void(const nlmsghdr*)>& visit) {
  // Without the flag a successful change would bring no closing message, and the loop below would
  // block in recv.
  message.Header()->nlmsg_flags |= NLM_F_ACK;
  Send(message);
  const uint32_t seq = FSeq;
  int error = 0;
  while (ReceiveReply(seq, visit ? visit : [](const nlmsghdr*) {}, error)) {
  }
  return error;
}

void TNetlinkSocket::Dump(TNetlinkMessage& message, const std::function<void(const nlmsghdr*)>& visit) {
  message.Header()->nlmsg_flags |= NLM_F_DUMP;
  Send(message);
  const uint32_t seq = FSeq;
  int error = 0;
  while (ReceiveReply(seq, visit, error)) {
  }
  if (error != 0) RaiseLinuxError("Netlink dump failed", -error);
}

bool TNetlinkSocket::ReadPending(const std::function<void(const nlmsghdr*)>& visit) {
  bool complete = true;
  for (;;) {
    const ssize_t n = recv(FFd, FBuffer.data(), FBuffer.size(), MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return complete;
      if (errno == ENOBUFS) {
        // The false result tells the caller that notifications were dropped, so state built from
        // them may be stale.
        complete = false;  // read on: what came after the loss is still waiting
        continue;
      }
      RaiseLinuxError("Cannot read netlink notifications", errno);
    }
    size_t left = static_cast<size_t>(n);
    for (auto* h = reinterpret_cast<const nlmsghdr*>(FBuffer.data()); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left))
      visit(h);
  }
}
