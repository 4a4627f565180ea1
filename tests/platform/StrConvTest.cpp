/*
 * Checks the conversion of text to integers at the limits of each width, and Trim. TryStrToInt
 * reports failure through its result, while the StrTo functions throw EConvertError.
 */
#include "StrConv.h"

#include <gtest/gtest.h>

#include "SysUtils.h"

TEST(StrConv, Integers) {
  // Leading blanks and a sign are accepted, trailing blanks are not. Hexadecimal digits may fill
  // all 32 bits, so $FFFFFFFF gives -1, but $100000000 needs a 33rd bit and fails, as does decimal
  // 2147483648, one past INT32_MAX.
  struct {
    const char* text;
    bool ok;
    int32_t value;
  } cases[] = {{"0", true, 0},           {"-5", true, -5},       {"+7", true, 7},
               {"  12", true, 12},       {"$FF", true, 255},     {"0x10", true, 16},
               {"-$10", true, -16},      {"$FFFFFFFF", true, -1}, {"2147483647", true, INT32_MAX},
               {"-2147483648", true, INT32_MIN}, {"2147483648", false, 0}, {"$100000000", false, 0},
               {"12 ", false, 0},        {"", false, 0},         {"-", false, 0},
               {"0x", false, 0},         {"1e3", false, 0},      {"abc", false, 0}};
  for (const auto& c : cases) {
    int32_t v = 0;
    EXPECT_EQ(TryStrToInt(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  try {
    StrToInt("abc");
    FAIL();
  } catch (const EConvertError& e) {
    EXPECT_STREQ(e.what(), "'abc' is not a valid integer value");
  }
  EXPECT_EQ(StrToInt64("4294967296"), 4294967296LL);
  EXPECT_EQ(StrToInt64("-9223372036854775808"), INT64_MIN);
  EXPECT_THROW(StrToInt64("9223372036854775808"), EConvertError);
  EXPECT_EQ(StrToUInt64("18446744073709551615"), UINT64_MAX);
  EXPECT_THROW(StrToUInt64("18446744073709551616"), EConvertError);
  EXPECT_THROW(StrToUInt64("-1"), EConvertError);
  EXPECT_EQ(Trim("\t a b \r\n"), "a b");
}
