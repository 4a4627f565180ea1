// Arbitrary frames classified by the static filter table, the flow cache and fragment
// tracking. Input: a switches byte (bit 0 flow cache, bit 1 fragment tracking), a rule count
// (taken modulo 5), that many 184-byte rules, then frames, each a control byte (bit 0
// incoming, bit 1 adapter B, bits 2-3 clock step of 0, 1, 15 or 16 seconds, bit 4 delete the
// first rule, bit 5 add the first rule back), a 4-byte Length claim (any value) and a 2-byte
// size of the bytes that follow (modulo 1515). Each frame is classified twice.
#include <cstring>

#include "FilterTable.h"
#include "FlowCache.h"
#include "FragmentTracker.h"

namespace {

uint32_t gSeconds = 1000;
int64_t Clock() { return 119600064000000000LL + int64_t(gSeconds) * 10000000; }

bool Take(const uint8_t*& data, size_t& size, void* to, size_t n) {
  if (size < n) return false;
  std::memcpy(to, data, n);
  data += n, size -= n;
  return true;
}

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool created = [] {
    NdisSetTestClock(Clock);
    return CreateFilterTable() == STATUS_SUCCESS;
  }();
  Check(created);
  uint8_t header[2] = {0, 0};
  if (!Take(data, size, header, 2)) return 0;
  uint32_t count = header[1] % 5;
  static FilterRule rules[4];
  for (uint32_t i = 0; i < count; ++i) {
    if (!Take(data, size, &rules[i], sizeof(FilterRule))) {
      count = i;
      break;
    }
    // Rules are stored with the statistics they come with; start them at zero to check the counts.
    rules[i].PacketsIn = rules[i].BytesIn = rules[i].PacketsOut = rules[i].BytesOut = 0;
  }
  if (count > 0) {
    static uint8_t table[FilterTableSize(4)];
    std::memcpy(table, &count, 4);
    std::memcpy(table + FilterTableSize(0), rules, count * sizeof(FilterRule));
    Check(SetFilterTable(table, uint32_t(FilterTableSize(count))) == STATUS_SUCCESS);
  }
  SetFlowCache(header[0] & 1);
  SetFragmentTracking(header[0] & 2);

  static INTERMEDIATE_BUFFER b;
  uint64_t classified = 0;
  uint32_t mostRules = count;
  uint8_t control;
  while (Take(data, size, &control, 1)) {
    uint32_t claim = 0;
    uint16_t bytes = 0;
    Take(data, size, &claim, 4);
    Take(data, size, &bytes, 2);
    bytes = uint16_t(bytes % (MAX_ETHER_FRAME + 1));
    if (bytes > size) bytes = uint16_t(size);
    static const uint32_t steps[] = {0, 1, 15, 16};
    gSeconds += steps[(control >> 2) & 3];
    if ((control & 0x10) && DeleteFilter(0) == STATUS_SUCCESS) --count;
    if ((control & 0x20) && count > 0 && AddFilterBack(rules[0]) == STATUS_SUCCESS) ++count;
    if (count > mostRules) mostRules = count;
    for (int pass = 0; pass < 2; ++pass) {
      std::memset(&b, 0, sizeof b);
      std::memcpy(b.Frame, data, bytes);
      b.Length = claim;
      b.Direction = control & 1 ? PACKET_FLAG_ON_RECEIVE : PACKET_FLAG_ON_SEND;
      b.FilterIndex = FILTER_INDEX_NONE;
      uint32_t verdict = ClassifyPacket(control & 2 ? 0x2000 : 0x1000, &b);
      ++classified;
      // Fragment entries keep the position of the table their first fragment met.
      Check(b.FilterIndex == FILTER_INDEX_NONE || b.FilterIndex < mostRules);
      if (verdict > FILTER_NO_DECISION) {
        bool someAction = false;
        for (uint32_t i = 0; i < 4; ++i) someAction |= rules[i].Action == verdict;
        Check(someAction);
      }
    }
    data += bytes, size -= bytes;
  }

  // Each classification counts in at most one rule.
  static uint8_t out[FilterTableSize(64)];
  uint32_t reply = 0;
  if (GetFilterTable(out, sizeof out, true, &reply) == STATUS_SUCCESS) {
    uint32_t n;
    std::memcpy(&n, out, 4);
    uint64_t counted = 0;
    for (uint32_t i = 0; i < n && i < 64; ++i) {
      FilterRule r;
      std::memcpy(&r, out + FilterTableSize(i), sizeof r);
      counted += r.PacketsIn + r.PacketsOut;
    }
    Check(counted <= classified);
  }
  ResetFilterTable();
  std::memset(rules, 0, sizeof rules);
  return 0;
}
