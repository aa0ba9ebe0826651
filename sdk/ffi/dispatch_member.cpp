/*
 * Routes four request types to the member manager and tells the caller whether the type was one of
 * its own. The first switch settles that before anything is resolved, so a foreign type leaves
 * with false at no cost; the second unpacks the request that goes with the type and makes the
 * call.
 */
#include "imbiz.pb.h"
#include "sdk/conversation/group_member_manager.h"
#include "sdk/core/core_context.h"
#include "sdk/ffi/dispatch.h"

namespace wevra {

namespace {

constexpr int32_t kAddConversationParticipants = 12;
constexpr int32_t kRemoveConversationParticipants = 13;
constexpr int32_t kGetConversationMemberList = 45;
constexpr int32_t kBatchFetchReadIndex = 46;

}  // namespace

bool dispatchMemberCall(const std::shared_ptr<CoreCtx>& ctx, int32_t type, int64_t reqId,
                        const ImBiz::ImCallData& data) {
  switch (type) {
    case kAddConversationParticipants:
    case kRemoveConversationParticipants:
    case kGetConversationMemberList:
    case kBatchFetchReadIndex:
      break;
    default:
      return false;
  }
  auto members = ctx->getMemberManager();
  // Still true without a manager: the type belongs here, and false would tell the caller that it
  // does not.
  if (!members) {
    return true;
  }
  switch (type) {
    case kAddConversationParticipants:
      members->addParticipants(reqId, member(data, ImBiz::ImCallData::kAddConversationParticipantsReq,
                                             &ImBiz::ImCallData::addconversationparticipantsreq));
      break;
    case kRemoveConversationParticipants:
      members->removeParticipants(reqId, member(data, ImBiz::ImCallData::kRemoveConversationParticipantsReq,
                                                &ImBiz::ImCallData::removeconversationparticipantsreq));
      break;
    case kGetConversationMemberList: {
      const auto& req = member(data, ImBiz::ImCallData::kGetConversationMemberListReq,
                               &ImBiz::ImCallData::getconversationmemberlistreq);
      members->getMemberList(reqId, req.convid(), req.refresh());
      break;
    }
    // Only kBatchFetchReadIndex can get here, since the first switch turned the other types away;
    // it passes on neither the request id nor the data.
    default:
      members->batchFetchReadIndex();
      break;
  }
  return true;
}

}  // namespace wevra
