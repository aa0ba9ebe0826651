// The server's group list (26), the setting extension (55), join applications and the audit list (39 to 43)
// as a host sees them against the local IM server's program.
#include "tests/ffi/conversation_host.h"

namespace wevra::test::conv {
namespace {

using nlohmann::json;

constexpr int32_t kEventTotalUnread = 20;
constexpr uint32_t kTotalUnreadResp = 33;  // ImCallbackResp member of event 20

constexpr const char* kOneToOne = "0:1:101:5005";

constexpr int64_t kListCursorBase = int64_t{1} << 33;  // the server's first list cursor
constexpr int kGroups = 25;                            // more than one page of 20

json listSeed() {
  json conversations = json::array();
  for (int i = 0; i < kGroups; ++i) {
    char id[16];
    std::snprintf(id, sizeof(id), "g:l%02d", i);
    conversations.push_back(
        {{"id", id}, {"short_id", 9000 + i}, {"type", 2}, {"members", {kUser, 101}}, {"owner", 101}});
  }
  conversations.push_back({{"id", "g:mine"}, {"short_id", 8201}, {"type", 2}, {"members", {101}}, {"owner", kUser}});
  conversations.push_back({{"id", kOneToOne}, {"short_id", 8203}, {"type", 1}, {"members", {kUser, 101}}});
  return {{"conversations", conversations}, {"members", {{{"conversation_id", "g:mine"}, {"user_id", kUser}}}}};
}

// The unread total's entries (event 20): conversation id -> unread count.
std::map<std::string, int64_t> unreadEntries(const HostEvent& e) {
  std::map<std::string, int64_t> out;
  for (const std::string& entry : Fields::repeated(text(e.resp, kTotalUnreadResp), 2)) {
    const Fields fields = Fields::parse(entry);
    out[text(fields, 1)] = fields.signedVarint(3);
  }
  return out;
}

bool unreadListed(const HostEvent& e, const std::string& convId) { return unreadEntries(e).count(convId) != 0; }

class ConversationListTest : public ConversationHostTest {
 protected:
  void SetUp() override {
    ConversationHostTest::SetUp();
    startServer(listSeed());
    launch();
  }
  std::vector<std::string> loadedIds(int32_t reqId) {
    const Answer a = answerTo(reqId);
    EXPECT_TRUE(a.resp.has(field::kConversationLoadResp));
    std::vector<std::string> ids;
    for (const std::string& c : Fields::repeated(text(a.resp, field::kConversationLoadResp), 1)) {
      ids.push_back(text(Fields::parse(c), field::kConvId));
    }
    return ids;
  }
  // Waits until the server saw `count` requests of the command, then for the answer of a later call, so a
  // call that answers nothing has had its turn.
  void settle(int32_t cmd, size_t count) {
    ASSERT_TRUE(waitRequests(cmd, count));
    (void)storedId("g:l00");
  }
};

// ---- getUserAllConversationList (26) ----

TEST_F(ConversationListTest, AllConversationListPagesWithTheWholeCursorAndAnswersOnce) {
  const int32_t reqId = call(type::kAllList);
  const Answer a = answerTo(reqId);
  const auto sent = requestsOf(2006);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["body"]["get_conversation_list_body"].value("cursor", int64_t{-1}), 0);
  // The second page starts where the first ended, beyond 32 bits.
  EXPECT_EQ(sent[1]["body"]["get_conversation_list_body"].value("cursor", int64_t{-1}), kListCursorBase + 20);
  EXPECT_EQ(sent[0]["body"]["get_conversation_list_body"].value("limit", int64_t{0}), 20);
  EXPECT_EQ(sent[0]["body"]["get_conversation_list_body"].value("con_type", 0), 2);  // GROUP_CHAT
  const auto listed = Fields::repeated(text(a.resp, field::kConversationListResp), 1);
  ASSERT_EQ(listed.size(), static_cast<size_t>(kGroups + 1));
  // Server order: the groups by id, "g:l00" first, "g:mine" last; the one-to-one chat is not listed.
  EXPECT_EQ(text(Fields::parse(listed.front()), field::kConvId), "g:l00");
  EXPECT_EQ(text(Fields::parse(listed.back()), field::kConvId), "g:mine");
  EXPECT_EQ(answersTo(reqId).size(), 1u);
}

TEST_F(ConversationListTest, AllConversationListAnswersNothingWhenAPageFails) {
  control_.clearObserved();
  ASSERT_TRUE(control_.override({{"cmd", 2006}, {"status_code", 6}, {"error_desc", "busy"}, {"times", 1}}));
  const int32_t reqId = call(type::kAllList);
  settle(2006, 1);
  EXPECT_EQ(requestsOf(2006).size(), 1u);
  EXPECT_TRUE(answersTo(reqId).empty());
}

// The server may page the list with cursors that fall (join times walked newest first), or hand out pages
// that its filter left empty while it claims more: the list goes on through them. It ends where the server
// says the list ends, before it would send a cursor again (a server that stands still or cycles, which would
// only hand out the same pages again), or at its page cap, and answers once with every group those pages
// brought.
TEST_F(ConversationListTest, AllConversationListGoesOnUntilTheServerEndsItRepeatsACursorOrThePageCap) {
  constexpr int64_t kAfterEmptyPage = int64_t{1} << 52;  // the server's cursor of the page after an empty one
  constexpr size_t kMaxPages = 1000;                     // the list's page cap
  const int64_t b = kListCursorBase;
  std::vector<int64_t> endless = {0, b + 20};
  for (int64_t cursor = b + kGroups + 1; endless.size() < kMaxPages; ++cursor) endless.push_back(cursor);
  struct Case {
    const char* name;
    json paging;    // the server's paging style; null: the answer override below
    json override;  // null: none
    std::vector<int64_t> expectedCursors;
    size_t expectedGroups;  // the first ones in server order
  };
  const size_t all = kGroups + 1;
  const std::vector<Case> cases = {
      {"an empty page that claims more comes before every page",
       {{"style", "empty_more"}},
       nullptr,
       {0, kAfterEmptyPage, b + 20, (b + 20) | kAfterEmptyPage},
       all},
      {"cursors that fall", {{"style", "falling"}, {"page_size", 10}}, nullptr, {0, b + 16, b + 6}, all},
      {"the second page names its own cursor again",
       {{"style", "repeat"}, {"nth", 2}, {"page_size", 10}},
       nullptr,
       {0, b + 10},
       20},
      // The first page's list stays in the answer; the cursor it names is the one just sent.
      {"the first page names its own cursor again",
       nullptr,
       {{"cmd", 2006},
        {"body", {{"get_conversation_list_body", {{"has_more", true}, {"next_cursor", 0}}}}},
        {"times", 1}},
       {0},
       20},
      {"the third page names the first cursor",
       {{"style", "cycle"}, {"nth", 3}, {"page_size", 10}},
       nullptr,
       {0, b + 10, b + 20},
       all},
      {"pages that never end", {{"style", "endless"}}, nullptr, endless, all},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control_.clearObserved();
    control_.clearOverrides();
    json paging = c.paging.is_null() ? json{{"style", "normal"}} : c.paging;
    paging["cmd"] = 2006;
    ASSERT_TRUE(control_.post("paging", paging).value("ok", false));
    if (!c.override.is_null()) {
      ASSERT_TRUE(control_.override(c.override));
    }
    const int32_t reqId = call(type::kAllList);
    ASSERT_TRUE(ConvInbox::waitUntil(
        [&](const std::vector<Notification>& received) { return !answersTo(reqId, received).empty(); },
        std::chrono::seconds(60)));
    std::vector<int64_t> cursors;
    for (const json& sent : requestsOf(2006)) {
      cursors.push_back(sent["body"]["get_conversation_list_body"].value("cursor", int64_t{-1}));
    }
    EXPECT_EQ(cursors, c.expectedCursors);
    const Answer a = answerTo(reqId);
    const auto listed = Fields::repeated(text(a.resp, field::kConversationListResp), 1);
    ASSERT_EQ(listed.size(), c.expectedGroups);
    for (int i = 0; i < static_cast<int>(listed.size()); ++i) {
      char id[16];
      std::snprintf(id, sizeof(id), "g:l%02d", i);
      EXPECT_EQ(text(Fields::parse(listed[static_cast<size_t>(i)]), field::kConvId), i < kGroups ? id : "g:mine");
    }
    EXPECT_EQ(answersTo(reqId).size(), 1u);
  }
}

// ---- upsertConversationSettingExtInfo (55) ----

TEST_F(ConversationListTest, SettingExtensionStoresTheServersSettingsAndAnnouncesThem) {
  ASSERT_EQ(fetch("g:l01"), "g:l01");
  struct Case {
    const char* name;
    const char* convId;
    std::map<std::string, std::string> ext;
    json override;
    bool sent;
    bool announced;
    bool folds = false;  // the conversation has an unread message first and leaves the unread total
  };
  const std::vector<Case> cases = {
      {"an empty ext sends nothing", "g:l01", {}, nullptr, false, false},
      // Start-up stores every conversation the server lists for the user, so this one is known to neither.
      {"a conversation that is not stored sends nothing", "g:nowhere", {{"k", "v"}}, nullptr, false, false},
      {"a refused write changes nothing",
       "g:l01",
       {{"k", "refused"}},
       {{"cmd", 922}, {"status_code", 6}, {"error_desc", "busy"}, {"times", 1}},
       true,
       false},
      {"an answer without settings changes nothing",
       "g:l01",
       {{"k", "bare"}},
       {{"cmd", 922}, {"no_body", true}, {"times", 1}},
       true,
       false},
      {"the settings the server answers are stored", "g:l01", {{"a:s_k", "v1"}, {"b", "2"}}, nullptr, true, true},
      // A one-to-one chat: groups reach the unread total only in the kinds the options show.
      {"a fold the server answers is stored and leaves the unread total",
       kOneToOne,
       {{"a:s_is_folded", "1"}},
       nullptr,
       true,
       true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.folds) {
      const json stored = control_.message({{"conversation_id", c.convId}, {"sender", 101}, {"content", R"({"t":1})"}});
      ASSERT_TRUE(stored.contains("message")) << stored.dump();
      ASSERT_TRUE(ConvInbox::waitUntil([&](const std::vector<Notification>& got) {
        const auto totals = events(kEventTotalUnread, got);
        return !totals.empty() && unreadEntries(totals.back())[c.convId] == 1;
      })) << "the message never reached the unread total";
      EXPECT_TRUE(loadedIds(call(type::kQueryFold)).empty());
    }
    control_.clearObserved();
    ConvInbox::clear();
    if (!c.override.is_null()) {
      ASSERT_TRUE(control_.override(c.override));
    }
    Wire req;
    req.bytes(1, c.convId);
    for (const auto& [key, value] : c.ext) req.record(2, Wire().bytes(1, key).bytes(2, value));
    const int32_t reqId = call(type::kSettingExt, field::kSettingExtReq, req);
    if (c.announced) {
      // The server keeps the pairs of earlier writes beside the new ones. Other changes of the conversation
      // (the message of the fold row) may be announced around it, so the announcement is the one that
      // carries the new pairs.
      auto carriesExt = [&](const HostEvent& e) {
        const Fields conversation = Fields::parse(text(e.resp.record(field::kConversationResp), 1));
        if (text(conversation, field::kConvId) != c.convId) return false;
        const auto stored = mapOf(text(conversation, field::kConvSettingInfo), field::kSettingExt);
        for (const auto& [key, value] : c.ext) {
          auto it = stored.find(key);
          if (it == stored.end() || it->second != value) return false;
        }
        return true;
      };
      EXPECT_TRUE(ConvInbox::waitUntil([&](const std::vector<Notification>& got) {
        for (const HostEvent& e : events(type::kEventUpdateConversation, got)) {
          if (carriesExt(e)) return true;
        }
        return false;
      }));
    } else if (c.sent) {
      settle(922, 1);
      // The answer is handled on another task: a later fetch that sees the old settings shows nothing was
      // stored, and nothing is announced.
      EXPECT_TRUE(events(type::kEventUpdateConversation).empty());
    } else {
      (void)storedId("g:l01");
    }
    const auto sent = requestsOf(922);
    ASSERT_EQ(sent.size(), c.sent ? 1u : 0u);
    if (c.sent) {
      using Pairs = std::map<std::string, std::string>;
      EXPECT_EQ(sent[0]["body"]["upsert_conversation_setting_ext_info_body"]["ext"].get<Pairs>(), c.ext);
      EXPECT_EQ(sent[0]["body"]["upsert_conversation_setting_ext_info_body"].value("conversation_short_id", int64_t{0}),
                std::string(c.convId) == kOneToOne ? 8203 : 9001);
    }
    if (c.folds) {
      // The fold is stored, and the total is told under the same write: it drops the conversation's count.
      EXPECT_EQ(loadedIds(call(type::kQueryFold)), std::vector<std::string>{c.convId});
      EXPECT_TRUE(ConvInbox::waitUntil([&](const std::vector<Notification>& got) {
        const auto totals = events(kEventTotalUnread, got);
        return !totals.empty() && !unreadListed(totals.back(), c.convId);
      })) << "the unread total still counts the folded conversation";
      const auto totals = events(kEventTotalUnread);
      ASSERT_FALSE(totals.empty());
      EXPECT_EQ(totals.back().resp.record(kTotalUnreadResp).signedVarint(1), 0);
    }
    // Never answered.
    EXPECT_TRUE(answersTo(reqId).empty());
  }
}

// ---- sendApplyJoinGroup (39), ackApplyJoinGroup (40), getAuditList (41), getAuditUnread (42),
// clearAuditUnread (43) ----

TEST_F(ConversationListTest, ApplyAndAuditCallsAnswerACopyOfTheServersBodyOrNothing) {
  // Two applications to the user's own group.
  const json first = control_.post("conversation/apply", {{"user_id", 101}, {"conv_short_id", 8201}});
  ASSERT_TRUE(first.value("ok", false)) << first.dump();
  control_.post("conversation/apply", {{"user_id", 102}, {"conv_short_id", 8201}});
  const int64_t applyId = first["apply_id"].get<int64_t>();

  struct Case {
    const char* name;
    int32_t callType;
    uint32_t dataField;
    Wire record;
    json override;
    int32_t cmd;
    uint32_t answerField;  // 0: no answer
    json body;             // the request's body as the server saw it; null: no request
  };
  const json agreeBody = {{"ack_conversation_apply_body", {{"apply_id", applyId}, {"apply_status", 2}}}};
  const std::vector<Case> cases = {
      {"unread count",
       type::kAuditUnread,
       0,
       Wire(),
       nullptr,
       2028,
       field::kAuditUnreadResp,
       {{"get_conversation_audit_unread_body", json::object()}}},
      {"audit list",
       type::kAuditList,
       field::kAuditListReq,
       Wire().varint(1, 0).varint(2, 10),
       nullptr,
       2027,
       field::kAuditListResp,
       {{"get_conversation_audit_list_body", {{"cursor", 0}, {"limit", 10}}}}},
      {"agree", type::kAckApply, field::kAckApplyReq, Wire().varint(1, static_cast<uint64_t>(applyId)).varint(2, 2),
       nullptr, 2025, field::kAckApplyResp, agreeBody},
      // The server's schema knows no status 9: nothing is sent and nothing answered.
      {"an unknown apply status", type::kAckApply, field::kAckApplyReq,
       Wire().varint(1, static_cast<uint64_t>(applyId)).varint(2, 9), nullptr, 2025, 0, nullptr},
      {"apply to join",
       type::kSendApply,
       field::kSendApplyReq,
       Wire().varint(1, 9003).varint(2, 2),
       nullptr,
       2024,
       field::kSendApplyResp,
       {{"send_conversation_apply_body", {{"conv_short_id", 9003}, {"conversation_type", 2}}}}},
      {"a refused application",
       type::kSendApply,
       field::kSendApplyReq,
       Wire().varint(1, 9004).varint(2, 2),
       {{"cmd", 2024}, {"status_code", 13}, {"error_desc", "no"}, {"times", 1}},
       2024,
       0,
       {{"send_conversation_apply_body", {{"conv_short_id", 9004}, {"conversation_type", 2}}}}},
      {"an answer without the audit body",
       type::kAuditUnread,
       0,
       Wire(),
       {{"cmd", 2028}, {"no_body", true}, {"times", 1}},
       2028,
       0,
       {{"get_conversation_audit_unread_body", json::object()}}},
      {"clear answers nothing",
       type::kClearAuditUnread,
       0,
       Wire(),
       nullptr,
       2029,
       0,
       {{"clear_conversation_audit_unread_body", json::object()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    control_.clearObserved();
    if (!c.override.is_null()) {
      ASSERT_TRUE(control_.override(c.override));
    }
    const int32_t reqId = call(c.callType, c.dataField, c.record);
    if (c.answerField != 0) {
      const Answer a = answerTo(reqId);
      EXPECT_TRUE(a.resp.has(c.answerField));
      const Fields body = a.resp.record(c.answerField);
      if (c.answerField == field::kAuditUnreadResp) {
        EXPECT_EQ(body.signedVarint(1), 2);  // unread_count
      }
      if (c.answerField == field::kAuditListResp) {
        EXPECT_EQ(Fields::repeated(text(a.resp, c.answerField), 1).size(), 2u);
      }
      if (c.answerField == field::kAckApplyResp) {
        EXPECT_EQ(body.record(1).signedVarint(4), 2);  // AGREE
      }
    } else if (!c.body.is_null()) {
      settle(c.cmd, 1);
      EXPECT_TRUE(answersTo(reqId).empty());
    } else {
      // Nothing goes out: the answer of a later call shows this one had its turn.
      (void)storedId("g:l00");
      EXPECT_TRUE(answersTo(reqId).empty());
    }
    const auto sent = requestsOf(c.cmd);
    ASSERT_EQ(sent.size(), c.body.is_null() ? 0u : 1u) << [&] {
      std::string seen;
      for (const auto& r : control_.observedOf(c.cmd)) seen += r.value("transport", "") + " ";
      return seen;
    }();
    if (c.body.is_null()) continue;
    // Only what the call names goes out, in the inbox of join applications.
    EXPECT_EQ(sent[0]["body"], c.body);
    EXPECT_EQ(sent[0].value("inbox_type", -1), 1);
  }
}

}  // namespace
}  // namespace wevra::test::conv
