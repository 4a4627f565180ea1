#include "SysUtils.h"

#include <gtest/gtest.h>

#include <stdexcept>

TEST(Format, Conversions) {
  EXPECT_EQ(Format("Unrecoginised IP address format (%s)", std::string("localhost")),
            "Unrecoginised IP address format (localhost)");
  EXPECT_EQ(Format("%d items, %u left", -3, 7u), "-3 items, 7 left");
  EXPECT_EQ(Format("Error while waiting for object (%x)", 0xffffffffu), "Error while waiting for object (FFFFFFFF)");
  EXPECT_EQ(Format("%x", -1), "FFFFFFFF");  // a negative 32-bit value shows its bit pattern
  EXPECT_EQ(Format("%x", int64_t(-1)), "FFFFFFFF");
  EXPECT_EQ(Format("%x", uint64_t(0x1234567890)), "1234567890");
  EXPECT_EQ(Format("%.2d:%.2d", 5, 12), "05:12");
  EXPECT_EQ(Format("%.8x", 0xabu), "000000AB");
  EXPECT_EQ(Format("[%5s|%-5s]", "ab", "cd"), "[   ab|cd   ]");
  EXPECT_EQ(Format("%.3s", "abcdef"), "abc");
  EXPECT_EQ(Format("%*d", 4, 7), "   7");
  EXPECT_EQ(Format("%1:s %0:s %s", "a", "b"), "b a b");
  EXPECT_EQ(Format("100%% %s", ""), "100% ");
  EXPECT_EQ(Format("%d", INT64_MIN), "-9223372036854775808");
  EXPECT_EQ(Format("no args"), "no args");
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
    EXPECT_STREQ(e.ClassName(), "ETestFailure");
    EXPECT_EQ(e.Message(), "boom");
    EXPECT_EQ(ExceptionClassName(e), "ETestFailure");
  }
  EXPECT_EQ(ExceptionClassName(std::runtime_error("x")), "std::runtime_error");
}
