/*
 * Checks Format and the naming of exceptions. Format takes its arguments in turn or by index,
 * applies width and precision, and throws EConvertError when a specifier does not suit its
 * argument's type. Fixed-point output is rounded from the exact binary value of the double, with
 * ties going away from zero.
 */
#include "SysUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

TEST(Format, Conversions) {
  EXPECT_EQ(Format("Unrecoginised IP address format (%s)", std::string("localhost")),
            "Unrecoginised IP address format (localhost)");
  EXPECT_EQ(Format("%d items, %u left", -3, 7u), "-3 items, 7 left");
  EXPECT_EQ(Format("Error while waiting for object (%x)", 0xffffffffu), "Error while waiting for object (FFFFFFFF)");
  EXPECT_EQ(Format("%x", -1), "FFFFFFFF");  // a negative 32-bit value shows its bit pattern
  // A 64-bit -1 also shows eight digits, not sixteen, while the larger value below keeps all ten
  // of its own.
  EXPECT_EQ(Format("%x", int64_t(-1)), "FFFFFFFF");
  EXPECT_EQ(Format("%x", uint64_t(0x1234567890)), "1234567890");
  // For integers the precision is a minimum number of digits, filled up with zeros; for text, as
  // in %.3s below, it is a maximum length.
  EXPECT_EQ(Format("%.2d:%.2d", 5, 12), "05:12");
  EXPECT_EQ(Format("%.8x", 0xabu), "000000AB");
  EXPECT_EQ(Format("[%5s|%-5s]", "ab", "cd"), "[   ab|cd   ]");
  EXPECT_EQ(Format("%.3s", "abcdef"), "abc");
  // The star takes the width, 4, from the argument before the value.
  EXPECT_EQ(Format("%*d", 4, 7), "   7");
  // Indexes count from 0, and a plain specifier goes on after the last one used: b by index 1, a
  // by index 0, then b again.
  EXPECT_EQ(Format("%1:s %0:s %s", "a", "b"), "b a b");
  EXPECT_EQ(Format("100%% %s", ""), "100% ");
  // The magnitude of INT64_MIN does not fit in int64_t, so simply negating it before printing
  // would overflow.
  EXPECT_EQ(Format("%d", INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(Format("no args"), "no args");
}

TEST(Format, FixedPoint) {
  // Values such as 1.125 are exact in binary and so are true ties: %.2f gives 1.13, where rounding
  // to even would give 1.12. A negative zero loses its sign.
  struct {
    const char* format;
    double value;
    const char* text;
  } cases[] = {
      {"%.2f", 0.9765625, "0.98"},
      {"%.2f", 1.5, "1.50"},
      {"%.1f", 10.0, "10.0"},
      {"%.0f", 5368709120.0 / 1073741824.0, "5"},
      {"%f", 3.14159, "3.14"},  // 2 decimals unless given
      {"%.f", 2.7, "3"},
      {"%.3f", -0.0005, "-0.001"},
      {"%.2f", 0.0, "0.00"},
      {"%.2f", -0.0, "0.00"},
      {"%.0f", 1e20, "100000000000000000000"},
      {"%.1f", 1e-300, "0.0"},
      // Exact ties round away from zero, not to even.
      {"%.2f", 1.125, "1.13"},
      {"%.2f", 0.125, "0.13"},
      {"%.1f", 10.25, "10.3"},
      {"%.1f", 0.25, "0.3"},
      {"%.0f", 100.5, "101"},
      {"%.0f", 0.5, "1"},
      {"%.0f", 2.5, "3"},
      {"%.0f", 99.5, "100"},
      {"%.2f", 9.995, "9.99"},  // no tie: the double lies just below 9.995
      {"%.2f", 1.005, "1.00"},  // likewise below 1.005
      {"%.2f", -1.125, "-1.13"},
      {"%.2f", 999.995, "1000.00"},  // just above 999.995
      {"%.1f", 99.95, "100.0"},  // the double lies just above 99.95
      {"%.0f", 4503599627370494.5, "4503599627370495"},
  };
  for (const auto& c : cases) EXPECT_EQ(Format(c.format, c.value), c.text) << c.format << " " << c.value;
  // The width is applied after rounding: 2.25 becomes 2.3 and is then padded to six characters.
  EXPECT_EQ(Format("[%6.1f|%-6.1f]", 2.25, 2.25), "[   2.3|2.3   ]");
  EXPECT_EQ(Format("%.2f %s", 1.125, "kB"), "1.13 kB");
  EXPECT_EQ(Format("%f", std::numeric_limits<double>::infinity()), "INF");
  EXPECT_EQ(Format("%f", std::nan("")), "NAN");
  // The size is one digit, the point and 1100 decimals, although 2000 were asked for.
  EXPECT_EQ(Format("%.2000f", 1.0).size(), 1102u);  // precision capped
  // Integers and doubles are not converted into each other, so a whole number meant for %f must be
  // passed as a double.
  EXPECT_THROW(Format("%f", 1), EConvertError);
  EXPECT_THROW(Format("%d", 1.0), EConvertError);
  EXPECT_THROW(Format("%s", 1.0), EConvertError);
  EXPECT_THROW(Format("%*d", 1.0, 5), EConvertError);
}

TEST(Format, MismatchRaisesConvertError) {
  EXPECT_THROW(Format("%d", "text"), EConvertError);
  EXPECT_THROW(Format("%s", 5), EConvertError);
  EXPECT_THROW(Format("%s %s", "one"), EConvertError);
  EXPECT_THROW(Format("%q", 1), EConvertError);
  EXPECT_THROW(Format("trailing %"), EConvertError);
  try {
    Format("%d", "x");
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "Format '%d' invalid or incompatible with argument");
  }
}

LM_DECLARE_EXCEPTION(ETestFailure, Exception);

TEST(Exception, CarriesClassName) {
  try {
    throw ETestFailure("boom");
  } catch (const Exception& e) {
    // Caught through the base class, the exception must still give the name of the type that was
    // thrown.
    EXPECT_STREQ(e.ClassName(), "ETestFailure");
    EXPECT_EQ(e.Message(), "boom");
    EXPECT_EQ(ExceptionClassName(e), "ETestFailure");
  }
  // A standard exception has no ClassName, so its name is taken from its type, in readable form
  // and with the namespace.
  EXPECT_EQ(ExceptionClassName(std::runtime_error("x")), "std::runtime_error");
}
