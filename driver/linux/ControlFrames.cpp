#include "ControlFrames.h"

#include <linux/filter.h>

#include <cstring>
#include <stdexcept>

namespace {

constexpr uint16_t kIPv4 = 0x0800, kARP = 0x0806, kIPv6 = 0x86DD, kVlan = 0x8100, kQinQ = 0x88A8;
constexpr uint8_t kICMP = 1, kTCP = 6, kICMPv6 = 58;
constexpr uint8_t kHopByHop = 0, kRouting = 43, kFragment = 44, kDestOptions = 60;
constexpr uint8_t kFIN = 0x01, kSYN = 0x02, kRST = 0x04;
constexpr unsigned kIPv6Extensions = 8;

uint16_t Get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

// The transport header of an IP packet: SYN, FIN or RST on TCP, errors on ICMP, errors and
// neighbour discovery on ICMPv6.
bool IsControlTransport(uint8_t protocol, const uint8_t* p, uint32_t length) {
  switch (protocol) {
    case kTCP:
      return length >= 14 && (p[13] & (kFIN | kSYN | kRST)) != 0;
    case kICMP:
      // Destination unreachable (path MTU too), time exceeded, parameter problem.
      return length >= 1 && (p[0] == 3 || p[0] == 11 || p[0] == 12);
    case kICMPv6:
      // Errors 1-4; router and neighbour solicitation and advertisement, redirect 133-137.
      return length >= 1 && ((p[0] >= 1 && p[0] <= 4) || (p[0] >= 133 && p[0] <= 137));
    default:
      return false;
  }
}

bool IsControlIPv4(const uint8_t* p, uint32_t length) {
  if (length < 20 || (p[0] >> 4) != 4) return false;
  const uint32_t headerLength = (p[0] & 0x0F) * 4u;
  if (headerLength < 20 || headerLength > length) return false;
  // Only the first fragment carries the transport header.
  if ((Get16(p + 6) & 0x1FFF) != 0) return false;
  return IsControlTransport(p[9], p + headerLength, length - headerLength);
}

bool IsControlIPv6(const uint8_t* p, uint32_t length) {
  if (length < 40 || (p[0] >> 4) != 6) return false;
  uint8_t next = p[6];
  uint32_t at = 40;
  // A few extension headers are looked through; a packet with more counts as bulk.
  for (unsigned i = 0; i < kIPv6Extensions; ++i) {
    if (next == kHopByHop || next == kRouting || next == kDestOptions) {
      if (length - at < 2) return false;
      const uint32_t size = (p[at + 1] + 1u) * 8;
      if (size > length - at) return false;
      next = p[at];
      at += size;
    } else if (next == kFragment) {
      if (length - at < 8 || (Get16(p + at + 2) & 0xFFF8) != 0) return false;
      next = p[at];
      at += 8;
    } else {
      return IsControlTransport(next, p + at, length - at);
    }
  }
  return false;
}

}  // namespace

bool IsControlFrame(const uint8_t* frame, uint32_t length) {
  if (!frame || length < 14) return false;
  uint32_t at = 12;
  uint16_t type = Get16(frame + at);
  for (int tags = 0; tags < 2 && (type == kVlan || type == kQinQ); ++tags) {
    if (length - at < 6) return false;
    at += 4;
    type = Get16(frame + at);
  }
  at += 2;
  switch (type) {
    case kARP:
      return true;
    case kIPv4:
      return IsControlIPv4(frame + at, length - at);
    case kIPv6:
      return IsControlIPv6(frame + at, length - at);
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------------------------
// The same test as a classic socket filter program.

namespace {

// A classic filter program under construction, with labels for its forward jumps.
class TProgram {
 public:
  using TLabel = int;
  TLabel Label() {
    FTargets.push_back(-1);
    return TLabel(FTargets.size() - 1);
  }
  void Bind(TLabel l) { FTargets[size_t(l)] = int(FCode.size()); }
  void Stmt(uint16_t code, uint32_t k = 0) { FCode.push_back({code, 0, 0, k}); }
  // A conditional jump (BPF_JEQ, BPF_JGT, BPF_JGE, BPF_JSET against k); NEXT falls through.
  static constexpr TLabel NEXT = -1;
  void If(uint16_t test, uint32_t k, TLabel yes, TLabel no = NEXT) {
    FJumps.push_back({FCode.size(), yes, no});
    FCode.push_back({uint16_t(BPF_JMP | test | BPF_K), 0, 0, k});
  }
  // A conditional jump comparing A with X; 'yes' when it holds, else the next instruction.
  void IfX(uint16_t test, TLabel yes) {
    FJumps.push_back({FCode.size(), yes, NEXT});
    FCode.push_back({uint16_t(BPF_JMP | test | BPF_X), 0, 0, 0});
  }
  void Goto(TLabel l) {
    FJumps.push_back({FCode.size(), l, NEXT});
    FCode.push_back({BPF_JMP | BPF_JA, 0, 0, 0});
  }
  std::vector<sock_filter> Finish() {
    for (const TJump& j : FJumps) {
      sock_filter& f = FCode[j.At];
      auto offset = [&](TLabel l) -> uint32_t {
        if (l == NEXT) return 0;
        const int target = FTargets[size_t(l)];
        if (target <= int(j.At)) throw std::logic_error("a filter program jumps backwards");
        return uint32_t(target - int(j.At) - 1);
      };
      if (BPF_OP(f.code) == BPF_JA) {
        f.k = offset(j.Yes);
      } else {
        const uint32_t yes = offset(j.Yes), no = offset(j.No);
        if (yes > 255 || no > 255) throw std::logic_error("a filter program jumps too far");
        f.jt = uint8_t(yes);
        f.jf = uint8_t(no);
      }
    }
    return FCode;
  }

 private:
  struct TJump {
    size_t At;
    TLabel Yes, No;
  };
  std::vector<sock_filter> FCode;
  std::vector<int> FTargets;
  std::vector<TJump> FJumps;
};

// Scratch memory of the program.
constexpr uint32_t M_LEFT = 0;    // bytes of the frame from the offset in X on
constexpr uint32_t M_OFFSET = 1;  // an offset kept while X holds another value
constexpr uint32_t M_NEXT = 2;    // EtherType, IP protocol or next IPv6 header
constexpr uint32_t M_SIZE = 3;    // a header's size

// Every load is preceded by a test that the bytes lie inside the frame, so no frame ends the
// program early (which would drop it from both sockets); every path ends at one of the two
// returns, and the two programs differ only in what they return.
class TControlProgram {
 public:
  explicit TControlProgram(bool control)
      : FAccept(control ? 0xFFFFFFFF : 0), FReject(control ? 0 : 0xFFFFFFFF) {}

  std::vector<sock_filter> Build() {
    const auto transport = P.Label(), ipv4 = P.Label(), ipv6 = P.Label(), dispatch = P.Label();
    Block([&](auto yes, auto no) {
      // The kernel's check follows scratch memory in program order across returns, so every
      // cell is written first.
      P.Stmt(BPF_LD | BPF_IMM, 0);
      for (uint32_t cell : {M_OFFSET, M_NEXT, M_SIZE}) P.Stmt(BPF_ST, cell);
      P.Stmt(BPF_LD | BPF_W | BPF_LEN);
      P.Stmt(BPF_ST, M_LEFT);
      P.If(BPF_JGE, 14, TProgram::NEXT, no);
      P.Stmt(BPF_LD | BPF_H | BPF_ABS, 12);
      P.Stmt(BPF_LDX | BPF_W | BPF_IMM, 14);
      // Up to two VLAN tags.
      for (uint32_t tag = 0; tag < 2; ++tag) {
        const auto tagged = P.Label(), checked = P.Label();
        P.If(BPF_JEQ, 0x8100, tagged);
        P.If(BPF_JEQ, 0x88A8, tagged, dispatch);
        P.Bind(tagged);
        P.Stmt(BPF_LD | BPF_MEM, M_LEFT);
        P.If(BPF_JGE, 18 + 4 * tag, checked, no);
        P.Bind(checked);
        P.Stmt(BPF_LD | BPF_H | BPF_ABS, 16 + 4 * tag);
        P.Stmt(BPF_LDX | BPF_W | BPF_IMM, 18 + 4 * tag);
      }
      P.Bind(dispatch);
      P.Stmt(BPF_ST, M_NEXT);
      P.Stmt(BPF_LD | BPF_MEM, M_LEFT);
      P.Stmt(BPF_ALU | BPF_SUB | BPF_X);
      P.Stmt(BPF_ST, M_LEFT);
      P.Stmt(BPF_LD | BPF_MEM, M_NEXT);
      P.If(BPF_JEQ, 0x0806, yes);
      P.If(BPF_JEQ, 0x0800, ipv4);
      P.If(BPF_JEQ, 0x86DD, ipv6, no);
    });
    Block([&](auto, auto no) {
      P.Bind(ipv4);
      Need(20, no);
      Version(4, no);
      // The header's length: at least 20 bytes, within the frame.
      P.Stmt(BPF_LD | BPF_B | BPF_IND, 0);
      P.Stmt(BPF_ALU | BPF_AND | BPF_K, 0x0F);
      P.Stmt(BPF_ALU | BPF_LSH | BPF_K, 2);
      P.Stmt(BPF_ST, M_SIZE);
      P.If(BPF_JGE, 20, TProgram::NEXT, no);
      // Only the first fragment carries the transport header.
      P.Stmt(BPF_LD | BPF_H | BPF_IND, 6);
      P.If(BPF_JSET, 0x1FFF, no);
      P.Stmt(BPF_LD | BPF_B | BPF_IND, 9);
      P.Stmt(BPF_ST, M_NEXT);
      Skip(no);
      P.Stmt(BPF_LD | BPF_MEM, M_NEXT);
      P.Goto(transport);
    });
    // IPv6: the fixed header, then up to eight extension headers, each a block of its own.
    std::vector<TProgram::TLabel> headers(kIPv6Extensions + 1);
    for (auto& h : headers) h = P.Label();
    Block([&](auto, auto no) {
      P.Bind(ipv6);
      Need(40, no);
      Version(6, no);
      P.Stmt(BPF_LD | BPF_B | BPF_IND, 6);
      P.Stmt(BPF_ST, M_NEXT);
      P.Stmt(BPF_LD | BPF_IMM, 40);
      P.Stmt(BPF_ST, M_SIZE);
      Skip(no);
      P.Goto(headers[0]);
    });
    for (unsigned i = 0; i < kIPv6Extensions; ++i)
      Block([&](auto, auto no) {
        const auto options = P.Label(), fragment = P.Label();
        P.Bind(headers[i]);
        P.Stmt(BPF_LD | BPF_MEM, M_NEXT);
        P.If(BPF_JEQ, kHopByHop, options);
        P.If(BPF_JEQ, kRouting, options);
        P.If(BPF_JEQ, kDestOptions, options);
        P.If(BPF_JEQ, kFragment, fragment);
        P.Goto(transport);
        P.Bind(options);
        Need(2, no);
        P.Stmt(BPF_LD | BPF_B | BPF_IND, 1);
        P.Stmt(BPF_ALU | BPF_ADD | BPF_K, 1);
        P.Stmt(BPF_ALU | BPF_LSH | BPF_K, 3);
        P.Stmt(BPF_ST, M_SIZE);
        P.Stmt(BPF_LD | BPF_B | BPF_IND, 0);
        P.Stmt(BPF_ST, M_NEXT);
        Skip(no);
        P.Goto(headers[i + 1]);
        P.Bind(fragment);
        Need(8, no);
        P.Stmt(BPF_LD | BPF_H | BPF_IND, 2);
        P.If(BPF_JSET, 0xFFF8, no);
        P.Stmt(BPF_LD | BPF_B | BPF_IND, 0);
        P.Stmt(BPF_ST, M_NEXT);
        P.Stmt(BPF_LD | BPF_IMM, 8);
        P.Stmt(BPF_ST, M_SIZE);
        Skip(no);
        P.Goto(headers[i + 1]);
      });
    Block([&](auto, auto no) {
      P.Bind(headers[kIPv6Extensions]);  // more headers than looked through: bulk
      P.Goto(no);
    });
    // The transport header at X, its protocol in A.
    Block([&](auto yes, auto no) {
      const auto tcp = P.Label(), icmp = P.Label(), icmp6 = P.Label();
      P.Bind(transport);
      P.If(BPF_JEQ, kTCP, tcp);
      P.If(BPF_JEQ, kICMP, icmp);
      P.If(BPF_JEQ, kICMPv6, icmp6, no);
      P.Bind(tcp);
      Need(14, no);
      P.Stmt(BPF_LD | BPF_B | BPF_IND, 13);
      P.If(BPF_JSET, kFIN | kSYN | kRST, yes, no);
      P.Bind(icmp);
      Need(1, no);
      P.Stmt(BPF_LD | BPF_B | BPF_IND, 0);
      P.If(BPF_JEQ, 3, yes);
      P.If(BPF_JEQ, 11, yes);
      P.If(BPF_JEQ, 12, yes, no);
      P.Bind(icmp6);
      Need(1, no);
      P.Stmt(BPF_LD | BPF_B | BPF_IND, 0);
      P.If(BPF_JGT, 137, no);
      P.If(BPF_JGE, 133, yes);
      P.If(BPF_JGT, 4, no);
      P.If(BPF_JGE, 1, yes, no);
    });
    return P.Finish();
  }

 private:
  // Code whose jumps to 'yes' and 'no' end at returns right behind it, within reach.
  template <class F>
  void Block(F code) {
    const auto yes = P.Label(), no = P.Label();
    code(yes, no);
    P.Bind(yes);
    P.Stmt(BPF_RET | BPF_K, FAccept);
    P.Bind(no);
    P.Stmt(BPF_RET | BPF_K, FReject);
  }
  // At least n bytes from X on, else 'no'.
  void Need(uint32_t n, TProgram::TLabel no) {
    P.Stmt(BPF_LD | BPF_MEM, M_LEFT);
    P.If(BPF_JGE, n, TProgram::NEXT, no);
  }
  // The version in the high nibble of the byte at X.
  void Version(uint32_t v, TProgram::TLabel no) {
    P.Stmt(BPF_LD | BPF_B | BPF_IND, 0);
    P.Stmt(BPF_ALU | BPF_AND | BPF_K, 0xF0);
    P.If(BPF_JEQ, v << 4, TProgram::NEXT, no);
  }
  // Moves X past a header of M_SIZE bytes and takes them from M_LEFT; 'no' when the header
  // runs past the frame.
  void Skip(TProgram::TLabel no) {
    P.Stmt(BPF_STX, M_OFFSET);
    P.Stmt(BPF_LDX | BPF_W | BPF_MEM, M_LEFT);
    P.Stmt(BPF_LD | BPF_MEM, M_SIZE);
    P.IfX(BPF_JGT, no);
    P.Stmt(BPF_LDX | BPF_W | BPF_MEM, M_SIZE);
    P.Stmt(BPF_LD | BPF_MEM, M_LEFT);
    P.Stmt(BPF_ALU | BPF_SUB | BPF_X);
    P.Stmt(BPF_ST, M_LEFT);
    P.Stmt(BPF_LD | BPF_MEM, M_OFFSET);
    P.Stmt(BPF_ALU | BPF_ADD | BPF_X);
    P.Stmt(BPF_MISC | BPF_TAX);
  }

  TProgram P;
  uint32_t FAccept, FReject;
};

}  // namespace

std::vector<sock_filter> ControlFrameFilter(bool control) { return TControlProgram(control).Build(); }
