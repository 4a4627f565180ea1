/*
 * Tells control frames from bulk by walking their headers, and keeps a bounded ring of frame
 * copies between one producer and one consumer. The walk goes from Ethernet through IP to the
 * transport header, and a header cut short makes the frame bulk. FHead and FTail count up freely
 * and are taken modulo Capacity only to pick a slot; apart from Clear, the producer alone writes
 * FTail and the consumer alone FHead. Push classifies a frame only once its limit is reached.
 */
#include "FrameQueue.h"

#include <cstring>

namespace {

constexpr uint16_t kIPv4 = 0x0800, kARP = 0x0806, kIPv6 = 0x86DD, kVlan = 0x8100, kQinQ = 0x88A8;
constexpr uint8_t kICMP = 1, kTCP = 6, kICMPv6 = 58;
constexpr uint8_t kHopByHop = 0, kRouting = 43, kFragment = 44, kDestOptions = 60;
constexpr uint8_t kFIN = 0x01, kSYN = 0x02, kRST = 0x04;

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// The transport header of an IP packet: SYN, FIN or RST on TCP, errors on ICMP, errors and
// neighbour discovery on ICMPv6.
bool IsControlTransport(uint8_t protocol, const uint8_t* p, uint32_t length) {
  switch (protocol) {
    case kTCP:
      // The flags are in byte 13, so 14 bytes are enough. SYN with ACK, 0x12, leaves 0x02 under
      // the mask and is control; a plain ACK, 0x10, leaves 0 and is bulk.
      return length >= 14 && (p[13] & (kFIN | kSYN | kRST)) != 0;
    case kICMP:
      // Destination unreachable (path MTU too), time exceeded, parameter problem.
      return length >= 1 && (p[0] == 3 || p[0] == 11 || p[0] == 12);
    case kICMPv6:
      // Errors 1-4; router and neighbour solicitation and advertisement, redirect 133-137.
      return length >= 1 && ((p[0] >= 1 && p[0] <= 4) || (p[0] >= 133 && p[0] <= 137));
    default:
      return false;
  }
}

bool IsControlIPv4(const uint8_t* p, uint32_t length) {
  if (length < 20 || (p[0] >> 4) != 4) return false;
  // The low four bits count 4-byte words: 0x45 gives 5 * 4 = 20 bytes.
  const uint32_t headerLength = (p[0] & 0x0F) * 4u;
  if (headerLength < 20 || headerLength > length) return false;
  // Only the first fragment carries the transport header.
  if ((Get16(p + 6) & 0x1FFF) != 0) return false;
  return IsControlTransport(p[9], p + headerLength, length - headerLength);
}

bool IsControlIPv6(const uint8_t* p, uint32_t length) {
  if (length < 40 || (p[0] >> 4) != 6) return false;
  uint8_t next = p[6];
  uint32_t at = 40;
  // A few extension headers are looked through; a packet with more counts as bulk.
  for (int i = 0; i < 8; ++i) {
    if (next == kHopByHop || next == kRouting || next == kDestOptions) {
      if (length - at < 2) return false;
      // The length byte counts 8-byte units after the first: 0 means 8 bytes, 1 means 16. The
      // check below keeps at within length, so length - at cannot wrap.
      const uint32_t size = (p[at + 1] + 1u) * 8;
      if (size > length - at) return false;
      next = p[at];
      at += size;
    } else if (next == kFragment) {
      if (length - at < 8 || (Get16(p + at + 2) & 0xFFF8) != 0) return false;
      next = p[at];
      at += 8;
    } else {
      return IsControlTransport(next, p + at, length - at);
    }
  }
  return false;
}

}  // namespace

bool IsControlFrame(const uint8_t* frame, uint32_t length) {
  if (!frame || length < 14) return false;
  uint32_t at = 12;
  uint16_t type = Get16(frame + at);
  for (int tags = 0; tags < 2 && (type == kVlan || type == kQinQ); ++tags) {
    // Four bytes of tag and the two of the type after it: a first tag at 12 needs a frame of 18
    // bytes.
    if (length - at < 6) return false;
    at += 4;
    type = Get16(frame + at);
  }
  at += 2;
  switch (type) {
    case kARP:
      return true;
    case kIPv4:
      return IsControlIPv4(frame + at, length - at);
    case kIPv6:
      return IsControlIPv6(frame + at, length - at);
    default:
      return false;
  }
}

TFrameQueue::TFrameQueue() : FSlots(new TSlot[Capacity]) {}

bool TFrameQueue::Push(const uint8_t* frame, uint32_t length, bool byPolicy) {
  const uint32_t tail = FTail.load(std::memory_order_relaxed);
  // The unsigned difference holds across the wrap: tail 5 and head 4294967290 give 11. The acquire
  // pairs with the release in Pop, so a slot is overwritten only after the consumer gave it up.
  const uint32_t waiting = tail - FHead.load(std::memory_order_acquire);
  if (length > MAX_ETHER_FRAME) return false;
  if (waiting >= (byPolicy ? BulkLimit : Capacity)) {
    const bool control = IsControlFrame(frame, length);
    // With 800 waiting under the policy, a control frame still gets in and a bulk frame is
    // dropped; at 1024 both are.
    if (!control || waiting >= Capacity) {
      (control ? FDroppedControl : FDroppedBulk).fetch_add(1, std::memory_order_relaxed);
      return false;
    }
  }
  TSlot& slot = FSlots[tail % Capacity];
  slot.Length = length;
  std::memcpy(slot.Data, frame, length);
  // Stored after the copy, with release, so a consumer that sees the new tail in Size also sees
  // the whole frame.
  FTail.store(tail + 1, std::memory_order_release);
  return true;
}

unsigned TFrameQueue::Size() const {
  return FTail.load(std::memory_order_acquire) - FHead.load(std::memory_order_relaxed);
}

uint8_t* TFrameQueue::Frame(unsigned i, uint32_t& length) {
  TSlot& slot = FSlots[(FHead.load(std::memory_order_relaxed) + i) % Capacity];
  length = slot.Length;
  return slot.Data;
}

void TFrameQueue::Pop(unsigned n) { FHead.store(FHead.load(std::memory_order_relaxed) + n, std::memory_order_release); }

void TFrameQueue::Clear() {
  FHead.store(0, std::memory_order_relaxed);
  FTail.store(0, std::memory_order_relaxed);
}
