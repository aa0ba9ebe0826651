// Pushed ext and property updates change a message as the stores hold it now: an update of a message that
// was deleted meanwhile saves nothing and announces nothing, so the deleted message never comes back.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "sdk/db/database.h"
#include "tests/message/flow_store_fixture.h"
#include "tests/message/push_shape.h"

namespace wevra::test {
namespace {

constexpr const char* kConv = "0:1:1001:2002";
constexpr int32_t kEventUpsertMessage = 5;
constexpr int32_t kEventNewMessage = 7;
constexpr int32_t kEventBatch = 23;

class PushedUpdateTest : public FlowStoreTest {
 protected:
  void SetUp() override {
    FlowStoreTest::SetUp();
    ASSERT_NE(addConversation(kConv), nullptr);
  }
};

// Whether any event the host got names the message.
bool announced(const std::vector<ImBiz::ImSDKNotify>& events, const std::string& clientId) {
  for (const auto& e : events) {
    const auto& resp = e.eventdata().resp();
    const int32_t type = e.eventdata().type();
    if ((type == kEventUpsertMessage || type == kEventNewMessage) &&
        resp.messageresp().message().clientid() == clientId) {
      return true;
    }
    if (type != kEventBatch) continue;
    for (const auto& convMsgs : resp.batchupdateconvmsgresp().convmsgs()) {
      for (const auto& m : convMsgs.messages()) {
        if (m.clientid() == clientId) return true;
      }
    }
  }
  return false;
}

TEST_F(PushedUpdateTest, AnUpdateOfAMessageDeletedMeanwhileBringsNothingBack) {
  struct Case {
    const char* name;
    int32_t type;
  };
  for (const char* ab : {"", "{\"memory_opt_msg_cache\":\"lru\"}"}) {
    SCOPED_TRACE(ab);
    if (*ab != '\0') {
      TearDown();
      startInstance(ab);
      ASSERT_NE(addConversation(kConv), nullptr);
    }
    commandsSynced(*receiver_);
    int64_t cmdIndex = 0;
    for (const Case& c : {Case{"ext update", 50002}, Case{"property update", 70002}}) {
      SCOPED_TRACE(c.name);
      const std::string target = std::string("gone-") + std::to_string(c.type);
      const int64_t serverId = 8000 + c.type;
      auto original = serverMessage(kConv, target, 7, serverId, 10000);
      original->version = 1;
      ASSERT_TRUE(op_->saveMessage(original, false, true));
      ASSERT_TRUE(op_->deleteMessage(kConv, target, true, true, true));
      (void)events();

      PushShape shape;
      shape.type = c.type;
      shape.cmdIndex = ++cmdIndex;
      shape.convId = kConv;
      shape.convType = 2;
      shape.clientId = target;
      shape.content = "{}";
      auto pushed = push(shape);
      auto* body = pushed->mutable_body()->mutable_has_new_message_notify()->mutable_message();
      body->set_version(2);
      (*body->mutable_ext())["s:server_message_id"] = std::to_string(serverId);
      receiver_->onNewMessageFromPush(pushed);

      EXPECT_FALSE(stored(kConv, target));
      EXPECT_EQ(op_->getStorageManager()->getMessageWithClientId(kConv, target), nullptr);
      EXPECT_FALSE(announced(events(), target));
      // Nothing was refused: the command cursor moves past the update.
      EXPECT_EQ(cursors_->cmdVersion(0), cmdIndex);
    }
  }
}

}  // namespace
}  // namespace wevra::test
