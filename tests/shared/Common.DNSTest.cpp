// Domain names: the non-strict split into reversed labels, the text form and Matches.
#include "Common.DNS.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

std::vector<std::string> Labels(const std::string& text) {
  TDomainName name;
  name.SetAsString(text);
  return name.Lines();
}

}  // namespace

TEST(TDomainName, SplitIntoReversedLabels) {
  using L = std::vector<std::string>;
  struct {
    std::string text;
    L labels;
    const char* written;
  } cases[] = {
      {"a.b.c", {"c", "b", "a"}, "a.b.c"},
      {"", {}, ""},
      {"   ", {}, ""},
      {"b.c.", {"", "c", "b"}, "b.c."},
      {"a..b", {"b", "", "a"}, "a..b"},
      {".a", {"a", ""}, ".a"},
      {".", {"", ""}, "."},
      // Blanks and control characters around and inside end labels and are dropped.
      {" www.example.com \t", {"com", "example", "www"}, "www.example.com"},
      {"a b.c", {"c", "b", "a"}, "a.b.c"},
      {"a. b", {"b", "a"}, "a.b"},
      {"a\x01.b", {"b", "a"}, "a.b"},
      {"a. ", {"a"}, "a"},
      // Quoted labels keep dots and blanks; a doubled quote stands for one.
      {"\"a.b\".c", {"c", "a.b"}, "a.b.c"},
      {"\"x \"\"y\"\"\".z", {"z", "x \"y\""}, "x \"y\".z"},
      {"\"open.end", {"open.end"}, "open.end"},
      // The text ends at a NUL character.
      {std::string("a.b\0.c", 6), {"b", "a"}, "a.b"},
      // Bytes above the blank belong to labels.
      {"b\xC3\xBC"
       "cher.de",
       {"de", "b\xC3\xBC"
              "cher"},
       "b\xC3\xBC"
       "cher.de"},
  };
  for (const auto& c : cases) {
    TDomainName name;
    name.SetAsString(c.text);
    EXPECT_EQ(name.Lines(), c.labels) << c.text;
    EXPECT_EQ(name.GetAsString(), c.written) << c.text;
  }
  // Setting replaces the labels.
  TDomainName name;
  name.SetAsString("a.b");
  name.SetAsString("c");
  EXPECT_EQ(name.Lines(), L{"c"});
}

TEST(TDomainName, Matches) {
  struct {
    const char* observed;
    const char* pattern;
    bool matches;
  } cases[] = {
      {"a.b.c", "b.c", true},     {"a.b.c", "c", true},        {"a.b.c", "a.b.c", true},
      {"a.b.c", "xb.c", false},   {"a.b.c", "a.b.c.d", false}, {"b.c", "b.c", true},
      {"b.c", "B.c", false},      {"a.b.c", "B.c", false},     {"b.c", "b.c.", false},
      {"a.b.c", "b.c.", false},   {"a.b.c", "", false},        {"", "", false},
      {"b.c", "a.b.c", false},    {"xa.b.c", "a.b.c", false},
  };
  for (const auto& c : cases) {
    TDomainName observed, pattern;
    observed.SetAsString(c.observed);
    pattern.SetAsString(c.pattern);
    EXPECT_EQ(observed.Matches(pattern), c.matches) << c.observed << " / " << c.pattern;
  }
  EXPECT_EQ(Labels("b.c.").size(), 3u);
}
