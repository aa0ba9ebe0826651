#pragma once

#include <map>
#include <memory>
#include <string>
#include <unordered_map>

#include "sdk/storage/conv_proxy_base.h"

namespace wevra {

// Keeps every conversation it loaded or was given until it is deleted through it; nothing is evicted.
class ConvProxyWithNormalCache final : public BaseConvProxy {
 public:
  explicit ConvProxyWithNormalCache(std::shared_ptr<DatabaseManager> storageManager);
  ~ConvProxyWithNormalCache() override;

  std::shared_ptr<Conversation> getConversation(const std::string& conversationId) override;
  void saveConversation(std::shared_ptr<Conversation> conversation, bool writeToDb) override;
  void deleteConversation(const std::string& conversationId) override;
  void forgetConversation(const std::string& conversationId) override;
  void updateLocalExt(const std::string& conversationId,
                      const std::unordered_map<std::string, std::string>& localExt) override;

 private:
  std::map<std::string, std::shared_ptr<Conversation>> conversations_;
};

}  // namespace wevra
