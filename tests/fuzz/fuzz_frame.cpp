// Arbitrary bytes as a packet record's frame: the first four bytes give Length (any value),
// the rest is the frame. Parse, change the descriptor, write it back, parse again.
#include <cstring>

#include "Core.Frame.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static INTERMEDIATE_BUFFER buffer;
  std::memset(&buffer, 0, sizeof buffer);
  if (size >= 4) {
    std::memcpy(&buffer.Length, data, 4);
    data += 4;
    size -= 4;
  }
  // Small values of the first byte keep Length near the real size, others claim anything.
  if (buffer.Length % 4 != 0) buffer.Length = static_cast<uint32_t>(size) + (buffer.Length % 7) - 3;
  std::memcpy(buffer.Frame, data, size < sizeof buffer.Frame ? size : sizeof buffer.Frame);
  buffer.Direction = PACKET_FLAG_ON_RECEIVE;

  TFrameInfo info = ParseFrame(buffer);
  info.DstPort ^= 0x5A5A;
  info.SrcAddr.V4Addr ^= 0x01010101;
  UpdateFrame(buffer, info);
  TFrameInfo again = ParseFrame(buffer);
  (void)again;
  return 0;
}
