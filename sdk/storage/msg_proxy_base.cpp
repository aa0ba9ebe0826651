#include "sdk/storage/msg_proxy_base.h"

#include <utility>

#include "sdk/db/database.h"

namespace wevra {

BaseMsgProxy::BaseMsgProxy(std::shared_ptr<DatabaseManager> storageManager)
    : storageManager_(std::move(storageManager)) {}

BaseMsgProxy::~BaseMsgProxy() = default;

}  // namespace wevra
