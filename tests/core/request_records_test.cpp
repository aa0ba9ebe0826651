// What the request adapters hand the operations: defaults for what the host left out, never a null
// map, the host's order kept.
#include "sdk/core/request_records.h"

#include <gtest/gtest.h>

namespace wevra {
namespace {

// Feeds protobuf requests to the adapters and compares what comes out: untouched requests show the
// defaults, then requests filled in an unsorted order show that the resulting lists keep that
// order.
TEST(RequestRecords, LeftOutFieldsArriveAsDefaultsAndMapsAreNeverNull) {
  const ReferencedMessageInfo quote = toReferencedMessageInfo(ImBiz::SendMessageReq().referencedmessageinfo());
  EXPECT_EQ(quote.referencedMessageId, 0);
  EXPECT_EQ(quote.hint, "");
  EXPECT_EQ(quote.rootMessageId, 0);
  EXPECT_EQ(quote.rootMessageConvIndex, 0);

  auto ext = toSharedStringMap(ImBiz::SendMessageReq().ext());
  // This is an ASSERT because the next line dereferences ext; a null map has to end the test here.
  ASSERT_NE(ext, nullptr);
  EXPECT_TRUE(ext->empty());

  EXPECT_TRUE(toBatchModifyLocalExtProps(ImBiz::BatchModifyMsgLoaclExtReq()).empty());
}

TEST(RequestRecords, ListsKeepTheHostsOrder) {
  ImBiz::ModifyMessagePropertyReq modify;
  // The keys b, a, c are in neither ascending nor descending order, so an adapter that sorted by
  // key would put a or c first and fail.
  for (const char* key : {"b", "a", "c"}) {
    auto* entry = modify.add_property_info();
    entry->set_key(key);
    entry->set_operation(1);
  }
  const auto contents = toPropertyContents(modify);
  ASSERT_EQ(contents.size(), 3u);
  EXPECT_EQ(contents[0].key, "b");
  EXPECT_EQ(contents[2].key, "c");

  ImBiz::BatchModifyMsgLoaclExtReq batch;
  for (const char* conv : {"c2", "c1"}) {
    auto* entry = batch.add_batchext();
    entry->set_convid(conv);
    (*entry->mutable_ext())["k"] = conv;
  }
  const auto props = toBatchModifyLocalExtProps(batch);
  ASSERT_EQ(props.size(), 2u);
  EXPECT_EQ(props[0]->convId, "c2");
  EXPECT_EQ(props[0]->ext.at("k"), "c2");
  EXPECT_EQ(props[1]->convId, "c1");
}

}  // namespace
}  // namespace wevra
