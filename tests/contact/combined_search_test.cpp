// The combined search and the search in a conversation over real stores: message hits one per
// conversation with their core info, conversation name hits ranked by their last message, friends only
// among the contacts, and one answer per call.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/hash.h"
#include "imbiz.pb.h"
#include "sdk/contact/contact_manager.h"
#include "sdk/contact/fts_manager.h"
#include "sdk/core/core_context.h"
#include "sdk/model/conversation.h"
#include "sdk/model/message.h"
#include "sdk/storage/operate_manager.h"
#include "tests/support/event_inbox.h"
#include "tests/utils/log_capture.h"

namespace wevra::test {
namespace {

// Answers by reqId.
struct Answers {
  // The callback is a plain function with no object to reach, so the state it shares with the
  // tests sits in function-local statics, built on first use.
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::condition_variable& cv() {
    static std::condition_variable c;
    return c;
  }
  // Not cleared between tests. Each call therefore needs a reqId used nowhere else in this file,
  // or wait() would return at once with an older answer.
  static std::map<int64_t, ImBiz::ImCallbackResp>& byReqId() {
    static std::map<int64_t, ImBiz::ImCallbackResp> a;
    return a;
  }
  // Stores the answer under the lock and wakes the waiting test. Notifications that carry no
  // callback data, such as events, are dropped, so they cannot be taken for an answer.
  static void callback(uint64_t size, void* data) {
    ImBiz::ImSDKNotify notify;
    const bool parsed = test::takeNotify(size, data, notify);
    if (!parsed || !notify.has_callbackdata()) return;
    std::lock_guard lock(mu());
    byReqId()[notify.callbackdata().reqid()] = notify.callbackdata().resp();
    cv().notify_all();
  }
  // Waits up to 60 seconds. On a timeout the expectation fails and the index operator adds an
  // empty response, so the test goes on and its own checks fail as well instead of hanging.
  static ImBiz::ImCallbackResp wait(int64_t reqId) {
    std::unique_lock lock(mu());
    EXPECT_TRUE(cv().wait_for(lock, std::chrono::seconds(60), [&] { return byReqId().count(reqId) != 0; }));
    return byReqId()[reqId];
  }
};

// The one time given fills both lastMsgCreateTime and sortOrder, so ranking by either field gives
// the same order.
std::shared_ptr<Conversation> conversation(const std::string& id, int32_t type, const std::string& name,
                                           int64_t lastMsgTime) {
  auto c = std::make_shared<Conversation>();
  c->id = id;
  c->shortId = 1;
  c->type = type;
  c->coreInfo.name = name;
  c->lastMsgCreateTime = lastMsgTime;
  c->sortOrder = lastMsgTime;
  return c;
}

// Every id and position is derived from i, so messages in one store need different values of it.
// With i = 3 the message gets client-3, server id 1003, index 30000 and creation time
// 1700000000003. The text is wrapped in a JSON object, as the content field holds JSON and not
// bare text.
std::shared_ptr<MessageObj> message(const std::string& convId, int i, const std::string& text) {
  auto m = std::make_shared<MessageObj>();
  m->setClientId("client-" + std::to_string(i));
  m->conversationId = convId;
  m->type = 7;
  m->serverId = 1000 + i;
  m->indexInConversation = i * 10000;
  m->indexInConversationV2 = i;
  m->orderInConversation = i;
  m->createdAt = 1700000000000LL + i;
  m->sender = "1001";
  m->content = nlohmann::json{{"text", text}}.dump();
  return m;
}

// Gives each test a new folder, context and stores for user 1001. Deriving from LogCapture lets a
// test read back the lines logged while it ran.
class CombinedSearchTest : public LogCapture {
 protected:
  void SetUp() override {
    // The capture starts before the context exists and ends after it is gone, so the context's
    // start and end are both covered.
    LogCapture::SetUp();
    std::string tmpl = (std::filesystem::temp_directory_path() / "wevra-search-XXXXXX").string();
    // mkdtemp writes the real name over the X characters, so it needs a writable buffer, and tmpl
    // holds the final path only after this call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ImBiz::ImOption record;
    record.set_userid("1001");
    record.set_localpath(dir_);
    ctx_ = std::make_shared<CoreCtx>(ImOption(record));
    ctx_->setCallback(&Answers::callback);
    operate_ = ctx_->resolve<OperateManager>(ServiceIdentity::kOperateManager);
    ASSERT_TRUE(operate_);
    operate_->init(*ctx_->getOption());
    ASSERT_TRUE(operate_->isInitSuccess());
    search_ = ctx_->resolve<FTSManager>(ServiceIdentity::kFTSManager);
    ASSERT_TRUE(search_);
  }
  void TearDown() override {
    // The context is released while the services are still held here. The folder is removed only
    // after these references are dropped, as the stores keep their files in it.
    ctx_->release();
    operate_.reset();
    search_.reset();
    ctx_.reset();
    std::filesystem::remove_all(dir_);
    LogCapture::TearDown();
  }

  std::string dir_;
  std::shared_ptr<CoreCtx> ctx_;
  std::shared_ptr<OperateManager> operate_;
  std::shared_ptr<FTSManager> search_;
};

TEST_F(CombinedSearchTest, MessagesConversationsAndFriendsInOneAnswer) {
  // SetUp starts the operate manager but not the contact store, which needs its own init before
  // contacts can be saved.
  ASSERT_TRUE(ctx_->getContactManager()->init(dir_, "1001"));
  auto friendHit = std::make_shared<Contact>();
  friendHit->uid = "2002";
  friendHit->nickname = "budget keeper";
  friendHit->followStatus = 2;
  auto stranger = std::make_shared<Contact>();
  stranger->uid = "3003";
  stranger->nickname = "budget stranger";
  // Both nicknames contain the keyword, so only this status, 1 against 2, keeps the stranger out
  // of the answer.
  stranger->followStatus = 1;
  ctx_->getContactManager()->saveContacts({friendHit, stranger});

  // This conversation has no name for the keyword to match, so it is expected among the message
  // hits and not among the conversations.
  operate_->saveConversation(conversation("0:1:1001:2002", 1, "", 5000), true);
  operate_->saveConversation(conversation("group-old", 2, "budget old", 1000), true);
  operate_->saveConversation(conversation("group-new", 2, "budget new", 9000), true);
  operate_->saveMessage(message("0:1:1001:2002", 1, "the budget is due"), false);
  // A second hit in the same conversation must not add an entry. Together with the hit in
  // group-new this makes two message entries, while group-old is found by its name alone.
  operate_->saveMessage(message("0:1:1001:2002", 2, "budget again"), false);
  operate_->saveMessage(message("group-old", 3, "nothing here"), false);
  operate_->saveMessage(message("group-new", 4, "lunch budget"), false);

  search_->combinedSearch(7, "budget");
  const ImBiz::CombinedSearchResp answer = Answers::wait(7).combinedsearchresp();
  ASSERT_EQ(answer.contacts_size(), 1);
  EXPECT_EQ(answer.contacts(0).contact().uid(), "2002");
  EXPECT_EQ(answer.contacts(0).nicknamehighlight(), "budget");
  ASSERT_EQ(answer.msgs_size(), 2);  // one per conversation
  for (const auto& msg : answer.msgs()) {
    EXPECT_FALSE(msg.coreinfo().empty()) << msg.conversationid();
  }
  ASSERT_EQ(answer.convs_size(), 2);
  EXPECT_EQ(answer.convs(0).conversationid(), "group-new");  // the newer last message first
  EXPECT_EQ(answer.convs(1).conversationid(), "group-old");
  // The highlight holds just the matched part, not the whole name "budget new".
  EXPECT_EQ(answer.convs(0).highlight(), "budget");

  // An empty key is answered too, with the combined part present but zero bytes long, so a caller
  // waiting on the id is not left without a reply.
  search_->combinedSearch(8, "");
  const ImBiz::ImCallbackResp empty = Answers::wait(8);
  EXPECT_TRUE(empty.has_combinedsearchresp());
  EXPECT_EQ(empty.combinedsearchresp().ByteSizeLong(), 0u);

  // Here both messages are wanted, not one per conversation. The fourth argument is 2^40 =
  // 1099511627776, above every index set in this test (40000 at most) yet below the creation
  // times, so it does not act as an upper limit on creation time.
  search_->searchMsgInConv(9, "budget", "0:1:1001:2002", 1LL << 40, 10);
  const ImBiz::SearchMsgInConvResp inConv = Answers::wait(9).searchmsginconvresp();
  ASSERT_EQ(inConv.msgs_size(), 2);
  EXPECT_FALSE(inConv.msgs(0).coreinfo().empty());
  // A conversation that does not exist still gets an answer, with no messages in it.
  search_->searchMsgInConv(10, "budget", "no-such-conversation", 1LL << 40, 10);
  EXPECT_EQ(Answers::wait(10).searchmsginconvresp().msgs_size(), 0);
}

// The conversations are answered whole or not at all: with the member read failing, the name hits found
// beside it are left out too, while the messages and friends found are answered.
TEST_F(CombinedSearchTest, AFailedMemberReadLeavesTheConversationsOut) {
  ASSERT_TRUE(ctx_->getContactManager()->init(dir_, "1001"));
  auto keeper = std::make_shared<Contact>();
  keeper->uid = "2002";
  keeper->nickname = "budget keeper";
  keeper->followStatus = 2;
  ctx_->getContactManager()->saveContacts({keeper});
  operate_->saveConversation(conversation("group-named", 2, "budget team", 9000), true);
  // Nothing in this name matches, so the conversation can be found only through a member whose own
  // name matches.
  operate_->saveConversation(conversation("group-member", 2, "lunch", 5000), true);
  operate_->saveMessage(message("group-named", 1, "budget again"), false);

  // Another connection to the conversation store, as a second process would open it.
  sqlite3* db = nullptr;
  const std::string key = Tavrin::getSha256("1001", true);
  const std::string file = (std::filesystem::path(dir_) / "1001" / "nolva_im_conv_db").string();
  ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  auto exec = [db](const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; };
  // The key has to be set before the first statement on this connection, since the file cannot be
  // read without it.
  ASSERT_EQ(sqlite3_key(db, key.data(), static_cast<int>(key.size())), SQLITE_OK);
  // Puts friend 2002 into group-member. The keyword then reaches the conversation through that
  // friend's nickname, "budget keeper".
  ASSERT_TRUE(exec("INSERT INTO PARTICIPANT(user_id, conversation_id) VALUES (2002, 'group-member')"));

  search_->combinedSearch(41, "budget");
  const ImBiz::CombinedSearchResp whole = Answers::wait(41).combinedsearchresp();
  std::vector<std::string> found;
  for (const auto& conv : whole.convs()) found.push_back(conv.conversationid());
  // Name hits and member hits arrive in one list. The name hit, which also has the newer last
  // message (9000 against 5000), comes first.
  EXPECT_EQ(found, (std::vector<std::string>{"group-named", "group-member"}));

  // The member table gone, the read by member fails where the read by name still succeeds.
  ASSERT_TRUE(exec("ALTER TABLE PARTICIPANT RENAME TO PARTICIPANT_AWAY"));
  search_->combinedSearch(42, "budget");
  const ImBiz::CombinedSearchResp failed = Answers::wait(42).combinedsearchresp();
  EXPECT_EQ(failed.convs_size(), 0);
  EXPECT_EQ(failed.msgs_size(), 1);
  EXPECT_EQ(failed.contacts_size(), 1);
  // The table gets its name back before the fixture closes the store. This is an EXPECT and not an
  // ASSERT, so the connection is closed even if the rename fails.
  EXPECT_TRUE(exec("ALTER TABLE PARTICIPANT_AWAY RENAME TO PARTICIPANT"));
  sqlite3_close_v2(db);
}

// What the user searched for, the names it found and a pushed payload reach the log at info level and
// above only as lengths and sizes.
TEST_F(CombinedSearchTest, KeysNamesAndPushPayloadsStayOutOfTheLog) {
  ASSERT_TRUE(ctx_->getContactManager()->init(dir_, "1001"));
  auto pal = std::make_shared<Contact>();
  pal->uid = "2002";
  pal->nickname = "Zephyrine Quill";
  pal->remarkName = "zephyrine pal";
  pal->followStatus = 2;
  ctx_->getContactManager()->saveContacts({pal});
  operate_->saveConversation(conversation("group-z", 2, "Zephyrine circle", 100), true);
  operate_->saveMessage(message("group-z", 1, "zephyrine notes"), false);

  // The lower-case keyword also finds "Zephyrine circle", so the match ignores case.
  search_->combinedSearch(31, "zephyrine");
  const ImBiz::CombinedSearchResp answer = Answers::wait(31).combinedsearchresp();
  EXPECT_EQ(answer.contacts_size(), 1);
  EXPECT_EQ(answer.convs_size(), 1);
  EXPECT_EQ(answer.msgs_size(), 1);
  search_->searchMsgInConv(32, "zephyrine", "group-z", 1LL << 40, 10);
  EXPECT_EQ(Answers::wait(32).searchmsginconvresp().msgs_size(), 1);
  // Broken where the parser stops inside the payload's text, which a parse error would quote.
  ctx_->getContactManager()->fetchRelationFromWebsocket(R"({"action":1,"note":"Zephyrine-push)");

  bool keyLength = false;
  bool payloadSize = false;
  // The lines are taken while the context is still alive, so what TearDown logs is not checked.
  for (const auto& [level, line] : takeLines()) {
    // The keyword "zephyrine" has 9 characters. One matching line from either search is enough.
    keyLength |= line.find("key length:9") != std::string::npos;
    // The broken payload is 34 characters long: 20 up to and including the quote that opens the
    // note, and 14 for "Zephyrine-push".
    payloadSize |= line.find("payload size:34") != std::string::npos;
    // Lines below info level may contain the texts. They still count for the two length checks
    // above.
    if (level >= static_cast<int>(Tavrin::LogLevel::Info)) {
      // The first letter is left out so that one search catches both "Zephyrine" and "zephyrine".
      EXPECT_EQ(line.find("ephyrine"), std::string::npos) << line;
      EXPECT_EQ(line.find("Quill"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(keyLength);
  EXPECT_TRUE(payloadSize);
}

}  // namespace
}  // namespace wevra::test
