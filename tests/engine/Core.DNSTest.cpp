#include "Core.DNS.h"

#include <gtest/gtest.h>

#include <strings.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Captures.h"
#include "Core.Frame.h"
#include "DnsMessage.h"
#include "../platform/DnsMessageBuilder.h"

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

// Greetings of 128 bytes up to a record's limit are read as far as the frame holds them; a
// name that the frame does not hold whole teaches nothing.
TEST(TLSServerName, GreetingsAreReadUpToARecordsLimitAsFarAsTheFrameHoldsThem) {
  THello nameFirst;
  nameFirst.extensions = {THello::ServerName("x.y")};
  // The name after padding, as greetings that put other extensions first have it.
  const auto nameAfter = [](size_t padding) {
    THello h;
    h.extensions = {THello::Extension(21, padding), THello::ServerName("server.example")};
    return h.Bytes();
  };
  const auto cut = [](std::vector<uint8_t> bytes, size_t size) {
    bytes.resize(size);
    return bytes;
  };
  // "server.example" ends its greeting: where it ends in a greeting with that padding.
  const size_t nameEnd1400 = nameAfter(1400).size();
  struct TCase {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* name;  // nullptr: none
  } cases[] = {
      {"127 bytes", nameFirst.Bytes(127), nullptr},
      {"128 bytes", nameFirst.Bytes(128), "x.y"},
      {"512 bytes", nameFirst.Bytes(512), "x.y"},
      {"517 bytes, as browsers pad theirs", nameFirst.Bytes(517), "x.y"},
      {"a full segment", nameFirst.Bytes(1460), "x.y"},
      {"a record of 16 KiB, its first segment", cut(nameFirst.Bytes(16384 + 5), 1448), "x.y"},
      {"a record longer than 16 KiB", cut(nameFirst.Bytes(16385 + 5), 1448), nullptr},
      {"the name in the next segment", cut(nameAfter(2000), 1448), nullptr},
      {"the name ending with the frame", nameAfter(1400), "server.example"},
      {"the name cut by the frame's end", cut(nameAfter(1400), nameEnd1400 - 1), nullptr},
      {"the extension's header cut by the frame's end", cut(nameAfter(1400), nameEnd1400 - 20), nullptr},
  };
  for (const auto& c : cases) {
    std::string name;
    EXPECT_EQ(Find(c.bytes, name), c.name != nullptr) << c.what;
    if (c.name != nullptr) {
      EXPECT_EQ(name, c.name) << c.what;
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
  bent("record longer than 16 KiB", 3, 0xFF);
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

// ---- The name cache --------------------------------------------------------------------

TDomainName Domain(const std::string& text) {
  TDomainName d;
  d.SetAsString(text);
  return d;
}

// The name the cache holds for an address, or "-" when it holds none.
std::string NameOf(TCoreDNSCache& c, const std::string& ip) {
  TLockGuard<TCoreDNSCache> guard(c);
  const TCoreDNSCacheItem* item = c.GetItem(TCoreDNSCache::AddressKey(StrToIPAddr(ip)));
  return item ? item->FNames.GetAsString() : "-";
}

void Feed(TCoreDNSCache& c, const TMsg& m) {
  std::vector<uint8_t> exact(m.b);
  c.ProcessDNSReply(exact.data(), static_cast<int32_t>(exact.size()));
}

TEST(DNSCache, ReplyHeadersThatTeachNothing) {
  struct TCase {
    const char* what;
    uint16_t flags;
  };
  for (const TCase& t : {TCase{"query", 0x0100}, TCase{"opcode 1", 0x8980}, TCase{"name error", 0x8183},
                         TCase{"server failure", 0x8182}}) {
    TCoreDNSCache c;
    TMsg m(0, 1, 0, 0, t.flags);
    m.A("a.b", 30, {192, 0, 2, 7});
    Feed(c, m);
    EXPECT_EQ(c.Count(), 0) << t.what;
  }
  TCoreDNSCache c;
  TMsg header(0, 0);
  Feed(c, header);  // 12 bytes
  TMsg m(0, 1);
  m.A("a.b", 30, {192, 0, 2, 7});
  c.ProcessDNSReply(m.b.data(), -1);
  c.ProcessDNSReply(nullptr, 100);
  EXPECT_EQ(c.Count(), 0);
  // The payload is only read.
  const std::vector<uint8_t> before = m.b;
  c.ProcessDNSReply(m.b.data(), static_cast<int32_t>(m.b.size()));
  EXPECT_EQ(m.b, before);
  EXPECT_EQ(NameOf(c, "192.0.2.7"), "a.b");
}

// a.b is an alias of c.d, which has 192.0.2.7: the address is known as a.b, so the rule
// domain b matches it. A chain and a delegation lead back to the first name as well.
TEST(DNSCache, AliasesLeadBackToTheNameAskedFor) {
  TCoreDNSCache c;
  TMsg m(1, 2);
  m.Question("a.b").Alias("a.b", 300, "c.d").A("c.d", 30, {192, 0, 2, 7});
  Feed(c, m);
  EXPECT_EQ(NameOf(c, "192.0.2.7"), "a.b");
  EXPECT_TRUE(c.MatchDomain(StrToIPAddr("192.0.2.7"), Domain("b"), false));
  EXPECT_FALSE(c.MatchDomain(StrToIPAddr("192.0.2.7"), Domain("d"), false));
  EXPECT_TRUE(c.MatchDomain(StrToIPAddr("192.0.2.7"), Domain("d"), true));

  TMsg chain(0, 4);
  const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  chain.Alias("www.shop.example", 60, "shop.cdn.example")
      .Alias("shop.cdn.example", 60, "edge.cdn.example", DNS_TYPE_DNAME)
      .A("edge.cdn.example", 60, {198, 51, 100, 1})
      .AAAA("edge.cdn.example", 60, v6);
  Feed(c, chain);
  EXPECT_EQ(NameOf(c, "198.51.100.1"), "www.shop.example");
  EXPECT_EQ(NameOf(c, "2001:db8::9"), "www.shop.example");
  EXPECT_EQ(c.ResolveAlias("edge.cdn.example"), "www.shop.example");
  EXPECT_EQ(c.ResolveAlias("unknown.example"), "unknown.example");

  // Aliases stay for later replies; a loop of aliases ends at once.
  TMsg later(0, 1);
  later.A("c.d", 30, {192, 0, 2, 8});
  Feed(c, later);
  EXPECT_EQ(NameOf(c, "192.0.2.8"), "a.b");
  TMsg loop(0, 3);
  loop.Alias("x.y", 60, "y.x").Alias("y.x", 60, "x.y").A("x.y", 60, {192, 0, 2, 9});
  Feed(c, loop);
  EXPECT_EQ(NameOf(c, "192.0.2.9"), "x.y");
}

TEST(DNSCache, ALaterNameReplacesTheFirst) {
  TCoreDNSCache c;
  TMsg first(0, 1), second(0, 1);
  first.A("first.example", 30, {192, 0, 2, 7});
  second.A("second.example", 30, {192, 0, 2, 7});
  Feed(c, first);
  Feed(c, second);
  EXPECT_EQ(c.Count(), 1);
  EXPECT_EQ(NameOf(c, "192.0.2.7"), "second.example");
}

// A name lives twice its time to live after its last use: a store or a match.
TEST(DNSCache, NamesLiveTwiceTheirTTL) {
  TCoreDNSCache c;
  SetCoreTimerTick(1000);
  TMsg m(0, 3);
  m.A("thirty.example", 30, {192, 0, 2, 1}).A("zero.example", 0, {192, 0, 2, 2});
  m.A("forever.example", 0x80000000u, {192, 0, 2, 3});
  Feed(c, m);
  TFrameInfo tls{};
  tls.DstAddr = StrToIPAddr("2001:db8::443");
  THello h;
  h.extensions = {THello::ServerName("x.y")};
  const auto hello = h.Bytes(200);
  c.ProcessTLSHello(tls, hello.data(), static_cast<int32_t>(hello.size()));
  // The server of the greeting, under HashBuffer of its 16 bytes.
  {
    TLockGuard<TCoreDNSCache> guard(c);
    const auto* item = c.GetItem(HashBuffer(tls.DstAddr.V6Addr.s6_bytes, 16));
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->FNames.GetAsString(), "x.y");
    EXPECT_EQ(item->GetLifetime(), 7200u);
  }
  c.PurgeNames();
  EXPECT_EQ(NameOf(c, "192.0.2.2"), "-");  // lifetime 0: gone at the first purge
  EXPECT_EQ(NameOf(c, "192.0.2.3"), "forever.example");
  {
    TLockGuard<TCoreDNSCache> guard(c);
    EXPECT_EQ(c.GetItem(TCoreDNSCache::AddressKey(StrToIPAddr("192.0.2.3")))->GetLifetime(), UINT32_MAX);
  }

  SetCoreTimerTick(1040);
  EXPECT_TRUE(c.MatchDomain(StrToIPAddr("192.0.2.1"), Domain("example"), false));  // touched at 1040
  SetCoreTimerTick(1099);
  c.PurgeNames();
  EXPECT_EQ(NameOf(c, "192.0.2.1"), "thirty.example");
  SetCoreTimerTick(1100);
  c.PurgeNames();
  EXPECT_EQ(NameOf(c, "192.0.2.1"), "-");
  // Unknown again, so an inverted condition holds.
  EXPECT_TRUE(c.MatchDomain(StrToIPAddr("192.0.2.1"), Domain("example"), true));

  SetCoreTimerTick(1000 + 7199);
  c.PurgeNames();
  EXPECT_EQ(NameOf(c, "2001:db8::443"), "x.y");
  SetCoreTimerTick(1000 + 7200);
  c.PurgeNames();
  EXPECT_EQ(NameOf(c, "2001:db8::443"), "-");
  EXPECT_EQ(NameOf(c, "192.0.2.3"), "forever.example");
}

TEST(DNSCache, GreetingsThatTeachNothing) {
  TCoreDNSCache c;
  TFrameInfo tls{};
  tls.DstAddr = StrToIPAddr("192.0.2.80");
  THello h;
  h.extensions = {THello::ServerName("x.y")};
  const auto short127 = h.Bytes(127);
  c.ProcessTLSHello(tls, short127.data(), static_cast<int32_t>(short127.size()));
  // A frame that ends inside the name.
  h.extensions = {THello::Extension(21, 600), THello::ServerName("x.y")};
  auto cut = h.Bytes();
  cut.resize(cut.size() - 1);
  c.ProcessTLSHello(tls, cut.data(), static_cast<int32_t>(cut.size()));
  h.withExtensions = false;
  auto bare = h.Bytes();
  bare.resize(200, 0);
  c.ProcessTLSHello(tls, bare.data(), static_cast<int32_t>(bare.size()));
  EXPECT_EQ(c.Count(), 0);
}

// Replies that would hold more addresses or aliases than the cache keeps free the idlest half.
TEST(DNSCache, NamesAndAliasesStayBounded) {
  TCoreDNSCache c;
  SetCoreTimerTick(2000);
  const int total = TCoreDNSCache::MaxNames + 100;
  for (int first = 0; first < total; first += 100) {
    if (first >= TCoreDNSCache::MaxNames / 2) SetCoreTimerTick(2001);
    TMsg m(0, 0);
    uint16_t records = 0;
    for (int i = first; i < first + 100; ++i, ++records) {
      // Keys rise with i (the address value as the machine reads it), so the flood appends.
      m.A("n" + std::to_string(i) + ".example", 86400,
          {10, static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i >> 16)});
      if (i < TCoreDNSCache::MaxAliases + 100) {
        m.Alias("a" + std::to_string(i) + ".example", 86400, "t" + std::to_string(i));
        ++records;
      }
    }
    m.b[6] = static_cast<uint8_t>(records >> 8);
    m.b[7] = static_cast<uint8_t>(records);
    Feed(c, m);
  }
  EXPECT_LE(c.Count(), TCoreDNSCache::MaxNames);
  EXPECT_GE(c.Count(), TCoreDNSCache::MaxNames / 2);
  EXPECT_LE(c.AliasCount(), TCoreDNSCache::MaxAliases);
  // The newest stayed.
  const int last = total - 1;
  EXPECT_EQ(NameOf(c, "10." + std::to_string(last & 255) + "." + std::to_string((last >> 8) & 255) + "." +
                          std::to_string(last >> 16)),
            "n" + std::to_string(last) + ".example");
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

// Every client hello to port 443 in the captures, of at least 128 bytes, whose frame holds its
// flow's server name names that server, whatever its length: browsers pad theirs beyond 512
// bytes. One whose frame holds no such name names nothing.
TEST(TLSServerName, RealCapturesNameTheExpectedServers) {
  if (!captures::Present()) GTEST_SKIP() << "test data folder absent: " << captures::Folder();
  int greetings = 0, named = 0, longer = 0, longerNamed = 0;
  for (const auto& file : CaptureFiles()) {
    ForEachNamedPayload(file, [&](const TFrameInfo& fi, const uint8_t* p, int32_t len, const std::string& host) {
      if (fi.Protocol != 6 || fi.DstPort != 443 || len < 128 || p[0] != 22 || p[5] != 1) return;
      ++greetings;
      longer += len > 512;
      const bool held = std::search(p, p + len, host.begin(), host.end()) != p + len;
      std::string name;
      const bool found = FindTLSServerName(p, len, name);
      EXPECT_EQ(found, held) << file << " " << host << " " << len;
      if (!found) return;
      EXPECT_EQ(name, host) << file;
      ++named;
      longerNamed += len > 512;
    });
  }
  std::cout << greetings << " greetings of 128 bytes or more, " << named << " name their server; " << longer
            << " longer than 512 bytes, " << longerNamed << " of them name it\n";
  EXPECT_GT(named, 600);
  EXPECT_GT(longerNamed, 300);
}

// Captures whose DNS flows carry several different questions, or fuzzed names that the
// results print otherwise: their results give no one name per flow to compare with.
bool NoNamePerFlow(const std::string& file) {
  static const std::set<std::string> files = {"fuzz-2006-06-26-2594.pcap", "dns-exf.pcap", "dns_exfiltration.pcap",
                                              "dns-tunnel-iodine.pcap",    "bad-dns-traffic.pcap",
                                              "dns-invalid-chars.pcap",    "tls_certificate_too_long.pcap",
                                              "nest_log_sink.pcap"};
  return files.count(file) != 0;
}

// The first reply with answers of each DNS flow: its first answer's owner is the name that
// the capture's results give for the flow (the name asked for).
TEST(DnsMessageCaptures, RealRepliesNameTheQuestion) {
  if (!captures::Present()) GTEST_SKIP() << "test data folder absent: " << captures::Folder();
  int checked = 0;
  for (const auto& file : CaptureFiles()) {
    if (NoNamePerFlow(file)) continue;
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

// The cache fed as the packet path feeds it, frame by frame: right after each DNS reply of a
// flow whose results name a host, every address of its A and AAAA records is known by that
// name (the name asked for, through any chain of aliases, or the name an earlier reply made
// it an alias of); right after each readable client
// hello, its server is known by the server name of its flow (or, again, the name asked for).
TEST(DNSCache, RealCapturesTeachTheExpectedNames) {
  if (!captures::Present()) GTEST_SKIP() << "test data folder absent: " << captures::Folder();
  int dnsChecked = 0, tlsChecked = 0;
  for (const auto& file : CaptureFiles()) {
    if (NoNamePerFlow(file)) continue;
    TCoreDNSCache cache;
    std::set<std::string> seenDNSFlows;
    ForEachNamedPayload(file, [&](const TFrameInfo& fi, const uint8_t* p, int32_t len, const std::string& host) {
      if (fi.Protocol == 17 && fi.SrcPort == 53) {
        cache.ProcessDNSReply(p, len);
        std::vector<TDnsRecord> r;
        if (len <= 12 || (p[2] & 0x78) || (p[3] & 0x0F) ||
            !DnsExtractRecordsFromMessage(p, static_cast<size_t>(len), r) || r.empty() ||
            strcasecmp(r[0].Name.c_str(), host.c_str()) != 0)
          return;  // a later question of the flow, or no answers
        if (!seenDNSFlows.insert(FlowText(fi.SrcAddr, fi.SrcPort, fi.DstAddr, fi.DstPort)).second) return;
        for (const TDnsRecord& rec : r) {
          // Glue in the other sections names the name servers.
          if ((rec.Type != DNS_TYPE_A && rec.Type != DNS_TYPE_AAAA) || rec.Section != TDnsSection::dsAnswer) continue;
          uint32_t v4;
          std::memcpy(&v4, rec.Address, sizeof v4);
          const TIPAddr addr = rec.Type == DNS_TYPE_A ? MakeIPv4Addr(v4) : MakeIPv6Addr(rec.Address);
          const std::string learnt = NameOf(cache, IPAddrToStr(addr));
          // A name that an earlier reply of the capture gave as an alias of another leads back
          // to that other name.
          std::string asked;
          {
            TLockGuard<TCoreDNSCache> guard(cache);
            asked = cache.ResolveAlias(r[0].Name);
          }
          EXPECT_TRUE(strcasecmp(learnt.c_str(), host.c_str()) == 0 || learnt == asked)
              << file << ": " << learnt << " for " << host;
          ++dnsChecked;
        }
      } else if (fi.Protocol == 6 && fi.DstPort == 443) {
        cache.ProcessTLSHello(fi, p, len);
        std::string name;
        if (!FindTLSServerName(p, len, name)) return;
        // A server name that a reply made an alias leads back to the name asked for there.
        TLockGuard<TCoreDNSCache> guard(cache);
        const std::string expected = cache.ResolveAlias(host);
        EXPECT_EQ(NameOf(cache, IPAddrToStr(fi.DstAddr)), expected) << file << ": server name " << name;
        ++tlsChecked;
      } else if (fi.Protocol == 17 && fi.DstPort == 53) {
        cache.ProcessDNSReply(p, len);  // queries teach nothing
      }
    });
  }
  EXPECT_GT(dnsChecked, 300);
  EXPECT_GT(tlsChecked, 250);
}

}  // namespace
