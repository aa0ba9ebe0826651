#pragma once
// The message operations against the local IM server in this process, on real stores.
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sdk/message/message.h"
#include "tests/message/flow_store_fixture.h"
#include "tools/server/im_server.h"

namespace wevra::test {

inline constexpr const char* kServerConv = "0:1:1001:2002";
inline constexpr int32_t kCmdHistory = 301;
inline constexpr int64_t kFromTheEnd = 1'000'000'000;

// One instance (user 1001) with real stores, talking over HTTP to the local IM server in this process,
// which holds users 1001 and 2002 and their conversation.
class ServerFlowTest : public FlowStoreTest {
 protected:
  void SetUp() override {
    server_.store().addUser(1001, "tok-1001");
    server_.store().addUser(2002, "tok-2002");
    server_.store().addConversation({kServerConv, 11, 1, 0, {1001, 2002}});
    auto port = server_.start({});
    ASSERT_TRUE(port.ok());
    const std::string host = "127.0.0.1:" + std::to_string(*port);
    startInstance("", [&](ImBiz::ImOption& record) {
      record.set_apiurl("http://" + host + "/api");
      record.set_usetoken(true);
      record.set_token("tok-1001");
    });
    auto conv = std::make_shared<Conversation>();
    conv->id = kServerConv;
    conv->shortId = 11;
    conv->type = 1;
    conv->inboxType = 0;
    conv->isParticipant = true;
    op_->saveConversation(conv, true);
    messages_ = ctx_->resolve<MessageManager>(ServiceIdentity::kMessageManager);
    ASSERT_NE(messages_, nullptr);
  }
  void TearDown() override {
    messages_.reset();
    FlowStoreTest::TearDown();
    server_.stop();
  }

  // Stores n messages on the server only, as history the instance has never seen.
  void serverHistory(int n) {
    for (int i = 0; i < n; ++i) {
      const nlohmann::json message = {{"conversation_id", kServerConv},
                                      {"sender", 2002},
                                      {"content", "{\"text\":\"old " + std::to_string(i) + "\"}"},
                                      {"client_message_id", "old-" + std::to_string(i)},
                                      {"push", false}};
      ASSERT_EQ(server_.control("POST", "/__control/message", message.dump()).status, 200);
    }
  }
  void overrideCommand(int32_t cmd, const nlohmann::json& change) {
    nlohmann::json body = change;
    body["cmd"] = cmd;
    ASSERT_EQ(server_.control("POST", "/__control/override", body.dump()).status, 200);
  }
  size_t requestsOf(int32_t cmd) {
    size_t count = 0;
    for (const auto& seen : server_.observed()) count += seen.cmd == cmd ? 1 : 0;
    return count;
  }
  std::vector<std::shared_ptr<MessageObj>> olderPage(int limit, bool& hasMore) {
    std::vector<std::shared_ptr<MessageObj>> page;
    messages_->getMessageList(kServerConv, kFromTheEnd, limit, true, page, hasMore, false);
    return page;
  }

  tools::ImServer server_;
  std::shared_ptr<MessageManager> messages_;
};

}  // namespace wevra::test
