#include "Common.Streaming.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <sstream>

#include "StrConv.h"

void RaiseStreamError(const std::string& message) { throw EStreamError(message); }

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool Digits(std::string_view s, size_t pos, size_t count, int& value) {
  if (pos + count > s.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (!IsDigit(s[i])) return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

// A date at the start of the text: the ten-character form with any separators, or eight digits.
bool ParseDatePart(std::string_view s, int& y, int& m, int& d, size_t& used) {
  if (Digits(s, 0, 4, y) && Digits(s, 5, 2, m) && Digits(s, 8, 2, d) && IsValidDate(y, m, d)) {
    used = 10;
    return true;
  }
  if (Digits(s, 0, 4, y) && Digits(s, 4, 2, m) && Digits(s, 6, 2, d) && IsValidDate(y, m, d)) {
    used = 8;
    return true;
  }
  return false;
}

// A zone: "Z", or a sign with hours and optional minutes ("+02", "+0200", "+02:00").
bool ParseZone(std::string_view s, bool& present, int& offsetMinutes) {
  present = !s.empty();
  offsetMinutes = 0;
  if (s.empty()) return true;
  if (s == "Z" || s == "z") return true;
  if (s[0] != '+' && s[0] != '-') return false;
  int h = 0, m = 0;
  if (!Digits(s, 1, 2, h)) return false;
  if (s.size() == 3) {
  } else if (s.size() == 6 && s[3] == ':' && Digits(s, 4, 2, m)) {
  } else if (s.size() == 5 && Digits(s, 3, 2, m)) {
  } else {
    return false;
  }
  if (h > 23 || m > 59) return false;
  offsetMinutes = (h * 60 + m) * (s[0] == '-' ? -1 : 1);
  return true;
}

// A time of day: hh[:mm[:ss]] or hh[mm[ss]], then an optional fraction, then an optional zone.
bool ParseTimePart(std::string_view s, int& h, int& n, int& sec, int& ms, bool& zoned, int& offsetMinutes) {
  n = sec = ms = 0;
  if (!Digits(s, 0, 2, h)) return false;
  size_t i = 2;
  bool colons = i < s.size() && s[i] == ':';
  if (colons ? Digits(s, i + 1, 2, n) : Digits(s, i, 2, n)) {
    i += colons ? 3 : 2;
    if (i < s.size() && (colons ? s[i] == ':' : IsDigit(s[i]))) {
      if (!Digits(s, colons ? i + 1 : i, 2, sec)) return false;
      i += colons ? 3 : 2;
      if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
        ++i;
        size_t start = i;
        int scale = 100;
        while (i < s.size() && IsDigit(s[i])) {
          if (scale > 0) ms += (s[i] - '0') * scale;
          scale /= 10;
          ++i;
        }
        if (i == start) return false;
      }
    }
  } else if (colons) {
    return false;
  }
  if (h > 23 || n > 59 || sec > 59) return false;
  return ParseZone(s.substr(i), zoned, offsetMinutes);
}

[[noreturn]] void InvalidValue(const char* what, std::string_view text) {
  throw EConvertError(Format("\"%s\" is not a valid ISO %s.", text, what));
}

// Line breaks of any kind become CR LF.
std::string NormaliseLineBreaks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      out += "\r\n";
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Text as XML 1.0 can carry it: line breaks of any kind become CR LF; control characters other
// than tab, bytes that do not form UTF-8 (each byte of an ill-formed sequence) and the
// non-characters U+FFFE and U+FFFF become "?".
std::string XMLSafeText(std::string_view value) {
  const std::string text = NormaliseLineBreaks(value);
  std::string out;
  out.reserve(text.size());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(c < 0x20 && c != '\t' && c != '\r' && c != '\n' ? '?' : static_cast<char>(c));
      ++i;
      continue;
    }
    size_t length;
    uint32_t code, least;
    if (c >= 0xC2 && c <= 0xDF) {
      length = 2, code = c & 0x1Fu, least = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3, code = c & 0x0Fu, least = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4, code = c & 0x07u, least = 0x10000;
    } else {
      out.push_back('?');
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k < length && i + k < n && (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80; ++k)
      code = code << 6 | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
    if (k < length || code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
      out.append(k, '?');
    } else if (code == 0xFFFE || code == 0xFFFF) {
      out.push_back('?');
    } else {
      out.append(text.substr(i, k));
    }
    i += k;
  }
  return out;
}

constexpr std::string_view CommandNames[XMLCommandHigh + 1] = {
    "XmlInvalidCommand", "XmlGetRules", "XmlAddRule", "XmlEditRule", "XmlDelRule", "XmlMoveRule",
    "XmlDelAllRules", "XmlEnableDisableRules", "XmlGetGroups", "XmlAddGroup", "XmlEditGroup", "XmlDelGroup",
    "XmlGetQuotas", "XmlAddQuota", "XmlEditQuota", "XmlDelQuota", "XmlGetSettings", "XmlSetSettings",
    "XmlGetAdapters", "XmlGetBridges", "XmlAddBridge", "XmlEditBridge", "XmlDelBridge", "XmlResetStream",
    "XmlResetRule", "XmlGetSchedules", "XmlAddSchedule", "XmlEditSchedule", "XmlDelSchedule", "XmlGetLog",
    "XmlEraseLog", "XmlGetUsageGrouped", "XmlGetUsageUngrouped", "XmlGetQuotaUsage", "XmlGetMappings",
    "XmlAddMapping", "XmlEditMapping", "XmlDelMapping", "XmlHWLookup", "XmlGetNotifications",
    "XmlAddNotification", "XmlEditNotification", "XmlDelNotification", "XmlEmailTest", "XmlDBBackup",
    "XmlDBRestore", "XmlGetRealTimeUsage", "XmlGetStreams", "", "", "XmlGetQuotaBoosts", "XmlAddQuotaBoost",
    "XmlDelQuotaBoost", "XmlGetWebFiles", "XmlAddWebFile", "XmlEditWebFile", "XmlDelWebFile"};

}  // namespace

std::string ISOBoolToStr(bool value) { return value ? "1" : "0"; }

bool ISOStrToBool(std::string_view text) {
  auto equalsNoCase = [&](std::string_view word) {
    if (text.size() != word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i)
      if ((text[i] | 0x20) != word[i]) return false;
    return true;
  };
  if (text == "1" || equalsNoCase("true")) return true;
  if (text == "0" || equalsNoCase("false")) return false;
  InvalidValue("boolean", text);
}

std::string ISODateToStr(TDate value) {
  TDateParts p = DecodeDateTime(value);
  return Format("%.4d-%.2d-%.2d", p.Year, p.Month, p.Day);
}

TDate ISOStrToDate(std::string_view text) {
  int y, m, d, offset;
  size_t used;
  bool zoned;
  if (!ParseDatePart(text, y, m, d, used) || !ParseZone(text.substr(used), zoned, offset)) InvalidValue("date", text);
  return EncodeDate(y, m, d);
}

std::string ISODateTimeToStr(TDateTime value) {
  TDateParts p = DecodeDateTime(value);
  return Format("%.4d-%.2d-%.2dT%.2d:%.2d:%.2d", p.Year, p.Month, p.Day, p.Hour, p.Minute, p.Second);
}

TDateTime ISOStrToDateTime(std::string_view text) {
  int y, mo, d, h = 0, mi = 0, s = 0, ms = 0, offset = 0;
  size_t used;
  bool zoned = false;
  if (!ParseDatePart(text, y, mo, d, used)) InvalidValue("datetime", text);
  std::string_view rest = text.substr(used);
  if (!rest.empty()) {
    if ((rest[0] != 'T' && rest[0] != 't' && rest[0] != ' ') || !ParseTimePart(rest.substr(1), h, mi, s, ms, zoned, offset))
      InvalidValue("datetime", text);
  }
  TDateTime result = EncodeDateTime(y, mo, d, h, mi, s, ms);
  if (!zoned) return result;
  // The clock time given in the zone, as local time of this machine.
  int64_t unix = static_cast<int64_t>(std::llround((EncodeDate(y, mo, d).Value - UnixDateDelta) * SecsPerDay)) +
                 h * 3600 + mi * 60 + s - int64_t(offset) * 60;
  TDateTime local = UnixToLocalDateTime(unix);
  return TDateTime(local.Value + (local.Value >= 0 ? 1 : -1) * ms / MSecsPerDay);
}

std::string ISOFloatToStr(double value) {
  if (std::isnan(value)) return "NAN";
  if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
  if (value == 0) return "0";
  // 15 significant digits, then the shortest of fixed and exponent form as the run-time chooses.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.14e", value);
  std::string_view s(buf);
  bool negative = s[0] == '-';
  if (negative) s.remove_prefix(1);
  size_t e = s.find('e');
  std::string digits;
  digits.push_back(s[0]);
  digits.append(s.substr(2, e - 2));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int exponent = std::atoi(std::string(s.substr(e + 1)).c_str()) + 1;  // digits before the point
  std::string out = negative ? "-" : "";
  if (exponent > 15 || exponent < -3) {
    out.push_back(digits[0]);
    if (digits.size() > 1) out.append(".").append(digits, 1);
    out.append("E").append(std::to_string(exponent - 1));
  } else if (exponent <= 0) {
    out.append("0.").append(static_cast<size_t>(-exponent), '0').append(digits);
  } else if (static_cast<size_t>(exponent) >= digits.size()) {
    out.append(digits).append(static_cast<size_t>(exponent) - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<size_t>(exponent)).append(".").append(digits, static_cast<size_t>(exponent));
  }
  return out;
}

double ISOStrToFloat(std::string_view text) {
  // Optional sign, digits with an optional fraction, optional exponent; "." only.
  size_t i = 0, n = text.size();
  std::string_view body = text;
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  size_t mantissa = 0;
  while (i < n && IsDigit(text[i])) ++i, ++mantissa;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && IsDigit(text[i])) ++i, ++mantissa;
  }
  if (mantissa == 0) InvalidValue("float", text);
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
    size_t start = i;
    while (i < n && IsDigit(text[i])) ++i;
    if (i == start) InvalidValue("float", text);
  }
  if (i != n) InvalidValue("float", text);
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  double value = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec != std::errc() || end != body.data() + body.size()) InvalidValue("float", text);
  return value;
}

std::string_view XMLCommandName(TXMLCommand command) {
  auto ordinal = static_cast<size_t>(command);
  return ordinal <= XMLCommandHigh ? CommandNames[ordinal] : std::string_view();
}

TXMLCommand XMLCommandByName(std::string_view name) {
  if (name.empty()) return TXMLCommand::XmlInvalidCommand;
  for (int i = 0; i <= XMLCommandHigh; ++i)
    if (CommandNames[i] == name) return static_cast<TXMLCommand>(i);
  return TXMLCommand::XmlInvalidCommand;
}

// TXMLBaseIO

TXMLBaseIO::TXMLBaseIO() { InitDocument(); }

void TXMLBaseIO::InitDocument() {
  FDocument.reset();
  FRootNode = FDocument.append_child("root");
  FCurrentNode = FRootNode;
}

void TXMLBaseIO::PushNode() { FNodeStack.push_back(FCurrentNode); }

void TXMLBaseIO::PopNode() {
  if (FNodeStack.empty()) RaiseStreamError("XML stack is empty");
  FCurrentNode = FNodeStack.back();
  FNodeStack.pop_back();
}

void TXMLBaseIO::SelectRoot() { FCurrentNode = FRootNode; }

void TXMLBaseIO::Finish() const {
  if (!FNodeStack.empty()) RaiseStreamError("Non-empty XML stack");
}

// TXMLWriter

void TXMLWriter::OpenNode(std::string_view name) { FCurrentNode = FCurrentNode.append_child(std::string(name).c_str()); }

void TXMLWriter::WriteString(std::string_view name, std::string_view value) {
  pugi::xml_node node = FCurrentNode.append_child(std::string(name).c_str());
  if (!value.empty()) node.append_child(pugi::node_pcdata).set_value(XMLSafeText(value).c_str());
}

void TXMLWriter::WriteBoolean(std::string_view name, bool value) { WriteString(name, ISOBoolToStr(value)); }
void TXMLWriter::WriteDate(std::string_view name, TDate value) { WriteString(name, ISODateToStr(value)); }
void TXMLWriter::WriteDateTime(std::string_view name, TDateTime value) { WriteString(name, ISODateTimeToStr(value)); }
void TXMLWriter::WriteFloat(std::string_view name, double value) { WriteString(name, ISOFloatToStr(value)); }
void TXMLWriter::WriteInteger(std::string_view name, int32_t value) { WriteString(name, std::to_string(value)); }
void TXMLWriter::WriteCardinal(std::string_view name, uint32_t value) { WriteString(name, std::to_string(value)); }
void TXMLWriter::WriteInt64(std::string_view name, int64_t value) { WriteString(name, std::to_string(value)); }
void TXMLWriter::WriteUInt64(std::string_view name, uint64_t value) { WriteString(name, std::to_string(value)); }
void TXMLWriter::WriteBytes(std::string_view name, const TBytes& value) { WriteString(name, EncodeBase64(value)); }

void TXMLWriter::Flush() {
  FDocument.save(FStream, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  FStream.flush();
  if (!FStream) RaiseStreamError("Stream write error");
}

// TXMLReader

void TXMLReader::Load() {
  FIndexCursors.clear();
  InitDocument();
  LoadDocument();
}

void TXMLReader::LoadDocument() {
  FStream.clear();
  FStream.seekg(0);
  FStream.clear();
  std::string data;
  {
    // At once, not a character at a time: a restore's text may run to gigabytes.
    std::ostringstream copy;
    copy << FStream.rdbuf();
    data = std::move(copy).str();
  }
  if (data.empty()) RaiseStreamError("XML stream is empty");

  // Line breaks are normalised when text is read, so the parser leaves them as they are.
  // Documents are UTF-8: read as such, the offsets that the parser reports count input bytes,
  // so a cut at one of them never lies beyond the input (a declared or detected other encoding
  // would count converted text instead).
  const unsigned options = pugi::parse_default & ~pugi::parse_eol;
  auto parse = [&](size_t size) {
    return FDocument.load_buffer(data.data(), std::min(size, data.size()), options, pugi::encoding_utf8);
  };
  pugi::xml_parse_result result = parse(data.size());
  if (!result && result.status != pugi::status_no_document_element) {
    // Reading stops after the document element: a fault behind it does not count.
    pugi::xml_node first = FDocument.document_element();
    ptrdiff_t end = -1;
    if (pugi::xml_node next = first ? first.next_sibling() : pugi::xml_node()) {
      end = next.offset_debug();
      // The offset of an element is that of its name: cut before its '<'.
      if (end > 0 && next.type() != pugi::node_pcdata) {
        size_t lt = data.rfind('<', static_cast<size_t>(end));
        end = lt == std::string::npos ? -1 : static_cast<ptrdiff_t>(lt);
      }
    }
    if (end <= 0) end = result.offset;
    pugi::xml_parse_result prefix = end > 0 ? parse(static_cast<size_t>(end)) : result;
    if (!prefix) {
      FDocument.reset();
      FRootNode = FCurrentNode = FDocument.append_child("root");
      throw EXmlParseError(Format("XML parse error: %s at offset %d", result.description(), result.offset));
    }
  }
  FRootNode = FDocument.document_element();
  if (!FRootNode || std::string_view(FRootNode.name()) != "root") {
    FDocument.reset();
    FRootNode = FCurrentNode = FDocument.append_child("root");
    RaiseStreamError("Invalid root node");
  }
  FCurrentNode = FRootNode;
}

void TXMLReader::OpenNode(std::string_view name) {
  pugi::xml_node node = FCurrentNode.child(std::string(name).c_str());
  if (!node) RaiseStreamErrorFmt("Node \"%s\" is not found", name);
  FCurrentNode = node;
}

int TXMLReader::GetNodeCount() const {
  int count = 0;
  for (pugi::xml_node child = FCurrentNode.first_child(); child; child = child.next_sibling()) ++count;
  return count;
}

void TXMLReader::OpenNodeByIndex(int index) {
  pugi::xml_node node;
  if (index >= 0) {
    TIndexCursor& cursor = FIndexCursors[FCurrentNode.internal_object()];
    int pos = 0;
    if (cursor.Pos >= 0 && cursor.Pos <= index) {
      node = cursor.Node;
      pos = cursor.Pos;
    } else {
      node = FCurrentNode.first_child();
    }
    for (; node && pos < index; ++pos) node = node.next_sibling();
    if (node) cursor = TIndexCursor{node, index};
  }
  if (!node) RaiseStreamErrorFmt("Node \"%s\" is not found", std::to_string(index));
  FCurrentNode = node;
}

bool TXMLReader::FindValue(std::string_view name, std::string& text) const {
  pugi::xml_node node = FCurrentNode.child(std::string(name).c_str());
  if (!node) return false;
  std::string raw;
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling())
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) raw += child.value();
  text = NormaliseLineBreaks(raw);
  return true;
}

bool TXMLReader::ReadBoolean(std::string_view name) const { return ReadAs(name, ISOStrToBool, false); }
TDate TXMLReader::ReadDate(std::string_view name) const { return ReadAs(name, ISOStrToDate, TDate()); }
TDateTime TXMLReader::ReadDateTime(std::string_view name) const { return ReadAs(name, ISOStrToDateTime, TDateTime()); }
double TXMLReader::ReadFloat(std::string_view name) const { return ReadAs(name, ISOStrToFloat, 0.0); }
int32_t TXMLReader::ReadInteger(std::string_view name) const { return ReadAs(name, StrToInt, int32_t(0)); }
// A Cardinal is read as a 64-bit number and keeps its low 32 bits.
uint32_t TXMLReader::ReadCardinal(std::string_view name) const { return ReadAs(name, StrToInt64, uint32_t(0)); }
int64_t TXMLReader::ReadInt64(std::string_view name) const { return ReadAs(name, StrToInt64, int64_t(0)); }
uint64_t TXMLReader::ReadUInt64(std::string_view name) const { return ReadAs(name, StrToUInt64, uint64_t(0)); }

std::string TXMLReader::ReadString(std::string_view name) const {
  std::string text;
  FindValue(name, text);
  return text;
}

TBytes TXMLReader::ReadBytes(std::string_view name) const { return DecodeBase64(ReadString(name)); }

// TCMDWriter

void TCMDWriter::Flush() {
  WriteCommand();
  WriteStatus();
  TXMLWriter::Flush();
}

void TCMDWriter::WriteCommand() {
  SelectRoot();
  WriteString("command", XMLCommandName(FCommand));
}

void TCMDWriter::WriteStatus() {
  SelectRoot();
  OpenNode("status");
  WriteBoolean("value", FStatus);
  WriteString("message", FMessage);
}

// TCMDReader

void TCMDReader::Load() {
  TXMLReader::Load();
  ReadEnvelope();
  SelectRoot();
}

void TCMDReader::ReadEnvelope() {
  SelectRoot();
  FCommand = XMLCommandByName(ReadString("command"));
  OpenNode("status");
  FStatus = ReadBoolean("value");
  FMessage = ReadString("message");
}
