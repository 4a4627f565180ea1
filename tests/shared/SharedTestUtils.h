// Helpers shared by the tests of the shared modules.
#pragma once

#include <chrono>
#include <string>
#include <thread>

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

// Polls condition every millisecond for up to ms milliseconds; its last answer.
template <class F>
bool Eventually(F condition, int ms = 5000) {
  for (int i = 0; i < ms && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return condition();
}
