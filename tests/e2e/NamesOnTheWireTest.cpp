// Names and inspection on frames that orvdrv diverts from live traffic: a client of the driver
// reads every frame of the adapter, lets the name cache and the inspection engine see it as
// the packet path does, and sends it on. A DNS server in the other namespace answers with an
// alias and an address; a TLS client of the system's TLS library greets a server there.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Core.DNS.h"
#include "DnsMessageBuilder.h"
#include "Core.DPI.h"
#include "OrvdrvFixture.h"

namespace {

using namespace std::chrono_literals;

// Answers each query on the socket with: the name asked for is an alias of
// edge.cdn.example.test, which has the address 10.201.0.2.
void ServeDns(int s, const std::atomic<bool>& stop) {
  uint8_t q[512];
  while (!stop) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(s, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 17) continue;
    std::vector<uint8_t> r(q, q + n);
    r[2] = 0x81, r[3] = 0x80;                            // response, recursion available, no error
    r[6] = 0, r[7] = 2;                                  // two answers
    r[8] = r[9] = r[10] = r[11] = 0;
    const auto target = DnsWireName("edge.cdn.example.test");
    r.insert(r.end(), {0xC0, 0x0C, 0, 5, 0, 1, 0, 0, 1, 0x2C, 0, static_cast<uint8_t>(target.size())});
    const auto targetAt = static_cast<uint8_t>(r.size());
    r.insert(r.end(), target.begin(), target.end());
    r.insert(r.end(), {0xC0, targetAt, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 10, 201, 0, 2});
    sendto(s, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

int BoundSocket(int type, uint16_t port) {
  const int s = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  timeval tv{0, 200000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = inet_addr("10.201.0.2");
  a.sin_port = htons(port);
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(s);
    return -1;
  }
  return s;
}

class NamesOnTheWireTest : public OrvdrvFixture {
 protected:
  void SetUp() override {
    OrvdrvFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    StartHost({"vetha"});
  }
  void TearDown() override {
    Stop = true;
    for (auto* t : {&Client, &DnsServer, &TlsServer})
      if (t->joinable()) t->join();
    OrvdrvFixture::TearDown();
  }

  // What the packet path does with each frame before the rules: names from port 53 and from
  // greetings to port 443, and one inspection.
  void OnFrame(INTERMEDIATE_BUFFER& b) {
    const TFrameInfo fi = ParseFrame(b);
    if (!fi.Flags.Contains(TFrameFlag::ffPorts)) return;
    const int32_t payload = static_cast<int32_t>(b.Length) - fi.PayloadOffset;
    if (fi.Protocol == 17 && (fi.SrcPort == 53 || fi.DstPort == 53))
      Names.ProcessDNSReply(b.Frame + fi.PayloadOffset, payload);
    if (fi.Protocol == 6 && fi.DstPort == 443) Names.ProcessTLSHello(fi, b.Frame + fi.PayloadOffset, payload);
    Inspection.Inspect(fi, b.Frame, b.Length);
  }

  // The name learnt for 10.201.0.2 once it is the expected one, or what it is after 3 s.
  std::string WaitForName(const std::string& expected) {
    std::string name;
    for (auto until = std::chrono::steady_clock::now() + 3s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(10ms)) {
      TLockGuard<TCoreDNSCache> guard(Names);
      const TCoreDNSCacheItem* item = Names.GetItem(TCoreDNSCache::AddressKey(StrToIPAddr("10.201.0.2")));
      name = item ? item->FNames.GetAsString() : "";
      if (name == expected) break;
    }
    return name;
  }

  uint8_t ProtocolOf(uint16_t clientPort, uint16_t serverPort) {
    TFrameInfo fi{};
    fi.SrcAddr = StrToIPAddr("10.201.0.1");
    fi.DstAddr = StrToIPAddr("10.201.0.2");
    fi.SrcPort = clientPort;
    fi.DstPort = serverPort;
    TLockGuard<TDPIEngine::TDPIHashTable> guard(Inspection.Flows());
    const auto* c = Inspection.Flows().GetItem(TDPIEngine::FlowKey(fi));
    return c ? c->FProtocol : 0;
  }

  std::atomic<bool> Stop{false};
  std::atomic<uint64_t> Frames{0};
  std::thread Client, DnsServer, TlsServer;
  TCoreDNSCache Names;
  TDPIEngine Inspection;
};

TEST_F(NamesOnTheWireTest, DivertedRepliesAndGreetingsTeachNamesAndProtocols) {
  const ADAPTER_HANDLE adapter = Adapter();
  // Every frame is diverted from here on; the client reads what queued before it started.
  AdapterModeRecord mode{adapter, MODE_SEND_REDIRECT | MODE_RECV_REDIRECT};
  ASSERT_TRUE(SetAdapterMode(Driver, &mode));
  Client = std::thread([&] {
    RunClient(Driver, adapter, TClientAction::Echo, Stop, Frames, [this](INTERMEDIATE_BUFFER& b) { OnFrame(b); });
  });

  int dns = -1, tls = -1;
  Ns->InB([&] {
    dns = BoundSocket(SOCK_DGRAM, 53);
    tls = BoundSocket(SOCK_STREAM, 443);
    if (tls >= 0) listen(tls, 4);
  });
  ASSERT_GE(dns, 0);
  ASSERT_GE(tls, 0);
  DnsServer = std::thread([&] { ServeDns(dns, Stop); });
  TlsServer = std::thread([&] {
    while (!Stop) {
      const int c = accept(tls, nullptr, nullptr);
      if (c < 0) continue;
      char buf[4096];
      timeval tv{2, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      (void)!read(c, buf, sizeof buf);  // the greeting; then the connection ends
      close(c);
    }
  });

  // A query from A; the reply comes back through the driver.
  const int q = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_addr.s_addr = inet_addr("10.201.0.2");
  server.sin_port = htons(53);
  timeval tv{3, 0};
  setsockopt(q, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::vector<uint8_t> query = {0x42, 0x42, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  const auto qname = DnsWireName("www.shop.example.test");
  query.insert(query.end(), qname.begin(), qname.end());
  query.insert(query.end(), {0, 1, 0, 1});
  // Until a reply comes: the first frames may meet the adapter still attaching.
  uint8_t reply[512];
  ssize_t got = -1;
  for (int attempt = 0; attempt < 5 && got <= 0; ++attempt) {
    sendto(q, query.data(), query.size(), 0, reinterpret_cast<sockaddr*>(&server), sizeof server);
    got = recv(q, reply, sizeof reply, 0);
  }
  ASSERT_GT(got, 12) << "no DNS reply through the driver";
  sockaddr_in local{};
  socklen_t len = sizeof local;
  getsockname(q, reinterpret_cast<sockaddr*>(&local), &len);
  close(q);
  EXPECT_EQ(WaitForName("www.shop.example.test"), "www.shop.example.test");
  TDomainName shop;
  shop.SetAsString("shop.example.test");
  EXPECT_TRUE(Names.MatchDomain(StrToIPAddr("10.201.0.2"), shop, false));

  // A greeting of the TLS library announcing another name of the server.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  SSL* ssl = SSL_new(ctx);
  SSL_set_tlsext_host_name(ssl, "secure.shop.example.test");
  const int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  setsockopt(t, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  server.sin_port = htons(443);
  ASSERT_EQ(connect(t, reinterpret_cast<sockaddr*>(&server), sizeof server), 0) << std::strerror(errno);
  sockaddr_in tlsLocal{};
  len = sizeof tlsLocal;
  getsockname(t, reinterpret_cast<sockaddr*>(&tlsLocal), &len);
  SSL_set_fd(ssl, t);
  EXPECT_LE(SSL_connect(ssl), 0);  // the server reads the greeting and closes
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  close(t);
  EXPECT_EQ(WaitForName("secure.shop.example.test"), "secure.shop.example.test");

  // The inspection saw both flows: DNS (5) and TLS (91).
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ProtocolOf(ntohs(local.sin_port), 53), 5);
  EXPECT_EQ(ProtocolOf(ntohs(tlsLocal.sin_port), 443), 91);
  EXPECT_GT(Frames.load(), 6u);
  Stop = true;
  shutdown(dns, SHUT_RDWR);
  shutdown(tls, SHUT_RDWR);
  Client.join();
  DnsServer.join();
  TlsServer.join();
  close(dns);
  close(tls);
}

}  // namespace
