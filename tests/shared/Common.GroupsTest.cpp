// Address groups: their entries, the XML form and the search for a contained group.
#include "Common.Groups.h"

#include <gtest/gtest.h>

#include "XMLTestUtil.h"

namespace {

// Builds one entry. The type is set before the text because the form of the text depends on it:
// two addresses for a range, a group ID for atGroup, a host name for atDomainName.
std::unique_ptr<TGroupAddrItem> Entry(TRuleAddrType type, const std::string& text, const std::string& comment) {
  auto item = std::make_unique<TGroupAddrItem>();
  item->AddrType = type;
  item->SetAsString(text);
  item->Comment = comment;
  return item;
}

}  // namespace

TEST(TCommonGroupItem, XMLFormAndRoundTrip) {
  TCommonGroupItem group;
  group.SetID(4);
  group.SetName("Servers");
  group.Cleanup = true;
  group.Items.Add(Entry(TRuleAddrType::atRangeIPv4, "10.0.0.1,10.0.0.9", "rack"));
  group.Items.Add(Entry(TRuleAddrType::atGroup, "2", ""));
  // The flag is set through the list after the entry was added, so the list must hand out the
  // stored entry itself. It appears as 1 in the XML and as "Not " in the text.
  group.Items[1]->Inverted = true;
  group.Items.Add(Entry(TRuleAddrType::atDomainName, "cdn.example.net", "CDN"));
  // The address type is written as its ordinal, here 4, 7 and 8, so reordering the enumeration
  // would change the meaning of stored documents. An empty comment still gets its element.
  const std::string xml =
      "<root><item><id>4</id><name>Servers</name><cleanup>1</cleanup><items>"
      "<item><inverted>0</inverted><addrtype>4</addrtype><asstring>10.0.0.1,10.0.0.9</asstring>"
      "<comment>rack</comment></item>"
      "<item><inverted>1</inverted><addrtype>7</addrtype><asstring>2</asstring><comment/></item>"
      "<item><inverted>0</inverted><addrtype>8</addrtype><asstring>cdn.example.net</asstring>"
      "<comment>CDN</comment></item></items></item></root>";
  EXPECT_EQ(ItemXML(group), xml);

  // Reading fills the group's own list, replacing its entries.
  TCommonGroupItem back;
  // This entry must be gone after loading; if entries were appended, the count below would be 4.
  back.Items.Add(Entry(TRuleAddrType::atSingleIPv4, "1.1.1.1", "old"));
  TGroupAddrList* list = &back.Items;
  TTestReader reader(xml);
  // LoadFromXML reads from the node that is open, so the reader has to stand on the item first.
  reader->OpenNode("item");
  back.LoadFromXML(*reader);
  EXPECT_EQ(&back.Items, list);
  ASSERT_EQ(back.Items.Count(), 3);
  EXPECT_EQ(back.Items[1]->ToString(), "Not Group");
  EXPECT_EQ(ItemXML(back), xml);
}

TEST(TGroupAddrList, IndexOfGroup) {
  TGroupAddrList list;
  list.Add(Entry(TRuleAddrType::atSingleIPv4, "10.0.0.7", ""));
  list.Add(Entry(TRuleAddrType::atGroup, "3", ""));
  list.Add(Entry(TRuleAddrType::atGroup, "5", ""));
  list.Add(Entry(TRuleAddrType::atGroup, "3", ""));
  // Group 3 is listed at positions 1 and 3, and the first one is returned.
  EXPECT_EQ(list.IndexOfGroup(3), 1);
  EXPECT_EQ(list.IndexOfGroup(5), 2);
  EXPECT_EQ(list.IndexOfGroup(9), -1);
  // An address entry holds no group ID even when its group ID field was once set.
  list[1]->AddrType = TRuleAddrType::atSingleIPv4;
  list[1]->SetAsString("10.0.0.8");
  // With entry 1 turned into an address, the search passes over it and finds the second entry for
  // group 3.
  EXPECT_EQ(list.IndexOfGroup(3), 3);
}
