/*
 * Runs a Boost.Asio server that answers protobuf commands over HTTP and WebSocket, along with a
 * few JSON routes and a control route that scripts its behaviour. accept_ gives each socket an
 * HttpSession on a strand; an upgrade request moves the stream into a WsSession, which registers
 * as a peer so that deliver can push frames to it. For a command, both session kinds call observe
 * first, then look for an override, then have the answer built from the store. Overrides,
 * observations, peers and held answers are shared between io threads, each group under its own
 * mutex.
 */
#include "tools/server/im_server.h"

#include <lz4.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <optional>
#include <thread>

#include "frame.pb.h"
#include "tools/server/control_channel.h"
#include "tools/server/proto_json.h"
#include "tools/server/query_string.h"

namespace wevra::tools {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Named back in the upgrade answer only if the client's offer contains it.
constexpr char kSubProtocol[] = "pbbp2";
constexpr char kTokenHeader[] = "X-Qz-Token";
// Bounds an HTTP request body and a WebSocket message alike; a larger one fails the read, which
// ends the session.
constexpr size_t kMaxBodyBytes = 8 * 1024 * 1024;
// A frame's payload_encoding tells the receiver whether the payload has to go through LZ4 before
// it is parsed.
constexpr char kPlainEncoding[] = "pb";
constexpr char kLz4Encoding[] = "__lz4";
constexpr std::string_view kRelationPath = "/nolva/v1/web/im/spotlight/relation/";
// Read state: the reaction mark-read route of the web API.
constexpr std::string_view kReactionMarkReadPath = "/nolva/v1/im_communication/msg_reactions/mark_read/";
// The client inflates a long-connection payload into at most this many bytes; a larger push goes out plain
// rather than as a payload the client has to throw away.
constexpr size_t kMaxInflatedPushBytes = 51200;

// Relative API paths of the commands this server answers.
const std::map<std::string, int32_t>& pathTable() {
  // Built on first use and constant afterwards, so sessions on several io threads read it without
  // a lock.
  static const std::map<std::string, int32_t> table = {
      {"v1/message/send", im_proto::SEND_MESSAGE},
      {"v1/message/get_by_user", im_proto::GET_MESSAGES_BY_USER},
      {"v1/message/get_user_message", im_proto::GET_USER_MESSAGE},
      {"v1/message/get_by_conversation", im_proto::GET_MESSAGES_BY_CONVERSATION},
      {"v1/message/get_message_by_server_id", im_proto::GET_MESSAGE_INFO_BY_SERVER_ID},
      {"v1/message/delete", im_proto::DELETE_MESSAGE},
      {"v1/message/recall", im_proto::RECALL_MESSAGE},
      {"v1/message/set_property", im_proto::SET_MESSAGE_PROPERTY},
      {"v2/conversation/get_info", im_proto::GET_CONVERSATION_INFO_V2},
      // Synchronisation pulls.
      {"v1/message/get_message_by_init", im_proto::GET_MESSAGE_BY_INIT},
      {"v1/message/get_recent_stranger_message", im_proto::GET_RECENT_STRANGER_MESSAGE},
      // Continuity and completeness checks.
      {"v1/message/get_message_by_index_v2_range", im_proto::GET_MESSAGE_INFO_BY_INDEX_V2_RANGE},
      {"v1/message/get_checkinfo", im_proto::GET_MESSAGES_CHECKINFO_IN_CONVERSATION},
      {"v2/conversation/get_checkinfo", im_proto::GET_CONVERSATIONS_CHECKINFO_V2},
      {"v2/conversation/get_info_list", im_proto::GET_CONVERSATION_INFO_LIST_V2},
      // Conversations: creation, delete, leave, settings, the group list, join applications and audits.
      {"v2/conversation/create", im_proto::CREATE_CONVERSATION_V2},
      {"v1/conversation/delete", im_proto::MARK_CONVERSATION_DELETE},
      {"v1/conversation/leave", im_proto::LEAVE_CONVERSATION},
      {"v1/conversation/set_setting_info", im_proto::SET_CONVERSATION_SETTING_INFO},
      {"v1/conversation/upsert_settings_ext", im_proto::UPSERT_CONVERSATION_SETTING_EXT_INFO},
      {"v1/conversation/list", im_proto::GET_USER_CONVERSATION_LIST},
      {"v1/conversation/send_apply", im_proto::SEND_CONVERSATION_APPLY},
      {"v1/conversation/ack_apply", im_proto::ACK_CONVERSATION_APPLY},
      {"v1/conversation/get_audit_list", im_proto::GET_CONVERSATION_AUDIT_LIST},
      {"v1/conversation/get_audit_unread", im_proto::GET_CONVERSATION_AUDIT_UNREAD},
      {"v1/conversation/clear_audit_unread", im_proto::CLEAR_CONVERSATION_AUDIT_UNREAD},
      // Group members and read indexes.
      {"v1/conversation/participants_list", im_proto::CONVERSATION_PARTICIPANTS_LIST},
      {"v1/conversation/add_participants", im_proto::ADD_CONVERSATION_PARTICIPANTS},
      {"v1/conversation/remove_participants", im_proto::REMOVE_CONVERSATION_PARTICIPANTS},
      {"v3/conversation/get_read_index", im_proto::GET_CONVERSATION_PARTICIPANTS_READ_INDEX_V3},
      {"v3/conversation/get_min_index", im_proto::GET_CONVERSATION_PARTICIPANTS_MIN_INDEX_V3},
      {"v1/conversation/batch_get_conversation_participants_readindex",
       im_proto::BATCH_GAT_CONVERSATION_PARTICIPANTS_READINDEX},
      // Read state: mark read (the read-badge audit's conversation list is the checks' info list above).
      {"v3/conversation/mark_read", im_proto::MARK_CONVERSATION_READ_V3},
  };
  return table;
}

// The command whose path the target ends with; the API base URL may carry a prefix of its own.
std::optional<int32_t> commandForTarget(std::string_view target) {
  // Without a '?' find gives npos, and substr then keeps the whole target.
  std::string_view path = target.substr(0, target.find('?'));
  for (const auto& [suffix, cmd] : pathTable()) {
    // A slash must stand just before the suffix: /api/v1/message/send matches v1/message/send,
    // /apiv1/message/send does not. The size test comes first because the index computed last
    // would wrap around for a path no longer than the suffix.
    if (path.size() > suffix.size() && path.ends_with(suffix) && path[path.size() - suffix.size() - 1] == '/') {
      return cmd;
    }
  }
  return std::nullopt;
}

// Any stream other than the plain beast::tcp_stream counts as TLS; HttpSession::run uses this to
// decide whether a handshake comes first.
template <class Stream>
constexpr bool kIsTls = !std::is_same_v<Stream, beast::tcp_stream>;

// Runs `work` on the session's executor once `delay_ms` have passed, without holding up its other work.
template <class Executor, class Work>
void afterDelay(const Executor& executor, int64_t delay_ms, Work work) {
  // The handler captures the timer's shared_ptr to keep it alive after this function returns;
  // destroying the timer would cancel the wait, and `work` would not run.
  auto timer = std::make_shared<asio::steady_timer>(executor, std::chrono::milliseconds(delay_ms));
  timer->async_wait([timer, work = std::move(work)](beast::error_code ec) mutable {
    if (!ec) work();
  });
}

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// What a request held unhandled is handled with once released: the override without its hold.
std::optional<AnswerOverride> handledOnRelease(AnswerOverride change) {
  change.hold_request = false;
  // answer_ looks at hold, so leaving it set would put the answer of a released request straight
  // back among the held ones.
  change.hold = false;
  return change;
}

}  // namespace

// One open long connection as the server's registry sees it.
class WsPeer {
 public:
  virtual ~WsPeer() = default;
  // Called from control commands and from other sessions, hence from other threads; WsSession
  // posts both calls to its own executor.
  virtual void send(std::shared_ptr<const std::string> bytes) = 0;
  virtual void close() = 0;
};

// The state behind ImServer and the target that control commands act on. Sessions point at it with
// a raw pointer, so it has to outlive them: stop joins the io threads, lets go of the held answers
// and destroys the io context while the other members still exist.
class ImServerImpl final : public ControlTarget {
 public:
  ImServerOptions options;
  ImStore store_;
  RelationStore relations_;
  // Filled by start when a certificate or a key is given; empty means plain TCP.
  std::optional<asio::ssl::context> ssl;
  // The port of start speaks TLS unless a second port does.
  bool main_port_tls = false;

  mutable std::mutex overrides_mu_;  // guards overrides, web_overrides
  std::deque<AnswerOverride> overrides;
  std::deque<WebOverride> web_overrides;

  mutable std::mutex hook_mu_;  // guards hook, observed, counts
  ImServer::RequestHook hook;
  std::vector<ObservedRequest> observed;
  std::map<int32_t, int64_t> counts;

  mutable std::mutex peers_mu_;  // guards peers
  mutable std::condition_variable peers_cv;
  // Weak references: the registry does not keep a session alive, its pending handlers do. One user
  // can have several connections, hence the multimap.
  std::multimap<int64_t, std::weak_ptr<WsPeer>> peers;
  // Guarded by peers_mu_ as well. It is filled even for a user with no open connection, so a
  // re-push can reach a connection made later.
  std::map<int64_t, std::shared_ptr<const std::string>> last_push;  // user -> frame, for a re-push
  // Read when an upgrade request arrives: clearing it refuses new long connections and leaves open
  // ones alone.
  std::atomic<bool> accept_ws{true};

  // Answers of "hold" overrides, in the order they were held, each sending its answer when released.
  struct HeldAnswer {
    int32_t cmd = 0;
    int64_t user_id = 0;
    // Captures the session's shared_ptr, which is what keeps a waiting HTTP connection open.
    std::function<void()> send;
  };
  mutable std::mutex held_mu_;  // guards held
  std::vector<HeldAnswer> held;

  // Held by pointer so that stop can destroy it at a chosen moment; a null pointer afterwards
  // tells start that this server is spent.
  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>();
  std::optional<tcp::acceptor> acceptor;
  std::optional<tcp::acceptor> tls_acceptor;
  // Stays 0 unless TLS gets a second port.
  uint16_t tls_port = 0;
  std::vector<std::thread> threads;
  std::atomic<bool> running{false};

  ~ImServerImpl() { stop(); }

  // Once the io threads are joined nothing runs the sessions any more: destroying the io context closes
  // every socket at once (clients see the server go away) while the state the sessions point at is alive.
  void stop() {
    // The exchange lets one caller through: the destructor after an explicit stop, or a server
    // that was not started, returns here.
    if (!running.exchange(false)) return;
    ioc->stop();
    // No io thread may call this, for instance from a request hook, because a thread cannot join
    // itself.
    for (auto& thread : threads) thread.join();
    threads.clear();
    {
      std::lock_guard lock(peers_mu_);
      peers.clear();
    }
    // Wakes waitForConnectionCount, which now finds an empty registry.
    peers_cv.notify_all();
    // A held answer owns its session, whose socket must go before the io context it belongs to.
    std::vector<HeldAnswer> unsent;
    {
      std::lock_guard lock(held_mu_);
      // Swapped out so that whatever the answers own is destroyed without the lock held.
      unsent.swap(held);
    }
    unsent.clear();
    acceptor.reset();
    tls_acceptor.reset();
    ioc.reset();
  }

  // Counts and records the request, then asks the hook what to do. The hook is copied under the
  // lock and called outside it, so it may itself call requestCount or observed, which take
  // hook_mu_, without a deadlock. With no hook set the request is answered.
  HookAction observe(const ObservedRequest& request) {
    ImServer::RequestHook current;
    {
      std::lock_guard lock(hook_mu_);
      ++counts[request.cmd];
      observed.push_back(request);
      current = hook;
    }
    return current ? current(request) : HookAction::kAnswer;
  }

  // The first credential present decides, in the order header, cookie, query field, body token. A
  // header or cookie that matches no user is final: the later ones are not tried. Empty query and
  // body tokens count as absent, whereas an empty header counts as present.
  std::optional<int64_t> authenticate(const http::request<http::string_body>& request, const std::string& body_token) {
    auto token = request.find(kTokenHeader);
    if (token != request.end()) return store_.userFor(std::string(token->value()));
    auto cookie = request.find(http::field::cookie);
    if (cookie != request.end()) return store_.userFor(std::string(cookie->value()));
    std::string query_token =
        targetQueryField(std::string_view(request.target().data(), request.target().size()), "token");
    if (!query_token.empty()) return store_.userFor(query_token);
    if (!body_token.empty()) return store_.userFor(body_token);
    return std::nullopt;
  }

  // Answers go out as they are; pushes are compressed when the options ask for it.
  std::shared_ptr<const std::string> frameBytes(const im_proto::Response& response, bool push = false,
                                                const std::string& tail = {}) const {
    im_proto::Frame frame;
    frame.set_seqid(static_cast<uint64_t>(response.sequence_id()));
    frame.set_logid(static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
    frame.set_service(options.im_service_id);
    frame.set_method(options.im_method_id);
    frame.set_payload_encoding(kPlainEncoding);
    frame.set_payload_type("pb");
    // Protobuf parsers read bytes appended to a serialized message as further fields of it, so the
    // tail becomes part of the response. Partial serialization skips the check for required
    // fields.
    std::string payload = response.SerializePartialAsString() + tail;
    // The size before compression counts: a payload of 51200 bytes may be packed, one of 51201
    // goes out plain.
    if (push && options.lz4_pushes && payload.size() <= kMaxInflatedPushBytes) {
      // LZ4_compressBound is the worst case, so the output has room enough and is cut to its real
      // size afterwards. Should compression yield 0, payload and encoding stay plain together.
      std::string packed(static_cast<size_t>(LZ4_compressBound(static_cast<int>(payload.size()))), '\0');
      int size = LZ4_compress_default(payload.data(), packed.data(), static_cast<int>(payload.size()),
                                      static_cast<int>(packed.size()));
      if (size > 0) {
        packed.resize(static_cast<size_t>(size));
        payload = std::move(packed);
        frame.set_payload_encoding(kLz4Encoding);
      }
    }
    frame.set_payload(std::move(payload));
    return std::make_shared<const std::string>(frame.SerializePartialAsString());
  }

  void addPeer(int64_t user_id, const std::shared_ptr<WsPeer>& peer) {
    {
      std::lock_guard lock(peers_mu_);
      peers.emplace(user_id, peer);
    }
    // Notified after the lock is released, so a woken waiter can take it at once.
    peers_cv.notify_all();
  }

  void removePeer(const WsPeer* peer) {
    {
      std::lock_guard lock(peers_mu_);
      // Entries whose session has already gone are swept out in the same pass. A refused
      // connection comes here without having been added and simply matches nothing.
      for (auto it = peers.begin(); it != peers.end();) {
        auto locked = it->second.lock();
        it = (!locked || locked.get() == peer) ? peers.erase(it) : std::next(it);
      }
    }
    peers_cv.notify_all();
  }

  std::vector<std::shared_ptr<WsPeer>> peersOf(int64_t user_id) const {
    std::lock_guard lock(peers_mu_);
    return peersOfLocked(user_id);
  }

  // The caller must hold peers_mu_, which is not recursive; deliver, repush and the predicate of
  // waitForConnectionCount already do. Expired entries are skipped here and left for removePeer to
  // erase.
  std::vector<std::shared_ptr<WsPeer>> peersOfLocked(int64_t user_id) const {
    std::vector<std::shared_ptr<WsPeer>> found;
    auto [first, last] = peers.equal_range(user_id);
    for (auto it = first; it != last; ++it) {
      if (auto peer = it->second.lock()) found.push_back(std::move(peer));
    }
    return found;
  }

  // Every connection of a member gets the push, the one the request came on included (after its answer): a send
  // answer carries no cursor, so without its own push the sender's cursor would lag one version behind.
  void deliver(const std::vector<Delivery>& pushes) {
    for (const Delivery& delivery : pushes) {
      auto bytes = frameBytes(delivery.push, /*push=*/true);
      std::vector<std::shared_ptr<WsPeer>> targets;
      {
        std::lock_guard lock(peers_mu_);
        // The frame is remembered and the targets are picked under one lock, so a connection added
        // at the same moment either is a target or can get the frame by a re-push.
        last_push[delivery.user_id] = bytes;
        targets = peersOfLocked(delivery.user_id);
      }
      // The shared pointers keep the targets alive without the lock, and all of them share one
      // serialized frame.
      for (auto& peer : targets) {
        peer->send(bytes);
      }
    }
  }

  // The first override that matches a request, used up by one.
  std::optional<AnswerOverride> takeOverride(const im_proto::Request& request, bool over_ws) {
    std::lock_guard lock(overrides_mu_);
    for (auto it = overrides.begin(); it != overrides.end(); ++it) {
      if (it->cmd != request.cmd()) continue;
      // A transport other than "any" or "ws" matches HTTP requests only: "http" is skipped when
      // over_ws is true.
      if (it->transport != "any" && (it->transport == "ws") != over_ws) continue;
      // An unset device id or inbox type places no condition on the request.
      if (it->device_id && *it->device_id != request.device_id()) continue;
      if (it->inbox_type && *it->inbox_type != request.inbox_type()) continue;
      // Copied first, because the next line may erase the entry.
      AnswerOverride found = *it;
      // With times at 2, the first match leaves 1 and the second erases the entry. With times at 0
      // it is not used up: it stays until clearOverrides and hides later entries with the same
      // conditions.
      if (it->times > 0 && --it->times == 0) overrides.erase(it);
      return found;
    }
    return std::nullopt;
  }

  // Takes the front entry without matching it against the request, so web overrides apply in the
  // order they were added. A front entry with times at 0 stays in place and keeps those behind it
  // waiting.
  std::optional<WebOverride> takeWebOverride() {
    std::lock_guard lock(overrides_mu_);
    if (web_overrides.empty()) return std::nullopt;
    WebOverride found = web_overrides.front();
    if (web_overrides.front().times > 0 && --web_overrides.front().times == 0) web_overrides.pop_front();
    return found;
  }

  // ControlTarget
  ImStore& store() override { return store_; }
  RelationStore& relations() override { return relations_; }
  void push(int64_t user_id, const im_proto::Response& push) override { deliver({Delivery{user_id, push}}); }
  // Sends the bytes of the user's last push again, log id included. False means that nothing was
  // pushed to this user before; true does not say that a connection was open to receive it.
  bool repush(int64_t user_id) override {
    std::shared_ptr<const std::string> bytes;
    std::vector<std::shared_ptr<WsPeer>> targets;
    {
      std::lock_guard lock(peers_mu_);
      auto it = last_push.find(user_id);
      if (it == last_push.end()) return false;
      bytes = it->second;
      targets = peersOfLocked(user_id);
    }
    for (auto& peer : targets) peer->send(bytes);
    return true;
  }
  void addOverride(AnswerOverride answer_override) override {
    std::lock_guard lock(overrides_mu_);
    overrides.push_back(std::move(answer_override));
  }
  void addWebOverride(WebOverride web_override) override {
    std::lock_guard lock(overrides_mu_);
    web_overrides.push_back(std::move(web_override));
  }
  void clearOverrides() override {
    std::lock_guard lock(overrides_mu_);
    overrides.clear();
    web_overrides.clear();
  }
  nlohmann::json observedJson() const override {
    std::lock_guard lock(hook_mu_);
    nlohmann::json list = nlohmann::json::array();
    for (const ObservedRequest& seen : observed) {
      nlohmann::json headers = nlohmann::json::object();
      // A JSON object holds one value per name, so the last of several headers with the same name
      // is the one shown.
      for (const auto& [name, value] : seen.headers) headers[name] = value;
      nlohmann::json item = {{"transport", seen.transport}, {"cmd", seen.cmd},       {"sequence_id", seen.sequence_id},
                             {"user_id", seen.user_id},     {"target", seen.target}, {"method", seen.method},
                             {"headers", std::move(headers)}};
      // Web requests carry no protobuf envelope, so their items have no body key.
      if (seen.transport != "web") item["body"] = protoToJson(seen.envelope);
      list.push_back(std::move(item));
    }
    return list;
  }
  // Resets the counts too, so requestCount starts from 0 again.
  void clearObserved() override {
    std::lock_guard lock(hook_mu_);
    observed.clear();
    counts.clear();
  }
  size_t connectionCount(int64_t user_id) const override { return peersOf(user_id).size(); }
  // The bytes go out as given, without frameBytes around them, and last_push is left alone, so a
  // re-push does not repeat them.
  void sendFrame(int64_t user_id, std::string bytes) override {
    auto shared = std::make_shared<const std::string>(std::move(bytes));
    for (auto& peer : peersOf(user_id)) peer->send(shared);
  }
  void dropConnections(int64_t user_id) override {
    for (auto& peer : peersOf(user_id)) peer->close();
  }
  void acceptLongConnections(bool accept) override { accept_ws.store(accept); }
  // `send` runs on whichever thread releases it, so it has to post its work to the session's
  // executor.
  void holdAnswer(int32_t cmd, int64_t user_id, std::function<void()> send) {
    std::lock_guard lock(held_mu_);
    held.push_back({cmd, user_id, std::move(send)});
  }
  // Takes out the matching answers, of one user or of all users when user_id is empty, and sends
  // them in the order they were held. The result is how many there were; 0 can mean that the
  // request has not arrived yet. HTTP requests without a known user are held under user 0.
  size_t releaseHeld(int32_t cmd, std::optional<int64_t> user_id) override {
    std::vector<HeldAnswer> due;
    {
      std::lock_guard lock(held_mu_);
      for (auto it = held.begin(); it != held.end();) {
        if (it->cmd == cmd && (!user_id || it->user_id == *user_id)) {
          due.push_back(std::move(*it));
          it = held.erase(it);
        } else {
          ++it;
        }
      }
    }
    // Outside the lock: each only posts its write to its session's executor.
    for (HeldAnswer& answer : due) answer.send();
    return due.size();
  }

  void accept_(tcp::acceptor& on, bool tls);
};

namespace {

using Impl = ImServerImpl;

// One WebSocket connection. run checks and accepts the upgrade, then read_ loops, handing each
// message to onMessage_. Members are touched on the stream's executor, which is why send and close
// post to it. Pending handlers and held answers own the session through shared_from_this, and it
// is destroyed when the last of them goes.
template <class Stream>
class WsSession : public WsPeer, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Impl* server, Stream&& stream) : server_(server), ws_(std::move(stream)) {}

  void run(http::request<http::string_body> request) {
    if (!server_->accept_ws.load()) {
      refuse_(std::move(request), http::status::service_unavailable, "long connections refused");
      return;
    }
    // An upgrade request has no protobuf body, so the header, the cookie or the query must name
    // the user.
    std::optional<int64_t> user = server_->authenticate(request, {});
    if (!user) {
      refuse_(std::move(request), http::status::unauthorized, "unknown user");
      return;
    }
    user_id_ = *user;
    bool wants_protocol = false;
    auto offered = request.find(http::field::sec_websocket_protocol);
    // A substring search, so the protocol is also found within a comma-separated offer.
    if (offered != request.end()) wants_protocol = offered->value().find(kSubProtocol) != beast::string_view::npos;
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // The flag is captured by value because the decorator runs later, when the handshake response
    // is built.
    ws_.set_option(websocket::stream_base::decorator([wants_protocol](websocket::response_type& response) {
      if (wants_protocol) response.set(http::field::sec_websocket_protocol, kSubProtocol);
    }));
    ws_.read_message_max(kMaxBodyBytes);
    ws_.binary(true);
    ws_.async_accept(request, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return;
      // Registered after the handshake, so no push is written ahead of it, and before the first
      // read, so that the pushes caused by the first request reach this connection too.
      self->server_->addPeer(self->user_id_, self);
      self->read_();
    });
  }

  void send(std::shared_ptr<const std::string> bytes) override {
    // Posting matters for order as well as for threads: answer_ queues its answer directly, so a
    // push delivered right after it to the same connection lands behind that answer.
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), bytes = std::move(bytes)]() mutable {
      self->enqueue_(std::move(bytes));
    });
  }

  void close() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->closeNow_(); });
  }

 private:
  void refuse_(http::request<http::string_body> request, http::status status, const char* why) {
    auto response = std::make_shared<http::response<http::string_body>>(status, request.version());
    response->set(http::field::content_type, "text/plain");
    response->body() = why;
    response->keep_alive(false);
    response->prepare_payload();
    // Written as plain HTTP to the layer below the WebSocket, since no handshake has taken place.
    // The handler captures the response because async_write refers to it until the write is done.
    http::async_write(ws_.next_layer(), *response,
                      [self = this->shared_from_this(), response](beast::error_code, size_t) { self->closeNow_(); });
  }

  void read_() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->closeNow_();
        return;
      }
      self->onMessage_();
      // The next read does not wait for a delayed or held answer, so answers to later requests can
      // overtake it. If onMessage_ closed the socket, this read fails and closeNow_ finds closed_
      // already set.
      self->read_();
    });
  }

  void onMessage_() {
    std::string bytes = beast::buffers_to_string(buffer_.data());
    // async_read appends to the buffer, so without this the next message would be joined to the
    // present one.
    buffer_.consume(buffer_.size());
    im_proto::Frame frame;
    im_proto::Request request;
    // Frames lacking their required fields, or carrying no request, are dropped as the client drops ours.
    if (!frame.ParseFromString(bytes) || !request.ParsePartialFromString(frame.payload())) return;
    ObservedRequest seen;
    seen.over_ws = true;
    seen.cmd = request.cmd();
    seen.sequence_id = request.sequence_id();
    seen.user_id = user_id_;
    seen.transport = "ws";
    seen.envelope = request;
    // The hook comes before the overrides: a request it silences or drops uses up no override.
    switch (server_->observe(seen)) {
      case HookAction::kSilent:
        return;
      case HookAction::kDropConnection:
        closeNow_();
        return;
      case HookAction::kAnswer:
        break;
    }
    std::optional<AnswerOverride> change = server_->takeOverride(request, /*over_ws=*/true);
    if (change && change->action == AnswerOverride::Action::kSilent) return;
    if (change && change->action == AnswerOverride::Action::kDrop) {
      closeNow_();
      return;
    }
    if (change && change->action == AnswerOverride::Action::kHandleThenDrop) {
      handleThenDrop_(request, *change);
      return;
    }
    // A delay wins over hold_request, which answer_ does not look at. It does look at hold, so a
    // delayed answer can still be held.
    if (change && change->delay_ms > 0) {
      afterDelay(ws_.get_executor(), change->delay_ms,
                 [self = this->shared_from_this(), request, change] { self->answer_(request, change); });
      return;
    }
    // Nothing is handled until the release: the store stays as it is and no pushes go out. The
    // release may come from another thread, so it posts back to the executor on which answer_ has
    // to run.
    if (change && change->hold_request) {
      server_->holdAnswer(
          request.cmd(), user_id_, [self = this->shared_from_this(), request, handled = handledOnRelease(*change)] {
            asio::post(self->ws_.get_executor(), [self, request, handled] { self->answer_(request, handled); });
          });
      return;
    }
    answer_(request, change);
  }

  // Has the store handle the request, then queues or holds the answer, and delivers the resulting
  // pushes last. It must run on the session's executor, since it calls enqueue_ directly.
  void answer_(const im_proto::Request& request, const std::optional<AnswerOverride>& change) {
    std::vector<Delivery> pushes;
    im_proto::Response response =
        answerWithOverride(server_->store_, user_id_, request, change ? &*change : nullptr, &pushes);
    auto bytes = server_->frameBytes(response, false, change ? emptyEntriesTail(*change) : std::string());
    if (change && change->hold) {
      // Held before the pushes go out: a test that saw what they made happen finds the answer to release.
      server_->holdAnswer(request.cmd(), user_id_, [self = this->shared_from_this(), bytes] { self->send(bytes); });
    } else {
      enqueue_(std::move(bytes));
    }
    server_->deliver(pushes);
  }

  // Handled and its pushes sent as usual; only the answer is lost with the connection.
  void handleThenDrop_(const im_proto::Request& request, const AnswerOverride& change) {
    std::vector<Delivery> pushes;
    (void)answerWithOverride(server_->store_, user_id_, request, &change, &pushes);
    // Closing first takes this session out of the registry, so it is not among the targets of the
    // pushes its own request caused.
    closeNow_();
    server_->deliver(pushes);
  }

  // On the session's strand: writes go out one at a time, in the order they were queued.
  void enqueue_(std::shared_ptr<const std::string> bytes) {
    // Frames that were posted before the close but run after it end here.
    if (closed_) return;
    queue_.push_back(std::move(bytes));
    // A size of 1 means that no write was in flight. Otherwise the handler of the running write
    // goes on to this frame, as a WebSocket stream allows one async_write at a time.
    if (queue_.size() == 1) write_();
  }

  void write_() {
    ws_.async_write(asio::buffer(*queue_.front()), [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->closeNow_();
        return;
      }
      self->queue_.pop_front();
      if (!self->queue_.empty()) self->write_();
    });
  }

  // Abrupt on purpose: a dropped connection is what the client's reconnect logic must survive.
  void closeNow_() {
    // Read errors, write errors, overrides and control commands can all lead here; the first one
    // does the work.
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    server_->removePeer(this);
    beast::error_code ec;
    // Ends the TCP connection without a WebSocket close frame or a TLS shutdown. Errors are
    // ignored, as the other side may be gone already. The pending read then fails and lets go of
    // the session.
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

  Impl* server_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  int64_t user_id_ = 0;
  bool closed_ = false;
};

// One HTTP connection, plain or TLS. read_ parses a request, onRequest_ routes it, and reply_
// writes the answer before the next read starts, so requests are taken one at a time. Pending
// handlers and held answers own the session: a path that returns without starting another
// operation ends it, and the connection closes with the stream. That is how requests are dropped
// here.
template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  template <class... Args>
  HttpSession(Impl* server, Args&&... args) : server_(server), stream_(std::forward<Args>(args)...) {}

  void run() {
    // Chosen at compile time, because beast::tcp_stream has no async_handshake to compile against.
    if constexpr (kIsTls<Stream>) {
      stream_.async_handshake(asio::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (!ec) self->read_();
      });
    } else {
      read_();
    }
  }

 private:
  void read_() {
    // A parser serves a single message, so each request gets a fresh one. buffer_ is kept, as it
    // may already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(kMaxBodyBytes);
    http::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      // This includes a client closing a kept-alive connection; no new handler is set, so the
      // session ends.
      if (ec) return;
      self->onRequest_(self->parser_->release());
    });
  }

  void onRequest_(http::request<http::string_body> request) {
    if (websocket::is_upgrade(request)) {
      // The stream moves to the new session, so this one must not use it again; returning lets it
      // go.
      std::make_shared<WsSession<Stream>>(server_, std::move(stream_))->run(std::move(request));
      return;
    }
    const std::string_view target(request.target().data(), request.target().size());
    // Control calls are served before authentication and observe: they do not appear among the
    // observed requests and no override applies to them.
    if (target.starts_with(kControlPrefix)) {
      ControlReply answer = handleControl(*server_, std::string_view(request.method_string().data(),
                                                                     request.method_string().size()),
                                          target, request.body());
      return reply_(request, static_cast<http::status>(answer.status), std::move(answer.body), "application/json");
    }
    // Tested ahead of the POST check below, since the relation list is read with GET.
    if (target.substr(0, target.find('?')) == kRelationPath) return relation_(std::move(request));
    if (target.substr(0, target.find('?')) == kReactionMarkReadPath) return reactionMarkRead_(std::move(request));
    if (request.method() != http::verb::post) return reply_(request, http::status::method_not_allowed, "POST only");
    std::optional<int32_t> path_cmd =
        commandForTarget(std::string_view(request.target().data(), request.target().size()));
    if (!path_cmd) return reply_(request, http::status::not_found, "no such path");
    im_proto::Request envelope;
    // Bodies that do not parse are answered before the hook runs, so they are not counted and use
    // up no override. Missing required fields are let through.
    if (!envelope.ParsePartialFromString(request.body())) {
      return reply_(request, http::status::bad_request, "body is no request");
    }
    // An unknown user is not refused here: the request goes on as user 0, and the answer is left
    // to answerWithOverride.
    std::optional<int64_t> user = server_->authenticate(request, envelope.token());
    ObservedRequest seen = seenOf_(request, "http", user);
    seen.cmd = envelope.cmd();
    seen.sequence_id = envelope.sequence_id();
    seen.envelope = envelope;
    if (!answersAfterHook_(seen)) return;
    std::optional<AnswerOverride> change = server_->takeOverride(envelope, /*over_ws=*/false);
    // Leaves the request unanswered but keeps the connection, waiting for another request on it.
    if (change && change->action == AnswerOverride::Action::kSilent) return read_();
    if (change && change->action == AnswerOverride::Action::kDrop) return;
    // Replies without handling the command: the store is not asked and no pushes arise.
    if (change && change->gzip_zeros > 0) {
      return reply_(request, http::status::ok, gzipOfZeros(change->gzip_zeros), "application/x-protobuf", "gzip");
    }
    if (change && change->delay_ms > 0) {
      // Moved to shared storage because the request must outlive this call; reply_ needs its
      // version and keep-alive flag later.
      auto held = std::make_shared<http::request<http::string_body>>(std::move(request));
      afterDelay(stream_.get_executor(), change->delay_ms,
                 [self = this->shared_from_this(), held, envelope, path_cmd = *path_cmd, user, change] {
                   self->answer_(*held, envelope, path_cmd, user, change);
                 });
      return;
    }
    // No read is started while the request is held, so the held entry alone keeps the session and
    // its connection open.
    if (change && change->hold_request) {
      auto held = std::make_shared<http::request<http::string_body>>(std::move(request));
      server_->holdAnswer(envelope.cmd(), user.value_or(0),
                          [self = this->shared_from_this(), held, envelope, path_cmd = *path_cmd, user,
                           handled = handledOnRelease(*change)] {
                            asio::post(self->stream_.get_executor(), [self, held, envelope, path_cmd, user, handled] {
                              self->answer_(*held, envelope, path_cmd, user, handled);
                            });
                          });
      return;
    }
    answer_(request, envelope, *path_cmd, user, change);
  }

  void answer_(const http::request<http::string_body>& request, const im_proto::Request& envelope, int32_t path_cmd,
               std::optional<int64_t> user, const std::optional<AnswerOverride>& change) {
    im_proto::Response response;
    std::vector<Delivery> pushes;
    // For example a DELETE_MESSAGE envelope posted to v1/message/send: the store is not asked, and
    // the error repeats the envelope's command and sequence id so that the client can match it.
    // The HTTP status is still 200.
    if (envelope.cmd() != path_cmd) {
      response.set_cmd(envelope.cmd());
      response.set_sequence_id(envelope.sequence_id());
      response.set_status_code(im_proto::INVALID_CMD);
      response.set_error_desc("command does not match the path");
    } else {
      response = answerWithOverride(server_->store_, user.value_or(0), envelope, change ? &*change : nullptr, &pushes);
    }
    // Handled; the session ends here and its connection closes with no answer.
    const bool dropped = change && change->action == AnswerOverride::Action::kHandleThenDrop;
    std::string bytes = response.SerializePartialAsString();
    if (change) bytes += emptyEntriesTail(*change);
    const char* encoding = nullptr;
    if (change && change->gzip_padded > 0) {
      // Compression comes after the tail has been added, so the tail is part of the gzip stream.
      bytes = gzipPadded(bytes, change->gzip_padded);
      encoding = "gzip";
    }
    // Held before the pushes go out, as over the long connection; the session waits with its connection open.
    const bool held = change && change->hold && !dropped;
    // kHandleThenDrop wins over hold; a held entry would keep alive the very session that is to
    // end.
    if (held) {
      server_->holdAnswer(
          envelope.cmd(), user.value_or(0),
          [self = this->shared_from_this(), request = std::make_shared<http::request<http::string_body>>(request),
           body = std::move(bytes), encoding] {
            asio::post(self->stream_.get_executor(), [self, request, body, encoding] {
              self->reply_(*request, http::status::ok, body, "application/x-protobuf", encoding);
            });
          });
    }
    // Posted to the long connections before the HTTP answer is written, so a client may see a push
    // ahead of the answer that belongs to it.
    server_->deliver(pushes);
    if (dropped || held) return;
    reply_(request, http::status::ok, std::move(bytes), "application/x-protobuf", encoding);
  }

  // What the test sees of an HTTP exchange; the caller adds what its route knows besides.
  static ObservedRequest seenOf_(const http::request<http::string_body>& request, const char* transport,
                                 std::optional<int64_t> user) {
    ObservedRequest seen;
    // A request without a known user is noted as user 0.
    seen.user_id = user.value_or(0);
    seen.target = std::string(request.target());
    seen.transport = transport;
    seen.method = std::string(request.method_string());
    for (const auto& field : request) {
      seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    return seen;
  }

  // Notes the exchange and lets the test's hook decide: false when the hook leaves it unanswered (the client
  // gives up by its own time limit; the session reads on) or drops the connection.
  bool answersAfterHook_(const ObservedRequest& seen) {
    switch (server_->observe(seen)) {
      case HookAction::kSilent:
        read_();
        return false;
      case HookAction::kDropConnection:
        return false;
      case HookAction::kAnswer:
        break;
    }
    return true;
  }

  // The JSON relation list of the web API: authenticated as the API is, paged by the query's bounds.
  void relation_(http::request<http::string_body> request) {
    const std::string target(request.target());
    std::optional<int64_t> user = server_->authenticate(request, {});
    if (!answersAfterHook_(seenOf_(request, "web", user))) return;
    std::optional<WebOverride> change = server_->takeWebOverride();
    if (change && change->action == AnswerOverride::Action::kSilent) return read_();
    if (change && change->action == AnswerOverride::Action::kDrop) return;
    // Checked after the hook and the override, so a request with the wrong method is still
    // observed and can use up an override.
    if (request.method() != http::verb::get) return reply_(request, http::status::method_not_allowed, "GET only");
    http::status status = http::status::ok;
    std::string body;
    if (!user) {
      status = http::status::unauthorized;
      body = nlohmann::json{{"status_code", 8}, {"status_msg", "unknown user"}}.dump();
    } else {
      // Reads a decimal query field. "12" gives 12, while "12x" or an empty text gives the
      // fallback; strtoll clamps numbers beyond the range of long long to its limits.
      auto number = [&](std::string_view name, int64_t fallback) {
        const std::string text = targetQueryField(target, name);
        if (text.empty()) return fallback;
        char* end = nullptr;
        const long long value = std::strtoll(text.c_str(), &end, 10);
        return (end != nullptr && *end == '\0') ? static_cast<int64_t>(value) : fallback;
      };
      // Without bounds in the query the page spans from 0 to the largest int64. The replace
      // handler puts a substitute for invalid UTF-8, on which dump would throw by default.
      body = server_->relations_
                 .page(*user, number("max_time", std::numeric_limits<int64_t>::max()), number("min_time", 0),
                       number("count", 0))
                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }
    // The override edits the finished answer, an unauthorized one included. A status alone keeps
    // the real body, generated contacts win over a raw body, and gzip is applied to whatever body
    // results.
    if (change && change->http_status) status = static_cast<http::status>(*change->http_status);
    if (change && change->raw_body) body = *change->raw_body;
    if (change && change->generated_contacts > 0) {
      body = generatedRelationPage(change->generated_contacts, change->entry_bytes);
    }
    if (change && change->gzip) return reply_(request, status, gzipText(body), "application/json", "gzip");
    reply_(request, status, std::move(body), "application/json");
  }

  // Read state: the reaction mark-read call of the web API, a POST whose query names the conversation.
  void reactionMarkRead_(http::request<http::string_body> request) {
    const std::string target(request.target());
    std::optional<int64_t> user = server_->authenticate(request, {});
    if (!answersAfterHook_(seenOf_(request, "web", user))) return;
    if (request.method() != http::verb::post) return reply_(request, http::status::method_not_allowed, "POST only");
    // The user is passed on even when empty, so the store picks the status for an unknown one. Web
    // overrides are not consulted on this route.
    auto [status, body] = server_->store_.reactionMarkRead(user, target);
    reply_(request, static_cast<http::status>(status), std::move(body), "application/json");
  }

  // Writes one response and carries the session on: with keep-alive the next read starts after the
  // write, otherwise the socket is shut down and the session ends. A request must get no more than
  // one reply, as the stream takes one write at a time.
  void reply_(const http::request<http::string_body>& request, http::status status, std::string body,
              const char* content_type = "text/plain", const char* content_encoding = nullptr) {
    // Shared with the handler, because async_write refers to the message until it completes.
    auto response = std::make_shared<http::response<http::string_body>>(status, request.version());
    response->set(http::field::content_type, content_type);
    if (content_encoding != nullptr) response->set(http::field::content_encoding, content_encoding);
    response->keep_alive(request.keep_alive());
    response->body() = std::move(body);
    // Sets Content-Length from the body, so it has to come after the body is in place.
    response->prepare_payload();
    http::async_write(stream_, *response, [self = this->shared_from_this(), response](beast::error_code ec, size_t) {
      if (ec || !response->keep_alive()) {
        beast::error_code ignored;
        beast::get_lowest_layer(self->stream_).socket().shutdown(tcp::socket::shutdown_both, ignored);
        return;
      }
      self->read_();
    });
  }

  Impl* server_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

// Accepts one connection, starts its session and calls itself again, so one accept is pending per
// acceptor. The strand becomes the new socket's executor and keeps a session's handlers from
// running at the same time on several io threads. `on` is captured by reference: the acceptor is a
// member that stop resets after joining the threads.
void ImServerImpl::accept_(tcp::acceptor& on, bool tls) {
  on.async_accept(asio::make_strand(*ioc), [this, &on, tls](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      // A cancelled or closed acceptor ends the loop; after any other error accepting goes on.
      if (ec == asio::error::operation_aborted || !on.is_open()) return;
    } else if (tls) {
      // `ssl` is set whenever `tls` is true, because start derives the flag from it.
      std::make_shared<HttpSession<TlsStream>>(this, std::move(socket), *ssl)->run();
    } else {
      std::make_shared<HttpSession<beast::tcp_stream>>(this, std::move(socket))->run();
    }
    accept_(on, tls);
  });
}

namespace {

// Opens, configures, binds and listens; once a step has set ec the later ones are skipped. A
// failed acceptor may be left open, so start resets it.
beast::error_code listenOn(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  beast::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return ec;
}

}  // namespace

ImServer::ImServer() : impl_(std::make_shared<ImServerImpl>()) {}

// ~ImServerImpl calls stop, so letting go of the last reference also ends a running server.
ImServer::~ImServer() = default;

// Returns the port actually bound, or an error: 1 for a server already used, 2 for the TLS
// material, 3 for the address, 4 for listening. The sockets listen before the io threads start, so
// clients can connect as soon as this returns.
Tavrin::Result<uint16_t> ImServer::start(const ImServerOptions& options) {
  // One run per server: a stopped server has let go of its io context.
  if (impl_->running || !impl_->ioc || impl_->acceptor) {
    return Tavrin::resultOther(1, "server already started or stopped");
  }
  impl_->options = options;
  // Either one alone turns TLS on, so a certificate without its key is not quietly served as plain
  // TCP.
  if (!options.tls_cert_pem.empty() || !options.tls_key_pem.empty()) {
    impl_->ssl.emplace(asio::ssl::context::tls_server);
    beast::error_code ec;
    impl_->ssl->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                            asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                            asio::ssl::context::no_tlsv1_1);
    impl_->ssl->use_certificate_chain(asio::buffer(options.tls_cert_pem), ec);
    if (!ec) impl_->ssl->use_private_key(asio::buffer(options.tls_key_pem), asio::ssl::context::pem, ec);
    if (ec) return Tavrin::resultOther(2, "tls setup: " + ec.message());
  }
  beast::error_code ec;
  auto address = asio::ip::make_address(options.host, ec);
  if (ec) return Tavrin::resultOther(3, "bad address " + options.host);
  tcp::endpoint endpoint(address, options.port);
  impl_->acceptor.emplace(*impl_->ioc);
  tcp::acceptor& acceptor = *impl_->acceptor;
  ec = listenOn(acceptor, endpoint);
  if (ec) {
    // Emptied again so that the check at the top does not refuse another start.
    impl_->acceptor.reset();
    return Tavrin::resultOther(4, "listen: " + ec.message());
  }
  // Three layouts follow: no TLS at all, TLS on the main port, or a plain main port with TLS on a
  // second one.
  const bool second = impl_->ssl && options.tls_on_second_port;
  impl_->main_port_tls = impl_->ssl && !second;
  if (second) {
    impl_->tls_acceptor.emplace(*impl_->ioc);
    // Port 0 lets the system pick a free port, which local_endpoint then reports.
    ec = listenOn(*impl_->tls_acceptor, tcp::endpoint(address, 0));
    if (ec) {
      impl_->acceptor.reset();
      impl_->tls_acceptor.reset();
      return Tavrin::resultOther(4, "listen: " + ec.message());
    }
    impl_->tls_port = impl_->tls_acceptor->local_endpoint().port();
  }
  // Asked of the socket, since options.port may be 0 too.
  uint16_t port = acceptor.local_endpoint().port();
  // Set before there are threads to join, because stop does nothing while this is false.
  impl_->running = true;
  // The first accept has to be pending before the threads start: io_context::run returns as soon
  // as it has no work.
  impl_->accept_(acceptor, impl_->main_port_tls);
  if (second) impl_->accept_(*impl_->tls_acceptor, true);
  // Zero or a negative number still gives one thread.
  int count = options.io_threads > 0 ? options.io_threads : 1;
  for (int i = 0; i < count; ++i) impl_->threads.emplace_back([ioc = impl_->ioc.get()] { ioc->run(); });
  return port;
}

// Final for this object: the io context is gone afterwards and start refuses to run again.
void ImServer::stop() { impl_->stop(); }

ImStore& ImServer::store() { return impl_->store_; }

RelationStore& ImServer::relations() { return impl_->relations_; }

// 0 when TLS is off or shares the main port.
uint16_t ImServer::tlsPort() const { return impl_->tls_port; }

ControlResult ImServer::control(const std::string& method, const std::string& target, const std::string& body) {
  // Runs on the caller's thread, through the same handler as the HTTP control route.
  ControlReply reply = handleControl(*impl_, method, target, body);
  return {reply.status, std::move(reply.body)};
}

// A request already inside observe may still call its copy of the previous hook, so whatever that
// hook refers to must stay alive a little longer.
void ImServer::setRequestHook(RequestHook hook) {
  std::lock_guard lock(impl_->hook_mu_);
  impl_->hook = std::move(hook);
}

// Counts requests as they arrive, including those that are then silenced, dropped or held.
int64_t ImServer::requestCount(int32_t cmd) const {
  std::lock_guard lock(impl_->hook_mu_);
  auto it = impl_->counts.find(cmd);
  return it == impl_->counts.end() ? 0 : it->second;
}

// A copy made under the lock, which later requests do not change.
std::vector<ObservedRequest> ImServer::observed() const {
  std::lock_guard lock(impl_->hook_mu_);
  return impl_->observed;
}

size_t ImServer::connectionCount(int64_t user_id) const { return impl_->peersOf(user_id).size(); }

// Waits for exactly `count` connections and returns false if `limit` passes first; waiting for 1
// does not end at 2. addPeer, removePeer and stop notify the condition. The predicate runs with
// peers_mu_ held, hence peersOfLocked.
bool ImServer::waitForConnectionCount(int64_t user_id, size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->peers_mu_);
  return impl_->peers_cv.wait_for(lock, limit, [&] { return impl_->peersOfLocked(user_id).size() == count; });
}

// Returns before the connections are closed, since close is only posted; waitForConnectionCount
// with 0 tells when they have left the registry.
void ImServer::dropConnections(int64_t user_id) { impl_->dropConnections(user_id); }

void ImServer::sendRawFrame(int64_t user_id, std::string bytes) { impl_->sendFrame(user_id, std::move(bytes)); }

}  // namespace wevra::tools
