/*
 * Checks how a member and a page of members are built from protobuf messages and compared. A
 * shared helper fills a server member with non-default values, so a field lost in conversion or
 * skipped by equality shows up as a mismatch. Construction and assignment from a server message
 * are both exercised, and they must give the same result.
 */
#include "sdk/model/participant.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "im_api.pb.h"
#include "sdk/model/participants_page.h"

namespace wevra {
namespace {

im_proto::Participant serverMember(int64_t userId) {
  im_proto::Participant server;
  server.set_user_id(userId);
  server.set_sort_order(3);
  server.set_role(1);
  server.set_alias("a");
  server.set_sec_uid("s");
  server.set_blocked(im_proto::BLOCK);
  server.set_left_block_time(9);
  (*server.mutable_ext())["x"] = "y";
  return server;
}

TEST(ParticipantTest, EqualityCoversAllSevenFields) {
  const Participant base(serverMember(7));
  EXPECT_EQ(base.blocked, 1);
  const std::vector<std::function<void(Participant&)>> changes = {
      [](Participant& p) { p.userId = 8; },        [](Participant& p) { p.sortOrder = 4; },
      [](Participant& p) { p.role = 2; },          [](Participant& p) { p.alias = "b"; },
      [](Participant& p) { p.secUid = "t"; },      [](Participant& p) { p.blocked = 0; },
      [](Participant& p) { p.leftBlockTime = 1; },
  };
  // Each pass changes one field of a fresh copy, so equality can fail only through that field; the
  // trace prints the index of the change that went unnoticed.
  for (size_t i = 0; i < changes.size(); ++i) {
    SCOPED_TRACE(i);
    Participant other = base;
    changes[i](other);
    EXPECT_FALSE(other == base);
  }

  // The server's ext map is not kept, so it cannot make two members differ.
  im_proto::Participant otherExt = serverMember(7);
  (*otherExt.mutable_ext())["x"] = "z";
  EXPECT_TRUE(Participant(otherExt) == base);

  // Starts from defaults, so a field that assignment failed to copy would keep its default and
  // differ from base.
  Participant assigned;
  assigned = serverMember(7);
  EXPECT_TRUE(assigned == base);
}

TEST(ParticipantsPageTest, KeepsServerOrderAndReplacesOnAssignment) {
  im_proto::ParticipantsPage server;
  // Ids 3, 1, 2 are neither ascending nor descending, so sorting in either direction would fail
  // the index checks.
  for (int64_t id : {3, 1, 2}) {
    *server.add_participants() = serverMember(id);
  }
  server.set_has_more(true);
  server.set_cursor(40);

  ParticipantsPage page(server);
  ASSERT_EQ(page.participants.size(), 3u);
  EXPECT_EQ(page.participants[0].userId, 3);
  EXPECT_EQ(page.participants[1].userId, 1);
  EXPECT_EQ(page.participants[2].userId, 2);
  EXPECT_TRUE(page.hasMore);
  EXPECT_EQ(page.cursor, 40);

  // Leaves has_more and cursor unset. Assignment must drop the three old members and reset true
  // and 40 to false and 0, not merge the pages.
  im_proto::ParticipantsPage smaller;
  *smaller.add_participants() = serverMember(5);
  page = smaller;
  ASSERT_EQ(page.participants.size(), 1u);
  EXPECT_EQ(page.participants[0].userId, 5);
  EXPECT_FALSE(page.hasMore);
  EXPECT_EQ(page.cursor, 0);
}

}  // namespace
}  // namespace wevra
