// The host call round trip: getConvAndLastMsg (38) on a store of 10,000 conversations, from `call` to
// the callback, one at a time (p50, p99) and as a batch of 1,000 calls, against the same read made
// directly on the store (the conversation row by its key and its last message by its key, prepared
// statements reused) in the same run. Prints the ratios. The library is loaded with dlopen, as a host
// does; WEVRA_LIB_DIR names its folder (default: ../lib beside this program). WEVRA_BENCH_CONVERSATIONS
// and WEVRA_BENCH_CALLS set the sizes. Every answer must carry the asked conversation and its one last
// message, or the run fails: an empty answer would time a read that found nothing.
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/host_bench_stores.h"
#include "tests/ffi/host_harness.h"

namespace {

namespace fs = std::filesystem;
using wevra::test::Fields;
using wevra::test::Library;
using wevra::test::Wire;
namespace wire = wevra::test::wire;
using Clock = std::chrono::steady_clock;
using wevra::bench::exec;
using wevra::bench::HostAnswers;
using wevra::bench::openStore;
using wevra::bench::sizeFrom;
using wevra::bench::waitClosed;

constexpr const char* kUser = "5005";
constexpr int32_t kGetConvAndLastMsg = 38;
constexpr uint32_t kDataGetConvAndLastMsgReq = 37;
constexpr uint32_t kReqConvId = 1;
constexpr uint32_t kCallbackResp = 2;
constexpr uint32_t kRespConvAndLastMsg = 34;
constexpr uint32_t kConvMsgConversation = 1;
constexpr uint32_t kConvMsgMessages = 2;
constexpr uint32_t kConversationId = 1;
constexpr uint32_t kMessageServerId = 1;
constexpr uint32_t kMessageConversationId = 3;
constexpr int64_t kFirstServerId = 7000000000000000000LL;

std::string conversationId(int i) { return "0:1:" + std::to_string(100000 + i) + ":5005"; }
std::string messageUuid(int i) { return "bench-msg-" + std::to_string(i); }

// Empty when the answer to getConvAndLastMsg carries conversation `pick` and its one last message,
// else what is wrong with it.
std::string checkAnswer(const std::string& notifyBytes, int pick) {
  try {
    const Fields resp = Fields::parse(notifyBytes).record(wire::kNotifyCallbackData).record(kCallbackResp);
    if (!resp.has(kRespConvAndLastMsg)) return "no conversation-and-last-message payload";
    const std::string payload = resp.bytes.at(kRespConvAndLastMsg);
    const std::string id = conversationId(pick);
    const std::string got = Fields::parse(payload).record(kConvMsgConversation).bytes[kConversationId];
    if (got != id) return "conversation \"" + got + "\" instead of \"" + id + "\"";
    const std::vector<std::string> messages = Fields::repeated(payload, kConvMsgMessages);
    if (messages.size() != 1) return std::to_string(messages.size()) + " messages instead of one";
    Fields message = Fields::parse(messages.front());
    if (message.signedVarint(kMessageServerId) != kFirstServerId + pick ||
        message.bytes[kMessageConversationId] != id) {
      return "a message other than the conversation's last one (server id " +
             std::to_string(message.signedVarint(kMessageServerId)) + " in \"" + message.bytes[kMessageConversationId] +
             "\")";
    }
  } catch (const std::exception& e) {
    return std::string("unreadable answer: ") + e.what();
  }
  return "";
}

// The conversation each request asked for: its answer is checked against it later, off the clock.
class Asked {
 public:
  // Before the call: which conversation request `reqId` asks for.
  static void expect(int64_t reqId, int pick) {
    std::lock_guard<std::mutex> lock(mu());
    picks()[reqId] = pick;
  }
  // Empty when every answer so far is right, else the first fault.
  static std::string check() {
    std::lock_guard<std::mutex> lock(mu());
    return HostAnswers::firstFault([](int64_t id, const std::string& answer) -> std::string {
      auto pick = picks().find(id);
      if (pick == picks().end()) return "an answer to request " + std::to_string(id) + ", which was never made";
      const std::string fault = checkAnswer(answer, pick->second);
      return fault.empty() ? fault : "request " + std::to_string(id) + ": " + fault;
    });
  }
  static void clear() {
    HostAnswers::clear();
    std::lock_guard<std::mutex> lock(mu());
    picks().clear();
  }

 private:
  // Never destroyed: the library may still call in while the process exits.
  static std::mutex& mu() {
    static auto* m = new std::mutex;
    return *m;
  }
  static std::map<int64_t, int>& picks() {
    static auto* m = new std::map<int64_t, int>;
    return *m;
  }
};


Wire optionFor(const fs::path& dir) {
  Wire o;
  // No server: the read is local, and nothing else competes for the threads.
  o.bytes(wire::kOptionUserId, kUser)
      .bytes(wire::kOptionLocalPath, dir.string())
      .bytes(wire::kOptionQuorlaneUrl, "ws://127.0.0.1:1/ws");
  return o;
}

// Lets the library create its stores, then fills them while no instance holds them: two copies of the
// store engine in one process must never have the same file open at once. The rows are whole, as the
// library writes them (a text message is its conversation's last and hint message, and its client id is
// in its extension too): a row the library must first mend would time a write instead of a read.
void buildStores(const fs::path& dir, int conversations) {
  Library& lib = Library::get();
  Wire req;
  req.varint(wire::kHandleReqNeedPreInit, 1).record(wire::kHandleReqOption, optionFor(dir));
  const int32_t handle = lib.getHandle(req);
  const fs::path user = dir / kUser;
  for (int i = 0; i < 3000 && !(fs::exists(user / "nolva_im_conv_db") && fs::exists(user / "nolva_im_message_db"));
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  lib.release(handle);
  if (!lib.waitUntilReleased(handle, optionFor(dir), &wevra::bench::ignoreAnswer) || !waitClosed(dir)) {
    std::fprintf(stderr, "the store start-up did not finish\n");
    std::exit(1);
  }
  sqlite3* conv = openStore(user / "nolva_im_conv_db", kUser);
  sqlite3* msg = openStore(user / "nolva_im_message_db", kUser);
  exec(conv, "BEGIN");
  exec(msg, "BEGIN");
  sqlite3_stmt* c = nullptr;
  sqlite3_stmt* m = nullptr;
  sqlite3_prepare_v2(conv,
                     "INSERT INTO CONV_LIST(conversation_id, short_id, type, inbox, is_member, sort_order, "
                     "last_msg_create_time, last_msg_uuid, hint_msg_uuid, last_msg_index, max_index, max_order) "
                     "VALUES (?1, ?2, 1, 0, 1, ?3, ?4, ?5, ?5, 10000, 10000, ?6)",
                     -1, &c, nullptr);
  sqlite3_prepare_v2(msg,
                     "INSERT INTO message_meta(msg_uuid, msg_server_id, conversation_id, conversation_short_id, "
                     "conversation_type, type, index_in_conversation, order_index, status, net_status, version, "
                     "deleted, create_time, sender, content, ext, index_in_conversation_v2) "
                     "VALUES (?, ?, ?, ?, 1, 7, 10000, ?, 2, 0, 1, 0, ?, '100001', '{\"text\":\"hello\"}', ?, 1)",
                     -1, &m, nullptr);
  for (int i = 0; i < conversations; ++i) {
    const std::string id = conversationId(i);
    const std::string uuid = messageUuid(i);
    sqlite3_bind_text(c, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(c, 2, 700000 + i);
    sqlite3_bind_int64(c, 3, 1700000000000LL + i);
    sqlite3_bind_int64(c, 4, 1700000000000LL + i);
    sqlite3_bind_text(c, 5, uuid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(c, 6, 1700000000000LL + i);
    sqlite3_step(c);
    sqlite3_reset(c);
    sqlite3_bind_text(m, 1, uuid.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(m, 2, kFirstServerId + i);
    sqlite3_bind_text(m, 3, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(m, 4, 700000 + i);
    sqlite3_bind_int64(m, 5, 1700000000000LL + i);
    sqlite3_bind_int64(m, 6, 1700000000000LL + i);
    const std::string ext = "{\"s:client_message_id\":\"" + uuid + "\"}";
    sqlite3_bind_text(m, 7, ext.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(m);
    sqlite3_reset(m);
  }
  sqlite3_finalize(c);
  sqlite3_finalize(m);
  exec(conv, "COMMIT");
  exec(msg, "COMMIT");
  sqlite3_close_v2(conv);
  sqlite3_close_v2(msg);
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

double microseconds(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  if (std::getenv("WEVRA_LIB_DIR") == nullptr) {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    ::setenv("WEVRA_LIB_DIR", (self.parent_path().parent_path() / "lib").c_str(), 1);
  }
  (void)argv;
  const int conversations = sizeFrom("WEVRA_BENCH_CONVERSATIONS", 10000);
  const int calls = sizeFrom("WEVRA_BENCH_CALLS", 1000);
  Library& lib = Library::get();
  if (!lib.error().empty()) {
    std::fprintf(stderr, "%s\n", lib.error().c_str());
    return 1;
  }
  std::string tmpl = (fs::temp_directory_path() / "wevra-host-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path dir = tmpl;
  buildStores(dir, conversations);

  std::mt19937 random(42);
  std::vector<int> picks(static_cast<size_t>(calls));
  for (int& p : picks) p = static_cast<int>(random() % static_cast<unsigned>(conversations));

  // The baseline: the same two keyed reads on the store, bare.
  std::vector<double> bare;
  {
    sqlite3* conv = openStore(dir / kUser / "nolva_im_conv_db", kUser);
    sqlite3* msg = openStore(dir / kUser / "nolva_im_message_db", kUser);
    sqlite3_stmt* c = nullptr;
    sqlite3_stmt* m = nullptr;
    sqlite3_prepare_v2(conv, "SELECT * FROM CONV_LIST WHERE conversation_id = ?", -1, &c, nullptr);
    sqlite3_prepare_v2(msg, "SELECT * FROM message_meta WHERE msg_uuid = ?", -1, &m, nullptr);
    for (int round = 0; round < 2; ++round) {  // the first round warms the page cache
      bare.clear();
      for (int pick : picks) {
        const auto start = Clock::now();
        const std::string id = conversationId(pick);
        sqlite3_bind_text(c, 1, id.c_str(), -1, SQLITE_TRANSIENT);
        std::string uuid;
        if (sqlite3_step(c) == SQLITE_ROW) {
          for (int col = 0; col < sqlite3_column_count(c); ++col) {
            if (std::string(sqlite3_column_name(c, col)) == "last_msg_uuid") {
              uuid = reinterpret_cast<const char*>(sqlite3_column_text(c, col));
            }
          }
        }
        sqlite3_reset(c);
        sqlite3_bind_text(m, 1, uuid.c_str(), -1, SQLITE_TRANSIENT);
        while (sqlite3_step(m) == SQLITE_ROW) {
        }
        sqlite3_reset(m);
        bare.push_back(microseconds(Clock::now() - start));
      }
    }
    sqlite3_finalize(c);
    sqlite3_finalize(m);
    sqlite3_close_v2(conv);
    sqlite3_close_v2(msg);
  }

  // The library: started offline on the filled stores.
  Wire req;
  req.record(wire::kHandleReqOption, optionFor(dir));
  const int32_t handle = lib.getHandle(req);
  if (handle <= 0 || lib.init(handle, optionFor(dir), &HostAnswers::callback) != handle) return 1;
  auto callOnce = [&](int32_t reqId, int pick) {
    Asked::expect(reqId, pick);
    Wire get;
    get.bytes(kReqConvId, conversationId(pick));
    Wire data;
    data.record(kDataGetConvAndLastMsgReq, get);
    lib.call(wevra::test::imCall(kGetConvAndLastMsg, handle, reqId, &data));
  };
  int32_t nextReq = 1;
  auto answersRight = [](const char* phase) {
    const std::string fault = Asked::check();
    if (!fault.empty()) std::fprintf(stderr, "%s: wrong answer to getConvAndLastMsg, %s\n", phase, fault.c_str());
    return fault.empty();
  };
  // Calls made before the stores are open answer with nothing found; the start-up opens them soon.
  for (int tries = 0;; ++tries) {
    Clock::time_point when;
    const int32_t reqId = nextReq++;
    callOnce(reqId, picks.front());
    if (!HostAnswers::waitFor(reqId, &when)) {
      std::fprintf(stderr, "no answer to getConvAndLastMsg\n");
      return 1;
    }
    if (Asked::check().empty()) break;
    if (tries == 1000) return answersRight("start-up") ? 0 : 1;
    Asked::clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!HostAnswers::waitForUpgrade()) {
    std::fprintf(stderr, "the reference-info upgrade did not report\n");
    return 1;
  }
  // Warm-up: the start-up's own work ends and the caches fill as a host's first screens fill them.
  for (int i = 0; i < 200; ++i) {
    Clock::time_point when;
    const int32_t reqId = nextReq++;
    callOnce(reqId, picks[static_cast<size_t>(i) % picks.size()]);
    if (!HostAnswers::waitFor(reqId, &when)) {
      std::fprintf(stderr, "no answer to getConvAndLastMsg\n");
      return 1;
    }
  }
  if (!answersRight("warm-up")) return 1;
  std::vector<double> roundTrips;
  for (int pick : picks) {
    const int32_t reqId = nextReq++;
    const auto start = Clock::now();
    callOnce(reqId, pick);
    Clock::time_point when;
    if (!HostAnswers::waitFor(reqId, &when)) return 1;
    roundTrips.push_back(microseconds(when - start));
  }
  if (!answersRight("round trips")) return 1;
  Asked::clear();
  const auto batchStart = Clock::now();
  for (int pick : picks) callOnce(nextReq++, pick);
  const double issued = microseconds(Clock::now() - batchStart);
  if (!HostAnswers::waitForAll(picks.size())) return 1;
  const double batchPerCall = microseconds(HostAnswers::last() - batchStart) / static_cast<double>(picks.size());
  if (!answersRight("batch")) return 1;

  lib.release(handle);
  lib.waitUntilReleased(handle, optionFor(dir), &wevra::bench::ignoreAnswer);
  waitClosed(dir);
  std::error_code ignored;
  fs::remove_all(dir, ignored);

  const double bareP50 = percentile(bare, 0.5);
  const double bareP99 = percentile(bare, 0.99);
  const double p50 = percentile(roundTrips, 0.5);
  const double p99 = percentile(roundTrips, 0.99);
  std::printf("conversations %d, calls %d\n", conversations, calls);
  std::printf("direct store read     p50 %8.1f us   p99 %8.1f us\n", bareP50, bareP99);
  std::printf("host call round trip  p50 %8.1f us   p99 %8.1f us   (goal: p50 < 250 us, p99 < 2000 us)\n", p50, p99);
  std::printf("batch of %d calls      %8.1f us per call (all %d calls made within %.1f us)\n", calls, batchPerCall,
              calls, issued);
  std::printf("ratio round trip / direct read: p50 %.1f, p99 %.1f; batch per call / direct p50 %.1f\n", p50 / bareP50,
              p99 / bareP99, batchPerCall / bareP50);
  return 0;
}
