// The message store against the bare engine: saving messages one transaction each through saveMessage
// and through the same statements prepared by hand, then a full-text search over them both ways. Prints
// the store/bare ratio of each. WEVRA_BENCH_MESSAGES sets the number of messages (default 100000). Also
// escapes values of 1 MB and 2 MB of single quotes and prints the ratio of the two: 2 when escaping is
// linear, 4 when it takes time in the square of the length.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sdk/db/db_utils.h"
#include "sdk/db/msg_helper.h"
#include "sdk/model/message.h"

namespace {

namespace fs = std::filesystem;
using wevra::db_utils;

// Must stay the same word that textOf appends as a literal. If the two differ, both searches match
// nothing.
constexpr const char* kKeyword = "budget";
// Conversations that hold the keyword are those where i % 500 is a multiple of 50: 0, 50, up to
// 450. So the search, grouped by conversation, returns 10 rows however many messages there are,
// once at least 451 are stored.
constexpr int kConversations = 500;

int messageCount() {
  const char* env = std::getenv("WEVRA_BENCH_MESSAGES");
  // atoi gives 0 for text that is not a number, so an unset, malformed, zero or negative value
  // falls back to the default.
  return env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 100000;
}

// One in fifty messages holds the keyword; the rest mix Latin and CJK words.
std::string textOf(int i) {
  static const char* kWords[] = {"meeting", "lunch", "report", "明天", "开会", "项目", "deploy", "review"};
  // For i = 50 the words are kWords[2] and kWords[6], and with the keyword the text is "report
  // deploy 50 budget". Word pairs repeat every 64 messages, so the trailing number keeps each text
  // distinct.
  std::string text = std::string(kWords[i % 8]) + " " + kWords[(i / 8) % 8] + " " + std::to_string(i);
  if (i % 50 == 0) {
    text += " budget";
  }
  return text;
}

std::shared_ptr<wevra::MessageObj> makeMessage(int i) {
  auto m = std::make_shared<wevra::MessageObj>();
  m->setClientId("client-" + std::to_string(i));
  m->conversationId = "0:1:" + std::to_string(i % kConversations);
  // The hand-written search filters on type 7 or 150, so messages of another type would drop out
  // of its result.
  m->type = 7;
  m->serverId = 1000000 + i;
  m->indexInConversation = i;
  m->indexInConversationV2 = i;
  m->orderInConversation = i;
  // Rises by one with each message. The bare side also writes it as search_text.id, whose maximum
  // per conversation orders the search result.
  m->createdAt = 1700000000000LL + i;
  m->sender = "1001";
  m->content = nlohmann::json{{"text", textOf(i)}}.dump();
  return m;
}

std::vector<std::shared_ptr<wevra::MessageObj>> makeMessages() {
  std::vector<std::shared_ptr<wevra::MessageObj>> messages;
  const int n = messageCount();
  messages.reserve(n);
  for (int i = 0; i < n; ++i) {
    messages.push_back(makeMessage(i));
  }
  return messages;
}

struct TempDb {
  TempDb() {
    std::string tmpl = (fs::temp_directory_path() / "wevra-bench-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the writable buffer of tmpl, and
    // dir is taken from tmpl only afterwards.
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::abort();
    }
    dir = tmpl;
    if (db_utils::open_db((fs::path(dir) / "msg_db").string(), "bench-key", &db, true) != 0) {
      std::abort();
    }
  }
  ~TempDb() {
    // The handle is closed before its directory is removed. A helper still using this handle has
    // to be destroyed first.
    sqlite3_close_v2(db);
    fs::remove_all(dir);
  }
  std::string dir;
  sqlite3* db = nullptr;
};

// Both sides keep their database for the search that follows.
struct Side {
  std::unique_ptr<TempDb> temp;
  // Declared after temp, so it is destroyed before it: the helper works on the handle that temp
  // closes.
  std::unique_ptr<wevra::MsgDbHelper> helper;
  // Zero means the benchmark did not run, and main then prints no ratio for it.
  double saveSeconds = 0;
  double searchSeconds = 0;
};
Side store;
Side bare;

double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_SaveMessageStore(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    // The old helper goes before its database is replaced. In the other order it would briefly
    // refer to a closed handle.
    store.helper.reset();
    store.temp = std::make_unique<TempDb>();
    store.helper = std::make_unique<wevra::MsgDbHelper>(nullptr);
    store.helper->init(store.temp->db);
    // Built while the clock is paused, so creating the messages and their JSON content counts for
    // neither side.
    const auto messages = makeMessages();
    const int n = static_cast<int>(messages.size());
    state.ResumeTiming();
    // A clock of its own beside the framework's, because main needs the plain seconds of both
    // sides to form the ratio.
    const auto start = std::chrono::steady_clock::now();
    for (const auto& m : messages) {
      benchmark::DoNotOptimize(store.helper->saveMessage(m));
    }
    store.saveSeconds = seconds(start);
    state.SetItemsProcessed(n);
  }
}

// The same rows written by hand: one prepared meta statement and one search-text statement, one
// transaction per message, JSON texts built as the store builds them.
void BM_SaveMessageBare(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    bare.helper.reset();
    bare.temp = std::make_unique<TempDb>();
    bare.helper = std::make_unique<wevra::MsgDbHelper>(nullptr);
    bare.helper->init(bare.temp->db);  // the same schema, indexes and triggers
    sqlite3* db = bare.temp->db;
    sqlite3_stmt* meta = nullptr;
    sqlite3_stmt* text = nullptr;
    // Twelve values are bound and the rest are constants. The constant deleted = 0 matters later,
    // since the search only takes rows with that value.
    sqlite3_prepare_v2(db,
                       "REPLACE INTO message_meta(msg_uuid, msg_server_id, conversation_id, conversation_short_id, "
                       "conversation_type, type, index_in_conversation, index_in_conversation_v2, order_index, status, "
                       "net_status, version, deleted, create_time, sender, sec_sender, content, ext, ref_info, "
                       "property, at_users, local_info, read_status, recalled, ref_msg_server_id, version_v2) "
                       "VALUES(?, ?, ?, 0, 0, ?, ?, ?, ?, 4, 0, 0, 0, ?, ?, '', ?, ?, ?, '{}', '[]', '{}', 0, 0, 0, 0)",
                       -1, &meta, nullptr);
    // The upsert updates a row in place and keeps its rowid, which the search uses to join
    // search_text to search_text_index. A REPLACE would delete the row and insert a new one.
    sqlite3_prepare_v2(db,
                       "INSERT INTO search_text (id, uuid, text) VALUES (?, ?, ?) ON CONFLICT(uuid) DO UPDATE SET "
                       "id = excluded.id, text = excluded.text",
                       -1, &text, nullptr);
    const auto messages = makeMessages();
    const int n = static_cast<int>(messages.size());
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    for (const auto& m : messages) {
      const std::string id = m->clientId();
      // Serializing and parsing happen inside the clock, so the baseline pays for JSON work as
      // well as for SQL.
      const std::string ext = m->serializeExtToStr();
      const std::string ref = m->serializeRefToStr();
      const std::string body = nlohmann::json::parse(m->content).at("text").get<std::string>();
      // Groups both inserts into one commit. Without it each statement would commit on its own,
      // making two transactions per message.
      sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
      sqlite3_bind_text(meta, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(meta, 2, m->serverId);
      sqlite3_bind_text(meta, 3, m->conversationId.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(meta, 4, m->type);
      sqlite3_bind_int64(meta, 5, m->indexInConversation);
      sqlite3_bind_int64(meta, 6, m->indexInConversationV2);
      sqlite3_bind_int64(meta, 7, m->orderInConversation);
      sqlite3_bind_int64(meta, 8, m->createdAt);
      sqlite3_bind_text(meta, 9, m->sender.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(meta, 10, m->content.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(meta, 11, ext.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(meta, 12, ref.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(meta);
      // A stepped statement has to be reset before it accepts new bindings. Reset keeps the old
      // values, which is harmless here because all twelve are bound again for each message.
      sqlite3_reset(meta);
      sqlite3_bind_int64(text, 1, m->createdAt);
      sqlite3_bind_text(text, 2, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(text, 3, body.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(text);
      sqlite3_reset(text);
      sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    }
    bare.saveSeconds = seconds(start);
    // Finalized after the time is taken, while the handle is still open. The database itself stays
    // open for BM_SearchMessageBare.
    sqlite3_finalize(meta);
    sqlite3_finalize(text);
    state.SetItemsProcessed(n);
  }
}

void BM_SearchMessageStore(benchmark::State& state) {
  // The search reads what the save benchmark left behind, so a filter that selects only the search
  // ends up here.
  if (!store.helper) {
    state.SkipWithError("run BM_SaveMessageStore first");
    return;
  }
  size_t hits = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto found = store.helper->searchMsg(kKeyword);
    // Keeps the count of the last iteration only; a failed search counts as 0.
    hits = found.ok() ? found.value().size() : 0;
  }
  store.searchSeconds = seconds(start) / static_cast<double>(state.iterations());
  state.counters["hits"] = static_cast<double>(hits);
}

// The store's grouped search statement and one highlight per hit, prepared and stepped by hand.
void BM_SearchMessageBare(benchmark::State& state) {
  if (!bare.temp) {
    state.SkipWithError("run BM_SaveMessageBare first");
    return;
  }
  sqlite3* db = bare.temp->db;
  // With MAX as the only min or max aggregate, SQLite takes the plain columns from the row holding
  // the maximum. Content and rowid therefore belong to the newest hit of each conversation. In the
  // LIKE pattern the underscore stands for any single character.
  const std::string sql =
      "select msg_uuid, msg_server_id, conversation_id, conversation_short_id, type, sender, MAX(search_text.id) as "
      "latestMsgTime, message_meta.content, search_text.id, message_meta.ext, index_in_conversation, count(*) as cnt, "
      "search_text_index.rowid from message_meta inner join search_text on search_text.uuid=message_meta.msg_uuid "
      "inner join search_text_index on search_text.rowid=search_text_index.rowid where message_meta.deleted=0 AND "
      "(type='7' OR type='150') AND message_meta.ext NOT LIKE '%is_recalled\":_true%' AND search_text_index.text "
      "match simple_query(?) GROUP BY conversation_id ORDER BY latestMsgTime DESC";
  sqlite3_stmt* main = nullptr;
  sqlite3_stmt* highlight = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &main, nullptr);
  // The rowid limits the query to one hit, while the match is repeated because highlight marks the
  // phrases of the query it runs in.
  sqlite3_prepare_v2(db,
                     "select highlight(search_text_index, 0, '[%', '%]') from search_text_index where "
                     "search_text_index.rowid = ? AND search_text_index.text match simple_query(?)",
                     -1, &highlight, nullptr);
  size_t hits = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    // Restarted each iteration so that the counter reports the rows of one search, not the sum of
    // five.
    hits = 0;
    // The keyword is a literal that outlives the statement, so SQLite need not copy it.
    sqlite3_bind_text(main, 1, kKeyword, -1, SQLITE_STATIC);
    while (sqlite3_step(main) == SQLITE_ROW) {
      ++hits;
      benchmark::DoNotOptimize(sqlite3_column_text(main, 7));
      // Column 12 is search_text_index.rowid, counted from 0 in the select list above. Changing
      // that list means changing this index and the 7 for content.
      sqlite3_bind_int64(highlight, 1, sqlite3_column_int64(main, 12));
      sqlite3_bind_text(highlight, 2, kKeyword, -1, SQLITE_STATIC);
      while (sqlite3_step(highlight) == SQLITE_ROW) {
        benchmark::DoNotOptimize(sqlite3_column_text(highlight, 0));
      }
      // Needed before the next hit can bind its own rowid.
      sqlite3_reset(highlight);
    }
    sqlite3_reset(main);
  }
  bare.searchSeconds = seconds(start) / static_cast<double>(state.iterations());
  state.counters["hits"] = static_cast<double>(hits);
  sqlite3_finalize(main);
  sqlite3_finalize(highlight);
}

constexpr int64_t kEscapeQuotes = 2 * 1024 * 1024;
// Seconds per escape of a value of that many single quotes.
std::map<int64_t, double> escapeSeconds;

void BM_SqlEscapeQuotes(benchmark::State& state) {
  const std::string quotes(static_cast<size_t>(state.range(0)), '\'');
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    benchmark::DoNotOptimize(db_utils::sql_escape(quotes));
  }
  escapeSeconds[state.range(0)] = seconds(start) / static_cast<double>(state.iterations());
}

// One iteration, since each builds a fresh database and overwrites saveSeconds. The save
// benchmarks are registered ahead of the searches because those need the stored rows.
BENCHMARK(BM_SaveMessageStore)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SaveMessageBare)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchMessageStore)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchMessageBare)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SqlEscapeQuotes)
    ->Arg(kEscapeQuotes / 2)
    ->Arg(kEscapeQuotes)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Initialize has already removed the flags it knows, so whatever is left is an error and nothing
  // runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (store.saveSeconds > 0 && bare.saveSeconds > 0) {
    // For example, 3.0 s through the store against 2.0 s bare prints 1.50.
    std::printf("saveMessage / bare SQL: %.2f\n", store.saveSeconds / bare.saveSeconds);
  }
  if (store.searchSeconds > 0 && bare.searchSeconds > 0) {
    std::printf("searchMsg / bare SQL: %.2f\n", store.searchSeconds / bare.searchSeconds);
  }
  if (escapeSeconds[kEscapeQuotes / 2] > 0 && escapeSeconds[kEscapeQuotes] > 0) {
    std::printf("sql_escape of 2 MB of quotes / of 1 MB: %.2f\n",
                escapeSeconds[kEscapeQuotes] / escapeSeconds[kEscapeQuotes / 2]);
  }
  // Closed here, not at exit: the cipher provider is gone by the time static objects are destroyed.
  for (Side* side : {&store, &bare}) {
    // Helper first, then the database it uses, as in the save benchmarks. Both resets do nothing
    // for a side that never ran.
    side->helper.reset();
    side->temp.reset();
  }
  return 0;
}
