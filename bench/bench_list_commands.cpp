// Costs of the commands on configuration lists: XmlGetRules over a list of 10 and 1000 rules
// (target under 20 ms for 1000), served in this process and over loopback HTTP with and
// without a gzip answer; XmlAddRule inserting before the first rule of 1000, and each command
// that changes rules on a list of 1000 with the positions it stores.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "AdminClient.h"
#include "Base64.h"
#include "Core.DB.h"
#include "Core.Logger.h"
#include "Core.Main.CommandServer.h"
#include "Core.Rule.h"
#include "Core.Settings.h"

namespace {

constexpr const char* Password = "Bench-Pw-1";

// A database of its own with count stored rules of varied conditions, and the rule list as
// the running engine's.
struct TBenchEngine {
  explicit TBenchEngine(int count) {
    char folder[] = "/tmp/bench_list_commands.XXXXXX";
    if (mkdtemp(folder) == nullptr) std::abort();
    Folder = folder;
    setenv("LM_ROOT", folder, 1);
    DB = std::make_unique<TCoreDB>(Folder + "/Lumora.DB");
    DB->Open();
    {
      TDBLockGuard lock(*DB);
      DB->ExecSQL("PRAGMA synchronous = OFF");
    }
    CoreDB = DB.get();
    CoreLogger = &Logger;
    {
      TLockGuard<TCoreSettings> lock(CoreSettings);
      CoreSettings.UserPassword = Password;
    }
    Rules = std::make_unique<TCoreRuleList>();
    CoreRuleList = Rules.get();
    std::vector<std::unique_ptr<TCoreRuleItem>> rules;
    std::vector<TCoreRuleItem*> added;
    for (int i = 0; i < count; ++i) {
      auto r = std::make_unique<TCoreRuleItem>();
      r->SetName("rule " + std::to_string(i));
      r->Enabled = i % 3 != 0;
      r->Protocol = TRuleProtocol::rpIPv4TCP;
      r->SrcAddr.AddrType = TRuleAddrType::atRangeIPv4;
      r->SrcAddr.SetAsString("10.0." + std::to_string(i % 250) + ".1,10.0." + std::to_string(i % 250) + ".254");
      r->DstPort.SetPortType(TRulePortType::ptSpecific);
      r->DstPort.SetAsString("80,443,8000-8080");
      r->RateValue.SetIn(100000 + i);
      r->RateValue.SetOut(50000 + i);
      r->UserEmail = "user" + std::to_string(i) + "@example.test";
      added.push_back(r.get());
      rules.push_back(std::move(r));
    }
    // Stored in one transaction, each at its place, then loaded as at a start.
    {
      TLockGuard<TWriterLock> writer(Rules->WriterLock());
      managed_detail::WriteAtomically("RULE", [&] {
        Rules->WriteInserts(added);
        Rules->WritePositions(added);
      });
    }
    Rules->LoadAll();
  }
  ~TBenchEngine() {
    CoreRuleList = nullptr;
    Rules.reset();
    CoreLogger = nullptr;
    CoreDB = nullptr;
    DB.reset();
    (void)!system(("rm -rf '" + Folder + "'").c_str());
  }

  std::string Folder;
  std::unique_ptr<TCoreDB> DB;
  TCoreLogger Logger;
  std::unique_ptr<TCoreRuleList> Rules;
};

TCoreHttpRawRequest Request(TXMLCommand command, const std::function<void(TXMLWriter&)>& payload = {}) {
  TCoreHttpRawRequest raw;
  raw.Method = "POST";
  raw.URI = "/";
  raw.Authorization = "Basic " + EncodeBase64(std::string("admin:") + Password);
  raw.Body = TAdminClient::Envelope(command, payload);
  return raw;
}

}  // namespace

static void BM_GetRulesInProcess(benchmark::State& state) {
  TBenchEngine engine(static_cast<int>(state.range(0)));
  TCoreHttpCommandServer server;
  TCoreHttpRawRequest raw = Request(TXMLCommand::XmlGetRules);
  if (state.range(1) != 0) raw.AcceptEncoding = "gzip";
  size_t bytes = 0;
  for (auto _ : state) {
    TCoreHttpRawResponse answer = server.ServeRequest(raw);
    if (answer.Status != 200) state.SkipWithError("not 200");
    bytes = answer.Body.size();
    benchmark::DoNotOptimize(answer);
  }
  state.counters["answer_bytes"] = double(bytes);
}
// Rules, gzip answer.
BENCHMARK(BM_GetRulesInProcess)->Args({10, 0})->Args({1000, 0})->Args({1000, 1})->Unit(benchmark::kMillisecond);

static void BM_GetRulesOverHttp(benchmark::State& state) {
  TBenchEngine engine(static_cast<int>(state.range(0)));
  TCoreHttpCommandServer server;
  server.SetPort(0);
  server.Start();
  TAdminClient admin(server.GetBoundPorts().at(0), "admin", Password);
  admin.SetAcceptGzip(state.range(1) != 0);
  for (auto _ : state) {
    if (!admin.Call(TXMLCommand::XmlGetRules).Ok()) state.SkipWithError("command failed");
  }
}
BENCHMARK(BM_GetRulesOverHttp)->Args({1000, 0})->Args({1000, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

// A rule placed before the first of 1000 (every position is stored), then deleted again.
static void BM_AddRuleBeforeFirst(benchmark::State& state) {
  TBenchEngine engine(1000);
  TCoreHttpCommandServer server;
  TCoreRuleItem rule;
  rule.SetName("inserted");
  for (auto _ : state) {
    rule.SetID(engine.Rules->Items(0)->ID());
    TCoreHttpRawResponse answer =
        server.ServeRequest(Request(TXMLCommand::XmlAddRule, [&](TXMLWriter& w) { TAdminClient::WriteItem(w, rule); }));
    if (answer.Status != 200 || answer.Body.find("<value>1</value>") == std::string::npos)
      state.SkipWithError("add failed");
    state.PauseTiming();
    engine.Rules->DeleteByID(engine.Rules->Items(0)->ID());
    state.ResumeTiming();
  }
}
BENCHMARK(BM_AddRuleBeforeFirst)->Unit(benchmark::kMillisecond);

// One rule command on a list of 1000 rules, in process, with what it stores (the rule and the
// positions that it moves): 0 add at the end, 1 delete the first, 2 move the last to the first
// place, 3 edit the middle rule, 4 enable every rule, 5 add before the first. What a command
// changed is undone between the timed runs.
static void BM_RuleCommandOn1000(benchmark::State& state) {
  TBenchEngine engine(1000);
  TCoreRuleList& rules = *engine.Rules;
  TCoreHttpCommandServer server;
  TCoreRuleItem rule;
  rule.SetName("added");
  const auto run = [&](TXMLCommand command, const std::function<void(TXMLWriter&)>& payload) {
    TCoreHttpRawResponse answer = server.ServeRequest(Request(command, payload));
    if (answer.Status != 200 || answer.Body.find("<value>1</value>") == std::string::npos)
      state.SkipWithError("command failed");
  };
  const auto id = [&](int index) { return rules.Items(index)->ID(); };
  const auto integer = [](const char* name, uint32_t value) {
    return [=](TXMLWriter& w) { w.WriteInteger(name, static_cast<int32_t>(value)); };
  };
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0:
        rule.SetID(0);
        run(TXMLCommand::XmlAddRule, [&](TXMLWriter& w) { TAdminClient::WriteItem(w, rule); });
        state.PauseTiming();
        rules.DeleteByID(id(rules.Count() - 1));
        break;
      case 1: {
        std::unique_ptr<TCoreRuleItem> first = std::make_unique<TCoreRuleItem>();
        first->Assign(*rules.Items(0));
        const uint32_t second = id(1);
        run(TXMLCommand::XmlDelRule, integer("id", id(0)));
        state.PauseTiming();
        rules.AddRule(std::move(first), second);
        break;
      }
      case 2:
        run(TXMLCommand::XmlMoveRule, [&](TXMLWriter& w) {
          w.WriteInteger("sid", static_cast<int32_t>(id(rules.Count() - 1)));
          w.WriteInteger("tid", static_cast<int32_t>(id(0)));
        });
        state.PauseTiming();
        rules.MoveRule(id(0), id(rules.Count() - 1));
        break;
      case 3: {
        TCoreRuleItem edited;
        edited.Assign(*rules.Items(500));
        edited.SetID(id(500));
        edited.RateValue.SetIn(edited.RateValue.In() + 1);
        run(TXMLCommand::XmlEditRule, [&](TXMLWriter& w) { TAdminClient::WriteItem(w, edited); });
        state.PauseTiming();
        break;
      }
      case 4:
        run(TXMLCommand::XmlEnableDisableRules, [](TXMLWriter& w) { w.WriteBoolean("enabled", true); });
        state.PauseTiming();
        break;
      default:
        rule.SetID(id(0));
        run(TXMLCommand::XmlAddRule, [&](TXMLWriter& w) { TAdminClient::WriteItem(w, rule); });
        state.PauseTiming();
        rules.DeleteByID(id(0));
    }
    state.ResumeTiming();
  }
}
BENCHMARK(BM_RuleCommandOn1000)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

// The answer's parts: the rules written into the document, and (1) the document written out.
static void BM_WriteRulesXml(benchmark::State& state) {
  TBenchEngine engine(1000);
  for (auto _ : state) {
    std::ostringstream out;
    TCMDWriter writer(out);
    {
      TLockGuard<TContainerLock> lock(*engine.Rules);
      engine.Rules->SaveToXML(writer, "items");
    }
    if (state.range(0) != 0) writer.Flush();
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_WriteRulesXml)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
