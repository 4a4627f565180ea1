/*
 * Checks that Base64 text is written in lines of 76 characters joined by CR LF, and that reading
 * it back skips characters outside the alphabet and restores the bytes.
 */
#include "Base64.h"

#include <gtest/gtest.h>


TEST(Base64, MimeLines) {
  EXPECT_EQ(EncodeBase64(std::string_view("")), "");
  EXPECT_EQ(EncodeBase64(std::string_view("f")), "Zg==");
  EXPECT_EQ(EncodeBase64(std::string_view("fo")), "Zm8=");
  EXPECT_EQ(EncodeBase64(std::string_view("foo")), "Zm9v");
  // 57 bytes fill exactly one line of 76 characters; one byte more starts a second line.
  std::string line57(57, '\xFF');
  EXPECT_EQ(EncodeBase64(line57), std::string(76, '/'));
  std::string text = EncodeBase64(line57 + "\xFF");
  EXPECT_EQ(text, std::string(76, '/') + "\r\n/w==");
  std::string big = EncodeBase64(std::string(1000, 'a'));
  // Each step covers 76 characters and the two of the line break, so pos stands at the start of a
  // line; the last line has no break after it and may be shorter.
  for (size_t pos = 0; pos < big.size(); pos += 78) {
    size_t brk = big.find("\r\n", pos);
    EXPECT_EQ(brk == std::string::npos ? big.size() - pos : brk - pos, std::min<size_t>(76, big.size() - pos));
  }
}

TEST(Base64, DecodeSkipsOutsideCharacters) {
  TBytes bytes = {0, 1, 2, 250, 251, 252, 253};
  std::string text = EncodeBase64(bytes);
  EXPECT_EQ(DecodeBase64(text), bytes);
  EXPECT_EQ(DecodeBase64Text("Zm9v\r\nYmFy"), "foobar");
  EXPECT_EQ(DecodeBase64Text(" Z m 9 v !"), "foo");
  EXPECT_EQ(DecodeBase64Text("Zg=="), "f");
  EXPECT_TRUE(DecodeBase64("").empty());
  EXPECT_TRUE(DecodeBase64("Z").empty());  // a lone sextet holds no byte
  std::string big(5000, '\0');
  // 7 is odd, so i * 7 runs through all 256 byte values.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  EXPECT_EQ(DecodeBase64Text(EncodeBase64(big)), big);
}
