// What the continuity checker keeps of a fetched hole: the fetch (2041) is answered with a message that the
// conversation's history or the store already rules out, and that message must not reach the store; and the
// daily conversation completeness check's gate at a stored time exactly one day old.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "sdk/sync/conv_complete_manager.h"
#include "sdk/sync/msg_continuity_manager.h"
#include "sdk/utils/time_utils.h"
#include "tests/sync/check_fixture.h"
#include "tools/server/proto_json.h"

namespace wevra::test {
namespace {

constexpr char kConv[] = "0:1:1001:1002";

class MsgContinuityFillTest : public CheckFixture {
 public:  // the case table shapes through it
  using CheckFixture::operate;
  // Six messages with client ids c1..c6 on the server; the fourth never reached my inbox.
  void SetUp() override {
    CheckFixture::SetUp();
    serverConversation(kConv, 77);
    for (int i = 1; i <= 6; ++i) {
      im_proto::MessageBody seed;
      seed.set_conversation_id(kConv);
      seed.set_sender(kPeer);
      seed.set_message_type(7);
      seed.set_content(nlohmann::json{{"text", "m" + std::to_string(i)}}.dump());
      (*seed.mutable_ext())["s:client_message_id"] = "c" + std::to_string(i);
      auto stored = server_.store().addMessage(seed, i == 4 ? std::vector<int64_t>{kPeer} : std::vector<int64_t>{},
                                               nullptr);
      ASSERT_TRUE(stored.ok());
      bodies_.push_back(*stored);
    }
    open();
    ASSERT_TRUE(operate()->isInitSuccess());
    storeConversation(kConv);
    storeMessages(kConv, {4});
    ASSERT_FALSE(storedLocally(kConv, 4));
    continuity_ = service<MsgContinuityManager>(ServiceIdentity::kMsgContinuityManager);
    ASSERT_TRUE(continuity_);
  }

  // The next fill fetch is answered with this one message.
  void answerFetchWith(const im_proto::MessageBody& body) {
    control("override",
            {{"cmd", 2041},
             {"times", 1},
             {"replace_body", true},
             {"body",
              {{"get_message_info_by_index_v2_range_body",
                {{"infos", {{{"body", tools::protoToJson(body)}}}}, {"has_more", false}}}}}});
  }

  std::vector<im_proto::MessageBody> bodies_;  // index v2 1..6 at 0..5
  std::shared_ptr<MsgContinuityManager> continuity_;
};

struct DropCase {
  const char* name;
  // Shapes the answered message from the hidden fourth one; may change the store first.
  void (*shape)(MsgContinuityFillTest&, im_proto::MessageBody&);
};

const DropCase kDropCases[] = {
    {"BelowTheConversationsMinIndex",
     [](MsgContinuityFillTest& t, im_proto::MessageBody& body) {
       auto conversation = t.operate()->getCopyConversation(kConv);
       ASSERT_TRUE(conversation);
       conversation->settingInfo.minIndex = body.index_in_conversation() + 1;
       t.operate()->saveConversation(conversation, true);
     }},
    {"AStoredClientIdWithAnotherServerId",
     [](MsgContinuityFillTest& t, im_proto::MessageBody& body) {
       (*body.mutable_ext())["s:client_message_id"] = "c5";
       ASSERT_NE(body.server_message_id(), t.bodies_[4].server_message_id());
     }},
    {"AStoredServerIdWithAnotherIndex",
     [](MsgContinuityFillTest& t, im_proto::MessageBody& body) {
       const int64_t hole = body.index_in_conversation_v2();
       body = t.bodies_[4];
       body.set_index_in_conversation_v2(hole);
     }},
};

void PrintTo(const DropCase& c, std::ostream* os) { *os << c.name; }

class FillDropTest : public MsgContinuityFillTest, public ::testing::WithParamInterface<DropCase> {};

TEST_P(FillDropTest, TheFetchedMessageIsNotStored) {
  im_proto::MessageBody answered = bodies_[3];
  GetParam().shape(*this, answered);
  answerFetchWith(answered);
  continuity_->checkNow(kConv);
  ASSERT_EQ(requests(im_proto::GET_MESSAGE_INFO_BY_INDEX_V2_RANGE).size(), 1u);
  EXPECT_FALSE(storedLocally(kConv, 4));
  EXPECT_FALSE(operate()->getCopyMessageWithClientId(kConv, "c4"));
  // The stored fifth message is left as it was.
  auto fifth = operate()->getCopyMessageWithClientId(kConv, "c5");
  ASSERT_TRUE(fifth);
  EXPECT_EQ(fifth->serverId.value(), bodies_[4].server_message_id());
  EXPECT_EQ(fifth->indexInConversationV2.value(), 5);
}

INSTANTIATE_TEST_SUITE_P(Rules, FillDropTest, ::testing::ValuesIn(kDropCases),
                         [](const ::testing::TestParamInfo<DropCase>& info) { return std::string(info.param.name); });

TEST_F(MsgContinuityFillTest, TheHoleItselfIsStored) {
  answerFetchWith(bodies_[3]);
  continuity_->checkNow(kConv);
  EXPECT_TRUE(storedLocally(kConv, 4));
  auto fourth = operate()->getCopyMessageWithClientId(kConv, "c4");
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->serverId.value(), bodies_[3].server_message_id());
}

class ConvCompleteGateTest : public CheckFixture {};

TEST_F(ConvCompleteGateTest, AStoredTimeExactlyOneDayOldSkipsTheCheck) {
  serverConversation("0:1:1001:3001", 501, 1);
  open();
  ASSERT_TRUE(operate()->isInitSuccess());
  auto check = service<ConvCompleteManager>(ServiceIdentity::kConvCompleteManager);
  ASSERT_TRUE(check);
  // The gate reads the clock itself: a round counts only when the second did not change around it.
  bool decided = false;
  for (int round = 0; round < 20 && !decided; ++round) {
    const size_t listsBefore = requests(im_proto::GET_CONVERSATIONS_CHECKINFO_V2).size();
    const int64_t now = time_utils::seconds_since_epoch();
    ASSERT_TRUE(kv()->set(now - 86400, ConvCompleteManager::kCheckTimeKey));
    check->checkNow();
    if (time_utils::seconds_since_epoch() != now) continue;  // possibly more than a day by then
    decided = true;
    EXPECT_EQ(requests(im_proto::GET_CONVERSATIONS_CHECKINFO_V2).size(), listsBefore);
  }
  EXPECT_TRUE(decided);
}

}  // namespace
}  // namespace wevra::test
