/*
 * Converts text to integers through one shared parser, which reports sign, base and magnitude
 * separately. The Try functions apply the range of their own type and write the result only on
 * success; the StrTo functions turn a refusal into EConvertError. The trimming and comparing
 * helpers work byte by byte and do not depend on a locale.
 */
#include "StrConv.h"

#include "SysUtils.h"

namespace {

// Parses the magnitude and sign. Decimal magnitudes are limited by decimalMax, hexadecimal
// ones by hexMax (hexadecimal may use the whole bit pattern).
bool Parse(std::string_view s, bool allowMinus, uint64_t decimalMax, uint64_t hexMax, bool& negative,
           bool& hex, uint64_t& magnitude) {
  size_t i = 0;
  while (i < s.size() && s[i] == ' ') ++i;
  negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    // An unsigned target refuses any minus sign, even in "-0".
    if (negative && !allowMinus) return false;
    ++i;
  }
  unsigned base = 10;
  uint64_t limit = decimalMax;
  if (i < s.size() && s[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  hex = base == 16;
  // Hexadecimal may fill all bits, so "$FFFFFFFF" is accepted for a 32-bit target and becomes -1.
  if (hex) limit = hexMax;
  // Refuses empty text, a lone sign and a bare prefix such as "$".
  if (i >= s.size()) return false;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    unsigned d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    // Tests v * base + d <= limit without computing a product that could overflow. With the limit
    // 2147483648 and v = 214748364, the digit 8 passes because (limit - 8) / 10 is 214748364,
    // while 9 fails because the quotient drops to 214748363.
    if (v > (limit - d) / base) return false;
    v = v * base + d;
  }
  magnitude = v;
  return true;
}

[[noreturn]] void InvalidInteger(std::string_view text) {
  throw EConvertError(Format("'%s' is not a valid integer value", text));
}

}  // namespace

bool TryStrToInt(std::string_view text, int32_t& value) {
  bool negative, hex;
  uint64_t m;
  // A decimal magnitude may reach 2^31 only with a minus sign; checked below.
  if (!Parse(text, true, uint64_t(INT32_MAX) + 1, UINT32_MAX, negative, hex, m)) return false;
  if (!hex && !negative && m > uint64_t(INT32_MAX)) return false;
  uint32_t bits = static_cast<uint32_t>(m);
  // Negating in unsigned arithmetic lets the magnitude 2147483648 become INT32_MIN without signed
  // overflow.
  value = static_cast<int32_t>(negative ? 0u - bits : bits);
  return true;
}

bool TryStrToInt64(std::string_view text, int64_t& value) {
  bool negative, hex;
  uint64_t m;
  if (!Parse(text, true, uint64_t(INT64_MAX) + 1, UINT64_MAX, negative, hex, m)) return false;
  if (!hex && !negative && m > uint64_t(INT64_MAX)) return false;
  value = static_cast<int64_t>(negative ? 0 - m : m);
  return true;
}

bool TryStrToUInt64(std::string_view text, uint64_t& value) {
  bool negative, hex;
  uint64_t m;
  if (!Parse(text, false, UINT64_MAX, UINT64_MAX, negative, hex, m)) return false;
  value = m;
  return true;
}

int32_t StrToInt(std::string_view text) {
  int32_t v;
  if (!TryStrToInt(text, v)) InvalidInteger(text);
  return v;
}

int64_t StrToInt64(std::string_view text) {
  int64_t v;
  if (!TryStrToInt64(text, v)) InvalidInteger(text);
  return v;
}

uint64_t StrToUInt64(std::string_view text) {
  uint64_t v;
  if (!TryStrToUInt64(text, v)) InvalidInteger(text);
  return v;
}

std::string Trim(std::string_view text) {
  // The range [b, e) shrinks from both ends, and text of blanks alone leaves it empty. Comparing
  // as unsigned char keeps bytes from 0x80 up, which a signed char would make negative and so
  // trim.
  size_t b = 0, e = text.size();
  while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
  return std::string(text.substr(b, e - b));
}

bool SameText(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
