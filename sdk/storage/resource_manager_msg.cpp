// The message side of the resource manager: storing and deleting messages, copies of stored messages,
// history pages for the host, recall, the marks on messages that quote a recalled, deleted or edited
// message, ext updates, local ext changes and the send-failed mark.
#include <exception>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json_serializer.h"
#include "sdk/core/logger_manager.h"
#include "sdk/core/request_records.h"
#include "sdk/model/message.h"
#include "sdk/model/message_utils.h"
#include "sdk/storage/msg_proxy_base.h"
#include "sdk/storage/resource_manager.h"
#include "sdk/utils/safe_method.h"

namespace wevra {

namespace {

// Reads and changes stored messages through msg_proxy_ while holding mutex_, after a ready_()
// check that turns the call into a no-op or an empty answer. A change edits the object that the
// proxy hands back in place, saves it with storeMessage_, and only then copies it for the caller,
// so the host gets separate objects that already show the new state. Recall and ext updates also
// walk the messages that quote the changed one and append those to the same changed list. These
// paths take mutex_ again from inside a method that holds it, so the mutex has to stay recursive.
LoggerManager& logger() { return LoggerManager::get_instance(); }

constexpr const char* kServerMessageIdKey = "s:server_message_id";
constexpr const char* kClientMessageIdKey = "s:client_message_id";
constexpr const char* kIsRecalledKey = "s:is_recalled";
constexpr const char* kRecallTimestampKey = "s:text_recall_timestamp";
// Bounds the work of one history call: with a limit of 20, at most 10 reads asking for 20 rows
// each, 200 rows in total, run under the lock even if a long stretch of the conversation is
// invisible.
constexpr int kMaxListReads = 10;
// Both status values go into the same refMessageStatus field of a quoting message, so a later mark
// replaces an earlier one.
constexpr int32_t kRefStatusRecalled = 3;
constexpr int32_t kRefStatusDeleted = 4;
// Quoting message types whose quote record carries the quoted text, and the one that carries its content.
constexpr int32_t kTextQuoteType = 7;
constexpr int32_t kRichTextQuoteType = 83;
constexpr int32_t kRawContentQuoteType = 27;

// Null stays null, so lookups can pass a miss straight through. The copy must be made while the
// lock is held, because the stored object can be changed in place by the next holder.
std::shared_ptr<MessageObj> copyOf(const std::shared_ptr<MessageObj>& message) {
  return message ? std::make_shared<MessageObj>(*message) : nullptr;
}

// The server id kept in a message's ext; 0 when absent. The read adds no entry.
int64_t serverIdFromExt(const MessageExtMap& ext) {
  auto it = ext.find(kServerMessageIdKey);
  // A key that is present with an empty value also reads as 0, which the callers here treat as
  // having no server id.
  return it == ext.end() || it->second.empty() ? 0 : safe_stoll(it->second);
}

// Changes every stored message that quotes the message with serverId, saves it and reports a copy: the
// one walk behind the recall, delete and edit marks. Runs under the caller's hold of the resource lock.
template <class Mark, class Save>
void markQuotingMessages(BaseMsgProxy& messages, const std::string& conversationId, SafeSerializedI64 serverId,
                         Mark mark, Save save, MessageList& changed) {
  for (const auto& quoting : messages.getAllRefMsgs(conversationId, serverId)) {
    if (!quoting) {
      continue;
    }
    // The order matters: the mark edits the stored object, the save writes that state, and the
    // copy taken last reports it. A copy made earlier would show the host the message before the
    // change.
    mark(*quoting);
    save(quoting);
    changed.push_back(copyOf(quoting));
  }
}

}  // namespace

// Takes no lock itself, so the caller must hold mutex_ for as long as it uses the result, which is
// the proxy's own object and not a copy. The client id is tried first; the server id is used only
// when that finds nothing and is above 0. Null means that no live message matched either id.
std::shared_ptr<MessageObj> ResourceManager::findLiveMessage_(const std::string& conversationId,
                                                              const std::string& clientId, int64_t serverId) {
  std::shared_ptr<MessageObj> message;
  if (!clientId.empty()) {
    message = msg_proxy_->getMessageWithClientId(conversationId, clientId);
  }
  if (!message && serverId > 0) {
    // The store's server-id read also answers deleted rows; a change must only ever reach a live one,
    // which the client-id read alone answers.
    if (auto byServerId = msg_proxy_->getMessageWithServerId(conversationId, serverId)) {
      const std::string storedClientId = byServerId->clientId();
      // A row without a client id cannot be looked up again as a live one, so it counts as not
      // found.
      if (!storedClientId.empty()) {
        message = msg_proxy_->getMessageWithClientId(conversationId, storedClientId);
      }
    }
  }
  return message;
}

void ResourceManager::saveMessage(std::shared_ptr<MessageObj> message) {
  if (!message) {
    return;
  }
  std::lock_guard lock(mutex_);
  if (ready_()) {
    storeMessage_(message);
  }
}

void ResourceManager::deleteMessage(const std::string& conversationId, const std::string& clientId) {
  if (conversationId.empty() || clientId.empty()) {
    return;
  }
  std::lock_guard lock(mutex_);
  if (ready_()) {
    forgetNothingVisible_(conversationId);
    msg_proxy_->deleteMessage(conversationId, clientId);
  }
}

std::shared_ptr<MessageObj> ResourceManager::getCopyMessageWithClientId(const std::string& conversationId,
                                                                        const std::string& clientId) {
  if (conversationId.empty() || clientId.empty()) {
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  return ready_() ? copyOf(msg_proxy_->getMessageWithClientId(conversationId, clientId)) : nullptr;
}

// Unlike the client-id lookup, this read can answer a deleted row, so a result does not prove that
// the message is still live.
std::shared_ptr<MessageObj> ResourceManager::getCopyMessageWithServerId(const std::string& conversationId,
                                                                        int64_t serverId) {
  if (conversationId.empty() || serverId == 0) {
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  return ready_() ? copyOf(msg_proxy_->getMessageWithServerId(conversationId, serverId)) : nullptr;
}

std::shared_ptr<MessageObj> ResourceManager::getVaildMinMessage(const std::string& conversationId) {
  if (conversationId.empty()) {
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  return ready_() ? copyOf(msg_proxy_->getVaildMinMessage(conversationId)) : nullptr;
}

std::shared_ptr<MessageObj> ResourceManager::getVaildMaxMessage(const std::string& conversationId) {
  if (conversationId.empty()) {
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  return ready_() ? copyOf(msg_proxy_->getVaildMaxMessage(conversationId)) : nullptr;
}

// The three outputs keep the caller's values when the id is empty or the storage is not ready, so
// the caller has to initialise them before the call.
void ResourceManager::getIndexMsgMapInfo(const std::string& conversationId, int& count, SafeSerializedI64& minIndex,
                                         SafeSerializedI64& maxIndex) {
  if (conversationId.empty()) {
    return;
  }
  std::lock_guard lock(mutex_);
  if (ready_()) {
    msg_proxy_->getIndexMsgMapInfo(conversationId, count, minIndex, maxIndex);
  }
}

void ResourceManager::getMaxMessageIndex(const std::string& conversationId, int64_t& maxIndex, int64_t& maxOrder) {
  std::lock_guard lock(mutex_);
  if (ready_()) {
    msg_proxy_->getMaxMessageIndex(conversationId, maxIndex, maxOrder);
  }
}

// Answers -1 for an empty id or storage that is not ready, which keeps those cases apart from an
// index of 0.
int64_t ResourceManager::getMaxIndexInConv(const std::string& conversationId) {
  if (conversationId.empty()) {
    return -1;
  }
  std::lock_guard lock(mutex_);
  return ready_() ? msg_proxy_->getMaxIndexInConv(conversationId) : -1;
}

// Fills out with copies of visible messages, nearest to the cursor first, in either direction.
// Example with older set, cursor 100 and limit 3: the page holds 97, 98 and 99, and 98 is
// invisible, so 99 and 97 are taken. The next read starts beyond 97 and returns 94 to 96; 96 makes
// three, hasMore becomes true and the walk stops.
void ResourceManager::getMessageList(const std::string& conversationId, SafeSerializedI64 cursor, int limit, bool older,
                                     MessageList& out, bool& hasMore, bool includeCursor) {
  // Returns before the outputs are reset, so out and hasMore keep what the caller put in them. The
  // same holds when the storage is not ready.
  if (conversationId.empty() || limit <= 0 || cursor <= 0) {
    return;
  }
  std::lock_guard lock(mutex_);
  if (!ready_()) {
    return;
  }
  hasMore = false;
  out.clear();
  const size_t wanted = static_cast<size_t>(limit);
  SafeSerializedI64 anchor = cursor;
  bool inclusive = includeCursor;
  // Pages of invisible messages are skipped by reading on from their far end, a bounded number of times.
  for (int read = 0; read < kMaxListReads && out.size() < wanted; ++read) {
    const auto page = msg_proxy_->getMessageList(conversationId, anchor, limit, older, inclusive);
    // Only the first read may include the cursor row. Later reads start at a row that has already
    // been looked at, and including it again would list that message twice.
    inclusive = false;
    if (page.empty()) {
      hasMore = false;
      return;
    }
    if (page.size() == 1) {
      const auto& only = page.begin()->second;
      if (isVisible_(only)) {
        out.push_back(copyOf(only));
      }
      hasMore = false;
      return;
    }
    auto take = [&](const std::shared_ptr<MessageObj>& message) {
      if (isVisible_(message)) {
        out.push_back(copyOf(message));
      }
      // Tells the loops below to stop once enough messages are collected. The test also runs after
      // an invisible message, which leaves the count as it was.
      return out.size() >= wanted;
    };
    if (older) {
      // The page is ordered by ascending key, so reading older messages walks it backwards to meet
      // the row nearest the cursor first.
      for (auto it = page.rbegin(); it != page.rend(); ++it) {
        if (take(it->second)) {
          hasMore = true;
          return;
        }
      }
      // The lowest key is the far end when reading older messages; the branch for newer ones uses
      // the highest. Swapping the two would read the same rows again.
      anchor = page.begin()->first;
    } else {
      for (auto it = page.begin(); it != page.end(); ++it) {
        if (take(it->second)) {
          hasMore = true;
          return;
        }
      }
      anchor = page.rbegin()->first;
    }
  }
}

// Marks the message itself first and then the messages quoting it, so changed receives the
// recalled message before its quotes. Entries already in the list are kept. If no live message is
// found, nothing is marked, the quotes included.
void ResourceManager::markMessageRecalled(const std::string& conversationId, const std::string& clientId,
                                          int64_t serverId, int64_t recallTime, MessageList& changed) {
  if (conversationId.empty()) {
    return;
  }
  std::lock_guard lock(mutex_);
  if (!ready_()) {
    return;
  }
  auto message = findLiveMessage_(conversationId, clientId, serverId);
  if (!message) {
    return;
  }
  logger().info("撤回消息, clientId:{}, serverId:{}, timestamp:{}", clientId, serverId, recallTime);
  message->ext[kIsRecalledKey] = "true";
  message->localExt[kRecallTimestampKey] = std::to_string(recallTime);
  storeMessage_(message);
  changed.push_back(copyOf(message));
  // From here on the ids come from the stored message and not from the arguments, since a message
  // found by one id may have been asked for with the other one empty or 0.
  updateMsgInfoWithRecallOrDeleteMsg(conversationId, message->clientId());
  markRefMessageRecalled(conversationId, message->serverId, changed);
}

// Appends to changed and must not clear it: markMessageRecalled and updateMessageExt call this
// with a list that can already hold their own entries.
void ResourceManager::markRefMessageRecalled(const std::string& conversationId, SafeSerializedI64 serverId,
                                             MessageList& changed) {
  // A message that quotes nothing carries quote server id 0: without this test every such message of
  // the conversation would be marked.
  if (conversationId.empty() || serverId <= 0) {
    return;
  }
  std::lock_guard lock(mutex_);
  if (!ready_()) {
    return;
  }
  markQuotingMessages(
      *msg_proxy_, conversationId, serverId,
      [](MessageObj& quoting) { quoting.referenceInfo.refMessageStatus = kRefStatusRecalled; },
      [this](const auto& quoting) { storeMessage_(quoting); }, changed);
}

void ResourceManager::markRefMessageDeleted(const std::shared_ptr<MessageObj>& message, MessageList& changed) {
  if (!message) {
    return;
  }
  std::lock_guard lock(mutex_);
  if (!ready_()) {
    return;
  }
  // This method starts the list afresh, while the recall and edit marks append. The clear comes
  // before the id test, so a message without a server id yields an empty list and not leftovers
  // from an earlier call.
  changed.clear();
  if (message->conversationId.empty() || message->serverId <= 0) {
    return;
  }
  markQuotingMessages(
      *msg_proxy_, message->conversationId, message->serverId,
      [](MessageObj& quoting) { quoting.referenceInfo.refMessageStatus = kRefStatusDeleted; },
      [this](const auto& quoting) { storeMessage_(quoting); }, changed);
}

// Rewrites the hint JSON of each message quoting the edited one. The server id is taken from the
// ext of the edited message, not from its serverId field, so an update without that ext entry
// marks nothing.
void ResourceManager::updateRefMessageEdit(const std::string& conversationId, const std::shared_ptr<MessageObj>& edited,
                                           MessageList& changed) {
  if (conversationId.empty() || !edited) {
    return;
  }
  const int64_t serverId = serverIdFromExt(edited->ext);
  if (serverId <= 0) {
    return;
  }
  std::lock_guard lock(mutex_);
  if (!ready_()) {
    return;
  }
  auto markEdited = [&edited](MessageObj& quoting) {
    try {
      // A hint nested past the JSON bound does not parse, so the dump below stays within it too.
      auto hint = Tavrin::parseJson(quoting.referenceInfo.hint);
      // Valid JSON that is an array or a plain value is turned into the same error path as text
      // that does not parse, because the keyed writes below need an object.
      if (!hint.is_object()) {
        throw std::runtime_error("quote hint is not a JSON object");
      }
      // Types 7 and 83 get the extracted text under content, and type 27 gets the raw content
      // under refmsg_content. A quote of another type keeps its quoted text and gains only the
      // is_edit flag.
      if (quoting.type == kTextQuoteType || quoting.type == kRichTextQuoteType) {
        hint["content"] = MessageUtils::getTextFromContent(edited);
      } else if (quoting.type == kRawContentQuoteType) {
        hint["refmsg_content"] = edited->content;
      }
      hint["is_edit"] = true;
      // The hint is assigned last, after the steps that can throw, so a failure leaves the old
      // hint whole. The catch sits inside the mark, so one bad hint does not end the walk; that
      // message is still saved and reported, unchanged.
      quoting.referenceInfo.hint = hint.dump();
    } catch (const std::exception& e) {
      logger().error("updateRefMessageEdit error {}", e.what());
    }
  };
  markQuotingMessages(
      *msg_proxy_, conversationId, serverId, markEdited, [this](const auto& quoting) { storeMessage_(quoting); },
      changed);
}

// Applies an update only if its version is higher: stored 4 with update 6 is taken, stored 6 with
// update 6 is not. Returns a copy of the message after the change, or null when nothing was
// applied. Quotes touched by an edit enter changed before the message itself.
std::shared_ptr<MessageObj> ResourceManager::updateMessageExt(const std::shared_ptr<MessageObj>& update,
                                                              MessageList& changed) {
  if (!update) {
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  if (!ready_()) {
    return nullptr;
  }
  const MessageExtMap ext = update->ext;
  const std::string conversationId = update->conversationId;
  const int64_t serverId = serverIdFromExt(ext);
  auto stored = findLiveMessage_(conversationId, update->clientId(), serverId);
  if (!stored) {
    return nullptr;
  }
  std::shared_ptr<MessageObj> answer;
  if (stored->version < update->version) {
    // Content is replaced only when the update says that it was edited; otherwise the stored
    // content stays while the ext and version still move on.
    if (update->getEditInfo().content_is_edited) {
      stored->updateContent(update->content);
    }
    if (stored->getEditCount() != update->getEditCount()) {
      updateRefMessageEdit(conversationId, update, changed);
    }
    // Must be read before the ext is replaced on the next line, which drops the stored client id
    // entry along with every key the update lacks. localExt is not touched here.
    const std::string storedClientId = stored->clientId();
    stored->ext = ext;
    // The client id is the message's key in the caches and the store; an update without one keeps it.
    auto clientIdEntry = stored->ext.find(kClientMessageIdKey);
    if (clientIdEntry == stored->ext.end() || clientIdEntry->second.empty()) {
      stored->setClientId(storedClientId);
    }
    stored->version = update->version;
    storeMessage_(stored);
    answer = copyOf(stored);
    changed.push_back(copyOf(stored));
  }
  // Stands outside the version test, so an update that is not newer still marks the quotes of a
  // message already recalled, although the answer is null. The id comes from the update's ext; if
  // it is 0, the call returns at once.
  if (stored->isRecalled()) {
    markRefMessageRecalled(conversationId, serverId, changed);
  }
  return answer;
}

// Merges the pairs into localExt: {a:1, b:2} with pairs {b:3, c:4} becomes {a:1, b:3, c:4}. Keys
// cannot be removed this way. Null pairs change nothing, but the message is still stored.
void ResourceManager::modifyMessageLocalExt(const std::string& conversationId, const std::string& clientId,
                                            const std::shared_ptr<std::map<std::string, std::string>>& pairs) {
  if (conversationId.empty() || clientId.empty()) {
    return;
  }
  std::lock_guard lock(mutex_);
  if (!ready_()) {
    return;
  }
  auto message = msg_proxy_->getMessageWithClientId(conversationId, clientId);
  if (!message) {
    return;
  }
  if (pairs) {
    for (const auto& [key, value] : *pairs) {
      message->localExt[key] = value;
    }
  }
  storeMessage_(message);
}

void ResourceManager::batchModifyMessageLocalExt(
    const std::vector<std::shared_ptr<BatchModifyLocalExtProps>>& entries) {
  // One hold covers the whole batch, so no other holder of the lock sees it half applied. Null
  // entries and messages that are not found are skipped, and the rest still go through.
  std::lock_guard lock(mutex_);
  if (!ready_()) {
    return;
  }
  for (const auto& entry : entries) {
    if (!entry) {
      continue;
    }
    auto message = msg_proxy_->getMessageWithClientId(entry->convId, entry->clientId);
    if (!message) {
      continue;
    }
    for (const auto& [key, value] : entry->ext) {
      message->localExt[key] = value;
    }
    storeMessage_(message);
  }
}

void ResourceManager::markMessageSendFailed(const std::string& conversationId, const std::string& clientId) {
  if (conversationId.empty() || clientId.empty()) {
    return;
  }
  std::lock_guard lock(mutex_);
  if (!ready_()) {
    return;
  }
  auto message = msg_proxy_->getMessageWithClientId(conversationId, clientId);
  if (!message) {
    logger().warning("markMessageSendFailed not found msg {} {}", conversationId, clientId);
    return;
  }
  // Only the local flight status changes; version and ext stay as they are, so a later server
  // update still passes or fails the version test as before.
  message->flightStatus = -1;
  storeMessage_(message);
}

}  // namespace wevra
