/*
 * Builds the SQL of the database as text and brings a database file to a wanted schema version.
 * Small helpers compose the column definitions, and the base tables and the upgrade steps share
 * them, so that both spell a column alike. An upgrade sets up the connection, runs the base block
 * and then the steps that start at the version found, each in a transaction of its own through
 * RunAtomically. Opening comes first, as the upgrade runs its SQL on the open connection, and it
 * creates the file's folder beforehand.
 */
#include "Core.DB.h"

#include <functional>
#include <initializer_list>
#include <vector>

#include "Paths.h"

// Starts out null, so code that goes through this pointer must run after it has been assigned.
TCoreDB* CoreDB = nullptr;

namespace {

// ---- Column forms that recur -------------------------------------------------------------

std::string Boolean(const std::string& Name) {
  // SQLite has no Boolean type of its own, so the CHECK is what keeps other numbers out. The
  // default also matters: ALTER TABLE can add a NOT NULL column only with a default that is not
  // NULL, and step 7 adds one in this way.
  return Name + " BOOLEAN NOT NULL CHECK (" + Name + " IN (0, 1)) DEFAULT 0";
}

// Types 0 and 1 (any address, local host) carry no value; every other type needs one.
std::string AddressPair(const std::string& Prefix) {
  // The prefix SRC_ADDR gives the columns SRC_ADDR_TYPE and SRC_ADDR_VALUE. The type has no
  // default, so an insert must name it.
  const std::string type = Prefix + "_TYPE", value = Prefix + "_VALUE";
  return type + " INTEGER NOT NULL, " + value + " TEXT CHECK ((" + type + " IN (0, 1) AND " + value +
         " IS NULL) OR (" + type + " NOT IN (0, 1) AND " + value + " IS NOT NULL))";
}

// Value column and its type column: NULL exactly when the type is 0.
std::string NullWhenTypeZero(const std::string& Value, const std::string& Type) {
  // SQLite lets a CHECK pass when its result is NULL, so this rule holds only because the type
  // column is declared NOT NULL.
  return "CHECK ((" + Type + " = 0 AND " + Value + " IS NULL) OR (" + Type + " <> 0 AND " + Value +
         " IS NOT NULL))";
}

std::string MatchPair(const std::string& Prefix, const std::string& ValueType) {
  const std::string type = Prefix + "_TYPE", value = Prefix + "_VALUE";
  return type + " INTEGER NOT NULL, " + value + " " + ValueType + " " + NullWhenTypeZero(value, type);
}

// The maximum becomes part of the table's CHECK, which SQLite cannot alter in place. Raising it
// for an existing table therefore takes a rebuild, as step 4 does when it goes from 100 to 200.
std::string Reduction(const std::string& Name, int Maximum) {
  return Name + " INTEGER NOT NULL CHECK (" + Name + " BETWEEN 0 AND " + std::to_string(Maximum) + ")";
}

std::string Penalty(const std::string& Prefix, int MaxReduction) {
  return Boolean(Prefix + "_PENALTY_ENABLED") + ", " + Prefix + "_PENALTY_THRESHOLD INTEGER NOT NULL, " +
         Reduction(Prefix + "_PENALTY_REDUCTION", MaxReduction);
}

// A flag and the reference that it needs: the reference is NULL exactly when the flag is 0.
std::string FlagCheck(const std::string& Flag, const std::string& Reference) {
  // A flag of 1 with a NULL reference breaks this check. The ON DELETE SET NULL of such a
  // reference thus cannot leave a rule with its flag set and no target.
  return "CHECK ((" + Flag + " = 0 AND " + Reference + " IS NULL) OR (" + Flag + " = 1 AND " + Reference +
         " IS NOT NULL))";
}

std::string PortValue(const std::string& Name) {
  return Name + " TEXT CHECK ((" + Name + " IS NULL AND " + Name + "_TYPE = 0) OR (" + Name + " IS NOT NULL AND " +
         Name + "_TYPE <> 0))";
}

// CURRENT_TIMESTAMP is in UTC, hence the conversion. The outer parentheses are needed because
// SQLite takes an expression as a default only inside them.
const char* const LocalNow = "(datetime(CURRENT_TIMESTAMP, 'localtime'))";

// ---- The columns that the steps add to RULE ----------------------------------------------

const std::string ValidityType = "VALIDITY_TYPE INTEGER NOT NULL DEFAULT 0";
// The check names VALIDITY_TYPE, so that column has to be added first. Existing rows then pass
// with type 0 and no date.
const std::string ValidityDate =
    "VALIDITY_DATE DATE CHECK ((VALIDITY_TYPE = 0 AND VALIDITY_DATE IS NULL) OR "
    "(VALIDITY_TYPE <> 0 AND VALIDITY_DATE IS NOT NULL))";
const std::string ThrottleMask = "THROTTLE_MASK INTEGER NOT NULL DEFAULT 0";
// The default of 50 must stay within each maximum in use, which is 100 when step 1 adds the column
// and 200 in the rebuilt table.
std::string ThrottleReduction(int Maximum) {
  return "THROTTLE_REDUCTION INTEGER NOT NULL DEFAULT 50 CHECK (THROTTLE_REDUCTION BETWEEN 0 AND " +
         std::to_string(Maximum) + ")";
}
const std::string ThrottleDuration = "THROTTLE_DURATION INTEGER NOT NULL DEFAULT 60";

// RULE in its base form (up to FLAGS), or with the columns of steps 1 and 2 as well. The
// column order is fixed: the rebuild copies the rows with SELECT *.
std::string RuleTable(const std::string& Name, int MaxReduction, bool WithStepColumns) {
  // The name is a parameter because the rebuild creates the new table as RULE2 beside the old one.
  // RATE_TYPE accepts 0 without a quota and 1 with one; its check refuses any other number.
  std::string sql = "CREATE TABLE IF NOT EXISTS " + Name +
                    " (ID INTEGER PRIMARY KEY NOT NULL, NAME TEXT NOT NULL, POS INTEGER NOT NULL, " +
                    Boolean("ENABLED") + ", " + Boolean("COMBINED") +
                    ", DIRECTION INTEGER NOT NULL, PROTOCOL INTEGER NOT NULL, RATE_TYPE INTEGER NOT NULL " +
                    "CHECK ((RATE_TYPE = 0 AND QUOTA_ID IS NULL) OR (RATE_TYPE = 1 AND QUOTA_ID IS NOT NULL)), " +
                    "RATE_IN INTEGER NOT NULL, RATE_OUT INTEGER NOT NULL, " +
                    "QUOTA_ID INTEGER REFERENCES QUOTA(ID) ON DELETE SET NULL, " + Boolean("SCHEDULED") +
                    ", SCHEDULE_ID INTEGER REFERENCES SCHEDULE(ID) ON DELETE SET NULL " +
                    FlagCheck("SCHEDULED", "SCHEDULE_ID") + ", " + Boolean("MAPPED") +
                    ", MAPPING_ID INTEGER REFERENCES MAPPING(ID) ON DELETE SET NULL " +
                    FlagCheck("MAPPED", "MAPPING_ID") + ", MAPPING_PORT_TYPE INTEGER NOT NULL, " +
                    PortValue("MAPPING_PORT") + ", ADAPTER_ID INTEGER NOT NULL, " + AddressPair("SRC_ADDR") + ", " +
                    AddressPair("DST_ADDR") + ", SRC_PORT_TYPE INTEGER NOT NULL, DST_PORT_TYPE INTEGER NOT NULL, " +
                    PortValue("SRC_PORT") + ", " + PortValue("DST_PORT") + ", TRACKING INTEGER NOT NULL, " +
                    Penalty("TIME", MaxReduction) + ", " + Penalty("SIZE", MaxReduction) + ", " +
                    Penalty("CONN", MaxReduction) + ", " + Boolean("FLOOD_PENALTY_ENABLED") + ", " +
                    MatchPair("MATCH_HWADDR", "CHAR(12)") + ", " + MatchPair("MATCH_IPHEAD", "INTEGER") +
                    ", DPI_MASK INTEGER NOT NULL DEFAULT 0, USER_PASSWORD TEXT, USER_EMAIL TEXT, " +
                    "FLAGS INTEGER NOT NULL DEFAULT 0";
  // Same order as the ALTER TABLE statements of steps 0 and 1, which append their columns at the
  // end. Swapping two here would make the rebuild copy values into the wrong columns without
  // necessarily raising an error.
  if (WithStepColumns)
    sql += ", " + ValidityType + ", " + ValidityDate + ", " + ThrottleMask + ", " + ThrottleReduction(MaxReduction) +
           ", " + ThrottleDuration;
  return sql + ")";
}

// Reference to a parent row that takes the child rows with it.
std::string Owner(const std::string& Column, const std::string& Parent) {
  // The cascades chain: deleting a RULE row removes its STREAM rows, and with them their
  // HOUR_USAGE and DAY_USAGE rows. SQLite does this only while foreign keys are on for the
  // connection.
  return Column + " INTEGER NOT NULL REFERENCES " + Parent + "(ID) ON UPDATE CASCADE ON DELETE CASCADE";
}

const std::string IdName = "ID INTEGER PRIMARY KEY NOT NULL, NAME TEXT NOT NULL";

// The DAY_USAGE row of an hour row.
const char* const DayRow = "DAY_USAGE.STREAM_ID = NEW.STREAM_ID AND DAY_USAGE.DAY = NEW.DAY";

// Exists selects whether the trigger fires when the day row is present or when it is missing, so
// an insert and an update each need a pair of triggers.
std::string Trigger(const std::string& Name, const std::string& When, bool Exists, const std::string& Action) {
  return "CREATE TRIGGER IF NOT EXISTS " + Name + " " + When + " ON HOUR_USAGE FOR EACH ROW WHEN " +
         (Exists ? "" : "NOT ") + "EXISTS (SELECT 1 FROM DAY_USAGE WHERE " + DayRow + ") BEGIN " + Action + "; END";
}

// The position counts, as the base block and step 9 pick the names by index. Databases already
// hold triggers under these names, so a renamed entry would no longer match them when step 9 drops
// it.
const char* const TriggerNames[] = {"TR_INSERT_HOUR_EXISTS", "TR_INSERT_HOUR_NOTEXISTS", "TR_UPDATE_HOUR_EXISTS",
                                    "TR_UPDATE_HOUR_NOTEXISTS"};

// Runs at each upgrade call, and IF NOT EXISTS leaves present tables untouched. A changed column
// here reaches new databases only; existing ones need an upgrade step. In each trigger pair, the
// one for a present day row runs BEFORE and the one for a missing row AFTER. If both ran AFTER,
// the first could insert the day row and the second then add the same bytes again.
std::vector<std::string> BaseBlock() {
  // Ends in a plus sign, so each trigger appends the amount. An insert adds the whole hour value,
  // an update only the difference: an hour going from 100 to 150 bytes adds 50 to the day.
  const std::string addToDay = std::string("UPDATE DAY_USAGE SET RECV_BYTES = RECV_BYTES + ");
  return {
      "CREATE TABLE IF NOT EXISTS EVENT (ID INTEGER PRIMARY KEY NOT NULL, MESSAGE_TEXT TEXT NOT NULL, "
      "MESSAGE_TIME TIMESTAMP NOT NULL DEFAULT " +
          std::string(LocalNow) + ", MESSAGE_TYPE INTEGER NOT NULL)",
      "CREATE TABLE IF NOT EXISTS QUOTA (" + IdName +
          ", INITIAL_RATE_IN INTEGER NOT NULL, INITIAL_RATE_OUT INTEGER NOT NULL, "
          "REDUCED_RATE_IN INTEGER NOT NULL, REDUCED_RATE_OUT INTEGER NOT NULL, THRESHOLD_IN INTEGER NOT NULL, "
          "THRESHOLD_OUT INTEGER NOT NULL, " +
          Boolean("SMOOTH_DROP") +
          ", PERIOD INTEGER NOT NULL, HOURS INTEGER NOT NULL DEFAULT 1, COUNT_METHOD INTEGER NOT NULL)",
      "CREATE TABLE IF NOT EXISTS SCHEDULE (" + IdName +
          ", MON CHAR(24) NOT NULL, TUE CHAR(24) NOT NULL, WED CHAR(24) NOT NULL, THU CHAR(24) NOT NULL, "
          "FRI CHAR(24) NOT NULL, SAT CHAR(24) NOT NULL, SUN CHAR(24) NOT NULL)",
      "CREATE TABLE IF NOT EXISTS MAPPING (" + IdName +
          ", MAPPING_TYPE INTEGER NOT NULL, LOCAL_PORT INTEGER, REDIRECT_URL TEXT)",
      "CREATE TABLE IF NOT EXISTS NOTIFICATION (" + IdName +
          ", NOTIFICATION_TYPE INTEGER NOT NULL, SUBJECT TEXT NOT NULL, BODY_TEXT TEXT NOT NULL)",
      RuleTable("RULE", 100, false),
      "CREATE TABLE IF NOT EXISTS RULE_NOTIFICATION (" + Owner("RULE_ID", "RULE") + ", " +
          Owner("NOTIFICATION_ID", "NOTIFICATION") + ", PRIMARY KEY(NOTIFICATION_ID, RULE_ID))",
      "CREATE TABLE IF NOT EXISTS STREAM (ID INTEGER PRIMARY KEY NOT NULL, " + Owner("RULE_ID", "RULE") +
          ", ADDR_TYPE INTEGER NOT NULL, ADDR_VALUE TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS ADDR_GROUP (ID INTEGER PRIMARY KEY, NAME TEXT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS ADDR_GROUP_ENTRY (" + AddressPair("ADDR") + ", " + Boolean("INVERTED") +
          ", COMMENT TEXT, " + Owner("GROUP_ID", "ADDR_GROUP") + ")",
      "CREATE TABLE IF NOT EXISTS CONFIG (PARAM_NAME TEXT NOT NULL PRIMARY KEY, PARAM_VALUE VARIANT)",
      "CREATE TABLE IF NOT EXISTS BRIDGE (" + IdName +
          ", SRC_ADAPTER_ID INTEGER NOT NULL, DST_ADAPTER_ID INTEGER NOT NULL)",
      "CREATE TABLE IF NOT EXISTS HOUR_USAGE (" + Owner("STREAM_ID", "STREAM") +
          ", DAY DATE NOT NULL, HOUR INTEGER NOT NULL CHECK (HOUR BETWEEN 0 AND 23), "
          "RECV_BYTES BIGINT NOT NULL, SEND_BYTES BIGINT NOT NULL)",
      "CREATE TABLE IF NOT EXISTS DAY_USAGE (" + Owner("STREAM_ID", "STREAM") +
          ", DAY DATE NOT NULL, RECV_BYTES BIGINT NOT NULL, SEND_BYTES BIGINT NOT NULL)",
      Trigger(TriggerNames[0], "BEFORE INSERT", true,
              addToDay + "NEW.RECV_BYTES, SEND_BYTES = SEND_BYTES + NEW.SEND_BYTES WHERE " + DayRow),
      Trigger(TriggerNames[1], "AFTER INSERT", false,
              "INSERT INTO DAY_USAGE (STREAM_ID, DAY, RECV_BYTES, SEND_BYTES) "
              "VALUES (NEW.STREAM_ID, NEW.DAY, NEW.RECV_BYTES, NEW.SEND_BYTES)"),
      Trigger(TriggerNames[2], "BEFORE UPDATE", true,
              addToDay + "NEW.RECV_BYTES - OLD.RECV_BYTES, SEND_BYTES = SEND_BYTES + NEW.SEND_BYTES - " +
                  "OLD.SEND_BYTES WHERE " + DayRow),
      Trigger(TriggerNames[3], "AFTER UPDATE", false,
              "INSERT INTO DAY_USAGE (STREAM_ID, DAY, RECV_BYTES, SEND_BYTES) "
              "VALUES (NEW.STREAM_ID, NEW.DAY, NEW.RECV_BYTES - OLD.RECV_BYTES, NEW.SEND_BYTES - OLD.SEND_BYTES)"),
      "CREATE INDEX IF NOT EXISTS IDX_ADDR_GROUP_ENTRY ON ADDR_GROUP_ENTRY(GROUP_ID)",
      "CREATE UNIQUE INDEX IF NOT EXISTS IDX_STREAM_RULE_ID_ADDR ON STREAM(RULE_ID, ADDR_TYPE, ADDR_VALUE)",
      "CREATE UNIQUE INDEX IF NOT EXISTS IDX_HOUR_USAGE_UNIQUE ON HOUR_USAGE(STREAM_ID, DAY, HOUR)",
      "CREATE INDEX IF NOT EXISTS IDX_HOUR_USAGE_DAY_HOUR ON HOUR_USAGE(DAY, HOUR)",
      "CREATE UNIQUE INDEX IF NOT EXISTS IDX_DAY_USAGE_STREAM_ID ON DAY_USAGE(STREAM_ID, DAY)",
      "CREATE INDEX IF NOT EXISTS IDX_DAY_USAGE_DAY ON DAY_USAGE(DAY)",
  };
}

struct TUpgradeStep {
  // The version that the step starts from; when it succeeds the database is at From + 1.
  int From;
  // Rebuilding a table needs foreign keys off, or dropping the old table would cascade.
  bool RebuildsTable;
  // Run in this order within one transaction, so a later statement may rely on an earlier one.
  std::vector<std::string> Statements;
};

// The sum of a DAY_USAGE row's hour rows.
std::string HourSum(const std::string& Column) {
  // SUM over no rows gives NULL, which the NOT NULL day columns would refuse, so a caller must
  // restrict the update to days that have hour rows.
  return "(SELECT SUM(H." + Column + ") FROM HOUR_USAGE H WHERE H.STREAM_ID = DAY_USAGE.STREAM_ID AND " +
         "H.DAY = DAY_USAGE.DAY)";
}

// A CONFIG value, 1 when the key is absent or empty.
std::string ConfigOrOne(const std::string& Key) {
  // The key goes into the SQL between single quotes as it stands, so it must not contain one. A
  // missing row makes the subquery NULL, which COALESCE turns into 1.
  return "COALESCE((SELECT PARAM_VALUE FROM CONFIG WHERE PARAM_NAME = '" + Key + "'), 1)";
}

// The steps must stand in ascending order of From with no gap: the upgrade walks the list once and
// each step hands its version to the next. A new step goes at the end, and runs only if the target
// version is above its From.
const std::vector<TUpgradeStep>& UpgradeSteps() {
  // Step 4 copies RULE into RULE2, drops the old table and gives the copy its name. The IDs are
  // copied too, so the tables that refer to RULE by name still find their rows. Step 9 drops its
  // triggers without IF EXISTS, relying on the base block having run before it.
  static const std::vector<TUpgradeStep> steps = {
      {0, false, {"ALTER TABLE RULE ADD COLUMN " + ValidityType, "ALTER TABLE RULE ADD COLUMN " + ValidityDate}},
      {1,
       false,
       {"ALTER TABLE RULE ADD COLUMN " + ThrottleMask, "ALTER TABLE RULE ADD COLUMN " + ThrottleReduction(100),
        "ALTER TABLE RULE ADD COLUMN " + ThrottleDuration}},
      {2,
       false,
       {"CREATE TABLE QUOTA_BOOST (" + Owner("RULE_ID", "RULE") + ", " + Owner("QUOTA_ID", "QUOTA") +
            ", THRESHOLD_IN INTEGER NOT NULL, THRESHOLD_OUT INTEGER NOT NULL, EFFECTIVE DATETIME NOT NULL DEFAULT " +
            LocalNow + ", COMMENT TEXT)",
        "CREATE UNIQUE INDEX IDX_QUOTA_BOOST_UNIQUE ON QUOTA_BOOST(RULE_ID, QUOTA_ID, EFFECTIVE)"}},
      {3, false, {"CREATE TABLE WEBFILE (" + IdName + ", BYTES BLOB NOT NULL)"}},
      {4,
       true,
       {RuleTable("RULE2", 200, true), "INSERT INTO RULE2 SELECT * FROM RULE", "DROP TABLE RULE",
        "ALTER TABLE RULE2 RENAME TO RULE"}},
      {5, false, {"ALTER TABLE QUOTA ADD COLUMN MINUTES INTEGER NOT NULL DEFAULT 5", "UPDATE QUOTA SET MINUTES = 5"}},
      {6,
       false,
       {"ALTER TABLE QUOTA ADD COLUMN WEEK_BEGINS INTEGER NOT NULL DEFAULT 1",
        "ALTER TABLE QUOTA ADD COLUMN MONTH_BEGINS INTEGER NOT NULL DEFAULT 1",
        "UPDATE QUOTA SET WEEK_BEGINS = " + ConfigOrOne("dates.week.begins") +
            ", MONTH_BEGINS = " + ConfigOrOne("dates.month.begins")}},
      {7, false, {"ALTER TABLE ADDR_GROUP ADD COLUMN " + Boolean("CLEANUP_ENABLED")}},
      {8, false, {"CREATE TABLE IF NOT EXISTS ADAPTER (" + IdName + ", DESC TEXT NOT NULL)"}},
      {9,
       false,
       {std::string("DROP TRIGGER ") + TriggerNames[0], std::string("DROP TRIGGER ") + TriggerNames[1],
        std::string("DROP TRIGGER ") + TriggerNames[2], std::string("DROP TRIGGER ") + TriggerNames[3],
        // A day whose hour rows are gone keeps the totals that it has.
        "UPDATE DAY_USAGE SET RECV_BYTES = " + HourSum("RECV_BYTES") + ", SEND_BYTES = " + HourSum("SEND_BYTES") +
            " WHERE EXISTS (SELECT 1 FROM HOUR_USAGE H WHERE H.STREAM_ID = DAY_USAGE.STREAM_ID AND "
            "H.DAY = DAY_USAGE.DAY)"}},
  };
  return steps;
}

}  // namespace

void RunAtomically(TSQLiteDB& DB, const std::function<void()>& Work) {
  // Outside the try block, so a failed begin does not roll back a transaction that this call did
  // not start.
  DB.BeginTrans();
  try {
    Work();
    DB.CommitTrans();
  } catch (...) {
    try {
      DB.RollbackTrans();
    } catch (...) {
      // SQLite may have rolled back already; the first error is the one to report.
    }
    // The inner handler has ended by now, so this rethrows the error from the work or the commit,
    // not one from the rollback.
    throw;
  }
}

std::string TCoreDB::DefaultFileName() { return CommonAppDataFolder() + "/Orvanta/Lumora/Lumora.DB"; }

TCoreDB::TCoreDB(std::string FileName) : TSQLiteDBEx(std::move(FileName)) {}

void TCoreDB::ForceFolder() {
  const std::string& path = FileName();
  // "/var/data/a.db" gives the folder "/var/data". A bare file name has no folder to create, and a
  // slash at position 0 means the root, which exists.
  size_t slash = path.rfind('/');
  // A folder that cannot be created shows when SQLite fails to open the file.
  if (slash != std::string::npos && slash > 0) ForceDirectories(path.substr(0, slash));
}

void TCoreDB::Open() {
  // SQLite creates a missing database file but not the folders above it.
  ForceFolder();
  TSQLiteDB::Open();
  SetNullEmptyStrings(true);
}

TSQLiteDB::TFileReplacement TCoreDB::ReopenIfReplaced() {
  // Checked before the base class reopens the file, because the folder may have gone together with
  // the old file.
  if (FileReplaced()) ForceFolder();
  return TSQLiteDBEx::ReopenIfReplaced();
}

void TCoreDB::UpgradeSchema() { UpgradeSchemaTo(SchemaVersion); }

// The tables of the base block, which every version of the database holds.
std::vector<std::string> TCoreDB::RequiredTables() const {
  // The length of this prefix is where the table name starts. Triggers and indexes begin
  // differently and are passed over.
  static const std::string create = "CREATE TABLE IF NOT EXISTS ";
  std::vector<std::string> tables;
  // The name runs from position 27 to the next space: "CREATE TABLE IF NOT EXISTS EVENT (ID" gives
  // 5 characters, EVENT. Each table statement of the base block therefore needs a space after its
  // name. Tables that steps add, such as WEBFILE, are left out, since an older database does not
  // have them yet.
  for (const std::string& sql : BaseBlock())
    if (sql.starts_with(create)) tables.push_back(sql.substr(create.size(), sql.find(' ', create.size()) - create.size()));
  return tables;
}

void TCoreDB::UpgradeSchemaTo(int Target) {
  // Held to the end, so that the version check, the foreign key switch and the step's statements
  // stay together.
  TDBLockGuard lock(*this);
  SetBusyTimeout(BusyTimeoutMs);
  // These run before the first transaction, because SQLite ignores a change of foreign_keys inside
  // one. That setting belongs to the connection and not to the file, so it has to be made for each
  // connection anew.
  for (const char* pragma : {"PRAGMA temp_store = 2", "PRAGMA foreign_keys = ON", "PRAGMA synchronous = NORMAL",
                             "PRAGMA journal_mode = DELETE"})
    ExecSQL(pragma);
  // One transaction for the whole block: if a statement fails, none of its tables, triggers or
  // indexes stay behind.
  RunAtomically(*this, [&] {
    for (const std::string& sql : BaseBlock()) ExecSQL(sql);
  });
  for (const TUpgradeStep& step : UpgradeSteps()) {
    // With target 5 the steps from 0 to 4 run and the database ends at version 5. Leaving the loop
    // is enough because the list is in ascending order.
    if (step.From >= Target) break;
    // Read again in each round, as the step before has just raised it. A database at version 7
    // passes over the steps 0 to 6 and runs 7, 8 and 9 if the target allows.
    if (GetVersion() != step.From) continue;
    // The pragma has no effect inside a transaction.
    if (step.RebuildsTable) ExecSQL("PRAGMA foreign_keys = OFF");
    try {
      RunAtomically(*this, [&] {
        for (const std::string& sql : step.Statements) ExecSQL(sql);
        // Set in the same transaction as the statements, so a failed step leaves both the tables
        // and the version as they were, and the next upgrade can try it again.
        SetVersion(step.From + 1);
      });
    } catch (...) {
      // The connection outlives the failure, and without this it would go on with cascades and
      // reference checks switched off.
      if (step.RebuildsTable) {
        try {
          ExecSQL("PRAGMA foreign_keys = ON");
        } catch (...) {
          // The step's own error is the one to report.
        }
      }
      throw;
    }
    // Only after the commit, since the switch would do nothing inside the transaction. Later steps
    // and the program then work with the references enforced again.
    if (step.RebuildsTable) ExecSQL("PRAGMA foreign_keys = ON");
  }
}
