// Machine-wide paths, re-rooted by the environment variable LM_ROOT (default "/"), so tests
// and unprivileged runs keep their state in a folder of their own.
#pragma once

#include <string>

// LM_ROOT without a trailing '/' ("" for the root itself).
std::string MachineRoot();
// The machine-wide path of a relative one: MachinePath("var/lib") = $LM_ROOT/var/lib.
std::string MachinePath(const std::string& relative);
// The common application data folder: $LM_ROOT/var/lib.
std::string CommonAppDataFolder();
// Creates a folder and its parents (mode 0755); true when it exists afterwards.
bool ForceDirectories(const std::string& path);
