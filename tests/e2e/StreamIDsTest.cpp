// Streams as a console sees them, with orvdrv and LMCore in network namespaces and real
// traffic: a new peer's live-usage row carries the ID of its stream's row, a reset of an ID
// that was shown frees that stream alone, and after reads that write the usage first, the
// streams' totals, the usage tables and the bytes that the interfaces counted agree.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../shared/HttpTestClient.h"
#include "AdminClient.h"
#include "Core.Rule.Usage.h"
#include "Core.Rule.h"
#include "LMCoreFixture.h"

namespace {

class StreamIDs : public LMCoreFixture {
 protected:
  // Bytes a second each way that the rule gives each peer.
  static constexpr int32_t Rate = 200000;

  // A peer not seen before: address 10.201.0.n on B's interface.
  void AddPeer(int n) {
    ASSERT_EQ(Sh("ip -n " + Ns->B() + " addr add 10.201.0." + std::to_string(n) + "/24 dev vethb"), 0);
  }
  // Echo requests of 1400 bytes every 10 ms from the peer for 'seconds' (about 140 kB a second
  // each way, near the rule's rate), on a thread of its own.
  std::thread Flood(int n, int seconds) const {
    const std::string command = "ip netns exec " + Ns->B() + " ping -n -q -i 0.01 -s 1400 -w " +
                                std::to_string(seconds) + " -I 10.201.0." + std::to_string(n) + " 10.201.0.1";
    return std::thread([command] { Sh(command); });
  }
  // The stream IDs of the live-usage rows, as a console polls them.
  static std::vector<uint32_t> LiveIDs(TAdminClient& admin) {
    TAdminAnswer a = admin.Call(TXMLCommand::XmlGetRealTimeUsage, [](TXMLWriter& w) { w.WriteInteger("items", 100); });
    EXPECT_TRUE(a.Ok()) << a.Describe();
    std::vector<uint32_t> ids;
    if (!a.Ok()) return ids;
    TCoreLiveUsageList rows;
    TAdminClient::ReadItems(a, rows);
    for (const TCoreLiveUsageItem* row : rows) ids.push_back(row->ID());
    return ids;
  }
  // The streams of rule 1 as the console gets them: "<ID>|<address>|<received>|<sent>", in ID
  // order.
  static std::set<std::string> StreamsShown(TAdminClient& admin) {
    TAdminAnswer a = admin.Call(TXMLCommand::XmlGetStreams, [](TXMLWriter& w) { w.WriteCardinal("id", 1); });
    EXPECT_TRUE(a.Ok()) << a.Describe();
    std::set<std::string> streams;
    if (!a.Ok()) return streams;
    TRemotableList<TCommonRuleStreamItem> rows;
    TAdminClient::ReadItems(a, rows);
    for (const TCommonRuleStreamItem* s : rows)
      streams.insert(std::to_string(s->ID()) + "|" + s->GetAddrData() + "|" + std::to_string(s->RecvBytes) + "|" +
                     std::to_string(s->SendBytes));
    return streams;
  }
  // The same from the tables: each stream's row with the sums of its days.
  static std::set<std::string> StreamsStored() {
    const std::vector<std::string> rows =
        Rows("SELECT S.ID || '|' || S.ADDR_VALUE || '|' || COALESCE(SUM(D.RECV_BYTES), 0) || '|' || "
             "COALESCE(SUM(D.SEND_BYTES), 0) FROM STREAM S LEFT JOIN DAY_USAGE D ON D.STREAM_ID = S.ID GROUP BY S.ID");
    return std::set<std::string>(rows.begin(), rows.end());
  }
};

// A new peer sends at the rule's rate while a console polls the live usage: every row answered
// carries the ID of a stored stream, and the new peer's row comes with its own within seconds,
// long before the periodic flush. Resetting the ID shown frees that stream and its row, and
// leaves the other streams and their usage.
TEST_F(StreamIDs, ANewPeersLiveRowCarriesItsRowsIDAndItsResetFreesItAlone) {
  StoreRule(Rate, TRuleTracking::rtSrcIPAddr);
  ASSERT_NO_FATAL_FAILURE(StartHost({"vetha"}));
  ASSERT_NO_FATAL_FAILURE(StartCore());
  ASSERT_TRUE(PingFromB("10.201.0.1", 3));
  TAdminClient admin(8701);
  ASSERT_TRUE(admin.Call(TXMLCommand::XmlGetRules).Ok());  // writes the usage so far
  const std::vector<std::string> before = Rows("SELECT ID || '|' || ADDR_VALUE FROM STREAM ORDER BY ID");
  ASSERT_FALSE(before.empty());
  const std::string others = "SELECT TOTAL(RECV_BYTES) FROM HOUR_USAGE";
  const double othersUsage = std::atof(Rows(others.c_str()).at(0).c_str());
  ASSERT_GT(othersUsage, 0);

  ASSERT_NO_FATAL_FAILURE(AddPeer(50));
  std::thread flood = Flood(50, 8);
  const auto began = std::chrono::steady_clock::now();
  uint32_t shown = 0;
  while (shown == 0 && std::chrono::steady_clock::now() < began + std::chrono::seconds(8)) {
    for (const uint32_t id : LiveIDs(admin)) {
      ASSERT_NE(id, 0u) << "a live row without its stream's ID";
      const std::vector<std::string> addr = Rows(("SELECT ADDR_VALUE FROM STREAM WHERE ID = " + std::to_string(id)).c_str());
      ASSERT_EQ(addr.size(), 1u) << "a live row whose ID has no row: " << id;
      if (addr[0] == "10.201.0.50") shown = id;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  RecordProperty("new_peer_row_ms",
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()));
  flood.join();
  ASSERT_NE(shown, 0u) << "the new peer's live row did not come";

  admin.Run(TXMLCommand::XmlResetStream, [shown](TXMLWriter& w) { w.WriteCardinal("id", shown); });
  const std::vector<std::string> after = Rows("SELECT ID || '|' || ADDR_VALUE FROM STREAM ORDER BY ID");
  for (const std::string& row : before)
    EXPECT_NE(std::find(after.begin(), after.end(), row), after.end()) << row << " went with the reset";
  EXPECT_EQ(Rows(("SELECT COUNT(*) FROM STREAM WHERE ID = " + std::to_string(shown)).c_str()), std::vector<std::string>{"0"});
  EXPECT_GE(std::atof(Rows(others.c_str()).at(0).c_str()), othersUsage) << "the reset took the usage of other streams";
  ASSERT_EQ(waitpid(Core, nullptr, WNOHANG), 0) << "LMCore ended";
}

// Peers send while consoles read the live usage, the streams, the usage history and the usage
// page, each read writing the usage or storing new streams first; then another program
// changes the configuration and LMCore reloads it. Every byte that passed LMCore is in the
// tables once, and each stream's totals as the console gets them are the sums of its days.
TEST_F(StreamIDs, StreamTotalsEqualTheTablesAndTheWireAfterFlushingReads) {
  constexpr uint16_t PagePort = 8091;
  StoreRule(Rate, TRuleTracking::rtSrcIPAddr);
  {
    TCoreDB db;
    db.Open();
    CoreDB = &db;
    StoreUsagePagePort(PagePort);
    CoreDB = nullptr;
  }
  ASSERT_NO_FATAL_FAILURE(StartHost({"vetha"}));
  ASSERT_NO_FATAL_FAILURE(StartCore());
  const TStoredAndWire start = StoredAndWire();
  for (int n : {51, 52}) ASSERT_NO_FATAL_FAILURE(AddPeer(n));

  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  const auto reader = [&](const std::function<bool()>& read) {
    return std::thread([&, read] {
      while (!stop)
        if (read()) ++reads;
    });
  };
  TAdminClient live(8701), streams(8701), history(8701);
  std::vector<std::thread> readers;
  readers.push_back(reader([&] { return !LiveIDs(live).empty(); }));
  readers.push_back(reader([&] { return !StreamsShown(streams).empty(); }));
  readers.push_back(reader([&] {
    return history
        .Call(TXMLCommand::XmlGetUsageUngrouped,
              [](TXMLWriter& w) {
                w.WriteCardinal("id", 1);
                w.WriteBoolean("limit", false);
                w.WriteDate("day", Date());
              })
        .Ok();
  }));
  readers.push_back(reader([&] {
    return THttpClient(PagePort).Send(THttpCall("GET", "/?output=json").Basic("rule 1:")).Status == 200;
  }));
  std::vector<std::thread> floods;
  for (int n : {2, 51, 52}) floods.push_back(Flood(n, 6));
  for (std::thread& t : floods) t.join();
  stop = true;
  for (std::thread& t : readers) t.join();
  EXPECT_GT(reads.load(), 20);

  // Another program changes the configuration: LMCore reloads it within a second or two.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(TCoreDB::DefaultFileName().c_str(), &other), SQLITE_OK);
  sqlite3_busy_timeout(other, 5000);
  EXPECT_EQ(sqlite3_exec(other, "INSERT INTO SCHEDULE (NAME, MON, TUE, WED, THU, FRI, SAT, SUN) VALUES ('night', '0', "
                         "'0', '0', '0', '0', '0', '0')", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  TAdminClient admin(8701);
  ASSERT_TRUE(Eventually([&] {
    const TAdminAnswer a = admin.Call(TXMLCommand::XmlGetSchedules);
    return a.Ok() && a.Body.find("night") != std::string::npos;
  }, std::chrono::seconds(10)));

  ExpectEveryByteStoredOnce(start, StoredAndWire());
  const std::set<std::string> shown = StreamsShown(admin);
  EXPECT_EQ(shown, StreamsStored());
  for (const char* peer : {"|10.201.0.2|", "|10.201.0.51|", "|10.201.0.52|"})
    EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [&](const std::string& s) { return s.find(peer) != std::string::npos; }))
        << peer;
  ASSERT_EQ(waitpid(Core, nullptr, WNOHANG), 0) << "LMCore ended";
}

}  // namespace
