// Arbitrary bytes as a client's list: load it as an identified list and as a keyed list, delete
// some items, look every ID up, and check that the lists write what they read. A stale ID
// index entry shows up as a use after free.
#include <cstdlib>
#include <memory>
#include <sstream>

#include "Common.Bridges.h"
#include "Common.Types.Lists.h"

namespace {

class THashed : public TRemotable, public IHashable {
  LM_REMOTABLE(THashed, TRemotable)

 public:
  uint32_t Key = 0;
  std::string Text;
  uint32_t GetHash() const override { return Key; }

 private:
  static void PublishProperties(TPropertyBuilder<THashed>& b) { b.Add("Key", &THashed::Key).Add("Text", &THashed::Text); }
};

template <class L>
std::string Write(const L& list) {
  std::ostringstream out;
  TXMLWriter writer(out);
  list.SaveToXML(writer, "items");
  writer.Finish();
  writer.Flush();
  return out.str();
}

// Loads the list from the document text; false when it was refused.
template <class L>
bool Load(L& list, const std::string& text) {
  std::istringstream in(text);
  TXMLReader reader(in);
  try {
    reader.Load();
    list.LoadFromXML(reader, "items");
    reader.Finish();
  } catch (const Exception&) {
    return false;
  }
  return true;
}

void CheckLookups(const TManagedList<TCommonBridgeItem>& list) {
  for (TCommonBridgeItem* item : list) {
    try {
      if (list.GetByID(item->ID())->ID() != item->ID()) std::abort();
    } catch (const ESoftException&) {
      // An ID of 0 is never in the index.
      if (item->ID() != 0 || list.Count() <= 5) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  TManagedList<TCommonBridgeItem> list;
  const bool loaded = Load(list, text);
  CheckLookups(list);
  if (loaded) {
    const std::string written = Write(list);
    TManagedList<TCommonBridgeItem> again;
    if (!Load(again, written) || Write(again) != written) std::abort();
  }
  for (int i = list.Count() - 1; i >= 0; i -= 2) list.Delete(i);
  CheckLookups(list);
  list.Reindex();
  CheckLookups(list);

  TRemotableAssocList<THashed> keyed;
  if (Load(keyed, text)) {
    const std::string written = Write(keyed);
    TRemotableAssocList<THashed> again;
    if (!Load(again, written) || Write(again) != written) std::abort();
  }
  return 0;
}
