// The reading commands: the user's streams (2048), conversation info (608), history pages (301) and one
// message by server id (211).
#include <algorithm>

#include "tools/server/im_store.h"

namespace wevra::tools {

void ImStore::pullUserMessages_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response) {
  const im_proto::GetUserMessageRequestBody& body = request.body().get_user_message();
  im_proto::GetUserMessageResponseBody* answer = response->mutable_body()->mutable_get_user_message();
  std::lock_guard lock(state_mu_);
  const int32_t limit = std::max(1, std::min(settings_.page_limit, kMaxPullLimit));
  const Inbox empty;
  auto it = inboxes_.find({user_id, request.inbox_type()});
  const Inbox& inbox = it == inboxes_.end() ? empty : it->second;

  // Recent stream: the entries after `version`, grouped by conversation in the order each first appears.
  const int64_t version = std::max<int64_t>(body.version(), 0);
  im_proto::GetRecentMessageRespBody* recent = answer->mutable_messages();
  auto first = std::upper_bound(inbox.entries.begin(), inbox.entries.end(), version,
                                [](int64_t cursor, const InboxEntry& entry) { return cursor < entry.cursor; });
  int64_t next = version;
  std::map<std::string, im_proto::ConversationRecentMessage*> groups;
  int32_t taken = 0;
  for (auto entry = first; entry != inbox.entries.end() && taken < limit; ++entry, ++taken) {
    next = entry->cursor;
    const Conversation& conv = conversations_.at(entry->conversation_id);
    const im_proto::MessageBody& message = conv.messages[entry->position];
    if (hidden_(user_id, message.server_message_id())) continue;
    im_proto::ConversationRecentMessage*& group = groups[entry->conversation_id];
    if (group == nullptr) {
      group = recent->add_messages();
      group->set_conversation_id(conv.definition.id);
      group->set_conversation_short_id(conv.definition.short_id);
      group->set_version(conv.version);
      auto unread = conv.unread.find(user_id);
      group->set_badge_count(unread == conv.unread.end() ? 0 : unread->second);
    }
    *group->add_messages() = message;
  }
  recent->set_next_conversation_version(next);
  recent->set_has_more(next < inbox.cursor);

  // Command stream: its own index; a client that never had one (absent or negative) starts at the beginning.
  const int64_t cmd_index = std::max<int64_t>(body.cmd_index(), 0);
  im_proto::GetCmdMessageRespBody* commands = answer->mutable_cmd_messages();
  auto first_cmd = std::upper_bound(inbox.commands.begin(), inbox.commands.end(), cmd_index,
                                    [](int64_t index, const CommandEntry& entry) { return index < entry.index; });
  int64_t next_cmd = cmd_index;
  taken = 0;
  for (auto entry = first_cmd; entry != inbox.commands.end() && taken < limit; ++entry, ++taken) {
    next_cmd = entry->index;
    *commands->add_messages() = entry->message;
  }
  commands->set_next_cmd_index(next_cmd);
  commands->set_has_more(next_cmd < inbox.cmd_index);
}

void ImStore::conversationInfo_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response) {
  const im_proto::GetConversationInfoV2RequestBody& body = request.body().get_conversation_info_v2_body();
  std::lock_guard lock(state_mu_);
  Conversation* conv = findConversation_(body.conversation_id());
  if (conv == nullptr) {
    response->set_status_code(im_proto::CONVERSATION_NOT_FOUND);
    response->set_error_desc("conversation not found");
    return;
  }
  const ConversationSpec& d = conv->definition;
  const bool member = isMember_(*conv, user_id);
  im_proto::ConversationInfoV2* info =
      response->mutable_body()->mutable_get_conversation_info_v2_body()->mutable_conversation_info();
  info->set_conversation_id(d.id);
  info->set_conversation_short_id(d.short_id);
  info->set_conversation_type(d.type);
  info->set_ticket(d.ticket);
  info->set_inbox_type(d.inbox_type);
  info->set_is_participant(member);
  info->set_participants_count(static_cast<int32_t>(d.members.size()));
  auto unread = conv->unread.find(user_id);
  info->set_badge_count(unread == conv->unread.end() ? 0 : unread->second);
  im_proto::ParticipantsPage* page = info->mutable_first_page_participants();
  int64_t order = 0;
  for (int64_t member_id : d.members) {
    im_proto::Participant* participant = page->add_participants();
    participant->set_user_id(member_id);
    participant->set_sort_order(order++);
    participant->set_role(member_id == d.owner ? 1 : 0);
    if (member_id == user_id) *info->mutable_user_info() = *participant;
  }
  page->set_has_more(false);
  page->set_cursor(order);
  im_proto::ConversationCoreInfo* core = info->mutable_conversation_core_info();
  core->set_conversation_id(d.id);
  core->set_conversation_short_id(d.short_id);
  core->set_conversation_type(d.type);
  core->set_info_version(conv->core_version);
  core->set_name(d.name);
  core->set_inbox_type(d.inbox_type);
  core->set_owner(d.owner);
  im_proto::ConversationSettingInfo* setting = info->mutable_conversation_setting_info();
  setting->set_conversation_id(d.id);
  setting->set_conversation_short_id(d.short_id);
  setting->set_conversation_type(d.type);
  setting->set_inbox_type(d.inbox_type);
  setting->set_min_index(0);
  setting->set_setting_version(1);
  setting->set_version(1);
}

void ImStore::history_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response) {
  const im_proto::MessagesInConversationRequestBody& body = request.body().messages_in_conversation_body();
  std::lock_guard lock(state_mu_);
  Conversation* conv = findConversation_(body.conversation_id());
  if (conv == nullptr) {
    response->set_status_code(im_proto::CONVERSATION_NOT_FOUND);
    response->set_error_desc("conversation not found");
    return;
  }
  if (!isMember_(*conv, user_id)) {
    response->set_status_code(im_proto::USER_NOT_IN_GROUP);
    response->set_error_desc("not a member");
    return;
  }
  int32_t limit = body.limit();
  const int32_t cap = std::min(settings_.page_limit, kMaxPullLimit);
  if (limit <= 0 || limit > cap) limit = cap;
  // The messages this user may see, in index order.
  std::vector<const im_proto::MessageBody*> visible;
  for (const im_proto::MessageBody& message : conv->messages) {
    if (!hidden_(user_id, message.server_message_id())) visible.push_back(&message);
  }
  const int64_t anchor = body.anchor_index();
  auto indexLess = [](const im_proto::MessageBody* m, int64_t index) { return m->index_in_conversation() < index; };
  im_proto::MessagesInConversationResponseBody* answer =
      response->mutable_body()->mutable_messages_in_conversation_body();
  size_t begin = 0;
  size_t end = 0;
  bool newer = body.direction() == im_proto::NEWER;
  if (newer) {
    // After the anchor, oldest first; the cursor is the newest index handed out.
    begin = static_cast<size_t>(
        std::upper_bound(visible.begin(), visible.end(), anchor,
                         [](int64_t index, const im_proto::MessageBody* m) { return index < m->index_in_conversation(); }) -
        visible.begin());
    end = std::min(visible.size(), begin + static_cast<size_t>(limit));
  } else {
    // Before the anchor (from the newest when the anchor is not positive or the direction is FROM_LATEST);
    // the cursor is the oldest index handed out.
    end = (anchor <= 0 || body.direction() == im_proto::FROM_LATEST)
              ? visible.size()
              : static_cast<size_t>(std::lower_bound(visible.begin(), visible.end(), anchor, indexLess) -
                                    visible.begin());
    begin = end > static_cast<size_t>(limit) ? end - static_cast<size_t>(limit) : 0;
  }
  for (size_t i = begin; i < end; ++i) *answer->add_messages() = *visible[i];
  if (begin == end) {
    answer->set_next_cursor(anchor);
    answer->set_has_more(false);
  } else if (newer) {
    answer->set_next_cursor(visible[end - 1]->index_in_conversation());
    answer->set_has_more(end < visible.size());
  } else {
    answer->set_next_cursor(visible[begin]->index_in_conversation());
    answer->set_has_more(begin > 0);
  }
}

void ImStore::lookup_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response) {
  const im_proto::GetMessageByIdRequestBody& body = request.body().get_message_by_id_body();
  std::lock_guard lock(state_mu_);
  Conversation* conv = findConversation_(body.conversation_id());
  if (conv == nullptr) {
    response->set_status_code(im_proto::CONVERSATION_NOT_FOUND);
    response->set_error_desc("conversation not found");
    return;
  }
  if (!isMember_(*conv, user_id)) {
    response->set_status_code(im_proto::USER_NOT_IN_GROUP);
    response->set_error_desc("not a member");
    return;
  }
  im_proto::MessageInfo* info = response->mutable_body()->mutable_get_message_by_id_body()->mutable_msg_info();
  auto it = conv->by_server_id.find(body.server_message_id());
  if (it == conv->by_server_id.end()) {
    info->set_status(im_proto::NOT_EXIST);
    return;
  }
  const im_proto::MessageBody& message = conv->messages[it->second];
  if (hidden_(user_id, message.server_message_id())) {
    info->set_status(im_proto::DELETED);
    return;
  }
  info->set_status(static_cast<im_proto::MessageStatus>(message.status()));
  *info->mutable_body() = message;
}

}  // namespace wevra::tools
