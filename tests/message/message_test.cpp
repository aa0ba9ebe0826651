// Message operations: property changes applied to a message, as a table of operations.
#include "sdk/message/message.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "im_api.pb.h"
#include "sdk/model/message.h"

namespace wevra {
namespace {

// Checks how a list of property changes alters the entries a message keeps under each key, and how
// a later call sets the status of those entries. Both tests build their changes with one helper
// and pass them to a manager created without a context, so the results are read straight from the
// message object. The table test merges a whole list in one call; the status test merges twice and
// then marks just the second change.
PropertyContent change(int32_t op, const std::string& key, const std::string& value, const std::string& id) {
  PropertyContent c;
  c.operation = op;
  c.key = key;
  c.value = value;
  c.idempotentId = id;
  return c;
}

struct PropertyCase {
  const char* name;
  std::vector<PropertyContent> changes;
  // key -> values in order; absent keys are absent
  std::map<std::string, std::vector<std::string>> expected;
};

TEST(MergeMessageProperty, OperationsOnTheKeyLists) {
  const int32_t add = im_proto::ADD_PROPERTY_ITEM;
  const int32_t remove = im_proto::REMOVE_PROPERTY_ITEM;
  const int32_t set = im_proto::SET_PROPERTY;
  const int32_t del = im_proto::DEL_PROPERTY;
  const std::vector<PropertyCase> cases = {
      {"add twice with one id keeps one", {change(add, "k", "1", "i"), change(add, "k", "2", "i")}, {{"k", {"1"}}}},
      {"add two ids", {change(add, "k", "1", "i"), change(add, "k", "2", "j")}, {{"k", {"1", "2"}}}},
      {"removing the last entry removes the key", {change(add, "k", "1", "i"), change(remove, "k", "", "i")}, {}},
      {"remove of a missing key changes nothing", {change(remove, "k", "", "i")}, {}},
      {"del of a missing key changes nothing", {change(del, "k", "", "")}, {}},
      {"set replaces the list",
       {change(add, "k", "1", "i"), change(add, "k", "2", "j"), change(set, "k", "3", "x")},
       {{"k", {"3"}}}},
      {"set on a new key", {change(set, "k", "3", "")}, {{"k", {"3"}}}},
      {"del removes the whole key",
       {change(add, "k", "1", "i"), change(add, "m", "2", "i"), change(del, "k", "", "")},
       {{"m", {"2"}}}},
      {"unknown operation", {change(9, "k", "1", "i")}, {}},
  };
  // One manager serves every case; each case gets its own message, so no entries carry over.
  MessageManager manager(nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto msg = std::make_shared<MessageObj>();
    msg->conversationId = "c";
    // The merge is expected to copy this id and the conversation id into each entry it creates, as
    // checked below.
    msg->ext["s:client_message_id"] = "m1";
    manager.mergeMessageProperty(msg, c.changes);
    std::map<std::string, std::vector<std::string>> got;
    for (const auto& [key, list] : msg->property) {
      for (const auto& entry : list) {
        got[key].push_back(entry.value);
        EXPECT_EQ(entry.messageId, "m1");
        EXPECT_EQ(entry.conversationId, "c");
        EXPECT_EQ(entry.status, 0);
      }
    }
    // Comparing whole maps also catches unexpected keys: operation 9 must leave the map empty.
    EXPECT_EQ(got, c.expected);
  }
}

TEST(MergeMessageProperty, StatusIsSetOnTheMatchingEntriesOnly) {
  MessageManager manager(nullptr);
  auto msg = std::make_shared<MessageObj>();
  const std::vector<PropertyContent> first{change(im_proto::ADD_PROPERTY_ITEM, "k", "1", "i")};
  const std::vector<PropertyContent> second{change(im_proto::ADD_PROPERTY_ITEM, "k", "2", "j")};
  manager.mergeMessageProperty(msg, first);
  manager.mergeMessageProperty(msg, second);
  manager.modifyMessagePropertyStatus(msg, second, 2);
  // This id matches the first entry but the key does not; matching by id alone would turn that
  // entry's status from 0 to 1.
  manager.modifyMessagePropertyStatus(msg, {change(0, "absent", "", "i")}, 1);
  // Stops the test before the indexing below if an entry is absent.
  ASSERT_EQ(msg->property["k"].size(), 2u);
  EXPECT_EQ(msg->property["k"][0].status, 0);
  EXPECT_EQ(msg->property["k"][1].status, 2);
}

}  // namespace
}  // namespace wevra
