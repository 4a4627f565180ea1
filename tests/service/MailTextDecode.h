// Reads back what the mailer writes, for its tests and its fuzz target: the header lines of a
// message unfolded, RFC 2047 "B" words and quoted-printable text. Malformed input is reported,
// never read past.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "Base64.h"

struct TParsedMessage {
  std::vector<std::string> Headers;  // unfolded: CR LF removed, the blank after it kept
  std::string Body;
  std::string Header(const std::string& name) const {
    for (const std::string& h : Headers)
      if (h.compare(0, name.size() + 2, name + ": ") == 0) return h.substr(name.size() + 2);
    return "(none)";
  }
};

// Null when the text has no blank line after its headers or starts with a folded line.
inline std::optional<TParsedMessage> ParseMessage(const std::string& text) {
  TParsedMessage parsed;
  const size_t end = text.find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  size_t pos = 0;
  while (pos < end + 2) {
    const size_t next = text.find("\r\n", pos);
    const std::string line = text.substr(pos, next - pos);
    if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      if (parsed.Headers.empty()) return std::nullopt;
      parsed.Headers.back() += line;
    } else {
      parsed.Headers.push_back(line);
    }
    pos = next + 2;
  }
  parsed.Body = text.substr(end + 4);
  return parsed;
}

// The text of "=?UTF-8?B?...?=" words, blanks between them left out; null for anything else.
inline std::optional<std::string> DecodeWords(const std::string& value) {
  std::string out;
  size_t pos = 0;
  while (pos < value.size()) {
    if (value[pos] == ' ' || value[pos] == '\t') {
      ++pos;
      continue;
    }
    if (value.compare(pos, 10, "=?UTF-8?B?") != 0) return std::nullopt;
    const size_t end = value.find("?=", pos + 10);
    if (end == std::string::npos) return std::nullopt;
    out += DecodeBase64Text(value.substr(pos + 10, end - pos - 10));
    pos = end + 2;
  }
  return out;
}

// Null for an "=" that starts neither a soft break nor two upper-case hex digits.
inline std::optional<std::string> DecodeQuotedPrintable(const std::string& body) {
  const auto hex = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; };
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '=') {
      out.push_back(body[i]);
    } else if (body.compare(i + 1, 2, "\r\n") == 0) {
      i += 2;
    } else if (i + 2 < body.size() && hex(body[i + 1]) >= 0 && hex(body[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(body[i + 1]) * 16 + hex(body[i + 2])));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

inline size_t LongestLine(const std::string& text) {
  size_t longest = 0, pos = 0;
  while (pos < text.size()) {
    size_t next = text.find("\r\n", pos);
    if (next == std::string::npos) next = text.size();
    longest = std::max(longest, next - pos);
    pos = next + 2;
  }
  return longest;
}
