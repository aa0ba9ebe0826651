// A cold launch against the in-process IM server, from init to the data-init event, of 50 conversations
// with 200 messages each (the init chain lists the conversations, the mixed chain brings the messages 50 a
// page), against a bare SQLCipher
// insert of the same rows into the same message table, one transaction per page of 50, in the same run.
// Prints both rates in messages a second and their ratio. WEVRA_BENCH_CONVERSATIONS and
// WEVRA_BENCH_MESSAGES set the sizes.
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "im_api.pb.h"
#include "imbiz.pb.h"
#include "sdk/core/core_context.h"
#include "sdk/db/db_utils.h"
#include "sdk/db/msg_helper.h"
#include "sdk/storage/operate_manager.h"
#include "tools/server/im_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int64_t kUser = 5005;
constexpr int64_t kPeer = 6006;
constexpr int kPageSize = 50;

int sizeFrom(const char* name, int fallback) {
  const char* env = std::getenv(name);
  return env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : fallback;
}

std::string tempDir(const char* prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

std::string convIdOf(int i) { return "0:1:5005:" + std::to_string(7000 + i); }

// The data-init event of the instance under test.
std::mutex gMutex;
std::condition_variable gCv;
bool gDataInit = false;
bool gDataInitOk = false;

void hostCallback(uint64_t size, void* data) {
  auto* bytes = static_cast<uint8_t*>(data);
  ImBiz::ImSDKNotify notify;
  const bool parsed = notify.ParseFromArray(bytes, static_cast<int>(size));
  delete[] bytes;
  if (!parsed || !notify.has_eventdata() || notify.eventdata().type() != ImBiz::onDataInit) return;
  std::lock_guard lock(gMutex);
  gDataInit = true;
  gDataInitOk = notify.eventdata().resp().datainitresp().issuccess();
  gCv.notify_all();
}

// Seconds from init to the data-init event; the server holds `conversations` x `messages` messages.
double coldLaunch(int conversations, int messages, int64_t* stored) {
  wevra::tools::ImServer server;
  auto port = server.start({});
  if (!port.ok()) std::abort();
  wevra::tools::ImStore& store = server.store();
  store.addUser(kUser, "tok");
  // The init chain lists the conversations only; every message comes through the mixed chain, 50 a page.
  wevra::tools::ImStore::SyncSettings sync = store.syncSettings();
  sync.init_messages_per_conversation = 0;
  sync.init_sets_version = false;
  store.setSyncSettings(sync);
  for (int i = 0; i < conversations; ++i) {
    wevra::tools::ConversationSpec conversation;
    conversation.id = convIdOf(i);
    conversation.short_id = 7000 + i;
    conversation.members = {kUser, kPeer};
    store.addConversation(conversation);
    for (int m = 0; m < messages; ++m) {
      im_proto::MessageBody seed;
      seed.set_conversation_id(conversation.id);
      seed.set_sender(kPeer);
      seed.set_message_type(7);
      seed.set_content("{\"text\":\"message " + std::to_string(m) + " of the benchmark\"}");
      (void)store.addMessage(seed, {}, nullptr);
    }
  }

  const std::string dir = tempDir("wevra-sync-bench");
  ImBiz::ImOption record;
  record.set_userid(std::to_string(kUser));
  record.set_localpath(dir);
  record.set_token("tok");
  record.set_usetoken(true);
  record.set_apiurl("http://127.0.0.1:" + std::to_string(port.value()) + "/api");
  record.set_quorlaneurl("ws://127.0.0.1:" + std::to_string(port.value()) + "/ws");
  auto ctx = std::make_shared<wevra::CoreCtx>(wevra::ImOption(record));
  const auto start = Clock::now();
  if (!ctx->initWith(wevra::ImOption(record), &hostCallback)) std::abort();
  {
    std::unique_lock lock(gMutex);
    gCv.wait(lock, [] { return gDataInit; });
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!gDataInitOk) std::fprintf(stderr, "the data-init event reported a failure\n");
  *stored = 0;
  if (auto op = ctx->resolve<wevra::OperateManager>(wevra::ServiceIdentity::kOperateManager)) {
    for (int i = 0; i < conversations; ++i) *stored += op->getLocalMsgCounts(convIdOf(i));
  }
  ctx->release();
  ctx.reset();
  server.stop();
  fs::remove_all(dir);
  return seconds;
}

// Seconds to insert the same number of rows into the library's message table, one transaction a page.
double bareInsert(int total) {
  const std::string dir = tempDir("wevra-sync-bench-bare");
  sqlite3* db = nullptr;
  // Opened as the library opens its message store: keyed, with the tokenizer its search tables need.
  const std::string key = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  if (wevra::db_utils::open_db(dir + "/bare.db", key, &db, true) != 0) std::abort();
  wevra::db_utils::enable_wal(db);
  {
    wevra::MsgDbHelper schema(nullptr);
    if (schema.init(db) != 0) std::abort();
    schema.finalizeStatements();
  }
  sqlite3_stmt* insert = nullptr;
  const char* sql =
      "REPLACE INTO message_meta(msg_uuid, msg_server_id, conversation_id, conversation_short_id, "
      "conversation_type, type, index_in_conversation, index_in_conversation_v2, order_index, status, net_status, "
      "version, deleted, create_time, sender, sec_sender, content, ext, ref_info, property, at_users, local_info, "
      "read_status, recalled, ref_msg_server_id, version_v2) VALUES(?, ?, ?, ?, 1, 7, ?, ?, ?, 0, 0, 1, 0, ?, "
      "'6006', '', ?, '{}', '', '', '', '', 0, 0, 0, 1)";
  if (sqlite3_prepare_v2(db, sql, -1, &insert, nullptr) != SQLITE_OK) std::abort();
  const auto start = Clock::now();
  for (int row = 0; row < total;) {
    sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
    for (int n = 0; n < kPageSize && row < total; ++n, ++row) {
      const std::string uuid = "00000000-0000-4000-8000-" + std::to_string(100000000000LL + row);
      const std::string content = "{\"text\":\"message " + std::to_string(row) + " of the benchmark\"}";
      sqlite3_bind_text(insert, 1, uuid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, 2, 7000000000000000000LL + row);
      sqlite3_bind_text(insert, 3, convIdOf(row % 50).c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, 4, 7000 + row % 50);
      sqlite3_bind_int64(insert, 5, (row + 1) * 10000LL);
      sqlite3_bind_int64(insert, 6, row + 1);
      sqlite3_bind_int64(insert, 7, (row + 1) * 10000LL);
      sqlite3_bind_int64(insert, 8, 1700000000000LL + row);
      sqlite3_bind_text(insert, 9, content.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_finalize(insert);
  sqlite3_close(db);
  fs::remove_all(dir);
  return seconds;
}

}  // namespace

int main() {
  const int conversations = sizeFrom("WEVRA_BENCH_CONVERSATIONS", 50);
  const int messages = sizeFrom("WEVRA_BENCH_MESSAGES", 200);
  const int total = conversations * messages;
  int64_t stored = 0;
  const double launch = coldLaunch(conversations, messages, &stored);
  const double bare = bareInsert(total);
  const double launchRate = total / launch;
  const double bareRate = total / bare;
  std::printf("cold launch: %d conversations x %d messages, %lld stored, %.3f s, %.0f messages/s\n", conversations,
              messages, static_cast<long long>(stored), launch, launchRate);
  std::printf("bare insert: %d rows, one transaction per %d, %.3f s, %.0f rows/s\n", total, kPageSize, bare, bareRate);
  std::printf("ratio (cold launch / bare insert): %.3f\n", launchRate / bareRate);
  return stored == total ? 0 : 1;
}
