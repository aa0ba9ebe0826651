// The commands that change a stored message: recall (702), delete for the caller (701) and property
// changes (705). Each tells the other devices and members through the push streams.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "tools/server/im_store.h"

namespace wevra::tools {

namespace {

constexpr int32_t kRecallNoticeType = 40001;
constexpr int32_t kPropertyUpdateType = 70002;
constexpr int32_t kDeleteOneMessageCommand = 2;

}  // namespace

void ImStore::recall_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response,
                      std::vector<Delivery>* pushes) {
  const im_proto::RecallMessageRequestBody& body = request.body().recall_message_body();
  std::lock_guard lock(state_mu_);
  Conversation* conv = memberConversationLocked_(user_id, body.conversation_id(), response);
  if (conv == nullptr) return;
  auto it = conv->by_server_id.find(body.server_message_id());
  if (it == conv->by_server_id.end()) return refuse_(response, kUnknownMessage);
  const size_t position = it->second;
  if (conv->messages[position].sender() != user_id) {
    return refuse_(response, {im_proto::USER_FORBIDDEN, "only the sender may recall a message"});
  }
  if (serverNowMs() - conv->messages[position].create_time() > settings_.recall_window_ms) {
    return refuse_(response, {im_proto::RECALL_TIMEOUT, "recall window passed"});
  }
  response->mutable_body()->mutable_recall_message_body()->set_toast("");
  // A second recall of the same message is answered alike but tells nobody again.
  if (conv->messages[position].status() == im_proto::RECALLED) return;
  conv->messages[position].set_status(im_proto::RECALLED);
  const im_proto::MessageBody target = conv->messages[position];
  im_proto::MessageBody notice;
  notice.set_message_type(kRecallNoticeType);
  notice.set_sender(user_id);
  auto& ext = *notice.mutable_ext();
  ext["s:target_client_message_id"] = target.ext().contains(kClientMessageIdKey) ? target.ext().at(kClientMessageIdKey)
                                                                                 : std::string();
  ext["s:target_server_message_id"] = std::to_string(target.server_message_id());
  appendLocked_(*conv, std::move(notice), conv->definition.members, /*raise_badge=*/false, response->log_id(),
                pushes);
}

void ImStore::delete_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response,
                      std::vector<Delivery>* pushes) {
  const im_proto::DeleteMessageRequestBody& body = request.body().delete_message_body();
  std::lock_guard lock(state_mu_);
  Conversation* conv = memberConversationLocked_(user_id, body.conversation_id(), response);
  if (conv == nullptr) return;
  if (!conv->by_server_id.contains(body.message_id())) return refuse_(response, kUnknownMessage);
  // Deleted for this user only; the answer has no body.
  if (!hidden_messages_.insert({user_id, body.message_id()}).second) return;
  // The user's other devices learn it from a delete command in the user's own command stream.
  im_proto::MessageBody command;
  command.set_conversation_id(conv->definition.id);
  command.set_message_type(kCommandMessageType);
  command.set_sender(user_id);
  command.set_server_message_id(next_server_message_id_++);
  command.set_create_time(serverNowMs());
  // Push intake keeps every message by its client id and drops one without it, so a command with none
  // would reach the other devices only at their next pull.
  (*command.mutable_ext())[kClientMessageIdKey] = "cmd-" + std::to_string(command.server_message_id());
  command.set_content(nlohmann::json{{"command_type", kDeleteOneMessageCommand},
                                     {"conversation_id", conv->definition.id},
                                     {"conversation_type", conv->definition.type},
                                     {"inbox_type", conv->definition.inbox_type},
                                     {"message_id", body.message_id()}}
                          .dump());
  appendCommandLocked_(*conv, command, {user_id}, response->log_id(), pushes);
}

void ImStore::modifyProperty_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response,
                              std::vector<Delivery>* pushes) {
  const im_proto::ModifyPropertyBody& body = request.body().modify_message_property_body().property_list();
  std::lock_guard lock(state_mu_);
  Conversation* conv = memberConversationLocked_(user_id, body.conversation_id(), response);
  if (conv == nullptr) return;
  auto it = conv->by_server_id.find(body.server_message_id());
  if (it == conv->by_server_id.end()) return refuse_(response, kUnknownMessage);
  im_proto::ModifyMessagePropertyResponseBody* answer =
      response->mutable_body()->mutable_modify_message_property_body();
  for (const im_proto::ModifyPropertyContent& change : body.modify_property_content()) {
    if (change.key().empty() || change.operation() < im_proto::ADD_PROPERTY_ITEM ||
        change.operation() > im_proto::DEL_PROPERTY) {
      answer->set_status(im_proto::MODIFY_PROPERTY_INVALID_REQUEST);
      return;
    }
  }
  im_proto::MessageBody& message = conv->messages[it->second];
  auto& properties = *message.mutable_property_list();
  bool changed = false;
  const int64_t now_s = serverNowMs() / 1000;
  for (const im_proto::ModifyPropertyContent& change : body.modify_property_content()) {
    auto list = properties.find(change.key());
    im_proto::PropertyItem item;
    item.set_uid(user_id);
    item.set_create_time(now_s);
    item.set_idempotent_id(change.idempotent_id());
    item.set_value(change.value());
    if (list == properties.end()) {
      if (change.operation() == im_proto::ADD_PROPERTY_ITEM || change.operation() == im_proto::SET_PROPERTY) {
        *properties[change.key()].add_items() = item;
        changed = true;
      }
      continue;
    }
    auto* items = list->second.mutable_items();
    auto match = std::find_if(items->begin(), items->end(), [&](const im_proto::PropertyItem& existing) {
      return existing.idempotent_id() == change.idempotent_id();
    });
    switch (change.operation()) {
      case im_proto::ADD_PROPERTY_ITEM:
        if (match == items->end()) {
          *items->Add() = item;
          changed = true;
        }
        break;
      case im_proto::REMOVE_PROPERTY_ITEM:
        if (match != items->end()) {
          items->erase(match);
          if (items->empty()) properties.erase(list);
          changed = true;
        }
        break;
      case im_proto::SET_PROPERTY:
        items->Clear();
        *items->Add() = item;
        changed = true;
        break;
      case im_proto::DEL_PROPERTY:
        properties.erase(list);
        changed = true;
        break;
    }
  }
  if (!changed) {
    // Nothing new: the client's retry of a change the server already holds.
    answer->set_status(im_proto::MODIFY_PROPERTY_REPEAT_REQUEST);
    answer->set_version(message.version());
    return;
  }
  message.set_version(++conv->version);
  answer->set_status(im_proto::MODIFY_PROPERTY_SUCCESS);
  answer->set_version(message.version());
  // Members (and the caller's other devices) take the new map from a property update carrying the
  // message's own ids and the new version.
  im_proto::MessageBody update = message;
  update.set_message_type(kPropertyUpdateType);
  appendCommandLocked_(*conv, update, conv->definition.members, response->log_id(), pushes);
}

}  // namespace wevra::tools
