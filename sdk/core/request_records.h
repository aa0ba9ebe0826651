#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "imbiz.pb.h"

namespace wevra {

using StringMap = std::map<std::string, std::string>;

// The quote given with a message to send or to create locally.
struct ReferencedMessageInfo {
  int64_t referencedMessageId = 0;
  std::string hint;
  int64_t rootMessageId = 0;
  int64_t rootMessageConvIndex = 0;
};

// One property change of a message.
struct PropertyContent {
  int32_t operation = 0;
  std::string key;
  std::string value;
  std::string idempotentId;
};

// One entry of a batch change of messages' local extensions.
struct BatchModifyLocalExtProps {
  std::string convId;
  std::string clientId;
  StringMap ext;
};

// What the request adapters make of the host's records. A field the host left out arrives at its
// default; a map becomes a new map object even when empty, so operations never meet a null map.
ReferencedMessageInfo toReferencedMessageInfo(const ImBiz::ReferencedMessageInfo& record);
std::vector<PropertyContent> toPropertyContents(const ImBiz::ModifyMessagePropertyReq& record);
std::vector<std::shared_ptr<BatchModifyLocalExtProps>> toBatchModifyLocalExtProps(
    const ImBiz::BatchModifyMsgLoaclExtReq& record);
StringMap toStringMap(const google::protobuf::Map<std::string, std::string>& pairs);
std::shared_ptr<StringMap> toSharedStringMap(const google::protobuf::Map<std::string, std::string>& pairs);

}  // namespace wevra
