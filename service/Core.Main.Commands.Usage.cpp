// The commands on usage: the daily history, quota usage, live usage and quota boosts.
#include "Core.Main.CommandServer.h"
#include "Core.Usage.h"

namespace {

// Reads "id", "limit" and "day" and writes the rows of the list's query as "items".
template <class List>
void WriteUsage(TCoreCMDReader& reader, TCMDWriter& writer) {
  List list;
  const uint32_t ruleID = reader.ReadCardinal("id");
  const bool singleDay = reader.ReadBoolean("limit");
  const TDate day = reader.ReadDate("day");
  list.Load(ruleID, 0, singleDay, day);
  list.SaveToXML(writer, "items");
}

}  // namespace

void TCoreHttpCommandServer::OnGetUsageGrouped(TCoreCMDReader& reader, TCMDWriter& writer) {
  WriteUsage<TCoreUsageGroupedList>(reader, writer);
}

void TCoreHttpCommandServer::OnGetUsageUngrouped(TCoreCMDReader& reader, TCMDWriter& writer) {
  WriteUsage<TCoreUsageUngroupedList>(reader, writer);
}
