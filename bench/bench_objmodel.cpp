// HashBuffer on the key sizes of the packet path, and the envelope of a list answer both ways.
#include <benchmark/benchmark.h>

#include <sstream>

#include "Common.Types.h"

namespace {

void BM_HashBuffer(benchmark::State& state) {
  std::vector<uint8_t> key(static_cast<size_t>(state.range(0)));
  // The product is cut to its low byte, so the fill is fixed across runs but not monotonic: index
  // 6 gives 222, index 7 gives 259 - 256 = 3.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 37);
  for (auto _ : state) {
    // Changing one byte per pass keeps the hash from being computed once and reused; the byte
    // wraps after 255, so 256 different keys take turns.
    key[0]++;
    benchmark::DoNotOptimize(HashBuffer(key.data(), static_cast<int32_t>(key.size())));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HashBuffer)->Arg(6)->Arg(20)->Arg(64);

// A small item with one property of each of four kinds (flag, integer, rate pair, timestamp), so
// that saving and loading pass through each conversion.
class TBenchItem : public TManagedItem {
  LM_REMOTABLE(TBenchItem, TManagedItem)

 public:
  bool Enabled = true;
  uint32_t AdapterID = 123456;
  TIOValuePair Rate;
  TDateTime Stamp = EncodeDateTime(2024, 5, 1, 9, 5, 0, 0);

 private:
  static void PublishProperties(TPropertyBuilder<TBenchItem>& b) {
    b.Add("Enabled", &TBenchItem::Enabled).Add("AdapterID", &TBenchItem::AdapterID);
    b.Add("Rate", &TBenchItem::Rate).Add("Stamp", &TBenchItem::Stamp);
  }
};

std::string WriteAnswer(int items) {
  std::stringstream out;
  TCMDWriter writer(out);
  // One item serves all nodes and only its ID changes, 1 to items, so constructing items stays out
  // of the per-node cost.
  TBenchItem item;
  item.SetName("rule");
  item.Rate.SetAsString("512:128");
  writer.OpenNode("items");
  for (int i = 0; i < items; ++i) {
    // Taken before the node is opened, so that the end of each pass leads back to "items" and the
    // next "item" becomes a sibling, not a child.
    TXMLNodeGuard guard(writer);
    writer.OpenNode("item");
    item.SetID(static_cast<uint32_t>(i + 1));
    item.SaveToXML(writer);
  }
  writer.SetStatus(true);
  writer.SetCommand(TXMLCommand::XmlGetRules);
  // Has to come before out.str(), which returns only what has reached the stream.
  writer.Flush();
  return out.str();
}

void BM_WriteAnswer(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(WriteAnswer(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_WriteAnswer)->Arg(100);

void BM_ReadRequest(benchmark::State& state) {
  const std::string body = WriteAnswer(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Reading uses up the stream, so each pass needs a new stream and reader over the same body.
    std::stringstream in(body);
    TCMDReader reader(in);
    reader.Load();
    reader.OpenNode("items");
    TBenchItem item;
    for (int i = 0, n = reader.GetNodeCount(); i < n; ++i) {
      TXMLNodeGuard guard(reader);
      reader.OpenNodeByIndex(i);
      item.LoadFromXML(reader);
    }
    benchmark::DoNotOptimize(item.ID());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}
BENCHMARK(BM_ReadRequest)->Arg(100);

}  // namespace
