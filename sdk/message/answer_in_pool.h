#pragma once

#include <memory>
#include <string>
#include <utility>

#include "sdk/core/core_context.h"
#include "sdk/core/threadpool_manager.h"
#include "sdk/net/api_manager.h"

namespace wevra {

// The callback of a request whose answer `Service` handles on one of its instance's pools (`post` names
// which). The answer arrives on the process-wide network thread, possibly after release: the callback holds
// the context weakly and does no store work on that thread, and the task looks the service up when it runs.
// The pool is joined before the context is destroyed, so the task may use the context plainly.
template <class Service, class Handle>
ApiCallback answerInPool(CoreCtx& ctx, void (ThreadPoolManager::*post)(const ThreadPoolManager::Task&),
                         ServiceIdentity service, Handle handle) {
  std::weak_ptr<CoreCtx> weakCtx = ctx.weakFromThis();
  return [weakCtx, post, service, handle = std::move(handle)](std::shared_ptr<im_proto::Response> resp,
                                                              const std::string&) {
    auto ctx = weakCtx.lock();
    if (!ctx || ctx->isCoreCtxRelease()) {
      return;
    }
    auto pools = ctx->resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
    if (!pools) {
      return;
    }
    CoreCtx* raw = ctx.get();
    ((*pools).*post)([raw, service, handle, resp] {
      if (raw->isCoreCtxRelease()) {
        return;
      }
      if (auto self = raw->resolve<Service>(service)) {
        handle(*self, resp);
      }
    });
  };
}

}  // namespace wevra
