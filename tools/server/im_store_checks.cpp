// The commands the client's continuity and completeness checks send: messages by index-v2 range (2041), the
// index-v2 values present in a range (302), the user's conversation list for the daily audit (2046) and
// conversation info by ids (610). A message kept out of a user's inbox (sent "to" others only) is still the
// conversation's and is served here, which is how a test makes an index hole.
#include <algorithm>

#include "tools/server/im_store.h"

namespace wevra::tools {

void ImStore::indexV2Range_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response) {
  const im_proto::GetMessageInfoByIndexV2RangeRequestBody& body =
      request.body().get_message_info_by_index_v2_range_body();
  std::lock_guard lock(state_mu_);
  Conversation* conv = memberConversationLocked_(user_id, body.conversation_id(), response);
  if (conv == nullptr) return;
  const int64_t lower = body.min_index_in_conversation_v2();
  const int64_t upper = body.max_index_in_conversation_v2();
  const size_t limit = static_cast<size_t>(std::max(1, std::min(settings_.page_limit, kMaxPullLimit)));
  // The user's messages of the range, index order.
  std::vector<const im_proto::MessageBody*> inRange;
  for (const im_proto::MessageBody& message : conv->messages) {
    const int64_t index = message.index_in_conversation_v2();
    if (index >= lower && index <= upper && !hidden_(user_id, message.server_message_id())) {
      inRange.push_back(&message);
    }
  }
  im_proto::GetMessageInfoByIndexV2RangeResponseBody* answer =
      response->mutable_body()->mutable_get_message_info_by_index_v2_range_body();
  const bool newer = body.direction() == im_proto::NEWER;
  size_t begin = 0;
  size_t end = inRange.size();
  if (inRange.size() > limit) {
    // Older (the default): the newest page of the range first; newer: the oldest first.
    if (newer) {
      end = limit;
    } else {
      begin = inRange.size() - limit;
    }
  }
  for (size_t i = begin; i < end; ++i) {
    im_proto::MessageInfo* info = answer->add_infos();
    info->set_status(static_cast<im_proto::MessageStatus>(inRange[i]->status()));
    *info->mutable_body() = *inRange[i];
  }
  const bool more = newer ? end < inRange.size() : begin > 0;
  answer->set_has_more(more);
  // The next request covers the rest of the range: below the oldest handed out, or above the newest.
  if (!more) {
    answer->set_next_index_in_conversation_v2(newer ? upper : lower);
  } else if (newer) {
    answer->set_next_index_in_conversation_v2(inRange[end - 1]->index_in_conversation_v2() + 1);
  } else {
    answer->set_next_index_in_conversation_v2(inRange[begin]->index_in_conversation_v2() - 1);
  }
}

void ImStore::messageCheckInfo_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response) {
  const im_proto::GetMessagesCheckInfoInConversationRequestBody& body =
      request.body().get_messages_checkinfo_in_conversation_body();
  std::lock_guard lock(state_mu_);
  Conversation* conv = memberConversationLocked_(user_id, body.conversation_id(), response);
  if (conv == nullptr) return;
  im_proto::GetMessagesCheckInfoInConversationResponseBody* answer =
      response->mutable_body()->mutable_get_messages_checkinfo_in_conversation_body();
  int32_t count = 0;
  for (const im_proto::MessageBody& message : conv->messages) {
    const int64_t index = message.index_in_conversation_v2();
    if (index >= body.min_index_v2() && index <= body.max_index_v2() &&
        !hidden_(user_id, message.server_message_id())) {
      answer->add_index_v2_list(index);
      ++count;
    }
  }
  answer->set_real_msg_total_count(count);
}

void ImStore::conversationCheckList_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response) {
  const im_proto::GetConversationsCheckInfoV2RequestBody& body = request.body().get_conversations_checkinfo_v2();
  std::lock_guard lock(state_mu_);
  // The user's conversations of the asked inbox, by id; pages counted from 1.
  std::vector<const Conversation*> mine;
  for (const auto& [id, conv] : conversations_) {
    if (conv.definition.inbox_type == request.inbox_type() && isMember_(conv, user_id)) mine.push_back(&conv);
  }
  const size_t size = static_cast<size_t>(std::max(1, std::min(settings_.page_limit, kMaxPullLimit)));
  const int32_t page = std::max(1, body.page());
  const NumberedPage cut = numberedPageLocked_(request.cmd(), page, size, mine.size(), NextVersion::kEntriesSoFar);
  im_proto::GetConversationsCheckInfoV2RespBody* answer =
      response->mutable_body()->mutable_get_conversations_checkinfo_v2();
  for (size_t i = cut.begin; i < cut.end; ++i) {
    im_proto::ConversationCheckInfo* entry = answer->add_conversation_checkinfo_list();
    entry->set_conversation_short_id(mine[i]->definition.short_id);
    entry->set_conversation_id(mine[i]->definition.id);
    entry->set_conversation_type(mine[i]->definition.type);
  }
  answer->set_has_more(cut.has_more);
  answer->set_next_version(cut.next_version);
}

void ImStore::conversationInfoList_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response) {
  im_proto::GetConversationInfoListV2ResponseBody* answer =
      response->mutable_body()->mutable_get_conversation_info_list_v2_body();
  // Each entry is answered as command 608 answers it alone (is_participant false for a non-member); unknown
  // ids are left out.
  for (const im_proto::GetConversationInfoV2RequestBody& entry :
       request.body().get_conversation_info_list_v2_body().conversation_info_list()) {
    im_proto::Request single;
    single.set_cmd(im_proto::GET_CONVERSATION_INFO_V2);
    single.set_inbox_type(request.inbox_type());
    *single.mutable_body()->mutable_get_conversation_info_v2_body() = entry;
    im_proto::Response one;
    one.set_status_code(im_proto::OK);
    conversationInfo_(user_id, single, &one);
    if (one.status_code() == im_proto::OK && one.body().has_get_conversation_info_v2_body()) {
      *answer->add_conversation_info_list() = one.body().get_conversation_info_v2_body().conversation_info();
    }
  }
}

}  // namespace wevra::tools
