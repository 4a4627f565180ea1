/*
 * Builds paths below the root named by LM_ROOT, which is read on each call. Slashes are trimmed
 * where the parts meet: "/tmp/x/" and "/var/lib" give "/tmp/x/var/lib".
 */
#include "Paths.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

std::string MachineRoot() {
  const char* root = std::getenv("LM_ROOT");
  std::string r = root != nullptr ? root : "";
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r;
}

std::string MachinePath(const std::string& relative) {
  std::string rel = relative;
  while (!rel.empty() && rel.front() == '/') rel.erase(rel.begin());
  return MachineRoot() + "/" + rel;
}

std::string CommonAppDataFolder() { return MachinePath("var/lib"); }

bool ForceDirectories(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // create_directories also returns false for a folder that already existed, so the result is
  // checked separately.
  return std::filesystem::is_directory(path, ec);
}
