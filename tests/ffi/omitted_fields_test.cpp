// What a server may leave out, through the library's three entry points against the local IM server program: the
// command part of the answers to a launch's pulls, those answers altogether (both pulls fail), the command index of
// a pushed command, or its server id while a pull of its inbox is on its way. Whatever is left out, a pushed
// command takes effect once and no command cursor passes one the stores refused: after a relaunch the stores and
// the host's events are as after one application, and the pushes after the launch moved the command cursor, which
// the relaunch's pull sends.
//
// Two scenarios under each omission: a clear of a conversation's history up to a message below its last one,
// among 300 other pushed commands (applied a second time, the clear would take the conversation out of the list
// while its newer message stays); and a delete the message store refuses, then a later delete pushed whole, then
// the refusal ended.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/ffi/command_host.h"
#include "tests/ffi/sync_host.h"

namespace wevra::test::sync {
namespace {

constexpr uint32_t kOptionDeviceId = 6;
constexpr int32_t kCmdPullUserMessages = 2048;
constexpr int32_t kTypeCommand = 50001;
constexpr int32_t kEventUpsertMessage = 5;
constexpr int32_t kEventNewMessage = 7;
constexpr int32_t kEventDeleteConversation = 9;
constexpr int32_t kEventMinIndex = 17;
constexpr int32_t kCallConvAndLastMsg = 38;
constexpr uint32_t kDataConvAndLastMsgReq = 37;
// ImCallbackResp members: the conversation and its last message (34), the first page (42), a deleted conversation
// (5), a new lower bound (30), a batch of deleted conversations (53).
constexpr uint32_t kRespConvAndLastMessage = 34;
constexpr uint32_t kRespFirstLoad = 42;
constexpr uint32_t kRespDeleteConversation = 5;
constexpr uint32_t kRespMinIndex = 30;
constexpr uint32_t kConversationId = 1;
constexpr uint32_t kConversationLastMessage = 23;
// Cheap commands (type 5 changes nothing) of another conversation: what a busy account pushes meanwhile.
constexpr int kOtherCommands = 300;
// A pull runs its pages to the end, and a command pushed while one is on its way asks for one more at most; one
// pull per push would be hundreds.
constexpr size_t kPullsAfterThePushesAtMost = kOtherCommands / 10;

const char* const kNoCmdIndex = "body.has_new_message_notify.cmd_message_index";
const char* const kNoServerId = "body.has_new_message_notify.message.server_message_id";

enum class Omitted { kNothing, kCommandPart, kBothLaunchPulls, kCmdIndex, kServerIdWhileAPullIsHeld };
enum class Scenario { kClearAmongCommands, kRefusedDeleteThenAWholeOne };

const char* nameOf(Omitted omitted) {
  static const char* const names[] = {"KeepingEverything", "WithoutTheLaunchPullsCommandPart",
                                      "WithBothLaunchPullsFailing", "WithoutTheCommandIndex",
                                      "WithoutTheServerIdWhileAPullIsHeld"};
  return names[static_cast<int>(omitted)];
}
const char* nameOf(Scenario scenario) {
  static const char* const names[] = {"AClearAmongCommands", "ARefusedDeleteThenAWholeOne"};
  return names[static_cast<int>(scenario)];
}
void PrintTo(Omitted omitted, std::ostream* out) { *out << nameOf(omitted); }
void PrintTo(Scenario scenario, std::ostream* out) { *out << nameOf(scenario); }
std::string rowName(const ::testing::TestParamInfo<std::tuple<Omitted, Scenario>>& info) {
  return std::string(nameOf(std::get<1>(info.param))) + nameOf(std::get<0>(info.param));
}

// How many deletions of the conversation were announced, one by one or in a batch.
size_t conversationDeletions(const std::vector<HostEvent>& events, const std::string& convId) {
  size_t count = 0;
  for (const HostEvent& e : events) {
    if (e.type == kEventDeleteConversation) {
      count += text(Fields::parse(e.resp).record(kRespDeleteConversation), kConversationId) == convId ? 1 : 0;
    } else if (e.type == kEventBatchDelete) {
      for (const std::string& id : Fields::repeated(text(Fields::parse(e.resp), kRespBatchDelete), 1)) {
        count += id == convId ? 1 : 0;
      }
    }
  }
  return count;
}

// The lower bounds announced for the conversation, in order.
std::vector<int64_t> minIndexesOf(const std::vector<HostEvent>& events, const std::string& convId) {
  std::vector<int64_t> bounds;
  for (const HostEvent& e : events) {
    if (e.type != kEventMinIndex) continue;
    const Fields bound = Fields::parse(e.resp).record(kRespMinIndex);
    if (text(bound, 1) == convId) bounds.push_back(bound.signedVarint(2));
  }
  return bounds;
}

class OmittedFieldsTest : public SyncHost<96>, public ::testing::WithParamInterface<std::tuple<Omitted, Scenario>> {
 protected:
  void SetUp() override {
    SyncHost<96>::SetUp();
    option_.bytes(kOptionDeviceId, "device-1");
    seedConversations(2, 3);
    std::tie(omitted_, scenario_) = GetParam();
  }
  void TearDown() override {
    // A pull held at the server goes out before the instance is stopped, whatever failed.
    control_.release(kCmdPullUserMessages);
    SyncHost<96>::TearDown();
  }

  std::string clientId(int conv, int message) const { return convId(conv) + "-m" + std::to_string(message); }
  // The server's copy of a seeded message.
  nlohmann::json serverCopy(int conv, int message) {
    for (const nlohmann::json& stored : control_.messages(convId(conv))) {
      if (stored["ext"].value("s:client_message_id", std::string()) == clientId(conv, message)) return stored;
    }
    ADD_FAILURE() << "no server copy of " << clientId(conv, message);
    return nlohmann::json::object();
  }
  // A command of the user's own (made on another device), stored in the user's command stream and pushed to the
  // user's long connections without the fields `omit` names.
  nlohmann::json command(const std::string& id, int conv, nlohmann::json content, std::vector<std::string> omit) const {
    content["conversation_id"] = convId(conv);
    content["conversation_type"] = 1;
    content["inbox_type"] = 0;
    return {{"conversation_id", convId(conv)}, {"sender", kUser},           {"message_type", kTypeCommand},
            {"client_message_id", id},         {"content", content.dump()}, {"to", {kUser}},
            {"omit", std::move(omit)}};
  }
  nlohmann::json deleteOf(const std::string& id, int conv, int message, std::vector<std::string> omit) {
    return command(id, conv, {{"command_type", 2}, {"message_id", serverCopy(conv, message)["server_message_id"]}},
                   std::move(omit));
  }
  // An ordinary message of the peer pushed after others: once the host heard of it, the pushes before it were
  // handled.
  nlohmann::json probe(const std::string& id) const {
    return {{"conversation_id", convId(1)},
            {"sender", 6006},
            {"client_message_id", id},
            {"content", "{\"text\":\"probe\"}"},
            {"to", {kUser}}};
  }
  void pushAll(const nlohmann::json& messages) {
    const nlohmann::json stored = control_.post("messages", {{"messages", messages}});
    ASSERT_EQ(control_.last_status(), 200) << stored.dump();
  }

  // The user's mixed pulls of an inbox seen so far, in order: the command cursor each sent (0 when none).
  std::vector<int64_t> pulledCmdIndexes(int32_t inbox = 0) {
    std::vector<int64_t> sent;
    for (const auto& request : requestsOf(kCmdPullUserMessages)) {
      if (request["body"].value("device_id", std::string()) != "device-1") continue;
      if (request["body"].value("inbox_type", 0) != inbox) continue;
      const nlohmann::json& body = request["body"]["body"]["get_user_message"];
      // The looping pull's stranger probe is no run of the mixed chain.
      if (body.value("source", std::string()) != "3" && body.value("source", std::string()) != "4") continue;
      sent.push_back(body.value("cmd_index", int64_t{0}));
    }
    return sent;
  }
  // Asks for a pull of inbox 1 (a push that wants one) and waits until it went out. The mixed chain runs one pull
  // at a time, whatever its inbox: every pull of inbox 0 begun before has ended by then, and while the server holds
  // its answer, the pulls of inbox 0 asked for meanwhile wait behind it. Nothing of inbox 0 changes.
  void pullTheOtherInbox(bool held) {
    if (held) {
      ASSERT_TRUE(control_.override(
          {{"cmd", kCmdPullUserMessages}, {"device_id", "device-1"}, {"inbox_type", 1}, {"hold", true}, {"times", 1}}));
    }
    const size_t before = pulledCmdIndexes(1).size();
    control_.push({{"user_id", kUser}, {"inbox_type", 1}, {"notify", {{"need_pull", true}}}});
    ASSERT_EQ(control_.last_status(), 200);
    ASSERT_TRUE(control_.waitForObserved([&](const nlohmann::json&) { return pulledCmdIndexes(1).size() > before; }));
  }

  // Starts the instance with the omission of its launch in place (offline, so that its launch pulls are the
  // start-up's and then the connect's) and brings it online. With a held pull, returns while it is held.
  void launchLeavingOut() {
    nlohmann::json launchPulls = {
        {"cmd", kCmdPullUserMessages}, {"device_id", "device-1"}, {"inbox_type", 0}, {"times", 2}};
    switch (omitted_) {
      case Omitted::kCommandPart:
        launchPulls["omit"] = {"body.get_user_message.cmd_messages"};
        ASSERT_TRUE(control_.override(launchPulls));
        break;
      case Omitted::kBothLaunchPulls:
        launchPulls["status_code"] = 500;
        ASSERT_TRUE(control_.override(launchPulls));
        break;
      case Omitted::kServerIdWhileAPullIsHeld:
        // The start-up's pull waits unhandled: its page will hold what is pushed meanwhile.
        launchPulls["hold_request"] = true;
        launchPulls["times"] = 1;
        ASSERT_TRUE(control_.override(launchPulls));
        break;
      case Omitted::kNothing:
      case Omitted::kCmdIndex:
        break;
    }
    control_.clearObserved();
    control_.post("long_connection", {{"accept", false}});
    launch();
    if (omitted_ == Omitted::kServerIdWhileAPullIsHeld) {
      ASSERT_TRUE(control_.waitForObserved([&](const nlohmann::json&) { return pulledCmdIndexes().size() == 1; }));
      control_.post("long_connection", {{"accept", true}});
      ASSERT_TRUE(control_.waitForConnections(kUser, 1));
      return;
    }
    ASSERT_TRUE(waitForDataInit());
    control_.post("long_connection", {{"accept", true}});
    ASSERT_TRUE(control_.waitForConnections(kUser, 1));
    ASSERT_TRUE(control_.waitForObserved([&](const nlohmann::json&) { return pulledCmdIndexes().size() == 2; }));
  }
  // Pushes `messages` and a probe behind them, and waits until the host heard of the probe.
  void pushAndProbe(nlohmann::json messages, const std::string& probeId) {
    messages.push_back(probe(probeId));
    ASSERT_NO_FATAL_FAILURE(pushAll(messages));
    ASSERT_TRUE(Events::waitUntil([&](const std::vector<Notification>& got) {
      const std::vector<HostEvent> seen = hostEvents(got);
      return messageEvents(seen, kEventNewMessage, probeId) + messageEvents(seen, kEventUpsertMessage, probeId) > 0;
    }));
  }
  // A start-up's pull held at the server goes out, and the launch is waited for.
  void releaseTheLaunchPull() {
    if (omitted_ != Omitted::kServerIdWhileAPullIsHeld) return;
    EXPECT_EQ(control_.release(kCmdPullUserMessages, kUser), 1u);
    ASSERT_TRUE(waitForDataInit());
  }
  // The events so far of the instance, kept across its stop.
  void stopKeepingEvents() {
    for (HostEvent& e : events()) seen_.push_back(std::move(e));
    stop();
  }
  // The instance starts again offline, once the launch before let go of its stores, with nothing left out: only
  // its start-up's pull goes out, and it is done when the data-init event comes.
  void relaunch() {
    control_.clearOverrides();
    control_.clearObserved();
    control_.post("long_connection", {{"accept", false}});
    launch();
    ASSERT_TRUE(waitForDataInit());
  }
  // The stored conversation and its last message, as the host asks for them (call 38): ids, empty when none.
  std::pair<std::string, std::string> conversationAndLastMessage(int32_t reqId, const std::string& conv) {
    Wire data;
    data.record(kDataConvAndLastMsgReq, Wire().bytes(1, conv));
    Library::get().call(imCall(kCallConvAndLastMsg, handle_, reqId, &data));
    std::optional<Fields> answer;
    EXPECT_TRUE(Events::waitUntil(
        [&](const std::vector<Notification>& got) { return (answer = answerOf(got, reqId)).has_value(); }));
    if (!answer) return {"<no answer>", ""};
    const std::string pair = text(*answer, kRespConvAndLastMessage);
    const std::vector<std::string> messages = Fields::repeated(pair, 2);
    return {text(Fields::parse(pair).record(1), kConversationId),
            messages.empty() ? std::string() : text(Fields::parse(messages.front()), kMessageClientIdField)};
  }
  // The client id of the last message of a conversation on the first page the launch announced; "<not listed>"
  // when the page did not name it.
  std::string lastOnFirstPage(const std::string& conv) {
    for (const HostEvent& e : events()) {
      if (e.type != kEventFirstLoad) continue;
      for (const std::string& listed : Fields::repeated(text(Fields::parse(e.resp), kRespFirstLoad), 1)) {
        const Fields record = Fields::parse(listed);
        if (text(record, kConversationId) == conv) {
          return text(record.record(kConversationLastMessage), kMessageClientIdField);
        }
      }
    }
    return "<not listed>";
  }
  // What the stores keep of conversation 0, once the instance let go of them: whether its row is listed, and the
  // client ids of its messages.
  std::pair<int64_t, std::vector<std::string>> storedConversation() {
    stop();
    const std::filesystem::path user = std::filesystem::path(dir_) / std::to_string(kUser);
    const int64_t listed =
        UserStore(user / "nolva_im_conv_db", std::to_string(kUser))
            .number("SELECT COUNT(*) FROM CONV_LIST WHERE deleted = 0 AND conversation_id = '" + convId(0) + "'");
    return {listed, keptMessages(dir_, kUser, convId(0))};
  }

  void clearAmongCommands();
  void refusedDeleteThenAWholeOne();

  Omitted omitted_ = Omitted::kNothing;
  Scenario scenario_ = Scenario::kClearAmongCommands;
  std::vector<HostEvent> seen_;  // the events of the launches stopped so far
};

// The clear comes first, so that 300 commands later it is the oldest of those a launch applied: kept in no
// cursor, it would be the first a bounded memory of them forgets.
void OmittedFieldsTest::clearAmongCommands() {
  const int64_t clearedUpTo = serverCopy(0, 1)["index_in_conversation"].get<int64_t>();
  // Without a command index, none of the pushes names one: a later one with an index would cover the clear.
  const std::vector<std::string> everyOmit =
      omitted_ == Omitted::kCmdIndex ? std::vector<std::string>{kNoCmdIndex} : std::vector<std::string>{};
  std::vector<std::string> clearOmit = everyOmit;
  if (omitted_ == Omitted::kServerIdWhileAPullIsHeld) clearOmit = {kNoServerId};

  ASSERT_NO_FATAL_FAILURE(launchLeavingOut());
  ASSERT_NO_FATAL_FAILURE(
      pushAndProbe(nlohmann::json::array(
                       {command("clear", 0, {{"command_type", 620}, {"last_message_index", clearedUpTo}}, clearOmit)}),
                   "probe"));
  ASSERT_NO_FATAL_FAILURE(releaseTheLaunchPull());
  // The last push is handled while no pull of its inbox is on its way, so that it moves the cursor.
  ASSERT_NO_FATAL_FAILURE(pullTheOtherInbox(false));
  const size_t pullsBefore = pulledCmdIndexes().size();
  nlohmann::json others = nlohmann::json::array();
  for (int i = 0; i < kOtherCommands; ++i) {
    others.push_back(command("other-" + std::to_string(i), 1, {{"command_type", 5}}, everyOmit));
  }
  // Last, a delete the host hears of: once it came, every command before it was applied.
  others.push_back(deleteOf("last", 1, 0, everyOmit));
  const int64_t lastCmdIndex = 1 + kOtherCommands + 1;
  ASSERT_NO_FATAL_FAILURE(pushAll(others));
  ASSERT_TRUE(Events::waitUntil([&](const std::vector<Notification>& got) {
    return messageEvents(hostEvents(got), kEventDeleteMessage, clientId(1, 0)) > 0;
  }));
  stopKeepingEvents();
  const size_t pullsAfterThePushes = pulledCmdIndexes().size() - pullsBefore;

  ASSERT_NO_FATAL_FAILURE(relaunch());
  // The list as the launch before left it, and as the relaunch's pull leaves it.
  EXPECT_EQ(lastOnFirstPage(convId(0)), clientId(0, 2));
  EXPECT_EQ(conversationAndLastMessage(1, convId(0)), std::make_pair(convId(0), clientId(0, 2)));
  const std::vector<int64_t> relaunchPulls = pulledCmdIndexes();
  for (HostEvent& e : events()) seen_.push_back(std::move(e));
  EXPECT_EQ(storedConversation(), std::make_pair(int64_t{1}, std::vector<std::string>{clientId(0, 2)}));

  // Applied once: one new lower bound, no deletion of the conversation, the last delete announced once.
  EXPECT_EQ(minIndexesOf(seen_, convId(0)), std::vector<int64_t>{clearedUpTo});
  EXPECT_EQ(conversationDeletions(seen_, convId(0)), 0u);
  EXPECT_EQ(messageEvents(seen_, kEventDeleteMessage, clientId(1, 0)), 1u);
  // The commands the launch before applied moved the command cursor to the last of them.
  ASSERT_FALSE(relaunchPulls.empty());
  EXPECT_EQ(relaunchPulls.front(), lastCmdIndex);
  EXPECT_LE(pullsAfterThePushes, kPullsAfterThePushesAtMost);
}

// The store refuses the first message's row from the launch on; the first delete is pushed with the row's
// omission, the second whole, in a push of its own, while the pull the first one asks for waits behind one already
// on its way (the held start-up's pull, or else one of the other inbox that the server holds).
void OmittedFieldsTest::refusedDeleteThenAWholeOne() {
  constexpr int64_t kRefusedCmdIndex = 1;
  std::vector<std::string> refusedOmit;
  if (omitted_ == Omitted::kCmdIndex) refusedOmit = {kNoCmdIndex};
  if (omitted_ == Omitted::kServerIdWhileAPullIsHeld) refusedOmit = {kNoServerId};
  refuseRowOf(dir_, kUser, clientId(0, 0), true);

  ASSERT_NO_FATAL_FAILURE(launchLeavingOut());
  if (omitted_ != Omitted::kServerIdWhileAPullIsHeld) {
    ASSERT_NO_FATAL_FAILURE(pullTheOtherInbox(true));
  }
  const size_t pullsBefore = pulledCmdIndexes().size();
  ASSERT_NO_FATAL_FAILURE(pushAndProbe(nlohmann::json::array({deleteOf("refused", 0, 0, refusedOmit)}), "probe-1"));
  ASSERT_NO_FATAL_FAILURE(pushAndProbe(nlohmann::json::array({deleteOf("whole", 0, 1, {})}), "probe-2"));
  if (omitted_ == Omitted::kServerIdWhileAPullIsHeld) {
    ASSERT_NO_FATAL_FAILURE(releaseTheLaunchPull());
  } else {
    EXPECT_EQ(control_.release(kCmdPullUserMessages, kUser), 1u);
  }
  // What the pushes start has come: a pull of the inbox, or the second delete applied.
  ASSERT_TRUE(control_.waitForObserved([&](const nlohmann::json&) {
    return pulledCmdIndexes().size() > pullsBefore || messageEvents(events(), kEventDeleteMessage, clientId(0, 1)) > 0;
  }));
  stopKeepingEvents();
  std::vector<int64_t> sent = pulledCmdIndexes();
  sent.erase(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(pullsBefore));

  refuseRowOf(dir_, kUser, clientId(0, 0), false);
  ASSERT_NO_FATAL_FAILURE(relaunch());
  const std::vector<int64_t> relaunchPulls = pulledCmdIndexes();
  for (HostEvent& e : events()) seen_.push_back(std::move(e));
  EXPECT_EQ(storedConversation(), std::make_pair(int64_t{1}, std::vector<std::string>{clientId(0, 2)}));

  // Each delete announced once: the refused one only once the store took it.
  EXPECT_EQ(messageEvents(seen_, kEventDeleteMessage, clientId(0, 0)), 1u);
  EXPECT_EQ(messageEvents(seen_, kEventDeleteMessage, clientId(0, 1)), 1u);
  // No pull after the refusal, the relaunch's included, asked from past the refused delete.
  ASSERT_FALSE(relaunchPulls.empty());
  sent.push_back(relaunchPulls.front());
  for (int64_t cmdIndex : sent) EXPECT_LT(cmdIndex, kRefusedCmdIndex);
}

TEST_P(OmittedFieldsTest, APushedCommandTakesEffectOnceAndPassesNoRefusedOne) {
  // The first launch stores what the server holds.
  launch();
  ASSERT_TRUE(waitForDataInit());
  stop();
  if (scenario_ == Scenario::kClearAmongCommands) {
    clearAmongCommands();
  } else {
    refusedDeleteThenAWholeOne();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Omissions, OmittedFieldsTest,
    ::testing::Combine(::testing::Values(Omitted::kNothing, Omitted::kCommandPart, Omitted::kBothLaunchPulls,
                                         Omitted::kCmdIndex, Omitted::kServerIdWhileAPullIsHeld),
                       ::testing::Values(Scenario::kClearAmongCommands, Scenario::kRefusedDeleteThenAWholeOne)),
    rowName);

}  // namespace
}  // namespace wevra::test::sync
