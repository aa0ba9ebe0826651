// The tokenizer extension as the stores use it: loaded by bare name, indexing CJK per character and
// Latin per word, marking hits with highlight, and turning hostile keywords into harmless queries.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

namespace {

class SimpleExtension : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    ASSERT_EQ(sqlite3_db_config(db_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_load_extension(db_, "libsimple", nullptr, &err);
    const std::string message = err ? err : "";
    sqlite3_free(err);
    ASSERT_EQ(rc, SQLITE_OK) << message;
    ASSERT_EQ(exec("CREATE VIRTUAL TABLE docs USING fts5(text, tokenize = 'simple')"), "");
  }
  void TearDown() override { sqlite3_close(db_); }

  // Empty on success, else the engine's message.
  std::string exec(const std::string& sql) {
    char* err = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    std::string out = rc == SQLITE_OK ? "" : (err ? err : "error");
    sqlite3_free(err);
    return out;
  }

  void insert(const std::string& text) {
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, "INSERT INTO docs(text) VALUES(?1)", -1, &stmt, nullptr), SQLITE_OK);
    sqlite3_bind_text(stmt, 1, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
  }

  // Runs one statement with the keyword bound as ?1; returns the first column of each row, or
  // {"error: ..."} when the statement fails.
  std::vector<std::string> rows(const char* sql, const std::string& keyword) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK)
      return {std::string("error: ") + sqlite3_errmsg(db_)};
    sqlite3_bind_text(stmt, 1, keyword.data(), static_cast<int>(keyword.size()), SQLITE_TRANSIENT);
    std::vector<std::string> out;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      auto* text = sqlite3_column_text(stmt, 0);
      out.emplace_back(text ? reinterpret_cast<const char*>(text) : "<null>");
    }
    if (rc != SQLITE_DONE) out = {std::string("error: ") + sqlite3_errmsg(db_)};
    sqlite3_finalize(stmt);
    return out;
  }

  std::vector<std::string> search(const std::string& keyword) {
    return rows("SELECT highlight(docs, 0, '[', ']') FROM docs WHERE docs.text MATCH simple_query(?1) ORDER BY rowid",
                keyword);
  }

  std::string query(const std::string& keyword) {
    auto out = rows("SELECT simple_query(?1)", keyword);
    return out.empty() ? "<none>" : out[0];
  }

  sqlite3* db_ = nullptr;
};

TEST_F(SimpleExtension, MatchesAndHighlightsByScript) {
  struct Case {
    const char* text;
    const char* keyword;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"Hello World", "world", {"Hello [World]"}},
      {"Hello World", "WOR", {"Hello [World]"}},  // the last word matches as a prefix
      {"你好世界", "世界", {"你好[世界]"}},
      {"你好世界", "好世", {"你[好世]界"}},
      {"你好世界", "界世", {}},  // characters of a CJK word must stand together and in order
      {"今天开会 meeting at 3pm", "开会 meet", {"今天[开会] [meeting] at 3pm"}},
      {"abc你好", "abc你", {"[abc你]好"}},
      {"ab，cd。ef", "cd", {"ab，[cd]。ef"}},  // full-width punctuation separates
      {"naïve café", "café", {"naïve [café]"}},
      {"hello world", "hello-world", {"[hello] [world]"}},
      {"hello world", "world hello", {"[hello] [world]"}},
      {"hello world", "hello there", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.keyword);
    ASSERT_EQ(exec("DELETE FROM docs"), "");
    insert(c.text);
    EXPECT_EQ(search(c.keyword), c.expected);
  }
}

TEST_F(SimpleExtension, HostileKeywordsNeitherFailNorWidenTheMatch) {
  insert("hello world");
  insert("text about NEAR and OR");
  struct Case {
    const char* keyword;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"\"", {}},
      {"*", {}},
      {"   ", {}},
      {"", {}},
      {"\"hello", {"[hello] world"}},
      {"hello\" OR \"zzz", {}},  // OR is a plain word here, so every word must match
      {"zzz OR hello", {}},
      {"NEAR(hello world)", {}},
      {"text:hello", {}},  // no column filter: "text" and "hello" are both required
      {"NOT hello", {}},
      {"hello AND", {}},
      {"near or", {"text about [NEAR] and [OR]"}},
      {"'; DROP TABLE docs; --", {}},
      {"^hello", {"[hello] world"}},
      {"{text}: hello", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keyword);
    EXPECT_EQ(search(c.keyword), c.expected);
  }
  EXPECT_EQ(rows("SELECT count(*) FROM docs", ""), std::vector<std::string>{"2"});
}

TEST_F(SimpleExtension, QueryIsBuiltOnlyFromQuotedTokens) {
  struct Case {
    const char* keyword;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"Hello World", "\"hello\"* AND \"world\"*"},       {"你好", "\"你\" + \"好\""}, {"a\"b", "\"a\"* AND \"b\"*"},
      {"abc你好x", "\"abc\" + \"你\" + \"好\" + \"x\"*"}, {"  ,.;  ", "\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(query(c.keyword), c.expected) << c.keyword;
  }
}

TEST_F(SimpleExtension, MalformedUtf8IsIndexedAroundTheBadBytes) {
  insert(
      std::string("good\xff\xfe"
                  "bytes \xe4\xbd"
                  "end"));  // stray bytes and a cut-off sequence
  EXPECT_EQ(search("good").size(), 1u);
  EXPECT_EQ(search("bytes").size(), 1u);
  EXPECT_EQ(search("end").size(), 1u);
}

}  // namespace
