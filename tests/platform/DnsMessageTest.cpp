#include "DnsMessage.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "DnsMessageBuilder.h"

namespace {

TEST(DnsMessage, ReadsRecordsOfEverySectionAndSkipsQuestions) {
  TMsg m(2, 2, 1, 1);
  m.Question("a.b").Question("x.y");
  // Answer 1: CNAME a.b -> c.d, the owner compressed to the first question's name.
  m.U16(0xC00C).Fixed(DNS_TYPE_CNAME, 300, 4).Name("c", 14);  // "c" then a pointer to "b"
  m.A("c.b", 30, {192, 0, 2, 7});
  const size_t ownerAt = m.b.size();
  m.Name("v6.example").Fixed(DNS_TYPE_AAAA, 0x80000000u, 16);
  for (int i = 0; i < 16; ++i) m.U8(static_cast<uint8_t>(0x20 + i));
  m.U16(static_cast<uint16_t>(0xC000 | ownerAt)).Fixed(16, 5, 3).U8(2).U8('h').U8('i');  // TXT
  m.U8(0xEE).U8(0xEE);  // bytes after the last record are ignored

  std::vector<TDnsRecord> r;
  ASSERT_TRUE(m.Read(r));
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].Name, "a.b");
  EXPECT_EQ(r[0].Type, DNS_TYPE_CNAME);
  EXPECT_EQ(r[0].Target, "c.b");
  EXPECT_EQ(r[0].TTL, 300u);
  EXPECT_EQ(r[1].Name, "c.b");
  EXPECT_EQ(std::vector<uint8_t>(r[1].Address, r[1].Address + 4), (std::vector<uint8_t>{192, 0, 2, 7}));
  EXPECT_EQ(r[2].Section, TDnsSection::dsAuthority);
  EXPECT_EQ(r[2].Name, "v6.example");
  EXPECT_EQ(r[2].TTL, 0x80000000u);
  EXPECT_EQ(r[2].Address[15], 0x2F);
  EXPECT_EQ(r[3].Section, TDnsSection::dsAdditional);
  EXPECT_EQ(r[3].Name, "v6.example");
  EXPECT_EQ(r[3].Type, 16);
}

// The vector of an earlier reply is reused: nothing of its records stays behind.
TEST(DnsMessage, RootNameAndEmptyMessage) {
  TMsg cname(0, 2);
  cname.Name("a").Fixed(DNS_TYPE_CNAME, 1, 3).Name("b").A("b", 1, {1, 2, 3, 4});
  std::vector<TDnsRecord> r;
  ASSERT_TRUE(cname.Read(r));
  ASSERT_EQ(r.size(), 2u);
  TMsg m(0, 1);
  m.U8(0).Fixed(41, 0, 0);  // an OPT record: root owner, no data
  ASSERT_TRUE(m.Read(r));
  EXPECT_TRUE(r[0].Target.empty());
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Name, "");

  TMsg empty(0, 0);
  EXPECT_TRUE(empty.Read(r));
  EXPECT_TRUE(r.empty());
  ASSERT_TRUE(cname.Read(r));
  EXPECT_FALSE(TMsg(0, 1).Read(r));
  EXPECT_TRUE(r.empty());
}

// Each message is malformed in one way; none may yield records, and none may be read past
// its end (the sanitizers watch that).
TEST(DnsMessage, MalformedMessagesYieldNothing) {
  struct TCase {
    const char* what;
    TMsg msg;
  };
  std::vector<TCase> cases;
  cases.push_back({"header only, one answer claimed", TMsg(0, 1)});
  {
    TMsg m(0, 1);
    m.U16(0xC00C).Fixed(DNS_TYPE_A, 1, 4).U8(1).U8(2).U8(3).U8(4);  // pointer to itself
    cases.push_back({"pointer loop", m});
  }
  {
    TMsg m(0, 1);
    m.U16(0xC00E).U16(0xC00C).Fixed(DNS_TYPE_A, 1, 4).U32(0);  // two pointers to each other
    cases.push_back({"two-pointer loop", m});
  }
  {
    TMsg m(0, 1);
    m.U16(0xC000 | 0x3FFF).Fixed(DNS_TYPE_A, 1, 4).U32(0);
    cases.push_back({"pointer past the end", m});
  }
  {
    TMsg m(0, 1);
    m.U8(0x40).U8('x').U8(0).Fixed(DNS_TYPE_A, 1, 4).U32(0);
    cases.push_back({"reserved label kind", m});
  }
  {
    TMsg m(0, 1);
    m.U8(20).U8('x');
    cases.push_back({"label past the end", m});
  }
  {
    TMsg m(0, 1);
    std::string longName;
    for (int i = 0; i < 5; ++i) longName += std::string(60, 'a' + i) + ".";
    longName.pop_back();  // 5 labels of 60: 305 bytes on the wire
    m.Name(longName).Fixed(DNS_TYPE_A, 1, 4).U32(0);
    cases.push_back({"name longer than 255 bytes", m});
  }
  {
    TMsg m(0, 1);
    m.A("a", 1, {1, 2, 3, 4, 5});
    cases.push_back({"A record of 5 bytes", m});
  }
  {
    TMsg m(0, 1);
    m.Name("a").Fixed(DNS_TYPE_AAAA, 1, 4).U32(0);
    cases.push_back({"AAAA record of 4 bytes", m});
  }
  {
    TMsg m(0, 1);
    m.Name("a").Fixed(DNS_TYPE_CNAME, 1, 2).Name("target");
    cases.push_back({"CNAME target longer than its data", m});
  }
  {
    TMsg m(0, 1);
    m.Name("a").Fixed(16, 1, 9).U8(1);
    cases.push_back({"data past the end", m});
  }
  {
    TMsg m(0, 1);
    m.Name("a").U16(1).U16(1);
    cases.push_back({"fixed part cut short", m});
  }
  {
    TMsg m(1, 0);
    m.Name("q").U16(1);
    cases.push_back({"question cut short", m});
  }
  {
    TMsg m(0, 2);
    m.A("a", 1, {1, 2, 3, 4});
    cases.push_back({"second record missing", m});
  }
  for (const auto& c : cases) {
    std::vector<TDnsRecord> r;
    // The message alone on the heap, so a read past its end is caught.
    std::vector<uint8_t> exact(c.msg.b);
    EXPECT_FALSE(DnsExtractRecordsFromMessage(exact.data(), exact.size(), r)) << c.what;
    EXPECT_TRUE(r.empty()) << c.what;
  }
  std::vector<TDnsRecord> r;
  EXPECT_FALSE(DnsExtractRecordsFromMessage(nullptr, 0, r));
  const uint8_t shortHeader[11] = {};
  EXPECT_FALSE(DnsExtractRecordsFromMessage(shortHeader, sizeof shortHeader, r));
}

// A name of 127 labels reached through one pointer per label is sound (the most jumps a
// sound name needs); its 255 bytes are the longest a name may have.
TEST(DnsMessage, LongestNameThroughPointers) {
  // The labels lie in the data of a first record, which is skipped; the second record's
  // owner points into them.
  TMsg m(0, 2);
  m.U8(0).Fixed(16, 1, 127 * 4 - 1);
  std::vector<size_t> at;
  // Label i is "x" followed by a pointer to label i-1; the first ends the name.
  at.push_back(m.b.size());
  m.U8(1).U8('x').U8(0);
  for (int i = 1; i < 127; ++i) {
    at.push_back(m.b.size());
    m.U8(1).U8('x').U16(static_cast<uint16_t>(0xC000 | at[i - 1]));
  }
  m.U16(static_cast<uint16_t>(0xC000 | at.back())).Fixed(DNS_TYPE_A, 1, 4).U32(0);
  std::vector<TDnsRecord> r;
  ASSERT_TRUE(m.Read(r));
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].Name.size(), 127u * 2 - 1);

  // One label more makes 257 bytes.
  m.b.resize(m.b.size() - 16);
  const uint16_t grown = 127 * 4 - 1 + 4;  // the first record's data grows by a label
  m.b[21] = static_cast<uint8_t>(grown >> 8);
  m.b[22] = static_cast<uint8_t>(grown);
  at.push_back(m.b.size());
  m.U8(1).U8('x').U16(static_cast<uint16_t>(0xC000 | at[126]));
  m.U16(static_cast<uint16_t>(0xC000 | at.back())).Fixed(DNS_TYPE_A, 1, 4).U32(0);
  EXPECT_FALSE(m.Read(r));
}

}  // namespace
