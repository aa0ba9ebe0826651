// The storage facade: the store start-up once per instance, the copies it stores and announces, and the
// host events it raises after each change.
#include "sdk/storage/operate_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "imbiz.pb.h"
#include "sdk/core/core_context.h"
#include "sdk/core/imoption.h"
#include "sdk/core/request_records.h"
#include "sdk/db/db_hooks.h"
#include "sdk/db/db_utils.h"
#include "sdk/event/event_bus.h"
#include "sdk/model/contact.h"
#include "sdk/model/conversation.h"
#include "sdk/model/message.h"
#include "sdk/storage/storage_hooks.h"
#include "tests/support/event_inbox.h"

namespace wevra {
namespace {

// Used through static members only, since the host callback is a plain function. What it collected
// therefore outlives a test, and SetUp has to reset it.
class HostInbox : public test::EventInbox<HostInbox> {};

// The conversation service's no-more-history set, as the storage facade sees it.
class HistoryFlags : public IWithContext, public IStorageHistoryFlag {
 public:
  HistoryFlags() : IWithContext(nullptr) {}
  // Keeps each call as one string, so ("g:1", true) becomes "g:1:more" and a test can compare the
  // whole call list at once.
  void setHasMoreHistoryMessage(const std::string& conversationId, bool hasMore) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(conversationId + (hasMore ? ":more" : ":none"));
  }
  // Returns a copy made under the lock, so the caller can compare it while further calls may still
  // arrive.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The mark-read service's reaction marking, as the storage facade sees it. Called on the caller's thread.
class PropertyReads : public IWithContext, public IStoragePropertyRead {
 public:
  PropertyReads() : IWithContext(nullptr) {}
  // Joins both arguments, so conversation g:1 with short id 1 is recorded as "g:1:1".
  void markPropertyRead(const std::string& conversationId, int64_t shortId) override {
    calls.push_back(conversationId + ":" + std::to_string(shortId));
  }
  std::vector<std::string> calls;
};

// Each test gets its own directory, context and facade. build() makes the context but leaves the
// stores closed, for tests of the start-up itself; open() also starts them and clears the events
// this caused.
class OperateManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    HostInbox::reset();
    // The process id and test name keep test processes that run side by side out of each other's
    // files. The removal below clears leftovers of an earlier run with the same id, which would
    // otherwise be opened as existing stores.
    dir_ = std::filesystem::temp_directory_path() / ("wevra_operate_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // Drops the fixture's own references before the context is released, and deletes the directory
    // only after that, once the services are done with their files. ctx_ is still null if a test
    // failed before build() created it.
    bus_.reset();
    operate_.reset();
    if (ctx_) ctx_->release();
    ctx_.reset();
    std::filesystem::remove_all(dir_);
  }
  // The user id also names the directory of the stores below dir_, which is how a test makes the
  // start-up fail with an id that is no plain directory name. The assertion here only leaves this
  // helper, not the calling test.
  void build(const std::string& userId = "42") {
    ImBiz::ImOption record;
    record.set_userid(userId);
    record.set_localpath(dir_.string());
    ctx_ = std::make_shared<CoreCtx>(ImOption(record));
    bus_ = ctx_->resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus);
    operate_ = ctx_->resolve<OperateManager>(ServiceIdentity::kOperateManager);
    ASSERT_TRUE(bus_ && operate_);
    // Set last, when the services are resolved; events reach the inbox from here on.
    ctx_->setCallback(&HostInbox::callback);
  }
  void open() {
    build();
    operate_->init(*ctx_->getOption());
    ASSERT_TRUE(operate_->isInitSuccess());
    // The first start-up of a user's stores ends with the one-time reference-info upgrade's report; the
    // drains below must see only what each test caused.
    HostInbox::until(ImBiz::onReportEvent);
    HostInbox::reset();
  }
  // Stores a conversation without raising an event; tests that drain right after it and expect
  // nothing depend on that. The short id 1 set here is the one that shows up in the recorded
  // property reads.
  void storeConversation(const std::string& id, const std::string& name = "") {
    auto conv = std::make_shared<Conversation>();
    conv->id = id;
    conv->coreInfo.name = name;
    conv->shortId = 1;
    conv->type = 2;
    conv->inboxType = 0;
    conv->isParticipant = true;
    conv->sortOrder = 1000;
    operate_->saveConversation(conv, true);
  }
  // Derives the ids from one index: index 2 gives server id 2 and both positions 20000. Content
  // and type are the same for all messages, and the version stays at its default, so tests that
  // update by version set it themselves.
  static std::shared_ptr<MessageObj> message(const std::string& convId, const std::string& clientId, int64_t index,
                                             int64_t createdAt) {
    auto msg = std::make_shared<MessageObj>();
    msg->conversationId = convId;
    msg->type = 7;
    msg->serverId = index;
    msg->content = R"({"text":"hello"})";
    msg->indexInConversation = index * 10000;
    msg->orderInConversation = index * 10000;
    msg->createdAt = createdAt;
    msg->setClientId(clientId);
    return msg;
  }
  // Raises a marker event behind whatever the test caused and waits for it, so an empty result
  // means that nothing was announced rather than that nothing has arrived yet. The marker is taken
  // off the end, and the inbox is cleared so the next drain starts fresh.
  std::vector<ImBiz::ImEventData> drain() {
    bus_->onDeleteConversationResp("marker");
    auto got = HostInbox::until(ImBiz::onDeleteConversation);
    got.pop_back();
    HostInbox::reset();
    return got;
  }
  // Reduces events to their type numbers, in order. In the expectations below, 13 carries a
  // conversation, 5 a stored message, 6 a deleted message, 18 a message list and 21 the first page
  // of conversations.
  static std::vector<int> typesOf(const std::vector<ImBiz::ImEventData>& events) {
    std::vector<int> types;
    for (const auto& e : events) types.push_back(e.type());
    return types;
  }

  std::filesystem::path dir_;
  std::shared_ptr<CoreCtx> ctx_;
  std::shared_ptr<CoreEventbus> bus_;
  std::shared_ptr<OperateManager> operate_;
};

// Three threads start the same facade at once, and each init() call must have returned before the
// state is checked. A later call must leave the recorded start time alone.
TEST_F(OperateManagerTest, TheStoresOpenOnceAndASecondStartUpChangesNothing) {
  build();
  EXPECT_EQ(operate_->initState(), OperateManager::kInitNotStarted);
  std::vector<std::thread> racers;
  for (int i = 0; i < 3; ++i) racers.emplace_back([&] { operate_->init(*ctx_->getOption()); });
  for (auto& t : racers) t.join();
  EXPECT_EQ(operate_->initState(), OperateManager::kInitOpened);
  // A copy of the measures, kept to compare with the values after the second start-up.
  const auto measures = bus_->timeMeasures();
  ASSERT_EQ(measures.count("sdkStartInitDB"), 1u);
  ASSERT_EQ(measures.count("sdkInitDBDone"), 1u);
  // Lets the clock move on, so a start time recorded again would differ from the first one and the
  // comparison below would notice.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  operate_->init(*ctx_->getOption());
  EXPECT_EQ(bus_->timeMeasures().at("sdkStartInitDB"), measures.at("sdkStartInitDB"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "42" / "nolva_im_message_db"));
  EXPECT_TRUE(std::filesystem::exists(dir_ / "42" / "nolva_im_conv_db"));
}

TEST_F(OperateManagerTest, AFailedStartUpIsFinalAndReadsNoConversation) {
  build("../elsewhere");  // not a plain directory name: the stores refuse it
  operate_->init(*ctx_->getOption());
  EXPECT_EQ(operate_->initState(), OperateManager::kInitFailed);
  EXPECT_FALSE(operate_->isInitSuccess());
  EXPECT_EQ(operate_->getCopyConversation("g:1"), nullptr);
  // The end of the start-up is recorded after a failure too, so this measure alone does not tell
  // that the stores are open.
  EXPECT_EQ(bus_->timeMeasures().count("sdkInitDBDone"), 1u);
  // A second call does not retry: the failed state stays for the life of the instance.
  operate_->init(*ctx_->getOption());
  EXPECT_EQ(operate_->initState(), OperateManager::kInitFailed);
}

TEST_F(OperateManagerTest, TheStartUpIndicatorTellsWhetherTheStoresOpened) {
  build("../elsewhere");
  operate_->init(*ctx_->getOption());
  operate_->reportDBInitStatus();
  // Indicators are delivered after their delay, behind everything raised at once.
  const auto got = HostInbox::until(ImBiz::reportCallback);
  // Other events may come before the indicator, so the test looks at the last one collected, the
  // one the wait ended on. An empty list must stop the test here, because back() needs an element.
  ASSERT_FALSE(got.empty());
  const auto& report = got.back().resp().reportresp();
  EXPECT_EQ(report.type(), 5);
  EXPECT_EQ(report.key(), "nolva_im_pc_msg_db_init_state");
  // 1 is the status expected after the refused start-up above.
  EXPECT_EQ(report.status(), 1);
}

// The member tables of the conversation store, as the member service keeps them, with one member of g:1.
// With `holdStartUp` the store start-up waits in them until a read has run beside it.
class MemberTablesHoldingTheStartUp : public IWithContext, public IDbMemberTables {
 public:
  explicit MemberTablesHoldingTheStartUp(bool holdStartUp) : IWithContext(nullptr), holdStartUp_(holdStartUp) {}
  // Called by the store start-up, which stays in its opening state while this waits. Returning
  // lets it go on, so the wait guarantees a window in which another thread can read.
  int initDB(sqlite3* db) override {
    if (holdStartUp_) {
      std::unique_lock lock(mutex_);
      // Bounded: a start-up no read ran beside fails the test below, it does not hang it.
      (void)readBeside_.wait_for(lock, std::chrono::seconds(30), [this] { return readsBeside_ > 0; });
    }
    std::string err;
    // The row goes in only while the table is empty. The second instance opens the same file and
    // must still find one member, user 7 of g:1, or the search by contact would no longer have a
    // single clear answer.
    return db_utils::execute_sql(db,
                                 "CREATE TABLE IF NOT EXISTS PARTICIPANT(conversation_id TEXT, user_id INTEGER, "
                                 "deleted INTEGER DEFAULT 0); INSERT INTO PARTICIPANT(conversation_id, user_id) "
                                 "SELECT 'g:1', 7 WHERE NOT EXISTS (SELECT 1 FROM PARTICIPANT)",
                                 err);
  }
  bool upgradeDB(int, int) override { return true; }
  void downgradeDB(int, int) override {}
  // Counts under the lock the waiting start-up checks its predicate with, then wakes it.
  void readRanBeside() {
    std::lock_guard lock(mutex_);
    ++readsBeside_;
    readBeside_.notify_all();
  }
  int readsBeside() {
    std::lock_guard lock(mutex_);
    return readsBeside_;
  }

 private:
  // Fixed at construction and therefore read without the lock; the counter below is shared between
  // the start-up and the reader and needs it.
  const bool holdStartUp_;
  std::mutex mutex_;
  std::condition_variable readBeside_;
  int readsBeside_ = 0;
};

// The searches, core-info reads and counts go to the stores directly; while the start-up threads still
// open them they answer as for stores that are not open, and once it is done they find what is stored.
TEST_F(OperateManagerTest, StoreReadsDuringTheStartUpAnswerAsForUnopenedStores) {
  build();
  // Has to be registered before init(), because the start-up runs the member tables' initDB. This
  // first instance does not wait; it only fills the stores.
  ctx_->managed(ServiceIdentity::kGroupMemberManager, std::make_shared<MemberTablesHoldingTheStartUp>(false));
  operate_->init(*ctx_->getOption());
  ASSERT_TRUE(operate_->isInitSuccess());
  storeConversation("g:1", "hello team");
  operate_->saveMessage(message("g:1", "c-1", 1, 1700000000000), false);
  // Sent by user "1", for the last-sent lookup, and worded without "hello", so that a message
  // search for that word finds c-1 alone.
  auto mine = message("g:1", "c-2", 2, 1700000001000);
  mine->sender = "1";
  mine->content = R"({"text":"from me"})";
  operate_->saveMessage(mine, false);
  // The next instance of the user starts on what this one stored.
  bus_.reset();
  operate_.reset();
  ctx_->release();
  ctx_.reset();
  build();
  // The second instance holds its start-up open until the reader thread has reported a read.
  auto members = std::make_shared<MemberTablesHoldingTheStartUp>(true);
  ctx_->managed(ServiceIdentity::kGroupMemberManager, members);

  // One field for each kind of store read, with defaults equal to the answer of a store that is
  // not open. any() is true as soon as a single read found something.
  struct Reads {
    size_t msgHits = 0;
    size_t inConvHits = 0;
    size_t convHits = 0;
    size_t byContactHits = 0;
    bool coreInfo = false;
    size_t coreInfos = 0;
    int64_t msgCount = 0;
    int32_t convCount = 0;
    size_t invalidIndexHits = 0;
    bool lastSent = false;
    bool any() const {
      return msgHits || inConvHits || convHits || byContactHits || coreInfo || coreInfos || msgCount || convCount ||
             invalidIndexHits || lastSent;
    }
  };
  // Uid 7 is the member the tables above insert for g:1, so the search by contact has one
  // conversation to find.
  auto member = std::make_shared<SearchContactMeta>();
  member->contact = std::make_shared<Contact>();
  member->contact->uid = "7";
  // A failed search counts as no hits, so a store that is not open may answer with an error or
  // with an empty list.
  auto hits = [](auto found) -> size_t { return found.ok() ? found.value().size() : 0; };
  auto read = [&] {
    Reads r;
    r.msgHits = hits(operate_->searchMsg("hello"));
    r.inConvHits = hits(operate_->searchMsgInConv("g:1", "hello", INT64_MAX, 10));
    r.convHits = hits(operate_->searchConv("hello"));
    r.byContactHits = hits(operate_->searchConvByContact({member}));
    r.coreInfo = !operate_->getCoreInfo("g:1").empty();
    r.coreInfos = operate_->batchGetCoreInfo({"g:1"}).size();
    r.msgCount = operate_->getLocalMsgCounts("g:1");
    r.convCount = operate_->getCountOfAllConvs();
    r.invalidIndexHits = operate_->getIndexV2InvalidMessageList("g:1").size();
    r.lastSent = operate_->getLastSendMessage("g:1", "1") != nullptr;
    return r;
  };
  // True for both final states, so the reader also ends when the start-up fails instead of looping
  // for good.
  auto done = [this] {
    const int32_t state = operate_->initState();
    return state == OperateManager::kInitOpened || state == OperateManager::kInitFailed;
  };
  std::atomic<bool> reading{false};
  // Plain counters: only the reader thread writes them, and the test reads them after join().
  int duringStartUp = 0;
  int answeredDuringStartUp = 0;
  std::thread reader([&] {
    reading = true;
    while (!done()) {
      // The state is taken before the read and checked again after it. Only a read that began
      // while the stores were opening and ended before they were done is reported, and the first
      // such report releases the waiting initDB.
      const bool opening = operate_->initState() == OperateManager::kInitOpening;
      const Reads r = read();
      // Only a read that ended before the start-up did ran entirely during it.
      if (!done()) {
        ++duringStartUp;
        answeredDuringStartUp += r.any() ? 1 : 0;
        if (opening) members->readRanBeside();
      }
    }
  });
  while (!reading) std::this_thread::yield();
  operate_->init(*ctx_->getOption());
  reader.join();
  ASSERT_TRUE(operate_->isInitSuccess());
  // Without this check the next one would pass with zero reads and prove nothing.
  EXPECT_GT(members->readsBeside(), 0) << "no read ran while the stores were opening";
  EXPECT_EQ(answeredDuringStartUp, 0) << "of " << duringStartUp << " reads during the start-up";

  // The same reads now find what the first instance stored: two messages, of which one contains
  // "hello", and one conversation, whose name "hello team" matches as well.
  const Reads after = read();
  EXPECT_EQ(after.msgHits, 1u);
  EXPECT_EQ(after.inConvHits, 1u);
  EXPECT_EQ(after.convHits, 1u);
  EXPECT_EQ(after.byContactHits, 1u);
  EXPECT_TRUE(after.coreInfo);
  EXPECT_EQ(after.coreInfos, 1u);
  EXPECT_EQ(after.msgCount, 2);
  EXPECT_EQ(after.convCount, 1);
  EXPECT_EQ(after.invalidIndexHits, 2u);
  EXPECT_TRUE(after.lastSent);
}

TEST_F(OperateManagerTest, SavingStoresACopyAndAnnouncesOnlyWhenAsked) {
  open();
  storeConversation("g:1");
  auto mine = message("g:1", "c-1", 1, 1700000000000);
  operate_->saveMessage(mine, false);
  // Changes the caller's object after the save; the stored message must still hold the old text.
  mine->content = R"({"text":"changed afterwards"})";
  EXPECT_TRUE(drain().empty());
  auto stored = operate_->getCopyMessageWithClientId("g:1", "c-1");
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->content, R"({"text":"hello"})");

  // A newer message moves the conversation: both events, conversation first.
  operate_->saveMessage(message("g:1", "c-2", 2, 1700000001000), true);
  auto got = drain();
  ASSERT_EQ(typesOf(got), (std::vector<int>{13, 5}));
  EXPECT_EQ(got[0].resp().conversationresp().conversation().lastmessage().clientid(), "c-2");
  EXPECT_EQ(got[1].resp().messageresp().message().clientid(), "c-2");

  // Saving an older message again leaves the conversation as it was: only the message event.
  operate_->saveMessage(message("g:1", "c-1", 1, 1700000000000), true);
  EXPECT_EQ(typesOf(drain()), (std::vector<int>{5}));
}

TEST_F(OperateManagerTest, DeletingAnnouncesTheDeletionAndTheNewLastMessage) {
  open();
  storeConversation("g:1");
  operate_->saveMessage(message("g:1", "c-1", 1, 1700000000000), false);
  operate_->saveMessage(message("g:1", "c-2", 2, 1700000001000), false);

  // Unknown client id: nothing at all, whatever the flags.
  operate_->deleteMessage("g:1", "c-none", true, true);
  EXPECT_TRUE(drain().empty());

  // The last message goes: the conversation is announced even without notify.
  operate_->deleteMessage("g:1", "c-2", false, false);
  auto got = drain();
  ASSERT_EQ(typesOf(got), (std::vector<int>{13}));
  EXPECT_EQ(got[0].resp().conversationresp().conversation().lastmessage().clientid(), "c-1");
  EXPECT_EQ(operate_->getCopyMessageWithClientId("g:1", "c-2"), nullptr);

  operate_->deleteMessage("g:1", "c-1", true, false);
  got = drain();
  // Only the final event is checked after the last remaining message is deleted; whatever comes
  // before it is left open.
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().type(), ImBiz::onDeleteMessage);
  EXPECT_EQ(got.back().resp().messageresp().message().clientid(), "c-1");
}

TEST_F(OperateManagerTest, BatchLocalExtAnnouncesOneEventWithTheStoredMessages) {
  open();
  storeConversation("g:1");
  operate_->saveMessage(message("g:1", "c-1", 1, 1700000000000), false);
  operate_->saveMessage(message("g:1", "c-3", 3, 1700000000000), false);
  // An empty batch must not raise an event with an empty list.
  operate_->batchModifyMessageLocalExt({});
  EXPECT_TRUE(drain().empty());

  std::vector<std::shared_ptr<BatchModifyLocalExtProps>> entries;
  // Of the four entries, the unknown client id and the null are skipped without stopping the
  // batch. The event holds c-1 and c-3, in the order they were given.
  for (const char* clientId : {"c-1", "c-missing", "c-3"}) {
    auto entry = std::make_shared<BatchModifyLocalExtProps>();
    entry->convId = "g:1";
    entry->clientId = clientId;
    entry->ext["seen"] = "1";
    entries.push_back(entry);
  }
  entries.push_back(nullptr);
  operate_->batchModifyMessageLocalExt(entries);
  auto got = drain();
  ASSERT_EQ(typesOf(got), (std::vector<int>{18}));
  const auto& list = got[0].resp().latestmessagelistresp();
  ASSERT_EQ(list.messages_size(), 2);
  EXPECT_EQ(list.messages(0).clientid(), "c-1");
  EXPECT_EQ(list.messages(0).local_ext().at("seen"), "1");
  EXPECT_EQ(list.messages(1).clientid(), "c-3");
}

TEST_F(OperateManagerTest, GuardsAnswerTheirDefaults) {
  open();
  // Starts with one null element, so a size of 1 afterwards shows that the guarded calls neither
  // added to the list nor cleared it.
  std::vector<std::shared_ptr<Conversation>> out{nullptr};
  operate_->loadMoreConversationsWithSortOrder(0, 20, out);
  operate_->loadMoreConversationsWithSortOrder(100, 0, out);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(operate_->getCopyMessageWithServerId("g:1", 0), nullptr);
  // An empty id gives -1 here but 0 for the message count below; the two defaults differ.
  EXPECT_EQ(operate_->getMaxIndexInConv(""), -1);
  EXPECT_EQ(operate_->getLocalMsgCounts(""), 0);
  EXPECT_FALSE(operate_->setIsParticipant("g:unknown", false, true));
  EXPECT_FALSE(operate_->hasConversation(""));
  operate_->updateReadBadgeCount("g:unknown", 1, 1, 1);  // announced, but nothing stored to announce
  EXPECT_TRUE(drain().empty());
}

TEST_F(OperateManagerTest, AnnouncedConversationsAreCopiesOfTheCache) {
  open();
  storeConversation("g:1");
  std::vector<std::shared_ptr<Conversation>> more;
  // The largest possible bound lies above the sort order of g:1, so the first page includes it.
  operate_->loadMoreConversationsWithSortOrder(INT64_MAX, 20, more);
  ASSERT_EQ(more.size(), 1u);
  // Changes the loaded object and reads again; the new name would show up if the list shared its
  // objects with the cache.
  more[0]->coreInfo.name = "changed by the caller";
  auto again = operate_->getCopyConversation("g:1");
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again->coreInfo.name, "changed by the caller");
}

TEST_F(OperateManagerTest, FirstPageWithoutBoxesSendsOnlyTheFirstPage) {
  open();
  storeConversation("g:1");
  operate_->loadFirstPageData();
  auto got = drain();
  // Exactly one event is expected: with no boxes stored, no further event may follow the page.
  ASSERT_EQ(typesOf(got), (std::vector<int>{21}));
  ASSERT_EQ(got[0].resp().conversationloadresp().conversations_size(), 1);
  EXPECT_EQ(got[0].resp().conversationloadresp().conversations(0).id(), "g:1");
  const auto measures = bus_->timeMeasures();
  EXPECT_EQ(measures.count("sdkStartLoadFirstPageData"), 1u);
  EXPECT_EQ(measures.count("sdkLoadFirstPageDataDone"), 1u);
  EXPECT_EQ(measures.count("sdkStartFFICall"), 1u);
}

TEST_F(OperateManagerTest, DeletingAConversationResetsItsHistoryFlagAndAnnouncesOnlyWhenAsked) {
  open();
  auto flags = std::make_shared<HistoryFlags>();
  // Registered before the deletion, so the facade finds this recorder when it resets the flag.
  ctx_->managed(ServiceIdentity::kConversationManager, flags);
  storeConversation("g:1");
  operate_->saveMessage(message("g:1", "c-1", 1, 1700000000000), false);
  // 10000 is the position message() gives to index 1, the only message stored here.
  operate_->deleteConversation("g:1", 10000, false);
  operate_->deleteConversation("", 0, true);  // no id: nothing at all
  EXPECT_TRUE(drain().empty());
  // A single entry proves two things: the real deletion reset the flag although it was not
  // announced, and the call with an empty id did not reach the flag at all.
  EXPECT_EQ(flags->calls(), (std::vector<std::string>{"g:1:more"}));
  EXPECT_EQ(operate_->getCopyMessageWithClientId("g:1", "c-1"), nullptr);
}

TEST_F(OperateManagerTest, DeletingAQuotedMessageMarksAndAnnouncesTheQuotingOnes) {
  open();
  storeConversation("g:1");
  operate_->saveMessage(message("g:1", "c-1", 1, 1700000000000), false);
  auto quoting = message("g:1", "c-2", 2, 1700000001000);
  quoting->referenceInfo.refMessageId = 1;  // the server id of c-1
  operate_->saveMessage(quoting, false);
  auto plain = message("g:1", "c-3", 3, 1700000002000);  // quotes nothing (server id 0)
  operate_->saveMessage(plain, false);

  operate_->deleteMessage("g:1", "c-1", true, true);
  auto got = drain();
  // The quoting message is announced first, with its changed reference status, and the deletion
  // after it. c-3 gets no event, since its reference id 0 means that it quotes nothing.
  ASSERT_EQ(typesOf(got), (std::vector<int>{5, 6}));
  EXPECT_EQ(got[0].resp().messageresp().message().clientid(), "c-2");
  EXPECT_NE(got[0].resp().messageresp().message().refinfo().refmessagestatus(), 0);
  EXPECT_EQ(got[1].resp().messageresp().message().clientid(), "c-1");
  auto untouched = operate_->getCopyMessageWithClientId("g:1", "c-3");
  ASSERT_NE(untouched, nullptr);
  EXPECT_EQ(untouched->referenceInfo.refMessageStatus, 0);
}

// A reaction that changes the conversation is marked read at once only where the host has that
// conversation open, and the marking does not wait for the host to be told.
TEST_F(OperateManagerTest, APropertyUpdateIsMarkedReadOnlyInTheOpenConversation) {
  open();
  auto reads = std::make_shared<PropertyReads>();
  ctx_->managed(ServiceIdentity::kMarkReadManager, reads);
  storeConversation("g:1");
  storeConversation("g:2");
  auto theirs = message("g:1", "theirs", 1, 1700000000000);
  theirs->sender = "555";
  auto mine = message("g:1", "mine", 2, 1700000001000);
  mine->sender = "42";  // the current user
  auto hint = message("g:1", "hint", 3, 1700000002000);
  hint->sender = "555";
  for (const auto& m : {theirs, mine, hint}) {
    // All three start at version 1, so the updates below, from version 2 on, count as newer.
    m->version = 1;
    operate_->saveMessage(m, false);
  }
  ASSERT_TRUE(drain().empty());

  // Each row sets the open conversation and the notify flag, then lists the expected events and
  // marks. The fourth row shows that marking does not depend on announcing, the last that a
  // reaction which leaves the conversation alone is not marked even when that conversation is
  // open.
  const struct {
    const char* name;
    const char* clientId;
    const char* current;  // the conversation the host is in
    bool notify;
    std::vector<int> events;
    std::vector<std::string> marked;
  } cases[] = {
      {"open", "mine", "g:1", true, {5, 13}, {"g:1:1"}},
      {"another conversation open", "mine", "g:2", true, {5, 13}, {}},
      {"no conversation open", "mine", "", true, {5, 13}, {}},
      {"open, not announced", "mine", "g:1", false, {}, {"g:1:1"}},
      {"a reaction that leaves the conversation as it was", "theirs", "g:1", true, {5}, {}},
  };
  // Runs on across the cases, because an update is stored only with a newer version. The four
  // updates of "mine" get 2 to 5, and "theirs" gets 6.
  int64_t version = 1;
  // Message times are in milliseconds: 1700000100 seconds is 1700000100000, about 98 seconds after
  // the hint at 1700000002000. The reaction is thus newer than the last message.
  int64_t reactedAt = 1700000100;  // seconds, after the hint message
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reads->calls.clear();
    ctx_->setCurConvId(c.current);
    auto update = operate_->getCopyMessageWithClientId("g:1", c.clientId);
    ASSERT_NE(update, nullptr);
    update->version = ++version;
    MessageProperty like;
    like.key = "se:like";
    like.messageId = c.clientId;
    like.conversationId = "g:1";
    like.userId = "555";
    like.createTime = ++reactedAt;
    // Replaces the list under this key, so the message carries one reaction however many cases ran
    // before.
    update->property["se:like"] = {like};
    auto answer = operate_->updatePropertyMsg(update, c.notify);
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer->version, version);
    const auto got = drain();
    EXPECT_EQ(typesOf(got), c.events);
    // The message event comes first here, unlike after a save, so got[0] is the message whenever
    // anything was announced.
    if (!got.empty()) {
      EXPECT_EQ(got[0].resp().messageresp().message().property().count("se:like"), 1u);
    }
    EXPECT_EQ(reads->calls, c.marked);
  }
  // An update that stores nothing marks nothing and announces nothing.
  reads->calls.clear();
  ctx_->setCurConvId("g:1");
  // An unchanged copy carries the version already stored, so the update is not newer and the
  // facade answers null.
  auto stale = operate_->getCopyMessageWithClientId("g:1", "mine");
  ASSERT_NE(stale, nullptr);
  EXPECT_EQ(operate_->updatePropertyMsg(stale, true), nullptr);
  EXPECT_TRUE(drain().empty());
  EXPECT_TRUE(reads->calls.empty());
}

// The facade announces the conversation an ext update moved; the changed messages are left to the caller,
// as copies it may keep.
TEST_F(OperateManagerTest, AnExtUpdateAnnouncesOnlyTheConversationItChanged) {
  open();
  storeConversation("g:1");
  for (int64_t i = 1; i <= 2; ++i) {
    auto m = message("g:1", "c-" + std::to_string(i), i, 1700000000000 + i);
    m->version = 1;
    operate_->saveMessage(m, false);
  }
  ASSERT_TRUE(drain().empty());

  // The rows build on each other: the third repeats version 2 for c-2, which the first row has
  // already stored, so nothing changes. The second does change c-1, but raises no event because
  // the conversation shows c-2 as its last message.
  const struct {
    const char* name;
    const char* clientId;
    int64_t index;
    int64_t version;
    std::vector<int> events;
    size_t changed;
  } cases[] = {
      {"the last message", "c-2", 2, 2, {13}, 1},
      {"an older message", "c-1", 1, 2, {}, 1},
      {"the same version again", "c-2", 2, 2, {}, 0},
      {"an unknown message", "c-9", 9, 5, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Builds a new message with the stored one's ids instead of a copy, so the match is made by
    // its identifiers.
    auto update = message("g:1", c.clientId, c.index, 1700000000000 + c.index);
    update->version = c.version;
    update->ext["biz"] = c.name;
    MessageList changed;
    operate_->updateMessageExt(update, changed);
    const auto got = drain();
    // Stops the test on a mismatch, because the checks below index into both results.
    ASSERT_EQ(typesOf(got), c.events);
    ASSERT_EQ(changed.size(), c.changed);
    if (!got.empty()) {
      const auto& last = got[0].resp().conversationresp().conversation().lastmessage();
      EXPECT_EQ(last.clientid(), "c-2");
      EXPECT_EQ(last.ext().at("biz"), c.name);
    }
    if (!changed.empty()) {
      ASSERT_NE(changed[0], nullptr);
      EXPECT_EQ(changed[0]->clientId(), c.clientId);
      EXPECT_EQ(changed[0]->ext.at("biz"), c.name);
      // What the caller got is its own: changing it changes nothing stored.
      changed[0]->ext["biz"] = "changed by the caller";
      EXPECT_EQ(operate_->getCopyMessageWithClientId("g:1", c.clientId)->ext.at("biz"), c.name);
    }
  }
}

// Changes from several threads while the callback thread builds their events: every announced record is
// a copy and every conversation event reads a fresh one, so nothing the host gets is shared with the cache.
TEST_F(OperateManagerTest, ChangesFromSeveralThreadsAnnounceConsistentRecords) {
  open();
  storeConversation("g:1");
  constexpr int kThreads = 3;
  constexpr int kPerThread = 10;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([this, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Gives each message its own index without coordination between the threads: t=0, i=0 is 1
        // and t=2, i=9 is 30, so the numbers 1 to 30 are each used once.
        const int64_t index = i * kThreads + t + 1;
        const std::string clientId = "c-" + std::to_string(index);
        operate_->saveMessage(message("g:1", clientId, index, 1700000000000 + index), true);
        operate_->updateReadBadgeCount("g:1", index, index, 0);
        // Every other message of the first thread goes again, announced with its quotes.
        if (t == 0 && i % 2 == 1) operate_->deleteMessage("g:1", clientId, true, true);
        // Each thread pages through the conversations as well, so reads of the cache run beside
        // the writes.
        ConversationList page;
        operate_->loadMoreConversationsWithSortOrder(kSortOrderBound, 10, page);
      }
    });
  }
  for (auto& writer : writers) writer.join();

  const int64_t highest = kThreads * kPerThread;
  // Read after all writers have joined, so the result is final: c-30, whatever order the saves ran
  // in.
  auto conversation = operate_->getCopyConversation("g:1");
  ASSERT_NE(conversation, nullptr);
  EXPECT_EQ(conversation->lastMsgUuid, "c-" + std::to_string(highest));
  // The number and order of events vary from run to run, so only the conversation id inside each
  // record is checked.
  for (const auto& e : drain()) {
    if (e.type() == ImBiz::onUpsertMessage || e.type() == ImBiz::onDeleteMessage) {
      EXPECT_EQ(e.resp().messageresp().message().conversationid(), "g:1");
    } else if (e.type() == ImBiz::onUpdateConversationCallback) {
      EXPECT_EQ(e.resp().conversationresp().conversation().id(), "g:1");
    }
  }
}

}  // namespace
}  // namespace wevra
