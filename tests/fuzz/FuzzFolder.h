// A folder of the fuzzing process for what a target writes (its LM_ROOT, a database), under
// /tmp as "<target>.<pid>.XXXXXX". It is removed when the process exits normally. A process
// that libFuzzer ends by _Exit (a crash, the -timeout watchdog, a fork-mode job) runs no exit
// handler, so each new process first removes the folders of its target whose process is gone.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace fuzz_folder_detail {

inline std::string& Folder() {
  static std::string folder;
  return folder;
}

inline void RemoveFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(Folder(), ignored);
}

// The folders "<target>.<pid>.*" of processes that no longer exist.
inline void RemoveOrphans(const std::string& target) {
  std::error_code error;
  const std::string prefix = target + ".";
  for (const auto& entry : std::filesystem::directory_iterator("/tmp", error)) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    char* end = nullptr;
    const long pid = std::strtol(name.c_str() + prefix.size(), &end, 10);
    if (pid <= 0 || *end != '.') continue;
    // Alive, or alive under another user.
    if (kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    std::filesystem::remove_all(entry.path(), ignored);
  }
}

}  // namespace fuzz_folder_detail

// The process's folder, made on the first call; aborts when it cannot be made.
inline const std::string& FuzzFolder(const std::string& target) {
  std::string& folder = fuzz_folder_detail::Folder();
  if (folder.empty()) {
    fuzz_folder_detail::RemoveOrphans(target);
    std::string pattern = "/tmp/" + target + "." + std::to_string(getpid()) + ".XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    folder = pattern;
    std::atexit(fuzz_folder_detail::RemoveFolder);
  }
  return folder;
}
