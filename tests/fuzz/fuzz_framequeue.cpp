// Arbitrary frames offered to the host's frame queue and its control-frame test. Input: the
// whole input is classified as one frame, then cut into frames, each a 2-byte size (modulo
// 1600) and that many bytes, pushed into a queue (by the drop policy unless the frame's
// second byte is odd) that is popped when a frame's first byte is odd. The queue never holds
// more than its capacity, never takes a bulk frame past its limit, and gives back exactly
// what it took, in order.
#include <cstring>
#include <deque>
#include <vector>

#include "FrameQueue.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Copied so that a read past the end is seen.
  std::vector<uint8_t> whole(data, data + size);
  IsControlFrame(whole.data(), uint32_t(whole.size()));

  static TFrameQueue queue;
  queue.Clear();
  std::deque<std::vector<uint8_t>> taken;
  while (size >= 2) {
    const uint32_t length = (uint32_t(data[0]) << 8 | data[1]) % 1600;
    data += 2, size -= 2;
    if (length > size) break;
    std::vector<uint8_t> frame(data, data + length);
    frame.reserve(1);  // never a null pointer, even when empty
    data += length, size -= length;
    const unsigned before = queue.Size();
    const bool control = IsControlFrame(frame.data(), length);
    const bool byPolicy = length < 2 || !(frame[1] & 1);
    const bool pushed = queue.Push(frame.data(), length, byPolicy);
    const unsigned limit = byPolicy ? TFrameQueue::BulkLimit : TFrameQueue::Capacity;
    Check(pushed == (length <= MAX_ETHER_FRAME && (before < limit || (control && before < TFrameQueue::Capacity))));
    if (pushed) taken.push_back(frame);
    Check(queue.Size() == taken.size());
    if (length && (frame[0] & 1) && queue.Size()) {
      uint32_t got;
      const uint8_t* first = queue.Frame(0, got);
      const std::vector<uint8_t>& expected = taken.front();
      Check(got == expected.size() && (got == 0 || std::memcmp(first, expected.data(), got) == 0));
      queue.Pop(1);
      taken.pop_front();
    }
  }
  return 0;
}
