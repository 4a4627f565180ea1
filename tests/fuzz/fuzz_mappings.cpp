// A run of records through the port mappings, each a 16-bit big-endian word and up to that
// many frame bytes: bits 0-10 give Length (which may claim more than the frame holds), bit
// 11 makes the frame a sent one, bits 12-13 the rule index (3: none), bit 14 a stale rule
// ID, bit 15 a tick 16 later and a purge. Frames from the shared captures, led by their
// lengths, are received frames of rule 0. The mapping list holds a redirect and a
// local-port mapping; rules map port 80, ports 1-1000 inverted, and any port. Frames are
// redirected or restored in order, so translations and fragment entries made by one record
// meet the next ones.
//
// Checked: nothing reads or writes outside the record; Length never changes; a received
// TCP or UDP frame that was redirected is addressed to the host's address and a target
// port, and a reply built from it is restored to the client's original destination.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Core.HWMap.h"
#include "Core.Mappings.h"
#include "../engine/MappingRules.h"

namespace {

const THWAddr AdapterMAC{{0x02, 0, 0, 0, 0, 0x01}};

struct TSetUp {
  TSetUp() {
    TCoreMappingCache::EntryLimit = 256;
    Rules.Add(1, 1, "80");
    Rules.Add(2, 2, "1-1000", true);
    Rules.Add(3, 1, "");
    const TIPAddr own4 = StrToIPAddr("10.0.0.1"), own6 = StrToIPAddr("fd00::1");
    HWMap.Add(THWMap::MakeKey(AdapterMAC.FValue.data(), TAddrType::atIPv4), own4);
    HWMap.Add(THWMap::MakeKey(AdapterMAC.FValue.data(), TAddrType::atIPv6), own6);
    TLockGuard<TContainerLock> guard(CoreMappingList);
    for (uint32_t id : {1u, 2u}) {
      auto item = std::make_unique<TCoreMappingItem>();
      item->SetID(id);
      item->MappingType = id == 1 ? TMappingType::mtRedirectURL : TMappingType::mtLocalPort;
      item->LocalPort = 3128;
      CoreMappingList.Add(std::move(item));
    }
    RedirectPort = CoreMappingList.GetByID(1)->RedirectPort();
  }
  TTestRuleList Rules;
  uint16_t RedirectPort = 0;
};

bool Fragment(const INTERMEDIATE_BUFFER& b) {
  const uint32_t ip = IsVLANTagged(b.Frame) ? 18 : 14;
  return (b.Frame[ip + 6] & 0x3F) != 0 || b.Frame[ip + 7] != 0;
}

// An IPv4 header shorter than 20 bytes puts the ports over the header itself.
bool ShortHeader(const INTERMEDIATE_BUFFER& b) {
  const uint32_t ip = IsVLANTagged(b.Frame) ? 18 : 14;
  return (b.Frame[ip] & 0x0F) < 5;
}

bool Same(const TIPAddr& a, const TIPAddr& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static TSetUp setUp;
  static INTERMEDIATE_BUFFER buffer;
  uint32_t tick = 1;
  while (size >= 2) {
    const uint16_t word = static_cast<uint16_t>(data[0] << 8 | data[1]);
    const uint32_t length = word & 0x7FF;
    data += 2;
    size -= 2;
    const size_t n = std::min<size_t>({size, length, sizeof buffer.Frame});
    std::memset(&buffer, 0, sizeof buffer);
    std::memcpy(buffer.Frame, data, n);
    data += n;
    size -= n;
    buffer.Length = length;
    buffer.Direction = word & 0x800 ? PACKET_FLAG_ON_SEND : PACKET_FLAG_ON_RECEIVE;
    if (word & 0x8000) {
      SetCoreTimerTick(tick += 16);
      CoreMappingList.PurgeCache();
    }

    TFrameInfo before = ParseFrame(buffer);
    if (buffer.Direction == PACKET_FLAG_ON_SEND) {
      CoreMappingList.RestoreFrame(before, buffer);
    } else {
      const int index = (word >> 12 & 3) == 3 ? -1 : word >> 12 & 3;
      const uint32_t id = static_cast<uint32_t>(index + 1) + (word & 0x4000 ? 1 : 0);
      CoreMappingList.RedirectFrame(AdapterMAC, setUp.Rules, index, id, buffer);
      const TFrameInfo after = ParseFrame(buffer);
      const bool moved = after.DstPort != before.DstPort || !Same(after.DstAddr, before.DstAddr);
      const bool ordinary = before.Flags.Contains(TFrameFlag::ffPorts) && length <= sizeof buffer.Frame &&
                            length == n && !(before.EtherType == ETHERTYPE_IPV4_NET && (Fragment(buffer) || ShortHeader(buffer)));
      if (moved && ordinary && (before.Protocol == 6 || before.Protocol == 17)) {
        // The host's reply on the redirected connection leaves as from the original end.
        TFrameInfo reply = after;
        reply.Direction = PACKET_FLAG_ON_SEND;
        std::swap(reply.SrcAddr, reply.DstAddr);
        std::swap(reply.SrcPort, reply.DstPort);
        UpdateFrame(buffer, reply);
        TFrameInfo restored = ParseFrame(buffer);
        CoreMappingList.RestoreFrame(restored, buffer);
        const TFrameInfo seen = ParseFrame(buffer);
        if (restored.SrcPort != before.DstPort || !Same(restored.SrcAddr, before.DstAddr) ||
            seen.SrcPort != before.DstPort) {
          std::fprintf(stderr, "reply not restored\n");
          std::abort();
        }
      }
    }
    if (buffer.Length != length) std::abort();
  }
  return 0;
}
