#pragma once

#include <map>
#include <memory>
#include <string>

#include "sdk/storage/conv_proxy_base.h"

namespace wevra {

// Keeps every conversation it loaded or was given until it is deleted through it; nothing is evicted.
class ConvProxyWithNormalCache final : public BaseConvProxy {
 public:
  explicit ConvProxyWithNormalCache(std::shared_ptr<DatabaseManager> storageManager);
  ~ConvProxyWithNormalCache() override;

  void forgetConversation(const std::string& conversationId) override;

 private:
  std::shared_ptr<Conversation> findCached_(const std::string& conversationId) override;
  void keepCached_(const std::string& conversationId, std::shared_ptr<Conversation> conversation) override;

  std::map<std::string, std::shared_ptr<Conversation>> conversations_;
};

}  // namespace wevra
