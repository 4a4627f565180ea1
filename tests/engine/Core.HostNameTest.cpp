// The host-name resolver against names that the tests serve themselves (ServedNames.h).
#include "Core.HostName.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Core.Rule.h"
#include "Core.Timer.Tick.h"
#include "RuleListDBFixture.h"
#include "RuleTestUtil.h"
#include "ServedNames.h"

namespace {

using namespace std::chrono_literals;

// A received frame from addr, MAC 02:00:00:00:00:01.
TFrameInfo From(const std::string& addr) {
  TFrameInfo f{};
  f.Flags.Include(TFrameFlag::ffIP);
  f.Direction = 2;
  f.SrcAddr = StrToIPAddr(addr);
  f.DstAddr = StrToIPAddr("10.0.0.1");
  f.SrcHWAddr = HWAddrFromStr("02:00:00:00:00:01");
  return f;
}

// Each test starts at tick 1000 with a short LookupInterval, fills rules with streams and then
// lets a resolver name them. A HostNameTick of 0 marks a stream that was never looked up, so
// starting at a nonzero tick keeps the two cases apart.
class HostNameTest : public RuleListDBTest {
 protected:
  void SetUp() override {
    RuleListDBTest::SetUp();
    SetCoreTimerTick(1000);
    TCoreHostNameResolver::LookupInterval = 5;
  }
  // The two intervals are static members and the tick is shared too, so values set by one test
  // would carry over into the next. UpdateInterval is reset here because the thread test lowers
  // it.
  void TearDown() override {
    TCoreHostNameResolver::UpdateInterval = 60000;
    TCoreHostNameResolver::LookupInterval = 1000;
    SetCoreTimerTick(0);
    RuleListDBTest::TearDown();
  }

  TCoreRuleItem* AddRule(TRuleTracking tracking) {
    auto r = TestRule(0);
    r->SetName("rule " + std::to_string(List->Count()));
    r->Tracking = tracking;
    return List->LockedAddItem(std::move(r));
  }
  // GetStream makes the stream if the rule has none for this frame yet. The list's lock is held
  // around the call.
  TCoreRuleStreamItem* Stream(TCoreRuleItem* rule, const std::string& addr) {
    TLockGuard<TContainerLock> guard(*List);
    return rule->GetStream(From(addr));
  }
  // The key is the hash of the whole address record, not of its text, so this finds streams of
  // rules that track by IP address. The result is null if there is no such stream.
  static TCoreRuleStreamItem* Find(TCoreRuleItem* rule, const std::string& addr) {
    const TIPAddr a = StrToIPAddr(addr);
    return rule->Streams().GetItem(HashBuffer(&a, sizeof a));
  }
  // Runs body with served names, or skips saying why it cannot.
  void Serve(TServedNames& names, const std::function<void()>& body) {
    const std::string failure = names.Run(Folder, body);
    if (!failure.empty()) GTEST_SKIP() << failure;
  }
};

const std::string Hosts = "127.0.0.1 localhost\n::1 localhost\n10.9.0.3 hosts.test\n";

TEST_F(HostNameTest, StreamsTrackedByAddressGetTheirNames) {
  TServedNames names({{TServedNames::ReverseName("10.9.0.1"), "alpha.test"},
                      {TServedNames::ReverseName("10.9.0.4"), "10.9.0.4"},
                      {TServedNames::ReverseName("10.9.0.5"), "bad<b>name.test"},
                      {TServedNames::ReverseName("fd00::5"), "six.test"}},
                     Hosts);
  struct {
    const char* addr;
    const char* name;
  } cases[] = {
      {"10.9.0.1", "alpha.test"},
      {"10.9.0.2", ""},             // no such name
      {"10.9.0.3", "hosts.test"},   // the hosts file
      {"10.9.0.4", ""},             // answered with its own numbers
      {"10.9.0.5", ""},             // answered with a name no host can have
      {"fd00::5", "six.test"},
      {"fd00:0:1:1:1:1:1:1", ""},   // no name; the C library's numbers differ from ours
  };
  // The first two rules track by IP address and get names. The other two are the counterexamples:
  // their streams must keep tick 0.
  TCoreRuleItem* bySource = AddRule(TRuleTracking::rtSrcIPAddr);
  TCoreRuleItem* byDestination = AddRule(TRuleTracking::rtDstIPAddr);
  TCoreRuleItem* byMAC = AddRule(TRuleTracking::rtSrcHWAddr);
  TCoreRuleItem* single = AddRule(TRuleTracking::rtNone);
  for (const auto& c : cases) Stream(bySource, c.addr);
  Stream(byDestination, "10.9.0.1");
  Stream(byMAC, "10.9.0.7");
  // A rule that tracked by address once keeps its old streams; they are not looked up.
  Exec("INSERT INTO STREAM (RULE_ID, ADDR_TYPE, ADDR_VALUE) VALUES (" + std::to_string(single->ID()) +
       ", 0, '10.9.0.8')");
  // The row went straight into the table, so the list has to read its streams again before the
  // rule holds it.
  List->ReloadStreams();
  ASSERT_EQ(single->Streams().Count(), 1);

  // UpdateNames is called directly, without starting a thread, so all lookups are over when Serve
  // returns.
  Serve(names, [&] {
    TCoreHostNameResolver resolver;
    resolver.UpdateNames();
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    const TCoreRuleStreamItem* stream = Find(bySource, c.addr);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(stream->HostName, c.name);
    // The tick is set even where the name stayed empty: a lookup without a usable name still
    // counts as done.
    EXPECT_EQ(stream->HostNameTick(), 1000u);
  }
  EXPECT_EQ(Find(byDestination, "10.9.0.1")->HostName, "alpha.test");
  EXPECT_EQ(byMAC->Streams().Values(0)->HostNameTick(), 0u);
  EXPECT_EQ(single->Streams().Values(0)->HostNameTick(), 0u);
  // Each stream is looked up (10.9.0.1 twice, once per stream); the hosts file answers its own
  // address, and nothing else is asked.
  std::vector<std::string> asked = names.Asked();
  // Both lists are sorted, so the order of the lookups does not matter, but a missing or repeated
  // query still shows.
  std::sort(asked.begin(), asked.end());
  std::vector<std::string> expected;
  for (const char* addr : {"10.9.0.1", "10.9.0.1", "10.9.0.2", "10.9.0.4", "10.9.0.5", "fd00::5", "fd00:0:1:1:1:1:1:1"})
    expected.push_back(TServedNames::ReverseName(addr));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(asked, expected);
}

TEST_F(HostNameTest, EmptyNamesAreAskedAgainAfterAnHourAndFoundNamesAfterADay) {
  TServedNames names({{TServedNames::ReverseName("10.9.0.1"), "alpha.test"}}, Hosts);
  TCoreRuleItem* rule = AddRule(TRuleTracking::rtSrcIPAddr);
  Stream(rule, "10.9.0.1");
  Stream(rule, "10.9.0.2");
  // Returns only the queries of this one run, by cutting off those logged before it. Each run uses
  // a new resolver, so what is remembered between runs lies in the streams.
  const auto askedAt = [&](uint32_t tick) {
    SetCoreTimerTick(tick);
    const size_t before = names.Asked().size();
    TCoreHostNameResolver resolver;
    resolver.UpdateNames();
    const std::vector<std::string> asked = names.Asked();
    return std::vector<std::string>(asked.begin() + static_cast<std::ptrdiff_t>(before), asked.end());
  };
  const std::string one = TServedNames::ReverseName("10.9.0.1"), two = TServedNames::ReverseName("10.9.0.2");
  Serve(names, [&] {
    EXPECT_EQ(askedAt(1000), (std::vector<std::string>{one, two}));
    // The limit is exclusive: at an age of exactly 3600 ticks the empty name is still kept, and at
    // 3601 it is asked again.
    EXPECT_EQ(askedAt(1000 + 3600), std::vector<std::string>{});
    EXPECT_EQ(askedAt(1000 + 3601), std::vector<std::string>{two});
    // The found name is now 86401 ticks old, just past a day. The empty one was last asked at
    // 4601, so at 87401 its age is 82800, well past the hour.
    EXPECT_EQ(askedAt(1000 + 86401), (std::vector<std::string>{one, two}));
  });
  EXPECT_EQ(Find(rule, "10.9.0.1")->HostName, "alpha.test");
}

TEST_F(HostNameTest, AnUnansweredLookupStoresTheEmptyName) {
  TServedNames names({{TServedNames::ReverseName("10.9.0.1"), "alpha.test"}}, Hosts);
  names.Silent = true;
  TCoreRuleItem* rule = AddRule(TRuleTracking::rtDstIPAddr);
  TCoreRuleStreamItem* stream = Stream(rule, "10.9.0.1");
  Serve(names, [&] {
    TCoreHostNameResolver resolver;
    resolver.UpdateNames();
  });
  EXPECT_EQ(stream->HostName, "");
  EXPECT_EQ(stream->HostNameTick(), 1000u);
  // Shows that a query really went out, so the empty name comes from the missing answer and not
  // from a skipped lookup.
  EXPECT_FALSE(names.Asked().empty());
}

// The thread's first update comes one interval after its start; a stop in the middle of an
// update lets the lookup in progress finish and asks nothing more.
TEST_F(HostNameTest, TheThreadNamesStreamsAndStopsBetweenLookups) {
  std::map<std::string, std::string> served;
  TCoreRuleItem* rule = AddRule(TRuleTracking::rtSrcIPAddr);
  for (int i = 1; i <= 100; ++i) {
    const std::string addr = "10.9.1." + std::to_string(i);
    served[TServedNames::ReverseName(addr)] = "host" + std::to_string(i) + ".test";
    Stream(rule, addr);
  }
  TServedNames names(served, Hosts);
  // The first query is answered only once the thread has been told to stop.
  TEvent asked, stopping(true);
  // Runs for every query: it reports the arrival, then holds the answer back until the test sets
  // stopping. The 10000 limit keeps a failing test from hanging.
  names.OnQuery = [&](const std::string&) {
    asked.SetEvent();
    WaitAny({&stopping}, 10000);
  };
  TCoreHostNameResolver::UpdateInterval = 50;
  TCoreHostNameResolver::LookupInterval = 1000;
  Serve(names, [&] {
    auto resolver = StartThread<TCoreHostNameResolver>();
    ASSERT_EQ(WaitAny({&asked}, 10000), WAIT_OBJECT_0);
    // Terminate must come before the answer is released. The other way round, the thread could
    // finish the first lookup and begin a second before it learned of the stop.
    resolver->Terminate();
    stopping.SetEvent();
    resolver->Stop();
    EXPECT_TRUE(resolver->Finished());
    EXPECT_EQ(resolver->FatalException(), nullptr);
  });
  EXPECT_EQ(names.Asked().size(), 1u);
  int named = 0;
  for (TCoreRuleStreamItem* stream : rule->Streams().All()) {
    if (stream->HostNameTick() == 0) continue;
    ++named;
    EXPECT_EQ(names.Asked()[0], TServedNames::ReverseName(IPAddrToStr(stream->GetIPAddr())));
    EXPECT_EQ(stream->HostName, served[names.Asked()[0]]);
  }
  EXPECT_EQ(named, 1);
}

}  // namespace
