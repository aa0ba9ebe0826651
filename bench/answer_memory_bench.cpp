// What reading a server answer costs the heap, each peak printed as a ratio to the answer's body measured
// in this run. The heap is counted by this program's own operator new and delete (what the C++ code
// allocates; the C libraries' own buffers are not in it), as the rise of its peak over what was live when
// the step began:
//  - a protobuf answer of many empty entries of a repeated message field (the message pull's
//    messages_per_user_body.messages, two bytes each on the wire), through ApiManager::doHttpRequest, and
//    the largest answer of that shape that the answer cost bound still reads;
//  - a relation page of small contacts (96 bytes of JSON each), read alone, then downloaded through the
//    contact service from the request to the host's contact-list event (the save included), and that
//    event alone: the whole stored list read and raised, as every download ends.
// Both answers come from a small HTTPS responder in this program that sends bytes made before the step.
// WEVRA_BENCH_EMPTY_ENTRIES (default 1,000,000) and WEVRA_BENCH_CONTACTS (default 526,602, a page of 48 MB)
// set the sizes.
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "im_api.pb.h"
#include "imbiz.pb.h"
#include "sdk/contact/contact_manager.h"
#include "sdk/contact/relation_reader.h"
#include "sdk/core/core_context.h"
#include "sdk/event/event_bus.h"
#include "sdk/net/answer_cost.h"
#include "sdk/net/api_manager.h"
#include "tests/platform/net_test_server.h"
#include "tools/server/relation_store.h"

// ---- The heap count ----

namespace {

std::atomic<int64_t> gLiveBytes{0};
std::atomic<int64_t> gPeakBytes{0};

void noteAllocated(void* block) {
  if (block == nullptr) return;
  const auto bytes = static_cast<int64_t>(malloc_usable_size(block));
  const int64_t live = gLiveBytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  int64_t peak = gPeakBytes.load(std::memory_order_relaxed);
  while (live > peak && !gPeakBytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
}

void noteFreed(void* block) {
  if (block != nullptr)
    gLiveBytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(block)), std::memory_order_relaxed);
}

void* allocate(std::size_t bytes, std::size_t alignment, bool throwing) {
  void* block = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    block = std::malloc(bytes == 0 ? 1 : bytes);
  } else if (posix_memalign(&block, alignment, bytes == 0 ? 1 : bytes) != 0) {
    block = nullptr;
  }
  if (block == nullptr && throwing) throw std::bad_alloc();
  noteAllocated(block);
  return block;
}

void release(void* block) noexcept {
  noteFreed(block);
  std::free(block);
}

// The peak from now on, over what is live now.
class PeakSince {
 public:
  PeakSince() : base_(gLiveBytes.load()) { gPeakBytes.store(base_); }
  int64_t rise() const { return gPeakBytes.load() - base_; }

 private:
  int64_t base_;
};

}  // namespace

void* operator new(std::size_t bytes) { return allocate(bytes, 0, true); }
void* operator new[](std::size_t bytes) { return allocate(bytes, 0, true); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept { return allocate(bytes, 0, false); }
void* operator new[](std::size_t bytes, const std::nothrow_t&) noexcept { return allocate(bytes, 0, false); }
void* operator new(std::size_t bytes, std::align_val_t a) { return allocate(bytes, static_cast<size_t>(a), true); }
void* operator new[](std::size_t bytes, std::align_val_t a) { return allocate(bytes, static_cast<size_t>(a), true); }
void* operator new(std::size_t bytes, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(bytes, static_cast<size_t>(a), false);
}
void* operator new[](std::size_t bytes, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(bytes, static_cast<size_t>(a), false);
}
void operator delete(void* block) noexcept { release(block); }
void operator delete[](void* block) noexcept { release(block); }
void operator delete(void* block, std::size_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t) noexcept { release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { release(block); }
void operator delete(void* block, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { release(block); }
void operator delete(void* block, std::align_val_t, const std::nothrow_t&) noexcept { release(block); }
void operator delete[](void* block, std::align_val_t, const std::nothrow_t&) noexcept { release(block); }

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = boost::beast::http;

int64_t sizeFrom(const char* name, int64_t fallback) {
  const char* env = std::getenv(name);
  return env != nullptr && std::atoll(env) > 0 ? std::atoll(env) : fallback;
}

double mb(int64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// Answers every request, one connection at a time, with the bytes it was last given (status line, headers
// and body), then closes the connection.
class RawResponder {
 public:
  explicit RawResponder(const wevra::test::TestCertificate& certificate) : ssl_(asio::ssl::context::tls_server) {
    ssl_.use_certificate_chain_file(certificate.cert_file);
    ssl_.use_private_key_file(certificate.key_file, asio::ssl::context::pem);
    acceptor_.open(asio::ip::tcp::v4());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { loop_(); });
  }
  ~RawResponder() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  void answerWith(const std::string& contentType, const std::string& body) {
    auto bytes = std::make_shared<std::string>("HTTP/1.1 200 OK\r\nContent-Type: " + contentType +
                                               "\r\nContent-Length: " + std::to_string(body.size()) +
                                               "\r\nConnection: close\r\n\r\n");
    *bytes += body;
    std::lock_guard lock(mu_);
    answer_ = std::move(bytes);
  }

 private:
  void loop_() {
    while (!stopping_) {
      boost::system::error_code ec;
      asio::ip::tcp::socket socket(ioc_);
      acceptor_.accept(socket, ec);
      if (stopping_) return;
      if (ec) continue;
      try {
        boost::beast::ssl_stream<asio::ip::tcp::socket> tls(std::move(socket), ssl_);
        tls.handshake(asio::ssl::stream_base::server);
        boost::beast::flat_buffer buffer;
        http::request<http::string_body> request;
        http::read(tls, buffer, request);
        std::shared_ptr<const std::string> answer;
        {
          std::lock_guard lock(mu_);
          answer = answer_;
        }
        if (answer) asio::write(tls, asio::buffer(*answer));
        tls.shutdown(ec);
      } catch (const std::exception&) {
        // The client went away.
      }
    }
  }

  asio::io_context ioc_;
  asio::ssl::context ssl_;
  asio::ip::tcp::acceptor acceptor_{ioc_};
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;  // guards answer_
  std::shared_ptr<const std::string> answer_;
};

void appendVarint(std::string& out, uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7f) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

void appendField(std::string& out, uint32_t field, const std::string& bytes) {
  appendVarint(out, (static_cast<uint64_t>(field) << 3) | 2);
  appendVarint(out, bytes.size());
  out += bytes;
}

// A pull answer (cmd 200) whose body holds `entries` empty messages: field 1 of MessagesPerUserResponseBody,
// in field 200 of ResponseBody, in field 6 of Response.
std::string emptyEntriesAnswer(int64_t entries) {
  std::string list;
  list.reserve(static_cast<size_t>(entries) * 2);
  for (int64_t i = 0; i < entries; ++i) list.append("\x0a\x00", 2);
  std::string body;
  appendField(body, 200, list);
  std::string answer = "\x08\xc8\x01";  // cmd 200
  appendField(answer, 6, body);
  return answer;
}

std::shared_ptr<wevra::CoreCtx> makeContext(const std::string& dir, const std::string& apiUrl,
                                            wevra::ImSdkCallback callback) {
  ImBiz::ImOption record;
  record.set_userid("7007");
  record.set_localpath(dir);
  record.set_token("tk");
  record.set_usetoken(true);
  record.set_apiurl(apiUrl);
  auto ctx = std::make_shared<wevra::CoreCtx>(wevra::ImOption(record));
  ctx->setCallback(callback);
  return ctx;
}

// The most empty entries whose answer the cost bound still admits, found by bisection with the bound's own
// walk (its cost grows with the entries, its limit with their bytes).
int64_t largestReadEmptyEntries(int64_t atMost) {
  auto fits = [](int64_t entries) {
    const std::string answer = emptyEntriesAnswer(entries);
    return wevra::estimateParseCost(*im_proto::Response::descriptor(), answer,
                                    wevra::kMaxAnswerReadCost.limitFor(answer.size()))
               .verdict == wevra::WireCost::Verdict::kFits;
  };
  int64_t low = 0;  // fits
  int64_t high = atMost + 1;
  while (high - low > 1) {
    const int64_t middle = low + (high - low) / 2;
    (fits(middle) ? low : high) = middle;
  }
  return low;
}

void protobufAnswer(RawResponder& responder, const std::string& dir, int64_t entries, const char* label) {
  const std::string answer = emptyEntriesAnswer(entries);
  responder.answerWith("application/x-protobuf", answer);
  auto ctx = makeContext(
      dir, "https://127.0.0.1:" + std::to_string(responder.port()),
      +[](uint64_t, void* data) { delete[] static_cast<uint8_t*>(data); });
  auto api = ctx->resolve<wevra::ApiManager>(wevra::ServiceIdentity::kApiManager);
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool parsed = false;
  int64_t rise = 0;
  {
    auto request = std::make_shared<im_proto::Request>();
    request->set_cmd(200);
    request->set_sequence_id(1);
    PeakSince peak;
    api->doHttpRequest(request, [&](std::shared_ptr<im_proto::Response> response, const std::string&) {
      std::lock_guard lock(mu);
      parsed = response != nullptr;
      done = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, std::chrono::minutes(5), [&] { return done; })) {
      std::printf("protobuf answer: no answer within 5 minutes\n");
      std::exit(1);
    }
    rise = peak.rise();
  }
  ctx->release();
  const auto bodyBytes = static_cast<double>(answer.size());
  std::printf("protobuf answer%s: %lld empty entries, body %.1f MB (%zu bytes), %s, peak heap %.1f MB\n", label,
              static_cast<long long>(entries), mb(static_cast<int64_t>(answer.size())), answer.size(),
              parsed ? "parsed" : "failed as a transport failure", mb(rise));
  std::printf("ratio (peak heap / body, protobuf answer of empty entries%s): %.2f\n", label,
              static_cast<double>(rise) / bodyBytes);
  std::printf(
      "ratio (peak heap / the bound's limit of %.1f MB for the body, protobuf answer of empty entries%s): %.2f\n",
      mb(static_cast<int64_t>(wevra::kMaxAnswerReadCost.limitFor(answer.size()))), label,
      static_cast<double>(rise) / static_cast<double>(wevra::kMaxAnswerReadCost.limitFor(answer.size())));
}

std::mutex gEventMu;
std::condition_variable gEventCv;
size_t gContactEvents = 0;

// The event kind of a notification, read off its first fields (type 1, eventData 2 and its type 1, in wire
// order): a parse of the whole contact list would be the bench's own cost. 0 for anything else.
int64_t eventKind(const uint8_t* bytes, uint64_t size) {
  uint64_t pos = 0;
  auto varint = [&](uint64_t& value) {
    value = 0;
    for (int shift = 0; pos < size && shift < 64; shift += 7) {
      const uint8_t byte = bytes[pos++];
      value |= static_cast<uint64_t>(byte & 0x7f) << shift;
      if ((byte & 0x80) == 0) return true;
    }
    return false;
  };
  uint64_t key = 0, type = 0, length = 0, kind = 0;
  if (!varint(key) || key != 0x08 || !varint(type) || type != ImBiz::event) return 0;
  if (!varint(key) || key != 0x12 || !varint(length) || !varint(key) || key != 0x08 || !varint(kind)) return 0;
  return static_cast<int64_t>(kind);
}

void contactCallback(uint64_t size, void* data) {
  auto* bytes = static_cast<uint8_t*>(data);
  const bool contactList = eventKind(bytes, size) == ImBiz::onContactsUpdate;
  delete[] bytes;
  if (!contactList) return;
  std::lock_guard lock(gEventMu);
  ++gContactEvents;
  gEventCv.notify_all();
}

void contactPage(RawResponder& responder, const std::string& dir) {
  const int64_t contacts = sizeFrom("WEVRA_BENCH_CONTACTS", 526602);
  std::string page = wevra::tools::generatedRelationPage(contacts, 96);
  const auto bodyBytes = static_cast<double>(page.size());

  int64_t readRise = 0;
  size_t kept = 0;
  {
    PeakSince peak;
    wevra::RelationPage read;
    if (wevra::readRelationPage(page, read) != wevra::RelationPageRead::kPage) {
      std::printf("contact page: not read\n");
      std::exit(1);
    }
    kept = read.followings.size();
    readRise = peak.rise();
  }
  std::printf("contact page: %lld contacts, body %.1f MB, read alone into %zu records: peak heap %.1f MB\n",
              static_cast<long long>(contacts), mb(static_cast<int64_t>(page.size())), kept, mb(readRise));
  std::printf("ratio (peak heap / body, contact page read alone): %.2f\n", static_cast<double>(readRise) / bodyBytes);

  responder.answerWith("application/json", page);
  std::string().swap(page);
  setenv("WEVRA_WEB_API_HOST", ("127.0.0.1:" + std::to_string(responder.port())).c_str(), 1);
  setenv("WEVRA_WEB_SITE_HOST", "site.test", 1);
  auto ctx = makeContext(dir, "https://127.0.0.1:1", &contactCallback);
  auto manager = ctx->getContactManager();
  if (!manager->init(dir, "7007")) {
    std::printf("contact page: the contact store did not open\n");
    std::exit(1);
  }
  int64_t downloadRise = 0;
  {
    PeakSince peak;
    manager->coldStartDownLoad();
    std::unique_lock lock(gEventMu);
    if (!gEventCv.wait_for(lock, std::chrono::minutes(10), [] { return gContactEvents > 0; })) {
      std::printf("contact page: no contact-list event within 10 minutes\n");
      std::exit(1);
    }
    downloadRise = peak.rise();
  }
  const size_t stored = manager->localContactList().size();
  std::printf("contact page: downloaded, %zu contacts stored and announced, peak heap %.1f MB\n", stored,
              mb(downloadRise));
  std::printf("ratio (peak heap / body, contact page from request to the host's event): %.2f\n",
              static_cast<double>(downloadRise) / bodyBytes);

  // The announcement alone, as the download ends with it: the stored list read and raised as the event.
  int64_t eventRise = 0;
  {
    auto bus = ctx->resolve<wevra::CoreEventbus>(wevra::ServiceIdentity::kCoreEventbus);
    PeakSince peak;
    bus->onContactsUpdate(manager->localContactList());
    std::unique_lock lock(gEventMu);
    if (!gEventCv.wait_for(lock, std::chrono::minutes(10), [] { return gContactEvents > 1; })) {
      std::printf("contact page: no second contact-list event within 10 minutes\n");
      std::exit(1);
    }
    eventRise = peak.rise();
  }
  ctx->release();
  std::printf("contact list event of the %zu stored contacts alone: peak heap %.1f MB\n", stored, mb(eventRise));
  std::printf("ratio (peak heap / body, the contact-list event alone): %.2f\n",
              static_cast<double>(eventRise) / bodyBytes);
}

std::string tempDir(const char* prefix) {
  std::string tmpl = (fs::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
  if (mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

}  // namespace

int main() {
  const std::string dir = tempDir("wevra-answer-memory");
  const auto certificate = wevra::test::TestCertificate::Generate(dir);
  setenv("SSL_CERT_FILE", certificate.cert_file.c_str(), 1);
  {
    RawResponder responder(certificate);
    fs::create_directories(dir + "/pb");
    fs::create_directories(dir + "/contacts");
    const int64_t entries = sizeFrom("WEVRA_BENCH_EMPTY_ENTRIES", 1000000);
    protobufAnswer(responder, dir + "/pb", entries, "");
    fs::create_directories(dir + "/pb-read");
    protobufAnswer(responder, dir + "/pb-read", largestReadEmptyEntries(entries), ", the largest the bound reads");
    contactPage(responder, dir + "/contacts");
  }
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
