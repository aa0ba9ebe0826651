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

// Keys are {server id, inbox, pushed index}.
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
      {"the same server id at another index", {5, 0, 3}, {5, 0, 4}, true},
      // A server may name two commands with one index: their server ids tell them apart.
      {"two server ids at one index", {5, 0, 3}, {6, 0, 3}, false},
      {"two server ids, one pushed and one in a page", {5, 0, 3}, {6, 0, 0}, false},
      // Where one side has no server id, the inbox and index decide.
      {"pushed without a server id, then with one", {0, 0, 3}, {6, 0, 3}, true},
      {"pushed with a server id, then without", {6, 0, 3}, {0, 0, 3}, true},
      {"without a server id at another index", {0, 0, 3}, {6, 0, 4}, false},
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

// Two commands at one index are kept side by side: what tells either apart goes only with that one, when the
// bound lets it go or its unit is refused, so no index stays known for a command no longer kept.
TEST(AppliedCommandsTest, ACommandForgottenLeavesWhatTheOthersAtItsIndexNamed) {
  AppliedCommands commands(2);
  ASSERT_TRUE(commands.admit({5, 0, 3}));
  ASSERT_TRUE(commands.admit({6, 0, 3}));
  ASSERT_TRUE(commands.admit({7, 0, 4}));  // the bound lets 5 go
  EXPECT_EQ(commands.keptCount(), 2u);
  EXPECT_FALSE(commands.applied({5, 0, 0}));
  EXPECT_TRUE(commands.applied({6, 0, 0}));
  EXPECT_TRUE(commands.applied({0, 0, 3}));
  ASSERT_TRUE(commands.admit({8, 0, 5}));  // and then 6
  EXPECT_FALSE(commands.applied({6, 0, 0}));
  EXPECT_FALSE(commands.applied({0, 0, 3}));
  EXPECT_FALSE(commands.applied({5, 0, 3}));
  // One without a server id covers every server id at its index while it is kept, and not after.
  ASSERT_TRUE(commands.admit({0, 0, 6}));
  EXPECT_TRUE(commands.applied({9, 0, 6}));
  ASSERT_TRUE(commands.admit({10, 0, 7}));
  ASSERT_TRUE(commands.admit({11, 0, 8}));
  EXPECT_FALSE(commands.applied({9, 0, 6}));
  EXPECT_FALSE(commands.applied({0, 0, 6}));

  // Inside a unit the same rules hold; refused, the unit leaves nothing of what it noted.
  AppliedCommands units;
  ASSERT_TRUE(units.admit({5, 0, 3}));
  {
    AppliedCommands::Unit unit(units);
    EXPECT_TRUE(units.admit({6, 0, 3}));
    EXPECT_FALSE(units.admit({6, 0, 0}));
    EXPECT_TRUE(units.admit({0, 0, 4}));
    EXPECT_FALSE(units.admit({7, 0, 4}));
    EXPECT_TRUE(unit.end(false).empty());
  }
  EXPECT_EQ(units.keptCount(), 1u);
  EXPECT_TRUE(units.applied({0, 0, 3}));
  EXPECT_FALSE(units.applied({6, 0, 0}));
  EXPECT_FALSE(units.applied({0, 0, 4}));
  EXPECT_FALSE(units.applied({7, 0, 4}));
  EXPECT_TRUE(units.admit({6, 0, 3}));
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
