// Read state: mark read (2002), the reaction mark-read web route and the seeding of a member's badge and
// read state by the control channel.
#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "tools/server/im_store.h"
#include "tools/server/query_string.h"

namespace wevra::tools {

namespace {

// Keeps how far a member has read a conversation and passes that on. A mark-read request is merged
// into the member's stored state, the merged state goes into a command addressed to the reader,
// and in a group tellPeersOfRead_ then records the reader's position and builds notices for the
// other members. seedReadState writes the same stored state directly and readState hands it back.
// The entry points take state_mu_ themselves, while tellPeersOfRead_ takes no lock and relies on
// its caller holding it.
constexpr int32_t kMarkReadCommand = 1;
constexpr int32_t kGroupChat = 2;
constexpr int32_t kPeerReadType = 50013;

}  // namespace

void ImStore::markRead_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response,
                        std::vector<Delivery>* pushes) {
  if (!request.body().has_mark_conversation_read_body()) {
    return refuse_(response, {im_proto::INVALID_REQUEST, "no mark read body"});
  }
  const im_proto::MarkConversationReadRequestBody& body = request.body().mark_conversation_read_body();
  std::lock_guard lock(state_mu_);
  Conversation* conv = memberConversationLocked_(user_id, body.conversation_id(), response);
  // This must come before the state lookup below, whose operator[] would otherwise create an entry
  // for a user who is no member.
  if (conv == nullptr) return;
  // Read progress only moves forward, and never past the messages the member was counted.
  ReadState& state = member_read_states_[{conv->definition.id, user_id}];
  auto badge = conv->unread.find(user_id);
  const int32_t badge_count = badge == conv->unread.end() ? 0 : badge->second;
  state.read_index = std::max(state.read_index, body.read_message_index());
  state.read_index_v2 = std::max(state.read_index_v2, body.read_message_index_v2());
  // With 3 unread, a request claiming 5 is stored as 3; a later request claiming 2 leaves the 3 in
  // place.
  state.read_badge_count = std::max(state.read_badge_count, std::min(body.read_badge_count(), badge_count));
  // The content is built after the merge, so a late or repeated request sends out the stored
  // progress and not its own lower values.
  const nlohmann::json content = {{"command_type", kMarkReadCommand},
                                  {"conversation_id", conv->definition.id},
                                  {"conversation_type", conv->definition.type},
                                  {"inbox_type", conv->definition.inbox_type},
                                  {"read_index", state.read_index},
                                  {"read_index_v2", state.read_index_v2},
                                  {"read_badge_count", state.read_badge_count}};
  im_proto::MessageBody command = commandMessageLocked_(*conv, content.dump());
  command.set_sender(user_id);
  // Clients keep messages by client id; a command without one cannot be stored and is dropped.
  (*command.mutable_ext())[kClientMessageIdKey] = nextClientIdLocked_();
  // The command is addressed to the reader alone; other members hear of the read through the peer
  // notices below.
  appendCommandLocked_(*conv, command, {user_id}, response->log_id(), pushes);
  if (conv->definition.type == kGroupChat) {
    tellPeersOfRead_(*conv, user_id, body.server_message_id(), state.read_index, response->log_id(), pushes);
  }
}

// In a group the others see who read how far: the reader's position becomes its member read index (what
// the read-index commands answer) and reaches the other members' long connections as a peer read notice.
void ImStore::tellPeersOfRead_(const Conversation& conv, int64_t reader, int64_t server_message_id, int64_t read_index,
                               const std::string& log_id, std::vector<Delivery>* pushes) {
  // This position lives in member_read_, apart from the member_read_states_ entry that markRead_
  // merges. It is updated before the check for pushes, so it is kept even when no notices can be
  // delivered.
  MemberReadState& position = member_read_[{conv.definition.id, reader}];
  position.read_index = std::max(position.read_index, read_index);
  if (pushes == nullptr) return;
  for (int64_t member : conv.definition.members) {
    if (member == reader) continue;
    im_proto::Response push;
    push.set_cmd(im_proto::NEW_P2P_MSG_NOTIFY);
    push.set_status_code(im_proto::OK);
    push.set_inbox_type(conv.definition.inbox_type);
    push.set_log_id(log_id);
    im_proto::NewP2PMessageNotify* notify = push.mutable_body()->mutable_has_new_p2p_message_notify();
    notify->set_sender(reader);
    notify->set_conversation_id(conv.definition.id);
    notify->set_conversation_short_id(conv.definition.short_id);
    notify->set_conversation_type(conv.definition.type);
    notify->set_message_type(kPeerReadType);
    notify->set_create_time(serverNowMs());
    // The index sent is the stored maximum. If the reader already stands at 40 and 30 arrives, the
    // notice still says 40.
    notify->set_content(nlohmann::json{{"UserId", member},
                                       {"ConShortId", conv.definition.short_id},
                                       {"MessageId", server_message_id},
                                       {"P2PSender", reader},
                                       {"P2PSenderReadIndex", position.read_index}}
                            .dump());
    pushes->push_back(Delivery{member, std::move(push)});
  }
}

// Overwrites the stored state instead of merging it, so unlike a mark-read request it can also
// lower the progress. An unknown conversation or a non-member gives false and changes nothing;
// without a badge count the unread counter stays as it is.
bool ImStore::seedReadState(const std::string& conversation_id, int64_t user_id, const ReadState& state,
                            std::optional<int32_t> badge_count) {
  std::lock_guard lock(state_mu_);
  Conversation* conv = findConversation_(conversation_id);
  if (conv == nullptr || !isMember_(*conv, user_id)) return false;
  member_read_states_[{conversation_id, user_id}] = state;
  if (badge_count) conv->unread[user_id] = *badge_count;
  return true;
}

// Returns a copy, or nothing for a member whose state was neither marked nor seeded.
std::optional<ImStore::ReadState> ImStore::readState(const std::string& conversation_id, int64_t user_id) const {
  std::lock_guard lock(state_mu_);
  auto it = member_read_states_.find({conversation_id, user_id});
  if (it == member_read_states_.end()) return std::nullopt;
  return it->second;
}

std::pair<int, std::string> ImStore::reactionMarkRead(std::optional<int64_t> user_id, std::string_view target) {
  if (!user_id) return {401, nlohmann::json{{"status_code", 8}, {"status_msg", "unknown user"}}.dump()};
  const std::string text = targetQueryField(target, "conversation_short_id");
  int64_t short_id = 0;
  const auto parsed = std::from_chars(text.data(), text.data() + text.size(), short_id);
  // The whole text has to be a number that fits 64 bits: "12x" stops at the x and is refused
  // although 12 was parsed, and an overflowing value is refused through the error code.
  if (text.empty() || parsed.ec != std::errc() || parsed.ptr != text.data() + text.size()) {
    return {400, nlohmann::json{{"status_code", 2}, {"status_msg", "conversation_short_id is no number"}}.dump()};
  }
  std::lock_guard lock(state_mu_);
  // The short id is a field of the definition, so the conversations are searched one by one. An
  // unknown id and a conversation the user is not in give the same answer, sent with HTTP status
  // 200 and told apart from success by status_code 5.
  const bool member = std::any_of(conversations_.begin(), conversations_.end(), [&](const auto& entry) {
    return entry.second.definition.short_id == short_id && isMember_(entry.second, *user_id);
  });
  if (!member) return {200, nlohmann::json{{"status_code", 5}, {"status_msg", "conversation not found"}}.dump()};
  return {200, nlohmann::json{{"status_code", 0}, {"status_msg", "success"}}.dump()};
}

}  // namespace wevra::tools
