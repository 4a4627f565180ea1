/*
 * Checks the shared value types, text helpers and gzip stream functions against fixed inputs and
 * exact results. The table tests loop over small arrays of cases and print the input or set a
 * trace, so a failure names its row. The texts the parsers accept are mostly read back through the
 * matching writer, which ties the two directions together. Error cases compare the message text,
 * or the exception class where that alone matters, and then look at what the object holds after
 * the failure.
 */
#include "Common.Types.h"

#include <gtest/gtest.h>

#include <sstream>

#include "SharedTestUtils.h"
#include "StrConv.h"

TEST(HashBuffer, CheckValuesAndLoopBoundaries) {
  struct {
    std::string input;
    uint32_t expected;
  } cases[] = {
      {"", 0x02CC5D05},                       // check value
      {"abc", 0x217FF261},                    // check value
      {"0123456789abcdefg", 0x75A7EE5B},      // check value: one pass plus the overlapping tail
      {"abcd", 0x51C5A463},                   // no word step
      {"abcde", 0x527852C2},                  // one word step and one byte
      {"0123456789abcdef", 0x486A31E3},       // exactly 16: no pass of the block loop
      {"0123456789abcdefghijklmnopqrstuvwxyz0123", 0xFCAC1311},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HashBuffer(c.input.data(), static_cast<int32_t>(c.input.size())), c.expected) << c.input;
}

// The leading x moves the data one byte off the start of the buffer. The 17 bytes hashed are the
// same as in the check value above, so the result must not depend on where they lie.
TEST(HashBuffer, ReadsUnalignedInput) {
  std::string buffer = "x0123456789abcdefg";
  EXPECT_EQ(HashBuffer(buffer.data() + 1, 17), 0x75A7EE5Bu);
}

// A single number fills both halves and is written back as one number. IsSplit tells the two forms
// apart.
TEST(TIOValuePair, TextForms) {
  TIOValuePair pair;
  pair.SetAsString("512");
  EXPECT_EQ(pair.In(), 512);
  EXPECT_EQ(pair.Out(), 512);
  EXPECT_EQ(pair.GetAsString(), "512");
  EXPECT_FALSE(pair.IsSplit());
  pair.SetAsString("512:128");
  EXPECT_EQ(pair.In(), 512);
  EXPECT_EQ(pair.Out(), 128);
  EXPECT_EQ(pair.GetAsString(), "512:128");
  EXPECT_TRUE(pair.IsSplit());
}

TEST(TIOValuePair, RejectedTexts) {
  struct {
    const char* text;
    const char* message;
  } cases[] = {
      {"0", "Value(s) must be greater than zero"},
      {"-5", "Value(s) must be greater than zero"},
      {"1:0", "Value(s) must be greater than zero"},
      {"abc", "'abc' is not a valid integer value"},
      {"", "'' is not a valid integer value"},
      {"1:2:3", "'2:3' is not a valid integer value"},
  };
  // Each row starts with a fresh pair. If nothing is thrown, the message stays empty and the
  // comparison fails. The text is split at the first colon only, which is why "1:2:3" complains
  // about '2:3'.
  for (const auto& c : cases) {
    TIOValuePair pair;
    std::string message;
    try {
      pair.SetAsString(c.text);
    } catch (const Exception& e) {
      message = e.Message();
    }
    EXPECT_EQ(message, c.message) << c.text;
  }
  // The values are stored before the check.
  TIOValuePair pair;
  EXPECT_THROW(pair.SetAsString("7:-1"), ESoftException);
  // A caller that catches the exception is left with the refused values, not with those the pair
  // had before.
  EXPECT_EQ(pair.In(), 7);
  EXPECT_EQ(pair.Out(), -1);
  EXPECT_EQ(pair.GetAsString(), "7:-1");
}

TEST(TIOValuePair, EqualsAndEmpty) {
  TIOValuePair a, b;
  EXPECT_TRUE(a.IsEmpty());
  // The text of an empty pair does not read back: SetAsString refuses "0".
  EXPECT_EQ(a.GetAsString(), "0");
  a.SetAsString("5:6");
  b.SetAsString("5:6");
  EXPECT_TRUE(a.Equals(b));
  // "5" means 5 in both halves, so the pairs now differ in Out alone, 6 against 5.
  b.SetAsString("5");
  EXPECT_FALSE(a.Equals(b));
  // Comparing with an object of another class raises an error instead of answering false.
  TRemotableIdentifierList other;
  EXPECT_THROW(a.Equals(other), EInvalidCast);
}

// One unit is 1048576 bytes, so 4096 units make 4294967296, one more than 32 bits can hold. The
// product must be formed in 64 bits. SetIn does not apply the check that SetAsString makes, and
// the sign is kept.
TEST(TVolumeThreshold, BytesBeyond32Bits) {
  TVolumeThreshold v;
  v.SetAsString("1:4096");
  EXPECT_EQ(v.GetInBytes(), 1048576);
  EXPECT_EQ(v.GetOutBytes(), 4294967296LL);
  v.SetIn(-1);
  EXPECT_EQ(v.GetInBytes(), -1048576);
}

TEST(TRemotableIdentifierList, TextAndSortedLookup) {
  TRemotableIdentifierList list;
  list.SetAsString("12,3,7");
  EXPECT_EQ(list.GetAsString(), "12,3,7");
  // Contains sorts the list itself, so a mere lookup changes the order of the text from "12,3,7"
  // to "3,7,12".
  EXPECT_TRUE(list.Contains(7));
  EXPECT_EQ(list.GetAsString(), "3,7,12");
  EXPECT_FALSE(list.Contains(8));
  // Add drops the sorted state. IndexOf sorts again before it searches, so the new 1 is found at
  // index 0.
  list.Add(1);
  EXPECT_FALSE(list.List().Sorted());
  EXPECT_EQ(list.List().IndexOf(1), 0);
  list.Remove(7);
  EXPECT_EQ(list.GetAsString(), "1,3,12");
  list.SetAsString("");
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(list.GetAsString(), "");
}

TEST(TRemotableIdentifierList, FailingElementKeepsEarlierIDs) {
  TRemotableIdentifierList list;
  EXPECT_EQ(MessageOf<EConvertError>([&] { list.SetAsString("4,x,5"); }), "'x' is not a valid integer value");
  EXPECT_EQ(list.GetAsString(), "4");
  EXPECT_EQ(MessageOf<EConvertError>([&] { list.SetAsString("4,,5"); }), "'' is not a valid integer value");
  // Every ID the list writes reads back, the largest included; -1 is the same ID.
  list.SetAsString(" -1, 2147483648");
  EXPECT_EQ(list.GetAsString(), "4294967295,2147483648");
  list.SetAsString(list.GetAsString());
  EXPECT_EQ(list.GetAsString(), "4294967295,2147483648");
  // This is 2 to the power of 64, too large even for a 64-bit integer.
  EXPECT_THROW(list.SetAsString("18446744073709551616"), EConvertError);
}

// IDs read back up to 4294967295 and down to -2147483648 (the same ID as 2147483648); beyond
// that an element is refused, not cut to 32 bits.
TEST(TRemotableIdentifierList, ElementsOutsideThe32BitRangeAreRefused) {
  // Cutting to 32 bits would turn 4294967296 into ID 0 and -4294967295 into ID 1, both plausible
  // but wrong.
  struct {
    const char* text;
    const char* read;  // nullptr: the conversion error
  } cases[] = {
      {"4294967295", "4294967295"}, {"-2147483648", "2147483648"}, {"0", "0"},
      {"99999999999", nullptr},     {"4294967296", nullptr},       {"-2147483649", nullptr},
      {"-4294967295", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TRemotableIdentifierList list;
    if (c.read) {
      list.SetAsString(std::string("1,") + c.text);
      EXPECT_EQ(list.GetAsString(), std::string("1,") + c.read);
    } else {
      // The message quotes the element without the blank before it. The 1 read earlier stays in
      // the list.
      EXPECT_EQ(MessageOf<EConvertError>([&] { list.SetAsString(std::string("1, ") + c.text); }),
                "'" + std::string(c.text) + "' is not a valid integer value");
      EXPECT_EQ(list.GetAsString(), "1");
    }
  }
}

TEST(TDelimiter, CommaTextToArray) {
  using V = std::vector<std::string>;
  // Blanks around an item are dropped and a trailing comma adds an empty last item. Empty text
  // gives no items, while a lone comma gives two. Inside quotes a comma is plain text and a
  // doubled quote stands for one. A missing closing quote ends at the end of the text.
  struct {
    const char* text;
    V expected;
  } cases[] = {
      {" a , b ,", {"a", "b", ""}},
      {"\"x,y\",z", {"x,y", "z"}},
      {"", {}},
      {"a,,b", {"a", "", "b"}},
      {"\"say \"\"hi\"\"\",1", {"say \"hi\"", "1"}},
      {"\"open", {"open"}},
      {",", {"", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(TDelimiter::CommaTextToArray(c.text), c.expected) << c.text;
}

TEST(TDelimiter, ArrayToCommaText) {
  EXPECT_EQ(TDelimiter::ArrayToCommaText({}), "");
  // One empty item needs quotes, because empty text would read back as no items. Among several
  // items the commas show it, so it stays bare.
  EXPECT_EQ(TDelimiter::ArrayToCommaText({""}), "\"\"");
  // Outer blanks and tabs are lost in writing, so such items do not survive a round trip.
  EXPECT_EQ(TDelimiter::ArrayToCommaText({" a ", "b\t"}), "a,b");
  EXPECT_EQ(TDelimiter::ArrayToCommaText({"x,y", "say \"hi\"", ""}), "\"x,y\",\"say \"\"hi\"\"\",");
  std::vector<std::string> items = {"x,y", "say \"hi\"", "plain"};
  EXPECT_EQ(TDelimiter::CommaTextToArray(TDelimiter::ArrayToCommaText(items)), items);
  const uint32_t ids[] = {3, 7, 4294967295u};
  EXPECT_EQ(TDelimiter::CardinalsToCommaText(ids), "3,7,4294967295");
  EXPECT_EQ(TDelimiter::CommaToListText("80,443,1000-1003"), "80, 443, 1000-1003");
}

// The endings are matched in lower case only, hence "BOXs" and "Ys". A final y becomes "ies" after
// a consonant but not after a vowel, as in "entries" and "days".
TEST(CommonTypes, PluralizeAndFormatCount) {
  struct {
    const char* word;
    const char* plural;
  } cases[] = {{"box", "boxes"}, {"entry", "entries"}, {"day", "days"}, {"bit", "bits"},
               {"bus", "buses"}, {"quiz", "quizes"}, {"match", "matches"}, {"dish", "dishes"},
               {"key", "keys"},  {"Y", "Ys"},         {"BOX", "BOXs"},      {"", "s"}};
  for (const auto& c : cases) EXPECT_EQ(Pluralize(c.word), c.plural) << c.word;
  EXPECT_EQ(FormatCount("bit", 0), "0 bits");
  EXPECT_EQ(FormatCount("bit", 1), "1 bit");
  EXPECT_EQ(FormatCount("byte", 1), "1 byte");
  EXPECT_EQ(FormatCount("entry", 3), "3 entries");
}

TEST(CommonTypes, VersionText) {
  EXPECT_EQ(GetProgramVersionText(), "3.3.0");
  // The build number is shown only when it is not zero.
  EXPECT_EQ(VersionText(3, 3, 0, 7), "3.3.0 build 7");
  EXPECT_EQ(VersionText(0, 0, 0, 0), "0.0.0");
}

TEST(CommonTypes, SumAndAverage) {
  // C++ has no arrays of length zero, so an empty span over one element stands in. The average of
  // nothing is 0, not a division by zero.
  const int64_t none[] = {0};
  EXPECT_EQ(AverageValues(std::span<const int64_t>(none, 0)), 0);
  const int64_t values[] = {10, 20, 31};
  EXPECT_EQ(SumValues(values), 61);
  // 61 divided by 3 is cut to 20.
  EXPECT_EQ(AverageValues(values), 20);
  // The sum wraps round to a negative number. The average reads the same bits as unsigned, so it
  // is 4611686018427387904 and still positive.
  const int64_t wrapping[] = {INT64_MAX, 2};
  EXPECT_EQ(SumValues(wrapping), INT64_MIN + 1);
  EXPECT_EQ(AverageValues(wrapping), int64_t((uint64_t(INT64_MAX) + 2) / 2));
}

// Runs the stream functions on strings. The limit is the largest number of unpacked bytes that is
// accepted.
class Gzip : public ::testing::Test {
 protected:
  static std::string Pack(const std::string& data) {
    std::stringstream src(data), dst;
    CompressStream(src, dst);
    return dst.str();
  }
  static std::string Unpack(const std::string& packed, uint64_t limit) {
    std::stringstream src(packed), dst;
    DecompressStream(src, dst, limit);
    return dst.str();
  }
};

TEST_F(Gzip, RoundTripAcrossChunks) {
  std::string data;
  uint32_t x = 1;
  // The generator has a fixed start value, so each run packs the same letters a to g. The odd 17
  // bytes leave a partly filled last chunk.
  for (int i = 0; i < 3 * 1048576 + 17; ++i) {
    x = x * 1103515245 + 12345;
    data.push_back(static_cast<char>('a' + (x >> 16) % 7));
  }
  std::string packed = Pack(data);
  ASSERT_GE(packed.size(), 2u);
  // 1F 8B are the two bytes that open a gzip file.
  EXPECT_EQ(static_cast<uint8_t>(packed[0]), 0x1F);
  EXPECT_EQ(static_cast<uint8_t>(packed[1]), 0x8B);
  // A limit equal to the exact size must pass, for empty data too.
  EXPECT_EQ(Unpack(packed, data.size()), data);
  EXPECT_EQ(Unpack(Pack(""), 0), "");
}

TEST_F(Gzip, PositionsAtStart) {
  std::stringstream src("payload"), dst;
  // The source is moved to its fourth byte, yet the whole word comes back: packing starts from the
  // beginning. Both functions also leave their output ready to be read from the start.
  src.seekg(3);
  CompressStream(src, dst);
  EXPECT_EQ(dst.tellg(), 0);
  std::stringstream out;
  DecompressStream(dst, out, 100);
  EXPECT_EQ(out.tellg(), 0);
  std::string text;
  out >> text;
  EXPECT_EQ(text, "payload");
}

TEST_F(Gzip, BrokenStreamsFail) {
  std::string data(100000, 'z');
  std::string packed = Pack(data);
  // Truncated: the end marker never comes.
  EXPECT_THROW(Unpack(packed.substr(0, packed.size() - 9), 1 << 20), EZDecompressionError);
  // Twelve bytes are little more than the ten-byte gzip header.
  EXPECT_THROW(Unpack(packed.substr(0, 12), 1 << 20), EZDecompressionError);
  // Over the limit, by one byte.
  EXPECT_THROW(Unpack(packed, data.size() - 1), EZDecompressionError);
  EXPECT_EQ(Unpack(packed, data.size()).size(), data.size());
  // Not gzip at all, and corrupt data inside.
  EXPECT_THROW(Unpack("plain text, not compressed", 1 << 20), EZDecompressionError);
  // The last eight bytes are the CRC and then the length, four bytes each, so the sixth from the
  // end is in the CRC. The data still unpacks and only the checksum can tell.
  std::string corrupt = packed;
  corrupt[corrupt.size() - 6] ^= 0x55;  // inside the CRC trailer
  EXPECT_THROW(Unpack(corrupt, 1 << 20), EZDecompressionError);
  EXPECT_THROW(Unpack("", 1 << 20), EZDecompressionError);
}
