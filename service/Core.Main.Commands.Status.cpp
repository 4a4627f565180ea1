// The commands on status, log, settings, streams, addresses, mail and the database.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Base64.h"
#include "Common.Types.Lists.h"
#include "Core.DB.h"
#include "Core.Logger.h"
#include "Core.Mailer.h"
#include "Core.Main.CommandServer.h"
#include "Core.Rule.h"
#include "Core.Settings.h"
#include "Core.Types.h"
#include "IPUtil.h"
#include "SysUtils.h"

namespace {

// An empty file of the system's temporary folder, named from the prefix "tmp", readable by its
// owner only (a backup carries the stored passwords); removed when the scope ends.
class TTempFile {
 public:
  TTempFile() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tmpXXXXXX").string();
    const int fd = mkstemp(pattern.data());
    if (fd < 0) RaiseLastOSError();
    close(fd);
    FName = pattern;
  }
  ~TTempFile() {
    std::error_code ignored;
    std::filesystem::remove(FName, ignored);
  }
  TTempFile(const TTempFile&) = delete;
  TTempFile& operator=(const TTempFile&) = delete;

  const std::string& Name() const { return FName; }

 private:
  std::string FName;
};

// The rule list of the running engine; "Object for this action was not found" while there is
// none, as for a rule that does not exist.
TCoreRuleList& RuleList() {
  if (CoreRuleList == nullptr) RaiseSoftError(SObjectNotFound);
  return *CoreRuleList;
}

}  // namespace

// The settings as "item", written from a copy taken under the settings lock; the live values
// (the database file's size among them) are read after it is released. A limited session sees
// a placeholder text in place of each of the three passwords.
void TCoreHttpCommandServer::OnGetSettings(TCoreCMDReader& reader, TCMDWriter& writer) {
  TCoreSettings shown;
  {
    TLockGuard<TCoreSettings> lock(CoreSettings);
    shown.TakeOver(CoreSettings);
  }
  if (reader.UserLevel == LimitedSession) {
    shown.UserPassword = SObjectNotFound;
    shown.LimitedPassword = SObjectNotFound;
    shown.Email.AuthPass = SObjectNotFound;
  }
  TXMLNodeGuard node(writer);
  writer.OpenNode("item");
  shown.SaveToXML(writer);
}

// Replaces the settings from "item", stores and applies them; the settings stay as they were
// unless "item" was read whole and stored. The database maintenance follows.
void TCoreHttpCommandServer::OnSetSettings(TCoreCMDReader& reader, TCMDWriter&) {
  {
    TXMLNodeGuard node(reader);
    reader.OpenNode("item");
    CoreSettings.SaveFromXML(reader);
  }
  CoreSettings.MaintainDatabase();
}

namespace {

// The "id" of a reset: an absent one is refused rather than read as 0, which resets everything.
uint32_t ReadResetID(TCoreCMDReader& reader) {
  {
    TXMLNodeGuard node(reader);
    reader.OpenNode("id");
  }
  return reader.ReadCardinal("id");
}

}  // namespace

// Deletes the rows of the streams of the rule "id" (of every rule for 0), then frees the
// streams with their queued frames and the counts not yet written. An ID of no rule changes
// nothing in memory. Rows that cannot be deleted leave the streams as they were.
void TCoreHttpCommandServer::OnResetRule(TCoreCMDReader& reader, TCMDWriter&) {
  const uint32_t id = ReadResetID(reader);
  RuleList().ResetRuleStreams(id);
}

// Deletes the row of the stream "id" (of every stream for 0) and frees the stream; the next
// frame of its rule makes it afresh with zero counters.
void TCoreHttpCommandServer::OnResetStream(TCoreCMDReader& reader, TCMDWriter&) {
  const uint32_t id = ReadResetID(reader);
  RuleList().ResetStream(id);
}

// The event log entries whose types the low 8 bits of "items" select (0: all), in ID order.
void TCoreHttpCommandServer::OnGetLog(TCoreCMDReader& reader, TCMDWriter& writer) {
  const auto mask = static_cast<uint8_t>(reader.ReadInteger("items") & 0xFF);
  if (CoreLogger == nullptr) RaiseSoftError("Event log is not open");
  TCoreLogList list;
  CoreLogger->GetLog(list, mask);
  list.SaveToXML(writer, "items");
}

void TCoreHttpCommandServer::OnEraseLog(TCoreCMDReader&, TCMDWriter&) {
  if (CoreLogger == nullptr) RaiseSoftError("Event log is not open");
  CoreLogger->EraseLog();
}

// The MAC address of the neighbour "item" as 12 hex digits; all zero when it cannot be
// resolved. A neighbour that has been quiet is asked, and its answer waited for up to a second.
void TCoreHttpCommandServer::OnHWLookup(TCoreCMDReader& reader, TCMDWriter& writer) {
  constexpr uint32_t ResolveWaitMs = 1000;
  const TIPAddr addr = StrToIPAddr(reader.ReadString("item"));
  THWAddr hwAddr;
  if (!ResolveHWAddr(addr, hwAddr, ResolveWaitMs)) hwAddr = ZeroHWAddr;
  writer.WriteString("item", HWAddrToHex(hwAddr));
}

// Sends a test message at once with the mail settings of "item" (not the stored ones) to the
// recipients in "id" inside it; the mailer's error is the command's.
void TCoreHttpCommandServer::OnEmailTest(TCoreCMDReader& reader, TCMDWriter&) {
  TEmailSettings settings;
  std::string recipients;
  {
    TXMLNodeGuard node(reader);
    reader.OpenNode("item");
    settings.LoadFromXML(reader);
    recipients = reader.ReadString("id");
  }
  TCoreMailer::SendTestMessage(recipients, settings);
}

// The whole database, compacted, packed with gzip and as MIME Base64 text in "item".
void TCoreHttpCommandServer::OnDBBackup(TCoreCMDReader&, TCMDWriter& writer) {
  TTempFile file;
  managed_detail::Database().CreateBackup(file.Name(), true);
  std::ifstream in(file.Name(), std::ios::binary);
  if (!in) RaiseLastOSError();
  std::stringstream packed;
  CompressStream(in, packed);
  writer.WriteString("item", EncodeBase64(std::move(packed).str()));
}

// Replaces the database with the backup text of "item" once it has proved to be a sound
// database of this program (anything else is refused and the live database stays), reloads
// the configuration from it and answers the restored user password as "pass", so that the
// console can log in again.
void TCoreHttpCommandServer::OnDBRestore(TCoreCMDReader& reader, TCMDWriter& writer) {
  const std::string packed = DecodeBase64Text(reader.ReadString("item"));
  TTempFile file;
  {
    std::istringstream in(packed);
    std::fstream out(file.Name(), std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
    if (!out) RaiseLastOSError();
    DecompressStream(in, out, MaxRestoredSize);
    out.flush();
    if (!out) RaiseLastOSError();
  }
  {
    TCoreDB& db = managed_detail::Database();
    TDBLockGuard lock(db);
    db.RestoreBackup(file.Name());
  }
  if (OnReload) {
    // The restored database is in place: its configuration is taken in however long that
    // waits, not within the command's wait for the database.
    const db_wait::TUnbounded unbounded;
    OnReload(*this);
  }
  TLockGuard<TCoreSettings> lock(CoreSettings);
  writer.WriteString("pass", CoreSettings.UserPassword);
}

// The streams of the rule "id" with their published properties. New streams get their rows
// (and IDs) first; one that cannot be stored (a failure is logged) is left out until it is.
void TCoreHttpCommandServer::OnGetStreams(TCoreCMDReader& reader, TCMDWriter& writer) {
  const uint32_t id = reader.ReadCardinal("id");
  TCoreRuleList& rules = RuleList();
  rules.FlushUsageBeforeAnswer();
  TLockGuard<TContainerLock> lock(rules);
  std::vector<const TCoreRuleStreamItem*> stored;
  for (const TCoreRuleStreamItem* stream : rules.GetByID(id)->Streams().All())
    if (stream->ID() != 0) stored.push_back(stream);
  lists_detail::SaveItems(stored, writer, "items");
}
