// LMCore: the service program. "-sinstall" installs and starts the service, "-suninstall"
// stops and removes it; otherwise the service framework runs the service (ServiceApp.h: its
// "/INSTALL", "/UNINSTALL", "/SILENT", and "-f" for a run in the foreground).
#include <malloc.h>

#include <cstdio>
#include <exception>
#include <string>

#include "Core.Install.h"
#include "Core.Main.h"
#include "Core.Service.h"
#include "ServiceApp.h"
#include "SysUtils.h"

namespace {

constexpr const char* Switches[] = {"sinstall", "suninstall", "INSTALL", "UNINSTALL", "SILENT", "f"};

// Every argument is one of the switches.
bool KnownArguments(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    bool known = false;
    for (const char* s : Switches) {
      const char* one[] = {argv[0], argv[i]};
      known = known || FindCmdLineSwitch(2, one, s);
    }
    if (!known) return false;
  }
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: LMCore [-f | -sinstall | -suninstall | /INSTALL [/SILENT] | /UNINSTALL [/SILENT]]\n"
               "  (no switch)  run as the service LMService, as systemd starts it\n"
               "  -f           run the service in the foreground until Ctrl-C\n"
               "  -sinstall    install the service with this program and start it\n"
               "  -suninstall  stop the service and remove it\n"
               "Switches begin with '-' or '/', in any letter case.\n");
  return 2;
}

// Memory that big answers and bodies free goes back to the system at once: blocks of a
// megabyte and more are mapped and unmapped on their own (a fixed threshold, which the
// allocator would otherwise raise after each such block, keeping the next ones in its heaps),
// and the threads share a few heaps, since free memory in a thread's heap stays with it.
void LimitHeaps() {
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_ARENA_MAX, 2);
}

}  // namespace

int main(int argc, char** argv) {
  LimitHeaps();
  TServiceApplication::Initialize();
  if (!KnownArguments(argc, argv)) return Usage();
  try {
    TCoreModules modules;
    if (FindCmdLineSwitch(argc, argv, "sinstall")) {
      Core::Install::InstallService();
      return 0;
    }
    if (FindCmdLineSwitch(argc, argv, "suninstall")) {
      Core::Install::UninstallService();
      return 0;
    }
    TLMService service;
    LMService = &service;
    const int code = TServiceApplication::Run(service, argc, argv);
    LMService = nullptr;
    return code;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "LMCore: %s %s\n", ExceptionClassName(e).c_str(), e.what());
    return 1;
  }
}
