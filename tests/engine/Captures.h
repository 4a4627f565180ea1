// The shared captures of real traffic: where they are, and a walk over a capture's Ethernet
// packets.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <filesystem>

// The folder of the captures; empty when it is absent.
inline std::filesystem::path CaptureFolder() {
  const std::filesystem::path dir = std::filesystem::path(LM_TESTDATA_DIR) / "ndpi" / "pcap";
  return std::filesystem::exists(dir) ? dir : std::filesystem::path();
}

// Calls each(data, captured length, length on the wire) for every packet of an Ethernet
// capture, in order; nothing for a capture of another link type or one that cannot be read.
template <class F>
void ForEachEthernetPacket(const std::filesystem::path& file, F each) {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(file.c_str(), err);
  if (p == nullptr) return;
  if (pcap_datalink(p) == DLT_EN10MB) {
    pcap_pkthdr* h;
    const u_char* data;
    while (pcap_next_ex(p, &h, &data) == 1) each(static_cast<const uint8_t*>(data), h->caplen, h->len);
  }
  pcap_close(p);
}
