// Host calls of conversations, their lists and boxes, join applications and audits, and the setting
// extension: each row picks its record out of the call's data (an empty one when the call has none) and
// hands plain values to the context or the conversation manager.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sdk/conversation/conversation_manager.h"
#include "sdk/core/core_context.h"
#include "sdk/ffi/dispatch.h"

namespace wevra {

namespace {

using Data = ImBiz::ImCallData;

// Every value the host gives is passed as given: a field it left out arrives as 0, false or empty text.
void createConversation(const std::shared_ptr<CoreCtx>& ctx, int64_t reqId, const ImBiz::CreateConversationReq& req) {
  // Copies the texts out of the parsed call, which is destroyed when call() returns. No
  // participants gives an empty vector, and the operation is still called.
  std::vector<std::string> participants(req.participants().begin(), req.participants().end());
  // The pointer is never null: a host that sent no ext gets an empty map. Keys are already unique
  // in a protobuf map, so the copy loses no entry.
  auto ext = std::make_shared<std::map<std::string, std::string>>(req.ext().begin(), req.ext().end());
  // Each value is wrapped in a fresh pointer even when the host left it out, so the operation
  // can't tell a missing field from a default. With no record at all it gets 0, 0, false and three
  // empty texts, not nulls.
  ctx->createConversation(reqId, participants, std::make_shared<int32_t>(req.inboxtype()),
                          std::make_shared<int32_t>(req.convtype()), std::make_shared<bool>(req.persist()),
                          std::make_shared<std::string>(req.name()), std::make_shared<std::string>(req.avatarurl()),
                          std::make_shared<std::string>(req.desc()), ext);
}

}  // namespace

// The result says whether the type belongs to this group, not whether the operation succeeded. On
// true, dispatch() stops; on false it asks dispatchMemberCall, then dispatchReadCall. The context
// is used unchecked because call() returns early when the handle finds no instance.
bool dispatchConversationCall(const std::shared_ptr<CoreCtx>& ctx, int32_t type, int64_t reqId,
                              const ImBiz::ImCallData& data) {
  // A type with a case in the switch of cppffi.cpp never gets here, so a row added for it in this
  // switch would not run.
  switch (type) {
    case ImBiz::createConversation:
      logAdapterCall("createConversation");
      createConversation(ctx, reqId, member(data, Data::kCreateConversationReq, &Data::createconversationreq));
      return true;
    case ImBiz::deleteConversation:
      logAdapterCall("deleteConversation");
      // If the data holds another request's record, member() gives the empty one, and the
      // operation is called with an empty convid instead of being skipped.
      ctx->deleteConversation(reqId, member(data, Data::kDeleteConversationReq, &Data::deleteconversationreq).convid());
      return true;
    case ImBiz::leaveConversation:
      logAdapterCall("leaveConversation");
      ctx->leaveConversation(reqId, member(data, Data::kLeaveConversationReq, &Data::leaveconversationreq).convid());
      return true;
    case ImBiz::getUserAllConversationList:
      logAdapterCall("getUserAllConversationList");
      ctx->getUserAllConversationList(reqId);
      return true;
    // The braces are needed: without them, later case labels would jump past the initialisation of
    // req, which C++ rejects. The reference points into the call's data or at the shared default
    // record, so nothing is copied.
    case ImBiz::fetchOrUpdateConversation: {
      const auto& req = member(data, Data::kFetchOrUpdateConversationReq, &Data::fetchorupdateconversationreq);
      ctx->fetchOrUpdateConversation(reqId, req.convid(), req.shortid(), req.convtype());
      return true;
    }
    case ImBiz::updateConvDraftTime: {
      const auto& req = member(data, Data::kUpdateConvDraftTimeReq, &Data::updateconvdrafttimereq);
      ctx->updateConvDraftTime(reqId, req.convid(), req.timestamp());
      return true;
    }
    case ImBiz::loadMoreConversationsWithSortOrder: {
      logAdapterCall("loadMoreConversationsWithSortOrder");
      const auto& req =
          member(data, Data::kLoadMoreConversationsWithSortOrderReq, &Data::loadmoreconversationswithsortorderreq);
      ctx->loadMoreConversationsWithSortOrder(reqId, req.sortorder(), req.count());
      return true;
    }
    case ImBiz::getConvAndLastMsg:
      logAdapterCall("getConvAndLastMsg");
      ctx->getConvAndLastMsg(reqId, member(data, Data::kGetConvAndLastMsgReq, &Data::getconvandlastmsgreq).convid());
      return true;
    case ImBiz::sendApplyJoinGroup: {
      const auto& req = member(data, Data::kSendApplyJoinGroupReq, &Data::sendapplyjoingroupreq);
      ctx->sendApplyJoinGroup(reqId, req.conv_short_id(), req.conversation_type());
      return true;
    }
    case ImBiz::ackApplyJoinGroup: {
      const auto& req = member(data, Data::kAckApplyJoinGroupReq, &Data::ackapplyjoingroupreq);
      // The parser keeps a status the schema does not know out of the field, whose getter would then give
      // the first status (APPLYING): an acknowledgement the host never asked for. Such a status, or none,
      // goes on as 0, which the acknowledgement refuses.
      ctx->ackApplyJoinGroup(reqId, req.apply_id(),
                             req.has_apply_status() ? static_cast<int32_t>(req.apply_status()) : 0);
      // True even when 0 was passed on: the type was recognised, so no later group is asked.
      return true;
    }
    case ImBiz::getAuditList: {
      const auto& req = member(data, Data::kGetAuditListReq, &Data::getauditlistreq);
      ctx->getAuditList(reqId, req.cursor(), req.limit());
      return true;
    }
    case ImBiz::getAuditUnread:
      ctx->getAuditUnread(reqId);
      return true;
    case ImBiz::clearAuditUnread:
      // The operation takes no request id, so reqId is dropped here.
      ctx->clearAuditUnread();
      return true;
    case ImBiz::enterConversation:
      // Passes a separate string instead of a reference into the call's data.
      ctx->enterConversation(
          std::string(member(data, Data::kEnterConversationReq, &Data::enterconversationreq).convid()));
      return true;
    case ImBiz::loadConvsWithSortOrderRange: {
      // The bounds are neither ordered nor checked here: a begin of 10 with an end of 5 is passed
      // on as 10, 5.
      const auto& req = member(data, Data::kLoadConvsWithSortOrderRangeReq, &Data::loadconvswithsortorderrangereq);
      ctx->loadConvsWithSortOrderRange(reqId, req.beginsortorder(), req.endsortorder());
      return true;
    }
    case ImBiz::getLastFoldConversation:
      ctx->loadLastFoldConversation();
      return true;
    case ImBiz::queryFoldConversations:
      ctx->queryFoldConversations(reqId);
      return true;
    case ImBiz::upsertConversationSettingExtInfo: {
      // The entries are copied into a map handed over by value; an empty ext still makes the call,
      // with an empty map.
      const auto& req = member(data, Data::kUpsertConversationSettingExtReq, &Data::upsertconversationsettingextreq);
      ctx->upsertConversationSettingExtInfo(reqId, req.convid(),
                                            std::map<std::string, std::string>(req.ext().begin(), req.ext().end()));
      return true;
    }
    case ImBiz::loadLastStrangerConversations:
      ctx->loadLastStrangerConversation(reqId);
      return true;
    case ImBiz::queryStrangerConversations:
      ctx->queryStrangerConversations(reqId);
      return true;
    case ImBiz::loadMoreStrangerConversations:
      ctx->loadMoreStrangerConversations(reqId);
      return true;
    case ImBiz::setConversationStickOnTop: {
      const auto& req = member(data, Data::kSetConversationStickOnTopReq, &Data::setconversationstickontopreq);
      // Without a manager the request is dropped, yet the row still returns true because the type
      // is this group's. reqId is not passed on in either case.
      if (auto manager = ctx->getConversatiobManager()) {
        manager->setConversationStickOnTop(req.convid(), req.stickontop());
      }
      return true;
    }
    case ImBiz::setConversationMute: {
      const auto& req = member(data, Data::kSetConversationMuteReq, &Data::setconversationmutereq);
      if (auto manager = ctx->getConversatiobManager()) {
        manager->setConversationMute(req.convid(), req.mute());
      }
      return true;
    }
    // dispatch() ignores the result of the last group, so a type that no group knows ends without
    // effect or log line.
    default:
      return false;
  }
}

}  // namespace wevra
