// The commands applied lately: what tells one from another, the bound (the oldest goes first), and what a store
// unit noted, which counts only once the unit is kept.
#include "sdk/message/applied_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace wevra {
namespace {

bool appliedOnAnotherThread(const AppliedCommands& commands, const CommandKey& key) {
  bool applied = false;
  std::thread([&] { applied = commands.applied(key); }).join();
  return applied;
}

TEST(AppliedCommandsTest, ACommandIsKnownByItsServerIdOrByItsInboxAndPushedIndex) {
  struct Case {
    const char* name;
    CommandKey first;
    CommandKey again;
    bool known;
  };
  const std::vector<Case> cases = {
      {"pushed, then in a page", {5, 0, 3}, {5, 0, 0}, true},
      {"in a page, then pushed", {5, 0, 0}, {5, 0, 3}, true},
      {"pushed twice without a server id", {0, 0, 3}, {0, 0, 3}, true},
      {"the same index of another inbox", {0, 0, 3}, {0, 1, 3}, false},
      {"pushed without a server id, then in a page", {0, 0, 3}, {0, 0, 0}, false},
      {"neither", {0, 0, 0}, {0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppliedCommands commands;
    EXPECT_TRUE(commands.admit(c.first));
    EXPECT_EQ(commands.applied(c.again), c.known);
    EXPECT_EQ(commands.admit(c.again), !c.known);
  }
}

TEST(AppliedCommandsTest, PastTheBoundTheOldestIsForgottenFirst) {
  AppliedCommands commands(3);
  for (int64_t id = 1; id <= 4; ++id) {
    ASSERT_TRUE(commands.admit({id, 0, id}));
  }
  EXPECT_EQ(commands.keptCount(), 3u);
  for (int64_t id = 2; id <= 4; ++id) {
    EXPECT_TRUE(commands.applied({id, 0, 0}));
  }
  // Both of what told the oldest apart are gone with it.
  EXPECT_FALSE(commands.applied({1, 0, 0}));
  EXPECT_FALSE(commands.applied({0, 0, 1}));
}

// A unit's commands count for the unit at once (the same command twice in it is caught) and for everyone once it
// is kept; a refused unit's are forgotten, so they apply when they come again.
TEST(AppliedCommandsTest, WhatAUnitNotedCountsOnceTheUnitIsKept) {
  const CommandKey key{7, 0, 9};
  for (bool kept : {true, false}) {
    SCOPED_TRACE(kept ? "kept" : "refused");
    AppliedCommands commands;
    {
      AppliedCommands::Unit unit(commands);
      EXPECT_TRUE(commands.admit(key));
      EXPECT_FALSE(commands.admit(key));
      EXPECT_FALSE(appliedOnAnotherThread(commands, key));
      const std::vector<CommandKey> noted = unit.end(kept);
      EXPECT_EQ(noted, kept ? std::vector<CommandKey>{key} : std::vector<CommandKey>{});
    }
    EXPECT_EQ(appliedOnAnotherThread(commands, key), kept);
    EXPECT_EQ(commands.admit(key), !kept);
  }
  // A unit that ends without a word counts as refused.
  AppliedCommands commands;
  {
    AppliedCommands::Unit unit(commands);
    ASSERT_TRUE(commands.admit(key));
  }
  EXPECT_FALSE(commands.applied(key));
}

// What is kept across a launch: the newest entries the cursors do not cover, at most the bound, read back as they
// were written.
TEST(AppliedCommandsTest, ThePersistedEntriesAreTheNewestTheCursorsDoNotCover) {
  AppliedCommands commands(16, 2);
  std::string text;
  const auto write = [&](const std::string& written) { text = written; };
  int64_t cursor = -1;
  const auto cursorOf = [&](int32_t) { return cursor; };
  commands.persist({{101, 0, 1}, {102, 0, 2}, {103, 0, 3}}, cursorOf, write);
  EXPECT_EQ(text, "0:2:102;0:3:103");
  cursor = 2;
  commands.prunePersisted(cursorOf, write);
  EXPECT_EQ(text, "0:3:103");
  // A push that named no index is covered by no cursor: only the bound lets it go.
  commands.persist({{104, 0, 0}}, cursorOf, write);
  EXPECT_EQ(text, "0:3:103;0:0:104");
  cursor = 3;
  commands.prunePersisted(cursorOf, write);
  EXPECT_EQ(text, "0:0:104");

  AppliedCommands next(16, 2);
  next.load(text, cursorOf);
  EXPECT_TRUE(next.applied({104, 0, 0}));
  EXPECT_FALSE(next.applied({103, 0, 0}));
  ASSERT_TRUE(AppliedCommands::parse(AppliedCommands::format({{-1, -5, 9}}), 2).has_value());
  EXPECT_EQ(*AppliedCommands::parse(AppliedCommands::format({{-1, -5, 9}}), 2), (std::vector<CommandKey>{{-1, -5, 9}}));
}

}  // namespace
}  // namespace wevra
