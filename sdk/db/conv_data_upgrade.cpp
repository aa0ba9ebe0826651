// One-time fixes of the stored conversations that belong to a migration of the conversation database;
// they run inside ConvDbHelper::init on the conversation start-up thread.
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "sdk/core/core_context.h"
#include "sdk/core/logger_manager.h"
#include "sdk/db/conv_helper.h"
#include "sdk/db/db_hooks.h"
#include "sdk/model/conversation.h"
#include "sdk/utils/time_utils.h"

namespace wevra {

namespace {

// A pinned conversation's sort order is its last-message time plus this, which puts it above every
// unpinned one in the list (ordered by sort order, descending).
constexpr int64_t kStickOnTopSortOrderBase = 500000000000000;
constexpr const char* kStrangerExtKey = "stranger";
constexpr int32_t kStrangerInbox = 1;

LoggerManager& logger() { return LoggerManager::get_instance(); }

using ConversationMap = std::map<std::string, std::shared_ptr<Conversation>>;

// Brings a conversation's sort order in line with its stick-on-top flag: `pinned` decides for a pinned
// one, and an unpinned one that still carries a pinned order gets its last message's time back. True
// when the order changed.
template <class Pinned>
bool fixSortOrder(Conversation& conversation, Pinned&& pinned) {
  const int32_t stickOnTop = conversation.settingInfo.stickOnTop;
  if (stickOnTop == 1) {
    return pinned(conversation);
  }
  if (stickOnTop == 0) {
    if (conversation.sortOrder > kStickOnTopSortOrderBase && conversation.sortOrder != conversation.lastMsgCreateTime) {
      conversation.sortOrder = conversation.lastMsgCreateTime;
      return true;
    }
    return false;
  }
  logger().debug("ConvDbHelper::dataUpgrade 存在超出预期的stickOnTop值 : {}", stickOnTop);
  return false;
}

}  // namespace

void ConvDbHelper::forEachStoredConversation_(const char* durationLog,
                                              const std::function<void(const std::shared_ptr<Conversation>&)>& fn) {
  const int64_t start = time_utils::millisec_since_epoch();
  ConversationMap conversations;
  loadConversation(conversations);
  for (const auto& [id, conversation] : conversations) {
    fn(conversation);
  }
  logger().debug(durationLog, time_utils::millisec_since_epoch() - start);
}

bool ConvDbHelper::dataUpgrade(int oldVersion, int newVersion) {
  bool allSaved = true;
  auto save = [this, &allSaved](const std::shared_ptr<Conversation>& conversation) {
    allSaved = saveConversation(conversation) && allSaved;
  };

  if (oldVersion == 1 && newVersion >= 2) {
    forEachStoredConversation_("ConvDbHelper::dataUpgrade : {}",
                               [&](const std::shared_ptr<Conversation>& conversation) {
                                 const bool changed = fixSortOrder(*conversation, [](Conversation& c) {
                                   if (c.sortOrder >= kStickOnTopSortOrderBase) {
                                     return false;
                                   }
                                   c.sortOrder = c.lastMsgCreateTime + kStickOnTopSortOrderBase;
                                   return true;
                                 });
                                 if (changed) {
                                   save(conversation);
                                 }
                               });
  }

  if (oldVersion <= 6) {
    forEachStoredConversation_("ConvDbHelper::dataUpgrade fold: {}",
                               [&](const std::shared_ptr<Conversation>& conversation) {
                                 if (conversation->isFolded) {
                                   return;
                                 }
                                 conversation->updataIsFoldedBox();
                                 if (conversation->isFolded) {
                                   save(conversation);
                                 }
                               });
  }

  if (oldVersion <= 8) {
    CoreCtx* ctx = getContext_();
    const std::string userId = ctx != nullptr ? ctx->getOption()->getUserId() : std::string();
    forEachStoredConversation_("ConvDbHelper::dataUpgrade stranger: {}",
                               [&](const std::shared_ptr<Conversation>& conversation) {
                                 const auto& ext = conversation->coreInfo.ext;
                                 auto it = ext.find(kStrangerExtKey);
                                 if (it != ext.end() && !userId.empty() && it->second == userId) {
                                   deleteConversation(conversation->id);
                                 }
                               });
    // The stranger cursor lives in the key-value store, which another start-up thread opens; the
    // database manager hands the reset on once every start-up thread has ended.
    if (ctx != nullptr) {
      strangerCursorResetPending_ = true;
    }
  }
  return allSaved;
}

void ConvDbHelper::dataDowngrade(int oldVersion, int newVersion) {
  if (oldVersion <= 1 || newVersion != 1) {
    return;
  }
  // Version 1 has no pinned form of the sort order.
  forEachStoredConversation_("ConvDbHelper::dataDowngrade : {}",
                             [&](const std::shared_ptr<Conversation>& conversation) {
                               const bool changed = fixSortOrder(*conversation, [](Conversation& c) {
                                 if (c.sortOrder < kStickOnTopSortOrderBase) {
                                   return false;
                                 }
                                 c.sortOrder = c.lastMsgCreateTime;
                                 return true;
                               });
                               if (changed) {
                                 (void)saveConversation(conversation);
                               }
                             });
}

void ConvDbHelper::applyPendingStrangerCursorReset() {
  if (!strangerCursorResetPending_) {
    return;
  }
  strangerCursorResetPending_ = false;
  if (auto cursor = resolve<IDbStrangerCursor>(ServiceIdentity::kCursorManager)) {
    cursor->setStrangerVersion(kStrangerInbox, 0);
  }
}

}  // namespace wevra
