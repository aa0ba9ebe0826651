#pragma once
// The receiving instance of the in-process push benches: one user on stores of its own, talking to the local IM
// server over HTTP and the long connection, with its one-to-one conversation already stored.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "imbiz.pb.h"
#include "sdk/core/core_context.h"
#include "sdk/core/kv_manager.h"
#include "sdk/model/conversation.h"
#include "sdk/net/api_manager.h"
#include "sdk/storage/operate_manager.h"
#include "tools/server/im_server.h"

namespace wevra::bench {

// Starts `ctx` for `user` (token `token`) under `dir` against the server listening on `port`, and waits for its
// long connection. Empty when it came up, else what did not.
inline std::string startReceiverInstance(tools::ImServer& server, uint16_t port, int64_t user, const std::string& token,
                                         const std::string& dir, const std::string& convId, ImSdkCallback callback,
                                         std::shared_ptr<CoreCtx>& ctx) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  ImBiz::ImOption record;
  record.set_userid(std::to_string(user));
  record.set_localpath(dir);
  record.set_apiurl("http://" + host + "/api");
  record.set_quorlaneurl("ws://" + host + "/ws");
  record.set_usetoken(true);
  record.set_token(token);
  record.set_imserviceid(1);
  record.set_immethodid(1);
  ctx = std::make_shared<CoreCtx>(ImOption(record));
  ctx->setCallback(callback);
  auto op = ctx->resolve<OperateManager>(ServiceIdentity::kOperateManager);
  if (!ctx->resolve<KVManager>(ServiceIdentity::kKVManager)->init() || !op) {
    return "the instance did not start";
  }
  op->init(*ctx->getOption());
  auto conv = std::make_shared<Conversation>();
  conv->id = convId;
  conv->shortId = 11;
  conv->type = 1;
  conv->inboxType = 0;
  conv->isParticipant = true;
  op->saveConversation(conv, true);
  ctx->resolve<ApiManager>(ServiceIdentity::kApiManager)->init();
  if (!server.waitForConnectionCount(user, 1, std::chrono::seconds(30))) {
    return "the long connection did not come up";
  }
  return {};
}

}  // namespace wevra::bench
