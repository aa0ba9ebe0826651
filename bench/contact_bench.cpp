// The store side of the combined search against the same queries run bare: the contact search (10,000
// contacts) plus the message search (100,000 messages), each through the library and as the very same
// statements prepared and stepped directly on the same stores. Both sides read the same rows through the
// same full-text indexes with the same tokenizer: every contact match with its 31 columns, three highlights
// and chat time; for messages one row per conversation, then each hit's highlight. The ratio is the cost of
// what the library adds on top (records built per hit, ext parsed, highlights cleaned, the statement
// guards and log lines). Prints the library/bare ratio. WEVRA_BENCH_CONTACTS and WEVRA_BENCH_MESSAGES set
// the sizes.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sdk/contact/contact_dao.h"
#include "sdk/contact/contact_db.h"
#include "sdk/contact/contact_fts.h"
#include "sdk/db/db_utils.h"
#include "sdk/db/msg_helper.h"
#include "sdk/model/message.h"

namespace {

namespace fs = std::filesystem;
using wevra::db_utils;

constexpr const char* kKey = "budget";
constexpr int kConversations = 500;

int sizeFrom(const char* name, int fallback) {
  const char* env = std::getenv(name);
  return env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : fallback;
}

// One in fifty names and messages holds the key.
std::string wordsOf(int i) {
  static const char* kWords[] = {"meeting", "lunch", "report", "明天", "开会", "项目", "deploy", "review"};
  std::string text = std::string(kWords[i % 8]) + " " + kWords[(i / 8) % 8] + " " + std::to_string(i);
  if (i % 50 == 0) text += " budget";
  return text;
}

struct Stores {
  std::string dir;
  std::unique_ptr<wevra::ContactDB> contactDb;
  std::unique_ptr<wevra::ContactDAO> dao;
  std::unique_ptr<wevra::ContactFTS> fts;
  sqlite3* msgDb = nullptr;
  std::unique_ptr<wevra::MsgDbHelper> messages;

  void build() {
    std::string tmpl = (fs::temp_directory_path() / "wevra-contact-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    contactDb = std::make_unique<wevra::ContactDB>(nullptr);
    if (!contactDb->init(dir, "1001")) std::abort();
    dao = std::make_unique<wevra::ContactDAO>(nullptr, contactDb->getDB());
    fts = std::make_unique<wevra::ContactFTS>(nullptr, contactDb->getDB());
    std::vector<std::shared_ptr<wevra::Contact>> contacts;
    const int contactCount = sizeFrom("WEVRA_BENCH_CONTACTS", 10000);
    for (int i = 0; i < contactCount; ++i) {
      auto c = std::make_shared<wevra::Contact>();
      c->uid = std::to_string(100000 + i);
      c->nickname = wordsOf(i);
      c->customID = "id" + std::to_string(i);
      c->followStatus = i % 3 == 0 ? 2 : 1;
      contacts.push_back(std::move(c));
    }
    if (!dao->saveContacts(contacts)) std::abort();
    for (int i = 0; i < contactCount; i += 7) fts->updateTimestamp(std::to_string(100000 + i), 1700000000 + i);

    if (db_utils::open_db((fs::path(dir) / "msg_db").string(), "bench-key", &msgDb, true) != 0) std::abort();
    messages = std::make_unique<wevra::MsgDbHelper>(nullptr);
    messages->init(msgDb);
    const int messageCount = sizeFrom("WEVRA_BENCH_MESSAGES", 100000);
    for (int i = 0; i < messageCount; ++i) {
      auto m = std::make_shared<wevra::MessageObj>();
      m->setClientId("client-" + std::to_string(i));
      m->conversationId = "0:1:" + std::to_string(i % kConversations);
      m->type = 7;
      m->serverId = 1000000 + i;
      m->indexInConversation = i;
      m->indexInConversationV2 = i;
      m->orderInConversation = i;
      m->createdAt = 1700000000000LL + i;
      m->sender = "1001";
      m->content = nlohmann::json{{"text", wordsOf(i)}}.dump();
      benchmark::DoNotOptimize(messages->saveMessage(m));
    }
  }
  void close() {
    fts.reset();
    dao.reset();
    contactDb.reset();
    messages.reset();
    sqlite3_close_v2(msgDb);
    fs::remove_all(dir);
  }
};

Stores stores;
double librarySeconds = 0;
double bareSeconds = 0;

double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_SearchLibrary(benchmark::State& state) {
  size_t hits = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto messages = stores.messages->searchMsg(kKey);
    hits = stores.fts->searchContacts(kKey, 2147483647).size() + (messages.ok() ? messages.value().size() : 0);
  }
  librarySeconds = seconds(start) / static_cast<double>(state.iterations());
  state.counters["hits"] = static_cast<double>(hits);
}

// The statements the library runs for the two searches, as text (kept in step with contact_fts.cpp and
// msg_helper.cpp).
constexpr const char* kBareContactSql =
    "SELECT CONTACT.uid, CONTACT.nickname, signature, CONTACT.customID, customVerifyInfo, weiboVerifyInfo, "
    "verificationType, hasEAccountRole, latestChatTimestamp, followStatus, closeFriendsStatus, followerStatus, "
    "blockStatus, shortID, commerceUserLevel, secUserID, contactName, mtShareable, recType, lastUpdateTimestamp, "
    "enterpriseVerifyInfo, liveSPName, liveSPAvatar, avatarStrUrls, imageSendExempt, roleTagStr, CONTACT.remarkName, "
    "originalCustomID, im_role_ids, avatar_small, avatar_thumb, "
    "highlight(CONTACT_FTS, 0, '[%', '%]'), highlight(CONTACT_FTS, 1, '[%', '%]'), "
    "highlight(CONTACT_FTS, 2, '[%', '%]'), CONTACT_TIMESTAMP.timestamp "
    "FROM CONTACT INNER JOIN CONTACT_FTS ON CONTACT.rowid = CONTACT_FTS.rowid "
    "LEFT JOIN CONTACT_TIMESTAMP ON CONTACT.uid = CONTACT_TIMESTAMP.uid "
    "WHERE CONTACT_FTS MATCH simple_query(?);";
constexpr const char* kBareMessageSql =
    "select msg_uuid, msg_server_id, conversation_id, conversation_short_id, type, sender, "
    "MAX(search_text.id) as latestMsgTime, message_meta.content, search_text.id, message_meta.ext, "
    "index_in_conversation, count(*) as cnt, search_text_index.rowid from message_meta "
    "inner join search_text on search_text.uuid=message_meta.msg_uuid "
    "inner join search_text_index on search_text.rowid=search_text_index.rowid "
    "where message_meta.deleted=0 AND (type='7' OR type='150') "
    "AND message_meta.ext NOT LIKE '%is_recalled\":_true%' "
    "AND search_text_index.text match simple_query(?) GROUP BY conversation_id ORDER BY latestMsgTime DESC;";
constexpr const char* kBareHighlightSql =
    "select highlight(search_text_index, 0, '[%', '%]') from search_text_index where search_text_index.rowid = ? "
    "AND search_text_index.text match simple_query(?)";

// Steps a statement to its end, reading every column as the library reads it (texts copied out); the number
// of rows. `row` runs once per row.
template <class Row>
size_t readAll(sqlite3_stmt* stmt, Row row) {
  size_t rows = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    ++rows;
    for (int col = 0; col < sqlite3_column_count(stmt); ++col) {
      if (sqlite3_column_type(stmt, col) == SQLITE_TEXT) {
        const auto* text = sqlite3_column_text(stmt, col);
        std::string copy(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(stmt, col)));
        benchmark::DoNotOptimize(copy);
      } else {
        benchmark::DoNotOptimize(sqlite3_column_int64(stmt, col));
      }
    }
    row(stmt);
  }
  sqlite3_reset(stmt);
  return rows;
}

// The same statements, prepared once, stepped bare: same rows, same indexes, same highlights.
void BM_SearchBare(benchmark::State& state) {
  sqlite3_stmt* contacts = nullptr;
  sqlite3_stmt* msgs = nullptr;
  sqlite3_stmt* highlight = nullptr;
  if (sqlite3_prepare_v2(stores.contactDb->getDB(), kBareContactSql, -1, &contacts, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(stores.msgDb, kBareMessageSql, -1, &msgs, nullptr) != SQLITE_OK ||
      sqlite3_prepare_v2(stores.msgDb, kBareHighlightSql, -1, &highlight, nullptr) != SQLITE_OK) {
    state.SkipWithError("a bare statement did not prepare");
    return;
  }
  size_t hits = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    sqlite3_bind_text(contacts, 1, kKey, -1, SQLITE_STATIC);
    hits = readAll(contacts, [](sqlite3_stmt*) {});
    sqlite3_bind_text(msgs, 1, kKey, -1, SQLITE_STATIC);
    hits += readAll(msgs, [&](sqlite3_stmt* row) {
      sqlite3_bind_int64(highlight, 1, sqlite3_column_int64(row, 12));
      sqlite3_bind_text(highlight, 2, kKey, -1, SQLITE_STATIC);
      readAll(highlight, [](sqlite3_stmt*) {});
    });
  }
  bareSeconds = seconds(start) / static_cast<double>(state.iterations());
  state.counters["hits"] = static_cast<double>(hits);
  sqlite3_finalize(contacts);
  sqlite3_finalize(msgs);
  sqlite3_finalize(highlight);
}

BENCHMARK(BM_SearchLibrary)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SearchBare)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  stores.build();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (librarySeconds > 0 && bareSeconds > 0) {
    std::printf("contact + message search / the same statements bare: %.2f\n", librarySeconds / bareSeconds);
  }
  // Closed here, not at exit: the cipher provider is gone by the time static objects are destroyed.
  stores.close();
  return 0;
}
