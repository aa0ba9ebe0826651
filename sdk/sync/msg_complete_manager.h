#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "sdk/core/base_class.h"
#include "sdk/sync/checking_conversations.h"

namespace wevra {

class DatabaseManager;

// Audits, at most once a day per conversation, whether the newest part of the conversation's continuous
// range is really in the store: the last 50 index-v2 values of that range are looked up locally and, when
// any is absent, the server is asked (command 302) which values exist; the missing ones are fetched through
// the continuity checker. Each verdict is reported to the host as the indicator KEY_MESSAGE_COMPLETE_RATE
// and stored as the conversation's check time. Runs synchronously on the caller's thread.
class MsgCompleteManager : public IWithContext {
 public:
  static constexpr int64_t kCheckIntervalMs = 86400000;
  // Values of the check window, counted back from the upper bound of the continuous range.
  static constexpr int64_t kCheckWindow = 50;
  static constexpr int32_t kIndicatorType = 6;

  // checkIntervalMs: a conversation is audited again only after more than this since its last verdict.
  MsgCompleteManager(CoreCtx* ctx, std::shared_ptr<DatabaseManager> database,
                     int64_t checkIntervalMs = kCheckIntervalMs);
  ~MsgCompleteManager() override = default;
  MsgCompleteManager(const MsgCompleteManager&) = delete;
  MsgCompleteManager& operator=(const MsgCompleteManager&) = delete;

  // One audit of the conversation; returns when it is over.
  void checkMsgComplete(const std::string& conversationId);

  // The key-value key of the conversation's last verdict time.
  static std::string getCheckTimeKey(const std::string& conversationId);

 private:
  void checkMsgComplete_(const std::string& conversationId);
  bool couldCheckMsgComplete_(const std::string& conversationId);
  int64_t getLastCheckTime_(const std::string& conversationId);
  void updateCheckTime_(const std::string& conversationId);
  void reportMsgComplete_(const std::string& conversationId, bool complete);
  std::shared_ptr<DatabaseManager> getStorageManager_() const { return database_; }

  const std::shared_ptr<DatabaseManager> database_;
  const int64_t checkIntervalMs_;
  CheckingConversations checking_;
};

}  // namespace wevra
