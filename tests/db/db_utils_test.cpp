// The gateway to the SQL engine: opening and keying, the tokenizer extension, statement forms and their
// monitoring reports, versions, and the text helpers that every statement is built with.
#include "sdk/db/db_utils.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "imbiz.pb.h"
#include "sdk/core/core_context.h"
#include "sdk/core/imoption.h"
#include "tests/support/event_inbox.h"

namespace wevra {
namespace {

namespace fs = std::filesystem;

// Two rows; the second fails at its step (integer overflow) after the first was delivered.
constexpr const char* kFailsAtSecondRow =
    "SELECT CASE n WHEN 1 THEN 1 ELSE abs(-9223372036854775808) END FROM (SELECT 1 AS n UNION ALL SELECT 2);";

// Owns one temporary directory per test and a list of the connections opened in it. A connection
// has to be in dbs_ to be closed at tear-down, so a test that calls db_utils::open_db directly
// adds its handles itself.
class DbUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six trailing X characters, so it needs a writable
    // buffer; tmpl holds the real path only after the call.
    std::string tmpl = (fs::temp_directory_path() / "wevra-dbutils-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Connections are closed before their files are removed. sqlite3_close_v2 accepts a null
    // pointer, so an entry left by an open that gave no connection does no harm.
    for (sqlite3* db : dbs_) {
      sqlite3_close_v2(db);
    }
    fs::remove_all(dir_);
  }

  // Opens a file of the temp dir; the connection is closed at tear-down whatever the result.
  int open(const std::string& name, const std::string& key, bool loadExtension, sqlite3** out) {
    *out = nullptr;
    const int rc = db_utils::open_db((fs::path(dir_) / name).string(), key, out, loadExtension);
    // The handle is recorded whatever rc says: a failed open can still hand out a connection, and
    // that one has to be closed too.
    if (*out != nullptr) {
      dbs_.push_back(*out);
    }
    return rc;
  }

  // Uses EXPECT because gtest's fatal ASSERT works only in functions returning void. The pointer
  // therefore comes back even after a failed open, and it may be null, so a test that can't go on
  // without it checks it again.
  sqlite3* openOk(const std::string& name, const std::string& key = "k") {
    sqlite3* db = nullptr;
    EXPECT_EQ(open(name, key, true, &db), 0) << (db ? sqlite3_errmsg(db) : "");
    return db;
  }

  std::string dir_;
  std::vector<sqlite3*> dbs_;
};

TEST_F(DbUtilsTest, OpenLoadsTheTokenizerForFullTextTables) {
  sqlite3* db = openOk("a.db");
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db_utils::get_version(db), 0);  // a fresh file
  std::string err;
  // FTS5 refuses to create a table whose tokenizer is not registered on this connection, so
  // success here shows that the extension was loaded. WithoutTheFlagNoExtensionIsLoaded runs the
  // same statement for the opposite result.
  ASSERT_EQ(db_utils::execute_sql(db, "CREATE VIRTUAL TABLE t USING fts5(name, tokenize=\"simple\");", err), 0) << err;
  ASSERT_EQ(db_utils::execute_sql(db, "INSERT INTO t(name) VALUES('hello world');", err), 0) << err;
  int hits = 0;
  // simple_query is not part of FTS5 itself, so this also shows that the extension's SQL function
  // is registered. The callback runs once, for the single row of count(*).
  ASSERT_EQ(db_utils::execute_query(db, "SELECT count(*) FROM t WHERE name MATCH simple_query('world');",
                                    [&](sqlite3_stmt* s) { hits = sqlite3_column_int(s, 0); }),
            0);
  EXPECT_EQ(hits, 1);
}

// Each test runs in a process of its own, so this is the process's first open: the stores of one user
// open side by side on their own threads, and none may meet the engine half initialised.
TEST_F(DbUtilsTest, FirstOpensOnManyThreadsAtOnceAllSucceed) {
  constexpr int kThreads = 8;
  // Both vectors get their full size before a thread starts, so each thread writes its own element
  // without a lock and nothing reallocates. The codes begin at -1, so a result that was never
  // stored can't pass for success.
  std::vector<sqlite3*> opened(kThreads, nullptr);
  std::vector<int> codes(kThreads, -1);
  std::mutex mu;
  std::condition_variable cv;
  bool go = false;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index i is captured by value because the loop goes on changing it; the rest is captured
    // by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      {
        std::unique_lock<std::mutex> lock(mu);
        // The predicate covers a thread that gets here after go was set: it returns at once and
        // does not wait for a notification that has already passed.
        cv.wait(lock, [&] { return go; });
      }
      // Calls open_db directly, since the fixture's open() appends to dbs_, which has no lock.
      codes[i] =
          db_utils::open_db((fs::path(dir_) / ("t" + std::to_string(i) + ".db")).string(), "k", &opened[i], true);
    });
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    go = true;
  }
  cv.notify_all();
  // Joining comes before any read of opened and codes; it is what makes the threads' writes
  // visible here.
  for (auto& thread : threads) {
    thread.join();
  }
  for (int i = 0; i < kThreads; ++i) {
    dbs_.push_back(opened[i]);
    EXPECT_EQ(codes[i], 0) << "thread " << i;
  }
}

TEST_F(DbUtilsTest, WithoutTheFlagNoExtensionIsLoaded) {
  sqlite3* db = nullptr;
  ASSERT_EQ(open("a.db", "k", false, &db), 0);
  std::string err;
  // execute_sql returns 3 for a missing tokenizer, a missing table and a null connection alike, so
  // the cause can be learnt only from err.
  EXPECT_EQ(db_utils::execute_sql(db, "CREATE VIRTUAL TABLE t USING fts5(name, tokenize=\"simple\");", err), 3);
  EXPECT_FALSE(err.empty());
}

// Extensions load through the C interface only; SQL text must never be able to load a library.
TEST_F(DbUtilsTest, SqlFunctionLoadExtensionIsRefused) {
  sqlite3* db = openOk("a.db");
  ASSERT_NE(db, nullptr);
  std::string err;
  EXPECT_EQ(db_utils::execute_sql(db, "SELECT load_extension('libsimple');", err), 3);
  EXPECT_EQ(db_utils::execute_sql(db, "SELECT load_extension('x');", err), 3);
  // The text matters more than the code: a library called 'x' that can't be found would fail as
  // well. Only "not authorized" shows that the call was refused before any lookup.
  EXPECT_NE(err.find("not authorized"), std::string::npos) << err;
}

// A failed open still gives the caller a connection, because the engine's message can be read only
// through it. The caller owns that connection and has to close it; here the fixture's open() has
// already recorded it.
TEST_F(DbUtilsTest, WrongKeyFailsToOpenAndLeavesTheConnectionForItsMessage) {
  {
    // The braces end only the pointer's scope; the connection stays open until tear-down. The
    // table gives the file content, and finding it again at the end shows that the attempt with
    // the wrong key changed nothing.
    sqlite3* db = openOk("secret.db", "right");
    std::string err;
    ASSERT_EQ(db_utils::execute_sql(db, "CREATE TABLE x(a);", err), 0) << err;
  }
  sqlite3* db = nullptr;
  const int rc = open("secret.db", "wrong", true, &db);
  // SQLite reports SQLITE_NOTADB when the first page does not read as a database, which is how a
  // wrong key shows itself.
  EXPECT_EQ(rc, SQLITE_NOTADB);
  ASSERT_NE(db, nullptr);
  EXPECT_STRNE(sqlite3_errmsg(db), "");
  // The right key still opens it, with its table.
  sqlite3* again = openOk("secret.db", "right");
  int tables = 0;
  ASSERT_EQ(db_utils::execute_query(again, "SELECT count(*) FROM sqlite_master WHERE name='x';",
                                    [&](sqlite3_stmt* s) { tables = sqlite3_column_int(s, 0); }),
            0);
  EXPECT_EQ(tables, 1);
}

// With REPLACE saves, the delete triggers that keep the full-text indexes in step must fire.
TEST_F(DbUtilsTest, ReplaceFiresDeleteTriggers) {
  // SQLite fires delete triggers for rows removed by REPLACE only while recursive_triggers is on,
  // and its default is off, so this depends on how open_db sets up the connection. The first
  // REPLACE finds no row 'a' and just inserts; the second removes the row with '1' before it
  // inserts '2', so the log holds one entry.
  sqlite3* db = openOk("a.db");
  std::string err;
  ASSERT_EQ(db_utils::execute_sql(db,
                                  "CREATE TABLE t(k TEXT PRIMARY KEY, v TEXT);"
                                  "CREATE TABLE log(what TEXT);"
                                  "CREATE TRIGGER t_ad AFTER DELETE ON t BEGIN INSERT INTO log VALUES('del'); END;"
                                  "REPLACE INTO t VALUES('a','1');"
                                  "REPLACE INTO t VALUES('a','2');",
                                  err),
            0)
      << err;
  int deletes = 0;
  ASSERT_EQ(db_utils::execute_query(db, "SELECT count(*) FROM log;",
                                    [&](sqlite3_stmt* s) { deletes = sqlite3_column_int(s, 0); }),
            0);
  EXPECT_EQ(deletes, 1);
}

TEST_F(DbUtilsTest, StatementFormsAndVersions) {
  sqlite3* db = openOk("a.db");
  // Starts with old text to show that a successful execute_sql empties err, so a caller may reuse
  // one string for several calls.
  std::string err = "stale";
  EXPECT_EQ(db_utils::execute_sql(db, "CREATE TABLE t(a INTEGER);", err), 0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(db_utils::begin_transaction(db, err), 0);
  // One string may hold several statements; the rows 1 and 2 read below show that both ran, not
  // just the first.
  EXPECT_EQ(db_utils::execute_sql(db, "INSERT INTO t VALUES(1);INSERT INTO t VALUES(2);", err), 0);
  EXPECT_EQ(db_utils::commit_transaction(db, err), 0);

  std::vector<int> rows;
  EXPECT_TRUE(db_utils::execute_query_v2(db, "SELECT a FROM t ORDER BY a;", "tag", nullptr,
                                         [&](sqlite3_stmt* s) { rows.push_back(sqlite3_column_int(s, 0)); }));
  EXPECT_EQ(rows, (std::vector<int>{1, 2}));

  EXPECT_EQ(db_utils::execute_sql(db, "INSERT INTO missing VALUES(1);", err), 3);
  EXPECT_NE(err.find("no such table"), std::string::npos);
  // Cleared so that the next search can't match the text left by the execute_sql call above.
  err.clear();
  EXPECT_FALSE(db_utils::execute_sql_v2(db, "INSERT INTO missing VALUES(1);", err, "tag", nullptr));
  EXPECT_NE(err.find("no such table"), std::string::npos);
  EXPECT_EQ(db_utils::execute_query(db, "SELECT * FROM missing;", [](sqlite3_stmt*) {}), 3);
  // Both query forms fail when a step fails after some rows, which were delivered.
  rows.clear();
  // The smallest 64-bit integer has no positive counterpart, so abs() overflows on the second row.
  // By then the callback has run for the first, and rows holds 1. Callers have to check the result
  // before they take the collected rows as complete.
  EXPECT_EQ(db_utils::execute_query(db, kFailsAtSecondRow,
                                    [&](sqlite3_stmt* s) { rows.push_back(sqlite3_column_int(s, 0)); }),
            3);
  EXPECT_EQ(rows, (std::vector<int>{1}));
  rows.clear();
  EXPECT_FALSE(db_utils::execute_query_v2(db, kFailsAtSecondRow, "tag", nullptr,
                                          [&](sqlite3_stmt* s) { rows.push_back(sqlite3_column_int(s, 0)); }));
  EXPECT_EQ(rows, (std::vector<int>{1}));

  EXPECT_EQ(db_utils::set_version(db, 7), 0);
  EXPECT_EQ(db_utils::get_version(db), 7);
  EXPECT_EQ(db_utils::enable_wal(db), 0);
}

// The failure value depends on the form: 3 where a code is returned, false for the v2 forms, and
// -1 for get_version, which keeps a null connection apart from the 0 of a new file. No file is
// opened, so the fixture isn't needed.
TEST(DbUtilsNullConnection, EveryFormFailsWithoutTouchingTheEngine) {
  std::string err;
  EXPECT_EQ(db_utils::execute_sql(nullptr, "SELECT 1;", err), 3);
  EXPECT_EQ(err, "db nullptr");
  EXPECT_FALSE(db_utils::execute_sql_v2(nullptr, "SELECT 1;", err, "tag", nullptr));
  EXPECT_EQ(err, "db is nullpur");
  EXPECT_EQ(db_utils::begin_transaction(nullptr, err), 3);
  EXPECT_EQ(db_utils::commit_transaction(nullptr, err), 3);
  EXPECT_EQ(db_utils::set_version(nullptr, 1), 3);
  EXPECT_EQ(db_utils::enable_wal(nullptr), 3);
  EXPECT_EQ(db_utils::get_version(nullptr), -1);
  EXPECT_EQ(db_utils::execute_query(nullptr, "SELECT 1;", [](sqlite3_stmt*) {}), 3);
  EXPECT_FALSE(db_utils::execute_query_v2(nullptr, "SELECT 1;", "tag", nullptr, [](sqlite3_stmt*) {}));
}

TEST(DbUtilsText, EscapingAndInLists) {
  EXPECT_EQ(db_utils::sql_escape("it's"), "it''s");
  EXPECT_EQ(db_utils::sql_escape("''"), "''''");
  EXPECT_EQ(db_utils::sql_escape("plain"), "plain");
  // Empty entries are dropped and the others escaped. If none is left the result is "()", which
  // SQLite accepts after IN as a list that matches nothing.
  EXPECT_EQ(db_utils::generate_sql_for_in({"a", "", "it's"}), "('a','it''s')");
  EXPECT_EQ(db_utils::generate_sql_for_in({}), "()");
  EXPECT_EQ(db_utils::generate_sql_for_in({"", ""}), "()");
  // Text produced by a replacement is not searched again.
  EXPECT_EQ(db_utils::replace_string("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(db_utils::replace_string("abcabc", "bc", ""), "aa");
  // Matches are taken from the left and do not overlap: in "xaaax" the first two a's become one,
  // the third stands alone and stays, which gives "xaax".
  EXPECT_EQ(db_utils::replace_string("xaaax", "aa", "a"), "xaax");
  // An empty search text leaves the input as it is; it would otherwise match at every position.
  EXPECT_EQ(db_utils::replace_string("x", "", "y"), "x");
  std::string inPlace = "a'b''";
  db_utils::replace_string_inplace(inPlace, "'", "''");
  EXPECT_EQ(inPlace, "a''b''''");
  EXPECT_EQ(db_utils::convert_string(nullptr), "");
}

// Escaping used to take time in the square of the number of quotes, under the store's connection lock: a
// value of 2 MB of quotes took minutes. It must come back with every quote doubled and nothing else.
TEST(DbUtilsText, EscapingAValueOfQuotesOnly) {
  constexpr size_t kQuotes = 2 * 1024 * 1024;
  const std::string escaped = db_utils::sql_escape(std::string(kQuotes, '\''));
  EXPECT_EQ(escaped.size(), 2 * kQuotes);
  // Compared inside EXPECT_TRUE, because EXPECT_EQ would print both strings of 4,194,304 bytes on
  // a failure.
  EXPECT_TRUE(escaped == std::string(2 * kQuotes, '\''));
  const std::string half(kQuotes / 2, '\'');
  EXPECT_TRUE(db_utils::sql_escape(half + "x" + half) == std::string(kQuotes, '\'') + "x" + std::string(kQuotes, '\''));
}

// The result is the content of the first complete span: "[%", then at least one character other
// than '%', then "%]". A '%' inside ends the attempt, and the search goes on to a later opening
// mark. In "a [%b%c%] [%d%]" the run "b" is followed by "%c", so the answer is "d". Without such a
// span the result is empty.
TEST(DbUtilsText, SearchHighlight) {
  // The long inputs, 100,000 characters each, are there for matchers that recurse per character or
  // start over at each opening mark; short texts would not show either cost.
  const std::string word(100000, 'a');
  std::string opens;
  for (int i = 0; i < 50000; ++i) opens += "[%";
  const struct {
    const char* name;
    // A std::string and not a C string, since one case has a zero byte inside and gives its length
    // of 7 explicitly; a C string would end at that byte.
    std::string text;
    std::string hit;
  } cases[] = {
      {"empty", "", ""},
      {"no markers", "no markers", ""},
      {"the first of two spans", "x [%first%] y [%second%]", "first"},
      {"an empty span", "[%%]", ""},
      {"an opening mark only", "[%open only", ""},
      {"a '%' ends a run that is not closed", "a [%b%c%] [%d%]", "d"},
      {"a run that begins with '%'", "[%%a%]", ""},
      {"a closing '%' without its ']'", "[%a%", ""},
      {"an opening mark inside an unclosed run", "[%[%a%]", "a"},
      {"a closing mark before the opening one", "%][%a%]", "a"},
      {"brackets and line ends inside the span", "[%a]b\nc[%]", "a]b\nc["},
      {"a blank span", "[% %]", " "},
      {"several bytes of one character", "[%\xe7\x8e\x8b%]", "\xe7\x8e\x8b"},
      {"a NUL inside the span", std::string("[%a\0b%]", 7), std::string("a\0b", 3)},
      {"one long marked word", "[%" + word + "%]", word},
      {"a long unclosed run before the hit", "[%" + word + " [%budget%]", "budget"},
      {"a long unclosed run", "x [%" + word, ""},
      {"opening marks only", opens, ""},
      {"opening marks before the hit", opens + "a%]", "a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(db_utils::real_search_highlight(c.text), c.hit) << c.name;
  }
}

// Monitoring events reach the host through the context's event bus.
class Recorder {
 public:
  // The callback is a plain function without a user pointer, so it can find its recorder only
  // through this single instance. Events add up for the life of the process, and waitFor counts
  // them from its start.
  static Recorder& get() {
    static Recorder recorder;
    return recorder;
  }
  static void callback(uint64_t size, void* data) {
    ImBiz::ImSDKNotify notify;
    const bool parsed = test::takeNotify(size, data, notify);
    // Other notifications are left out, so the count in waitFor covers report events alone.
    if (!parsed || notify.eventdata().type() != ImBiz::onReportEvent) {
      return;
    }
    Recorder& self = get();
    std::lock_guard lock(self.mutex_);
    const auto& event = notify.eventdata().resp().onreportevent();
    self.events_.emplace_back(event.eventname(), event.params());
    self.changed_.notify_all();
  }
  std::vector<std::pair<std::string, std::string>> waitFor(size_t count) {
    std::unique_lock lock(mutex_);
    // After 30 seconds this returns whatever has arrived, so the caller has to check the size. The
    // list is copied under the lock, because the callback may still append to the original.
    changed_.wait_for(lock, std::chrono::seconds(30), [&] { return events_.size() >= count; });
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::string, std::string>> events_;
};

TEST_F(DbUtilsTest, FailuresAreReportedWithTagCodeAndText) {
  auto ctx = std::make_shared<CoreCtx>(ImOption(ImBiz::ImOption()));
  // Set before the first failing statement, so that no report is raised without a receiver.
  ctx->setCallback(&Recorder::callback);
  sqlite3* db = openOk("a.db");
  std::string err;
  EXPECT_FALSE(db_utils::execute_sql_v2(db, "INSERT INTO missing VALUES('x');", err, "saveThing", ctx.get()));
  EXPECT_FALSE(db_utils::execute_query_v2(db, "SELECT * FROM gone;", "loadThing", ctx.get(), [](sqlite3_stmt*) {}));
  // A step that fails after the first row: the rows so far came, and the query still failed.
  int rows = 0;
  EXPECT_FALSE(
      db_utils::execute_query_v2(db, kFailsAtSecondRow, "walkThing", ctx.get(), [&](sqlite3_stmt*) { ++rows; }));
  EXPECT_EQ(rows, 1);
  const auto events = Recorder::get().waitFor(3);
  // Released before the ASSERT below, which would leave the test at once on a wrong count and skip
  // this call. That ASSERT in turn guards the indexing of events.
  ctx->release();
  ASSERT_EQ(events.size(), 3u);

  EXPECT_EQ(events[0].first, "sql_execution_error");
  // Compact, keys in alphabetical order.
  EXPECT_EQ(
      events[0].second,
      R"({"desc":"no such table: missing","result_code":1,"sql":"INSERT INTO missing VALUES('x');","tag":"saveThing"})");
  EXPECT_EQ(events[1].first, "sql_execution_error");
  const auto query = nlohmann::json::parse(events[1].second);
  // A query that can't be prepared is reported with an empty desc, while the failed step below and
  // the failed execute_sql_v2 above carry the engine's text. The result_code is SQLite's own code,
  // not the 3 that execute_query returns.
  EXPECT_EQ(query.at("desc"), "");
  EXPECT_EQ(query.at("result_code"), SQLITE_ERROR);
  EXPECT_EQ(query.at("tag"), "loadThing");
  const auto step = nlohmann::json::parse(events[2].second);
  EXPECT_EQ(step.at("desc"), "integer overflow");
  EXPECT_EQ(step.at("result_code"), SQLITE_ERROR);
  EXPECT_EQ(step.at("sql"), kFailsAtSecondRow);
  EXPECT_EQ(step.at("tag"), "walkThing");
}

}  // namespace
}  // namespace wevra
