/*
 * Hands the store to the base class and overrides none of its operations.
 */
#include "sdk/storage/msg_proxy_no_cache.h"

#include <utility>

namespace wevra {

MsgProxyWithNoCache::MsgProxyWithNoCache(std::shared_ptr<DatabaseManager> storageManager)
    : BaseMsgProxy(std::move(storageManager)) {}

}  // namespace wevra
