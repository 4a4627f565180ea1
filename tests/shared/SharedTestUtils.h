// Helpers shared by the tests of the shared modules.
#pragma once

#include <string>

#include "SysUtils.h"

// The message of the exception of class E that f raises, or "(no exception)".
template <class E, class F>
std::string MessageOf(F&& f) {
  try {
    f();
  } catch (const E& e) {
    return e.Message();
  }
  return "(no exception)";
}
