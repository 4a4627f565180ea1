// Reading a list whose items hold lists of their own (a request or answer with many rules,
// each with its parts): the time per item must stay flat from 5,000 to 20,000 items.
#include <benchmark/benchmark.h>

#include <memory>
#include <sstream>
#include <string>

#include "Common.Types.Lists.h"

namespace {

class TBenchPart : public TRemotable {
  LM_REMOTABLE(TBenchPart, TRemotable)

 public:
  int32_t X = 0;

 private:
  static void PublishProperties(TPropertyBuilder<TBenchPart>& b) { b.Add("X", &TBenchPart::X); }
};

class TBenchItem : public TManagedItem {
  LM_REMOTABLE(TBenchItem, TManagedItem)

 public:
  TRemotableList<TBenchPart> Parts;

 private:
  static void PublishProperties(TPropertyBuilder<TBenchItem>& b) { b.Add("Parts", &TBenchItem::Parts); }
};

// The document of a list of count items, each with three parts.
std::string Document(int count) {
  TRemotableList<TBenchItem> list;
  for (int i = 0; i < count; ++i) {
    auto item = std::make_unique<TBenchItem>();
    item->SetID(static_cast<uint32_t>(i + 1));
    item->SetName("item " + std::to_string(i));
    for (int p = 0; p < 3; ++p) {
      auto part = std::make_unique<TBenchPart>();
      part->X = p;
      item->Parts.Add(std::move(part));
    }
    list.Add(std::move(item));
  }
  std::ostringstream out;
  TXMLWriter writer(out);
  list.SaveToXML(writer, "items");
  writer.Flush();
  return out.str();
}

void BM_ReadNestedLists(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  const std::string text = Document(count);
  for (auto _ : state) {
    state.PauseTiming();
    std::istringstream in(text);
    TXMLReader reader(in);
    reader.Load();
    TRemotableList<TBenchItem> list;
    state.ResumeTiming();
    list.LoadFromXML(reader, "items");
    benchmark::DoNotOptimize(list.Count());
  }
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ReadNestedLists)->Arg(5000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
