#include "PacketSocket.h"

#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ControlFrames.h"
#include "LinkInfo.h"
#include "Netlink.h"

namespace {

constexpr uint32_t kVlanHeader = 4;
// Room for the longest frame we accept plus a tag put back, and a margin that lets the
// kernel report longer frames by their length.
constexpr uint32_t kSlot = 2048;

// The kernel's offload note of PACKET_VNET_HDR, in host order (linux/virtio_net.h is not
// C++: it names a field "class").
struct virtio_net_hdr {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;
};
static_assert(sizeof(virtio_net_hdr) == 10);
constexpr uint8_t VIRTIO_NET_HDR_F_NEEDS_CSUM = 1;

// Fills in a checksum that the sender left to the network card (a virtual peer's frame
// crosses no card): the one's complement sum from csumStart to the end, the field holding
// the pseudo-header's sum already. False when the offsets do not fit the frame.
bool FillChecksum(uint8_t* frame, uint32_t length, uint32_t csumStart, uint32_t csumOffset) {
  const uint32_t field = csumStart + csumOffset;
  if (csumStart >= length || field + 2 > length || field < csumStart) return false;
  uint64_t sum = 0;
  uint32_t i = csumStart;
  for (; i + 1 < length; i += 2) sum += uint32_t(frame[i]) << 8 | frame[i + 1];
  if (i < length) sum += uint32_t(frame[i]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  uint16_t check = static_cast<uint16_t>(~sum);
  if (check == 0) check = 0xFFFF;  // 0 means "no checksum" to UDP; the same value to TCP
  frame[field] = uint8_t(check >> 8);
  frame[field + 1] = uint8_t(check);
  return true;
}

}  // namespace

struct TPacketSocket::TBatch {
  // Each slot keeps kVlanHeader bytes in front of the frame for a tag put back.
  alignas(64) uint8_t Slots[BatchSize][kVlanHeader + kSlot];
  // The kernel's offload note in front of each frame (PACKET_VNET_HDR); zero when sending.
  virtio_net_hdr Notes[BatchSize];
  mmsghdr Headers[BatchSize];
  iovec Vectors[BatchSize][2];
  alignas(cmsghdr) uint8_t Control[BatchSize][CMSG_SPACE(sizeof(tpacket_auxdata))];
  // Sending has its own, so one thread may send while another receives.
  virtio_net_hdr SendNotes[BatchSize];
  mmsghdr SendHeaders[BatchSize];
  iovec SendVectors[BatchSize][2];
};

TPacketSocket::TPacketSocket() : FBatch(new TBatch) {}

TPacketSocket::~TPacketSocket() {
  Close();
  delete FBatch;
}

void TPacketSocket::Close() {
  for (int* fd : {&FFd, &FControlFd}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  FFilter = 0;
}

void TPacketSocket::Open(int ifIndex, int receiveBuffer, bool splitControl) {
  Close();
  if (splitControl) {
    const std::vector<sock_filter> control = ControlFrameFilter(true), bulk = ControlFrameFilter(false);
    FControlFd = OpenSocket(ifIndex, receiveBuffer / 4, &control);
    try {
      FFd = OpenSocket(ifIndex, receiveBuffer, &bulk);
    } catch (...) {
      Close();
      throw;
    }
  } else {
    FFd = OpenSocket(ifIndex, receiveBuffer, nullptr);
  }
  FIfIndex = ifIndex;
  TakeKernelDrops(false);
  TakeKernelDrops(true);
}

int TPacketSocket::OpenSocket(int ifIndex, int receiveBuffer, const std::vector<sock_filter>* filter) {
  // No protocol until bound: a socket takes no frame of any interface before its filter.
  const int fd = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
  if (fd < 0) RaiseLinuxError("Cannot open a packet socket", errno);
  auto fail = [&](const char* what) {
    const int err = errno;
    close(fd);
    RaiseLinuxError(std::string(what) + " (interface " + std::to_string(ifIndex) + ")", err);
  };
  int one = 1;
  // Without it every frame we send out of the interface would come back as received.
  if (setsockopt(fd, SOL_PACKET, PACKET_IGNORE_OUTGOING, &one, sizeof one) != 0)
    fail("Cannot make the packet socket ignore outgoing frames");
  if (setsockopt(fd, SOL_PACKET, PACKET_AUXDATA, &one, sizeof one) != 0)
    fail("Cannot ask the packet socket for VLAN tags");
  // Frames of a virtual peer may carry a checksum left to the card; this note says where.
  if (setsockopt(fd, SOL_PACKET, PACKET_VNET_HDR, &one, sizeof one) != 0)
    fail("Cannot ask the packet socket for offload notes");
  // FORCE passes the system's limit (we run as root); the plain option is the fallback.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &receiveBuffer, sizeof receiveBuffer) != 0 &&
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer) != 0)
    fail("Cannot size the packet socket's receive buffer");
  if (filter) {
    sock_fprog program{uint16_t(filter->size()), const_cast<sock_filter*>(filter->data())};
    if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0)
      fail("Cannot give the packet socket its filter");
  }
  sockaddr_ll sll{};
  sll.sll_family = AF_PACKET;
  sll.sll_protocol = htons(ETH_P_ALL);
  sll.sll_ifindex = ifIndex;
  if (bind(fd, reinterpret_cast<sockaddr*>(&sll), sizeof sll) != 0) fail("Cannot bind the packet socket");
  return fd;
}

unsigned TPacketSocket::Receive(unsigned source, TFrameSink sink, void* context) {
  TBatch& b = *FBatch;
  const int fd = Source(source);
  for (unsigned i = 0; i < BatchSize; ++i) {
    b.Vectors[i][0] = {&b.Notes[i], sizeof(virtio_net_hdr)};
    b.Vectors[i][1] = {b.Slots[i] + kVlanHeader, kSlot};
    msghdr& m = b.Headers[i].msg_hdr;
    m = {};
    m.msg_iov = b.Vectors[i];
    m.msg_iovlen = 2;
    m.msg_control = b.Control[i];
    m.msg_controllen = sizeof b.Control[i];
  }
  // MSG_TRUNC makes each length the frame's real one, so longer frames are seen as such.
  const int n = recvmmsg(fd, b.Headers, BatchSize, MSG_DONTWAIT | MSG_TRUNC, nullptr);
  if (n < 0) {
    // A link that went down (or away) is the link watch's news, not a failure of the socket.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ENETDOWN) return 0;
    RaiseLinuxError("Cannot receive from the packet socket (interface " + std::to_string(FIfIndex) + ")", errno);
  }
  for (int i = 0; i < n; ++i) {
    uint8_t* frame = b.Slots[i] + kVlanHeader;
    if (b.Headers[i].msg_len < sizeof(virtio_net_hdr)) continue;
    uint32_t length = b.Headers[i].msg_len - sizeof(virtio_net_hdr);
    const virtio_net_hdr& note = b.Notes[i];
    // Offsets count from the frame without its tag, so the checksum comes before the tag.
    if ((note.flags & VIRTIO_NET_HDR_F_NEEDS_CSUM) && length <= kSlot &&
        !FillChecksum(frame, length, note.csum_start, note.csum_offset)) {
      ++FReceived.Errors;
      continue;
    }
    const msghdr& m = b.Headers[i].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(const_cast<msghdr*>(&m), c)) {
      if (c->cmsg_level != SOL_PACKET || c->cmsg_type != PACKET_AUXDATA ||
          c->cmsg_len < CMSG_LEN(sizeof(tpacket_auxdata)))
        continue;
      tpacket_auxdata aux;
      std::memcpy(&aux, CMSG_DATA(c), sizeof aux);
      if (!(aux.tp_status & TP_STATUS_VLAN_VALID) || length < 2 * ETH_ALEN || length > kSlot) continue;
      // Put the tag back between the source address and the EtherType: the addresses move
      // four bytes to the front, into the slot's headroom.
      const uint16_t tpid = (aux.tp_status & TP_STATUS_VLAN_TPID_VALID) ? aux.tp_vlan_tpid : ETH_P_8021Q;
      std::memmove(frame - kVlanHeader, frame, 2 * ETH_ALEN);
      frame -= kVlanHeader;
      const uint8_t tag[kVlanHeader] = {uint8_t(tpid >> 8), uint8_t(tpid), uint8_t(aux.tp_vlan_tci >> 8),
                                        uint8_t(aux.tp_vlan_tci)};
      std::memcpy(frame + 2 * ETH_ALEN, tag, kVlanHeader);
      length += kVlanHeader;
    }
    if (length > MAX_ETHER_FRAME) {
      ++FReceived.Oversize;
      continue;
    }
    ++FReceived.Frames;
    sink(context, frame, length);
  }
  return static_cast<unsigned>(n);
}

unsigned TPacketSocket::Send(const TFrameRef* frames, unsigned count) {
  TBatch& b = *FBatch;
  unsigned sent = 0, refused = 0;
  while (sent < count) {
    unsigned n = 0;
    for (; n < BatchSize && sent + n < count; ++n) {
      const TFrameRef& f = frames[sent + n];
      b.SendNotes[n] = {};
      b.SendVectors[n][0] = {&b.SendNotes[n], sizeof(virtio_net_hdr)};
      b.SendVectors[n][1] = {const_cast<uint8_t*>(f.Data), f.Length};
      b.SendHeaders[n].msg_hdr = {};
      b.SendHeaders[n].msg_hdr.msg_iov = b.SendVectors[n];
      b.SendHeaders[n].msg_hdr.msg_iovlen = 2;
    }
    const int done = sendmmsg(FFd, b.SendHeaders, n, 0);
    if (done > 0) {
      sent += static_cast<unsigned>(done);
      FSent.Frames += static_cast<unsigned>(done);
      continue;
    }
    if (done < 0 && errno == EINTR) continue;
    // The first frame of the batch was refused: count it and go on with the next.
    ++FSent.Errors;
    ++refused;
    ++sent;
  }
  return sent - refused;
}

bool TPacketSocket::SetMembership(int type, bool on) {
  packet_mreq mr{};
  mr.mr_ifindex = FIfIndex;
  mr.mr_type = static_cast<unsigned short>(type);
  const int opt = on ? PACKET_ADD_MEMBERSHIP : PACKET_DROP_MEMBERSHIP;
  return setsockopt(FFd, SOL_PACKET, opt, &mr, sizeof mr) == 0;
}

bool TPacketSocket::SetPacketFilter(uint32_t filter) {
  if (FFd < 0) return false;
  for (const auto& [bit, type] : {std::pair{NDIS_PACKET_TYPE_PROMISCUOUS, PACKET_MR_PROMISC},
                                 std::pair{NDIS_PACKET_TYPE_ALL_MULTICAST, PACKET_MR_ALLMULTI}}) {
    const bool want = (filter & bit) != 0, have = (FFilter & bit) != 0;
    if (want != have) {
      if (!SetMembership(type, want)) return false;
      FFilter ^= bit;
    }
  }
  FFilter = (FFilter & (NDIS_PACKET_TYPE_PROMISCUOUS | NDIS_PACKET_TYPE_ALL_MULTICAST)) |
            (filter & ~(NDIS_PACKET_TYPE_PROMISCUOUS | NDIS_PACKET_TYPE_ALL_MULTICAST));
  return true;
}

uint64_t TPacketSocket::TakeKernelDrops(bool control) {
  const int fd = control ? FControlFd : FFd;
  tpacket_stats st{};
  socklen_t len = sizeof st;
  if (fd < 0 || getsockopt(fd, SOL_PACKET, PACKET_STATISTICS, &st, &len) != 0) return 0;
  return st.tp_drops;
}
