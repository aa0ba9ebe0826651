#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace wevra {

struct Contact;

// A hit of the contact search; the conversation search by contact attaches it, shared, to its hits.
struct SearchContactMeta {
  std::shared_ptr<Contact> contact;
  std::string nickNameHighlight;
  std::string customIdHighlight;
  std::string remarkNameHighlight;
  int64_t latestChatTime = 0;
};

// A conversation found by its name or through one of its members.
struct SearchConvMeta {
  int32_t convType = 0;
  std::string conversationId;
  std::string coreInfo;  // the core info's stored JSON text
  int64_t lastMessageTs = 0;
  std::string highlight;  // the matched span of the name; empty for hits found by contact
  bool byContactSearch = false;
  std::shared_ptr<SearchContactMeta> contact;
};

// A message found by its text.
struct SearchMsgMeta {
  std::string clientId;
  int64_t serverId = 0;
  std::string conversationId;
  int64_t conversationShortId = 0;
  int64_t indexInConversation = 0;
  int32_t type = 0;
  int32_t cnt = 0;  // matching messages the hit stands for: per conversation, or 1 within one conversation
  std::string sender;
  int64_t createdAt = 0;
  std::string content;
  std::string coreInfo;  // left empty by the stores; the search service fills it in
  std::string highlight;
  std::map<std::string, std::string> ext;
};

// The hits of one search. A search whose read fails answers an error, never the rows it read before.
using SearchMsgHits = std::vector<std::shared_ptr<SearchMsgMeta>>;
using SearchConvHits = std::vector<std::shared_ptr<SearchConvMeta>>;

// A search that could not read to its end; the statement that failed was reported where it failed.
template <class Hits>
Tavrin::Result<Hits> searchFailure(const char* tag) {
  return Tavrin::resultOther(-1, std::string(tag) + " failed");
}

}  // namespace wevra
