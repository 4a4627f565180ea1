// Any template rendered against page data: it renders or raises ESoftException, never
// crashes, and renders no partial.
//
// Input: the template text, then optionally a NUL byte and the data as JSON text (a fixed
// page's data when absent or not JSON).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Common.Error.h"
#include "Core.WebTemplate.h"

namespace {

const TJSONValue& PageData() {
  static const TJSONValue data = TJSONValue::parse(R"({
    "rule": [{"name": "web [10.0.0.1]", "rate": "1 MB/s", "quota": {"name": "q", "type": "t", "expire": "e",
      "used": "5%"}, "recv": "1 KB", "send": "2 KB", "total": "3 KB",
      "perday": [{"date": "2024-01-01", "recv": "1", "send": "2", "total": "3"}]},
      {"name": "<b>&'\"", "rate": "{{rate}}", "recv": "", "send": "", "total": ""}],
    "flag": true, "off": false, "none": null, "n": 1.25})");
  return data;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string text(input.substr(0, nul));
  TJSONValue parsed;
  if (nul != std::string_view::npos)
    parsed = TJSONValue::parse(input.substr(nul + 1), nullptr, false);
  const TJSONValue& values = parsed.is_object() ? parsed : PageData();
  try {
    const std::string page = RenderMustache(text, values);
    // Partials render empty: a template that is one partial tag gives nothing.
    if (text.rfind("{{>", 0) == 0 && text.find("}}") == text.size() - 2 && !page.empty()) std::abort();
  } catch (const ESoftException&) {
  }
  return 0;
}
