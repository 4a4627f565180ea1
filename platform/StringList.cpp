/*
 * Joins the lines into one text and splits a text back into lines.
 */
#include "StringList.h"

std::string TStringList::Text() const {
  std::string text;
  for (const std::string& line : FLines) {
    text += line;
    text += "\r\n";
  }
  return text;
}

void TStringList::SetText(std::string_view text) {
  // The text must not be a view into this list's own lines, which are destroyed here.
  FLines.clear();
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    FLines.emplace_back(text.substr(start, i - start));
    // Takes CR LF as one break, so "a\r\n\r\nb" gives "a", "" and "b".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) FLines.emplace_back(text.substr(start));
}
