// Arbitrary bytes as the payload of a TCP frame to port 443: read as a TLS client hello and
// learnt by a name cache for the frame's server.
#include <string>

#include "Core.DNS.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TCoreDNSCache cache;
  std::string name;
  if (FindTLSServerName(data, static_cast<int32_t>(size), name)) {
    if (name.empty() || name.size() > size) __builtin_trap();
    for (char c : name)
      if (static_cast<unsigned char>(c) > 127) __builtin_trap();
  }
  TFrameInfo info{};
  info.DstAddr = MakeIPv4Addr(static_cast<uint32_t>(size));
  cache.ProcessTLSHello(info, data, static_cast<int32_t>(size));
  return 0;
}
