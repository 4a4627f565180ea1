// The shared captures of real traffic: where they are, walks over a capture's packets, and
// the flows that the captures' result files list with their host and server names.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "DriverRecords.h"

// The folder of the captures; empty when it is absent.
inline std::filesystem::path CaptureFolder() {
  const std::filesystem::path dir = std::filesystem::path(LM_TESTDATA_DIR) / "ndpi" / "pcap";
  return std::filesystem::exists(dir) ? dir : std::filesystem::path();
}

// Calls each(link type, data, captured length, length on the wire) for every packet of a
// capture, in order; false when the capture cannot be read.
template <class F>
bool ForEachPacket(const std::filesystem::path& file, F each) {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(file.c_str(), err);
  if (p == nullptr) return false;
  const int link = pcap_datalink(p);
  pcap_pkthdr* h;
  const u_char* data;
  while (pcap_next_ex(p, &h, &data) == 1) each(link, static_cast<const uint8_t*>(data), h->caplen, h->len);
  pcap_close(p);
  return true;
}

// Calls each(data, captured length, length on the wire) for every packet of an Ethernet
// capture, in order; nothing for a capture of another link type or one that cannot be read.
template <class F>
void ForEachEthernetPacket(const std::filesystem::path& file, F each) {
  ForEachPacket(file, [&](int link, const uint8_t* data, uint32_t caplen, uint32_t len) {
    if (link == DLT_EN10MB) each(data, caplen, len);
  });
}

namespace captures {

inline std::filesystem::path Folder() { return std::filesystem::path(LM_TESTDATA_DIR) / "ndpi"; }
inline bool Present() { return std::filesystem::exists(Folder() / "pcap"); }

// Calls frame for every whole frame of the capture, as an Ethernet frame: captures of other
// link types get a header with zero addresses and the EtherType of their packet. Frames longer
// than the driver's frames or cut short by the capture are left out. False when the file
// cannot be read or its link type is none of these.
inline bool ForEachFrame(const std::string& file, const std::function<void(const uint8_t*, uint32_t)>& frame) {
  uint8_t buf[MAX_ETHER_FRAME];
  bool known = true;
  const bool read = ForEachPacket(Folder() / "pcap" / file, [&](int link, const uint8_t* data, uint32_t caplen, uint32_t len) {
    if (link != DLT_EN10MB && link != DLT_RAW && link != DLT_LINUX_SLL && link != DLT_NULL) {
      known = false;
      return;
    }
    if (caplen != len) return;
    if (link == DLT_EN10MB) {
      if (caplen <= MAX_ETHER_FRAME) frame(data, caplen);
      return;
    }
    uint32_t skip = 0;
    uint16_t etherType = 0;
    if (link == DLT_LINUX_SLL) {
      if (caplen < 16) return;
      skip = 16;
      etherType = static_cast<uint16_t>(data[14] << 8 | data[15]);
    } else if (link == DLT_NULL) {
      skip = 4;
    }
    if (caplen <= skip) return;
    if (etherType == 0) etherType = (data[skip] >> 4) == 6 ? 0x86DD : 0x0800;
    const uint32_t ipLength = caplen - skip;
    if (ipLength + 14 > MAX_ETHER_FRAME) return;
    std::memset(buf, 0, 12);
    buf[12] = static_cast<uint8_t>(etherType >> 8);
    buf[13] = static_cast<uint8_t>(etherType);
    std::memcpy(buf + 14, data + skip, ipLength);
    frame(buf, ipLength + 14);
  });
  return read && known;
}

// One flow of a result file.
struct TFlow {
  std::string Transport;  // "TCP", "UDP", ...
  std::string AddrA, AddrB;
  uint16_t PortA = 0, PortB = 0;
  std::string Protocol;  // as the result file names it, for example "TLS.Google"
  std::string Host;      // host name or server name; empty when the flow has none
};

// "a.b.c.d:p" or "[v6]:p".
inline bool SplitEndpoint(const std::string& text, std::string& addr, uint16_t& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return false;
  addr = text.substr(0, colon);
  if (!addr.empty() && addr.front() == '[') addr = addr.substr(1, addr.size() - 2);
  port = static_cast<uint16_t>(std::stoul(text.substr(colon + 1)));
  return true;
}

inline std::string Field(const std::string& line, const std::string& name) {
  const size_t at = line.find("[" + name + ": ");
  if (at == std::string::npos) return {};
  const size_t start = at + name.size() + 3;
  return line.substr(start, line.find(']', start) - start);
}

// The flows of the capture's result file (empty when it has none).
inline std::vector<TFlow> Flows(const std::string& file) {
  std::vector<TFlow> flows;
  std::ifstream in(Folder() / "result" / (file + ".out"));
  std::string line;
  while (std::getline(in, line)) {
    const size_t arrow = line.find(" <-> ") != std::string::npos ? line.find(" <-> ") : line.find(" -> ");
    if (line.empty() || line[0] != '\t' || arrow == std::string::npos) continue;
    const size_t proto = line.find("[proto: ");
    if (proto == std::string::npos) continue;
    // "\t12\tTCP a:p <-> b:q [..."
    const size_t t = line.find('\t', 1);
    const size_t sp = line.find(' ', t + 1);
    TFlow f;
    f.Transport = line.substr(t + 1, sp - t - 1);
    const std::string a = line.substr(sp + 1, arrow - sp - 1);
    const size_t bStart = line.find('>', arrow) + 2;
    const std::string b = line.substr(bStart, line.find(' ', bStart) - bStart);
    if (!SplitEndpoint(a, f.AddrA, f.PortA) || !SplitEndpoint(b, f.AddrB, f.PortB)) continue;
    const std::string p = Field(line, "proto");
    f.Protocol = p.substr(p.find('/') + 1);
    f.Host = Field(line, "Hostname/SNI");
    flows.push_back(std::move(f));
  }
  return flows;
}

}  // namespace captures
