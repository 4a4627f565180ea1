// Text to number conversions of the run-time: decimal with an optional sign, or hexadecimal
// after "$" or "0x"; leading blanks are allowed, nothing may follow the digits. A failed
// conversion raises EConvertError "'%s' is not a valid integer value".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

bool TryStrToInt(std::string_view text, int32_t& value);
bool TryStrToInt64(std::string_view text, int64_t& value);
bool TryStrToUInt64(std::string_view text, uint64_t& value);
int32_t StrToInt(std::string_view text);
int64_t StrToInt64(std::string_view text);
uint64_t StrToUInt64(std::string_view text);

// Removes blanks and control characters (everything up to ' ') from both ends.
std::string Trim(std::string_view text);

// Whether two texts are equal without regard to ASCII letter case, as the run-time's SameText.
bool SameText(std::string_view a, std::string_view b);
