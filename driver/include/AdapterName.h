// The internal name of an adapter over a Linux interface: "\DEVICE\{GUID}" with a name-based
// GUID (RFC 4122 version 5) of the interface name, so an interface keeps its internal name,
// and so its adapter ID, across restarts. The friendly name is the interface name itself.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <string>

// Empty when the digest cannot be computed.
inline std::string AdapterInternalName(const std::string& interfaceName) {
  // Our own namespace for interface names; any fixed value would do, this one must not change.
  static const uint8_t kNamespace[16] = {0xAE, 0xDE, 0x90, 0xB4, 0x96, 0x71, 0x45, 0xF5,
                                         0xAE, 0x16, 0x28, 0x51, 0x03, 0x43, 0x8E, 0x30};
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned digestLength = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = ctx && EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx, kNamespace, sizeof kNamespace) == 1 &&
                  EVP_DigestUpdate(ctx, interfaceName.data(), interfaceName.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx, digest, &digestLength) == 1 && digestLength >= 16;
  EVP_MD_CTX_free(ctx);
  if (!ok) return {};
  digest[6] = static_cast<uint8_t>((digest[6] & 0x0F) | 0x50);
  digest[8] = static_cast<uint8_t>((digest[8] & 0x3F) | 0x80);
  char text[64];
  std::snprintf(text, sizeof text,
                "\\DEVICE\\{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", digest[0],
                digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7], digest[8], digest[9],
                digest[10], digest[11], digest[12], digest[13], digest[14], digest[15]);
  return text;
}
