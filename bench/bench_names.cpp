// Costs on the packet path of names and inspection: reading a DNS reply, reading a TLS client
// hello, and the inspection engine on a flow whose protocol is known, on new flows, and over
// the frames of a real capture.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "Core.DNS.h"
#include "DnsMessageBuilder.h"
#include "Core.DPI.h"
#include "Core.Groups.h"
#include "DnsMessage.h"

namespace {

// A typical reply: one question, a CNAME and four A records, compressed.
std::vector<uint8_t> DnsReply() {
  std::vector<uint8_t> m = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 5, 0, 0, 0, 0};
  const auto q = DnsWireName("www.example.com");
  m.insert(m.end(), q.begin(), q.end());
  m.insert(m.end(), {0, 1, 0, 1});
  const auto target = DnsWireName("edge.cdn.example.net");
  m.insert(m.end(), {0xC0, 0x0C, 0, 5, 0, 1, 0, 0, 1, 0x2C, 0, static_cast<uint8_t>(target.size())});
  const uint8_t targetAt = static_cast<uint8_t>(m.size());
  m.insert(m.end(), target.begin(), target.end());
  for (uint8_t i = 1; i <= 4; ++i) m.insert(m.end(), {0xC0, targetAt, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 192, 0, 2, i});
  return m;
}

std::vector<uint8_t> ClientHello() {
  std::vector<uint8_t> h = {22, 3, 1, 0, 0, 1, 0, 0, 0, 3, 3};
  h.resize(h.size() + 32, 0x5A);
  h.push_back(32);
  h.resize(h.size() + 32, 0xAB);
  h.insert(h.end(), {0, 4, 0x13, 0x01, 0x13, 0x02, 1, 0});
  const std::string sni = "www.example.org";
  std::vector<uint8_t> ext = {0, 10, 0, 4, 0, 2, 0, 29};  // supported groups
  ext.insert(ext.end(), {0, 0, 0, static_cast<uint8_t>(sni.size() + 5), 0, static_cast<uint8_t>(sni.size() + 3), 0, 0,
                         static_cast<uint8_t>(sni.size())});
  ext.insert(ext.end(), sni.begin(), sni.end());
  h.push_back(static_cast<uint8_t>(ext.size() >> 8));
  h.push_back(static_cast<uint8_t>(ext.size()));
  h.insert(h.end(), ext.begin(), ext.end());
  h.resize(300, 0);
  const size_t body = h.size() - 5;
  h[3] = static_cast<uint8_t>(body >> 8), h[4] = static_cast<uint8_t>(body);
  return h;
}

void BM_DnsExtractRecords(benchmark::State& state) {
  const auto m = DnsReply();
  std::vector<TDnsRecord> records;
  for (auto _ : state) {
    benchmark::DoNotOptimize(DnsExtractRecordsFromMessage(m.data(), m.size(), records));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DnsExtractRecords);

void BM_FindTLSServerName(benchmark::State& state) {
  const auto h = ClientHello();
  std::string name;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FindTLSServerName(h.data(), static_cast<int32_t>(h.size()), name));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FindTLSServerName);

// The reply through the name cache: read, then five records learnt under the lock.
void BM_ProcessDNSReply(benchmark::State& state) {
  TCoreDNSCache cache;
  const auto m = DnsReply();
  for (auto _ : state) cache.ProcessDNSReply(m.data(), static_cast<int32_t>(m.size()));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ProcessDNSReply);

// New addresses into a cache that holds range(0) already: the cost of one more name, which
// a flood of replies pays per record.
void BM_LearnNewAddress(benchmark::State& state) {
  TCoreDNSCache cache;
  std::vector<uint8_t> m = {0x12, 0x34, 0x81, 0x80, 0, 0, 0, 1, 0, 0, 0, 0, 1, 'x', 0, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 0, 0, 0, 0};
  uint32_t n = 0;
  auto feed = [&] {
    ++n;
    // A spread of addresses, so that new keys land all over the sorted table.
    const uint32_t a = n * 2654435761u;
    std::memcpy(m.data() + m.size() - 4, &a, 4);
    cache.ProcessDNSReply(m.data(), static_cast<int32_t>(m.size()));
  };
  while (cache.Count() < state.range(0)) feed();
  for (auto _ : state) {
    feed();
    if (cache.Count() > state.range(0)) {
      state.PauseTiming();
      while (cache.Count() > state.range(0)) cache.TrimTo(static_cast<int>(state.range(0)));
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LearnNewAddress)->Arg(1024)->Arg(16384)->Arg(65535);

void BM_MatchDomain(benchmark::State& state) {
  TCoreDNSCache cache;
  const auto m = DnsReply();
  cache.ProcessDNSReply(m.data(), static_cast<int32_t>(m.size()));
  TDomainName pattern;
  pattern.SetAsString("example.com");
  const TIPAddr addr = MakeIPv4Addr(0x020200C0u | (3u << 24));
  for (auto _ : state) benchmark::DoNotOptimize(cache.MatchDomain(addr, pattern, false));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchDomain);

// The member test of a group of range(0) single addresses for a frame address that is none of
// them: scanned every time up to 5 entries, above that once per tick and address.
void BM_MatchGroup(benchmark::State& state) {
  TCoreGroupList list;
  auto group = std::make_unique<TCoreGroupItem>();
  group->SetID(1);
  for (int i = 0; i < state.range(0); ++i) {
    auto e = std::make_unique<TGroupAddrItem>();
    e->AddrType = TRuleAddrType::atSingleIPv4;
    e->SetAsString("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    group->Items.Add(std::move(e));
  }
  list.Add(std::move(group));
  const TIPAddr addr = StrToIPAddr("192.0.2.1");
  auto entry = [&](const TGroupAddrItem& e) { return IPAddrEquals(e.GetIPAddr(), addr) != e.Inverted; };
  for (auto _ : state) benchmark::DoNotOptimize(list.MatchGroup(1, addr, ZeroHWAddr, false, entry));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MatchGroup)->Arg(5)->Arg(6)->Arg(100);

// A UDP frame with a DNS query as payload, from the given source port.
INTERMEDIATE_BUFFER DnsQueryFrame(uint16_t srcPort) {
  INTERMEDIATE_BUFFER b{};
  const std::vector<uint8_t> f = {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 8, 0, 0x45, 0, 0, 57, 0, 1, 0, 0, 64, 17, 0, 0,
                                  10, 0, 0, 1, 10, 0, 0, 2, static_cast<uint8_t>(srcPort >> 8),
                                  static_cast<uint8_t>(srcPort), 0, 53, 0, 37, 0, 0,
                                  0xAB, 0xCD, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3,
                                  'c', 'o', 'm', 0, 0, 1, 0, 1};
  std::memcpy(b.Frame, f.data(), f.size());
  b.Length = static_cast<uint32_t>(f.size());
  return b;
}

// A frame of a flow whose protocol is already known: key, lookup, touch.
void BM_InspectKnownFlow(benchmark::State& state) {
  TDPIEngine engine;
  INTERMEDIATE_BUFFER b = DnsQueryFrame(40000);
  const TFrameInfo info = ParseFrame(b);
  engine.Inspect(info, b.Frame, b.Length);
  for (auto _ : state) benchmark::DoNotOptimize(engine.Inspect(info, b.Frame, b.Length));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InspectKnownFlow);

// The first frame of each flow: a new connection and one library call; the table holds up to
// range(0) flows at once.
void BM_InspectNewFlows(benchmark::State& state) {
  TDPIEngine engine;
  const uint32_t flows = static_cast<uint32_t>(state.range(0));
  uint32_t n = 0;
  uint32_t tick = 0;
  for (auto _ : state) {
    INTERMEDIATE_BUFFER b = DnsQueryFrame(static_cast<uint16_t>(1024 + n % flows));
    const TFrameInfo info = ParseFrame(b);
    benchmark::DoNotOptimize(engine.Inspect(info, b.Frame, b.Length));
    if (++n % flows == 0) {
      state.PauseTiming();
      SetCoreTimerTick(tick += 60);
      engine.PurgeFlows();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InspectNewFlows)->Arg(1000)->Arg(10000);

// Every frame of a real capture (read once), inspected in order by a fresh engine each pass.
void BM_InspectCapture(benchmark::State& state, const char* file) {
  const std::filesystem::path path = std::filesystem::path(LM_TESTDATA_DIR) / "ndpi" / "pcap" / file;
  std::vector<std::vector<uint8_t>> frames;
  char err[PCAP_ERRBUF_SIZE];
  if (pcap_t* p = pcap_open_offline(path.c_str(), err)) {
    pcap_pkthdr* h;
    const u_char* data;
    while (pcap_next_ex(p, &h, &data) == 1)
      if (h->caplen == h->len && h->caplen <= MAX_ETHER_FRAME) frames.emplace_back(data, data + h->caplen);
    pcap_close(p);
  }
  if (frames.empty()) {
    state.SkipWithError("capture absent");
    return;
  }
  static INTERMEDIATE_BUFFER b;
  for (auto _ : state) {
    state.PauseTiming();
    auto engine = std::make_unique<TDPIEngine>();
    state.ResumeTiming();
    for (const auto& f : frames) {
      std::memcpy(b.Frame, f.data(), f.size());
      b.Length = static_cast<uint32_t>(f.size());
      const TFrameInfo info = ParseFrame(b);
      benchmark::DoNotOptimize(engine->Inspect(info, b.Frame, b.Length));
    }
    state.PauseTiming();
    engine.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(frames.size()));
}
BENCHMARK_CAPTURE(BM_InspectCapture, netflix, "netflix.pcap")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_InspectCapture, teams, "teams.pcap")->Unit(benchmark::kMillisecond);

}  // namespace
