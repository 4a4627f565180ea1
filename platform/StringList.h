// A list of text lines, as the run-time's string list holds them. Its text is every line
// followed by CR LF; setting the text splits it at CR LF, LF or CR (a final break adds no
// empty line).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

class TStringList {
 public:
  TStringList() = default;
  TStringList(std::initializer_list<std::string> lines) : FLines(lines) {}

  std::string Text() const;
  void SetText(std::string_view text);

  void Add(std::string line) { FLines.push_back(std::move(line)); }
  void Clear() { FLines.clear(); }
  size_t Count() const { return FLines.size(); }
  const std::string& operator[](size_t index) const { return FLines.at(index); }
  const std::vector<std::string>& Lines() const { return FLines; }
  auto begin() const { return FLines.begin(); }
  auto end() const { return FLines.end(); }

  friend bool operator==(const TStringList&, const TStringList&) = default;

 private:
  std::vector<std::string> FLines;
};
