/*
 * Checks how a server record updates a local ConversationCoreInfo, through merge() and through the
 * constructor that takes the record. The merge tests start from localCore(), which stands at
 * version 5, and the gated one applies serverCore(), whose values differ in the fields that
 * merge() takes over. serverCore() sets no version, so a test adds one where its case needs it.
 * expectServerFieldsTaken() holds the outcome of an applied merge.
 */
#include "sdk/model/conversation_core_info.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "im_api.pb.h"

namespace wevra {
namespace {

ConversationCoreInfo localCore() {
  ConversationCoreInfo core;
  core.version = 5;
  core.name = "old name";
  core.desc = "old desc";
  core.icon = "old icon";
  core.notice = "old notice";
  core.owner = 1;
  core.secOwner = "s1";
  core.mode = 1;
  core.inboxType = 3;
  core.ext = {{"keep", "no"}};
  core.creatorUid = 77;
  core.blockStatus = 2;
  core.blockNormalOnly = true;
  return core;
}

im_proto::ConversationCoreInfo serverCore() {
  im_proto::ConversationCoreInfo server;
  server.set_name("new name");
  server.set_desc("new desc");
  server.set_icon("new icon");
  server.set_notice("new notice");
  server.set_owner(2);
  server.set_sec_owner("s2");
  server.set_mode(0);
  server.set_inbox_type(4);
  (*server.mutable_ext())["stranger"] = "9";
  server.set_creator_uid(123);
  server.set_block_status(im_proto::BLOCK);
  server.set_block_normal_only(true);
  return server;
}

// Works only for a record that began as localCore(), since 77 and 2 below are that function's
// values.
void expectServerFieldsTaken(const ConversationCoreInfo& core) {
  EXPECT_EQ(core.name, "new name");
  EXPECT_EQ(core.desc, "new desc");
  EXPECT_EQ(core.icon, "new icon");
  EXPECT_EQ(core.notice, "new notice");
  EXPECT_EQ(core.owner, 2);
  EXPECT_EQ(core.secOwner, "s2");
  EXPECT_EQ(core.mode, 0);
  EXPECT_EQ(core.inboxType, 4);
  // The map is replaced, not merged key by key: the local "keep" entry has to be gone.
  EXPECT_EQ(core.ext, (std::map<std::string, std::string>{{"stranger", "9"}}));
  // Never taken from the server.
  EXPECT_EQ(core.creatorUid, 77);
  EXPECT_EQ(core.blockStatus, 2);
  EXPECT_TRUE(core.blockNormalOnly);
}

TEST(ConversationCoreInfoTest, MergeIsGatedByInfoVersion) {
  struct Case {
    const char* name;
    bool hasVersion;
    int64_t serverVersion;
    bool applied;
    int64_t versionAfter;
  };
  // With the local version at 5, 4 is refused while a tie at 5 still applies.
  const Case cases[] = {
      {"older version changes nothing", true, 4, false, 5},
      {"equal version is applied", true, 5, true, 5},
      {"newer version is applied", true, 6, true, 6},
      {"no version keeps local version and applies", false, 0, true, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConversationCoreInfo core = localCore();
    im_proto::ConversationCoreInfo server = serverCore();
    // Left unset rather than set to 0: as a version, 0 would be below the local 5, yet this case
    // expects the merge to apply.
    if (c.hasVersion) {
      server.set_info_version(c.serverVersion);
    }
    core.merge(server);
    EXPECT_EQ(core.version, c.versionAfter);
    if (c.applied) {
      expectServerFieldsTaken(core);
    } else {
      EXPECT_EQ(core.name, "old name");
      EXPECT_EQ(core.ext, (std::map<std::string, std::string>{{"keep", "no"}}));
      EXPECT_EQ(core.inboxType, 3);
    }
  }
}

TEST(ConversationCoreInfoTest, MergeFromSparseRecordClearsFields) {
  ConversationCoreInfo core = localCore();
  // An empty record carries no version, so it passes the gate, and its unset fields overwrite the
  // local ones with "" and 0.
  core.merge(im_proto::ConversationCoreInfo());
  EXPECT_EQ(core.version, 5);
  EXPECT_EQ(core.name, "");
  EXPECT_EQ(core.secOwner, "");
  EXPECT_EQ(core.owner, 0);
  EXPECT_EQ(core.mode, 0);
  EXPECT_TRUE(core.ext.empty());
  EXPECT_EQ(core.creatorUid, 77);
}

TEST(ConversationCoreInfoTest, ConstructorIgnoresCreatorAndBlockFields) {
  im_proto::ConversationCoreInfo server = serverCore();
  server.set_info_version(8);
  const ConversationCoreInfo core(server);
  EXPECT_EQ(core.version, 8);
  EXPECT_EQ(core.name, "new name");
  EXPECT_EQ(core.ext.at("stranger"), "9");
  // The server sent 123 here; the constructor leaves the field at its default.
  EXPECT_EQ(core.creatorUid, 0);
  EXPECT_EQ(core.blockStatus, 0);
  EXPECT_FALSE(core.blockNormalOnly);
}

}  // namespace
}  // namespace wevra
