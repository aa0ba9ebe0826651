/*
 * Turns the library's model records into the protobuf records the host reads, field by field; one
 * overload goes the other way and reads an avatar back into the model. Larger records are built
 * from smaller ones: a conversation brings in its participants, info records, bots and attached
 * messages, and a message its properties and reference. Plain fields of the target are
 * overwritten, but lists and maps are added to, so a target used twice has to be cleared in
 * between. Overloads that take a shared pointer leave the target untouched when the source is
 * null. Nothing here locks or keeps state, so the source must not change while it is being copied.
 */
#include "sdk/event/pb_convert.h"

// As record->set_<field>(value) for a proto3 text, which is never written when empty: an empty value clears
// the field instead, which sends the same bytes without the string that even an empty set allocates. Lists
// of many small records (a contact list) would pay that allocation for every empty text of every record.
#define WEVRA_SET_TEXT(record, field, value) \
  do {                                       \
    const std::string& text = (value);       \
    if (text.empty()) {                      \
      (record)->clear_##field();             \
    } else {                                 \
      (record)->set_##field(text);           \
    }                                        \
  } while (false)

namespace {

// Merges instead of replacing: a key already in the target gets the new value, and other keys
// there stay. Adding {a: 1} to {a: 0, b: 2} gives {a: 1, b: 2}. An empty source changes nothing.
void appendMap(const std::map<std::string, std::string>& from, google::protobuf::Map<std::string, std::string>* to) {
  for (const auto& [key, value] : from) {
    (*to)[key] = value;
  }
}

// The target must not be null; the conversation conversion passes a record it has just created, so
// the ext merge starts from an empty map.
void convertCoreInfo(const wevra::ConversationCoreInfo& core, ImBiz::ConversationCoreInfo* out) {
  out->set_version(core.version);
  out->set_owner(core.owner);
  WEVRA_SET_TEXT(out, secowner, core.secOwner);
  out->set_creatoruid(core.creatorUid);
  out->set_blockstatus(core.blockStatus);
  out->set_blocknormalonly(core.blockNormalOnly);
  out->set_mode(core.mode);
  WEVRA_SET_TEXT(out, name, core.name);
  WEVRA_SET_TEXT(out, desc, core.desc);
  WEVRA_SET_TEXT(out, icon, core.icon);
  WEVRA_SET_TEXT(out, notice, core.notice);
  out->set_inbox_type(core.inboxType);
  appendMap(core.ext, out->mutable_ext());
}

// The per-key ext versions stay in the library: the host reads the values only.
void convertSettingInfo(const wevra::ConversationSettingInfo& setting, ImBiz::ConversationSettingInfo* out) {
  out->set_version(setting.version);
  out->set_minindex(setting.minIndex);
  out->set_readindex(setting.readIndex);
  out->set_mute(setting.mute);
  out->set_stickontop(setting.stickOnTop);
  out->set_settoptime(setting.setTopTime);
  out->set_favorite(setting.favorite);
  out->set_setfavoritetime(setting.setFavoriteTime);
  out->set_readindexv2(setting.readIndexV2);
  out->set_minindexv2(setting.minIndexV2);
  out->set_readbadgecount(setting.readBadgeCount);
  appendMap(setting.ext, out->mutable_ext());
}

void convertPropertyInfo(const wevra::PropertyInfo& info, ImBiz::ConversationPropertyInfo* out) {
  WEVRA_SET_TEXT(out, clientid, info.clientId);
  WEVRA_SET_TEXT(out, emoji, info.emoji);
  WEVRA_SET_TEXT(out, sender, info.sender);
  out->set_createdat(info.createdAt);
  out->set_markread(info.markRead);
}

// Runs for every converted message, whether or not it refers to another one, so the values of an
// unused reference are copied just as they stand in the model.
void convertRefInfo(const wevra::ReferenceInfo& ref, ImBiz::ReferenceInfo* out) {
  out->set_refmessageid(ref.refMessageId);
  WEVRA_SET_TEXT(out, hint, ref.hint);
  out->set_refmessagetype(ref.refMessageType);
  out->set_refmessagestatus(ref.refMessageStatus);
  out->set_rootmessageid(ref.rootMessageId);
  out->set_rootmessageconvindex(ref.rootMessageConvIndex);
}

}  // namespace

// Takes the target first, unlike the conversions from shared pointers, and does not check it for
// null. Callers pass a record they have just added or created.
void convert(ImBiz::Participant* out, const wevra::Participant& participant) {
  out->set_userid(participant.userId);
  out->set_sortorder(participant.sortOrder);
  out->set_role(participant.role);
  WEVRA_SET_TEXT(out, alias, participant.alias);
  WEVRA_SET_TEXT(out, secuid, participant.secUid);
  out->set_blocked(participant.blocked);
  out->set_leftblocktime(participant.leftBlockTime);
}

// Returns false and leaves the target as it was when either side is null. Otherwise it fills the
// whole record, nested parts included, and returns true.
bool convert(const std::shared_ptr<wevra::Conversation>& conversation, ImBiz::Conversation* out) {
  if (!conversation || out == nullptr) {
    return false;
  }
  const wevra::Conversation& conv = *conversation;
  WEVRA_SET_TEXT(out, id, conv.id);
  // The number travels as decimal text: 42 becomes "42". Zero becomes "0" and not an empty text,
  // so the host has to compare with "0" to recognise an unset id.
  out->set_shortid(std::to_string(conv.shortId));
  out->set_type(conv.type);
  out->set_inboxtype(conv.inboxType);
  out->set_badgecount(conv.badgeCount);
  out->set_participantcount(conv.participantCount);
  out->set_unreadcount(conv.unreadCount);
  out->set_isparticipant(conv.isParticipant);
  WEVRA_SET_TEXT(out, ticket, conv.ticket);

  // The nested records down to the setting info are built apart and then handed over.
  // set_allocated takes ownership and frees any record the target held before, so these parts are
  // replaced whole instead of merged. It also marks the field as present, so the host finds them
  // even when all their values are defaults.
  auto userInfo = std::make_unique<ImBiz::Participant>();
  convert(userInfo.get(), conv.userInfo);
  out->set_allocated_userinfo(userInfo.release());

  // Sends just the members held in the model's first page, in their order. hasMore and cursor are
  // passed on as stored, not worked out from the number of members.
  auto firstPage = std::make_unique<ImBiz::ParticipantsPage>();
  for (const wevra::Participant& member : conv.firstPage.participants) {
    convert(firstPage->add_participants(), member);
  }
  firstPage->set_hasmore(conv.firstPage.hasMore);
  firstPage->set_cursor(conv.firstPage.cursor);
  out->set_allocated_firstpage(firstPage.release());

  auto propertyInfo = std::make_unique<ImBiz::ConversationPropertyInfo>();
  convertPropertyInfo(conv.getPropertyInfo(), propertyInfo.get());
  out->set_allocated_propertyinfo(propertyInfo.release());

  auto coreInfo = std::make_unique<ImBiz::ConversationCoreInfo>();
  convertCoreInfo(conv.coreInfo, coreInfo.get());
  out->set_allocated_coreinfo(coreInfo.release());

  auto settingInfo = std::make_unique<ImBiz::ConversationSettingInfo>();
  convertSettingInfo(conv.settingInfo, settingInfo.get());
  out->set_allocated_settinginfo(settingInfo.release());

  out->set_lastmsgcreatetime(conv.lastMsgCreateTime);
  out->set_lastmsgindex(conv.lastMsgIndex);
  out->set_sortorder(conv.sortOrder);

  for (const wevra::RobotInfo& bot : conv.bots) {
    ImBiz::RobotInfo* entry = out->add_bots();
    // Both always present on the wire, also for a bot with id 0 and no secure id.
    entry->set_user_id(bot.user_id);
    // Set directly and not through the text macro, which would clear an empty value and so take
    // the field off the wire.
    entry->set_sec_uid(bot.sec_uid);
    appendMap(bot.ext, entry->mutable_ext());
  }

  // Takes a function that fetches the field, not the field itself, because calling a mutable
  // accessor already marks the field as present. With a null message the function never runs and
  // the field stays absent, so the host can tell "no last message" from an empty one.
  auto attachMessage = [](const std::shared_ptr<wevra::MessageObj>& message, auto mutableField) {
    if (message) {
      convert(message, mutableField());
    }
  };
  attachMessage(conv.lastMessage, [out] { return out->mutable_lastmessage(); });
  attachMessage(conv.hintMessage, [out] { return out->mutable_hintmessage(); });
  attachMessage(conv.propertyMessage, [out] { return out->mutable_propertymessage(); });
  return true;
}

// Whether the host may see the message is not decided here; the batch events, for instance, call
// isVisible_ first. Returns false and writes nothing when either side is null.
bool convert(const std::shared_ptr<wevra::MessageObj>& message, ImBiz::Message* out) {
  if (!message || out == nullptr) {
    return false;
  }
  const wevra::MessageObj& msg = *message;
  out->set_serverid(msg.serverId);
  out->set_type(msg.type);
  WEVRA_SET_TEXT(out, conversationid, msg.conversationId);
  out->set_convshortid(msg.convShortId);
  out->set_convtype(msg.convType);
  out->set_inboxtype(msg.inboxType);
  out->set_createdat(msg.createdAt);
  WEVRA_SET_TEXT(out, sender, msg.sender);
  WEVRA_SET_TEXT(out, secsender, msg.secSender);
  WEVRA_SET_TEXT(out, content, msg.content);
  out->set_indexinconversation(msg.indexInConversation);
  out->set_orderinconversation(msg.orderInConversation);
  out->set_version(msg.version);
  out->set_serverstatus(msg.serverStatus);
  out->set_flightstatus(msg.flightStatus);
  appendMap(msg.ext, out->mutable_ext());
  // Looking up the key creates its map entry, so a key with an empty property list still reaches
  // the host, with an empty record behind it.
  for (const auto& [key, properties] : msg.property) {
    convert((*out->mutable_property())[key], properties);
  }
  // Always attached, also for a message that refers to nothing, so its presence alone does not
  // mean there is a reference.
  auto refInfo = std::make_unique<ImBiz::ReferenceInfo>();
  convertRefInfo(msg.referenceInfo, refInfo.get());
  out->set_allocated_refinfo(refInfo.release());
  WEVRA_SET_TEXT(out, clientid, msg.clientId());
  // Keeps order and duplicates; each element converts to the plain integer the field holds.
  for (const wevra::SafeSerializedI64& user : msg.atUsers) {
    out->add_atusers(user);
  }
  appendMap(msg.localExt, out->mutable_local_ext());
  out->set_indexinconversationv2(msg.indexInConversationV2);
  return true;
}

// Adds one entry per property in list order, after whatever the target already holds. An empty
// list adds none.
void convert(ImBiz::MessageProperties& out, const std::vector<wevra::MessageProperty>& properties) {
  // The key is the map key one level up; value and idempotent id stay in the library.
  for (const wevra::MessageProperty& property : properties) {
    ImBiz::MessageProperty* entry = out.add_messageproperty();
    WEVRA_SET_TEXT(entry, messageid, property.messageId);
    WEVRA_SET_TEXT(entry, conversationid, property.conversationId);
    WEVRA_SET_TEXT(entry, userid, property.userId);
    WEVRA_SET_TEXT(entry, secuid, property.secUid);
    entry->set_createtime(property.createTime);
    entry->set_status(property.status);
  }
}

// On a null contact the target keeps its content, so a caller reusing one record must clear it
// first, as contactListBytes does. The clearing matters for valid contacts too, since role ids and
// avatar URLs are appended: without it, a contact with role 7 written after one with role 3 would
// carry both.
bool convert(const std::shared_ptr<wevra::Contact>& contact, ImBiz::Contact* out) {
  if (!contact || out == nullptr) {
    return false;
  }
  const wevra::Contact& c = *contact;
  WEVRA_SET_TEXT(out, uid, c.uid);
  WEVRA_SET_TEXT(out, nickname, c.nickname);
  WEVRA_SET_TEXT(out, signature, c.signature);
  WEVRA_SET_TEXT(out, customid, c.customID);
  WEVRA_SET_TEXT(out, customverifyinfo, c.customVerifyInfo);
  WEVRA_SET_TEXT(out, weiboverifyinfo, c.weiboVerifyInfo);
  out->set_verificationtype(c.verificationType);
  out->set_haseaccountrole(c.hasEAccountRole);
  out->set_latestchattimestamp(c.latestChatTimestamp);
  out->set_followstatus(c.followStatus);
  out->set_closefriendsstatus(c.closeFriendsStatus);
  out->set_followerstatus(c.followerStatus);
  out->set_blockstatus(c.blockStatus);
  WEVRA_SET_TEXT(out, shortid, c.shortID);
  out->set_commerceuserlevel(c.commerceUserLevel);
  WEVRA_SET_TEXT(out, secuserid, c.secUserID);
  WEVRA_SET_TEXT(out, contactname, c.contactName);
  out->set_mtshareable(c.mtShareable);
  out->set_rectype(c.recType);
  out->set_lastupdatetimestamp(c.lastUpdateTimestamp);
  WEVRA_SET_TEXT(out, enterpriseverifyinfo, c.enterpriseVerifyInfo);
  WEVRA_SET_TEXT(out, livespname, c.liveSPName);
  WEVRA_SET_TEXT(out, livespavatar, c.liveSPAvatar);
  out->set_imagesendexempt(c.imageSendExempt);
  WEVRA_SET_TEXT(out, roletagstr, c.roleTagStr);
  WEVRA_SET_TEXT(out, remarkname, c.remarkName);
  for (int64_t role : c.im_role_ids) {
    out->add_im_role_ids(role);
  }
  // Fetching the mutable field marks it as present, so both avatars are attached even when they
  // have neither uri nor URLs.
  convert(c.avatar_small, out->mutable_avatar_small());
  convert(c.avatar_thumb, out->mutable_avatar_thumb());
  // avatarStrUrls is not part of the host's record of a contact.
  return true;
}

void convert(const wevra::AvatarUrl& avatar, ImBiz::AvatarUrl* out) {
  WEVRA_SET_TEXT(out, uri, avatar.uri);
  for (const std::string& url : avatar.url_list) {
    out->add_url_list(url);
  }
}

// The one conversion from the host's record into the model. The uri is replaced but the URLs are
// appended, so reading two URLs into an avatar that already has one leaves three.
void convert(wevra::AvatarUrl& out, const ImBiz::AvatarUrl& avatar) {
  out.uri = avatar.uri();
  for (const std::string& url : avatar.url_list()) {
    out.url_list.push_back(url);
  }
}

void convert(const std::shared_ptr<wevra::SearchContactMeta>& hit, ImBiz::SearchContactMeta* out) {
  if (!hit || out == nullptr) {
    return;
  }
  // Always attached; empty when the hit has no contact. The ranking time stays in the library.
  ImBiz::Contact* contact = out->mutable_contact();
  (void)convert(hit->contact, contact);
  WEVRA_SET_TEXT(out, nicknamehighlight, hit->nickNameHighlight);
  WEVRA_SET_TEXT(out, customidhighlight, hit->customIdHighlight);
  WEVRA_SET_TEXT(out, remarknamehighlight, hit->remarkNameHighlight);
}

// coreinfo is a ready text carried by the hit and is passed on as it is, unlike the structured
// core info of a conversation.
void convert(const std::shared_ptr<wevra::SearchMsgMeta>& hit, ImBiz::SearchMsgMeta* out) {
  if (!hit || out == nullptr) {
    return;
  }
  WEVRA_SET_TEXT(out, clientid, hit->clientId);
  out->set_serverid(hit->serverId);
  WEVRA_SET_TEXT(out, conversationid, hit->conversationId);
  out->set_conversationshortid(hit->conversationShortId);
  out->set_indexinconversation(hit->indexInConversation);
  out->set_type(hit->type);
  out->set_cnt(hit->cnt);
  WEVRA_SET_TEXT(out, sender, hit->sender);
  out->set_createdat(hit->createdAt);
  WEVRA_SET_TEXT(out, content, hit->content);
  WEVRA_SET_TEXT(out, coreinfo, hit->coreInfo);
  WEVRA_SET_TEXT(out, highlight, hit->highlight);
  appendMap(hit->ext, out->mutable_ext());
}

void convert(const std::shared_ptr<wevra::SearchConvMeta>& hit, ImBiz::SearchConvMeta* out) {
  if (!hit || out == nullptr) {
    return;
  }
  out->set_convtype(hit->convType);
  WEVRA_SET_TEXT(out, conversationid, hit->conversationId);
  WEVRA_SET_TEXT(out, coreinfo, hit->coreInfo);
  out->set_lastmessagets(hit->lastMessageTs);
  out->set_bycontactsearch(hit->byContactSearch);
  WEVRA_SET_TEXT(out, highlight, hit->highlight);
  // A contact is sent just for hits marked as found by contact search; on other hits it is left
  // out even if the model has one. The field then stays absent, while a contact hit above always
  // carries one.
  if (hit->byContactSearch && hit->contact) {
    convert(hit->contact, out->mutable_contact());
  }
}

// The entry is added before its conversation is checked, so a null one leaves an empty entry and
// positions still match: {A, null, B} gives three entries.
void convert(const std::vector<std::shared_ptr<wevra::Conversation>>& conversations, ImBiz::ConversationLoadResp* out) {
  for (const auto& conversation : conversations) {
    (void)convert(conversation, out->add_conversations());
  }
}

// The caller owns the returned record and must either delete it or hand it to a set_allocated
// function, which takes it over.
ImBiz::OnCreateConversationResp* generateOnCreateConversationResp(const std::string& convId, const std::string& errMsg,
                                                                  const std::string& detail) {
  auto* resp = new ImBiz::OnCreateConversationResp();
  resp->set_convid(convId);
  resp->set_errmsg(errMsg);
  resp->set_detail(detail);
  return resp;
}

// Ownership passes to the caller, as with the function above.
ImBiz::OnChangeConversationResp* generateOnChangeConversationResp(const std::string& convId) {
  auto* resp = new ImBiz::OnChangeConversationResp();
  resp->set_convid(convId);
  return resp;
}

#undef WEVRA_SET_TEXT
