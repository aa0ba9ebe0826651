/*
 * Turns each member operation into one request: a fresh envelope with command number and inbox
 * type, the body belonging to that command, then a hand-over to the API client. Blocking calls go
 * through sendSync_ and return the answer or an error, while the others report through their
 * callback. Nothing is kept between calls, so a caller that pages through members must carry the
 * cursor itself. A missing API client comes back as an ordinary error with the text "no api
 * manager", on whichever of these ways the call would have answered.
 */
#include "sdk/conversation/group_member_network.h"

#include <utility>

#include "im_api.pb.h"
#include "sdk/utils/utility.h"

namespace wevra {

namespace {

// Attempt numbers start at 1 and the maximum is counted in, so 1 to 3 gives three attempts.
constexpr int32_t kFirstWsAttempt = 1;
constexpr int32_t kMaxWsAttempts = 3;

// Shared ownership matters for the asynchronous sends, where the method returns after handing the
// request on. The blocking sends only lend it by reference.
std::shared_ptr<im_proto::Request> newRequest(int32_t inboxType, int32_t cmd) {
  auto req = std::make_shared<im_proto::Request>();
  req->set_cmd(cmd);
  req->set_inbox_type(inboxType);
  return req;
}

// The conversation every member request names, whatever its body.
template <class Body>
void setConversation(Body* body, const std::string& convId, int64_t shortId, int32_t convType) {
  // The generated body classes share no base with these setters. The template relies on equal
  // setter names, and a body lacking one of them does not compile.
  body->set_conversation_id(convId);
  body->set_conversation_short_id(shortId);
  body->set_conversation_type(convType);
}

// Writes into a protobuf map, hence the template parameter. An existing key is overwritten and
// other entries stay; here the target belongs to a new body and starts empty.
template <class Map>
void copyBizExt(const GroupMemberNetwork::StringMap& from, Map* to) {
  for (const auto& [key, value] : from) {
    (*to)[key] = value;
  }
}

}  // namespace

GroupMemberNetwork::GroupMemberNetwork(std::shared_ptr<ApiManager> api) : api_(std::move(api)) {}

// Holds the calling thread until the exchange ends. The answer's status is not looked at here, so
// what counts as an error beyond a missing client is decided by doHttpRequestSync.
Tavrin::Result<im_proto::Response> GroupMemberNetwork::sendSync_(im_proto::Request& req) {
  if (!api_) {
    return Tavrin::resultOther(1, "no api manager");
  }
  im_proto::Response resp;
  if (auto result = api_->doHttpRequestSync(req, resp); !result) {
    return result.releaseError();
  }
  return resp;
}

// Without a client the callback runs inside this call, on the caller's thread, with a null
// response. A caller must therefore not hold a plain mutex that its callback also locks.
void GroupMemberNetwork::sendWsFirst_(const std::shared_ptr<im_proto::Request>& req, const ApiCallback& callback) {
  if (!api_) {
    callback(nullptr, "no api manager");
    return;
  }
  api_->doRequestWsFirst(req, callback, kFirstWsAttempt, kMaxWsAttempts);
}

// Fetches a single page, starting at cursor and asking for at most limit members.
Tavrin::Result<im_proto::Response> GroupMemberNetwork::getParticipantsList(int32_t inboxType, const std::string& convId,
                                                                           int64_t shortId, int32_t convType,
                                                                           int64_t cursor, int32_t limit) {
  auto req = newRequest(inboxType, im_proto::CONVERSATION_PARTICIPANTS_LIST);
  // The body is owned by req, so this pointer is good only while req lives. Command and body type
  // must be changed together, as nothing checks that they match.
  auto* body = req->mutable_body()->mutable_conversation_participants_body();
  setConversation(body, convId, shortId, convType);
  body->set_cursor(cursor);
  body->set_limit(limit);
  return sendSync_(*req);
}

// User ids go out in the given order, duplicates included, and an empty list still sends a
// request.
void GroupMemberNetwork::addParticipants(int32_t inboxType, const std::string& convId, int64_t shortId,
                                         int32_t convType, const std::vector<int64_t>& userIds, const StringMap& bizExt,
                                         const ApiCallback& callback) {
  auto req = newRequest(inboxType, im_proto::ADD_CONVERSATION_PARTICIPANTS);
  auto* body = req->mutable_body()->mutable_conversation_add_participants_body();
  setConversation(body, convId, shortId, convType);
  for (int64_t userId : userIds) {
    body->add_participants(userId);
  }
  copyBizExt(bizExt, body->mutable_biz_ext());
  sendWsFirst_(req, callback);
}

Tavrin::Result<im_proto::Response> GroupMemberNetwork::removeParticipants(int32_t inboxType, const std::string& convId,
                                                                          int64_t shortId, int32_t convType,
                                                                          const std::vector<int64_t>& userIds,
                                                                          std::shared_ptr<StringMap> bizExt) {
  auto req = newRequest(inboxType, im_proto::REMOVE_CONVERSATION_PARTICIPANTS);
  auto* body = req->mutable_body()->mutable_conversation_remove_participants_body();
  setConversation(body, convId, shortId, convType);
  for (int64_t userId : userIds) {
    // This is protobuf's append to the repeated field "participants"; the users listed here are
    // the ones to remove.
    body->add_participants(userId);
  }
  if (bizExt) {
    copyBizExt(*bizExt, body->mutable_biz_ext());
  }
  return sendSync_(*req);
}

// A null pointer means "leave this attribute alone": its field is not set in the request.
Tavrin::Result<im_proto::Response> GroupMemberNetwork::updateParticipants(int32_t inboxType, const std::string& convId,
                                                                          int64_t shortId, int32_t convType,
                                                                          std::shared_ptr<std::string> userId,
                                                                          std::shared_ptr<int32_t> role,
                                                                          std::shared_ptr<std::string> alias,
                                                                          std::shared_ptr<StringMap> bizExt) {
  auto req = newRequest(inboxType, im_proto::UPDATE_CONVERSATION_PARTICIPANT);
  auto* body = req->mutable_body()->mutable_update_conversation_participant_body();
  setConversation(body, convId, shortId, convType);
  if (userId) {
    body->set_user_id(safeStoll(*userId));
  }
  if (role) {
    body->set_role(*role);
  }
  if (alias) {
    body->set_alias(*alias);
    // The flag tells an empty alias that was given on purpose from no alias at all.
    body->set_is_alias_set(true);
  }
  if (bizExt) {
    copyBizExt(*bizExt, body->mutable_biz_ext());
  }
  return sendSync_(*req);
}

void GroupMemberNetwork::fetchReadIndex(int32_t inboxType, const std::string& convId, int64_t shortId, int32_t convType,
                                        const ApiCallback& callback) {
  auto req = newRequest(inboxType, im_proto::GET_CONVERSATION_PARTICIPANTS_READ_INDEX_V3);
  auto* body = req->mutable_body()->mutable_participants_read_index_body();
  setConversation(body, convId, shortId, convType);
  sendWsFirst_(req, callback);
}

void GroupMemberNetwork::fetchMinIndex(int32_t inboxType, const std::string& convId, int64_t shortId, int32_t convType,
                                       const ApiCallback& callback) {
  auto req = newRequest(inboxType, im_proto::GET_CONVERSATION_PARTICIPANTS_MIN_INDEX_V3);
  auto* body = req->mutable_body()->mutable_participants_min_index_body();
  setConversation(body, convId, shortId, convType);
  sendWsFirst_(req, callback);
}

void GroupMemberNetwork::batchFetchReadIndex(
    int32_t inboxType, std::unique_ptr<im_proto::BatchGetConversationParticipantsReadIndexRequestBody> body,
    const ApiCallback& callback) {
  // The caller has already filled the body, conversations included; only the envelope is added
  // here.
  auto req = newRequest(inboxType, im_proto::BATCH_GAT_CONVERSATION_PARTICIPANTS_READINDEX);
  // The request takes over the raw pointer and deletes it with itself, so release() must give it
  // up or it would be freed twice. Doing this before the client check means the body is also freed
  // when nothing is sent.
  req->mutable_body()->set_allocated_batch_get_conversation_participants_readindex(body.release());
  if (!api_) {
    callback(nullptr, "no api manager");
    return;
  }
  api_->doHttpRequest(req, callback);
}

}  // namespace wevra
