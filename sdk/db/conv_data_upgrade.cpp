// One-time fixes of the stored conversations that belong to a migration of the conversation database;
// they run inside ConvDbHelper::init on the conversation start-up thread.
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

}  // namespace

bool ConvDbHelper::dataUpgrade(int oldVersion, int newVersion) {
  bool allSaved = true;
  auto save = [this, &allSaved](const std::shared_ptr<Conversation>& conversation) {
    allSaved = saveConversation(conversation) && allSaved;
  };

  if (oldVersion == 1 && newVersion >= 2) {
    const int64_t start = time_utils::millisec_since_epoch();
    ConversationMap conversations;
    loadConversation(conversations);
    for (auto& [id, conversation] : conversations) {
      const int32_t stickOnTop = conversation->settingInfo.stickOnTop;
      if (stickOnTop == 1) {
        if (conversation->sortOrder < kStickOnTopSortOrderBase) {
          conversation->sortOrder = conversation->lastMsgCreateTime + kStickOnTopSortOrderBase;
          save(conversation);
        }
      } else if (stickOnTop == 0) {
        if (conversation->sortOrder > kStickOnTopSortOrderBase &&
            conversation->sortOrder != conversation->lastMsgCreateTime) {
          conversation->sortOrder = conversation->lastMsgCreateTime;
          save(conversation);
        }
      } else {
        logger().debug("ConvDbHelper::dataUpgrade 存在超出预期的stickOnTop值 : {}", stickOnTop);
      }
    }
    logger().debug("ConvDbHelper::dataUpgrade : {}", time_utils::millisec_since_epoch() - start);
  }

  if (oldVersion <= 6) {
    const int64_t start = time_utils::millisec_since_epoch();
    ConversationMap conversations;
    loadConversation(conversations);
    for (auto& [id, conversation] : conversations) {
      if (conversation->isFolded) {
        continue;
      }
      conversation->updataIsFoldedBox();
      if (conversation->isFolded) {
        save(conversation);
      }
    }
    logger().debug("ConvDbHelper::dataUpgrade fold: {}", time_utils::millisec_since_epoch() - start);
  }

  if (oldVersion <= 8) {
    const int64_t start = time_utils::millisec_since_epoch();
    CoreCtx* ctx = getContext_();
    const std::string userId = ctx != nullptr ? ctx->getOption()->getUserId() : std::string();
    ConversationMap conversations;
    loadConversation(conversations);
    for (auto& [id, conversation] : conversations) {
      const auto& ext = conversation->coreInfo.ext;
      auto it = ext.find(kStrangerExtKey);
      if (it != ext.end() && !userId.empty() && it->second == userId) {
        deleteConversation(id);
      }
    }
    // The stranger cursor lives in the key-value store, which another start-up thread opens; the
    // database manager hands the reset on once every start-up thread has ended.
    if (ctx != nullptr) {
      strangerCursorResetPending_ = true;
    }
    logger().debug("ConvDbHelper::dataUpgrade stranger: {}", time_utils::millisec_since_epoch() - start);
  }
  return allSaved;
}

void ConvDbHelper::dataDowngrade(int oldVersion, int newVersion) {
  if (oldVersion <= 1 || newVersion != 1) {
    return;
  }
  const int64_t start = time_utils::millisec_since_epoch();
  ConversationMap conversations;
  loadConversation(conversations);
  for (auto& [id, conversation] : conversations) {
    const int32_t stickOnTop = conversation->settingInfo.stickOnTop;
    if (stickOnTop == 1) {
      if (conversation->sortOrder >= kStickOnTopSortOrderBase) {
        conversation->sortOrder = conversation->lastMsgCreateTime;
        (void)saveConversation(conversation);
      }
    } else if (stickOnTop == 0) {
      if (conversation->sortOrder > kStickOnTopSortOrderBase &&
          conversation->sortOrder != conversation->lastMsgCreateTime) {
        conversation->sortOrder = conversation->lastMsgCreateTime;
        (void)saveConversation(conversation);
      }
    } else {
      logger().debug("ConvDbHelper::dataUpgrade 存在超出预期的stickOnTop值 : {}", stickOnTop);
    }
  }
  logger().debug("ConvDbHelper::dataDowngrade : {}", time_utils::millisec_since_epoch() - start);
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
