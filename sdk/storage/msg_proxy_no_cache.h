#pragma once

#include <memory>

#include "sdk/storage/msg_proxy_base.h"

namespace wevra {

// Every operation is one call to the message store: the base's own answers, nothing held in memory.
class MsgProxyWithNoCache final : public BaseMsgProxy {
 public:
  explicit MsgProxyWithNoCache(std::shared_ptr<DatabaseManager> storageManager);
};

}  // namespace wevra
