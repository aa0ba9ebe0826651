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

namespace wevra::tools {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

constexpr char kSubProtocol[] = "pbbp2";
constexpr char kTokenHeader[] = "X-Qz-Token";
constexpr size_t kMaxBodyBytes = 8 * 1024 * 1024;
constexpr char kPlainEncoding[] = "pb";
constexpr char kLz4Encoding[] = "__lz4";
// The client inflates a long-connection payload into at most this many bytes; a larger push goes out plain
// rather than as a payload the client has to throw away.
constexpr size_t kMaxInflatedPushBytes = 51200;

// Relative API paths of the commands this server answers.
const std::map<std::string, int32_t>& pathTable() {
  static const std::map<std::string, int32_t> table = {
      {"v1/message/send", im_proto::SEND_MESSAGE},
      {"v1/message/get_by_user", im_proto::GET_MESSAGES_BY_USER},
  };
  return table;
}

// The command whose path the target ends with; the API base URL may carry a prefix of its own.
std::optional<int32_t> commandForTarget(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  for (const auto& [suffix, cmd] : pathTable()) {
    if (path.size() > suffix.size() && path.ends_with(suffix) && path[path.size() - suffix.size() - 1] == '/') {
      return cmd;
    }
  }
  return std::nullopt;
}

std::string queryValue(std::string_view target, std::string_view name) {
  size_t start = target.find('?');
  if (start == std::string_view::npos) return {};
  std::string_view query = target.substr(start + 1);
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) return std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

template <class Stream>
constexpr bool kIsTls = !std::is_same_v<Stream, beast::tcp_stream>;

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

}  // namespace

// One open long connection as the server's registry sees it.
class WsPeer {
 public:
  virtual ~WsPeer() = default;
  virtual void send(std::shared_ptr<const std::string> bytes) = 0;
  virtual void close() = 0;
};

class ImServerImpl {
 public:
  ImServerOptions options;
  ImStore store;
  std::optional<asio::ssl::context> ssl;

  mutable std::mutex hook_mu_;  // guards hook, observed, counts
  ImServer::RequestHook hook;
  std::vector<ObservedRequest> observed;
  std::map<int32_t, int64_t> counts;

  mutable std::mutex peers_mu_;  // guards peers
  mutable std::condition_variable peers_cv;
  std::multimap<int64_t, std::weak_ptr<WsPeer>> peers;

  std::unique_ptr<asio::io_context> ioc = std::make_unique<asio::io_context>();
  std::optional<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  std::atomic<bool> running{false};

  ~ImServerImpl() { stop(); }

  // Once the io threads are joined nothing runs the sessions any more: destroying the io context closes
  // every socket at once (clients see the server go away) while the state the sessions point at is alive.
  void stop() {
    if (!running.exchange(false)) return;
    ioc->stop();
    for (auto& thread : threads) thread.join();
    threads.clear();
    {
      std::lock_guard lock(peers_mu_);
      peers.clear();
    }
    peers_cv.notify_all();
    acceptor.reset();
    ioc.reset();
  }

  HookAction observe(ObservedRequest request) {
    ImServer::RequestHook current;
    {
      std::lock_guard lock(hook_mu_);
      ++counts[request.cmd];
      observed.push_back(request);
      current = hook;
    }
    return current ? current(request) : HookAction::kAnswer;
  }

  std::optional<int64_t> authenticate(const http::request<http::string_body>& request, const std::string& body_token) {
    auto token = request.find(kTokenHeader);
    if (token != request.end()) return store.userFor(std::string(token->value()));
    auto cookie = request.find(http::field::cookie);
    if (cookie != request.end()) return store.userFor(std::string(cookie->value()));
    std::string query_token = queryValue(std::string_view(request.target().data(), request.target().size()), "token");
    if (!query_token.empty()) return store.userFor(query_token);
    if (!body_token.empty()) return store.userFor(body_token);
    return std::nullopt;
  }

  // Answers go out as they are; pushes are compressed when the options ask for it.
  std::shared_ptr<const std::string> frameBytes(const im_proto::Response& response, bool push = false) const {
    im_proto::Frame frame;
    frame.set_seqid(static_cast<uint64_t>(response.sequence_id()));
    frame.set_logid(static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
    frame.set_service(options.im_service_id);
    frame.set_method(options.im_method_id);
    frame.set_payload_encoding(kPlainEncoding);
    frame.set_payload_type("pb");
    std::string payload = response.SerializePartialAsString();
    if (push && options.lz4_pushes && payload.size() <= kMaxInflatedPushBytes) {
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
    peers_cv.notify_all();
  }

  void removePeer(const WsPeer* peer) {
    {
      std::lock_guard lock(peers_mu_);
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

  std::vector<std::shared_ptr<WsPeer>> peersOfLocked(int64_t user_id) const {
    std::vector<std::shared_ptr<WsPeer>> found;
    auto [first, last] = peers.equal_range(user_id);
    for (auto it = first; it != last; ++it) {
      if (auto peer = it->second.lock()) found.push_back(std::move(peer));
    }
    return found;
  }

  // The connection a request came on already has its answer; every other connection of a member gets the push.
  void deliver(const std::vector<Delivery>& pushes, const WsPeer* origin) {
    for (const Delivery& delivery : pushes) {
      auto bytes = frameBytes(delivery.push, /*push=*/true);
      for (auto& peer : peersOf(delivery.user_id)) {
        if (peer.get() != origin) peer->send(bytes);
      }
    }
  }

  void accept_();
};

namespace {

using Impl = ImServerImpl;

template <class Stream>
class WsSession : public WsPeer, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  WsSession(Impl* server, Stream&& stream) : server_(server), ws_(std::move(stream)) {}

  void run(http::request<http::string_body> request) {
    std::optional<int64_t> user = server_->authenticate(request, {});
    if (!user) {
      refuse_(std::move(request));
      return;
    }
    user_id_ = *user;
    bool wants_protocol = false;
    auto offered = request.find(http::field::sec_websocket_protocol);
    if (offered != request.end()) wants_protocol = offered->value().find(kSubProtocol) != beast::string_view::npos;
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.set_option(websocket::stream_base::decorator([wants_protocol](websocket::response_type& response) {
      if (wants_protocol) response.set(http::field::sec_websocket_protocol, kSubProtocol);
    }));
    ws_.read_message_max(kMaxBodyBytes);
    ws_.binary(true);
    ws_.async_accept(request, [self = this->shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->server_->addPeer(self->user_id_, self);
      self->read_();
    });
  }

  void send(std::shared_ptr<const std::string> bytes) override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this(), bytes = std::move(bytes)]() mutable {
      self->enqueue_(std::move(bytes));
    });
  }

  void close() override {
    asio::post(ws_.get_executor(), [self = this->shared_from_this()] { self->closeNow_(); });
  }

 private:
  void refuse_(http::request<http::string_body> request) {
    auto response = std::make_shared<http::response<http::string_body>>(http::status::unauthorized, request.version());
    response->set(http::field::content_type, "text/plain");
    response->body() = "unknown user";
    response->keep_alive(false);
    response->prepare_payload();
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
      self->read_();
    });
  }

  void onMessage_() {
    std::string bytes = beast::buffers_to_string(buffer_.data());
    buffer_.consume(buffer_.size());
    im_proto::Frame frame;
    im_proto::Request request;
    // Frames lacking their required fields, or carrying no request, are dropped as the client drops ours.
    if (!frame.ParseFromString(bytes) || !request.ParsePartialFromString(frame.payload())) return;
    ObservedRequest seen{true, request.cmd(), request.sequence_id(), user_id_, {}};
    switch (server_->observe(seen)) {
      case HookAction::kSilent:
        return;
      case HookAction::kDropConnection:
        closeNow_();
        return;
      case HookAction::kAnswer:
        break;
    }
    std::vector<Delivery> pushes;
    im_proto::Response response = server_->store.handle(user_id_, request, &pushes);
    enqueue_(server_->frameBytes(response));
    server_->deliver(pushes, this);
  }

  // On the session's strand: writes go out one at a time, in the order they were queued.
  void enqueue_(std::shared_ptr<const std::string> bytes) {
    if (closed_) return;
    queue_.push_back(std::move(bytes));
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
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    server_->removePeer(this);
    beast::error_code ec;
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

template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  template <class... Args>
  HttpSession(Impl* server, Args&&... args) : server_(server), stream_(std::forward<Args>(args)...) {}

  void run() {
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
    parser_.emplace();
    parser_->body_limit(kMaxBodyBytes);
    http::async_read(stream_, buffer_, *parser_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->onRequest_(self->parser_->release());
    });
  }

  void onRequest_(http::request<http::string_body> request) {
    if (websocket::is_upgrade(request)) {
      std::make_shared<WsSession<Stream>>(server_, std::move(stream_))->run(std::move(request));
      return;
    }
    if (request.method() != http::verb::post) return reply_(request, http::status::method_not_allowed, "POST only");
    std::optional<int32_t> path_cmd =
        commandForTarget(std::string_view(request.target().data(), request.target().size()));
    if (!path_cmd) return reply_(request, http::status::not_found, "no such path");
    im_proto::Request envelope;
    if (!envelope.ParsePartialFromString(request.body())) {
      return reply_(request, http::status::bad_request, "body is no request");
    }
    std::optional<int64_t> user = server_->authenticate(request, envelope.token());
    ObservedRequest seen{false, envelope.cmd(), envelope.sequence_id(), user.value_or(0),
                         std::string(request.target())};
    switch (server_->observe(seen)) {
      case HookAction::kSilent:
        // Leave the exchange unanswered; the client gives up by its own time limit.
        return read_();
      case HookAction::kDropConnection:
        return;
      case HookAction::kAnswer:
        break;
    }
    im_proto::Response response;
    std::vector<Delivery> pushes;
    if (envelope.cmd() != *path_cmd) {
      response.set_cmd(envelope.cmd());
      response.set_sequence_id(envelope.sequence_id());
      response.set_status_code(im_proto::INVALID_CMD);
      response.set_error_desc("command does not match the path");
    } else {
      response = server_->store.handle(user.value_or(0), envelope, &pushes);
    }
    server_->deliver(pushes, nullptr);
    reply_(request, http::status::ok, response.SerializePartialAsString(), "application/x-protobuf");
  }

  void reply_(const http::request<http::string_body>& request, http::status status, std::string body,
              const char* content_type = "text/plain") {
    auto response = std::make_shared<http::response<http::string_body>>(status, request.version());
    response->set(http::field::content_type, content_type);
    response->keep_alive(request.keep_alive());
    response->body() = std::move(body);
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

void ImServerImpl::accept_() {
  acceptor->async_accept(asio::make_strand(*ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    } else if (ssl) {
      std::make_shared<HttpSession<TlsStream>>(this, std::move(socket), *ssl)->run();
    } else {
      std::make_shared<HttpSession<beast::tcp_stream>>(this, std::move(socket))->run();
    }
    accept_();
  });
}

ImServer::ImServer() : impl_(std::make_shared<ImServerImpl>()) {}

ImServer::~ImServer() = default;

Tavrin::Result<uint16_t> ImServer::start(const ImServerOptions& options) {
  // One run per server: a stopped server has let go of its io context.
  if (impl_->running || !impl_->ioc || impl_->acceptor) {
    return Tavrin::resultOther(1, "server already started or stopped");
  }
  impl_->options = options;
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
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    impl_->acceptor.reset();
    return Tavrin::resultOther(4, "listen: " + ec.message());
  }
  uint16_t port = acceptor.local_endpoint().port();
  impl_->running = true;
  impl_->accept_();
  int count = options.io_threads > 0 ? options.io_threads : 1;
  for (int i = 0; i < count; ++i) impl_->threads.emplace_back([ioc = impl_->ioc.get()] { ioc->run(); });
  return port;
}

void ImServer::stop() { impl_->stop(); }

ImStore& ImServer::store() { return impl_->store; }

void ImServer::setRequestHook(RequestHook hook) {
  std::lock_guard lock(impl_->hook_mu_);
  impl_->hook = std::move(hook);
}

int64_t ImServer::requestCount(int32_t cmd) const {
  std::lock_guard lock(impl_->hook_mu_);
  auto it = impl_->counts.find(cmd);
  return it == impl_->counts.end() ? 0 : it->second;
}

std::vector<ObservedRequest> ImServer::observed() const {
  std::lock_guard lock(impl_->hook_mu_);
  return impl_->observed;
}

size_t ImServer::connectionCount(int64_t user_id) const { return impl_->peersOf(user_id).size(); }

bool ImServer::waitForConnectionCount(int64_t user_id, size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->peers_mu_);
  return impl_->peers_cv.wait_for(lock, limit, [&] { return impl_->peersOfLocked(user_id).size() == count; });
}

void ImServer::dropConnections(int64_t user_id) {
  for (auto& peer : impl_->peersOf(user_id)) peer->close();
}

void ImServer::sendRawFrame(int64_t user_id, std::string bytes) {
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  for (auto& peer : impl_->peersOf(user_id)) peer->send(shared);
}

}  // namespace wevra::tools
