/*
 * Runs a scripted TLS server on a loopback port, with one background thread that accepts a
 * connection, reads its requests in turn and answers from a queue. The test's thread and the
 * server's thread share the queue, the recorded requests and two flags under one mutex, and a
 * condition variable wakes whoever waits for a request or a release. Replies should be scripted
 * before the client asks, because an empty queue answers 404. The client has to close its
 * connection before the object is destroyed, since the destructor joins the thread.
 */
#pragma once
// An HTTPS peer for the relation download: answers each request with the next scripted reply (status
// and body, or a dropped connection), can hold an answer until the test lets it go, and records every
// request's target and headers.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/net_test_server.h"

namespace wevra::test {

struct RelationReply {
  int status = 200;
  std::string body;
  bool drop = false;  // close the connection without an answer
  bool hold = false;  // wait for release() before answering
};

class RelationResponder {
 public:
  // Port 0 lets the system choose a free port, which can be read only after the bind. The thread
  // starts last, once the certificate is loaded and the socket listens, so a client may connect as
  // soon as the constructor returns.
  explicit RelationResponder(const TestCertificate& certificate) : ssl_(boost::asio::ssl::context::tls_server) {
    ssl_.use_certificate_chain_file(certificate.cert_file);
    ssl_.use_private_key_file(certificate.key_file, boost::asio::ssl::context::pem);
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.set_option(boost::asio::socket_base::reuse_address(true));
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { acceptLoop_(); });
  }
  // Both flags are set: one ends the accept loop, the other frees an answer still on hold.
  // Shutting the listening socket down wakes the blocked accept, without which the join would wait
  // forever.
  ~RelationResponder() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      released_ = true;
    }
    cv_.notify_all();
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }

  uint16_t port() const { return port_; }
  // Adds to the replies still queued and does not replace them.
  void script(std::vector<RelationReply> replies) {
    std::lock_guard lock(mu_);
    for (auto& reply : replies) replies_.push_back(std::move(reply));
  }
  // Lasts for the object's lifetime: a reply marked hold that comes up later is sent at once.
  void release() {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
  }
  std::vector<SeenRequest> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Counts requests as they are read, so one whose answer is held or dropped counts too.
  bool waitRequests(size_t count) {
    std::unique_lock lock(mu_);
    return WaitFor(lock, cv_, [&] { return requests_.size() >= count; });
  }

 private:
  // One connection at a time: the download's requests follow one another.
  void acceptLoop_() {
    while (true) {
      boost::system::error_code ec;
      boost::asio::ip::tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      {
        std::lock_guard lock(mu_);
        // Checked before the accept error, because the shutdown itself makes accept fail and the
        // loop would otherwise go on.
        if (stopping_) return;
      }
      if (ec) continue;
      try {
        boost::beast::ssl_stream<boost::asio::ip::tcp::socket> tls(std::move(socket), ssl_);
        tls.handshake(boost::asio::ssl::stream_base::server);
        serve_(tls);
      } catch (const std::exception&) {
        // The client went away.
      }
    }
  }

  template <class Stream>
  void serve_(Stream& stream) {
    namespace http = boost::beast::http;
    boost::beast::flat_buffer buffer;
    while (true) {
      http::request<http::string_body> request;
      http::read(stream, buffer, request);
      SeenRequest seen{std::string(request.method_string()), std::string(request.target()), {}, request.body()};
      for (const auto& field : request) {
        seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      // Stays in place when the script has run out, so an unexpected request gets an answer
      // instead of hanging the client.
      RelationReply reply{404, "", false, false};
      {
        std::unique_lock lock(mu_);
        // Recorded before any hold, so a test can wait for the request to arrive and then call
        // release().
        requests_.push_back(std::move(seen));
        if (!replies_.empty()) {
          reply = replies_.front();
          replies_.pop_front();
        }
        cv_.notify_all();
        if (reply.hold) {
          // The wait gives up the mutex, so release() and the accessors keep working meanwhile.
          cv_.wait(lock, [&] { return released_; });
        }
      }
      if (reply.drop) {
        return;  // the socket closes unanswered
      }
      http::response<http::string_body> response{static_cast<http::status>(reply.status), request.version()};
      response.set(http::field::content_type, "application/json");
      response.body() = reply.body;
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      http::write(stream, response);
      // Ends this connection and returns to the accept loop for the next one.
      if (!response.keep_alive()) return;
    }
  }

  // Declared ahead of the acceptor, which is built from it. It is not run, as all socket calls
  // here block.
  boost::asio::io_context ioc_;
  boost::asio::ssl::context ssl_;
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<RelationReply> replies_;
  std::vector<SeenRequest> requests_;
  bool released_ = false;
  bool stopping_ = false;
};

}  // namespace wevra::test
