// The settings model: value texts by the display settings, the switched-off inspection
// protocols, LAN ranges, the mail server text and the XML form.
#include "Common.Settings.h"

#include <gtest/gtest.h>

#include "SharedTestUtils.h"
#include "XMLTestUtil.h"

// The automatic unit moves up as soon as the number would need four digits, although the divisor
// is 1024: 1000 bytes are 1000 / 1024 = 0.98 kB. Whole results have no decimals, so 1024 gives "1
// kB" but 1023 gives "1.00 kB". TB is the last unit, which is why the largest value still reads
// 16777216 TB.
TEST(TCommonSettings, ByteSizes) {
  TCommonSettings settings;
  struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0 bytes"},
      {1, "1 byte"},
      {999, "999 bytes"},
      {1000, "0.98 kB"},
      {1023, "1.00 kB"},
      {1024, "1 kB"},
      {1536, "1.50 kB"},
      {10240, "10 kB"},
      {102400, "100 kB"},
      {1000000, "0.95 MB"},
      {1048576, "1 MB"},
      {5368709120, "5 GB"},
      {1000000000000, "0.91 TB"},
      {UINT64_MAX, "16777216 TB"},
      // Exact ties of each pattern round away from zero.
      {1152, "1.13 kB"},     // 1.125
      {10496, "10.3 kB"},    // 10.25
      {102912, "101 kB"},    // 100.5
      {1126400, "1.07 MB"},  // 1.07421875: no tie
  };
  for (const auto& c : cases) EXPECT_EQ(settings.FormatByteSize(c.bytes, TValueFormat::vfAuto), c.text) << c.bytes;

  // A fixed unit is kept whatever the size: 100 bytes become 0.10 kB, and 1024 GB is not turned
  // into 1 TB.
  EXPECT_EQ(settings.FormatByteSize(100, TValueFormat::vfKilo), "0.10 kB");
  EXPECT_EQ(settings.FormatByteSize(0, TValueFormat::vfMega), "0 MB");
  EXPECT_EQ(settings.FormatByteSize(5368709120, TValueFormat::vfMega), "5120 MB");
  EXPECT_EQ(settings.FormatByteSize(1099511627776, TValueFormat::vfTera), "1 TB");
  EXPECT_EQ(settings.FormatByteSize(1099511627776, TValueFormat::vfGiga), "1024 GB");
  // FormatSize takes its unit from SizeFormat, while FormatByteSize gets it from the caller.
  // SimpleData overrides both and leaves the bare number of bytes.
  settings.SizeFormat = TValueFormat::vfKilo;
  EXPECT_EQ(settings.FormatSize(1536), "1.50 kB");
  settings.SimpleData = true;
  EXPECT_EQ(settings.FormatSize(1536), "1536");
  EXPECT_EQ(settings.FormatByteSize(1, TValueFormat::vfAuto), "1");
}

TEST(TCommonSettings, BitCounts) {
  TCommonSettings settings;
  struct {
    uint64_t bits;
    const char* text;
  } cases[] = {
      {1, "1 bit"},          {999, "999 bits"},         {1000, "1 kb"},     {1536, "1.54 kb"},
      {10240, "10.2 kb"},    {102400, "102 kb"},        {1000000, "1 Mb"},  {5368709120, "5.37 Gb"},
      {1000000000000, "1 Tb"}, {1125, "1.13 kb"},       {100500, "101 kb"},
  };
  for (const auto& c : cases) EXPECT_EQ(settings.FormatBitRate(c.bits, TValueFormat::vfAuto), c.text) << c.bits;
  // 1500 bits are 0.0015 Mb. The result is not whole, so it keeps its two decimals and differs
  // from the plain "0" of a true zero.
  EXPECT_EQ(settings.FormatBitRate(1500, TValueFormat::vfMega), "0.00 Mb");
  EXPECT_EQ(settings.FormatBitRate(2500000, TValueFormat::vfMega), "2.50 Mb");
}

// A rate is stored in bytes per second. Two different directions are formatted one by one, and
// "/s" follows only the second.
TEST(TCommonSettings, Rates) {
  TCommonSettings settings;
  TRuleRateValue rate;
  rate.SetAsString("1000");
  EXPECT_EQ(settings.FormatRate(rate), "0.98 kB/s");
  rate.SetAsString("1000:2000");
  EXPECT_EQ(settings.FormatRate(rate), "0.98 kB : 1.95 kB/s");
  // For bits the rate is multiplied by 8 before the unit is chosen: 1000 bytes give 8000 bits,
  // thus 8 kb/s.
  settings.RateDisplay = TRateDisplay::rdBitsPerSec;
  rate.SetAsString("1000");
  EXPECT_EQ(settings.FormatRate(rate), "8 kb/s");
  rate.SetAsString("300000000");
  EXPECT_EQ(settings.FormatRate(rate), "2.40 Gb/s");
  // The product is taken in 64 bits.
  rate.SetAsString("2147483647");
  // 2147483647 * 8 is 17179869176, far beyond 32 bits.
  EXPECT_EQ(settings.FormatRate(rate), "17.2 Gb/s");
  settings.RateFormat = TValueFormat::vfMega;
  rate.SetAsString("1000");
  EXPECT_EQ(settings.FormatRate(rate), "0.01 Mb/s");
  // SimpleData drops the unit, the "/s" and the fixed Mb format, but RateDisplay still counts: the
  // same rate is 8000 in bits and 1000 in bytes.
  settings.SimpleData = true;
  EXPECT_EQ(settings.FormatRate(rate), "8000");
  settings.RateDisplay = TRateDisplay::rdBytesPerSec;
  EXPECT_EQ(settings.FormatRate(rate), "1000");
  rate.SetAsString("1000:2000");
  EXPECT_EQ(settings.FormatRate(rate), "1000 : 2000");

  // The three special rates ignore every display setting.
  for (const char* special : {"Unlimited", "Blocked", "Suspended"}) {
    // The words are read as rates and must come back unchanged for each combination of the two
    // settings, with the Mb format from above still set.
    rate.SetAsString(special);
    for (bool simple : {false, true}) {
      for (TRateDisplay display : {TRateDisplay::rdBytesPerSec, TRateDisplay::rdBitsPerSec}) {
        settings.SimpleData = simple;
        settings.RateDisplay = display;
        EXPECT_EQ(settings.FormatRate(rate), special);
      }
    }
  }
}

// Thresholds are stored in units of 1048576 bytes, so 1024 is 1 GB. Different directions are
// separated as in a rate, but without "/s".
TEST(TCommonSettings, Thresholds) {
  TCommonSettings settings;
  TVolumeThreshold threshold;
  threshold.SetAsString("1024");
  EXPECT_EQ(settings.FormatThreshold(threshold), "1 GB");
  threshold.SetAsString("100:200");
  EXPECT_EQ(settings.FormatThreshold(threshold), "100 MB : 200 MB");
  // In * 1048576 in 64 bits.
  threshold.SetAsString("2147483647");
  // 2147483647 MB are a tiny bit less than 2048 TB; from 100 upwards no decimals are shown, so the
  // text is the rounded 2048.
  EXPECT_EQ(settings.FormatThreshold(threshold), "2048 TB");
  settings.SimpleData = true;
  threshold.SetAsString("1");
  EXPECT_EQ(settings.FormatThreshold(threshold), "1048576");
}

// The current day is passed in, so the expected words do not depend on the day the test runs.
TEST(TCommonSettings, Dates) {
  TCommonSettings settings;
  const TDate today = EncodeDate(2025, 3, 9);
  // The integer part of a date value counts days, so adding or subtracting 1 below moves by
  // exactly one day and keeps 14:05. Two days away there is no word and the date is written out. A
  // value within a tiny distance of zero counts as no date, not only zero itself.
  const TDateTime at = EncodeDateTime(2025, 3, 9, 14, 5, 30, 0);
  struct {
    TDateTime value;
    const char* dateTime;
    const char* date;
  } cases[] = {
      {at, "Today 14:05", "Today"},
      {TDateTime(at.Value - 1), "Yesterday 14:05", "Yesterday"},
      {TDateTime(at.Value + 1), "Tomorrow 14:05", "Tomorrow"},
      {TDateTime(at.Value + 2), "2025-03-11 14:05", "2025-03-11"},
      {EncodeDate(2024, 12, 31), "2024-12-31 00:00", "2024-12-31"},
      {TDateTime(0), "None", "None"},
      {TDateTime(1e-13), "None", "None"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settings.FormatDateTime(c.value, today), c.dateTime) << c.value.Value;
    EXPECT_EQ(settings.FormatDate(DateOf(c.value), today), c.date) << c.value.Value;
  }
  // SimpleData replaces the words for near days with the plain date, but an empty date still reads
  // "None".
  settings.SimpleData = true;
  EXPECT_EQ(settings.FormatDateTime(at, today), "2025-03-09 14:05");
  EXPECT_EQ(settings.FormatDate(today, today), "2025-03-09");
  EXPECT_EQ(settings.FormatDate(TDate(0), today), "None");
  // Without a given day, today is the local date.
  settings.SimpleData = false;
  EXPECT_EQ(settings.FormatDate(Date()), "Today");
}

// The decimals keep about three digits in view: two below 10, one below 100, none from there on.
// Whole numbers get none at all. A value counts as whole within a small tolerance that lies
// between 1e-13 and 1e-11, so a tiny error left by a division does not add ".00".
TEST(TCommonSettings, NumberFormat) {
  EXPECT_EQ(TCommonSettings::GetNumberFormat(9.5), "%.2f %s");
  EXPECT_EQ(TCommonSettings::GetNumberFormat(10.5), "%.1f %s");
  EXPECT_EQ(TCommonSettings::GetNumberFormat(99.99), "%.1f %s");
  EXPECT_EQ(TCommonSettings::GetNumberFormat(100.5), "%.0f %s");
  EXPECT_EQ(TCommonSettings::GetNumberFormat(5), "%.0f %s");
  EXPECT_EQ(TCommonSettings::GetNumberFormat(5 + 1e-13), "%.0f %s");
  EXPECT_EQ(TCommonSettings::GetNumberFormat(5 + 1e-11), "%.2f %s");
}

TEST(TCommonSettings, SwitchedOffInspectionProtocols) {
  TCommonSettings settings;
  // Spaces are dropped and the numbers come back sorted. The out-of-range 300 and -1 are skipped
  // without an error.
  settings.SetDPIOffString(" 7 , 3 , 300,-1, 247");
  EXPECT_EQ(settings.GetDPIOffString(), "3,7,247");
  EXPECT_TRUE(settings.DPIOffProtocols().Contains(7));
  EXPECT_FALSE(settings.DPIOffProtocols().Contains(248));
  // Each read replaces the set before it, so an empty text switches nothing off.
  settings.SetDPIOffString("");
  EXPECT_EQ(settings.GetDPIOffString(), "");
  // Unlike a number out of range, a text that is no number throws. The 5 before it is already
  // stored, and the 9 after it is not read.
  EXPECT_EQ(MessageOf<EConvertError>([&] { settings.SetDPIOffString("5,x,9"); }),
            "'x' is not a valid integer value");
  EXPECT_EQ(settings.GetDPIOffString(), "5");
}

TEST(TFilterItem, RangesAndAddUnique) {
  TFilterItem item;
  // Spaces around the text and around both addresses are dropped, and the text is written back
  // without them.
  item.SetAsString("  10.0.0.0 - 10.0.0.255 ");
  EXPECT_EQ(item.GetAsString(), "10.0.0.0-10.0.0.255");
  item.SetAsString("fe80::-fe80::ffff");
  EXPECT_EQ(item.GetAsString(), "fe80::-fe80::ffff");
  EXPECT_EQ(item.GetStartAddr().Ver, TAddrType::atIPv6);

  // The text is split at the dash and both sides must be addresses. A missing dash or a missing
  // side leaves an empty text to convert, so the first three cases share one message.
  struct {
    const char* text;
    const char* error;
  } errors[] = {
      {"10.0.0.1", "Unrecoginised IP address format ()"},
      {"-10.0.0.1", "Unrecoginised IP address format ()"},
      {"10.0.0.1-", "Unrecoginised IP address format ()"},
      {"10.0.0.1 - host", "Unrecoginised IP address format (host)"},
  };
  for (const auto& e : errors)
    EXPECT_EQ(MessageOf<EConvertError>([&] { TFilterItem().SetAsString(e.text); }), e.error) << e.text;

  TFilterList list;
  list.AddUnique("10.0.0.0-10.0.0.255");
  list.AddUnique("10.0.0.0-10.0.0.255");
  EXPECT_EQ(list.Count(), 1);
  // The comparison is with the item's own text, so a spaced text adds a second item.
  list.AddUnique("  10.0.0.0 - 10.0.0.255 ");
  EXPECT_EQ(list.Count(), 2);
  // The range is parsed before it joins the list, so a bad text leaves the count unchanged.
  EXPECT_THROW(list.AddUnique("bad"), EConvertError);
  EXPECT_EQ(list.Count(), 2);
}

// The host ends at the first colon and the port defaults to 25. An IPv6 address has colons of its
// own, so it must stand in brackets, which are removed from the host.
TEST(TEmailSettings, ServerHostAndPort) {
  struct {
    const char* server;
    const char* host;
    int32_t port;
  } cases[] = {
      {"mail.example.com", "mail.example.com", 25},
      {"mail.example.com:587", "mail.example.com", 587},
      {"10.0.0.5:465", "10.0.0.5", 465},
      {"", "", 25},
      {"[::1]:2525", "::1", 2525},
      {"[2001:db8::25]", "2001:db8::25", 25},
  };
  TEmailSettings email;
  for (const auto& c : cases) {
    email.ServName = c.server;
    EXPECT_EQ(email.GetServHost(), c.host) << c.server;
    EXPECT_EQ(email.GetServPort(), c.port) << c.server;
  }
  // Everything else keeps the split at the first colon.
  email.ServName = "[::1]x:25";
  EXPECT_EQ(email.GetServHost(), "[");
  // The default port applies only without a colon; an empty port after one is an error. The port
  // text is converted when GetServPort is called, not when the server is set.
  email.ServName = "mail:";
  EXPECT_EQ(MessageOf<EConvertError>([&] { email.GetServPort(); }), "'' is not a valid integer value");
  email.ServName = "[::1]:smtp";
  EXPECT_EQ(MessageOf<EConvertError>([&] { email.GetServPort(); }), "'smtp' is not a valid integer value");
}

namespace {

// Live values, as the service gives them.
class TLiveSettings : public TCommonSettings {
 public:
  // Fixed values in place of the ones a running service would report, so the XML text below can be
  // constant.
  std::string GetVersionString() const override { return "3.3.0"; }
  uint64_t GetRunTimeDBSize() const override { return 4096; }
};

void FillSettings(TCommonSettings& s) {
  s.WeekBeginsOn = 1;
  s.MonthBeginsOn = 15;
  s.RateDisplay = TRateDisplay::rdBitsPerSec;
  s.RateFormat = TValueFormat::vfMega;
  s.SizeFormat = TValueFormat::vfGiga;
  s.SimpleData = true;
  s.FilterUsed = true;
  // Two ranges, one of each address family, so the XML shows a list with more than one element.
  s.FilterList.AddUnique("10.0.0.0-10.255.255.255");
  s.FilterList.AddUnique("fe80::-fe80::ffff");
  s.UserPassword = "admin pw";
  s.SetMaxQueueSize(500);
  s.SetDontQueueACK(true);
  s.SetFloodThreshold(128);
  s.SetFloodPadding(64);
  // Given out of order on purpose: the XML form has them sorted as 3,7.
  s.SetDPIOffString("7,3");
  s.EnableWebInfo = true;
  s.WebInfoPortNo = 8080;
  s.WebPageHeader.Add("<html>");
  s.WebPageFooter.Add("</html>");
  s.DBKeepRecords = TDBKeepRecords::krSixMonths;
  s.Email.Enabled = true;
  s.Email.ServName = "mail:587";
  s.Email.FromAddr = "lm@example.com";
  s.Email.AuthType = TEmailSettings::TAuthType::atSASL;
  s.Email.AuthUser = "lm";
  s.Email.AuthPass = "secret";
  s.Email.ConnType = TEmailSettings::TConnType::ctStartTLS;
  s.RecvLabel = "Received";
  s.SendLabel = "Sent";
  // The set is written as a bit mask: these two members give 4097, which is 4096 + 1.
  s.LimitedEnabledSet = {TLimitedEnabled::leRuleAdd, TLimitedEnabled::leViewEventLog};
  s.SetRunTimeDBPath("/var/lib/Lumora.DB");
}

// As with the rows of a list, the elements of filterlist are named by the list name without its
// last letter, hence "filterlis". Settings that FillSettings leaves alone, such as fromname and
// limitedpassword, appear as empty elements. The last two elements come from the overrides of
// TLiveSettings.
const char* const SettingsXML =
    "<root><item><weekbeginson>1</weekbeginson><monthbeginson>15</monthbeginson><ratedisplay>1</ratedisplay>"
    "<rateformat>2</rateformat><sizeformat>3</sizeformat><simpledata>1</simpledata><filterused>1</filterused>"
    "<filterlist><filterlis><asstring>10.0.0.0-10.255.255.255</asstring></filterlis>"
    "<filterlis><asstring>fe80::-fe80::ffff</asstring></filterlis></filterlist>"
    "<userpassword>admin pw</userpassword><maxqueuesize>500</maxqueuesize><dontqueueack>1</dontqueueack>"
    "<floodthreshold>128</floodthreshold><floodpadding>64</floodpadding><dpioffstring>3,7</dpioffstring>"
    "<enablewebinfo>1</enablewebinfo><webinfoportno>8080</webinfoportno>"
    "<webpageheader>PGh0bWw+DQo=</webpageheader><webpagefooter>PC9odG1sPg0K</webpagefooter><webpageusage/>"
    "<dbkeeprecords>3</dbkeeprecords><email><enabled>1</enabled><servname>mail:587</servname>"
    "<fromaddr>lm@example.com</fromaddr><fromname/><authtype>2</authtype><authuser>lm</authuser>"
    "<authpass>secret</authpass><conntype>1</conntype></email><recvlabel>Received</recvlabel>"
    "<sendlabel>Sent</sendlabel><limitedpassword/><limitedenabledset>4097</limitedenabledset>"
    "<runtimedbpath>/var/lib/Lumora.DB</runtimedbpath><runtimedbsize>4096</runtimedbsize>"
    "<versionstring>3.3.0</versionstring></item></root>";

}  // namespace

TEST(TCommonSettings, XMLFormAndRoundTrip) {
  TLiveSettings live;
  // The live class is needed here: with a plain object the version would be empty and the database
  // size 0.
  FillSettings(live);
  EXPECT_EQ(ItemXML(live), SettingsXML);

  // A plain settings object keeps the values it received.
  auto back = ReadBack<TCommonSettings>(SettingsXML);
  // Comparing the whole text again also covers the received version and database size, which a
  // plain object stores and writes back.
  EXPECT_EQ(ItemXML(*back), SettingsXML);
  EXPECT_EQ(back->GetVersionString(), "3.3.0");
  EXPECT_EQ(back->FilterList.Count(), 2);
  EXPECT_EQ(back->WebPageHeader, live.WebPageHeader);
  EXPECT_EQ(back->MaxQueueSize(), 500);
  EXPECT_TRUE(back->LimitedEnabledSet.Contains(TLimitedEnabled::leViewEventLog));

  // The service ignores received live values.
  TLiveSettings service;
  // Both versions are five characters long, so only the version in the text changes and the rest
  // stays valid XML.
  TTestReader reader(std::string(SettingsXML).replace(std::string(SettingsXML).find("3.3.0"), 5, "9.9.9"));
  reader->OpenNode("item");
  // Reading must accept the foreign version without an error, and the override must still answer
  // with its own.
  service.LoadFromXML(*reader);
  EXPECT_EQ(service.GetVersionString(), "3.3.0");
}

TEST(TCommonSettings, NewObjectAndAssign) {
  TCommonSettings fresh;
  // Each setting is written even when it is zero or empty, so a reader finds the same elements
  // whatever the values. A new setting has to be added to this text and to SettingsXML.
  EXPECT_EQ(ItemXML(fresh),
            "<root><item><weekbeginson>0</weekbeginson><monthbeginson>0</monthbeginson><ratedisplay>0</ratedisplay>"
            "<rateformat>0</rateformat><sizeformat>0</sizeformat><simpledata>0</simpledata>"
            "<filterused>0</filterused><filterlist/><userpassword/><maxqueuesize>0</maxqueuesize>"
            "<dontqueueack>0</dontqueueack><floodthreshold>0</floodthreshold><floodpadding>0</floodpadding>"
            "<dpioffstring/><enablewebinfo>0</enablewebinfo><webinfoportno>0</webinfoportno><webpageheader/>"
            "<webpagefooter/><webpageusage/><dbkeeprecords>0</dbkeeprecords><email><enabled>0</enabled>"
            "<servname/><fromaddr/><fromname/><authtype>0</authtype><authuser/><authpass/><conntype>0</conntype>"
            "</email><recvlabel/><sendlabel/><limitedpassword/><limitedenabledset>0</limitedenabledset>"
            "<runtimedbpath/><runtimedbsize>0</runtimedbsize><versionstring/></item></root>");

  // Copying takes every value: the mail settings, the LAN ranges and the page texts too.
  TCommonSettings source, copy;
  // Both objects are plain here, so their version is empty and the comparison covers stored values
  // only.
  FillSettings(source);
  copy.Assign(source);
  EXPECT_EQ(ItemXML(copy), ItemXML(source));
  EXPECT_EQ(copy.MaxQueueSize(), 500);
  EXPECT_EQ(copy.GetDPIOffString(), "3,7");
  EXPECT_EQ(copy.Email.AuthPass, "secret");
  // The first elements are accessed next, so the test must stop if the copy has fewer ranges.
  ASSERT_EQ(copy.FilterList.Count(), source.FilterList.Count());
  // This compares pointers: the copy has to own range items of its own, or changing one settings
  // object would change the other.
  EXPECT_NE(copy.FilterList[0], source.FilterList[0]);
  EXPECT_EQ(copy.WebPageHeader, source.WebPageHeader);
}
