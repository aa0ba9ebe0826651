// The reading commands: the user's streams (2048), conversation info (608), history pages (301) and one
// message by server id (211).
#include <algorithm>
#include <functional>
#include <limits>

#include "tools/server/im_store.h"
#include "tools/server/stream_page.h"

namespace wevra::tools {

// Answers reads from the stored conversations and inboxes without changing them. An inbox holds
// references to messages, so the stream pull resolves each entry through its conversation, while
// history and lookup go to the conversation directly after a membership check. streamPageAfter
// cuts the pages, and hidden_ keeps messages deleted for the user out of all three message reads.
// The request handlers take state_mu_ themselves; fillConversationInfo_ takes no lock and needs
// its caller to hold it.
void ImStore::pullUserMessages_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response) {
  const im_proto::GetUserMessageRequestBody& body = request.body().get_user_message();
  im_proto::GetUserMessageResponseBody* answer = response->mutable_body()->mutable_get_user_message();
  std::lock_guard lock(state_mu_);
  // At least 1, so a page limit of 0 or less in the settings still lets a pull move forward.
  const int32_t limit = std::max(1, std::min(settings_.page_limit, kMaxPullLimit));
  // Stands in for a missing inbox, so that a read does not create one. It must outlive the
  // reference bound to it below.
  const Inbox empty;
  auto it = inboxes_.find({user_id, request.inbox_type()});
  const Inbox& inbox = it == inboxes_.end() ? empty : it->second;

  // Recent stream: the entries after `version`, grouped by conversation in the order each first appears. A
  // message deleted for the user takes its place in the page and moves the cursor, but is not handed out.
  const int64_t version = std::max<int64_t>(body.version(), 0);
  im_proto::GetRecentMessageRespBody* recent = answer->mutable_messages();
  const auto page = streamPageAfter(inbox.entries.begin(), inbox.entries.end(), version, limit,
                                    [](const InboxEntry& entry) { return entry.cursor; });
  std::map<std::string, im_proto::ConversationRecentMessage*> groups;
  for (auto entry = page.begin; entry != page.end; ++entry) {
    // An entry names its message by conversation id and position. The conversation must still
    // exist, as at() throws otherwise, and messages must keep their positions, as the index below
    // is not checked.
    const Conversation& conv = conversations_.at(entry->conversation_id);
    const im_proto::MessageBody& message = conv.messages[entry->position];
    if (hidden_(user_id, message.server_message_id())) continue;
    // The slot is made after the hidden check, so a conversation whose messages on this page are
    // all deleted gets no group. The stored pointers stay valid while more groups are added,
    // because protobuf keeps each sub-message at its own address.
    im_proto::ConversationRecentMessage*& group = groups[entry->conversation_id];
    if (group == nullptr) {
      group = recent->add_messages();
      group->set_conversation_id(conv.definition.id);
      group->set_conversation_short_id(conv.definition.short_id);
      // Version and badge are the conversation's present values, even when the page ends at an
      // older message.
      group->set_version(conv.version);
      auto unread = conv.unread.find(user_id);
      group->set_badge_count(unread == conv.unread.end() ? 0 : unread->second);
    }
    *group->add_messages() = message;
  }
  // With a limit of 3 and entries 11, 12 and 13, of which 12 is deleted for the user, two messages
  // go out and the next version is 13.
  recent->set_next_conversation_version(page.last_cursor);
  recent->set_has_more(page.last_cursor < inbox.cursor);

  // Command stream: its own index; a client that never had one (absent or negative) starts at the beginning.
  const int64_t cmd_index = std::max<int64_t>(body.cmd_index(), 0);
  // Commands are paged apart from the messages: the same limit applies to each stream, and one can
  // be finished while the other still has more.
  im_proto::GetCmdMessageRespBody* commands = answer->mutable_cmd_messages();
  const auto cmd_page = streamPageAfter(inbox.commands.begin(), inbox.commands.end(), cmd_index, limit,
                                        [](const CommandEntry& entry) { return entry.index; });
  for (auto entry = cmd_page.begin; entry != cmd_page.end; ++entry) *commands->add_messages() = entry->message;
  commands->set_next_cmd_index(cmd_page.last_cursor);
  commands->set_has_more(cmd_page.last_cursor < inbox.cmd_index);
}

void ImStore::conversationInfo_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response) {
  const im_proto::GetConversationInfoV2RequestBody& body = request.body().get_conversation_info_v2_body();
  std::lock_guard lock(state_mu_);
  Conversation* conv = findConversation_(body.conversation_id());
  if (conv == nullptr) return refuse_(response, kUnknownConversation);
  // Answered to anyone: a non-member learns it is none.
  fillConversationInfo_(*conv, user_id,
                        response->mutable_body()->mutable_get_conversation_info_v2_body()->mutable_conversation_info());
}

// Fills the whole record as this user sees it. initChainPage_ uses it as well and adds the pinned
// flag afterwards, since that is not set here.
void ImStore::fillConversationInfo_(const Conversation& conv, int64_t user_id,
                                    im_proto::ConversationInfoV2* info) const {
  const ConversationSpec& d = conv.definition;
  info->set_conversation_id(d.id);
  info->set_conversation_short_id(d.short_id);
  info->set_conversation_type(d.type);
  info->set_ticket(d.ticket);
  info->set_inbox_type(d.inbox_type);
  info->set_is_participant(isMember_(conv, user_id));
  info->set_participants_count(static_cast<int32_t>(d.members.size()));
  auto unread = conv.unread.find(user_id);
  info->set_badge_count(unread == conv.unread.end() ? 0 : unread->second);
  im_proto::ParticipantsPage* page = info->mutable_first_page_participants();
  int64_t order = 0;
  // The member list goes out whole as the first page. Sort orders follow the list from 0, so three
  // members get 0, 1 and 2 and the cursor ends at 3, with nothing more to fetch.
  for (int64_t member_id : d.members) {
    im_proto::Participant* participant = page->add_participants();
    participant->set_user_id(member_id);
    participant->set_sort_order(order++);
    participant->set_role(member_id == d.owner ? 1 : 0);
    // A user who is not in the list leaves user_info unset.
    if (member_id == user_id) *info->mutable_user_info() = *participant;
  }
  page->set_has_more(false);
  page->set_cursor(order);
  im_proto::ConversationCoreInfo* core = info->mutable_conversation_core_info();
  core->set_conversation_id(d.id);
  core->set_conversation_short_id(d.short_id);
  core->set_conversation_type(d.type);
  core->set_info_version(conv.core_version);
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
  Conversation* conv = memberConversationLocked_(user_id, body.conversation_id(), response);
  if (conv == nullptr) return;
  int32_t limit = body.limit();
  const int32_t cap = std::min(settings_.page_limit, kMaxPullLimit);
  // A missing, negative or too large limit becomes the cap: with a cap of 20, requests for 0 and
  // for 500 both get 20.
  if (limit <= 0 || limit > cap) limit = cap;
  // The messages this user may see, in index order.
  std::vector<const im_proto::MessageBody*> visible;
  // Deleted messages are dropped before the page is cut, so here the limit counts visible
  // messages, unlike in the recent stream. The pointers hold as long as the lock keeps the message
  // list unchanged.
  for (const im_proto::MessageBody& message : conv->messages) {
    if (!hidden_(user_id, message.server_message_id())) visible.push_back(&message);
  }
  const int64_t anchor = body.anchor_index();
  auto index = [](const im_proto::MessageBody* message) { return message->index_in_conversation(); };
  im_proto::MessagesInConversationResponseBody* answer =
      response->mutable_body()->mutable_messages_in_conversation_body();
  if (body.direction() == im_proto::NEWER) {
    // After the anchor, oldest first; the cursor is the newest index handed out.
    const auto page = streamPageAfter(visible.begin(), visible.end(), anchor, limit, index);
    for (auto it = page.begin; it != page.end; ++it) *answer->add_messages() = **it;
    answer->set_next_cursor(page.last_cursor);
    answer->set_has_more(page.begin != page.end && page.rest);
    return;
  }
  // Before the anchor (from the newest when the anchor is not positive or the direction is FROM_LATEST): read
  // newest first, handed out oldest first; the cursor is the oldest index handed out, the anchor on an empty page.
  const bool from_latest = anchor <= 0 || body.direction() == im_proto::FROM_LATEST;
  // Reverse iterators with std::greater turn "after the cursor" into "below the anchor". For
  // indexes 10, 20, 30 and 40, anchor 40 and limit 2, it reads 30 and 20, hands out 20 and 30, and
  // returns cursor 20 with more to come.
  const auto page =
      streamPageAfter(visible.rbegin(), visible.rend(), from_latest ? std::numeric_limits<int64_t>::max() : anchor,
                      limit, index, std::greater<int64_t>());
  // base() turns the reverse range back into a forward one, which restores the oldest-first order
  // without a copy.
  for (auto it = page.end.base(); it != page.begin.base(); ++it) *answer->add_messages() = **it;
  answer->set_next_cursor(page.begin == page.end ? anchor : page.last_cursor);
  answer->set_has_more(page.begin != page.end && page.rest);
}

void ImStore::lookup_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response) {
  const im_proto::GetMessageByIdRequestBody& body = request.body().get_message_by_id_body();
  std::lock_guard lock(state_mu_);
  Conversation* conv = memberConversationLocked_(user_id, body.conversation_id(), response);
  if (conv == nullptr) return;
  // The status entry is created before the search, so for a member an unknown or deleted message
  // is an ordinary answer with a status and no body, not a refusal.
  im_proto::MessageInfo* info = response->mutable_body()->mutable_get_message_by_id_body()->mutable_msg_info();
  auto it = conv->by_server_id.find(body.server_message_id());
  if (it == conv->by_server_id.end()) {
    info->set_status(im_proto::NOT_EXIST);
    return;
  }
  // by_server_id holds positions in the message list, so the two must stay in step.
  const im_proto::MessageBody& message = conv->messages[it->second];
  if (hidden_(user_id, message.server_message_id())) {
    info->set_status(im_proto::DELETED);
    return;
  }
  info->set_status(static_cast<im_proto::MessageStatus>(message.status()));
  *info->mutable_body() = message;
}

}  // namespace wevra::tools
