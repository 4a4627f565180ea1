/*
 * Checks that text is split at CRLF, LF or CR alike and joined with CRLF after each line.
 */
#include "StringList.h"

#include <gtest/gtest.h>

TEST(TStringList, TextWithLineBreaks) {
  TStringList list;
  list.SetText("a\r\nb\nc\rd\r\n");
  EXPECT_EQ(list.Lines(), (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(list.Text(), "a\r\nb\r\nc\r\nd\r\n");
  list.SetText("x\n\ny");
  // An empty line in the middle is kept, whereas a final break adds none.
  EXPECT_EQ(list.Lines(), (std::vector<std::string>{"x", "", "y"}));
  list.SetText("");
  EXPECT_EQ(list.Count(), 0u);
  EXPECT_EQ(list.Text(), "");
}
