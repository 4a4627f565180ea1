// The lower edge of a bound interface: an AF_PACKET socket that receives every frame the
// interface receives (never the frames sent through it) and sends frames out of it, in
// batches. VLAN tags that the kernel took out of a frame are put back into it, and a
// checksum that a virtual peer left to the network card is filled in.
#pragma once

#include <poll.h>

#include <linux/filter.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "DriverRecords.h"
#include "Netlink.h"

// A frame handed on by an edge; valid only during the call.
using TFrameSink = void (*)(void* context, const uint8_t* frame, uint32_t length);

struct TFrameRef {
  const uint8_t* Data;
  uint32_t Length;
};

struct TEdgeCounters {
  uint64_t Frames = 0;     // frames handed on or sent
  uint64_t Oversize = 0;   // frames longer than MAX_ETHER_FRAME, dropped
  uint64_t Errors = 0;     // frames the kernel refused to send; received frames whose
                           // checksum could not be filled in
};

// The frames of one read from an edge, as they lie in its slots.
struct TFrameBatch {
  static constexpr unsigned Capacity = 64;
  TFrameRef Frames[Capacity];
  unsigned Count = 0;
  static void Add(void* batch, const uint8_t* frame, uint32_t length) {
    auto* b = static_cast<TFrameBatch*>(batch);
    if (b->Count < Capacity) b->Frames[b->Count++] = {frame, length};
  }
};

// Reads the edge batch by batch until 'halt' is readable, each time one of its sources has
// frames: waits for the sources or halt, and after a full batch only looks whether more wait.
// Each pass reads the sources that poll reported, in their order (an edge's first source is
// its most urgent). Each batch read goes to onBatch. Raises ELinuxError when the wait or the
// edge fails.
template <class Edge, class OnBatch>
void ReadBatches(Edge& edge, int halt, OnBatch onBatch);

class TPacketSocket {
 public:
  static constexpr unsigned BatchSize = TFrameBatch::Capacity;

  TPacketSocket();
  ~TPacketSocket();
  TPacketSocket(const TPacketSocket&) = delete;
  TPacketSocket& operator=(const TPacketSocket&) = delete;

  // Binds to the interface of the calling thread's network namespace, with a receive buffer
  // of at least receiveBuffer bytes. With splitControl the kernel sorts the frames into two
  // sockets, each with its own buffer: control frames (ControlFrames.h) into a second one,
  // so that they wait behind no bulk frame and a full buffer of bulk frames drops no control
  // frame. Raises ELinuxError.
  void Open(int ifIndex, int receiveBuffer = 16 << 20, bool splitControl = false);
  void Close();
  bool IsOpen() const { return FFd >= 0; }
  int Handle() const { return FFd; }

  // The sockets to read: the control frames' first when split, then the others'.
  unsigned Sources() const { return FControlFd >= 0 ? 2 : 1; }
  int Source(unsigned i) const { return FControlFd >= 0 && i == 0 ? FControlFd : FFd; }

  // Reads at most one batch of waiting frames without blocking and hands each to sink; the
  // frames stay valid until the next call. Returns the number of frames read (0: nothing
  // waiting). Raises ELinuxError when the interface is gone.
  unsigned Receive(TFrameSink sink, void* context) { return Receive(Sources() - 1, sink, context); }
  unsigned Receive(unsigned source, TFrameSink sink, void* context);
  // Receive and Send may run at once on two threads, each of them on one thread at a time.
  // Sends the frames in order, waiting for room in the socket's buffer; a frame the kernel
  // refuses (too long for the interface, interface down) is counted and skipped. Returns the
  // number sent.
  unsigned Send(const TFrameRef* frames, unsigned count);

  // Applies the NDIS packet filter: promiscuous and all-multicast reception are memberships
  // of this socket, so they end with it. False when the kernel refused.
  bool SetPacketFilter(uint32_t filter);
  uint32_t PacketFilter() const { return FFilter; }

  const TEdgeCounters& Received() const { return FReceived; }
  const TEdgeCounters& Sent() const { return FSent; }
  // Frames the kernel dropped because a receive buffer was full, since the last call: of the
  // control frames' socket or of the other.
  uint64_t TakeKernelDrops(bool control = false);

 private:
  bool SetMembership(int type, bool on);
  int OpenSocket(int ifIndex, int receiveBuffer, const std::vector<sock_filter>* filter);

  int FFd = -1;
  int FControlFd = -1;
  int FIfIndex = 0;
  uint32_t FFilter = 0;
  TEdgeCounters FReceived, FSent;
  struct TBatch;
  TBatch* FBatch;
};

template <class Edge, class OnBatch>
void ReadBatches(Edge& edge, int halt, OnBatch onBatch) {
  const unsigned sources = edge.Sources();
  pollfd fds[3];
  for (unsigned i = 0; i < sources; ++i) fds[i] = {edge.Source(i), POLLIN, 0};
  fds[sources] = {halt, POLLIN, 0};
  TFrameBatch batch;
  bool busy = false;
  for (;;) {
    if (poll(fds, sources + 1, busy ? 0 : -1) < 0) {
      if (errno == EINTR) continue;
      RaiseLinuxError("Cannot wait for frames", errno);
    }
    if (fds[sources].revents) return;
    busy = false;
    for (unsigned i = 0; i < sources; ++i) {
      if (!fds[i].revents) continue;
      batch.Count = 0;
      busy |= edge.Receive(i, &TFrameBatch::Add, &batch) == TFrameBatch::Capacity;
      if (batch.Count) onBatch(batch);
    }
  }
}
