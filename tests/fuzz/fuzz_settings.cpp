// Arbitrary rows of table CONFIG, as a database restored from elsewhere may hold them: the load
// either fails with the system's error or gives settings that a save and a second load give
// back unchanged. Each line is one row: its first byte picks a key of the store (or, above
// the known keys, the rest of the line is "key=value"); a value that starts with '#' is bound
// as an integer, "~" as NULL, anything else as text.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "Core.DB.h"
#include "Core.Settings.h"
#include "Core.Types.h"
#include "FuzzFolder.h"

namespace {

const char* const Keys[] = {
    "rate.format", "size.format", "rate.display", "user.password", "dates.week.begins", "dates.month.begins",
    "queue.maxsize", "queue.dontqueueack", "flood.threshold", "flood.padding", "dpi.inactive", "webinfo.enabled",
    "webinfo.port", "webinfo.header", "webinfo.footer", "webpage.header", "webpage.footer", "webpage.usage",
    "db.keeprecords", "email.enabled", "email.server.name", "email.from.address", "email.from.name",
    "email.auth.type", "email.auth.username", "email.auth.password", "email.conn.type", "limited.password",
    "limited.enabled", "label.recv", "label.send", "filter.enabled", "filter.count", "filter.item.0",
    "filter.item.1", "filter.item.2", "filter.item.3"};
constexpr size_t KeyCount = sizeof(Keys) / sizeof(Keys[0]);

TCoreDB* DB = nullptr;

// A row that the table refuses (an empty key is NULL) is left out.
void Put(const std::string& key, const std::string& value) {
  if (key.empty() || key[0] == '\0') return;
  DB->SetParamAsString(1, key);
  if (value == "~")
    DB->ParamSetNull(2);
  else if (!value.empty() && value[0] == '#')
    DB->SetParamAsInt64(2, std::strtoll(value.c_str() + 1, nullptr, 10));
  else
    DB->SetParamAsString(2, value);
  DB->Exec();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The machine key and the database go to a folder of this process, never to the real /var.
  const std::string& folder = FuzzFolder("fuzz_settings");
  setenv("LM_ROOT", folder.c_str(), 1);
  DB = new TCoreDB(folder + "/Lumora.DB");
  DB->Open();
  TDBLockGuard lock(*DB);
  DB->ExecSQL("PRAGMA synchronous = OFF");
  CoreDB = DB;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  {
    TDBLockGuard lock(*DB);
    RunAtomically(*DB, [&] {
      DB->ExecSQL("DELETE FROM CONFIG");
      managed_detail::TQueryGuard query(*DB);
      DB->OpenQuery("INSERT OR REPLACE INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES (?, ?)");
      size_t start = 0;
      while (start < input.size()) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        const std::string line = input.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        const unsigned char pick = static_cast<unsigned char>(line[0]);
        if (pick < KeyCount) {
          Put(Keys[pick], line.substr(1));
        } else {
          const size_t eq = line.find('=', 1);
          if (eq != std::string::npos) Put(line.substr(1, eq - 1), line.substr(eq + 1));
        }
      }
      query.Free();
    });
  }

  TCoreSettings first;
  try {
    TLockGuard<TCoreSettings> lock(first);
    first.Load();
  } catch (const Exception&) {
    return 0;
  }
  TCoreSettings second;
  {
    TLockGuard<TCoreSettings> lock(first);
    first.Save();
  }
  {
    TLockGuard<TCoreSettings> lock(second);
    second.Load();
  }
  // The ranges come back as their texts, each once (two stored texts may read as one range);
  // an empty list is saved with the count 0, which loads the default ranges.
  std::vector<std::string> expected;
  for (const TFilterItem* item : first.FilterList)
    if (std::find(expected.begin(), expected.end(), item->GetAsString()) == expected.end())
      expected.push_back(item->GetAsString());
  std::vector<std::string> got;
  for (const TFilterItem* item : second.FilterList) got.push_back(item->GetAsString());
  if (expected.empty() ? got.size() != DefaultLANRanges.size() : got != expected) std::abort();
  first.FilterList.Clear();
  second.FilterList.Clear();
  if (managed_detail::Snapshot(first) != managed_detail::Snapshot(second)) std::abort();
  if (first.UserPasswordUsable() != second.UserPasswordUsable() ||
      first.LimitedPasswordUsable() != second.LimitedPasswordUsable())
    std::abort();
  return 0;
}
