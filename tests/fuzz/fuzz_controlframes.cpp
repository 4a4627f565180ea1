// Arbitrary frames sorted by the control-frame test of the host and by its two socket filter
// programs as the kernel runs them: each frame is kept whole by exactly one program, the one
// that agrees with the host's test. Input: one frame. Catches a program that reads past a
// frame (the kernel would then drop it from both packet sockets) or differs from the host.
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "ControlFrames.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

struct TSockets {
  int Pairs[2][2];
  TSockets() {
    for (int kind = 0; kind < 2; ++kind) {
      Check(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, Pairs[kind]) == 0);
      std::vector<sock_filter> program = ControlFrameFilter(kind == 0);
      sock_fprog f{uint16_t(program.size()), program.data()};
      Check(setsockopt(Pairs[kind][1], SOL_SOCKET, SO_ATTACH_FILTER, &f, sizeof f) == 0);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TSockets sockets;
  if (size > 4096) return 0;
  // Copied so that a read past the end is seen.
  std::vector<uint8_t> frame(data, data + size);
  frame.reserve(1);
  const bool control = IsControlFrame(frame.data(), uint32_t(size));
  bool kept[2];
  for (int kind = 0; kind < 2; ++kind) {
    Check(send(sockets.Pairs[kind][0], frame.data(), size, 0) == ssize_t(size));
    uint8_t back[4096];
    const ssize_t n = recv(sockets.Pairs[kind][1], back, sizeof back, 0);
    Check(n < 0 || n == ssize_t(size));
    kept[kind] = n == ssize_t(size);
  }
  Check(kept[0] != kept[1]);
  Check(kept[0] == control);
  return 0;
}
