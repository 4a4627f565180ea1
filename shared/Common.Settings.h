// The settings of the whole service as one remotable object, with the mail settings and the LAN
// ranges that pass the driver untouched, and the texts through which every rate, byte count,
// volume and date is shown: units, "/s", "Today", and the plain forms of SimpleData.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Common.DPI.h"
#include "Common.Rule.h"
#include "Common.Types.Lists.h"
#include "Common.Types.h"
#include "IPUtil.h"
#include "Sets.h"
#include "StringList.h"

using TDayOfWeek = uint8_t;   // 1 Monday .. 7 Sunday
using TDayOfMonth = uint8_t;  // 1..31

enum class TRateDisplay : uint8_t { rdBytesPerSec, rdBitsPerSec };
enum class TValueFormat : uint8_t { vfAuto, vfKilo, vfMega, vfGiga, vfTera };
// The shortest period has the highest ordinal.
enum class TDBKeepRecords : uint8_t {
  krOneWeek, krOneMonth, krThreeMonths, krSixMonths, krOneYear, krIndefinitely, krOneDay
};
enum class TLimitedEnabled : uint8_t {
  leRuleAdd, leRuleEdit, leRuleRemove, leRuleReset, leRuleMove, leQuotaAdd, leQuotaEdit, leQuotaRemove,
  leQuotaBoost, leViewQuotaManager, leViewReportGlobal, leViewReportLive, leViewEventLog
};
using TLimitedEnabledSet = TSet<TLimitedEnabled, uint16_t>;
LM_ENUM_LAST(TRateDisplay, rdBitsPerSec)
LM_ENUM_LAST(TValueFormat, vfTera)
LM_ENUM_LAST(TDBKeepRecords, krOneDay)
LM_ENUM_LAST(TLimitedEnabled, leViewEventLog)

// Outgoing mail.
class TEmailSettings : public TRemotable {
  LM_REMOTABLE(TEmailSettings, TRemotable)

 public:
  enum class TAuthType : uint8_t { atNone, atAuth, atSASL };
  enum class TConnType : uint8_t { ctRegular, ctStartTLS, ctTLS };

  // ServName up to its first ':', or all of it. A bracketed IPv6 literal ("[::1]:25") gives
  // the address between the brackets.
  std::string GetServHost() const;
  // 25 without a ':'; else the text after the first ':' (after "]:" for a bracketed literal)
  // as a decimal number, raising the conversion error when it is none.
  int32_t GetServPort() const;

  bool Enabled = false;
  // A host name or address, alone or followed by ':' and a port.
  std::string ServName;
  std::string FromAddr;
  std::string FromName;
  TAuthType AuthType = TAuthType::atNone;
  std::string AuthUser;
  std::string AuthPass;
  TConnType ConnType = TConnType::ctRegular;

 private:
  static void PublishProperties(TPropertyBuilder<TEmailSettings>& b);
};

LM_ENUM_LAST(TEmailSettings::TAuthType, atSASL)
LM_ENUM_LAST(TEmailSettings::TConnType, ctTLS)

// An inclusive range of addresses; its kind is the kind of its first address.
class TFilterItem : public TRemotable {
  LM_REMOTABLE(TFilterItem, TRemotable)

 public:
  TFilterItem();

  // "10.0.0.0-10.255.255.255".
  std::string GetAsString() const;
  // Trims the text, splits it at its first '-' and parses each trimmed half; a bad or empty
  // half raises the address error (a text without '-' fails on its empty first half).
  void SetAsString(const std::string& text);

  const TIPAddr& GetStartAddr() const { return FStartAddr; }
  const TIPAddr& GetEndAddr() const { return FEndAddr; }

 private:
  static void PublishProperties(TPropertyBuilder<TFilterItem>& b) {
    b.Add("AsString", &TFilterItem::GetAsString, &TFilterItem::SetAsString);
  }

  TIPAddr FStartAddr;
  TIPAddr FEndAddr;
};

class TFilterList : public TRemotableList<TFilterItem> {
 public:
  // Appends a range read from text unless an item's own text equals it exactly; an address
  // error passes through and adds nothing.
  void AddUnique(const std::string& text);
};

class TCommonSettings : public TRemotable {
  LM_REMOTABLE(TCommonSettings, TRemotable)

 public:
  // Read by the packet path without the settings lock, so each is a single atomic value.
  int32_t MaxQueueSize() const { return FMaxQueueSize.load(std::memory_order_relaxed); }
  void SetMaxQueueSize(int32_t value) { FMaxQueueSize.store(value, std::memory_order_relaxed); }
  bool DontQueueACK() const { return FDontQueueACK.load(std::memory_order_relaxed); }
  void SetDontQueueACK(bool value) { FDontQueueACK.store(value, std::memory_order_relaxed); }
  int32_t FloodThreshold() const { return FFloodThreshold.load(std::memory_order_relaxed); }
  void SetFloodThreshold(int32_t value) { FFloodThreshold.store(value, std::memory_order_relaxed); }
  int32_t FloodPadding() const { return FFloodPadding.load(std::memory_order_relaxed); }
  void SetFloodPadding(int32_t value) { FFloodPadding.store(value, std::memory_order_relaxed); }

  // The switched-off inspection protocols: their IDs ascending, "3,7".
  std::string GetDPIOffString() const;
  // Clears the set, then switches off each listed ID in 0..247 (others are ignored). An item
  // that is no integer raises the conversion error; the IDs before it stay switched off.
  void SetDPIOffString(const std::string& text);
  const TDPIProtocolSet& DPIOffProtocols() const { return FDPIOff; }

  // Information only; the service overrides the getters with live values.
  virtual std::string GetVersionString() const { return FVersionString; }
  virtual std::string GetRunTimeDBPath() const { return FRunTimeDBPath; }
  virtual uint64_t GetRunTimeDBSize() const { return FRunTimeDBSize; }
  virtual void SetVersionString(const std::string& value) { FVersionString = value; }
  virtual void SetRunTimeDBPath(const std::string& value) { FRunTimeDBPath = value; }
  virtual void SetRunTimeDBSize(uint64_t value) { FRunTimeDBSize = value; }

  // Value texts, by the display settings of this object.
  std::string FormatRate(const TRuleRateValue& rate) const;
  std::string FormatSize(uint64_t bytes) const { return FormatByteSize(bytes, SizeFormat); }
  std::string FormatThreshold(const TVolumeThreshold& threshold) const;
  // "None" for no date; "Today 14:05", "Yesterday ..." and "Tomorrow ..." around today unless
  // SimpleData is set; else the short date and time. today defaults to the local date.
  std::string FormatDateTime(TDateTime value) const { return FormatDateTime(value, Date()); }
  std::string FormatDateTime(TDateTime value, TDate today) const;
  std::string FormatDate(TDate value) const { return FormatDate(value, Date()); }
  std::string FormatDate(TDate value, TDate today) const;
  std::string FormatByteSize(uint64_t bytes, TValueFormat unit) const;
  std::string FormatBitRate(uint64_t bits, TValueFormat unit) const;
  // "%.2f %s" below 10, "%.1f %s" below 100, "%.0f %s" for whole numbers and from 100 up.
  static std::string GetNumberFormat(double value);

  TDayOfWeek WeekBeginsOn = 0;
  TDayOfMonth MonthBeginsOn = 0;
  TRateDisplay RateDisplay = TRateDisplay::rdBytesPerSec;
  TValueFormat RateFormat = TValueFormat::vfAuto;
  TValueFormat SizeFormat = TValueFormat::vfAuto;
  bool SimpleData = false;
  bool FilterUsed = false;
  TFilterList FilterList;
  std::string UserPassword;
  bool EnableWebInfo = false;
  uint16_t WebInfoPortNo = 0;
  TStringList WebPageHeader;
  TStringList WebPageFooter;
  TStringList WebPageUsage;
  TDBKeepRecords DBKeepRecords = TDBKeepRecords::krOneWeek;
  TEmailSettings Email;
  std::string RecvLabel;
  std::string SendLabel;
  std::string LimitedPassword;
  TLimitedEnabledSet LimitedEnabledSet;

 private:
  static void PublishProperties(TPropertyBuilder<TCommonSettings>& b);
  // The units of byte counts or of bit counts.
  struct TUnitScale;
  // A count in the unit given or chosen (FormatByteSize, FormatBitRate).
  std::string FormatScaled(uint64_t value, TValueFormat unit, const TUnitScale& scale) const;

  std::atomic<int32_t> FMaxQueueSize{0};
  std::atomic<bool> FDontQueueACK{false};
  std::atomic<int32_t> FFloodThreshold{0};
  std::atomic<int32_t> FFloodPadding{0};
  TDPIProtocolSet FDPIOff;
  std::string FVersionString;
  std::string FRunTimeDBPath;
  uint64_t FRunTimeDBSize = 0;
};
