// Conversation commands of the local server: creation (609), delete for one member (603), leave (652), the
// member's settings (921, 922), the user's group list (2006) and join applications with their audit list
// (2024, 2025, 2027 to 2029).
#include <algorithm>
#include <nlohmann/json.hpp>

#include "tools/server/im_store.h"
#include "tools/server/stream_page.h"

namespace wevra::tools {

namespace {

// Answers the conversation commands from in-memory maps guarded by state_mu_. A conversation's
// shared record lives in conversations_, while core extras and each member's settings live in
// conversation_extras_ under the same id and are merged in when a record is sent out. Methods
// ending in Locked_ count on the caller holding state_mu_; the record builder takes that lock
// itself, so creation and the group list release it before asking for records. Changes other
// devices must hear of are turned into command messages and queued in pushes, after the versions
// they quote have been raised. Join applications sit in one list, with an unread count kept per
// owner.
constexpr int32_t kOneToOne = 1;
constexpr int32_t kGroup = 2;
// Base for numeric conversation ids: the running sequence number is added to it, so sequence 3
// gives short id 7100000003 and, for a group, the id "g:7100000003".
constexpr int64_t kFirstShortId = 7100000000;
constexpr int32_t kDefaultAuditLimit = 20;
// The command types of command messages the client acts on.
constexpr int32_t kCommandSettingChanged = 4;
// Sent both when someone leaves and when an application is accepted. kMemberChangeCommand in
// im_store_member.cpp holds the same value for adds and removals, so the two have to change
// together.
constexpr int32_t kCommandParticipantsChanged = 7;

}  // namespace

// Scans the conversations one by one, because the map is keyed by the string id. The pointer leads
// into conversations_ itself, so use it only while state_mu_ is held.
ImStore::Conversation* ImStore::findByShortIdLocked_(int64_t short_id) {
  for (auto& [id, conversation] : conversations_) {
    if (conversation.definition.short_id == short_id) return &conversation;
  }
  return nullptr;
}

// Merges the given keys into the shared extras: a key already there is overwritten and the others
// stay. Nothing is stored for an unknown conversation, which gives false.
bool ImStore::setCoreExt(const std::string& conversation_id, const std::map<std::string, std::string>& ext) {
  std::lock_guard lock(state_mu_);
  Conversation* conversation = findConversation_(conversation_id);
  if (conversation == nullptr) return false;
  for (const auto& [key, value] : ext) conversation_extras_[conversation_id].core_ext[key] = value;
  // Goes up once per call, however many keys were given, and even for an empty map.
  ++conversation->core_version;
  return true;
}

// Changes one user's settings directly, without queueing the command message that
// setConversationSetting_ sends. An empty optional leaves that flag as it was, which differs from
// passing false, which stores 0.
bool ImStore::setUserSetting(const std::string& conversation_id, int64_t user_id, std::optional<bool> stick_on_top,
                             std::optional<bool> mute, const std::map<std::string, std::string>& ext) {
  std::lock_guard lock(state_mu_);
  if (findConversation_(conversation_id) == nullptr) return false;
  // operator[] creates the entry on the first write, so a user needs no earlier settings. The
  // conversation check above keeps extras from being made for an unknown id.
  MemberSetting& setting = conversation_extras_[conversation_id].settings[user_id];
  if (stick_on_top) setting.stick_on_top = *stick_on_top ? 1 : 0;
  if (mute) setting.mute = *mute ? 1 : 0;
  for (const auto& [key, value] : ext) setting.ext[key] = value;
  ++setting.version;
  return true;
}

// Records a join application and returns its new id, or nullopt when no conversation has that
// short id. It takes state_mu_ itself, so callers must not hold it.
std::optional<int64_t> ImStore::addApply(int64_t applicant, int64_t conv_short_id) {
  std::lock_guard lock(state_mu_);
  Conversation* conversation = findByShortIdLocked_(conv_short_id);
  if (conversation == nullptr) return std::nullopt;
  im_proto::ConversationApplyInfo info;
  info.set_user_id(applicant);
  info.set_conv_short_id(conv_short_id);
  info.set_conversation_type(conversation->definition.type);
  info.set_apply_status(im_proto::APPLYING);
  // Ids come from one counter for all conversations, so list order and id order agree. auditList_
  // pages by these ids and relies on that.
  info.set_apply_id(next_apply_id_++);
  // serverNowMs() counts milliseconds and the field gets whole seconds: 1700000000999 becomes
  // 1700000000.
  info.set_create_time(serverNowMs() / 1000);
  applies_.push_back(info);
  // The count belongs to the owner, not the conversation: two applications to each of two groups
  // with the same owner make 4.
  ++audit_unread_[conversation->definition.owner];
  return info.apply_id();
}

// Writes one user's view of the conversation: its identity from the definition, the rest from that
// user's stored settings.
void ImStore::settingInfoLocked_(const Conversation& conversation, int64_t user_id,
                                 im_proto::ConversationSettingInfo* out) {
  const ConversationSpec& d = conversation.definition;
  out->set_conversation_id(d.id);
  out->set_conversation_short_id(d.short_id);
  out->set_conversation_type(d.type);
  out->set_inbox_type(d.inbox_type);
  // Starts from default values, which are what a user without stored settings gets. Looking up
  // with find instead of operator[] keeps a plain read from creating entries.
  MemberSetting setting;
  auto extras = conversation_extras_.find(d.id);
  if (extras != conversation_extras_.end()) {
    auto found = extras->second.settings.find(user_id);
    if (found != extras->second.settings.end()) setting = found->second;
  }
  // The index up to which this user deleted the conversation goes out as the minimum index;
  // deleteConversation_ is what raises it.
  out->set_min_index(setting.deleted_index);
  out->set_stick_on_top(setting.stick_on_top);
  out->set_mute(setting.mute);
  // The target may already hold a map, as when decorateConversationInfo_ passes in a finished
  // record. Clearing first means only the stored keys remain.
  out->mutable_ext()->clear();
  for (const auto& [key, value] : setting.ext) (*out->mutable_ext())[key] = value;
  out->set_setting_version(setting.version);
  out->set_version(setting.version);
}

// Adds what conversation_extras_ holds to a conversation record built elsewhere. A response
// without that body, or one naming an unknown conversation, is left as it is.
void ImStore::decorateConversationInfo_(int64_t user_id, im_proto::Response* response) {
  if (!response->body().has_get_conversation_info_v2_body()) return;
  im_proto::ConversationInfoV2* out =
      response->mutable_body()->mutable_get_conversation_info_v2_body()->mutable_conversation_info();
  std::lock_guard lock(state_mu_);
  Conversation* conversation = findConversation_(out->conversation_id());
  if (conversation == nullptr) return;
  auto extras = conversation_extras_.find(out->conversation_id());
  if (extras != conversation_extras_.end()) {
    // Stored extras win over equal keys already in the record; its other keys stay.
    for (const auto& [key, value] : extras->second.core_ext) {
      (*out->mutable_conversation_core_info()->mutable_ext())[key] = value;
    }
  }
  settingInfoLocked_(*conversation, user_id, out->mutable_conversation_setting_info());
}

// Builds the record by running the info command internally on a made-up request and then
// decorating the answer, so records inside other answers match what that command's handler
// produces. Call it without state_mu_ held, since decorateConversationInfo_ locks it.
void ImStore::conversationRecordFor_(int64_t user_id, const std::string& conversation_id,
                                     im_proto::ConversationInfoV2* out) {
  im_proto::Request lookup;
  lookup.set_cmd(im_proto::GET_CONVERSATION_INFO_V2);
  lookup.mutable_body()->mutable_get_conversation_info_v2_body()->set_conversation_id(conversation_id);
  im_proto::Response answer;
  conversationInfo_(user_id, lookup, &answer);
  decorateConversationInfo_(user_id, &answer);
  *out = answer.body().get_conversation_info_v2_body().conversation_info();
}

// Wraps JSON content in a command message and queues it for the recipients. The caller holds
// state_mu_ and has already applied the change and raised the version the content quotes.
void ImStore::commandLocked_(Conversation& conversation, const std::string& content,
                             const std::vector<int64_t>& recipients, std::vector<Delivery>* pushes) {
  im_proto::MessageBody message = commandMessageLocked_(conversation, content);
  // Clients keep every message, commands too, by its client id.
  (*message.mutable_ext())[kClientMessageIdKey] = "cmd-" + std::to_string(message.server_message_id());
  // Takes a fresh log id from the counter, unlike memberCommandLocked_, which passes on the log id
  // of the request being answered.
  appendCommandLocked_(conversation, message, recipients, std::to_string(next_log_id_++), pushes);
}

// Checks the member list and type first, then finds or creates the conversation under the lock,
// and builds the answer after releasing it.
void ImStore::createConversation_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response) {
  const im_proto::CreateConversationV2RequestBody& body = request.body().create_conversation_v2_body();
  std::vector<int64_t> members;
  for (int64_t participant : body.participants()) {
    // Drops zero ids and repeats but keeps the order of first appearance, so the size check below
    // counts distinct people: 5, 0, 5, 8 becomes 5, 8.
    if (participant != 0 && std::find(members.begin(), members.end(), participant) == members.end()) {
      members.push_back(participant);
    }
  }
  // The creator is a member even when the request leaves them out. User 5 naming only 8 gives two
  // members; user 5 naming only 5 gives one, which is refused as a one-to-one conversation.
  if (std::find(members.begin(), members.end(), user_id) == members.end()) members.push_back(user_id);
  const int32_t type = body.conversation_type();
  if (type != kOneToOne && type != kGroup) {
    return refuse_(response, {im_proto::INVALID_REQUEST, "unknown conversation type"});
  }
  if (type == kOneToOne && members.size() != 2) {
    return refuse_(response, {im_proto::INVALID_REQUEST, "a one-to-one conversation has two members"});
  }
  std::string id;
  {
    std::lock_guard lock(state_mu_);
    // The user id is part of the key, so two users who happen to pick the same idempotent id don't
    // get each other's conversation.
    const auto key = std::make_pair(user_id, body.idempotent_id());
    // An empty idempotent id counts as none given, so such requests are not matched with earlier
    // ones. A match returns the earlier conversation whatever participants or name the retry
    // carries.
    auto earlier = body.idempotent_id().empty() ? idempotent_creates_.end() : idempotent_creates_.find(key);
    if (earlier != idempotent_creates_.end()) {
      id = earlier->second;
    } else {
      // The number is used up even when the one-to-one conversation turns out to exist, so short
      // ids can have gaps but are not handed out twice here.
      const int64_t seq = next_conversation_seq_++;
      if (type == kOneToOne) {
        // Ordering the two ids gives the pair one conversation whoever starts it: 9 writing to 4
        // and 4 writing to 9 both reach "0:1:4:9".
        const auto [low, high] = std::minmax(members[0], members[1]);
        id = "0:1:" + std::to_string(low) + ":" + std::to_string(high);
      } else {
        id = "g:" + std::to_string(kFirstShortId + seq);
      }
      // An existing one-to-one conversation is reused untouched: its name, owner and extras stay,
      // and those in this request are ignored.
      if (conversations_.count(id) == 0) {
        Conversation conversation;
        conversation.definition.id = id;
        conversation.definition.short_id = kFirstShortId + seq;
        conversation.definition.type = type;
        conversation.definition.inbox_type = request.inbox_type();
        conversation.definition.members = members;
        conversation.definition.name = body.name();
        conversation.definition.owner = user_id;
        conversations_.emplace(id, std::move(conversation));
        ConversationExtras& extras = conversation_extras_[id];
        for (const auto& [key, value] : body.biz_ext()) extras.core_ext[key] = value;
      }
      // Recorded for a reused conversation as well, so a retry finds the same id either way.
      if (!body.idempotent_id().empty()) idempotent_creates_[key] = id;
    }
  }
  im_proto::CreateConversationV2ResponseBody* answer = response->mutable_body()->mutable_create_conversation_v2_body();
  // Must stay outside the locked block above, because building the record locks state_mu_ again.
  conversationRecordFor_(user_id, id, answer->mutable_conversation());
  answer->set_status(0);
}

void ImStore::deleteConversation_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response,
                                  std::vector<Delivery>* pushes) {
  (void)pushes;  // a delete concerns the deleting member only; its answer is all the client needs
  const im_proto::DeleteConversationRequestBody& body = request.body().delete_conversation_body();
  std::lock_guard lock(state_mu_);
  Conversation* conversation = findConversation_(body.conversation_id());
  if (conversation == nullptr) return refuse_(response, kUnknownConversation);
  MemberSetting& setting = conversation_extras_[body.conversation_id()].settings[user_id];
  // The index only moves forward: with 50 stored, a late or repeated delete up to 30 leaves 50, so
  // deleted messages don't come back.
  setting.deleted_index = std::max(setting.deleted_index, body.last_message_index());
  ++setting.version;
  // Drops the user's unread entry along with the messages it counted.
  conversation->unread.erase(user_id);
}

void ImStore::leaveConversation_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response,
                                 std::vector<Delivery>* pushes) {
  const im_proto::ConversationLeaveRequestBody& body = request.body().leave_conversation_body();
  std::lock_guard lock(state_mu_);
  Conversation* conversation = memberConversationLocked_(user_id, body.conversation_id(), response);
  if (conversation == nullptr) return;
  // A copy taken before the removal, so the one leaving is told too: when 2 leaves 1, 2, 3, the
  // command goes to all three and the list becomes 1, 3.
  std::vector<int64_t> told = conversation->definition.members;
  auto& members = conversation->definition.members;
  members.erase(std::remove(members.begin(), members.end(), user_id), members.end());
  // Raised before the command is built, so group_version carries the number that already includes
  // this change.
  ++conversation->core_version;
  const nlohmann::json command = {
      {"command_type", kCommandParticipantsChanged},        {"conversation_id", conversation->definition.id},
      {"conversation_type", conversation->definition.type}, {"inbox_type", conversation->definition.inbox_type},
      {"group_version", conversation->core_version},        {"removed_participant", {user_id}}};
  commandLocked_(*conversation, command.dump(), told, pushes);
}

void ImStore::setConversationSetting_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response,
                                      std::vector<Delivery>* pushes) {
  const im_proto::SetConversationSettingInfoRequestBody& body = request.body().set_conversation_setting_info_body();
  std::lock_guard lock(state_mu_);
  // A member's own settings: anyone else is told there is no such conversation.
  Conversation* conversation =
      memberConversationLocked_(user_id, body.conversation_id(), response, kUnknownConversation);
  if (conversation == nullptr) return;
  MemberSetting& setting = conversation_extras_[body.conversation_id()].settings[user_id];
  // Presence is tested apart from the value: a flag missing from the request keeps its stored
  // state, while one sent as false clears it.
  if (body.has_set_stick_on_top()) setting.stick_on_top = body.set_stick_on_top() ? 1 : 0;
  if (body.has_set_mute()) setting.mute = body.set_mute() ? 1 : 0;
  ++setting.version;
  im_proto::SetConversationSettingInfoResponseBody* answer =
      response->mutable_body()->mutable_set_conversation_setting_info_body();
  // Filled in after the version went up, so the answer and the command below quote the same
  // version.
  settingInfoLocked_(*conversation, user_id, answer->mutable_setting_info());
  answer->set_status(0);
  // The member's devices learn of the change from the command stream.
  const nlohmann::json command = {{"command_type", kCommandSettingChanged},
                                  {"conversation_id", conversation->definition.id},
                                  {"conversation_type", conversation->definition.type},
                                  {"inbox_type", conversation->definition.inbox_type},
                                  {"conversation_version", setting.version}};
  // Goes to the caller alone, because these settings are private to one member.
  commandLocked_(*conversation, command.dump(), {user_id}, pushes);
}

void ImStore::upsertSettingExt_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response) {
  const im_proto::UpsertConversationSettingExtInfoRequestBody& body =
      request.body().upsert_conversation_setting_ext_info_body();
  std::lock_guard lock(state_mu_);
  // A member's own settings: anyone else is told there is no such conversation.
  Conversation* conversation =
      memberConversationLocked_(user_id, body.conversation_id(), response, kUnknownConversation);
  if (conversation == nullptr) return;
  MemberSetting& setting = conversation_extras_[body.conversation_id()].settings[user_id];
  // Adds or overwrites the given keys and leaves the rest; a key sent with an empty value is
  // stored that way, not removed.
  for (const auto& [key, value] : body.ext()) setting.ext[key] = value;
  ++setting.version;
  im_proto::UpsertConversationSettingExtInfoResponseBody* answer =
      response->mutable_body()->mutable_upsert_conversation_setting_ext_info_body();
  settingInfoLocked_(*conversation, user_id, answer->mutable_setting_info());
  answer->set_status(0);
}

// Lists the caller's groups in two steps: pick the page's ids under the lock, then build each
// record without it. One-to-one conversations are left out.
void ImStore::userConversationList_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response) {
  const im_proto::GetUserConversationListRequestBody& body = request.body().get_conversation_list_body();
  const int64_t limit = body.limit() > 0 ? body.limit() : settings().page_limit;
  // Positions count from 1; a cursor names the position of the last entry handed out.
  std::vector<std::string> ids;
  PageCut cut;
  {
    // The lock ends with this block because conversationRecordFor_ takes it for each entry. The
    // ids are copies, so they remain usable afterwards.
    std::lock_guard lock(state_mu_);
    for (const auto& [id, conversation] : conversations_) {
      if (conversation.definition.type == kGroup && isMember_(conversation, user_id)) ids.push_back(id);
    }
    cut = cutPageLocked_(im_proto::GET_USER_CONVERSATION_LIST, body.cursor(), limit, static_cast<int64_t>(ids.size()),
                         kConversationListCursorBase);
  }
  im_proto::GetUserConversationListResponseBody* answer =
      response->mutable_body()->mutable_get_conversation_list_body();
  // begin and end are zero-based offsets into ids, with end excluded, so an empty page skips the
  // loop.
  for (int64_t position = cut.begin; position < cut.end; ++position) {
    conversationRecordFor_(user_id, ids[static_cast<size_t>(position)], answer->add_list());
  }
  answer->set_has_more(cut.has_more);
  answer->set_next_cursor(cut.next_cursor);
}

void ImStore::sendApply_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response) {
  const im_proto::SendConversationApplyRequestBody& body = request.body().send_conversation_apply_body();
  // Tests whether an id came back, not its value; nullopt means that no conversation has this
  // short id.
  if (!addApply(user_id, body.conv_short_id())) return refuse_(response, kUnknownConversation);
  response->mutable_body()->mutable_send_conversation_apply_body()->set_status(0);
}

// Stores the decision on an application and, when it is AGREE, makes the applicant a member and
// tells the group.
void ImStore::ackApply_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response,
                        std::vector<Delivery>* pushes) {
  const im_proto::AckConversationApplyRequestBody& body = request.body().ack_conversation_apply_body();
  std::lock_guard lock(state_mu_);
  for (im_proto::ConversationApplyInfo& apply : applies_) {
    // Ids are unique, so the first match is the only one and the loop returns from inside.
    if (apply.apply_id() != body.apply_id()) continue;
    apply.set_apply_status(body.apply_status());
    apply.set_modify_user(user_id);
    apply.set_modify_time(serverNowMs() / 1000);
    if (body.apply_status() == im_proto::AGREE) {
      // Agreeing twice, or agreeing for someone added meanwhile, updates the application but adds
      // no second entry, raises no version and sends no command.
      if (Conversation* conversation = findByShortIdLocked_(apply.conv_short_id());
          conversation != nullptr && !isMember_(*conversation, apply.user_id())) {
        conversation->definition.members.push_back(apply.user_id());
        ++conversation->core_version;
        const nlohmann::json command = {
            {"command_type", kCommandParticipantsChanged},        {"conversation_id", conversation->definition.id},
            {"conversation_type", conversation->definition.type}, {"inbox_type", conversation->definition.inbox_type},
            {"group_version", conversation->core_version},        {"added_participant", {apply.user_id()}}};
        // The applicant is already in the list at this point, so the newcomer gets the command
        // along with the older members.
        commandLocked_(*conversation, command.dump(), conversation->definition.members, pushes);
      }
    }
    im_proto::AckConversationApplyResponseBody* answer =
        response->mutable_body()->mutable_ack_conversation_apply_body();
    *answer->mutable_apply_info() = apply;
    answer->set_status(0);
    return;
  }
  // Reached only when the loop found no match, since a match returns above.
  refuse_(response, {im_proto::INVALID_REQUEST, "no such application"});
}

void ImStore::auditList_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response) {
  const im_proto::GetConversationAuditListRequestBody& body = request.body().get_conversation_audit_list_body();
  const int32_t limit = body.limit() > 0 ? body.limit() : kDefaultAuditLimit;
  // Held to the end of the method, because owned keeps pointers into applies_ and these are read
  // when the page is copied out.
  std::lock_guard lock(state_mu_);
  im_proto::GetConversationAuditListResponseBody* answer =
      response->mutable_body()->mutable_get_conversation_audit_list_body();
  // The applications to the user's conversations, in the order they came (their ids rise).
  std::vector<const im_proto::ConversationApplyInfo*> owned;
  for (const im_proto::ConversationApplyInfo& apply : applies_) {
    Conversation* conversation = findByShortIdLocked_(apply.conv_short_id());
    if (conversation != nullptr && conversation->definition.owner == user_id) owned.push_back(&apply);
  }
  // Pages by application id and not by position, so applications that arrive between two requests
  // don't shift the entries behind the cursor.
  const auto page = streamPageAfter(owned.begin(), owned.end(), body.cursor(), limit,
                                    [](const auto* apply) { return apply->apply_id(); });
  for (auto apply = page.begin; apply != page.end; ++apply) *answer->add_apply_info_list() = **apply;
  answer->set_next_cursor(page.last_cursor);
  answer->set_has_more(page.rest);
  // Clears the user's whole count, whichever page was asked for. A caller that only wants to look
  // sets no_clear_unread.
  if (!body.no_clear_unread()) audit_unread_.erase(user_id);
}

void ImStore::auditUnread_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response) {
  (void)request;
  std::lock_guard lock(state_mu_);
  im_proto::GetConversationAuditUnreadResponseBody* answer =
      response->mutable_body()->mutable_get_conversation_audit_unread_body();
  auto unread = audit_unread_.find(user_id);
  answer->set_unread_count(unread == audit_unread_.end() ? 0 : unread->second);
  // Walks from the newest application back and stops at the first one to a conversation this user
  // owns, whatever its status. With none, last_apply_info stays unset.
  for (auto it = applies_.rbegin(); it != applies_.rend(); ++it) {
    Conversation* conversation = findByShortIdLocked_(it->conv_short_id());
    if (conversation != nullptr && conversation->definition.owner == user_id) {
      *answer->mutable_last_apply_info() = *it;
      break;
    }
  }
}

void ImStore::clearAuditUnread_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response) {
  (void)request;
  std::lock_guard lock(state_mu_);
  // No entry reads as 0 in auditUnread_, so erasing is the reset, and doing it twice does no harm.
  audit_unread_.erase(user_id);
  // The call is made for its effect: it creates the empty body, so the answer carries one.
  response->mutable_body()->mutable_clear_conversation_audit_unread_body();
}

}  // namespace wevra::tools
