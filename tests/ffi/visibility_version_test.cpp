// The app version of the options decides which system messages the host sees, and a second init that names
// another version decides from then on: a conversation whose system messages one version hides shows them, as
// its last message and in its history, once init names a version they admit. The stores are the test's own
// (filled while no instance holds them); the instance talks to no server.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/ffi/read_host.h"

namespace wevra::test::read {
namespace {

constexpr uint32_t kOptionVersionCode = 24;
constexpr int32_t kCallGetMessageList = 1;
constexpr int32_t kCallConvAndLastMsg = 38;
constexpr uint32_t kDataGetMessageListReq = 3;
constexpr uint32_t kDataConvAndLastMsgReq = 37;
constexpr uint32_t kRespMessageList = 9;
constexpr uint32_t kRespConvAndLastMsg = 34;
constexpr uint32_t kMessageType = 2;
constexpr uint32_t kMessageClientId = 19;

const std::string kConvId = "0:1:5001:5002";
constexpr int64_t kShortId = 7301;

// A system message (type 1) that versions from 2.0 on do not show.
std::string systemMessageSql(const std::string& uuid, int64_t index) {
  return "INSERT INTO message_meta(msg_uuid, msg_server_id, conversation_id, conversation_short_id, "
         "conversation_type, type, index_in_conversation, order_index, status, net_status, version, deleted, "
         "create_time, sender, content, ext, index_in_conversation_v2) VALUES ('" +
         uuid + "', " + std::to_string(index + 7) + ", '" + kConvId + "', " + std::to_string(kShortId) + ", 1, 1, " +
         std::to_string(index) + ", " + std::to_string(index) + ", 0, 0, 1, 0, " + std::to_string(index) +
         ", '5002', '{\"text\":\"update the app\",\"pc_filter_min_version\":\"2.0\"}', "
         "'{\"s:client_message_id\":\"" +
         uuid + "\"}', " + std::to_string(index / 10000) + ")";
}

class VisibilityVersionTest : public ReadHost<73> {
 protected:
  Wire optionWith(const std::string& version) const {
    Wire o = option();
    o.bytes(kOptionVersionCode, version);
    return o;
  }
  void launchWith(const std::string& version) {
    Events::clear();
    Wire req;
    req.record(wire::kHandleReqOption, optionWith(version));
    handle_ = Library::get().getHandle(req);
    ASSERT_GT(handle_, 0);
    ASSERT_EQ(Library::get().init(handle_, optionWith(version), &Events::callback), handle_);
  }

  // The ImCallbackResp of the answer to a call; empty when none came within the harness's bound.
  std::string ask(int32_t type, uint32_t dataField, const Wire& record) {
    const int32_t reqId = ++nextReqId_;
    Wire data;
    data.record(dataField, record);
    Library::get().call(imCall(type, handle_, reqId, &data));
    std::string resp;
    Events::waitUntil([&](const std::vector<Notification>& received) {
      for (const Notification& n : received) {
        const Fields notify = Fields::parse(n.bytes);
        if (notify.has(wire::kNotifyCallbackData) &&
            notify.record(wire::kNotifyCallbackData).signedVarint(1) == reqId) {
          resp = text(notify.record(wire::kNotifyCallbackData), 2);
          return true;
        }
      }
      return false;
    });
    return resp;
  }
  // The conversation's last message as getConvAndLastMsg answers it: its client id, empty for none; nullopt
  // while the stores are not open (the conversation is not found).
  std::optional<std::string> lastMessage() {
    const std::string record = text(
        Fields::parse(ask(kCallConvAndLastMsg, kDataConvAndLastMsgReq, Wire().bytes(1, kConvId))), kRespConvAndLastMsg);
    if (text(Fields::parse(record).record(1), 1) != kConvId) return std::nullopt;
    const std::vector<std::string> messages = Fields::repeated(record, 2);
    return messages.empty() ? std::string() : text(Fields::parse(messages.front()), kMessageClientId);
  }
  // The client ids of a history page of the 20 messages before the newest end, newest first.
  std::vector<std::string> historyPage() {
    const Wire list = Wire().bytes(1, kConvId).bytes(2, "1000000").varint(3, 20);
    const std::string record =
        text(Fields::parse(ask(kCallGetMessageList, kDataGetMessageListReq, list)), kRespMessageList);
    std::vector<std::string> ids;
    for (const std::string& message : Fields::repeated(record, 1)) {
      const Fields fields = Fields::parse(message);
      EXPECT_EQ(fields.signedVarint(kMessageType), 1);
      ids.push_back(text(fields, kMessageClientId));
    }
    return ids;
  }

  int32_t nextReqId_ = 500;
};

TEST_F(VisibilityVersionTest, ASecondInitWithAnotherVersionShowsTheSystemMessagesItAdmits) {
  createStores();
  LocalConversation conversation;
  conversation.id = kConvId;
  conversation.shortId = kShortId;
  conversation.shown = false;
  seedLocal({conversation},
            {systemMessageSql("sys-1", 10000), systemMessageSql("sys-2", 20000), systemMessageSql("sys-3", 30000)});

  launchWith("2.0");
  // Asked until the stores are open; then the search finds nothing the version shows, and is remembered so.
  std::optional<std::string> last;
  ASSERT_TRUE(eventually([&] { return (last = lastMessage()).has_value(); }));
  EXPECT_EQ(*last, "");
  EXPECT_EQ(lastMessage(), std::optional<std::string>(""));
  EXPECT_TRUE(historyPage().empty());

  ASSERT_EQ(Library::get().init(handle_, optionWith("1.9.9"), &Events::callback), handle_);
  EXPECT_EQ(lastMessage(), std::optional<std::string>("sys-3"));
  EXPECT_EQ(historyPage(), (std::vector<std::string>{"sys-3", "sys-2", "sys-1"}));

  // And back: the page follows the version at once (the last message, once found, stays the conversation's).
  ASSERT_EQ(Library::get().init(handle_, optionWith("2.1"), &Events::callback), handle_);
  EXPECT_TRUE(historyPage().empty());
}

}  // namespace
}  // namespace wevra::test::read
