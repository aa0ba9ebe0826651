// Two instances (two users) exchange messages through the local IM server program, as hosts do: sends and
// every kind of send answer, pushes, repeated pushes, a user's own message from another device, a missed
// push, recall, delete, property changes and local ext. Each case checks what the hosts were told, in
// order, and what the server was asked.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/ffi/host_harness.h"
#include "tests/ffi/read_host.h"
#include "tests/ffi/store_key.h"
#include "tests/support/control_client.h"
#include "tests/support/eventually.h"

namespace wevra::test {
namespace {

namespace fs = std::filesystem;

Library& lib() { return Library::get(); }

// Call types and the ImCallData members they read.
constexpr int32_t kCallSend = 2;
constexpr int32_t kCallRecall = 4;
constexpr int32_t kCallDelete = 5;
constexpr int32_t kCallCreateLocal = 27;
constexpr int32_t kCallModifyProperty = 28;
constexpr int32_t kCallLocalExt = 33;
constexpr int32_t kCallGetByClientId = 6;
constexpr int32_t kCallGetList = 1;
constexpr int32_t kCallGetByServerId = 7;
constexpr int32_t kCallDeleteLocal = 32;
constexpr int32_t kCallMarkSendFailed = 49;
constexpr int32_t kCallBatchLocalExt = 34;
constexpr int32_t kCallMockDump = 50;
constexpr int32_t kCallConvAndLastMsg = 38;
constexpr uint32_t kDataSendMessageReq = 4;
constexpr uint32_t kDataRecallMessageReq = 8;
constexpr uint32_t kDataDeleteMessageReq = 9;
constexpr uint32_t kDataLocalExtReq = 34;
constexpr uint32_t kDataGetByClientIdReq = 6;
constexpr uint32_t kDataGetListReq = 3;
constexpr uint32_t kDataGetByServerIdReq = 7;
constexpr uint32_t kDataDeleteLocalReq = 32;
constexpr uint32_t kDataMarkSendFailedReq = 49;
constexpr uint32_t kDataBatchLocalExtReq = 35;
constexpr uint32_t kDataConvAndLastMsgReq = 37;
constexpr uint32_t kRespMessageList = 9;
constexpr uint32_t kDataModifyPropertyReq = 28;
// SendMessageReq, RecallMessageReq / DeleteMessageReq / ModifyMsgLoaclExtReq.
constexpr uint32_t kSendReqConvId = 1;
constexpr uint32_t kSendReqText = 2;
constexpr uint32_t kSendReqExt = 5;
constexpr uint32_t kSendReqResend = 6;
constexpr uint32_t kSendReqClientId = 7;
constexpr uint32_t kSendReqType = 8;
constexpr uint32_t kOpReqConvId = 1;
constexpr uint32_t kOpReqClientId = 2;
constexpr uint32_t kOpReqExt = 3;
// ModifyMessagePropertyReq: property_info = 3; PropertyContent {operation, key, value, idempotentId}.
constexpr uint32_t kPropertyReqInfo = 3;
// ImCallback and the ImCallbackResp members read here.
constexpr uint32_t kCallbackReqId = 1;
constexpr uint32_t kCallbackResp = 2;
constexpr uint32_t kRespMessage = 4;
constexpr uint32_t kRespSendMessage = 10;
constexpr uint32_t kRespDeleteMessage = 13;
constexpr uint32_t kRespRecallMessage = 14;
constexpr uint32_t kRespModifyProperty = 26;
constexpr uint32_t kRespLatestMessageList = 31;
constexpr uint32_t kRespBatchUpdateConvMsg = 41;
constexpr uint32_t kRespConvAndLastMessage = 34;
// SendMessageResp; DeleteMessageResp / ModifyMessagePropertyResp; RecallMessageResp.
constexpr uint32_t kSendRespClientMsgId = 2;
constexpr uint32_t kSendRespMessage = 3;
constexpr uint32_t kSendRespErrorCode = 4;
constexpr uint32_t kOpRespClientMsgId = 2;
constexpr uint32_t kOpRespError = 3;
constexpr uint32_t kRecallRespStatusCode = 3;
// Message.
constexpr uint32_t kMessageServerId = 1;
constexpr uint32_t kMessageConvId = 3;
constexpr uint32_t kMessageContent = 10;
constexpr uint32_t kMessageIndex = 11;
constexpr uint32_t kMessageFlightStatus = 15;
constexpr uint32_t kMessageClientId = 19;
constexpr uint32_t kMessageProperty = 17;
constexpr uint32_t kMessageLocalExt = 21;
// MessageProperties {repeated MessageProperty = 1}; MessageProperty.status = 6.
constexpr uint32_t kPropertyStatus = 6;
// Events.
constexpr int32_t kEventDataInit = 2;
constexpr int32_t kEventUpsertMessage = 5;
constexpr int32_t kEventDeleteMessage = 6;
constexpr int32_t kEventNewMessage = 7;
constexpr int32_t kEventUpdateConversation = 13;
constexpr int32_t kEventBatchUpdateMessages = 18;
constexpr int32_t kEventBatchUpdateConvMsg = 23;
constexpr int32_t kEventReportEvent = 29;
constexpr uint32_t kRespReportEvent = 48;
// Server commands.
constexpr int32_t kCmdSend = 100;
constexpr int32_t kCmdDelete = 701;
constexpr int32_t kCmdRecall = 702;
constexpr int32_t kCmdSetProperty = 705;
constexpr int32_t kCmdLookup = 211;
constexpr int32_t kCmdHistory = 301;
constexpr int32_t kCmdPullUserMessages = 2048;
// The frame ids under which the server program sends IM answers and pushes.
constexpr uint32_t kOptionImServiceId = 28;
constexpr uint32_t kOptionImMethodId = 29;
constexpr uint64_t kServerImServiceId = 1;
constexpr uint64_t kServerImMethodId = 1;
// ImOption switches that make an instance leave recall notices and ext updates alone.
constexpr uint32_t kOptionIgnore40001 = 32;
constexpr uint32_t kOptionIgnore50002 = 33;
constexpr uint32_t kOptionAbValues = 40;
// The inbox of user 1's second instance (and, two slots up, of its offline start).
constexpr int kSecondDevice = 5;
// Special message types the server injects.
constexpr int32_t kTypeRecallNotice = 40001;
constexpr int32_t kTypeCommand = 50001;
constexpr int32_t kTypeExtUpdate = 50002;
constexpr int32_t kTypeConvDestroyed = 50005;
// Conversation: id, isParticipant, unReadCount, lastMessage; OnConversationResp.conversation; BatchUpdateConvMsg
// {convMsgs}, and ConversationMessage {conversation, messages}.
constexpr uint32_t kConversationId = 1;
constexpr uint32_t kConversationIsParticipant = 8;
constexpr uint32_t kConversationUnreadCount = 7;
constexpr uint32_t kConversationLastMessage = 23;
constexpr uint32_t kRespConversation = 24;
constexpr uint32_t kBatchConvMsgs = 1;
constexpr uint32_t kConvMsgConversation = 1;
constexpr uint32_t kConvMsgMessages = 2;
// The server program's own conversation between users 1 and 2.
const std::string kConvId = "0:1:1:2";

std::map<std::string, std::string> stringMapOf(const std::string& raw, uint32_t field) {
  std::map<std::string, std::string> out;
  for (const std::string& entry : Fields::repeated(raw, field)) {
    const Fields pair = Fields::parse(entry);
    out[text(pair, 1)] = text(pair, 2);
  }
  return out;
}

// The statuses of a message's property entries, by key.
std::map<std::string, std::vector<int64_t>> propertyStatusesOf(const std::string& rawMessage) {
  std::map<std::string, std::vector<int64_t>> out;
  for (const std::string& entry : Fields::repeated(rawMessage, kMessageProperty)) {
    const Fields pair = Fields::parse(entry);
    std::vector<int64_t>& statuses = out[text(pair, 1)];
    for (const std::string& item : Fields::repeated(text(pair, 2), 1)) {
      statuses.push_back(Fields::parse(item).signedVarint(kPropertyStatus));
    }
  }
  return out;
}

// One notification as the host reads it: an event (type) or an answer (reqId), with its payload.
struct Note {
  bool answer = false;
  int64_t number = 0;
  Fields resp;
};

std::vector<Note> notesOf(const std::vector<Notification>& got) {
  std::vector<Note> out;
  for (const Notification& n : got) {
    const Fields notify = Fields::parse(n.bytes);
    if (notify.has(wire::kNotifyCallbackData)) {
      const Fields data = notify.record(wire::kNotifyCallbackData);
      out.push_back({true, data.signedVarint(kCallbackReqId), data.record(kCallbackResp)});
    } else if (notify.has(wire::kNotifyEventData)) {
      const Fields data = notify.record(wire::kNotifyEventData);
      out.push_back({false, data.signedVarint(wire::kEventType), data.record(wire::kEventResp)});
    }
  }
  return out;
}

// The message of an event 5, 6 or 7, read and as it came.
Fields messageOf(const Note& note) { return note.resp.record(kRespMessage).record(1); }
std::string rawMessageOf(const Note& note) { return text(note.resp.record(kRespMessage), 1); }

bool isMessageEvent(const Note& note, int32_t type, const std::string& clientId) {
  return !note.answer && note.number == type && text(messageOf(note), kMessageClientId) == clientId;
}

// The message-flow notes in order, as "e5 e13 a10" (e: event, a: answer of the given reqId), leaving out
// events of other kinds (connection state, reports, unread counts) and answers of other requests. Batch
// events (23) only when asked for: pulls of the synchronisation may add them at any time.
std::string flow(const std::vector<Note>& notes, int64_t reqId, bool batches = false) {
  std::string out;
  for (const Note& n : notes) {
    if (n.answer) {
      if (n.number == reqId) {
        for (uint32_t member : {kRespSendMessage, kRespDeleteMessage, kRespRecallMessage, kRespModifyProperty}) {
          if (n.resp.has(member)) out += "a" + std::to_string(member) + " ";
        }
      }
    } else if (n.number == kEventUpsertMessage || n.number == kEventDeleteMessage || n.number == kEventNewMessage ||
               n.number == kEventUpdateConversation || (batches && n.number == kEventBatchUpdateConvMsg)) {
      out += "e" + std::to_string(n.number) + " ";
    }
  }
  return out;
}

std::string withoutConversationEvents(const std::string& flowText) {
  std::string out;
  size_t pos = 0;
  while (pos < flowText.size()) {
    const size_t end = flowText.find(' ', pos);
    const std::string item = flowText.substr(pos, end - pos + 1);
    if (item != "e13 ") out += item;
    pos = end + 1;
  }
  return out;
}

bool matches(const std::string& flowText, const char* pattern) {
  return std::regex_match(flowText, std::regex(pattern));
}

const Note* answerOf(const std::vector<Note>& notes, int64_t reqId) {
  for (const Note& n : notes) {
    if (n.answer && n.number == reqId) return &n;
  }
  return nullptr;
}

size_t countNew(const std::vector<Note>& notes, const std::string& clientId) {
  size_t count = 0;
  for (const Note& n : notes) count += isMessageEvent(n, kEventNewMessage, clientId) ? 1 : 0;
  return count;
}

// The raw messages and conversations of one batch event (23), in order.
std::vector<std::string> batchMessagesOf(const Note& note) {
  std::vector<std::string> out;
  for (const std::string& entry : Fields::repeated(text(note.resp, kRespBatchUpdateConvMsg), kBatchConvMsgs)) {
    for (const std::string& message : Fields::repeated(entry, kConvMsgMessages)) out.push_back(message);
  }
  return out;
}
std::vector<Fields> batchConversationsOf(const Note& note) {
  std::vector<Fields> out;
  for (const std::string& entry : Fields::repeated(text(note.resp, kRespBatchUpdateConvMsg), kBatchConvMsgs)) {
    const Fields pair = Fields::parse(entry);
    if (pair.has(kConvMsgConversation)) out.push_back(pair.record(kConvMsgConversation));
  }
  return out;
}
// How many batch events carry the message of this client id.
size_t batchesWith(const std::vector<Note>& notes, const std::string& clientId) {
  size_t count = 0;
  for (const Note& n : notes) {
    if (n.answer || n.number != kEventBatchUpdateConvMsg) continue;
    for (const std::string& raw : batchMessagesOf(n)) {
      if (text(Fields::parse(raw), kMessageClientId) == clientId) {
        ++count;
        break;
      }
    }
  }
  return count;
}

// The test program run again as a second process that holds one store's write lock until told to let go:
// the library's writes to that store are then refused as busy, as they are when another process holds it.
constexpr const char* kHoldStore = "WEVRA_TEST_HOLD_STORE";
constexpr const char* kHoldUser = "WEVRA_TEST_HOLD_USER";

TEST(StoreWriteLockHolder, HoldsTheLockUntilReleased) {
  const char* file = std::getenv(kHoldStore);
  const char* user = std::getenv(kHoldUser);
  if (file == nullptr || user == nullptr) {
    GTEST_SKIP() << "only run by MessageFlowTest";
  }
  sqlite3* db = nullptr;
  const std::string key = sha256Hex(user);
  ASSERT_EQ(sqlite3_open_v2(file, &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_key(db, key.data(), static_cast<int>(key.size())), SQLITE_OK);
  ASSERT_EQ(sqlite3_busy_timeout(db, 5000), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr), SQLITE_OK);
  std::ofstream(std::string(file) + ".held") << "held";
  const fs::path release = std::string(file) + ".release";
  for (int i = 0; i < 12000 && !fs::exists(release); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  sqlite3_exec(db, "ROLLBACK;", nullptr, nullptr, nullptr);
  sqlite3_close_v2(db);
}

// Starts the holder of a store's write lock; the lock goes when this goes.
class StoreWriteLock {
 public:
  StoreWriteLock(const fs::path& file, const std::string& user) : file_(file.string()) {
    std::error_code ignored;
    fs::remove(file_ + ".held", ignored);
    fs::remove(file_ + ".release", ignored);
    std::vector<std::string> env = {std::string(kHoldStore) + "=" + file_, std::string(kHoldUser) + "=" + user};
    for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    child_ = ::fork();
    if (child_ == 0) {
      ::execle("/proc/self/exe", "ffi_tests", "--gtest_filter=StoreWriteLockHolder.HoldsTheLockUntilReleased",
               static_cast<char*>(nullptr), envp.data());
      ::_exit(127);
    }
  }
  ~StoreWriteLock() {
    std::ofstream(file_ + ".release") << "release";
    int status = 0;
    if (child_ > 0) ::waitpid(child_, &status, 0);
  }
  StoreWriteLock(const StoreWriteLock&) = delete;
  StoreWriteLock& operator=(const StoreWriteLock&) = delete;
  bool held() const {
    return child_ > 0 && eventually([&] { return fs::exists(file_ + ".held"); });
  }

 private:
  std::string file_;
  pid_t child_ = -1;
};

// Whether the library reported a store write it could not make (event 29, "sql_execution_error").
bool reportedRefusal(const std::vector<Note>& notes) {
  for (const Note& n : notes) {
    if (!n.answer && n.number == kEventReportEvent &&
        text(n.resp.record(kRespReportEvent), 1) == "sql_execution_error") {
      return true;
    }
  }
  return false;
}

class MessageFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(lib().error(), "");
    Inbox<1>::clear();
    Inbox<2>::clear();
    dir_ = fs::temp_directory_path() / ("wevra_ffi_flow_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ASSERT_TRUE(server_.ok()) << "the local IM server did not start";
    base_ = "127.0.0.1:" + std::to_string(server_.port());
  }
  void TearDown() override {
    ControlClient control = server_.control();
    for (const Live& live : live_) {
      lib().release(live.handle);
      // Released once its stores are closed; a user's long connections are all gone once its last instance is.
      EXPECT_TRUE(eventually([&] { return openFilesUnder(live.root / live.user).empty(); }));
    }
    for (const Live& live : live_) EXPECT_TRUE(control.waitForConnections(std::stoll(live.user), 0));
    Inbox<1>::clear();
    Inbox<2>::clear();
    Inbox<kSecondDevice>::clear();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  Wire offlineOption(const std::string& user, const fs::path& root) const {
    Wire o;
    o.bytes(wire::kOptionUserId, user)
        .bytes(wire::kOptionLocalPath, root.string())
        .bytes(wire::kOptionQuorlaneUrl, "ws://127.0.0.1:1/ws");
    return o;
  }
  Wire option(const std::string& user, const fs::path& root) const {
    Wire o;
    o.bytes(wire::kOptionUserId, user)
        .bytes(wire::kOptionLocalPath, root.string())
        .bytes(wire::kOptionToken, "demo-token-" + user)
        .varint(wire::kOptionUseToken, 1)
        .bytes(wire::kOptionApiUrl, "http://" + base_ + "/api")
        .bytes(wire::kOptionQuorlaneUrl, "ws://" + base_ + "/ws")
        .varint(kOptionImServiceId, kServerImServiceId)
        .varint(kOptionImMethodId, kServerImMethodId);
    if (!abValues_.empty()) o.bytes(kOptionAbValues, abValues_);
    if (ignoreRecallNotices_) o.varint(kOptionIgnore40001, 1);
    if (ignoreExtUpdates_) o.varint(kOptionIgnore50002, 1);
    return o;
  }

  // Starts the user offline until its start-up is done (the data-init event: offline on an empty store no
  // first conversation page is announced, as the first pull fails), releases it, puts the shared
  // conversation into its stores while no instance holds them, then starts the user for real and waits
  // until it is connected and its start-up is done. The test opens the stores
  // only once the library has let go of them: its own copy of the store engine does not see the library's
  // file locks, so an open beside the library's takes the shared-memory index of the store for its own
  // and truncates it under the library's map (SIGBUS in the library).
  template <int N>
  int32_t startUser(const std::string& user) {
    return startUser<N>(user, dir_);
  }
  template <int N>
  int32_t startUser(const std::string& user, const fs::path& root) {
    fs::create_directories(root);
    {
      // What the offline instance announces goes to an inbox the test never reads otherwise. Inboxes live as
      // long as the process: an earlier test's data-init left there would end the wait below at once, and the
      // release would then drop this instance's start-up before it created the stores.
      Inbox<N + 2>::clear();
      Wire req;
      req.record(wire::kHandleReqOption, offlineOption(user, root));
      const int32_t handle = lib().getHandle(req);
      if (handle <= 0) return -1;
      if (lib().init(handle, offlineOption(user, root), &Inbox<N + 2>::callback) != handle) {
        lib().release(handle);
        return -1;
      }
      const bool started = Inbox<N + 2>::waitUntil([](const std::vector<Notification>& got) {
        for (const Note& n : notesOf(got)) {
          if (!n.answer && n.number == kEventDataInit) return true;
        }
        return false;
      });
      lib().release(handle);
      if (!started || !lib().waitUntilReleased(handle, offlineOption(user, root), &Inbox<N + 2>::callback)) return -1;
      if (!eventually([&] { return openFilesUnder(root / user).empty(); })) return -1;
    }
    if (!runInUserStore(root / user / "nolva_im_conv_db", user,
                        "INSERT INTO CONV_LIST(conversation_id, short_id, type, inbox, is_member, sort_order, "
                        "last_msg_create_time, is_folded, is_in_stranger_box) VALUES ('" +
                            kConvId + "', 1, 1, 0, 1, 1000, 1000, 0, 0)")) {
      return -1;
    }
    Inbox<N>::clear();
    Wire req;
    req.record(wire::kHandleReqOption, option(user, root));
    const int32_t handle = lib().getHandle(req);
    if (handle <= 0) return -1;
    live_.push_back({handle, user, root});
    if (lib().init(handle, option(user, root), &Inbox<N>::callback) != handle) return -1;
    const bool ready = Inbox<N>::waitUntil([](const std::vector<Notification>& got) {
      bool started = false;
      int64_t state = -1;
      for (const Note& n : notesOf(got)) {
        if (n.answer) continue;
        if (n.number == kEventDataInit) started = true;
        if (n.number == wire::kEventWsConnectStatus) {
          state = n.resp.record(wire::kRespWsConnectStatus).signedVarint(1);
        }
      }
      return started && state == 2;
    });
    return ready ? handle : -1;
  }

  void start() {
    sender_ = startUser<1>("1");
    receiver_ = startUser<2>("2");
    ASSERT_GT(sender_, 0);
    ASSERT_GT(receiver_, 0);
    ASSERT_TRUE(control_.waitForConnections(1, 1));
    ASSERT_TRUE(control_.waitForConnections(2, 1));
    Inbox<1>::clear();
    Inbox<2>::clear();
    control_.clearObserved();
  }

  void call(int32_t type, int32_t handle, int32_t reqId, uint32_t member, const Wire& record) {
    Wire data;
    data.record(member, record);
    lib().call(imCall(type, handle, reqId, &data));
  }
  void send(int32_t handle, int32_t reqId, const std::string& content, int32_t type = kCallSend,
            const std::string& convId = kConvId) {
    call(type, handle, reqId, kDataSendMessageReq,
         Wire().bytes(kSendReqConvId, convId).bytes(kSendReqText, content).varint(kSendReqType, 7));
  }
  // One property change of user 1's message: operation (0 add, 1 remove, 2 set, 3 delete), key, value.
  void modifyProperty(int32_t reqId, const std::string& clientId, int32_t operation, const std::string& key,
                      const std::string& value) {
    Wire req = target(clientId);
    req.record(kPropertyReqInfo, Wire()
                                     .varint(1, static_cast<uint64_t>(operation))
                                     .bytes(2, key)
                                     .bytes(3, value)
                                     .bytes(4, "idem-" + std::to_string(reqId)));
    call(kCallModifyProperty, sender_, reqId, kDataModifyPropertyReq, req);
  }
  Wire target(const std::string& clientId) const {
    return Wire().bytes(kOpReqConvId, kConvId).bytes(kOpReqClientId, clientId);
  }

  template <int N>
  static bool waitAnswer(int64_t reqId, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return Inbox<N>::waitUntil(
        [&](const std::vector<Notification>& got) { return answerOf(notesOf(got), reqId) != nullptr; }, limit);
  }
  template <int N>
  static bool waitEvent(int32_t type, const std::string& clientId) {
    return Inbox<N>::waitUntil([&](const std::vector<Notification>& got) {
      for (const Note& n : notesOf(got)) {
        if (isMessageEvent(n, type, clientId)) return true;
      }
      return false;
    });
  }

  // Sends from user 1 and waits for the answer; the sent message (with its server id) or empty on failure.
  // A message the server kept comes back to the sender's own connection too: that push is waited for as
  // well, so that nothing of the send is announced after it returns, and the message is given as the
  // server's copy made it (the server's index).
  Fields sendAndWait(int32_t reqId, const std::string& content) {
    send(sender_, reqId, content);
    if (!waitAnswer<1>(reqId)) return {};
    const std::vector<Note> notes = notesOf(Inbox<1>::snapshot());
    const Fields sent = answerOf(notes, reqId)->resp.record(kRespSendMessage).record(kSendRespMessage);
    const std::string clientId = text(sent, kMessageClientId);
    const int64_t answered = sent.signedVarint(kMessageFlightStatus);
    if (sent.signedVarint(kMessageServerId) <= 0 || (answered != 3 && answered != 4)) return sent;
    const std::optional<Fields> pushedBack = waitForServerCopy(clientId, answered);
    EXPECT_TRUE(pushedBack.has_value()) << "the server's copy never came back to the sender";
    return pushedBack.value_or(sent);
  }
  // Waits until user 1 was told of the server's copy of its message (an upsert with flight status 4) and
  // gives the last such upsert. The copy is announced only once its push's cursors are stored, so an answer
  // handled after the copy was stored can be announced before it, with the copy's status 4: the copy is then
  // the second such upsert. `answered`: the flight status of the answer's message; `answerSaved`: false for
  // an answer that left the stored copy as it was (an empty success after the copy).
  std::optional<Fields> waitForServerCopy(const std::string& clientId, int64_t answered, bool answerSaved = true) {
    const size_t wanted = answered == 4 && answerSaved ? 2 : 1;
    std::optional<Fields> last;
    const bool came = Inbox<1>::waitUntil([&](const std::vector<Notification>& got) {
      size_t copies = 0;
      for (const Note& n : notesOf(got)) {
        if (isMessageEvent(n, kEventUpsertMessage, clientId) && messageOf(n).signedVarint(kMessageFlightStatus) == 4) {
          ++copies;
          last = messageOf(n);
        }
      }
      return copies >= wanted;
    });
    return came ? last : std::nullopt;
  }

  // The stored copy of a message as a lookup answers it (an all-default message when none is stored).
  template <int N>
  std::string storedCopy(int32_t handle, int32_t reqId, const std::string& clientId) {
    call(kCallGetByClientId, handle, reqId, kDataGetByClientIdReq, target(clientId));
    if (!waitAnswer<N>(reqId)) return {};
    const std::vector<Note> notes = notesOf(Inbox<N>::snapshot());
    const Note* found = answerOf(notes, reqId);
    return found == nullptr ? std::string() : text(found->resp.record(kRespMessage), 1);
  }
  // A message of user 1 that user 2 holds: its client and server ids.
  std::pair<std::string, int64_t> sharedMessage(int32_t reqId, const std::string& content) {
    const Fields sent = sendAndWait(reqId, content);
    const std::string clientId = text(sent, kMessageClientId);
    if (clientId.empty() || !waitEvent<2>(kEventNewMessage, clientId)) return {};
    return {clientId, sent.signedVarint(kMessageServerId)};
  }
  // An ext update of a stored message: a newer version with the given ext.
  nlohmann::json extUpdate(const std::string& clientId, int64_t serverId, int64_t version, const std::string& tag,
                           int64_t to, bool push) const {
    return {{"conversation_id", kConvId},
            {"sender", 1},
            {"message_type", kTypeExtUpdate},
            {"client_message_id", clientId},
            {"version", version},
            {"ext", {{"s:server_message_id", std::to_string(serverId)}, {"tag", tag}}},
            {"to", {to}},
            {"push", push}};
  }
  // Makes user `to` pull (a push that asks for it), with a delete command of `fenceServerId` as the last entry
  // of the command stream: once the host hears of that delete, everything before it was handled.
  void pullWithFence(int64_t to, int64_t fenceServerId) {
    control_.message({{"conversation_id", kConvId},
                      {"sender", to},
                      {"message_type", kTypeCommand},
                      {"client_message_id", "fence-" + std::to_string(fenceServerId)},
                      {"content", nlohmann::json{{"command_type", 2},
                                                 {"conversation_id", kConvId},
                                                 {"conversation_type", 1},
                                                 {"inbox_type", 0},
                                                 {"message_id", fenceServerId}}
                                      .dump()},
                      {"to", {to}},
                      {"push", false}});
    control_.push({{"user_id", to}, {"inbox_type", 0}, {"notify", {{"need_pull", true}}}});
  }

  ServerProcess server_;
  ControlClient control_ = server_.control();
  std::string base_;
  fs::path dir_;
  struct Live {
    int32_t handle;
    std::string user;
    fs::path root;
  };
  std::vector<Live> live_;
  bool ignoreRecallNotices_ = false;
  bool ignoreExtUpdates_ = false;
  std::string abValues_;  // the options' A/B values, when set
  int32_t sender_ = -1;
  int32_t receiver_ = -1;
};

TEST_F(MessageFlowTest, ASendIsStoredAnsweredWithItsServerIdAndPushedOnceToThePeer) {
  start();
  const std::string content = "{\"text\":\"hello from 1\"}";
  send(sender_, 77, content);
  ASSERT_TRUE(waitAnswer<1>(77));
  const Fields answer = answerOf(notesOf(Inbox<1>::snapshot()), 77)->resp.record(kRespSendMessage);
  const std::string clientId = text(answer, kSendRespClientMsgId);
  ASSERT_FALSE(clientId.empty());
  const int64_t answered = answer.record(kSendRespMessage).signedVarint(kMessageFlightStatus);
  // The server pushes the message back to the sending connection too; its copy (flight status 4) is handled
  // on the receive pool, before or after the answer.
  auto upsertsOf = [&clientId](const std::vector<Note>& notes) {
    std::vector<Fields> upserts;
    for (const Note& n : notes) {
      if (isMessageEvent(n, kEventUpsertMessage, clientId)) upserts.push_back(messageOf(n));
    }
    return upserts;
  };
  ASSERT_TRUE(waitForServerCopy(clientId, answered)) << flow(notesOf(Inbox<1>::snapshot()), 77);
  const std::vector<Note> notes = notesOf(Inbox<1>::snapshot());
  // Stored as in flight, then updated as sent and as the server's copy, in either order, and answered; the
  // conversation may be announced with each save.
  EXPECT_TRUE(matches(withoutConversationEvents(flow(notes, 77)), "e5 e5 (e5 a10|a10 e5) ")) << flow(notes, 77);
  EXPECT_EQ(answer.signedVarint(kSendRespErrorCode), 0);
  const int64_t serverId = answer.record(kSendRespMessage).signedVarint(kMessageServerId);
  EXPECT_GT(serverId, 0);
  const std::vector<Fields> upserts = upsertsOf(notes);
  ASSERT_EQ(upserts.size(), 3u);
  EXPECT_EQ(upserts[0].signedVarint(kMessageFlightStatus), 0);
  EXPECT_EQ(upserts[0].signedVarint(kMessageServerId), 0);
  // Sent (3) until the server's copy (4) is stored, whichever is handled first: an answer handled after the
  // copy keeps it, so the message ends as the server's copy either way.
  EXPECT_TRUE(answered == 3 || answered == 4) << answered;
  EXPECT_EQ(upserts[1].signedVarint(kMessageFlightStatus), answered);
  EXPECT_EQ(upserts[2].signedVarint(kMessageFlightStatus), 4);
  EXPECT_EQ(upserts[1].signedVarint(kMessageServerId), serverId);
  EXPECT_EQ(upserts[2].signedVarint(kMessageServerId), serverId);

  // The server was asked once, over the long connection, with the host's content.
  const auto sends = control_.observedOf(kCmdSend);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0].value("transport", ""), "ws");
  EXPECT_EQ(sends[0]["body"]["body"]["send_message_body"].value("content", ""), content) << sends[0].dump();
  EXPECT_EQ(sends[0]["body"]["body"]["send_message_body"].value("client_message_id", ""), clientId);

  // The peer stores it, then counts it unread and announces it as new.
  ASSERT_TRUE(waitEvent<2>(kEventNewMessage, clientId)) << flow(notesOf(Inbox<2>::snapshot()), 0);
  const std::vector<Note> received = notesOf(Inbox<2>::snapshot());
  EXPECT_TRUE(matches(flow(received, 0), "(e13 )?e5 e13 e7 ")) << flow(received, 0);
  for (const Note& n : received) {
    if (!isMessageEvent(n, kEventNewMessage, clientId)) continue;
    EXPECT_EQ(text(messageOf(n), kMessageContent), content);
    EXPECT_EQ(text(messageOf(n), kMessageConvId), kConvId);
    EXPECT_EQ(messageOf(n).signedVarint(kMessageServerId), serverId);
  }
  // The sender is never told of its own message as new.
  EXPECT_EQ(countNew(notesOf(Inbox<1>::snapshot()), clientId), 0u);
}

// Every answer the server can give a send, as the host sees it: the answer's code, the flight status of the
// message it carries and of the message's last announcement. Held rows keep the answer at the server until the
// server's copy is announced (and, for a mark, marked failed), so it is handled after the copy every run.
TEST_F(MessageFlowTest, EverySendAnswerReachesTheHostWithItsCodeAndFlightStatus) {
  start();
  struct Case {
    const char* name;
    nlohmann::json answer;  // the override of the send command, null for the server's own answer
    std::string convId;
    int64_t code;
    int64_t flight;
    bool serverId;
    std::string content;  // what the stored message holds afterwards
    // The server kept the message: its push brings the server's copy back to the sender (flight status 4),
    // handled before or after the answer.
    bool pushedBack;
    // The answer is held until the copy is announced; the host marks the message failed before its release.
    bool held = false;
    bool markedFailed = false;
    std::vector<int64_t> upserts = {};  // held: the flight status of each announcement of the message, in order
  };
  const std::string sent = "{\"text\":\"table\"}";
  const std::vector<Case> cases = {
      {"accepted", nullptr, kConvId, 0, 3, true, sent, true},
      {"server status 5", {{"status_code", 5}}, kConvId, -10005, -1, false, sent, false},
      {"check code 1 holds the message", {{"check_code", 1}}, kConvId, 0, -3, false, sent, false},
      {"check code 2 fails it", {{"check_code", 2}}, kConvId, 0, -1, false, sent, false},
      {"filtered content replaces the text",
       {{"filtered_content", "{\"text\":\"***\"}"}},
       kConvId,
       0,
       3,
       true,
       "{\"text\":\"***\"}",
       true},
      // The message was delivered, only its answer said nothing: told as failed unless the server's copy came
      // first, when the host is answered with that copy.
      {"an empty success is no answer", {{"no_body", true}}, kConvId, -1003, -1, false, sent, true},
      {"unknown conversation", nullptr, "0:1:1:999", -1001, 0, false, "", false},
      // The answer sets the server's id and keeps the copy the store holds.
      {"accepted after the server's copy", {{"hold", true}}, kConvId, 0, 4, true, sent, true, true, false, {0, 4, 4}},
      // The copy answers for the send and is kept as it is.
      {"an empty success after the server's copy",
       {{"no_body", true}, {"hold", true}},
       kConvId,
       0,
       4,
       true,
       sent,
       true,
       true,
       false,
       {0, 4}},
      // A copy marked failed says nothing of this send: told as failed, not as delivered.
      {"an empty success after the copy was marked failed",
       {{"no_body", true}, {"hold", true}},
       kConvId,
       -1003,
       -1,
       true,
       sent,
       true,
       true,
       true,
       {0, 4, -1, -1}},
  };
  int32_t reqId = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++reqId;
    Inbox<1>::clear();
    control_.clearOverrides();
    if (!c.answer.is_null()) {
      nlohmann::json change = c.answer;
      change["cmd"] = kCmdSend;
      change["times"] = 1;
      ASSERT_TRUE(control_.override(change));
    }
    send(sender_, reqId, sent, kCallSend, c.convId);
    if (c.held) {
      std::string heldId;
      auto announced = [&heldId](int64_t flight) {
        return Inbox<1>::waitUntil([&](const std::vector<Notification>& got) {
          for (const Note& n : notesOf(got)) {
            if (n.answer || n.number != kEventUpsertMessage) continue;
            // The first announcement is the message being sent; its client id is the library's.
            if (heldId.empty()) heldId = text(messageOf(n), kMessageClientId);
            if (text(messageOf(n), kMessageClientId) == heldId &&
                messageOf(n).signedVarint(kMessageFlightStatus) == flight) {
              return true;
            }
          }
          return false;
        });
      };
      ASSERT_TRUE(announced(4)) << flow(notesOf(Inbox<1>::snapshot()), reqId);
      if (c.markedFailed) {
        call(kCallMarkSendFailed, sender_, reqId + 50, kDataMarkSendFailedReq, target(heldId));
        ASSERT_TRUE(announced(-1)) << flow(notesOf(Inbox<1>::snapshot()), reqId);
      }
      ASSERT_EQ(control_.release(kCmdSend, 1), 1u);
    }
    ASSERT_TRUE(waitAnswer<1>(reqId));
    const std::vector<Note> notes = notesOf(Inbox<1>::snapshot());
    const Fields answer = answerOf(notes, reqId)->resp.record(kRespSendMessage);
    if (c.code != -1003) {
      EXPECT_EQ(answer.signedVarint(kSendRespErrorCode), c.code);
    }
    const std::string clientId = text(answer, kSendRespClientMsgId);
    if (c.code == -1001) {
      // Nothing was built, stored or sent.
      EXPECT_FALSE(answer.has(kSendRespMessage));
      EXPECT_EQ(flow(notes, reqId), "a10 ");
      continue;
    }
    ASSERT_FALSE(clientId.empty());
    const Fields message = answer.record(kSendRespMessage);
    EXPECT_EQ(text(message, kMessageClientId), clientId);
    EXPECT_EQ(text(message, kMessageContent), c.content);
    auto lastUpsert = [&clientId](const std::vector<Note>& all) -> std::optional<int64_t> {
      std::optional<int64_t> flight;
      for (const Note& n : all) {
        if (isMessageEvent(n, kEventUpsertMessage, clientId)) flight = messageOf(n).signedVarint(kMessageFlightStatus);
      }
      return flight;
    };
    if (c.held) {
      EXPECT_EQ(answer.signedVarint(kSendRespErrorCode), c.code);
      EXPECT_EQ(message.signedVarint(kMessageFlightStatus), c.flight);
      EXPECT_EQ(message.signedVarint(kMessageServerId) > 0, c.serverId);
      std::vector<int64_t> upserts;
      for (const Note& n : notes) {
        if (isMessageEvent(n, kEventUpsertMessage, clientId)) {
          upserts.push_back(messageOf(n).signedVarint(kMessageFlightStatus));
        }
      }
      EXPECT_EQ(upserts, c.upserts) << flow(notes, reqId);
      // The message ends as the server's copy made it (the server's id and index), with the last flight status.
      const Fields stored = Fields::parse(storedCopy<1>(sender_, reqId + 60, clientId));
      EXPECT_EQ(stored.signedVarint(kMessageFlightStatus), c.upserts.back());
      EXPECT_EQ(stored.signedVarint(kMessageServerId), message.signedVarint(kMessageServerId));
      EXPECT_EQ(stored.signedVarint(kMessageIndex) % 10000, 0) << stored.signedVarint(kMessageIndex);
      continue;
    }
    if (!c.pushedBack) {
      EXPECT_EQ(message.signedVarint(kMessageFlightStatus), c.flight);
      EXPECT_EQ(message.signedVarint(kMessageServerId) > 0, c.serverId);
      EXPECT_EQ(lastUpsert(notes), c.flight);
      continue;
    }
    // An empty success after the copy answers with it and leaves it as it is.
    const bool answeredWithTheCopy = c.code == -1003 && answer.signedVarint(kSendRespErrorCode) == 0;
    ASSERT_TRUE(waitForServerCopy(clientId, message.signedVarint(kMessageFlightStatus), !answeredWithTheCopy))
        << flow(notesOf(Inbox<1>::snapshot()), reqId);
    const std::optional<int64_t> last = lastUpsert(notesOf(Inbox<1>::snapshot()));
    if (answeredWithTheCopy) {
      // The server's copy was stored before the empty answer was handled: answered with it, kept as it is.
      EXPECT_EQ(message.signedVarint(kMessageFlightStatus), 4);
      EXPECT_GT(message.signedVarint(kMessageServerId), 0);
    } else {
      EXPECT_EQ(answer.signedVarint(kSendRespErrorCode), c.code);
      // An accepted answer handled after the server's copy answers with that copy.
      const int64_t answered = message.signedVarint(kMessageFlightStatus);
      EXPECT_TRUE(answered == c.flight || answered == 4) << answered;
      EXPECT_EQ(message.signedVarint(kMessageServerId) > 0, c.serverId);
    }
    // Whichever is handled last, the message ends as the server's copy; nothing marks it sent or failed over it.
    EXPECT_EQ(last, 4);
  }
}

// A host that names the client id itself (ext "s:client_message_id") names the message: in lower case, as
// every client id is kept, for the stored message, the request and the answer; a resend by that id in any
// case sends the stored message again instead of a new one.
TEST_F(MessageFlowTest, AHostGivenClientIdNamesTheMessageInLowerCase) {
  start();
  call(kCallSend, sender_, 130, kDataSendMessageReq,
       Wire()
           .bytes(kSendReqConvId, kConvId)
           .bytes(kSendReqText, "{\"text\":\"named\"}")
           .varint(kSendReqType, 7)
           .record(kSendReqExt, Wire().bytes(1, "s:client_message_id").bytes(2, "Host-ID-0001")));
  ASSERT_TRUE(waitAnswer<1>(130));
  std::vector<Note> notes = notesOf(Inbox<1>::snapshot());
  Fields answer = answerOf(notes, 130)->resp.record(kRespSendMessage);
  EXPECT_EQ(answer.signedVarint(kSendRespErrorCode), 0);
  EXPECT_EQ(text(answer, kSendRespClientMsgId), "host-id-0001");
  EXPECT_EQ(text(answer.record(kSendRespMessage), kMessageClientId), "host-id-0001");
  EXPECT_EQ(stringMapOf(text(answer, kSendRespMessage), 16)["s:client_message_id"], "host-id-0001");
  auto sends = control_.observedOf(kCmdSend);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0]["body"]["body"]["send_message_body"].value("client_message_id", ""), "host-id-0001")
      << sends[0].dump();

  // The server's copy comes back to the sender's connection too; taken in before the resend.
  ASSERT_TRUE(waitForServerCopy("host-id-0001", answer.record(kSendRespMessage).signedVarint(kMessageFlightStatus)));
  Inbox<1>::clear();
  control_.clearObserved();
  call(kCallSend, sender_, 131, kDataSendMessageReq,
       Wire()
           .bytes(kSendReqConvId, kConvId)
           .bytes(kSendReqText, "{\"text\":\"named\"}")
           .varint(kSendReqType, 7)
           .varint(kSendReqResend, 1)
           .bytes(kSendReqClientId, "HOST-ID-0001"));
  ASSERT_TRUE(waitAnswer<1>(131));
  notes = notesOf(Inbox<1>::snapshot());
  answer = answerOf(notes, 131)->resp.record(kRespSendMessage);
  EXPECT_EQ(answer.signedVarint(kSendRespErrorCode), 0);
  EXPECT_EQ(text(answer, kSendRespClientMsgId), "host-id-0001");
  // Nothing new was built: the only announcement is the answer's update of the stored message.
  EXPECT_TRUE(matches(flow(notes, 131), "(e13 )?e5 a10 ")) << flow(notes, 131);
  sends = control_.observedOf(kCmdSend);
  ASSERT_EQ(sends.size(), 1u);
  EXPECT_EQ(sends[0]["body"]["body"]["send_message_body"].value("client_message_id", ""), "host-id-0001");
}

TEST_F(MessageFlowTest, ASilentLongConnectionIsAskedThreeTimesThenHttpOnce) {
  start();
  ASSERT_TRUE(control_.override({{"cmd", kCmdSend}, {"transport", "ws"}, {"action", "silent"}, {"times", 3}}));
  // Dropped once: the HTTP attempt goes out once, even on a kept-alive connection the start-up pulls left.
  ASSERT_TRUE(control_.override({{"cmd", kCmdSend}, {"transport", "http"}, {"action", "drop"}, {"times", 1}}));
  send(sender_, 300, "{\"text\":\"into the void\"}");
  // Three long-connection attempts each wait out their time limit before the one over HTTP.
  ASSERT_TRUE(waitAnswer<1>(300, std::chrono::seconds(90)));
  const std::vector<Note> notes = notesOf(Inbox<1>::snapshot());
  const Fields answer = answerOf(notes, 300)->resp.record(kRespSendMessage);
  EXPECT_EQ(answer.signedVarint(kSendRespErrorCode), -1003);
  EXPECT_EQ(answer.record(kSendRespMessage).signedVarint(kMessageFlightStatus), -1);
  EXPECT_TRUE(matches(flow(notes, 300), "(e13 )?e5 (e13 )?e5 a10 ")) << flow(notes, 300);

  // Every request the server saw is one attempt of the library's.
  const auto sends = control_.observedOf(kCmdSend);
  std::vector<std::string> transports;
  std::vector<int64_t> sequenceIds;
  for (const auto& request : sends) {
    transports.push_back(request.value("transport", ""));
    sequenceIds.push_back(request.value("sequence_id", int64_t{0}));
  }
  EXPECT_EQ(transports, (std::vector<std::string>{"ws", "ws", "ws", "http"}));
  // Every attempt is a request of its own.
  std::sort(sequenceIds.begin(), sequenceIds.end());
  EXPECT_EQ(std::adjacent_find(sequenceIds.begin(), sequenceIds.end()), sequenceIds.end());
}

TEST_F(MessageFlowTest, ARepeatedPushIsNotAnnouncedAgain) {
  start();
  const Fields first = sendAndWait(80, "{\"text\":\"once\"}");
  const std::string firstId = text(first, kMessageClientId);
  ASSERT_FALSE(firstId.empty());
  ASSERT_TRUE(waitEvent<2>(kEventNewMessage, firstId));
  ASSERT_TRUE(control_.repush(2));
  // Pushes of one connection are handled in order: once the next message is announced, the repeated
  // push has been handled too.
  const Fields second = sendAndWait(81, "{\"text\":\"after\"}");
  const std::string secondId = text(second, kMessageClientId);
  ASSERT_FALSE(secondId.empty());
  ASSERT_TRUE(waitEvent<2>(kEventNewMessage, secondId));
  EXPECT_EQ(countNew(notesOf(Inbox<2>::snapshot()), firstId), 1u);
}

// A pushed text that is not UTF-8 reaches the host well-formed, each ill-formed sequence one U+FFFD: a host
// that decodes its records strictly still reads the message, in the event and in a lookup's answer.
TEST_F(MessageFlowTest, APushedTextThatIsNotUtf8ReachesTheHostWellFormed) {
  start();
  const std::string clientId = "not-utf8";
  control_.message({{"conversation_id", kConvId},
                    {"sender", 1},
                    {"client_message_id", clientId},
                    {"raw_texts", {{"content", "{\"text\":\"a%FFb%E2%82\"}"}}},
                    {"to", {2}}});
  ASSERT_TRUE(waitEvent<2>(kEventNewMessage, clientId));
  const std::string repaired = "{\"text\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\"}";
  for (const Note& n : notesOf(Inbox<2>::snapshot())) {
    if (isMessageEvent(n, kEventNewMessage, clientId)) {
      EXPECT_EQ(text(messageOf(n), kMessageContent), repaired);
      EXPECT_EQ(text(messageOf(n), kMessageConvId), kConvId);
    }
  }
  const std::string stored = storedCopy<2>(receiver_, 90, clientId);
  EXPECT_EQ(text(Fields::parse(stored), kMessageContent), repaired);
}

TEST_F(MessageFlowTest, AUsersOwnMessageFromAnotherDeviceIsStoredButNotAnnouncedAsNew) {
  start();
  const std::string ownId = "own-device-message-1";
  const nlohmann::json stored = control_.message({{"conversation_id", kConvId},
                                                  {"sender", 1},
                                                  {"content", "{\"text\":\"from my phone\"}"},
                                                  {"client_message_id", ownId},
                                                  {"to", {1}}});
  ASSERT_EQ(control_.last_status(), 200) << stored.dump();
  ASSERT_TRUE(waitEvent<1>(kEventUpsertMessage, ownId)) << flow(notesOf(Inbox<1>::snapshot()), 0);
  // A message from the peer afterwards is announced; by then the own message was handled in full.
  const std::string peerId = "peer-message-1";
  control_.message({{"conversation_id", kConvId},
                    {"sender", 2},
                    {"content", "{\"text\":\"from 2\"}"},
                    {"client_message_id", peerId},
                    {"to", {1}}});
  ASSERT_EQ(control_.last_status(), 200);
  ASSERT_TRUE(waitEvent<1>(kEventNewMessage, peerId));
  const std::vector<Note> notes = notesOf(Inbox<1>::snapshot());
  EXPECT_EQ(countNew(notes, ownId), 0u);
  EXPECT_EQ(countNew(notes, peerId), 1u);
}

// A conversation going back and forth over the long connection: each side's own send comes back to it as a
// push, so its cursor never lags behind the conversation, and every reply arrives as a push (event 7) with no
// pull to fill a gap and no batch announcing the user's own messages again.
TEST_F(MessageFlowTest, ABackAndForthConversationBringsEveryReplyByPushWithoutAPull) {
  start();
  auto inboxZeroPulls = [&] {
    size_t count = 0;
    for (const auto& request : control_.observedOf(kCmdPullUserMessages)) {
      count += request["body"].value("inbox_type", 0) == 0 ? 1 : 0;
    }
    return count;
  };
  constexpr int kRounds = 5;
  size_t pullsAfterFirstRound = 0;
  std::vector<std::string> ownIds;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const int32_t askId = 400 + 2 * round;
    send(receiver_, askId, "{\"text\":\"question " + std::to_string(round) + "\"}");
    ASSERT_TRUE(waitAnswer<2>(askId));
    const std::string askClientId =
        text(answerOf(notesOf(Inbox<2>::snapshot()), askId)->resp.record(kRespSendMessage), kSendRespClientMsgId);
    ASSERT_TRUE(waitEvent<1>(kEventNewMessage, askClientId)) << flow(notesOf(Inbox<1>::snapshot()), 0);
    ownIds.push_back(askClientId);

    const Fields reply = sendAndWait(askId + 1, "{\"text\":\"answer " + std::to_string(round) + "\"}");
    const std::string replyClientId = text(reply, kMessageClientId);
    ASSERT_FALSE(replyClientId.empty());
    ASSERT_TRUE(waitEvent<2>(kEventNewMessage, replyClientId)) << flow(notesOf(Inbox<2>::snapshot()), 0);
    // A pull the start-up posted may still come in during the first round; none may come after it.
    if (round == 0) pullsAfterFirstRound = inboxZeroPulls();
  }
  EXPECT_EQ(inboxZeroPulls(), pullsAfterFirstRound);
  // Every send went over the long connection.
  for (const auto& request : control_.observedOf(kCmdSend)) EXPECT_EQ(request.value("transport", ""), "ws");
  const std::vector<Note> asked = notesOf(Inbox<2>::snapshot());
  for (const std::string& id : ownIds) {
    EXPECT_EQ(batchesWith(asked, id), 0u) << id;
    EXPECT_EQ(countNew(asked, id), 0u) << id;
  }
}

// A push the user never got leaves its successor's previous version ahead of the user's cursor: the
// successor is not applied as a push; a pull fills the gap and brings both.
TEST_F(MessageFlowTest, APushAfterAMissedOneIsNotAppliedAsAPushButPulled) {
  start();
  const Fields first = sendAndWait(120, "{\"text\":\"in order\"}");
  const std::string firstId = text(first, kMessageClientId);
  ASSERT_TRUE(waitEvent<2>(kEventNewMessage, firstId));
  Inbox<2>::clear();
  control_.clearObserved();
  control_.message({{"conversation_id", kConvId},
                    {"sender", 1},
                    {"content", "{\"text\":\"never pushed\"}"},
                    {"client_message_id", "missed-1"},
                    {"to", {2}},
                    {"push", false}});
  ASSERT_EQ(control_.last_status(), 200);
  control_.message({{"conversation_id", kConvId},
                    {"sender", 1},
                    {"content", "{\"text\":\"after the gap\"}"},
                    {"client_message_id", "after-gap-1"},
                    {"to", {2}}});
  ASSERT_EQ(control_.last_status(), 200);
  // A property update is a command message, applied whatever the cursor says; pushes are handled in
  // order, so once it is announced the push after the gap has been handled.
  modifyProperty(121, firstId, 0, "like", "1");
  ASSERT_TRUE(waitAnswer<1>(121));
  ASSERT_TRUE(waitEvent<2>(kEventUpsertMessage, firstId)) << flow(notesOf(Inbox<2>::snapshot()), 0);
  const std::vector<Note> notes = notesOf(Inbox<2>::snapshot());
  for (const std::string id : {"missed-1", "after-gap-1"}) {
    for (const Note& n : notes) {
      EXPECT_FALSE(isMessageEvent(n, kEventUpsertMessage, id) || isMessageEvent(n, kEventNewMessage, id)) << id;
    }
  }

  // The gap is filled by a pull: both messages come into the receiver's store (the missed one was never
  // pushed, so only a pull can have brought it).
  EXPECT_TRUE(eventually([&] { return !control_.observedOf(kCmdPullUserMessages).empty(); }));
  int32_t reqId = 122;
  for (const std::string id : {"missed-1", "after-gap-1"}) {
    SCOPED_TRACE(id);
    const bool stored = eventually([&] {
      const int32_t asked = reqId++;
      call(kCallGetByClientId, receiver_, asked, kDataGetByClientIdReq, target(id));
      if (!waitAnswer<2>(asked)) return false;
      const std::vector<Note> notes = notesOf(Inbox<2>::snapshot());
      const Note* found = answerOf(notes, asked);
      return found != nullptr && text(found->resp.record(kRespMessage).record(1), kMessageClientId) == id;
    });
    EXPECT_TRUE(stored);
  }
}

TEST_F(MessageFlowTest, ARecallIsAnsweredAndBothUsersSeeTheMessageChange) {
  start();
  const Fields sent = sendAndWait(90, "{\"text\":\"take back\"}");
  const std::string clientId = text(sent, kMessageClientId);
  const int64_t serverId = sent.signedVarint(kMessageServerId);
  ASSERT_GT(serverId, 0);
  ASSERT_TRUE(waitEvent<2>(kEventNewMessage, clientId));
  Inbox<1>::clear();
  Inbox<2>::clear();

  call(kCallRecall, sender_, 91, kDataRecallMessageReq, target(clientId));
  ASSERT_TRUE(waitAnswer<1>(91));
  const std::vector<Note> notes = notesOf(Inbox<1>::snapshot());
  const Fields answer = answerOf(notes, 91)->resp.record(kRespRecallMessage);
  EXPECT_EQ(text(answer, kOpRespClientMsgId), clientId);
  EXPECT_EQ(text(answer, kRecallRespStatusCode), "0");
  // The changed message is announced before the answer.
  const std::string sequence = flow(notes, 91, true);
  EXPECT_LT(sequence.find("e23 "), sequence.find("a14 ")) << sequence;
  const auto recalls = control_.observedOf(kCmdRecall);
  ASSERT_EQ(recalls.size(), 1u);
  EXPECT_EQ(recalls[0]["body"]["body"]["recall_message_body"].value("server_message_id", int64_t{0}), serverId)
      << recalls[0].dump();

  // The peer learns of it from the recall notice, as one batch.
  auto batchUpdate = [](const std::vector<Notification>& got) {
    for (const Note& n : notesOf(got)) {
      if (!n.answer && n.number == kEventBatchUpdateConvMsg && n.resp.has(kRespBatchUpdateConvMsg)) return true;
    }
    return false;
  };
  EXPECT_TRUE(Inbox<2>::waitUntil(batchUpdate)) << flow(notesOf(Inbox<2>::snapshot()), 0);
  // A recall is never announced as a new message.
  EXPECT_EQ(countNew(notesOf(Inbox<2>::snapshot()), clientId), 0u);
}

// A delete of a sent message also reaches the user's other instance, from the delete command the server
// pushes to it (no pull).
TEST_F(MessageFlowTest, ADeleteAsksTheServerOnlyForAMessageItKnows) {
  start();
  const int32_t otherDevice = startUser<kSecondDevice>("1", dir_ / "second");
  ASSERT_GT(otherDevice, 0);
  ASSERT_TRUE(control_.waitForConnections(1, 2));
  const Fields sent = sendAndWait(100, "{\"text\":\"sent then deleted\"}");
  const std::string sentId = text(sent, kMessageClientId);
  const int64_t serverId = sent.signedVarint(kMessageServerId);
  ASSERT_GT(serverId, 0);
  ASSERT_TRUE(waitEvent<kSecondDevice>(kEventUpsertMessage, sentId))
      << flow(notesOf(Inbox<kSecondDevice>::snapshot()), 0);
  send(sender_, 101, "{\"text\":\"local only\"}", kCallCreateLocal);
  ASSERT_TRUE(waitAnswer<1>(101));
  const std::vector<Note> created = notesOf(Inbox<1>::snapshot());
  const Fields local = answerOf(created, 101)->resp.record(kRespSendMessage).record(kSendRespMessage);
  const std::string localId = text(local, kMessageClientId);
  ASSERT_FALSE(localId.empty());
  EXPECT_EQ(local.signedVarint(kMessageServerId), 0);

  struct Case {
    std::string clientId;
    int32_t reqId;
    size_t serverDeletes;
  };
  for (const Case& c : {Case{localId, 102, 0}, Case{sentId, 103, 1}}) {
    SCOPED_TRACE(c.clientId);
    Inbox<1>::clear();
    control_.clearObserved();
    call(kCallDelete, sender_, c.reqId, kDataDeleteMessageReq, target(c.clientId));
    ASSERT_TRUE(waitAnswer<1>(c.reqId));
    ASSERT_TRUE(waitEvent<1>(kEventDeleteMessage, c.clientId));
    const std::vector<Note> notes = notesOf(Inbox<1>::snapshot());
    // The server also pushes the delete command to the deleting instance (the request went over HTTP, so
    // the server cannot tell its connection): applied from that push first, the deletion may be announced
    // just after the answer. Announced once either way.
    EXPECT_TRUE(matches(flow(notes, c.reqId), c.serverDeletes == 0 ? "(e13 )?e6 (e13 )?a13 "
                                                                   : "(e13 )?(e6 (e13 )?a13|a13 (e13 )?e6) (e13 )?"))
        << flow(notes, c.reqId);
    const Fields answer = answerOf(notes, c.reqId)->resp.record(kRespDeleteMessage);
    EXPECT_EQ(text(answer, kOpRespClientMsgId), c.clientId);
    EXPECT_EQ(text(answer, kOpRespError), "");
    const auto deletes = control_.observedOf(kCmdDelete);
    ASSERT_EQ(deletes.size(), c.serverDeletes);
    if (!deletes.empty()) {
      EXPECT_EQ(deletes[0]["body"]["body"]["delete_message_body"].value("message_id", int64_t{0}), serverId)
          << deletes[0].dump();
      EXPECT_TRUE(waitEvent<kSecondDevice>(kEventDeleteMessage, c.clientId))
          << flow(notesOf(Inbox<kSecondDevice>::snapshot()), 0);
      // The looping pull asks inbox 1 every 10 s whatever else happens, so under load one of its runs may
      // fall in here; a pull for the pushed delete would ask the inbox of its conversation, 0.
      std::vector<nlohmann::json> pulls;
      for (const auto& pull : control_.observedOf(kCmdPullUserMessages)) {
        if (pull.at("body").value("inbox_type", 0) == 0) pulls.push_back(pull);
      }
      EXPECT_TRUE(pulls.empty()) << nlohmann::json(pulls).dump();
    }
  }
  // The other instance no longer holds it.
  EXPECT_EQ(text(Fields::parse(storedCopy<kSecondDevice>(otherDevice, 104, sentId)), kMessageClientId), "");
}

// A property change is shown at once (status 0), then settled by the server's answer: confirmed (status 1)
// or, when refused, taken back; the answer comes after both announcements.
TEST_F(MessageFlowTest, APropertyChangeIsShownAtOnceAndSettledByTheServersAnswer) {
  start();
  struct Case {
    const char* name;
    nlohmann::json answer;  // override of the property command, null for the server's own answer
    bool refused;
  };
  const std::vector<Case> cases = {
      {"accepted", nullptr, false},
      {"refused with status 5",
       {{"cmd", kCmdSetProperty}, {"status_code", 5}, {"error_desc", "not now"}, {"times", 1}},
       true},
      // A refusal without a description still reads as a failure.
      {"refused without a description", {{"cmd", kCmdSetProperty}, {"status_code", 5}, {"times", 1}}, true},
  };
  int32_t reqId = 400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fields sent = sendAndWait(++reqId, "{\"text\":\"react to me\"}");
    const std::string clientId = text(sent, kMessageClientId);
    ASSERT_GT(sent.signedVarint(kMessageServerId), 0);
    ASSERT_TRUE(waitEvent<2>(kEventNewMessage, clientId));
    Inbox<1>::clear();
    Inbox<2>::clear();
    control_.clearObserved();
    if (!c.answer.is_null()) {
      ASSERT_TRUE(control_.override(c.answer));
    }

    modifyProperty(++reqId, clientId, 0, "like", "1");
    ASSERT_TRUE(waitAnswer<1>(reqId));
    const std::vector<Note> notes = notesOf(Inbox<1>::snapshot());
    // Every announcement comes before the answer. The server's property update reaches the user's own
    // connection too, so an accepted change may be announced once more in between.
    EXPECT_TRUE(matches(flow(notes, reqId), "(e13 )?e5 (e13 |e5 )*e5 (e13 )?a26 ")) << flow(notes, reqId);
    std::vector<std::map<std::string, std::vector<int64_t>>> shown;
    for (const Note& n : notes) {
      if (isMessageEvent(n, kEventUpsertMessage, clientId)) shown.push_back(propertyStatusesOf(rawMessageOf(n)));
    }
    ASSERT_GE(shown.size(), 2u);
    EXPECT_EQ(shown[0]["like"], std::vector<int64_t>{0});
    const Fields answer = answerOf(notes, reqId)->resp.record(kRespModifyProperty);
    EXPECT_EQ(text(answer, kOpRespClientMsgId), clientId);
    EXPECT_EQ(control_.observedOf(kCmdSetProperty).size(), 1u);
    if (c.refused) {
      // Taken back to what the message held before; nothing was pushed.
      ASSERT_EQ(shown.size(), 2u);
      EXPECT_EQ(shown[1].count("like"), 0u);
      EXPECT_NE(text(answer, kOpRespError), "");
    } else {
      EXPECT_TRUE(std::any_of(shown.begin(), shown.end(),
                              [](auto& statuses) { return statuses["like"] == std::vector<int64_t>{1}; }));
      EXPECT_EQ(text(answer, kOpRespError), "");
      // The peer takes the change from the server's property update.
      EXPECT_TRUE(Inbox<2>::waitUntil([&](const std::vector<Notification>& got) {
        for (const Note& n : notesOf(got)) {
          if (isMessageEvent(n, kEventUpsertMessage, clientId) && propertyStatusesOf(rawMessageOf(n)).count("like")) {
            return true;
          }
        }
        return false;
      })) << flow(notesOf(Inbox<2>::snapshot()), 0);
    }
    control_.clearOverrides();
  }
}

// The lookups and the local-only operations: a message the instance never stored is looked up on the
// server (and not stored), a page of the conversation comes from the store, a send-failed mark and a
// local delete are announced but never answered, and neither reaches the server.
TEST_F(MessageFlowTest, LookupsAndLocalOnlyOperationsAnswerAsTheHostExpects) {
  start();
  std::vector<Fields> sent;
  for (int i = 0; i < 3; ++i) {
    sent.push_back(sendAndWait(140 + i, "{\"text\":\"page " + std::to_string(i) + "\"}"));
    ASSERT_GT(sent.back().signedVarint(kMessageServerId), 0);
  }
  const nlohmann::json serverOnly = control_.message({{"conversation_id", kConvId},
                                                      {"sender", 2},
                                                      {"content", "{\"text\":\"never pushed\"}"},
                                                      {"client_message_id", "server-only-1"},
                                                      {"to", {1}},
                                                      {"push", false}});
  ASSERT_EQ(control_.last_status(), 200) << serverOnly.dump();
  const nlohmann::json& idJson =
      serverOnly.contains("message") ? serverOnly["message"]["server_message_id"] : serverOnly["server_message_id"];
  const int64_t serverOnlyId = idJson.is_string() ? std::stoll(idJson.get<std::string>()) : idJson.get<int64_t>();
  control_.clearObserved();

  auto answer = [&](int32_t type, int32_t reqId, uint32_t member, const Wire& record) {
    call(type, sender_, reqId, member, record);
    EXPECT_TRUE(waitAnswer<1>(reqId));
    const std::vector<Note> notes = notesOf(Inbox<1>::snapshot());
    const Note* found = answerOf(notes, reqId);
    return found == nullptr ? Fields{} : found->resp;
  };
  // Not stored here: the server's copy, left unstored.
  Fields got = answer(kCallGetByServerId, 150, kDataGetByServerIdReq,
                      Wire().bytes(1, kConvId).varint(2, static_cast<uint64_t>(serverOnlyId)));
  EXPECT_EQ(text(got.record(kRespMessage).record(1), kMessageClientId), "server-only-1");
  EXPECT_EQ(control_.observedOf(kCmdLookup).size(), 1u);
  got = answer(kCallGetByClientId, 151, kDataGetByClientIdReq, target("server-only-1"));
  ASSERT_TRUE(got.has(kRespMessage));
  EXPECT_EQ(text(got.record(kRespMessage).record(1), kMessageClientId), "");
  // An unknown conversation: an empty message, without asking the server.
  got = answer(kCallGetByServerId, 152, kDataGetByServerIdReq,
               Wire().bytes(1, "0:1:1:999").varint(2, static_cast<uint64_t>(serverOnlyId)));
  ASSERT_TRUE(got.has(kRespMessage));
  EXPECT_EQ(text(got.record(kRespMessage).record(1), kMessageClientId), "");
  EXPECT_EQ(control_.observedOf(kCmdLookup).size(), 1u);

  // The older side of the newest message, itself included: the three sent, newest first.
  const int64_t newestIndex = sent[2].signedVarint(11);
  got = answer(kCallGetList, 153, kDataGetListReq,
               Wire().bytes(1, kConvId).bytes(2, std::to_string(newestIndex)).varint(3, 10).varint(5, 1));
  std::vector<std::string> listed;
  for (const std::string& raw : Fields::repeated(text(got, kRespMessageList), 1)) {
    listed.push_back(text(Fields::parse(raw), kMessageClientId));
  }
  EXPECT_EQ(listed, (std::vector<std::string>{text(sent[2], kMessageClientId), text(sent[1], kMessageClientId),
                                              text(sent[0], kMessageClientId)}));
  EXPECT_EQ(text(got.record(kRespMessageList), 4), kConvId);
  // A cursor that is no number lists nothing.
  got = answer(kCallGetList, 154, kDataGetListReq, Wire().bytes(1, kConvId).bytes(2, "latest").varint(3, 10));
  EXPECT_TRUE(Fields::repeated(text(got, kRespMessageList), 1).empty());

  // Announced, never answered, never sent to the server.
  const std::string failedId = text(sent[0], kMessageClientId);
  const std::string localId = text(sent[1], kMessageClientId);
  call(kCallMarkSendFailed, sender_, 155, kDataMarkSendFailedReq, target(failedId));
  ASSERT_TRUE(Inbox<1>::waitUntil([&](const std::vector<Notification>& all) {
    for (const Note& n : notesOf(all)) {
      if (isMessageEvent(n, kEventUpsertMessage, failedId) && messageOf(n).signedVarint(kMessageFlightStatus) == -1) {
        return true;
      }
    }
    return false;
  }));
  call(kCallDeleteLocal, sender_, 156, kDataDeleteLocalReq, target(localId));
  ASSERT_TRUE(waitEvent<1>(kEventDeleteMessage, localId));
  // Answers go out in order behind the events: once a later call is answered, an answer to either would
  // have come.
  (void)answer(kCallGetByClientId, 157, kDataGetByClientIdReq, target(localId));
  std::vector<Note> notes = notesOf(Inbox<1>::snapshot());
  EXPECT_EQ(answerOf(notes, 155), nullptr);
  EXPECT_EQ(answerOf(notes, 156), nullptr);
  EXPECT_TRUE(control_.observedOf(kCmdDelete).empty());

  // A batch local-ext change: one event with every named message that is stored, merged; never answered,
  // never sent to the server.
  const std::string newestId = text(sent[2], kMessageClientId);
  Inbox<1>::clear();
  control_.clearObserved();
  Wire batch;
  batch.record(1, target(failedId).record(kOpReqExt, Wire().bytes(1, "tag").bytes(2, "first")))
      .record(1, target("never-stored").record(kOpReqExt, Wire().bytes(1, "tag").bytes(2, "lost")))
      .record(1, target(newestId).record(kOpReqExt, Wire().bytes(1, "tag").bytes(2, "newest")));
  call(kCallBatchLocalExt, sender_, 158, kDataBatchLocalExtReq, batch);
  auto batchEvents = [](const std::vector<Note>& all) {
    std::vector<const Note*> out;
    for (const Note& n : all) {
      if (!n.answer && n.number == kEventBatchUpdateMessages) out.push_back(&n);
    }
    return out;
  };
  ASSERT_TRUE(
      Inbox<1>::waitUntil([&](const std::vector<Notification>& all) { return !batchEvents(notesOf(all)).empty(); }));
  (void)answer(kCallGetByClientId, 159, kDataGetByClientIdReq, target(newestId));
  notes = notesOf(Inbox<1>::snapshot());
  const std::vector<const Note*> batches = batchEvents(notes);
  ASSERT_EQ(batches.size(), 1u);
  std::map<std::string, std::string> tags;
  for (const std::string& raw : Fields::repeated(text(batches[0]->resp, kRespLatestMessageList), 1)) {
    tags[text(Fields::parse(raw), kMessageClientId)] = stringMapOf(raw, kMessageLocalExt)["tag"];
  }
  EXPECT_EQ(tags, (std::map<std::string, std::string>{{failedId, "first"}, {newestId, "newest"}}));
  EXPECT_EQ(answerOf(notes, 158), nullptr);
  for (const auto& request : control_.observed()) {
    EXPECT_NE(request.value("user_id", int64_t{0}), 1) << request.dump();
  }

  // The diagnostic download pulls the conversation's history, older pages of 50 from its last message, and
  // answers nothing.
  control_.clearObserved();
  call(kCallMockDump, sender_, 160, kDataGetByClientIdReq, Wire());
  EXPECT_TRUE(eventually([&] {
    for (const auto& request : control_.observedOf(kCmdHistory)) {
      const auto& body = request["body"]["body"]["messages_in_conversation_body"];
      if (body.value("conversation_id", "") == kConvId && body.value("limit", 0) == 50 &&
          body.value("anchor_index", int64_t{0}) == newestIndex) {
        return true;
      }
    }
    return false;
  })) << control_.observed().dump();
  (void)answer(kCallGetByClientId, 161, kDataGetByClientIdReq, target(newestId));
  EXPECT_EQ(answerOf(notesOf(Inbox<1>::snapshot()), 160), nullptr);

  // The call returns at once, the download going on elsewhere: here its pull is left unanswered, which
  // would hold the host's thread until the transport's time limit.
  ASSERT_TRUE(control_.override({{"cmd", kCmdHistory}, {"action", "silent"}, {"times", 1}}));
  control_.clearObserved();
  const auto began = std::chrono::steady_clock::now();
  call(kCallMockDump, sender_, 170, kDataGetByClientIdReq, Wire());
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  EXPECT_TRUE(eventually([&] { return !control_.observedOf(kCmdHistory).empty(); }));
}

TEST_F(MessageFlowTest, ALocalExtChangeIsAnnouncedAndAnsweredWithoutTheServer) {
  start();
  const Fields sent = sendAndWait(110, "{\"text\":\"with ext\"}");
  const std::string clientId = text(sent, kMessageClientId);
  ASSERT_FALSE(clientId.empty());
  Inbox<1>::clear();
  control_.clearObserved();

  Wire ext = target(clientId);
  ext.record(kOpReqExt, Wire().bytes(1, "pinned").bytes(2, "yes"));
  call(kCallLocalExt, sender_, 111, kDataLocalExtReq, ext);
  ASSERT_TRUE(waitAnswer<1>(111));
  const std::vector<Note> notes = notesOf(Inbox<1>::snapshot());
  EXPECT_EQ(withoutConversationEvents(flow(notes, 111)), "e5 a26 ");
  const Fields answer = answerOf(notes, 111)->resp.record(kRespModifyProperty);
  EXPECT_EQ(text(answer, kOpRespClientMsgId), clientId);
  EXPECT_EQ(text(answer, kOpRespError), "");
  size_t announced = 0;
  for (const Note& n : notes) {
    if (!isMessageEvent(n, kEventUpsertMessage, clientId)) continue;
    ++announced;
    // Merged into what the send answer left there.
    const std::map<std::string, std::string> localExt = stringMapOf(rawMessageOf(n), kMessageLocalExt);
    EXPECT_EQ(localExt.count("pinned") ? localExt.at("pinned") : "", "yes");
    EXPECT_EQ(localExt.count("s:send_response_check_code") ? localExt.at("s:send_response_check_code") : "", "0");
  }
  EXPECT_EQ(announced, 1u);
  EXPECT_TRUE(control_.observedOf(kCmdSetProperty).empty());
  EXPECT_TRUE(control_.observedOf(kCmdSend).empty());
}

// Only a recall answer with its body reaches the host, whatever its status; an accepted one (status 0 or 200)
// recalls the message here with or without its body. An answer of zero bytes carries nothing and is no
// answer. The cases without an answer are closed by a later recall whose answer comes after theirs would have.
TEST_F(MessageFlowTest, ARecallAnswerIsAnsweredWithItsBodyAndAppliedWhenAccepted) {
  start();
  struct Case {
    const char* name;
    std::vector<nlohmann::json> overrides;
    bool answered;
    std::string status;
    std::string error;
    bool toast;
    bool recalled;
  };
  const std::vector<Case> cases = {
      {"refused with a recall body",
       {{{"cmd", kCmdRecall},
         {"status_code", 5},
         {"error_desc", "too late"},
         {"body", {{"recall_message_body", {{"toast", "not any more"}}}}},
         {"times", 1}}},
       true,
       "5",
       "too late",
       true,
       false},
      {"refused with another body",
       {{{"cmd", kCmdRecall}, {"status_code", 5}, {"body", nlohmann::json::object()}, {"times", 1}}},
       true,
       "5",
       "",
       false,
       false},
      {"a success without its body",
       {{{"cmd", kCmdRecall}, {"status_code", 200}, {"no_body", true}, {"times", 1}}},
       false,
       "",
       "",
       false,
       true},
      // Over HTTP only: a long-connection answer always names its request.
      {"a success of zero bytes",
       {{{"cmd", kCmdRecall}, {"transport", "ws"}, {"action", "silent"}, {"times", 3}},
        {{"cmd", kCmdRecall}, {"transport", "http"}, {"zero_byte_answer", true}, {"times", 1}}},
       false,
       "",
       "",
       false,
       false},
      {"silence",
       {{{"cmd", kCmdRecall}, {"transport", "ws"}, {"action", "silent"}, {"times", 3}},
        // Dropped once: the HTTP attempt goes out once, even on a kept-alive connection the start-up left.
        {{"cmd", kCmdRecall}, {"transport", "http"}, {"action", "drop"}, {"times", 1}}},
       false,
       "",
       "",
       false,
       false},
  };
  int32_t reqId = 700;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fields sent = sendAndWait(++reqId, "{\"text\":\"maybe take back\"}");
    const std::string clientId = text(sent, kMessageClientId);
    ASSERT_GT(sent.signedVarint(kMessageServerId), 0);
    const Fields fence = sendAndWait(++reqId, "{\"text\":\"taken back\"}");
    const std::string fenceId = text(fence, kMessageClientId);
    ASSERT_GT(fence.signedVarint(kMessageServerId), 0);
    Inbox<1>::clear();
    control_.clearObserved();
    control_.clearOverrides();
    for (const nlohmann::json& change : c.overrides) ASSERT_TRUE(control_.override(change));

    const int32_t recallReq = ++reqId;
    call(kCallRecall, sender_, recallReq, kDataRecallMessageReq, target(clientId));
    if (c.answered) {
      ASSERT_TRUE(waitAnswer<1>(recallReq));
    } else {
      // Every attempt was made (the silent case: three over the long connection, then HTTP).
      ASSERT_TRUE(control_.waitForObserved(
          [&](const nlohmann::json& all) {
            for (const auto& request : all) {
              if (request.value("cmd", -1) != kCmdRecall) continue;
              if (c.overrides.size() == 1 || request.value("transport", "") == "http") return true;
            }
            return false;
          },
          std::chrono::seconds(60)));
      if (c.recalled) {
        ASSERT_TRUE(Inbox<1>::waitUntil(
            [&](const std::vector<Notification>& got) { return batchesWith(notesOf(got), clientId) > 0; }));
      }
      // The fence goes over the long connection, which answers again.
      const int32_t fenceReq = ++reqId;
      call(kCallRecall, sender_, fenceReq, kDataRecallMessageReq, target(fenceId));
      ASSERT_TRUE(waitAnswer<1>(fenceReq, std::chrono::seconds(60)));
    }
    const std::vector<Note> notes = notesOf(Inbox<1>::snapshot());
    const Note* answer = answerOf(notes, recallReq);
    ASSERT_EQ(answer != nullptr, c.answered);
    if (answer != nullptr) {
      const Fields resp = answer->resp.record(kRespRecallMessage);
      EXPECT_EQ(text(resp, kOpRespClientMsgId), clientId);
      EXPECT_EQ(text(resp, kRecallRespStatusCode), c.status);
      EXPECT_EQ(text(resp, 4), c.error);
      EXPECT_EQ(resp.has(5), c.toast);
      if (c.toast) {
        EXPECT_EQ(text(resp, 5), "not any more");
      }
    }
    // Recalled here and announced in one batch, or neither.
    EXPECT_EQ(batchesWith(notes, clientId), c.recalled ? 1u : 0u);
    EXPECT_EQ(stringMapOf(storedCopy<1>(sender_, ++reqId, clientId), 16).count("s:is_recalled"), c.recalled ? 1u : 0u);
  }
}

// Ext updates (50002) and the end of a conversation (50005), pushed and pulled: an ext update replaces the
// stored message's ext and reaches the host in one batch event; a destroyed conversation is left by the
// user, announced as a conversation change when pushed and in the page's batch when pulled.
TEST_F(MessageFlowTest, ExtUpdatesAndDestroyedConversationsApplyFromPushesAndPulls) {
  start();
  struct Case {
    const char* name;
    bool pushed;
  };
  int32_t reqId = 500;
  int64_t version = 1'000'000;
  for (const Case& c : {Case{"ext update pushed", true}, Case{"ext update pulled", false}}) {
    SCOPED_TRACE(c.name);
    const auto [clientId, serverId] = sharedMessage(++reqId, "{\"text\":\"to be updated\"}");
    ASSERT_FALSE(clientId.empty());
    const auto [fenceId, fenceServerId] = sharedMessage(++reqId, "{\"text\":\"fence\"}");
    ASSERT_FALSE(fenceId.empty());
    Inbox<2>::clear();
    control_.clearObserved();
    control_.message(extUpdate(clientId, serverId, ++version, c.name, 2, c.pushed));
    ASSERT_EQ(control_.last_status(), 200);
    if (c.pushed) {
      ASSERT_TRUE(Inbox<2>::waitUntil(
          [&](const std::vector<Notification>& got) { return batchesWith(notesOf(got), clientId) > 0; }));
    } else {
      pullWithFence(2, fenceServerId);
      ASSERT_TRUE(waitEvent<2>(kEventDeleteMessage, fenceId)) << flow(notesOf(Inbox<2>::snapshot()), 0, true);
      EXPECT_FALSE(control_.observedOf(kCmdPullUserMessages).empty());
      // The page's batch is announced once the page is stored, which may come after the fence's own event.
      ASSERT_TRUE(Inbox<2>::waitUntil(
          [&](const std::vector<Notification>& got) { return batchesWith(notesOf(got), clientId) > 0; }))
          << flow(notesOf(Inbox<2>::snapshot()), 0, true);
    }
    const std::string stored = storedCopy<2>(receiver_, ++reqId, clientId);
    EXPECT_EQ(stringMapOf(stored, 16)["tag"], c.name);
    EXPECT_EQ(Fields::parse(stored).signedVarint(13), version);
    EXPECT_EQ(batchesWith(notesOf(Inbox<2>::snapshot()), clientId), 1u);
    // Neither a new message nor a message of its own.
    EXPECT_EQ(countNew(notesOf(Inbox<2>::snapshot()), clientId), 0u);
  }

  // Destroyed: pushed to user 2, pulled by user 1.
  const nlohmann::json destroyed = {
      {"conversation_id", kConvId}, {"sender", 1}, {"message_type", kTypeConvDestroyed}, {"content", "{}"}};
  {
    SCOPED_TRACE("destroyed, pushed");
    nlohmann::json row = destroyed;
    row["client_message_id"] = "destroyed-pushed";
    row["to"] = {2};
    control_.message(row);
    ASSERT_EQ(control_.last_status(), 200);
    EXPECT_TRUE(Inbox<2>::waitUntil([&](const std::vector<Notification>& got) {
      for (const Note& n : notesOf(got)) {
        if (n.answer || n.number != kEventUpdateConversation) continue;
        const Fields conv = n.resp.record(kRespConversation).record(1);
        if (text(conv, kConversationId) == kConvId && conv.signedVarint(kConversationIsParticipant) == 0) return true;
      }
      return false;
    })) << flow(notesOf(Inbox<2>::snapshot()), 0, true);
  }
  {
    SCOPED_TRACE("destroyed, pulled");
    Inbox<1>::clear();
    nlohmann::json row = destroyed;
    row["client_message_id"] = "destroyed-pulled";
    row["to"] = {1};
    row["push"] = false;
    control_.message(row);
    ASSERT_EQ(control_.last_status(), 200);
    control_.push({{"user_id", 1}, {"inbox_type", 0}, {"notify", {{"need_pull", true}}}});
    EXPECT_TRUE(Inbox<1>::waitUntil([&](const std::vector<Notification>& got) {
      for (const Note& n : notesOf(got)) {
        if (n.answer || n.number != kEventBatchUpdateConvMsg) continue;
        for (const Fields& conv : batchConversationsOf(n)) {
          if (text(conv, kConversationId) == kConvId && conv.signedVarint(kConversationIsParticipant) == 0) {
            return true;
          }
        }
      }
      return false;
    })) << flow(notesOf(Inbox<1>::snapshot()), 0, true);
  }
}

// An ext update whose write the message store refused is not kept in memory either: the host is answered
// what the store holds, the command cursor stays, and when the next pull brings the update again it is
// stored.
TEST_F(MessageFlowTest, AnExtUpdateTheStoreRefusedIsStoredWhenThePullBringsItAgain) {
  start();
  const auto [clientId, serverId] = sharedMessage(800, "{\"text\":\"to be updated\"}");
  ASSERT_FALSE(clientId.empty());
  const int64_t version = 2'000'000;
  const fs::path store = dir_ / "2" / "nolva_im_message_db";
  {
    StoreWriteLock lock(store, "2");
    ASSERT_TRUE(lock.held());
    Inbox<2>::clear();
    control_.message(extUpdate(clientId, serverId, version, "refused once", 2, true));
    ASSERT_EQ(control_.last_status(), 200);
    ASSERT_TRUE(
        Inbox<2>::waitUntil([](const std::vector<Notification>& got) { return reportedRefusal(notesOf(got)); }));
    const std::string answered = storedCopy<2>(receiver_, 801, clientId);
    EXPECT_NE(stringMapOf(answered, 16)["tag"], "refused once");
    EXPECT_NE(Fields::parse(answered).signedVarint(13), version);
  }
  Inbox<2>::clear();
  control_.push({{"user_id", 2}, {"inbox_type", 0}, {"notify", {{"need_pull", true}}}});
  ASSERT_TRUE(Inbox<2>::waitUntil([&](const std::vector<Notification>& got) {
    return batchesWith(notesOf(got), clientId) > 0;
  })) << flow(notesOf(Inbox<2>::snapshot()), 0, true);
  const std::string answered = storedCopy<2>(receiver_, 802, clientId);
  EXPECT_EQ(stringMapOf(answered, 16)["tag"], "refused once");
  EXPECT_EQ(Fields::parse(answered).signedVarint(13), version);

  // The store itself, read once the library has let go of it.
  lib().release(receiver_);
  ASSERT_TRUE(eventually([&] { return openFilesUnder(dir_ / "2").empty(); }));
  std::erase_if(live_, [&](const Live& live) { return live.handle == receiver_; });
  sqlite3* db = nullptr;
  const std::string key = sha256Hex("2");
  ASSERT_EQ(sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_key(db, key.data(), static_cast<int>(key.size())), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT version_v2 FROM message_meta WHERE msg_uuid = ?", -1, &stmt, nullptr),
            SQLITE_OK);
  sqlite3_bind_text(stmt, 1, clientId.c_str(), -1, SQLITE_TRANSIENT);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int64(stmt, 0), version);
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
}

// A command the store refused is not passed by the command cursor: the next command, which the store takes,
// waits for the pull instead of raising the cursor past the refused one, and that pull brings both, each
// applied and announced once.
TEST_F(MessageFlowTest, ACommandAfterARefusedOneWaitsForThePullThatBringsBoth) {
  start();
  const auto [refusedId, refusedServerId] = sharedMessage(810, "{\"text\":\"refused first\"}");
  const auto [keptId, keptServerId] = sharedMessage(811, "{\"text\":\"kept next\"}");
  ASSERT_FALSE(refusedId.empty());
  ASSERT_FALSE(keptId.empty());
  {
    StoreWriteLock lock(dir_ / "2" / "nolva_im_message_db", "2");
    ASSERT_TRUE(lock.held());
    Inbox<2>::clear();
    control_.message(extUpdate(refusedId, refusedServerId, 2'000'000, "refused first", 2, true));
    ASSERT_EQ(control_.last_status(), 200);
    ASSERT_TRUE(
        Inbox<2>::waitUntil([](const std::vector<Notification>& got) { return reportedRefusal(notesOf(got)); }));
  }
  Inbox<2>::clear();
  control_.message(extUpdate(keptId, keptServerId, 2'000'001, "kept next", 2, true));
  ASSERT_EQ(control_.last_status(), 200);
  ASSERT_TRUE(Inbox<2>::waitUntil([&](const std::vector<Notification>& got) {
    const std::vector<Note> notes = notesOf(got);
    return batchesWith(notes, refusedId) > 0 && batchesWith(notes, keptId) > 0;
  })) << flow(notesOf(Inbox<2>::snapshot()), 0, true);
  EXPECT_EQ(stringMapOf(storedCopy<2>(receiver_, 812, refusedId), 16)["tag"], "refused first");
  EXPECT_EQ(stringMapOf(storedCopy<2>(receiver_, 813, keptId), 16)["tag"], "kept next");
  const std::vector<Note> notes = notesOf(Inbox<2>::snapshot());
  EXPECT_EQ(batchesWith(notes, refusedId), 1u) << flow(notes, 0, true);
  EXPECT_EQ(batchesWith(notes, keptId), 1u) << flow(notes, 0, true);
}

// Another process holds one of the receiver's stores (its write lock) while pushes arrive, among them the
// first messages of a conversation the receiver does not hold yet. The refused writes cost no message: once
// the store is free, the next push finds its cursor behind and the pull brings what was refused. Every
// message is then stored once and announced, and each conversation's last message and unread count are
// those of its messages, as the host is answered and in the stores.
TEST_F(MessageFlowTest, AStoreHeldByAnotherProcessDelaysPushesAndLosesNone) {
  start();
  struct Case {
    const char* name;
    const char* store;
  };
  const Case cases[] = {{"message store held", "nolva_im_message_db"}, {"conversation store held", "nolva_im_conv_db"}};
  std::map<std::string, std::vector<std::string>> sent;  // client ids by conversation, in order
  int64_t shortId = 9400;
  int32_t reqId = 9400;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string newConv = "0:1:2:" + std::to_string(++shortId);
    ASSERT_TRUE(
        control_
            .seed({{"conversations",
                    {{{"id", newConv}, {"short_id", shortId}, {"type", 1}, {"inbox_type", 0}, {"members", {1, 2}}}}}})
            .value("ok", false));
    std::vector<std::string> ids;
    auto push = [&](const std::string& convId, const std::string& clientId) {
      control_.message({{"conversation_id", convId},
                        {"sender", 1},
                        {"content", nlohmann::json{{"text", clientId}}.dump()},
                        {"client_message_id", clientId},
                        {"to", {2}},
                        {"push", true}});
      EXPECT_EQ(control_.last_status(), 200) << clientId;
      sent[convId].push_back(clientId);
      ids.push_back(clientId);
    };
    const std::string prefix = "held-" + std::to_string(shortId);
    Inbox<2>::clear();
    {
      StoreWriteLock lock(dir_ / "2" / c.store, "2");
      ASSERT_TRUE(lock.held());
      push(kConvId, prefix + "-a");
      push(newConv, prefix + "-first");
      push(kConvId, prefix + "-b");
      push(newConv, prefix + "-second");
      ASSERT_TRUE(
          Inbox<2>::waitUntil([](const std::vector<Notification>& got) { return reportedRefusal(notesOf(got)); }));
    }
    push(kConvId, prefix + "-after");
    const bool allAnnounced = Inbox<2>::waitUntil([&](const std::vector<Notification>& got) {
      const std::vector<Note> notes = notesOf(got);
      return std::all_of(ids.begin(), ids.end(),
                         [&](const std::string& id) { return countNew(notes, id) + batchesWith(notes, id) > 0; });
    });
    const std::vector<Note> notes = notesOf(Inbox<2>::snapshot());
    EXPECT_TRUE(allAnnounced) << flow(notes, 0, true);
    // Once: as new when its push was stored, else in the batch of the page that brought it.
    for (const std::string& id : ids)
      EXPECT_EQ(countNew(notes, id) + batchesWith(notes, id), 1u) << id << ": " << flow(notes, 0, true);
    for (const std::string& convId : {kConvId, newConv}) {
      call(kCallConvAndLastMsg, receiver_, ++reqId, kDataConvAndLastMsgReq, Wire().bytes(1, convId));
      ASSERT_TRUE(waitAnswer<2>(reqId));
      const Fields conversation =
          answerOf(notesOf(Inbox<2>::snapshot()), reqId)->resp.record(kRespConvAndLastMessage).record(1);
      EXPECT_EQ(text(conversation, kConversationId), convId);
      EXPECT_EQ(text(conversation.record(kConversationLastMessage), kMessageClientId), sent[convId].back()) << convId;
      EXPECT_EQ(conversation.signedVarint(kConversationUnreadCount), static_cast<int64_t>(sent[convId].size()))
          << convId;
    }
  }

  // The stores themselves, read once the library has let go of them.
  lib().release(receiver_);
  ASSERT_TRUE(eventually([&] { return openFilesUnder(dir_ / "2").empty(); }));
  std::erase_if(live_, [&](const Live& live) { return live.handle == receiver_; });
  UserStore messages(dir_ / "2" / "nolva_im_message_db", "2", SQLITE_OPEN_READONLY);
  UserStore conversations(dir_ / "2" / "nolva_im_conv_db", "2", SQLITE_OPEN_READONLY);
  for (const auto& [convId, ids] : sent) {
    SCOPED_TRACE(convId);
    for (const std::string& id : ids) {
      EXPECT_EQ(messages.number("SELECT COUNT(*) FROM message_meta WHERE msg_uuid = '" + id + "'"), 1) << id;
    }
    EXPECT_EQ(messages.number("SELECT COUNT(*) FROM message_meta WHERE conversation_id = '" + convId + "'"),
              static_cast<int64_t>(ids.size()));
    EXPECT_EQ(conversations.text("SELECT last_msg_uuid FROM CONV_LIST WHERE conversation_id = '" + convId + "'"),
              ids.back());
    EXPECT_EQ(conversations.number("SELECT unread_count FROM CONV_LIST WHERE conversation_id = '" + convId + "'"),
              static_cast<int64_t>(ids.size()));
  }
}

// With the switches set, recall notices and ext updates change nothing, pushed or pulled; the rest of the
// same page or of the following pushes is still handled.
TEST_F(MessageFlowTest, IgnoredRecallNoticesAndExtUpdatesChangeNothing) {
  ignoreRecallNotices_ = true;
  ignoreExtUpdates_ = true;
  start();
  struct Case {
    const char* name;
    int32_t type;
    bool pushed;
  };
  const std::vector<Case> cases = {
      {"recall notice pushed", kTypeRecallNotice, true},
      {"recall notice pulled", kTypeRecallNotice, false},
      {"ext update pushed", kTypeExtUpdate, true},
      {"ext update pulled", kTypeExtUpdate, false},
  };
  int32_t reqId = 600;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [clientId, serverId] = sharedMessage(++reqId, "{\"text\":\"left alone\"}");
    ASSERT_FALSE(clientId.empty());
    const auto [fenceId, fenceServerId] = sharedMessage(++reqId, "{\"text\":\"fence\"}");
    ASSERT_FALSE(fenceId.empty());
    Inbox<2>::clear();
    if (c.type == kTypeExtUpdate) {
      control_.message(extUpdate(clientId, serverId, 1'000'000 + reqId, c.name, 2, c.pushed));
    } else {
      control_.message(
          {{"conversation_id", kConvId},
           {"sender", 1},
           {"message_type", kTypeRecallNotice},
           {"client_message_id", std::string("notice-") + std::to_string(reqId)},
           {"ext",
            {{"s:target_client_message_id", clientId}, {"s:target_server_message_id", std::to_string(serverId)}}},
           {"to", {2}},
           {"push", c.pushed}});
    }
    ASSERT_EQ(control_.last_status(), 200);
    if (c.pushed) {
      // Pushes of one connection are handled in order: the next message's announcement closes the case.
      const std::string after = std::string("after-") + std::to_string(reqId);
      control_.message({{"conversation_id", kConvId},
                        {"sender", 1},
                        {"content", "{\"text\":\"after\"}"},
                        {"client_message_id", after},
                        {"to", {2}}});
      ASSERT_TRUE(waitEvent<2>(kEventNewMessage, after));
    } else {
      pullWithFence(2, fenceServerId);
      ASSERT_TRUE(waitEvent<2>(kEventDeleteMessage, fenceId)) << flow(notesOf(Inbox<2>::snapshot()), 0, true);
    }
    EXPECT_EQ(batchesWith(notesOf(Inbox<2>::snapshot()), clientId), 0u);
    const std::string stored = storedCopy<2>(receiver_, ++reqId, clientId);
    EXPECT_EQ(text(Fields::parse(stored), kMessageClientId), clientId);
    const std::map<std::string, std::string> ext = stringMapOf(stored, 16);
    EXPECT_EQ(ext.count("tag"), 0u);
    EXPECT_EQ(ext.count("s:is_recalled"), 0u);
  }
}

// ---- Answers no other case pins: the list's paging flags, and the failure texts of delete, property and
// local-ext changes. ----

// getMessageList around a cursor: the newer page in ascending index, the older page, both together, each
// with its has-more flag, and never a message the host does not show (a type from 2000 up, stored here).
TEST_F(MessageFlowTest, AMessageListPagesEitherWayWithItsFlagsAndLeavesHiddenMessagesOut) {
  start();
  std::vector<std::string> ids;  // m0 .. m5, in index order
  std::vector<int64_t> indexes;
  auto sendVisible = [&](int32_t reqId) {
    const Fields sent = sendAndWait(reqId, "{\"text\":\"listed " + std::to_string(reqId) + "\"}");
    ids.push_back(text(sent, kMessageClientId));
    indexes.push_back(sent.signedVarint(11));
  };
  for (int32_t i = 0; i < 3; ++i) sendVisible(500 + i);
  control_.message({{"conversation_id", kConvId},
                    {"sender", 2},
                    {"message_type", 2001},
                    {"content", "{\"text\":\"hidden\"}"},
                    {"client_message_id", "hidden-1"},
                    {"to", {1}},
                    {"push", true}});
  ASSERT_EQ(control_.last_status(), 200);
  int32_t lookup = 600;
  ASSERT_TRUE(eventually([&] {
    return text(Fields::parse(storedCopy<1>(sender_, ++lookup, "hidden-1")), kMessageClientId) == "hidden-1";
  }));
  for (int32_t i = 3; i < 6; ++i) sendVisible(500 + i);
  for (const std::string& id : ids) ASSERT_FALSE(id.empty());
  // The send answer carries the index the message had when it was built; the cursor is the stored one.
  ASSERT_TRUE(eventually([&] {
    const int64_t stored = Fields::parse(storedCopy<1>(sender_, ++lookup, ids[2])).signedVarint(11);
    return stored % 10000 == 0 && (indexes[2] = stored) > 0;
  }));

  struct Case {
    const char* name;
    int32_t pre;
    int32_t next;
    bool include;
    std::vector<int> listed;  // positions in ids; in this order when `ordered`
    bool ordered;
    bool hasPre;
    bool hasNext;
  };
  // The cursor is m2; the hidden message lies between m2 and m3.
  const std::vector<Case> cases = {
      {"newer page, more beyond", 0, 2, false, {3, 4}, true, false, true},
      {"newer page with the cursor, nothing beyond", 0, 10, true, {2, 3, 4, 5}, true, false, false},
      // A filled page says more, also when nothing lies beyond it.
      {"older page, filled", 2, 0, false, {1, 0}, false, true, false},
      {"older page with the cursor, short", 10, 0, true, {2, 1, 0}, false, false, false},
      {"both pages", 2, 2, false, {1, 0, 3, 4}, false, true, true},
      // A read of exactly one message ends the page, here on the hidden one.
      {"a one-message read", 0, 1, false, {}, true, false, false},
  };
  int32_t reqId = 520;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire req;
    req.bytes(1, kConvId).bytes(2, std::to_string(indexes[2]));
    if (c.pre > 0) req.varint(3, static_cast<uint64_t>(c.pre));
    if (c.next > 0) req.varint(4, static_cast<uint64_t>(c.next));
    if (c.include) req.varint(5, 1);
    call(kCallGetList, sender_, ++reqId, kDataGetListReq, req);
    ASSERT_TRUE(waitAnswer<1>(reqId));
    const Fields resp = answerOf(notesOf(Inbox<1>::snapshot()), reqId)->resp;
    const std::string list = text(resp, kRespMessageList);
    std::vector<std::string> listed;
    for (const std::string& raw : Fields::repeated(list, 1)) {
      listed.push_back(text(Fields::parse(raw), kMessageClientId));
    }
    std::vector<std::string> expected;
    for (int position : c.listed) expected.push_back(ids[position]);
    if (!c.ordered) {
      std::sort(listed.begin(), listed.end());
      std::sort(expected.begin(), expected.end());
    }
    EXPECT_EQ(listed, expected);
    const Fields page = resp.record(kRespMessageList);
    EXPECT_EQ(page.signedVarint(3) != 0, c.hasPre);
    EXPECT_EQ(page.signedVarint(2) != 0, c.hasNext);
    EXPECT_EQ(text(page, 4), kConvId);
  }
}

// The failure texts of a delete: a message the store lacks, a delete the server refuses (the message stays
// stored), and a refusal without a description, which reads "request failed, code N".
TEST_F(MessageFlowTest, ADeleteThatFailsAnswersItsReasonAndKeepsTheMessage) {
  start();
  struct Case {
    const char* name;
    nlohmann::json refusal;  // override of the server delete; null: the message is not stored
    std::string error;       // a regular expression
  };
  const std::vector<Case> cases = {
      {"not stored", nullptr, "MessageManager::deleteMessageWithClientId, msg not found, id: never-stored"},
      {"refused with a description",
       {{"cmd", kCmdDelete}, {"status_code", 5}, {"error_desc", "not yours"}, {"times", 1}},
       ".*not yours.*"},
      {"refused without a description",
       {{"cmd", kCmdDelete}, {"status_code", 5}, {"times", 1}},
       "request failed, code -?[0-9]+"},
  };
  int32_t reqId = 540;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string clientId = "never-stored";
    if (!c.refusal.is_null()) {
      const Fields sent = sendAndWait(++reqId, "{\"text\":\"kept\"}");
      clientId = text(sent, kMessageClientId);
      ASSERT_GT(sent.signedVarint(kMessageServerId), 0);
      ASSERT_TRUE(control_.override(c.refusal));
    }
    Inbox<1>::clear();
    control_.clearObserved();
    call(kCallDelete, sender_, ++reqId, kDataDeleteMessageReq, target(clientId));
    ASSERT_TRUE(waitAnswer<1>(reqId));
    const std::vector<Note> notes = notesOf(Inbox<1>::snapshot());
    const Fields answer = answerOf(notes, reqId)->resp.record(kRespDeleteMessage);
    EXPECT_EQ(text(answer, kOpRespClientMsgId), clientId);
    EXPECT_TRUE(matches(text(answer, kOpRespError), c.error.c_str())) << text(answer, kOpRespError);
    for (const Note& n : notes) EXPECT_FALSE(isMessageEvent(n, kEventDeleteMessage, clientId));
    if (!c.refusal.is_null()) {
      EXPECT_EQ(control_.observedOf(kCmdDelete).size(), 1u);
      EXPECT_EQ(text(Fields::parse(storedCopy<1>(sender_, ++reqId, clientId)), kMessageClientId), clientId);
    } else {
      EXPECT_TRUE(control_.observedOf(kCmdDelete).empty());
    }
    control_.clearOverrides();
  }
}

// A property or local-ext change of a message the store lacks answers "message not found" without asking the
// server; a property answer whose status is neither 0 nor 1 answers "send message failed.".
TEST_F(MessageFlowTest, PropertyAndLocalExtChangesAnswerTheirFailureTexts) {
  start();
  int32_t reqId = 560;
  struct Missing {
    int32_t type;
    uint32_t member;
    const char* error;
  };
  for (const Missing& m :
       {Missing{kCallModifyProperty, kDataModifyPropertyReq,
                "MessageManager::modifyMessageProperty, message not found, client_msg_id : never-stored"},
        Missing{kCallLocalExt, kDataLocalExtReq,
                "MessageManager::modifyMessageLocalExt, message not found, client_msg_id : never-stored"}}) {
    SCOPED_TRACE(m.error);
    Wire req = target("never-stored");
    if (m.type == kCallModifyProperty) {
      req.record(kPropertyReqInfo, Wire().varint(1, 0).bytes(2, "like").bytes(3, "1").bytes(4, "idem-missing"));
    } else {
      req.record(kOpReqExt, Wire().bytes(1, "tag").bytes(2, "x"));
    }
    call(m.type, sender_, ++reqId, m.member, req);
    ASSERT_TRUE(waitAnswer<1>(reqId));
    const Fields answer = answerOf(notesOf(Inbox<1>::snapshot()), reqId)->resp.record(kRespModifyProperty);
    EXPECT_EQ(text(answer, kOpRespError), m.error);
  }
  EXPECT_TRUE(control_.observedOf(kCmdSetProperty).empty());

  const Fields sent = sendAndWait(++reqId, "{\"text\":\"react\"}");
  const std::string clientId = text(sent, kMessageClientId);
  ASSERT_GT(sent.signedVarint(kMessageServerId), 0);
  Inbox<1>::clear();
  // Accepted by status 0, but the property body says 3 (an invalid request).
  ASSERT_TRUE(control_.override(
      {{"cmd", kCmdSetProperty}, {"body", {{"modify_message_property_body", {{"status", 3}}}}}, {"times", 1}}));
  modifyProperty(++reqId, clientId, 0, "like", "1");
  ASSERT_TRUE(waitAnswer<1>(reqId));
  const Fields answer = answerOf(notesOf(Inbox<1>::snapshot()), reqId)->resp.record(kRespModifyProperty);
  EXPECT_EQ(text(answer, kOpRespError), "MessageManager::modifyMessageProperty, send message failed.");
}

// A long-connection frame of a service and method the instance does not serve reaches the host as event 14,
// with the frame's ids, encoding, type and payload as sent; nothing else is made of it.
TEST_F(MessageFlowTest, AForeignFrameReachesTheHostAsALongConnectionMessage) {
  start();
  constexpr int32_t kEventLongConnectionMessage = 14;
  constexpr uint32_t kRespLongConnectionMessage = 25;
  struct Case {
    const char* name;
    nlohmann::json frame;
  };
  const std::vector<Case> cases = {
      {"json payload", {{"service", 99}, {"method", 7}, {"payload_type", "json"}, {"payload", "{\"a\":1}"}}},
      {"the IM service with another method",
       {{"service", static_cast<int64_t>(kServerImServiceId)},
        {"method", 42},
        {"payload_encoding", "gzip"},
        {"payload_type", "pb"},
        {"payload", "opaque"}}},
      {"no payload", {{"service", 5}, {"method", 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inbox<1>::clear();
    nlohmann::json frame = c.frame;
    frame["user_id"] = 1;
    ASSERT_TRUE(control_.post("frame", frame).value("ok", false)) << control_.last_status();
    const Note* got = nullptr;
    std::vector<Note> notes;
    ASSERT_TRUE(Inbox<1>::waitUntil([&](const std::vector<Notification>& all) {
      notes = notesOf(all);
      for (const Note& n : notes) {
        if (!n.answer && n.number == kEventLongConnectionMessage) return true;
      }
      return false;
    }));
    for (const Note& n : notes) {
      if (!n.answer && n.number == kEventLongConnectionMessage) got = &n;
    }
    const Fields message = got->resp.record(kRespLongConnectionMessage);
    EXPECT_EQ(message.signedVarint(1), c.frame["service"].get<int64_t>());
    EXPECT_EQ(message.signedVarint(2), c.frame["method"].get<int64_t>());
    EXPECT_EQ(text(message, 3), c.frame.value("payload_encoding", ""));
    EXPECT_EQ(text(message, 4), c.frame.value("payload_type", ""));
    EXPECT_EQ(text(message, 5), c.frame.value("payload", ""));
  }
  // Only the addressed user hears of them, and no message came of them.
  EXPECT_EQ(flow(notesOf(Inbox<1>::snapshot()), 0), "");
  for (const Note& n : notesOf(Inbox<2>::snapshot())) EXPECT_NE(n.number, kEventLongConnectionMessage);
}

// One message's life with each choice of the conversation and message caches (the A/B switches): sent,
// received, read back, listed, changed locally and deleted, as with the default caches.
TEST_F(MessageFlowTest, AMessageFlowsTheSameWithEveryCacheChoice) {
  const char* const choices[] = {
      R"({"memory_opt_conv_cache":"lru","memory_opt_msg_cache":"lru"})",
      R"({"memory_opt_conv_cache":"lru","memory_opt_msg_cache":"no"})",
      R"({"memory_opt_conv_cache":"normal","memory_opt_msg_cache":"no"})",
  };
  for (const char* choice : choices) {
    SCOPED_TRACE(choice);
    TearDown();
    live_.clear();
    SetUp();
    abValues_ = choice;
    start();
    const auto [clientId, serverId] = sharedMessage(700, "{\"text\":\"cached or not\"}");
    ASSERT_FALSE(clientId.empty());
    ASSERT_GT(serverId, 0);
    EXPECT_EQ(text(Fields::parse(storedCopy<2>(receiver_, 701, clientId)), kMessageClientId), clientId);
    const Fields stored = Fields::parse(storedCopy<1>(sender_, 702, clientId));
    ASSERT_EQ(text(stored, kMessageClientId), clientId);

    call(kCallGetList, sender_, 703, kDataGetListReq,
         Wire().bytes(1, kConvId).bytes(2, std::to_string(stored.signedVarint(11))).varint(3, 5).varint(5, 1));
    ASSERT_TRUE(waitAnswer<1>(703));
    const Fields list = answerOf(notesOf(Inbox<1>::snapshot()), 703)->resp;
    const auto listed = Fields::repeated(text(list, kRespMessageList), 1);
    ASSERT_FALSE(listed.empty());
    EXPECT_EQ(text(Fields::parse(listed.front()), kMessageClientId), clientId);

    call(kCallLocalExt, sender_, 704, kDataLocalExtReq,
         target(clientId).record(kOpReqExt, Wire().bytes(1, "tag").bytes(2, "kept")));
    ASSERT_TRUE(waitAnswer<1>(704));
    EXPECT_EQ(stringMapOf(storedCopy<1>(sender_, 705, clientId), kMessageLocalExt)["tag"], "kept");

    call(kCallDelete, sender_, 706, kDataDeleteMessageReq, target(clientId));
    ASSERT_TRUE(waitAnswer<1>(706));
    EXPECT_EQ(text(answerOf(notesOf(Inbox<1>::snapshot()), 706)->resp.record(kRespDeleteMessage), kOpRespError), "");
    EXPECT_EQ(text(Fields::parse(storedCopy<1>(sender_, 707, clientId)), kMessageClientId), "");
  }
}

// An ordinary message of a conversation the store does not hold, pushed or pulled: the conversation is fetched
// from the server (608), then the message is stored and announced.
TEST_F(MessageFlowTest, AMessageOfAnUnstoredConversationFetchesItThenStoresTheMessage) {
  constexpr int32_t kCmdGetConversation = 608;
  start();
  struct Case {
    const char* name;
    bool push;
  };
  int64_t shortId = 9300;
  for (const Case& c : {Case{"pushed", true}, Case{"pulled", false}}) {
    SCOPED_TRACE(c.name);
    ++shortId;
    const std::string convId = "0:1:2:" + std::to_string(shortId);
    ASSERT_TRUE(
        control_
            .seed({{"conversations",
                    {{{"id", convId}, {"short_id", shortId}, {"type", 1}, {"inbox_type", 0}, {"members", {1, 2}}}}}})
            .value("ok", false));
    control_.clearObserved();
    Inbox<2>::clear();
    const std::string clientId = std::string("unstored-") + c.name;
    control_.message({{"conversation_id", convId},
                      {"sender", 1},
                      {"content", "{\"text\":\"first words\"}"},
                      {"client_message_id", clientId},
                      {"to", {2}},
                      {"push", c.push}});
    ASSERT_EQ(control_.last_status(), 200);
    if (!c.push) control_.push({{"user_id", 2}, {"inbox_type", 0}, {"notify", {{"need_pull", true}}}});
    // A push is announced as new; a pulled page in a batch event.
    if (c.push) {
      ASSERT_TRUE(waitEvent<2>(kEventNewMessage, clientId)) << flow(notesOf(Inbox<2>::snapshot()), 0);
    } else {
      ASSERT_TRUE(Inbox<2>::waitUntil([&](const std::vector<Notification>& all) {
        for (const Note& n : notesOf(all)) {
          if (!n.answer && n.number == kEventBatchUpdateConvMsg && batchesWith({n}, clientId) == 1) return true;
        }
        return false;
      }));
    }
    bool fetched = false;
    for (const auto& request : control_.observedOf(kCmdGetConversation)) {
      if (request.value("user_id", int64_t{0}) != 2) continue;
      fetched |= request["body"]["body"]["get_conversation_info_v2_body"].value("conversation_id", "") == convId;
    }
    EXPECT_TRUE(fetched) << control_.observed().dump();
    Wire lookup;
    lookup.bytes(kOpReqConvId, convId).bytes(kOpReqClientId, clientId);
    call(kCallGetByClientId, receiver_, static_cast<int32_t>(shortId), kDataGetByClientIdReq, lookup);
    ASSERT_TRUE(waitAnswer<2>(shortId));
    const Fields stored = answerOf(notesOf(Inbox<2>::snapshot()), shortId)->resp.record(kRespMessage).record(1);
    EXPECT_EQ(text(stored, kMessageClientId), clientId);
    EXPECT_EQ(text(stored, kMessageConvId), convId);
  }
}

// A command that deletes the conversation up to a message older than its last one clears the messages up to
// it and tells the host the conversation's new lower bound (event 17); the later messages stay.
TEST_F(MessageFlowTest, AClearCommandUpToAnOlderMessageAnnouncesTheNewMinIndex) {
  constexpr int32_t kEventMinIndex = 17;
  constexpr uint32_t kRespMinIndex = 30;
  start();
  std::vector<std::string> ids;
  for (int32_t i = 0; i < 3; ++i) {
    const auto [clientId, serverId] = sharedMessage(800 + i, "{\"text\":\"clear " + std::to_string(i) + "\"}");
    ASSERT_FALSE(clientId.empty());
    ids.push_back(clientId);
  }
  int32_t reqId = 810;
  const int64_t upTo = Fields::parse(storedCopy<2>(receiver_, ++reqId, ids[0])).signedVarint(11);
  ASSERT_GT(upTo, 0);
  Inbox<2>::clear();
  control_.message({{"conversation_id", kConvId},
                    {"sender", 2},
                    {"message_type", kTypeCommand},
                    {"client_message_id", "clear-1"},
                    {"content", nlohmann::json{{"command_type", 3},
                                               {"conversation_id", kConvId},
                                               {"conversation_type", 1},
                                               {"inbox_type", 0},
                                               {"last_message_index", upTo}}
                                    .dump()},
                    {"to", {2}},
                    {"push", true}});
  ASSERT_EQ(control_.last_status(), 200);
  const Note* cleared = nullptr;
  std::vector<Note> notes;
  ASSERT_TRUE(Inbox<2>::waitUntil([&](const std::vector<Notification>& all) {
    notes = notesOf(all);
    for (const Note& n : notes) {
      if (!n.answer && n.number == kEventMinIndex) {
        cleared = &n;
        return true;
      }
    }
    return false;
  }));
  const Fields minIndex = cleared->resp.record(kRespMinIndex);
  EXPECT_EQ(text(minIndex, 1), kConvId);
  EXPECT_EQ(minIndex.signedVarint(2), upTo);
  EXPECT_EQ(text(Fields::parse(storedCopy<2>(receiver_, ++reqId, ids[0])), kMessageClientId), "");
  EXPECT_EQ(text(Fields::parse(storedCopy<2>(receiver_, ++reqId, ids[2])), kMessageClientId), ids[2]);
}

// A pulled page that names a conversation the store lacks asks the server for it before the page's store
// transaction begins: while that answer is held, host calls and pushes of stored conversations go on.
TEST_F(MessageFlowTest, AHeldConversationFetchOfAPageDelaysNoHostCallNorPush) {
  constexpr int64_t kHoldMs = 8000;
  constexpr int32_t kCmdConversationInfo = 608;
  start();
  const auto [clientId, serverId] = sharedMessage(900, "{\"text\":\"stored before\"}");
  ASSERT_FALSE(clientId.empty());
  const std::string unknown = "0:2:held";
  control_.seed({{"conversations", {{{"id", unknown}, {"short_id", 77}, {"type", 2}, {"members", {1, 2}}}}}});
  ASSERT_EQ(control_.last_status(), 200);
  control_.message({{"conversation_id", unknown},
                    {"sender", 1},
                    {"client_message_id", "held-1"},
                    {"content", "{\"text\":\"in a new conversation\"}"},
                    {"to", {2}},
                    {"push", false}});
  ASSERT_EQ(control_.last_status(), 200);
  ASSERT_TRUE(control_.override({{"cmd", kCmdConversationInfo}, {"delay_ms", kHoldMs}, {"times", 1}}));
  Inbox<2>::clear();
  control_.push({{"user_id", 2}, {"inbox_type", 0}, {"notify", {{"need_pull", true}}}});
  ASSERT_TRUE(control_.waitForObserved([&](const nlohmann::json& requests) {
    for (const auto& r : requests) {
      if (r.value("cmd", -1) == kCmdConversationInfo && r.value("user_id", int64_t{0}) == 2) return true;
    }
    return false;
  }));
  const auto heldSince = std::chrono::steady_clock::now();
  // Well before the held answer comes: what waited for the page's locks would come only after it.
  auto leftOfBound = [&] {
    return std::chrono::milliseconds(kHoldMs / 2) -
           std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - heldSince);
  };
  auto pageDone = [](const std::vector<Notification>& got) { return batchesWith(notesOf(got), "held-1") > 0; };

  call(kCallConvAndLastMsg, receiver_, 901, kDataConvAndLastMsgReq, Wire().bytes(1, kConvId));
  ASSERT_TRUE(waitAnswer<2>(901, leftOfBound())) << "call 38 waited for the held fetch";
  const std::vector<Note> notes = notesOf(Inbox<2>::snapshot());
  const Note* answer = answerOf(notes, 901);
  ASSERT_NE(answer, nullptr);
  EXPECT_FALSE(text(answer->resp, kRespConvAndLastMessage).empty());

  // An ext update is applied as it is pushed, whatever the recent cursor (which the held page has not moved).
  control_.message(extUpdate(clientId, serverId, 2'000'000, "during the hold", 2, true));
  ASSERT_EQ(control_.last_status(), 200);
  ASSERT_TRUE(Inbox<2>::waitUntil(
      [&](const std::vector<Notification>& got) { return batchesWith(notesOf(got), clientId) > 0; }, leftOfBound()))
      << "the push waited for the held fetch";
  EXPECT_FALSE(pageDone(Inbox<2>::snapshot())) << "the fetch was not held";

  // The page itself is stored once the answer comes.
  EXPECT_TRUE(Inbox<2>::waitUntil(pageDone));
}

// A command the server made itself may carry no client id: it is not applied as a push (nothing could key it)
// and moves no cursor, but the pull of its inbox that the push starts brings and applies it.
TEST_F(MessageFlowTest, APushedCommandWithoutAClientIdIsPulledAndApplied) {
  constexpr int64_t kPushedCmdIndex = 424242;
  start();
  const auto [clientId, serverId] = sharedMessage(950, "{\"text\":\"deleted by the server\"}");
  ASSERT_FALSE(clientId.empty());
  control_.clearObserved();
  control_.message({{"conversation_id", kConvId},
                    {"sender", 1},
                    {"message_type", kTypeCommand},
                    {"content", nlohmann::json{{"command_type", 2},
                                               {"conversation_id", kConvId},
                                               {"conversation_type", 1},
                                               {"inbox_type", 0},
                                               {"message_id", serverId}}
                                    .dump()},
                    {"to", {2}},
                    {"notify", {{"cmd_message_index", kPushedCmdIndex}}}});
  ASSERT_EQ(control_.last_status(), 200);
  ASSERT_TRUE(waitEvent<2>(kEventDeleteMessage, clientId)) << flow(notesOf(Inbox<2>::snapshot()), 0, true);
  const auto pulls = control_.observedOf(kCmdPullUserMessages);
  ASSERT_FALSE(pulls.empty());
  for (const auto& pull : pulls) {
    EXPECT_LT(pull["body"]["body"]["get_user_message"].value("cmd_index", int64_t{-1}), kPushedCmdIndex);
  }
  // Deleted for the host: a lookup answers no message.
  EXPECT_EQ(text(Fields::parse(storedCopy<2>(receiver_, 951, clientId)), kMessageClientId), "");
}

// A message deleted here (32) while the server holds the answer to its property change or its send: the
// answer settles nothing on it. After a property change nothing announces it after its delete, a lookup finds
// nothing, and its row stays deleted in the store. A send's message is kept by the server, which pushes its
// copy back to the sender's own connection; that receipt stores the server's copy again, as any receipt of
// it does, and what the answer read before the delete is never saved over it. A held answer goes out only
// once that copy is announced: then it is handled after the copy every run.
TEST_F(MessageFlowTest, AnAnswerAfterItsMessageWasDeletedSavesNothingOverTheDelete) {
  start();
  struct Case {
    const char* name;
    int32_t cmd;
    uint32_t answerMember;
    bool answerHeld = false;
  };
  const std::vector<Case> cases = {{"property change", kCmdSetProperty, kRespModifyProperty},
                                   {"send", kCmdSend, kRespSendMessage},
                                   {"send answered after the server's copy", kCmdSend, kRespSendMessage, true}};
  std::vector<std::string> deletedIds;
  int32_t reqId = 900;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string clientId;
    if (c.cmd == kCmdSetProperty) {
      clientId = text(sendAndWait(++reqId, "{\"text\":\"react, then gone\"}"), kMessageClientId);
      ASSERT_FALSE(clientId.empty());
    }
    Inbox<1>::clear();
    control_.clearObserved();
    ASSERT_TRUE(control_.override({{"cmd", c.cmd}, {"delay_ms", 3000}, {"hold", c.answerHeld}, {"times", 1}}));
    const int32_t held = ++reqId;
    if (c.cmd == kCmdSetProperty) {
      modifyProperty(held, clientId, 0, "like", "1");
    } else {
      send(sender_, held, "{\"text\":\"sent, then gone\"}");
      // The message being sent is announced before it goes out; its client id is the library's.
      ASSERT_TRUE(Inbox<1>::waitUntil([&](const std::vector<Notification>& got) {
        for (const Note& n : notesOf(got)) {
          if (!n.answer && n.number == kEventUpsertMessage) {
            clientId = text(messageOf(n), kMessageClientId);
            return true;
          }
        }
        return false;
      }));
    }
    ASSERT_TRUE(control_.waitForObserved(
        [&](const nlohmann::json& all) {
          return std::any_of(all.begin(), all.end(), [&](const auto& r) { return r.value("cmd", -1) == c.cmd; });
        },
        std::chrono::seconds(30)));
    call(kCallDeleteLocal, sender_, ++reqId, kDataDeleteLocalReq, target(clientId));
    ASSERT_TRUE(waitEvent<1>(kEventDeleteMessage, clientId));
    // Announced after its delete only as the server's copy (flight status 4): by the push, and by the answer
    // when the push was handled first (then answered with that copy, else the message is gone: -1002).
    auto afterDeleteFlights = [&clientId](const std::vector<Note>& notes) {
      std::vector<int64_t> flights;
      bool deleted = false;
      for (const Note& n : notes) {
        deleted = deleted || isMessageEvent(n, kEventDeleteMessage, clientId);
        if (deleted && isMessageEvent(n, kEventUpsertMessage, clientId)) {
          flights.push_back(messageOf(n).signedVarint(kMessageFlightStatus));
        }
      }
      return flights;
    };
    if (c.answerHeld) {
      ASSERT_TRUE(Inbox<1>::waitUntil([&](const std::vector<Notification>& got) {
        return !afterDeleteFlights(notesOf(got)).empty();
      })) << flow(notesOf(Inbox<1>::snapshot()), held);
      ASSERT_EQ(control_.release(kCmdSend, 1), 1u);
    }
    ASSERT_TRUE(waitAnswer<1>(held));
    if (c.cmd == kCmdSend) {
      ASSERT_TRUE(Inbox<1>::waitUntil([&](const std::vector<Notification>& got) {
        return !afterDeleteFlights(notesOf(got)).empty();
      })) << flow(notesOf(Inbox<1>::snapshot()), held);
      const std::vector<Note> notes = notesOf(Inbox<1>::snapshot());
      const int64_t code = answerOf(notes, held)->resp.record(c.answerMember).signedVarint(kSendRespErrorCode);
      if (c.answerHeld) {
        // The copy the push stored after the delete answers for the send, and the answer's save keeps it.
        EXPECT_EQ(code, 0);
        EXPECT_EQ(afterDeleteFlights(notes), (std::vector<int64_t>{4, 4})) << flow(notes, held);
      } else {
        EXPECT_TRUE(code == -1002 || code == 0) << code;
      }
      for (int64_t flight : afterDeleteFlights(notes)) EXPECT_EQ(flight, 4) << flow(notes, held);
      const Fields stored = Fields::parse(storedCopy<1>(sender_, ++reqId, clientId));
      EXPECT_EQ(stored.signedVarint(kMessageFlightStatus), 4);
      EXPECT_GT(stored.signedVarint(kMessageServerId), 0);
      continue;
    }
    const std::vector<Note> notes = notesOf(Inbox<1>::snapshot());
    const Fields answer = answerOf(notes, held)->resp.record(c.answerMember);
    // The server took the change; only this instance no longer holds the message.
    EXPECT_EQ(text(answer, kOpRespError), "");
    size_t afterDelete = 0;
    bool deleted = false;
    for (const Note& n : notes) {
      deleted = deleted || isMessageEvent(n, kEventDeleteMessage, clientId);
      if (deleted && isMessageEvent(n, kEventUpsertMessage, clientId)) ++afterDelete;
    }
    EXPECT_EQ(afterDelete, 0u) << flow(notes, held);
    EXPECT_EQ(text(Fields::parse(storedCopy<1>(sender_, ++reqId, clientId)), kMessageClientId), "");
    deletedIds.push_back(clientId);
  }
  // The rows, read once the library has let go of the store.
  lib().release(sender_);
  ASSERT_TRUE(waitForFilesClosedUnder(dir_ / "1"));
  read::Store messages(dir_ / "1" / "nolva_im_message_db", "1");
  for (const std::string& id : deletedIds) {
    EXPECT_EQ(messages.number("SELECT deleted FROM message_meta WHERE msg_uuid = '" + id + "'"), 1) << id;
  }
}

constexpr int64_t kFarCursor = 1'000'000'000'000;

// Both sides of a message, itself included on each: it is listed once, newer side first.
TEST_F(MessageFlowTest, AMessageListOfBothSidesHoldsTheCursorsMessageOnce) {
  start();
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(text(sendAndWait(950 + i, "{\"text\":\"around " + std::to_string(i) + "\"}"), kMessageClientId));
    ASSERT_FALSE(ids.back().empty());
  }
  // The stored messages take the server's indexes from the server's copies, which a page short of messages
  // pulls (here the older side of the newest).
  int32_t lookup = 953;
  call(kCallGetList, sender_, lookup, kDataGetListReq,
       Wire().bytes(1, kConvId).bytes(2, std::to_string(kFarCursor)).varint(3, 10));
  ASSERT_TRUE(waitAnswer<1>(lookup));
  int64_t middleIndex = 0;
  ASSERT_TRUE(eventually([&] {
    for (const std::string& id : ids) {
      const int64_t index = Fields::parse(storedCopy<1>(sender_, ++lookup, id)).signedVarint(11);
      if (index <= 0 || index % 10000 != 0) return false;
      if (id == ids[1]) middleIndex = index;
    }
    return true;
  }));
  struct Case {
    const char* name;
    int pre;
    int next;
    bool include;
    std::vector<std::string> listed;
  };
  const std::vector<Case> cases = {
      {"both sides, included", 10, 10, true, {ids[1], ids[2], ids[0]}},
      {"both sides, left out", 10, 10, false, {ids[2], ids[0]}},
      {"newer side, included", 0, 10, true, {ids[1], ids[2]}},
      {"older side, included", 10, 0, true, {ids[1], ids[0]}},
  };
  int32_t reqId = lookup;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wire req;
    req.bytes(1, kConvId).bytes(2, std::to_string(middleIndex)).varint(3, c.pre).varint(4, c.next);
    if (c.include) req.varint(5, 1);
    call(kCallGetList, sender_, ++reqId, kDataGetListReq, req);
    ASSERT_TRUE(waitAnswer<1>(reqId));
    const std::vector<Note> notes = notesOf(Inbox<1>::snapshot());
    const Note* answer = answerOf(notes, reqId);
    std::vector<std::string> listed;
    for (const std::string& raw : Fields::repeated(text(answer->resp, kRespMessageList), 1)) {
      listed.push_back(text(Fields::parse(raw), kMessageClientId));
    }
    EXPECT_EQ(listed, c.listed);
  }
}

}  // namespace
}  // namespace wevra::test
