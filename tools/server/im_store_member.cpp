// Group members and their read positions: the member list in pages (605, cursor = position in the list unless
// a test set another paging style), adding (650) and removing (651) members, and the members' read and minimum
// indexes (2000, 2001, 2038).
#include <algorithm>
#include <nlohmann/json.hpp>

#include "tools/server/im_store.h"

namespace wevra::tools {

namespace {

// Serves and changes the member lists of conversations, and answers read positions from a separate
// map keyed by conversation id and member. Requests run under state_mu_ from the membership check
// to the finished answer, so a page or a change sees one consistent list. Adding and removing edit
// the list first, then pass only the real changes to a shared helper that raises the version and
// queues one command. Position answers walk the current member list and not the position map,
// which decides both their order and who appears.
constexpr int32_t kDefaultMemberPage = 100;
constexpr int32_t kOwnerRole = 1;
// The same value as kCommandParticipantsChanged in im_store_conversation.cpp, which announces
// leaving and accepted applications; keep the two equal.
constexpr int32_t kMemberChangeCommand = 7;

// Calls `add(member, position)` for each member of the conversation with a stored read position, in member
// order: what every read-index command lists.
template <class Positions, class Add>
void forEachMemberPosition(const Positions& positions, const ConversationSpec& conversation, Add add) {
  // Going through the members keeps a stored position of someone no longer in the conversation out
  // of the answers.
  for (int64_t member : conversation.members) {
    auto it = positions.find({conversation.id, member});
    // A member without a stored position is skipped, not reported with index 0.
    if (it != positions.end()) add(member, it->second);
  }
}

// A member's read index as 2000 and 2038 answer it.
template <class Position>
void setReadIndex(im_proto::ParticipantReadIndex* entry, int64_t member, const Position& position) {
  entry->set_user_id(member);
  entry->set_index(position.read_index);
  entry->set_index_min(position.min_index);
}

}  // namespace

// Replaces both indexes at once, without comparing them to the old ones, so a position can also be
// moved back. Returns false for an unknown conversation and stores nothing.
bool ImStore::setMemberReadIndex(const std::string& conversation_id, int64_t user_id, int64_t read_index,
                                 int64_t min_index) {
  std::lock_guard lock(state_mu_);
  if (findConversation_(conversation_id) == nullptr) return false;
  member_read_[{conversation_id, user_id}] = MemberReadState{read_index, min_index};
  return true;
}

// Replaces the whole profile: an empty alias overwrites an earlier one. The values show up in
// participantsList_.
bool ImStore::setMemberProfile(const std::string& conversation_id, int64_t user_id, const std::string& alias,
                               const std::string& sec_uid) {
  std::lock_guard lock(state_mu_);
  if (findConversation_(conversation_id) == nullptr) return false;
  member_profiles_[{conversation_id, user_id}] = MemberProfile{alias, sec_uid};
  return true;
}

void ImStore::participantsList_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response) {
  const im_proto::ConversationParticipantsListRequestBody& body = request.body().conversation_participants_body();
  std::lock_guard lock(state_mu_);
  // The response is passed along so that the helper can write the refusal; on nullptr the handler
  // just returns.
  Conversation* conv = memberConversationLocked_(user_id, body.conversation_id(), response);
  if (conv == nullptr) return;
  const auto& members = conv->definition.members;
  const auto size = static_cast<int64_t>(members.size());
  // A limit that is zero, negative or left out means 100 members a page.
  const int64_t limit = body.limit() > 0 ? body.limit() : kDefaultMemberPage;
  const PageCut cut = cutPageLocked_(im_proto::CONVERSATION_PARTICIPANTS_LIST, body.cursor(), limit, size, 0);
  im_proto::ParticipantsPage* page =
      response->mutable_body()->mutable_conversation_participants_body()->mutable_participants_page();
  for (int64_t position = cut.begin; position < cut.end; ++position) {
    const int64_t member = members[static_cast<size_t>(position)];
    im_proto::Participant* participant = page->add_participants();
    participant->set_user_id(member);
    // The position counts within the whole list, not the page: the first entry of a page that
    // begins at offset 100 gets 100.
    participant->set_sort_order(position);
    // Ordinary members get role 0; the owner is found by comparing ids, as no role is stored per
    // member.
    participant->set_role(member == conv->definition.owner ? kOwnerRole : 0);
    auto profile = member_profiles_.find({conv->definition.id, member});
    if (profile != member_profiles_.end()) {
      participant->set_alias(profile->second.alias);
      participant->set_sec_uid(profile->second.sec_uid);
    }
  }
  page->set_has_more(cut.has_more);
  page->set_cursor(cut.next_cursor);
}

// Announces an add or a removal with one command for the whole request. The caller holds
// state_mu_, has already edited the member list and chooses the recipients.
void ImStore::memberCommandLocked_(Conversation& conversation, int64_t user_id, const std::vector<int64_t>& added,
                                   const std::vector<int64_t>& removed, const std::vector<int64_t>& recipients,
                                   const std::string& log_id, std::vector<Delivery>* pushes) {
  // A request that changed nobody, such as adding people who are already members, raises no
  // version and sends nothing.
  if (added.empty() && removed.empty()) return;
  // Has to come before the content is built, which quotes the new version as group_version.
  ++conversation.core_version;
  const nlohmann::json content = {{"command_type", kMemberChangeCommand},
                                  {"conversation_id", conversation.definition.id},
                                  {"conversation_type", conversation.definition.type},
                                  {"inbox_type", conversation.definition.inbox_type},
                                  {"group_version", conversation.core_version},
                                  {"added_participant", added},
                                  {"removed_participant", removed}};
  im_proto::MessageBody command = commandMessageLocked_(conversation, content.dump());
  // Names the user who made the change as the sender, not the people added or removed.
  command.set_sender(user_id);
  (*command.mutable_ext())[kClientMessageIdKey] = "member-cmd-" + std::to_string(command.server_message_id());
  appendCommandLocked_(conversation, command, recipients, log_id, pushes);
}

void ImStore::addParticipants_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response,
                               std::vector<Delivery>* pushes) {
  const im_proto::ConversationAddParticipantsRequestBody& body = request.body().conversation_add_participants_body();
  std::lock_guard lock(state_mu_);
  Conversation* conv = memberConversationLocked_(user_id, body.conversation_id(), response);
  if (conv == nullptr) return;
  auto* answer = response->mutable_body()->mutable_conversation_add_participants_body();
  // Holds only those who really joined, while the answer's success list also names people who were
  // members before.
  std::vector<int64_t> added;
  for (int64_t member : body.participants()) {
    // A uid 0 is no user: the server refuses it rather than adding it.
    if (member == 0) {
      answer->add_failed_participants(member);
      continue;
    }
    // With members 1, 2 and a request for 2, 3, 3, the success list is 2, 3, 3 but added is just
    // 3: the second 3 is found as a member already.
    if (!isMember_(*conv, member)) {
      conv->definition.members.push_back(member);
      added.push_back(member);
    }
    answer->add_success_participants(member);
  }
  answer->set_status(0);
  // The list now includes the new members, so they learn of the group from the same command.
  memberCommandLocked_(*conv, user_id, added, {}, conv->definition.members, response->log_id(), pushes);
}

void ImStore::removeParticipants_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response,
                                  std::vector<Delivery>* pushes) {
  const im_proto::ConversationRemoveParticipantsRequestBody& body =
      request.body().conversation_remove_participants_body();
  std::lock_guard lock(state_mu_);
  Conversation* conv = memberConversationLocked_(user_id, body.conversation_id(), response);
  if (conv == nullptr) return;
  auto* answer = response->mutable_body()->mutable_conversation_remove_participants_body();
  auto& members = conv->definition.members;
  // Copied before anyone is erased, so the people removed still get the command saying so.
  const std::vector<int64_t> told = members;
  std::vector<int64_t> removed;
  for (int64_t member : body.participants()) {
    // Searched afresh for each id, because erasing shifts the list. With members 1, 2, 3 and a
    // request for 2, 2, 9, the first 2 is removed, and the second 2 and the 9 are listed as
    // failed.
    auto it = std::find(members.begin(), members.end(), member);
    if (it == members.end()) {
      answer->add_failed_participants(member);
      continue;
    }
    members.erase(it);
    // Drops the read position too, so someone added back later doesn't start with the old one.
    member_read_.erase({conv->definition.id, member});
    removed.push_back(member);
  }
  answer->set_status(0);
  memberCommandLocked_(*conv, user_id, {}, removed, told, response->log_id(), pushes);
}

void ImStore::participantsReadIndex_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response) {
  const auto& body = request.body().participants_read_index_body();
  std::lock_guard lock(state_mu_);
  Conversation* conv = memberConversationLocked_(user_id, body.conversation_id(), response);
  if (conv == nullptr) return;
  auto* answer = response->mutable_body()->mutable_participants_read_index_body();
  forEachMemberPosition(member_read_, conv->definition, [&](int64_t member, const MemberReadState& position) {
    setReadIndex(answer->add_indexes(), member, position);
  });
}

// Reads the same stored positions as participantsReadIndex_, but here the entry's index field
// carries the minimum index, not the read index.
void ImStore::participantsMinIndex_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response) {
  const auto& body = request.body().participants_min_index_body();
  std::lock_guard lock(state_mu_);
  Conversation* conv = memberConversationLocked_(user_id, body.conversation_id(), response);
  if (conv == nullptr) return;
  auto* answer = response->mutable_body()->mutable_participants_min_index_body();
  forEachMemberPosition(member_read_, conv->definition, [&](int64_t member, const MemberReadState& position) {
    im_proto::ParticipantMinIndex* entry = answer->add_indexes();
    entry->set_user_id(member);
    entry->set_index(position.min_index);
  });
}

void ImStore::batchReadIndex_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response) {
  const auto& body = request.body().batch_get_conversation_participants_readindex();
  std::lock_guard lock(state_mu_);
  auto* answer = response->mutable_body()->mutable_batch_get_conversation_participants_readindex();
  // Conversations the caller is not in, or that do not exist, are left out of the answer.
  for (const std::string& id : body.conversation_id()) {
    // Looks the conversation up directly instead of through memberConversationLocked_, so one
    // unsuitable id doesn't refuse the whole batch.
    Conversation* conv = findConversation_(id);
    if (conv == nullptr || !isMember_(*conv, user_id)) continue;
    // The entry is added before its positions, so a conversation with no stored positions still
    // appears, with an empty list.
    im_proto::ConversationParticipantReadIndex* entry = answer->add_conversationparticipantsreadindex();
    entry->set_conversation_id(id);
    entry->set_conversation_short_id(conv->definition.short_id);
    forEachMemberPosition(member_read_, conv->definition, [&](int64_t member, const MemberReadState& position) {
      setReadIndex(entry->add_participantreadindex(), member, position);
    });
  }
}

}  // namespace wevra::tools
