// XML documents of the administration channel: a writer and a reader of named, typed values
// under a movable current element, the command envelope that wraps every request and answer,
// and the enumeration of administration commands.
//
// Documents have one document element "root"; they are written as UTF-8 without BOM or
// declaration, without indentation, and with every line break in text as CR LF. On reading,
// whitespace-only text is dropped, line breaks in text come back as CR LF, and anything behind
// the document element is ignored.
#pragma once

#include <pugixml.hpp>

#include <cstdint>
#include <istream>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Base64.h"
#include "DateUtils.h"
#include "SysUtils.h"

LM_DECLARE_EXCEPTION(EStreamError, Exception);
// A request body that is not well-formed XML.
LM_DECLARE_EXCEPTION(EXmlParseError, Exception);

[[noreturn]] void RaiseStreamError(const std::string& message);
template <class... A>
[[noreturn]] void RaiseStreamErrorFmt(std::string_view fmt, const A&... args) {
  RaiseStreamError(Format(fmt, args...));
}

// Text forms of typed values. The readers raise EConvertError with the system's messages.
std::string ISOBoolToStr(bool value);
bool ISOStrToBool(std::string_view text);
std::string ISODateToStr(TDate value);
TDate ISOStrToDate(std::string_view text);
std::string ISODateTimeToStr(TDateTime value);
TDateTime ISOStrToDateTime(std::string_view text);
std::string ISOFloatToStr(double value);
double ISOStrToFloat(std::string_view text);

// The administration commands; on the wire they travel by name. 48 and 49 are held free.
enum class TXMLCommand : uint8_t {
  XmlInvalidCommand = 0, XmlGetRules, XmlAddRule, XmlEditRule, XmlDelRule, XmlMoveRule, XmlDelAllRules,
  XmlEnableDisableRules, XmlGetGroups, XmlAddGroup, XmlEditGroup, XmlDelGroup, XmlGetQuotas, XmlAddQuota,
  XmlEditQuota, XmlDelQuota, XmlGetSettings, XmlSetSettings, XmlGetAdapters, XmlGetBridges, XmlAddBridge,
  XmlEditBridge, XmlDelBridge, XmlResetStream, XmlResetRule, XmlGetSchedules, XmlAddSchedule,
  XmlEditSchedule, XmlDelSchedule, XmlGetLog, XmlEraseLog, XmlGetUsageGrouped, XmlGetUsageUngrouped,
  XmlGetQuotaUsage, XmlGetMappings, XmlAddMapping, XmlEditMapping, XmlDelMapping, XmlHWLookup,
  XmlGetNotifications, XmlAddNotification, XmlEditNotification, XmlDelNotification, XmlEmailTest,
  XmlDBBackup, XmlDBRestore, XmlGetRealTimeUsage, XmlGetStreams,
  XmlGetQuotaBoosts = 50, XmlAddQuotaBoost, XmlDelQuotaBoost, XmlGetWebFiles, XmlAddWebFile, XmlEditWebFile,
  XmlDelWebFile
};
constexpr int XMLCommandHigh = 56;

// The name of a command; empty for a value that no command has (48, 49, beyond 56).
std::string_view XMLCommandName(TXMLCommand command);
// The command of that exact name (letter case included); XmlInvalidCommand when there is none.
TXMLCommand XMLCommandByName(std::string_view name);

// Base of writer and reader: the document and the current element with its saved stack.
class TXMLBaseIO {
 public:
  TXMLBaseIO(const TXMLBaseIO&) = delete;
  TXMLBaseIO& operator=(const TXMLBaseIO&) = delete;
  virtual ~TXMLBaseIO() = default;

  void PushNode();
  void PopNode();
  void SelectRoot();
  // The closing check: raises "Non-empty XML stack" when a PushNode lacks its PopNode.
  void Finish() const;

 protected:
  TXMLBaseIO();
  void InitDocument();

  pugi::xml_document FDocument;
  pugi::xml_node FRootNode;
  pugi::xml_node FCurrentNode;
  std::vector<pugi::xml_node> FNodeStack;
};

// Pushes the current element and pops it again when the scope ends, errors included.
class TXMLNodeGuard {
 public:
  explicit TXMLNodeGuard(TXMLBaseIO& io) : FIO(io) { FIO.PushNode(); }
  ~TXMLNodeGuard() { FIO.PopNode(); }
  TXMLNodeGuard(const TXMLNodeGuard&) = delete;
  TXMLNodeGuard& operator=(const TXMLNodeGuard&) = delete;

 private:
  TXMLBaseIO& FIO;
};

class TXMLWriter : public TXMLBaseIO {
 public:
  explicit TXMLWriter(std::ostream& stream) : FStream(stream) {}

  // Adds a child element under the current element and makes it current.
  void OpenNode(std::string_view name);

  // Each adds a child element with the value as text; the current element stays.
  void WriteBoolean(std::string_view name, bool value);
  void WriteDate(std::string_view name, TDate value);
  void WriteDateTime(std::string_view name, TDateTime value);
  void WriteFloat(std::string_view name, double value);
  void WriteInteger(std::string_view name, int32_t value);
  void WriteCardinal(std::string_view name, uint32_t value);
  void WriteInt64(std::string_view name, int64_t value);
  void WriteUInt64(std::string_view name, uint64_t value);
  void WriteString(std::string_view name, std::string_view value);
  void WriteBytes(std::string_view name, const TBytes& value);

  // Writes the whole document to the stream at its current position.
  virtual void Flush();

 protected:
  std::ostream& FStream;
};

class TXMLReader : public TXMLBaseIO {
 public:
  explicit TXMLReader(std::istream& stream) : FStream(stream) {}

  // Parses the stream from its beginning; the document element "root" becomes current.
  virtual void Load();

  // Makes the first child element of that name current; 'Node "%s" is not found' if absent.
  void OpenNode(std::string_view name);
  int GetNodeCount() const;
  // Makes the child node at that position current; 'Node "%s" is not found' with the index.
  void OpenNodeByIndex(int index);

  // The value of the first child element of that name, or the type's zero when there is none.
  bool ReadBoolean(std::string_view name) const;
  TDate ReadDate(std::string_view name) const;
  TDateTime ReadDateTime(std::string_view name) const;
  double ReadFloat(std::string_view name) const;
  int32_t ReadInteger(std::string_view name) const;
  uint32_t ReadCardinal(std::string_view name) const;
  int64_t ReadInt64(std::string_view name) const;
  uint64_t ReadUInt64(std::string_view name) const;
  std::string ReadString(std::string_view name) const;
  TBytes ReadBytes(std::string_view name) const;

 protected:
  void LoadDocument();

  std::istream& FStream;

 private:
  bool FindValue(std::string_view name, std::string& text) const;
  template <class T, class F>
  T ReadAs(std::string_view name, F convert, T zero) const {
    std::string text;
    return FindValue(name, text) ? static_cast<T>(convert(text)) : zero;
  }

  // Where the last OpenNodeByIndex stopped under each parent, so that reading a list by
  // position stays linear also when each item reads a list of its own in between.
  struct TIndexCursor {
    pugi::xml_node Node;
    int Pos = -1;
  };
  std::unordered_map<pugi::xml_node_struct*, TIndexCursor> FIndexCursors;
};

// The writer of an answer: the handler's payload, then "command" and "status".
class TCMDWriter : public TXMLWriter {
 public:
  using TXMLWriter::TXMLWriter;

  void SetCommand(TXMLCommand value) { FCommand = value; }
  void SetStatus(bool value) { FStatus = value; }
  void SetMessage(std::string value) { FMessage = std::move(value); }
  TXMLCommand Command() const { return FCommand; }
  bool Status() const { return FStatus; }
  const std::string& Message() const { return FMessage; }

  void Flush() override;

 private:
  void WriteCommand();
  void WriteStatus();

  TXMLCommand FCommand = TXMLCommand::XmlInvalidCommand;
  bool FStatus = false;
  std::string FMessage;
};

// The reader of a request: loads the document and reads "command" and "status".
class TCMDReader : public TXMLReader {
 public:
  using TXMLReader::TXMLReader;

  void Load() override;

  TXMLCommand Command() const { return FCommand; }
  bool Status() const { return FStatus; }
  const std::string& Message() const { return FMessage; }

 private:
  void ReadEnvelope();

  TXMLCommand FCommand = TXMLCommand::XmlInvalidCommand;
  bool FStatus = false;
  std::string FMessage;
};
