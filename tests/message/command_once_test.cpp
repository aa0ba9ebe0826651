// A command that comes again changes nothing: pushed while a pull of its stream is on its way and then carried by
// that pull's page, brought again by a page, or again after newer changes; also across a launch, for a command
// applied by push while its cursor was held back. Through the real stores, the real page path and the host's
// events: each command applied twice leaves what it leaves applied once.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "MMKV.h"
#include "sdk/core/kv_manager.h"
#include "sdk/sync/pulled_page.h"
#include "tests/message/flow_store_fixture.h"
#include "tests/message/push_shape.h"

namespace wevra::test {
namespace {

using json = nlohmann::json;

constexpr const char* kConv = "0:1:1001:2002";
constexpr const char* kAppliedKey = "key_applied_cmd_index";
// The events a command raises: delete message, delete conversation, update conversation, minimum index, batch.
const std::set<int32_t> kCommandEvents = {6, 9, 13, 17, 23};

// What the stores and the host hold of conversation A once a run of steps is done.
struct Outcome {
  bool conversationStored = false;
  int64_t minIndex = 0;
  int64_t readIndex = 0;
  int64_t readBadgeCount = 0;
  bool participant = false;
  std::set<std::string> messages;
  size_t removedCalls = 0;
  size_t addedCalls = 0;
  std::map<int32_t, int> events;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "{stored " << o.conversationStored << ", min " << o.minIndex << ", read " << o.readIndex << "/"
     << o.readBadgeCount << ", participant " << o.participant << ", messages";
  for (const auto& id : o.messages) os << " " << id;
  os << ", removed " << o.removedCalls << ", added " << o.addedCalls << ", events";
  for (const auto& [type, count] : o.events) os << " " << type << "x" << count;
  return os << "}";
}

// How a step brings its command: pushed, in a page of its own, twice in one page. The other steps change
// conversation A otherwise: a newer message stored by a page, a newer read of the user's own.
enum class Via { kPush, kPage, kTwiceInOnePage, kNewerMessage, kLocalRead };
struct Step {
  Via via;
  bool newer = false;  // the case's newer command instead of its command
};

struct Case {
  const char* name;
  json command;
  json newer;  // a later command of the same conversation
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

std::vector<Case> commandCases() {
  return {
      // Applied again, the clear finds its own target at the cleared index and deletes the conversation, the
      // newer message left in the message store.
      {"clear history below the last message",
       {{"command_type", 620}, {"last_message_index", 20000}},
       {{"command_type", 620}, {"last_message_index", 30000}}},
      // Applied again, the read state rolls a newer read back.
      {"mark read",
       {{"command_type", 1}, {"read_index", 20000}, {"read_badge_count", 2}},
       {{"command_type", 1}, {"read_index", 30000}, {"read_badge_count", 3}}},
      // Applied again, the removal is heard twice.
      {"kicked out",
       {{"command_type", 7}, {"removed_participant", {1001}}},
       {{"command_type", 7}, {"added_participant", {5}}}},
  };
}

class CommandOnceTest : public FlowStoreTest {
 protected:
  static constexpr int64_t kIndex = 11;
  static constexpr int64_t kNewerIndex = 12;

  void SetUp() override {
    FlowStoreTest::SetUp();
    prepare();
  }
  // Conversation A with three messages, its last one at index 30000.
  void prepare() {
    ASSERT_TRUE(addMemberTables());
    ASSERT_NE(addConversation(kConv), nullptr);
    for (int i = 1; i <= 3; ++i) {
      ASSERT_TRUE(op_->saveMessage(serverMessage(kConv, "a-" + std::to_string(i), 7, 800 + i, 10000 * i), false, true));
    }
    ASSERT_EQ(op_->getCopyConversation(kConv)->lastMsgIndex, 30000);
    commandsSynced(*receiver_);
    (void)events();
    recorder_->clear();
  }
  static std::string contentOf(const json& command) {
    json full = command;
    full["conversation_id"] = kConv;
    return full.dump();
  }
  // The same command as a push names it and as a page carries it: the server id tells them for one.
  static std::shared_ptr<im_proto::Response> pushOf(int64_t index, const json& command) {
    return push({.type = 50001,
                 .cmdIndex = index,
                 .convId = kConv,
                 .clientId = "cmd-" + std::to_string(index),
                 .content = contentOf(command),
                 .convType = 2});
  }
  static std::shared_ptr<MessageObj> pageMessageOf(int64_t index, const json& command) {
    return serverMessage(kConv, "cmd-" + std::to_string(index), 50001, 100000 + index, 0, contentOf(command));
  }
  void run(const Case& c, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      const int64_t index = step.newer ? kNewerIndex : kIndex;
      const json& command = step.newer ? c.newer : c.command;
      switch (step.via) {
        case Via::kPush:
          receiver_->onNewMessageFromPush(pushOf(index, command));
          break;
        case Via::kPage:
          EXPECT_TRUE(storePulledPage(ctx_.get(), {pageMessageOf(index, command)}, true));
          break;
        case Via::kTwiceInOnePage:
          EXPECT_TRUE(
              storePulledPage(ctx_.get(), {pageMessageOf(index, command), pageMessageOf(index, command)}, true));
          break;
        case Via::kNewerMessage:
          EXPECT_TRUE(storePulledPage(ctx_.get(), {serverMessage(kConv, "a-4", 7, 804, 40000)}, true));
          break;
        case Via::kLocalRead:
          op_->updateReadBadgeCount(kConv, 30000, 0, 3);
          break;
      }
    }
  }
  Outcome outcome() {
    Outcome o;
    auto conv = op_->getStorageManager()->loadConversationWithConvId(kConv);
    o.conversationStored = conv != nullptr;
    if (conv) {
      o.minIndex = conv->settingInfo.minIndex;
      o.readIndex = conv->settingInfo.readIndex;
      o.readBadgeCount = conv->settingInfo.readBadgeCount;
      o.participant = conv->isParticipant;
    }
    for (const char* id : {"a-1", "a-2", "a-3", "a-4"}) {
      if (op_->getStorageManager()->getMessageWithClientId(kConv, id)) o.messages.insert(id);
    }
    o.removedCalls = recorder_->removed().size();
    o.addedCalls = recorder_->added().size();
    for (int32_t type : typesOf(events())) {
      if (kCommandEvents.contains(type)) ++o.events[type];
    }
    return o;
  }
  // The steps on a fresh instance.
  Outcome outcomeOf(const Case& c, const std::vector<Step>& steps) {
    TearDown();
    startInstance();
    prepare();
    run(c, steps);
    return outcome();
  }
  bool commandsPersisted() {
    auto store = ctx_->resolve<KVManager>(ServiceIdentity::kKVManager)->getMMKV();
    return store && store->containsKey(kAppliedKey);
  }
};

// One command per test: each order runs on fresh instances.
class CommandTwiceTest : public CommandOnceTest, public ::testing::WithParamInterface<Case> {};

TEST_P(CommandTwiceTest, ACommandAppliedTwiceLeavesWhatItLeavesAppliedOnce) {
  struct Order {
    const char* name;
    std::vector<Step> twice;
    std::vector<Step> once;  // the same without the command's second coming
  };
  const Case& c = GetParam();
  const bool clear = c.command["command_type"] == 620;
  const bool read = c.command["command_type"] == 1;
  // What comes between the two: for a clear a newer message and a newer clear, for a read a newer read of the
  // user's own, else the newer command.
  std::vector<Step> between = {{Via::kPush, true}};
  if (clear) between = {{Via::kNewerMessage}, {Via::kPush, true}};
  if (read) between = {{Via::kLocalRead}};
  auto with = [&](std::vector<Step> steps) {
    steps.insert(steps.begin() + 1, between.begin(), between.end());
    return steps;
  };
  const std::vector<Order> orders = {
      {"pushed, then in the page", {{Via::kPush}, {Via::kPage}}, {{Via::kPush}}},
      {"in the page, then pushed", {{Via::kPage}, {Via::kPush}}, {{Via::kPage}}},
      {"pushed, a newer change, then in the page", with({{Via::kPush}, {Via::kPage}}), with({{Via::kPush}})},
      {"in a page, a newer change, then in a page again", with({{Via::kPage}, {Via::kPage}}), with({{Via::kPage}})},
      {"twice in one page", {{Via::kTwiceInOnePage}}, {{Via::kPage}}},
  };
  if (read) {
    // And after a newer mark read that came as a command.
    std::vector<Step> twice = {{Via::kPush}, {Via::kPush, true}, {Via::kPage}};
    const Outcome once = outcomeOf(c, {{Via::kPush}, {Via::kPush, true}});
    EXPECT_EQ(once.readIndex, 30000);
    EXPECT_EQ(outcomeOf(c, twice), once);
  }
  for (const Order& order : orders) {
    SCOPED_TRACE(order.name);
    const Outcome once = outcomeOf(c, order.once);
    const Outcome twice = outcomeOf(c, order.twice);
    EXPECT_EQ(twice, once);
  }
  // What one application leaves: a partial clear keeps the newer message, a removal is heard once.
  const Outcome once = outcomeOf(c, {{Via::kPush}});
  if (clear) {
    EXPECT_TRUE(once.conversationStored);
    EXPECT_EQ(once.messages, (std::set<std::string>{"a-3"}));
    EXPECT_EQ(once.events, (std::map<int32_t, int>{{13, 1}, {17, 1}}));
  } else if (read) {
    EXPECT_EQ(once.readIndex, 20000);
  } else {
    EXPECT_FALSE(once.participant);
    EXPECT_EQ(once.removedCalls, 1u);
    EXPECT_EQ(once.events, (std::map<int32_t, int>{{13, 1}}));
  }
}

// A different clear whose target lies at or below what was cleared still deletes the conversation: only the same
// command twice is dropped.
TEST_F(CommandOnceTest, ADifferentClearAtTheClearedIndexStillDeletes) {
  const json clear = {{"command_type", 620}, {"last_message_index", 20000}};
  receiver_->onNewMessageFromPush(pushOf(kIndex, clear));
  ASSERT_NE(op_->getStorageManager()->loadConversationWithConvId(kConv), nullptr);
  receiver_->onNewMessageFromPush(pushOf(kNewerIndex, clear));
  EXPECT_EQ(op_->getStorageManager()->loadConversationWithConvId(kConv), nullptr);
}

// What tells two commands apart: a server may name two commands with one index, and their server ids make them
// two; one server id is one command whatever index it comes with, or none (a page's copy).
TEST_F(CommandOnceTest, TwoCommandsAtOneIndexAreTwoAndOneServerIdIsOneCommand) {
  const auto pushAt = [](int64_t index, int64_t serverId, const json& command) {
    auto pushed = pushOf(index, command);
    auto* body = pushed->mutable_body()->mutable_has_new_message_notify()->mutable_message();
    body->set_server_message_id(serverId);
    (*body->mutable_ext())["s:client_message_id"] = "cmd-" + std::to_string(serverId);
    return pushed;
  };
  const auto pageCopy = [](int64_t serverId, const json& command) {
    return serverMessage(kConv, "cmd-" + std::to_string(serverId), 50001, serverId, 0, contentOf(command));
  };
  const json deleteFirst = {{"command_type", 2}, {"message_id", 801}};
  const json deleteSecond = {{"command_type", 2}, {"message_id", 802}};
  const json read = {{"command_type", 1}, {"read_index", 20000}, {"read_badge_count", 2}};
  struct Row {
    const char* name;
    std::function<void()> steps;
    std::set<std::string> messages;
    int64_t readIndex;
  };
  const std::vector<Row> rows = {
      {"two pushes at one index",
       [&] {
         receiver_->onNewMessageFromPush(pushAt(kIndex, 500, deleteFirst));
         receiver_->onNewMessageFromPush(pushAt(kIndex, 501, deleteSecond));
       },
       {"a-3"},
       0},
      {"two at one index in one run of pushes",
       [&] {
         receiver_->onNewMessagesFromPush({pushAt(kIndex, 500, deleteFirst), pushAt(kIndex, 501, deleteSecond)});
       },
       {"a-3"},
       0},
      // Applied again after the user's newer read, the read would roll back to 20000.
      {"pushed at its index, then in a page",
       [&] {
         receiver_->onNewMessageFromPush(pushAt(kIndex, 500, read));
         op_->updateReadBadgeCount(kConv, 30000, 0, 3);
         EXPECT_TRUE(storePulledPage(ctx_.get(), {pageCopy(500, read)}, true));
       },
       {"a-1", "a-2", "a-3"},
       30000},
      {"pushed at two indexes",
       [&] {
         receiver_->onNewMessageFromPush(pushAt(kIndex, 500, read));
         op_->updateReadBadgeCount(kConv, 30000, 0, 3);
         receiver_->onNewMessageFromPush(pushAt(kNewerIndex, 500, read));
       },
       {"a-1", "a-2", "a-3"},
       30000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    startInstance();
    prepare();
    row.steps();
    const Outcome o = outcome();
    EXPECT_EQ(o.messages, row.messages);
    EXPECT_EQ(o.readIndex, row.readIndex);
  }
}

// A command a push applied while its cursor was held back (a pull of its stream on its way, or before the
// launch's pull stored its command part) comes again with the next pull, also after the next launch: the
// launch reads back what the last one applied and drops it. Once a pull's cursor covers it, it is no longer
// kept.
TEST_P(CommandTwiceTest, ACommandAppliedWhileItsCursorWasHeldBackIsNotAppliedAgainAfterTheNextLaunch) {
  const Case& c = GetParam();
  for (bool pullOnItsWay : {true, false}) {
    SCOPED_TRACE(pullOnItsWay ? "a pull on its way" : "before the launch's pull");
    TearDown();
    startInstance();
    prepare();
    if (!pullOnItsWay) {
      relaunch();
    }
    const int64_t cursor = cursors_->cmdVersion(0);
    if (pullOnItsWay) receiver_->beginCommandPull(0);
    run(c, {{Via::kPush}});
    // The pull's page was refused, or never came.
    if (pullOnItsWay) receiver_->endCommandPull(0, false);
    EXPECT_EQ(cursors_->cmdVersion(0), cursor);
    EXPECT_TRUE(commandsPersisted());
    Outcome once = outcome();

    relaunch();
    recorder_->clear();
    receiver_->beginCommandPull(0);
    run(c, {{Via::kPage}});
    cursors_->setCmdVersion(0, kIndex);
    receiver_->endCommandPull(0, true);
    // The new instance's recorder heard nothing, and no event came.
    once.removedCalls = 0;
    once.events.clear();
    EXPECT_EQ(outcome(), once);
    EXPECT_FALSE(commandsPersisted());
  }
}

// The stored entries are outside input: a value that is not what this code writes is ignored whole (the command
// it seems to name is applied when it comes), never a crash; only a well-formed one holds a command back.
TEST_F(CommandOnceTest, AMalformedStoredValueIsIgnored) {
  const Case c = commandCases()[1];  // mark read
  std::string tooMany = "0:11:100011";
  for (int i = 0; i < 256; ++i) tooMany += ";0:1:" + std::to_string(i + 1);
  std::string tooLong = "0:11:100011";
  while (tooLong.size() <= 16 * 1024) tooLong += ";0:99:1";
  struct Stored {
    const char* name;
    std::string value;
    bool applied;
  };
  const std::vector<Stored> values = {
      {"well formed: held back", "0:11:100011", false},
      {"garbage after an entry", "0:11:100011;garbage", true},
      {"a trailing separator", "0:11:100011;", true},
      {"four numbers", "0:11:100011:7", true},
      {"a number out of range", "0:11:99999999999999999999", true},
      {"more entries than are kept", tooMany, true},
      {"longer than any kept list", tooLong, true},
      {"empty", "", true},
  };
  for (const Stored& stored : values) {
    SCOPED_TRACE(stored.name);
    TearDown();
    startInstance();
    prepare();
    ctx_->resolve<KVManager>(ServiceIdentity::kKVManager)->getMMKV()->set(stored.value, kAppliedKey);
    relaunch();
    run(c, {{Via::kPage}});
    EXPECT_EQ(outcome().readIndex, stored.applied ? 20000 : 0);
  }
  // A value of another kind under the key.
  TearDown();
  startInstance();
  prepare();
  ctx_->resolve<KVManager>(ServiceIdentity::kKVManager)->getMMKV()->set(int64_t{7}, kAppliedKey);
  relaunch();
  run(c, {{Via::kPage}});
  EXPECT_EQ(outcome().readIndex, 20000);
}

INSTANTIATE_TEST_SUITE_P(Commands, CommandTwiceTest, ::testing::ValuesIn(commandCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           const std::string type = info.param.command["command_type"].dump();
                           return type == "620" ? std::string("ClearHistory")
                                  : type == "1" ? std::string("MarkRead")
                                                : std::string("KickedOut");
                         });

}  // namespace
}  // namespace wevra::test
