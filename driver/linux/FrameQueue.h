// The host's own queue of frames between an edge and the filter, with its drop policy: the
// edge's reader empties the kernel's buffer into it promptly, the pump hands its frames to the
// filter. Past a limit only control frames are taken, so under overload bulk frames are
// dropped here, by our choice, before the kernel drops blindly, and ARP, TCP connection
// control, ICMP errors and IPv6 neighbour discovery keep flowing.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "DriverRecords.h"

// True for the frames that keep links and connections working: ARP; TCP segments with SYN,
// FIN or RST; ICMP errors (unreachable, time exceeded, parameter problem); ICMPv6 errors and
// neighbour discovery. Up to two VLAN tags are looked through. Reads only within length.
bool IsControlFrame(const uint8_t* frame, uint32_t length);

// A bounded first-in first-out queue of frames for one producer thread and one consumer
// thread, without locks.
class TFrameQueue {
 public:
  // Slots in all. Past BulkLimit frames waiting only control frames are taken: 768 frames are
  // a few milliseconds of the pump's work, deep enough to keep it busy and far below what the
  // kernel's socket buffer holds; the rest is room kept for control frames.
  static constexpr unsigned Capacity = 1024;
  static constexpr unsigned BulkLimit = 768;
  static_assert((Capacity & (Capacity - 1)) == 0, "positions wrap at 2^32");

  TFrameQueue();
  TFrameQueue(const TFrameQueue&) = delete;
  TFrameQueue& operator=(const TFrameQueue&) = delete;

  // Producer: appends a copy of the frame, or drops it (false): by the policy when byPolicy,
  // else only when the queue is full. Frames longer than MAX_ETHER_FRAME are dropped too.
  bool Push(const uint8_t* frame, uint32_t length, bool byPolicy = true);

  // Consumer: the frames waiting, the i-th of them (i < Size()), valid until Pop.
  unsigned Size() const;
  uint8_t* Frame(unsigned i, uint32_t& length);
  // Consumer: releases the first n frames.
  void Pop(unsigned n);

  // Empties the queue; only while neither side runs.
  void Clear();

  uint64_t DroppedBulk() const { return FDroppedBulk.load(std::memory_order_relaxed); }
  uint64_t DroppedControl() const { return FDroppedControl.load(std::memory_order_relaxed); }

 private:
  struct TSlot {
    uint32_t Length;
    uint8_t Data[MAX_ETHER_FRAME];
  };
  std::unique_ptr<TSlot[]> FSlots;
  alignas(64) std::atomic<uint32_t> FHead{0};  // next to pop; the consumer's
  alignas(64) std::atomic<uint32_t> FTail{0};  // next to push; the producer's
  std::atomic<uint64_t> FDroppedBulk{0}, FDroppedControl{0};
};
