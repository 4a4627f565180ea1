// orvfwd: forwards frames between an interface and the TAP device that takes its IP
// configuration, with no driver in between. Runs until SIGINT or SIGTERM, or a hangup of the
// terminal that runs it, then gives the interface its configuration back.
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Forwarder.h"

namespace {

TForwarder* gForwarder = nullptr;

void OnSignal(int) {
  if (gForwarder) gForwarder->Stop();  // writes to an eventfd: safe in a signal handler
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3 || std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
    std::fprintf(stderr, "usage: orvfwd INTERFACE [TAP-NAME]\n");
    return 2;
  }
  try {
    TForwarder forwarder;
    forwarder.Bind(argv[1], argc == 3 ? argv[2] : "orv%d");
    for (const auto& f : forwarder.IPConfig().Failures()) std::fprintf(stderr, "orvfwd: %s\n", f.c_str());
    for (const auto& o : forwarder.Offloads().StillOn())
      std::fprintf(stderr, "orvfwd: offload %s stays on\n", o.c_str());
    forwarder.SetNoticeSink([](const std::string& text) { std::fprintf(stderr, "orvfwd: %s\n", text.c_str()); });
    gForwarder = &forwarder;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
    std::printf("orvfwd: %s <-> %s\n", argv[1], forwarder.Tap().Name().c_str());
    std::fflush(stdout);
    forwarder.Run();
    gForwarder = nullptr;
    const auto& in = forwarder.Lower().Received();
    const auto& out = forwarder.Lower().Sent();
    std::printf("orvfwd: received %llu (%llu too long), sent %llu (%llu refused)\n",
                static_cast<unsigned long long>(in.Frames), static_cast<unsigned long long>(in.Oversize),
                static_cast<unsigned long long>(out.Frames), static_cast<unsigned long long>(out.Errors));
    forwarder.Unbind();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "orvfwd: %s\n", e.what());
    return 1;
  }
  return 0;
}
