#pragma once
// Stands in for the unread and continuity services, which a store unit reaches only once it committed:
// records each unread hand-off and continuity check it is asked for, so a test sees one that ran before
// the commit or for a unit that was rolled back.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "sdk/core/core_context.h"
#include "sdk/message/message_hooks.h"
#include "sdk/model/conversation.h"
#include "sdk/storage/storage_hooks.h"

namespace wevra::test {

class AfterCommitRecorder : public IWithContext, public IStorageUnreadSink, public IMessageContinuityCheck {
 public:
  AfterCommitRecorder() : IWithContext(nullptr) {}

  // Registers a new recorder under both services of `ctx`.
  static std::shared_ptr<AfterCommitRecorder> install(CoreCtx& ctx) {
    auto recorder = std::make_shared<AfterCommitRecorder>();
    ctx.managed(ServiceIdentity::kUnreadManager, recorder);
    ctx.managed(ServiceIdentity::kMsgContinuityManager, recorder);
    return recorder;
  }

  void updateUnreadCount(std::shared_ptr<Conversation> conversation) override {
    std::lock_guard lock(lock_);
    ++unread_[conversation ? conversation->id : std::string()];
  }
  void clearUnreadCount(const std::string& conversationId) override {
    std::lock_guard lock(lock_);
    ++unread_[conversationId];
  }
  void checkMsgContinuity(const std::string& conversationId) override {
    std::lock_guard lock(lock_);
    ++checks_[conversationId];
  }

  // Hand-offs and checks so far, by conversation.
  std::map<std::string, int> unread() {
    std::lock_guard lock(lock_);
    return unread_;
  }
  std::map<std::string, int> checks() {
    std::lock_guard lock(lock_);
    return checks_;
  }
  void clear() {
    std::lock_guard lock(lock_);
    unread_.clear();
    checks_.clear();
  }

 private:
  std::mutex lock_;
  std::map<std::string, int> unread_;
  std::map<std::string, int> checks_;
};

}  // namespace wevra::test
