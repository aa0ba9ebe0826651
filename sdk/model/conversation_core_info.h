#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "sdk/model/serialize.h"

namespace im_proto {
class ConversationCoreInfo;
}  // namespace im_proto

namespace wevra {

// The server-owned description of a conversation. creatorUid, blockStatus and blockNormalOnly are never taken
// from the server: they keep whatever the record held.
struct ConversationCoreInfo {
  SafeSerializedI64 version;
  SafeSerializedI64 owner;
  std::string secOwner;
  SafeSerializedI64 creatorUid;
  int32_t blockStatus = 0;
  bool blockNormalOnly = false;
  // Non-zero for conversations that may sit in the stranger box.
  int32_t mode = 0;
  std::string name;
  std::string desc;
  std::string icon;
  std::string notice;
  std::map<std::string, std::string> ext;
  int32_t inboxType = 0;

  ConversationCoreInfo() = default;
  ConversationCoreInfo(const ConversationCoreInfo&) = default;
  ConversationCoreInfo(ConversationCoreInfo&&) = default;
  ConversationCoreInfo& operator=(const ConversationCoreInfo&) = default;
  ConversationCoreInfo& operator=(ConversationCoreInfo&&) = default;
  explicit ConversationCoreInfo(const im_proto::ConversationCoreInfo& server);

  // Applies a server core info unless it carries an older info_version; fields the server leaves out clear
  // the local ones, and ext is replaced as a whole.
  void merge(const im_proto::ConversationCoreInfo& server);
};

}  // namespace wevra
