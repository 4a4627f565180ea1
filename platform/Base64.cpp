/*
 * Converts bytes to Base64 text and back, keeping no state between calls. The encoder takes three
 * bytes at a time and passes each character through one lambda that also breaks the lines. Both
 * decoders reserve room in their own container and then share one template, so their results
 * differ only in type.
 */
#include "Base64.h"

namespace {

constexpr char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr size_t CharsPerLine = 76;

int SextetOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Gathers six bits per character and emits a byte once eight are there. Bits left at the end are
// dropped: "TWE=" carries 18 bits, 16 of them become "Ma" and the last 2 go. Bits pushed out at
// the top of acc have been written already.
template <class Out>
void Decode(std::string_view text, Out& out) {
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = SextetOf(c);
    if (v < 0) continue;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<typename Out::value_type>((acc >> bits) & 0xFF));
    }
  }
}

}  // namespace

std::string EncodeBase64(const uint8_t* data, size_t size) {
  std::string out;
  size_t chars = (size + 2) / 3 * 4;
  out.reserve(chars + chars / CharsPerLine * 2);
  size_t lineLength = 0;
  auto put = [&](char c) {
    // Breaking before the next character keeps a break off the end: 57 bytes give 76 characters
    // and none, 58 give 80 and one.
    if (lineLength == CharsPerLine) {
      out += "\r\n";
      lineLength = 0;
    }
    out.push_back(c);
    ++lineLength;
  };
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8) | data[i + 2];
    put(Alphabet[v >> 18]);
    put(Alphabet[(v >> 12) & 63]);
    put(Alphabet[(v >> 6) & 63]);
    put(Alphabet[v & 63]);
  }
  if (size - i == 1) {
    uint32_t v = uint32_t(data[i]) << 16;
    put(Alphabet[v >> 18]);
    put(Alphabet[(v >> 12) & 63]);
    put('=');
    put('=');
  } else if (size - i == 2) {
    uint32_t v = (uint32_t(data[i]) << 16) | (uint32_t(data[i + 1]) << 8);
    put(Alphabet[v >> 18]);
    put(Alphabet[(v >> 12) & 63]);
    put(Alphabet[(v >> 6) & 63]);
    put('=');
  }
  return out;
}

TBytes DecodeBase64(std::string_view text) {
  TBytes out;
  out.reserve(text.size() / 4 * 3);
  Decode(text, out);
  return out;
}

std::string DecodeBase64Text(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  Decode(text, out);
  return out;
}
