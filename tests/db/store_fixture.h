#pragma once

// A temp directory per test with keyed connections that load the tokenizer, and small readers of what
// the engine holds (schema rows, columns, single values).
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "sdk/db/db_utils.h"
#include "sdk/db/store_statement.h"

namespace wevra::test {

class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wevra-store-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    closeAll();
    std::filesystem::remove_all(dir_);
  }

  sqlite3* open(const std::string& name = "store_db") {
    sqlite3* db = nullptr;
    const int rc = db_utils::open_db((std::filesystem::path(dir_) / name).string(), "key", &db, true);
    EXPECT_EQ(rc, 0) << (db != nullptr ? sqlite3_errmsg(db) : "");
    dbs_.push_back(db);
    return db;
  }
  void closeAll() {
    for (sqlite3* db : dbs_) {
      // As the database manager does: what the stores keep prepared would keep the connection open.
      finalizeCachedStatements(db);
      sqlite3_close_v2(db);
    }
    dbs_.clear();
  }

  static void exec(sqlite3* db, const std::string& sql) {
    std::string err;
    ASSERT_EQ(db_utils::execute_sql(db, sql, err), 0) << err << " in " << sql;
  }
  // Column 0 of every row, as text.
  static std::vector<std::string> column(sqlite3* db, const std::string& sql) {
    std::vector<std::string> out;
    EXPECT_EQ(
        db_utils::execute_query(
            db, sql, [&](sqlite3_stmt* s) { out.push_back(db_utils::convert_string(sqlite3_column_text(s, 0))); }),
        0)
        << sql;
    return out;
  }
  static std::string value(sqlite3* db, const std::string& sql) {
    auto rows = column(db, sql);
    return rows.empty() ? std::string("<none>") : rows.front();
  }
  // "type name" of every schema object, sorted, without the engine's own.
  static std::vector<std::string> schemaObjects(sqlite3* db) {
    return column(db,
                  "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name");
  }
  // "name type default" of every column, in table order.
  static std::vector<std::string> tableInfo(sqlite3* db, const std::string& table) {
    return column(
        db, "SELECT name || ' ' || type || ' ' || IFNULL(dflt_value, '-') FROM pragma_table_info('" + table + "')");
  }

  // The hits of a search that must have read to its end.
  template <class Hits>
  static Hits hitsOf(Tavrin::Result<Hits> found) {
    EXPECT_TRUE(found.ok()) << found.desc();
    return found.ok() ? std::move(found).value() : Hits{};
  }

  std::string dir_;
  std::vector<sqlite3*> dbs_;
};

}  // namespace wevra::test
