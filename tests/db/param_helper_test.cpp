// The legacy information store: schema version 2, the move of version-1 encoded values, the walk that
// the one-time copy uses, and the value codec those version-1 values were written with.
#include "sdk/db/param_helper.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "sdk/db/SerializeHelper.h"
#include "sdk/db/db_utils.h"

namespace wevra {
namespace {

namespace fs = std::filesystem;

TEST(SerializeHelperTest, EachTypeRoundTripsThroughItsOwnField) {
  EXPECT_EQ(SerializeHelper::asInt64(SerializeHelper::byInt64(INT64_MIN)), INT64_MIN);
  EXPECT_EQ(SerializeHelper::asInt64(SerializeHelper::byInt64(1700000000123)), 1700000000123);
  EXPECT_EQ(SerializeHelper::asInt32(SerializeHelper::byInt32(-5)), -5);
  EXPECT_EQ(SerializeHelper::asString(SerializeHelper::byString("héllo")), "héllo");
  EXPECT_TRUE(SerializeHelper::asBool(SerializeHelper::byBool(true)));
  EXPECT_FLOAT_EQ(SerializeHelper::asFloat(SerializeHelper::byFloat(1.5f)), 1.5f);
  EXPECT_DOUBLE_EQ(SerializeHelper::asDouble(SerializeHelper::byDouble(-2.25)), -2.25);
  // Only the one field is set: reading another type gives its default.
  EXPECT_EQ(SerializeHelper::asInt32(SerializeHelper::byInt64(7)), 0);
}

TEST(SerializeHelperTest, WireFormIsTheStandardOne) {
  EXPECT_EQ(SerializeHelper::byBool(true), std::string("\x20\x01", 2));
  EXPECT_EQ(SerializeHelper::byInt64(1), std::string("\x08\x01", 2));
  // Defaults are not written, and nothing reads back as the default.
  EXPECT_EQ(SerializeHelper::byInt64(0), "");
  EXPECT_EQ(SerializeHelper::byString(""), "");
  EXPECT_EQ(SerializeHelper::asInt64(""), 0);
  // Damaged bytes after the field: the value read before the damage stands.
  EXPECT_EQ(SerializeHelper::asInt64(std::string("\x08\x05\xff", 3)), 5);
}

class ParamDbHelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "wevra-param-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(db_utils::open_db((fs::path(dir_) / "info").string(), "pass", &db_, false), 0);
  }
  void TearDown() override {
    sqlite3_close_v2(db_);
    fs::remove_all(dir_);
  }

  void exec(const std::string& sql) {
    std::string err;
    ASSERT_EQ(db_utils::execute_sql(db_, sql, err), 0) << err;
  }

  std::map<std::string, int64_t> walk(ParamDbHelper& helper) {
    std::map<std::string, int64_t> rows;
    EXPECT_TRUE(helper.traversal([&](std::string key, int64_t value) { rows[key] = value; }));
    return rows;
  }

  int count(const std::string& table) {
    int n = -1;
    (void)db_utils::execute_query(db_, "SELECT count(*) FROM " + table,
                                  [&](sqlite3_stmt* s) { n = sqlite3_column_int(s, 0); });
    return n;
  }

  std::string dir_;
  sqlite3* db_ = nullptr;
};

TEST_F(ParamDbHelperTest, NewFileGetsTheTablesAndVersionTwoAndNothingToWalk) {
  ParamDbHelper helper;
  ASSERT_EQ(helper.init(db_), 0);
  EXPECT_EQ(db_utils::get_version(db_), 2);
  EXPECT_EQ(count("BASEINFO"), 0);
  EXPECT_EQ(count("COREINFO"), 0);
  EXPECT_TRUE(walk(helper).empty());
}

TEST_F(ParamDbHelperTest, VersionOneValuesMoveToTheDecimalTable) {
  exec("CREATE TABLE COREINFO(key TEXT PRIMARY KEY, value TEXT);");
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db_, "INSERT INTO COREINFO VALUES(?, ?)", -1, &insert, nullptr), SQLITE_OK);
  // A key with a quote must arrive intact, not break the statement that copies it.
  const std::map<std::string, int64_t> legacy = {{"cursor_1", 1700000000123}, {"it's", 42}, {"neg", -3}};
  for (const auto& [key, value] : legacy) {
    const std::string bytes = SerializeHelper::byInt64(value);
    sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  ASSERT_EQ(db_utils::set_version(db_, 1), 0);

  ParamDbHelper helper;
  ASSERT_EQ(helper.init(db_), 0);
  EXPECT_EQ(db_utils::get_version(db_), 2);
  EXPECT_EQ(walk(helper), legacy);
  EXPECT_EQ(count("COREINFO"), 3);  // left in place
}

TEST_F(ParamDbHelperTest, LaterVersionsCopyNothingAndComeBackToTwo) {
  for (int version : {2, 3}) {
    exec("CREATE TABLE IF NOT EXISTS COREINFO(key TEXT PRIMARY KEY, value TEXT);");
    exec("REPLACE INTO COREINFO VALUES('old', 'x');");
    ASSERT_EQ(db_utils::set_version(db_, version), 0);
    ParamDbHelper helper;
    ASSERT_EQ(helper.init(db_), 0);
    EXPECT_EQ(db_utils::get_version(db_), 2) << version;
    EXPECT_TRUE(walk(helper).empty()) << version;
  }
}

TEST_F(ParamDbHelperTest, WalkReadsValuesThatAreNoNumberAsZero) {
  ParamDbHelper helper;
  ASSERT_EQ(helper.init(db_), 0);
  ASSERT_TRUE(helper.saveKeyValue("a", "12"));
  exec("INSERT INTO COREINFOV2 VALUES('b', 'not a number');");
  const std::map<std::string, int64_t> want = {{"a", 12}, {"b", 0}};
  EXPECT_EQ(walk(helper), want);
}

// A move that fails part-way (a row that cannot be read, a save the store refuses) reports failure and
// keeps version 1; once the fault is gone the next start moves every value.
TEST_F(ParamDbHelperTest, FailedMoveKeepsVersionOneAndIsDoneAgainLater) {
  const struct {
    const char* name;
    const char* fault;
    const char* mend;
  } cases[] = {
      // The rows are read through a view whose second row fails at its step (integer overflow).
      {"a row that fails to read",
       "CREATE VIEW COREINFO AS SELECT key, CASE key WHEN 'b' THEN abs(-9223372036854775808) ELSE value END "
       "AS value FROM ROWS;",
       "DROP VIEW COREINFO; CREATE TABLE COREINFO AS SELECT key, value FROM ROWS;"},
      {"a save the store refuses",
       "CREATE TABLE COREINFO AS SELECT key, value FROM ROWS;"
       "CREATE TABLE COREINFOV2(key TEXT PRIMARY KEY, value TEXT);"
       "CREATE TRIGGER refuse BEFORE INSERT ON COREINFOV2 WHEN NEW.key = 'b' BEGIN SELECT RAISE(ABORT, 'no'); END;",
       "DROP TRIGGER refuse;"},
  };
  int file = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    ASSERT_EQ(db_utils::open_db((fs::path(dir_) / ("info" + std::to_string(++file))).string(), "pass", &db_, false), 0);
    exec("CREATE TABLE ROWS(key TEXT PRIMARY KEY, value BLOB);");
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, "INSERT INTO ROWS VALUES(?, ?)", -1, &insert, nullptr), SQLITE_OK);
    for (const auto& [key, value] : {std::pair<const char*, int64_t>{"a", 11}, {"b", 22}}) {
      const std::string bytes = SerializeHelper::byInt64(value);
      sqlite3_bind_text(insert, 1, key, -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(insert, 2, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    exec(c.fault);
    ASSERT_EQ(db_utils::set_version(db_, 1), 0);

    ParamDbHelper failing;
    EXPECT_EQ(failing.init(db_), 3);
    EXPECT_EQ(db_utils::get_version(db_), 1);

    exec(c.mend);
    ParamDbHelper mended;
    EXPECT_EQ(mended.init(db_), 0);
    EXPECT_EQ(db_utils::get_version(db_), 2);
    EXPECT_EQ(walk(mended), (std::map<std::string, int64_t>{{"a", 11}, {"b", 22}}));
  }
}

// A walk that a failing row ends early says so: a copy taken from it is not complete.
TEST_F(ParamDbHelperTest, WalkEndedByAFailingRowReportsIt) {
  exec(
      "CREATE TABLE ROWS(key TEXT, value TEXT);"
      "INSERT INTO ROWS VALUES('a', '1'), ('b', '2');"
      "CREATE VIEW COREINFOV2 AS SELECT key, CASE key WHEN 'b' THEN abs(-9223372036854775808) ELSE value END "
      "AS value FROM ROWS;");
  ParamDbHelper helper;
  ASSERT_EQ(helper.init(db_), 0);
  std::map<std::string, int64_t> rows;
  EXPECT_FALSE(helper.traversal([&](std::string key, int64_t value) { rows[key] = value; }));
  EXPECT_EQ(rows, (std::map<std::string, int64_t>{{"a", 1}}));
}

TEST(ParamDbHelperNoConnection, FailsInsteadOfPretending) {
  ParamDbHelper helper;
  EXPECT_EQ(helper.init(nullptr), 3);
  EXPECT_FALSE(helper.traversal(nullptr));
}

}  // namespace
}  // namespace wevra
