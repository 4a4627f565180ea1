// Any POST to the command server, through its whole request handling (login, envelope, rights,
// dispatch, answer), in this process: it always answers; an answer of 200 is an envelope that
// ends with the request's command and a status; a body that is no envelope never gets one; a
// limited session is refused exactly what its rights forbid; the settings change only through
// a full session's XmlSetSettings that succeeds; the configuration lists (live, over the
// database) change only through commands that the session may run, and a command on them that
// fails leaves them as they were (the deletes of items that rules refer to excepted, which keep
// the rule changes made before an unknown ID is found).
//
// Input: a flag byte (bits 0-1 the login: full, limited, wrong password, none; bit 2 login by
// parameters instead of Basic; bit 3 gzip the body here; bit 4 send it as gzip without
// packing it; bit 5 accept gzip answers), two bytes of the limited session's rights, then the
// body.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "Base64.h"
#include "Common.Types.h"
#include "Core.Bridges.h"
#include "Core.DB.h"
#include "Core.Groups.h"
#include "Core.Logger.h"
#include "Core.Main.CommandServer.h"
#include "Core.Mappings.h"
#include "Core.Notifications.h"
#include "Core.Rule.h"
#include "Core.Schedules.h"
#include "Core.Settings.h"
#include "Core.WebFiles.h"
#include "FuzzFolder.h"
#include "IPUtil.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

TCoreHttpCommandServer* Server = nullptr;
TCoreSettings* Baseline = nullptr;

// What a command may change of the settings, as one text.
std::string Watched() {
  TLockGuard<TCoreSettings> lock(CoreSettings);
  return CoreSettings.UserPassword + '\x01' + CoreSettings.LimitedPassword + '\x01' +
         std::to_string(CoreSettings.LimitedEnabledSet.Bits()) + '\x01' + CoreSettings.RecvLabel + '\x01' +
         std::to_string(CoreSettings.WebInfoPortNo) + '\x01' + CoreSettings.Email.AuthPass;
}

// The lists' items as XML.
template <class T>
void WriteList(TCoreManagedObjectList<T>& list, TXMLWriter& writer, const char* name) {
  TLockGuard<TContainerLock> lock(list);
  list.SaveToXML(writer, name);
}
// A list that has grown past a few dozen items is emptied, so a long run stays small.
template <class T>
void Trim(TCoreManagedObjectList<T>& list) {
  int count = 0;
  {
    TLockGuard<TContainerLock> lock(list);
    count = list.Count();
  }
  if (count > 16) list.DeleteAll();
}
void TrimLists() {
  Trim(*CoreRuleList);
  Trim(CoreGroupList);
  Trim(CoreBridgeList);
  Trim(CoreScheduleList);
  Trim(CoreMappingList);
  Trim(CoreNotificationList);
  Trim(CoreWebFileList);
}
std::string Lists() {
  std::ostringstream out;
  TXMLWriter writer(out);
  WriteList(*CoreRuleList, writer, "rules");
  WriteList(CoreGroupList, writer, "groups");
  WriteList(CoreBridgeList, writer, "bridges");
  WriteList(CoreScheduleList, writer, "schedules");
  WriteList(CoreMappingList, writer, "mappings");
  WriteList(CoreNotificationList, writer, "notifications");
  WriteList(CoreWebFileList, writer, "webfiles");
  writer.Flush();
  return out.str();
}

bool ReferenceDelete(TXMLCommand command) {
  using C = TXMLCommand;
  return command == C::XmlDelGroup || command == C::XmlDelQuota || command == C::XmlDelSchedule ||
         command == C::XmlDelMapping || command == C::XmlDelNotification;
}

bool Forbidden(TXMLCommand command, TLimitedEnabledSet rights) {
  TLimitedEnabled right{};
  switch (TCoreHttpCommandServer::LimitedRule(command, right)) {
    case TLimitedCheck::lcAllowed:
      return false;
    case TLimitedCheck::lcRefused:
      return true;
    case TLimitedCheck::lcRight:
      return !rights.Contains(right);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The machine key and the database go to a folder of this process, never to the real /var.
  const std::string& folder = FuzzFolder("fuzz_commands");
  setenv("LM_ROOT", folder.c_str(), 1);
  auto* db = new TCoreDB(folder + "/Lumora.DB");
  db->Open();
  {
    TDBLockGuard lock(*db);
    db->ExecSQL("PRAGMA synchronous = OFF");
  }
  CoreDB = db;
  CoreLogger = new TCoreLogger;
  Baseline = new TCoreSettings;
  Baseline->UserPassword = "full";
  Baseline->LimitedPassword = "lim";
  CoreRuleList = new TCoreRuleList;
  Server = new TCoreHttpCommandServer;
  // The mail test reads its request as the real one does but never connects: a fuzzed server
  // name must not make this process mail anyone.
  Server->SetHandler(TXMLCommand::XmlEmailTest, [](TCoreCMDReader& reader, TCMDWriter&) {
    TEmailSettings settings;
    TXMLNodeGuard node(reader);
    reader.OpenNode("item");
    settings.LoadFromXML(reader);
    (void)reader.ReadString("id");
  });
  // The address lookup reads the neighbour cache only: a fuzzed address must not make this
  // process ask the network for it, and wait a second for the answer.
  Server->SetHandler(TXMLCommand::XmlHWLookup, [](TCoreCMDReader& reader, TCMDWriter& writer) {
    THWAddr hwAddr;
    if (!ResolveHWAddr(StrToIPAddr(reader.ReadString("item")), hwAddr)) hwAddr = ZeroHWAddr;
    writer.WriteString("item", HWAddrToHex(hwAddr));
  });
  TCoreHttpLimits limits = Server->Limits();
  limits.MaxUnpackedBodySize = 1 << 20;
  Server->SetLimits(limits);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const uint8_t flags = data[0];
  const auto rights = TLimitedEnabledSet::FromBits(static_cast<uint16_t>(data[1] | data[2] << 8));
  const std::string body(reinterpret_cast<const char*>(data) + 3, size - 3);
  {
    TLockGuard<TCoreSettings> lock(CoreSettings);
    CoreSettings.Assign(*Baseline);
    CoreSettings.LimitedEnabledSet = rights;
  }
  // Keeps the log queue from growing over a long run.
  if (CoreLogger->QueuedCount() > 1000) CoreLogger->Flush();

  const int login = flags & 3;
  const char* const passwords[] = {"full", "lim", "Full", ""};
  TCoreHttpRawRequest raw;
  raw.Method = "POST";
  raw.URI = "/";
  raw.RemoteIP = "127.0.0.1";
  if (login != 3) {
    if (flags & 4)
      raw.URI += std::string("?user=admin&pass=") + passwords[login];
    else
      raw.Authorization = "Basic " + EncodeBase64(std::string("admin:") + passwords[login]);
  }
  raw.Body = body;
  if (flags & 8) {
    std::stringstream in(body), out;
    CompressStream(in, out);
    raw.Body = out.str();
  }
  if (flags & 0x18) raw.ContentEncoding = "gzip";
  if (flags & 0x20) raw.AcceptEncoding = "gzip";

  // What the request's envelope says, read as the server reads it.
  bool envelope = false;
  TXMLCommand command = TXMLCommand::XmlInvalidCommand;
  if (!(flags & 0x10)) {
    std::stringstream in(body);
    TCMDReader reader(in);
    try {
      reader.Load();
      envelope = true;
      command = reader.Command();
    } catch (const std::exception&) {
    }
  }

  TrimLists();
  const std::string before = Watched();
  const std::string listsBefore = Lists();
  const TCoreHttpRawResponse answer = Server->ServeRequest(raw);
  const std::string after = Watched();
  const std::string listsAfter = Lists();

  // A body that is not the gzip stream it claims fails while it is unpacked, before the login.
  const bool unpackFailed = (flags & 0x10) && (answer.Status == 413 || answer.Status == 500);
  if (unpackFailed) {
    Check(before == after && listsBefore == listsAfter);
    return 0;
  }
  switch (login) {
    case 2:
      Check(answer.Status == 403 && answer.Body == "Forbidden");
      break;
    case 3:
      Check(answer.Status == 401 && answer.Realm == "Login required");
      break;
    default:
      Check(answer.Status == 200 || answer.Status == 413 || answer.Status == 500);
      if (!(flags & 0x10)) Check((answer.Status == 200) == envelope);
  }
  if (answer.Status != 200) {
    Check(before == after && listsBefore == listsAfter);
    return 0;
  }

  Check(answer.ContentType.empty());
  std::string text = answer.Body;
  if (!answer.ContentEncoding.empty()) {
    Check(answer.ContentEncoding == "gzip" && (flags & 0x20));
    std::stringstream in(answer.Body), out;
    DecompressStream(in, out, 1 << 30);
    text = out.str();
  }
  std::stringstream in(text);
  TCMDReader reader(in);
  reader.Load();
  if (envelope) Check(reader.Command() == command);
  command = reader.Command();
  // "command" and "status" close the answer.
  pugi::xml_document doc;
  Check(doc.load_string(text.c_str()));
  const pugi::xml_node last = doc.document_element().last_child();
  Check(std::string(last.name()) == "status" && std::string(last.previous_sibling().name()) == "command");

  const bool limited = login == 1;
  if (limited && Forbidden(command, rights)) {
    Check(!reader.Status() && reader.Message() == SForbiddenInLimitedSession);
    Check(last.previous_sibling().previous_sibling().empty());
    Check(listsBefore == listsAfter);
  }
  if (!reader.Status() && !ReferenceDelete(command)) Check(listsBefore == listsAfter);
  if (command == TXMLCommand::XmlInvalidCommand) Check(!reader.Status() && reader.Message() == SUnimplementedCommand);
  if (before != after) Check(!limited && command == TXMLCommand::XmlSetSettings && reader.Status());
  return 0;
}
