// The rule model: the text forms of its value objects, their display texts, and the XML forms
// of a rule, a stream and a live-usage row.
#include "Common.Rule.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <functional>

#include "SharedTestUtils.h"
#include "StrConv.h"
#include "XMLTestUtil.h"

namespace {

// Joins the class name and the message, so one string comparison checks both. A call that throws
// nothing gives "(no exception)", which matches no expected error, so a missing throw fails the
// test too.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return std::string(e.ClassName()) + ": " + e.Message();
  }
  return "(no exception)";
}

// The type is set before the text on purpose: a port of the initial type ignores texts, and
// setting the type afterwards would empty the ports again.
std::unique_ptr<TRulePort> SpecificPorts(const std::string& text) {
  auto port = std::make_unique<TRulePort>();
  port->SetPortType(TRulePortType::ptSpecific);
  port->SetAsString(text);
  return port;
}

}  // namespace

// The ports behave as a set. Spaces around an element are dropped, order and duplicates vanish,
// and neighbours join into a range: "443, 80 ,81,82" becomes 80-82 and 443, and two adjacent ports
// are enough ("80,81" gives "80-81"). The written and the displayed text differ only in the space
// after the comma.
TEST(TRulePort, TextsReadWrittenAndDisplayed) {
  struct {
    const char* text;
    const char* written;
    const char* displayed;
  } cases[] = {
      {"443, 80 ,81,82", "80-82,443", "80-82, 443"},
      {"80,443,1000,1001,1002,1003", "80,443,1000-1003", "80, 443, 1000-1003"},
      {"80,81", "80-81", "80-81"},
      {"5-5", "5", "5"},
      {"0,65535", "0,65535", "0, 65535"},
      {"10-20,15-25,80,80", "10-25,80", "10-25, 80"},
      {"0-65535", "0-65535", "0-65535"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    const auto port = SpecificPorts(c.text);
    EXPECT_EQ(port->GetAsString(), c.written) << c.text;
    EXPECT_EQ(port->ToString(), c.displayed) << c.text;
  }
  // Both ends of a range belong to it, so the full range holds 65535 + 1 ports, one more than a
  // 16-bit count could hold.
  EXPECT_EQ(SpecificPorts("0-65535")->Ports().Count(), 65536u);
  const auto port = SpecificPorts("443,80-82");
  EXPECT_TRUE(port->Ports().Contains(81));
  EXPECT_FALSE(port->Ports().Contains(83));
}

// SetAsString adds to the ports already there, while SetPortType empties them, even when the type
// stays the same. Code that wants to replace the ports therefore has to set the type first.
TEST(TRulePort, ReadingAddsAndTypeClears) {
  TRulePort port;
  port.SetPortType(TRulePortType::ptSpecific);
  port.SetAsString("80");
  port.SetAsString("22");
  EXPECT_EQ(port.GetAsString(), "22,80");
  port.SetPortType(TRulePortType::ptSpecific);
  EXPECT_EQ(port.GetAsString(), "");

  // With any port every text is ignored.
  TRulePort any;
  any.SetAsString("80,90");
  EXPECT_EQ(any.GetAsString(), "");
  EXPECT_EQ(any.Ports().Count(), 0u);
  EXPECT_EQ(any.ToString(), "Any");
  any.Inverted = true;
  EXPECT_EQ(any.ToString(), "Not Any");
  port.Inverted = true;
  // The second SetPortType emptied the ports, so only 1-3 is left to display; 22 and 80 do not
  // come back.
  port.SetAsString("1-3");
  EXPECT_EQ(port.ToString(), "Not 1-3");
}

// The elements are stored one after another from the left, with no rollback. In "22,10-5,30" the
// 22 stays, 10-5 throws and 30 is not reached.
TEST(TRulePort, ErrorsKeepThePortsBefore) {
  // An element is split at its dash before the numbers are read, so "-5" fails on the empty text
  // before the dash and "80 - 90" on "80 " with its space. The 0 to 65535 check comes before the
  // order check: "70000-5" is reported as out of range, not as a reversed range. "$FFFFFFFF" reads
  // as a 32-bit hexadecimal number, becomes -1 and fails only at the range check.
  struct {
    const char* text;
    const char* error;
    const char* kept;
  } cases[] = {
      {"22,10-5,30", "ESoftException: in ranges from must be less than to", "22"},
      {"22,70000", "ESoftException: 70000 is out of range", "22"},
      {"70000-5", "ESoftException: 70000 is out of range", ""},
      {"5-70000", "ESoftException: 70000 is out of range", ""},
      {"22,-5", "EConvertError: '' is not a valid integer value", "22"},
      {"22,http", "EConvertError: 'http' is not a valid integer value", "22"},
      {"1-3,80 - 90", "EConvertError: '80 ' is not a valid integer value", "1-3"},
      {"1,,2", "EConvertError: '' is not a valid integer value", "1"},
      {"$FFFFFFFF", "ESoftException: -1 is out of range", ""},
  };
  for (const auto& c : cases) {
    // Each case gets a new port, because reading adds and ports of an earlier case would otherwise
    // show up in the kept text.
    TRulePort port;
    port.SetPortType(TRulePortType::ptSpecific);
    EXPECT_EQ(ErrorOf([&] { port.SetAsString(c.text); }), c.error) << c.text;
    EXPECT_EQ(port.GetAsString(), c.kept) << c.text;
  }
}

// A rate is a pair of numbers in which 0, -1 and -2 stand for unlimited, blocked and suspended.
// The three words are read in any letter case and written in one fixed form. A single number fills
// both directions, and equal directions are written as one number again.
TEST(TRuleRateValue, Texts) {
  TRuleRateValue rate;
  EXPECT_EQ(rate.GetAsString(), "Unlimited");
  EXPECT_TRUE(rate.IsUnlimited());
  struct {
    const char* text;
    int32_t in, out;
    const char* written;
  } cases[] = {
      {"blocked", -1, -1, "Blocked"},     {"SUSPENDED", -2, -2, "Suspended"}, {"unLimited", 0, 0, "Unlimited"},
      {"1000", 1000, 1000, "1000"},       {"1000:500", 1000, 500, "1000:500"},
  };
  // The same object is read again for each case, so a text has to overwrite both In and Out: after
  // "1000" the Out of the suspended case must be gone.
  for (const auto& c : cases) {
    rate.SetAsString(c.text);
    EXPECT_EQ(rate.In(), c.in) << c.text;
    EXPECT_EQ(rate.Out(), c.out) << c.text;
    EXPECT_EQ(rate.GetAsString(), c.written) << c.text;
  }
  // Only In is tested.
  rate.SetIn(0);
  // The two directions differ here, yet no "0:500" is written, because an In of 0 already decides
  // the text.
  rate.SetOut(500);
  EXPECT_EQ(rate.GetAsString(), "Unlimited");
  rate.SetIn(-1);
  EXPECT_TRUE(rate.IsBlocked());
  rate.SetIn(-2);
  EXPECT_TRUE(rate.IsSuspended());

  // Unlimited is stored as 0 but can be read only from its word; the digit is refused. The text is
  // not trimmed either, so " blocked" matches no word and ends up in the number conversion.
  EXPECT_EQ(ErrorOf([&] { rate.SetAsString("0"); }), "ESoftException: Value(s) must be greater than zero");
  EXPECT_EQ(ErrorOf([&] { rate.SetAsString(" blocked"); }), "EConvertError: ' blocked' is not a valid integer value");
}

// AddrType decides how a text is read, written and displayed. Any and local host ignore the text
// and write an empty one. A hardware address accepts dashes, is written as bare upper-case digits
// and is displayed with colons. A group without a name callback displays just "Group".
TEST(TRuleAddr, TextsByType) {
  struct {
    TRuleAddrType type;
    const char* text;
    const char* written;
    const char* displayed;
  } cases[] = {
      {TRuleAddrType::atAny, "10.0.0.1", "", "Any"},
      {TRuleAddrType::atLocalHost, "x", "", "local host"},
      {TRuleAddrType::atSingleIPv4, "192.168.1.7", "192.168.1.7", "192.168.1.7"},
      {TRuleAddrType::atSingleIPv6, "fe80::1", "fe80::1", "fe80::1"},
      // The family is not compared with the type.
      {TRuleAddrType::atSingleIPv4, "2001:db8::5", "2001:db8::5", "2001:db8::5"},
      {TRuleAddrType::atRangeIPv4, " 10.0.0.1 , 10.0.0.99 ", "10.0.0.1,10.0.0.99", "10.0.0.1 - 10.0.0.99"},
      {TRuleAddrType::atRangeIPv6, "2001:db8::1,2001:db8::ff", "2001:db8::1,2001:db8::ff",
       "2001:db8::1 - 2001:db8::ff"},
      // Other than two elements: an all-zero range, no error.
      {TRuleAddrType::atRangeIPv4, "10.0.0.1", "0.0.0.0,0.0.0.0", "0.0.0.0 - 0.0.0.0"},
      {TRuleAddrType::atRangeIPv4, "10.0.0.1,10.0.0.2,10.0.0.3", "0.0.0.0,0.0.0.0", "0.0.0.0 - 0.0.0.0"},
      {TRuleAddrType::atSingleHW, "00-1a-2b-3c-4d-5e", "001A2B3C4D5E", "00:1A:2B:3C:4D:5E"},
      {TRuleAddrType::atGroup, "12", "12", "Group"},
      {TRuleAddrType::atGroup, "4294967295", "4294967295", "Group"},
      {TRuleAddrType::atDomainName, "www.example.com", "www.example.com", "www.example.com"},
  };
  for (const auto& c : cases) {
    TRuleAddr addr;
    // The type has to be set before the text, since it selects how the text is parsed.
    addr.AddrType = c.type;
    addr.SetAsString(c.text);
    EXPECT_EQ(addr.GetAsString(), c.written) << c.text;
    EXPECT_EQ(addr.ToString(), c.displayed) << c.text;
    // Inversion puts "Not " before the display text of every type in the table, including Any.
    addr.Inverted = true;
    EXPECT_EQ(addr.ToString(), std::string("Not ") + c.displayed) << c.text;
  }
}

TEST(TRuleAddr, ReadingClearsAddressesOnlyAndErrors) {
  TRuleAddr addr;
  addr.AddrType = TRuleAddrType::atGroup;
  addr.SetAsString("7");
  // The callback turns the group ID into a name when the address is displayed; the ID itself is
  // still 7 and is checked again below.
  addr.SetOnGetGroupName([](uint32_t id) { return "Group #" + std::to_string(id); });
  EXPECT_EQ(addr.ToString(), "Group #7");
  addr.AddrType = TRuleAddrType::atDomainName;
  addr.SetAsString("a.b");
  addr.AddrType = TRuleAddrType::atSingleIPv4;
  addr.SetAsString("10.1.2.3");
  // The group ID and the domain name keep their values; the IP addresses are cleared.
  EXPECT_EQ(addr.GetGroupID(), 7u);
  EXPECT_EQ(addr.GetDomainName().GetAsString(), "a.b");
  // Reading a hardware address clears the IP address, and reading an IP address clears the
  // hardware address, so an address of the previous kind does not linger after a change of type.
  addr.AddrType = TRuleAddrType::atSingleHW;
  addr.SetAsString("001122334455");
  EXPECT_TRUE(IsZeroIPAddr(addr.GetIPAddr()));
  addr.AddrType = TRuleAddrType::atSingleIPv4;
  addr.SetAsString("10.1.2.3");
  EXPECT_TRUE(HWAddrEquals(addr.GetHWAddr(), ZeroHWAddr));

  addr.AddrType = TRuleAddrType::atRangeIPv4;
  EXPECT_EQ(ErrorOf([&] { addr.SetAsString("10.0.0.1,host"); }),
            "EConvertError: Unrecoginised IP address format (host)");
  // The first address, read before the failing one, stays.
  EXPECT_EQ(IPAddrToStr(addr.GetStartAddr()), "10.0.0.1");
  // The addresses are cleared before the text is parsed, so the end address is zero here and not a
  // leftover of an earlier read.
  EXPECT_TRUE(IsZeroIPAddr(addr.GetEndAddr()));
  addr.AddrType = TRuleAddrType::atSingleIPv4;
  // An empty text is an error for a single address, while for a port it simply means no ports.
  EXPECT_EQ(ErrorOf([&] { addr.SetAsString(""); }), "EConvertError: Unrecoginised IP address format ()");
  addr.AddrType = TRuleAddrType::atGroup;
  EXPECT_EQ(ErrorOf([&] { addr.SetAsString("g1"); }), "EConvertError: 'g1' is not a valid integer value");
  // A failed conversion leaves the group ID as it was: still the 7 read at the start of the test.
  EXPECT_EQ(addr.GetGroupID(), 7u);
}

// A group ID reads as the identifier lists read IDs: every 32-bit ID and its signed form;
// anything beyond is refused, never cut to 32 bits, and the ID read before stays.
TEST(TRuleAddr, GroupIDsOutsideThe32BitRangeAreRefused) {
  // A signed text maps to the ID with the same 32 bits: -1 is 4294967295 and -2147483648 is
  // 2147483648. The refused texts lie just outside: 4294967296 would become 0 if cut to 32 bits,
  // and -2147483649 is one below the lowest signed value. No accepted case reads 0, so 0 can mark
  // the refused ones.
  struct {
    const char* text;
    uint32_t read;  // 0: the conversion error
  } cases[] = {
      {"4294967295", 4294967295u}, {"-1", 4294967295u},     {"-2147483648", 2147483648u},
      {"4294967296", 0},           {"99999999999", 0},      {"-2147483649", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TRuleAddr addr;
    addr.AddrType = TRuleAddrType::atGroup;
    // A known ID is read first, so that a refused text has something to leave untouched.
    addr.SetAsString("7");
    if (c.read != 0) {
      addr.SetAsString(c.text);
      EXPECT_EQ(addr.GetGroupID(), c.read);
    } else {
      EXPECT_EQ(MessageOf<EConvertError>([&] { addr.SetAsString(c.text); }),
                "'" + std::string(c.text) + "' is not a valid integer value");
      EXPECT_EQ(addr.GetGroupID(), 7u);
    }
  }
}

// There are 30 samples and the newest is at index 29. The text leaves out the leading zeros, and a
// shorter text is aligned to the newest end, so three elements fill the indexes 27 to 29.
TEST(TCommonRealTimeSamples, TextForm) {
  TCommonRealTimeSamples samples;
  EXPECT_EQ(samples.GetAsString(), "");
  samples.Samples()[27] = 5;
  samples.Samples()[29] = 7;
  EXPECT_EQ(samples.GetAsString(), "5,0,7");
  // A value at index 0 leaves no leading zeros to drop, so all 30 elements are written. Negative
  // values count as values too.
  samples.Samples()[0] = -1;
  EXPECT_EQ(samples.GetAsString(), "-1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,5,0,7");

  // Reading replaces all samples: the -1 at index 0 and everything before the three given elements
  // becomes zero.
  samples.SetAsString("5,0,7");
  TCommonRealTimeSamples::TSamples expected{};
  expected[27] = 5;
  expected[29] = 7;
  EXPECT_EQ(samples.Samples(), expected);
  // The average divides by all 30 samples, not by those in use, and cuts the fraction: 12 / 30 is
  // 0.
  EXPECT_EQ(samples.GetAverage(), 0);

  // More than 30 elements: the newest 30 count, nothing is written beyond the samples.
  std::string text;
  // The text holds 1 to 35. The first five elements are dropped, which leaves 6 at index 0 and 35
  // at index 29.
  for (int i = 1; i <= 35; ++i) text += (i > 1 ? "," : "") + std::to_string(i);
  samples.SetAsString(text);
  EXPECT_EQ(samples.Samples()[0], 6);
  EXPECT_EQ(samples.Samples()[29], 35);
  // The sum of 6 to 35 is 41 * 30 / 2 = 615, and 615 / 30 is cut to 20.
  EXPECT_EQ(samples.GetAverage(), (6 + 35) * 30 / 2 / 30);
  samples.SetAsString("");
  EXPECT_EQ(samples.Samples(), TCommonRealTimeSamples::TSamples{});

  // The samples are cleared first and then stored one by one. The 1 lands at index 27, "x" fails
  // at 28, and 28 and 29 stay zero.
  EXPECT_EQ(ErrorOf([&] { samples.SetAsString("1,x,3"); }), "EConvertError: 'x' is not a valid integer value");
  EXPECT_EQ(samples.GetAsString(), "1,0,0");  // index 27, read before the failure

  // The average takes the sum as an unsigned number.
  samples.Clear();
  // As an unsigned number the sum is 2^64 - 30, so the average is a large positive number and not
  // -1.
  samples.Samples()[0] = -30;
  EXPECT_EQ(samples.GetAverage(), static_cast<int64_t>((uint64_t(0) - 30) / 30));
}

TEST(TRuleDisplayTexts, ThrottlesAndExtraMatches) {
  TWideThrottle throttle;
  EXPECT_FALSE(throttle.IsEnabled());
  EXPECT_EQ(throttle.ToString(), "");
  // The mask has the bits 0 and 3 set. Each set bit adds one name to the text, joined by a slash.
  throttle.DPIMask = 0x9;
  throttle.Reduction = 30;
  throttle.Duration = 120;
  EXPECT_TRUE(throttle.IsEnabled());
  EXPECT_EQ(throttle.ToString(), "P2P/Mail throttle to 30% for 120s");
  // The bits 3 and 4. Mail, the lower bit and the one shared with the mask above, is still named
  // last.
  throttle.DPIMask = 0x18;  // table order, not bit order
  EXPECT_EQ(throttle.ToString(), "Web/Mail throttle to 30% for 120s");

  TRuleHWAddrMatch mac;
  // The value is kept in its bare form whatever separators were given. Until Kind is enabled the
  // display text stays empty, even though a value is set.
  mac.SetValue("00:1a:2b:3c:4d:5e");
  EXPECT_EQ(mac.GetValue(), "001A2B3C4D5E");
  EXPECT_EQ(mac.ToString(), "");
  mac.Kind = TRuleHWAddrMatchKind::mkEnabled;
  EXPECT_EQ(mac.ToString(), "MAC = 001A2B3C4D5E");
  EXPECT_TRUE(mac.Matches(HWAddrFromStr("001A2B3C4D5E")));
  EXPECT_FALSE(mac.Matches(ZeroHWAddr));

  TRuleIPHeadMatch head;
  head.Value = 46;
  const std::pair<TRuleIPHeadMatchKind, const char*> kinds[] = {
      {TRuleIPHeadMatchKind::mkNoIPHead, ""},
      {TRuleIPHeadMatchKind::mkDiffServ, "ToS/DSCP = 46"},
      {TRuleIPHeadMatchKind::mkHopLimit, "TTL/HopLimit = 46"},
      {TRuleIPHeadMatchKind::mkProtocol, "Proto/NextHeader = 46"},
  };
  // Kind selects only the label; the value stays 46 throughout and is written in decimal.
  for (const auto& [kind, text] : kinds) {
    head.Kind = kind;
    EXPECT_EQ(head.ToString(), text);
  }
  EXPECT_TRUE(head.Matches(46));
  EXPECT_FALSE(head.Matches(47));
}

// A new rule is neutral: unlimited rate, addresses and ports that match anything, and today as the
// validity date.
TEST(TCommonRuleItem, NewRule) {
  const TDate today = Date();
  TCommonRuleItem rule;
  EXPECT_EQ(rule.ValidityDate, TDateTime(today));
  EXPECT_EQ(rule.RateValue.GetAsString(), "Unlimited");
  EXPECT_EQ(rule.SrcAddr.ToString(), "Any");
  EXPECT_EQ(rule.DstAddr.ToString(), "Any");
  EXPECT_EQ(rule.SrcPort.ToString(), "Any");
  EXPECT_EQ(rule.DstPort.ToString(), "Any");
  EXPECT_EQ(rule.MappingPort.ToString(), "Any");
  // These are the properties that go into the XML form, and RuleXML below has one element for
  // each. A new property changes this count and the XML text together.
  EXPECT_EQ(TCommonRuleItem::ClassProperties().Count(), 33u);
}

namespace {

// Every property of a rule set to a value other than its initial one.
void FillRule(TCommonRuleItem& rule) {
  // The address and port types are set before their texts, as the texts depend on them. Scheduled,
  // SrcPort and SizePenalty are left alone, so the XML form shows initial values as well.
  rule.SetID(5);
  rule.SetName("Office");
  rule.Enabled = true;
  rule.Mapped = true;
  rule.Direction = TRuleDirection::rdOut;
  rule.Protocol = TRuleProtocol::rpIPv4TCP;
  rule.RateType = TRuleRateType::rtQuota;
  rule.Combined = true;
  // Larger than 2147483647, so the ID must be written and read as an unsigned number.
  rule.AdapterID = 3735928559u;
  rule.SrcAddr.Inverted = true;
  rule.SrcAddr.AddrType = TRuleAddrType::atRangeIPv4;
  rule.SrcAddr.SetAsString("10.0.0.1,10.0.0.99");
  rule.DstAddr.AddrType = TRuleAddrType::atDomainName;
  rule.DstAddr.SetAsString("example.com");
  rule.DstPort.SetPortType(TRulePortType::ptSpecific);
  rule.DstPort.SetAsString("80,443,1000-1003");
  rule.QuotaID = 4;
  rule.ScheduleID = 7;
  rule.MappingID = 2;
  rule.MappingPort.SetPortType(TRulePortType::ptSpecific);
  rule.MappingPort.SetAsString("8080");
  rule.RateValue.SetAsString("1000:500");
  rule.Tracking = TRuleTracking::rtSrcIPAddr;
  rule.HWAddrMatch.Kind = TRuleHWAddrMatchKind::mkEnabled;
  rule.HWAddrMatch.SetValue("001A2B3C4D5E");
  rule.IPHeadMatch.Kind = TRuleIPHeadMatchKind::mkDiffServ;
  rule.IPHeadMatch.Value = 46;
  rule.DPIMask = 9;
  rule.TimePenalty.Enabled = true;
  rule.TimePenalty.Threshold = 60;
  rule.TimePenalty.Reduction = 50;
  // Only the threshold is set while Enabled stays false, so the XML shows that the fields of a
  // penalty are written independently of each other.
  rule.ConnPenalty.Threshold = 100;
  rule.WideThrottle.DPIMask = 0x10;
  rule.WideThrottle.Reduction = 30;
  rule.WideThrottle.Duration = 120;
  rule.FloodPenalty = true;
  // The characters <, & and > have to be escaped in the XML form and restored on reading.
  rule.UserPassword = "pw<&>";
  rule.UserEmail = "user@example.com";
  rule.Notifications.SetAsString("3,7");
  rule.ValidityType = TRuleValidityType::vtBefore;
  rule.ValidityDate = EncodeDate(2025, 3, 1);
}

// Flags are written as 0 or 1, enumerations and masks as decimal numbers (0x10 is 16), and empty
// texts as an empty element. The order of the elements matters on reading: addrtype and porttype
// stand before asstring, because the type decides how the text is read and setting a port type
// empties the ports.
const char* const RuleXML =
    "<root><item><id>5</id><name>Office</name><enabled>1</enabled><scheduled>0</scheduled><mapped>1</mapped>"
    "<direction>2</direction><protocol>2</protocol><ratetype>1</ratetype><combined>1</combined>"
    "<adapterid>3735928559</adapterid>"
    "<srcaddr><inverted>1</inverted><addrtype>4</addrtype><asstring>10.0.0.1,10.0.0.99</asstring></srcaddr>"
    "<dstaddr><inverted>0</inverted><addrtype>8</addrtype><asstring>example.com</asstring></dstaddr>"
    "<srcport><inverted>0</inverted><porttype>0</porttype><asstring/></srcport>"
    "<dstport><inverted>0</inverted><porttype>1</porttype><asstring>80,443,1000-1003</asstring></dstport>"
    "<quotaid>4</quotaid><scheduleid>7</scheduleid><mappingid>2</mappingid>"
    "<mappingport><inverted>0</inverted><porttype>1</porttype><asstring>8080</asstring></mappingport>"
    "<ratevalue><asstring>1000:500</asstring></ratevalue><tracking>1</tracking>"
    "<hwaddrmatch><kind>1</kind><value>001A2B3C4D5E</value></hwaddrmatch>"
    "<ipheadmatch><kind>1</kind><value>46</value></ipheadmatch><dpimask>9</dpimask>"
    "<timepenalty><enabled>1</enabled><threshold>60</threshold><reduction>50</reduction></timepenalty>"
    "<sizepenalty><enabled>0</enabled><threshold>0</threshold><reduction>0</reduction></sizepenalty>"
    "<connpenalty><enabled>0</enabled><threshold>100</threshold><reduction>0</reduction></connpenalty>"
    "<widethrottle><dpimask>16</dpimask><reduction>30</reduction><duration>120</duration></widethrottle>"
    "<floodpenalty>1</floodpenalty><userpassword>pw&lt;&amp;&gt;</userpassword>"
    "<useremail>user@example.com</useremail><notifications><asstring>3,7</asstring></notifications>"
    "<validitytype>1</validitytype><validitydate>2025-03-01T00:00:00</validitydate></item></root>";

}  // namespace

// The filled rule must give exactly RuleXML, and an object read from RuleXML must give it again.
// The second half catches a property that is written but not read.
TEST(TCommonRuleItem, XMLFormAndRoundTrip) {
  TCommonRuleItem rule;
  FillRule(rule);
  EXPECT_EQ(ItemXML(rule), RuleXML);
  auto back = ReadBack<TCommonRuleItem>(RuleXML);
  EXPECT_EQ(ItemXML(*back), RuleXML);
  // 1002 appears in the XML only inside the range 1000-1003, so this shows that the range was read
  // as ports and not kept as text.
  EXPECT_TRUE(back->DstPort.Ports().Contains(1002));
  EXPECT_EQ(back->DstAddr.GetDomainName().Count(), 2u);

  // Reading a rule over another replaces its ports: the port type, read first, empties them.
  TCommonRuleItem other;
  other.DstPort.SetPortType(TRulePortType::ptSpecific);
  other.DstPort.SetAsString("22");
  TTestReader reader(RuleXML);
  // LoadFromXML reads the elements of the node that is open, so the item node has to be opened
  // first.
  reader->OpenNode("item");
  other.LoadFromXML(*reader);
  // If the 22 had survived, the text would start with it, since reading a port text adds to the
  // ports.
  EXPECT_EQ(other.DstPort.GetAsString(), "80,443,1000-1003");
}

TEST(TCommonRuleItem, AssignCopiesSubObjects) {
  TCommonRuleItem rule, copy;
  FillRule(rule);
  // The target starts with a port of its own, which shows that Assign replaces the ports and does
  // not merge them.
  copy.DstPort.SetPortType(TRulePortType::ptSpecific);
  copy.DstPort.SetAsString("22");
  copy.Assign(rule);
  EXPECT_EQ(ItemXML(copy), RuleXML);
  // Changes to the source after copying must not reach the copy, so the sub-objects may not be
  // shared between the two rules.
  rule.DstPort.SetAsString("9");
  rule.RateValue.SetAsString("blocked");
  EXPECT_EQ(copy.DstPort.GetAsString(), "80,443,1000-1003");
  EXPECT_EQ(copy.RateValue.GetAsString(), "1000:500");
}

TEST(TCommonRuleItem, ReadingAFailingPortTextKeepsWhatWasRead) {
  std::string xml = RuleXML;
  // The searched text is 16 characters long and occurs only in the destination port. Its
  // replacement holds one good element and one reversed range.
  xml.replace(xml.find("80,443,1000-1003"), 16, "80,10-5");
  TCommonRuleItem rule;
  TTestReader reader(xml);
  reader->OpenNode("item");
  // The error leaves LoadFromXML and nothing is undone: the name, which stands earlier in the XML,
  // and port 80, read before the bad range, both remain.
  EXPECT_EQ(ErrorOf([&] { rule.LoadFromXML(*reader); }), "ESoftException: in ranges from must be less than to");
  EXPECT_EQ(rule.Name(), "Office");
  EXPECT_EQ(rule.DstPort.GetAsString(), "80");
}

TEST(TCommonRuleStreamItem, XMLFormAndRoundTrip) {
  TCommonRuleStreamItem stream(MakeIPv4Addr(htonl(0xC0A80107)));
  stream.SetID(11);
  // The largest 64-bit value, which a signed conversion on writing or reading would spoil.
  stream.RecvBytes = 18446744073709551615ull;
  stream.SendBytes = 7;
  stream.RateValue.SetAsString("2000");
  stream.SinceDate = EncodeDate(2025, 1, 31);
  stream.LastActive = EncodeDate(2025, 2, 3);
  // The two sample sets show both extremes of the text form: a value only at the newest index
  // gives one element, a value at index 0 gives all 30.
  stream.RecvSamples->Samples()[29] = 1500;
  stream.SendSamples->Samples()[0] = 1;
  stream.QuotaUsage = 42;
  stream.HostName = "host.lan";
  const std::string xml =
      "<root><item><id>11</id><addrtype>0</addrtype><addrdata>192.168.1.7</addrdata>"
      "<recvbytes>18446744073709551615</recvbytes><sendbytes>7</sendbytes>"
      "<ratevalue><asstring>2000</asstring></ratevalue><sincedate>2025-01-31</sincedate>"
      "<lastactive>2025-02-03</lastactive><recvsamples><asstring>1500</asstring></recvsamples>"
      "<sendsamples><asstring>1,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0</asstring>"
      "</sendsamples><quotausage>42</quotausage><hostname>host.lan</hostname></item></root>";
  EXPECT_EQ(ItemXML(stream), xml);
  auto back = ReadBack<TCommonRuleStreamItem>(xml);
  EXPECT_EQ(ItemXML(*back), xml);
  // The hash is not part of the XML, so it has to come out the same from the address that was
  // read.
  EXPECT_EQ(back->GetHash(), stream.GetHash());
  EXPECT_EQ(back->ToString(), "192.168.1.7");
  // The total is an unsigned 64-bit sum that wraps: 2^64 - 1 + 7 gives 6.
  EXPECT_EQ(back->GetTotalBytes(), 6u);

  TCommonRuleStreamItem mac(HWAddrFromStr("001A2B3C4D5E"));
  EXPECT_EQ(mac.GetAddrData(), "001A2B3C4D5E");
  EXPECT_EQ(mac.ToString(), "001A2B3C4D5E");
  const THWAddr hw = mac.GetHWAddr();
  // For a hardware address only its 6 bytes are hashed, unlike an IP address, whose whole record
  // counts.
  EXPECT_EQ(mac.GetHash(), HashBuffer(&hw, 6));
  auto macBack = ReadBack<TCommonRuleStreamItem>(ItemXML(mac));
  // The address type stands before the data in the XML, so the text is read back as a hardware
  // address and gives the same hash.
  EXPECT_EQ(macBack->AddrType, TCommonRuleStreamAddrType::atHWAddr);
  EXPECT_EQ(macBack->GetHash(), mac.GetHash());
}

TEST(TCommonRuleStreamItem, UnspecifiedAddressHashAndReset) {
  const TDate today = Date();
  TCommonRuleStreamItem stream;
  EXPECT_TRUE(stream.IsAddrUnspecified());
  EXPECT_EQ(stream.GetAddrData(), "0.0.0.0");
  // An unspecified address is displayed as dashes, while its data text is still the plain zero
  // address used in the XML.
  EXPECT_EQ(stream.ToString(), "---");
  EXPECT_EQ(stream.SinceDate, today);
  // The key is the hash of the whole 20-byte record.
  TIPAddr zero;
  // The hash runs over each byte of the record, so the record has to be cleared before it can be
  // compared.
  ClearIPAddr(zero);
  EXPECT_EQ(stream.GetHash(), HashBuffer(&zero, sizeof zero));
  TCommonRuleStreamItem v6(StrToIPAddr("::"));
  EXPECT_TRUE(v6.IsAddrUnspecified());
  // Both addresses are unspecified, yet they differ in their version, so streams keyed by this
  // hash keep them apart.
  EXPECT_NE(v6.GetHash(), stream.GetHash());

  stream.RecvBytes = 10;
  stream.SendBytes = 20;
  stream.RecvSamples->Samples()[5] = 3;
  stream.SinceDate = EncodeDate(2020, 1, 1);
  stream.LastActive = EncodeDate(2020, 2, 1);
  // Reset starts a new counting period: byte counts and samples go to zero and SinceDate becomes
  // today. LastActive is kept, as the last check shows.
  stream.Reset();
  EXPECT_EQ(stream.GetTotalBytes(), 0u);
  EXPECT_EQ(stream.RecvSamples->GetAsString(), "");
  EXPECT_EQ(stream.SinceDate, Date());
  EXPECT_EQ(stream.LastActive, EncodeDate(2020, 2, 1));
}

namespace {

// A samples class of its own, as the engine's stream creates.
class TCountingSamples : public TCommonRealTimeSamples {
 public:
  // The inherited Clear still has to run, or the samples would keep their values; the counter only
  // records that the call arrived here.
  void Clear() override {
    TCommonRealTimeSamples::Clear();
    ++Clears;
  }
  int Clears = 0;
};

}  // namespace

TEST(TCommonRuleStreamItem, SamplesOfTheGivenClass) {
  // The stream takes a function that creates its samples, so a caller can supply a derived class.
  // The explicit unique_ptr to the base gives the lambda the return type that the stream works
  // with.
  TCommonRuleStreamItem stream(MakeIPv4Addr(htonl(0x0A000001)), [] {
    return std::unique_ptr<TCommonRealTimeSamples>(std::make_unique<TCountingSamples>());
  });
  stream.Reset();
  // The cast to a reference throws if the samples are of another class, so these lines check both
  // the class and that Reset reaches the override exactly once for each direction.
  EXPECT_EQ(dynamic_cast<TCountingSamples&>(*stream.RecvSamples).Clears, 1);
  EXPECT_EQ(dynamic_cast<TCountingSamples&>(*stream.SendSamples).Clears, 1);
}

TEST(TCommonLiveUsageItem, XMLFormAndRoundTrip) {
  TCommonLiveUsageList<TCommonLiveUsageItem> list;
  auto row = std::make_unique<TCommonLiveUsageItem>();
  row->SetID(11);
  row->ConnCount = 3;
  row->RecvSamples.SetAsString("5,0,7");
  // The list takes over the row, so the local pointer is empty after this line.
  list.Add(std::move(row));
  const std::string xml =
      "<root><rows><row><id>11</id><conncount>3</conncount><recvsamples><asstring>5,0,7</asstring></recvsamples>"
      "<sendsamples><asstring/></sendsamples></row></rows></root>";
  // The element name of a row is the list name without its last letter: "rows" holds "row".
  EXPECT_EQ(ListXML(list, "rows"), xml);
  TCommonLiveUsageList<TCommonLiveUsageItem> back;
  TTestReader reader(xml);
  // The list finds its own node by name, so unlike with a single item no node is opened here.
  back.LoadFromXML(*reader, "rows");
  // Stops the test when the count is wrong, since the next line accesses the first row.
  ASSERT_EQ(back.Count(), 1);
  EXPECT_EQ(back[0]->RecvSamples.Samples()[27], 5);
  EXPECT_EQ(ListXML(back, "rows"), xml);
}
