/*
 * Converts between dotted text and labels stored top-level first. Parsing collects labels in
 * written order and adds them backwards; formatting walks the lines backwards, and matching
 * compares leading lines directly.
 */
#include "Common.DNS.h"

#include <algorithm>
#include <vector>

namespace {

bool IsBlank(char c) { return c != '\0' && static_cast<unsigned char>(c) <= ' '; }
bool EndsLabel(char c) { return static_cast<unsigned char>(c) <= ' ' || c == '.'; }

// A quoted string starting at text[p] == '"'; p ends after the closing quote (or at the end).
std::string ReadQuoted(std::string_view text, size_t& p) {
  std::string label;
  for (++p; p < text.size();) {
    if (text[p] == '"') {
      ++p;
      // A second quote right after the first stands for one quote character and stays in the
      // label; otherwise the string has ended.
      if (p >= text.size() || text[p] != '"') break;
    }
    label.push_back(text[p++]);
  }
  return label;
}

}  // namespace

void TDomainName::SetAsString(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  std::vector<std::string> labels;
  size_t p = 0;
  const size_t n = text.size();
  while (p < n && IsBlank(text[p])) ++p;
  while (p < n) {
    if (text[p] == '"') {
      labels.push_back(ReadQuoted(text, p));
    } else {
      const size_t start = p;
      while (p < n && !EndsLabel(text[p])) ++p;
      labels.emplace_back(text.substr(start, p - start));
    }
    while (p < n && IsBlank(text[p])) ++p;
    if (p < n && text[p] == '.') {
      // The loop ends with the text, so a final dot adds its empty label here: "a." gives "a" and
      // "".
      if (p + 1 == n) labels.emplace_back();
      ++p;
      while (p < n && IsBlank(text[p])) ++p;
    }
  }
  // The old lines go only after parsing, so text may view one of them.
  Clear();
  for (auto it = labels.rbegin(); it != labels.rend(); ++it) Add(std::move(*it));
}

std::string TDomainName::GetAsString() const {
  std::string text;
  const auto& labels = Lines();
  for (auto it = labels.rbegin(); it != labels.rend(); ++it) {
    if (it != labels.rbegin()) text.push_back('.');
    text += *it;
  }
  return text;
}

bool TDomainName::Matches(const TDomainName& pattern) const {
  const auto& own = Lines();
  const auto& labels = pattern.Lines();
  // std::equal reads as many own labels as the pattern has, so a shorter name must be turned away
  // first.
  if (labels.empty() || own.size() < labels.size()) return false;
  return std::equal(labels.begin(), labels.end(), own.begin());
}
