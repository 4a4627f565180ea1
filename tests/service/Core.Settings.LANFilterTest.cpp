// The LAN filter: the table's bytes against the record layout, and the table in the real
// driver (hosted in this process) deciding on real captured frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>

#include "../engine/Captures.h"
#include "../engine/DriverFixture.h"
#include "Core.Frame.h"
#include "Core.Main.h"
#include "Core.Settings.h"
#include "DBFixture.h"

namespace {

uint32_t U32(const std::vector<uint8_t>& bytes, size_t at) {
  uint32_t v;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

std::vector<uint8_t> AddressBytes(const std::string& text) {
  const TIPAddr a = StrToIPAddr(text);
  return a.Ver == TAddrType::atIPv4 ? std::vector<uint8_t>(reinterpret_cast<const uint8_t*>(&a.V4Addr),
                                                           reinterpret_cast<const uint8_t*>(&a.V4Addr) + 4)
                                    : std::vector<uint8_t>(a.V6Addr.s6_bytes, a.V6Addr.s6_bytes + 16);
}

}  // namespace

TEST(LANFilterTable, OneIPv4AndOneIPv6RangeFieldByField) {
  TFilterList ranges;
  ranges.AddUnique("192.168.1.0-192.168.1.255");
  ranges.AddUnique("2001:db8::1-2001:db8::ff");
  const std::vector<uint8_t> bytes = BuildLANFilterTable(ranges);
  ASSERT_EQ(bytes.size(), 8u + 2 * 184);
  EXPECT_EQ(U32(bytes, 0), 2u);
  EXPECT_EQ(U32(bytes, 4), 0u);

  // Every byte not named below stays zero (the adapter handle at 0 among them: every adapter).
  std::vector<bool> named(bytes.size(), false);
  for (size_t i = 0; i < 4; ++i) named[i] = true;
  auto field = [&](size_t at, uint32_t value) {
    EXPECT_EQ(U32(bytes, at), value) << "offset " << at;
    for (size_t i = 0; i < 4; ++i) named[at + i] = true;
  };
  auto address = [&](size_t at, const std::string& text) {
    const std::vector<uint8_t> expected = AddressBytes(text);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + expected.size()), expected)
        << "offset " << at;
    for (size_t i = 0; i < expected.size(); ++i) named[at + i] = true;
  };
  struct TLayout {
    size_t SourceMask, DestinationForm, DestinationAddress, DestinationMask;
    uint32_t NetworkType;
    const char* First;
    const char* Last;
  };
  const TLayout layouts[] = {{96, 100, 104, 108, 1, "192.168.1.0", "192.168.1.255"},
                             {108, 124, 128, 144, 2, "2001:db8::1", "2001:db8::ff"}};
  for (size_t r = 0; r < 2; ++r) {
    SCOPED_TRACE(r);
    const size_t rule = 8 + 184 * r;
    const TLayout& l = layouts[r];
    field(rule + 8, 3);    // both directions
    field(rule + 12, 1);   // pass
    field(rule + 16, 2);   // the network part
    field(rule + 80, l.NetworkType);
    field(rule + 84, 3);   // source and destination address
    field(rule + 88, 2);   // source: a range
    address(rule + 92, l.First);
    address(rule + l.SourceMask, l.Last);
    field(rule + l.DestinationForm, 2);
    address(rule + l.DestinationAddress, l.First);
    address(rule + l.DestinationMask, l.Last);
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (!named[i]) {
      EXPECT_EQ(bytes[i], 0) << "offset " << i;
    }
  }

  // No ranges: a count of 0 in a record that can still be read whole.
  const std::vector<uint8_t> empty = BuildLANFilterTable(TFilterList());
  EXPECT_EQ(empty.size(), sizeof(FilterTable));
  EXPECT_EQ(U32(empty, 0), 0u);
}

namespace {

// The driver loaded in this process with one adapter that diverts what it receives, reached
// through the packet-filter API as the service reaches it; a database and a logger for the
// settings.
class LANFilterDriver : public CoreDBTest, public TDriverFixture {
 protected:
  void SetUp() override {
    CoreDBTest::SetUp();
    CoreLogger = &Logger;
    StartDriver(THost::InProcess);
    A = AddAdapter("A");
    Core::Main::DriverHandle = Driver;
    AdapterModeRecord mode{HandleOf(*A), MODE_RECV_REDIRECT};
    ASSERT_TRUE(SetAdapterMode(Driver, &mode));
  }
  void TearDown() override {
    Core::Main::DriverHandle = nullptr;
    StopDriver();
    CoreLogger = nullptr;
    CoreDBTest::TearDown();
  }

  void Apply() {
    TLockGuard<TCoreSettings> lock(S);
    S.Apply();
  }
  std::vector<std::string> Warnings() {
    Logger.Flush();
    return Query("SELECT MESSAGE_TEXT FROM EVENT WHERE MESSAGE_TYPE = 1 ORDER BY ID");
  }
  // Whether the frame went up the stack untouched (else the driver diverted it).
  bool Passes(const TFrame& frame) {
    A->Stack.clear();
    A->ReceiveFromNetwork({frame});
    FlushAdapterPacketQueue(Driver, HandleOf(*A));
    return !A->Stack.empty();
  }

  TFakeAdapter* A = nullptr;
  TCoreLogger Logger;
  TCoreSettings S;
};

TFrame Frame(const std::string& hex) {
  TFrame f;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) f.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return f;
}

// UDP from 10.1.2.3 to 10.9.8.7, and from 10.1.2.3 to 8.8.8.8.
const TFrame InsideLAN = Frame(
    "02000000000102000000000908004500001c0001000040110000"
    "0a0102030a090807"
    "3039303900080000000000000000000000000000000000000000");
const TFrame ToTheInternet = Frame(
    "02000000000102000000000908004500001c0001000040110000"
    "0a01020308080808"
    "3039303900080000000000000000000000000000000000000000");

}  // namespace

TEST_F(LANFilterDriver, RangesPassTheDriverAndAResetDivertsAgain) {
  S.FilterUsed = true;
  for (const auto& range : DefaultLANRanges) S.FilterList.AddUnique(range);
  Apply();
  EXPECT_TRUE(Passes(InsideLAN));
  EXPECT_FALSE(Passes(ToTheInternet));

  S.FilterUsed = false;
  Apply();
  EXPECT_FALSE(Passes(InsideLAN));
  EXPECT_TRUE(Warnings().empty());

  // No ranges: the driver refuses a table without rules.
  S.FilterUsed = true;
  S.FilterList.Clear();
  Apply();
  EXPECT_EQ(Warnings(), std::vector<std::string>{"Unable to setup LAN filter"});

  // No driver: nothing refused, and no warning; the engine hands the table over when it
  // takes the driver back.
  Core::Main::DriverHandle = nullptr;
  S.FilterList.AddUnique(DefaultLANRanges[0]);
  Apply();
  S.FilterUsed = false;
  Apply();
  EXPECT_EQ(Warnings(), std::vector<std::string>{"Unable to setup LAN filter"});
}

namespace {

// Up to limit Ethernet II frames of a capture that carry an IPv4 or IPv6 header whole.
std::vector<TFrame> CaptureFrames(const std::filesystem::path& file, size_t limit) {
  std::vector<TFrame> frames;
  ForEachEthernetPacket(file, [&](const uint8_t* data, uint32_t caplen, uint32_t len) {
    if (frames.size() >= limit || caplen != len || caplen > MAX_ETHER_FRAME) return;
    const bool v4 = caplen >= 34 && data[12] == 0x08 && data[13] == 0x00 && (data[14] >> 4) == 4;
    const bool v6 = caplen >= 54 && data[12] == 0x86 && data[13] == 0xDD && (data[14] >> 4) == 6;
    if (v4 || v6) frames.emplace_back(data, data + caplen);
  });
  return frames;
}

// Whether both addresses of the frame lie in one range: what the table must pass.
bool InOneRange(const TFrame& frame, const TFilterList& ranges) {
  auto buffer = std::make_unique<INTERMEDIATE_BUFFER>();
  std::memset(buffer.get(), 0, sizeof *buffer);
  buffer->Length = static_cast<uint32_t>(frame.size());
  std::memcpy(buffer->Frame, frame.data(), frame.size());
  const TFrameInfo info = ParseFrame(*buffer);
  for (const TFilterItem* r : ranges)
    if (info.SrcAddr.Ver == r->GetStartAddr().Ver &&
        IPAddrInRange(info.SrcAddr, r->GetStartAddr(), r->GetEndAddr()) &&
        IPAddrInRange(info.DstAddr, r->GetStartAddr(), r->GetEndAddr()))
      return true;
  return false;
}

}  // namespace

TEST_F(LANFilterDriver, TheDefaultRangesDecideOnCapturedTraffic) {
  const std::filesystem::path dir = CaptureFolder();
  if (dir.empty()) GTEST_SKIP() << "no shared captures at " << LM_TESTDATA_DIR;
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files.push_back(entry.path());
  std::sort(files.begin(), files.end());

  S.FilterUsed = true;
  for (const auto& range : DefaultLANRanges) S.FilterList.AddUnique(range);
  Apply();
  ASSERT_TRUE(Warnings().empty());
  size_t counts[2][2] = {};  // [IPv6][passed]
  for (const auto& file : files) {
    for (const TFrame& frame : CaptureFrames(file, 40)) {
      const bool expected = InOneRange(frame, S.FilterList);
      const bool passed = Passes(frame);
      ASSERT_EQ(passed, expected) << file.filename() << " frame of " << frame.size() << " bytes";
      ++counts[frame[12] == 0x86][passed];
    }
  }
  // The captures hold both kinds of traffic of both families.
  EXPECT_GT(counts[0][1], 100u);
  EXPECT_GT(counts[0][0], 100u);
  EXPECT_GT(counts[1][1], 0u);
  EXPECT_GT(counts[1][0], 0u);
  std::printf("IPv4 passed %zu, diverted %zu; IPv6 passed %zu, diverted %zu\n", counts[0][1], counts[0][0],
              counts[1][1], counts[1][0]);
}
