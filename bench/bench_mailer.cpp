// The mailer's costs on its callers' threads (queuing a notice) and on its own (writing the
// message text).
#include <benchmark/benchmark.h>

#include <string>

#include "Core.Mailer.h"

namespace {

std::string NoticeBody(bool utf8) {
  std::string body;
  for (int i = 0; i < 20; ++i)
    body += utf8 ? "Das Kontingent der Regel \xC2\xBBG\xC3\xA4ste\xC2\xAB ist \xC3\xBC" "berschritten: 10 GB.\r\n"
                 : "The quota of rule \"Guests\" is exceeded: 10 GB used of 10 GB this month.\r\n";
  return body;
}

// A disabled mailer whose queue is full: every Enqueue also drops the oldest message.
void BM_Enqueue(benchmark::State& state) {
  auto mailer = StartThread<TCoreMailer>(INFINITE);
  const std::string body = NoticeBody(false);
  for (auto _ : state) mailer->Enqueue("user@example.com, admin@example.com", "Quota exceeded", body);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Enqueue);

void BM_BuildMessageText(benchmark::State& state) {
  const bool utf8 = state.range(0) != 0;
  TCoreEmailMessage message;
  message.Recipients = "user@example.com, admin@example.com";
  message.Subject = utf8 ? "Kontingent \xC3\xBC" "berschritten f\xC3\xBCr G\xC3\xA4ste" : "Quota exceeded for Guests";
  message.SetText(NoticeBody(utf8));
  size_t bytes = 0;
  for (auto _ : state) {
    const std::string text = BuildMessageText(message, "lumora@example.com", "Lumora", 1700000000, "<1@x>");
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetLabel(utf8 ? "UTF-8, quoted-printable" : "ASCII, 7bit");
}
BENCHMARK(BM_BuildMessageText)->Arg(0)->Arg(1);

}  // namespace
