#pragma once

// The one message record of the library: built from a server body, from a database row, by the send flow
// or from its stored JSON form, and shared by pointer between the stores, the message flow and the host
// conversions. Besides its data it answers the questions asked of a message: its class of type, whether
// the host or a given member may see it, whether it is recalled or counts as unread, its edit record.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/var.h"
#include "sdk/model/message_edit_info.h"
#include "sdk/model/serialize.h"

namespace im_proto {
class MessageBody;
class PropertyItemList;
class ReferenceInfo;
}  // namespace im_proto

namespace wevra {

// The message this one quotes.
struct ReferenceInfo {
  SafeSerializedI64 refMessageId;
  std::string hint;
  SafeSerializedI64 refMessageType;
  // The server's message status number: 0 available, 1 not existing, 2 invisible, 3 recalled, 4 deleted.
  int32_t refMessageStatus = 0;
  SafeSerializedI64 rootMessageId;
  SafeSerializedI64 rootMessageConvIndex;

  bool operator==(const ReferenceInfo&) const = default;
};

// One property entry of a message (a reaction and the like), listed under its key.
struct MessageProperty {
  std::string key;
  std::string value;
  std::string idempotentId;
  // Client message id of the message the entry belongs to.
  std::string messageId;
  std::string conversationId;
  // Decimal id of the user who set it.
  std::string userId;
  std::string secUid;
  SafeSerializedI64 createTime;
  // 1 for every entry the server reported; the message flow uses other values for the user's own changes.
  int32_t status = 0;

  bool operator==(const MessageProperty&) const = default;
};

// Where a record built from a server body came from; kept as decimal text in ext "s:message_source".
enum class MessageSource : int32_t {
  kPush = 0,
  kConversationHistory = 1,
  kInitChain = 2,
  kMixedPull = 3,
  kColdLaunchMixedPull = 4,
};

using MessageExtMap = std::map<std::string, std::string>;
using MessagePropertyMap = std::map<std::string, std::vector<MessageProperty>>;

// Data and questions of a message; MessageObj is its only implementation.
class Message {
 public:
  virtual ~Message() = default;

  // Types below 50000 are ordinary messages, 50000 and above special ones, 50001 the command message.
  virtual bool isNormalMsg() const = 0;
  virtual bool isCommandMsg() const = 0;
  virtual bool isSpecialMsg() const = 0;
  // Every record built from a server body has ext entries, so only locally made ones count here.
  virtual bool isStrangerMsg() const = 0;
  // Whether the host may see the message; the user id takes no part, the host version filters system
  // messages by the bounds their content carries.
  virtual bool isVisible(const std::string& userId, std::string appVersion) const = 0;
  // Content key "nolType" when it holds an integer, else -1.
  virtual int32_t getNolType() const = 0;
  virtual bool isRecalled() const = 0;
  virtual bool isIncreaseUnread() const = 0;
  virtual bool isSelfMsg(const std::string& userId) const = 0;
  // The client message id lives in ext "s:client_message_id"; caches and the store key messages by it.
  virtual std::string clientId() const = 0;
  virtual void setClientId(const std::string& clientId) = 0;
  virtual std::string getSource() const = 0;
  virtual void setSource(std::string source) = 0;

  // Stored text forms. Every reader replaces its member whole on success and leaves it untouched,
  // silently, when the text cannot be read.
  virtual std::string serializeToStr() const = 0;
  virtual Tavrin::Var serializeToVar() const = 0;
  virtual void initFromSerializeStr(const std::string& text) = 0;
  virtual std::string serializeExtToStr() const = 0;
  virtual void getExtFromSerializeStr(const std::string& text) = 0;
  virtual std::string serializeLocalExtToStr() const = 0;
  virtual void getLocalExtFromSerializeStr(const std::string& text) = 0;
  virtual std::string serializeRefToStr() const = 0;
  virtual void getRefFromSerializeStr(const std::string& text) = 0;
  virtual std::string serializePropertyToStr() const = 0;
  virtual void getPropertyFromSerializeStr(const std::string& text) = 0;
  virtual std::string serializeAtUsersToStr() const = 0;
  virtual void getAtUsersFromSerializeStr(const std::string& text) = 0;

  SafeSerializedI64 serverId;
  int32_t type = 0;
  std::string conversationId;
  SafeSerializedI64 convShortId;
  int32_t convType = 0;
  int32_t inboxType = 0;
  SafeSerializedI64 createdAt;
  // Sender's user id in decimal.
  std::string sender;
  std::string secSender;
  // As a rule the text of a JSON object.
  std::string content;
  SafeSerializedI64 indexInConversation;
  SafeSerializedI64 indexInConversationV2;
  SafeSerializedI64 orderInConversation;
  SafeSerializedI64 version;
  int32_t serverStatus = 0;
  // Local delivery state; the send flow writes -1 for a failed send.
  int32_t flightStatus = 4;
  MessageExtMap ext;
  // Kept on this device only.
  MessageExtMap localExt;
  MessagePropertyMap property;
  ReferenceInfo referenceInfo;
  std::vector<SafeSerializedI64> atUsers;
  // Set only when the stranger-box pull builds the record.
  bool fromStrangerPull = false;

 protected:
  Message() = default;
  Message(const Message&) = default;
  Message(Message&&) noexcept = default;
  Message& operator=(const Message&) = default;
  Message& operator=(Message&&) noexcept = default;
};

class MessageObj final : public Message {
 public:
  MessageObj() = default;
  MessageObj(int32_t inboxType, const im_proto::MessageBody& body, MessageSource source, const std::string& logId,
             bool fromStrangerPull);
  // Every data member is copied or moved; the facts read from the content go along with the fingerprint of
  // the content they describe, so a copy whose content then changes reads it again.
  MessageObj(const MessageObj& other);
  MessageObj(MessageObj&& other) noexcept;
  MessageObj& operator=(const MessageObj& other);
  MessageObj& operator=(MessageObj&& other) noexcept;
  ~MessageObj() override = default;

  bool isNormalMsg() const override;
  bool isCommandMsg() const override;
  bool isSpecialMsg() const override;
  bool isStrangerMsg() const override;
  bool isVisible(const std::string& userId, std::string appVersion) const override;
  int32_t getNolType() const override;
  bool isRecalled() const override;
  bool isIncreaseUnread() const override;
  bool isSelfMsg(const std::string& userId) const override;
  std::string clientId() const override;
  void setClientId(const std::string& clientId) override;
  std::string getSource() const override;
  void setSource(std::string source) override;

  std::string serializeToStr() const override;
  Tavrin::Var serializeToVar() const override;
  // Members outside the stored form (inbox type, second index, mentioned users, stranger-pull flag) take
  // the default constructor's values.
  void initFromSerializeStr(const std::string& text) override;
  std::string serializeExtToStr() const override;
  void getExtFromSerializeStr(const std::string& text) override;
  std::string serializeLocalExtToStr() const override;
  void getLocalExtFromSerializeStr(const std::string& text) override;
  std::string serializeRefToStr() const override;
  void getRefFromSerializeStr(const std::string& text) override;
  std::string serializePropertyToStr() const override;
  void getPropertyFromSerializeStr(const std::string& text) override;
  std::string serializeAtUsersToStr() const override;
  void getAtUsersFromSerializeStr(const std::string& text) override;

  // The parsed content, never a null pointer: a null value when the content is empty, no JSON or nested
  // deeper than the JSON bound. Parsed from the current `content` at every call (`force` changes nothing):
  // the record keeps no parse, since a parsed tree costs many times its text (128 MB for 4 MB of nested
  // units) and records live in the message caches. Hold on to the value for as long as one question
  // needs it rather than asking again. isVisible and getNolType do not come here: they read the few facts
  // the record keeps of its content.
  std::shared_ptr<const nlohmann::json> getParseContent(bool force) const;
  void updateContent(const std::string& newContent);

  // Read receipts: whether the member may not see the message (ext "s:visible" lists the only members that
  // may, else ext "s:invisible" the ones that may not).
  bool isInVisibleToUser(int64_t userId) const;
  // isInVisibleToUser for each of the members, in their order, with the list read once whatever their
  // number.
  std::vector<bool> isInVisibleToUsers(const std::vector<int64_t>& userIds) const;
  // Group notices: the first member of "active_users" with an integer uid, or the first object of
  // "passive_users", decides whether the signed-in user is that party.
  bool isActiveGroupNotice(const std::string& userId) const;
  bool isPassiveGroupNotice(const std::string& userId) const;
  bool isSelfRead() const;
  int32_t getEditCount() const;
  MessageEditInfo getEditInfo() const;

  // Replace the entries under `key` by the server's items.
  void fromServerProperty(const std::string& key, const im_proto::PropertyItemList& items);
  void fromReferenceInfo(const im_proto::ReferenceInfo& info);

 private:
  struct ContentFacts;

  // The facts of the current `content`: the kept ones while the content's fingerprint still matches theirs,
  // else read again from the content and kept in their place.
  std::shared_ptr<const ContentFacts> currentFacts_() const;

  // Pages and pushes ask every message whether the host may see it, several times over, and `content` is
  // public and written in many places: the facts are read at the first question after a change, in one pass
  // over the text, and carry the fingerprint of the text they were read from. Immutable once made and
  // swapped whole, so records read on several threads at once share them safely; null until first asked.
  mutable std::atomic<std::shared_ptr<const ContentFacts>> facts_;
};

// Whether the host-version filter of a system message's content ("pc_filter_min_version",
// "pc_filter_max_version", both inclusive) drops the message for this host version.
bool dropSystem(const nlohmann::json& content, std::string appVersion);

}  // namespace wevra
