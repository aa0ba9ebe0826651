/*
 * Keeps users, conversations, messages and per-user inboxes in memory and answers IM requests from
 * them. handle fills the common answer fields and dispatches on the command; a handler such as
 * sendMessage_ takes state_mu_ itself, changes state and fills the response. An ordinary message
 * is stored once in its conversation, and each recipient's inbox gets an entry with that message's
 * position, which pullInbox_ later resolves page by page. Messages of special types go to a
 * separate command queue in the inbox instead. Notifications are collected in the caller's pushes
 * vector, not sent from here. Helpers with Locked_ in their name, and the small lookups they use,
 * rely on the caller holding state_mu_.
 */
#include "tools/server/im_store.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "tools/server/stream_page.h"

namespace wevra::tools {

// Wall-clock time can step backwards when the system clock is adjusted, so message order rests on
// the counters in appendLocked_ and not on this value.
int64_t serverNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A credential registered again moves to the new user, and one user may hold several credentials.
// Id 0 must not be registered, because handle treats it as an unknown user.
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

// Returns false for an empty id, an empty member list or an id already taken; in the last case
// emplace leaves the existing conversation and its messages as they were.
bool ImStore::addConversation(const ConversationSpec& definition) {
  if (definition.members.empty() || definition.id.empty()) return false;
  std::lock_guard lock(state_mu_);
  Conversation conversation;
  conversation.definition = definition;
  return conversations_.emplace(definition.id, std::move(conversation)).second;
}

// Returns true whenever the conversation exists, even if the user was already a member, and
// core_version rises in both cases. Messages appended earlier are not added to the newcomer's
// inbox; they get entries from the next append on.
bool ImStore::addMember(const std::string& conversation_id, int64_t user_id) {
  std::lock_guard lock(state_mu_);
  Conversation* conversation = findConversation_(conversation_id);
  if (conversation == nullptr) return false;
  if (!isMember_(*conversation, user_id)) conversation->definition.members.push_back(user_id);
  ++conversation->core_version;
  return true;
}

// Replaces the settings as a whole. pullInbox_ reads page_limit afresh on each call, so a new
// limit applies from the next pull.
void ImStore::setSettings(const StoreSettings& settings) {
  std::lock_guard lock(state_mu_);
  settings_ = settings;
}

StoreSettings ImStore::settings() const {
  std::lock_guard lock(state_mu_);
  return settings_;
}

// Returns a copy taken under the lock, so the caller can read it while other threads append. An
// unknown conversation and one without messages both give an empty vector.
std::vector<im_proto::MessageBody> ImStore::messages(const std::string& conversation_id) const {
  std::lock_guard lock(state_mu_);
  auto it = conversations_.find(conversation_id);
  if (it == conversations_.end()) return {};
  return it->second.messages;
}

// Takes state_mu_ itself, so code that already holds the lock increments next_log_id_ directly, as
// addMessage does.
std::string ImStore::nextLogId() {
  std::lock_guard lock(state_mu_);
  return std::to_string(next_log_id_++);
}

// The pointer leads into conversations_ itself: use it only while state_mu_ is held, and expect
// null for an unknown id.
ImStore::Conversation* ImStore::findConversation_(const std::string& id) {
  auto it = conversations_.find(id);
  return it == conversations_.end() ? nullptr : &it->second;
}

bool ImStore::isMember_(const Conversation& conversation, int64_t user_id) const {
  const auto& members = conversation.definition.members;
  return std::find(members.begin(), members.end(), user_id) != members.end();
}

// Hiding is per user: the pair of user and message id is looked up, so the stored message stays
// visible to the others.
bool ImStore::hidden_(int64_t user_id, int64_t server_message_id) const {
  return hidden_messages_.contains({user_id, server_message_id});
}

// Sets just the status and its text; the command, sequence id and log id that handle filled in
// stay, so the client can still match the refusal to its request.
void ImStore::refuse_(im_proto::Response* response, const Refusal& refusal) {
  response->set_status_code(refusal.status);
  response->set_error_desc(refusal.text);
}

// Null means the refusal is already written into the response and the caller just returns.
// Existence is checked before membership, and the caller picks the wording for a non-member
// because it differs by command.
ImStore::Conversation* ImStore::memberConversationLocked_(int64_t user_id, const std::string& id,
                                                          im_proto::Response* response, const Refusal& not_member) {
  Conversation* conversation = findConversation_(id);
  if (conversation == nullptr) {
    refuse_(response, kUnknownConversation);
    return nullptr;
  }
  if (!isMember_(*conversation, user_id)) {
    refuse_(response, not_member);
    return nullptr;
  }
  return conversation;
}

// Puts the counter as hex into the last group of a UUID-shaped text: 26 gives
// "00000000-0000-4000-8000-00000000001a". That is 36 characters plus the terminator, which fits
// the 40-byte buffer as long as the counter needs no more than 12 hex digits.
std::string ImStore::nextClientIdLocked_() {
  char generated[40];
  std::snprintf(generated, sizeof(generated), "00000000-0000-4000-8000-%012llx",
                static_cast<unsigned long long>(next_client_id_++));
  return generated;
}

// Builds the message without storing or queueing it. The server id comes from the same counter as
// for ordinary messages, so the two kinds cannot be given the same generated id. No conversation
// index is set, since commands take no place in the history.
im_proto::MessageBody ImStore::commandMessageLocked_(const Conversation& conversation, const std::string& content) {
  im_proto::MessageBody command;
  command.set_conversation_id(conversation.definition.id);
  command.set_conversation_type(conversation.definition.type);
  command.set_conversation_short_id(conversation.definition.short_id);
  command.set_message_type(kCommandMessageType);
  command.set_content(content);
  command.set_server_message_id(next_server_message_id_++);
  command.set_create_time(serverNowMs());
  return command;
}

// Injects a message without a request behind it, so the seed's sender is taken as given and not
// checked for membership. The result is a copy made while the lock is held.
Tavrin::Result<im_proto::MessageBody> ImStore::addMessage(const im_proto::MessageBody& seed,
                                                         const std::vector<int64_t>& to,
                                                         std::vector<Delivery>* pushes) {
  std::lock_guard lock(state_mu_);
  Conversation* conversation = findConversation_(seed.conversation_id());
  if (conversation == nullptr) return Tavrin::resultOther(1, "unknown conversation " + seed.conversation_id());
  // An empty list means all current members; a given list is used as it stands, without a
  // membership check.
  std::vector<int64_t> recipients = to.empty() ? conversation->definition.members : to;
  const std::string log_id = std::to_string(next_log_id_++);
  // Special types bypass conv.messages: they get no sequence number, raise no unread count and
  // reach the recipients through the command queue alone.
  if (seed.message_type() >= kFirstSpecialType) {
    im_proto::MessageBody message = seed;
    message.set_conversation_type(conversation->definition.type);
    message.set_conversation_short_id(conversation->definition.short_id);
    // An id or time set in the seed is kept here, unlike in appendLocked_, which always assigns a
    // new server id.
    if (!message.has_server_message_id()) message.set_server_message_id(next_server_message_id_++);
    if (!message.has_create_time()) message.set_create_time(serverNowMs());
    appendCommandLocked_(*conversation, message, recipients, log_id, pushes);
    return message;
  }
  return appendLocked_(*conversation, seed, recipients, /*raise_badge=*/true, log_id, pushes);
}

// Stores the message, indexes it and adds it to the recipients' inboxes. The returned reference
// points into conv.messages, so the next append to that conversation may invalidate it; read or
// copy it before releasing the lock.
const im_proto::MessageBody& ImStore::appendLocked_(Conversation& conv, im_proto::MessageBody message,
                                                   const std::vector<int64_t>& recipients, bool raise_badge,
                                                   const std::string& log_id, std::vector<Delivery>* pushes) {
  // Numbers start at one past the old last_seq and are shared by all members. With last_seq 6 the
  // new message gets 7: the v2 index is 7, while the other index and order fields get 7 *
  // kIndexStep.
  const int64_t seq = ++conv.last_seq;
  ++conv.version;
  message.set_conversation_id(conv.definition.id);
  message.set_conversation_type(conv.definition.type);
  message.set_server_message_id(next_server_message_id_++);
  message.set_index_in_conversation(seq * kIndexStep);
  message.set_index_in_conversation_v2(seq);
  message.set_index_in_conversation_v1(seq * kIndexStep);
  message.set_order_in_conversation(seq * kIndexStep);
  message.set_conversation_short_id(conv.definition.short_id);
  if (!message.ext().contains(kClientMessageIdKey)) {
    // Every stored message has a client id: clients find their copies by it.
    (*message.mutable_ext())[kClientMessageIdKey] = nextClientIdLocked_();
  }
  // A positive time from the caller survives, so tests can seed old messages; zero or a negative
  // one is replaced by the current time.
  if (!message.has_create_time() || message.create_time() <= 0) message.set_create_time(serverNowMs());
  message.set_version(conv.version);
  if (!message.has_status()) message.set_status(0);
  conv.messages.push_back(std::move(message));
  // Inbox entries and both lookup maps keep this position instead of a copy. Erasing or reordering
  // conv.messages would make them point at the wrong messages.
  const size_t position = conv.messages.size() - 1;
  const im_proto::MessageBody& stored = conv.messages.back();
  conv.by_server_id[stored.server_message_id()] = position;
  // The sender is part of the key, so two users may use the same client id. at() cannot throw here
  // because the id was filled in above if it was absent.
  conv.by_client_id[{stored.sender(), stored.ext().at(kClientMessageIdKey)}] = position;

  for (int64_t member : recipients) {
    // The sender's own count is left alone. With raise_badge false nobody's count rises, yet the
    // push still carries the current one.
    if (raise_badge && member != stored.sender()) ++conv.unread[member];
    Inbox& inbox = inboxes_[{member, conv.definition.inbox_type}];
    const int64_t previous = inbox.cursor;
    // The cursor counts entries of this one inbox, not of the conversation. A user at cursor 41
    // moves to 42 while another at 7 moves to 8 for the same message.
    inbox.cursor = previous + 1;
    inbox.entries.push_back(InboxEntry{inbox.cursor, conv.definition.id, position});
    // Without a pushes vector the inbox is still updated, so the message can be fetched by a later
    // pull.
    if (pushes == nullptr) continue;
    im_proto::Response push =
        notifyFor_(conv, inbox, previous, inbox.cmd_index, conv.unread[member], stored, log_id);
    // Lets the client notice a gap inside the conversation: message 7 names 6 * kIndexStep as its
    // predecessor, and the first message names 0.
    push.mutable_body()->mutable_has_new_message_notify()->set_previous_msg_index_in_conv((seq - 1) * kIndexStep);
    pushes->push_back(Delivery{member, std::move(push)});
  }
  return stored;
}

// Advances cmd_index and leaves the inbox cursor and the unread counts untouched, so commands do
// not shift the paging of ordinary messages. Each entry holds its own copy, because the message is
// not in conv.messages and has no position to refer to.
void ImStore::appendCommandLocked_(const Conversation& conv, const im_proto::MessageBody& message,
                                   const std::vector<int64_t>& recipients, const std::string& log_id,
                                   std::vector<Delivery>* pushes) {
  for (int64_t member : recipients) {
    Inbox& inbox = inboxes_[{member, conv.definition.inbox_type}];
    const int64_t previous = inbox.cmd_index;
    inbox.cmd_index = previous + 1;
    inbox.commands.push_back(CommandEntry{inbox.cmd_index, message});
    if (pushes == nullptr) continue;
    // Looked up with find because conv is const here; a member without an entry counts as zero
    // unread.
    auto unread = conv.unread.find(member);
    // The inbox cursor is passed as the previous one too, so the push shows equal previous and
    // next cursors: a command does not move the message stream.
    pushes->push_back(Delivery{member, notifyFor_(conv, inbox, inbox.cursor, previous,
                                                  unread == conv.unread.end() ? 0 : unread->second, message,
                                                  log_id)});
  }
}

// Call this after the inbox was advanced: the next cursor and the command index are read from it,
// while the cursor before the change must be passed in. Going from 4 to 5, the caller passes 4 and
// the push says previous 4, next 5.
im_proto::Response ImStore::notifyFor_(const Conversation& conv, const Inbox& inbox, int64_t previous_cursor,
                                       int64_t previous_cmd_index, int32_t badge,
                                       const im_proto::MessageBody& message, const std::string& log_id) const {
  (void)previous_cmd_index;
  im_proto::Response push;
  push.set_cmd(im_proto::NEW_MSG_NOTIFY);
  push.set_status_code(im_proto::OK);
  push.set_inbox_type(conv.definition.inbox_type);
  push.set_log_id(log_id);
  im_proto::NewMessageNotify* notify = push.mutable_body()->mutable_has_new_message_notify();
  notify->set_conversation_id(conv.definition.id);
  notify->set_conversation_type(conv.definition.type);
  notify->set_notify_type(im_proto::PER_USER);
  *notify->mutable_message() = message;
  notify->set_previous_cursor(previous_cursor);
  notify->set_next_cursor(inbox.cursor);
  notify->set_index_in_conversation(message.index_in_conversation());
  notify->set_index_in_conversation_v2(message.index_in_conversation_v2());
  // Both version fields carry the recipient's inbox cursor, not conv.version, in line with what
  // pullInbox_ returns as next_conversation_version.
  notify->set_previous_conversation_version(previous_cursor);
  notify->set_conversation_version(inbox.cursor);
  notify->set_cmd_message_index(inbox.cmd_index);
  notify->set_badge_count(badge);
  return push;
}

// Holds no lock across the dispatch: nextLogId locks and releases before a handler takes state_mu_
// for its own work. The status starts as OK, so a handler has to set it only when it refuses.
im_proto::Response ImStore::handle(int64_t user_id, const im_proto::Request& request, std::vector<Delivery>* pushes) {
  im_proto::Response response;
  response.set_cmd(request.cmd());
  response.set_sequence_id(request.sequence_id());
  response.set_inbox_type(request.inbox_type());
  response.set_log_id(nextLogId());
  response.set_status_code(im_proto::OK);
  // Checked before the switch, so no handler runs for an unknown user, while the answer still
  // carries the sequence id and log id.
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
    case im_proto::GET_USER_MESSAGE:
      userMessagesWithReadState_(user_id, request, &response);
      break;
    case im_proto::GET_MESSAGE_BY_INIT:
      initChainPage_(user_id, request, &response);
      break;
    case im_proto::GET_RECENT_STRANGER_MESSAGE:
      strangerPage_(user_id, request, &response);
      break;
    case im_proto::GET_CONVERSATION_INFO_V2:
      // The order matters: decorateConversationInfo_ is not given the request, just the response,
      // so it must follow the call that answers the request.
      conversationInfo_(user_id, request, &response);
      decorateConversationInfo_(user_id, &response);
      break;
    case im_proto::GET_MESSAGES_BY_CONVERSATION:
      history_(user_id, request, &response);
      break;
    case im_proto::GET_MESSAGE_INFO_BY_SERVER_ID:
      lookup_(user_id, request, &response);
      break;
    case im_proto::RECALL_MESSAGE:
      recall_(user_id, request, &response, pushes);
      break;
    case im_proto::DELETE_MESSAGE:
      delete_(user_id, request, &response, pushes);
      break;
    case im_proto::SET_MESSAGE_PROPERTY:
      modifyProperty_(user_id, request, &response, pushes);
      break;
    case im_proto::GET_MESSAGE_INFO_BY_INDEX_V2_RANGE:
      indexV2Range_(user_id, request, &response);
      break;
    case im_proto::GET_MESSAGES_CHECKINFO_IN_CONVERSATION:
      messageCheckInfo_(user_id, request, &response);
      break;
    case im_proto::GET_CONVERSATIONS_CHECKINFO_V2:
      conversationCheckList_(user_id, request, &response);
      break;
    case im_proto::GET_CONVERSATION_INFO_LIST_V2:
      conversationInfoList_(user_id, request, &response);
      break;
    case im_proto::CREATE_CONVERSATION_V2:
      createConversation_(user_id, request, &response);
      break;
    case im_proto::MARK_CONVERSATION_DELETE:
      deleteConversation_(user_id, request, &response, pushes);
      break;
    case im_proto::LEAVE_CONVERSATION:
      leaveConversation_(user_id, request, &response, pushes);
      break;
    case im_proto::SET_CONVERSATION_SETTING_INFO:
      setConversationSetting_(user_id, request, &response, pushes);
      break;
    case im_proto::UPSERT_CONVERSATION_SETTING_EXT_INFO:
      upsertSettingExt_(user_id, request, &response);
      break;
    case im_proto::GET_USER_CONVERSATION_LIST:
      userConversationList_(user_id, request, &response);
      break;
    case im_proto::SEND_CONVERSATION_APPLY:
      sendApply_(user_id, request, &response);
      break;
    case im_proto::ACK_CONVERSATION_APPLY:
      ackApply_(user_id, request, &response, pushes);
      break;
    case im_proto::GET_CONVERSATION_AUDIT_LIST:
      auditList_(user_id, request, &response);
      break;
    case im_proto::GET_CONVERSATION_AUDIT_UNREAD:
      auditUnread_(user_id, request, &response);
      break;
    case im_proto::CLEAR_CONVERSATION_AUDIT_UNREAD:
      clearAuditUnread_(user_id, request, &response);
      break;
    case im_proto::CONVERSATION_PARTICIPANTS_LIST:
      participantsList_(user_id, request, &response);
      break;
    case im_proto::ADD_CONVERSATION_PARTICIPANTS:
      addParticipants_(user_id, request, &response, pushes);
      break;
    case im_proto::REMOVE_CONVERSATION_PARTICIPANTS:
      removeParticipants_(user_id, request, &response, pushes);
      break;
    case im_proto::GET_CONVERSATION_PARTICIPANTS_READ_INDEX_V3:
      participantsReadIndex_(user_id, request, &response);
      break;
    case im_proto::GET_CONVERSATION_PARTICIPANTS_MIN_INDEX_V3:
      participantsMinIndex_(user_id, request, &response);
      break;
    case im_proto::BATCH_GAT_CONVERSATION_PARTICIPANTS_READINDEX:
      batchReadIndex_(user_id, request, &response);
      break;
    case im_proto::MARK_CONVERSATION_READ_V3:
      markRead_(user_id, request, &response, pushes);
      break;
    default:
      response.set_status_code(im_proto::INVALID_CMD);
      response.set_error_desc("unsupported command " + std::to_string(request.cmd()));
      break;
  }
  return response;
}

// Checks membership, recognises a repeated send, then builds a fresh message from chosen body
// fields and lets appendLocked_ number and distribute it.
void ImStore::sendMessage_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response,
                           std::vector<Delivery>* pushes) {
  if (!request.body().has_send_message_body()) {
    return refuse_(response, {im_proto::INVALID_REQUEST, "no send message body"});
  }
  const im_proto::SendMessageRequestBody& body = request.body().send_message_body();
  std::lock_guard lock(state_mu_);
  // The sender comes from the connection's credential, never from the body: nobody posts as someone else.
  Conversation* conv = memberConversationLocked_(user_id, body.conversation_id(), response,
                                                 {im_proto::USER_NOT_IN_GROUP, "sender is not a member"});
  if (conv == nullptr) return;
  // The answer body is created after the membership check, so a refused send carries a status and
  // text but no body.
  im_proto::SendMessageResponseBody* answer = response->mutable_body()->mutable_send_message_body();
  answer->set_client_message_id(body.client_message_id());
  answer->set_status(0);
  answer->set_check_code(0);
  // Makes a retry after a lost answer harmless: the same user and client id get the first
  // message's server id back, with no second copy, unread count or push. The content is not
  // compared. Without a client id this check is skipped and each send stores a new message.
  if (!body.client_message_id().empty()) {
    auto dup = conv->by_client_id.find({user_id, body.client_message_id()});
    if (dup != conv->by_client_id.end()) {
      answer->set_server_message_id(conv->messages[dup->second].server_message_id());
      return;
    }
  }
  im_proto::MessageBody message;
  message.set_message_type(body.message_type());
  message.set_sender(user_id);
  message.set_content(body.content());
  *message.mutable_ext() = body.ext();
  // Has to come after ext is copied, since that assignment replaces the whole map; this way the id
  // in the body wins over one inside ext.
  if (!body.client_message_id().empty()) (*message.mutable_ext())[kClientMessageIdKey] = body.client_message_id();
  if (body.has_ref_msg_info()) {
    im_proto::ReferenceInfo* reference = message.mutable_reference_info();
    reference->set_referenced_message_id(body.ref_msg_info().referenced_message_id());
    reference->set_hint(body.ref_msg_info().hint());
    reference->set_root_message_id(body.ref_msg_info().root_message_id());
    reference->set_root_message_conv_index(body.ref_msg_info().root_message_conv_index());
    // Both are required on the wire: a client that parses strictly would throw the whole message away.
    auto quoted = conv->by_server_id.find(body.ref_msg_info().referenced_message_id());
    // The quoted message is searched for in this conversation only. If it is not found, the send
    // still succeeds, with type 0 and status NOT_EXIST in the reference.
    const bool known = quoted != conv->by_server_id.end();
    reference->set_ref_message_type(known ? conv->messages[quoted->second].message_type() : 0);
    reference->set_referenced_message_status(
        known ? static_cast<im_proto::MessageStatus>(conv->messages[quoted->second].status()) : im_proto::NOT_EXIST);
  }
  // Members include the sender, whose own inbox and connections thus get the message too, without
  // a higher unread count. The pushes share the log id of this answer.
  const im_proto::MessageBody& stored = appendLocked_(*conv, std::move(message), conv->definition.members,
                                                     !body.ignore_badge_count(), response->log_id(), pushes);
  answer->set_server_message_id(stored.server_message_id());
}

// Returns a page of one inbox after the client's cursor. The inbox is chosen by user and inbox
// type, and each such pair has its own cursor.
void ImStore::pullInbox_(int64_t user_id, const im_proto::Request& request, im_proto::Response* response) {
  const im_proto::MessagesPerUserRequestBody& body = request.body().messages_per_user_body();
  im_proto::MessagesPerUserResponseBody* answer = response->mutable_body()->mutable_messages_per_user_body();
  std::lock_guard lock(state_mu_);
  int32_t limit = body.limit();
  const int32_t cap = std::min(settings_.page_limit, kMaxPullLimit);
  // A limit that is absent, negative or too large becomes the cap. With a cap of 20, requests for
  // 0 and 100 both get 20, and one for 5 gets 5.
  if (limit <= 0 || limit > cap) limit = cap;
  auto it = inboxes_.find({user_id, request.inbox_type()});
  // No inbox exists until a first delivery. The client gets its own cursor back, so its position
  // does not change, and the lookup creates no empty inbox.
  if (it == inboxes_.end()) {
    answer->set_next_cursor(body.cursor());
    answer->set_has_more(false);
    answer->set_next_conversation_version(body.cursor());
    return;
  }
  const Inbox& inbox = it->second;
  // A message deleted for the user takes its place in the page and moves the cursor, but is not handed out.
  const auto page = streamPageAfter(inbox.entries.begin(), inbox.entries.end(), body.cursor(), limit,
                                    [](const InboxEntry& entry) { return entry.cursor; });
  for (auto entry = page.begin; entry != page.end; ++entry) {
    // Resolves the entry to the stored message, so the page shows its present state and not the
    // one at delivery. at() throws if the conversation is gone, so conversations must stay in the
    // map while inbox entries name them.
    const im_proto::MessageBody& message = conversations_.at(entry->conversation_id).messages[entry->position];
    if (!hidden_(user_id, message.server_message_id())) *answer->add_messages() = message;
  }
  answer->set_next_cursor(page.last_cursor);
  answer->set_next_conversation_version(page.last_cursor);
  // Compares with the newest cursor and not with the number of messages handed out: a page ending
  // at 20 of 57 gives true, one ending at 57 false. A page of hidden messages can thus be empty
  // and still have more, so a client must go on by this flag.
  answer->set_has_more(page.last_cursor < inbox.cursor);
  // Queued commands are not part of the page; just the index of the latest one is reported.
  answer->set_next_cmd_index(inbox.cmd_index);
}

}  // namespace wevra::tools
