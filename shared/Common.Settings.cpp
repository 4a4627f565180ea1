/*
 * Publishes the settings and converts them to and from text: mail server, address ranges, protocol
 * IDs, and the rates, sizes and dates on display. Rates and sizes share one path: FormatRate and
 * FormatThreshold deal with the in/out pair, FormatByteSize and FormatBitRate supply the unit
 * table, and FormatScaled picks the unit and lets GetNumberFormat pick the decimals. SimpleData
 * reduces that path to bare numbers and makes the date formatters skip the day words.
 */
#include "Common.Settings.h"

#include <cmath>

#include "StrConv.h"

// TEmailSettings

void TEmailSettings::PublishProperties(TPropertyBuilder<TEmailSettings>& b) {
  using E = TEmailSettings;
  b.Add("Enabled", &E::Enabled)
      .Add("ServName", &E::ServName)
      .Add("FromAddr", &E::FromAddr)
      .Add("FromName", &E::FromName)
      .Add("AuthType", &E::AuthType)
      .Add("AuthUser", &E::AuthUser)
      .Add("AuthPass", &E::AuthPass)
      .Add("ConnType", &E::ConnType);
}

namespace {

// Host and port text of a server text; no colon: no port text.
void SplitServer(const std::string& server, std::string& host, std::string& port, bool& hasPort) {
  // "[address]" or "[address]:port": an IPv6 literal, whose colons belong to the address.
  if (!server.empty() && server[0] == '[') {
    const size_t close = server.find(']');
    // The bracket must end the text or be followed by a colon; otherwise the text is split at its
    // first colon like a plain host name.
    if (close != std::string::npos && (close + 1 == server.size() || server[close + 1] == ':')) {
      // In "[::1]:25" the closing bracket is at 4, so the host is the 3 characters from 1 and the
      // port text starts at 6.
      host = server.substr(1, close - 1);
      hasPort = close + 1 < server.size();
      port = hasPort ? server.substr(close + 2) : std::string();
      return;
    }
  }
  const size_t colon = server.find(':');
  hasPort = colon != std::string::npos;
  // Without a colon, npos as the length takes the whole text as the host.
  host = server.substr(0, colon);
  port = hasPort ? server.substr(colon + 1) : std::string();
}

}  // namespace

std::string TEmailSettings::GetServHost() const {
  std::string host, port;
  bool hasPort;
  SplitServer(ServName, host, port, hasPort);
  return host;
}

int32_t TEmailSettings::GetServPort() const {
  std::string host, port;
  bool hasPort;
  SplitServer(ServName, host, port, hasPort);
  // A trailing colon counts as a port, so "mail:" hands an empty text to StrToInt instead of
  // falling back to 25.
  return hasPort ? StrToInt(port) : 25;
}

// TFilterItem

TFilterItem::TFilterItem() {
  ClearIPAddr(FStartAddr);
  ClearIPAddr(FEndAddr);
}

std::string TFilterItem::GetAsString() const { return IPAddrToStr(FStartAddr) + "-" + IPAddrToStr(FEndAddr); }

void TFilterItem::SetAsString(const std::string& text) {
  const std::string trimmed = Trim(text);
  const size_t dash = trimmed.find('-');
  // The start is stored before the second half is parsed, so an error there leaves the new start
  // beside the previous end.
  FStartAddr = StrToIPAddr(Trim(std::string_view(trimmed).substr(0, dash == std::string::npos ? 0 : dash)));
  FEndAddr = StrToIPAddr(Trim(dash == std::string::npos ? std::string_view(trimmed)
                                                         : std::string_view(trimmed).substr(dash + 1)));
}

void TFilterList::AddUnique(const std::string& text) {
  // Texts are compared, not addresses: a listed range written with spaces around its dash is not
  // recognised and is appended again.
  for (const TFilterItem* item : *this)
    if (item->GetAsString() == text) return;
  auto item = std::make_unique<TFilterItem>();
  item->SetAsString(text);
  Add(std::move(item));
}

// TCommonSettings

void TCommonSettings::PublishProperties(TPropertyBuilder<TCommonSettings>& b) {
  using S = TCommonSettings;
  // The queue and flood values are published through accessors because their fields are atomics.
  // The run-time database and version entries name virtual getters, so an override in a subclass
  // supplies the published value.
  b.Add("WeekBeginsOn", &S::WeekBeginsOn)
      .Add("MonthBeginsOn", &S::MonthBeginsOn)
      .Add("RateDisplay", &S::RateDisplay)
      .Add("RateFormat", &S::RateFormat)
      .Add("SizeFormat", &S::SizeFormat)
      .Add("SimpleData", &S::SimpleData)
      .Add("FilterUsed", &S::FilterUsed)
      .Add("FilterList", &S::FilterList)
      .Add("UserPassword", &S::UserPassword)
      .Add("MaxQueueSize", &S::MaxQueueSize, &S::SetMaxQueueSize)
      .Add("DontQueueACK", &S::DontQueueACK, &S::SetDontQueueACK)
      .Add("FloodThreshold", &S::FloodThreshold, &S::SetFloodThreshold)
      .Add("FloodPadding", &S::FloodPadding, &S::SetFloodPadding)
      .Add("DPIOffString", &S::GetDPIOffString, &S::SetDPIOffString)
      .Add("EnableWebInfo", &S::EnableWebInfo)
      .Add("WebInfoPortNo", &S::WebInfoPortNo)
      .Add("WebPageHeader", &S::WebPageHeader)
      .Add("WebPageFooter", &S::WebPageFooter)
      .Add("WebPageUsage", &S::WebPageUsage)
      .Add("DBKeepRecords", &S::DBKeepRecords)
      .Add("Email", &S::Email)
      .Add("RecvLabel", &S::RecvLabel)
      .Add("SendLabel", &S::SendLabel)
      .Add("LimitedPassword", &S::LimitedPassword)
      .Add("LimitedEnabledSet", &S::LimitedEnabledSet)
      .Add("RunTimeDBPath", &S::GetRunTimeDBPath, &S::SetRunTimeDBPath)
      .Add("RunTimeDBSize", &S::GetRunTimeDBSize, &S::SetRunTimeDBSize)
      .Add("VersionString", &S::GetVersionString, &S::SetVersionString);
}

std::string TCommonSettings::GetDPIOffString() const {
  std::string text;
  for (int id = 0; id <= TDPIProtocolSet::MaxID; ++id) {
    if (!FDPIOff.Contains(id)) continue;
    if (!text.empty()) text.push_back(',');
    text += std::to_string(id);
  }
  return text;
}

void TCommonSettings::SetDPIOffString(const std::string& text) {
  FDPIOff.Clear();
  for (const std::string& item : TDelimiter::CommaTextToArray(text)) FDPIOff.Include(StrToInt(item));
}

std::string TCommonSettings::GetNumberFormat(double value) {
  double whole;
  // The fraction is compared with a small tolerance, so whole results lose their decimals: 2 is
  // shown as "2", but 1.5 as "1.50" and 12.34 as "12.3".
  const bool isWhole = std::fabs(std::modf(value, &whole)) <= 1e-12;
  if (!isWhole && value < 10) return "%.2f %s";
  if (!isWhole && value < 100) return "%.1f %s";
  return "%.0f %s";
}

// Kilo to tera, and the word below kilo.
struct TCommonSettings::TUnitScale {
  // Divisors and names are parallel; FormatScaled uses one index, 0 to 3, for both.
  double Divisors[4];
  const char* Names[4];
  const char* Word;
};

std::string TCommonSettings::FormatScaled(uint64_t value, TValueFormat unit, const TUnitScale& scale) const {
  if (SimpleData) return std::to_string(value);
  int index;
  // A fixed unit applies however small the value is: 512 bytes in vfMega become "0.00 MB", while 0
  // is whole and becomes "0 MB".
  switch (unit) {
    case TValueFormat::vfKilo: index = 0; break;
    case TValueFormat::vfMega: index = 1; break;
    case TValueFormat::vfGiga: index = 2; break;
    case TValueFormat::vfTera: index = 3; break;
    default:
      // Chosen by powers of 1000, whatever the divisor.
      if (value < 1000) return FormatCount(scale.Word, static_cast<int64_t>(value));
      // With the byte table, 1000 already counts as kilo but is divided by 1024, which gives "0.98
      // kB"; 1500 bits give "1.50 kb".
      index = value < 1000000 ? 0 : value < 1000000000 ? 1 : value < 1000000000000 ? 2 : 3;
  }
  const double x = static_cast<double>(value) / scale.Divisors[index];
  return Format(GetNumberFormat(x), x, scale.Names[index]);
}

std::string TCommonSettings::FormatByteSize(uint64_t bytes, TValueFormat unit) const {
  // The unit by powers of 1000, the divisor a power of 1024.
  static constexpr TUnitScale scale{
      {1024.0, 1048576.0, 1073741824.0, 1099511627776.0}, {"kB", "MB", "GB", "TB"}, "byte"};
  return FormatScaled(bytes, unit, scale);
}

std::string TCommonSettings::FormatBitRate(uint64_t bits, TValueFormat unit) const {
  static constexpr TUnitScale scale{{1e3, 1e6, 1e9, 1e12}, {"kb", "Mb", "Gb", "Tb"}, "bit"};
  return FormatScaled(bits, unit, scale);
}

std::string TCommonSettings::FormatRate(const TRuleRateValue& rate) const {
  // The special values must leave here: they are zero or negative, and a negative one would turn
  // into a huge unsigned count below. The received side alone decides, whatever the sent side
  // holds.
  if (rate.IsUnlimited() || rate.IsBlocked() || rate.IsSuspended()) return rate.GetAsString();
  auto one = [this](int32_t value) {
    // The value as the run-time passes an integer to an unsigned 64-bit parameter.
    const auto bytes = static_cast<uint64_t>(static_cast<int64_t>(value));
    // Bits are scaled after the multiplication, so 125000 bytes per second become 1000000 bits and
    // read "1 Mb". A positive 32-bit rate times 8 cannot overflow 64 bits.
    return RateDisplay == TRateDisplay::rdBitsPerSec ? FormatBitRate(bytes * 8, RateFormat)
                                                     : FormatByteSize(bytes, RateFormat);
  };
  std::string text = one(rate.In());
  // Equal sides are shown once. The "/s" follows the complete text, so a pair reads like "2 Mb : 1
  // Mb/s".
  if (rate.In() != rate.Out()) text += " : " + one(rate.Out());
  if (!SimpleData) text += "/s";
  return text;
}

std::string TCommonSettings::FormatThreshold(const TVolumeThreshold& threshold) const {
  // FormatSize applies the size unit of the settings, not the rate unit.
  std::string text = FormatSize(static_cast<uint64_t>(threshold.GetInBytes()));
  if (threshold.In() != threshold.Out()) text += " : " + FormatSize(static_cast<uint64_t>(threshold.GetOutBytes()));
  return text;
}

namespace {

// "Today", "Yesterday" or "Tomorrow" for a value on one of those days, else empty.
std::string DayWord(TDateTime value, TDate today) {
  // Dropping the time of day leaves a whole day number, which a double holds exactly, so equality
  // is reliable as long as today is a whole day too.
  const double day = DateOf(value).Value;
  if (day == today.Value) return "Today";
  if (day == today.Value - 1) return "Yesterday";
  if (day == today.Value + 1) return "Tomorrow";
  return std::string();
}

// A value of zero means that no date is set.
bool IsNoDate(TDateTime value) { return std::fabs(value.Value) <= 1e-12; }

}  // namespace

std::string TCommonSettings::FormatDateTime(TDateTime value, TDate today) const {
  if (IsNoDate(value)) return "None";
  // An empty word selects the short date below, so SimpleData and days further away than one share
  // that branch; the time is appended in either case.
  const std::string word = SimpleData ? std::string() : DayWord(value, today);
  return (word.empty() ? ShortDateToStr(value) : word) + " " + ShortTimeToStr(value);
}

std::string TCommonSettings::FormatDate(TDate value, TDate today) const {
  // Tested before the day words, because zero would otherwise be printed as a calendar date.
  if (IsNoDate(value)) return "None";
  const std::string word = SimpleData ? std::string() : DayWord(value, today);
  return word.empty() ? ShortDateToStr(value) : word;
}
