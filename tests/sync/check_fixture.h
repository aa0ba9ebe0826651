#pragma once
// One instance of the library with open stores in a directory of its own, talking over HTTP to the local IM
// server running in the test process; the checks' services are the instance's own. The host callback's
// events land in HostEvents.
#include <MMKV.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "im_api.pb.h"
#include "imbiz.pb.h"
#include "sdk/core/core_context.h"
#include "sdk/core/imoption.h"
#include "sdk/core/kv_manager.h"
#include "sdk/db/database.h"
#include "sdk/message/receive_message.h"
#include "sdk/model/conversation.h"
#include "sdk/model/message.h"
#include "sdk/storage/operate_manager.h"
#include "tests/support/event_inbox.h"
#include "tools/server/im_server.h"

namespace wevra::test {

inline constexpr int64_t kMe = 1001;
inline constexpr int64_t kPeer = 1002;
inline constexpr char kMeToken[] = "tok-me";
inline constexpr char kPeerToken[] = "tok-peer";
inline constexpr auto kEventWait = std::chrono::seconds(30);

// Every event the instance raised, in order.
class HostEvents : public EventInbox<HostEvents> {
 public:
  // The indicators of a key (event 10) so far.
  static std::vector<ImBiz::OnReportResp> indicators(const std::string& key) {
    std::vector<ImBiz::OnReportResp> found;
    for (const auto& event : all()) {
      if (event.type() == ImBiz::reportCallback && event.resp().reportresp().key() == key) {
        found.push_back(event.resp().reportresp());
      }
    }
    return found;
  }
  // The monitoring events of a name (event 29) so far, their JSON parsed.
  static std::vector<nlohmann::json> reports(const std::string& name) {
    std::vector<nlohmann::json> found;
    for (const auto& event : all()) {
      if (event.type() == ImBiz::onReportEvent && event.resp().onreportevent().eventname() == name) {
        found.push_back(nlohmann::json::parse(event.resp().onreportevent().params(), nullptr, false));
      }
    }
    return found;
  }
};

class CheckFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    HostEvents::reset();
    static int counter = 0;
    dir_ = std::filesystem::temp_directory_path() /
           ("wevra_checks_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // Instances of one user share the key-value store within a process: each test signs in a user of its own.
    userText_ = std::to_string(kMe) + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter);
    server_.store().addUser(kMe, kMeToken);
    server_.store().addUser(kPeer, kPeerToken);
    auto port = server_.start({});
    ASSERT_TRUE(port.ok());
    port_ = *port;
  }

  void TearDown() override {
    if (ctx_) ctx_->release();
    ctx_.reset();
    server_.stop();
    std::filesystem::remove_all(dir_);
  }

  // Builds the instance and opens its stores; `beforeOpen` runs between the two.
  void open(const std::function<void()>& beforeOpen = {}) {
    ImBiz::ImOption record;
    record.set_userid(userText_);
    record.set_localpath(dir_.string());
    record.set_apiurl("http://127.0.0.1:" + std::to_string(port_) + "/api");
    record.set_quorlaneurl("ws://127.0.0.1:" + std::to_string(port_) + "/ws");
    record.set_usetoken(true);
    record.set_token(kMeToken);
    record.set_deviceid("4242");
    record.set_appid(1128);
    ctx_ = std::make_shared<CoreCtx>(ImOption(record));
    ctx_->setCallback(&HostEvents::callback);
    if (beforeOpen) beforeOpen();
    operate()->init(*ctx_->getOption());
  }

  std::shared_ptr<OperateManager> operate() { return ctx_->resolve<OperateManager>(ServiceIdentity::kOperateManager); }
  std::shared_ptr<DatabaseManager> database() { return operate()->getStorageManager(); }
  std::shared_ptr<MMKV> kv() { return ctx_->resolve<KVManager>(ServiceIdentity::kKVManager)->getMMKV(); }
  template <class T>
  std::shared_ptr<T> service(ServiceIdentity id) {
    return ctx_->resolve<T>(id);
  }

  static tools::ConversationSpec seeded(const std::string& id, int64_t shortId, int32_t inboxType,
                                        std::vector<int64_t> members) {
    tools::ConversationSpec conversation;
    conversation.id = id;
    conversation.short_id = shortId;
    conversation.type = 1;
    conversation.inbox_type = inboxType;
    conversation.members = std::move(members);
    return conversation;
  }
  // A one-to-one conversation of me and the peer on the server.
  void serverConversation(const std::string& id, int64_t shortId, int32_t inboxType = 0) {
    ASSERT_TRUE(server_.store().addConversation(seeded(id, shortId, inboxType, {kMe, kPeer})));
  }
  // Stores a message from the peer on the server; `toMeToo` false keeps it out of my inbox.
  im_proto::MessageBody serverMessage(const std::string& convId, const std::string& text, bool toMeToo = true) {
    im_proto::MessageBody seed;
    seed.set_conversation_id(convId);
    seed.set_sender(kPeer);
    seed.set_message_type(7);
    seed.set_content(nlohmann::json{{"text", text}}.dump());
    std::vector<int64_t> to = toMeToo ? std::vector<int64_t>{} : std::vector<int64_t>{kPeer};
    auto stored = server_.store().addMessage(seed, to, nullptr);
    EXPECT_TRUE(stored.ok());
    return stored.ok() ? *stored : im_proto::MessageBody();
  }
  // The conversation as the server describes it to me (command 608), merged into the store.
  void storeConversation(const std::string& id) {
    im_proto::Request request;
    request.set_cmd(im_proto::GET_CONVERSATION_INFO_V2);
    request.mutable_body()->mutable_get_conversation_info_v2_body()->set_conversation_id(id);
    im_proto::Response response = server_.store().handle(kMe, request, nullptr);
    ASSERT_EQ(response.status_code(), 0);
    operate()->mergeConversation(response.log_id(), response.body().get_conversation_info_v2_body().conversation_info(),
                                 false);
  }
  // Stores the server's messages of the conversation as my pulls would, leaving out the listed index-v2 values.
  void storeMessages(const std::string& convId, const std::vector<int64_t>& leaveOut = {}) {
    std::vector<std::shared_ptr<MessageObj>> page;
    for (const auto& body : server_.store().messages(convId)) {
      if (std::find(leaveOut.begin(), leaveOut.end(), body.index_in_conversation_v2()) != leaveOut.end()) continue;
      page.push_back(std::make_shared<MessageObj>(1, body, MessageSource::kMixedPull, "", false));
    }
    service<ReceiveMessageManager>(ServiceIdentity::kReceiveMessageManager)->batchProcessMessageFromPull(page, false);
  }
  bool storedLocally(const std::string& convId, int64_t indexV2) {
    return database()->getMsgsWithIndexV2Interval(convId, indexV2 - 1, indexV2).contains(indexV2);
  }
  std::vector<tools::ObservedRequest> requests(int32_t cmd) {
    std::vector<tools::ObservedRequest> found;
    for (const auto& seen : server_.observed()) {
      if (seen.cmd == cmd) found.push_back(seen);
    }
    return found;
  }
  // A control call of the server's channel; the answer's JSON.
  nlohmann::json control(const std::string& path, const nlohmann::json& body = nlohmann::json::object()) {
    auto reply = server_.control("POST", "/__control/" + path, body.dump());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return nlohmann::json::parse(reply.body, nullptr, false);
  }

  tools::ImServer server_;
  uint16_t port_ = 0;
  std::filesystem::path dir_;
  std::string userText_;
  std::shared_ptr<CoreCtx> ctx_;
};

}  // namespace wevra::test
