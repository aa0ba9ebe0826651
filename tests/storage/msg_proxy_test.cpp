// The three message caches over a user's real message store: paging around an anchor checked against the
// store's own SQL, what the normal cache answers from memory once a conversation is loaded (and that a
// failed load is not taken for an empty conversation), and the bounded cache's client-id lookups.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sdk/storage/msg_proxy_lru.h"
#include "sdk/storage/msg_proxy_no_cache.h"
#include "sdk/storage/msg_proxy_normal.h"
#include "tests/storage/proxy_fixture.h"

namespace wevra {
namespace {

using test::makeMsg;

struct MsgProxyKind {
  const char* name;
  std::function<std::unique_ptr<BaseMsgProxy>(std::shared_ptr<DatabaseManager>)> make;
};

const MsgProxyKind kMsgProxyKinds[] = {
    {"Normal", [](auto db) { return std::make_unique<MsgProxyWithNormalCache>(std::move(db)); }},
    {"Lru", [](auto db) { return std::make_unique<MsgProxyWithLRUCache>(std::move(db)); }},
    {"NoCache", [](auto db) { return std::make_unique<MsgProxyWithNoCache>(std::move(db)); }},
};

// "index:client id" of each entry, ascending by key.
std::vector<std::string> describe(const MessageMap& page) {
  std::vector<std::string> out;
  for (const auto& [key, message] : page) {
    EXPECT_EQ(key, message->indexInConversation);
    out.push_back(fmt::format("{}:{}", key, message->clientId()));
  }
  return out;
}

struct PageCase {
  const char* name;
  int64_t anchor;
  int limit;
  bool older;
  bool inclusive;
};

const PageCase kPageCases[] = {
    {"OlderExclusive", 20000, 2, true, false},   {"OlderInclusive", 20000, 2, true, true},
    {"NewerExclusive", 20000, 2, false, false},  {"NewerInclusive", 20000, 2, false, true},
    {"LimitZero", 20000, 0, true, true},         {"NegativeLimit", 20000, -1, false, true},
    {"AnchorBetween", 22000, 3, true, false},    {"AnchorBetweenNewer", 22000, 3, false, true},
    {"OlderBelowAll", 10000, 5, true, false},    {"OlderBelowAllInclusive", 10000, 5, true, true},
    {"NewerAboveAll", 30000, 5, false, false},   {"OlderPastTheEnd", 99999, 100, true, true},
    {"NewerFromZero", 0, 3, false, true},        {"NewerFromOne", 1, 3, false, true},
    {"DeletedIsSkipped", 27000, 1, true, false}, {"DeletedAnchorInclusive", 26000, 2, false, true},
};

class MsgPagingTest : public test::ProxyStoreFixture, public ::testing::WithParamInterface<MsgProxyKind> {};

TEST_P(MsgPagingTest, PagesMatchTheStoreQuery) {
  // Written behind the proxies, so each kind pages over exactly what the store holds.
  for (int64_t index : {10000, 15000, 20000, 25000, 26000, 30000}) {
    ASSERT_TRUE(db_->saveMessage(makeMsg("c", "m" + std::to_string(index), index)));
  }
  ASSERT_TRUE(db_->saveMessage(makeMsg("other", "o1", 21000)));
  ASSERT_TRUE(db_->deleteMessage("c", "m26000"));

  for (const PageCase& c : kPageCases) {
    SCOPED_TRACE(c.name);
    // A fresh proxy per case: the normal cache loads the conversation at the first page.
    auto proxy = GetParam().make(db_);
    std::vector<std::string> expected;
    if (c.limit > 0 && c.anchor > 0) {
      expected = msgStoreColumn(fmt::format(
          "SELECT index_in_conversation || ':' || msg_uuid FROM message_meta WHERE deleted = 0 AND "
          "conversation_id = 'c' AND index_in_conversation {} {} ORDER BY index_in_conversation {} LIMIT {}",
          c.older ? (c.inclusive ? "<=" : "<") : (c.inclusive ? ">=" : ">"), c.anchor, c.older ? "DESC" : "ASC",
          c.limit));
      std::sort(expected.begin(), expected.end(),
                [](const std::string& a, const std::string& b) { return std::stoll(a) < std::stoll(b); });
    }
    // Twice: the normal cache answers the second from memory.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(describe(proxy->getMessageList("c", c.anchor, c.limit, c.older, c.inclusive)), expected)
          << "round " << round;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, MsgPagingTest, ::testing::ValuesIn(kMsgProxyKinds),
                         [](const auto& info) { return std::string(info.param.name); });

class MsgProxyTest : public test::ProxyStoreFixture, public ::testing::WithParamInterface<MsgProxyKind> {
 protected:
  void SetUp() override {
    ProxyStoreFixture::SetUp();
    proxy_ = GetParam().make(db_);
  }
  void TearDown() override {
    proxy_.reset();
    ProxyStoreFixture::TearDown();
  }
  std::unique_ptr<BaseMsgProxy> proxy_;
};

// What every kind must answer alike for messages saved through it.
TEST_P(MsgProxyTest, ReadsOfSavedMessagesAgree) {
  proxy_->saveMessage(nullptr);
  for (int64_t index : {10000, 20000, 20001}) {
    auto m = makeMsg("c", "m" + std::to_string(index), index, index * 10);
    m->serverId = index + 7;
    proxy_->saveMessage(m);
  }
  auto quoting = makeMsg("c", "q", 20002, 200020);
  quoting->referenceInfo.refMessageId = 10007;
  proxy_->saveMessage(quoting);
  EXPECT_EQ(msgStoreColumn("SELECT COUNT(*) FROM message_meta"), std::vector<std::string>{"4"});

  EXPECT_EQ(proxy_->getMessageWithClientId("c", "m20000")->indexInConversation, 20000);
  EXPECT_EQ(proxy_->getMessageWithClientId("c", ""), nullptr);
  EXPECT_EQ(proxy_->getVaildMinMessage("c")->clientId(), "m10000");
  EXPECT_EQ(proxy_->getVaildMaxMessage("c")->clientId(), "m20000");
  EXPECT_EQ(proxy_->getMessageWithServerId("c", 20008)->clientId(), "m20001");
  EXPECT_EQ(proxy_->getMessageWithServerId("c", 0), nullptr);
  int count = 0;
  SafeSerializedI64 low;
  SafeSerializedI64 high;
  proxy_->getIndexMsgMapInfo("c", count, low, high);
  EXPECT_EQ(count, 4);
  EXPECT_EQ(low, 10000);
  EXPECT_EQ(high, 20002);
  int64_t maxIndex = -5;
  int64_t maxOrder = -5;
  proxy_->getMaxMessageIndex("c", maxIndex, maxOrder);
  EXPECT_EQ(maxIndex, 20002);
  EXPECT_EQ(maxOrder, 200020);
  EXPECT_EQ(proxy_->getMaxIndexInConv("c"), 20002);
  auto byOrder = proxy_->getMsgsByOrder("c", 200020, 2);
  ASSERT_EQ(byOrder.size(), 2u);
  EXPECT_EQ(byOrder.begin()->first, 200000);
  EXPECT_EQ(byOrder.rbegin()->first, 200010);
  auto refs = proxy_->getAllRefMsgs("c", 10007);
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0]->clientId(), "q");

  EXPECT_TRUE(proxy_->deleteMessage("c", "m20001"));
  EXPECT_EQ(proxy_->getMessageWithClientId("c", "m20001"), nullptr);
  proxy_->deleteMsgsWithMinIndex("c", 10000);
  EXPECT_EQ(proxy_->getMessageWithClientId("c", "m10000"), nullptr);
  EXPECT_NE(proxy_->getMessageWithClientId("c", "m20000"), nullptr);
  proxy_->deleteAllMsgsInConv("c");
  EXPECT_EQ(proxy_->getMessageWithClientId("c", "m20000"), nullptr);
  EXPECT_TRUE(proxy_->getMessageList("c", 1, 10, false, true).empty());
  EXPECT_EQ(msgStoreColumn("SELECT COUNT(*) FROM message_meta WHERE deleted = 0"), std::vector<std::string>{"0"});
}

// Client ids, in client-id order.
std::vector<std::string> idsOf(const std::vector<std::shared_ptr<MessageObj>>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    out.push_back(m ? m->clientId() : "null");
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Server-id and quote lookups among many messages, checked against the store's own rows after every kind
// of change a cache must follow: new versions, changes made in place, deletions, bulk deletions, and the
// conversation dropped from memory and loaded again.
TEST_P(MsgProxyTest, ServerIdAndQuoteLookupsFollowEveryChange) {
  constexpr int kMessages = 1500;  // more than the bounded cache holds
  for (int i = 1; i <= kMessages; ++i) {
    auto m = makeMsg("c", fmt::format("m{:04}", i), i * 10);
    m->serverId = 100000 + i;
    // Every tenth quotes the first message, the others the one before them.
    m->referenceInfo.refMessageId = i % 10 == 0 ? 100001 : 100000 + i - 1;
    proxy_->saveMessage(m);
    // The same ids in another conversation must never answer for this one.
    auto other = makeMsg("other", fmt::format("o{:04}", i), i * 10);
    other->serverId = m->serverId;
    other->referenceInfo.refMessageId = m->referenceInfo.refMessageId;
    proxy_->saveMessage(other);
  }
  auto expectAsStored = [&](const char* step, bool byServerId = true) {
    SCOPED_TRACE(step);
    for (int64_t quoted : {100001, 100002, 100500, 100777, 100999, 101499, 200000}) {
      EXPECT_EQ(idsOf(proxy_->getAllRefMsgs("c", quoted)),
                msgStoreColumn(fmt::format("SELECT msg_uuid FROM message_meta WHERE conversation_id = 'c' AND "
                                           "ref_msg_server_id = {} AND deleted = 0 ORDER BY msg_uuid",
                                           quoted)))
          << quoted;
    }
    // Only ids of messages never deleted: the store-backed kinds also answer deleted rows by server id.
    for (int64_t serverId : {100600, 100751, 101000, 101500, 900600, 200000, 123456}) {
      if (!byServerId) {
        break;
      }
      auto found = proxy_->getMessageWithServerId("c", serverId);
      EXPECT_EQ(found ? std::vector<std::string>{found->clientId()} : std::vector<std::string>{},
                msgStoreColumn(fmt::format("SELECT msg_uuid FROM message_meta WHERE conversation_id = 'c' AND "
                                           "msg_server_id = {} AND deleted = 0",
                                           serverId)))
          << serverId;
    }
  };
  expectAsStored("saved");
  EXPECT_EQ(proxy_->getAllRefMsgs("c", 100001).size(), 151u);

  // A new version quoting another message, and one whose server id changed (as a send answer does).
  auto requoted = makeMsg("c", "m0750", 7500);
  requoted->serverId = 100750;
  requoted->referenceInfo.refMessageId = 100777;
  proxy_->saveMessage(requoted);
  auto renumbered = makeMsg("c", "m0600", 6000);
  renumbered->serverId = 900600;
  renumbered->referenceInfo.refMessageId = 100599;
  proxy_->saveMessage(renumbered);
  expectAsStored("new versions");

  // The cached object itself changed, then saved.
  auto inPlace = proxy_->getMessageWithClientId("c", "m1000");
  ASSERT_NE(inPlace, nullptr);
  inPlace->referenceInfo.refMessageId = 100999;
  inPlace->serverId = 200000;
  proxy_->saveMessage(inPlace);
  expectAsStored("changed in place");

  EXPECT_TRUE(proxy_->deleteMessage("c", "m0778"));
  EXPECT_TRUE(proxy_->deleteMessage("c", "m0010"));
  expectAsStored("deleted");
  proxy_->deleteMsgsWithMinIndex("c", 5000);
  expectAsStored("deleted up to an index");

  proxy_->forgetConversation("c");
  expectAsStored("loaded again");
  proxy_->deleteAllMsgsInConv("c");
  expectAsStored("all deleted", false);
  EXPECT_EQ(proxy_->getAllRefMsgs("other", 100001).size(), 151u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, MsgProxyTest, ::testing::ValuesIn(kMsgProxyKinds),
                         [](const auto& info) { return std::string(info.param.name); });

using MsgProxyNormalTest = test::ProxyStoreFixture;

TEST_F(MsgProxyNormalTest, LoadedConversationIsAnsweredFromMemoryOnly) {
  MsgProxyWithNormalCache proxy(db_);
  ASSERT_TRUE(db_->saveMessage(makeMsg("c", "stored", 10000)));
  // Not loaded yet: a client-id lookup and a page by order read the store and load nothing.
  EXPECT_NE(proxy.getMessageWithClientId("c", "stored"), nullptr);
  ASSERT_TRUE(db_->saveMessage(makeMsg("c", "behind", 20000)));
  EXPECT_EQ(proxy.getMsgsByOrder("c", 1000000, 10).size(), 2u);
  EXPECT_EQ(proxy.getMessageWithServerId("c", 0), nullptr);

  EXPECT_EQ(proxy.getMaxIndexInConv("c"), 20000);  // loads
  ASSERT_TRUE(db_->saveMessage(makeMsg("c", "late", 30000)));
  EXPECT_EQ(proxy.getMessageWithClientId("c", "late"), nullptr);
  EXPECT_EQ(proxy.getMsgsByOrder("c", 1000000, 10).size(), 2u);
  EXPECT_EQ(proxy.getMaxIndexInConv("c"), 20000);
}

TEST_F(MsgProxyNormalTest, NewVersionMovesTheMessageBetweenKeys) {
  MsgProxyWithNormalCache proxy(db_);
  proxy.saveMessage(makeMsg("c", "a", 5, 50));
  auto moved = makeMsg("c", "a", 7, 70);
  proxy.saveMessage(moved);
  EXPECT_EQ(describe(proxy.getMessageList("c", 1, 10, false, true)), std::vector<std::string>{"7:a"});
  auto byOrder = proxy.getMsgsByOrder("c", 1000, 10);
  ASSERT_EQ(byOrder.size(), 1u);
  EXPECT_EQ(byOrder.begin()->first, 70);
  EXPECT_EQ(proxy.getMessageWithClientId("c", "a"), moved);
}

// Two messages may share an order or index value; the map then holds the one stored last, and moving or
// deleting the other must not take that entry with it.
TEST_F(MsgProxyNormalTest, SharedKeyEntryIsRemovedOnlyForItsOwnMessage) {
  struct Case {
    const char* name;
    std::function<void(MsgProxyWithNormalCache&)> touchA;
  };
  const Case cases[] = {
      {"resaved", [](auto& proxy) { proxy.saveMessage(makeMsg("c", "a", 300, 150)); }},
      {"deleted", [](auto& proxy) { EXPECT_TRUE(proxy.deleteMessage("c", "a")); }},
  };
  for (const Case& c : cases) {
    const std::string conv = std::string("c");
    MsgProxyWithNormalCache proxy(db_);
    proxy.deleteAllMsgsInConv(conv);
    proxy.saveMessage(makeMsg(conv, "a", 100, 100));
    auto b = makeMsg(conv, "b", 100, 100);  // takes both keys of a
    proxy.saveMessage(b);
    c.touchA(proxy);
    auto byOrder = proxy.getMsgsByOrder(conv, 1000, 10);
    ASSERT_EQ(byOrder.count(100), 1u) << c.name;
    EXPECT_EQ(byOrder.at(100), b) << c.name;
    auto page = proxy.getMessageList(conv, 100, 10, false, true);
    ASSERT_EQ(page.count(100), 1u) << c.name;
    EXPECT_EQ(page.at(100), b) << c.name;
  }
}

TEST_F(MsgProxyNormalTest, DeletesKeepTheMapsInStep) {
  MsgProxyWithNormalCache proxy(db_);
  EXPECT_FALSE(proxy.deleteMessage("c", ""));
  EXPECT_FALSE(proxy.deleteMessage("", "x"));
  // Orders deliberately unlike the indexes: the bulk delete tests every map on the index.
  for (int64_t index : {10000, 20000, 30000, 40000}) {
    proxy.saveMessage(makeMsg("c", "m" + std::to_string(index), index, 100000 - index));
  }
  EXPECT_TRUE(proxy.deleteMessage("c", "unknown"));
  proxy.deleteMsgsWithMinIndex("c", 30000);
  EXPECT_EQ(describe(proxy.getMessageList("c", 1, 10, false, true)), std::vector<std::string>{"40000:m40000"});
  auto byOrder = proxy.getMsgsByOrder("c", 1000000, 10);
  ASSERT_EQ(byOrder.size(), 1u);
  EXPECT_EQ(byOrder.begin()->second->clientId(), "m40000");
  EXPECT_EQ(proxy.getVaildMinMessage("c")->clientId(), "m40000");

  proxy.deleteAllMsgsInConv("c");
  ASSERT_TRUE(db_->saveMessage(makeMsg("c", "behind", 50000)));
  // Still loaded, and known to be empty.
  EXPECT_EQ(proxy.getMaxIndexInConv("c"), -1);
  EXPECT_TRUE(proxy.getMessageList("c", 1, 10, false, true).empty());
  proxy.saveMessage(makeMsg("c", "again", 60000));
  EXPECT_EQ(describe(proxy.getMessageList("c", 1, 10, false, true)), std::vector<std::string>{"60000:again"});
}

TEST_F(MsgProxyNormalTest, ValidMessagesAreThoseOnTenThousands) {
  MsgProxyWithNormalCache proxy(db_);
  for (int64_t index : {10000, 20000, 20001}) {
    proxy.saveMessage(makeMsg("c", "m" + std::to_string(index), index));
  }
  EXPECT_EQ(proxy.getVaildMaxMessage("c")->clientId(), "m20000");
  proxy.saveMessage(makeMsg("d", "x", 15001));
  EXPECT_EQ(proxy.getVaildMaxMessage("d"), nullptr);
  EXPECT_EQ(proxy.getVaildMinMessage("d"), nullptr);
}

// Stores that are not open yet make every read fail; the conversation must not then pass for empty.
class MsgProxyFailedLoadTest : public test::ProxyStoreFixture {
 protected:
  void SetUp() override {
    openStores_ = false;
    ProxyStoreFixture::SetUp();
  }
};

TEST_F(MsgProxyFailedLoadTest, FailedReadLeavesTheConversationUnloaded) {
  std::map<std::string, std::shared_ptr<MessageObj>> sink = {{"stale", nullptr}};
  auto failed = db_->loadMessageByConversation("c", sink);
  EXPECT_FALSE(failed.ok());
  EXPECT_TRUE(sink.empty());

  MsgProxyWithNormalCache proxy(db_);
  EXPECT_TRUE(proxy.getMessageList("c", 1, 10, false, true).empty());
  EXPECT_EQ(proxy.getVaildMaxMessage("c"), nullptr);

  ASSERT_TRUE(db_->init(local_, user_));
  ASSERT_TRUE(db_->saveMessage(makeMsg("c", "m1", 10000)));
  proxy.saveMessage(makeMsg("c", "m2", 20000));
  EXPECT_EQ(describe(proxy.getMessageList("c", 1, 10, false, true)),
            (std::vector<std::string>{"10000:m1", "20000:m2"}));
  EXPECT_EQ(proxy.getVaildMaxMessage("c")->clientId(), "m2");
}

using MsgProxyLruTest = test::ProxyStoreFixture;

TEST_F(MsgProxyLruTest, HitCountsOnlyForTheAskedConversation) {
  MsgProxyWithLRUCache proxy(db_);
  auto mine = makeMsg("c1", "x", 10000);
  proxy.saveMessage(mine);
  EXPECT_EQ(proxy.getMessageWithClientId("c1", "x"), mine);
  // Another conversation's message with the same client id is no answer; the store is asked instead.
  EXPECT_EQ(proxy.getMessageWithClientId("c2", "x"), nullptr);
  EXPECT_EQ(proxy.getMessageWithClientId("c1", "x"), mine);
}

TEST_F(MsgProxyLruTest, HoldsTheMostRecentThousandByClientId) {
  MsgProxyWithLRUCache proxy(db_);
  std::vector<std::shared_ptr<MessageObj>> saved;
  for (int i = 0; i < MsgProxyWithLRUCache::kMsgCacheCapacity; ++i) {
    saved.push_back(makeMsg("c", "m" + std::to_string(i), 10000 + i));
    proxy.saveMessage(saved.back());
  }
  // A hit on m0 makes it the most recent; a lookup of m1 under another conversation does not.
  ASSERT_EQ(proxy.getMessageWithClientId("c", "m0"), saved[0]);
  (void)proxy.getMessageWithClientId("elsewhere", "m1");
  proxy.saveMessage(makeMsg("c", "new", 99999));
  // A cached answer is the saved object itself; an evicted one comes back from the store as a new object.
  EXPECT_EQ(proxy.getMessageWithClientId("c", "m0"), saved[0]);
  EXPECT_EQ(proxy.getMessageWithClientId("c", "m2"), saved[2]);
  auto m1 = proxy.getMessageWithClientId("c", "m1");
  ASSERT_NE(m1, nullptr);
  EXPECT_NE(m1, saved[1]);

  // A bulk delete of one conversation empties the cache of every conversation.
  auto other = makeMsg("d", "d1", 10000);
  proxy.saveMessage(other);
  proxy.deleteMsgsWithMinIndex("c", 1);
  auto d1 = proxy.getMessageWithClientId("d", "d1");
  ASSERT_NE(d1, nullptr);
  EXPECT_NE(d1, other);
}

}  // namespace
}  // namespace wevra
