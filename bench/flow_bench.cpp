// Pushed messages end to end against the bare store writes they come down to. The measured path: the local
// IM server (in this process) stores N messages from another user and pushes each over the long connection
// to one library instance, which parses the frame, checks the cursor, stores the message, recounts unread
// and announces it; the clock stops at the host's last event (the last message's "new message" event). The
// baseline writes the same N rows (message row and search text, one transaction each, as each push is
// stored on its own) with prepared statements into a store of the same schema on the same engine, in the
// same run. The ratio is what the whole push path costs per stored row. WEVRA_BENCH_PUSHES sets N
// (default 2000). The lone-push figure sends each push only after the previous one was announced, so no
// push finds another waiting: its median from the frame to the event, against the median bare one-row
// transaction of the baseline.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_receiver.h"
#include "imbiz.pb.h"
#include "sdk/core/core_context.h"
#include "sdk/db/db_utils.h"
#include "sdk/db/msg_helper.h"
#include "sdk/model/message.h"
#include "tools/server/im_server.h"

namespace {

namespace fs = std::filesystem;
using wevra::db_utils;

constexpr const char* kConv = "0:1:1:2";
constexpr int64_t kSender = 1;
constexpr int64_t kReceiver = 2;
constexpr int32_t kEventNewMessage = 7;

int pushCount() {
  const char* env = std::getenv("WEVRA_BENCH_PUSHES");
  return env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : 2000;
}

std::string textOf(int i) {
  static const char* kWords[] = {"meeting", "lunch", "report", "明天", "开会", "项目", "deploy", "review"};
  return std::string(kWords[i % 8]) + " " + kWords[(i / 8) % 8] + " " + std::to_string(i);
}
std::string clientIdOf(int i) { return "push-" + std::to_string(i); }

std::string tempDir(const char* prefix) {
  std::string tmpl = (fs::temp_directory_path() / prefix).string() + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

double seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

constexpr int kLonePushes = 300;

double pushedSeconds = 0;
double bareSeconds = 0;
double lonePushSeconds = 0;
double bareRowSeconds = 0;

std::atomic<int> newMessages{0};

void countNewMessages(uint64_t size, void* data) {
  ImBiz::ImSDKNotify notify;
  if (notify.ParseFromArray(data, static_cast<int>(size)) && notify.has_eventdata() &&
      notify.eventdata().type() == kEventNewMessage) {
    newMessages.fetch_add(1, std::memory_order_release);
  }
  delete[] static_cast<uint8_t*>(data);
}

// One library instance of the receiver, connected to `server`, with the one-to-one conversation stored.
struct Receiver {
  std::string dir;
  std::shared_ptr<wevra::CoreCtx> ctx;

  ~Receiver() {
    if (ctx) {
      ctx->release();
      ctx.reset();
    }
    if (!dir.empty()) {
      fs::remove_all(dir);
    }
  }
};

// Empty when the server or the instance did not come up.
std::string startReceiver(wevra::tools::ImServer& server, Receiver& receiver) {
  server.store().addUser(kSender, "tok-1");
  server.store().addUser(kReceiver, "tok-2");
  server.store().addConversation({kConv, 11, 1, 0, {kSender, kReceiver}});
  auto port = server.start({});
  if (!port.ok()) {
    return "the local server did not start";
  }
  receiver.dir = tempDir("wevra-flow-bench");
  return wevra::bench::startReceiverInstance(server, *port, kReceiver, "tok-2", receiver.dir, kConv, &countNewMessages,
                                             receiver.ctx);
}

bool sendMessage(wevra::tools::ImServer& server, int i) {
  const nlohmann::json message = {{"conversation_id", kConv},
                                  {"sender", kSender},
                                  {"content", nlohmann::json{{"text", textOf(i)}}.dump()},
                                  {"client_message_id", clientIdOf(i)}};
  return server.control("POST", "/__control/message", message.dump()).status == 200;
}

bool waitForNewMessages(int count, std::chrono::steady_clock::time_point since) {
  while (newMessages.load(std::memory_order_acquire) < count) {
    if (seconds(since) > 600) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Each iteration sets up a server and a connected receiver outside the clock, then times `measure`, which
// sends the pushes and says what went wrong, or nothing.
void timedAgainstReceiver(benchmark::State& state, int64_t items,
                          const std::function<std::string(wevra::tools::ImServer&)>& measure) {
  for (auto _ : state) {
    state.PauseTiming();
    auto server = std::make_unique<wevra::tools::ImServer>();
    auto receiver = std::make_unique<Receiver>();
    if (auto error = startReceiver(*server, *receiver); !error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    newMessages.store(0);
    state.ResumeTiming();
    if (auto error = measure(*server); !error.empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    state.PauseTiming();
    receiver.reset();
    server->stop();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(items * state.iterations());
}

void BM_PushedToLastEvent(benchmark::State& state) {
  const int n = pushCount();
  timedAgainstReceiver(state, n, [n](wevra::tools::ImServer& server) -> std::string {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      if (!sendMessage(server, i)) {
        return "the server refused a message";
      }
    }
    if (!waitForNewMessages(n, start)) {
      return "not every message was announced";
    }
    pushedSeconds = seconds(start);
    return {};
  });
}

// Each push sent only once the previous one was announced, so every push arrives alone: the median time
// from the server handing out the frame to the host's "new message" event.
void BM_LonePush(benchmark::State& state) {
  timedAgainstReceiver(state, kLonePushes, [](wevra::tools::ImServer& server) -> std::string {
    std::vector<double> latencies;
    for (int i = 0; i < kLonePushes; ++i) {
      const auto sent = std::chrono::steady_clock::now();
      if (!sendMessage(server, i) || !waitForNewMessages(i + 1, sent)) {
        return "a lone push was not announced";
      }
      latencies.push_back(seconds(sent));
    }
    lonePushSeconds = median(latencies);
    return {};
  });
}

// The same rows as the pushed path stores, written by hand: one prepared message statement and one
// search-text statement, one transaction per message, JSON texts built as the store builds them.
void BM_BareInsert(benchmark::State& state) {
  const int n = pushCount();
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = tempDir("wevra-flow-bare");
    sqlite3* db = nullptr;
    if (db_utils::open_db((fs::path(dir) / "msg_db").string(), "bench-key", &db, true) != 0) std::abort();
    auto helper = std::make_unique<wevra::MsgDbHelper>(nullptr);
    helper->init(db);  // the same schema, indexes and triggers
    sqlite3_stmt* meta = nullptr;
    sqlite3_stmt* text = nullptr;
    sqlite3_prepare_v2(
        db,
        "REPLACE INTO message_meta(msg_uuid, msg_server_id, conversation_id, conversation_short_id, "
        "conversation_type, type, index_in_conversation, index_in_conversation_v2, order_index, status, "
        "net_status, version, deleted, create_time, sender, sec_sender, content, ext, ref_info, "
        "property, at_users, local_info, read_status, recalled, ref_msg_server_id, version_v2) "
        "VALUES(?, ?, ?, 11, 1, 7, ?, ?, ?, 4, 0, 0, 0, ?, ?, '', ?, ?, ?, '{}', '[]', '{}', 0, 0, 0, 0)",
        -1, &meta, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO search_text (id, uuid, text) VALUES (?, ?, ?) ON CONFLICT(uuid) DO UPDATE SET "
                       "id = excluded.id, text = excluded.text",
                       -1, &text, nullptr);
    state.ResumeTiming();
    std::vector<double> rowSeconds;
    rowSeconds.reserve(n);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      const auto rowStart = std::chrono::steady_clock::now();
      wevra::MessageObj m;
      m.setClientId(clientIdOf(i));
      m.content = nlohmann::json{{"text", textOf(i)}}.dump();
      const std::string id = m.clientId();
      const std::string ext = m.serializeExtToStr();
      const std::string ref = m.serializeRefToStr();
      const std::string body = nlohmann::json::parse(m.content).at("text").get<std::string>();
      const int64_t index = 10000LL * (i + 1);
      sqlite3_exec(db, "BEGIN;", nullptr, nullptr, nullptr);
      sqlite3_bind_text(meta, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(meta, 2, 1000000 + i);
      sqlite3_bind_text(meta, 3, kConv, -1, SQLITE_STATIC);
      sqlite3_bind_int64(meta, 4, index);
      sqlite3_bind_int64(meta, 5, index);
      sqlite3_bind_int64(meta, 6, index);
      sqlite3_bind_int64(meta, 7, 1700000000000LL + i);
      sqlite3_bind_text(meta, 8, "1", -1, SQLITE_STATIC);
      sqlite3_bind_text(meta, 9, m.content.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(meta, 10, ext.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(meta, 11, ref.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(meta);
      sqlite3_reset(meta);
      sqlite3_bind_int64(text, 1, 1700000000000LL + i);
      sqlite3_bind_text(text, 2, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(text, 3, body.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(text);
      sqlite3_reset(text);
      sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
      rowSeconds.push_back(seconds(rowStart));
    }
    bareSeconds = seconds(start);
    bareRowSeconds = median(std::move(rowSeconds));
    state.PauseTiming();
    sqlite3_finalize(meta);
    sqlite3_finalize(text);
    helper.reset();
    sqlite3_close_v2(db);
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(n) * state.iterations());
}

BENCHMARK(BM_PushedToLastEvent)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BareInsert)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LonePush)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (pushedSeconds > 0 && bareSeconds > 0) {
    std::printf("%d pushed messages to the last host event / the same rows inserted bare: %.2f\n", pushCount(),
                pushedSeconds / bareSeconds);
  }
  if (lonePushSeconds > 0 && bareRowSeconds > 0) {
    std::printf("lone push, median frame to host event / one row inserted bare: %.3f ms / %.3f ms = %.1f\n",
                lonePushSeconds * 1000, bareRowSeconds * 1000, lonePushSeconds / bareRowSeconds);
  }
  return 0;
}
