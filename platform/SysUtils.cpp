/*
 * Formats text from typed arguments and turns error numbers into exceptions. FormatArgs walks the
 * format string once, matches each specifier with an argument, converts it through the helpers
 * above it and pads the result last; a mismatch leaves as EConvertError. Fixed-point output comes
 * from snprintf, except that exact ties are detected and rounded by hand. The operating-system
 * errors build their message with the same formatter.
 */
#include "SysUtils.h"

#include <cxxabi.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <typeinfo>

// Exceptions derived from Exception name themselves; for others the C++ type name is demangled.
// The demangler allocates its result with malloc, hence the std::free deleter, and if it fails the
// raw type name is returned.
std::string ExceptionClassName(const std::exception& e) {
  if (auto* own = dynamic_cast<const Exception*>(&e)) return own->ClassName();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(typeid(e).name());
}

namespace {

// Decimals beyond this add nothing that a double holds.
constexpr int MaxFixedPrecision = 1100;

[[noreturn]] void Invalid(std::string_view fmt) {
  throw EConvertError("Format '" + std::string(fmt) + "' invalid or incompatible with argument");
}

std::string Digits(uint64_t v, unsigned base) {
  char buf[24];
  int n = 0;
  // Digits come out lowest first and are reversed below. Testing at the end makes zero give "0",
  // and a 64-bit value needs at most 20 decimal digits, so the buffer suffices.
  do {
    buf[n++] = "0123456789ABCDEF"[v % base];
    v /= base;
  } while (v != 0);
  std::string s;
  s.reserve(n);
  while (n > 0) s.push_back(buf[--n]);
  return s;
}

// A negative 32-bit value shows as its 32-bit pattern, a wider one as its 64-bit pattern.
uint64_t AsUnsigned(const TFormatArg& a) {
  if (a.Kind() == TFormatArg::TKind::Unsigned) return a.Unsigned();
  int64_t v = a.Signed();
  // The choice goes by value, not by the argument's declared type: -1 gives FFFFFFFF in
  // hexadecimal even when passed as int64_t, while -2147483649 gives FFFFFFFF7FFFFFFF.
  if (v < 0 && v >= INT32_MIN) return static_cast<uint32_t>(static_cast<int32_t>(v));
  return static_cast<uint64_t>(v);
}

// True when the exact value of v lies halfway between two numbers of precision decimals: then
// 2 * 10^precision * v is an odd integer, which (5^precision being odd) holds exactly when v is
// an odd multiple of 2^-(precision + 1).
bool IsDecimalTie(double v, int precision) {
  if (v == 0 || !std::isfinite(v)) return false;
  int exponent = 0;
  const double mantissa = std::frexp(std::fabs(v), &exponent);
  // A double has at most 53 significant bits, so scaling the mantissa by 2^53 gives an exact
  // integer, and the magnitude equals bits * 2^exponent once 53 is subtracted.
  auto bits = static_cast<uint64_t>(std::ldexp(mantissa, 53));
  exponent -= 53;
  const int zeros = std::countr_zero(bits);
  // The lowest set bit decides. 1.125 is 9 * 2^-3, so it is a tie at precision 2, where -(2 + 1)
  // is -3, and at no other precision.
  return exponent + zeros == -(precision + 1);
}

// Adds one unit in the last place to a text of digits and at most one '.'.
void IncrementDecimal(std::string& digits) {
  for (size_t i = digits.size(); i-- > 0;) {
    if (digits[i] == '.') continue;
    if (digits[i] != '9') {
      ++digits[i];
      return;
    }
    digits[i] = '0';
  }
  // Reached only when every digit was 9 and has turned to 0: "9.99" is "0.00" by now and becomes
  // "10.00".
  digits.insert(digits.begin(), '1');
}

std::string PrintFixed(double v, int precision) {
  // The first call only measures. The buffer gets one byte more for the terminating zero, which
  // the final resize removes.
  const int size = std::snprintf(nullptr, 0, "%.*f", precision, v);
  std::string text(static_cast<size_t>(size) + 1, '\0');
  std::snprintf(text.data(), text.size(), "%.*f", precision, v);
  text.resize(static_cast<size_t>(size));
  return text;
}

std::string FormatFixed(double v, int precision) {
  if (std::isnan(v)) return "NAN";
  if (std::isinf(v)) return v < 0 ? "-INF" : "INF";
  const double magnitude = std::fabs(v);
  std::string text;
  if (IsDecimalTie(magnitude, precision)) {
    // The exact value has precision + 1 decimals, the last a 5: drop it and round up.
    text = PrintFixed(magnitude, precision + 1);
    text.pop_back();
    // At precision 0 the point is left at the end: 2.5 prints as "2.5", shrinks to "2." and then
    // "2", and is incremented to "3".
    if (text.back() == '.') text.pop_back();
    IncrementDecimal(text);
  } else {
    text = PrintFixed(magnitude, precision);
  }
  // Rounding works on the magnitude, so the sign is added last. Negative zero shows without a
  // sign, but -0.001 at two decimals gives "-0.00".
  return std::signbit(v) && magnitude != 0 ? "-" + text : text;
}

}  // namespace

std::string FormatArgs(std::string_view fmt, const TFormatArg* args, size_t count) {
  std::string out;
  out.reserve(fmt.size() + 16 * count);
  size_t next = 0;
  size_t i = 0;
  auto takeArg = [&]() -> const TFormatArg& {
    if (next >= count) throw EConvertError("No argument for format '" + std::string(fmt) + "'");
    // Advancing next here means that an explicit index also moves the arguments that follow: after
    // "%1:s", a plain "%s" takes argument 2.
    return args[next++];
  };
  auto readNumber = [&](int& value) -> bool {
    if (i < fmt.size() && fmt[i] == '*') {
      ++i;
      // A '*' takes its number from the same argument sequence, ahead of the value itself: "%*d"
      // with 5 and 42 pads 42 to five characters.
      const TFormatArg& a = takeArg();
      if (a.Kind() == TFormatArg::TKind::Text || a.Kind() == TFormatArg::TKind::Float) Invalid(fmt);
      value = static_cast<int>(a.Kind() == TFormatArg::TKind::Signed ? a.Signed() : a.Unsigned());
      return true;
    }
    if (i >= fmt.size() || !std::isdigit(static_cast<unsigned char>(fmt[i]))) return false;
    value = 0;
    while (i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i]))) {
      value = value * 10 + (fmt[i++] - '0');
      // Checking after each digit limits a literal number to 1048576 and stops it before the int
      // can overflow.
      if (value > 1 << 20) Invalid(fmt);
    }
    return true;
  };

  while (i < fmt.size()) {
    char c = fmt[i++];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i >= fmt.size()) Invalid(fmt);
    if (fmt[i] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    // Optional index: digits followed by ':'.
    size_t save = i;
    int number = 0;
    // Only literal digits are tried as an index. Reading a '*' here would consume an argument that
    // resetting i could not give back.
    bool digits = i < fmt.size() && std::isdigit(static_cast<unsigned char>(fmt[i]));
    if (digits && readNumber(number) && i < fmt.size() && fmt[i] == ':') {
      ++i;
      if (number < 0) Invalid(fmt);
      next = static_cast<size_t>(number);
    } else {
      // Without a ':' the digits were a width, as in "%5d", so they are read again below.
      i = save;
    }
    bool left = false;
    if (i < fmt.size() && fmt[i] == '-') {
      left = true;
      ++i;
    }
    // A precision of -1 means none was given, while a '.' without a number means 0.
    int width = 0, precision = -1;
    readNumber(width);
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      if (!readNumber(precision)) precision = 0;
    }
    if (i >= fmt.size()) Invalid(fmt);
    char type = static_cast<char>(std::tolower(static_cast<unsigned char>(fmt[i++])));
    const TFormatArg& a = takeArg();
    std::string text;
    switch (type) {
      case 's':
        if (a.Kind() != TFormatArg::TKind::Text) Invalid(fmt);
        text = std::string(a.Text());
        // The precision counts bytes, not characters.
        if (precision >= 0 && text.size() > static_cast<size_t>(precision)) text.resize(precision);
        break;
      case 'f':
        if (a.Kind() != TFormatArg::TKind::Float) Invalid(fmt);
        text = FormatFixed(a.Float(), precision >= 0 ? std::min(precision, MaxFixedPrecision) : 2);
        break;
      case 'd':
      case 'u':
      case 'x': {
        if (a.Kind() == TFormatArg::TKind::Text || a.Kind() == TFormatArg::TKind::Float) Invalid(fmt);
        bool negative = false;
        uint64_t magnitude;
        if (type == 'd' && a.Kind() == TFormatArg::TKind::Signed && a.Signed() < 0) {
          negative = true;
          // Converting to unsigned before negating gives the right magnitude for INT64_MIN too,
          // whose negation does not fit in int64_t.
          magnitude = 0 - static_cast<uint64_t>(a.Signed());
        } else {
          magnitude = type == 'd' && a.Kind() == TFormatArg::TKind::Signed
                          ? static_cast<uint64_t>(a.Signed())
                          : AsUnsigned(a);
        }
        std::string digits = Digits(magnitude, type == 'x' ? 16 : 10);
        // For integers the precision is a minimum digit count, filled with zeros before the sign
        // is added: "%.3d" of -7 gives "-007".
        if (precision > 0 && digits.size() < static_cast<size_t>(precision))
          digits.insert(0, precision - digits.size(), '0');
        text = negative ? "-" + digits : digits;
        break;
      }
      default:
        Invalid(fmt);
    }
    // The width only pads: longer text stays whole, and a zero or negative width from '*' has no
    // effect.
    if (width > 0 && text.size() < static_cast<size_t>(width)) {
      if (left)
        text.append(width - text.size(), ' ');
      else
        text.insert(0, width - text.size(), ' ');
    }
    out += text;
  }
  return out;
}

std::string SysErrorMessage(int errorCode) {
  char buf[256];
  // The GNU form returns the text, which may or may not live in buf.
  const char* text = strerror_r(errorCode, buf, sizeof buf);
  return text != nullptr ? std::string(text) : std::string();
}

void RaiseLastOSError(int errorCode) {
  throw EOSError(errorCode, Format("System error %d: %s", errorCode, SysErrorMessage(errorCode)));
}

// errno is read as the argument, before building the message can change it.
void RaiseLastOSError() { RaiseLastOSError(errno); }
