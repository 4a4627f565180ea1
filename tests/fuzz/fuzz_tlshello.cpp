// Arbitrary bytes as the payload of a TCP frame to port 443: read as a TLS client hello.
#include <string>

#include "Core.DNS.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string name;
  if (FindTLSServerName(data, static_cast<int32_t>(size), name)) {
    if (name.empty() || name.size() > size) __builtin_trap();
    for (char c : name)
      if (static_cast<unsigned char>(c) > 127) __builtin_trap();
  }
  return 0;
}
