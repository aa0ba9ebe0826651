// Work on one conversation's history that must grow with what is asked, not with what is already stored,
// each measured at N and at 10·N in the same run, over a user's real stores, through the resource manager
// as the storage facade drives it:
// - hidden: N messages of a kind the host does not show (command messages) stored into one conversation,
//   each saved and then folded into the conversation's last and hint message, as the facade stores each
//   pushed or pulled message;
// - recalls: every message of a conversation of N recalled, oldest first, each quoted by the next one, so
//   each recall also marks one quoting message.
// A step that costs the same at any size prints a ratio of about 10 (10·N steps against N); a step that
// walks the stored history prints up to 100 (the search for a last message reads at most 2,000 messages,
// so for hidden messages the growth stops there). Visible text messages stored the same way give the
// per-message baseline the hidden figures are set against: about 1 when a hidden message costs what a visible
// one does. WEVRA_BENCH_HISTORY sets N (default 1000); WEVRA_BENCH_AB the
// A/B values, which choose the message cache ("memory_opt_msg_cache": "lru" or "no"; the normal cache
// without).
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "imbiz.pb.h"
#include "sdk/core/core_context.h"
#include "sdk/core/imoption.h"
#include "sdk/db/database.h"
#include "sdk/db/db_hooks.h"
#include "sdk/db/db_utils.h"
#include "sdk/model/conversation.h"
#include "sdk/model/message.h"
#include "sdk/storage/resource_manager.h"
#include "sdk/storage/storage_hooks.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kConv = "0:1:5005:6006";
constexpr int32_t kTextType = 7;
constexpr int32_t kCommandType = 50001;

int historySize() {
  const char* env = std::getenv("WEVRA_BENCH_HISTORY");
  return env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 1000;
}

std::string abValues() {
  const char* env = std::getenv("WEVRA_BENCH_AB");
  return env != nullptr ? env : "";
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The member service's tables, which the conversation store creates beside its own.
class MemberTables : public wevra::IWithContext, public wevra::IDbMemberTables {
 public:
  MemberTables() : IWithContext(nullptr) {}
  int initDB(sqlite3* db) override {
    std::string err;
    return wevra::db_utils::execute_sql(
        db, "CREATE TABLE IF NOT EXISTS PARTICIPANT(conversation_id TEXT, user_id BIGINT, deleted INTEGER DEFAULT 0)",
        err);
  }
  bool upgradeDB(int, int) override { return true; }
  void downgradeDB(int, int) override {}
};

// Lets the A/B values choose any message cache.
class RefInfoDone : public wevra::IWithContext, public wevra::IStorageRefInfoState {
 public:
  RefInfoDone() : IWithContext(nullptr) {}
  bool isCompleted() override { return true; }
};

// One user's stores in a directory of their own, with the resource manager over them.
class History {
 public:
  History() {
    std::string tmpl = (fs::temp_directory_path() / "wevra-history-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    static int counter = 0;
    const std::string user = std::to_string(getpid()) + std::to_string(5000 + counter++);
    ImBiz::ImOption record;
    record.set_localpath(dir_);
    record.set_userid(user);
    record.set_versioncode("1.0.0");
    record.set_abvalues(abValues());
    ctx_ = std::make_shared<wevra::CoreCtx>(wevra::ImOption(record));
    ctx_->managed(wevra::ServiceIdentity::kGroupMemberManager, std::make_shared<MemberTables>());
    ctx_->managed(wevra::ServiceIdentity::kRefInfoUpgradeManager, std::make_shared<RefInfoDone>());
    db_ = std::make_shared<wevra::DatabaseManager>(ctx_.get());
    if (!db_->init(dir_, user)) std::abort();
    rm_ = std::make_shared<wevra::ResourceManager>(ctx_.get(), db_);
    rm_->init();
    auto conversation = std::make_shared<wevra::Conversation>();
    conversation->id = kConv;
    conversation->type = 1;
    conversation->shortId = 6006;
    rm_->saveConversation(conversation, true);
  }
  ~History() {
    rm_.reset();
    db_.reset();
    ctx_->release();
    ctx_.reset();
    fs::remove_all(dir_);
  }
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  static std::shared_ptr<wevra::MessageObj> message(int i, int32_t type) {
    auto m = std::make_shared<wevra::MessageObj>();
    m->conversationId = kConv;
    m->setClientId("m" + std::to_string(i));
    m->indexInConversation = (i + 1) * 10000LL;
    m->orderInConversation = i + 1;
    m->createdAt = 1700000000000LL + i;
    m->type = type;
    m->sender = "6006";
    m->content = type == kTextType ? "{\"text\":\"message " + std::to_string(i) + "\"}"
                                   : "{\"command\":" + std::to_string(i) + "}";
    m->version = 1;
    m->serverId = 7000000000000LL + i;
    m->ext["s:server_message_id"] = std::to_string(m->serverId.value());
    if (i > 0) {
      m->referenceInfo.refMessageId = 7000000000000LL + i - 1;
    }
    return m;
  }

  // What the storage facade does with each message it stores.
  void store(const std::shared_ptr<wevra::MessageObj>& m) {
    auto copy = std::make_shared<wevra::MessageObj>(*m);
    rm_->saveMessage(copy);
    (void)rm_->updateMsgInfoWithSaveMsg(kConv, copy);
  }

  void recall(int i) {
    wevra::MessageList changed;
    rm_->markMessageRecalled(kConv, "m" + std::to_string(i), 7000000000000LL + i, 1700000000 + i, changed);
    if (i + 1 < stored_ && changed.size() != 2) {
      std::fprintf(stderr, "recall of m%d changed %zu messages\n", i, changed.size());
      std::abort();
    }
  }

  int stored_ = 0;

 private:
  std::string dir_;
  std::shared_ptr<wevra::CoreCtx> ctx_;
  std::shared_ptr<wevra::DatabaseManager> db_;
  std::shared_ptr<wevra::ResourceManager> rm_;
};

// Seconds to store n messages of the type into a fresh conversation.
double storeSeconds(int n, int32_t type) {
  History history;
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    history.store(History::message(i, type));
  }
  return secondsSince(start);
}

// Seconds to recall each of n stored messages (the storing not counted).
double recallSeconds(int n) {
  History history;
  for (int i = 0; i < n; ++i) {
    history.store(History::message(i, kTextType));
  }
  history.stored_ = n;
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) {
    history.recall(i);
  }
  return secondsSince(start);
}

}  // namespace

int main() {
  const int n = historySize();
  std::printf("message cache A/B values: '%s'\n", abValues().c_str());
  const double visible = storeSeconds(n, kTextType);
  const double hidden = storeSeconds(n, kCommandType);
  const double hidden10 = storeSeconds(10 * n, kCommandType);
  std::printf("visible stored: %d in %.3f s\n", n, visible);
  std::printf("hidden stored: %d in %.3f s, %d in %.3f s\n", n, hidden, 10 * n, hidden10);
  std::printf("ratio (hidden %d / hidden %d): %.2f\n", 10 * n, n, hidden10 / hidden);
  std::printf("ratio (hidden %d / visible %d): %.2f\n", n, n, hidden / visible);
  // Per message: a hidden one stored into a long history against a visible one stored into a short one.
  std::printf("ratio (per hidden message of %d / per visible message of %d): %.2f\n", 10 * n, n,
              hidden10 / (10.0 * visible));
  const double recalls = recallSeconds(n);
  const double recalls10 = recallSeconds(10 * n);
  std::printf("recalls: %d in %.3f s, %d in %.3f s\n", n, recalls, 10 * n, recalls10);
  std::printf("ratio (recalls %d / recalls %d): %.2f\n", 10 * n, n, recalls10 / recalls);
  return 0;
}
