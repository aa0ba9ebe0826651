#include "sdk/event/pb_convert.h"

namespace {

void appendMap(const std::map<std::string, std::string>& from, google::protobuf::Map<std::string, std::string>* to) {
  for (const auto& [key, value] : from) {
    (*to)[key] = value;
  }
}

void convertCoreInfo(const wevra::ConversationCoreInfo& core, ImBiz::ConversationCoreInfo* out) {
  out->set_version(core.version);
  out->set_owner(core.owner);
  out->set_secowner(core.secOwner);
  out->set_creatoruid(core.creatorUid);
  out->set_blockstatus(core.blockStatus);
  out->set_blocknormalonly(core.blockNormalOnly);
  out->set_mode(core.mode);
  out->set_name(core.name);
  out->set_desc(core.desc);
  out->set_icon(core.icon);
  out->set_notice(core.notice);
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
  out->set_clientid(info.clientId);
  out->set_emoji(info.emoji);
  out->set_sender(info.sender);
  out->set_createdat(info.createdAt);
  out->set_markread(info.markRead);
}

void convertRefInfo(const wevra::ReferenceInfo& ref, ImBiz::ReferenceInfo* out) {
  out->set_refmessageid(ref.refMessageId);
  out->set_hint(ref.hint);
  out->set_refmessagetype(ref.refMessageType);
  out->set_refmessagestatus(ref.refMessageStatus);
  out->set_rootmessageid(ref.rootMessageId);
  out->set_rootmessageconvindex(ref.rootMessageConvIndex);
}

}  // namespace

void convert(ImBiz::Participant* out, const wevra::Participant& participant) {
  out->set_userid(participant.userId);
  out->set_sortorder(participant.sortOrder);
  out->set_role(participant.role);
  out->set_alias(participant.alias);
  out->set_secuid(participant.secUid);
  out->set_blocked(participant.blocked);
  out->set_leftblocktime(participant.leftBlockTime);
}

bool convert(const std::shared_ptr<wevra::Conversation>& conversation, ImBiz::Conversation* out) {
  if (!conversation || out == nullptr) {
    return false;
  }
  const wevra::Conversation& conv = *conversation;
  out->set_id(conv.id);
  out->set_shortid(std::to_string(conv.shortId));
  out->set_type(conv.type);
  out->set_inboxtype(conv.inboxType);
  out->set_badgecount(conv.badgeCount);
  out->set_participantcount(conv.participantCount);
  out->set_unreadcount(conv.unreadCount);
  out->set_isparticipant(conv.isParticipant);
  out->set_ticket(conv.ticket);

  auto userInfo = std::make_unique<ImBiz::Participant>();
  convert(userInfo.get(), conv.userInfo);
  out->set_allocated_userinfo(userInfo.release());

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
    entry->set_sec_uid(bot.sec_uid);
    appendMap(bot.ext, entry->mutable_ext());
  }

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

bool convert(const std::shared_ptr<wevra::MessageObj>& message, ImBiz::Message* out) {
  if (!message || out == nullptr) {
    return false;
  }
  const wevra::MessageObj& msg = *message;
  out->set_serverid(msg.serverId);
  out->set_type(msg.type);
  out->set_conversationid(msg.conversationId);
  out->set_convshortid(msg.convShortId);
  out->set_convtype(msg.convType);
  out->set_inboxtype(msg.inboxType);
  out->set_createdat(msg.createdAt);
  out->set_sender(msg.sender);
  out->set_secsender(msg.secSender);
  out->set_content(msg.content);
  out->set_indexinconversation(msg.indexInConversation);
  out->set_orderinconversation(msg.orderInConversation);
  out->set_version(msg.version);
  out->set_serverstatus(msg.serverStatus);
  out->set_flightstatus(msg.flightStatus);
  appendMap(msg.ext, out->mutable_ext());
  for (const auto& [key, properties] : msg.property) {
    convert((*out->mutable_property())[key], properties);
  }
  auto refInfo = std::make_unique<ImBiz::ReferenceInfo>();
  convertRefInfo(msg.referenceInfo, refInfo.get());
  out->set_allocated_refinfo(refInfo.release());
  out->set_clientid(msg.clientId());
  for (const wevra::SafeSerializedI64& user : msg.atUsers) {
    out->add_atusers(user);
  }
  appendMap(msg.localExt, out->mutable_local_ext());
  out->set_indexinconversationv2(msg.indexInConversationV2);
  return true;
}

void convert(ImBiz::MessageProperties& out, const std::vector<wevra::MessageProperty>& properties) {
  // The key is the map key one level up; value and idempotent id stay in the library.
  for (const wevra::MessageProperty& property : properties) {
    ImBiz::MessageProperty* entry = out.add_messageproperty();
    entry->set_messageid(property.messageId);
    entry->set_conversationid(property.conversationId);
    entry->set_userid(property.userId);
    entry->set_secuid(property.secUid);
    entry->set_createtime(property.createTime);
    entry->set_status(property.status);
  }
}

bool convert(const std::shared_ptr<wevra::Contact>& contact, ImBiz::Contact* out) {
  if (!contact || out == nullptr) {
    return false;
  }
  const wevra::Contact& c = *contact;
  out->set_uid(c.uid);
  out->set_nickname(c.nickname);
  out->set_signature(c.signature);
  out->set_customid(c.customID);
  out->set_customverifyinfo(c.customVerifyInfo);
  out->set_weiboverifyinfo(c.weiboVerifyInfo);
  out->set_verificationtype(c.verificationType);
  out->set_haseaccountrole(c.hasEAccountRole);
  out->set_latestchattimestamp(c.latestChatTimestamp);
  out->set_followstatus(c.followStatus);
  out->set_closefriendsstatus(c.closeFriendsStatus);
  out->set_followerstatus(c.followerStatus);
  out->set_blockstatus(c.blockStatus);
  out->set_shortid(c.shortID);
  out->set_commerceuserlevel(c.commerceUserLevel);
  out->set_secuserid(c.secUserID);
  out->set_contactname(c.contactName);
  out->set_mtshareable(c.mtShareable);
  out->set_rectype(c.recType);
  out->set_lastupdatetimestamp(c.lastUpdateTimestamp);
  out->set_enterpriseverifyinfo(c.enterpriseVerifyInfo);
  out->set_livespname(c.liveSPName);
  out->set_livespavatar(c.liveSPAvatar);
  out->set_imagesendexempt(c.imageSendExempt);
  out->set_roletagstr(c.roleTagStr);
  out->set_remarkname(c.remarkName);
  for (int64_t role : c.im_role_ids) {
    out->add_im_role_ids(role);
  }
  convert(c.avatar_small, out->mutable_avatar_small());
  convert(c.avatar_thumb, out->mutable_avatar_thumb());
  // avatarStrUrls is not part of the host's record of a contact.
  return true;
}

void convert(wevra::AvatarUrl avatar, ImBiz::AvatarUrl* out) {
  out->set_uri(std::move(avatar.uri));
  for (std::string& url : avatar.url_list) {
    out->add_url_list(std::move(url));
  }
}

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
  out->set_nicknamehighlight(hit->nickNameHighlight);
  out->set_customidhighlight(hit->customIdHighlight);
  out->set_remarknamehighlight(hit->remarkNameHighlight);
}

void convert(const std::shared_ptr<wevra::SearchMsgMeta>& hit, ImBiz::SearchMsgMeta* out) {
  if (!hit || out == nullptr) {
    return;
  }
  out->set_clientid(hit->clientId);
  out->set_serverid(hit->serverId);
  out->set_conversationid(hit->conversationId);
  out->set_conversationshortid(hit->conversationShortId);
  out->set_indexinconversation(hit->indexInConversation);
  out->set_type(hit->type);
  out->set_cnt(hit->cnt);
  out->set_sender(hit->sender);
  out->set_createdat(hit->createdAt);
  out->set_content(hit->content);
  out->set_coreinfo(hit->coreInfo);
  out->set_highlight(hit->highlight);
  appendMap(hit->ext, out->mutable_ext());
}

void convert(const std::shared_ptr<wevra::SearchConvMeta>& hit, ImBiz::SearchConvMeta* out) {
  if (!hit || out == nullptr) {
    return;
  }
  out->set_convtype(hit->convType);
  out->set_conversationid(hit->conversationId);
  out->set_coreinfo(hit->coreInfo);
  out->set_lastmessagets(hit->lastMessageTs);
  out->set_bycontactsearch(hit->byContactSearch);
  out->set_highlight(hit->highlight);
  if (hit->byContactSearch && hit->contact) {
    convert(hit->contact, out->mutable_contact());
  }
}

void convert(const std::vector<std::shared_ptr<wevra::Conversation>>& conversations, ImBiz::ConversationLoadResp* out) {
  for (const auto& conversation : conversations) {
    (void)convert(conversation, out->add_conversations());
  }
}

ImBiz::OnCreateConversationResp* generateOnCreateConversationResp(const std::string& convId, const std::string& errMsg,
                                                                  const std::string& detail) {
  auto* resp = new ImBiz::OnCreateConversationResp();
  resp->set_convid(convId);
  resp->set_errmsg(errMsg);
  resp->set_detail(detail);
  return resp;
}

ImBiz::OnChangeConversationResp* generateOnChangeConversationResp(const std::string& convId) {
  auto* resp = new ImBiz::OnChangeConversationResp();
  resp->set_convid(convId);
  return resp;
}
