/*
 * Moves the settings between table CONFIG, memory and the parts that act on them. Loading fills a
 * separate object from the table and takes it over under the settings lock; saving from XML
 * prepares a copy, writes its rows in one transaction and takes it over only afterwards. Both then
 * run Apply, which brings the LAN filter, the usage-page server and the mailer in line. In these
 * two paths the database work happens without the settings lock, while the writer lock keeps
 * changes apart. The active inspection protocols are published separately, through a sequence
 * count, so their readers take no lock.
 */
#include "Core.Settings.h"

#include <sys/stat.h>

#include <bit>
#include <cstring>
#include <exception>
#include <memory>

#include "Common.Streaming.h"
#include "Core.DB.h"
#include "Core.Http.Server.h"
#include "Core.Logger.h"
#include "Core.Main.h"
#include "Core.Types.h"
#include "DataProtection.h"
#include "orvapi.h"

TCoreSettings CoreSettings;

const std::vector<std::string> DefaultWebPageHead = {
    "<!DOCTYPE html>",
    "<html>",
    "<head>",
    "  <meta charset=\"UTF-8\">",
    "  <title>Lumora</title>",
    "  <style type=\"text/css\">",
    "    th { background-color: gold; }",
    "    td { background-color: lightyellow; padding: 10px; }",
    "    table { border-spacing: 2px; }",
    "    .sum {font-weight: bold; }",
    "  </style>",
    "</head>",
    "<body>",
    "<!-- Insert your custom header here -->",
};

const std::vector<std::string> DefaultWebPageTail = {
    "<!-- Insert your custom footer here -->",
    "</body>",
    "</html>",
};

// The quota section occurs twice, for the heading cells and for the value cells. Both must keep
// the same number of cells, four here, or the columns after them no longer stand under their
// headings.
const std::vector<std::string> DefaultWebPageUsage = {
    "{{#rule}}",
    "<table>",
    "  <caption>Usage summary for {{name}}</caption>",
    "  <tr>",
    "    <th>Current rate</th>",
    "    {{#quota}}",
    "    <th>Quota name</th>",
    "    <th>Quota type</th>",
    "    <th>Quota expires</th>",
    "    <th>Quota used</th>",
    "    {{/quota}}",
    "    <th>Received</th>",
    "    <th>Sent</th>",
    "    <th>Total</th>",
    "  </tr>",
    "  <tr>",
    "    <td>{{rate}}</td>",
    "    {{#quota}}",
    "    <td>{{name}}</td>",
    "    <td>{{type}}</td>",
    "    <td>{{expire}}</td>",
    "    <td>{{used}}</td>",
    "    {{/quota}}",
    "    <td>{{recv}}</td>",
    "    <td>{{send}}</td>",
    "    <td>{{total}}</td>",
    "  </tr>",
    "</table>",
    "<table>",
    "  <caption>Usage per day for {{name}}</caption>",
    "  <tr>",
    "    <th>Date</th>",
    "    <th>Received</th>",
    "    <th>Sent</th>",
    "    <th>Total</th>",
    "  </tr>",
    "{{#perday}}",
    "  <tr>",
    "    <td>{{date}}</td>",
    "    <td>{{recv}}</td>",
    "    <td>{{send}}</td>",
    "    <td>{{total}}</td>",
    "  </tr>",
    "{{/perday}}",
    "</table>",
    "{{/rule}}",
};

const std::vector<std::string> DefaultLANRanges = {
    "10.0.0.0-10.255.255.255",
    "172.16.0.0-172.31.255.255",
    "192.168.0.0-192.168.255.255",
    "169.254.0.0-169.254.255.255",
    "fe80:-febf:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
    "fc00:-fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
};

namespace {

constexpr const char* SelectConfig = "SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = ?";
constexpr const char* ReplaceConfig = "INSERT OR REPLACE INTO CONFIG (PARAM_NAME, PARAM_VALUE) VALUES (?, ?)";
// The pattern takes the numbered item rows only; filter.count and filter.enabled do not match it
// and are overwritten by the inserts that follow.
constexpr const char* DeleteConfigItems = "DELETE FROM CONFIG WHERE PARAM_NAME GLOB 'filter.item.*'";
const std::string FilterItemKey = "filter.item.";

// Settings can be used before a logger exists; the message is then dropped.
void LogWarning(const std::string& message) {
  if (CoreLogger != nullptr) CoreLogger->LogWarning(message);
}

void LogError(const std::string& message) {
  if (CoreLogger != nullptr) CoreLogger->LogError(message);
}

// Equal texts, in a time that depends only on their lengths.
bool SameSecret(std::string_view a, std::string_view b) {
  const size_t n = std::max(a.size(), b.size());
  // The shorter text is compared as if padded with zero bytes, so the length difference has to
  // count by itself: without it "ab" would equal "ab" followed by a zero byte. The loop has no
  // early exit, which would reveal how many leading characters are right.
  unsigned diff = a.size() != b.size() ? 1u : 0u;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

using TWords = std::array<uint64_t, 4>;
// The protocol set is handled as four 64-bit words through bit_cast, which needs both types to
// have the same size.
static_assert(sizeof(TDPIProtocolSet) == sizeof(TWords));

// Writes 4 or 16 bytes according to the address's own kind, so the destination must have room for
// that kind.
void CopyAddress(uint8_t* to, const TIPAddr& addr) {
  if (addr.Ver == TAddrType::atIPv4)
    std::memcpy(to, &addr.V4Addr, 4);
  else
    std::memcpy(to, addr.V6Addr.s6_bytes, 16);
}

}  // namespace

std::vector<uint8_t> BuildLANFilterTable(const TFilterList& ranges) {
  const size_t n = static_cast<size_t>(ranges.Count());
  // The zero fill gives 0 to every rule field that the loop does not set. The table pointer below
  // points into this vector, so the vector must not be resized while the rules are filled in.
  std::vector<uint8_t> bytes(std::max(FilterTableSize(n), sizeof(FilterTable)), 0);
  auto* table = reinterpret_cast<FilterTable*>(bytes.data());
  table->Count = static_cast<uint32_t>(n);
  for (size_t i = 0; i < n; ++i) {
    const TFilterItem& range = *ranges.Items(static_cast<int>(i));
    FilterRule& rule = table->Rules[i];
    rule.DirectionFlags = FILTER_DIRECTION_OUT | FILTER_DIRECTION_IN;
    rule.Action = FILTER_ACTION_PASS;
    rule.ValidLayers = FILTER_LAYER_NETWORK;
    rule.NetworkValidFields = FILTER_NETWORK_SRC_ADDR | FILTER_NETWORK_DST_ADDR;
    // The range's kind is the kind of its first address; an end address of the other kind
    // is copied by the same length, never beyond its record.
    if (range.GetStartAddr().Ver == TAddrType::atIPv4) {
      rule.NetworkType = FILTER_NETWORK_IPV4;
      FilterIPv4Part& v4 = rule.IPv4;
      v4.SourceForm = v4.DestinationForm = FILTER_ADDRESS_RANGE;
      CopyAddress(v4.SourceAddress, range.GetStartAddr());
      std::memcpy(v4.SourceMask, &range.GetEndAddr().V4Addr, 4);
      std::memcpy(v4.DestinationAddress, v4.SourceAddress, 4);
      std::memcpy(v4.DestinationMask, v4.SourceMask, 4);
    } else {
      rule.NetworkType = FILTER_NETWORK_IPV6;
      FilterIPv6Part& v6 = rule.IPv6;
      v6.SourceForm = v6.DestinationForm = FILTER_ADDRESS_RANGE;
      CopyAddress(v6.SourceAddress, range.GetStartAddr());
      std::memcpy(v6.SourceMask, range.GetEndAddr().V6Addr.s6_bytes, 16);
      std::memcpy(v6.DestinationAddress, v6.SourceAddress, 16);
      std::memcpy(v6.DestinationMask, v6.SourceMask, 16);
    }
  }
  return bytes;
}

// ---- The lock ------------------------------------------------------------------------------

void TCoreSettings::Lock() {
  // The order is checked before the thread can block on the lock, and the check is told about a
  // lock already held because taking it again is allowed. The lock is recorded as entered only
  // once it is owned.
  lock_order::CheckTake(lock_order::TLevel::lvSettings, FLock.HeldByCurrentThread());
  FLock.Enter();
  lock_order::Entered(lock_order::TLevel::lvSettings);
}

void TCoreSettings::Unlock() {
  // A thread that does not hold the lock gets an exception before the lock or the order record is
  // touched.
  if (!FLock.HeldByCurrentThread()) throw Exception("Unlock without Lock");
  FLock.Leave();
  lock_order::Left(lock_order::TLevel::lvSettings);
}

// ---- CONFIG --------------------------------------------------------------------------------

namespace {

// One row of the open SELECT: read(db) when the key has a row whose value is not NULL, else
// fallback. A failed step surfaces at the reset.
template <class T, class F>
T ReadConfig(TCoreDB& db, const std::string& key, T fallback, F read) {
  // Expects the SELECT on CONFIG to be the open query. The reset at the end makes the same
  // statement ready for the next key, so one prepared query serves the whole load.
  db.SetParamAsString(1, key);
  T value = fallback;
  if (db.Next() && !db.GetFieldIsNull(0)) value = read(db);
  db.Reset();
  return value;
}

}  // namespace

// Like the other typed readers, works only while ReadStored has the query open and holds the
// database lock.
std::string TCoreSettings::ReadText(const std::string& key, const std::string& fallback) {
  return ReadConfig(*CoreDB, key, fallback, [](TCoreDB& db) { return db.GetFieldAsString(0); });
}

int32_t TCoreSettings::ReadInt(const std::string& key, int32_t fallback) {
  return ReadConfig(*CoreDB, key, fallback, [](TCoreDB& db) { return db.GetFieldAsInt(0); });
}

int64_t TCoreSettings::ReadInt64(const std::string& key, int64_t fallback) {
  return ReadConfig(*CoreDB, key, fallback, [](TCoreDB& db) { return db.GetFieldAsInt64(0); });
}

bool TCoreSettings::ReadBool(const std::string& key, bool fallback) {
  return ReadConfig(*CoreDB, key, fallback, [](TCoreDB& db) { return db.GetFieldAsBool(0); });
}

// Only a decryption error is turned into a warning; a database error passes on and ends the load.
// The warning names the key and the reason, not the stored text.
std::string TCoreSettings::ReadPassword(const std::string& key, std::optional<std::string>& stored,
                                        std::vector<std::string>& warnings) {
  const std::string text = ReadText(key, "");
  try {
    std::string clear = UnprotectText(text);
    stored.reset();
    return clear;
  } catch (const EDataProtectionError& e) {
    stored = text;
    warnings.push_back(Format("The stored %s cannot be decrypted (%s) and stays unusable until it is set again",
                              key, e.Message()));
    return std::string();
  }
}

// The keys and defaults here are the counterpart of SavedRows: a setting added to one needs the
// same key, in a matching kind, in the other, or it is lost at the next start.
void TCoreSettings::ReadAll(std::vector<std::string>& warnings) {
  RateFormat = static_cast<TValueFormat>(ReadInt("rate.format", 0));
  SizeFormat = static_cast<TValueFormat>(ReadInt("size.format", 0));
  RateDisplay = static_cast<TRateDisplay>(ReadInt("rate.display", 0));
  UserPassword = ReadPassword("user.password", FUserPasswordStored, warnings);
  WeekBeginsOn = static_cast<TDayOfWeek>(ReadInt("dates.week.begins", 1));
  MonthBeginsOn = static_cast<TDayOfMonth>(ReadInt("dates.month.begins", 1));
  SetMaxQueueSize(ReadInt("queue.maxsize", 500));
  SetDontQueueACK(ReadBool("queue.dontqueueack", true));
  SetFloodThreshold(ReadInt("flood.threshold", 0));
  SetFloodPadding(ReadInt("flood.padding", 0));
  SetDPIOffString(ReadText("dpi.inactive", ""));
  EnableWebInfo = ReadBool("webinfo.enabled", false);
  WebInfoPortNo = static_cast<uint16_t>(ReadInt("webinfo.port", 80));
  // The legacy header and footer keys only form the defaults of the page texts.
  const std::string head = managed_detail::JoinLines(DefaultWebPageHead) + ReadText("webinfo.header", "");
  WebPageHeader.SetText(ReadText("webpage.header", head));
  const std::string tail = ReadText("webinfo.footer", "") + "\r\n" + managed_detail::JoinLines(DefaultWebPageTail);
  WebPageFooter.SetText(ReadText("webpage.footer", tail));
  WebPageUsage.SetText(ReadText("webpage.usage", managed_detail::JoinLines(DefaultWebPageUsage)));
  DBKeepRecords = static_cast<TDBKeepRecords>(ReadInt("db.keeprecords", static_cast<int32_t>(TDBKeepRecords::krSixMonths)));
  Email.Enabled = ReadBool("email.enabled", false);
  Email.ServName = ReadText("email.server.name", "");
  Email.FromAddr = ReadText("email.from.address", "");
  Email.FromName = ReadText("email.from.name", "");
  Email.AuthType = static_cast<TEmailSettings::TAuthType>(ReadInt("email.auth.type", 0));
  Email.AuthUser = ReadText("email.auth.username", "");
  Email.AuthPass = ReadPassword("email.auth.password", FMailPasswordStored, warnings);
  Email.ConnType = static_cast<TEmailSettings::TConnType>(ReadInt("email.conn.type", 0));
  LimitedPassword = ReadPassword("limited.password", FLimitedPasswordStored, warnings);
  SetLimitedEnabledFromInteger(static_cast<uint32_t>(ReadInt("limited.enabled", 0)));
  RecvLabel = ReadText("label.recv", "Received");
  SendLabel = ReadText("label.send", "Sent");
  FilterUsed = ReadBool("filter.enabled", false);
  const int64_t count = ReadInt64("filter.count", 0);
  FilterList.Clear();
  // A missing count and a stored 0 read alike, and both give the built-in ranges.
  if (count == 0) {
    for (const std::string& range : DefaultLANRanges) FilterList.AddUnique(range);
  } else {
    // A missing item reads as an empty text, which is no range: the load ends there, so a
    // count beyond the stored rows costs no more than the rows themselves.
    for (int64_t i = 0; i < count; ++i) FilterList.AddUnique(ReadText(FilterItemKey + std::to_string(i), ""));
  }
}

// One query and one hold of the database lock cover all keys, so no other user of this lock can
// change CONFIG between two of them. When a read throws, the half-filled object is discarded and
// the caller's settings are untouched.
std::unique_ptr<TCoreSettings> TCoreSettings::ReadStored(std::vector<std::string>& warnings) {
  auto stored = std::make_unique<TCoreSettings>();
  TCoreDB& db = managed_detail::Database();
  TDBLockGuard lock(db);
  managed_detail::TQueryGuard query(db);
  db.OpenQuery(SelectConfig);
  stored->ReadAll(warnings);
  query.Free();
  return stored;
}

// The three kept password texts have to travel together with the values. If one were left behind,
// its empty clear text would look like a password that is really empty, and the next save would
// overwrite the stored one with the encrypted empty text.
void TCoreSettings::TakeOver(const TCoreSettings& other) {
  if (&other == this) return;
  Assign(other);
  FUserPasswordStored = other.FUserPasswordStored;
  FLimitedPasswordStored = other.FLimitedPasswordStored;
  FMailPasswordStored = other.FMailPasswordStored;
}

void TCoreSettings::Load() {
  // Nothing logs while the database lock is held: the warnings wait for its release.
  std::vector<std::string> warnings;
  std::unique_ptr<TCoreSettings> stored;
  try {
    stored = ReadStored(warnings);
  } catch (...) {
    // Warnings gathered before the failure are still logged, then the same exception goes on to
    // the caller.
    for (const std::string& warning : warnings) LogWarning(warning);
    throw;
  }
  for (const std::string& warning : warnings) LogWarning(warning);
  // The settings lock is taken only after the read has finished, so threads waiting for it never
  // wait for the database.
  TLockGuard<TCoreSettings> lock(*this);
  TakeOver(*stored);
  Apply();
}

// An empty clear text with a kept text gives the kept text back unchanged. With a new password
// "abc" the kept text is ignored and "abc" is encrypted; with neither, the empty text is
// encrypted.
std::string TCoreSettings::StoredPassword(const std::string& clear, const std::optional<std::string>& stored) const {
  if (stored && clear.empty()) return *stored;
  return ProtectText(clear);
}

// Builds all rows in memory, encryption included, so that WriteRows has nothing left to do but
// write. The keys webinfo.header and webinfo.footer are read by ReadAll but are not among these
// rows.
std::vector<std::pair<std::string, TCoreSettings::TConfigValue>> TCoreSettings::SavedRows() const {
  using K = TConfigValue::TKind;
  std::vector<std::pair<std::string, TConfigValue>> rows;
  auto integer = [&](const char* key, int64_t v) { rows.push_back({key, {K::Int, v, {}}}); };
  auto boolean = [&](const char* key, bool v) { rows.push_back({key, {K::Bool, v ? 1 : 0, {}}}); };
  auto text = [&](std::string key, std::string v) { rows.push_back({std::move(key), {K::Text, 0, std::move(v)}}); };

  integer("rate.format", static_cast<int32_t>(RateFormat));
  integer("size.format", static_cast<int32_t>(SizeFormat));
  integer("rate.display", static_cast<int32_t>(RateDisplay));
  text("user.password", StoredPassword(UserPassword, FUserPasswordStored));
  integer("dates.week.begins", WeekBeginsOn);
  integer("dates.month.begins", MonthBeginsOn);
  integer("queue.maxsize", MaxQueueSize());
  boolean("queue.dontqueueack", DontQueueACK());
  integer("flood.threshold", FloodThreshold());
  integer("flood.padding", FloodPadding());
  text("dpi.inactive", GetDPIOffString());
  boolean("webinfo.enabled", EnableWebInfo);
  integer("webinfo.port", WebInfoPortNo);
  integer("db.keeprecords", static_cast<int32_t>(DBKeepRecords));
  boolean("email.enabled", Email.Enabled);
  text("email.server.name", Email.ServName);
  text("email.from.address", Email.FromAddr);
  text("email.from.name", Email.FromName);
  integer("email.auth.type", static_cast<int32_t>(Email.AuthType));
  text("email.auth.username", Email.AuthUser);
  text("email.auth.password", StoredPassword(Email.AuthPass, FMailPasswordStored));
  integer("email.conn.type", static_cast<int32_t>(Email.ConnType));
  text("label.recv", RecvLabel);
  text("label.send", SendLabel);
  boolean("filter.enabled", FilterUsed);
  rows.push_back({"filter.count", {K::Int64, FilterList.Count(), {}}});
  text("webpage.header", WebPageHeader.Text());
  text("webpage.footer", WebPageFooter.Text());
  text("webpage.usage", WebPageUsage.Text());
  text("limited.password", StoredPassword(LimitedPassword, FLimitedPasswordStored));
  integer("limited.enabled", GetLimitedEnabledAsInteger());
  // The items are numbered from 0 without gaps, as ReadAll expects: two ranges give filter.count
  // 2, filter.item.0 and filter.item.1.
  for (int i = 0; i < FilterList.Count(); ++i) text(FilterItemKey + std::to_string(i), FilterList[i]->GetAsString());
  return rows;
}

void TCoreSettings::WriteRows(const std::vector<std::pair<std::string, TConfigValue>>& rows) {
  TCoreDB& db = managed_detail::Database();
  // Deleting the old items and inserting the new ones form one transaction, so a failure halfway
  // does not lose the stored ranges.
  managed_detail::WriteAtomically("CONFIG", [&] {
    // Item rows beyond the new count would stay behind, unread, for ever.
    db.ExecSQL(DeleteConfigItems);
    managed_detail::TQueryGuard query(db);
    db.OpenQuery(ReplaceConfig);
    // The same prepared statement runs once per row with new parameters. The kind selects the type
    // in which the value is bound.
    for (const auto& [key, value] : rows) {
      db.SetParamAsString(1, key);
      switch (value.Kind) {
        case TConfigValue::TKind::Int: db.SetParamAsInt(2, static_cast<int32_t>(value.Number)); break;
        case TConfigValue::TKind::Int64: db.SetParamAsInt64(2, value.Number); break;
        case TConfigValue::TKind::Bool: db.SetParamAsBool(2, value.Number != 0); break;
        case TConfigValue::TKind::Text: db.SetParamAsString(2, value.Text); break;
      }
      db.Exec();
    }
    query.Free();
  });
}

void TCoreSettings::Store() {
  // Encrypting reads or creates the machine key: done before the database is locked.
  WriteRows(SavedRows());
  // A password written afresh replaces the one that could not be decrypted.
  if (!UserPassword.empty()) FUserPasswordStored.reset();
  if (!LimitedPassword.empty()) FLimitedPasswordStored.reset();
  if (!Email.AuthPass.empty()) FMailPasswordStored.reset();
}

void TCoreSettings::Save() {
  Store();
  Apply();
}

void TCoreSettings::SaveFromXML(TXMLReader& reader) {
  // Held to the end, so no other change can come between copying the settings and taking the copy
  // over; such a change would be overwritten by the older copy.
  TLockGuard<TWriterLock> writer(WriterLock());
  // The element is read into an object of its own, so an error in the middle of it leaves both the
  // copy and these settings alone.
  TCommonSettings received;
  received.LoadFromXML(reader);
  TCoreSettings copy;
  {
    TLockGuard<TCoreSettings> lock(*this);
    // The copy starts from the current settings because the kept password texts are not part of
    // what is received. Without them, saving an unrelated change would replace an undecryptable
    // password with an empty one.
    copy.TakeOver(*this);
  }
  copy.Assign(received);
  copy.Store();
  TLockGuard<TCoreSettings> lock(*this);
  // Also brings back that Store has dropped the kept text of a password that was newly set.
  TakeOver(copy);
  Apply();
}

// ---- Apply ---------------------------------------------------------------------------------

void TCoreSettings::Apply() {
  ApplyLANFilter();
  RequestWebInfo();
  if (FMailSettingsHandler) FMailSettingsHandler(Email);
}

void TCoreSettings::ApplyLANFilter() {
  // Read once, so the request and the check after it use the same handle even when the engine
  // swaps the driver in between.
  const HANDLE driver = Core::Main::DriverHandle.load();
  // A driver that has gone gets the table when the engine takes it back.
  if (FilterUsed) {
    const std::vector<uint8_t> table = BuildLANFilterTable(FilterList);
    // A refused table is only logged, and only while the driver is loaded, so Apply still goes on
    // to the usage page and the mailer.
    if (!SetPacketFilterTable(driver, reinterpret_cast<const FilterTable*>(table.data())) && IsDriverLoaded(driver))
      LogWarning("Unable to setup LAN filter");
  } else if (!ResetPacketFilterTable(driver) && IsDriverLoaded(driver)) {
    LogWarning("Unable to remove LAN filter");
  }
}

void TCoreSettings::RequestWebInfo() {
  {
    // The wish is copied under a lock of its own because ApplyWebInfo may run later, without the
    // settings lock, and then must not read EnableWebInfo and WebInfoPortNo directly.
    std::lock_guard want(FWebInfoWantLock);
    FWebInfoEnabled = EnableWebInfo;
    FWebInfoPort = WebInfoPortNo;
  }
  // Stopping the server waits for its requests, which take the locks that the caller may hold:
  // it runs once the calling thread holds none.
  lock_order::RunUnlocked([this] { ApplyWebInfo(); });
}

void TCoreSettings::ApplyWebInfo() {
  try {
    TCoreHttpServer* server = FWebInfoServer.load();
    if (server == nullptr) return;
    // Taken before the wish is read, so a thread that had to wait here applies the newest request
    // and not the one it was started for. With ports 80 and 8080 requested in turn, whichever
    // thread runs last sees 8080.
    std::lock_guard run(FWebInfoRunLock);
    bool enabled;
    uint16_t port;
    {
      std::lock_guard want(FWebInfoWantLock);
      enabled = FWebInfoEnabled;
      port = FWebInfoPort;
    }
    // Compares with the server's real state, so saving unrelated settings does not interrupt the
    // page, while a server that is wanted but not running is tried again.
    if (enabled == server->IsActive() && port == server->GetPort()) return;
    try {
      server->Stop();
      // The port is set while the server is stopped, and also when it stays off; otherwise the
      // comparison above would find a difference at every later Apply.
      server->SetPort(port);
      if (enabled) server->Start();
    } catch (const std::exception& e) {
      LogError(Format("Web-info error: %s", e.what()));
    }
  } catch (...) {
    // Runs after the change that asked for it, which has succeeded.
  }
}

// ---- Inspection protocols --------------------------------------------------------------------

void TCoreSettings::UpdateActiveDPIProtocols() {
  TLockGuard<TCoreSettings> guard(*this);
  const uint32_t mask = FActiveDPIMaskSource ? FActiveDPIMaskSource() : 0;
  TWords words = std::bit_cast<TWords>(DPIMaskProtocols(mask));
  const TWords off = std::bit_cast<TWords>(DPIOffProtocols());
  // Clears the switched-off protocols from each word: 1111 with 0100 switched off leaves 1011.
  for (size_t i = 0; i < words.size(); ++i) words[i] &= ~off[i];
  const TDPIProtocolSet active = std::bit_cast<TDPIProtocolSet>(words);
  // An unchanged set is not stored again, which spares readers a needless retry.
  if (active != ActiveDPIProtocols()) StoreActiveDPIProtocols(active);
}

// The caller must hold the settings lock: the count is read and advanced without an atomic
// increment, so two writers at once would spoil it. A count of 6 becomes 7 while the words change
// and 8 when they are complete.
void TCoreSettings::StoreActiveDPIProtocols(const TDPIProtocolSet& set) {
  const TWords words = std::bit_cast<TWords>(set);
  const uint32_t sequence = FActiveDPISequence.load(std::memory_order_relaxed);
  FActiveDPISequence.store(sequence + 1, std::memory_order_relaxed);
  // Keeps the odd count ahead of the words: a reader that sees a new word and then passes its own
  // fence also sees that the count has moved.
  std::atomic_thread_fence(std::memory_order_release);
  for (size_t i = 0; i < words.size(); ++i) FActiveDPIProtocols[i].store(words[i], std::memory_order_relaxed);
  FActiveDPISequence.store(sequence + 2, std::memory_order_release);
}

// Accepts a copy only when the count was even before it and is the same after it. A reader that
// starts at 6 and then finds 7 or 8 reads all four words again, so it loops for as long as a
// change is under way.
TDPIProtocolSet TCoreSettings::ActiveDPIProtocols() const {
  TWords words;
  for (;;) {
    const uint32_t before = FActiveDPISequence.load(std::memory_order_acquire);
    for (size_t i = 0; i < words.size(); ++i) words[i] = FActiveDPIProtocols[i].load(std::memory_order_relaxed);
    // Keeps the word loads before the second load of the count; without it the count could be
    // checked too early and a mixed copy accepted.
    std::atomic_thread_fence(std::memory_order_acquire);
    if ((before & 1) == 0 && FActiveDPISequence.load(std::memory_order_relaxed) == before) break;
  }
  return std::bit_cast<TDPIProtocolSet>(words);
}

// Needs no sequence count, since one ID lies in one word and a single atomic load cannot be torn.
// ID 70 is bit 6 of word 1: 70 >> 6 is 1 and 70 & 63 is 6.
bool TCoreSettings::IsActiveDPIProtocol(int id) const {
  if (id < 0 || id > TDPIProtocolSet::MaxID) return false;
  return (FActiveDPIProtocols[id >> 6].load(std::memory_order_relaxed) >> (id & 63) & 1) != 0;
}

// ---- The rest ------------------------------------------------------------------------------

void TCoreSettings::MaintainDatabase() {
  TMaintenanceHandler handler;
  {
    // The handler is copied under the lock and called after its release, so the maintenance can
    // take its own locks in the required order and does not hold up logins.
    TLockGuard<TCriticalSection> guard(FLock);
    handler = FMaintenanceHandler;
  }
  if (handler) handler();
}

// A password that could not be decrypted is held as an empty text, so without the first test an
// empty login password would match it.
bool TCoreSettings::UserPasswordMatches(std::string_view password) const {
  return UserPasswordUsable() && SameSecret(password, UserPassword);
}

bool TCoreSettings::LimitedPasswordMatches(std::string_view password) const {
  return LimitedPasswordUsable() && !LimitedPassword.empty() && SameSecret(password, LimitedPassword);
}

std::string TCoreSettings::GetVersionString() const { return GetProgramVersionText(); }

std::string TCoreSettings::GetRunTimeDBPath() const {
  // The pointer is read once, so the null test and the use see the same value.
  const TCoreDB* db = CoreDB;
  return db != nullptr ? db->FileName() : std::string();
}

uint64_t TCoreSettings::GetRunTimeDBSize() const {
  const TCoreDB* db = CoreDB;
  if (db == nullptr) return 0;
  // The file holds every page of the database; a database in write-ahead mode holds the newest
  // pages in its log beside it. Asking the database instead would wait for another program's
  // lock.
  uint64_t size = 0;
  struct stat st {};
  // A file that stat cannot reach adds nothing, which covers a database without a log. A file of
  // 40960 bytes with a log of 8192 gives 49152.
  for (const std::string& file : {db->FileName(), db->FileName() + "-wal"})
    if (stat(file.c_str(), &st) == 0) size += static_cast<uint64_t>(st.st_size);
  return size;
}

// Only stores the handler; it gets the mail settings at the next Apply.
void TCoreSettings::SetMailSettingsHandler(TMailSettingsHandler handler) {
  TLockGuard<TCriticalSection> guard(FLock);
  FMailSettingsHandler = std::move(handler);
}

// Takes effect at the next UpdateActiveDPIProtocols; the active set stays as it is until then.
void TCoreSettings::SetActiveDPIMaskSource(TActiveDPIMaskSource source) {
  TLockGuard<TCriticalSection> guard(FLock);
  FActiveDPIMaskSource = std::move(source);
}

// A maintenance run already under way works on its own copy of the handler, so replacing it here
// does not disturb that run.
void TCoreSettings::SetMaintenanceHandler(TMaintenanceHandler handler) {
  TLockGuard<TCriticalSection> guard(FLock);
  FMaintenanceHandler = std::move(handler);
}
