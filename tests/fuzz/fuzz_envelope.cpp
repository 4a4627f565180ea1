// Arbitrary bytes as a request body: load the envelope, read a payload item of every property
// kind and a list of children as a handler would, answer with the item, and check that the
// answer reads back to the same answer.
#include <cstdlib>
#include <memory>
#include <sstream>

#include "Common.Types.h"

namespace {

enum class TMode : uint8_t { mA, mB };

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string answer, again;
  if (!Answer(std::string(reinterpret_cast<const char*>(data), size), answer)) return 0;
  // What the system wrote it must read back unchanged.
  if (!Answer(answer, again) || again != answer) std::abort();
  return 0;
}
