#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "im_api.pb.h"
#include "sdk/message/receive_message.h"

namespace wevra::test {

// A cmd 500 push of one message (or of none), shaped by the few fields a test varies.
struct PushShape {
  int32_t type = 7;
  int64_t prev = 0;
  int64_t version = 0;
  int64_t cmdIndex = 0;
  std::string convId = "conv-1";
  std::string clientId = "c-1";
  int32_t inbox = 0;
  bool needPull = false;
  bool withInbox = true;
  bool withMessage = true;
  bool withCmdIndex = true;
  std::string content = "{\"text\":\"hi\"}";
  int32_t convType = 1;
};

// What the launch's first mixed pull of the inbox tells the receiver once it stored its command part: from then
// on a pushed command raises the inbox's command cursor. Until then (a fresh instance) none does.
inline void commandsSynced(ReceiveMessageManager& receiver, int32_t inbox = 0) {
  receiver.beginCommandPull(inbox);
  receiver.endCommandPull(inbox, true);
}

inline std::shared_ptr<im_proto::Response> push(const PushShape& shape) {
  auto resp = std::make_shared<im_proto::Response>();
  resp->set_cmd(500);
  if (shape.withInbox) {
    resp->set_inbox_type(shape.inbox);
  }
  auto* notify = resp->mutable_body()->mutable_has_new_message_notify();
  notify->set_previous_conversation_version(shape.prev);
  notify->set_conversation_version(shape.version);
  if (shape.withCmdIndex) {
    notify->set_cmd_message_index(shape.cmdIndex);
  }
  notify->set_need_pull(shape.needPull);
  if (shape.withMessage) {
    auto* body = notify->mutable_message();
    body->set_conversation_id(shape.convId);
    body->set_conversation_type(shape.convType);
    body->set_conversation_short_id(11);
    body->set_message_type(shape.type);
    body->set_sender(2002);
    // Distinct per message of either stream: a command that came before is told by its server id.
    body->set_server_message_id(shape.type >= 50000 ? 100000 + shape.cmdIndex : 900 + shape.version);
    body->set_index_in_conversation(10000 * (shape.version + 1));
    body->set_content(shape.content);
    if (!shape.clientId.empty()) {
      (*body->mutable_ext())["s:client_message_id"] = shape.clientId;
    }
  }
  return resp;
}

}  // namespace wevra::test
