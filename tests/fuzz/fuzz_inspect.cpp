// Arbitrary bytes as an Ethernet frame, inspected by one engine that lives across the runs, so
// the library sees hostile packets at every stage of a flow's detection; now and then the
// flows age out.
#include <cstring>

#include "Core.DPI.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TDPIEngine engine;
  static INTERMEDIATE_BUFFER buffer;
  static uint32_t runs = 0;
  const size_t n = size < MAX_ETHER_FRAME ? size : MAX_ETHER_FRAME;
  std::memset(buffer.Frame, 0, 64);
  std::memcpy(buffer.Frame, data, n);
  buffer.Length = static_cast<uint32_t>(n);
  const TFrameInfo info = ParseFrame(buffer);
  engine.Inspect(info, buffer.Frame, buffer.Length);
  if (++runs % 4096 == 0) {
    SetCoreTimerTick(CoreTimerTick() + 60);
    engine.PurgeFlows();
  }
  return 0;
}
