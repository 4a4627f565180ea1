// Registry text from any bytes: parsing never fails, writing it back and parsing again gives
// the same text, and a value written to a key read from the input reads back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Registry.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  TRegistryText reg(input);
  const std::string text = reg.Text();
  if (TRegistryText(text).Text() != text) std::abort();

  // The first line names a key to read and write.
  const std::string key(input.substr(0, input.find('\n')));
  (void)reg.ReadInteger(key, "CommandPort");
  (void)reg.ReadString(key, "");
  try {
    reg.WriteInteger(key, "CommandPort", 0x1234);
    reg.WriteString(key, key + "#", "text \"quoted\"\r\n");
  } catch (const ERegistryException&) {
    return 0;
  }
  const TRegistryText again(reg.Text());
  if (again.ReadInteger(key, "CommandPort").Value != 0x1234) std::abort();
  if (again.ReadString(key, key + "#").Value != "text \"quoted\"\r\n") std::abort();
  reg.DeleteKey(key);
  if (reg.KeyExists(key)) std::abort();
  return 0;
}
