// A message search in one conversation whose only message matches once, against the same search in a
// conversation whose message of the same size matches 100,000 times ("a a a ..."). Prints the ratio of the
// two: about 1 (or below) when a highlight costs time linear in the text whatever the number of hits; the
// one hit is the text's last word, so that side tokenizes its text whole. For reference,
// the same two texts highlighted by the full-text module's own highlight (the same tokenizer on a bare
// connection), whose ratio grows with the number of hits.
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "sdk/db/db_utils.h"
#include "sdk/db/msg_helper.h"
#include "sdk/model/message.h"
#include "tests/support/simple_tokenizer_only.h"

namespace {

namespace fs = std::filesystem;
using wevra::db_utils;

constexpr int kWords = 100000;
constexpr int kRuns = 5;

// kWords two-byte words of the same size: every one "a", or only the last.
std::string manyHits() {
  std::string text;
  for (int i = 0; i < kWords; ++i) text += "a ";
  return text;
}
std::string oneHit() {
  std::string text;
  for (int i = 1; i < kWords; ++i) text += "b ";
  return text + "a ";
}

double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The fastest of a few runs, so that one slow run on a shared machine does not set the figure.
double bestOf(const std::function<void()>& run) {
  double best = std::numeric_limits<double>::max();
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    run();
    best = std::min(best, seconds(start));
  }
  return best;
}

std::shared_ptr<wevra::MessageObj> message(const std::string& id, const std::string& conversation,
                                           const std::string& text) {
  auto m = std::make_shared<wevra::MessageObj>();
  m->setClientId(id);
  m->conversationId = conversation;
  m->type = 7;
  m->serverId = 1000 + static_cast<int64_t>(id.size());
  m->indexInConversation = 1;
  m->createdAt = 1700000000000LL;
  m->sender = "1001";
  m->content = nlohmann::json{{"text", text}}.dump();
  return m;
}

// Seconds of the module's own highlight of each text, on a connection that has the store's tokenizer and
// nothing else of the extension.
struct ModuleSeconds {
  double one = 0;
  double many = 0;
};
ModuleSeconds moduleHighlight(sqlite3* withExtension) {
  sqlite3* db = nullptr;
  ModuleSeconds out;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK || !wevra::test::copySimpleTokenizer(withExtension, db) ||
      sqlite3_exec(db, "CREATE VIRTUAL TABLE docs USING fts5(text, tokenize = 'simple')", nullptr, nullptr, nullptr) !=
          SQLITE_OK) {
    std::abort();
  }
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO docs(rowid, text) VALUES(?1, ?2)", -1, &insert, nullptr);
  const std::string texts[] = {oneHit(), manyHits()};
  for (int i = 0; i < 2; ++i) {
    sqlite3_bind_int64(insert, 1, i + 1);
    sqlite3_bind_text(insert, 2, texts[i].data(), static_cast<int>(texts[i].size()), SQLITE_STATIC);
    sqlite3_step(insert);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_stmt* highlight = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT highlight(docs, 0, '[%', '%]') FROM docs WHERE docs.rowid = ?1 AND docs.text MATCH "
                     "'\"a\"*'",
                     -1, &highlight, nullptr);
  auto run = [&](int64_t rowid) {
    return bestOf([&] {
      sqlite3_bind_int64(highlight, 1, rowid);
      while (sqlite3_step(highlight) == SQLITE_ROW) {
        (void)db_utils::real_search_highlight(db_utils::convert_string(sqlite3_column_text(highlight, 0)));
      }
      sqlite3_reset(highlight);
    });
  };
  out.one = run(1);
  out.many = run(2);
  sqlite3_finalize(highlight);
  sqlite3_close(db);
  return out;
}

}  // namespace

int main() {
  std::string tmpl = (fs::temp_directory_path() / "wevra-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) {
    return 1;
  }
  const std::string dir = tmpl;
  sqlite3* db = nullptr;
  if (db_utils::open_db((fs::path(dir) / "msg_db").string(), "bench-key", &db, true) != 0) {
    return 1;
  }
  auto helper = std::make_unique<wevra::MsgDbHelper>(nullptr);
  helper->init(db);
  if (!helper->saveMessage(message("one-hit", "0:1:one", oneHit())) ||
      !helper->saveMessage(message("many-hits", "0:1:many", manyHits()))) {
    std::fprintf(stderr, "search_bench: saving the messages failed\n");
    return 1;
  }
  auto search = [&](const char* conversation) {
    size_t found = 0;
    const double best = bestOf([&] {
      auto hits = helper->searchMsgInConv("a", conversation, std::numeric_limits<int64_t>::max(), 20);
      found = hits.ok() && hits.value().size() == 1 && hits.value()[0]->highlight == "a" ? 1 : 0;
    });
    if (found != 1) {
      std::fprintf(stderr, "search_bench: the search in %s did not find its message\n", conversation);
      std::exit(1);
    }
    return best;
  };
  const double one = search("0:1:one");
  const double many = search("0:1:many");
  const ModuleSeconds module = moduleHighlight(db);
  std::printf("searchMsgInConv, texts of %d words: 1 hit %.2f ms, %d hits %.2f ms\n", kWords, one * 1e3, kWords,
              many * 1e3);
  std::printf("searchMsgInConv with %d hits / with 1 hit: %.2f\n", kWords, many / one);
  std::printf("module's highlight alone: 1 hit %.2f ms, %d hits %.2f ms, ratio %.2f\n", module.one * 1e3, kWords,
              module.many * 1e3, module.many / module.one);
  // Closed here, not at exit: the cipher provider is gone by the time static objects are destroyed.
  helper->finalizeStatements();
  helper.reset();
  sqlite3_close_v2(db);
  fs::remove_all(dir);
  return 0;
}
