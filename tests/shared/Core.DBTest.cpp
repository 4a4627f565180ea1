/*
 * Drives the core database through real SQLite files in a test folder: creating, upgrading,
 * constraints, backup and restore. Files at an older schema version come from a subclass that
 * stops the upgrade early, and the same subclass can open a file without upgrading it, so a test
 * can look at what a failure left behind. Schemas are compared as lists of text rows that the
 * helpers read from SQLite's own catalogue. SQL runs under a TDBLockGuard, while opening a
 * database happens before the guard is taken. The restore tests also compare the live file byte by
 * byte.
 */
#include "Core.DB.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "DBTestUtil.h"

namespace {

// A file at an older schema version: the base block and the steps up to Version, as this
// system's earlier releases left it. Version -1 opens a file without touching its schema.
class TFixtureDB : public TCoreDB {
 public:
  TFixtureDB(std::string FileName, int Version) : TCoreDB(std::move(FileName)), FVersion(Version) {}

 protected:
  // Opening the file calls this, so the version must be set in the constructor. Version 0 still
  // runs the base block; only a negative version skips everything.
  void UpgradeSchema() override {
    if (FVersion >= 0) UpgradeSchemaTo(FVersion);
  }

 private:
  int FVersion;
};

// The guard is declared after the database, so it is released before the database is destroyed.
// The statements run after the upgrade has stopped, so they must suit the tables of that version.
void BuildVersion(const std::string& path, int version, const std::vector<std::string>& sql = {}) {
  TFixtureDB db(path, version);
  db.Open();
  TDBLockGuard lock(db);
  for (const std::string& s : sql) db.ExecSQL(s);
}

// Runs Check on the file without upgrading it.
void Inspect(const std::string& path, const std::function<void(TSQLiteDBEx&)>& check) {
  TFixtureDB db(path, -1);
  db.Open();
  TDBLockGuard lock(db);
  check(db);
}

std::string Join(const std::vector<std::string>& rows) {
  std::string s;
  for (const std::string& r : rows) s += (s.empty() ? "" : ", ") + r;
  return s;
}

// Each column as "NAME TYPE[ NN][ =default][ PKn]".
std::string ColumnsOf(TSQLiteDB& db, const std::string& table) {
  // ORDER BY cid keeps the order of declaration. The number after PK is the column's place in the
  // key, so RULE_NOTIFICATION shows PK2 before PK1. For example, HOURS in QUOTA comes out as
  // "HOURS INTEGER NN =1".
  return Join(Rows(db,
                   "SELECT name || ' ' || type || CASE WHEN \"notnull\" THEN ' NN' ELSE '' END || "
                   "CASE WHEN dflt_value IS NULL THEN '' ELSE ' =' || dflt_value END || "
                   "CASE WHEN pk > 0 THEN ' PK' || pk ELSE '' END FROM pragma_table_info('" +
                       table + "') ORDER BY cid"));
}

// SQLite sorts these names byte by byte, the same order as the keys of a std::map, so the two
// lists can be compared directly.
std::vector<std::string> Names(TSQLiteDB& db, const std::string& type) {
  return Rows(db, "SELECT name FROM sqlite_master WHERE type = '" + type + "' ORDER BY name");
}

// Everything that makes up a schema: the stored definitions, and each table's columns,
// foreign keys and indexes as SQLite reads them.
std::vector<std::string> SchemaOf(TSQLiteDB& db) {
  // The sql column holds the text of each definition, so two schemas are equal only if their
  // statements are written alike. Ordering by type and name hides the order in which the objects
  // were made.
  std::vector<std::string> all = Rows(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
  for (const std::string& table : Names(db, "table")) {
    all.push_back(table + ": " + ColumnsOf(db, table));
    all.push_back(table + " keys: " + Join(Rows(db, "PRAGMA foreign_key_list(" + table + ")")));
    all.push_back(table + " indexes: " + Join(Rows(db, "PRAGMA index_list(" + table + ")")));
  }
  return all;
}

// Ends in VALUES so that a row can be appended. Columns that later versions added are left out and
// take their defaults.
const char* const RuleBase =
    "INSERT INTO RULE (ID, NAME, POS, DIRECTION, PROTOCOL, RATE_TYPE, RATE_IN, RATE_OUT, QUOTA_ID, "
    "MAPPING_PORT_TYPE, ADAPTER_ID, SRC_ADDR_TYPE, DST_ADDR_TYPE, SRC_PORT_TYPE, DST_PORT_TYPE, TRACKING, "
    "TIME_PENALTY_THRESHOLD, TIME_PENALTY_REDUCTION, SIZE_PENALTY_THRESHOLD, SIZE_PENALTY_REDUCTION, "
    "CONN_PENALTY_THRESHOLD, CONN_PENALTY_REDUCTION, MATCH_HWADDR_TYPE, MATCH_IPHEAD_TYPE) VALUES ";

// A rule with the base columns only, so that it fits every schema version.
std::string InsertRule(int id, const std::string& quotaId) {
  // quotaId is SQL text, either a number or NULL. The rate type follows it because a rule with
  // rate type 1 must have a quota. The three reductions are 10, 20 and 30, so a copy that mixed up
  // these columns would show.
  int rateType = quotaId == "NULL" ? 0 : 1;
  return RuleBase + Format("(%d, 'Rule %d', %d, 0, 6, %d, 1000, 2000, %s, 0, 7, 0, 0, 0, 0, 0, 0, 10, 0, 20, 0, 30, 0, 0)",
                           id, id, id, rateType, quotaId);
}

// The ID is 1 because the rules refer to quota 1. HOURS, MINUTES and the week and month columns
// are not named, so the schema or the upgrade has to fill them.
const char* const InsertQuota =
    "INSERT INTO QUOTA (ID, NAME, INITIAL_RATE_IN, INITIAL_RATE_OUT, REDUCED_RATE_IN, REDUCED_RATE_OUT, "
    "THRESHOLD_IN, THRESHOLD_OUT, PERIOD, COUNT_METHOD) VALUES (1, 'Q', 1, 1, 1, 1, 1, 1, 2, 0)";

// SQLite reports a default as the text of its expression, so this must match the schema letter for
// letter.
const char* const Now = "datetime(CURRENT_TIMESTAMP, 'localtime')";

// The tables of version 10 with their columns, in order.
std::map<std::string, std::string> Version10Tables() {
  // Columns are listed in table order, so a step that added one in another place would fail the
  // comparison. ADDR_GROUP has no NN on its ID, because SQLite reports NOT NULL only where it was
  // declared, even for a primary key.
  const std::string idName = "ID INTEGER NN PK1, NAME TEXT NN";
  const std::string now = std::string(" =") + Now;
  const std::string day = "CHAR(24) NN";
  return {
      {"EVENT", "ID INTEGER NN PK1, MESSAGE_TEXT TEXT NN, MESSAGE_TIME TIMESTAMP NN" + now + ", MESSAGE_TYPE INTEGER NN"},
      {"QUOTA", idName +
                    ", INITIAL_RATE_IN INTEGER NN, INITIAL_RATE_OUT INTEGER NN, REDUCED_RATE_IN INTEGER NN, "
                    "REDUCED_RATE_OUT INTEGER NN, THRESHOLD_IN INTEGER NN, THRESHOLD_OUT INTEGER NN, "
                    "SMOOTH_DROP BOOLEAN NN =0, PERIOD INTEGER NN, HOURS INTEGER NN =1, COUNT_METHOD INTEGER NN, "
                    "MINUTES INTEGER NN =5, WEEK_BEGINS INTEGER NN =1, MONTH_BEGINS INTEGER NN =1"},
      {"SCHEDULE", idName + ", MON " + day + ", TUE " + day + ", WED " + day + ", THU " + day + ", FRI " + day +
                       ", SAT " + day + ", SUN " + day},
      {"MAPPING", idName + ", MAPPING_TYPE INTEGER NN, LOCAL_PORT INTEGER, REDIRECT_URL TEXT"},
      {"NOTIFICATION", idName + ", NOTIFICATION_TYPE INTEGER NN, SUBJECT TEXT NN, BODY_TEXT TEXT NN"},
      {"RULE", idName +
                   ", POS INTEGER NN, ENABLED BOOLEAN NN =0, COMBINED BOOLEAN NN =0, DIRECTION INTEGER NN, "
                   "PROTOCOL INTEGER NN, RATE_TYPE INTEGER NN, RATE_IN INTEGER NN, RATE_OUT INTEGER NN, "
                   "QUOTA_ID INTEGER, SCHEDULED BOOLEAN NN =0, SCHEDULE_ID INTEGER, MAPPED BOOLEAN NN =0, "
                   "MAPPING_ID INTEGER, MAPPING_PORT_TYPE INTEGER NN, MAPPING_PORT TEXT, ADAPTER_ID INTEGER NN, "
                   "SRC_ADDR_TYPE INTEGER NN, SRC_ADDR_VALUE TEXT, DST_ADDR_TYPE INTEGER NN, DST_ADDR_VALUE TEXT, "
                   "SRC_PORT_TYPE INTEGER NN, DST_PORT_TYPE INTEGER NN, SRC_PORT TEXT, DST_PORT TEXT, "
                   "TRACKING INTEGER NN, TIME_PENALTY_ENABLED BOOLEAN NN =0, TIME_PENALTY_THRESHOLD INTEGER NN, "
                   "TIME_PENALTY_REDUCTION INTEGER NN, SIZE_PENALTY_ENABLED BOOLEAN NN =0, "
                   "SIZE_PENALTY_THRESHOLD INTEGER NN, SIZE_PENALTY_REDUCTION INTEGER NN, "
                   "CONN_PENALTY_ENABLED BOOLEAN NN =0, CONN_PENALTY_THRESHOLD INTEGER NN, "
                   "CONN_PENALTY_REDUCTION INTEGER NN, FLOOD_PENALTY_ENABLED BOOLEAN NN =0, "
                   "MATCH_HWADDR_TYPE INTEGER NN, MATCH_HWADDR_VALUE CHAR(12), MATCH_IPHEAD_TYPE INTEGER NN, "
                   "MATCH_IPHEAD_VALUE INTEGER, DPI_MASK INTEGER NN =0, USER_PASSWORD TEXT, USER_EMAIL TEXT, "
                   "FLAGS INTEGER NN =0, VALIDITY_TYPE INTEGER NN =0, VALIDITY_DATE DATE, "
                   "THROTTLE_MASK INTEGER NN =0, THROTTLE_REDUCTION INTEGER NN =50, "
                   "THROTTLE_DURATION INTEGER NN =60"},
      {"RULE_NOTIFICATION", "RULE_ID INTEGER NN PK2, NOTIFICATION_ID INTEGER NN PK1"},
      {"STREAM", "ID INTEGER NN PK1, RULE_ID INTEGER NN, ADDR_TYPE INTEGER NN, ADDR_VALUE TEXT NN"},
      {"ADDR_GROUP", "ID INTEGER PK1, NAME TEXT NN, CLEANUP_ENABLED BOOLEAN NN =0"},
      {"ADDR_GROUP_ENTRY",
       "ADDR_TYPE INTEGER NN, ADDR_VALUE TEXT, INVERTED BOOLEAN NN =0, COMMENT TEXT, GROUP_ID INTEGER NN"},
      {"CONFIG", "PARAM_NAME TEXT NN PK1, PARAM_VALUE VARIANT"},
      {"BRIDGE", idName + ", SRC_ADAPTER_ID INTEGER NN, DST_ADAPTER_ID INTEGER NN"},
      {"HOUR_USAGE",
       "STREAM_ID INTEGER NN, DAY DATE NN, HOUR INTEGER NN, RECV_BYTES BIGINT NN, SEND_BYTES BIGINT NN"},
      {"DAY_USAGE", "STREAM_ID INTEGER NN, DAY DATE NN, RECV_BYTES BIGINT NN, SEND_BYTES BIGINT NN"},
      {"QUOTA_BOOST", "RULE_ID INTEGER NN, QUOTA_ID INTEGER NN, THRESHOLD_IN INTEGER NN, THRESHOLD_OUT INTEGER NN, "
                      "EFFECTIVE DATETIME NN" +
                          now + ", COMMENT TEXT"},
      {"WEBFILE", idName + ", BYTES BLOB NN"},
      {"ADAPTER", idName + ", DESC TEXT NN"},
  };
}

// Each entry is one row of index name, table name and definition, joined by bars as Rows returns
// them. The list is sorted by name like the query it is compared with.
const std::vector<std::string> Version10Indexes = {
    "IDX_ADDR_GROUP_ENTRY|ADDR_GROUP_ENTRY|CREATE INDEX IDX_ADDR_GROUP_ENTRY ON ADDR_GROUP_ENTRY(GROUP_ID)",
    "IDX_DAY_USAGE_DAY|DAY_USAGE|CREATE INDEX IDX_DAY_USAGE_DAY ON DAY_USAGE(DAY)",
    "IDX_DAY_USAGE_STREAM_ID|DAY_USAGE|CREATE UNIQUE INDEX IDX_DAY_USAGE_STREAM_ID ON DAY_USAGE(STREAM_ID, DAY)",
    "IDX_HOUR_USAGE_DAY_HOUR|HOUR_USAGE|CREATE INDEX IDX_HOUR_USAGE_DAY_HOUR ON HOUR_USAGE(DAY, HOUR)",
    "IDX_HOUR_USAGE_UNIQUE|HOUR_USAGE|CREATE UNIQUE INDEX IDX_HOUR_USAGE_UNIQUE ON HOUR_USAGE(STREAM_ID, DAY, HOUR)",
    "IDX_QUOTA_BOOST_UNIQUE|QUOTA_BOOST|CREATE UNIQUE INDEX IDX_QUOTA_BOOST_UNIQUE ON QUOTA_BOOST(RULE_ID, QUOTA_ID, "
    "EFFECTIVE)",
    "IDX_STREAM_RULE_ID_ADDR|STREAM|CREATE UNIQUE INDEX IDX_STREAM_RULE_ID_ADDR ON STREAM(RULE_ID, ADDR_TYPE, "
    "ADDR_VALUE)",
};

// The triggers that the base block creates, in name order. A file that has just reached version 10
// has none of them; the next opening brings them back.
const std::vector<std::string> Triggers = {"TR_INSERT_HOUR_EXISTS", "TR_INSERT_HOUR_NOTEXISTS",
                                           "TR_UPDATE_HOUR_EXISTS", "TR_UPDATE_HOUR_NOTEXISTS"};

// Gives each test a folder for its files and builds the small database that many of them start
// from.
class CoreDB : public ::testing::Test {
 protected:
  void SetUp() override { Folder = TestFolder(); }
  std::string Path(const std::string& name) const { return Folder + "/" + name; }
  // A version-10 file with one quota and one rule.
  std::unique_ptr<TCoreDB> OpenNew(const std::string& name) {
    // The quota goes in before the rule that refers to it, since foreign keys are enforced. The
    // guard ends with this method, so a caller takes its own before it runs SQL.
    auto db = std::make_unique<TCoreDB>(Path(name));
    db->Open();
    TDBLockGuard lock(*db);
    db->ExecSQL(InsertQuota);
    db->ExecSQL(InsertRule(1, "1"));
    return db;
  }
  std::string Folder;
};

}  // namespace

TEST_F(CoreDB, NewFileHoldsVersion10) {
  // The machine root of this test is a folder of its own, whatever LM_ROOT says.
  const char* saved = std::getenv("LM_ROOT");
  // The value is copied at once, because the pointer from getenv may no longer be valid after
  // setenv.
  const std::string keep = saved != nullptr ? saved : "";
  setenv("LM_ROOT", Folder.c_str(), 1);
  // Puts the variable back, or removes it if there was none, however the test ends. It is declared
  // before the database, so it acts after the database is gone.
  struct TRestore {
    std::string value;
    bool had;
    ~TRestore() { had ? setenv("LM_ROOT", value.c_str(), 1) : unsetenv("LM_ROOT"); }
  } restore{keep, saved != nullptr};
  // Without a file name the path is made from LM_ROOT, so the variable must be set before this
  // line.
  TCoreDB db;
  db.Open();
  EXPECT_EQ(db.FileName(), Folder + "/var/lib/Orvanta/Lumora/Lumora.DB");
  EXPECT_TRUE(std::filesystem::exists(db.FileName()));
  EXPECT_TRUE(db.NullEmptyStrings());
  EXPECT_FALSE(db.NullZeroDateTime());
  std::vector<std::string> firstSchema;
  {
    // The block ends the guard before the database is closed and opened again.
    TDBLockGuard lock(db);
    EXPECT_EQ(db.GetVersion(), 10);
    const auto tables = Version10Tables();
    std::vector<std::string> expectedNames;
    for (const auto& [name, columns] : tables) expectedNames.push_back(name);
    EXPECT_EQ(Names(db, "table"), expectedNames);
    // Guards the expected list itself: a table dropped from both the schema and the list would
    // otherwise pass.
    EXPECT_EQ(tables.size(), 17u);
    for (const auto& [name, columns] : tables) EXPECT_EQ(ColumnsOf(db, name), columns) << name;
    // Indexes that SQLite makes by itself for keys have no SQL text and are left out.
    EXPECT_EQ(Rows(db, "SELECT name, tbl_name, sql FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL "
                       "ORDER BY name"),
              Version10Indexes);
    EXPECT_TRUE(Names(db, "trigger").empty());  // the last step removed them
    // These options belong to the connection or are set on opening, not by the schema steps.
    // SQLite reports them as numbers: synchronous 1 is NORMAL and temp_store 2 is MEMORY.
    EXPECT_EQ(Cell(db, "PRAGMA foreign_keys"), "1");
    EXPECT_EQ(Cell(db, "PRAGMA journal_mode"), "delete");
    EXPECT_EQ(Cell(db, "PRAGMA synchronous"), "1");
    EXPECT_EQ(Cell(db, "PRAGMA temp_store"), "2");
    firstSchema = SchemaOf(db);
  }
  db.Close();
  db.Open();  // the base block puts the triggers back, and nothing else changes
  TDBLockGuard lock(db);
  EXPECT_EQ(Names(db, "trigger"), Triggers);
  std::vector<std::string> secondSchema = SchemaOf(db);
  // SchemaOf puts the type first in its rows, so the prefix picks out the triggers. They must go
  // before the comparison, because the first schema was read while there were none.
  std::erase_if(secondSchema, [](const std::string& row) { return row.rfind("trigger|", 0) == 0; });
  EXPECT_EQ(secondSchema, firstSchema);
}

// A freshly made file is the measure. Each older file holds a quota and a rule, so the steps are
// run over rows and not just over empty tables.
TEST_F(CoreDB, EveryOlderVersionUpgradesToTheSameSchema) {
  std::vector<std::string> expected;
  {
    TCoreDB fresh(Path("new.db"));
    fresh.Open();
    TDBLockGuard lock(fresh);
    expected = SchemaOf(fresh);
  }
  for (int version = 0; version < 10; ++version) {
    SCOPED_TRACE(version);
    const std::string path = Path(Format("v%d.db", version));
    BuildVersion(path, version, {InsertQuota, InsertRule(1, "1")});
    // Makes sure the fixture really stopped at the version asked for; a file already at 10 would
    // pass the rest without testing a single step.
    Inspect(path, [&](TSQLiteDBEx& db) { EXPECT_EQ(db.GetVersion(), version); });
    TCoreDB db(path);
    db.Open();
    TDBLockGuard lock(db);
    EXPECT_EQ(db.GetVersion(), 10);
    // Triggers are part of this comparison. Neither side has any, because both have just run the
    // last step.
    EXPECT_EQ(SchemaOf(db), expected);
    // InsertRule does not set THROTTLE_REDUCTION, so its 50 is the column's default.
    EXPECT_EQ(Cell(db, "SELECT NAME, RATE_TYPE, QUOTA_ID, THROTTLE_REDUCTION FROM RULE"), "Rule 1|1|1|50");
    // SQLite returns one row for each reference without a target, so an empty result means that
    // the steps left none dangling.
    EXPECT_TRUE(Rows(db, "PRAGMA foreign_key_check").empty());
  }
}

// An upgrade from version 4 rebuilds RULE by way of a second table, RULE2. The rows must arrive
// complete, and the tables that refer to RULE must keep their rows and end up pointing to the new
// table.
TEST_F(CoreDB, RuleRebuildKeepsRowsAndReferences) {
  const std::string path = Path("v4.db");
  // Rule 1 has a quota and default values, rule 2 has no quota and its own values in the later
  // columns, so both NULL and changed values pass through the copy.
  BuildVersion(path, 4,
               {InsertQuota, InsertRule(1, "1"), InsertRule(2, "NULL"),
                "INSERT INTO NOTIFICATION VALUES (1, 'N', 0, 'S', 'B')", "INSERT INTO RULE_NOTIFICATION VALUES (1, 1)",
                "INSERT INTO STREAM VALUES (1, 1, 0, 'x')", "INSERT INTO STREAM VALUES (2, 2, 0, 'y')",
                "INSERT INTO HOUR_USAGE VALUES (1, '2024-03-05', 14, 100, 200)",
                "INSERT INTO QUOTA_BOOST (RULE_ID, QUOTA_ID, THRESHOLD_IN, THRESHOLD_OUT) VALUES (1, 1, 5, 6)",
                "UPDATE RULE SET THROTTLE_REDUCTION = 70, VALIDITY_TYPE = 1, VALIDITY_DATE = '2025-01-01' "
                "WHERE ID = 2"});
  TCoreDB db(path);
  db.Open();
  TDBLockGuard lock(db);
  // A tilde stands for NULL in these rows.
  EXPECT_EQ(Rows(db, "SELECT ID, NAME, RATE_IN, QUOTA_ID, TIME_PENALTY_REDUCTION, CONN_PENALTY_REDUCTION, "
                     "VALIDITY_DATE, THROTTLE_REDUCTION FROM RULE ORDER BY ID"),
            (std::vector<std::string>{"1|Rule 1|1000|1|10|30|~|50", "2|Rule 2|1000|~|10|30|2025-01-01|70"}));
  // With foreign keys on, SQLite deletes the rows of a table before it drops it, and that would
  // cascade into STREAM. Both rows still being there shows that the rebuild avoided this.
  EXPECT_EQ(Cell(db, "SELECT count(*) FROM STREAM"), "2");
  // No statement above writes DAY_USAGE; its totals come from the one row of hours.
  EXPECT_EQ(Cell(db, "SELECT RECV_BYTES, SEND_BYTES FROM DAY_USAGE"), "100|200");
  // The reductions now reach 200.
  db.ExecSQL("UPDATE RULE SET TIME_PENALTY_REDUCTION = 200, THROTTLE_REDUCTION = 200 WHERE ID = 1");
  // 201 is the first value over the new bound, and the bound holds for this column as well.
  EXPECT_THROW(db.ExecSQL("UPDATE RULE SET SIZE_PENALTY_REDUCTION = 201 WHERE ID = 1"), ESQLiteException);
  // The other tables refer to the new RULE: deleting a rule takes its rows with it.
  db.ExecSQL("DELETE FROM RULE WHERE ID = 1");
  EXPECT_EQ(Rows(db, "SELECT ID FROM STREAM"), std::vector<std::string>{"2"});
  // The first two tables hang on the rule directly, the usage tables through its stream. The sum
  // is zero only if both levels of the cascade ran.
  EXPECT_EQ(Cell(db, "SELECT (SELECT count(*) FROM RULE_NOTIFICATION) + (SELECT count(*) FROM QUOTA_BOOST) + "
                     "(SELECT count(*) FROM HOUR_USAGE) + (SELECT count(*) FROM DAY_USAGE)"),
            "0");
  // The helper table must not stay behind under its working name.
  EXPECT_EQ(Cell(db, "SELECT count(*) FROM sqlite_master WHERE name = 'RULE2'"), "0");
}

// The week setting stored in CONFIG is taken over into each quota. The month has no setting here,
// so it gets the default 1, as MINUTES gets its 5.
TEST_F(CoreDB, QuotaWeekAndMonthStartFromConfig) {
  const std::string path = Path("v6.db");
  BuildVersion(path, 6, {InsertQuota, "INSERT INTO CONFIG VALUES ('dates.week.begins', 2)"});
  TCoreDB db(path);
  db.Open();
  TDBLockGuard lock(db);
  EXPECT_EQ(Cell(db, "SELECT MINUTES, WEEK_BEGINS, MONTH_BEGINS FROM QUOTA"), "5|2|1");
}

TEST_F(CoreDB, DayTotalsFollowTheHoursExceptWhereNoHoursAreLeft) {
  const std::string path = Path("v9.db");
  // The order matters. Inserting the hours fills DAY_USAGE through the triggers, and the UPDATE
  // without a WHERE then spoils that total. The March 1 row comes last so that it keeps its own
  // figures, and it has no hours behind it.
  BuildVersion(path, 9,
               {InsertRule(1, "NULL"), "INSERT INTO STREAM VALUES (1, 1, 0, 'x')",
                "INSERT INTO HOUR_USAGE VALUES (1, '2024-03-05', 1, 10, 20)",
                "INSERT INTO HOUR_USAGE VALUES (1, '2024-03-05', 2, 1, 2)",
                "UPDATE DAY_USAGE SET RECV_BYTES = 999, SEND_BYTES = 999",
                "INSERT INTO DAY_USAGE VALUES (1, '2024-03-01', 500, 600)"});
  TCoreDB db(path);
  db.Open();
  TDBLockGuard lock(db);
  EXPECT_EQ(db.GetVersion(), 10);
  // March 5 is summed again from its hours: 10 + 1 = 11 and 20 + 2 = 22. March 1 cannot be worked
  // out from hours, so its 500 and 600 must stay.
  EXPECT_EQ(Rows(db, "SELECT DAY, RECV_BYTES, SEND_BYTES FROM DAY_USAGE ORDER BY DAY"),
            (std::vector<std::string>{"2024-03-01|500|600", "2024-03-05|11|22"}));
}

TEST_F(CoreDB, FailingStepIsRolledBack) {
  // A stray index of the name that step 2 to 3 creates makes the step fail after its table.
  const std::string path = Path("v2.db");
  BuildVersion(path, 2, {"CREATE INDEX IDX_QUOTA_BOOST_UNIQUE ON CONFIG(PARAM_VALUE)"});
  TCoreDB db(path);
  EXPECT_EQ(RaisedText<ESQLiteException>([&] { db.Open(); }),
            "SQL error or missing database: index IDX_QUOTA_BOOST_UNIQUE already exists");
  // An opening that fails leaves the object closed, and the same object can be opened again later.
  EXPECT_FALSE(db.Active());
  // Looks at the file without starting the upgrade. The version number and the table made earlier
  // in the step must both be undone, or the next opening would start from a half-finished schema.
  Inspect(path, [](TSQLiteDBEx& raw) {
    EXPECT_EQ(raw.GetVersion(), 2);
    EXPECT_EQ(Cell(raw, "SELECT count(*) FROM sqlite_master WHERE name = 'QUOTA_BOOST'"), "0");
    raw.ExecSQL("DROP INDEX IDX_QUOTA_BOOST_UNIQUE");
  });
  db.Open();  // the next opening runs the step again
  TDBLockGuard lock(db);
  EXPECT_EQ(db.GetVersion(), 10);
}

TEST_F(CoreDB, FailingRebuildKeepsRulesAndTheirRows) {
  const std::string path = Path("v4.db");
  // The stray RULE2 takes the name that the rebuild needs, so the step fails while rules, streams
  // and usage rows are in place.
  BuildVersion(path, 4,
               {InsertRule(1, "NULL"), "INSERT INTO STREAM VALUES (1, 1, 0, 'x')",
                "INSERT INTO HOUR_USAGE VALUES (1, '2024-03-05', 1, 10, 20)", "CREATE TABLE RULE2 (X)"});
  TCoreDB db(path);
  EXPECT_THROW(db.Open(), ESQLiteException);
  Inspect(path, [](TSQLiteDBEx& raw) {
    EXPECT_EQ(raw.GetVersion(), 4);
    EXPECT_EQ(Cell(raw, "SELECT count(*) FROM RULE"), "1");
    // The three counts are joined as text, so "111" means one row in each table. A sum of 3 could
    // hide a lost row and a doubled one.
    EXPECT_EQ(Cell(raw, "SELECT (SELECT count(*) FROM STREAM) || (SELECT count(*) FROM HOUR_USAGE) || "
                        "(SELECT count(*) FROM DAY_USAGE)"),
              "111");
    raw.ExecSQL("DROP TABLE RULE2");
  });
  db.Open();
  TDBLockGuard lock(db);
  EXPECT_EQ(db.GetVersion(), 10);
  EXPECT_EQ(Cell(db, "SELECT count(*) FROM STREAM"), "1");
  // The option must be on again once the upgrade is over, or deletes would leave orphaned rows
  // behind.
  EXPECT_EQ(Cell(db, "PRAGMA foreign_keys"), "1");
}

// The schema itself must refuse bad rows and clean up dependent ones. The statements below are run
// against valid rows that are put in first.
TEST_F(CoreDB, ConstraintsAndCascades) {
  auto db = OpenNew("c.db");
  TDBLockGuard lock(*db);
  // Each row refers to one inserted before it, the rule from OpenNew included. The address entry
  // with type 2 and a value is accepted here; below, the same type without a value and type 1 with
  // a value are refused.
  db->ExecSQL(
      "INSERT INTO STREAM VALUES (1, 1, 2, '10.0.0.1'); "
      "INSERT INTO HOUR_USAGE VALUES (1, '2024-03-05', 3, 1, 2); "
      "INSERT INTO DAY_USAGE VALUES (1, '2024-03-06', 1, 2); "
      "INSERT INTO ADDR_GROUP (ID, NAME) VALUES (1, 'G'); "
      "INSERT INTO ADDR_GROUP_ENTRY (ADDR_TYPE, ADDR_VALUE, GROUP_ID) VALUES (2, '10.0.0.1', 1)");
  const std::string violation = "Abort due to constraint violation: ";
  // Where the error is null, only the common prefix is checked and not the wording that follows
  // it.
  struct {
    const char* sql;
    const char* error;
  } refused[] = {
      {"INSERT INTO HOUR_USAGE VALUES (1, '2024-03-05', 3, 5, 5)",
       "UNIQUE constraint failed: HOUR_USAGE.STREAM_ID, HOUR_USAGE.DAY, HOUR_USAGE.HOUR"},
      {"INSERT INTO HOUR_USAGE VALUES (1, '2024-03-05', 24, 5, 5)", "CHECK constraint failed: HOUR BETWEEN 0 AND 23"},
      {"INSERT INTO ADDR_GROUP_ENTRY (ADDR_TYPE, GROUP_ID) VALUES (2, 1)", nullptr},
      {"INSERT INTO ADDR_GROUP_ENTRY (ADDR_TYPE, ADDR_VALUE, GROUP_ID) VALUES (1, 'x', 1)", nullptr},
      {"INSERT INTO STREAM VALUES (2, 99, 0, 'x')", "FOREIGN KEY constraint failed"},
      {"UPDATE RULE SET ENABLED = 2", "CHECK constraint failed: ENABLED IN (0, 1)"},
      {"UPDATE RULE SET MATCH_HWADDR_TYPE = 1", nullptr},
      {"UPDATE RULE SET SCHEDULED = 1", nullptr},
      // The rule still has RATE_TYPE 1, so its quota cannot go.
      {"DELETE FROM QUOTA", nullptr},
  };
  // None of these statements may change anything, as they share one database and later rows count
  // on the earlier data still being there.
  for (const auto& r : refused) {
    std::string text = RaisedText<ESQLiteException>([&] { db->ExecSQL(r.sql); });
    EXPECT_EQ(text.rfind(violation, 0), 0u) << r.sql << ": " << text;
    if (r.error != nullptr) {
      EXPECT_EQ(text, violation + r.error);
    }
  }
  // An empty name binds as NULL and is refused.
  db->OpenQuery("INSERT INTO BRIDGE (NAME, SRC_ADAPTER_ID, DST_ADAPTER_ID) VALUES (:NAME, 1, 2)");
  db->SetParamByNameAsString("NAME", "");
  EXPECT_EQ(RaisedText<ESQLiteException>([&] { db->Exec(); }), violation + "NOT NULL constraint failed: BRIDGE.NAME");
  // A statement that failed is still open and has to be freed before the connection is used for
  // other work.
  db->FreeQuery();

  // Both usage tables hang on the stream and are emptied with it. The day row was put in for
  // another date than the hour row, so it does not depend on the hours.
  db->ExecSQL("DELETE FROM STREAM");
  EXPECT_EQ(Cell(*db, "SELECT (SELECT count(*) FROM HOUR_USAGE) + (SELECT count(*) FROM DAY_USAGE)"), "0");
  db->ExecSQL("DELETE FROM ADDR_GROUP");
  EXPECT_EQ(Cell(*db, "SELECT count(*) FROM ADDR_GROUP_ENTRY"), "0");
  // The rule has to let go of the quota first. Rate type and quota change in one statement,
  // because a rule with rate type 1 and no quota would be refused.
  db->ExecSQL("UPDATE RULE SET RATE_TYPE = 0, QUOTA_ID = NULL; DELETE FROM QUOTA");
}

TEST_F(CoreDB, NotADatabase) {
  WriteFile(Path("junk.db"), std::string(8192, '\x5a'));
  TCoreDB db(Path("junk.db"));
  EXPECT_EQ(RaisedText<ESQLiteException>([&] { db.Open(); }), "Unknown DB error (26): file is not a database");
  // A failed opening must not write to a file that belongs to something else. EXPECT_TRUE with ==
  // keeps 8192 bytes out of the message if it fails.
  EXPECT_TRUE(ReadFile(Path("junk.db")) == std::string(8192, '\x5a'));
}

TEST_F(CoreDB, BackupAndRestore) {
  auto db = OpenNew("live.db");
  const std::string backup = Path("backup.db");
  db->CreateBackup(backup, true);
  TDBLockGuard lock(*db);
  // Both changes come after the backup, so both have to be gone once it is restored.
  db->ExecSQL("UPDATE QUOTA SET NAME = 'changed'; INSERT INTO CONFIG VALUES ('k', 'v')");
  namespace fs = std::filesystem;
  // The restored file takes the place of the live one and must take over its permissions, not
  // those of the backup or the process default.
  fs::permissions(db->FileName(), fs::perms::owner_read | fs::perms::owner_write);

  db->RestoreBackup(backup);
  EXPECT_EQ(fs::status(db->FileName()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // The connection is open again when RestoreBackup returns, while the caller still holds its
  // guard.
  EXPECT_TRUE(db->Active());
  EXPECT_EQ(Cell(*db, "SELECT NAME FROM QUOTA"), "Q");
  EXPECT_EQ(Cell(*db, "SELECT count(*) FROM CONFIG"), "0");
  // Foreign keys are an option of the connection and are not stored in the file, so they must be
  // set again after the restore.
  EXPECT_EQ(Cell(*db, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(Cell(*db, "SELECT uupper('ä')"), "Ä");  // functions are there again

  // An older file is upgraded as it is restored.
  const std::string old = Path("v4.db");
  BuildVersion(old, 4, {InsertQuota, "UPDATE QUOTA SET NAME = 'old'"});
  db->RestoreBackup(old);
  EXPECT_EQ(db->GetVersion(), 10);
  EXPECT_EQ(Cell(*db, "SELECT NAME, MINUTES FROM QUOTA"), "old|5");
  // A restore works with two extra files beside the live one, and neither may be left over.
  const auto leftovers = [&] {
    return std::filesystem::exists(db->FileName() + "-restore") || std::filesystem::exists(db->FileName() + "-previous");
  };
  EXPECT_FALSE(leftovers());
}

// The restored file is upgraded before it takes the live file's place: while its upgrade
// runs (and may fail, or the process die), the live path holds the live database.
TEST_F(CoreDB, RestoreUpgradesTheCopyBeforeItReplacesTheLiveFile) {
  // Records the bytes found at the live path each time an upgrade begins, before the upgrade has
  // done anything. During a restore this shows whether the live file had already been replaced.
  class TWatchedDB : public TCoreDB {
   public:
    using TCoreDB::TCoreDB;
    std::vector<std::string> LiveDuringUpgrade;

   protected:
    void UpgradeSchema() override {
      LiveDuringUpgrade.push_back(ReadFile(FileName()));
      TCoreDB::UpgradeSchema();
    }
  };
  TWatchedDB db(Path("live.db"));
  db.Open();
  TDBLockGuard lock(db);
  db.ExecSQL(InsertQuota);
  db.ExecSQL("UPDATE QUOTA SET NAME = 'live'");
  const std::string live = ReadFile(db.FileName());
  const std::string failsUpgrade = Path("v2.db"), old = Path("v4.db");
  BuildVersion(failsUpgrade, 2, {"CREATE INDEX IDX_QUOTA_BOOST_UNIQUE ON CONFIG(PARAM_VALUE)"});
  BuildVersion(old, 4, {InsertQuota, "UPDATE QUOTA SET NAME = 'old'"});

  // Opening the database has already recorded an entry, which would not match the file as it is
  // now.
  db.LiveDuringUpgrade.clear();
  EXPECT_THROW(db.RestoreBackup(failsUpgrade), ESQLiteException);
  // Without an entry the loop below would pass without checking anything.
  ASSERT_FALSE(db.LiveDuringUpgrade.empty());
  for (const std::string& seen : db.LiveDuringUpgrade) EXPECT_TRUE(seen == live);
  // The failed restore has gone back to the live database, and its row is unchanged.
  EXPECT_EQ(Cell(db, "SELECT NAME FROM QUOTA"), "live");

  db.LiveDuringUpgrade.clear();
  // The bytes are read again, because the failed restore reopened the live file and an opening
  // after the upgrade puts the triggers back.
  const std::string reopened = ReadFile(db.FileName());
  db.RestoreBackup(old);
  // Only the first entry has to match: it is the upgrade of the copy. A later one may see the file
  // that has taken the live path.
  EXPECT_TRUE(db.LiveDuringUpgrade.front() == reopened);
  EXPECT_EQ(Cell(db, "SELECT NAME, MINUTES FROM QUOTA"), "old|5");
  EXPECT_EQ(db.GetVersion(), 10);
}

// A backup in WAL mode is restored as an ordinary file, and no -wal or -shm file is left beside
// the database, whether the restore is taken or refused.
TEST_F(CoreDB, RestoreOfAWalFileLeavesNoWalFiles) {
  auto db = OpenNew("live.db");
  const std::string wal = Path("wal.db"), walRefused = Path("walrefused.db");
  // Both files are switched to WAL and then written to. The second also loses the table EVENT,
  // without which a restore refuses the file.
  for (const std::string& file : {wal, walRefused}) {
    db->CreateBackup(file, false);
    Inspect(file, [&](TSQLiteDBEx& raw) {
      raw.ExecSQL("PRAGMA journal_mode = WAL");
      raw.ExecSQL("UPDATE QUOTA SET NAME = 'from wal'");
      if (file == walRefused) raw.ExecSQL("DROP TABLE EVENT");
    });
  }
  // Lists whatever lies beside the live file under its name with something added, so it finds -wal
  // and -shm files as well as the working files of the restore.
  auto strays = [&] {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(Folder)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("live.db") && name != "live.db") found.push_back(name);
    }
    return found;
  };
  TDBLockGuard lock(*db);
  // The refused file comes first, so that the successful restore also runs after a failed one.
  EXPECT_THROW(db->RestoreBackup(walRefused), ESQLiteException);
  EXPECT_EQ(strays(), std::vector<std::string>{});
  db->RestoreBackup(wal);
  EXPECT_EQ(strays(), std::vector<std::string>{});
  EXPECT_EQ(Cell(*db, "SELECT NAME FROM QUOTA"), "from wal");
  // WAL mode is stored in the database file itself, so a plain copy of the backup would bring it
  // along.
  EXPECT_EQ(Cell(*db, "PRAGMA journal_mode"), "delete");
}

TEST_F(CoreDB, RefusedRestoreLeavesTheLiveDatabase) {
  auto db = OpenNew("live.db");
  const std::string sound = Path("sound.db");
  db->CreateBackup(sound, false);
  const std::string good = ReadFile(sound);
  // The damage below starts at byte 4096, so the file must be long enough to have something to
  // overwrite.
  ASSERT_GT(good.size(), 8192u);

  std::string damaged = good;
  // The first 4096 bytes stay as they are, so the file still opens as SQLite and the damage only
  // shows when its contents are checked.
  for (size_t i = 4096; i < damaged.size(); ++i) damaged[i] = static_cast<char>(i * 7);
  const std::string newer = Path("newer.db");
  // Version 11 is one above the newest known schema. The table is there so that the file is not
  // refused for being empty.
  BuildVersion(newer, -1, {"CREATE TABLE X (A)", "PRAGMA user_version = 11"});
  const std::string failsUpgrade = Path("v2.db");
  BuildVersion(failsUpgrade, 2, {"CREATE INDEX IDX_QUOTA_BOOST_UNIQUE ON CONFIG(PARAM_VALUE)"});
  WriteFile(Path("junk.db"), std::string(8192, 'x'));
  WriteFile(Path("damaged.db"), damaged);
  // SQLite takes a file of zero bytes for a new, empty database, so opening it raises no error and
  // the missing tables must be noticed.
  WriteFile(Path("empty.db"), "");
  // The first 100 bytes are the SQLite file header, without the pages that it describes.
  WriteFile(Path("header.db"), good.substr(0, 100));
  // A sound SQLite file that is not a database of this system.
  const std::string photos = Path("photos.db");
  BuildVersion(photos, -1, {"CREATE TABLE PHOTOS (ID INTEGER PRIMARY KEY, DATA BLOB)"});

  struct {
    std::string file;
    std::string error;  // the text, or how it begins
  } cases[] = {
      {Path("junk.db"), "Unknown DB error (26): file is not a database"},
      {Path("damaged.db"), "The database disk image is malformed"},
      {Path("header.db"), "The database disk image is malformed"},
      {newer, "Unsupported database version (11)"},
      {Path("empty.db"), "The backup holds no database tables"},
      {photos, "The backup is not a database of this system (no table EVENT)"},
      {failsUpgrade, "SQL error or missing database: index IDX_QUOTA_BOOST_UNIQUE already exists"},
  };
  db->Close();
  db->Open();  // with its triggers back, a further opening leaves the file as it is
  TDBLockGuard lock(*db);
  db->ExecSQL("UPDATE QUOTA SET NAME = 'live'");
  // The bytes are kept after the last change, as the value the live file must have after every
  // refusal.
  const std::string live = ReadFile(db->FileName());
  // All the cases use one live database in turn, so a refusal that left it closed or changed would
  // also spoil the cases after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    std::string text = RaisedText<ESQLiteException>([&] { db->RestoreBackup(c.file); });
    // Only the beginning is compared, so the expected text may leave out details that follow it.
    EXPECT_EQ(text.substr(0, c.error.size()), c.error);
    EXPECT_TRUE(db->Active());
    EXPECT_EQ(Cell(*db, "SELECT NAME FROM QUOTA"), "live");
    EXPECT_EQ(Cell(*db, "PRAGMA foreign_keys"), "1");
    EXPECT_TRUE(ReadFile(db->FileName()) == live);
    EXPECT_FALSE(std::filesystem::exists(db->FileName() + "-restore"));
    EXPECT_FALSE(std::filesystem::exists(db->FileName() + "-previous"));
  }
  // A backup that does not exist is reported as an error of the operating system, not of SQLite.
  EXPECT_THROW(db->RestoreBackup(Path("missing.db")), EOSError);
  EXPECT_EQ(Cell(*db, "SELECT NAME FROM QUOTA"), "live");
  // A restore with a query still open cannot close the connection, and changes nothing.
  db->OpenQuery("SELECT 1");
  EXPECT_THROW(db->RestoreBackup(sound), ESQLiteException);
  // The query has outlived the failed restore and is still open, so it is freed here.
  db->FreeQuery();
  EXPECT_EQ(Cell(*db, "SELECT NAME FROM QUOTA"), "live");
}

// The database's folder removed with the file: it is made again, and the file written anew
// from the open connection holds the schema and the rows, with the connection's options.
TEST_F(CoreDB, AFileRemovedWithItsFolderIsWrittenAnew) {
  // The folder does not exist yet either, so the first opening has to make it as well.
  auto db = std::make_unique<TCoreDB>(Path("data/live.db"));
  db->Open();
  TDBLockGuard lock(*db);
  db->ExecSQL(InsertQuota);
  // The open connection can still read the file after its name is gone, and that is where the new
  // file gets its rows.
  std::filesystem::remove_all(Path("data"));
  // The result tells that the file was written anew, so a caller can tell this from the other
  // outcomes.
  EXPECT_EQ(db->ReopenIfReplaced(), TSQLiteDB::TFileReplacement::frRecreated);
  EXPECT_EQ(db->GetVersion(), 10);
  EXPECT_EQ(Cell(*db, "SELECT NAME FROM QUOTA"), "Q");
  EXPECT_EQ(Cell(*db, "PRAGMA foreign_keys"), "1");
  db->ExecSQL(InsertRule(1, "1"));
  // The rule is read through a second connection. This shows that the write went to the new file
  // at the path and not to the removed one.
  Inspect(Path("data/live.db"), [](TSQLiteDBEx& copy) { EXPECT_EQ(Cell(copy, "SELECT count(*) FROM RULE"), "1"); });
}
