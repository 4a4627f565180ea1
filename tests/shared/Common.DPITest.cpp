// The inspection-group table and the texts and protocol sets of masks.
#include "Common.DPI.h"

#include <gtest/gtest.h>

// Walks the table once, collecting the masks in all, then checks rows by position, because other
// code may address a group by its index.
TEST(DPIGroups, TableOrderMasksAndProtocols) {
  uint32_t all = 0;
  for (const TDPIGroup& group : DPIGroups) {
    // A mask must be a single bit that no earlier row has used, so the rows together can fill
    // 0xFFF exactly once.
    EXPECT_EQ(__builtin_popcount(group.Mask), 1) << group.Name;
    EXPECT_EQ(all & group.Mask, 0u) << group.Name;
    all |= group.Mask;
  }
  EXPECT_EQ(all, 0xFFFu);
  EXPECT_EQ(DPIGroups[3].Name, "Web");
  // Table order is not bit order: row 3 holds bit 0x10 while row 8 holds the lower bit 0x008.
  EXPECT_EQ(DPIGroups[3].Mask, 0x10u);
  EXPECT_EQ(DPIGroups[8].Mask, 0x008u);
  EXPECT_EQ(DPIGroups[7].Name, "Remote Control");
  // IDs shared by several groups.
  for (int id : {68, 70, 121, 125, 144}) {
    int groups = 0;
    // Contains gives a bool, added as 0 or 1, so groups counts the rows that hold the ID.
    for (const TDPIGroup& group : DPIGroups) groups += group.Protocols.Contains(id);
    EXPECT_EQ(groups, 2) << id;
  }
  EXPECT_TRUE(DPIGroups[10].Protocols.Contains(237));
  EXPECT_FALSE(DPIGroups[10].Protocols.Contains(7));
}

TEST(DPIGroups, MasksNameGroupsInTableOrder) {
  EXPECT_EQ(DPIMaskNames(0x9), "P2P/Mail");
  // 0x18 is 0x10 and 0x08. Web comes first because its row is earlier, although Mail has the lower
  // bit.
  EXPECT_EQ(DPIMaskNames(0x18), "Web/Mail");
  EXPECT_EQ(DPIMaskNames(0xFFF),
            "P2P/VoIP/IM/Web/Streaming/Gaming/Tunnel/Remote Control/Mail/File transfer/Net Management/Database");
  // 0x1000 lies just above the twelve group bits, so it names nothing and raises no error.
  EXPECT_EQ(DPIMaskNames(0x1000), "");
  EXPECT_EQ(DPIMaskNames(0), "");

  // 0x10 covers the Web row only.
  const TDPIProtocolSet web = DPIMaskProtocols(0x10);
  EXPECT_EQ(web, DPIGroups[3].Protocols);
  // The loop runs past 247, so both sets must also agree on IDs that they cannot hold.
  for (int id = 0; id <= 255; ++id) EXPECT_EQ(web.Contains(id), DPIGroups[3].Protocols.Contains(id)) << id;
  EXPECT_TRUE(DPIMaskProtocols(0x1000).Empty());
  TDPIProtocolSet both = DPIMaskProtocols(0x9);
  EXPECT_TRUE(both.Contains(24));  // P2P
  EXPECT_TRUE(both.Contains(122));  // Mail
  EXPECT_FALSE(both.Contains(72));
}

TEST(TDPIProtocolSet, OnlyIDsUpTo247) {
  // The constructor drops 248, -1 and 1000 silently. 63 and 64 lie on either side of a 64-bit
  // boundary.
  TDPIProtocolSet set{0, 63, 64, 247, 248, -1, 1000};
  EXPECT_TRUE(set.Contains(0));
  EXPECT_TRUE(set.Contains(63));
  EXPECT_TRUE(set.Contains(64));
  EXPECT_TRUE(set.Contains(247));
  EXPECT_FALSE(set.Contains(248));
  EXPECT_FALSE(set.Contains(-1));
  EXPECT_FALSE(set.Contains(255));
  set.Exclude(64);
  EXPECT_FALSE(set.Contains(64));
  set.Clear();
  EXPECT_TRUE(set.Empty());
}
