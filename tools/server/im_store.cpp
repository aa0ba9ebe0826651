#include "tools/server/im_store.h"

#include <algorithm>
#include <chrono>

namespace wevra::tools {

namespace {

int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr char kClientMessageIdKey[] = "s:client_message_id";

}  // namespace

void ImStore::addUser(int64_t user_id, const std::string& credential) {
  std::lock_guard lock(state_mu_);
  users_[credential] = user_id;
}

std::optional<int64_t> ImStore::userFor(const std::string& credential) const {
  std::lock_guard lock(state_mu_);
  auto it = users_.find(credential);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

bool ImStore::addConversation(const ConversationSpec& definition) {
  if (definition.members.empty()) return false;
  std::lock_guard lock(state_mu_);
  Conversation conversation;
  conversation.definition = definition;
  return conversations_.emplace(definition.id, std::move(conversation)).second;
}

std::vector<im_proto::MessageBody> ImStore::messages(const std::string& conversation_id) const {
  std::lock_guard lock(state_mu_);
  auto it = conversations_.find(conversation_id);
  if (it == conversations_.end()) return {};
  return it->second.messages;
}

im_proto::Response ImStore::handle(int64_t user_id, const im_proto::Request& request, std::vector<Delivery>* pushes) {
  im_proto::Response response;
  response.set_cmd(request.cmd());
  response.set_sequence_id(request.sequence_id());
  response.set_inbox_type(request.inbox_type());
  {
    std::lock_guard lock(state_mu_);
    response.set_log_id(std::to_string(next_log_id_++));
  }
  if (user_id == 0) {
    response.set_status_code(im_proto::INVALID_TOKEN);
    response.set_error_desc("unknown user");
    return response;
  }
  switch (request.cmd()) {
    case im_proto::SEND_MESSAGE:
      sendMessage_(user_id, request, &response, pushes);
      break;
    case im_proto::GET_MESSAGES_BY_USER:
      pullInbox_(user_id, request, &response);
      break;
    default:
      response.set_status_code(im_proto::INVALID_CMD);
      response.set_error_desc("unsupported command " + std::to_string(request.cmd()));
      break;
  }
  return response;
}

void ImStore::sendMessage_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response,
                           std::vector<Delivery>* pushes) {
  if (!request.body().has_send_message_body()) {
    response->set_status_code(im_proto::INVALID_REQUEST);
    response->set_error_desc("no send message body");
    return;
  }
  const im_proto::SendMessageRequestBody& body = request.body().send_message_body();
  std::lock_guard lock(state_mu_);
  auto conv_it = conversations_.find(body.conversation_id());
  if (conv_it == conversations_.end()) {
    response->set_status_code(im_proto::CONVERSATION_NOT_FOUND);
    response->set_error_desc("conversation not found");
    return;
  }
  Conversation& conv = conv_it->second;
  const std::vector<int64_t>& members = conv.definition.members;
  // The sender comes from the connection's credential, never from the body: nobody posts as someone else.
  if (std::find(members.begin(), members.end(), user_id) == members.end()) {
    response->set_status_code(im_proto::USER_NOT_IN_GROUP);
    response->set_error_desc("sender is not a member");
    return;
  }
  im_proto::SendMessageResponseBody* answer = response->mutable_body()->mutable_send_message_body();
  answer->set_client_message_id(body.client_message_id());
  answer->set_status(0);
  answer->set_check_code(0);
  auto key = std::make_pair(user_id, body.client_message_id());
  if (!body.client_message_id().empty()) {
    auto dup = conv.by_client_id.find(key);
    if (dup != conv.by_client_id.end()) {
      answer->set_server_message_id(conv.messages[dup->second].server_message_id());
      return;
    }
  }

  const int64_t seq = ++conv.last_seq;
  ++conv.version;
  im_proto::MessageBody message;
  message.set_conversation_id(conv.definition.id);
  message.set_conversation_type(conv.definition.type);
  message.set_server_message_id(next_server_message_id_++);
  message.set_index_in_conversation(seq * kIndexStep);
  message.set_index_in_conversation_v2(seq);
  message.set_index_in_conversation_v1(seq * kIndexStep);
  message.set_order_in_conversation(seq * kIndexStep);
  message.set_conversation_short_id(conv.definition.short_id);
  message.set_message_type(body.message_type());
  message.set_sender(user_id);
  message.set_content(body.content());
  *message.mutable_ext() = body.ext();
  if (!body.client_message_id().empty() && !message.ext().contains(kClientMessageIdKey)) {
    (*message.mutable_ext())[kClientMessageIdKey] = body.client_message_id();
  }
  message.set_create_time(nowMs());
  message.set_version(conv.version);
  message.set_status(0);
  answer->set_server_message_id(message.server_message_id());
  conv.messages.push_back(message);
  if (!body.client_message_id().empty()) conv.by_client_id[key] = conv.messages.size() - 1;

  for (int64_t member : members) {
    if (member != user_id && !body.ignore_badge_count()) ++conv.unread[member];
    Inbox& inbox = inboxes_[{member, conv.definition.inbox_type}];
    const int64_t previous = inbox.cursor;
    inbox.cursor = previous + 1;
    inbox.entries.push_back(InboxEntry{inbox.cursor, message});
    if (pushes == nullptr) continue;
    Delivery delivery;
    delivery.user_id = member;
    im_proto::Response& push = delivery.push;
    push.set_cmd(im_proto::NEW_MSG_NOTIFY);
    push.set_status_code(im_proto::OK);
    push.set_inbox_type(conv.definition.inbox_type);
    push.set_log_id(response->log_id());
    im_proto::NewMessageNotify* notify = push.mutable_body()->mutable_has_new_message_notify();
    notify->set_conversation_id(conv.definition.id);
    notify->set_conversation_type(conv.definition.type);
    notify->set_notify_type(im_proto::PER_USER);
    *notify->mutable_message() = message;
    notify->set_previous_cursor(previous);
    notify->set_next_cursor(inbox.cursor);
    notify->set_index_in_conversation(message.index_in_conversation());
    notify->set_index_in_conversation_v2(message.index_in_conversation_v2());
    notify->set_previous_conversation_version(previous);
    notify->set_conversation_version(inbox.cursor);
    notify->set_badge_count(conv.unread[member]);
    notify->set_previous_msg_index_in_conv((seq - 1) * kIndexStep);
    pushes->push_back(std::move(delivery));
  }
}

void ImStore::pullInbox_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response) {
  const im_proto::MessagesPerUserRequestBody& body = request.body().messages_per_user_body();
  int32_t limit = body.limit();
  if (limit <= 0 || limit > kMaxPullLimit) limit = kMaxPullLimit;
  im_proto::MessagesPerUserResponseBody* answer = response->mutable_body()->mutable_messages_per_user_body();
  std::lock_guard lock(state_mu_);
  auto it = inboxes_.find({user_id, request.inbox_type()});
  if (it == inboxes_.end()) {
    answer->set_next_cursor(body.cursor());
    answer->set_has_more(false);
    answer->set_next_conversation_version(body.cursor());
    return;
  }
  const Inbox& inbox = it->second;
  auto first = std::upper_bound(inbox.entries.begin(), inbox.entries.end(), body.cursor(),
                                [](int64_t cursor, const InboxEntry& entry) { return cursor < entry.cursor; });
  int64_t next = body.cursor();
  int32_t taken = 0;
  for (auto entry = first; entry != inbox.entries.end() && taken < limit; ++entry, ++taken) {
    *answer->add_messages() = entry->message;
    next = entry->cursor;
  }
  answer->set_next_cursor(next);
  answer->set_next_conversation_version(next);
  answer->set_has_more(next < inbox.cursor);
}

}  // namespace wevra::tools
