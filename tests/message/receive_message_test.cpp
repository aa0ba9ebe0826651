// Receiving: how an incoming copy is merged with the stored one.
#include "sdk/message/receive_message.h"

#include <gtest/gtest.h>

#include <memory>

#include "sdk/model/message.h"

namespace wevra {
namespace {

// Sets just the fields these merge tests compare; anything else, such as localExt, is set on the
// result by the test.
std::shared_ptr<MessageObj> message(int64_t version, const std::string& content, MessageExtMap ext, int64_t order) {
  auto msg = std::make_shared<MessageObj>();
  msg->version = version;
  msg->content = content;
  msg->ext = std::move(ext);
  msg->orderInConversation = order;
  return msg;
}

TEST(MergeLocalMsg, IncomingValuesWinAndMissingOnesComeFromTheStore) {
  // Equal versions merge key by key: "a" survives from the store, "b" takes the incoming 3. The
  // stored order 12 beats the incoming 99, and empty incoming content counts as missing.
  auto stored = message(1, "stored", {{"a", "1"}, {"b", "2"}}, 12);
  stored->localExt = {{"l", "x"}};
  auto incoming = message(1, "", {{"b", "3"}}, 99);
  ReceiveMessageManager::mergeLocalMsg(incoming, stored);
  EXPECT_EQ(incoming->ext, (MessageExtMap{{"a", "1"}, {"b", "3"}}));
  EXPECT_EQ(incoming->localExt, (MessageExtMap{{"l", "x"}}));
  EXPECT_EQ(incoming->content, "stored");
  EXPECT_EQ(incoming->orderInConversation, 12);

  // A stored order of 0 means none is known, so the incoming 7 stays.
  auto unordered = message(1, "new", {}, 0);
  auto fresh = message(1, "in", {}, 7);
  ReceiveMessageManager::mergeLocalMsg(fresh, unordered);
  EXPECT_EQ(fresh->orderInConversation, 7);
  EXPECT_EQ(fresh->content, "in");
}

// With stored version 5 against incoming 4, the stored ext replaces the incoming one whole, so
// "only-old" disappears instead of being merged in.
TEST(MergeLocalMsg, AnOlderCopyNeverRollsBackContentExtOrVersion) {
  auto stored = message(5, "edited", {{"e", "2"}}, 3);
  auto older = message(4, "original", {{"e", "1"}, {"only-old", "x"}}, 3);
  ReceiveMessageManager::mergeLocalMsg(older, stored);
  EXPECT_EQ(older->content, "edited");
  EXPECT_EQ(older->ext, (MessageExtMap{{"e", "2"}}));
  EXPECT_EQ(older->version, 5);

  auto newer = message(6, "again", {{"e", "3"}}, 3);
  ReceiveMessageManager::mergeLocalMsg(newer, stored);
  EXPECT_EQ(newer->content, "again");
  EXPECT_EQ(newer->ext.at("e"), "3");
  EXPECT_EQ(newer->version, 6);
}

// A null on either side leaves the other copy as it was.
TEST(MergeLocalMsg, NothingHappensWithoutBothCopies) {
  auto msg = message(1, "", {}, 0);
  ReceiveMessageManager::mergeLocalMsg(msg, nullptr);
  ReceiveMessageManager::mergeLocalMsg(nullptr, msg);
  EXPECT_TRUE(msg->content.empty());
}

}  // namespace
}  // namespace wevra
