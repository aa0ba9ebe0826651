#pragma once

// Small servers and helpers for the network layer's tests: a FIFO executor thread, a certificate made at
// test time, and a blocking HTTP + WebSocket server on 127.0.0.1 with an ephemeral port (plain or TLS).

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/net/executor.h"

namespace wevra::test {

// Generous: only a broken layer ever waits this long.
inline constexpr auto kWaitLimit = std::chrono::seconds(60);

// Waits on cv until pred holds; false when the limit passed first.
template <class Pred>
bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, Pred pred) {
  return cv.wait_for(lock, kWaitLimit, pred);
}

// One thread, runnables in arrival order; can be held closed to let callbacks pile up.
// The last reference may be dropped by a runnable on the executor's own thread (a client's delegate slot
// holds its executor): the thread then owns the state and ends by itself instead of being joined.
class TestExecutor final : public halvane::Executor {
 public:
  TestExecutor() : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_] { Loop_(*state); });
  }
  ~TestExecutor() override {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->stop = true;
      state_->held = false;
    }
    state_->cv.notify_all();
    if (OnExecutorThread()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  void Execute(std::unique_ptr<halvane::Runnable> runnable) override {
    std::lock_guard<std::mutex> lock(state_->mu);
    if (state_->stop) {
      return;
    }
    state_->queue.push_back(std::move(runnable));
    state_->cv.notify_all();
  }

  bool OnExecutorThread() const { return std::this_thread::get_id() == thread_.get_id(); }

  void Hold() {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->held = true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      state_->held = false;
    }
    state_->cv.notify_all();
  }
  // Waits until at least count runnables wait in the queue (useful while held).
  bool WaitQueued(size_t count) {
    std::unique_lock<std::mutex> lock(state_->mu);
    return WaitFor(lock, state_->cv, [&] { return state_->queue.size() >= count; });
  }
  // Runs fn on the executor thread, after everything queued before it.
  void Post(std::function<void()> fn) {
    struct Task : halvane::Runnable {
      std::function<void()> fn;
      void Run() override { fn(); }
    };
    auto task = std::make_unique<Task>();
    task->fn = std::move(fn);
    Execute(std::move(task));
  }
  // Waits until everything queued before this call has run.
  bool Drain() {
    struct Marker : halvane::Runnable {
      std::shared_ptr<std::promise<void>> done = std::make_shared<std::promise<void>>();
      void Run() override { done->set_value(); }
    };
    auto marker = std::make_unique<Marker>();
    auto future = marker->done->get_future();
    Execute(std::move(marker));
    return future.wait_for(kWaitLimit) == std::future_status::ready;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::unique_ptr<halvane::Runnable>> queue;
    bool stop = false;
    bool held = false;
  };

  static void Loop_(State& state) {
    std::unique_lock<std::mutex> lock(state.mu);
    while (true) {
      state.cv.wait(lock, [&] { return state.stop || (!state.held && !state.queue.empty()); });
      if (state.stop) {
        break;
      }
      auto runnable = std::move(state.queue.front());
      state.queue.pop_front();
      lock.unlock();
      runnable->Run();
      runnable.reset();
      lock.lock();
      state.cv.notify_all();
    }
    // Destroyed outside the lock: a runnable's destructor may drop the last reference to this executor.
    auto rest = std::move(state.queue);
    lock.unlock();
    rest.clear();
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

// A private temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "wevra-net-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A self-signed certificate for 127.0.0.1, as PEM texts and files; the certificate file doubles as the CA file.
struct TestCertificate {
  std::string cert_file;
  std::string key_file;
  std::string cert_pem;
  std::string key_pem;

  static TestCertificate Generate(const std::string& dir) {
    TestCertificate out{dir + "/cert.pem", dir + "/key.pem"};
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                               0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (auto [nid, value] :
         {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(cert, key, EVP_sha256());
    BIO* pem = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(pem, cert);
    out.cert_pem = Drain_(pem);
    PEM_write_bio_PrivateKey(pem, key, nullptr, nullptr, 0, nullptr, nullptr);
    out.key_pem = Drain_(pem);
    BIO_free(pem);
    X509_free(cert);
    EVP_PKEY_free(key);
    std::ofstream(out.cert_file) << out.cert_pem;
    std::ofstream(out.key_file) << out.key_pem;
    return out;
  }

 private:
  static std::string Drain_(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(size));
    (void)BIO_reset(bio);
    return text;
  }
};

// What the server saw of one HTTP request or WebSocket handshake.
struct SeenRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;

  std::string Header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (boost::beast::iequals(key, name)) {
        return value;
      }
    }
    return {};
  }
  bool HasHeader(const std::string& name) const {
    for (const auto& header : headers) {
      if (boost::beast::iequals(header.first, name)) {
        return true;
      }
    }
    return false;
  }
};

// Routes: /status/<n> answers n with "body-<n>"; /echo answers 200 with the request body; /big answers
// big_body_; /hang answers only when the server stops; /redirect?to=<url> answers 302 to <url> (303 with
// /redirect303); /zeros/<n> answers n zero bytes, written as they go; /together/<n> answers once n of them
// wait side by side (so the client keeps n connections); /handled-drop is taken in and its connection closed
// without an answer; /idle-close is answered as kept alive, then its connection is closed while idle. WebSocket
// upgrades offering "pbbp2" are accepted and echo every message (or, with mute_websockets, never read again).
class TestServer {
 public:
  explicit TestServer(const TestCertificate* certificate = nullptr) {
    namespace asio = boost::asio;
    if (certificate != nullptr) {
      ssl_ = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
      ssl_->use_certificate_chain_file(certificate->cert_file);
      ssl_->use_private_key_file(certificate->key_file, asio::ssl::context::pem);
    }
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    big_body_.resize(300000);
    for (size_t i = 0; i < big_body_.size(); ++i) {
      big_body_[i] = static_cast<char>('a' + i % 26);
    }
    accept_thread_ = std::thread([this] { AcceptLoop_(); });
  }

  ~TestServer() { Stop(); }

  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) {
        return;
      }
      stopping_ = true;
      for (int fd : open_fds_) {
        ::shutdown(fd, SHUT_RDWR);
      }
    }
    cv_.notify_all();
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    accept_thread_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      threads.swap(threads_);
    }
    for (auto& thread : threads) {
      thread.join();
    }
  }

  uint16_t port() const { return port_; }
  std::string Url(const std::string& path, const char* scheme = nullptr) const {
    std::string prefix = scheme != nullptr ? scheme : (ssl_ ? "https" : "http");
    return prefix + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  const std::string& big_body() const { return big_body_; }

  void set_mute_websockets(bool mute) { mute_websockets_ = mute; }

  std::vector<SeenRequest> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  std::vector<SeenRequest> handshakes() {
    std::lock_guard<std::mutex> lock(mu_);
    return handshakes_;
  }
  bool WaitRequests(size_t count) {
    std::unique_lock<std::mutex> lock(mu_);
    return WaitFor(lock, cv_, [&] { return requests_.size() >= count; });
  }
  // Connections accepted, and connections the server closed itself (after /idle-close).
  size_t accepted() {
    std::lock_guard<std::mutex> lock(mu_);
    return accepted_;
  }
  bool WaitIdleClosed(size_t count) {
    std::unique_lock<std::mutex> lock(mu_);
    return WaitFor(lock, cv_, [&] { return idle_closed_ >= count; });
  }
  size_t CountRequests(const std::string& target) {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                             [&](const SeenRequest& seen) { return seen.target == target; }));
  }
  bool WaitHandshakes(size_t count) {
    std::unique_lock<std::mutex> lock(mu_);
    return WaitFor(lock, cv_, [&] { return handshakes_.size() >= count; });
  }

  // Cuts every open WebSocket connection without a close frame, as a dying server would.
  void DropWebSockets() {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : ws_fds_) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }

 private:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  void AcceptLoop_() {
    while (true) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) {
        return;
      }
      if (ec) {
        continue;
      }
      open_fds_.insert(socket.native_handle());
      ++accepted_;
      threads_.emplace_back([this, socket = std::move(socket)]() mutable { Serve_(std::move(socket)); });
    }
  }

  void Serve_(boost::asio::ip::tcp::socket socket) {
    int fd = socket.native_handle();
    std::unique_ptr<boost::beast::ssl_stream<boost::asio::ip::tcp::socket>> tls;
    try {
      if (ssl_) {
        tls = std::make_unique<boost::beast::ssl_stream<boost::asio::ip::tcp::socket>>(std::move(socket), *ssl_);
        tls->handshake(boost::asio::ssl::stream_base::server);
        ServeStream_(*tls, fd);
      } else {
        ServeStream_(socket, fd);
      }
    } catch (const std::exception&) {
      // The peer went away or the server is stopping.
    }
    // Forget the descriptor while it is still open, so that a reused number is never dropped by mistake.
    std::lock_guard<std::mutex> lock(mu_);
    open_fds_.erase(fd);
    ws_fds_.erase(fd);
  }

  template <class Stream>
  void ServeStream_(Stream& stream, int fd) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    while (true) {
      Request request;
      http::read(stream, buffer, request);
      SeenRequest seen{std::string(request.method_string()), std::string(request.target()), {}, request.body()};
      for (const auto& field : request) {
        seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      if (boost::beast::websocket::is_upgrade(request)) {
        return ServeWebSocket_(stream, request, std::move(seen), fd);
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(seen);
      }
      cv_.notify_all();
      std::string target(request.target());
      if (target == "/handled-drop") {
        return;
      }
      if (target.rfind("/zeros/", 0) == 0) {
        WriteZeros_(stream, request, std::stoull(target.substr(7)));
        continue;
      }
      if (target.rfind("/together/", 0) == 0) {
        size_t count = std::stoul(target.substr(10));
        std::unique_lock<std::mutex> lock(mu_);
        ++together_;
        cv_.notify_all();
        if (!WaitFor(lock, cv_, [&] { return together_ >= count || stopping_; })) {
          return;
        }
      }
      Response response = Answer_(request);
      response.version(request.version());
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      http::write(stream, response);
      if (!response.keep_alive()) {
        return;
      }
      if (target == "/idle-close") {
        ::shutdown(fd, SHUT_RDWR);
        {
          std::lock_guard<std::mutex> lock(mu_);
          ++idle_closed_;
        }
        cv_.notify_all();
        return;
      }
    }
  }

  // A body of count zero bytes, never held whole.
  template <class Stream>
  void WriteZeros_(Stream& stream, const Request& request, uint64_t count) {
    namespace http = boost::beast::http;
    http::response<http::empty_body> head{http::status::ok, request.version()};
    head.content_length(count);
    head.keep_alive(request.keep_alive());
    http::response_serializer<http::empty_body> serializer(head);
    http::write_header(stream, serializer);
    static const std::vector<char> zeros(65536, '\0');
    while (count > 0) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(count, zeros.size()));
      boost::asio::write(stream, boost::asio::buffer(zeros.data(), take));
      count -= take;
    }
  }

  Response Answer_(const Request& request) {
    namespace http = boost::beast::http;
    std::string target(request.target());
    Response response{http::status::ok, request.version()};
    if (target.rfind("/status/", 0) == 0) {
      int code = std::stoi(target.substr(8));
      response.result(static_cast<unsigned>(code));
      if (code != 204 && code != 304) {
        response.body() = "body-" + std::to_string(code);
      }
    } else if (target.rfind("/echo", 0) == 0) {
      response.body() = request.body();
    } else if (target == "/big") {
      response.body() = big_body_;
    } else if (target == "/hang") {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stopping_; });
      throw std::runtime_error("stopping");
    } else if (target.rfind("/redirect", 0) == 0) {
      bool see_other = target.rfind("/redirect303", 0) == 0;
      response.result(see_other ? http::status::see_other : http::status::found);
      response.set(http::field::location, target.substr(target.find("to=") + 3));
    } else {
      response.result(http::status::not_found);
    }
    return response;
  }

  template <class Stream>
  void ServeWebSocket_(Stream& stream, const Request& request, SeenRequest seen, int fd) {
    namespace websocket = boost::beast::websocket;
    {
      std::lock_guard<std::mutex> lock(mu_);
      handshakes_.push_back(seen);
      ws_fds_.insert(fd);
    }
    cv_.notify_all();
    if (seen.Header("Sec-WebSocket-Protocol").find("pbbp2") == std::string::npos) {
      return;
    }
    websocket::stream<Stream&> ws(stream);
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.set(boost::beast::http::field::sec_websocket_protocol, "pbbp2");
    }));
    ws.accept(request);
    if (mute_websockets_) {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stopping_; });
      return;
    }
    boost::beast::flat_buffer buffer;
    while (true) {
      ws.read(buffer);
      ws.binary(ws.got_binary());
      ws.write(buffer.data());
      buffer.consume(buffer.size());
    }
  }

  boost::asio::io_context ioc_;
  std::unique_ptr<boost::asio::ssl::context> ssl_;
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  uint16_t port_ = 0;
  std::string big_body_;
  std::atomic<bool> mute_websockets_{false};
  std::thread accept_thread_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::set<int> open_fds_;
  std::set<int> ws_fds_;
  std::vector<std::thread> threads_;
  std::vector<SeenRequest> requests_;
  std::vector<SeenRequest> handshakes_;
  size_t accepted_ = 0;
  size_t idle_closed_ = 0;
  size_t together_ = 0;
};

// A port on 127.0.0.1 where nothing listens.
inline uint16_t ClosedPort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

}  // namespace wevra::test
