#pragma once

// Conversions of the library's records into the host's records. They keep no state and take no lock;
// the event bus calls them on the callback thread, just before a notification is serialized.
//
// Singular sub-records are created and attached, replacing what the target held; repeated fields and
// maps are appended to, never cleared. A host field that a conversion does not name keeps its default.

#include <memory>
#include <string>
#include <vector>

#include "imbiz.pb.h"
#include "sdk/db/search_meta.h"
#include "sdk/model/contact.h"
#include "sdk/model/conversation.h"
#include "sdk/model/message.h"
#include "sdk/model/participant.h"

void convert(ImBiz::Participant* out, const wevra::Participant& participant);
// False, with the target untouched, when either pointer is null.
bool convert(const std::shared_ptr<wevra::Conversation>& conversation, ImBiz::Conversation* out);
bool convert(const std::shared_ptr<wevra::MessageObj>& message, ImBiz::Message* out);
void convert(ImBiz::MessageProperties& out, const std::vector<wevra::MessageProperty>& properties);
bool convert(const std::shared_ptr<wevra::Contact>& contact, ImBiz::Contact* out);
void convert(const wevra::AvatarUrl& avatar, ImBiz::AvatarUrl* out);
// Host to model: the host's urls go behind the ones the model already lists.
void convert(wevra::AvatarUrl& out, const ImBiz::AvatarUrl& avatar);
// Nothing is written when either pointer is null.
void convert(const std::shared_ptr<wevra::SearchContactMeta>& hit, ImBiz::SearchContactMeta* out);
void convert(const std::shared_ptr<wevra::SearchMsgMeta>& hit, ImBiz::SearchMsgMeta* out);
void convert(const std::shared_ptr<wevra::SearchConvMeta>& hit, ImBiz::SearchConvMeta* out);
// One entry per conversation, in order; a null conversation leaves an empty entry at its place.
void convert(const std::vector<std::shared_ptr<wevra::Conversation>>& conversations, ImBiz::ConversationLoadResp* out);

// New records owned by the caller, which hands them to the payload it builds.
ImBiz::OnCreateConversationResp* generateOnCreateConversationResp(const std::string& convId, const std::string& errMsg,
                                                                  const std::string& detail);
ImBiz::OnChangeConversationResp* generateOnChangeConversationResp(const std::string& convId);
