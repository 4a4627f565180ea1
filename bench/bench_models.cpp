// The value texts of the usage page (one rate and three sizes per stream), a client's port text
// with many elements, and a rule read from and written to XML.
#include <benchmark/benchmark.h>

#include "Common.Rule.h"
#include "Common.Settings.h"
#include "Core.Types.h"

namespace {

void BM_FormatSize(benchmark::State& state) {
  TCommonSettings settings;
  uint64_t bytes = 1;
  for (auto _ : state) {
    bytes = bytes * 3 + 7;
    benchmark::DoNotOptimize(settings.FormatSize(bytes % 5000000000000));
  }
}
BENCHMARK(BM_FormatSize);

void BM_FormatRate(benchmark::State& state) {
  TCommonSettings settings;
  settings.RateDisplay = static_cast<TRateDisplay>(state.range(0));
  TRuleRateValue rate;
  rate.SetAsString("1250000:640000");
  for (auto _ : state) benchmark::DoNotOptimize(settings.FormatRate(rate));
}
BENCHMARK(BM_FormatRate)->Arg(0)->Arg(1);

// Every other port of 0..65535 as single elements, in descending order.
void BM_PortText(benchmark::State& state) {
  std::string text;
  for (int p = 65534; p >= 0; p -= 2) text += std::to_string(p) + (p > 0 ? "," : "");
  for (auto _ : state) {
    TRulePort port;
    port.SetPortType(TRulePortType::ptSpecific);
    port.SetAsString(text);
    benchmark::DoNotOptimize(port.Ports().Count());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_PortText)->Unit(benchmark::kMillisecond);

void BM_RuleXML(benchmark::State& state) {
  TCommonRuleItem rule;
  rule.SrcAddr.AddrType = TRuleAddrType::atRangeIPv4;
  rule.SrcAddr.SetAsString("10.0.0.1,10.0.0.99");
  rule.DstPort.SetPortType(TRulePortType::ptSpecific);
  rule.DstPort.SetAsString("80,443,1000-1003");
  rule.RateValue.SetAsString("1000:500");
  const std::string xml = managed_detail::Snapshot(rule);
  for (auto _ : state) {
    TCommonRuleItem copy;
    managed_detail::Restore(copy, xml);
    benchmark::DoNotOptimize(managed_detail::Snapshot(copy));
  }
}
BENCHMARK(BM_RuleXML);

}  // namespace
