// The tokenizer extension's own highlight against the full-text module's: one connection loads the
// extension (its highlight in place of the module's), the other gets only the same `simple` tokenizer, so
// it answers with the module's highlight. What the stores keep of each column, the first marked part read
// by real_search_highlight, must be the same on both for every text and keyword.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "sdk/db/db_utils.h"
#include "tests/support/simple_tokenizer_only.h"

namespace wevra {
namespace {

struct Row {
  std::string a;
  std::string b;
};

// One answer row: the rowid and the highlight of both columns.
struct Answer {
  int64_t rowid;
  std::string a;
  std::string b;
  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Answer& answer) {
  return os << answer.rowid << ": \"" << answer.a << "\" / \"" << answer.b << "\"";
}

class SearchHighlightTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(":memory:", &ours_), SQLITE_OK);
    ASSERT_EQ(sqlite3_db_config(ours_, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_load_extension(ours_, "libsimple", nullptr, &err);
    const std::string message = err ? err : "";
    sqlite3_free(err);
    ASSERT_EQ(rc, SQLITE_OK) << message;

    ASSERT_EQ(sqlite3_open(":memory:", &module_), SQLITE_OK);
    ASSERT_TRUE(test::copySimpleTokenizer(ours_, module_));

    for (sqlite3* db : {ours_, module_}) {
      ASSERT_EQ(sqlite3_exec(db, "CREATE VIRTUAL TABLE docs USING fts5(a, b, tokenize = 'simple')", nullptr, nullptr,
                             nullptr),
                SQLITE_OK);
    }
  }
  void TearDown() override {
    sqlite3_close(ours_);
    sqlite3_close(module_);
  }

  void insert(const std::vector<Row>& rows) {
    for (sqlite3* db : {ours_, module_}) {
      ASSERT_EQ(sqlite3_exec(db, "DELETE FROM docs", nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_stmt* stmt = nullptr;
      ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO docs(a, b) VALUES(?1, ?2)", -1, &stmt, nullptr), SQLITE_OK);
      for (const auto& row : rows) {
        sqlite3_bind_text(stmt, 1, row.a.data(), static_cast<int>(row.a.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(stmt, 2, row.b.data(), static_cast<int>(row.b.size()), SQLITE_TRANSIENT);
        EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
        sqlite3_reset(stmt);
      }
      sqlite3_finalize(stmt);
    }
  }

  // The keyword's query as the stores build it; the module's connection has no simple_query.
  std::string queryOf(const std::string& keyword) {
    sqlite3_stmt* stmt = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(ours_, "SELECT simple_query(?1)", -1, &stmt, nullptr), SQLITE_OK);
    sqlite3_bind_text(stmt, 1, keyword.data(), static_cast<int>(keyword.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    std::string query = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    sqlite3_finalize(stmt);
    return query;
  }

  static std::string bytesOf(sqlite3_stmt* stmt, int column) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
    return text == nullptr ? std::string() : std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, column)));
  }

  // Every matching row's highlights with those markers; `firstPart` reduces them as the stores do.
  static std::vector<Answer> answers(sqlite3* db, const std::string& query, const char* open, const char* close,
                                     bool firstPart) {
    sqlite3_stmt* stmt = nullptr;
    const int prepared = sqlite3_prepare_v2(
        db,
        "SELECT rowid, highlight(docs, 0, ?2, ?3), highlight(docs, 1, ?2, ?3) FROM docs WHERE docs MATCH ?1 "
        "ORDER BY rowid",
        -1, &stmt, nullptr);
    EXPECT_EQ(prepared, SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_bind_text(stmt, 1, query.data(), static_cast<int>(query.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, open, -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 3, close, -1, SQLITE_STATIC);
    std::vector<Answer> out;
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      // Every byte the function answered, a NUL included.
      std::string a = bytesOf(stmt, 1);
      std::string b = bytesOf(stmt, 2);
      if (firstPart) {
        a = db_utils::real_search_highlight(a);
        b = db_utils::real_search_highlight(b);
      }
      out.push_back({sqlite3_column_int64(stmt, 0), a, b});
    }
    EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(stmt);
    return out;
  }

  // Both connections answer the stores' reads alike; with any other markers the outputs are the same
  // bytes, and with the stores' markers ours is a prefix of the module's.
  std::vector<Answer> expectSameAnswers(const std::string& keyword) {
    SCOPED_TRACE("keyword " + keyword);
    const std::string query = queryOf(keyword);
    const auto kept = answers(ours_, query, "[%", "%]", true);
    EXPECT_EQ(kept, answers(module_, query, "[%", "%]", true));
    EXPECT_EQ(answers(ours_, query, "<", ">", false), answers(module_, query, "<", ">", false));
    const auto oursRaw = answers(ours_, query, "[%", "%]", false);
    const auto moduleRaw = answers(module_, query, "[%", "%]", false);
    EXPECT_EQ(oursRaw.size(), moduleRaw.size());
    for (size_t i = 0; i < oursRaw.size() && i < moduleRaw.size(); ++i) {
      EXPECT_EQ(moduleRaw[i].a.compare(0, oursRaw[i].a.size(), oursRaw[i].a), 0) << moduleRaw[i];
      EXPECT_EQ(moduleRaw[i].b.compare(0, oursRaw[i].b.size(), oursRaw[i].b), 0) << moduleRaw[i];
    }
    return kept;
  }

  sqlite3* ours_ = nullptr;
  sqlite3* module_ = nullptr;
};

TEST_F(SearchHighlightTest, KeepsTheModulesFirstMarkedPartOfEachColumn) {
  struct Case {
    const char* name;
    Row row;
    const char* keyword;
    const char* a;  // what the stores keep of each column
    const char* b;
  };
  const std::vector<Case> cases = {
      {"single hit", {"hello world", ""}, "world", "world", ""},
      {"many hits in both columns", {"a a a a a", "b a b a"}, "a", "a", "a"},
      {"hit at the start", {"end of the story end", "x"}, "end", "end", ""},
      {"hit at the end", {"x y z", "y"}, "z", "z", ""},
      {"prefix query", {"the worldwide wor", ""}, "wor", "worldwide", ""},
      {"CJK phrase", {"今天开会 meeting", "开会开会"}, "开会", "开会", "开会开会"},
      {"adjacent hits with nothing between form one part", {"中中文", "a中"}, "中", "中中", "中"},
      {"overlapping phrases form one part", {"写中文字", ""}, "中文 文字", "中文字", ""},
      {"several keywords", {"今天开会 meeting at 3pm", "meeting"}, "开会 meet", "开会", "meeting"},
      {"column without hit keeps its own marks", {"[%literal%] text", "budget"}, "budget", "literal", "budget"},
      {"marker text before the hit", {"[%a", "50% [%b"}, "a", "a", ""},
      {"a marked part the read skips", {"中%文 中文", ""}, "中文", "中文", ""},
      {"multibyte text", {"naïve café ☕ 😀x", "ß😀"}, "😀", "😀", "😀"},
      {"full-width punctuation", {"ab，cd。ef", "cd"}, "cd", "cd", "cd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    insert({c.row});
    const auto kept = expectSameAnswers(c.keyword);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].a, c.a);
    EXPECT_EQ(kept[0].b, c.b);
  }
  insert({{"hello world", "nothing"}});
  EXPECT_TRUE(expectSameAnswers("absent").empty());
}

TEST_F(SearchHighlightTest, StopsAfterThePartTheStoresKeep) {
  insert({{"a a a a", "x"}});
  const std::string query = queryOf("a");
  EXPECT_EQ(answers(ours_, query, "[%", "%]", false), (std::vector<Answer>{{1, "[%a%]", "x"}}));
  EXPECT_EQ(answers(module_, query, "[%", "%]", false), (std::vector<Answer>{{1, "[%a%] [%a%] [%a%] [%a%]", "x"}}));
}

// A NUL byte in a column ends only the piece of input it stands in (the text before a hit, a hit, the text
// after the last hit), as the module appends its pieces: the marks and every later piece are still there.
TEST_F(SearchHighlightTest, ANulByteDropsOnlyTheRestOfItsPiece) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    Row row;
    const char* keyword;
    std::string marked;  // column a with the markers "<" and ">"
    const char* a;       // what the stores keep of each column
    const char* b;
  };
  const std::vector<Case> cases = {
      {"before the hit", {"x\0 hello world"s, ""}, "hello", "x<hello> world", "hello", ""},
      {"first byte of the text", {"\0hello"s, "b"}, "hello", "<hello>", "hello", ""},
      {"between hits", {"hello wo\0rld and hello again"s, ""}, "hello", "<hello> wo<hello> again", "hello", ""},
      {"inside a hit of two tokens", {"中\0文 tail"s, ""}, "中文", "<中> tail", "中", ""},
      {"after the hits", {"hello world\0 tail"s, ""}, "hello", "<hello> world", "hello", ""},
      {"before, between and after", {"a\0b hello c\0d hello e\0f"s, ""}, "hello", "a<hello> c<hello> e", "hello", ""},
      {"several in one piece", {"x\0y\0z hello"s, ""}, "hello", "x<hello>", "hello", ""},
      {"in the second column, before its hit", {"hello"s, "ab\0cd hello"s}, "hello", "<hello>", "hello", "hello"},
      {"in a column without hit", {"say hello"s, "no\0 hit"s}, "hello", "say <hello>", "hello", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    insert({c.row});
    const auto kept = expectSameAnswers(c.keyword);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].a, c.a);
    EXPECT_EQ(kept[0].b, c.b);
    const auto marked = answers(ours_, queryOf(c.keyword), "<", ">", false);
    ASSERT_EQ(marked.size(), 1u);
    EXPECT_EQ(marked[0].a, c.marked);
  }
}

// Texts made of pieces that stress the marking: words, CJK characters that tokenize alone, emoji, blanks,
// the markers' own characters, and phrases whose tokens stand apart. A second sweep adds NUL bytes, alone
// and beside words and markers' characters.
TEST_F(SearchHighlightTest, AgreesWithTheModuleOnMixedTexts) {
  using namespace std::string_literals;
  const std::vector<std::string> pieces = {"a", "b", "ab", "中", "文", "😀",  " ",    "  ",    "%",
                                           "[", "]", "[%", "%]", "，", "x1", "\xff", "中%文", "a[%中"};
  std::vector<std::string> withNul = pieces;
  withNul.insert(withNul.end(), {"\0"s, "\0\0"s, "a\0"s, "\0中"s, "[\0%"s, "%\0]"s, "[%\0"s});
  struct Sweep {
    const char* name;
    const std::vector<std::string>& pieces;
    unsigned seed;
    size_t leastMatchedWithNul;  // so that the NUL bytes are seen to take part
  };
  for (const Sweep& sweep : {Sweep{"plain texts", pieces, 39, 0}, Sweep{"texts with NUL bytes", withNul, 45, 1000}}) {
    SCOPED_TRACE(sweep.name);
    std::mt19937 random(sweep.seed);
    auto text = [&] {
      std::string out;
      const int n = static_cast<int>(random() % 12);
      for (int i = 0; i < n; ++i) out += sweep.pieces[random() % sweep.pieces.size()];
      return out;
    };
    std::vector<Row> rows(600);
    for (auto& row : rows) row = {text(), text()};
    insert(rows);
    size_t matched = 0;
    size_t matchedWithNul = 0;
    for (const char* keyword : {"a", "b", "ab", "中", "中文", "文 a", "a b", "x", "x1", "😀", "中文 文", "a中"}) {
      for (const Answer& answer : expectSameAnswers(keyword)) {
        ++matched;
        const Row& row = rows.at(static_cast<size_t>(answer.rowid - 1));
        if ((row.a + row.b).find('\0') != std::string::npos) ++matchedWithNul;
      }
    }
    EXPECT_GT(matched, 1000u);  // the texts do match
    EXPECT_GE(matchedWithNul, sweep.leastMatchedWithNul);
  }
}

}  // namespace
}  // namespace wevra
