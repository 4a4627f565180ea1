// Base64 in its MIME form: standard alphabet, "=" padding, lines of 76 characters separated by
// CR LF. Decoding skips line breaks and every other character outside the alphabet.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

using TBytes = std::vector<uint8_t>;

std::string EncodeBase64(const uint8_t* data, size_t size);
inline std::string EncodeBase64(const TBytes& bytes) { return EncodeBase64(bytes.data(), bytes.size()); }
inline std::string EncodeBase64(std::string_view text) {
  return EncodeBase64(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

TBytes DecodeBase64(std::string_view text);
std::string DecodeBase64Text(std::string_view text);
