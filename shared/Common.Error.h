// The two exceptions of the system: ESoftException for what a command reports to the
// administrator (validation, parsing, an unknown ID, a refused command), EHardException for
// failures of the engine's own machinery. Both carry only their message.
#pragma once

#include "SysUtils.h"

LM_DECLARE_EXCEPTION(ESoftException, Exception);
LM_DECLARE_EXCEPTION(EHardException, Exception);

[[noreturn]] void RaiseSoftError(const std::string& message);
[[noreturn]] void RaiseHardError(const std::string& message);

template <class... A>
[[noreturn]] void RaiseSoftErrorFmt(std::string_view fmt, const A&... args) {
  RaiseSoftError(Format(fmt, args...));
}

template <class... A>
[[noreturn]] void RaiseHardErrorFmt(std::string_view fmt, const A&... args) {
  RaiseHardError(Format(fmt, args...));
}
