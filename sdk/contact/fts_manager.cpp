/*
 * Runs the host's searches against the store and the contact service, ranks what they return and
 * posts a protobuf answer to the event bus under the caller's request id. Store results pass
 * through hitsOf, which turns a failed read into an empty list, so a failure there does not hold
 * back the other lists. The combined search needs its steps in order: the contact hits are read
 * before the conversations, because the membership lookup starts from them. A missing store or
 * contact service leaves its own lists empty.
 */
#include "sdk/contact/fts_manager.h"

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

#include "imbiz.pb.h"
#include "sdk/contact/contact_manager.h"
#include "sdk/core/logger_manager.h"
#include "sdk/event/event_bus.h"
#include "sdk/event/pb_convert.h"
#include "sdk/model/contact.h"
#include "sdk/storage/operate_manager.h"

namespace wevra {

namespace {

constexpr int32_t kFriendFollowStatus = 2;

// The hits of a search whose read succeeded. A failed read answers its list empty, as every read of a
// store that failed does, never the rows it got before the failure.
template <class Hits>
Hits hitsOf(Tavrin::Result<Hits> found) {
  // No error is put in the answer, so to the host a failed search looks like one without matches.
  if (!found.ok()) {
    LoggerManager::get_instance().warning("FTSManager, a search failed, its list answers empty: {}", found.desc());
    return {};
  }
  return std::move(found).value();
}

}  // namespace

FTSManager::FTSManager(CoreCtx* ctx) : IWithContext(ctx) {}

int64_t FTSManager::getContentTypePriority(const std::shared_ptr<SearchContactMeta>& hit) {
  if (!hit || !hit->contact) {
    return 0;
  }
  // The checks run from the heaviest name to the lightest and the first marked one decides;
  // weights are not added up. A hit marked in both remark and nickname weighs 7, not 11.
  if (!hit->remarkNameHighlight.empty()) {
    return 7;
  }
  if (!hit->nickNameHighlight.empty()) {
    return 4;
  }
  if (!hit->customIdHighlight.empty()) {
    return 1;
  }
  return 0;
}

// The factor leaves room for the name weight below one unit of time: a hit at time 20 with a
// marked remark gets 2000007 and stays behind a hit at time 21 with no marked name, which gets
// 2100000.
int64_t FTSManager::getContactFTSPriority(const std::shared_ptr<SearchContactMeta>& hit) {
  if (!hit || !hit->contact) {
    return 0;
  }
  // The name weight only orders hits of equal time.
  return static_cast<int64_t>(static_cast<double>(hit->latestChatTime) * 100000.0) + getContentTypePriority(hit);
}

bool FTSManager::compartSearchContact(const std::shared_ptr<SearchContactMeta>& a,
                                      const std::shared_ptr<SearchContactMeta>& b) {
  // Greater-than puts the highest priority first. It must stay strict: a sort comparator has to
  // return false for two equal hits.
  return getContactFTSPriority(a) > getContactFTSPriority(b);
}

SearchConvHits FTSManager::searchConversations_(OperateManager& operate, const std::string& key,
                                                const std::vector<std::shared_ptr<SearchContactMeta>>& contactHits) {
  auto byName = operate.searchConv(key);
  // Members found among every contact hit, friends or not.
  auto byMember = operate.searchConvByContact(contactHits);
  // If both reads failed, the failure of the name read is the one logged.
  if (!byName.ok() || !byMember.ok()) {
    // Either read alone would list only some of the conversations found.
    return hitsOf(!byName.ok() ? std::move(byName) : std::move(byMember));
  }
  SearchConvHits convs = std::move(byName).value();
  std::set<std::string> listed;
  for (const auto& conv : convs) {
    listed.insert(conv->conversationId);
  }
  // A conversation is listed once, a name hit winning over member hits.
  for (auto& hit : byMember.value()) {
    // The insert succeeds only for an id not yet listed, so it also drops repeats among the member
    // hits: names A, B and members B, C, C give A, B, C.
    if (listed.insert(hit->conversationId).second) {
      convs.push_back(std::move(hit));
    }
  }
  return convs;
}

void FTSManager::combinedSearch(int64_t reqId, const std::string& key) {
  auto answer = std::make_shared<ImBiz::CombinedSearchResp>();
  // An empty key skips the reads but still reaches the callback below, so the request gets its
  // empty answer.
  if (key.empty()) {
    LoggerManager::get_instance().info("聚合搜索参数为空");
  } else {
    auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager);
    auto contacts = resolve<ContactManager>(ServiceIdentity::kContactManager);

    std::vector<std::shared_ptr<SearchMsgMeta>> msgs;
    if (operate) {
      msgs = hitsOf(operate->searchMsg(key));
      std::vector<std::string> convIds;
      convIds.reserve(msgs.size());
      for (const auto& msg : msgs) {
        convIds.push_back(msg->conversationId);
      }
      // One lookup serves all hits. A hit whose conversation has no entry keeps its place in the
      // list, unlike in searchMsgInConv.
      const std::map<std::string, std::string> coreInfos = operate->batchGetCoreInfo(convIds);
      for (auto& msg : msgs) {
        if (auto it = coreInfos.find(msg->conversationId); it != coreInfos.end()) {
          msg->coreInfo = it->second;
        }
      }
    }

    const std::vector<std::shared_ptr<SearchContactMeta>> contactHits =
        contacts ? contacts->searchContacts(key, std::numeric_limits<int32_t>::max())
                 : std::vector<std::shared_ptr<SearchContactMeta>>{};
    std::vector<std::shared_ptr<SearchContactMeta>> friends;
    for (const auto& hit : contactHits) {
      // The friends go to a list of their own; contactHits must stay whole for the membership
      // search below.
      if (hit && hit->contact && hit->contact->followStatus == kFriendFollowStatus) {
        friends.push_back(hit);
      }
    }
    // The stable sort keeps friends of equal priority in the order the contact service returned
    // them.
    std::stable_sort(friends.begin(), friends.end(), &FTSManager::compartSearchContact);

    std::vector<std::shared_ptr<SearchConvMeta>> convs;
    if (operate) {
      convs = searchConversations_(*operate, key, contactHits);
      std::stable_sort(convs.begin(), convs.end(),
                       [](const auto& a, const auto& b) { return a->lastMessageTs > b->lastMessageTs; });
    }

    for (const auto& hit : friends) {
      convert(hit, answer->add_contacts());
    }
    for (const auto& msg : msgs) {
      convert(msg, answer->add_msgs());
    }
    for (const auto& conv : convs) {
      convert(conv, answer->add_convs());
    }
  }
  if (auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)) {
    // The callback shares ownership of the answer, so the answer lives until the bus has run it.
    // The content is moved into a message that resp takes over, so it can be delivered once.
    bus->onCommonCallback(reqId, [answer](ImBiz::ImCallbackResp* resp) {
      resp->set_allocated_combinedsearchresp(new ImBiz::CombinedSearchResp(std::move(*answer)));
    });
  }
}

void FTSManager::searchMsgInConv(int64_t reqId, const std::string& key, const std::string& convId, int64_t cursor,
                                 int32_t limit) {
  auto answer = std::make_shared<ImBiz::SearchMsgInConvResp>();
  std::vector<std::shared_ptr<SearchMsgMeta>> msgs;
  if (auto operate = resolve<OperateManager>(ServiceIdentity::kOperateManager);
      operate && !key.empty() && !convId.empty()) {
    msgs = hitsOf(operate->searchMsgInConv(convId, key, cursor, limit));
    if (!msgs.empty()) {
      // The hits come from the one conversation searched, so the first hit's id is enough for a
      // single lookup.
      const std::string coreInfo = operate->getCoreInfo(msgs.front()->conversationId);
      if (coreInfo.empty()) {
        msgs.clear();
      }
      for (auto& msg : msgs) {
        msg->coreInfo = coreInfo;
      }
    }
  }
  for (const auto& msg : msgs) {
    convert(msg, answer->add_msgs());
  }
  if (auto bus = resolve<CoreEventbus>(ServiceIdentity::kCoreEventbus)) {
    bus->onCommonCallback(reqId, [answer](ImBiz::ImCallbackResp* resp) {
      resp->set_allocated_searchmsginconvresp(new ImBiz::SearchMsgInConvResp(std::move(*answer)));
    });
  }
}

}  // namespace wevra
