// Arbitrary bytes as a run of Ethernet frames, each led by its length (16 bits, big-endian),
// inspected in order by one engine; the flows go at the end of each input, so whatever the
// library keeps for a flow is freed within the input that made it.
#include <cstring>

#include "Core.DPI.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TDPIEngine engine;
  static INTERMEDIATE_BUFFER buffer;
  while (size >= 2) {
    size_t n = static_cast<size_t>(data[0] << 8 | data[1]);
    data += 2;
    size -= 2;
    if (n > size) n = size;
    const size_t kept = n < MAX_ETHER_FRAME ? n : MAX_ETHER_FRAME;
    std::memset(buffer.Frame, 0, 64);
    std::memcpy(buffer.Frame, data, kept);
    buffer.Length = static_cast<uint32_t>(kept);
    const TFrameInfo info = ParseFrame(buffer);
    engine.Inspect(info, buffer.Frame, buffer.Length);
    data += n;
    size -= n;
  }
  TLockGuard<TDPIEngine::TDPIHashTable> guard(engine.Flows());
  engine.Flows().Clear();
  return 0;
}
