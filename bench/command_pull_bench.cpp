// Pushed commands while a pull of their stream is on its way, against the same burst with no pull. The measured
// path: the local IM server (in this process) puts N delete commands (type 50001) into the user's command
// stream and pushes each over the long connection to one library instance, which parses the frame, deletes
// the stored message the command names and announces it; the clock runs from the first command handed to the
// server to the host's last "delete message" event. Once while a mixed pull (2048) of the inbox is on its way,
// its answer held at the server until the burst was announced, so that every command comes while the pull
// runs; once with no pull. Each burst runs against a fresh server and instance whose store holds the N
// messages (brought by one mixed pull beforehand, outside the clock), the two alternating over
// WEVRA_BENCH_ROUNDS rounds (7 by default); the medians and their ratio are printed. WEVRA_BENCH_COMMANDS sets
// N (4000 by default).
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_receiver.h"
#include "imbiz.pb.h"
#include "sdk/core/core_context.h"
#include "sdk/model/message.h"
#include "sdk/storage/operate_manager.h"
#include "sdk/sync/pull_manager.h"
#include "tools/server/im_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kConv = "0:1:1:2";
constexpr int64_t kPeer = 1;
constexpr int64_t kUser = 2;
constexpr int32_t kCmdPullUserMessages = 2048;
constexpr int32_t kCommandMessageType = 50001;
constexpr int32_t kDeleteOneMessageCommand = 2;
// The client gives up on an unanswered pull after this long; a burst held longer would not run beside a pull.
constexpr double kPullTimeLimitSeconds = 15;

int sizeFrom(const char* name, int fallback) {
  const char* env = std::getenv(name);
  return env != nullptr && std::atoi(env) > 0 ? std::atoi(env) : fallback;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::atomic<int> deletions{0};

void countDeletions(uint64_t size, void* data) {
  ImBiz::ImSDKNotify notify;
  if (notify.ParseFromArray(data, static_cast<int>(size)) && notify.has_eventdata() &&
      notify.eventdata().type() == ImBiz::onDeleteMessage) {
    deletions.fetch_add(1, std::memory_order_release);
  }
  delete[] static_cast<uint8_t*>(data);
}

// Waits for `done` up to a minute; false when it still does not hold.
template <class Pred>
bool waitFor(Pred done) {
  const auto start = Clock::now();
  while (!done()) {
    if (secondsSince(start) > 60) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

// The server with N messages of the peer in one conversation and a connected instance of the user that has
// pulled them.
struct Setup {
  wevra::tools::ImServer server;
  std::vector<int64_t> serverIds;
  std::string dir;
  std::shared_ptr<wevra::CoreCtx> ctx;

  ~Setup() {
    if (ctx) {
      ctx->release();
      ctx.reset();
    }
    server.stop();
    if (!dir.empty()) fs::remove_all(dir);
  }

  std::shared_ptr<wevra::PullManager> pulls() const {
    return ctx->resolve<wevra::PullManager>(wevra::ServiceIdentity::kPullManager);
  }

  // Empty when all went well, else what did not.
  std::string start(int messages) {
    wevra::tools::ImStore& store = server.store();
    store.addUser(kPeer, "tok-1");
    store.addUser(kUser, "tok-2");
    store.addConversation({kConv, 11, 1, 0, {kPeer, kUser}});
    for (int i = 0; i < messages; ++i) {
      im_proto::MessageBody seed;
      seed.set_conversation_id(kConv);
      seed.set_sender(kPeer);
      seed.set_message_type(7);
      seed.set_content(nlohmann::json{{"text", "message " + std::to_string(i)}}.dump());
      auto stored = store.addMessage(seed, {}, nullptr);
      if (!stored.ok()) return "the server refused a message";
      serverIds.push_back(stored->server_message_id());
    }
    auto port = server.start({});
    if (!port.ok()) return "the local server did not start";
    std::string tmpl = (fs::temp_directory_path() / "wevra-command-pull-bench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return "no temporary directory";
    dir = tmpl;
    if (auto error =
            wevra::bench::startReceiverInstance(server, *port, kUser, "tok-2", dir, kConv, &countDeletions, ctx);
        !error.empty()) {
      return error;
    }
    // The messages, and the inbox's first pull of this launch, with its command part stored.
    pulls()->getUserMsg(0, wevra::MessageSource::kMixedPull);
    auto op = ctx->resolve<wevra::OperateManager>(wevra::ServiceIdentity::kOperateManager);
    if (op->getLocalMsgCounts(kConv) != messages) return "the pull did not store every message";
    return {};
  }

  bool sendDelete(int i) {
    const nlohmann::json command = {{"conversation_id", kConv},
                                    {"sender", kUser},
                                    {"to", {kUser}},
                                    {"message_type", kCommandMessageType},
                                    {"client_message_id", "delete-" + std::to_string(i)},
                                    {"content", nlohmann::json{{"command_type", kDeleteOneMessageCommand},
                                                               {"conversation_id", kConv},
                                                               {"conversation_type", 1},
                                                               {"inbox_type", 0},
                                                               {"message_id", serverIds[i]}}
                                                    .dump()}};
    return server.control("POST", "/__control/message", command.dump()).status == 200;
  }

  // Seconds from the first command to the last deletion event; negative when a command was refused, or not
  // every deletion was announced or stored.
  double burst() {
    deletions.store(0);
    const int n = static_cast<int>(serverIds.size());
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
      if (!sendDelete(i)) return -1;
    }
    if (!waitFor([n] { return deletions.load(std::memory_order_acquire) >= n; })) return -1;
    const double seconds = secondsSince(start);
    auto op = ctx->resolve<wevra::OperateManager>(wevra::ServiceIdentity::kOperateManager);
    return op && op->getLocalMsgCounts(kConv) == 0 ? seconds : -1;
  }
};

// One burst against a fresh setup, with a held pull of the inbox on its way or none; negative on failure.
double measure(int commands, bool duringHeldPull) {
  Setup setup;
  if (auto error = setup.start(commands); !error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return -1;
  }
  if (!duringHeldPull) return setup.burst();
  const int64_t pullsBefore = setup.server.requestCount(kCmdPullUserMessages);
  const nlohmann::json hold = {{"cmd", kCmdPullUserMessages}, {"hold", true}, {"times", 1}};
  if (setup.server.control("POST", "/__control/override", hold.dump()).status != 200) return -1;
  std::thread pull([pulls = setup.pulls()] { pulls->getUserMsg(0, wevra::MessageSource::kMixedPull); });
  const bool asked = waitFor([&] { return setup.server.requestCount(kCmdPullUserMessages) > pullsBefore; });
  const double seconds = asked ? setup.burst() : -1;
  const nlohmann::json release = {{"cmd", kCmdPullUserMessages}};
  const bool released = nlohmann::json::parse(setup.server.control("POST", "/__control/release", release.dump()).body)
                            .value("released", 0) == 1;
  pull.join();
  if (!released) {
    std::fprintf(stderr, "the pull's answer was not held\n");
    return -1;
  }
  if (seconds > kPullTimeLimitSeconds) {
    std::fprintf(stderr, "the burst outlasted the pull's time limit; use fewer commands\n");
    return -1;
  }
  return seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  const int commands = sizeFrom("WEVRA_BENCH_COMMANDS", 4000);
  const int rounds = sizeFrom("WEVRA_BENCH_ROUNDS", 7);
  std::vector<double> held;
  std::vector<double> none;
  for (int round = 0; round < rounds; ++round) {
    // Alternating which goes first, so a drift of the machine's load falls on both alike.
    for (bool duringHeldPull : {round % 2 == 0, round % 2 != 0}) {
      const double seconds = measure(commands, duringHeldPull);
      if (seconds < 0) return 1;
      (duringHeldPull ? held : none).push_back(seconds);
    }
  }
  const double heldSeconds = median(held);
  const double noneSeconds = median(none);
  std::printf("%d pushed deletes to the last host event, median of %d: during a held pull %.3f s (%.0f/s), ", commands,
              rounds, heldSeconds, commands / heldSeconds);
  std::printf("with no pull %.3f s (%.0f/s)\n", noneSeconds, commands / noneSeconds);
  std::printf("ratio (during a held pull / with no pull): %.2f\n", heldSeconds / noneSeconds);
  return 0;
}
