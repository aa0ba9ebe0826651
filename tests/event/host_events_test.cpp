// The host events as the host receives them: payloads, the visibility filter of message events and the
// fresh copy that conversation events read from the stores at delivery.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "imbiz.pb.h"
#include "sdk/core/core_context.h"
#include "sdk/core/imoption.h"
#include "sdk/event/event_bus.h"
#include "sdk/event/pb_convert.h"
#include "sdk/model/contact.h"
#include "sdk/model/conversation.h"
#include "sdk/model/message.h"
#include "sdk/storage/operate_manager.h"
#include "sdk/utils/utf8_text.h"
#include "tests/event/proto_texts.h"
#include "tests/support/event_inbox.h"

namespace wevra {
namespace {

// Raises events on a CoreEventbus and checks the payloads the host callback receives, with stores
// in a temp directory behind the bus. HostEventsTest creates the context, resolves the bus and the
// OperateManager and installs Events::callback; tests that need stored conversations call
// openStores and then storeConversation before raising anything. Most tests end with drain, which
// raises a marker and returns what arrived before it, so an event that was rightly dropped shows
// in the count without waiting for a timeout. The contact-list test installs ContactListBytes
// instead, which keeps the raw bytes and notes on arrival whether the watched records are gone.
class Events : public test::EventInbox<Events> {};

// The contact-list events as the host receives them, byte for byte, and whether every record being watched
// was already freed when each of them reached the host.
struct ContactListBytes {
  // `mu` guards the three vectors. `events` and `watchedGone` grow together, so the same index in
  // both describes one notification.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    // Weak pointers, so that watching a record does not keep it alive and spoil the check.
    std::vector<std::weak_ptr<Contact>> watched;
    std::vector<std::string> events;
    std::vector<bool> watchedGone;
  };
  // Never destroyed: a late notification may come while the process ends.
  static State& state() {
    static auto* s = new State;
    return *s;
  }
  static void callback(uint64_t size, void* data) {
    std::string bytes(static_cast<const char*>(data), size);
    delete[] static_cast<uint8_t*>(data);
    ImBiz::ImSDKNotify notify;
    // Other notifications are skipped, start-up reports for example. The buffer has been freed by
    // now, so leaving early does not leak it.
    if (!notify.ParseFromString(bytes) || notify.eventdata().type() != ImBiz::onContactsUpdate) return;
    State& s = state();
    std::lock_guard lock(s.mu);
    // Judged inside the callback, because a record freed only after the host was told would look
    // just as gone by the time the test reads the result. One living record is enough to make it
    // false; with nothing watched it stays true.
    bool gone = true;
    for (const auto& record : s.watched) gone = gone && record.expired();
    s.watchedGone.push_back(gone);
    s.events.push_back(std::move(bytes));
    s.cv.notify_all();
  }
  // False means that 30 seconds passed with fewer than `count` events, so callers assert it before
  // reading events[0].
  static bool waitCount(size_t count) {
    State& s = state();
    std::unique_lock lock(s.mu);
    return s.cv.wait_for(lock, std::chrono::seconds(30), [&] { return s.events.size() >= count; });
  }
};

// Builds a message the host may see, unless `clientId` is empty: the id is then never set, and the
// visibility filter hides the message.
std::shared_ptr<MessageObj> message(const std::string& convId, const std::string& clientId, int32_t type = 7) {
  auto msg = std::make_shared<MessageObj>();
  msg->conversationId = convId;
  msg->type = type;
  msg->content = R"({"text":"hi"})";
  msg->indexInConversation = 10000;
  msg->orderInConversation = 10000;
  msg->createdAt = 1700000000000;
  if (!clientId.empty()) msg->setClientId(clientId);
  return msg;
}

class HostEventsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Events::reset();
    // The process id and the test name keep tests that run at the same time in separate
    // directories.
    dir_ = std::filesystem::temp_directory_path() / ("wevra_events_" + std::to_string(::getpid()) + "_" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids get reused, so a directory left by an aborted run could have the same name; its
    // stores would change what a test finds.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    ImBiz::ImOption record;
    record.set_userid("42");
    record.set_localpath(dir_.string());
    ctx_ = std::make_shared<CoreCtx>(ImOption(record));
    bus_ = ctx_->resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus);
    operate_ = ctx_->resolve<OperateManager>(ServiceIdentity::kOperateManager);
    ASSERT_TRUE(bus_ && operate_);
    // Installed before the stores are opened, since openStores waits for a report that start-up
    // sends to the host.
    ctx_->setCallback(&Events::callback);
  }
  // The handles go first, then the context is released, and only then is the directory deleted, so
  // that the files are not removed under a context still using them.
  void TearDown() override {
    bus_.reset();
    operate_.reset();
    ctx_->release();
    ctx_.reset();
    std::filesystem::remove_all(dir_);
  }
  void openStores() {
    operate_->init(*ctx_->getOption());
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(operate_->isInitSuccess());
    // The first start-up of a user's stores ends with the one-time reference-info upgrade's report; the
    // drains below must see only what each test caused.
    Events::until(ImBiz::onReportEvent);
    Events::reset();
  }
  // Writes straight through the OperateManager and raises nothing on the bus itself, so a test can
  // store a conversation and then choose which event to raise for it.
  void storeConversation(const std::string& id, int64_t shortId) {
    auto conv = std::make_shared<Conversation>();
    conv->id = id;
    conv->shortId = shortId;
    conv->type = 2;
    conv->inboxType = 0;
    conv->isParticipant = true;
    conv->sortOrder = 1000;
    operate_->saveConversation(conv, true);
  }
  // A marker raised last: the host has received everything raised before it once the marker is there.
  std::vector<ImBiz::ImEventData> drain() {
    // This works because the bus delivers in posting order. The marker is an onDeleteConversation
    // event, so a test that raises that type itself could not use drain to collect it.
    bus_->onDeleteConversationResp("marker");
    auto got = Events::until(ImBiz::onDeleteConversation);
    got.pop_back();
    return got;
  }

  std::filesystem::path dir_;
  std::shared_ptr<CoreCtx> ctx_;
  std::shared_ptr<CoreEventbus> bus_;
  std::shared_ptr<OperateManager> operate_;
};

TEST_F(HostEventsTest, ConversationEventsCarryAFreshCopyOrNothing) {
  // Before the stores are open nothing can be read, so nothing is announced.
  bus_->onUpdateConversation("g:1");
  EXPECT_TRUE(drain().empty());
  // Clears the first marker along with the rest, so that the second drain starts from an empty
  // inbox.
  Events::reset();

  openStores();
  storeConversation("g:1", 42);
  bus_->onUpdateConversation("g:1");
  bus_->onCreateConversation("g:1");
  bus_->onUpdateConversation("g:unknown");
  const auto got = drain();
  // Three events were raised, but "g:unknown" is not in the stores, so it has no copy to send and
  // is left out.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].type(), ImBiz::onUpdateConversationCallback);
  EXPECT_EQ(got[1].type(), ImBiz::onCreatConversationCallback);
  for (const auto& e : got) {
    ASSERT_TRUE(e.resp().has_conversationresp());
    EXPECT_EQ(e.resp().conversationresp().conversation().id(), "g:1");
    // The raising calls passed only the id, so the short id can only have come from the stored
    // record. It was saved as the number 42 and reaches the host as text.
    EXPECT_EQ(e.resp().conversationresp().conversation().shortid(), "42");
  }
}

TEST_F(HostEventsTest, MessageEventsDropWhatTheHostMayNotSeeButDeletionsAlwaysGoOut) {
  auto visible = message("g:1", "c-visible");
  auto hidden = message("g:1", "");  // no client id: never shown
  bus_->onUpdateMessage(hidden);
  bus_->onNewMessage(hidden);
  bus_->onDeleteMessage(hidden);
  bus_->onUpdateMessage(visible);
  bus_->onNewMessage(visible);
  // One of the four entries may be shown. The null entry must be skipped as well, without
  // disturbing those behind it.
  bus_->onBatchUpdateMessages({hidden, nullptr, visible, hidden});
  bus_->onBatchUpdateMessages({hidden});
  const auto got = drain();
  // Seven calls give five events: the update and the new-message event of the hidden message are
  // dropped, while its deletion and both batches go out.
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].type(), ImBiz::onDeleteMessage);
  EXPECT_EQ(got[1].type(), ImBiz::onUpsertMessage);
  EXPECT_EQ(got[1].resp().messageresp().message().clientid(), "c-visible");
  EXPECT_EQ(got[2].type(), ImBiz::onNewMessage);
  EXPECT_EQ(got[3].type(), ImBiz::onBatchUpdateMessages);
  ASSERT_EQ(got[3].resp().latestmessagelistresp().messages_size(), 1);
  EXPECT_EQ(got[3].resp().latestmessagelistresp().messages(0).clientid(), "c-visible");
  // Sent although nothing in it may be shown.
  EXPECT_EQ(got[4].type(), ImBiz::onBatchUpdateMessages);
  EXPECT_EQ(got[4].resp().latestmessagelistresp().messages_size(), 0);
}

TEST_F(HostEventsTest, BatchOfConversationsSkipsThoseNotStored) {
  openStores();
  storeConversation("g:1", 1);
  CoreEventbus::ConvMsgMap batch;
  batch["g:1"]["c-1"] = message("g:1", "c-1");
  // The inner key says "c-2" but the message has no client id. The filter goes by the message, so
  // this one is left out.
  batch["g:1"]["c-2"] = message("g:1", "");
  batch["g:gone"]["c-3"] = message("g:gone", "c-3");
  bus_->onBatchUpdateConvMsg(batch, {"d-1", "d-2"});
  // Nothing is left of the conversations here, yet the event goes out because it still carries a
  // deletion.
  bus_->onBatchUpdateConvMsg({{"g:gone", {}}}, {"d-3"});
  const auto got = drain();
  ASSERT_EQ(got.size(), 2u);
  const auto& first = got[0].resp().batchupdateconvmsgresp();
  ASSERT_EQ(first.convmsgs_size(), 1);
  EXPECT_EQ(first.convmsgs(0).conversation().id(), "g:1");
  ASSERT_EQ(first.convmsgs(0).messages_size(), 1);
  EXPECT_EQ(first.convmsgs(0).messages(0).clientid(), "c-1");
  // Deleted ids are passed on as given, without being matched against the stored conversations.
  EXPECT_EQ(first.deletedmsgs_size(), 2);
  const auto& second = got[1].resp().batchupdateconvmsgresp();
  EXPECT_EQ(second.convmsgs_size(), 0);
  ASSERT_EQ(second.deletedmsgs_size(), 1);
  EXPECT_EQ(second.deletedmsgs(0), "d-3");
}

TEST_F(HostEventsTest, BoxAndListEventsFollowTheirSendingRules) {
  // Nothing for a null conversation or an empty list; empty lists of contacts and unread counts do go out.
  bus_->onLoadFoldConversation(nullptr);
  bus_->onLoadLastStrangerConversation(nullptr);
  bus_->onBatchDeleteConversations({});
  bus_->onContactsUpdate({});
  bus_->onUpdateTotalUnreadCountInfo(0, {});
  auto fold = std::make_shared<Conversation>();
  fold->id = "g:fold";
  bus_->onLoadFoldConversation(fold);
  bus_->onBatchDeleteConversations({"a", "b"});
  bus_->onUpdateTotalUnreadCountInfo(5, {{"key", UnreadInfo{"g:real", 9, 5, true}}});
  bus_->onRemoveConversationMembers("g:1", {7, 8});
  bus_->onUpdateConversationMinIndex("g:1", 30000);
  Participant member;
  member.userId = 7;
  member.alias = "seven";
  bus_->onAddConversationMember("g:1", {member});
  bus_->onUpdateConversationMember("g:1", {});
  // Handed over as a raw pointer and not deleted here: ownership passes to the bus with the call.
  auto* readIndex = new ImBiz::ConversationReadIndexChangeResp();
  readIndex->add_readinfo();
  bus_->onConversationReadIndexChange(readIndex);
  im_proto::GetConversationAuditUnreadResponseBody audit;
  audit.set_unread_count(4);
  bus_->onUpdateAuditUnread(audit);

  const auto got = drain();
  std::vector<int> types;
  for (const auto& e : got) types.push_back(e.type());
  // Fourteen calls leave eleven events, in the order raised: the first three calls send nothing.
  // Comparing the whole list first makes a failure print every type, before the size check that
  // protects the indexing below.
  EXPECT_EQ(types, (std::vector<int>{3, 20, 30, 32, 20, 28, 17, 27, 16, 26, 22}));
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(got[0].resp().contactlistresp().contacts_size(), 0);
  EXPECT_EQ(got[1].resp().updatetotalunreadcountinforesp().data_size(), 0);
  EXPECT_EQ(got[2].resp().conversationresp().conversation().id(), "g:fold");
  EXPECT_EQ(got[3].resp().batchdeleteconversationsresp().convids_size(), 2);
  const auto& unread = got[4].resp().updatetotalunreadcountinforesp();
  EXPECT_EQ(unread.totalunreadcount(), 5);
  ASSERT_EQ(unread.data_size(), 1);
  // The entry's own id, not the map's key.
  EXPECT_EQ(unread.data(0).convid(), "g:real");
  EXPECT_EQ(unread.data(0).sortorder(), 9);
  EXPECT_TRUE(unread.data(0).needdowngrade());
  EXPECT_EQ(got[5].resp().onremovemembers().members_size(), 2);
  EXPECT_EQ(got[6].resp().updateconversationminindexresp().minindex(), 30000);
  ASSERT_EQ(got[7].resp().conversationmemberlistresp().members_size(), 1);
  EXPECT_EQ(got[7].resp().conversationmemberlistresp().members(0).alias(), "seven");
  // The one entry added was left at its defaults and still counts.
  EXPECT_EQ(got[9].resp().conversationreadindexchangeresp().readinfo_size(), 1);
  EXPECT_EQ(got[10].resp().getauditunreadresp().unread_count(), 4);
}

TEST_F(HostEventsTest, FirstLoadRecordsItsMeasureOnceAndAlwaysSends) {
  auto conv = std::make_shared<Conversation>();
  conv->id = "g:first";
  bus_->onFirstLoadConversations({conv, nullptr});
  // Copied before the second load, so that the later comparison is with the time first recorded
  // and not with whatever the map holds by then.
  const std::string first = bus_->timeMeasures().at("sdkStartFFICall");
  // Lets the clock move on, so that a measure recorded again could show a different time.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  bus_->onFirstLoadConversations({});
  EXPECT_EQ(bus_->timeMeasures().at("sdkStartFFICall"), first);
  const auto got = drain();
  ASSERT_EQ(got.size(), 2u);
  const auto& load = got[0].resp().conversationloadresp();
  ASSERT_EQ(load.conversations_size(), 2);
  EXPECT_EQ(load.conversations(0).id(), "g:first");
  // A null entry keeps its place as an empty record.
  EXPECT_EQ(load.conversations(1).id(), "");
  // The second load has no conversations and is sent all the same.
  EXPECT_EQ(got[1].resp().conversationloadresp().conversations_size(), 0);
}

// The list goes to the host as the bytes of the whole list set as the payload's member would give, with every
// text set as before and each made well-formed, null entries included. The records only the event held are
// freed as they are written, before the host hears of them; one that another holder keeps is written as
// well and stays with that holder.
TEST_F(HostEventsTest, ContactListEventIsTheWholeListsBytesAndFreesEachRecordOnceWritten) {
  ctx_->setCallback(&ContactListBytes::callback);
  auto full = std::make_shared<Contact>();
  int filled = 0;
  for (std::string* field :
       {&full->uid, &full->nickname, &full->signature, &full->customID, &full->customVerifyInfo, &full->weiboVerifyInfo,
        &full->shortID, &full->secUserID, &full->contactName, &full->enterpriseVerifyInfo, &full->liveSPName,
        &full->liveSPAvatar, &full->roleTagStr, &full->remarkName, &full->avatar_small.uri, &full->avatar_thumb.uri}) {
    *field = "text " + std::to_string(++filled);
  }
  full->followStatus = 2;
  full->latestChatTimestamp = 1700000000;
  full->imageSendExempt = true;
  full->im_role_ids = {1, 2};
  full->avatar_small.url_list = {"https://a/1", "https://a/2"};
  auto illFormed = std::make_shared<Contact>();
  illFormed->uid = "7";
  // The bytes ff and fe never occur in valid UTF-8, nor does the c0 used below, so both a plain
  // text and an entry of a url list need repair.
  illFormed->nickname = "bad \xff\xfe end";
  illFormed->avatar_thumb.url_list = {"\xc0"};
  auto kept = std::make_shared<Contact>();
  kept->uid = "kept";
  kept->remarkName = "mine";

  // A filled record, one with all defaults, an ill-formed one, a null and one the test keeps. With
  // the 300 added below, the list has 305 entries.
  std::vector<std::shared_ptr<Contact>> list = {full, std::make_shared<Contact>(), illFormed, nullptr, kept};
  for (int i = 0; i < 300; ++i) {
    auto contact = std::make_shared<Contact>();
    contact->uid = std::to_string(100000 + i);
    // Lengths run from 0 to 39 and start again, so every fortieth of these records has an empty
    // nickname, and the record sizes vary along the list.
    contact->nickname = std::string(static_cast<size_t>(i % 40), 'n');
    contact->followStatus = i % 3;
    list.push_back(contact);
  }

  ImBiz::ImSDKNotify expected;
  expected.set_type(ImBiz::event);
  expected.mutable_eventdata()->set_type(ImBiz::onContactsUpdate);
  ImBiz::GetContactListResp* records = expected.mutable_eventdata()->mutable_resp()->mutable_contactlistresp();
  // add_contacts() has already appended a record when convert looks at the contact. For the null
  // entry convert writes nothing and returns false, which leaves an empty record in that place;
  // hence the ignored result.
  for (const auto& contact : list) (void)convert(contact, records->add_contacts());
  test::setEmptyTextsExplicitly(expected);
  makeTextFieldsValidUtf8(expected);
  std::string expectedBytes;
  ASSERT_TRUE(expected.SerializeToString(&expectedBytes));
  // Checks the expectation itself: ef bf bd is the UTF-8 form of the replacement character U+FFFD,
  // so the ill-formed nickname really was repaired in the bytes compared below.
  ASSERT_NE(expectedBytes.find("bad \xef\xbf\xbd"), std::string::npos);

  {
    // The braces end this lock before the event is raised, because the callback takes the same
    // mutex.
    std::lock_guard lock(ContactListBytes::state().mu);
    ContactListBytes::state().watched.clear();
    for (const auto& contact : list) {
      // 303 of the 305 entries are watched: the null has nothing to watch, and `kept` stays alive
      // through the test's own pointer.
      if (contact && contact != kept) ContactListBytes::state().watched.push_back(contact);
    }
  }
  // After these resets and the move below, the event is the only owner of the watched records. Any
  // pointer left in the test would keep its record alive and make watchedGone false.
  full.reset();
  illFormed.reset();
  bus_->onContactsUpdate(std::move(list));
  ASSERT_TRUE(ContactListBytes::waitCount(1));
  std::lock_guard lock(ContactListBytes::state().mu);
  EXPECT_EQ(ContactListBytes::state().events[0], expectedBytes);
  EXPECT_TRUE(ContactListBytes::state().watchedGone[0]);
  // The shared record must still have its text: writing it may not move the strings out of a
  // record that someone else holds.
  EXPECT_EQ(kept->remarkName, "mine");
}

}  // namespace
}  // namespace wevra
