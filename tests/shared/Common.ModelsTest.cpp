// The models of the smaller items and status rows: their XML forms and accessors.
#include <gtest/gtest.h>

#include <cmath>

#include "Common.Adapters.h"
#include "Common.Bridges.h"
#include "Common.Logger.h"
#include "Common.Mappings.h"
#include "Common.Notifications.h"
#include "Common.Usage.h"
#include "Common.WebFiles.h"
#include "XMLTestUtil.h"

TEST(TCommonLogItem, NewEntryAndItsXML) {
  // Taken before the item is built, as the constructor stamps the item with the current time and
  // the stamp may not be earlier.
  const TDateTime before = Now();
  TCommonLogItem item("Disk full", TLogItemSeverity::isCritical);
  EXPECT_EQ(item.ID(), 0u);
  EXPECT_GE(item.TimeStamp.Value, before.Value);
  // TDateTime counts days, so this allows one second between the two clock readings.
  EXPECT_LE(item.TimeStamp.Value - before.Value, 1.0 / SecsPerDay);
  // A fixed time makes the XML predictable. Its milliseconds are zero because the text form stops
  // at seconds; any fraction would be lost and the comparison after reading back would fail.
  item.TimeStamp = EncodeDateTime(2024, 3, 9, 14, 5, 6, 0);
  const std::string xml = ItemXML(item);
  EXPECT_EQ(xml,
            "<root><item><id>0</id><msg>Disk full</msg><timestamp>2024-03-09T14:05:06</timestamp>"
            "<severity>3</severity></item></root>");
  auto back = ReadBack<TCommonLogItem>(xml);
  EXPECT_EQ(back->Severity, TLogItemSeverity::isCritical);
  EXPECT_EQ(back->TimeStamp, item.TimeStamp);
}

TEST(TCommonAdapterItem, HardwareAddressText) {
  TCommonAdapterItem item;
  // Dashes and colons are both accepted as separators, and letter case does not matter. The text
  // given back has capitals and no separators.
  item.SetHWString("00-1A-2B-3C-4D-5E");
  EXPECT_EQ(item.GetHWString(), "001A2B3C4D5E");
  TCommonAdapterItem other;
  other.SetHWString("00:1a:2b:3c:4d:5e");
  EXPECT_TRUE(HWAddrEquals(item.HWAddr, other.HWAddr));
  // A rejected text is no error.
  other.SetHWString("00:1a:2b");
  // Three bytes are too few, so the address becomes all zeros instead of keeping the one set
  // before.
  EXPECT_EQ(other.GetHWString(), "000000000000");

  // The ID and the handle below both have their top bit set. Written as signed numbers they would
  // come out negative, so the expected XML pins the unsigned form.
  item.SetID(0xDEADBEEF);
  item.SetName("eth0");
  item.MTU = 1500;
  item.Medium = 0;
  item.Handle = 0xFFFF800012345678ull;
  const std::string xml = ItemXML(item);
  EXPECT_EQ(xml,
            "<root><item><id>3735928559</id><name>eth0</name><mtu>1500</mtu><medium>0</medium>"
            "<handle>18446603336526616184</handle><hwstring>001A2B3C4D5E</hwstring></item></root>");
  auto back = ReadBack<TCommonAdapterItem>(xml);
  EXPECT_EQ(back->Handle, item.Handle);
  EXPECT_TRUE(HWAddrEquals(back->HWAddr, item.HWAddr));
}

TEST(TCommonItems, ElementOrder) {
  // The inherited ID and name come first, followed by the item's own properties.
  TCommonBridgeItem bridge;
  bridge.SetID(3);
  bridge.SetName("LAN");
  bridge.SrcAdapterID = 12;
  bridge.DstAdapterID = 34;
  EXPECT_EQ(ItemXML(bridge),
            "<root><item><id>3</id><name>LAN</name><srcadapterid>12</srcadapterid>"
            "<dstadapterid>34</dstadapterid></item></root>");

  TCommonNotificationItem notice;
  notice.NotificationType = TNotificationType::ntBoostAdded;
  notice.Subject = "Boost";
  // The placeholder is stored as plain text. The CR LF pair must survive as well, although XML
  // parsers commonly reduce it to a single LF.
  notice.BodyText = "Rule {RULE_NAME}\r\ngot more";
  const std::string xml = ItemXML(notice);
  EXPECT_EQ(xml,
            "<root><item><id>0</id><name/><notificationtype>3</notificationtype><subject>Boost</subject>"
            "<bodytext>Rule {RULE_NAME}\r\ngot more</bodytext></item></root>");
  EXPECT_EQ(ReadBack<TCommonNotificationItem>(xml)->BodyText, notice.BodyText);

  TCommonMappingItem mapping;
  mapping.MappingType = TMappingType::mtRedirectURL;
  // The ampersand has to be escaped in the document and restored on reading, otherwise the address
  // would break the XML or change.
  mapping.SetRedirectURL("http://portal/?a=1&b=2");
  const std::string mxml = ItemXML(mapping);
  EXPECT_EQ(mxml,
            "<root><item><id>0</id><name/><mappingtype>1</mappingtype><localport>0</localport>"
            "<redirecturl>http://portal/?a=1&amp;b=2</redirecturl></item></root>");
  EXPECT_EQ(ReadBack<TCommonMappingItem>(mxml)->GetRedirectURL(), "http://portal/?a=1&b=2");
}

TEST(TCommonUsage, RowsAndTotals) {
  TCommonUsageUngroupedItem row;
  row.RecvBytes = 5;
  row.SendBytes = 7;
  row.StreamID = 42;
  row.Day = EncodeDate(2025, 1, 31);
  // Usage rows carry no ID or name element; they begin with the byte counts.
  EXPECT_EQ(ItemXML(row),
            "<root><item><recvbytes>5</recvbytes><sendbytes>7</sendbytes><streamid>42</streamid>"
            "<day>2025-01-31</day></item></root>");
  EXPECT_EQ(row.GetTotalBytes(), 12u);
  row.RecvBytes = UINT64_MAX;
  // The sum wraps modulo 2^64: UINT64_MAX + 7 gives 6. It is not held at the maximum.
  EXPECT_EQ(row.GetTotalBytes(), 6u);

  TCommonUsageGroupedItem grouped;
  // A grouped row covers a day without a stream, so streamid is absent from its XML.
  grouped.Day = EncodeDate(2025, 2, 1);
  EXPECT_EQ(ItemXML(grouped),
            "<root><item><recvbytes>0</recvbytes><sendbytes>0</sendbytes><day>2025-02-01</day></item></root>");
}

TEST(TCommonWebFileItem, EmptyAndBinaryContent) {
  TCommonWebFileItem file;
  file.SetName("logo.png");
  EXPECT_EQ(ItemXML(file), "<root><item><id>0</id><name>logo.png</name><bytes/></item></root>");
  // An empty element reads back as no bytes, not as an error.
  EXPECT_TRUE(ReadBack<TCommonWebFileItem>(ItemXML(file))->Bytes.empty());
  // A zero byte cannot stand in XML and '<' would open a tag, so the content only survives if it
  // is encoded.
  file.Bytes = {0, 0xFF, 0x10, '<'};
  EXPECT_EQ(ReadBack<TCommonWebFileItem>(ItemXML(file))->Bytes, file.Bytes);
}
