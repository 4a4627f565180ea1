// A machine root of this test process's own (LM_ROOT), beneath the one it was given, so that
// test programs that CTest runs side by side keep their sockets and records apart. The folder
// goes when the process ends normally.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

inline std::string MakeProcessRoot(const std::string& prefix) {
  static std::mutex lock;
  static std::vector<std::string> made;
  const char* base = std::getenv("LM_ROOT");
  const std::string root = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix +
                           std::to_string(getpid());
  setenv("LM_ROOT", root.c_str(), 1);
  std::lock_guard<std::mutex> guard(lock);
  if (made.empty())
    std::atexit([] {
      std::error_code ignored;
      for (const std::string& folder : made) std::filesystem::remove_all(folder, ignored);
    });
  made.push_back(root);
  return root;
}
