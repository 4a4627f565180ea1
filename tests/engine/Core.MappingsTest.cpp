#include "Core.Mappings.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "Captures.h"
#include "Core.HWMap.h"
#include "DBFixture.h"
#include "FrameChecks.h"
#include "HttpTestClient.h"
#include "MappingRules.h"
#include "XMLTestUtil.h"

namespace {

using TBuffer = std::unique_ptr<INTERMEDIATE_BUFFER>;

THWAddr MAC(uint8_t last) { return THWAddr{{0x02, 0, 0, 0, 0, last}}; }
const THWAddr AdapterMAC = MAC(0x01);
const TIPAddr OwnV4 = StrToIPAddr("10.0.0.1");
const TIPAddr OwnV6 = StrToIPAddr("fd00::1");

bool operator==(const TIPAddr& a, const TIPAddr& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// A TCP or UDP frame between two end points, with valid checksums.
TBuffer Frame(const std::string& src, uint16_t sport, const std::string& dst, uint16_t dport,
              uint32_t direction = PACKET_FLAG_ON_RECEIVE, uint8_t protocol = 6, size_t payload = 5) {
  auto b = std::make_unique<INTERMEDIATE_BUFFER>();
  std::memset(b.get(), 0, sizeof *b);
  b->Direction = direction;
  uint8_t* f = b->Frame;
  std::memcpy(f, AdapterMAC.FValue.data(), 6);
  std::memcpy(f + 6, MAC(0x77).FValue.data(), 6);
  const TIPAddr s = StrToIPAddr(src);
  const size_t transport = protocol == 6 ? 20 : 8;
  size_t ip = 14, header;
  if (s.Ver == TAddrType::atIPv4) {
    f[12] = 0x08, f[13] = 0x00;
    header = 20;
    const size_t total = header + transport + payload;
    const uint8_t h[] = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0x12, 0x34, 0x40, 0, 64, protocol};
    std::memcpy(f + ip, h, sizeof h);
  } else {
    f[12] = 0x86, f[13] = 0xDD;
    header = 40;
    const size_t length = transport + payload;
    const uint8_t h[] = {0x60, 0, 0, 0, uint8_t(length >> 8), uint8_t(length), protocol, 64};
    std::memcpy(f + ip, h, sizeof h);
  }
  uint8_t* t = f + ip + header;
  if (protocol == 6) {
    t[12] = 0x50, t[13] = 0x18, t[14] = 0xFF;
  } else {
    t[4] = uint8_t((8 + payload) >> 8), t[5] = uint8_t(8 + payload);
  }
  for (size_t i = 0; i < payload; ++i) t[transport + i] = uint8_t('a' + i);
  b->Length = uint32_t(ip + header + transport + payload);
  TFrameInfo fi = ParseFrame(*b);
  fi.SrcAddr = s;
  fi.DstAddr = StrToIPAddr(dst);
  fi.SrcPort = sport;
  fi.DstPort = dport;
  UpdateFrame(*b, fi);
  return b;
}

TBuffer Copy(const INTERMEDIATE_BUFFER& b) {
  auto c = std::make_unique<INTERMEDIATE_BUFFER>();
  std::memcpy(c.get(), &b, sizeof b);
  return c;
}

bool SameFrame(const INTERMEDIATE_BUFFER& a, const INTERMEDIATE_BUFFER& b) {
  return a.Length == b.Length && std::memcmp(a.Frame, b.Frame, a.Length) == 0;
}

std::unique_ptr<TCoreMappingItem> Mapping(const std::string& name, TMappingType type, uint16_t localPort,
                                          const std::string& url) {
  auto item = std::make_unique<TCoreMappingItem>();
  item->SetName(name);
  item->MappingType = type;
  item->LocalPort = localPort;
  item->SetRedirectURL(url);
  return item;
}

THttpReply Get(uint16_t port, const std::string& path = "/") { return THttpClient(port).Send(THttpCall("GET", path)); }

class MappingsTest : public CoreDBTest {
 protected:
  void SetUp() override {
    CoreDBTest::SetUp();
    SetCoreTimerTick(1000);
    TLockGuard<TContainerLock> guard(HWMap);
    HWMap.Clear();
    HWMap.Add(THWMap::MakeKey(AdapterMAC.FValue.data(), TAddrType::atIPv4), OwnV4);
    HWMap.Add(THWMap::MakeKey(AdapterMAC.FValue.data(), TAddrType::atIPv6), OwnV6);
  }
  void TearDown() override {
    {
      TLockGuard<TContainerLock> guard(List);
      List.Clear();
    }
    {
      TLockGuard<TContainerLock> guard(HWMap);
      HWMap.Clear();
    }
    TCoreMappingCache::EntryLimit = TCoreMappingCache::MaxEntries;
    CoreDBTest::TearDown();
  }

  // Adds a redirect mapping and a local-port mapping, and rules 10 (mapping 1, port 80), 11
  // (mapping 2, ports 53 and 8000-8010), 12 (not mapped) and 13 (mapping 1, any port).
  void AddMappingsAndRules() {
    Portal = List.AddItem(Mapping("Portal", TMappingType::mtRedirectURL, 0, "http://portal.example/"));
    Local = List.AddItem(Mapping("Local", TMappingType::mtLocalPort, 3128, ""));
    Rules.Add(10, Portal->ID(), "80");
    Rules.Add(11, Local->ID(), "53,8000-8010");
    Rules.Add(12, 0, "");
    Rules.Add(13, Portal->ID(), "");
  }

  void Redirect(INTERMEDIATE_BUFFER& b, int32_t index, uint32_t ruleID) {
    List.RedirectFrame(AdapterMAC, Rules, index, ruleID, b);
  }
  // Restores as the packet path does: with its own descriptor, which it classifies after.
  TFrameInfo Restore(INTERMEDIATE_BUFFER& b) {
    TFrameInfo fi = ParseFrame(b);
    List.RestoreFrame(fi, b);
    return fi;
  }
  int CacheCount() {
    TLockGuard<TContainerLock> guard(List.Cache());
    return List.Cache().Count();
  }

  TCoreMappingList List;
  TTestRuleList Rules;
  TCoreMappingItem* Portal = nullptr;
  TCoreMappingItem* Local = nullptr;
};

// ---- The list and its servers ----------------------------------------------------------------

TEST_F(MappingsTest, ItemsAreStoredAndLoadedEachWithARedirectServerOfItsOwn) {
  AddMappingsAndRules();
  EXPECT_EQ(Query("SELECT NAME, MAPPING_TYPE, LOCAL_PORT, REDIRECT_URL FROM MAPPING ORDER BY ID"),
            (std::vector<std::string>{"Portal|1|0|http://portal.example/", "Local|0|3128|~"}));
  // Every item runs a server, whatever its type, each on a port of its own.
  ASSERT_NE(Portal->RedirectPort(), 0);
  ASSERT_NE(Local->RedirectPort(), 0);
  EXPECT_NE(Portal->RedirectPort(), Local->RedirectPort());
  EXPECT_EQ(Portal->TargetPort(), Portal->RedirectPort());
  EXPECT_EQ(Local->TargetPort(), 3128);
  EXPECT_EQ(Get(Portal->RedirectPort()).Status, 302);
  EXPECT_EQ(Get(Local->RedirectPort()).Status, 302);

  // A second list loads the same items with servers on new ports.
  TCoreMappingList loaded;
  loaded.LoadAll();
  ASSERT_EQ(loaded.Count(), 2);
  const TCoreMappingItem* portal = loaded.GetByID(Portal->ID());
  const TCoreMappingItem* local = loaded.GetByID(Local->ID());
  EXPECT_EQ(portal->Name(), "Portal");
  EXPECT_EQ(portal->MappingType, TMappingType::mtRedirectURL);
  EXPECT_EQ(portal->GetRedirectURL(), "http://portal.example/");
  EXPECT_EQ(local->MappingType, TMappingType::mtLocalPort);
  EXPECT_EQ(local->LocalPort, 3128);
  EXPECT_EQ(local->GetRedirectURL(), "");
  for (const TCoreMappingItem* item : {portal, local}) {
    EXPECT_NE(item->RedirectPort(), 0);
    EXPECT_NE(item->RedirectPort(), Portal->RedirectPort());
    EXPECT_NE(item->RedirectPort(), Local->RedirectPort());
  }
  EXPECT_EQ(Get(portal->RedirectPort()).Header("location"), "http://portal.example/");

  // Deleting an item stops its server.
  const uint16_t port = Portal->RedirectPort();
  List.DeleteByID(Portal->ID());
  const int fd = ConnectLoopback(port);
  EXPECT_LT(fd, 0) << "the deleted item's server still listens";
  if (fd >= 0) close(fd);
}

// The items that XML and edits build for a moment bind no port; an edit of the URL reaches
// the running server at its next request.
TEST_F(MappingsTest, OnlyItemsOfTheListListenAndEditsTakeEffectAtOnce) {
  auto loose = ReadBack<TCoreMappingItem>(ItemXML(*Mapping("X", TMappingType::mtRedirectURL, 0, "http://x/")));
  EXPECT_EQ(loose->GetRedirectURL(), "http://x/");
  EXPECT_EQ(loose->RedirectPort(), 0);

  AddMappingsAndRules();
  const uint16_t port = Portal->RedirectPort();
  auto edited = Mapping("Portal", TMappingType::mtRedirectURL, 0, "https://elsewhere.example/a?b=c");
  edited->SetID(Portal->ID());
  TTestReader reader(ItemXML(*edited));
  reader->OpenNode("item");
  List.LockedUpdateFromXML(*reader);
  EXPECT_EQ(Portal->RedirectPort(), port);
  const THttpReply reply = Get(port);
  EXPECT_EQ(reply.Status, 302);
  EXPECT_EQ(reply.Header("location"), "https://elsewhere.example/a?b=c");
  EXPECT_EQ(Query("SELECT REDIRECT_URL FROM MAPPING WHERE ID = " + std::to_string(Portal->ID())).at(0),
            "https://elsewhere.example/a?b=c");
}

// Runs fn on a thread in a network namespace of its own whose one ephemeral port is taken,
// so that no server there can bind a port that the system chooses. Returns why it cannot,
// or an empty text.
std::string WithNoFreePort(const std::function<void()>& fn) {
  std::string why;
  std::exception_ptr failure;
  std::thread([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      why = "no network namespace of its own (needs root)";
      return;
    }
    FILE* range = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "w");
    if (range == nullptr || std::fputs("40000 40000", range) < 0 || std::fclose(range) != 0) {
      why = "the namespace's port range cannot be set";
      return;
    }
    const int taker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (bind(taker, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
      why = "the namespace's one port cannot be taken";
    } else {
      try {
        fn();
      } catch (...) {
        failure = std::current_exception();
      }
    }
    close(taker);
  }).join();
  if (failure) std::rethrow_exception(failure);
  return why;
}

// A server that cannot start fails the add, which leaves neither item nor row. A load, which
// starts its servers once its locks are released, takes the rows in all the same: an item
// whose server could not start redirects nothing until the next load starts it.
TEST_F(MappingsTest, AServerThatCannotStartFailsTheAddNotTheLoad) {
  Exec("INSERT INTO MAPPING (NAME, MAPPING_TYPE, LOCAL_PORT, REDIRECT_URL) VALUES ('Stored', 1, 0, 'http://s/')");
  std::string addError;
  uint16_t loadedPort = 1;
  const std::string why = WithNoFreePort([&] {
    try {
      List.AddItem(Mapping("New", TMappingType::mtRedirectURL, 0, "http://n/"));
    } catch (const EOSError& e) {
      addError = e.what();
    }
    List.LoadAll();
    loadedPort = List.Items(0)->TargetPort();
  });
  if (!why.empty()) GTEST_SKIP() << why;
  EXPECT_EQ(addError.rfind("Could not bind socket to port 0", 0), 0u) << addError;
  EXPECT_EQ(Query("SELECT NAME FROM MAPPING"), std::vector<std::string>{"Stored"});
  ASSERT_EQ(List.Count(), 1);
  EXPECT_EQ(loadedPort, 0);
  List.LoadAll();
  ASSERT_EQ(List.Count(), 1);
  EXPECT_NE(List.Items(0)->TargetPort(), 0);
  EXPECT_EQ(Get(List.Items(0)->TargetPort()).Header("location"), "http://s/");
}

TEST_F(MappingsTest, RedirectServerAnswersEveryGetWithTheURLAndOtherMethodsWith405) {
  AddMappingsAndRules();
  THttpClient client(Portal->RedirectPort());
  for (const char* path : {"/", "/index.html", "/a/b/../c?x=1&y=%00%ff", "/%2e%2e/%2e%2e/etc/passwd"}) {
    SCOPED_TRACE(path);
    const THttpReply reply = client.Send(THttpCall("GET", path));
    EXPECT_EQ(reply.Status, 302);
    EXPECT_EQ(reply.Header("location"), "http://portal.example/");
    EXPECT_EQ(reply.Body, "");
  }
  // No login, whatever the client offers.
  EXPECT_EQ(client.Send(THttpCall("GET", "/").Basic("admin:wrong")).Status, 302);
  for (const char* method : {"POST", "HEAD", "PUT", "DELETE", "OPTIONS"}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(client.Send(THttpCall(method, "/", std::string(method) == "POST" ? "a=b" : "")).Status, 405);
  }
}

// Clients that misbehave: more connections than the server takes, junk in place of a
// request, a huge target, a body on a GET, and a URL carrying line breaks. The server keeps
// answering, and no line break reaches the answer's header.
TEST_F(MappingsTest, RedirectServerOutlastsHostileClients) {
  AddMappingsAndRules();
  const uint16_t port = Portal->RedirectPort();
  {
    std::vector<int> held;
    for (int i = 0; i < 200; ++i) held.push_back(ConnectLoopback(port));
    for (int i = 0; i < 20; ++i) {
      const int fd = held[size_t(i)];
      if (fd < 0) continue;
      const std::string junk = i % 2 ? std::string(5000, '\xff') : "GARBAGE\r\n\r\n";
      (void)!send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
    }
    for (int fd : held)
      if (fd >= 0) close(fd);
  }
  EXPECT_EQ(Get(port, "/" + std::string(100000, 'a')).Status / 100, 4);
  THttpClient client(port);
  EXPECT_EQ(client.Send(THttpCall("GET", "/", std::string(1 << 20, 'b'))).Status, 302);
  EXPECT_EQ(client.Send(THttpCall("GET", "/", std::string(1 << 16, 'c')).Chunk()).Status, 302);

  Portal->SetRedirectURL("http://a/\r\nSet-Cookie: x=1\r\n\r\n<html>");
  const THttpReply reply = Get(port);
  EXPECT_EQ(reply.Status, 302);
  EXPECT_EQ(reply.Header("location"), "http://a/Set-Cookie: x=1<html>");
  EXPECT_EQ(reply.Header("set-cookie"), "");
  EXPECT_EQ(reply.Body, "");

  // Readers on several connections while the URL changes: every answer carries one whole URL.
  Portal->SetRedirectURL("http://one.example/");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop; ++i) Portal->SetRedirectURL(i % 2 ? "http://one.example/" : "http://two.example/");
  });
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int r = 0; r < 4; ++r)
    readers.emplace_back([&] {
      THttpClient c(port);
      for (int i = 0; i < 50; ++i) {
        const THttpReply got = c.Send(THttpCall());
        const std::string location = got.Header("location");
        if (got.Status != 302 || (location != "http://one.example/" && location != "http://two.example/")) ++bad;
      }
    });
  for (auto& t : readers) t.join();
  stop = true;
  writer.join();
  EXPECT_EQ(bad, 0);
}

// ---- Redirecting and restoring frames --------------------------------------------------------

struct TRedirectCase {
  const char* Name;
  std::string Src, Dst;
  uint16_t DstPort;
  uint32_t Direction;
  int32_t Index;
  uint32_t RuleID;
  int Expect;  // 0: unchanged; 1: to the portal's server; 2: to the local port 3128
};

TEST_F(MappingsTest, ReceivedFramesOfMappedRulesGoToTheHostsTargetPort) {
  AddMappingsAndRules();
  const uint32_t rx = PACKET_FLAG_ON_RECEIVE, tx = PACKET_FLAG_ON_SEND;
  const std::string client = "192.168.1.10", server = "93.184.216.34";
  const TRedirectCase cases[] = {
      {"port 80 of the portal rule", client, server, 80, rx, 0, 10, 1},
      {"port 443, not a mapping port", client, server, 443, rx, 0, 10, 0},
      {"sent frames are never redirected", client, server, 80, tx, 0, 10, 0},
      {"no rule", client, server, 80, rx, -1, 0, 0},
      {"a rule without a mapping", client, server, 80, rx, 2, 12, 0},
      {"a range of the local rule", client, server, 8005, rx, 1, 11, 2},
      {"the local rule's other port", client, server, 53, rx, 1, 11, 2},
      {"any port", client, server, 9999, rx, 3, 13, 1},
      {"IPv6", "2001:db8::10", "2001:db8::80", 80, rx, 0, 10, 1},
      {"an index past the list", client, server, 80, rx, 7, 10, 0},
      {"a negative index", client, server, 80, rx, -5, 10, 0},
      // The rule at the index is another one than the one that matched.
      {"a stale index", client, server, 80, rx, 0, 13, 0},
  };
  for (const TRedirectCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TBuffer b = Frame(c.Src, 40000, c.Dst, c.DstPort, c.Direction);
    const TBuffer before = Copy(*b);
    Redirect(*b, c.Index, c.RuleID);
    if (c.Expect == 0) {
      EXPECT_TRUE(SameFrame(*b, *before));
      continue;
    }
    const TFrameInfo was = ParseFrame(*before), now = ParseFrame(*b);
    const bool v6 = was.DstAddr.Ver == TAddrType::atIPv6;
    EXPECT_TRUE(now.DstHWAddr.FValue == AdapterMAC.FValue);
    EXPECT_TRUE(now.DstAddr == (v6 ? OwnV6 : OwnV4));
    EXPECT_EQ(now.DstPort, c.Expect == 1 ? Portal->RedirectPort() : 3128);
    EXPECT_TRUE(now.SrcAddr == was.SrcAddr);
    EXPECT_EQ(now.SrcPort, 40000);
    ExpectValidSums(*b, now);
    // The client's destination is remembered.
    TLockGuard<TContainerLock> guard(List.Cache());
    const TCoreMappingCacheItem* entry = List.Cache().FindItem(was.SrcAddr, 40000, false);
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->FOrigDstAddr == was.DstAddr);
    EXPECT_EQ(entry->FOrigDstPort, c.DstPort);
  }
  // A rule moved since the frame matched is found by its ID only at its own index.
  Rules.Swap(0, 3);
  TBuffer b = Frame(client, 40001, server, 80);
  Redirect(*b, 0, 10);
  EXPECT_EQ(ParseFrame(*b).DstPort, 80);
  Redirect(*b, 3, 10);
  EXPECT_EQ(ParseFrame(*b).DstPort, Portal->RedirectPort());
}

TEST_F(MappingsTest, OddMappingsNeitherStopNorMisdirectFrames) {
  AddMappingsAndRules();
  Rules.Add(20, 999, "80");  // names no mapping: the database was changed behind our back
  TBuffer b = Frame("192.168.1.10", 40000, "93.184.216.34", 80);
  const TBuffer before = Copy(*b);
  EXPECT_NO_THROW(Redirect(*b, 4, 20));
  EXPECT_TRUE(SameFrame(*b, *before));

  // An unknown type (a database row of another version) sends to port 0.
  Local->MappingType = static_cast<TMappingType>(7);
  Redirect(*b, 1, 11);
  EXPECT_TRUE(SameFrame(*b, *before));
  TBuffer other = Frame("192.168.1.10", 40000, "93.184.216.34", 53, PACKET_FLAG_ON_RECEIVE, 17);
  Redirect(*other, 1, 11);
  EXPECT_EQ(ParseFrame(*other).DstPort, 0);
  ExpectValidSums(*other, ParseFrame(*other));

  // No own address of the frame's version: the all-zero one, with sums that still fit.
  {
    TLockGuard<TContainerLock> guard(HWMap);
    HWMap.Clear();
  }
  for (const auto& [src, dst] : {std::pair{"192.168.1.10", "93.184.216.34"}, std::pair{"2001:db8::10", "2001:db8::80"}}) {
    SCOPED_TRACE(dst);
    TBuffer f = Frame(src, 40000, dst, 80);
    Redirect(*f, 0, 10);
    const TFrameInfo fi = ParseFrame(*f);
    TIPAddr zero;
    ClearIPAddr(zero);
    zero.Ver = fi.DstAddr.Ver;
    EXPECT_TRUE(fi.DstAddr == zero);
    ExpectValidSums(*f, fi);
  }

  // An empty list leaves every frame alone.
  List.DeleteAll();
  TBuffer f = Frame("192.168.1.10", 40002, "93.184.216.34", 80);
  const TBuffer kept = Copy(*f);
  Redirect(*f, 0, 10);
  EXPECT_TRUE(SameFrame(*f, *kept));
}

// The host's reply leaves as if from the address and port the client contacted; only the
// client's frames keep the translation alive, and a reply never creates one.
TEST_F(MappingsTest, RepliesAreRestoredWhileTheClientKeepsTheTranslationAlive) {
  AddMappingsAndRules();
  const uint16_t port = Portal->RedirectPort();
  TBuffer syn = Frame("192.168.1.10", 40000, "93.184.216.34", 80);
  Redirect(*syn, 0, 10);

  const TBuffer expected = Frame("93.184.216.34", 80, "192.168.1.10", 40000, PACKET_FLAG_ON_SEND);
  TBuffer reply = Frame("10.0.0.1", port, "192.168.1.10", 40000, PACKET_FLAG_ON_SEND);
  const TFrameInfo fi = Restore(*reply);
  EXPECT_TRUE(SameFrame(*reply, *expected));
  // The packet path classifies the restored descriptor.
  EXPECT_TRUE(fi.SrcAddr == StrToIPAddr("93.184.216.34"));
  EXPECT_EQ(fi.SrcPort, 80);

  // Another client, or another port of the same client: no translation, none created.
  for (const auto& [client, clientPort] : {std::pair{"192.168.1.11", 40000}, std::pair{"192.168.1.10", 40001}}) {
    TBuffer other = Frame("10.0.0.1", port, client, uint16_t(clientPort), PACKET_FLAG_ON_SEND);
    const TBuffer before = Copy(*other);
    Restore(*other);
    EXPECT_TRUE(SameFrame(*other, *before));
  }
  EXPECT_EQ(CacheCount(), 1);

  // Replies for 40 ticks do not keep it; a purge after 30 idle ticks ends it.
  for (uint32_t tick = 1001; tick <= 1029; ++tick) {
    SetCoreTimerTick(tick);
    TBuffer r = Frame("10.0.0.1", port, "192.168.1.10", 40000, PACKET_FLAG_ON_SEND);
    Restore(*r);
    List.PurgeCache();
  }
  EXPECT_EQ(CacheCount(), 1);
  SetCoreTimerTick(1030);
  List.PurgeCache();
  EXPECT_EQ(CacheCount(), 0);
  TBuffer late = Frame("10.0.0.1", port, "192.168.1.10", 40000, PACKET_FLAG_ON_SEND);
  const TBuffer before = Copy(*late);
  Restore(*late);
  EXPECT_TRUE(SameFrame(*late, *before)) << "an idle connection loses its reply rewriting";

  // A client frame every 29 ticks keeps it for ever.
  TBuffer again = Frame("192.168.1.10", 40000, "93.184.216.34", 80);
  Redirect(*again, 0, 10);
  for (uint32_t tick = 1059; tick < 1300; tick += 29) {
    SetCoreTimerTick(tick);
    List.PurgeCache();
    ASSERT_EQ(CacheCount(), 1);
    TBuffer keep = Frame("192.168.1.10", 40000, "93.184.216.34", 80);
    Redirect(*keep, 0, 10);
  }
}

// A flood of forged clients fills the cache only to its limit; the latest clients keep their
// translations.
TEST_F(MappingsTest, TheCacheStaysBoundedAndKeepsTheLatestClients) {
  AddMappingsAndRules();
  TCoreMappingCache::EntryLimit = 64;
  for (uint16_t p = 1; p <= 1000; ++p) {
    SetCoreTimerTick(1000 + p / 10);
    TBuffer b = Frame("192.168.1.10", p, "93.184.216.34", 80);
    Redirect(*b, 0, 10);
    ASSERT_LE(CacheCount(), 64);
  }
  TBuffer reply = Frame("10.0.0.1", Portal->RedirectPort(), "192.168.1.10", 1000, PACKET_FLAG_ON_SEND);
  Restore(*reply);
  EXPECT_EQ(ParseFrame(*reply).SrcPort, 80);
}

// ---- Real traffic --------------------------------------------------------------------------

// The frames of a capture that the frame area holds whole.
std::vector<TBuffer> Buffers(const std::filesystem::path& file) {
  std::vector<TBuffer> frames;
  ForEachEthernetPacket(file, [&](const uint8_t* data, uint32_t caplen, uint32_t len) {
    if (caplen != len || caplen > MAX_ETHER_FRAME || caplen < 14) return;
    auto b = std::make_unique<INTERMEDIATE_BUFFER>();
    std::memset(b.get(), 0, sizeof *b);
    b->Length = caplen;
    std::memcpy(b->Frame, data, caplen);
    frames.push_back(std::move(b));
  });
  return frames;
}

bool HeaderSumValid(const INTERMEDIATE_BUFFER& b) {
  const size_t ip = IsVLANTagged(b.Frame) ? 18 : 14;
  const size_t hl = (b.Frame[ip] & 0xFu) * 4u;
  return hl >= 20 && ip + hl <= b.Length && ReferenceSum(Slice(b, ip, hl)) == 0;
}

// The TCP segment's sum is right over its pseudo header (IPv4 and IPv6, whole segments).
bool SegmentSumValid(const INTERMEDIATE_BUFFER& b, const TFrameInfo& fi) {
  const size_t ip = IsVLANTagged(b.Frame) ? 18 : 14;
  std::vector<uint8_t> all;
  size_t transport, length;
  if (fi.EtherType == ETHERTYPE_IPV4_NET) {
    const size_t hl = (b.Frame[ip] & 0xFu) * 4u;
    transport = ip + hl;
    length = size_t(b.Frame[ip + 2] << 8 | b.Frame[ip + 3]) - hl;
    all.assign(b.Frame + ip + 12, b.Frame + ip + 20);
    all.insert(all.end(), {0, fi.Protocol, uint8_t(length >> 8), uint8_t(length)});
  } else {
    transport = ip + 40;
    length = size_t(b.Frame[ip + 4] << 8 | b.Frame[ip + 5]);
    all.assign(b.Frame + ip + 8, b.Frame + ip + 40);
    all.insert(all.end(), {0, 0, uint8_t(length >> 8), uint8_t(length), 0, 0, 0, fi.Protocol});
  }
  if (transport + length > b.Length) return false;
  auto segment = Slice(b, transport, length);
  all.insert(all.end(), segment.begin(), segment.end());
  return ReferenceSum(all) == 0;
}

// Every TCP flow to port 80 of the shared captures, IPv4 and IPv6, VLAN tags included: each
// client frame is redirected to the portal's server with valid sums; each server frame,
// sent by the host as its own reply (own address, the server's port), is restored to the
// very bytes the real server sent, or, where a damaged capture has the server answer from
// elsewhere, to the end that the client contacted.
TEST_F(MappingsTest, RealHttpFlowsAreRedirectedAndRestoredByteForByte) {
  const std::filesystem::path dir = CaptureFolder();
  if (dir.empty()) GTEST_SKIP() << "the shared captures are absent";
  AddMappingsAndRules();
  const uint16_t port = Portal->RedirectPort();
  size_t redirected = 0, restored = 0, exact = 0, flows = 0, files = 0;
  std::vector<std::string> faults;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // The end each client (by cache key) contacted last.
    std::map<uint32_t, std::pair<TIPAddr, uint16_t>> contacted;
    for (TBuffer& b : Buffers(entry.path())) {
      const TFrameInfo fi = ParseFrame(*b);
      if (fi.Protocol != 6 || !fi.Flags.Contains(TFrameFlag::ffPorts) || (fi.SrcPort == 80) == (fi.DstPort == 80))
        continue;
      const size_t ip = IsVLANTagged(b->Frame) ? 18 : 14;
      if (fi.EtherType == ETHERTYPE_IPV4_NET && ((b->Frame[ip + 6] & 0x3F) | b->Frame[ip + 7]) != 0) continue;
      const bool wasValid = SegmentSumValid(*b, fi) && (fi.EtherType != ETHERTYPE_IPV4_NET || HeaderSumValid(*b));
      const std::string where = entry.path().filename().string();
      const TIPAddr& own = fi.DstAddr.Ver == TAddrType::atIPv6 ? OwnV6 : OwnV4;
      if (fi.DstPort == 80) {
        b->Direction = PACKET_FLAG_ON_RECEIVE;
        Redirect(*b, 0, 10);
        const TFrameInfo now = ParseFrame(*b);
        if (now.DstPort != port || !(now.DstAddr == own))
          faults.push_back(where + ": not redirected");
        else if (wasValid && !SegmentSumValid(*b, now))
          faults.push_back(where + ": redirected with a bad sum");
        ++redirected;
        contacted[TCoreMappingCache::KeyOf(fi.SrcAddr, fi.SrcPort)] = {fi.DstAddr, fi.DstPort};
        continue;
      }
      // Only replies to a client seen before have a translation.
      const auto client = contacted.find(TCoreMappingCache::KeyOf(fi.DstAddr, fi.DstPort));
      if (client == contacted.end()) continue;
      const TBuffer original = Copy(*b);
      TFrameInfo host = fi;
      host.SrcAddr = own;
      host.SrcPort = port;
      b->Direction = PACKET_FLAG_ON_SEND;
      UpdateFrame(*b, host);
      Restore(*b);
      ++restored;
      const TFrameInfo now = ParseFrame(*b);
      if (!(now.SrcAddr == client->second.first) || now.SrcPort != client->second.second)
        faults.push_back(where + ": reply not restored");
      else if (wasValid && client->second.first == fi.SrcAddr && !SameFrame(*b, *original))
        faults.push_back(where + ": reply not restored exactly");
      else if (wasValid && !SegmentSumValid(*b, now))
        faults.push_back(where + ": reply restored with a bad sum");
      exact += SameFrame(*b, *original);
    }
    files += !contacted.empty();
    flows += contacted.size();
  }
  std::printf("captures with HTTP flows %zu, client connections %zu, redirected %zu, restored %zu (%zu exactly)\n",
              files, flows, redirected, restored, exact);
  EXPECT_GT(files, 20u);
  EXPECT_GT(exact, 1000u);
  EXPECT_TRUE(faults.empty()) << faults.size() << " faults, first: " << faults.front();
}

bool LaterFragment(const INTERMEDIATE_BUFFER& b) {
  const size_t ip = IsVLANTagged(b.Frame) ? 18 : 14;
  return ((b.Frame[ip + 6] & 0x1F) | b.Frame[ip + 7]) != 0;
}

// Fragmented datagrams of real traffic (DNS answers larger than a frame). The later
// fragments carry no ports, yet follow their first fragment, whatever rule they met.
TEST_F(MappingsTest, FragmentedDatagramsAreRestoredAndRedirectedWhole) {
  const std::filesystem::path file = std::filesystem::path(LM_TESTDATA_DIR) / "ndpi" / "pcap" / "dns_fragmented.pcap";
  if (!std::filesystem::exists(file)) GTEST_SKIP() << "the shared capture is absent: " << file;
  AddMappingsAndRules();
  std::vector<TBuffer> frames;
  for (TBuffer& f : Buffers(file))
    if (ParseFrame(*f).EtherType == ETHERTYPE_IPV4_NET) frames.push_back(std::move(f));

  // The queries go to the local port of the DNS mapping; the host answers them, and its
  // fragmented answers reach the clients as the very bytes the real server sent.
  TReassembly client;
  size_t queries = 0, replies = 0, exact = 0, datagrams = 0;
  for (const TBuffer& f : frames) {
    TBuffer b = Copy(*f);
    const TFrameInfo fi = ParseFrame(*b);
    if (fi.DstPort == 53 && !LaterFragment(*b)) {
      b->Direction = PACKET_FLAG_ON_RECEIVE;
      Redirect(*b, 1, 11);
      EXPECT_EQ(ParseFrame(*b).DstPort, 3128);
      ++queries;
      continue;
    }
    TFrameInfo host = fi;
    host.SrcAddr = OwnV4;
    if (!LaterFragment(*b)) host.SrcPort = 3128;
    b->Direction = PACKET_FLAG_ON_SEND;
    UpdateFrame(*b, host);
    Restore(*b);
    ++replies;
    exact += SameFrame(*b, *f);
    if (auto d = client.Add(*b)) {
      ++datagrams;
      EXPECT_TRUE(TReassembly::SumValid(*d));
    }
  }
  EXPECT_GE(queries, 4u);
  EXPECT_EQ(exact, replies);
  EXPECT_EQ(datagrams, 4u);

  // The same answers as clients' datagrams to mapped ports: a rule takes their first
  // fragments; the later ones come with no rule at all. The host puts each datagram together
  // addressed to itself on the target port, with a valid sum.
  std::string ports;
  for (const TBuffer& f : frames)
    if (!LaterFragment(*f) && ParseFrame(*f).SrcPort == 53) ports += std::to_string(ParseFrame(*f).DstPort) + ",";
  ports.pop_back();
  Rules.Add(30, Local->ID(), ports);
  TReassembly host;
  datagrams = 0;
  for (const TBuffer& f : frames) {
    if (ParseFrame(*f).DstPort == 53 && !LaterFragment(*f)) continue;
    TBuffer b = Copy(*f);
    b->Direction = PACKET_FLAG_ON_RECEIVE;
    if (LaterFragment(*b))
      Redirect(*b, -1, 0);
    else
      Redirect(*b, 4, 30);
    auto d = host.Add(*b);
    if (!d) continue;
    ++datagrams;
    EXPECT_EQ(Get16Test(d->Bytes.data() + 2), 3128);
    EXPECT_EQ(std::memcmp(d->Addresses + 4, &OwnV4.V4Addr, 4), 0);
    EXPECT_TRUE(TReassembly::SumValid(*d));
  }
  EXPECT_EQ(datagrams, 4u);

  // A datagram that reuses the identification of a rewritten one, but that no rule maps and
  // no translation restores, stays as it is, later fragments included.
  size_t first = 0;
  while (first < frames.size() && (LaterFragment(*frames[first]) || ParseFrame(*frames[first]).SrcPort != 53)) ++first;
  ASSERT_LT(first + 1, frames.size());
  ASSERT_TRUE(LaterFragment(*frames[first + 1]));
  for (size_t i : {first, first + 1}) {
    TBuffer b = Copy(*frames[i]);
    b->Direction = PACKET_FLAG_ON_RECEIVE;
    Redirect(*b, -1, 0);
    EXPECT_TRUE(SameFrame(*b, *frames[i])) << "received fragment " << i;
  }
  {
    TLockGuard<TContainerLock> guard(List.Cache());
    List.Cache().Clear();
  }
  for (size_t i : {first, first + 1}) {
    TBuffer b = Copy(*frames[i]);
    TFrameInfo host = ParseFrame(*b);
    host.SrcAddr = OwnV4;
    UpdateFrame(*b, host);
    b->Direction = PACKET_FLAG_ON_SEND;
    const TBuffer sent = Copy(*b);
    Restore(*b);
    EXPECT_TRUE(SameFrame(*b, *sent)) << "sent fragment " << i;
  }
}

}  // namespace
