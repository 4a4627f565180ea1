// Arbitrary bytes as a request body: load the envelope, read a payload item of every property
// kind and a list of children as a handler would, answer with the item, and check that the
// answer reads back to the same answer.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "Common.Types.h"

namespace {

enum class TMode : uint8_t { mA, mB };
LM_ENUM_LAST(TMode, mB)

class TPart : public TRemotable {
  LM_REMOTABLE(TPart, TRemotable)

 public:
  int32_t X = 0;
  std::string S;

 private:
  static void PublishProperties(TPropertyBuilder<TPart>& b) { b.Add("X", &TPart::X).Add("S", &TPart::S); }
};

class TItem : public TManagedItem {
  LM_REMOTABLE(TItem, TManagedItem)

 public:
  bool Flag = false;
  TMode Mode = TMode::mA;
  uint16_t Port = 0;
  TDate Day;
  TDateTime Stamp;
  double Ratio = 0;
  int64_t Signed = 0;
  uint64_t Big = 0;
  TBytes Bytes;
  TStringList Lines;
  TPart Part;
  TIOValuePair Rate;
  TRemotableIdentifierList IDs;

 private:
  static void PublishProperties(TPropertyBuilder<TItem>& b) {
    b.Add("Flag", &TItem::Flag).Add("Mode", &TItem::Mode).Add("Port", &TItem::Port).Add("Day", &TItem::Day);
    b.Add("Stamp", &TItem::Stamp).Add("Ratio", &TItem::Ratio).Add("Signed", &TItem::Signed).Add("Big", &TItem::Big);
    b.Add("Bytes", &TItem::Bytes).Add("Lines", &TItem::Lines).Add("Part", &TItem::Part).Add("Rate", &TItem::Rate);
    b.Add("IDs", &TItem::IDs);
  }
};

// Reads the request and writes the answer; false when the request was refused.
bool Answer(const std::string& request, std::string& answer) {
  std::stringstream in(request), out;
  TCMDReader reader(in);
  TCMDWriter writer(out);
  bool ok = true;
  try {
    reader.Load();
    TItem item;
    {
      TXMLNodeGuard guard(reader);
      reader.OpenNode("item");
      item.LoadFromXML(reader);
    }
    std::vector<std::unique_ptr<TPart>> parts;
    {
      TXMLNodeGuard guard(reader);
      reader.OpenNode("items");
      for (int i = 0, n = reader.GetNodeCount(); i < n; ++i) {
        TXMLNodeGuard child(reader);
        reader.OpenNodeByIndex(i);
        parts.push_back(std::make_unique<TPart>());
        parts.back()->LoadFromXML(reader);
      }
    }
    reader.Finish();
    TXMLNodeGuard guard(writer);
    writer.OpenNode("item");
    item.SaveToXML(writer);
    writer.SelectRoot();
    writer.OpenNode("items");
    for (const auto& part : parts) {
      TXMLNodeGuard child(writer);
      writer.OpenNode("item");
      part->SaveToXML(writer);
    }
  } catch (const Exception& e) {
    ok = false;
    writer.SetMessage(e.Message());
  }
  writer.SetStatus(ok);
  writer.SetCommand(reader.Command());
  writer.Flush();
  writer.Finish();
  answer = out.str();
  return ok;
}

// True when every character of the document is an XML 1.0 Char in well-formed UTF-8 and no
// character reference names one that is not: what a conforming parser requires.
bool IsXML10Text(const std::string& doc) {
  auto isChar = [](uint32_t c) {
    return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
           (c >= 0x10000 && c <= 0x10FFFF);
  };
  for (size_t i = 0; i < doc.size();) {
    const auto b = static_cast<unsigned char>(doc[i]);
    const size_t length = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (length == 0 || i + length > doc.size()) return false;
    uint32_t c = length == 1 ? b : b & (0xFFu >> (length + 1));
    for (size_t k = 1; k < length; ++k) {
      const auto t = static_cast<unsigned char>(doc[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      c = c << 6 | (t & 0x3Fu);
    }
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < least[length] || !isChar(c)) return false;
    i += length;
  }
  for (size_t at = doc.find("&#"); at != std::string::npos; at = doc.find("&#", at + 2)) {
    const bool hex = at + 2 < doc.size() && doc[at + 2] == 'x';
    const uint32_t c = static_cast<uint32_t>(std::strtoul(doc.c_str() + at + (hex ? 3 : 2), nullptr, hex ? 16 : 10));
    if (!isChar(c)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string answer, again;
  const bool loaded = Answer(std::string(reinterpret_cast<const char*>(data), size), answer);
  // Every answer, a refusal included, must be readable by a conforming parser.
  if (!IsXML10Text(answer)) std::abort();
  if (!loaded) return 0;
  // What the system wrote it must read back unchanged.
  if (!Answer(answer, again) || again != answer) std::abort();
  return 0;
}
