// The long connection's inbound path: bytes as they arrive from the gateway go through the frame parser,
// the "__lz4" inflation and the response parser, and pushes reach the push intake on the receive pool,
// which stores messages, runs commands and moves the stream cursors on one instance whose stores are
// open in a temporary directory. Inputs are either raw bytes or a generated Frame (IM, business or other
// service ids, any encoding, a generated Response of any cmd, compressed or not). No socket is opened:
// the bytes are handed to the client's receive entry as the network layer hands them, and the server
// addresses lead to a closed port. The cost walk that decides whether an answer is read is checked against
// the parser on the same bytes.
#include <fuzzer/FuzzedDataProvider.h>
#include <lz4.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "frame.pb.h"
#include "fuzz/fuzz_record.h"
#include "im_api.pb.h"
#include "imbiz.pb.h"
#include "sdk/contact/contact_manager.h"
#include "sdk/core/core_context.h"
#include "sdk/core/imoption.h"
#include "sdk/core/threadpool_manager.h"
#include "sdk/message/message_hooks.h"
#include "sdk/message/receive_message.h"
#include "sdk/model/conversation.h"
#include "sdk/net/answer_cost.h"
#include "sdk/net/fenwa_ws_client.h"
#include "sdk/storage/operate_manager.h"
#include "sdk/sync/cursor_manager.h"
#include "sdk/utils/utf8_text.h"

namespace wevra {
namespace {

constexpr int32_t kImService = 5;
constexpr int32_t kImMethod = 6;
constexpr int32_t kBizService = 7;
constexpr int32_t kBizMethod = 8;

// The receive entry and the context link are the client's own; the network layer reaches the first
// through its delegate and startConnect sets the second. An explicit instantiation may name private
// members, which hands the fuzzer both without a socket.
using ReceiveFn = void (WsClient::*)(const uint8_t*, uint64_t);
using CtxLink = std::weak_ptr<CoreCtx> WsClient::*;
ReceiveFn receiveEntry();
CtxLink ctxLink();
template <ReceiveFn Fn, CtxLink Link>
struct Access {
  friend ReceiveFn receiveEntry() { return Fn; }
  friend CtxLink ctxLink() { return Link; }
};
template struct Access<&WsClient::OnMessageReceivedImpl, &WsClient::ctxWeak_>;

// Conversations stored before the first input, so that pushes naming them are stored without asking
// the (absent) server first; the seeds use them.
constexpr const char* kKnownConversations[] = {"0:1:10001:20002", "0:2:30003"};

// What the host receives of forwarded frames, in arrival order; read once the callback pool is drained.
std::mutex g_forwardedLock;
std::vector<ImBiz::QuorlaneMessage> g_forwarded;

// The host's side of the ownership rule: the library hands over a new[] buffer.
void onNotification(uint64_t size, void* data) {
  auto* bytes = static_cast<uint8_t*>(data);
  if (size > 0 && bytes == nullptr) {
    std::abort();  // a size without bytes would make every host read out of bounds
  }
  ImBiz::ImSDKNotify notify;
  if (notify.ParseFromArray(bytes, static_cast<int>(size)) && notify.has_eventdata() &&
      notify.eventdata().resp().has_quorlanemessage()) {
    std::lock_guard lock(g_forwardedLock);
    g_forwarded.push_back(notify.eventdata().resp().quorlanemessage());
  }
  delete[] bytes;
}

// Gap pulls would go to the server: dropped here, so each input stays one local run.
class SilentPuller : public IWithContext, public IMessagePuller {
 public:
  SilentPuller() : IWithContext(nullptr) {}
  void getUserMsg(int32_t, MessageSource) override {}
  void refreshStrangerConvs(int32_t) override {}
  bool isDataInitSuccess() const override { return false; }
};

// As the message record keeps it: lower-cased, so that a server's and a host's spelling name one message.
std::string clientIdOf(const im_proto::MessageBody& body) {
  auto it = body.ext().find("s:client_message_id");
  std::string id = it == body.ext().end() ? std::string() : it->second;
  for (char& c : id) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return id;
}

// The real push intake, with what any push must hold checked around it.
class CheckingReceiver : public ReceiveMessageManager {
 public:
  using ReceiveMessageManager::ReceiveMessageManager;
  void onNewMessagesFromPush(std::vector<std::shared_ptr<im_proto::Response>> responses) override {
    auto cursors = resolve<CursorManager>(ServiceIdentity::kCursorManager);
    auto op = resolve<OperateManager>(ServiceIdentity::kOperateManager);
    if (responses.empty() || !cursors || !op) {
      std::abort();
    }
    std::map<int32_t, std::pair<int64_t, int64_t>> before;
    for (const auto& response : responses) {
      // A push is a parsed response that no waiter claimed: never null, never a matched answer.
      if (!response || response->sequence_id() != 0) {
        std::abort();
      }
      const int32_t inbox = response->inbox_type();
      before.try_emplace(inbox, cursors->recentVersion(inbox), cursors->radicalRecentVersion(inbox));
    }
    ReceiveMessageManager::onNewMessagesFromPush(responses);
    // No message lost: a stream cursor moves to a version only once the message that brought it is stored.
    for (const auto& [inbox, was] : before) {
      const int64_t recent = cursors->recentVersion(inbox);
      const int64_t radical = cursors->radicalRecentVersion(inbox);
      if (recent > was.first && !broughtAndStored(*op, responses, inbox, recent)) std::abort();
      if (radical > was.second && !broughtAndStored(*op, responses, inbox, radical)) std::abort();
    }
  }

 private:
  // Whether a push of `inbox` that names `version` is stored, or is not an ordinary message (a recall moves
  // the cursor too, and is stored as a change of its target).
  static bool broughtAndStored(OperateManager& op, const std::vector<std::shared_ptr<im_proto::Response>>& responses,
                               int32_t inbox, int64_t version) {
    for (const auto& response : responses) {
      if (response->inbox_type() != inbox || response->cmd() != 500 ||
          !response->body().has_has_new_message_notify() ||
          response->body().has_new_message_notify().conversation_version() != version) {
        continue;
      }
      const auto& body = response->body().has_new_message_notify().message();
      const bool ordinary = body.message_type() < 50000 && body.message_type() != 40001;
      const std::string clientId = clientIdOf(body);
      if (!ordinary ||
          (!clientId.empty() && op.getCopyMessageWithClientId(body.conversation_id(), clientId) != nullptr)) {
        return true;
      }
    }
    return false;
  }
};

struct Harness {
  std::string dir;
  std::shared_ptr<CoreCtx> ctx;
  std::shared_ptr<WsClient> client;
  std::shared_ptr<ThreadPoolManager> pools;
};

Harness& harness() {
  static Harness* self = [] {
    auto* made = new Harness();
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/wevra-fuzz-ws-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    made->dir = pattern;
    const uint16_t dead = fuzz::closedPort();
    const std::string deadBase = "127.0.0.1:" + std::to_string(dead) + "/";
    fuzz::keepWebRoutesLocal(dead);
    ImBiz::ImOption record;
    record.set_userid("10001");
    record.set_localpath(made->dir);
    record.set_apiurl("http://" + deadBase);
    record.set_quorlaneurl("ws://" + deadBase + "ws");
    record.set_imserviceid(kImService);
    record.set_immethodid(kImMethod);
    record.set_imbusinessserviceid(kBizService);
    record.set_imbusinessmethodid(kBizMethod);
    made->ctx = std::make_shared<CoreCtx>(ImOption(record));
    CoreCtx& ctx = *made->ctx;
    // Before anything runs: the checking intake replaces the plain one (it keeps no state of its own).
    ctx.managed(ServiceIdentity::kReceiveMessageManager, std::make_shared<CheckingReceiver>(&ctx));
    ctx.managed(ServiceIdentity::kPullManager, std::make_shared<SilentPuller>());
    ctx.setCallback(&onNotification);
    // The stores open as at a host's pre-init; the long connection and the pulls never start.
    ctx.preInit();
    auto op = ctx.resolve<OperateManager>(ServiceIdentity::kOperateManager);
    if (!op) std::abort();
    for (int i = 0; i < 6000 && op->initState() != OperateManager::kInitOpened; ++i) {
      if (op->initState() == OperateManager::kInitFailed) std::abort();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!op->isInitSuccess()) std::abort();
    auto contacts = ctx.resolve<ContactManager>(ServiceIdentity::kContactManager);
    if (!contacts || !contacts->init(Tavrin::Path(made->dir), record.userid())) std::abort();
    for (const char* id : kKnownConversations) {
      auto conv = std::make_shared<Conversation>();
      conv->id = id;
      conv->shortId = 11;
      conv->type = 1;
      conv->inboxType = 0;
      conv->isParticipant = true;
      op->saveConversation(conv, true);
    }
    made->pools = ctx.resolve<ThreadPoolManager>(ServiceIdentity::kThreadPoolManager);
    if (!made->pools) std::abort();
    made->client = std::make_shared<WsClient>(made->ctx.get());
    (*made->client).*ctxLink() = made->ctx->weakFromThis();
    // Released at exit, as the library's own exit handler releases a host's instances: otherwise its
    // threads would still be checking conversations while exit destroys what they use.
    std::atexit([] { harness().ctx->release(); });
    return made;
  }();
  return *self;
}

// Returns once every task queued on the pool before the call has run (each pool runs its tasks in order
// on one thread), so an input's work never runs into the next input.
template <class Post>
void drain(Post post) {
  std::promise<void> done;
  auto ran = done.get_future();
  post([&done] { done.set_value(); });
  ran.wait();
}

// A frame for neither the IM nor the business service reaches the host as it came: same service,
// method and payload, and its texts as the host's decoder accepts them (well-formed UTF-8, each
// ill-formed sequence replaced).
void checkForwarded(const uint8_t* bytes, size_t size) {
  im_proto::Frame frame;
  std::vector<ImBiz::QuorlaneMessage> forwarded;
  {
    std::lock_guard lock(g_forwardedLock);
    forwarded.swap(g_forwarded);
  }
  if (bytes == nullptr || !frame.ParseFromArray(bytes, static_cast<int>(size)) ||
      (frame.service() == kImService && frame.method() == kImMethod) ||
      (frame.service() == kBizService && frame.method() == kBizMethod)) {
    if (!forwarded.empty()) std::abort();  // only the third route forwards
    return;
  }
  ImBiz::QuorlaneMessage expected;
  expected.set_service(frame.service());
  expected.set_method(frame.method());
  expected.set_payload_encoding(wevra::toValidUtf8(frame.payload_encoding()));
  expected.set_payload_type(wevra::toValidUtf8(frame.payload_type()));
  expected.set_payload(frame.payload());
  if (forwarded.size() != 1 || forwarded[0].service() != expected.service() ||
      forwarded[0].method() != expected.method() || forwarded[0].payload() != expected.payload() ||
      forwarded[0].payload_encoding() != expected.payload_encoding() ||
      forwarded[0].payload_type() != expected.payload_type()) {
    std::abort();
  }
}

// The cost walk that decides whether an answer is read, against the parser itself: whatever the parser accepts,
// the walk accepts too and counts at least what the parse keeps beyond the record object.
void checkCost(const google::protobuf::Message& prototype, std::string_view wire) {
  std::unique_ptr<google::protobuf::Message> record(prototype.New());
  if (wire.size() > static_cast<size_t>(INT_MAX) ||
      !record->ParsePartialFromArray(wire.data(), static_cast<int>(wire.size()))) {
    return;
  }
  const WireCost cost = estimateParseCost(*prototype.GetDescriptor(), wire, UINT64_MAX);
  if (cost.verdict != WireCost::Verdict::kFits || cost.bytes + prototype.SpaceUsedLong() < record->SpaceUsedLong()) {
    std::abort();
  }
}

void checkCosts(const uint8_t* bytes, size_t size) {
  const std::string_view wire(reinterpret_cast<const char*>(bytes), bytes == nullptr ? 0 : size);
  checkCost(im_proto::Frame::default_instance(), wire);
  checkCost(im_proto::Response::default_instance(), wire);
  im_proto::Frame frame;
  if (frame.ParsePartialFromArray(wire.data(), static_cast<int>(wire.size()))) {
    checkCost(im_proto::Response::default_instance(), frame.payload());
  }
}

std::string compress(const std::string& raw) {
  std::string out(static_cast<size_t>(LZ4_compressBound(static_cast<int>(raw.size()))), '\0');
  const int size =
      LZ4_compress_default(raw.data(), out.data(), static_cast<int>(raw.size()), static_cast<int>(out.size()));
  out.resize(size > 0 ? static_cast<size_t>(size) : 0);
  return out;
}

std::string generatedFrame(FuzzedDataProvider& data) {
  im_proto::Frame frame;
  frame.set_seqid(data.ConsumeIntegral<uint64_t>());
  frame.set_logid(data.ConsumeIntegral<uint64_t>());
  switch (data.ConsumeIntegralInRange(0, 3)) {
    case 0:
    case 1:
      frame.set_service(kImService);
      frame.set_method(kImMethod);
      break;
    case 2:
      frame.set_service(kBizService);
      frame.set_method(kBizMethod);
      break;
    default:
      frame.set_service(data.ConsumeIntegral<int32_t>());
      frame.set_method(data.ConsumeIntegral<int32_t>());
      break;
  }
  const bool lz4 = data.ConsumeBool();
  if (lz4) {
    frame.set_payload_encoding("__lz4");
  } else if (data.ConsumeBool()) {
    frame.set_payload_encoding(data.ConsumeRandomLengthString(8));
  }
  if (data.ConsumeBool()) {
    frame.set_payload_type(data.ConsumeBool() ? "pb" : data.ConsumeRandomLengthString(8));
  }
  for (int i = data.ConsumeIntegralInRange(0, 2); i > 0; --i) {
    auto* header = frame.add_headers();
    header->set_key(data.ConsumeRandomLengthString(8));
    header->set_value(data.ConsumeRandomLengthString(8));
  }
  std::string payload;
  if (data.ConsumeIntegralInRange(0, 3) == 0) {
    payload = data.ConsumeRandomLengthString(512);  // whatever bytes, inflated or not
  } else {
    im_proto::Response response;
    fuzz::fill(response, data);
    if (data.ConsumeBool()) {
      response.clear_sequence_id();  // a push, which travels on to the sink
    }
    (void)response.SerializePartialToString(&payload);
  }
  if (lz4 && data.ConsumeIntegralInRange(0, 7) != 0) {
    payload = compress(payload);
  }
  frame.set_payload(std::move(payload));
  std::string bytes;
  (void)frame.SerializePartialToString(&bytes);
  return bytes;
}

}  // namespace
}  // namespace wevra

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  using namespace wevra;
  Harness& self = harness();
  FuzzedDataProvider data(bytes, size);
  std::vector<uint8_t> input;
  if (data.ConsumeBool()) {
    const std::string frame = generatedFrame(data);
    input.assign(frame.begin(), frame.end());
  } else {
    input = data.ConsumeRemainingBytes<uint8_t>();
  }
  const uint8_t* frame = input.empty() ? nullptr : input.data();
  ((*self.client).*receiveEntry())(frame, input.size());
  // The push runs on the receive pool and raises its events on the callback pool: both are drained.
  drain([&](const ThreadPoolManager::Task& task) { self.pools->postInReceiveMsgPool(task); });
  drain([&](const ThreadPoolManager::Task& task) { self.pools->postInCallbackPool(task); });
  checkForwarded(frame, input.size());
  checkCosts(frame, input.size());
  return 0;
}
