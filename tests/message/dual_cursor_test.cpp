// Push intake under the A/B switch "recent_cursor_opt" on a real key-value store: the radical cursor decides
// whether a message is applied, the recent cursor whether the chain is whole, and a gap in either posts a pull.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/message/flow_store_fixture.h"
#include "tests/message/push_shape.h"

namespace wevra::test {
namespace {

// Builds a push for "conv-1" whose server id and index derive from the version, so rows sharing
// that conversation stay distinct: version 101 gives id 1001 and index 1010000.
std::shared_ptr<im_proto::Response> notifyPush(int32_t inbox, int32_t type, int64_t prev, int64_t version,
                                               int64_t cmdIndex, const std::string& clientId) {
  auto resp = std::make_shared<im_proto::Response>();
  resp->set_cmd(500);
  resp->set_inbox_type(inbox);
  auto* notify = resp->mutable_body()->mutable_has_new_message_notify();
  notify->set_previous_conversation_version(prev);
  notify->set_conversation_version(version);
  notify->set_cmd_message_index(cmdIndex);
  auto* body = notify->mutable_message();
  body->set_conversation_id("conv-1");
  body->set_conversation_type(2);
  body->set_conversation_short_id(11);
  body->set_message_type(type);
  body->set_sender(2002);
  body->set_server_message_id(900 + version);
  body->set_index_in_conversation(10000 * version);
  // Types from 50000 up are commands here and carry an empty JSON object instead of text; the test
  // body splits on the same bound.
  body->set_content(type >= 50000 ? "{}" : "{\"text\":\"hi\"}");
  (*body->mutable_ext())["s:client_message_id"] = clientId;
  return resp;
}

class DualCursorTest : public FlowStoreTest {
 protected:
  void SetUp() override {
    // Replaces the base SetUp, which would start the instance without the switch.
    startInstance(R"({"recent_cursor_opt":true})");
    addConversation("conv-1");
  }
};

// One push and the cursors around it: prev and version travel in the push, and pulls counts only
// what this row adds.
struct DualCase {
  const char* name;
  int64_t radicalBefore;
  int64_t recentBefore;
  int32_t type;
  int64_t prev;
  int64_t version;
  int64_t cmdIndex;
  bool applied;
  int64_t radicalAfter;
  int64_t recentAfter;
  int64_t cmdAfter;
  size_t pulls;
};

// With cursors 200 and 150, a push 180 to 201 passes the radical check (180 is not above 200) but
// leaves a gap for the recent one (150 is below 180), so it is stored, recent stays at 150 and one
// pull follows.
TEST_F(DualCursorTest, TheRadicalCursorAppliesTheRecentCursorCompletes) {
  const std::vector<DualCase> cases = {
      {"both continue", 100, 100, 7, 100, 101, 0, true, 101, 101, -1, 0},
      {"never synchronised", 0, 0, 7, 0, 5, 0, true, 5, 5, -1, 0},
      {"radical passes, recent behind: applied and pulled", 200, 150, 7, 180, 201, 0, true, 201, 150, -1, 1},
      {"radical behind: neither applied nor moved", 150, 150, 7, 180, 181, 0, false, 150, 150, -1, 1},
      {"radical ahead keeps its value, recent catches up", 200, 150, 7, 150, 151, 0, true, 200, 151, -1, 0},
      {"command: applied, only the command cursor moves", 150, 100, 50001, 999, 1000, 7, true, 150, 100, 7, 0},
  };
  // Running total, because the recorder keeps its pulls across rows: 0, 0, 1, 2, 2, 2.
  size_t pulls = 0;
  int32_t inbox = 10;
  for (const DualCase& c : cases) {
    SCOPED_TRACE(c.name);
    ++inbox;  // cursors only move forward: every case has an inbox of its own
    cursors_->setRadicalRecentVersion(inbox, c.radicalBefore);
    cursors_->setRecentVersion(inbox, c.recentBefore);
    commandsSynced(*receiver_, inbox);
    const std::string clientId = std::string("dual-") + std::to_string(inbox);
    receiver_->onNewMessageFromPush(notifyPush(inbox, c.type, c.prev, c.version, c.cmdIndex, clientId));
    // The command row is judged by its cursor moving to 7, not by a stored message.
    if (c.type < 50000) {
      EXPECT_EQ(stored("conv-1", clientId), c.applied);
    }
    EXPECT_EQ(cursors_->radicalRecentVersion(inbox), c.radicalAfter);
    EXPECT_EQ(cursors_->recentVersion(inbox), c.recentAfter);
    EXPECT_EQ(cursors_->cmdVersion(inbox), c.cmdAfter);
    pulls += c.pulls;
    // Pulls arrive from another thread, so this waits up to about three seconds for the total,
    // then compares exactly.
    EXPECT_EQ(recorder_->pullsAfterWaiting(pulls), pulls);
  }
}

}  // namespace
}  // namespace wevra::test
