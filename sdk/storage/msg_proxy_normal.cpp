/*
 * Keeps each loaded conversation in parallel maps by client id, order and index, plus an index of
 * server ids and quoted ids, all pointing at the same message objects. initCachedMessages picks
 * the path for most operations: true lets memory answer, false sends the call to the store. A
 * write that is not refused changes memory first and then calls the base method, which notes the
 * conversation and writes to the store. A loaded conversation can have no maps at all once its
 * messages are deleted, so reads look maps up through findConv and treat null as empty.
 */
#include "sdk/storage/msg_proxy_normal.h"

#include <utility>

#include "sdk/core/logger_manager.h"
#include "sdk/db/database.h"
#include "sdk/model/message.h"

namespace wevra {

namespace {

LoggerManager& logger() { return LoggerManager::get_instance(); }

constexpr int64_t kValidIndexStep = 10000;

// 20000 passes and 20001 does not; 0 passes as well, since its remainder is 0.
bool isValidIndex(int64_t index) { return index % kValidIndexStep == 0; }

// Removes the entry under key only while it is still the message with clientId: another message that
// shares the order or index value may have taken the key since, and must not lose its entry.
void eraseIfSameMessage(MessageMap& map, int64_t key, const std::string& clientId) {
  auto it = map.find(key);
  // If A and B both have order 5 and B was saved last, the entry at 5 is B's. Removing A then
  // finds B's client id here and leaves the entry alone.
  if (it != map.end() && it->second && it->second->clientId() == clientId) {
    map.erase(it);
  }
}

// Looks up without operator[], which would create an empty map for each conversation merely asked
// about. The pointer leads into the map itself and holds until that conversation's entry is
// erased.
template <class Map>
const typename Map::mapped_type* findConv(const Map& maps, const std::string& conversationId) {
  auto it = maps.find(conversationId);
  return it == maps.end() ? nullptr : &it->second;
}

// The first message on a valid index met going from `it` to `end`: from the bottom for the minimum, from
// the top for the maximum.
template <class It>
std::shared_ptr<MessageObj> firstOnValidIndex(It it, It end) {
  // With keys 10001, 20000, 20003 and 30000, forward iterators stop at 20000 and reverse iterators
  // at 30000.
  for (; it != end; ++it) {
    if (isValidIndex(it->first)) {
      return it->second;
    }
  }
  return nullptr;
}

}  // namespace

// Dropping first makes filing repeatable. A message filed with server id 0 has no byServerId
// entry; filed again with 42 it gets one, and if the id later becomes 43, drop takes the 42 from
// keys, not from the message, and removes the old entry.
void MsgProxyWithNormalCache::IdIndex::file(const std::string& clientId, const MessageObj& message) {
  drop(clientId);
  const Keys filed{message.serverId.value(), message.referenceInfo.refMessageId.value()};
  if (filed.serverId > 0) {
    byServerId[filed.serverId].insert(clientId);
  }
  if (filed.refServerId > 0) {
    byRefServerId[filed.refServerId].insert(clientId);
  }
  // Recorded even when neither id is positive, so that keys has an entry for every filed client
  // id.
  keys[clientId] = filed;
}

void MsgProxyWithNormalCache::IdIndex::drop(const std::string& clientId) {
  auto it = keys.find(clientId);
  if (it == keys.end()) {
    return;
  }
  // A key that was never filed, such as 0, is simply not found. A set that becomes empty is
  // removed with its key, so ids no longer in use do not pile up.
  auto unfile = [&clientId](std::unordered_map<int64_t, std::set<std::string>>& index, int64_t key) {
    if (auto entry = index.find(key); entry != index.end()) {
      entry->second.erase(clientId);
      if (entry->second.empty()) {
        index.erase(entry);
      }
    }
  };
  unfile(byServerId, it->second.serverId);
  unfile(byRefServerId, it->second.refServerId);
  // Must come last: both calls above read their ids through this iterator.
  keys.erase(it);
}

MsgProxyWithNormalCache::MsgProxyWithNormalCache(std::shared_ptr<DatabaseManager> storageManager)
    : BaseMsgProxy(std::move(storageManager)) {}

// The member pointer chooses between the server-id map and the quoted-id map, and idOf must read
// the matching field, or the check in the loop would reject the results.
std::vector<std::shared_ptr<MessageObj>> MsgProxyWithNormalCache::filedMessages_(const std::string& conversationId,
                                                                                 IdMap IdIndex::*map, int64_t id,
                                                                                 IdOf idOf) const {
  std::vector<std::shared_ptr<MessageObj>> found;
  const auto* index = findConv(idIndexes_, conversationId);
  const auto* byClientId = findConv(messagesByClientId_, conversationId);
  if (index == nullptr || byClientId == nullptr) {
    return found;
  }
  const auto filed = (index->*map).find(id);
  if (filed == (index->*map).end()) {
    return found;
  }
  for (const auto& clientId : filed->second) {
    auto it = byClientId->find(clientId);
    // A message may have been changed in place since it was filed. One filed under 42 that now
    // carries 43 is left out of an answer for 42.
    if (it != byClientId->end() && it->second && idOf(*it->second) == id) {
      found.push_back(it->second);
    }
  }
  return found;
}

bool MsgProxyWithNormalCache::isLoaded_(const std::string& conversationId) const {
  return loadedConversations_.count(conversationId) != 0;
}

bool MsgProxyWithNormalCache::initCachedMessages(const std::string& conversationId) {
  if (isLoaded_(conversationId)) {
    return true;
  }
  // An empty id is never loaded, so callers that do not test for it themselves go on to the store.
  if (conversationId.empty()) {
    return false;
  }
  std::map<std::string, std::shared_ptr<MessageObj>> byClientId;
  auto loaded = storageManager_->loadMessageByConversation(conversationId, byClientId);
  if (!loaded.ok()) {
    // Marking it loaded now would answer every later read of the conversation from an empty memory.
    logger().error("initCachedMessages failed, convId: {}, code: {}, {}", conversationId, loaded.code(), loaded.desc());
    return false;
  }
  // The maps are built as locals and moved into the members only after the whole read has been
  // sorted, so a failed read leaves the members untouched.
  MessageMap byOrder;
  MessageMap byIndex;
  IdIndex ids;
  for (const auto& [clientId, message] : byClientId) {
    // A null entry stays in the client-id map but enters no other, which is why users of that map
    // test the pointer before reading through it.
    if (!message) {
      continue;
    }
    // Messages sharing an order or index compete for one key, and the last in client-id order
    // keeps it. The client-id map still holds them all.
    byOrder[message->orderInConversation] = message;
    byIndex[message->indexInConversation] = message;
    ids.file(clientId, *message);
  }
  messagesByClientId_[conversationId] = std::move(byClientId);
  messagesByOrder_[conversationId] = std::move(byOrder);
  messagesByIndex_[conversationId] = std::move(byIndex);
  idIndexes_[conversationId] = std::move(ids);
  // Marked last, once all the maps are in place, because this mark alone makes reads trust memory.
  loadedConversations_.insert(conversationId);
  return true;
}

// Replaces the message in memory under its client id, moves its order and index entries if those
// values changed, and then writes to the store.
void MsgProxyWithNormalCache::saveMessage(std::shared_ptr<MessageObj> message) {
  // Memory holds loaded conversations only; one whose read failed is written to the store alone and
  // loaded, this message included, at its next touch.
  if (message && initCachedMessages(message->conversationId)) {
    const std::string& conversationId = message->conversationId;
    const std::string clientId = message->clientId();
    auto& byClientId = messagesByClientId_[conversationId];
    auto& byOrder = messagesByOrder_[conversationId];
    auto& byIndex = messagesByIndex_[conversationId];
    // Fetched before the client-id entry is overwritten, because the old index and order are
    // needed to find the entries to remove.
    std::shared_ptr<MessageObj> previous;
    if (auto it = byClientId.find(clientId); it != byClientId.end()) {
      previous = it->second;
    }
    byClientId[clientId] = message;
    idIndexes_[conversationId].file(clientId, *message);
    // When a replacement object moves a message from index 20000 to 30000, the entry at 20000 is
    // removed, unless another message has taken that key, and 30000 is set next.
    if (previous && previous->indexInConversation != message->indexInConversation) {
      eraseIfSameMessage(byIndex, previous->indexInConversation, clientId);
    }
    byIndex[message->indexInConversation] = message;
    if (previous && previous->orderInConversation != message->orderInConversation) {
      eraseIfSameMessage(byOrder, previous->orderInConversation, clientId);
    }
    byOrder[message->orderInConversation] = message;
  }
  // The move has to wait until here: conversationId in the block above is a reference into the
  // message. A null message also arrives here and is ignored by the base.
  BaseMsgProxy::saveMessage(std::move(message));
}

bool MsgProxyWithNormalCache::deleteMessage(const std::string& conversationId, const std::string& clientId) {
  if (conversationId.empty() || clientId.empty()) {
    // A refused delete never reaches the base method, which would otherwise make this note.
    unitNotes_.note(conversationId);
    return false;
  }
  // The result can be ignored: after a failed load the lookup below finds no maps, and only the
  // store is changed.
  initCachedMessages(conversationId);
  if (auto convIt = messagesByClientId_.find(conversationId); convIt != messagesByClientId_.end()) {
    auto& byClientId = convIt->second;
    if (auto it = byClientId.find(clientId); it != byClientId.end()) {
      // This copy of the pointer keeps the message alive after its entry is erased; its order and
      // index are still needed to clean the other maps.
      const std::shared_ptr<MessageObj> message = it->second;
      byClientId.erase(it);
      idIndexes_[conversationId].drop(clientId);
      if (message) {
        eraseIfSameMessage(messagesByOrder_[conversationId], message->orderInConversation, clientId);
        eraseIfSameMessage(messagesByIndex_[conversationId], message->indexInConversation, clientId);
      }
    }
  }
  return BaseMsgProxy::deleteMessage(conversationId, clientId);
}

void MsgProxyWithNormalCache::deleteAllMsgsInConv(const std::string& conversationId) {
  // The conversation stays loaded: it is known to be empty until messages are saved into it again.
  messagesByClientId_.erase(conversationId);
  // Erasing an absent key does nothing, so this also works for a conversation that was never
  // loaded. The next save creates the maps again through operator[].
  messagesByOrder_.erase(conversationId);
  messagesByIndex_.erase(conversationId);
  idIndexes_.erase(conversationId);
  BaseMsgProxy::deleteAllMsgsInConv(conversationId);
}

// Does not load the conversation first: without maps in memory the blocks below are skipped and
// the store alone does the work.
void MsgProxyWithNormalCache::deleteMsgsWithMinIndex(const std::string& conversationId, int64_t minIndex) {
  // The bound is inclusive: with minIndex 20000, a message at 20000 goes and one at 20001 stays.
  // Null entries never match.
  auto atOrBelow = [minIndex](const std::shared_ptr<MessageObj>& message) {
    return message && message->indexInConversation <= minIndex;
  };
  if (auto it = messagesByClientId_.find(conversationId); it != messagesByClientId_.end()) {
    auto& ids = idIndexes_[conversationId];
    std::erase_if(it->second, [&](const auto& entry) {
      if (!atOrBelow(entry.second)) {
        return false;
      }
      // Dropped from the id index in the same step that removes the client-id entry, so neither
      // keeps a message the other has lost.
      ids.drop(entry.first);
      return true;
    });
  }
  // The order map is keyed by order, so its entries are tested on their message's index as well.
  for (auto* maps : {&messagesByOrder_, &messagesByIndex_}) {
    if (auto it = maps->find(conversationId); it != maps->end()) {
      std::erase_if(it->second, [&](const auto& entry) { return atOrBelow(entry.second); });
    }
  }
  BaseMsgProxy::deleteMsgsWithMinIndex(conversationId, minIndex);
}

// Unloaded: the next touch reads the conversation's messages from the store again.
void MsgProxyWithNormalCache::forgetConversation(const std::string& conversationId) {
  messagesByClientId_.erase(conversationId);
  messagesByOrder_.erase(conversationId);
  messagesByIndex_.erase(conversationId);
  idIndexes_.erase(conversationId);
  // The mark must go together with the maps; if it stayed, the next read would take the missing
  // maps for an empty conversation and not ask the store.
  loadedConversations_.erase(conversationId);
}

std::shared_ptr<MessageObj> MsgProxyWithNormalCache::getMessageWithClientId(std::string conversationId,
                                                                            std::string clientId) {
  unitNotes_.note(conversationId);
  if (conversationId.empty() || clientId.empty()) {
    return nullptr;
  }
  // A single lookup does not trigger a full load. The message found by the store is returned
  // without being put in memory.
  if (!isLoaded_(conversationId)) {
    return storageManager_->getMessageWithClientId(conversationId, clientId);
  }
  const auto* byClientId = findConv(messagesByClientId_, conversationId);
  // Loaded but without maps means all messages were deleted, so the answer is known without the
  // store.
  if (byClientId == nullptr) {
    return nullptr;
  }
  auto it = byClientId->find(clientId);
  return it == byClientId->end() ? nullptr : it->second;
}

std::shared_ptr<MessageObj> MsgProxyWithNormalCache::getVaildMinMessage(const std::string& conversationId) {
  unitNotes_.note(conversationId);
  if (conversationId.empty()) {
    return nullptr;
  }
  if (!initCachedMessages(conversationId)) {
    return storageManager_->getVaildMinMessage(conversationId);
  }
  const auto* byIndex = findConv(messagesByIndex_, conversationId);
  return byIndex == nullptr ? nullptr : firstOnValidIndex(byIndex->begin(), byIndex->end());
}

std::shared_ptr<MessageObj> MsgProxyWithNormalCache::getVaildMaxMessage(const std::string& conversationId) {
  unitNotes_.note(conversationId);
  if (conversationId.empty()) {
    return nullptr;
  }
  if (!initCachedMessages(conversationId)) {
    return storageManager_->getVaildMaxMessage(conversationId);
  }
  const auto* byIndex = findConv(messagesByIndex_, conversationId);
  // Walking from the highest key down, the first valid index met is the maximum.
  return byIndex == nullptr ? nullptr : firstOnValidIndex(byIndex->rbegin(), byIndex->rend());
}

std::shared_ptr<MessageObj> MsgProxyWithNormalCache::getMessageWithServerId(const std::string& conversationId,
                                                                            int64_t serverId) {
  unitNotes_.note(conversationId);
  // Only positive server ids are filed, so any other is answered at once, without loading the
  // conversation.
  if (serverId <= 0 || conversationId.empty()) {
    return nullptr;
  }
  if (!initCachedMessages(conversationId)) {
    return storageManager_->getMessageWithServerId(conversationId, serverId);
  }
  // The first in client-id order, should several carry the id.
  const auto found = filedMessages_(conversationId, &IdIndex::byServerId, serverId,
                                    [](const MessageObj& message) { return message.serverId.value(); });
  return found.empty() ? nullptr : found.front();
}

void MsgProxyWithNormalCache::getIndexMsgMapInfo(const std::string& conversationId, int& count,
                                                 SafeSerializedI64& minIndex, SafeSerializedI64& maxIndex) {
  unitNotes_.note(conversationId);
  if (conversationId.empty()) {
    return;
  }
  if (!initCachedMessages(conversationId)) {
    storageManager_->getIndexMsgMapInfo(conversationId, count, minIndex, maxIndex);
    return;
  }
  const auto* byIndex = findConv(messagesByIndex_, conversationId);
  // The outputs keep the values the caller gave them here, as they do for an empty conversation
  // id.
  if (byIndex == nullptr) {
    return;
  }
  // Counts the keys of the index map, so messages sharing an index count once.
  count = static_cast<int>(byIndex->size());
  minIndex = byIndex->empty() ? 0 : byIndex->begin()->first.value();
  maxIndex = byIndex->empty() ? 0 : byIndex->rbegin()->first.value();
}

void MsgProxyWithNormalCache::getMaxMessageIndex(const std::string& conversationId, int64_t& maxIndex,
                                                 int64_t& maxOrder) {
  unitNotes_.note(conversationId);
  // There is no separate test for an empty conversation id: loading refuses it, and the store is
  // asked.
  if (!initCachedMessages(conversationId)) {
    storageManager_->getMaxMessageIndex(conversationId, maxIndex, maxOrder);
    return;
  }
  // Set before the lookups, so both results are 0 when the conversation has no messages.
  maxIndex = 0;
  maxOrder = 0;
  if (const auto* byOrder = findConv(messagesByOrder_, conversationId); byOrder != nullptr && !byOrder->empty()) {
    maxOrder = byOrder->rbegin()->first;
  }
  if (const auto* byIndex = findConv(messagesByIndex_, conversationId); byIndex != nullptr && !byIndex->empty()) {
    maxIndex = byIndex->rbegin()->first;
  }
}

int64_t MsgProxyWithNormalCache::getMaxIndexInConv(const std::string& conversationId) {
  unitNotes_.note(conversationId);
  if (conversationId.empty()) {
    return -1;
  }
  if (!initCachedMessages(conversationId)) {
    return storageManager_->getMaxIndexInConv(conversationId);
  }
  const auto* byIndex = findConv(messagesByIndex_, conversationId);
  // No messages gives -1 here, while getMaxMessageIndex reports 0 in the same case.
  if (byIndex == nullptr || byIndex->empty()) {
    return -1;
  }
  return byIndex->rbegin()->first;
}

// Answers from memory only if the conversation is already loaded, and does not load it. With
// orders 10, 20, 30, 40, order 35 and limit 2, lower_bound stops at 40, the reverse walk takes 30
// and then 20, and the result lists them ascending as 20, 30. Order 30 itself would be excluded
// when asked for 30.
MessageMap MsgProxyWithNormalCache::getMsgsByOrder(const std::string& conversationId, int64_t order, int limit) {
  unitNotes_.note(conversationId);
  if (!isLoaded_(conversationId)) {
    return storageManager_->getMsgsByOrder(conversationId, order, limit);
  }
  MessageMap result;
  const auto* byOrder = findConv(messagesByOrder_, conversationId);
  if (byOrder == nullptr || limit <= 0) {
    return result;
  }
  // From the first key below `order` downward: the limit messages nearest below it.
  for (auto it = std::make_reverse_iterator(byOrder->lower_bound(order));
       it != byOrder->rend() && static_cast<int>(result.size()) < limit; ++it) {
    result.emplace(it->first, it->second);
  }
  return result;
}

std::vector<std::shared_ptr<MessageObj>> MsgProxyWithNormalCache::getAllRefMsgs(const std::string& conversationId,
                                                                                SafeSerializedI64 refServerId) {
  unitNotes_.note(conversationId);
  if (!initCachedMessages(conversationId)) {
    return storageManager_->getAllRefMsgs(conversationId, refServerId);
  }
  // Positive ids are filed, so this costs a lookup rather than a walk through the conversation.
  if (refServerId > 0) {
    return filedMessages_(conversationId, &IdIndex::byRefServerId, refServerId.value(),
                          [](const MessageObj& message) { return message.referenceInfo.refMessageId.value(); });
  }
  // Ids that are not filed (every message quoting nothing carries 0): the walk of the whole conversation.
  std::vector<std::shared_ptr<MessageObj>> result;
  if (const auto* byClientId = findConv(messagesByClientId_, conversationId)) {
    for (const auto& [clientId, message] : *byClientId) {
      // The test reads the message's current quoted id, and the results come in client-id order,
      // as they do from the id index.
      if (message && message->referenceInfo.refMessageId == refServerId) {
        result.push_back(message);
      }
    }
  }
  return result;
}

MessageMap MsgProxyWithNormalCache::getMessageList(const std::string& conversationId, SafeSerializedI64 anchor,
                                                   int limit, bool older, bool inclusive) {
  if (!initCachedMessages(conversationId)) {
    return storageManager_->getMessageList(conversationId, anchor, limit, older, inclusive);
  }
  MessageMap result;
  const auto* byIndex = findConv(messagesByIndex_, conversationId);
  // The same page as the store's: nothing for a non-positive limit or anchor.
  if (byIndex == nullptr || limit <= 0 || anchor <= 0) {
    return result;
  }
  auto full = [&] { return static_cast<int>(result.size()) >= limit; };
  if (older) {
    // Reversing an iterator starts at the element before it. With indexes 10000, 20000, 30000 and
    // anchor 20000, upper_bound gives 30000, so the walk starts at 20000; lower_bound gives 20000,
    // so it starts at 10000.
    auto end = inclusive ? byIndex->upper_bound(anchor) : byIndex->lower_bound(anchor);
    for (auto it = std::make_reverse_iterator(end); it != byIndex->rend() && !full(); ++it) {
      result.emplace(it->first, it->second);
    }
  } else {
    // The bounds swap roles going upward: for the same anchor, lower_bound starts at 20000 itself
    // and upper_bound at 30000.
    auto begin = inclusive ? byIndex->lower_bound(anchor) : byIndex->upper_bound(anchor);
    for (auto it = begin; it != byIndex->end() && !full(); ++it) {
      result.emplace(it->first, it->second);
    }
  }
  return result;
}

}  // namespace wevra
