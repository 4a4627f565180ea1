// Costs of answering the usage page: building its data, rendering it through a template like
// the built-in one, and its JSON text, for pages of a few and of many rows.
#include <benchmark/benchmark.h>

#include <string>

#include "Core.JSON.h"
#include "Core.WebTemplate.h"

namespace {

// Inner sections shadow outer names: {{name}} inside quota is the quota's "Monthly", not the
// rule's name, and {{recv}} inside perday is the day's figure. An object such as quota renders its
// section once, an array such as perday once per element.
const std::string Template =
    "<html><body>\r\n{{#rule}}<h2>{{name}}</h2><p>Rate: {{rate}}</p>\r\n"
    "{{#quota}}<p>{{name}} {{type}} {{expire}} {{used}}</p>{{/quota}}\r\n"
    "<p>{{recv}} {{send}} {{total}}</p><table>{{#perday}}<tr><td>{{date}}</td><td>{{recv}}</td>"
    "<td>{{send}}</td><td>{{total}}</td></tr>{{/perday}}</table>\r\n{{/rule}}</body></html>\r\n";

// Streams with 31 days each.
TJSONValue PageData(int streams) {
  TJSONValue data = TJSONValue::object();
  TJSONValue& rules = AddArray(data, "rule");
  for (int s = 0; s < streams; ++s) {
    // This reference points into the array and is used only until the next AddObject on rules, so
    // it need not outlive the array's growth.
    TJSONValue& rule = AddObject(rules);
    // The remainder keeps the last octet within 0 to 249; from stream 250 on addresses would
    // repeat, while the number in the name stays unique.
    rule["name"] = "Rule " + std::to_string(s) + " [10.0.0." + std::to_string(s % 250) + "]";
    rule["rate"] = "1.00 MB/s";
    TJSONValue& quota = AddObject(rule, "quota");
    quota["name"] = "Monthly";
    quota["type"] = "10.00 GB per month";
    quota["expire"] = "2024-02-01 00:00";
    quota["used"] = "42%";
    rule["recv"] = "1.23 GB";
    rule["send"] = "456.00 MB";
    rule["total"] = "1.68 GB";
    TJSONValue& days = AddArray(rule, "perday");
    for (int d = 1; d <= 31; ++d) {
      TJSONValue& day = AddObject(days);
      day["date"] = "2024-01-" + std::to_string(d);
      day["recv"] = "40.00 MB";
      day["send"] = "15.00 MB";
      day["total"] = "55.00 MB";
    }
  }
  return data;
}

void BM_BuildPageData(benchmark::State& state) {
  // The temporary is destroyed inside the loop, so the time covers freeing the tree as well as
  // building it. Argument 100 means 100 rules and 3100 day rows.
  for (auto _ : state) benchmark::DoNotOptimize(PageData(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_BuildPageData)->Arg(1)->Arg(100);

void BM_RenderPage(benchmark::State& state) {
  const TJSONValue data = PageData(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string page = RenderMustache(Template, data);
    // Summed over all passes, so the total goes to SetBytesProcessed without being multiplied by
    // the iteration count.
    bytes += page.size();
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_RenderPage)->Arg(1)->Arg(100);

void BM_PageAsJSON(benchmark::State& state) {
  const TJSONValue data = PageData(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  // Only the serialising is timed, since the tree is built once before the loop; the throughput
  // counts bytes of JSON text produced.
  for (auto _ : state) bytes += JSONText(data).size();
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_PageAsJSON)->Arg(1)->Arg(100);

}  // namespace
