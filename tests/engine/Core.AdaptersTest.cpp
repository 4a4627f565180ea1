// The adapter list from the driver and the table ADAPTER, the bridge list and its table, and
// the hardware address map.
#include "Core.Adapters.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "Core.Bridges.h"
#include "Core.HWMap.h"
#include "Core.ThreadInfo.h"
#include "EngineFixture.h"

namespace {

class Adapters : public EngineTest {
 protected:
  std::vector<std::string> Table() { return Query("SELECT ID, NAME, DESC FROM ADAPTER ORDER BY NAME"); }
  std::string Row(const std::string& internalName, const std::string& desc) {
    return std::to_string(AdapterIDOf(internalName)) + "|" + internalName + "|" + desc;
  }
  void Refresh() {
    TLockGuard<TContainerLock> guard(CoreAdapterList);
    CoreAdapterList.Refresh();
  }
};

TEST_F(Adapters, RefreshListsTheDriversAdaptersAndRewritesTheTableInFull) {
  Exec("INSERT INTO ADAPTER (ID, NAME, DESC) VALUES (1, 'gone', 'old')");
  TFakeAdapter* lo = AddAdapter("lo", {2, 0, 0, 0, 0, 1});
  TFakeAdapter* a = AddAdapter("A", {2, 0, 0, 0, 0, 0xAA});
  Refresh();
  // The most recently attached first; the friendly name is the interface's, or empty.
  ASSERT_EQ(CoreAdapterList.Count(), 2);
  const TCoreAdapterItem* first = CoreAdapterList.Items(0);
  EXPECT_EQ(first->InternalName(), AdapterInternalName("A"));
  EXPECT_EQ(first->ID(), AdapterIDOf(AdapterInternalName("A")));
  EXPECT_EQ(first->Name(), "");
  EXPECT_EQ(first->Handle, HandleOf(*a));
  EXPECT_EQ(first->GetHWString(), "0200000000AA");
  EXPECT_EQ(first->Medium, uint32_t(NDIS_MEDIUM_802_3));
  EXPECT_EQ(CoreAdapterList.Items(1)->Name(), "lo");
  EXPECT_EQ(CoreAdapterList.Items(1)->Handle, HandleOf(*lo));
  // An adapter without a friendly name keeps its row, with an empty DESC.
  EXPECT_EQ(Table(), (std::vector<std::string>{Row(AdapterInternalName("A"), ""), Row(AdapterInternalName("lo"), "lo")}));
  // The ID is the hash of the name's bytes without the terminating zero; databases keep it.
  EXPECT_EQ(AdapterIDOf("\\DEVICE\\{4D36E972-E325-11CE-BFC1-08002BE10318}"), 0xE716E59Au);
  // The thread's copy stays what it was when the list changes.
  const std::unique_ptr<TCoreAdapterItem> copy = CoreAdapterList.Items(1)->Clone();
  Refresh();
  EXPECT_EQ(copy->InternalName(), AdapterInternalName("lo"));
  EXPECT_EQ(copy->ID(), CoreAdapterList.Items(1)->ID());
  EXPECT_EQ(copy->Handle, HandleOf(*lo));
}

// What the driver answers, edited: no adapter keeps the table; WAN miniports are left out
// (so only WAN miniports empty it); a count and names beyond the record's bounds are cut.
TEST_F(Adapters, RefreshTakesTheDriversRecordAsItComes) {
  AddAdapter("A");
  AddAdapter("B");
  Refresh();
  const std::vector<std::string> before = Table();
  ASSERT_EQ(before.size(), 2u);
  struct {
    const char* what;
    std::function<void(AdapterListRecord&)> edit;
    int listed;
    size_t rows;
  } cases[] = {
      {"no adapter", [](AdapterListRecord& r) { r.Count = 0; }, 0, 2},
      {"WAN only",
       [](AdapterListRecord& r) {
         std::strcpy(r.InternalNames[0], "\\DEVICE\\NDISWANIP");
         std::strcpy(r.InternalNames[1], "\\DEVICE\\NDISWANBH");
       },
       0, 0},
      {"one WAN", [](AdapterListRecord& r) { std::strcpy(r.InternalNames[1], "\\DEVICE\\NDISWANIPV6"); }, 1, 1},
      {"beyond the arrays",
       [](AdapterListRecord& r) {
         r.Count = 1000;
         std::memset(r.InternalNames, 'x', sizeof r.InternalNames);
       },
       int(ADAPTER_LIST_SIZE), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder().Edit([&](uint32_t code, uint8_t* out) {
      if (code == IOCTL_PF_GET_ADAPTER_LIST) c.edit(*reinterpret_cast<AdapterListRecord*>(out));
    });
    if (c.listed == int(ADAPTER_LIST_SIZE)) {
      // 32 adapters of one unterminated name: one ID, so the list refuses the second.
      TLockGuard<TContainerLock> guard(CoreAdapterList);
      EXPECT_THROW(CoreAdapterList.Refresh(), EListError);
      EXPECT_EQ(CoreAdapterList.Items(0)->InternalName(), std::string(ADAPTER_NAME_SIZE, 'x'));
      continue;
    }
    Refresh();
    EXPECT_EQ(CoreAdapterList.Count(), c.listed);
    EXPECT_EQ(Table().size(), c.rows);
  }
  Recorder().Edit(nullptr);
  Recorder().Refuse(IOCTL_PF_GET_ADAPTER_LIST);
  TLockGuard<TContainerLock> guard(CoreAdapterList);
  try {
    CoreAdapterList.Refresh();
    ADD_FAILURE() << "no error";
  } catch (const EHardException& e) {
    EXPECT_STREQ(e.what(), "Error enumerating adapters");
  }
  EXPECT_EQ(CoreAdapterList.Count(), 0);
}

// A database that cannot be written for now (the driver's host has come back, say) fails no
// refresh: the list is the driver's, the old table stays and the failure is logged.
TEST_F(Adapters, ADatabaseThatCannotBeWrittenKeepsTheListAndTheOldTable) {
  Exec("INSERT INTO ADAPTER (ID, NAME, DESC) VALUES (1, 'gone', 'old')");
  AddAdapter("A", {2, 0, 0, 0, 0, 0xAA});
  Exec("PRAGMA query_only = 1");
  EXPECT_NO_THROW(Refresh());
  Exec("PRAGMA query_only = 0");
  ASSERT_EQ(CoreAdapterList.Count(), 1);
  EXPECT_EQ(CoreAdapterList.Items(0)->InternalName(), AdapterInternalName("A"));
  EXPECT_EQ(Table(), std::vector<std::string>{"1|gone|old"});
  EXPECT_EQ(TakeLogMessages(Logger),
            std::vector<std::string>{"The adapter list could not be stored: Attempt to write a readonly database: "
                                     "attempt to write a readonly database"});
}

class Bridges : public EngineTest {};

TEST_F(Bridges, BridgesKeepTheirAdapterIDsAndEveryChangeIsPostedOnce) {
  // This thread stands for a packet thread in the registry.
  ASSERT_TRUE(CreateMessageQueue());
  {
    TLockGuard<TContainerLock> guard(CoreThreadInfoList);
    auto item = std::make_unique<TCoreThreadInfoItem>();
    item->ThreadID = GetCurrentThreadId();
    CoreThreadInfoList.SetItem(7, std::move(item));
  }
  auto posted = [] {
    int n = 0;
    TMessage msg;
    while (PeekMessage(msg, true)) n += msg.Message == WM_BRIDGES_CHANGED ? 1 : 100;
    return n;
  };
  const uint32_t id = AddBridge(0xFFFFFFF0, 0x80000001, "big");
  AddBridge(1, 2, "small");
  EXPECT_EQ(posted(), 2);
  EXPECT_EQ(Query("SELECT NAME, SRC_ADAPTER_ID, DST_ADAPTER_ID FROM BRIDGE ORDER BY ID"),
            (std::vector<std::string>{"big|4294967280|2147483649", "small|1|2"}));
  CoreBridgeList.LoadAll();
  EXPECT_EQ(posted(), 4);  // two cleared, two loaded
  ASSERT_EQ(CoreBridgeList.Count(), 2);
  EXPECT_EQ(CoreBridgeList.Items(0)->SrcAdapterID, 0xFFFFFFF0u);
  EXPECT_EQ(CoreBridgeList.Items(0)->DstAdapterID, 0x80000001u);
  CoreBridgeList.LockedDeleteByID(id);
  EXPECT_EQ(posted(), 1);
  CoreBridgeList.LockedDeleteAll();
  EXPECT_EQ(posted(), 1);
  TLockGuard<TContainerLock> guard(CoreThreadInfoList);
  CoreThreadInfoList.Clear();
}

TEST(HWMap, KeysAreTheMacLittleEndianWithTheVersionAboveAndTheFirstAddressWins) {
  EXPECT_EQ(THWMap::MakeKey(std::array<uint8_t, 6>{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}.data(), TAddrType::atIPv4),
            0x0000554433221102ull);
  EXPECT_EQ(THWMap::MakeKey(std::array<uint8_t, 6>{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}.data(), TAddrType::atIPv6),
            0x0001554433221102ull);
  auto address = [](const char* text) {
    sockaddr_storage s{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(s);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(s);
    if (inet_pton(AF_INET, text, &v4.sin_addr) == 1)
      v4.sin_family = AF_INET;
    else if (inet_pton(AF_INET6, text, &v6.sin6_addr) == 1)
      v6.sin6_family = AF_INET6;
    return s;
  };
  sockaddr_storage other{};
  other.ss_family = AF_PACKET;
  // A bound interface and the TAP device that carries its MAC address and its addresses.
  std::vector<TAdapterAddresses> adapters = {
      {"lo", 1, {}, 0, {address("127.0.0.1"), address("::1")}},
      {"eth0", 2, {2, 0x11, 0x22, 0x33, 0x44, 0x55}, 6, {}},
      {"tap0", 3, {2, 0x11, 0x22, 0x33, 0x44, 0x55}, 6,
       {other, address("fe80::11:22ff:fe33:4455"), address("10.0.0.7"), address("10.0.0.8"), address("2001:db8::7")}},
      {"eth1", 4, {2, 0, 0, 0, 0, 9}, 6, {address("192.0.2.9")}},
  };
  THWMap map;
  TLockGuard<TContainerLock> guard(map);
  map.Refresh(adapters);
  EXPECT_EQ(map.Count(), 3);
  const THWAddr mac = HWAddrFromStr("02:11:22:33:44:55");
  EXPECT_EQ(IPAddrToStr(map.Lookup(mac, TAddrType::atIPv4)), "10.0.0.7");
  EXPECT_EQ(IPAddrToStr(map.Lookup(mac, TAddrType::atIPv6)), "fe80::11:22ff:fe33:4455");
  EXPECT_EQ(IPAddrToStr(map.Lookup(HWAddrFromStr("02:00:00:00:00:09"), TAddrType::atIPv4)), "192.0.2.9");
  const TIPAddr none = map.Lookup(HWAddrFromStr("02:00:00:00:00:09"), TAddrType::atIPv6);
  EXPECT_EQ(none.Ver, TAddrType::atIPv4);
  EXPECT_TRUE(IsZeroIPAddr(none));
  EXPECT_TRUE(IsZeroIPAddr(map.Lookup(ZeroHWAddr, TAddrType::atIPv4)));  // loopback is never in
  // The system's own list: loopback has no physical address.
  map.Refresh();
  for (int i = 0; i < map.Count(); ++i) EXPECT_NE(IPAddrToStr(map.Values(i)), "127.0.0.1");
  map.Refresh({});
  EXPECT_EQ(map.Count(), 0);
}

}  // namespace
