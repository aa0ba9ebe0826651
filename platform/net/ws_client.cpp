/*
 * Keeps one WebSocket connection open against a rotating list of URLs, reconnecting with a growing
 * delay, and passes its events to registered delegates through their executors. A configuration
 * must be accepted before a start; the start creates a WsConnection with its own io thread, which
 * makes one Session per attempt. Session events climb through SessionOwner to WsConnection and go
 * out through WsShared, which stamps them with the generation taken at the start and drops them
 * once that generation is over. Outgoing messages take the opposite way, posted to the io thread
 * and queued in the session. Connection and session state belongs to the io thread, apart from the
 * atomic connected_ flag that callers read.
 */
#include "platform/net/ws_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include "base/logger.h"
#include "platform/net/internal/url_util.h"

namespace halvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

namespace {

// Names the handshake sets itself; a custom header must not replace or repeat them.
constexpr std::array<std::string_view, 6> kHandshakeHeaders = {
    "Host", "Upgrade", "Connection", "Sec-WebSocket-Key", "Sec-WebSocket-Version", "Sec-WebSocket-Extensions"};

// Bounds the wait for the io thread at stop; its work ends by itself once the socket is closed.
constexpr auto kStopGrace = std::chrono::seconds(5);

// One ws or wss URL, split into the pieces that the resolver, the certificate check and the HTTP
// upgrade request need separately.
struct WsTarget {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string host_header;  // as the Host header carries it
  std::string target;       // path and query
  std::string display_url;  // what delegates and logs may see
};

// Gives nullopt for another scheme, an empty host, user info, an unclosed bracket or a port that
// is not made of digits. Whether a URL is accepted does not depend on extra_query, which is only
// joined to the target after the last check.
std::optional<WsTarget> ParseWsUrl(const std::string& url, const std::string& extra_query) {
  WsTarget out;
  std::string_view rest(url);
  auto starts_with_ci = [&](std::string_view prefix) {
    return rest.size() >= prefix.size() && internal::EqualsIgnoreCase(rest.substr(0, prefix.size()), prefix);
  };
  if (starts_with_ci("wss://")) {
    out.tls = true;
    rest.remove_prefix(6);
  } else if (starts_with_ci("ws://")) {
    rest.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  // Without a path the search gives npos, so the authority takes the whole rest and the path stays
  // empty.
  size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view path = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // A fragment is meant for the client alone and is not sent to a server, so it is cut off here.
  path = path.substr(0, path.find('#'));
  if (authority.empty() || authority.find('@') != std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view port;
  // An IPv6 literal contains colons itself, so its port can only be looked for after the closing
  // bracket.
  if (authority.front() == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    out.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') {
        return std::nullopt;
      }
      port = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
    }
  }
  // An empty port, as in "host:", passes and takes the scheme's default below.
  if (out.host.empty() || (!port.empty() && !std::all_of(port.begin(), port.end(), ::isdigit))) {
    return std::nullopt;
  }
  const char* default_port = out.tls ? "443" : "80";
  out.port = port.empty() ? default_port : std::string(port);
  // Brackets and an explicit port stay as they were written, unlike in host, which goes to the
  // resolver and the certificate check without them.
  out.host_header = std::string(authority);
  std::string target(path);
  // A request target must begin with a slash: an empty path becomes "/", and "?x=1" becomes
  // "/?x=1".
  if (target.empty() || target.front() == '?') {
    target.insert(0, "/");
  }
  // With the extra query "aid=7", "/a" becomes "/a?aid=7", "/a?" also becomes "/a?aid=7", and
  // "/a?x=1" becomes "/a?x=1&aid=7".
  if (!extra_query.empty()) {
    size_t question = target.find('?');
    if (question == std::string::npos) {
      target += '?';
    } else if (question + 1 != target.size()) {
      target += '&';
    }
    target += extra_query;
  }
  // Encoding comes after the join so that it covers the appended parameters too.
  out.target = internal::EncodeForbiddenUrlChars(target);
  // Made from the URL as configured, so the ids and custom parameters in extra_query do not reach
  // delegates or logs through it.
  out.display_url = internal::RedactUrl(url);
  return out;
}

// Joins the ids and the custom name and value pairs as they are; the only encoding is the one
// ParseWsUrl applies to the finished target. The custom parameters {"a", "1", "b", "2"} add
// "&a=1&b=2".
std::string BuildQuery(const WSClientConnectionParams& params) {
  std::string query = "aid=" + std::to_string(params.app_id) + "&fpid=" + std::to_string(params.fpid) +
                      "&device_id=" + std::to_string(params.device_id);
  for (size_t i = 0; i + 1 < params.custom_params.size(); i += 2) {
    query += '&';
    query += params.custom_params[i];
    query += '=';
    query += params.custom_params[i + 1];
  }
  return query;
}

// Uses the overload that reports through an error code, because a host name is an ordinary answer
// here and must not throw.
bool IsIpLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Lets a lambda be handed to an Executor, which takes Runnable objects.
class FunctionRunnable final : public Runnable {
 public:
  explicit FunctionRunnable(std::function<void()> body) : body_(std::move(body)) {}
  void Run() override { body_(); }

 private:
  std::function<void()> body_;
};

}  // namespace

namespace internal {

// The delegates of one client and the fence that keeps stopped connections from reaching them.
class WsShared : public std::enable_shared_from_this<WsShared> {
 public:
  using Event = std::function<void(WSClientDelegate*)>;

  // Refuses a delegate that is already registered, so one event cannot reach it twice. A new
  // delegate receives events from the next Notify on, since Notify works on a copy of the list.
  Status Add(WSClientDelegate* delegate, std::shared_ptr<Executor> executor) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& slot : slots_) {
      if (slot->delegate == delegate) {
        return Status::kInvalidState;
      }
    }
    auto slot = std::make_shared<Slot>();
    slot->delegate = delegate;
    slot->executor = std::move(executor);
    slots_.push_back(std::move(slot));
    return Status::kOk;
  }

  // On return the delegate gets no more callbacks and none is running, unless the call came from
  // inside its own callback, which then simply runs to its end.
  Status Remove(WSClientDelegate* delegate) {
    std::shared_ptr<Slot> removed;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = std::find_if(slots_.begin(), slots_.end(),
                             [&](const std::shared_ptr<Slot>& slot) { return slot->delegate == delegate; });
      if (it == slots_.end()) {
        return Status::kInvalidArgument;
      }
      removed = *it;
      // Erasing the slot is not enough: deliveries already handed to the executor still hold it,
      // and this mark makes them return without touching the delegate.
      removed->removed = true;
      slots_.erase(it);
    }
    // The wait must happen without mu_, because the running delivery needs mu_ to finish.
    WaitIdle_(removed);
    return Status::kOk;
  }

  uint64_t generation() const {
    std::lock_guard<std::mutex> lock(mu_);
    return generation_;
  }

  // Makes every event of earlier connections void, then waits for callbacks still running elsewhere.
  void Fence() {
    std::vector<std::shared_ptr<Slot>> slots;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Raising the number before waiting leaves no gap: a delivery that passed its check earlier
      // holds its delivery_mu and is waited for, and one that checks later sees the new number and
      // returns.
      ++generation_;
      slots = slots_;
    }
    for (const auto& slot : slots) {
      WaitIdle_(slot);
    }
  }

  // Queues one delivery per delegate, or nothing when the event belongs to an earlier generation.
  // The list is copied so that Execute is called without mu_; an executor that runs its work at
  // once would otherwise lock mu_ a second time in Deliver_. The lambda holds self, so a queued
  // delivery may outlive the client.
  void Notify(uint64_t generation, const Event& event) {
    std::vector<std::shared_ptr<Slot>> slots;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (generation != generation_) {
        return;
      }
      slots = slots_;
    }
    for (const auto& slot : slots) {
      slot->executor->Execute(std::make_unique<FunctionRunnable>(
          [self = shared_from_this(), slot, generation, event] { self->Deliver_(slot, generation, event); }));
    }
  }

 private:
  // One registered delegate with its delivery state. It is shared between the list and queued
  // deliveries, so it stays valid after removal.
  struct Slot {
    WSClientDelegate* delegate = nullptr;
    std::shared_ptr<Executor> executor;
    std::mutex delivery_mu;  // held while a callback of this delegate runs
    // The thread now inside this delegate's callback, or a default id when there is none;
    // WaitIdle_ uses it to recognise a call made from that callback.
    std::thread::id delivering;
    bool removed = false;
  };

  // Takes delivery_mu first, which keeps the callbacks of one delegate from overlapping, and mu_
  // only for short moments inside it. Removal and generation are checked after delivery_mu is
  // held, since either may have changed while this delivery was queued or waiting. The callback
  // runs without mu_, so it may call back into the client.
  void Deliver_(const std::shared_ptr<Slot>& slot, uint64_t generation, const Event& event) {
    std::lock_guard<std::mutex> delivery(slot->delivery_mu);
    WSClientDelegate* delegate = nullptr;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (slot->removed || generation != generation_) {
        return;
      }
      delegate = slot->delegate;
      slot->delivering = std::this_thread::get_id();
    }
    // Whatever the delegate throws stays here: escaping, it would end the executor's runnable (on an executor
    // that does not catch, its thread) and leave the slot marked as delivering on this thread. The client
    // goes on with its next event.
    try {
      event(delegate);
    } catch (const std::exception& e) {
      LogThrow_(e.what());
    } catch (...) {
      LogThrow_("not a standard exception");
    }
    std::lock_guard<std::mutex> lock(mu_);
    slot->delivering = std::thread::id();
  }

  // The line may fail too when the heap is exhausted; the delivery goes on without it.
  static void LogThrow_(const char* what) noexcept {
    try {
      Tavrin::log(Tavrin::LogLevel::Error, "halvane ws: a delegate callback threw: {}", what);
    } catch (...) {
    }
  }

  // Waits by taking delivery_mu and letting it go again, which succeeds only when no callback of
  // the slot is running. The thread check comes first because a callback that waited for itself
  // would never end.
  void WaitIdle_(const std::shared_ptr<Slot>& slot) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (slot->delivering == std::this_thread::get_id()) {
        return;  // called from this delegate's own callback
      }
    }
    std::lock_guard<std::mutex> delivery(slot->delivery_mu);
  }

  mutable std::mutex mu_;  // guards slots_, generation_ and each slot's removed and delivering
  std::vector<std::shared_ptr<Slot>> slots_;
  uint64_t generation_ = 0;
};

// Hides whether a session is TLS or plain, which are two different template types, so that the
// connection can hold either through one pointer.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void Start() = 0;
  virtual void Send(std::shared_ptr<const std::string> message) = 0;
  virtual void Close() = 0;
};

// What a session reports to, on the io thread. The destructor is protected because nobody owns an
// object through this interface.
class SessionOwner {
 public:
  virtual void OnSessionOpen(SessionBase* session) = 0;
  virtual void OnSessionFailed(SessionBase* session, const std::string& error) = 0;
  virtual void OnSessionMessage(SessionBase* session, std::string message) = 0;

 protected:
  ~SessionOwner() = default;
};

// What one attempt needs, copied from the connection's parameters so that the session depends on
// nothing that changes later.
struct SessionConfig {
  WsTarget target;
  std::vector<std::string> headers;  // name, value, ...
  std::chrono::milliseconds handshake_timeout;
  std::chrono::milliseconds idle_timeout;
};

// One attempt and, once it succeeds, the connection it made. Lives on the io thread.
template <bool kTls>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<kTls>> {
 public:
  using Stream = std::conditional_t<kTls, websocket::stream<beast::ssl_stream<beast::tcp_stream>>,
                                    websocket::stream<beast::tcp_stream>>;

  // ssl is the connection's TLS context; null for plain ws.
  Session(SessionOwner* owner, asio::io_context& ioc, asio::ssl::context* ssl, SessionConfig config)
      : owner_(owner), resolver_(ioc), ws_(MakeStream_(ioc, ssl)), config_(std::move(config)) {}

  // Begins the chain of resolve, connect, TLS if used, upgrade and then reading. Each handler
  // holds a shared pointer to the session, so the owner may drop its own while an operation is
  // pending.
  void Start() override {
    resolver_.async_resolve(
        config_.target.host, config_.target.port,
        [self = this->shared_from_this()](beast::error_code ec, tcp::resolver::results_type results) {
          self->OnResolved_(ec, results);
        });
  }

  // A message is dropped before the upgrade has finished and after the session has ended.
  // Otherwise it is queued, and a write begins only if none is running, because a Beast stream
  // allows one async_write at a time.
  void Send(std::shared_ptr<const std::string> message) override {
    if (!open_ || done_) {
      return;
    }
    queue_.push_back(std::move(message));
    if (!writing_) {
      Write_();
    }
  }

  // Ends the session silently: done_ is set before the socket closes, so the handlers this aborts
  // return without reporting a failure. The socket is closed directly, with no WebSocket close
  // handshake.
  void Close() override {
    done_ = true;
    resolver_.cancel();
    beast::get_lowest_layer(ws_).close();
  }

 private:
  static Stream MakeStream_(asio::io_context& ioc, asio::ssl::context* ssl) {
    if constexpr (kTls) {
      return Stream(ioc, *ssl);
    } else {
      (void)ssl;
      return Stream(ioc);
    }
  }

  // Here and in the later handlers done_ is tested before the error, since a completion may
  // already have been queued when Close ran.
  void OnResolved_(beast::error_code ec, const tcp::resolver::results_type& results) {
    if (done_) {
      return;
    }
    if (ec) {
      return Fail_("resolve: " + ec.message());
    }
    // This one deadline covers both the TCP connect and the TLS handshake, counted from the end of
    // the name lookup.
    beast::get_lowest_layer(ws_).expires_after(config_.handshake_timeout);
    beast::get_lowest_layer(ws_).async_connect(
        results,
        [self = this->shared_from_this()](beast::error_code ec, const tcp::endpoint&) { self->OnConnected_(ec); });
  }

  void OnConnected_(beast::error_code ec) {
    if (done_) {
      return;
    }
    if (ec) {
      return Fail_("connect: " + ec.message());
    }
    if constexpr (kTls) {
      SSL* ssl = ws_.next_layer().native_handle();
      const std::string& host = config_.target.host;
      // Checking the chain alone would accept a valid certificate issued to some other host, so
      // the expected name or address must be set before the handshake begins. An address is
      // compared as an address and sent without SNI, which carries names only.
      X509_VERIFY_PARAM* verify = SSL_get0_param(ssl);
      bool named = true;
      if (IsIpLiteral(host)) {
        named = X509_VERIFY_PARAM_set1_ip_asc(verify, host.c_str()) == 1;
      } else {
        named = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
                X509_VERIFY_PARAM_set1_host(verify, host.c_str(), host.size()) == 1;
      }
      if (!named) {
        return Fail_("tls: cannot set the expected host name");
      }
      ws_.next_layer().async_handshake(asio::ssl::stream_base::client,
                                       [self = this->shared_from_this()](beast::error_code ec) {
                                         if (self->done_) {
                                           return;
                                         }
                                         if (ec) {
                                           return self->Fail_("tls: " + ec.message());
                                         }
                                         self->Handshake_();
                                       });
    } else {
      Handshake_();
    }
  }

  void Handshake_() {
    // The WebSocket stream keeps its own time-outs from here on, pings included.
    beast::get_lowest_layer(ws_).expires_never();
    // With keep-alive pings on, Beast sends a ping after half the idle time-out without traffic
    // and gives up after the whole of it: with 30000 ms, a ping goes out after 15000 ms of
    // silence.
    websocket::stream_base::timeout timeouts;
    timeouts.handshake_timeout = config_.handshake_timeout;
    timeouts.idle_timeout = config_.idle_timeout;
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    // The headers are copied into the decorator because the stream keeps it after this method
    // returns. Insert adds a field without replacing one of the same name, so a repeated custom
    // header is sent repeatedly.
    ws_.set_option(websocket::stream_base::decorator([headers = config_.headers](websocket::request_type& request) {
      for (size_t i = 0; i + 1 < headers.size(); i += 2) {
        request.insert(headers[i], headers[i + 1]);
      }
    }));
    ws_.async_handshake(response_, config_.target.host_header, config_.target.target,
                        [self = this->shared_from_this()](beast::error_code ec) {
                          if (self->done_) {
                            return;
                          }
                          if (ec) {
                            return self->Fail_("handshake: " + ec.message());
                          }
                          // open_ is set before the owner is told, so a send that follows is
                          // accepted. Reading starts last, so the owner hears of the open
                          // connection before its first message.
                          self->open_ = true;
                          self->ws_.binary(true);
                          self->owner_->OnSessionOpen(self.get());
                          self->Read_();
                        });
  }

  // Reads one whole message per round and starts the next round from its own handler, so two reads
  // never overlap. Text and binary messages are passed on alike.
  void Read_() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (self->done_) {
        return;
      }
      if (ec) {
        return self->Fail_("read: " + ec.message());
      }
      std::string message = beast::buffers_to_string(self->buffer_.data());
      // async_read appends to the buffer, so without this the next message would begin with the
      // bytes of this one.
      self->buffer_.consume(self->buffer_.size());
      self->owner_->OnSessionMessage(self.get(), std::move(message));
      // Close may have been called during the owner's handling, and a closed session must not
      // start another read.
      if (!self->done_) {
        self->Read_();
      }
    });
  }

  // Sends the front of the queue, which is popped only in the handler because asio::buffer points
  // at the string's bytes without copying them. The handler goes on until the queue is empty.
  void Write_() {
    writing_ = true;
    ws_.async_write(asio::buffer(*queue_.front()), [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->writing_ = false;
      if (self->done_) {
        return;
      }
      if (ec) {
        return self->Fail_("write: " + ec.message());
      }
      self->queue_.pop_front();
      if (!self->queue_.empty()) {
        self->Write_();
      }
    });
  }

  // Reports the first failure only: a broken connection can end both the pending read and the
  // pending write with an error. The owner is called last because it gives up its pointer to this
  // session, which then lives on through the running handler alone.
  void Fail_(const std::string& error) {
    if (done_) {
      return;
    }
    done_ = true;
    open_ = false;
    queue_.clear();
    resolver_.cancel();
    beast::get_lowest_layer(ws_).close();
    owner_->OnSessionFailed(this, error);
  }

  // Not owned; the connection joins its io thread before it goes away, so no handler calls into it
  // afterwards.
  SessionOwner* owner_;
  tcp::resolver resolver_;
  Stream ws_;
  SessionConfig config_;
  websocket::response_type response_;
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  bool writing_ = false;
  bool open_ = false;
  bool done_ = false;  // failed or closed: no further events
};

// One run of a client, from StartConnection to StopConnection, with its io thread.
class WsConnection final : public SessionOwner {
 public:
  WsConnection(const WSClientConnectionParams& params, std::shared_ptr<WsShared> shared, uint64_t generation)
      : params_(params),
        shared_(std::move(shared)),
        generation_(generation),
        backoff_ms_(params.reconnect_initial_delay_ms) {}

  // The io thread and its handlers use this object through a plain pointer, so it must be joined
  // before the members go. After an earlier Stop this does nothing.
  ~WsConnection() { Stop(); }

  // Fails only when the trusted certificates cannot be loaded. Whether a server can be reached is
  // not known yet on return; that comes through the delegates.
  Status Start() {
    beast::error_code ec;
    // A TLS context and its certificate store are slow to make and leave per-thread state behind in the
    // crypto library; plain ws never needs them.
    bool any_tls = std::any_of(params_.urls.begin(), params_.urls.end(), [](const std::string& url) {
      return url.size() >= 4 && internal::EqualsIgnoreCase(std::string_view(url).substr(0, 4), "wss:");
    });
    if (any_tls) {
      ssl_.emplace(asio::ssl::context::tls_client);
      ssl_->set_verify_mode(asio::ssl::verify_peer, ec);
      // An empty ca_file selects the default certificate locations of the crypto library;
      // otherwise only the named file is loaded.
      if (!ec && params_.ca_file.empty()) {
        ssl_->set_default_verify_paths(ec);
      } else if (!ec) {
        ssl_->load_verify_file(params_.ca_file, ec);
      }
    }
    if (ec) {
      Tavrin::log(Tavrin::LogLevel::Error, "halvane ws: trusted certificates could not be loaded: {}", ec.message());
      return Status::kInvalidArgument;
    }
    query_ = BuildQuery(params_);
    // Posted before the thread exists, so the first attempt already runs on the io thread like the
    // later ones.
    asio::post(ioc_, [this] { Connect_(); });
    thread_ = std::thread([this, done = std::move(done_promise_)]() mutable {
      ioc_.run();
      done.set_value();
    });
    return Status::kOk;
  }

  // The teardown is posted so that session and timer are touched only on their own thread.
  // Releasing work_ then lets run() return once the remaining handlers are done.
  void Stop() {
    if (!thread_.joinable()) {
      return;
    }
    asio::post(ioc_, [this] {
      // Set first, so that a session event or timer handler still queued finds it and returns.
      stopped_ = true;
      connected_ = false;
      retry_timer_.cancel();
      if (session_) {
        session_->Close();
        session_.reset();
      }
    });
    work_.reset();
    // A thread cannot be joined with a time limit, so a future signals the end of run(). A name
    // lookup in progress, for example, cannot be interrupted and may outlast the grace; stop()
    // then makes run() return without waiting for it.
    if (done_future_.wait_for(kStopGrace) != std::future_status::ready) {
      ioc_.stop();
    }
    thread_.join();
  }

  // May be called on any thread. kOk means the message was handed to the io thread, not that it
  // was sent: the second check there drops it if the connection was lost in between.
  Status Send(std::shared_ptr<const std::string> message) {
    if (!connected_) {
      return Status::kInvalidState;
    }
    asio::post(ioc_, [this, message = std::move(message)] {
      if (session_ && connected_) {
        session_->Send(message);
      }
    });
    return Status::kOk;
  }

  bool connected() const { return connected_; }

  // SessionOwner, on the io thread.
  void OnSessionOpen(SessionBase* session) override {
    if (stopped_ || session != session_.get()) {
      return;
    }
    connected_ = true;
    // A success starts the delays over, so the next loss is retried after the initial delay.
    backoff_ms_ = params_.reconnect_initial_delay_ms;
    Tavrin::log(Tavrin::LogLevel::Info, "halvane ws connected, url: {}", url_);
    NotifyState_(WSConnectionState::kConnected);
  }

  void OnSessionFailed(SessionBase* session, const std::string& error) override {
    if (stopped_ || session != session_.get()) {
      return;
    }
    // Read before connected_ is cleared, because it tells delegates whether an attempt failed or
    // an open connection was lost.
    WSConnectionState state = connected_ ? WSConnectionState::kConnected : WSConnectionState::kConnecting;
    connected_ = false;
    Tavrin::log(Tavrin::LogLevel::Info, "halvane ws error, url: {}, error: {}", url_, error);
    shared_->Notify(generation_, [state, url = url_, error](WSClientDelegate* delegate) {
      delegate->OnConnectionError(state, url, error);
    });
    NotifyState_(WSConnectionState::kDisconnected);
    // The failed session stays alive in its own handler until that returns.
    session_.reset();
    ScheduleReconnect_();
  }

  void OnSessionMessage(SessionBase* session, std::string message) override {
    if (stopped_ || session != session_.get()) {
      return;
    }
    // The delegates share one copy of the bytes, owned by the queued events. The pointer is
    // therefore good only during the callback, and a delegate that needs the data longer must copy
    // it.
    auto bytes = std::make_shared<const std::string>(std::move(message));
    shared_->Notify(generation_, [bytes](WSClientDelegate* delegate) {
      delegate->OnMessageReceived(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size());
    });
  }

 private:
  void Connect_() {
    if (stopped_) {
      return;
    }
    // The counter goes on after a success too, so with three URLs the attempts use 0, 1, 2, 0, and
    // a lost connection is retried at the URL after the one it had.
    const std::string& url = params_.urls[next_url_ % params_.urls.size()];
    ++next_url_;
    std::optional<WsTarget> target = ParseWsUrl(url, query_);
    // Set before the state is announced, since NotifyState_ puts url_ into the event.
    url_ = target ? target->display_url : internal::RedactUrl(url);
    NotifyState_(WSConnectionState::kConnecting);
    if (!target) {
      // Checked at configuration, so this cannot happen; fail the attempt like any other.
      shared_->Notify(generation_, [url = url_](WSClientDelegate* delegate) {
        delegate->OnConnectionError(WSConnectionState::kConnecting, url, "invalid url");
      });
      NotifyState_(WSConnectionState::kDisconnected);
      ScheduleReconnect_();
      return;
    }
    SessionConfig config{*target, params_.custom_headers, std::chrono::milliseconds(params_.handshake_timeout_ms),
                         std::chrono::milliseconds(params_.idle_timeout_ms)};
    if (target->tls) {
      // ssl_ is present here because Start creates it whenever one of the URLs is wss.
      session_ = std::make_shared<Session<true>>(this, ioc_, &*ssl_, std::move(config));
    } else {
      session_ = std::make_shared<Session<false>>(this, ioc_, nullptr, std::move(config));
    }
    session_->Start();
  }

  // Waits the current delay and doubles it for the next time, up to the maximum: an initial 1000
  // ms with a maximum of 5000 ms gives 1000, 2000, 4000, 5000, 5000.
  void ScheduleReconnect_() {
    retry_timer_.expires_after(std::chrono::milliseconds(backoff_ms_));
    backoff_ms_ = std::min(backoff_ms_ * 2, params_.reconnect_max_delay_ms);
    retry_timer_.async_wait([this](beast::error_code ec) {
      // A cancelled timer reports an error, but one that had already expired when Stop cancelled
      // it does not, so stopped_ is tested as well.
      if (!ec && !stopped_) {
        Connect_();
      }
    });
  }

  void NotifyState_(WSConnectionState state) {
    // url_ is copied into the event because the callback may run on another thread while the next
    // attempt changes it.
    shared_->Notify(generation_, [state, url = url_](WSClientDelegate* delegate) {
      delegate->OnConnectionStateChanged(state, url);
    });
  }

  const WSClientConnectionParams params_;
  const std::shared_ptr<WsShared> shared_;
  const uint64_t generation_;

  // Declared before the guard, the timer and the session that use it, so it is destroyed after
  // them.
  asio::io_context ioc_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{asio::make_work_guard(ioc_)};
  std::optional<asio::ssl::context> ssl_;  // made at the start when a URL is wss
  asio::steady_timer retry_timer_{ioc_};
  std::promise<void> done_promise_;
  // Must follow done_promise_, from which it is initialised; it stays valid when Start moves the
  // promise into the thread.
  std::future<void> done_future_ = done_promise_.get_future();
  std::thread thread_;
  std::atomic<bool> connected_{false};
  std::string query_;

  // io thread only
  bool stopped_ = false;
  size_t next_url_ = 0;
  // The delay for the next retry, already doubled when a wait begins.
  int64_t backoff_ms_;
  std::string url_;
  std::shared_ptr<SessionBase> session_;
};

}  // namespace internal

WSClient::WSClient() : shared_(std::make_shared<internal::WsShared>()) {}

WSClient::~WSClient() {
  (void)StopConnection();
  // StopConnection returns before its own fence when nothing is running, so the destructor raises
  // one in either case. Deliveries still queued then find a newer generation and leave the
  // delegates alone.
  shared_->Fence();
}

Status WSClient::SetupMode(int32_t mode) {
  std::lock_guard<std::mutex> lock(lifecycle_mu_);
  mode_ = mode;
  return Status::kOk;
}

// Checks everything before it stores anything, so a refused configuration leaves the previous one
// in force. A running connection works on its own copy, and a change is refused until it is
// stopped.
Status WSClient::ConfigConnection(const WSClientConnectionParams& params) {
  // Names and values come in pairs, so an odd count is an error. The initial delay must be
  // positive because doubling zero stays zero and retries would follow each other without a pause.
  if (params.urls.empty() || params.custom_params.size() % 2 != 0 || params.custom_headers.size() % 2 != 0 ||
      params.idle_timeout_ms <= 0 || params.handshake_timeout_ms <= 0 || params.reconnect_initial_delay_ms <= 0 ||
      params.reconnect_max_delay_ms < params.reconnect_initial_delay_ms) {
    return Status::kInvalidArgument;
  }
  for (const auto& url : params.urls) {
    if (!ParseWsUrl(url, {})) {
      return Status::kInvalidArgument;
    }
  }
  for (size_t i = 0; i < params.custom_params.size(); i += 2) {
    // Only the name must not be empty; an empty value is allowed and gives "name=".
    if (params.custom_params[i].empty()) {
      return Status::kInvalidArgument;
    }
  }
  for (size_t i = 0; i < params.custom_headers.size(); i += 2) {
    const std::string& name = params.custom_headers[i];
    // Compared without regard to case, as HTTP header names are, so "host" is refused like "Host".
    bool reserved = std::any_of(kHandshakeHeaders.begin(), kHandshakeHeaders.end(),
                                [&](std::string_view fixed) { return internal::EqualsIgnoreCase(name, fixed); });
    if (reserved || !internal::IsValidHeaderName(name) || !internal::IsValidHeaderValue(params.custom_headers[i + 1])) {
      return Status::kInvalidArgument;
    }
  }
  std::lock_guard<std::mutex> lock(lifecycle_mu_);
  {
    std::lock_guard<std::mutex> connection_lock(connection_mu_);
    if (connection_) {
      return Status::kInvalidState;
    }
  }
  params_ = params;
  configured_ = true;
  return Status::kOk;
}

Status WSClient::AddDelegate(WSClientDelegate* delegate, std::shared_ptr<Executor> executor) {
  if (delegate == nullptr || !executor) {
    return Status::kInvalidArgument;
  }
  return shared_->Add(delegate, std::move(executor));
}

Status WSClient::RemoveDelegate(WSClientDelegate* delegate) { return shared_->Remove(delegate); }

// lifecycle_mu_ is held throughout, so two starts cannot both find no connection. connection_mu_
// is taken only briefly, so senders and IsConnected do not wait while certificates load.
Status WSClient::StartConnection() {
  std::lock_guard<std::mutex> lock(lifecycle_mu_);
  if (!configured_) {
    return Status::kInvalidState;
  }
  {
    std::lock_guard<std::mutex> connection_lock(connection_mu_);
    if (connection_) {
      return Status::kInvalidState;
    }
  }
  auto connection = std::make_shared<internal::WsConnection>(params_, shared_, shared_->generation());
  Status status = connection->Start();
  if (status != Status::kOk) {
    return status;
  }
  // Stored only after Start succeeded; a failed start leaves the client stopped and able to try
  // again.
  std::lock_guard<std::mutex> connection_lock(connection_mu_);
  connection_ = std::move(connection);
  return Status::kOk;
}

// Stop comes before the fence: once the io thread is joined it raises no new events, and the fence
// voids those the executors still hold.
Status WSClient::StopConnection() {
  {
    std::lock_guard<std::mutex> lock(lifecycle_mu_);
    std::shared_ptr<internal::WsConnection> connection;
    {
      std::lock_guard<std::mutex> connection_lock(connection_mu_);
      // Taken out before the wait in Stop, so senders and IsConnected see a stopped client at
      // once.
      connection = std::move(connection_);
      connection_.reset();
    }
    if (!connection) {
      return Status::kInvalidState;
    }
    connection->Stop();
  }
  shared_->Fence();
  return Status::kOk;
}

// Null data is accepted only with length 0, which sends an empty message. The result covers the
// hand-over only, as in WsConnection::Send.
Status WSClient::AsyncSendBinary(const void* data, size_t length) {
  if (data == nullptr && length != 0) {
    return Status::kInvalidArgument;
  }
  // The local pointer keeps the connection alive through Send even if another thread stops the
  // client meanwhile, without holding connection_mu_ during the call.
  std::shared_ptr<internal::WsConnection> connection;
  {
    std::lock_guard<std::mutex> lock(connection_mu_);
    connection = connection_;
  }
  if (!connection) {
    return Status::kInvalidState;
  }
  // The bytes are copied before the call returns, so the caller may reuse its memory at once.
  auto message = std::make_shared<const std::string>(static_cast<const char*>(data), length);
  return connection->Send(std::move(message));
}

bool WSClient::IsConnected() const {
  std::lock_guard<std::mutex> lock(connection_mu_);
  return connection_ && connection_->connected();
}

}  // namespace halvane
