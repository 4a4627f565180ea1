// Domain names as the rules and the name cache hold them: one label per line, the top-level
// label first, so that a name and every name below it share their leading labels.
#pragma once

#include <string>
#include <string_view>

#include "StringList.h"

class TDomainName : public TStringList {
 public:
  // Splits at '.' the way the run-time's string list reads delimited text with a non-strict
  // delimiter: blanks and control characters end a label and are dropped, a label that begins
  // with '"' is a quoted string ("" inside stands for one quote), ".." gives an empty label and
  // a final '.' an empty last label. The labels are stored in reverse. The text ends at its
  // first NUL character. Never fails.
  void SetAsString(std::string_view text);
  // The labels joined with '.' in written order.
  std::string GetAsString() const;

  // True when pattern has at least one label and each of its labels equals this name's label
  // at the same position from the top: a.b.c matches b.c, c and a.b.c; letter case counts.
  bool Matches(const TDomainName& pattern) const;
};
