// The service's one settings object: the settings model plus its lock, its rows in table
// CONFIG, its application to the driver's LAN filter, the usage-page server and the mailer,
// and the inspection protocols that the inspection engine must currently detect.
//
// The pieces that Apply and its neighbours reach belong to other modules; each is a seam that
// may be empty, so the store works (and is tested) without them:
//   - the usage-page server: SetWebInfoServer (started, stopped and re-ported by Apply);
//   - the mailer: SetMailSettingsHandler (handed a copy of Email by Apply);
//   - the rule list's active inspection mask: SetActiveDPIMaskSource;
//   - the database maintenance: SetMaintenanceHandler (run by MaintainDatabase).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Common.DPI.h"
#include "Common.Settings.h"
#include "Core.Types.h"
#include "SyncObjs.h"

class TCoreHttpServer;
class TXMLReader;

// The built-in texts of the usage page, line by line.
extern const std::vector<std::string> DefaultWebPageHead;
extern const std::vector<std::string> DefaultWebPageTail;
extern const std::vector<std::string> DefaultWebPageUsage;
// The LAN ranges used while CONFIG holds no count of its own.
extern const std::vector<std::string> DefaultLANRanges;

// The driver's static filter table for these ranges: one pass rule per range, for every
// adapter and both directions, matching frames whose source and destination both lie in it.
// A table of 0 ranges still has room for one (zero) rule, so the record can be read whole.
std::vector<uint8_t> BuildLANFilterTable(const TFilterList& ranges);

class TCoreSettings : public TCommonSettings {
  LM_REMOTABLE(TCoreSettings, TCommonSettings)

 public:
  using TMailSettingsHandler = std::function<void(const TEmailSettings&)>;
  using TActiveDPIMaskSource = std::function<uint32_t()>;
  using TMaintenanceHandler = std::function<void()>;

  TCoreSettings() = default;

  // The re-entrant settings lock, after the writer lock and the hold on usage flushes and before
  // the list locks in the system's lock order. Nothing waits for the database while it is
  // held: logins, the commands' rights and the driver's return take it.
  void Lock();
  void Unlock();
  void Enter() { Lock(); }
  void Leave() { Unlock(); }
  // The calling thread's Lock calls not yet matched by Unlock.
  int LockCount() const { return FLock.LockCount(); }
  // The lock that every change of the settings and of CONFIG holds across its database work,
  // before the settings lock: the configuration's one writer lock.
  static TWriterLock& WriterLock() noexcept { return ConfigurationWriterLock(); }

  // The settings as CONFIG holds them (defaults for missing rows and NULL values), read into a
  // new object; this one is not touched and its lock not taken. A password that cannot be
  // decrypted loads as unusable (below) and adds a warning to warnings, for the caller to log.
  static std::unique_ptr<TCoreSettings> ReadStored(std::vector<std::string>& warnings);
  // These settings take the values of other, the stored texts of passwords that could not be
  // decrypted included. The caller holds this object's lock.
  void TakeOver(const TCoreSettings& other);
  // ReadStored, then, under the settings lock, TakeOver and Apply; the warnings are logged. A
  // failed read changes nothing. The caller holds the writer lock (or is alone).
  void Load();
  // Reads the settings element at the reader's current element into a copy and, only when it
  // was read whole and its rows are written, takes the copy over and applies it. The writer
  // lock is held throughout, the settings lock only to copy and to take over, so nothing that
  // takes the settings lock waits for the database. When reading or writing fails, these
  // settings, the table and what was applied stay as they were, and the error passes on.
  void SaveFromXML(TXMLReader& reader);

  // Every operation below except the getters and the seams' setters expects the caller to
  // hold the settings lock.

  // Writes every key, and the LAN ranges, in one transaction, removing item rows beyond the
  // new count; then Apply. A failure leaves the table as it was and Apply does not run. For
  // settings objects of their own (tests, tools): the service's are written by SaveFromXML.
  void Save();

  // The LAN filter, the usage-page server (stopped, re-ported and started once the calling
  // thread holds no lock of the lock order: at once when it holds none), the mailer's settings.
  void Apply();
  // Hands the LAN ranges to the driver as its static filter table, or empties that table.
  void ApplyLANFilter();

  // Recomputes the active inspection protocols from the rule list's mask and the switched-off
  // protocols; takes the settings lock itself (a timer job).
  void UpdateActiveDPIProtocols();
  // Read by the inspection engine without the settings lock: a consistent copy of the set, and
  // the one-word membership test.
  TDPIProtocolSet ActiveDPIProtocols() const;
  bool IsActiveDPIProtocol(int id) const;

  // Runs the database maintenance when it is wired (a timer job; it takes the locks it needs).
  void MaintainDatabase();

  // Passwords. One that was stored encrypted but could not be decrypted (a database from
  // another machine) loads as an empty text and stays unusable until a new, non-empty
  // password is set: it matches no login, and Save writes the stored text back unchanged.
  bool UserPasswordUsable() const { return !(FUserPasswordStored && UserPassword.empty()); }
  bool LimitedPasswordUsable() const { return !(FLimitedPasswordStored && LimitedPassword.empty()); }
  bool MailPasswordUsable() const { return !(FMailPasswordStored && Email.AuthPass.empty()); }
  // Whether a login's password equals the user (full) or the limited password, compared in
  // constant time; never for an unusable password, nor for an empty limited password.
  bool UserPasswordMatches(std::string_view password) const;
  bool LimitedPasswordMatches(std::string_view password) const;

  // LimitedEnabledSet as bit n for right n, and back from the low 16 bits.
  uint32_t GetLimitedEnabledAsInteger() const { return LimitedEnabledSet.Bits(); }
  void SetLimitedEnabledFromInteger(uint32_t value) {
    LimitedEnabledSet = TLimitedEnabledSet::FromBits(static_cast<uint16_t>(value));
  }

  // Live values: the open database's file and size, the program's version. The size is that
  // of the file (with its write-ahead log, when there is one), read without the database.
  std::string GetVersionString() const override;
  std::string GetRunTimeDBPath() const override;
  uint64_t GetRunTimeDBSize() const override;

  // The seams. Each may be left empty (or reset to empty): Apply then skips that step, the
  // active mask counts as 0, MaintainDatabase does nothing.
  // The usage-page server, which outlives every Apply that can reach it.
  void SetWebInfoServer(TCoreHttpServer* server) { FWebInfoServer.store(server); }
  // Called by Apply, under the settings lock; takes only leaf locks of its own.
  void SetMailSettingsHandler(TMailSettingsHandler handler);
  // Called under the settings lock; takes the rule list's lock itself and returns the OR of
  // the inspection-group masks of the enabled rules.
  void SetActiveDPIMaskSource(TActiveDPIMaskSource source);
  // Called without any lock held.
  void SetMaintenanceHandler(TMaintenanceHandler handler);

 private:
  static void PublishProperties(TPropertyBuilder<TCoreSettings>&) {}

  // One CONFIG value in the kind it is written as.
  struct TConfigValue {
    enum class TKind : uint8_t { Int, Int64, Bool, Text } Kind;
    int64_t Number = 0;
    std::string Text;
  };
  // The value of a key: the stored one, or fallback when the row is missing or NULL.
  std::string ReadText(const std::string& key, const std::string& fallback);
  int32_t ReadInt(const std::string& key, int32_t fallback);
  int64_t ReadInt64(const std::string& key, int64_t fallback);
  bool ReadBool(const std::string& key, bool fallback);
  // A stored password: its clear text, or, when it cannot be decrypted, an empty text with the
  // stored text kept in stored and a warning added.
  std::string ReadPassword(const std::string& key, std::optional<std::string>& stored,
                           std::vector<std::string>& warnings);
  void ReadAll(std::vector<std::string>& warnings);
  // What Save writes, in its order.
  std::vector<std::pair<std::string, TConfigValue>> SavedRows() const;
  void WriteRows(const std::vector<std::pair<std::string, TConfigValue>>& rows);
  // Save without Apply.
  void Store();
  // The stored form of a password: the kept undecryptable text while it is unusable.
  std::string StoredPassword(const std::string& clear, const std::optional<std::string>& stored) const;

  // Asks for the usage-page server to follow EnableWebInfo and WebInfoPortNo.
  void RequestWebInfo();
  // Stops, re-ports and starts the usage-page server as the last request asks; called with
  // no lock of the lock order held by this thread.
  void ApplyWebInfo();
  void StoreActiveDPIProtocols(const TDPIProtocolSet& set);

  TCriticalSection FLock;

  // The set's four words under a sequence count: odd while the one writer (holding the
  // settings lock) changes them, so a reader can tell a torn copy and read again.
  std::array<std::atomic<uint64_t>, 4> FActiveDPIProtocols{};
  std::atomic<uint32_t> FActiveDPISequence{0};

  // The stored texts of passwords that could not be decrypted.
  std::optional<std::string> FUserPasswordStored;
  std::optional<std::string> FLimitedPasswordStored;
  std::optional<std::string> FMailPasswordStored;

  // Guarded by the settings lock.
  TMailSettingsHandler FMailSettingsHandler;
  TActiveDPIMaskSource FActiveDPIMaskSource;
  TMaintenanceHandler FMaintenanceHandler;

  std::atomic<TCoreHttpServer*> FWebInfoServer{nullptr};
  // What the usage-page server should be: guarded by FWebInfoWantLock, a leaf lock.
  std::mutex FWebInfoWantLock;
  bool FWebInfoEnabled = false;
  uint16_t FWebInfoPort = 0;
  // One restart of the usage-page server at a time; never taken with a lock of the order held.
  std::mutex FWebInfoRunLock;
};

// The one instance, alive for the whole process.
extern TCoreSettings CoreSettings;
