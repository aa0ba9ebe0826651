// The demo host: two users of the local IM server talk to each other through libwevra.so, loaded with
// dlopen as a host loads it and driven only through its three entry points. Each user has an instance with
// a directory of its own. Both start and synchronise; user 1 writes to user 2, in their one-to-one
// conversation and in their group; user 2 reads the group; user 1 recalls a message; user 2 searches;
// user 2 goes away, user 1 writes once more, and user 2 comes back on the same stores. Every step prints one
// line (what was called, what came back); a step that does not happen in time ends the demo with a line
// saying which, and exit status 1.
//
// Usage: wevra_demo --server=HOST:PORT [--json] [path/to/libwevra.so]
//   The server must know users 1 and 2 (tokens demo-token-1, demo-token-2), their one-to-one conversation
//   0:1:1:2 and a group of both named "Lunch crew" (tools/demo_seed.json). --json also prints every
//   notification as it arrives, in the host schema's JSON form.
#include <linux/limits.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/demo_library.h"
#include "tools/demo_output.h"
#include "tools/demo_user.h"

namespace {

using nlohmann::json;
using wevra::demo::DemoLibrary;
using wevra::demo::DemoUser;
using wevra::demo::say;

// Generous, so that a loaded machine never fails a step that merely ran slowly.
constexpr auto kStepLimit = std::chrono::seconds(30);

const std::string kDirect = "0:1:1:2";
const std::string kGroup = "demo-lunch-crew";
// Found by combined search in a group message and in the group's name.
const std::string kSearchWord = "lunch";
constexpr int32_t kTextMessage = 7;

// A step that did not happen, or not in time.
struct StepFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string limitText() { return std::to_string(std::chrono::seconds(kStepLimit).count()) + " s"; }

// The value of a wait, or the end of the demo with "<what> within 30 s".
template <class T>
T awaited(std::optional<T> value, const std::string& what) {
  if (!value) throw StepFailed(what + " within " + limitText());
  return std::move(*value);
}

void check(bool holds, const std::string& what) {
  if (!holds) throw StepFailed(what);
}

// The build puts the demo in <build>/bin and the library in <build>/lib.
std::string defaultLibraryPath() {
  char exe[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string(".");
  dir = dir.substr(0, dir.find_last_of('/'));
  return dir + "/../lib/libwevra.so";
}

// 64-bit numbers travel as JSON strings in the schema's JSON form.
int64_t number(const json& record, const char* key) {
  const auto it = record.find(key);
  if (it == record.end()) return 0;
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_string()) return std::strtoll(it->get<std::string>().c_str(), nullptr, 10);
  return 0;
}

std::string text(const json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A member record of a payload, or an empty object.
json part(const json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_object() ? *it : json::object();
}

json list(const json& record, const char* key) {
  const auto it = record.find(key);
  return it != record.end() && it->is_array() ? *it : json::array();
}

std::string quoted(const std::string& words) { return "\"" + words + "\""; }

// The words of a text message, whose content is a JSON object with a "text" member.
std::string wordsOf(const json& message) {
  const json content = json::parse(text(message, "content"), nullptr, /*allow_exceptions=*/false);
  if (content.is_object() && content.contains("text") && content["text"].is_string()) {
    return content["text"].get<std::string>();
  }
  return text(message, "content");
}

std::string textContent(const std::string& words) { return json{{"text", words}}.dump(); }

std::string describeMessage(const json& message) {
  return text(message, "conversationId") + " message " + text(message, "clientId") + " (server id " +
         std::to_string(number(message, "serverId")) + ", from user " + text(message, "sender") + ") " +
         quoted(wordsOf(message));
}

bool isRecalled(const json& message) { return text(part(message, "ext"), "s:is_recalled") == "true"; }

// The message of an onNewMessage payload.
json newMessageOf(const json& resp) { return part(part(resp, "messageResp"), "message"); }

// The message `clientId` in an onBatchUpdateConvMsg payload, or null.
json batchMessageOf(const json& resp, const std::string& clientId) {
  for (const json& item : list(part(resp, "batchUpdateConvMsgResp"), "convMsgs")) {
    for (const json& message : list(item, "messages")) {
      if (text(message, "clientId") == clientId) return message;
    }
  }
  return nullptr;
}

// The message `clientId` as an event announced it: one new message, or one of a batch (what a pull brings).
json arrivedMessageOf(const json& resp, const std::string& clientId) {
  const json single = newMessageOf(resp);
  return text(single, "clientId") == clientId ? single : batchMessageOf(resp, clientId);
}

const std::vector<std::string> kArrivals = {"onNewMessage", "onBatchUpdateConvMsg"};

int64_t unreadOf(const json& resp, const std::string& convId) {
  for (const json& entry : list(part(resp, "updateTotalUnreadCountInfoResp"), "data")) {
    if (text(entry, "convId") == convId) return number(entry, "unreadCount");
  }
  return 0;
}

int64_t totalUnreadOf(const json& resp) {
  return number(part(resp, "updateTotalUnreadCountInfoResp"), "totalUnreadCount");
}

// What one sent message is known by.
struct Sent {
  std::string convId;
  std::string clientId;
  int64_t serverId = 0;
  int64_t index = 0;  // in the receiver's store
  std::string words;
};

class Demo {
 public:
  Demo(const DemoLibrary& library, std::string server, bool printJson)
      : library_(library), server_(std::move(server)), printJson_(printJson) {}

  ~Demo() {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }

  // The whole conversation; throws StepFailed at the first step that does not happen.
  void run() {
    makeRoot_();
    say("local IM server " + server_ + ": users 1 and 2, one-to-one " + kDirect + ", group " + kGroup +
        " \"Lunch crew\"; stores under " + root_.string());
    alice_ = launch_(1, "1");
    bob_ = launch_(2, "2");

    const Sent hello = sendAndReceive_(kDirect, "Hi Bob, are you there?", 1);
    sendAndReceive_(kDirect, "I have news about the trip.", 2);
    const Sent lunch = sendAndReceive_(kGroup, "Who is up for lunch at noon?", 1);

    readGroup_(lunch);
    recall_(hello);
    search_(lunch);
    awayAndBack_();
    releaseAll_();
  }

  // Releases whatever is still live and waits for its stores to close; for the end of a failed run.
  void releaseLive() {
    for (DemoUser* user : {alice_.get(), bob_.get()}) {
      if (user != nullptr && user->handle() > 0 && released_.count(user->handle()) == 0) {
        user->release();
        (void)user->waitUntilClosed(kStepLimit);
      }
    }
  }

 private:
  void makeRoot_() {
    std::string pattern = (std::filesystem::temp_directory_path() / "wevra-demo-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a directory for the stores");
    root_ = pattern;
  }

  std::unique_ptr<DemoUser> newUser_(int slot, const std::string& id) {
    DemoUser::Options options;
    options.userId = id;
    options.token = "demo-token-" + id;
    options.root = (root_ / ("user-" + id)).string();
    options.server = server_;
    options.printJson = printJson_;
    std::filesystem::create_directories(options.root);
    return std::make_unique<DemoUser>(library_, slot, options);
  }

  void start_(DemoUser& user, const std::string& where) {
    check(user.start(), user.name() + ": getHandle or init refused the options");
    say(user.name() + ": getHandle (pre-init) and init " + where + " -> handle " + std::to_string(user.handle()));
  }

  // getHandle and init, then what the start-up brings: the data-init event and the long connection.
  std::unique_ptr<DemoUser> launch_(int slot, const std::string& id) {
    auto user = newUser_(slot, id);
    start_(*user, "in a new directory");
    const auto init =
        awaited(user->waitForEvent(0, {"onDataInit"}, nullptr, kStepLimit), user->name() + ": no onDataInit");
    const bool ok = part(init.resp, "dataInitResp").value("isSuccess", false);
    say(user->name() + ": onDataInit isSuccess " + (ok ? "true" : "false") + ", after " + membersOf_(*user));
    check(ok, user->name() + ": the start-up data load failed");
    awaited(user->waitForEvent(
                0, {"onWsConnectStatusChange"},
                [](const json& resp) { return number(part(resp, "wsConnectStatusChangeResp"), "status") == 2; },
                kStepLimit),
            user->name() + ": the long connection did not come up");
    say(user->name() + ": onWsConnectStatusChange status 2 (long connection up)");
    return user;
  }

  // The conversations the first synchronisation stored, as their member lists announce them.
  static std::string membersOf_(const DemoUser& user) {
    std::string out;
    size_t count = 0;
    for (const json& resp : user.eventsOf("onAddConversationMembers")) {
      const json members = part(resp, "conversationMemberListResp");
      std::string ids;
      for (const json& member : list(members, "members")) ids += (ids.empty() ? "" : " ") + text(member, "userId");
      out += (count++ == 0 ? ": " : ", ") + text(members, "convId") + " (members " + ids + ")";
    }
    return "onAddConversationMembers for " + std::to_string(count) + " conversations" + out;
  }

  // user 1 sends; the answer carries the server's id.
  Sent send_(const std::string& convId, const std::string& words, const std::string& note) {
    const int32_t reqId =
        alice_->call("sendCustomMessageAsync",
                     {{"sendMessageReq", {{"convId", convId}, {"text", textContent(words)}, {"type", kTextMessage}}}});
    const json answer =
        awaited(alice_->waitForAnswer(reqId, kStepLimit), alice_->name() + ": no answer to sendCustomMessageAsync");
    const json resp = part(answer, "sendMessageResp");
    const Sent sent{convId, text(resp, "clientMsgId"), number(part(resp, "message"), "serverId"), 0, words};
    say(alice_->name() + ": sendCustomMessageAsync " + convId + " " + quoted(words) + " -> sendMessageResp errorCode " +
        std::to_string(number(resp, "errorCode")) + ", message " + sent.clientId + " (server id " +
        std::to_string(sent.serverId) + ")" + note);
    check(number(resp, "errorCode") == 0 && sent.serverId != 0, alice_->name() + ": the send failed");
    return sent;
  }

  // user 1 sends; user 2 is told of the new message and of its unread count in the conversation.
  Sent sendAndReceive_(const std::string& convId, const std::string& words, int64_t unreadAfter) {
    const size_t seen = bob_->mark();
    Sent sent = send_(convId, words, "");
    // Pushed as it is sent; had the push found no connection yet, the next pull brings it in a batch.
    const auto arrived =
        awaited(bob_->waitForEvent(
                    seen, kArrivals, [&](const json& resp) { return !arrivedMessageOf(resp, sent.clientId).is_null(); },
                    kStepLimit),
                bob_->name() + ": neither onNewMessage nor onBatchUpdateConvMsg with message " + sent.clientId);
    const json copy = arrivedMessageOf(arrived.resp, sent.clientId);
    // The receiver's copy carries the server's index; the sender's keeps a local one until its own push.
    sent.index = number(copy, "indexInConversation");
    say(bob_->name() + ": " + arrived.type + " " + describeMessage(copy));
    const auto unread =
        awaited(bob_->waitForEvent(
                    seen, {"onUpdateTotalUnreadCountInfo"},
                    [&](const json& resp) { return unreadOf(resp, convId) == unreadAfter; }, kStepLimit),
                bob_->name() + ": no onUpdateTotalUnreadCountInfo with " + std::to_string(unreadAfter) + " unread in " +
                    convId);
    say(bob_->name() + ": onUpdateTotalUnreadCountInfo " + convId + " unread " + std::to_string(unreadAfter) +
        ", total " + std::to_string(totalUnreadOf(unread.resp)));
    return sent;
  }

  // user 2 opens the group and reads it; user 1 learns that its message was read.
  void readGroup_(const Sent& lunch) {
    const size_t bobSeen = bob_->mark();
    const size_t aliceSeen = alice_->mark();
    bob_->call("enterConversation", {{"enterConversationReq", {{"convId", kGroup}}}});
    bob_->call("markConversationRead", {{"markConversationReadReq",
                                         {{"convId", kGroup},
                                          {"serverId", std::to_string(lunch.serverId)},
                                          {"readIndex", std::to_string(lunch.index)},
                                          {"readIndexV2", std::to_string(lunch.index)}}}});
    say(bob_->name() + ": enterConversation " + kGroup + ", markConversationRead " + kGroup + " up to message " +
        lunch.clientId + " (neither call is answered)");
    const auto unread = awaited(bob_->waitForEvent(
                                    bobSeen, {"onUpdateTotalUnreadCountInfo"},
                                    [&](const json& resp) { return unreadOf(resp, kGroup) == 0; }, kStepLimit),
                                bob_->name() + ": the group's unread count did not drop to 0");
    say(bob_->name() + ": onUpdateTotalUnreadCountInfo " + kGroup + " unread 0, total " +
        std::to_string(totalUnreadOf(unread.resp)));

    const auto receiptOf = [&](const json& resp) -> json {
      for (const json& info : list(part(resp, "conversationReadIndexChangeResp"), "readInfo")) {
        if (text(info, "clientId") != lunch.clientId) continue;
        for (const json& reader : list(info, "readUsers")) {
          if (text(reader, "uid") == bob_->id()) return info;
        }
      }
      return nullptr;
    };
    const auto receipt =
        awaited(alice_->waitForEvent(
                    aliceSeen, {"onConversaationReadStatusChange"},
                    [&](const json& resp) { return !receiptOf(resp).is_null(); }, kStepLimit),
                alice_->name() + ": no onConversaationReadStatusChange naming " + bob_->name() + " as a reader");
    const json info = receiptOf(receipt.resp);
    std::string readers;
    for (const json& reader : list(info, "readUsers")) {
      readers += (readers.empty() ? "user " : ", user ") + text(reader, "uid");
    }
    say(alice_->name() + ": onConversaationReadStatusChange " + kGroup + " message " + lunch.clientId + " read by " +
        readers + ", isAllRead " + (info.value("isAllRead", false) ? "true" : "false"));
  }

  // user 1 takes a message back; user 2's copy is marked recalled.
  void recall_(const Sent& message) {
    const size_t seen = bob_->mark();
    const int32_t reqId = alice_->call(
        "recallMessageAsync", {{"recallMessageReq", {{"convId", message.convId}, {"clientId", message.clientId}}}});
    const json answer =
        awaited(alice_->waitForAnswer(reqId, kStepLimit), alice_->name() + ": no answer to recallMessageAsync");
    const json resp = part(answer, "recallMessageResp");
    say(alice_->name() + ": recallMessageAsync " + message.convId + " message " + message.clientId +
        " -> recallMessageResp statusCode " + text(resp, "statusCode"));
    check(text(resp, "statusCode") == "0", alice_->name() + ": the server refused the recall");
    awaited(bob_->waitForEvent(
                seen, {"onBatchUpdateConvMsg"},
                [&](const json& r) {
                  const json copy = batchMessageOf(r, message.clientId);
                  return !copy.is_null() && isRecalled(copy);
                },
                kStepLimit),
            bob_->name() + ": no onBatchUpdateConvMsg with message " + message.clientId + " recalled");
    say(bob_->name() + ": onBatchUpdateConvMsg " + message.convId + " message " + message.clientId + " " +
        quoted(message.words) + " now recalled (ext s:is_recalled true)");
  }

  // user 2 finds the group by a word of its message and of its name.
  void search_(const Sent& expected) {
    const int32_t reqId = bob_->call("combinedSearch", {{"combinedSearchReq", {{"key", kSearchWord}}}});
    const json answer = awaited(bob_->waitForAnswer(reqId, kStepLimit), bob_->name() + ": no answer to combinedSearch");
    const json resp = part(answer, "combinedSearchResp");
    std::string line = bob_->name() + ": combinedSearch " + quoted(kSearchWord) + " -> combinedSearchResp messages:";
    bool foundMessage = false;
    for (const json& hit : list(resp, "msgs")) {
      line += " " + text(hit, "conversationId") + " message " + text(hit, "clientId") + " (highlight " +
              quoted(text(hit, "highlight")) + ")";
      foundMessage = foundMessage || text(hit, "clientId") == expected.clientId;
    }
    line += "; conversations:";
    bool foundConversation = false;
    for (const json& hit : list(resp, "convs")) {
      line += " " + text(hit, "conversationId") + " (highlight " + quoted(text(hit, "highlight")) + ")";
      foundConversation = foundConversation || text(hit, "conversationId") == kGroup;
    }
    say(line + "; contacts: " + std::to_string(list(resp, "contacts").size()));
    check(foundMessage, bob_->name() + ": combinedSearch did not find message " + expected.clientId);
    check(foundConversation, bob_->name() + ": combinedSearch did not find conversation " + kGroup);
  }

  void release_(DemoUser& user) {
    user.release();
    released_.insert(user.handle());
    check(user.waitUntilClosed(kStepLimit),
          user.name() + ": the released instance kept its stores open for " + limitText());
    say(user.name() + ": releaseImSdkContext handle " + std::to_string(user.handle()) + " -> its stores are closed");
  }

  // user 2 goes away and comes back on the same stores, having missed one message.
  void awayAndBack_() {
    release_(*bob_);
    const Sent missed = send_(kDirect, "Call me when you are back.", " while user 2 is away");

    bob_ = newUser_(3, "2");
    const double startedAt = wevra::demo::sinceStart();
    start_(*bob_, "on the same directory");
    const auto first = awaited(bob_->waitForEvent(0, {"onFirstLoadConversations"}, nullptr, kStepLimit),
                               bob_->name() + ": no onFirstLoadConversations");
    const json stored = list(part(first.resp, "conversationLoadResp"), "conversations");
    std::string ids;
    for (const json& c : stored) {
      ids += (ids.empty() ? "" : ", ") + text(c, "id") + " (unread " + std::to_string(number(c, "unReadCount")) + ")";
    }
    char after[32];
    std::snprintf(after, sizeof(after), "%.3f s", wevra::demo::sinceStart() - startedAt);
    say(bob_->name() + ": onFirstLoadConversations " + std::to_string(stored.size()) +
        " conversations from the store, " + after + " after init: " + ids);
    check(stored.size() == 2, bob_->name() + ": the store did not give back both conversations");

    const auto pulled = awaited(
        bob_->waitForEvent(
            0, kArrivals, [&](const json& r) { return !arrivedMessageOf(r, missed.clientId).is_null(); }, kStepLimit),
        bob_->name() + ": the pull did not bring message " + missed.clientId);
    check(first.position < pulled.position, bob_->name() + ": the stored conversations came only after the pull");
    say(bob_->name() + ": " + pulled.type + " " + describeMessage(arrivedMessageOf(pulled.resp, missed.clientId)) +
        " (brought by the pull)");
    const auto init =
        awaited(bob_->waitForEvent(0, {"onDataInit"}, nullptr, kStepLimit), bob_->name() + ": no onDataInit");
    const bool ok = part(init.resp, "dataInitResp").value("isSuccess", false);
    say(bob_->name() + ": onDataInit isSuccess " + (ok ? "true" : "false"));
    check(ok, bob_->name() + ": the start-up data load failed");

    const int32_t reqId = bob_->call("getConvAndLastMsg", {{"getConvAndLastMsgReq", {{"convId", kDirect}}}});
    const json answer =
        awaited(bob_->waitForAnswer(reqId, kStepLimit), bob_->name() + ": no answer to getConvAndLastMsg");
    const json pair = part(answer, "conversationAndLastMessageResp");
    const json messages = list(pair, "messages");
    const json last = messages.empty() ? json::object() : messages.front();
    say(bob_->name() + ": getConvAndLastMsg " + kDirect + " -> conversationAndLastMessageResp unread " +
        std::to_string(number(part(pair, "conversation"), "unReadCount")) + ", last " + describeMessage(last));
    check(text(last, "clientId") == missed.clientId,
          bob_->name() + ": the stored last message is not the one sent while away");
  }

  void releaseAll_() {
    release_(*alice_);
    release_(*bob_);
  }

  const DemoLibrary& library_;
  std::string server_;
  bool printJson_;
  std::filesystem::path root_;
  std::unique_ptr<DemoUser> alice_;
  std::unique_ptr<DemoUser> bob_;
  std::set<int32_t> released_;
};

int usage(const char* program) {
  std::fprintf(stderr, "usage: %s --server=HOST:PORT [--json] [path/to/libwevra.so]\n", program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string path = defaultLibraryPath();
  std::string server;
  bool printJson = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--server=", 0) == 0) {
      server = arg.substr(9);
    } else if (arg == "--json") {
      printJson = true;
    } else if (arg.rfind("--", 0) == 0) {
      return usage(argv[0]);
    } else {
      path = arg;
    }
  }
  if (server.empty()) return usage(argv[0]);
  wevra::demo::sinceStart();  // the clock of every line starts here
  const DemoLibrary library(path);
  if (!library.error().empty()) {
    say("FAILED: " + library.error());
    return 1;
  }
  say("loaded " + path);
  Demo demo(library, server, printJson);
  try {
    demo.run();
  } catch (const std::exception& e) {  // a step that did not happen, or no directory for the stores
    say(std::string("FAILED: ") + e.what());
    demo.releaseLive();
    return 1;
  }
  say("done: both users released");
  return 0;
}
