// Command messages (type 50001) of every command type on real stores: what each changes locally, which
// refreshes and member calls it starts, and which host events it raises, pushed and in a pulled page.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "sdk/message/batch_update_manager.h"
#include "tests/message/flow_store_fixture.h"

namespace wevra::test {
namespace {

// Feeds command messages to the receiver over real stores and compares what they leave behind.
// Each table row gets its own conversation with two stored messages, and its command is handed
// over either alone, as a push, or with a batch that is flushed afterwards, as in a pulled page.
// The stores then show the local change, the recorder shows refreshes and member calls, and the
// collected host events show what was raised. The last test takes the receiver's own page entry
// point instead, where the test flushes nothing itself.
constexpr int32_t kEventDeleteMessage = 6;
constexpr int32_t kEventDeleteConversation = 9;
constexpr int32_t kEventUpdateConversation = 13;
constexpr int32_t kEventMinIndex = 17;
constexpr int32_t kEventBatch = 23;
// Index of the message "last"; "target" sits at 10000. A clear up to 10000 therefore removes
// "target" and keeps "last", while one up to 20000 covers both.
constexpr int64_t kLastIndex = 20000;
// The version stored with each conversation, which the rows for command 6 straddle: 10 starts no
// refresh, 11 starts one.
constexpr int64_t kCoreVersion = 10;
// Command 4 draws its line differently from command 6: a version equal to the stored 5 already
// refreshes, and only the older 4 is ignored.
constexpr int64_t kSettingVersion = 5;

// One command and the state expected after it. Rows are filled by position, so a new field has to
// go into every row at the same place.
struct CommandCase {
  const char* name;
  nlohmann::json command;  // conversation_id is filled in; null: the content is not JSON
  bool inPage;             // in a pulled page (with a batch) instead of pushed
  // Outcome.
  bool targetStored;
  bool lastStored;  // the conversation's last message; gone only when the whole conversation was deleted
  bool participant;
  // Stays 0 unless the command marks the conversation read.
  int64_t readIndex;
  size_t refreshes;
  // Compared only when a refresh was recorded, so the 0 in rows without one is not checked. A
  // refresh from the stored conversation carries its short id, 11; the row adding a member expects
  // 0, as its command names no short id.
  int64_t refreshShortId;
  // Empty means that no removal call may be made; otherwise exactly one call must carry all these
  // ids in this order.
  std::vector<int64_t> removed;
  size_t added;
  std::set<int32_t> events;  // among 6, 9, 13, 17 and 23
};

class CommandMessageTest : public FlowStoreTest {};

TEST_F(CommandMessageTest, EveryCommandTypeDoesWhatItSays) {
  using json = nlohmann::json;
  const std::set<int32_t> none;
  // Reading a row: in "2 deletes a stored message", the values false, false, true, true after the
  // command mean pushed, "target" gone, "last" kept and the user still a participant. Then come
  // read index 0, no refresh, short id 0, nobody removed, nobody added, and the events.
  const std::vector<CommandCase> cases = {
      {"no command type", json::object(), false, true, true, true, 0, 0, 0, {}, 0, none},
      {"content that is not JSON", nullptr, false, true, true, true, 0, 0, 0, {}, 0, none},
      {"2 deletes a stored message",
       {{"command_type", 2}, {"message_id", 500}},
       false,
       false,
       true,
       true,
       0,
       0,
       0,
       {},
       0,
       {kEventDeleteMessage}},
      {"2 in a page records the deletion in the batch",
       {{"command_type", 2}, {"message_id", 500}},
       true,
       false,
       true,
       true,
       0,
       0,
       0,
       {},
       0,
       {kEventDeleteMessage, kEventBatch}},
      {"2 for a server id not stored",
       {{"command_type", 2}, {"message_id", 777}},
       false,
       true,
       true,
       true,
       0,
       0,
       0,
       {},
       0,
       none},
      {"1 marks read",
       {{"command_type", 1}, {"read_index", 10000}},
       false,
       true,
       true,
       true,
       10000,
       0,
       0,
       {},
       0,
       {kEventUpdateConversation}},
      {"14 marks read too",
       {{"command_type", 14}, {"read_index", 10000}},
       false,
       true,
       true,
       true,
       10000,
       0,
       0,
       {},
       0,
       {kEventUpdateConversation}},
      {"3 below the last message clears up to its index",
       {{"command_type", 3}, {"last_message_index", 10000}},
       false,
       false,
       true,
       true,
       0,
       0,
       0,
       {},
       0,
       {kEventUpdateConversation, kEventMinIndex}},
      {"3 at the last message deletes",
       {{"command_type", 3}, {"last_message_index", kLastIndex}},
       false,
       false,
       false,
       true,
       0,
       0,
       0,
       {},
       0,
       {kEventUpdateConversation, kEventDeleteConversation}},
      {"620 clears as 3",
       {{"command_type", 620}, {"last_message_index", 10000}},
       false,
       false,
       true,
       true,
       0,
       0,
       0,
       {},
       0,
       {kEventUpdateConversation, kEventMinIndex}},
      {"1010 deletes as 3",
       {{"command_type", 1010}, {"last_message_index", kLastIndex}},
       false,
       false,
       false,
       true,
       0,
       0,
       0,
       {},
       0,
       {kEventUpdateConversation, kEventDeleteConversation}},
      {"4 of the stored setting version refreshes",
       {{"command_type", 4}, {"conversation_version", kSettingVersion}},
       false,
       true,
       true,
       true,
       0,
       1,
       11,
       {},
       0,
       none},
      {"4 of an older setting version does nothing",
       {{"command_type", 4}, {"conversation_version", kSettingVersion - 1}},
       false,
       true,
       true,
       true,
       0,
       0,
       0,
       {},
       0,
       none},
      {"5 does nothing", {{"command_type", 5}}, false, true, true, true, 0, 0, 0, {}, 0, none},
      {"5 in a page marks the conversation updated",
       {{"command_type", 5}},
       true,
       true,
       true,
       true,
       0,
       0,
       0,
       {},
       0,
       {kEventBatch}},
      {"6 of the stored core version does not refresh",
       {{"command_type", 6}, {"group_version", kCoreVersion}},
       false,
       true,
       true,
       true,
       0,
       0,
       0,
       {},
       0,
       none},
      {"6 of a newer core version refreshes",
       {{"command_type", 6}, {"group_version", kCoreVersion + 1}},
       false,
       true,
       true,
       true,
       0,
       1,
       11,
       {},
       0,
       none},
      {"7 removing the user and two others",
       {{"command_type", 7}, {"removed_participant", {1001, 2, 3}}},
       false,
       true,
       true,
       false,
       0,
       0,
       0,
       {1001, 2, 3},
       0,
       {kEventUpdateConversation}},
      {"7 adding a member refreshes by the command's ids",
       {{"command_type", 7}, {"added_participant", {5}}, {"inbox_type", 0}, {"conversation_type", 2}},
       false,
       true,
       true,
       true,
       0,
       1,
       0,
       {},
       1,
       none},
      {"8 is not acted on",
       {{"command_type", 8}, {"last_message_index", kLastIndex}},
       false,
       true,
       true,
       true,
       0,
       0,
       0,
       {},
       0,
       none},
      {"13 is not acted on",
       {{"command_type", 13}, {"read_index", 10000}},
       false,
       true,
       true,
       true,
       0,
       0,
       0,
       {},
       0,
       none},
      {"15 refreshes whatever the versions", {{"command_type", 15}}, false, true, true, true, 0, 1, 11, {}, 0, none},
  };
  int n = 0;
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh conversation per row keeps one command's deletions and read marks from changing the
    // next row's start.
    const std::string convId = "cmd-" + std::to_string(++n);
    auto conv = std::make_shared<Conversation>();
    conv->id = convId;
    conv->shortId = 11;
    conv->type = 2;
    conv->inboxType = 0;
    conv->isParticipant = true;
    // Set to the index of the message "last" saved below, so that the conversation and its stored
    // messages agree on where it ends.
    conv->lastMsgIndex = kLastIndex;
    conv->coreInfo.version = kCoreVersion;
    conv->settingInfo.version = kSettingVersion;
    op_->saveConversation(conv, true);
    // Server id 500 is the one the rows for command 2 name; 777 matches neither stored message.
    op_->saveMessage(serverMessage(convId, "target", 7, 500, 10000), false);
    op_->saveMessage(serverMessage(convId, "last", 7, 501, kLastIndex), false);
    // The recorder and, next, the event list are emptied after the setup, so that only the
    // command's own effects are counted.
    recorder_->clear();
    (void)events();

    // A lone brace cannot be parsed as JSON, and a null command leaves it as the content.
    std::string content = "{";
    if (!c.command.is_null()) {
      nlohmann::json command = c.command;
      // An empty object is not null, so the row without a command type still sends valid JSON that
      // holds just the conversation id.
      command["conversation_id"] = convId;
      content = command.dump();
    }
    auto msg = serverMessage(convId, "command-" + std::to_string(n), 50001, 0, 0, content);
    // The batch passed along is what makes this a page rather than a push. What the command
    // records in it reaches the host only through the flush, which raises event 23.
    if (c.inPage) {
      auto batch = std::make_shared<BatchUpdateManager>(ctx_.get());
      receiver_->processNewMessage(msg, batch);
      batch->batchUpdateToJS();
    } else {
      receiver_->processNewMessage(msg, nullptr);
    }

    EXPECT_EQ(stored(convId, "target"), c.targetStored);
    EXPECT_EQ(stored(convId, "last"), c.lastStored);
    // The conversation must still be readable in every row, even where the command raised the
    // event for its deletion and "last" is gone.
    auto after = op_->getCopyConversation(convId);
    ASSERT_NE(after, nullptr);
    {
      EXPECT_EQ(after->isParticipant, c.participant);
      EXPECT_EQ(static_cast<int64_t>(after->settingInfo.readIndex), c.readIndex);
    }
    const auto refreshes = recorder_->refreshes();
    EXPECT_EQ(refreshes.size(), c.refreshes);
    // Looking at the first entry is enough, as the count was compared above and no row expects
    // more than one refresh.
    if (!refreshes.empty()) {
      EXPECT_EQ(refreshes[0].convId, convId);
      EXPECT_EQ(refreshes[0].shortId, c.refreshShortId);
    }
    const auto removed = recorder_->removed();
    if (c.removed.empty()) {
      EXPECT_TRUE(removed.empty());
    } else {
      ASSERT_EQ(removed.size(), 1u);
      EXPECT_EQ(removed[0].second, c.removed);
    }
    EXPECT_EQ(recorder_->added().size(), c.added);
    // A set filtered to the five types of the table: it tells which of them were raised, but not
    // how often, in what order, or whether other types came too.
    std::set<int32_t> raised;
    for (int32_t type : typesOf(events())) {
      if (type == kEventDeleteMessage || type == kEventDeleteConversation || type == kEventUpdateConversation ||
          type == kEventMinIndex || type == kEventBatch) {
        raised.insert(type);
      }
    }
    EXPECT_EQ(raised, c.events);
  }
}

// A deletion in a pulled page reaches the host in the page's one batch event, under its client id.
TEST_F(CommandMessageTest, ADeletionInAPageIsListedInTheBatch) {
  addConversation("conv-1");
  op_->saveMessage(serverMessage("conv-1", "target", 7, 500, 10000), false);
  (void)events();
  // The command names the message by its server id, 500, while the batch must list the client id
  // "target", so the id has to be looked up in the store.
  auto msg = serverMessage("conv-1", "command-1", 50001, 0, 0,
                           R"({"command_type":2,"conversation_id":"conv-1","message_id":500})");
  receiver_->batchProcessMessageFromPull({msg}, true);
  std::vector<std::string> deleted;
  size_t batches = 0;
  for (const auto& e : events()) {
    if (e.eventdata().type() != kEventBatch) continue;
    ++batches;
    // Ids are gathered across all batch events, so a deletion listed twice would fail the
    // comparison below just as a missing one would.
    for (const auto& id : e.eventdata().resp().batchupdateconvmsgresp().deletedmsgs()) deleted.push_back(id);
  }
  EXPECT_EQ(batches, 1u);
  EXPECT_EQ(deleted, std::vector<std::string>{"target"});
}

}  // namespace
}  // namespace wevra::test
