// A history page as the host asks for it (getMessageListAsync, 1: 100 older messages) of a conversation of N
// system messages (type 1), whose visibility depends on their content, against the same page of a conversation
// of N ordinary messages (type 7) with the very same content, in the same run. Every content is a JSON object of
// about 50 KB whose version filter admits the host's version, so both pages answer 100 messages. A page should
// cost about the same whatever its messages' kind: the ratio printed is about 1 when it does.
// The library is loaded with dlopen, as a host does; WEVRA_LIB_DIR names its folder (default: ../lib beside this
// program). WEVRA_BENCH_MESSAGES sets N (default 100), WEVRA_BENCH_PAGES the pages timed of each kind (default
// 30), WEVRA_BENCH_CONTENT_KB the content size (default 50). WEVRA_BENCH_AB gives A/B values, which choose the
// message cache ("memory_opt_msg_cache": "lru" or "no"); the library takes them from its second start on these
// stores, after the one-time reference-info upgrade, so with them set the figures come from a second start.
// Every answer must carry 100 messages of the asked conversation, or the run fails.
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
constexpr const char* kAppVersion = "1.0.0";
constexpr uint32_t kOptionVersionCode = 24;
constexpr uint32_t kOptionAbValues = 40;
constexpr int32_t kCallGetMessageList = 1;
constexpr uint32_t kDataGetMessageListReq = 3;
constexpr uint32_t kCallbackResp = 2;
constexpr uint32_t kRespMessageList = 9;
constexpr uint32_t kListMessages = 1;
constexpr uint32_t kMessageType = 2;
constexpr uint32_t kMessageConversationId = 3;
constexpr int kPageSize = 100;
constexpr int64_t kIndexStep = 10;

struct Kind {
  const char* name;
  int32_t type;
  std::string conversationId;
};

const Kind kSystem{"system (type 1)", 1, "0:1:5005:7001"};
const Kind kOrdinary{"ordinary (type 7)", 7, "0:1:5005:7002"};

std::string abValues() {
  const char* env = std::getenv("WEVRA_BENCH_AB");
  return env != nullptr ? env : "";
}

// A JSON object of at least `bytes` bytes whose only upper version bound ("0.1") lies below the host's version.
std::string contentOf(size_t bytes) {
  std::string content = R"({"text":"a page of history","pc_filter_max_version":"0.1","items":[)";
  for (int i = 0; content.size() < bytes; ++i) {
    if (i > 0) content += ',';
    content += R"({"id":)" + std::to_string(i) + R"(,"name":"item number )" + std::to_string(i) +
               R"(","done":true,"tags":["a","b"],"score":)" + std::to_string(i % 97) + ".5}";
  }
  return content + "]}";
}

std::string uuidOf(const Kind& kind, int i) { return std::to_string(kind.type) + "-msg-" + std::to_string(i); }

Wire optionFor(const fs::path& dir, bool withAb) {
  Wire o;
  // No server: the read is local, and nothing else competes for the threads.
  o.bytes(wire::kOptionUserId, kUser)
      .bytes(wire::kOptionLocalPath, dir.string())
      .bytes(wire::kOptionQuorlaneUrl, "ws://127.0.0.1:1/ws")
      .bytes(kOptionVersionCode, kAppVersion);
  if (withAb && !abValues().empty()) o.bytes(kOptionAbValues, abValues());
  return o;
}


void step(sqlite3_stmt* statement) {
  if (sqlite3_step(statement) != SQLITE_DONE) {
    std::fprintf(stderr, "insert failed: %s\n", sqlite3_errmsg(sqlite3_db_handle(statement)));
    std::exit(1);
  }
  sqlite3_reset(statement);
}

void startAndRelease(const fs::path& dir, const Wire& option, bool waitUpgrade) {
  Library& lib = Library::get();
  Wire req;
  req.varint(wire::kHandleReqNeedPreInit, 1).record(wire::kHandleReqOption, option);
  const int32_t handle = lib.getHandle(req);
  if (handle <= 0) std::exit(1);
  if (waitUpgrade) {
    if (lib.init(handle, option, &HostAnswers::callback) != handle || !HostAnswers::waitForUpgrade()) {
      std::fprintf(stderr, "the reference-info upgrade did not report\n");
      std::exit(1);
    }
  } else {
    const fs::path user = dir / kUser;
    for (int i = 0; i < 3000 && !(fs::exists(user / "nolva_im_conv_db") && fs::exists(user / "nolva_im_message_db"));
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  lib.release(handle);
  if (!lib.waitUntilReleased(handle, option, &wevra::bench::ignoreAnswer) || !waitClosed(dir)) {
    std::fprintf(stderr, "the instance did not let go of its stores\n");
    std::exit(1);
  }
}

// Lets the library create its stores, then fills them while no instance holds them. The rows are whole, as the
// library writes them (the newest message is its conversation's last and hint message, and every client id is in
// the message's extension too), so no read below first mends a row.
void buildStores(const fs::path& dir, int messages, const std::string& content) {
  startAndRelease(dir, optionFor(dir, false), false);
  const fs::path user = dir / kUser;
  sqlite3* conv = openStore(user / "nolva_im_conv_db", kUser);
  sqlite3* msg = openStore(user / "nolva_im_message_db", kUser);
  exec(conv, "BEGIN");
  exec(msg, "BEGIN");
  sqlite3_stmt* c = nullptr;
  sqlite3_stmt* m = nullptr;
  sqlite3_prepare_v2(conv,
                     "INSERT INTO CONV_LIST(conversation_id, short_id, type, inbox, is_member, sort_order, "
                     "last_msg_create_time, last_msg_uuid, hint_msg_uuid, last_msg_index, max_index, max_order) "
                     "VALUES (?1, ?2, 1, 0, 1, ?3, ?3, ?4, ?4, ?5, ?5, ?5)",
                     -1, &c, nullptr);
  sqlite3_prepare_v2(msg,
                     "INSERT INTO message_meta(msg_uuid, msg_server_id, conversation_id, conversation_short_id, "
                     "conversation_type, type, index_in_conversation, order_index, status, net_status, version, "
                     "deleted, create_time, sender, content, ext, index_in_conversation_v2) "
                     "VALUES (?1, ?2, ?3, ?4, 1, ?5, ?6, ?6, 0, 0, 1, 0, ?7, '100001', ?8, ?9, ?6)",
                     -1, &m, nullptr);
  int64_t serverId = 7000000000000000000LL;
  int64_t shortId = 900000;
  for (const Kind* kind : {&kSystem, &kOrdinary}) {
    ++shortId;
    for (int i = 1; i <= messages; ++i) {
      const std::string uuid = uuidOf(*kind, i);
      const std::string ext = "{\"s:client_message_id\":\"" + uuid + "\"}";
      sqlite3_bind_text(m, 1, uuid.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(m, 2, ++serverId);
      sqlite3_bind_text(m, 3, kind->conversationId.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(m, 4, shortId);
      sqlite3_bind_int(m, 5, kind->type);
      sqlite3_bind_int64(m, 6, i * kIndexStep);
      sqlite3_bind_int64(m, 7, 1700000000000LL + i);
      sqlite3_bind_text(m, 8, content.c_str(), static_cast<int>(content.size()), SQLITE_TRANSIENT);
      sqlite3_bind_text(m, 9, ext.c_str(), -1, SQLITE_TRANSIENT);
      step(m);
    }
    const std::string last = uuidOf(*kind, messages);
    sqlite3_bind_text(c, 1, kind->conversationId.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(c, 2, shortId);
    sqlite3_bind_int64(c, 3, 1700000000000LL + messages);
    sqlite3_bind_text(c, 4, last.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(c, 5, messages * kIndexStep);
    step(c);
  }
  sqlite3_finalize(c);
  sqlite3_finalize(m);
  exec(conv, "COMMIT");
  exec(msg, "COMMIT");
  sqlite3_close_v2(conv);
  sqlite3_close_v2(msg);
}

// Empty when the answer is a page of kPageSize messages of the kind's conversation and type, else the fault.
std::string checkPage(const std::string& notifyBytes, const Kind& kind) {
  try {
    const Fields resp = Fields::parse(notifyBytes).record(wire::kNotifyCallbackData).record(kCallbackResp);
    if (!resp.has(kRespMessageList)) return "no message list";
    const std::vector<std::string> messages = Fields::repeated(resp.bytes.at(kRespMessageList), kListMessages);
    if (messages.size() != static_cast<size_t>(kPageSize)) return std::to_string(messages.size()) + " messages";
    for (const std::string& bytes : messages) {
      Fields message = Fields::parse(bytes);
      if (message.signedVarint(kMessageType) != kind.type ||
          message.bytes[kMessageConversationId] != kind.conversationId) {
        return "a message of another kind or conversation";
      }
    }
  } catch (const std::exception& e) {
    return std::string("unreadable answer: ") + e.what();
  }
  return "";
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main() {
  if (std::getenv("WEVRA_LIB_DIR") == nullptr) {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    ::setenv("WEVRA_LIB_DIR", (self.parent_path().parent_path() / "lib").c_str(), 1);
  }
  const int messages = std::max(sizeFrom("WEVRA_BENCH_MESSAGES", 100), kPageSize);
  const int pages = sizeFrom("WEVRA_BENCH_PAGES", 30);
  const size_t contentBytes = static_cast<size_t>(sizeFrom("WEVRA_BENCH_CONTENT_KB", 50)) * 1024;
  Library& lib = Library::get();
  if (!lib.error().empty()) {
    std::fprintf(stderr, "%s\n", lib.error().c_str());
    return 1;
  }
  std::string tmpl = (fs::temp_directory_path() / "wevra-visibility-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path dir = tmpl;
  const std::string content = contentOf(contentBytes);
  buildStores(dir, messages, content);
  if (!abValues().empty()) startAndRelease(dir, optionFor(dir, true), true);

  const Wire option = optionFor(dir, true);
  Wire req;
  req.record(wire::kHandleReqOption, option);
  const int32_t handle = lib.getHandle(req);
  if (handle <= 0 || lib.init(handle, option, &HostAnswers::callback) != handle) return 1;
  int32_t nextReq = 1;
  // One page of the kind: its time from `call` to the answer's arrival, or a negative time with the fault.
  auto page = [&](const Kind& kind, std::string* fault) {
    Wire list;
    list.bytes(1, kind.conversationId)
        .bytes(2, std::to_string((messages + 1) * kIndexStep))
        .varint(3, kPageSize)
        .varint(5, 0);
    Wire data;
    data.record(kDataGetMessageListReq, list);
    const int32_t reqId = nextReq++;
    const auto start = Clock::now();
    lib.call(wevra::test::imCall(kCallGetMessageList, handle, reqId, &data));
    Clock::time_point when;
    std::string bytes;
    if (!HostAnswers::waitFor(reqId, &when, &bytes)) {
      *fault = "no answer";
      return -1.0;
    }
    *fault = checkPage(bytes, kind);
    return milliseconds(when - start);
  };
  // Calls made before the stores are open answer an empty page; the start-up opens them soon. The first full page
  // of each kind also fills the caches, as a host's first look at a conversation does.
  for (const Kind* kind : {&kSystem, &kOrdinary}) {
    std::string fault;
    for (int tries = 0;; ++tries) {
      page(*kind, &fault);
      if (fault.empty()) break;
      if (tries == 1000) {
        std::fprintf(stderr, "%s page: %s\n", kind->name, fault.c_str());
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::vector<double> system;
  std::vector<double> ordinary;
  for (int i = 0; i < pages; ++i) {
    // Alternated, so that whatever else the machine does weighs on both alike.
    for (const Kind* kind : {&kSystem, &kOrdinary}) {
      std::string fault;
      const double ms = page(*kind, &fault);
      if (!fault.empty()) {
        std::fprintf(stderr, "%s page: %s\n", kind->name, fault.c_str());
        return 1;
      }
      (kind == &kSystem ? system : ordinary).push_back(ms);
    }
  }
  lib.release(handle);
  lib.waitUntilReleased(handle, option, &wevra::bench::ignoreAnswer);
  waitClosed(dir);
  std::error_code ignored;
  fs::remove_all(dir, ignored);

  const double systemMs = median(system);
  const double ordinaryMs = median(ordinary);
  std::printf("message cache A/B values: '%s'\n", abValues().c_str());
  std::printf("messages %d per conversation, content %zu bytes, %d pages of %d older messages each\n", messages,
              content.size(), pages, kPageSize);
  std::printf("%-20s page median %8.2f ms\n", kSystem.name, systemMs);
  std::printf("%-20s page median %8.2f ms\n", kOrdinary.name, ordinaryMs);
  std::printf("ratio (system page / ordinary page): %.2f\n", systemMs / ordinaryMs);
  return 0;
}
