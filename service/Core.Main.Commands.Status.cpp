// The commands on status, usage, log, settings and the database.
#include "Common.Types.Lists.h"
#include "Core.Main.CommandServer.h"
#include "Core.Settings.h"

// The settings as "item". A limited session sees a placeholder text in place of each of the
// three passwords; it is written from a copy, so the live settings never hold it.
void TCoreHttpCommandServer::OnGetSettings(TCoreCMDReader& reader, TCMDWriter& writer) {
  TXMLNodeGuard node(writer);
  writer.OpenNode("item");
  TLockGuard<TCoreSettings> lock(CoreSettings);
  if (reader.UserLevel != LimitedSession) {
    CoreSettings.SaveToXML(writer);
    return;
  }
  TCoreSettings shown;
  shown.Assign(CoreSettings);
  shown.UserPassword = SObjectNotFound;
  shown.LimitedPassword = SObjectNotFound;
  shown.Email.AuthPass = SObjectNotFound;
  shown.SaveToXML(writer);
}

// Replaces the settings from "item", stores and applies them; the settings stay as they were
// unless "item" was read whole and stored. The database maintenance follows outside the lock.
void TCoreHttpCommandServer::OnSetSettings(TCoreCMDReader& reader, TCMDWriter&) {
  {
    TXMLNodeGuard node(reader);
    reader.OpenNode("item");
    TLockGuard<TCoreSettings> lock(CoreSettings);
    CoreSettings.SaveFromXML(reader);
  }
  CoreSettings.MaintainDatabase();
}
