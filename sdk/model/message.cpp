#include "sdk/model/message.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/json_serializer.h"
#include "base/misc.h"
#include "im_api.pb.h"
#include "sdk/core/logger_manager.h"
#include "sdk/model/content_keys.h"
#include "sdk/utils/safe_method.h"
#include "sdk/utils/version.h"

namespace wevra {

namespace {

constexpr int32_t kSpecialTypeMin = 50000;
constexpr int32_t kCommandType = 50001;
constexpr int32_t kSystemType = 1;
constexpr int32_t kNoticeType = 1002;
constexpr int32_t kHiddenNoticeNolType = 100200;
constexpr int32_t kVisibleTypeEnd = 2000;
constexpr int32_t kServerStatusNotExist = 1;
constexpr int32_t kServerPropertyStatus = 1;

constexpr const char* kExtClientId = "s:client_message_id";
constexpr const char* kExtSource = "s:message_source";
constexpr const char* kExtLogId = "s:local_logid";
constexpr const char* kExtRecalled = "s:is_recalled";
constexpr const char* kExtNoUnread = "s:do_not_increase_unread";
constexpr const char* kExtEditCount = "s:edit_count";
constexpr const char* kExtEditInfo = "s:edit_info";
constexpr const char* kExtVisible = "s:visible";
constexpr const char* kExtInvisible = "s:invisible";
constexpr const char* kExtVisibleCode = "visible_code";

constexpr const char* kMinVersionKey = "pc_filter_min_version";
constexpr const char* kMaxVersionKey = "pc_filter_max_version";
// A version is a few dotted numbers. A bound longer than this is not kept: a record would otherwise hold as
// much of its content again as the server cares to put there; the rare record with one asks its content.
constexpr size_t kMaxKeptVersionBytes = 64;

std::string toLowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return text;
}

const std::string* findExt(const MessageExtMap& ext, const char* key) {
  auto it = ext.find(key);
  return it == ext.end() ? nullptr : &it->second;
}

// The member under `key` when the content is an object holding it; content of any other kind has no keys.
const nlohmann::json* contentMember(const nlohmann::json& content, const char* key) {
  if (!content.is_object()) {
    return nullptr;
  }
  auto it = content.find(key);
  return it == content.end() ? nullptr : &*it;
}

// The answer for content that is empty or does not parse, shared by all. Never destroyed: a pool thread
// may still read a message while the process exits.
const std::shared_ptr<const nlohmann::json>& noContent() {
  static const auto& kNull = *new std::shared_ptr<const nlohmann::json>(std::make_shared<const nlohmann::json>());
  return kNull;
}

// Texts from the server may hold invalid UTF-8; a dump must never throw on a worker thread.
std::string dumpCompact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Reads `text` as T through the stored form; nullopt-like false when it cannot be read.
template <class T>
bool readForm(const std::string& text, T& out) {
  // An empty column is the common "nothing stored"; a throw and catch per read row costs more than the
  // row's whole lookup.
  if (text.empty()) {
    return false;
  }
  try {
    out = Tavrin::Serializer<Tavrin::JsonTarget>::read<T>(text, "").take();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Replaces `field` with what `text` reads as; leaves it as it was when the text does not read.
template <class T>
void replaceFromForm(const std::string& text, T& field) {
  T read;
  if (readForm(text, read)) {
    field = std::move(read);
  }
}

// The host-version filter: the bounds are inclusive, an empty one is no bound.
bool dropForBounds(const std::string& min, const std::string& max, const std::string& appVersion) {
  if (!min.empty() && !max.empty()) {
    return versionMaxOrEq(appVersion, min) && versionMinOrEq(appVersion, max);
  }
  if (!min.empty()) {
    return versionMaxOrEq(appVersion, min);
  }
  if (!max.empty()) {
    return versionMinOrEq(appVersion, max);
  }
  return false;
}

uint64_t rotateLeft(uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

constexpr uint64_t kPrime1 = 0x9E3779B185EBCA87ULL;
constexpr uint64_t kPrime2 = 0xC2B2AE3D27D4EB4FULL;
constexpr uint64_t kPrime3 = 0x165667B19E3779F9ULL;

// Each step is one-to-one in the lane and in the word, so two texts of one size that differ anywhere keep
// differing lanes to the end.
uint64_t mixWord(uint64_t lane, uint64_t word) { return rotateLeft(lane + word * kPrime2, 31) * kPrime1; }

// A fast 64-bit hash of every byte of the text, four lanes of eight bytes at a time: it is taken at every
// visibility question, so it must cost a small part of a copy of the text. A collision would only leave a
// record answering for the text it had before; whoever writes a message's content decides its visibility
// anyway.
uint64_t contentHash(std::string_view text) {
  uint64_t lanes[4] = {kPrime1 + kPrime2, kPrime2, 0, 0 - kPrime1};
  const char* bytes = text.data();
  size_t pos = 0;
  for (; pos + sizeof(lanes) <= text.size(); pos += sizeof(lanes)) {
    uint64_t words[4];
    std::memcpy(words, bytes + pos, sizeof(words));
    for (size_t i = 0; i < 4; ++i) {
      lanes[i] = mixWord(lanes[i], words[i]);
    }
  }
  uint64_t hash =
      rotateLeft(lanes[0], 1) + rotateLeft(lanes[1], 7) + rotateLeft(lanes[2], 12) + rotateLeft(lanes[3], 18);
  hash = mixWord(hash, text.size());
  for (; pos < text.size(); ++pos) {
    hash = mixWord(hash, static_cast<unsigned char>(bytes[pos]));
  }
  hash ^= hash >> 33;
  hash *= kPrime2;
  hash ^= hash >> 29;
  hash *= kPrime3;
  hash ^= hash >> 32;
  return hash;
}

// The ext list that decides who may not see the message: a non-empty "s:visible" (an allow list, alone),
// else a non-empty "s:invisible"; null when neither decides.
const std::string* decidingVisibilityList(const MessageExtMap& ext, bool& allowList) {
  const std::string* visible = findExt(ext, kExtVisible);
  if (visible != nullptr && !visible->empty()) {
    allowList = true;
    return visible;
  }
  const std::string* invisible = findExt(ext, kExtInvisible);
  if (invisible != nullptr && !invisible->empty()) {
    allowList = false;
    return invisible;
  }
  return nullptr;
}

// Lists come from the server and may run to megabytes: read as views, never a string per entry.
bool listContains(std::string_view list, std::string_view id) {
  return !Tavrin::forEachPiece(list, ",", [id](std::string_view piece) { return piece != id; });
}

}  // namespace

struct MessageObj::ContentFacts {
  ContentFacts(std::string_view content, uint64_t hash);

  size_t contentSize = 0;
  uint64_t contentHash = 0;
  // Content key "nolType" when it holds an integer, else -1.
  int32_t nolType = -1;
  // The string values of "pc_filter_min_version" and "pc_filter_max_version", else empty.
  std::string minVersion;
  std::string maxVersion;
  // False when a bound is longer than kMaxKeptVersionBytes: the filter then reads the bounds from the content.
  bool boundsKept = true;
};

MessageObj::ContentFacts::ContentFacts(std::string_view content, uint64_t hash)
    : contentSize(content.size()), contentHash(hash) {
  ContentKeys keys = readContentKeys(content);
  nolType = keys.nolType;
  if (keys.minVersion.size() > kMaxKeptVersionBytes || keys.maxVersion.size() > kMaxKeptVersionBytes) {
    boundsKept = false;
    return;
  }
  minVersion = std::move(keys.minVersion);
  maxVersion = std::move(keys.maxVersion);
}

MessageObj::MessageObj(const MessageObj& other)
    : Message(other), facts_(other.facts_.load(std::memory_order_acquire)) {}

MessageObj::MessageObj(MessageObj&& other) noexcept
    : Message(std::move(other)), facts_(other.facts_.load(std::memory_order_acquire)) {}

MessageObj& MessageObj::operator=(const MessageObj& other) {
  Message::operator=(other);
  facts_.store(other.facts_.load(std::memory_order_acquire), std::memory_order_release);
  return *this;
}

MessageObj& MessageObj::operator=(MessageObj&& other) noexcept {
  Message::operator=(std::move(other));
  facts_.store(other.facts_.load(std::memory_order_acquire), std::memory_order_release);
  return *this;
}

std::shared_ptr<const MessageObj::ContentFacts> MessageObj::currentFacts_() const {
  const uint64_t hash = contentHash(content);
  std::shared_ptr<const ContentFacts> kept = facts_.load(std::memory_order_acquire);
  if (kept && kept->contentSize == content.size() && kept->contentHash == hash) {
    return kept;
  }
  auto fresh = std::make_shared<const ContentFacts>(content, hash);
  // Two threads asking at once after a change each store facts of the same text.
  facts_.store(fresh, std::memory_order_release);
  return fresh;
}

MessageObj::MessageObj(int32_t inbox, const im_proto::MessageBody& body, MessageSource source, const std::string& logId,
                       bool strangerPull) {
  serverId = body.server_message_id();
  type = body.message_type();
  for (const auto& [key, value] : body.ext()) {
    ext[key] = key == kExtClientId ? toLowerAscii(value) : value;
  }
  content = body.content();
  sender = std::to_string(body.sender());
  secSender = body.sec_sender();
  createdAt = body.create_time();
  indexInConversation = body.index_in_conversation();
  indexInConversationV2 = body.index_in_conversation_v2();
  orderInConversation = body.order_in_conversation();
  serverStatus = body.status();
  conversationId = body.conversation_id();
  convShortId = body.conversation_short_id();
  convType = body.conversation_type();
  version = body.version();
  inboxType = inbox;
  fromStrangerPull = strangerPull;
  setSource(std::to_string(static_cast<int32_t>(source)));
  // After the ext copy, so that every entry carries the lower-cased client id.
  for (const auto& [key, items] : body.property_list()) {
    fromServerProperty(key, items);
  }
  if (body.has_reference_info()) {
    fromReferenceInfo(body.reference_info());
  }
  if (!logId.empty()) {
    ext[kExtLogId] = logId;
  }
}

bool MessageObj::isNormalMsg() const { return type < kSpecialTypeMin; }

bool MessageObj::isCommandMsg() const { return type == kCommandType; }

bool MessageObj::isSpecialMsg() const { return type >= kSpecialTypeMin; }

bool MessageObj::isStrangerMsg() const { return ext.empty(); }

bool MessageObj::isVisible(const std::string& /*userId*/, std::string appVersion) const {
  if (clientId().empty() || serverStatus == kServerStatusNotExist) {
    return false;
  }
  if (type == kSystemType) {
    const auto facts = currentFacts_();
    if (!facts->boundsKept) {
      // Read again for this question only, still without building the document.
      const ContentKeys keys = readContentKeys(content);
      return !dropForBounds(keys.minVersion, keys.maxVersion, appVersion);
    }
    return !dropForBounds(facts->minVersion, facts->maxVersion, appVersion);
  }
  if (type == kNoticeType) {
    return getNolType() != kHiddenNoticeNolType;
  }
  return type >= 0 && type < kVisibleTypeEnd;
}

int32_t MessageObj::getNolType() const {
  if (content.empty()) {
    return -1;
  }
  return currentFacts_()->nolType;
}

bool MessageObj::isRecalled() const {
  const std::string* value = findExt(ext, kExtRecalled);
  return value != nullptr && *value == "true";
}

bool MessageObj::isIncreaseUnread() const {
  const std::string* value = findExt(ext, kExtNoUnread);
  return value == nullptr || (*value != "true" && *value != "1");
}

bool MessageObj::isSelfMsg(const std::string& userId) const { return sender == userId; }

std::string MessageObj::clientId() const {
  const std::string* value = findExt(ext, kExtClientId);
  return value == nullptr ? std::string() : *value;
}

void MessageObj::setClientId(const std::string& id) { ext[kExtClientId] = id; }

std::string MessageObj::getSource() const {
  const std::string* value = findExt(ext, kExtSource);
  return value == nullptr ? std::string() : *value;
}

void MessageObj::setSource(std::string source) { ext[kExtSource] = std::move(source); }

std::string MessageObj::serializeToStr() const { return Tavrin::Serializer<Tavrin::JsonTarget>::write(*this); }

Tavrin::Var MessageObj::serializeToVar() const { return Tavrin::Serializer<Tavrin::VarTarget>::write(*this); }

void MessageObj::initFromSerializeStr(const std::string& text) {
  MessageObj fresh;
  if (!readForm(text, fresh)) {
    return;
  }
  // Every data member, those outside the stored form included, comes from the freshly read record.
  *this = std::move(fresh);
}

std::string MessageObj::serializeExtToStr() const { return Tavrin::Serializer<Tavrin::JsonTarget>::write(ext); }

void MessageObj::getExtFromSerializeStr(const std::string& text) { replaceFromForm(text, ext); }

std::string MessageObj::serializeLocalExtToStr() const {
  return Tavrin::Serializer<Tavrin::JsonTarget>::write(localExt);
}

void MessageObj::getLocalExtFromSerializeStr(const std::string& text) { replaceFromForm(text, localExt); }

std::string MessageObj::serializeRefToStr() const {
  return Tavrin::Serializer<Tavrin::JsonTarget>::write(referenceInfo);
}

void MessageObj::getRefFromSerializeStr(const std::string& text) { replaceFromForm(text, referenceInfo); }

std::string MessageObj::serializePropertyToStr() const {
  return Tavrin::Serializer<Tavrin::JsonTarget>::write(property);
}

void MessageObj::getPropertyFromSerializeStr(const std::string& text) { replaceFromForm(text, property); }

std::string MessageObj::serializeAtUsersToStr() const { return Tavrin::Serializer<Tavrin::JsonTarget>::write(atUsers); }

void MessageObj::getAtUsersFromSerializeStr(const std::string& text) { replaceFromForm(text, atUsers); }

std::shared_ptr<const nlohmann::json> MessageObj::getParseContent(bool /*force*/) const {
  if (content.empty()) {
    return noContent();
  }
  nlohmann::json parsed = Tavrin::parseJson(content, /*allowExceptions=*/false);
  // Content that is no JSON (or nests past the bound) has no keys.
  return parsed.is_discarded() ? noContent() : std::make_shared<const nlohmann::json>(std::move(parsed));
}

void MessageObj::updateContent(const std::string& newContent) { content = newContent; }

bool MessageObj::isInVisibleToUser(int64_t userId) const {
  if (ext.empty()) {
    return false;
  }
  bool allowList = false;
  const std::string* list = decidingVisibilityList(ext, allowList);
  if (list == nullptr) {
    return false;
  }
  return listContains(*list, std::to_string(userId)) != allowList;
}

std::vector<bool> MessageObj::isInVisibleToUsers(const std::vector<int64_t>& userIds) const {
  std::vector<bool> invisible(userIds.size(), false);
  bool allowList = false;
  const std::string* list = ext.empty() ? nullptr : decidingVisibilityList(ext, allowList);
  if (list == nullptr || userIds.empty()) {
    return invisible;
  }
  // The members' ids are few and the list may be long: look each entry of the list up among the ids, so
  // the list is read once and nothing grows with its length.
  std::vector<std::string> ids;
  ids.reserve(userIds.size());
  std::unordered_map<std::string_view, std::vector<size_t>> membersById;
  size_t longestId = 0;
  for (size_t i = 0; i < userIds.size(); ++i) {
    ids.push_back(std::to_string(userIds[i]));
  }
  for (size_t i = 0; i < ids.size(); ++i) {
    membersById[ids[i]].push_back(i);
    longestId = std::max(longestId, ids[i].size());
  }
  std::vector<bool> listed(userIds.size(), false);
  size_t unlisted = membersById.size();
  Tavrin::forEachPiece(*list, ",", [&](std::string_view piece) {
    if (piece.size() > longestId) {
      return true;
    }
    auto it = membersById.find(piece);
    if (it == membersById.end() || listed[it->second.front()]) {
      return true;
    }
    for (size_t member : it->second) {
      listed[member] = true;
    }
    return --unlisted > 0;
  });
  for (size_t i = 0; i < userIds.size(); ++i) {
    invisible[i] = listed[i] != allowList;
  }
  return invisible;
}

bool MessageObj::isActiveGroupNotice(const std::string& userId) const {
  const auto parsed = getParseContent(false);
  const nlohmann::json* users = contentMember(*parsed, "active_users");
  if (users == nullptr || !users->is_array()) {
    return false;
  }
  for (const auto& user : *users) {
    const nlohmann::json* uid = contentMember(user, "uid");
    if (uid == nullptr || !uid->is_number_integer()) {
      continue;
    }
    // The first member with an integer uid decides, match or not.
    return dumpCompact(*uid) == userId;
  }
  return false;
}

bool MessageObj::isPassiveGroupNotice(const std::string& userId) const {
  const auto parsed = getParseContent(false);
  const nlohmann::json* users = contentMember(*parsed, "passive_users");
  if (users == nullptr || !users->is_array()) {
    return false;
  }
  for (const auto& user : *users) {
    if (!user.is_object()) {
      continue;
    }
    // Unlike the active test, the first object decides whatever its uid is: a text uid prints with its
    // quotes and a missing one as null, so neither matches.
    const nlohmann::json* uid = contentMember(user, "uid");
    return (uid == nullptr ? std::string("null") : dumpCompact(*uid)) == userId;
  }
  return false;
}

bool MessageObj::isSelfRead() const {
  const std::string* value = findExt(ext, kExtVisibleCode);
  return value != nullptr && *value == "1";
}

int32_t MessageObj::getEditCount() const {
  const std::string* value = findExt(ext, kExtEditCount);
  return value == nullptr ? 0 : safe_stoi(*value);
}

MessageEditInfo MessageObj::getEditInfo() const {
  const std::string* value = findExt(ext, kExtEditInfo);
  if (value == nullptr) {
    return {};
  }
  try {
    return Tavrin::parseJson(*value).get<MessageEditInfo>();
  } catch (const nlohmann::json::exception& e) {
    LoggerManager::get_instance().error("getEditInfo error {}", e.what());
  }
  return {};
}

void MessageObj::fromServerProperty(const std::string& key, const im_proto::PropertyItemList& items) {
  std::vector<MessageProperty> entries;
  entries.reserve(static_cast<size_t>(items.items_size()));
  const std::string messageId = clientId();
  for (const auto& item : items.items()) {
    MessageProperty entry;
    entry.key = key;
    entry.value = item.value();
    entry.idempotentId = item.idempotent_id();
    entry.messageId = messageId;
    entry.conversationId = conversationId;
    entry.userId = std::to_string(item.uid());
    entry.secUid = item.sec_uid();
    entry.createTime = item.create_time();
    entry.status = kServerPropertyStatus;
    entries.push_back(std::move(entry));
  }
  property[key] = std::move(entries);
}

void MessageObj::fromReferenceInfo(const im_proto::ReferenceInfo& info) {
  referenceInfo.refMessageId = info.referenced_message_id();
  referenceInfo.hint = info.hint();
  referenceInfo.refMessageType = info.ref_message_type();
  referenceInfo.refMessageStatus = static_cast<int32_t>(info.referenced_message_status());
  referenceInfo.rootMessageId = info.root_message_id();
  referenceInfo.rootMessageConvIndex = info.root_message_conv_index();
}

bool dropSystem(const nlohmann::json& content, std::string appVersion) {
  auto bound = [&content](const char* key) {
    const nlohmann::json* value = contentMember(content, key);
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
  };
  return dropForBounds(bound(kMinVersionKey), bound(kMaxVersionKey), appVersion);
}

}  // namespace wevra
