#include "sdk/core/core_context.h"
#include "sdk/ffi/dispatch.h"

namespace wevra {

bool dispatchReadCall(const std::shared_ptr<CoreCtx>& ctx, int32_t type, int64_t reqId, const ImBiz::ImCallData& data) {
  // Marking read answers nothing, so the request id is not kept.
  (void)reqId;
  switch (type) {
    case ImBiz::markConversationRead: {
      const auto& req =
          member(data, ImBiz::ImCallData::kMarkConversationReadReq, &ImBiz::ImCallData::markconversationreadreq);
      ctx->markConversationRead(req.convid(), req.serverid(), req.readindex(), req.readindexv2());
      return true;
    }
    default:
      return false;
  }
}

}  // namespace wevra
