#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "sdk/core/base_class.h"

namespace wevra {

class MessageObj;

// Collects the effects of one unit of message processing (a pulled page, a pushed recall or ext update, a
// recall answer) and hands them to the host as one notification. Made per batch and dropped after it; used
// by one thread at a time.
class BatchUpdateManager : public IWithContext {
 public:
  using MessagesByClientId = std::unordered_map<std::string, std::shared_ptr<MessageObj>>;
  using UpdatedMap = std::unordered_map<std::string, MessagesByClientId>;

  explicit BatchUpdateManager(CoreCtx* ctx);
  ~BatchUpdateManager() override = default;

  // The conversation changed; its recorded messages, if any, stay.
  void markConvBeUpdated(const std::string& convId);
  // Records the latest version of a message under its conversation and client id; null is ignored.
  void markMsgBeUpdated(const std::shared_ptr<MessageObj>& msg);
  // An empty id is ignored; repeats are kept.
  void markMsgBeDeleted(const std::string& clientId);
  void batchUpdateConvMsg(std::vector<std::shared_ptr<MessageObj>> msgs);
  // One host event when anything was recorded and the context is live; call at most once.
  void batchUpdateToJS();

  const UpdatedMap& updated() const { return updated_; }
  const std::vector<std::string>& deleted() const { return deleted_; }

 private:
  bool contextLive_() const;

  UpdatedMap updated_;
  std::vector<std::string> deleted_;
};

}  // namespace wevra
