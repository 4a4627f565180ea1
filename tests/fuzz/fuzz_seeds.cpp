// Writes seeds for the fuzz targets from the shared real captures: the payloads of DNS replies
// (UDP from port 53) or of the first TLS records to port 443, one file each, or the first 16
// TCP and UDP frames of each capture as one file of frames each led by its length (16 bits,
// big-endian). Writes nothing, and succeeds, when the captures are absent.
//   fuzz_seeds dns|tls|frames CAPTURE-FOLDER OUTPUT-FOLDER
#include <pcap/pcap.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "Core.Frame.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: fuzz_seeds dns|tls|frames CAPTURE-FOLDER OUTPUT-FOLDER\n");
    return 2;
  }
  const bool dns = std::strcmp(argv[1], "dns") == 0;
  const bool frames = std::strcmp(argv[1], "frames") == 0;
  const std::filesystem::path in(argv[2]), out(argv[3]);
  std::filesystem::create_directories(out);
  if (!std::filesystem::exists(in)) return 0;
  static INTERMEDIATE_BUFFER b;
  int written = 0;
  for (const auto& entry : std::filesystem::directory_iterator(in)) {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* p = pcap_open_offline(entry.path().c_str(), err);
    if (p == nullptr) continue;
    std::string run;
    if (pcap_datalink(p) == DLT_EN10MB) {
      int taken = 0;
      pcap_pkthdr* h;
      const u_char* data;
      while (pcap_next_ex(p, &h, &data) == 1) {
        if (h->caplen != h->len || h->caplen > MAX_ETHER_FRAME) continue;
        std::memcpy(b.Frame, data, h->caplen);
        b.Length = h->caplen;
        const TFrameInfo fi = ParseFrame(b);
        if (!fi.Flags.Contains(TFrameFlag::ffPorts) || fi.PayloadOffset >= h->caplen) continue;
        const uint8_t* payload = b.Frame + fi.PayloadOffset;
        const size_t length = h->caplen - fi.PayloadOffset;
        if (frames) {
          if (taken++ == 16) break;
          run.push_back(static_cast<char>(h->caplen >> 8));
          run.push_back(static_cast<char>(h->caplen));
          run.append(reinterpret_cast<const char*>(b.Frame), h->caplen);
          continue;
        }
        if (dns ? !(fi.Protocol == 17 && fi.SrcPort == 53 && length > 12 && (payload[2] & 0x80))
                : !(fi.Protocol == 6 && fi.DstPort == 443 && payload[0] == 22))
          continue;
        std::ofstream(out / (entry.path().filename().string() + "-" + std::to_string(written++)), std::ios::binary)
            .write(reinterpret_cast<const char*>(payload), static_cast<std::streamsize>(length));
      }
    }
    pcap_close(p);
    if (!run.empty()) {
      std::ofstream(out / entry.path().filename(), std::ios::binary).write(run.data(), static_cast<std::streamsize>(run.size()));
      ++written;
    }
  }
  std::printf("fuzz_seeds: %d %s seeds\n", written, argv[1]);
  return 0;
}
