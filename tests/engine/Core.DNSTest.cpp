#include "Core.DNS.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "Captures.h"
#include "Core.Frame.h"
#include "DnsMessage.h"

namespace {

// A TLS client hello in one handshake record; Bytes() pads it with a padding extension to the
// payload size asked for.
struct THello {
  std::vector<uint8_t> sessionID = std::vector<uint8_t>(32, 0xAB);
  std::vector<uint8_t> suites = {0x13, 0x01, 0x13, 0x02};
  bool withExtensions = true;
  std::vector<std::vector<uint8_t>> extensions;

  static std::vector<uint8_t> U16(size_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
  static void Append(std::vector<uint8_t>& to, const std::vector<uint8_t>& bytes) {
    to.insert(to.end(), bytes.begin(), bytes.end());
  }
  // A server-name extension with one entry of the given name type.
  static std::vector<uint8_t> ServerName(const std::string& name, uint8_t nameType = 0) {
    std::vector<uint8_t> e = U16(0);
    Append(e, U16(name.size() + 5));
    Append(e, U16(name.size() + 3));
    e.push_back(nameType);
    Append(e, U16(name.size()));
    e.insert(e.end(), name.begin(), name.end());
    return e;
  }
  static std::vector<uint8_t> Extension(uint16_t type, size_t dataLength) {
    std::vector<uint8_t> e = U16(type);
    Append(e, U16(dataLength));
    e.resize(e.size() + dataLength, 0);
    return e;
  }

  std::vector<uint8_t> Bytes(size_t payloadSize = 0) const {
    std::vector<uint8_t> body = {1, 0, 0, 0, 3, 3};  // client hello, length set below, TLS 1.2
    body.resize(body.size() + 32, 0x5A);             // random
    body.push_back(static_cast<uint8_t>(sessionID.size()));
    Append(body, sessionID);
    Append(body, U16(suites.size()));
    Append(body, suites);
    body.push_back(1);
    body.push_back(0);
    if (withExtensions) {
      std::vector<uint8_t> ext;
      for (const auto& e : extensions) Append(ext, e);
      const size_t unpadded = 5 + body.size() + 2 + ext.size();
      if (payloadSize > unpadded + 4) Append(ext, Extension(21, payloadSize - unpadded - 4));
      Append(body, U16(ext.size()));
      Append(body, ext);
    }
    const size_t hl = body.size() - 4;
    body[1] = static_cast<uint8_t>(hl >> 16), body[2] = static_cast<uint8_t>(hl >> 8), body[3] = static_cast<uint8_t>(hl);
    std::vector<uint8_t> rec = {22, 3, 1};
    Append(rec, U16(body.size()));
    Append(rec, body);
    return rec;
  }
};

bool Find(const std::vector<uint8_t>& payload, std::string& name) {
  // The payload alone on the heap, so a read past its end is caught.
  std::vector<uint8_t> exact(payload);
  return FindTLSServerName(exact.data(), static_cast<int32_t>(exact.size()), name);
}

TEST(TLSServerName, PayloadSizesFrom128To512AreRead) {
  THello h;
  h.extensions = {THello::ServerName("x.y")};
  for (size_t size : {127u, 128u, 300u, 512u, 513u}) {
    const auto bytes = h.Bytes(size);
    ASSERT_EQ(bytes.size(), size);
    std::string name;
    EXPECT_EQ(Find(bytes, name), size >= 128 && size <= 512) << size;
    if (size >= 128 && size <= 512) {
      EXPECT_EQ(name, "x.y");
    }
  }
}

TEST(TLSServerName, LastQualifyingServerNameWins) {
  THello h;
  h.extensions = {THello::ServerName("first.example"), THello::ServerName("second.example"),
                  THello::ServerName("not-a-host", 1), THello::Extension(0, 4)};
  std::string name;
  ASSERT_TRUE(Find(h.Bytes(200), name));
  EXPECT_EQ(name, "second.example");
}

TEST(TLSServerName, BytesAbove127BecomeQuestionMarks) {
  THello h;
  h.extensions = {THello::ServerName(std::string("b\xC3\xA4r.example\x7F", 13))};
  std::string name;
  ASSERT_TRUE(Find(h.Bytes(200), name));
  EXPECT_EQ(name, std::string("b??r.example\x7F"));
}

// Hellos that name nothing: each is cut or bent in one place.
TEST(TLSServerName, HellosThatYieldNothing) {
  struct TCase {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  THello ok;
  ok.extensions = {THello::ServerName("x.y")};
  const auto good = ok.Bytes(200);
  std::vector<TCase> cases;
  THello noExt = ok;
  noExt.withExtensions = false;
  {
    auto b = noExt.Bytes();
    b.resize(200, 0);  // the record ends after the compression methods; what follows is not read
    cases.push_back({"no extensions", b});
  }
  auto bent = [&](const char* what, size_t at, uint8_t value) {
    auto b = good;
    b[at] = value;
    cases.push_back({what, b});
  };
  bent("not a handshake record", 0, 23);
  bent("SSL 2 major version", 1, 2);
  bent("server hello", 5, 2);
  bent("record longer than the payload", 3, 0xFF);
  bent("session ID past the record", 43, 0xFF);
  {
    THello h = ok;
    h.extensions = {THello::ServerName("")};
    cases.push_back({"empty name", h.Bytes(200)});
  }
  {
    THello h = ok;
    auto ext = THello::ServerName("x.y");
    ext[8] = 4;  // the name claims one byte more than its extension holds
    h.extensions = {ext};
    cases.push_back({"name longer than its extension", h.Bytes(200)});
  }
  {
    THello h = ok;
    auto ext = THello::ServerName("x.y");
    ext[3] = 0xF0;  // the extension runs past the extensions
    h.extensions = {ext};
    cases.push_back({"extension past the extensions", h.Bytes(200)});
  }
  {
    auto b = good;
    b.resize(127);
    cases.push_back({"cut to 127 bytes", b});
  }
  for (const auto& c : cases) {
    std::string name;
    EXPECT_FALSE(Find(c.bytes, name)) << c.what;
  }
  std::string name;
  EXPECT_FALSE(FindTLSServerName(good.data(), -5, name));
  EXPECT_FALSE(FindTLSServerName(nullptr, 200, name));
}

// ---- Real captures --------------------------------------------------------------------

// Flows by both endpoints, so either direction finds them.
std::string FlowText(const TIPAddr& a, uint16_t pa, const TIPAddr& b, uint16_t pb) {
  const std::string x = IPAddrToStr(a) + "/" + std::to_string(pa), y = IPAddrToStr(b) + "/" + std::to_string(pb);
  return x < y ? x + " " + y : y + " " + x;
}

std::map<std::string, std::string> HostsOf(const std::string& file) {
  std::map<std::string, std::string> hosts;
  for (const auto& f : captures::Flows(file)) {
    if (f.Host.empty()) continue;
    try {
      hosts[FlowText(StrToIPAddr(f.AddrA), f.PortA, StrToIPAddr(f.AddrB), f.PortB)] = f.Host;
    } catch (const std::exception&) {
      // Not an IP flow.
    }
  }
  return hosts;
}

// Calls fn with every frame that has a payload, the payload and its flow's expected name.
template <class F>
void ForEachNamedPayload(const std::string& file, F fn) {
  const auto hosts = HostsOf(file);
  INTERMEDIATE_BUFFER b{};
  captures::ForEachFrame(file, [&](const uint8_t* frame, uint32_t n) {
    std::memcpy(b.Frame, frame, n);
    b.Length = n;
    const TFrameInfo fi = ParseFrame(b);
    if (!fi.Flags.Contains(TFrameFlag::ffPorts) || fi.PayloadOffset >= n) return;
    const auto it = hosts.find(FlowText(fi.SrcAddr, fi.SrcPort, fi.DstAddr, fi.DstPort));
    if (it != hosts.end()) fn(fi, b.Frame + fi.PayloadOffset, static_cast<int32_t>(n - fi.PayloadOffset), it->second);
  });
}

std::vector<std::string> CaptureFiles() {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(captures::Folder() / "pcap"))
    files.push_back(e.path().filename().string());
  return files;
}

// Every client hello of 128 to 512 bytes to port 443 in the captures names the server that
// the capture's results give for its flow.
TEST(TLSServerName, RealCapturesNameTheExpectedServers) {
  if (!captures::Present()) GTEST_SKIP() << "test data folder absent: " << captures::Folder();
  int named = 0, outOfRange = 0;
  for (const auto& file : CaptureFiles()) {
    ForEachNamedPayload(file, [&](const TFrameInfo& fi, const uint8_t* p, int32_t len, const std::string& host) {
      if (fi.Protocol != 6 || fi.DstPort != 443 || len < 6 || p[0] != 22 || p[5] != 1) return;
      if (len < 128 || len > 512) {
        ++outOfRange;
        return;
      }
      std::string name;
      // A hello whose record continues in the next segment is not read.
      if (5 + (p[3] << 8 | p[4]) > len) return;
      ASSERT_TRUE(FindTLSServerName(p, len, name)) << file << " " << host;
      EXPECT_EQ(name, host) << file;
      ++named;
    });
  }
  EXPECT_GT(named, 250);
  EXPECT_GT(outOfRange, 0);
}

// The first reply with answers of each DNS flow: its first answer's owner is the name that
// the capture's results give for the flow (the name asked for). Captures whose flows carry
// several different questions, or fuzzed names that the results print otherwise, are left out.
TEST(DnsMessageCaptures, RealRepliesNameTheQuestion) {
  if (!captures::Present()) GTEST_SKIP() << "test data folder absent: " << captures::Folder();
  const std::set<std::string> skipped = {"fuzz-2006-06-26-2594.pcap", "dns-exf.pcap", "dns_exfiltration.pcap",
                                         "dns-tunnel-iodine.pcap", "bad-dns-traffic.pcap",
                                         "dns-invalid-chars.pcap", "tls_certificate_too_long.pcap",
                                         "nest_log_sink.pcap"};
  int checked = 0;
  for (const auto& file : CaptureFiles()) {
    if (skipped.count(file)) continue;
    std::set<std::string> seen;
    ForEachNamedPayload(file, [&](const TFrameInfo& fi, const uint8_t* p, int32_t len, const std::string& host) {
      if (fi.Protocol != 17 || fi.SrcPort != 53 || len <= 12 || !(p[2] & 0x80)) return;
      std::vector<TDnsRecord> r;
      if (!DnsExtractRecordsFromMessage(p, static_cast<size_t>(len), r) || r.empty() ||
          r[0].Section != TDnsSection::dsAnswer)
        return;
      if (!seen.insert(FlowText(fi.SrcAddr, fi.SrcPort, fi.DstAddr, fi.DstPort)).second) return;
      EXPECT_TRUE(strcasecmp(r[0].Name.c_str(), host.c_str()) == 0) << file << ": " << r[0].Name << " for " << host;
      ++checked;
    });
  }
  EXPECT_GT(checked, 200);
}

// Every DNS reply of every capture: the reader either reads it whole or refuses it, and each
// refusal is a message that does not hold together (a truncated or fuzzed one).
TEST(DnsMessageCaptures, EveryRealReplyIsReadOrRefused) {
  if (!captures::Present()) GTEST_SKIP() << "test data folder absent: " << captures::Folder();
  int read = 0, refused = 0;
  std::set<std::string> refusingFiles;
  for (const auto& file : CaptureFiles()) {
    INTERMEDIATE_BUFFER b{};
    captures::ForEachFrame(file, [&](const uint8_t* frame, uint32_t n) {
      std::memcpy(b.Frame, frame, n);
      b.Length = n;
      const TFrameInfo fi = ParseFrame(b);
      if (!fi.Flags.Contains(TFrameFlag::ffPorts) || fi.Protocol != 17 || fi.SrcPort != 53 ||
          fi.PayloadOffset + 12u >= n)
        return;
      std::vector<uint8_t> payload(b.Frame + fi.PayloadOffset, b.Frame + n);
      // Replies as the engine reads them: a response, opcode 0, no error.
      if (!(payload[2] & 0x80) || (payload[2] & 0x78) || (payload[3] & 0x0F)) return;
      std::vector<TDnsRecord> r;
      if (DnsExtractRecordsFromMessage(payload.data(), payload.size(), r)) {
        ++read;
      } else {
        ++refused;
        refusingFiles.insert(file);
      }
    });
  }
  EXPECT_GT(read, 800);
  // The refusals come from fuzzed, malformed and fragmented traffic only.
  const std::set<std::string> expected = {"badpackets.pcap", "dns_fragmented.pcap", "fuzz-2006-06-26-2594.pcap",
                                          "malformed_dns.pcap"};
  for (const auto& f : refusingFiles) EXPECT_TRUE(expected.count(f)) << f;
  EXPECT_LT(refused, 100);
}

}  // namespace
